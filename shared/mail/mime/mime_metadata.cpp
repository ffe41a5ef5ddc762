/*
 * Writes a part tree as XML elements and rebuilds it from them without scanning the mail text
 * again. WriteContentXml walks the tree from the top and stores positions relative to the part
 * that holds the element; LoadContentXmlAt reads them and adds the part's offset back. The load
 * order matters: the body comes before the edits checked against its length, and the header block
 * before the values that point into it. A range that fails its check marks the part as failed, and
 * ClearStoredState then drops what was taken from the text so that it can be parsed anew.
 */
#include "shared/mail/mime/mime_metadata.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/encodings.h"
#include "shared/mail/mime/header_output.h"
#include "shared/mail/mime/mime_limits.h"
#include "shared/mail/mime/mime_multipart.h"
#include "shared/mail/mime/xml_element.h"

namespace vireloft {

namespace {

void WriteText(CStream* out, const char* text) { out->Write(int(std::strlen(text)), text); }

void WriteNumberAttribute(CStream* out, const char* name, int64_t value) {
  char text[64];
  std::snprintf(text, sizeof text, " %s=\"%" PRId64 "\"", name, value);
  WriteText(out, text);
}

// Bytes the 8-bit XML reading does not give back unchanged.
bool NeedsBase64(const char* bytes, int64_t length) {
  for (int64_t i = 0; i < length; ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control bytes.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0xFF) return true;
  }
  return false;
}

// "<name attributes>text</name>", base64 when the text needs it.
void WriteTextElement(CStream* out, const char* name, const char* attributes, const char* bytes,
                      int64_t length) {
  // The write and encode calls below take int lengths; the cap keeps the conversion in range.
  int n = int(std::min<int64_t>(length, INT32_MAX / 2));
  if (!NeedsBase64(bytes, n)) {
    // Without attributes the helper writes the whole element. With them the tags are pieced
    // together here, and both remaining branches share the closing tag at the end.
    if (*attributes == '\0') {
      WriteXmlElement(out, int(std::strlen(name)), name, n, bytes, kXmlElementEscape);
      return;
    }
    WriteText(out, "<");
    WriteText(out, name);
    WriteText(out, attributes);
    WriteText(out, ">");
    out->WriteEscaped(n, bytes, 1);
  } else {
    char* encoded = nullptr;
    int m = Base64Encode(bytes, n, &encoded, false);
    WriteText(out, "<");
    WriteText(out, name);
    WriteText(out, attributes);
    WriteText(out, " encoding=\"base64\">");
    out->Write(m, encoded);
    std::free(encoded);
  }
  WriteText(out, "</");
  WriteText(out, name);
  WriteText(out, ">");
}

// The element's text, decoded when it carries encoding="base64".
void ElementBytes(CXmlNode* element, CStrBuf& out) {
  const char* encoding = element->GetAttribute("encoding");
  // Only this exact value is decoded; with another encoding value the text is taken as it stands.
  if (encoding != nullptr && std::strcmp(encoding, "base64") == 0) {
    char* decoded = nullptr;
    int n = Base64Decode(element->c_str(), &decoded);
    out.Assign(n, decoded);
    std::free(decoded);
  } else {
    out.Assign(element->length, element->data);
  }
}

// The first child element of that name from start on (start included).
CXmlNode* FindFrom(CXmlNode* start, const char* name) {
  // The loaders step through repeated elements by passing the next sibling of the last hit as
  // start.
  for (CXmlNode* c = start; c != nullptr; c = c->next) {
    if (std::strcmp(c->Name(), name) == 0) return c;
  }
  return nullptr;
}

// A decimal number of at most 18 digits, nothing else.
bool ParseNumber(const char* text, int64_t* value) {
  if (text == nullptr || *text == '\0') return false;
  int64_t v = 0;
  int digits = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // A sign fails the digit test, so a result is never negative. 18 digits stay below 10^18, so
    // adding two or three such numbers cannot overflow int64_t. On failure *value is left
    // untouched.
    if (*p < '0' || *p > '9' || ++digits > 18) return false;
    v = v * 10 + (*p - '0');
  }
  *value = v;
  return true;
}

}  // namespace

void WriteRangeAttributes(CStream* out, int64_t pointer, int64_t length, const char* closing) {
  WriteNumberAttribute(out, "pointer", pointer);
  WriteNumberAttribute(out, "length", length);
  if (closing != nullptr) WriteText(out, closing);
}

void WriteRangeElement(CStream* out, const char* name, int64_t position, int64_t length, int64_t partOffset) {
  if (position == -1) return;
  WriteText(out, "<");
  WriteText(out, name);
  // The pointer is made relative to the part: position 1500 in a part at 1200 is written as 300. A
  // negative partOffset counts as 0.
  WriteRangeAttributes(out, position - std::max<int64_t>(partOffset, 0), length, "/>");
}

void WriteValueElement(CStream* out, const char* name, const CMimeBodyData& value,
                       const CMimeHeaderBlock* headers) {
  if (value.data == nullptr) return;
  // A value is stored as a range only when it is borrowed and lies wholly inside the header text.
  // A value of 10 bytes starting 14 bytes into the block becomes pointer 14, length 10; a value
  // from elsewhere is stored as text.
  bool borrowed = value.owns == 0 && headers != nullptr && headers->data != nullptr &&
                  value.data >= headers->data && value.data + value.length <= headers->data + headers->length;
  if (!borrowed) {
    // An empty value outside the header block leaves no element, so it is absent after a load.
    if (value.length > 0) WriteTextElement(out, name, "", value.data, value.length);
    return;
  }
  WriteText(out, "<");
  WriteText(out, name);
  WriteRangeAttributes(out, value.data - headers->data, value.length, "/>");
}

int ReadRangeElement(CXmlNode* node, const char* name, int64_t limit, int64_t* pointer, int64_t* length) {
  CXmlNode* element = FindFrom(node->firstChild, name);
  if (element == nullptr) return 0;
  const char* p = element->GetAttribute("pointer");
  const char* l = element->GetAttribute("length");
  // An element without the pair counts as absent, not as invalid; LoadContentXmlAt relies on this
  // to read a content element as text.
  if (p == nullptr || l == nullptr) return 0;
  // Both numbers are at least 0, so a limit of -1 refuses every range.
  if (!ParseNumber(p, pointer) || !ParseNumber(l, length) || *pointer + *length > limit) return -1;
  return 1;
}

int WriteHeadersXml(CMimePart* part, CStream* out) {
  CMimeHeaderBlock* headers = part->headers_.get();
  int64_t base = std::max<int64_t>(part->PartOffset(), 0);
  if (headers != nullptr) {
    WriteText(out, "<headers");
    WriteRangeAttributes(out, part->headerRange_.offset - base, part->headerRange_.length, ">");
    for (int i = 0; i < headers->fieldCount; ++i) {
      const char* field = headers->fields[i];
      if (field == nullptr) continue;
      WriteText(out, "<field");
      // The field must end with its own NUL inside the block for strlen to give its length; the
      // loader puts that NUL back at pointer + length.
      WriteRangeAttributes(out, field - headers->data, int64_t(std::strlen(field)), "/>");
    }
    WriteText(out, "</headers>\n");
  }
  // Values that were not set are left out, because the getters find them again in the header
  // block.
  if (part->contentTypeSet_ != 0) {
    WriteValueElement(out, "contenttype", part->contentType_, headers);
    WriteValueElement(out, "contentboundary", part->boundary_, headers);
  }
  if (part->encodingSet_ != 0) WriteValueElement(out, "contenttransferencoding", part->encoding_, headers);
  if (part->dispositionSet_ != 0) WriteValueElement(out, "contentdisposition", part->disposition_, headers);
  WriteValueElement(out, "mimeversion", part->mimeVersion_, headers);
  for (const auto& item : part->xheaders_) {
    WriteText(out, "<xheader name=\"");
    out->WriteEscaped(int(item.first.size()), item.first.data(), 1);
    WriteText(out, "\" value=\"");
    const std::string* value = item.second.get();
    bool encoded = value != nullptr && NeedsBase64(value->data(), int64_t(value->size()));
    if (encoded) {
      char* text = nullptr;
      int n = Base64Encode(value->data(), int(value->size()), &text, false);
      out->Write(n, text);
      std::free(text);
      // This closes the value attribute early; the quote written after the branches then closes
      // encoding instead.
      WriteText(out, "\" encoding=\"base64");
    } else if (value != nullptr) {
      out->WriteEscaped(int(value->size()), value->data(), 1);
    }
    WriteText(out, "\" />");
  }
  return 0;
}

int WriteContentXml(CMimePart* part, CStream* out) {
  if (part == nullptr || out == nullptr) return -1;
  const int64_t base = std::max<int64_t>(part->PartOffset(), 0);
  // The text not parsed yet runs from parsePos_ to the part's end. For a part at 1000 of length
  // 500 with parsePos_ 1200, pointer is 200 and length 300.
  if (part->parsePos_ != -1 && part->partRange_ != nullptr && part->partRange_->length != 0) {
    WriteText(out, "<smtppayload");
    int64_t end = part->partRange_->offset + part->partRange_->length;
    WriteRangeAttributes(out, part->parsePos_ - base, end - part->parsePos_, "/>");
  }
  CMimeBodyRange* body = part->body_.get();
  // Bytes in memory come before a range, the same order that Resolve uses.
  if (body != nullptr && body->data != nullptr) {
    if (body->length > 0) WriteTextElement(out, "content", "", body->data, body->length);
  } else if (body != nullptr && body->offset >= 0 && body->length != 0) {
    WriteRangeElement(out, "content", body->offset, body->length, base);
  } else if (body == nullptr && part->preambleOffset_ >= 0 && part->preambleLength_ > 0) {
    // a container's preamble is kept as its body range
    WriteRangeElement(out, "content", part->preambleOffset_, part->preambleLength_, base);
  }
  for (int i = 0; i < part->edits_.count; ++i) {
    const CMimeContentEdit* edit = part->edits_.GetAt(i);
    char attributes[96];
    // The fixed characters number 24 and an int64_t takes at most 20, so two numbers and the NUL
    // need 65 of the 96 bytes.
    std::snprintf(attributes, sizeof attributes, " offset=\"%" PRId64 "\" overwrite=\"%" PRId64 "\" ",
                  edit->offset, edit->overwrite);
    WriteTextElement(out, "contentedit", attributes, edit->text.data, edit->text.length);
  }
  WriteHeadersXml(part, out);
  for (int i = 0; i < part->children_.count; ++i) {
    CMimePart* child = part->children_.GetAt(i);
    WriteText(out, "<contentpart");
    if (child->active_ == 0) WriteText(out, " state=\"inactive\"");
    // A child with no place in the stream gets no pointer, and the loader then just hands it the
    // parent's stream. Offsets count from the direct parent, not from the root: a child at 5300 in
    // a part at 5000 gets pointer 300.
    if (child->PartOffset() > 0)
      WriteRangeAttributes(out, child->PartOffset() - base, child->PartLength(), nullptr);
    WriteText(out, ">");
    WriteContentXml(child, out);
    WriteText(out, "</contentpart>");
  }
  return 0;
}

int LoadValueElement(CXmlNode* node, const char* name, CMimeBodyData* slot, int* flag,
                     CMimeHeaderBlock* headers) {
  CXmlNode* element = FindFrom(node->firstChild, name);
  if (element == nullptr) return 0;
  // Once pointer is present the element must be a complete range: a missing length gives 0 from
  // ReadRangeElement, and that is refused too.
  if (element->GetAttribute("pointer") != nullptr) {
    int64_t pointer = 0;
    int64_t length = 0;
    int64_t limit = headers != nullptr ? headers->length : -1;
    if (headers == nullptr || headers->data == nullptr ||
        ReadRangeElement(node, name, limit, &pointer, &length) != 1)
      return -1;
    // This cuts the shared header text at the value's end, so that the borrowed value reads as a C
    // string.
    headers->data[pointer + length] = '\0';
    // The flag stays as it is, because a borrowed value still belongs to the stored header and was
    // not set.
    slot->SetReference(headers->data + pointer, length);
    return 0;
  }
  CStrBuf text;
  ElementBytes(element, text);
  slot->SetData(text.data != nullptr ? text.data : "", text.length);
  if (flag != nullptr) *flag = 1;
  return 0;
}

int CMimePart::LoadXHeaders(CXmlNode* node) {
  int refused = 0;
  for (CXmlNode* x = FindFrom(node->firstChild, "xheader"); x != nullptr; x = FindFrom(x->next, "xheader")) {
    const char* name = x->GetAttribute("name");
    // A bad name is counted but does not fail the part, since X-headers do not depend on the
    // stored ranges.
    if (!IsValidXHeaderName(name)) {
      ++refused;
      continue;
    }
    const char* value = x->GetAttribute("value");
    const char* encoding = x->GetAttribute("encoding");
    if (value != nullptr && encoding != nullptr && std::strcmp(encoding, "base64") == 0) {
      char* decoded = nullptr;
      int n = Base64Decode(value, &decoded);
      std::string bytes(decoded != nullptr ? decoded : "", size_t(n));
      std::free(decoded);
      SetXHeader(name, bytes.c_str());
      continue;
    }
    SetXHeader(name, value);
  }
  return refused;
}

int LoadContentXml(CMimePart* part, CXmlNode* node) {
  if (part == nullptr || node == nullptr) return 0;
  bool failed = false;
  // The flag is dropped here because a failed part has already been reset inside the call.
  return LoadContentXmlAt(part, node, part->depth_, &failed);
}

int LoadContentXmlAt(CMimePart* part, CXmlNode* node, int depth, bool* failedOut) {
  int refused = 0;
  bool failed = false;
  const bool ranged =
      part->partRange_ != nullptr && part->partRange_->offset >= 0 && part->stream_ != nullptr;
  const int64_t offset = ranged ? part->partRange_->offset : 0;
  // Without a part range and stream the limit is -1, which makes ReadRangeElement refuse a pointer
  // of any size.
  const int64_t limit = ranged ? part->partRange_->length : -1;
  int64_t pointer = 0;
  int64_t length = 0;
  // 1. parse position
  part->parsePos_ = -1;
  int rc = ReadRangeElement(node, "smtppayload", limit, &pointer, &length);
  if (rc == 1) {
    // ReadRangeElement checks against the part, so the part's offset is added only now. A sum of 0
    // is stored as -1, the mark for nothing left to parse.
    part->parsePos_ = offset + pointer == 0 ? -1 : offset + pointer;
  } else if (rc < 0) {
    ++refused;
    failed = true;
  }
  // 2. body
  part->body_.reset();
  part->bodyInMemory_ = 0;
  rc = ReadRangeElement(node, "content", limit, &pointer, &length);
  if (rc == 1) {
    part->body_ = std::make_unique<CMimeBodyRange>();
    part->body_->SetRange(offset + pointer, length);
  } else if (rc < 0) {
    ++refused;
    failed = true;
  } else if (CXmlNode* content = FindFrom(node->firstChild, "content"); content != nullptr) {
    CStrBuf text;
    ElementBytes(content, text);
    part->body_ = std::make_unique<CMimeBodyRange>();
    // The empty string keeps data non-null, so an empty body still counts as bytes in memory.
    part->body_->SetData(text.data != nullptr ? text.data : "", text.length);
    part->bodyInMemory_ = 1;
  }
  // 3. content edits, checked against the body
  const int64_t bodyLength = part->body_ != nullptr ? part->body_->length : -1;
  for (CXmlNode* e = FindFrom(node->firstChild, "contentedit"); e != nullptr;
       e = FindFrom(e->next, "contentedit")) {
    int64_t at = 0;
    int64_t overwrite = 0;
    const char* a = e->GetAttribute("offset");
    const char* w = e->GetAttribute("overwrite");
    if (a == nullptr || w == nullptr) continue;
    // With a body of 100 bytes, an edit at 90 may overwrite 10 bytes but not 11. Without a body
    // the upper check is skipped. A bad edit is dropped alone and the part stays loaded.
    if (!ParseNumber(a, &at) || !ParseNumber(w, &overwrite) ||
        (bodyLength >= 0 && at + overwrite > bodyLength)) {
      ++refused;
      continue;
    }
    CStrBuf text;
    ElementBytes(e, text);
    auto* edit = new CMimeContentEdit(text.data, text.length, at, overwrite);
    part->edits_.InsertAt(-1, edit);
  }
  if (part->edits_.count > 1) {
    // The sort is stable so that edits at the same offset keep their stored order.
    std::stable_sort(part->edits_.items, part->edits_.items + part->edits_.count, [](void* x, void* y) {
      return static_cast<CMimeContentEdit*>(x)->offset < static_cast<CMimeContentEdit*>(y)->offset;
    });
  }
  // 4. header block and values
  part->headers_.reset();
  rc = ReadRangeElement(node, "headers", limit, &pointer, &length);
  if (rc < 0 || (rc == 1 && length > kMaxHeaderBytes)) {
    ++refused;
    failed = true;
  } else if (rc == 1) {
    int available = 0;
    // the line breaks after the text tell whether a blank line ends it
    int64_t tail = std::min<int64_t>(8, limit - pointer - length);
    // The sum fits an int: length is at most kMaxHeaderBytes, which is 1048576, and tail at most
    // 8.
    const char* text = part->stream_->MapWindow(offset + pointer, int(length + tail), &available);
    // A null window is accepted only when nothing was asked for; anything shorter than length +
    // tail means the stream does not hold the stored range.
    if ((text == nullptr && length + tail > 0) || available < length + tail) {
      ++refused;
      failed = true;
    } else {
      auto headers = std::make_unique<CMimeHeaderBlock>();
      // No parse here: the field elements below say where the fields lie.
      headers->SetHeaderText(int(length), text, false);
      // the blank line is the first line break after the one that ends the text
      const int needed = length == 0 ? 1 : 2;
      int lineBreaks = 0;
      int64_t i = 0;
      // For a text of 300 bytes followed by CR LF CR LF, two line breaks are counted, i stops at 4
      // and the raw header length becomes 304.
      for (; i < tail && lineBreaks < needed && (text[length + i] == '\r' || text[length + i] == '\n'); ++i) {
        lineBreaks += text[length + i] == '\n' ? 1 : 0;
      }
      part->blankLine_ = lineBreaks >= needed ? 1 : 0;
      if (lineBreaks >= needed) {
        // The raw length counts from the part's start, so it is known only when the header block
        // begins there; -1 means unknown.
        part->headerRawLength_ = pointer == 0 ? length + i : -1;
      } else if (pointer == 0 && length + i == limit) {
        // The header fills the whole part and no blank line follows.
        part->headerRawLength_ = limit;
      } else if (pointer == 0 && length == 0) {
        part->headerRawLength_ = 0;
      } else {
        part->headerRawLength_ = -1;
      }
      part->headerRange_.SetRange(offset + pointer, length);
      CXmlNode* element = FindFrom(node->firstChild, "headers");
      for (CXmlNode* f = FindFrom(element->firstChild, "field"); f != nullptr;
           f = FindFrom(f->next, "field")) {
        int64_t fp = 0;
        int64_t fl = 0;
        // Fields are checked against the header text, not the part. The first bad one ends the
        // loop, since the whole part is reset anyway.
        if (headers->data == nullptr || !ParseNumber(f->GetAttribute("pointer"), &fp) ||
            !ParseNumber(f->GetAttribute("length"), &fl) || fp + fl > length) {
          ++refused;
          failed = true;
          break;
        }
        // AddField gets a C string that ends at the field's stored length.
        headers->data[fp + fl] = '\0';
        headers->AddField(headers->data + fp);
      }
      part->headers_ = std::move(headers);
    }
  }
  CMimeHeaderBlock* headers = part->headers_.get();
  // The boundary and the MIME version have no flag to pass, so LoadValueElement skips the store
  // for them.
  struct {
    const char* name;
    CMimeBodyData* slot;
    int* flag;
  } values[] = {
      {"contenttype", &part->contentType_, &part->contentTypeSet_},
      {"contentboundary", &part->boundary_, nullptr},
      {"contenttransferencoding", &part->encoding_, &part->encodingSet_},
      {"contentdisposition", &part->disposition_, &part->dispositionSet_},
      {"mimeversion", &part->mimeVersion_, nullptr},
  };
  // The loop goes on after a failure so that text values are still loaded; they are owned and
  // survive ClearStoredState.
  for (auto& v : values) {
    if (LoadValueElement(node, v.name, v.slot, v.flag, headers) != 0) {
      ++refused;
      failed = true;
    }
  }
  // An overlong boundary is dropped without failing the part; FindDelimiter would not search for
  // it either.
  if (part->boundary_.length > kMaxBoundaryLength) part->boundary_.Free();
  // Zero makes GetTypeCode work the code out again from the content type just loaded.
  part->typeCode_ = 0;
  // 5. X-headers
  refused += part->LoadXHeaders(node);
  // 6. children
  for (CXmlNode* c = FindFrom(node->firstChild, "contentpart"); c != nullptr && !failed;
       c = FindFrom(c->next, "contentpart")) {
    // The child would sit at depth + 1, so with a limit of 64 the deepest part is at 63.
    if (depth + 1 >= kMaxMimeDepth || part->tree_->parts >= kMaxMimeParts) {
      ++refused;
      failed = true;
      break;
    }
    auto* child = new CMimeMultipart;
    const char* state = c->GetAttribute("state");
    if (state != nullptr && std::strcmp(state, "inactive") == 0) child->SetActive(0);
    int64_t cp = 0;
    int64_t cl = 0;
    const char* p = c->GetAttribute("pointer");
    const char* l = c->GetAttribute("length");
    if (p != nullptr && l != nullptr) {
      // The writer gives a pointer only to offsets above 0, so a child that would start at 0 is
      // refused.
      if (!ranged || !ParseNumber(p, &cp) || !ParseNumber(l, &cl) || cp + cl > limit || offset + cp <= 0) {
        // The child has not been adopted yet, so nothing else would delete it.
        delete child;
        ++refused;
        failed = true;
        break;
      }
      child->SetSourceRange(part->stream_, offset + cp, cl);
    } else {
      child->stream_ = part->stream_;
    }
    child->tree_ = part->tree_;
    ++part->tree_->parts;
    part->AdoptChild(child);
    bool childFailed = false;
    // A child that fails but has its own range resets only itself; its refused elements still
    // count here.
    refused += LoadContentXmlAt(child, c, depth + 1, &childFailed);
    // a built child cannot be parsed again: its stored ancestor is
    if (childFailed && child->PartOffset() < 0) failed = true;
  }
  if (failed) part->ClearStoredState();
  *failedOut = failed;
  return refused;
}

void CMimePart::ClearStoredState() {
  // back to a fresh stored part: parsed again from its text on first use
  headers_.reset();
  headerRange_.SetRange(-1, 0);
  // A body held in memory cannot be read from the stream again, so only a range is dropped.
  if (body_ != nullptr && body_->data == nullptr) body_.reset();
  parsePos_ = -1;
  preambleOffset_ = -1;
  preambleLength_ = 0;
  closed_ = 0;
  blankLine_ = 1;
  headerRawLength_ = -1;
  typeCode_ = 0;
  for (CMimeBodyData* value : {&contentType_, &boundary_, &encoding_, &disposition_, &mimeVersion_}) {
    // Borrowed values pointed into the header block released above. Free only clears their
    // pointers, while owned values stay.
    if (value->owns == 0) value->Free();
  }
  // Unless the type was set, the boundary belongs to the stored header and is parsed again with
  // it.
  if (contentTypeSet_ == 0) boundary_.Free();
  children_.DeleteAll();
}

}  // namespace vireloft
