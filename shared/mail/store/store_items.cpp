/*
 * Turns opened files into mail or text items, keeps the in-memory counters that the file store
 * builds on, and reads simple tagged values out of text. ItemFromFile picks the kind of item by
 * extension and, for spool files, by a header; it takes over the stream and either uses it up or
 * leaves it with the item for later loading. The counted store touches numbers and no files, so a
 * derived store has to do its file work itself. Both element readers share FindElement and move
 * the caller's cursor past what they read.
 */
#include "shared/mail/store/store_items.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/time/date.h"
#include "shared/mail/mime/xml_element.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/spool/spool_file.h"

namespace vireloft {

namespace {

constexpr int kTextChunk = 65535;

// Clears the caller's pointer too, so a second call does nothing. ItemFromFile relies on this,
// since ReadMeta may have deleted the stream before the common cleanup.
void DeleteStream(CStream** stream) {
  if (stream != nullptr && *stream != nullptr) {
    delete *stream;
    *stream = nullptr;
  }
}

// The value of "<name>value</name>" at cursor; false when there is none.
bool FindElement(int length, const char* text, int nameLength, const char* name, bool searchOn,
                 const char** valueStart, const char** valueEnd) {
  // For name "id" in "<id>42</id>" the value starts at offset 4 and ends at 6. Without searchOn
  // the first '<' has to open the element; with it, other tags are stepped over.
  const char* end = text + length;
  const char* p = text;
  while (true) {
    p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
    if (p == nullptr) return false;
    const char* after = p + 1;
    // The strict comparison leaves at least one byte after the name for the closing bracket, so
    // the start of the value cannot lie beyond the end.
    if (end - after > nameLength && std::memcmp(after, name, size_t(nameLength)) == 0) break;
    if (!searchOn) return false;
    p = after;
  }
  const char* start = p + 1 + nameLength + 1;
  // The bound keeps the name comparison inside the text. The first matching closing tag ends the
  // value.
  for (const char* q = start; q + 2 + nameLength <= end; ++q) {
    if (q[0] == '<' && q[1] == '/' && std::memcmp(q + 2, name, size_t(nameLength)) == 0) {
      *valueStart = start;
      *valueEnd = q;
      return true;
    }
  }
  return false;
}

}  // namespace

// --- text item ---

int CTextItem::WriteTo(CStream* stream, int64_t) {
  // An item without text writes nothing and still returns 1, because AddItem takes 0 as a failed
  // write.
  if (stream != nullptr && text != nullptr && text->length > 0) stream->Write(text->length, text->data);
  return 1;
}

// Replaces any earlier text and uses up the stream, whatever the outcome. Text over the limit is
// dropped whole, not cut, and gives 0; a missing stream gives empty text and 1.
int CTextItem::ReadMeta(CStream** stream) {
  text = std::make_unique<CStrBuf>();
  if (stream == nullptr || *stream == nullptr) return 1;
  bool fits = true;
  while (true) {
    const char* data = nullptr;
    int n = 0;
    if ((*stream)->ReadChunkData(kTextChunk, &data, &n) != 0 || n <= 0 || data == nullptr) break;
    // Added in 64 bits, so the sum cannot overflow an int, and checked before the chunk is
    // appended, so the buffer does not grow past the limit.
    if (text->length + int64_t(n) > SpoolLimits::kMaxTextItemBytes) {
      fits = false;
      break;
    }
    text->AppendBytes(n, data);
  }
  DeleteStream(stream);
  if (!fits) text.reset();
  return fits ? 1 : 0;
}

// --- item factory ---

int ItemFromFile(CStream** stream, CStoreItem** item, const char* extension, int readNow) {
  if (stream == nullptr || item == nullptr || *stream == nullptr) return 0;
  int result = 0;
  // A null extension goes the spool way, where the header decides. An extension that is not
  // handled returns 0 and leaves the item pointer as it was, so callers should start with null.
  if (extension != nullptr && strcasecmp(extension, "qvtl") != 0) {
    if (strcasecmp(extension, "eml") == 0) {
      auto* email = new CQueuedEmail();
      *item = email;
      email->AnalyseHeaders(stream);
    } else if (strcasecmp(extension, "txt") == 0) {
      // Refused by size before an item is made, so there is nothing to undo.
      if ((*stream)->Size() > SpoolLimits::kMaxTextItemBytes) {
        result = kStoreUnreadable;
      } else {
        auto* text = new CTextItem();
        *item = text;
        if (readNow != 0) {
          text->ReadMeta(stream);
        } else {
          // Loading later needs the file to stay open, so the stream moves into the item and the
          // pointer is cleared to keep the cleanup below from deleting it.
          auto* file = dynamic_cast<CFileStream*>(*stream);
          if (file != nullptr) {
            text->ownedStream.reset(file);
            *stream = nullptr;
          }
        }
        text->SetModified(0);
        text->textItem = 1;
      }
    }
    DeleteStream(stream);
    return result;
  }
  const char* data = nullptr;
  int n = 0;
  (*stream)->ReadChunkData(16, &data, &n);
  // All 16 bytes must be there, and the last eight must be "EMAIL" padded with three spaces; the
  // first eight are not compared.
  if (n != 16 || data == nullptr || std::memcmp(data + 8, "EMAIL   ", 8) != 0) {
    DeleteStream(stream);
    return kStoreNotSpool;
  }
  auto* email = new CQueuedEmail();
  email->textItem = 0;
  bool read = true;
  if (readNow != 0) {
    read = email->ReadMeta(stream) != 0;
  } else if (auto* file = dynamic_cast<CFileStream*>(*stream); file != nullptr) {
    email->ownedStream.reset(file);
    *stream = nullptr;
  }
  // The item now matches its file, so MoveItem sees no pending change to write.
  email->SetModified(0);
  if (!read) {
    // The item is handed out after a good read only, so the caller never gets a half-read one.
    delete email;
    result = kStoreUnreadable;
  } else {
    *item = email;
  }
  DeleteStream(stream);
  return result;
}

// --- counted store ---

CCountedStore::CCountedStore(CStoreItem* first) {
  if (first == nullptr) return;
  itemCount = 1;
  byteTotal = first->GetSize();
}

int CCountedStore::AddItem(CStoreItem* item) {
  if (item != nullptr) byteTotal += item->GetSize();
  ++itemCount;
  changeTime = CachedTime();
  return 0;
}

int CCountedStore::RemoveItem(CStoreItem* item) {
  // Takes off the size the item has now, so byteTotal evens out as long as the size is the same as
  // when the item was added.
  if (item != nullptr) byteTotal -= item->GetSize();
  --itemCount;
  changeTime = CachedTime();
  return 0;
}

int CCountedStore::ResetCounters() {
  itemCount = 0;
  byteTotal = 0;
  changeTime = CachedTime();
  return 0;
}

int CCountedStore::MoveItem(CStoreItem* item, CItemCollection* destination) {
  if (item != nullptr && destination != nullptr) {
    destination->AddItem(item);
    RemoveItem(item);
  }
  return -2;
}

// --- element readers ---

int ReadXmlElementInto(int length, const char** cursor, int nameLength, const char* name, CStrBuf& out,
                       int flags) {
  if (cursor == nullptr || *cursor == nullptr || name == nullptr || length <= 0 || nameLength <= 0) return 0;
  const char* start = nullptr;
  const char* end = nullptr;
  // When the next tag is another one, both the cursor and out stay as they were, so the caller can
  // try a different name at the same place.
  if (!FindElement(length, *cursor, nameLength, name, false, &start, &end)) return 0;
  if ((flags & kXmlElementEscape) != 0) {
    // AppendEncoded adds to what is there, while Assign replaces it, so only this branch has to
    // empty the buffer.
    out.Empty();
    out.AppendEncoded(int(end - start), start, 2);
  } else {
    out.Assign(int(end - start), start);
  }
  // Steps over "</", the name and ">": in "<id>42</id>" that is 6 + 2 + 2 + 1 = 11, the end of the
  // text. If the final bracket is missing, the limit of 10 holds the cursor inside. The length is
  // passed by value, so the caller has to shorten it before the next call.
  const char* limit = *cursor + length;
  const char* next = end + 2 + nameLength + 1;
  *cursor = next < limit ? next : limit;
  return 1;
}

int ReadXmlElement(int length, const char** cursor, int nameLength, const char* name, char** value,
                   int flags) {
  if (cursor == nullptr || *cursor == nullptr || name == nullptr || value == nullptr || length <= 0 ||
      nameLength <= 0)
    return 0;
  const char* start = nullptr;
  const char* end = nullptr;
  // Unlike ReadXmlElementInto, this one searches on past other elements, and the cursor then skips
  // them too.
  if (!FindElement(length, *cursor, nameLength, name, true, &start, &end)) return 0;
  CStrBuf text;
  if ((flags & kXmlElementEscape) != 0) {
    text.AppendEncoded(int(end - start), start, 2);
  } else {
    text.Assign(int(end - start), start);
  }
  // The old value is freed, so it must be null or come from malloc. The new string belongs to the
  // caller, who releases it with free; on failure the old one is kept.
  std::free(*value);
  *value = strndup(text.data != nullptr ? text.data : "", size_t(text.length));
  const char* limit = *cursor + length;
  const char* next = end + 2 + nameLength + 1;
  *cursor = next < limit ? next : limit;
  return 1;
}

}  // namespace vireloft
