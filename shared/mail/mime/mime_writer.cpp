// Writing a part tree out as RFC 822 text, piece by piece.
#include <algorithm>
#include <cstring>

#include "shared/base/text/search.h"
#include "shared/mail/mime/header_output.h"
#include "shared/mail/mime/mime_limits.h"
#include "shared/mail/mime/mime_part.h"

namespace vireloft {

namespace {

// Callers pass the name with its colon, so "Content-Type:" cannot match a field whose name merely
// begins that way.
bool FieldIs(const char* field, const char* name) { return strncasecmp(field, name, std::strlen(name)) == 0; }

bool HasOwnBytes(const CMimeBodyData& value) { return value.owns != 0 && value.data != nullptr; }

// A stored field as one field: every line break inside it (CR LF, a lone CR
// or LF, or a run of them) becomes one CR LF followed by a blank, so no empty
// line ends the header early and no continuation reads as a field of its own.
void AppendStoredField(CStrBuf& out, const char* field) {
  // Copies the text between breaks in runs: "A: b\r\n\r\nc" comes out as "A: b\r\n c\r\n". Breaks
  // at the end of the field merge into the CR LF written last.
  const char* p = field;
  while (*p != '\0') {
    if (*p != '\r' && *p != '\n') {
      const char* run = p;
      while (*p != '\0' && *p != '\r' && *p != '\n') ++p;
      out.AppendBytes(int(p - run), run);
      continue;
    }
    while (*p == '\r' || *p == '\n') ++p;
    if (*p == '\0') break;
    out.AppendBytes(2, "\r\n");
    // A continuation that already begins with a blank or TAB keeps it and gets no second one.
    if (*p != ' ' && *p != '\t') out.AppendChar(' ');
  }
  out.AppendBytes(2, "\r\n");
}

// True when text holds "--" + boundary at the start of a line.
bool HoldsDelimiter(const char* text, int64_t length, const std::string& pattern) {
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* hit =
        MemFind(p, int(std::min<int64_t>(end - p, INT32_MAX)), pattern.data(), int(pattern.size()));
    if (hit == nullptr) return false;
    // The start of the text counts as a line start, and testing it first keeps hit[-1] inside the
    // text. A hit in mid-line does not matter, so the search resumes one byte later.
    if (hit == text || hit[-1] == '\n' || hit[-1] == '\r') return true;
    p = hit + 1;
  }
  return false;
}

}  // namespace

// Puts the part and its children back to the start of writing. WriteNextChunk clears just some of
// these fields when it finishes, so a second pass over the tree needs this call first.
void CMimePart::ResetWriter() {
  writeChild_ = 0;
  headerWritten_ = 0;
  closingWritten_ = 0;
  preambleWritten_ = 0;
  bodyWritten_ = 0;
  remainderWritten_ = 0;
  editIndex_ = 0;
  bodyDone_ = 0;
  writeFailed_ = 0;
  preambleDone_ = 0;
  // a built container's boundary must not occur in the text it encloses
  if (bodyInMemory_ != 0 && contentTypeSet_ != 0 && boundary_.length > 0 && IsContainer(false)) {
    // A body line that begins with the boundary would end the enclosing part early. Each clash
    // brings a fresh boundary, which the next round checks against the descendants' in-memory
    // bodies again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string pattern = std::string("--") + boundary_.data;
      bool clash = false;
      for (CMimePart* d = FirstDescendant(true); d != nullptr && !clash; d = NextDescendant(d, true)) {
        if (d->body_ != nullptr && d->body_->data != nullptr)
          clash = HoldsDelimiter(d->body_->data, d->body_->length, pattern);
      }
      if (!clash) break;
      std::string fresh = MakeBoundary();
      boundary_.SetData(fresh.data(), int64_t(fresh.size()));
    }
  }
  // The children do the same for their own subtrees, so nested containers check their own
  // boundaries.
  for (int i = 0; i < children_.count; ++i) children_.GetAt(i)->ResetWriter();
}

// No colon is added here, so the stored name has to bring its own. A null value leaves the name
// and a blank.
void CMimePart::WriteXHeaders(CStrBuf& out) {
  for (const auto& item : xheaders_) {
    out.Append(item.first.c_str());
    out.AppendChar(' ');
    if (item.second != nullptr) AppendHeaderValue(out, int(item.second->size()), item.second->data());
    out.Append("\r\n");
  }
}

namespace {

void WriteValueField(CStrBuf& out, const char* name, const CMimeBodyData& value) {
  out.Append(name);
  out.AppendChar(' ');
  AppendHeaderValue(out, int(std::min<int64_t>(value.length, INT32_MAX)), value.data);
  out.Append("\r\n");
}

// The boundary goes on a folded line of its own: type "multipart/mixed" with boundary "b1" gives
// "multipart/mixed;", then a TAB and boundary="b1".
void WriteContentTypeField(CStrBuf& out, const CMimeBodyData& type, const CMimeBodyData& boundary) {
  out.Append("Content-Type: ");
  int start = out.length;
  AppendHeaderValue(out, int(std::min<int64_t>(type.length, INT32_MAX)), type.data);
  if (boundary.length > 0) {
    // the parameter needs its separator
    if (out.length == start || out.data[out.length - 1] != ';') out.AppendChar(';');
    out.Append("\r\n\tboundary=\"");
    for (int64_t i = 0; i < boundary.length; ++i) {
      char c = boundary.data[i];
      // These characters would end the quoted string or the header line, so they are left out.
      if (c != '"' && c != '\r' && c != '\n' && c != '\0') out.AppendChar(c);
    }
    out.AppendChar('"');
  }
  out.Append("\r\n");
}

}  // namespace

// Writes one stored field, or the newly set value in its place, so a replaced field keeps its
// position. The result is the bit of the replaced field, or 0. If flags already holds that bit, a
// repeated field is dropped, so the new value appears once.
int CMimePart::WriteHeaderField(int index, CStrBuf& out, int flags) {
  if (headers_ == nullptr || index < 0 || index >= headers_->fieldCount) return 0;
  const char* field = headers_->fields[index];
  if (field == nullptr) return 0;
  if (contentTypeSet_ != 0 && FieldIs(field, "Content-Type:")) {
    if ((flags & 1) == 0) WriteContentTypeField(out, contentType_, boundary_);
    return 1;
  }
  if (HasOwnBytes(mimeVersion_) && FieldIs(field, "MIME-Version:")) {
    if ((flags & 2) == 0) WriteValueField(out, "MIME-Version:", mimeVersion_);
    return 2;
  }
  if (encodingSet_ != 0 && HasOwnBytes(encoding_) && encoding_.length > 0 &&
      FieldIs(field, "Content-Transfer-Encoding:")) {
    if ((flags & 4) == 0) WriteValueField(out, "Content-Transfer-Encoding:", encoding_);
    return 4;
  }
  if (dispositionSet_ != 0 && HasOwnBytes(disposition_) && disposition_.length > 0 &&
      FieldIs(field, "Content-Disposition:")) {
    if ((flags & 8) == 0) WriteValueField(out, "Content-Disposition:", disposition_);
    return 8;
  }
  AppendStoredField(out, field);
  return 0;
}

// Adds the values that did not replace a stored field, as told by the bits in flags. A stored part
// adds just what was set anew, while a built part writes whatever values it has.
void CMimePart::WriteSetFields(CStrBuf& out, int flags) {
  if (IsStored()) {
    if (contentTypeSet_ != 0 && (flags & 1) == 0) WriteContentTypeField(out, contentType_, boundary_);
    if (HasOwnBytes(mimeVersion_) && (flags & 2) == 0) WriteValueField(out, "MIME-Version:", mimeVersion_);
    if (encodingSet_ != 0 && encoding_.length > 0 && (flags & 4) == 0)
      WriteValueField(out, "Content-Transfer-Encoding:", encoding_);
    if (dispositionSet_ != 0 && disposition_.length > 0 && (flags & 8) == 0)
      WriteValueField(out, "Content-Disposition:", disposition_);
    return;
  }
  if (mimeVersion_.data != nullptr && (flags & 2) == 0) WriteValueField(out, "MIME-Version:", mimeVersion_);
  if (contentType_.data != nullptr && (flags & 1) == 0) WriteContentTypeField(out, contentType_, boundary_);
  if (encoding_.length > 0 && (flags & 4) == 0) WriteValueField(out, "Content-Transfer-Encoding:", encoding_);
  if (disposition_.length > 0 && (flags & 8) == 0) WriteValueField(out, "Content-Disposition:", disposition_);
}

// The MIME version has no set flag of its own, so the presence of its data stands for one.
bool CMimePart::HeaderUnchanged() const {
  return contentTypeSet_ == 0 && encodingSet_ == 0 && dispositionSet_ == 0 && mimeVersion_.data == nullptr &&
         xheaders_.empty();
}

void CMimePart::WriteHeaderBlock(CStrBuf& out) {
  // Has to come first: the test below relies on the parsed headers and their raw length.
  ParseHeaders();
  if (IsStored() && headers_ != nullptr && headerRawLength_ >= 0 && HeaderUnchanged()) {
    // an unchanged stored header goes out as it came in
    int64_t done = 0;
    // Copies one window per round until 0 says it is complete or -1 that it failed; a failure
    // stays recorded in writeFailed_.
    while (CopyStreamRange(partRange_->offset, headerRawLength_, &done, out) > 0) {
    }
    return;
  }
  int flags = 0;
  if (headers_ != nullptr) {
    // Collects the bits as it goes, so a later field sees which values have already been written.
    for (int i = 0; i < headers_->fieldCount; ++i) flags |= WriteHeaderField(i, out, flags);
  }
  int before = out.length;
  WriteSetFields(out, flags);
  WriteXHeaders(out);
  // a stored part without a blank line gets one only when something was added
  bool bare = IsStored() && (blankLine_ == 0 || partRange_->length == 0);
  if (!bare || out.length != before) out.Append("\r\n");
}

// Copies at most one window and moves done forward by that much. Returns 1 after copying, 0 when
// done has reached length, and -1 on failure, with writeFailed_ set.
int CMimePart::CopyStreamRange(int64_t offset, int64_t length, int64_t* done, CStrBuf& out) {
  if (*done >= length) return 0;
  if (stream_ == nullptr) {
    writeFailed_ = 1;
    return -1;
  }
  int want = int(std::min<int64_t>(kMimeWindowBytes, length - *done));
  int available = 0;
  const char* window = stream_->MapWindow(offset + *done, want, &available);
  // A window shorter than asked for is a failure too, so done does not move past bytes that were
  // not copied.
  if (window == nullptr || available < want) {
    writeFailed_ = 1;
    return -1;
  }
  out.AppendBytes(want, window);
  *done += want;
  return 1;
}

// Writes the next step of the body: preamble, text of an edit, or a window of bytes. A positive
// result means call again, 0 that the body is finished, and a negative one failure.
int CMimePart::WriteBodyChunk(CStrBuf& out) {
  if (bodyDone_ != 0) return 0;
  // The branch for a missing body knows nothing of edits, so with edits pending the body has to be
  // located first.
  if (body_ == nullptr && edits_.count > 0 && !IsContainer(true)) LocateBody();
  if (body_ == nullptr) {
    if (preambleOffset_ >= 0 && preambleDone_ < preambleLength_) {
      return CopyStreamRange(preambleOffset_, preambleLength_, &preambleDone_, out);
    }
    preambleWritten_ = 1;
    bodyDone_ = 1;
    return 0;
  }
  const int64_t length = body_->length;
  // Sorts once, before the first byte goes out. The stable sort keeps edits at the same offset in
  // the order they were added.
  if (bodyWritten_ == 0 && editIndex_ == 0 && edits_.count > 1) {
    std::stable_sort(edits_.items, edits_.items + edits_.count, [](void* a, void* b) {
      return static_cast<CMimeContentEdit*>(a)->offset < static_cast<CMimeContentEdit*>(b)->offset;
    });
  }
  int64_t limit = length;
  if (editIndex_ < edits_.count) {
    const CMimeContentEdit* edit = edits_.GetAt(editIndex_);
    int64_t at = std::clamp<int64_t>(edit->offset, 0, length);
    // For the body "abcdef" and an edit at 2 that overwrites 3 with "X", "ab" goes out up to limit
    // 2, then "X"; bodyWritten_ becomes 5 and "f" follows. An offset past the end is clamped, so
    // its text lands at the end. std::max keeps overlapping edits from moving back.
    if (at <= bodyWritten_) {
      out.Append(edit->text);
      int64_t skip = std::clamp<int64_t>(edit->overwrite, 0, length - at);
      bodyWritten_ = std::max(bodyWritten_, at + skip);
      ++editIndex_;
      return 1;
    }
    limit = at;
  }
  const bool ownBytes = body_->data != nullptr;
  // A stored body copied from the stream goes out without an extra line break; a built part or a
  // body held in memory gets one.
  const bool addLineBreak = !IsStored() || ownBytes;
  if (bodyWritten_ < limit) {
    if (ownBytes) {
      int64_t n = std::min<int64_t>(kMimeWindowBytes, limit - bodyWritten_);
      out.AppendBytes(int(n), body_->data + bodyWritten_);
      bodyWritten_ += n;
      return 1;
    }
    // Both done and limit count from the start of the body, so this copy stops where the next edit
    // begins.
    int64_t done = bodyWritten_;
    int rc = CopyStreamRange(body_->offset, limit, &done, out);
    bodyWritten_ = done;
    return rc;
  }
  bodyDone_ = 1;
  if (addLineBreak) {
    out.Append("\r\n");
    return 1;
  }
  return 0;
}

// A parsed part copies the stream from where parsing stopped to the end of the part, so text that
// did not become a child is kept.
int CMimePart::WriteRemainder(CStrBuf& out) {
  if (parsePos_ != -1 && partRange_ != nullptr) {
    int64_t end = partRange_->offset + partRange_->length;
    if (parsePos_ < end) {
      int rc = CopyStreamRange(parsePos_, end - parsePos_, &remainderWritten_, out);
      if (rc != 0) return rc;
    }
    return 0;
  }
  // Closes a built container once; boundary "b1" gives "--b1--" and CR LF. closingWritten_ makes
  // the next call return 0.
  if (bodyInMemory_ != 0 && closingWritten_ == 0 && boundary_.length > 0 &&
      (IsContainer(false) || GetTypeCode() == kMimeReport)) {
    closingWritten_ = 1;
    out.Append("--");
    out.AppendBytes(int(boundary_.length), boundary_.data);
    out.Append("--\r\n");
    return 1;
  }
  return 0;
}

// Takes one step per call, in the order delimiter and header, body, children, remainder. A
// positive result means call again, 0 that the part is finished, and a negative one failure. An
// inactive part returns 0 at once, so its parent moves on to the next child.
int CMimePart::WriteNextChunk(const char* parentBoundary, CStrBuf& out) {
  if (active_ == 0) return 0;
  if (headerWritten_ == 0) {
    headerWritten_ = 1;
    if (parentBoundary != nullptr) {
      out.Append("--");
      out.Append(parentBoundary);
      out.Append("\r\n");
    }
    WriteHeaderBlock(out);
    return 1;
  }
  int rc = WriteBodyChunk(out);
  if (rc != 0) return rc;
  if (writeChild_ < children_.count) {
    const char* boundary = GetBoundary();
    while (writeChild_ < children_.count) {
      CMimePart* child = children_.GetAt(writeChild_);
      const char* childBoundary = boundary;
      // Tried just before a child's header, and for active children alone, because a success
      // already appends to out. The null boundary then keeps the child from writing a second
      // delimiter.
      if (child->headerWritten_ == 0 && child->active_ != 0 && WriteStoredDelimiter(writeChild_, out)) {
        childBoundary = nullptr;
      }
      rc = child->WriteNextChunk(childBoundary, out);
      if (rc > 0) return rc;
      if (rc < 0) {
        writeFailed_ = 1;
        return -1;
      }
      ++writeChild_;
    }
  }
  rc = WriteRemainder(out);
  if (rc != 0) return rc;
  // With headerWritten_ cleared, a further call would write the header again, so the caller has to
  // stop at 0.
  headerWritten_ = 0;
  closingWritten_ = 0;
  bodyWritten_ = 0;
  remainderWritten_ = 0;
  return 0;
}

// Where the text of child index begins: its delimiter line, or a parsed
// child's own start when nothing lies between; -1 when unknown.
int64_t CMimePart::ChildTextStart(int index) {
  // A later child's text begins where the previous child's stored range ends: a range at 300 with
  // 120 bytes gives 420. A previous child that was not stored has no such place.
  if (index > 0) {
    CMimePart* previous = children_.GetAt(index - 1);
    return previous->IsStored() ? previous->partRange_->offset + previous->partRange_->length : -1;
  }
  if (preambleOffset_ >= 0) return preambleOffset_ + preambleLength_;
  if (body_ != nullptr && body_->IsRange()) return body_->offset + body_->length;
  if (headerRawLength_ >= 0 && partRange_ != nullptr) return partRange_->offset + headerRawLength_;
  return -1;
}

// Copies a stored child's delimiter line as it was, when this part's boundary
// is the stored one and the bytes before the child are that line.
bool CMimePart::WriteStoredDelimiter(int index, CStrBuf& out) {
  CMimePart* child = children_.GetAt(index);
  if (!IsStored() || !child->IsStored() || contentTypeSet_ != 0 || boundary_.length == 0) return false;
  int64_t from = ChildTextStart(index);
  int64_t length = child->partRange_->offset - from;
  // The shortest delimiter line is two dashes, the boundary and a line feed, hence the 3: at least
  // 5 bytes for "b1". A result of -1 from ChildTextStart is turned away here as well.
  if (from < 0 || length < boundary_.length + 3 || length > boundary_.length + 2 + kMaxMimeLineBytes)
    return false;
  int available = 0;
  const char* line = stream_->MapWindow(from, int(length), &available);
  // Just the beginning and the final line feed are compared, so blanks after the boundary are
  // copied as they were stored.
  if (line == nullptr || available < length || line[0] != '-' || line[1] != '-' ||
      std::memcmp(line + 2, boundary_.data, size_t(boundary_.length)) != 0 || line[length - 1] != '\n') {
    return false;
  }
  out.AppendBytes(int(length), line);
  return true;
}

// Returns null both at the end and on failure; writeFailed_ tells the two apart.
std::unique_ptr<CStrBuf> CMimePart::NextChunk(const char* parentBoundary) {
  auto out = std::make_unique<CStrBuf>();
  int rc = 0;
  // a step may write nothing and still go on
  while ((rc = WriteNextChunk(parentBoundary, *out)) > 0 && out->length == 0) {
  }
  return rc > 0 ? std::move(out) : nullptr;
}

// Moves the same body position as NextChunk, so bytes taken here are not written again there.
std::unique_ptr<CStrBuf> CMimePart::NextBodyChunk() {
  auto out = std::make_unique<CStrBuf>();
  return WriteBodyChunk(*out) > 0 ? std::move(out) : nullptr;
}

// Shares its progress with NextChunk too, the closing delimiter included.
std::unique_ptr<CStrBuf> CMimePart::NextRemainderChunk() {
  auto out = std::make_unique<CStrBuf>();
  return WriteRemainder(*out) > 0 ? std::move(out) : nullptr;
}

std::unique_ptr<CStrBuf> CMimePart::ReadRange(int64_t start, int64_t length) {
  if (partRange_ == nullptr || stream_ == nullptr || start < 0 || length <= 0) return nullptr;
  if (start >= partRange_->length) return nullptr;
  // start counts from the beginning of the part. In a part of 100 bytes, start 90 and length 50
  // give 10 bytes.
  length = std::min({length, partRange_->length - start, int64_t(INT32_MAX - 16)});
  auto out = std::make_unique<CStrBuf>();
  int64_t done = 0;
  while (done < length) {
    int64_t before = done;
    if (CopyStreamRange(partRange_->offset + start, length, &done, *out) <= 0 || done == before) break;
  }
  // CopyStreamRange marks a failed read as a failed write, so the mark is cleared here. The caller
  // gets the bytes read until then.
  writeFailed_ = 0;
  return out;
}

}  // namespace vireloft
