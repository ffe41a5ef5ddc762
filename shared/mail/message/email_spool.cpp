// The message's spool file: writing the .qvtl image, reading it back, saving.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/log/log_codes.h"
#include "shared/base/time/date.h"
#include "shared/base/xml/xml_document.h"
#include "shared/mail/message/email_message.h"
#include "shared/mail/mime/mime_metadata.h"
#include "shared/mail/mime/xml_element.h"
#include "shared/mail/spool/spool_file.h"

namespace vireloft {

namespace {

// Written after content that was cut to a limit. The text is 28 bytes, and it counts as content:
// the length field includes it, so the metadata block still starts right after it.
constexpr char kTruncatedMarker[] = "\r\n<!--Content Truncated-->\r\n";
constexpr int kTruncatedMarkerBytes = sizeof kTruncatedMarker - 1;
constexpr char kBlockEnd[] = "</qvtml>";

void WriteText(CStream* out, const char* text) { out->Write(int(std::strlen(text)), text); }

// An element whose value is escaped; nothing for a missing or empty value.
void WriteElement(CStream* out, const char* name, const char* value) {
  WriteXmlElementText(out, int(std::strlen(name)), name, value, kXmlElementEscape);
}

// The value goes out with no escape flag, since decimal digits and a minus sign hold nothing that
// XML reserves. The longest int64_t takes 20 characters and the terminator, so 32 bytes are
// enough.
void WriteNumberElement(CStream* out, const char* name, int64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  WriteXmlElementText(out, int(std::strlen(name)), name, text, 0);
}

// "to", "cc", "from", "sender": the bare address, or "<address> "name"".
void WriteAddressElement(CStream* out, const char* name, const CEmailAddress& address) {
  bool hasName = address.displayName != nullptr && address.displayName->length > 0;
  if (!hasName && address.length == 0) return;
  WriteText(out, "<");
  WriteText(out, name);
  WriteText(out, ">");
  if (!hasName) {
    out->WriteEscaped(address.length, address.data, 1);
  } else {
    if (address.length > 0) {
      WriteText(out, "&lt;");
      out->WriteEscaped(address.length, address.data, 1);
      WriteText(out, "&gt; ");
    }
    WriteText(out, "&quot;");
    out->WriteEscaped(address.displayName->length, address.displayName->data, 1);
    WriteText(out, "&quot;");
  }
  WriteText(out, "</");
  WriteText(out, name);
  WriteText(out, ">");
}

// The ten-byte length field: blanks then digits, at least one digit.
bool ParseLengthField(const char* field, int length, int64_t* value) {
  // The field must be exactly as wide as the format says. Ten digits at most also keep the sum far
  // below the int64_t limit, so the loop needs no overflow check.
  if (length != SpoolLimits::kLengthFieldBytes) return false;
  int64_t v = 0;
  int digits = 0;
  for (int i = 0; i < length; ++i) {
    char c = field[i];
    // Blanks count as padding only before the first digit: "      1028" gives 1028, while a blank
    // after a digit falls through to the digit test and is refused.
    if (c == ' ' && digits == 0) continue;
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    ++digits;
  }
  if (digits == 0) return false;
  *value = v;
  return true;
}

// The bytes a value written by WriteEscaped reads back as: TAB, CR and LF
// stay, other control bytes are dropped, bytes above 127 come back as two
// UTF-8 bytes.
size_t EscapedValueBytes(const std::string& value) {
  // Counts the value as it is after parsing, not as written: an ampersand counts 1 although its
  // entity is longer. A value of "a", TAB, byte 0x01 and byte 0xE9 gives 1 + 1 + 0 + 2 = 4.
  size_t bytes = 0;
  for (unsigned char c : value) {
    if (c < 0x20)
      bytes += (c == '\t' || c == '\r' || c == '\n') ? 1 : 0;
    else
      bytes += c >= 0x80 ? 2 : 1;
  }
  return bytes;
}

// Reads exactly count bytes at the stream's position into out.
bool ReadExactly(CStream* stream, int count, CStrBuf& out) {
  out.Empty();
  // One call may deliver fewer bytes than asked for, so the loop asks for the remainder until
  // count is reached. A call that yields nothing ends it with false, and out then holds only the
  // part read so far. A count of zero succeeds at once.
  while (out.length < count) {
    const char* data = nullptr;
    int n = 0;
    stream->ReadChunkData(count - out.length, &data, &n);
    if (n <= 0 || data == nullptr) return false;
    out.AppendBytes(n, data);
  }
  return true;
}

// The length field of a spool file whose stream stands at byte 16, checked
// against the file: 26 + L lies within it.
bool ReadContentLength(CStream* stream, int64_t* length) {
  // Leaves the stream just after the field, at byte 26, when the read succeeds. The final
  // comparison means a caller can seek to the end of the content without passing the end of the
  // file; equality is allowed and stands for a file with no block.
  CStrBuf field;
  if (!ReadExactly(stream, SpoolLimits::kLengthFieldBytes, field)) return false;
  if (!ParseLengthField(field.data, field.length, length)) return false;
  return SpoolLimits::kHeaderBytes + *length <= stream->Size();
}

// Looks at direct children only and returns the first match. Null means that the element is
// missing, which lets LoadMeta leave a field as it is.
const char* ChildText(CXmlNode* root, const char* name) {
  for (CXmlNode* c = root->firstChild; c != nullptr; c = c->next) {
    if (std::strcmp(c->Name(), name) == 0) return c->c_str();
  }
  return nullptr;
}

// The whole text must be used up: "12" is accepted, while "12x", an empty string and a missing
// element are refused. On refusal value is left untouched, so callers test the result before using
// it.
bool ParseDecimal(const char* text, int64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

// --- writing ---

int CEmailMessage::WriteSpool(CStream* stream, int64_t limit, bool positionOnExisting) {
  // Writes the image up to the opening part of the metadata block; the caller must follow with
  // WriteMeta and WriteMetaEnd. With contentFlag_ set it writes header and content too. Otherwise
  // these must exist already, and the stream either stands after them or is moved there when
  // positionOnExisting is set.
  if (stream == nullptr) return 0;
  if (contentFlag_ != 0) {
    const int64_t raw = PartOffset() >= 0 ? std::max<int64_t>(0, PartLength()) : 0;
    int64_t length = raw;
    // A limit of -1 means no limit. With 5000 bytes of content and a limit of 1000, length becomes
    // 1000, the field holds 1000 + 28 = 1028, and the block starts at 26 + 1028 = 1054. A limit
    // equal to the content's size cuts nothing and adds no marker.
    if (limit != -1 && length >= limit) length = std::max<int64_t>(0, limit);
    const bool truncating = length < raw;
    WriteText(stream, "QVTML100EMAIL   ");
    char field[24];  // room for any long; spool lengths fit the 10-digit field
    std::snprintf(field, sizeof field, "%10ld", long(length + (truncating ? kTruncatedMarkerBytes : 0)));
    stream->Write(10, field);
    if (length > 0) {
      if (itemStream_ == nullptr) return 0;
      auto* source = dynamic_cast<CFileStream*>(itemStream_.get());
      auto* target = dynamic_cast<CFileStream*>(stream);
      // Between two file streams the range is handed over in one call. For other pairs the content
      // is copied window by window below.
      if (source != nullptr && target != nullptr) {
        if (target->AppendFrom(*source, PartOffset(), length) != 0) return 0;
      } else {
        for (int64_t done = 0; done < length;) {
          int want = int(std::min<int64_t>(SpoolLimits::kCopyChunk, length - done));
          int available = 0;
          const char* bytes = itemStream_->MapWindow(PartOffset() + done, want, &available);
          if (bytes == nullptr || available <= 0) return 0;
          // The window may be larger or smaller than asked for. Clamping it keeps bytes beyond the
          // content out of the image, and done advances by what was really written. An empty
          // window was refused above, so the loop always moves forward.
          available = std::min(available, want);
          stream->Write(available, bytes);
          done += available;
        }
      }
    }
    if (truncating) stream->Write(kTruncatedMarkerBytes, kTruncatedMarker);
    // From here on the content counts as stored, and a later call takes the other branch and
    // writes the block only. Callers that need the former state must keep it before calling, as
    // Save does.
    SetFlag(0);
  } else if (positionOnExisting) {
    // Reading 16 bytes leaves the stream at the length field, where ReadContentLength expects it.
    // Only the last eight of these bytes are compared, so the first eight do not decide whether
    // the file is accepted.
    CStrBuf head;
    if (stream->Seek(0) != 0 || !ReadExactly(stream, 16, head) ||
        std::memcmp(head.data + 8, "EMAIL   ", 8) != 0)
      return 0;
    int64_t length = 0;
    if (!ReadContentLength(stream, &length)) return 0;
    if (stream->Seek(SpoolLimits::kHeaderBytes + length) != 0) return 0;
  }
  WriteBlockStart(stream);
  return 1;
}

void CEmailMessage::WriteBlockStart(CStream* stream) {
  // Every value is escaped, so that none can end the block early.
  WriteText(stream, "<qvtml>");
  WriteElement(stream, "type", "email");
  WriteElement(stream, "uid", uid_.get());
  if (messageIdFlag_ != 0) {
    std::string id = messageId_ != nullptr ? messageId_.get() : "";
    if (!id.empty() && id.front() == '<') id.erase(0, 1);
    if (!id.empty() && id.back() == '>') id.pop_back();
    WriteElement(stream, "mid", id.c_str());
  }
  WriteElement(stream, "helo", helo_.get());
  WriteElement(stream, "clientip", clientAddress_.get());
}

// Applies the limits that ReadMeta enforces before anything is stored, so that Save does not
// produce a block that would be refused on reading. The values are measured one by one, then the
// complete block is built in memory to get its real size, escapes included.
int CEmailMessage::CheckSpoolLimits() {
  for (const auto& item : meta_) {
    if (item.second != nullptr && EscapedValueBytes(*item.second) > SpoolLimits::kMaxValueBytes) {
      SpoolLog(kLogError, "The e-mail %s: its value \"%s\" of %zu bytes passes the limit of %d",
               uid_ != nullptr ? uid_.get() : "", item.first.c_str(), item.second->size(),
               SpoolLimits::kMaxValueBytes);
      return kStoreTooLarge;
    }
  }
  ParseHeaders();
  CMemoryStream block;
  WriteBlockStart(&block);
  WriteMeta(&block);
  WriteMetaEnd(&block);
  if (block.Size() > SpoolLimits::kMaxBlockBytes) {
    SpoolLog(kLogError, "The e-mail %s: its metadata block of %lld bytes passes the limit of %lld",
             uid_ != nullptr ? uid_.get() : "", static_cast<long long>(block.Size()),
             static_cast<long long>(SpoolLimits::kMaxBlockBytes));
    return kStoreTooLarge;
  }
  return kStoreOk;
}

int CEmailMessage::WriteMeta(CStream* stream) {
  if (stream == nullptr) return 0;
  WriteContentXml(this, stream);
  WriteValueElement(stream, "subject", subject_, HeaderBlock());
  WriteValueElement(stream, "replyto", replyTo_, HeaderBlock());
  // Recipient lists and the from address are written only when they differ from the message
  // header, which otherwise remains their source. LoadMeta relies on this: finding a to or cc
  // element means that the list was changed.
  if (toChanged_ != 0 && to_ != nullptr) {
    for (int i = 0; i < to_->count; ++i) WriteAddressElement(stream, "to", *to_->GetAt(i));
  }
  if (ccChanged_ != 0 && cc_ != nullptr) {
    for (int i = 0; i < cc_->count; ++i) WriteAddressElement(stream, "cc", *cc_->GetAt(i));
  }
  if (fromChanged_ != 0 && GetFrom() != nullptr) WriteAddressElement(stream, "from", *from_);
  if (sender_ != nullptr) WriteAddressElement(stream, "sender", *sender_);
  WriteElement(stream, "returnpath", GetReturnPath());
  if (date_ != 0 && dateChanged_ != 0) WriteNumberElement(stream, "date", date_);
  if (receiveTime_ != 0) WriteNumberElement(stream, "recvdate", receiveTime_);
  for (int i = 0; i < GetRecipientCount(); ++i) WriteElement(stream, "rcptto", GetRecipientAt(i));
  for (const auto& item : meta_) {
    WriteText(stream, "<meta name=\"");
    stream->WriteEscaped(int(item.first.size()), item.first.data(), 1);
    WriteText(stream, "\" value=\"");
    // A null value still gets an empty value attribute, so the name is kept in the block.
    if (item.second != nullptr) stream->WriteEscaped(int(item.second->size()), item.second->data(), 1);
    WriteText(stream, "\" />");
  }
  return 1;
}

// Must come last, because ReadMeta takes the first end tag as the end of the block and ignores
// what follows.
int CEmailMessage::WriteMetaEnd(CStream* stream) {
  if (stream == nullptr) return 0;
  WriteNumberElement(stream, "emailtype", emailType);
  WriteNumberElement(stream, "emaildir", direction);
  WriteText(stream, kBlockEnd);
  return 1;
}

// WriteSpool is asked to position the stream itself, so when the content is already stored, the
// stream must be an existing spool image that can be read and sought. The block is then rewritten
// behind its content, and the result of the final Truncate decides success.
int CEmailMessage::WriteTo(CStream* stream, int64_t maximumLength) {
  if (stream == nullptr || !HasStream()) return 0;
  ParseHeaders();
  if (WriteSpool(stream, maximumLength, true) == 0) return 0;
  WriteMeta(stream);
  WriteMetaEnd(stream);
  return stream->Truncate(-1) == 0 ? 1 : 0;
}

// A file still pending reports the name it will be committed to, not the one it is being written
// under. A message whose stream is not a file gives an empty path.
std::string CEmailMessage::StorePath() const {
  auto* own = dynamic_cast<CFileStream*>(itemStream_.get());
  if (own == nullptr) return std::string();
  auto* pending = dynamic_cast<CSpoolFileStream*>(own);
  return pending != nullptr && pending->IsPending() ? pending->Target() : own->Path();
}

int CEmailMessage::Save() {
  if (itemStream_ == nullptr) return kStoreWriteFailed;
  ParseHeaders();
  if (int rc = CheckSpoolLimits(); rc != kStoreOk) return rc;
  auto* own = dynamic_cast<CFileStream*>(itemStream_.get());
  if (own == nullptr) {
    // a message without a store: the image replaces the memory stream's text
    CMemoryStream image;
    // Must be read before WriteSpool, which clears the flag. It tells whether image will hold a
    // complete file or just the metadata block.
    bool whole = contentFlag_ != 0;
    if (WriteSpool(&image, -1, false) == 0) return kStoreWriteFailed;
    WriteMeta(&image);
    WriteMetaEnd(&image);
    auto* memory = dynamic_cast<CMemoryStream*>(itemStream_.get());
    if (memory == nullptr) return kStoreWriteFailed;
    // When image is only a block, the memory stream keeps its header and content and loses the old
    // block; with 1028 bytes of content it is cut to 1054. A complete image replaces everything
    // instead.
    if (!whole) memory->Truncate(SpoolLimits::kHeaderBytes + std::max<int64_t>(0, PartLength()));
    if (whole) memory->Truncate(0);
    memory->Write(image.Text().length, image.Text().data);
    SetModified(0);
    Release();
    return kStoreOk;
  }
  auto* pending = dynamic_cast<CSpoolFileStream*>(own);
  const bool isNew = pending != nullptr && pending->IsPending();
  const std::string target = isNew ? pending->Target() : own->Path();
  // The new image is built in a separate spool file while the item's own file is only read. A
  // failure before Commit therefore leaves the stored message as it was.
  auto image = CSpoolFileStream::Create(FolderOf(target), target);
  if (image == nullptr) return kStoreWriteFailed;
  if (contentFlag_ == 0) {
    // header and content stay as they are: copied by the kernel
    int64_t keep = SpoolLimits::kHeaderBytes + (PartOffset() >= 0 ? std::max<int64_t>(0, PartLength()) : 0);
    if (image->AppendFrom(*own, 0, keep) != 0) return kStoreWriteFailed;
  }
  // WriteSpool clears the flag once the content is in the image, but the image only counts after
  // Commit. Restoring the flag on failure makes the next attempt write the content again instead
  // of copying it from a file that may not hold it.
  const int flag = contentFlag_;
  if (WriteSpool(image.get(), -1, false) == 0) {
    SetFlag(flag);
    return kStoreWriteFailed;
  }
  WriteMeta(image.get());
  WriteMetaEnd(image.get());
  // a new item refuses a name that exists; an item's own file is replaced
  if (!image->Commit(!isNew)) {
    SpoolLog(kLogError, "The e-mail %s cannot be saved to %s", uid_ != nullptr ? uid_.get() : "",
             target.c_str());
    SetFlag(flag);
    return kStoreWriteFailed;
  }
  SetModified(0);
  Release();
  return kStoreOk;
}

// --- reading ---

int CEmailMessage::ReadFrom(CStream** stream) {
  if (stream == nullptr || *stream == nullptr) return 0;
  // The message lets go of its former source before the new stream is examined, so after a failure
  // it has no content. Only the content is loaded here; the metadata block is left to ReadMeta.
  CMimePart::SetSource(nullptr, nullptr);
  itemStream_.reset();
  CStream* s = *stream;
  int64_t length = 0;
  if (s->Seek(16) != 0 || !ReadContentLength(s, &length) || s->Seek(SpoolLimits::kHeaderBytes) != 0) return 0;
  return LoadStream(stream, length) == 0 ? 1 : 0;
}

int CEmailMessage::ReadMeta(CStream** stream) {
  if (stream == nullptr || *stream == nullptr) return 0;
  CStream* s = *stream;
  int64_t length = 0;
  // The stream must already stand at byte 16, unlike in ReadFrom, which seeks there itself. Until
  // LoadStream below, no member is changed, so a damaged or missing block returns 0 with the
  // message untouched.
  if (!ReadContentLength(s, &length)) return 0;
  const int64_t blockStart = SpoolLimits::kHeaderBytes + length;
  const int64_t blockBytes = s->Size() - blockStart;
  // The size covers everything up to the end of the file, leftover bytes included. The upper bound
  // also makes the casts to int below hold.
  if (blockBytes <= 0 || blockBytes > SpoolLimits::kMaxBlockBytes) return 0;
  CStrBuf block;
  if (s->Seek(blockStart) != 0 || !ReadExactly(s, int(blockBytes), block)) return 0;
  // the block ends at its first end tag; bytes after it are left over from
  // an older, longer block
  const char* end =
      static_cast<const char*>(memmem(block.data, size_t(block.length), kBlockEnd, sizeof kBlockEnd - 1));
  if (end == nullptr) return 0;
  CXmlDocument document;
  document.limits.maxDocumentBytes = int(SpoolLimits::kMaxBlockBytes);
  document.limits.maxAttributeBytes = SpoolLimits::kMaxValueBytes;
  // The length runs through the end tag: a tag found at offset 300 gives 300 + 8 = 308 bytes.
  // Values are escaped when written, so the tag cannot occur inside one.
  int parsed = document.Parse(int(end - block.data) + int(sizeof kBlockEnd - 1), block.data);
  if (parsed != 0 || document.root == nullptr || std::strcmp(document.root->Name(), "qvtml") != 0) return 0;
  if (s->Seek(SpoolLimits::kHeaderBytes) != 0) return 0;
  if (LoadStream(stream, length) != 0) return 0;
  // Runs after LoadStream because the subject and reply-to elements are resolved against
  // HeaderBlock(), which belongs to the loaded content. Refused elements are logged there and do
  // not make the read fail.
  LoadMeta(document.root.get());
  SetModified(0);
  return 1;
}

int CEmailMessage::LoadMeta(CXmlNode* root) {
  if (root == nullptr) return 0;
  int refused = 0;
  // An empty uid or mid is ignored, so it cannot replace a value with nothing. A message left
  // without a uid gets one made further down.
  if (const char* uid = ChildText(root, "uid"); uid != nullptr && *uid != '\0') SetUid(uid);
  if (const char* mid = ChildText(root, "mid"); mid != nullptr && *mid != '\0') SetMessageId(mid);
  if (const char* helo = ChildText(root, "helo"); helo != nullptr) helo_.reset(strdup(helo));
  if (const char* client = ChildText(root, "clientip"); client != nullptr) SetClientAddress(client);
  refused += LoadContentXml(this, root);
  if (const char* sender = ChildText(root, "sender"); sender != nullptr) SetSender(sender);
  if (const char* from = ChildText(root, "from"); from != nullptr) SetFrom(from);
  if (const char* returnPath = ChildText(root, "returnpath"); returnPath != nullptr)
    SetReturnPath(returnPath);
  int64_t value = 0;
  // A date equal to the current one is not marked as changed, so the next save does not write it
  // needlessly.
  if (ParseDecimal(ChildText(root, "date"), &value) && value > 0 && value != date_) {
    date_ = value;
    dateChanged_ = 1;
  }
  if (ParseDecimal(ChildText(root, "recvdate"), &value) && value > 0) receiveTime_ = value;
  if (LoadValueElement(root, "subject", &subject_, &subjectChanged_, HeaderBlock()) != 0) ++refused;
  if (LoadValueElement(root, "replyto", &replyTo_, &replyToChanged_, HeaderBlock()) != 0) ++refused;
  decodedSubject_.Empty();
  for (CXmlNode* c = root->firstChild; c != nullptr; c = c->next) {
    const char* name = c->Name();
    if (std::strcmp(name, "to") == 0 || std::strcmp(name, "cc") == 0) {
      bool isTo = name[0] == 't';
      auto& list = isTo ? to_ : cc_;
      int& changed = isTo ? toChanged_ : ccChanged_;
      // the block holds the whole changed list: the header's is not loaded
      if (changed == 0) list = std::make_unique<CEmailAddressList>();
      changed = 1;
      list->Append(new CEmailAddress(c->c_str(), nullptr));
    } else if (std::strcmp(name, "rcptto") == 0) {
      AddRecipient(c->c_str());
    }
  }
  SortRecipientsByDomain();
  if (ParseDecimal(ChildText(root, "emailtype"), &value)) emailType = int(value);
  if (ParseDecimal(ChildText(root, "emaildir"), &value)) direction = int(value);
  if (uid_ == nullptr || *uid_ == '\0') {
    const char* address = nullptr;
    CEmailAddress* from = GetFrom();
    if (from == nullptr) from = sender_.get();
    if (from != nullptr && from->length > 0) address = from->GetAddress();
    if (address == nullptr && GetToCount() > 0 && GetToAt(0)->length > 0) address = GetToAt(0)->GetAddress();
    std::string uid = address != nullptr ? address : "";
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(CachedTime()));
    uid += hex;
    for (char& c : uid) {
      if (std::strchr("@:!<>/\\|$%^&*()}{][;'~#,.?\"", c) != nullptr || static_cast<unsigned char>(c) == 0xA3)
        c = '_';
    }
    SetUid(uid.c_str());
  }
  for (CXmlNode* c = root->firstChild; c != nullptr; c = c->next) {
    if (std::strcmp(c->Name(), "meta") == 0) SetMeta(c->GetAttribute("name"), c->GetAttribute("value"));
  }
  if (refused > 0)
    SpoolLog(kLogWarning, "The e-mail %s: %d metadata elements refused", uid_ != nullptr ? uid_.get() : "",
             refused);
  return refused;
}

}  // namespace vireloft
