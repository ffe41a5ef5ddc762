/*
 * Holds the values of a MIME part as bytes that are either malloc'ed and owned or borrowed, and
 * builds header blocks and body edits. Each setter of a value calls Free first, so a slot can be
 * refilled, and the owns flag alone decides whether free is called. A range value also names a
 * place in the stream, which is mapped only when Resolve is called.
 */
#include "shared/mail/mime/mime_body.h"

#include <cstdlib>
#include <cstring>

#include "shared/mail/mime/mime_limits.h"

namespace vireloft {

void CMimeBodyData::Free() {
  if (owns != 0) std::free(data);
  data = nullptr;
  length = 0;
  owns = 0;
}

void CMimeBodyData::SetReference(const char* text, int64_t count) {
  // Free runs before text is stored, so text must not point into bytes this slot owns.
  Free();
  data = const_cast<char*>(text);
  length = text == nullptr ? 0 : (count < 0 ? int64_t(std::strlen(text)) : count);
}

int64_t CMimeBodyData::SetData(const char* bytes, int64_t count) {
  Free();
  owns = 1;
  if (count < 0) {
    data = bytes != nullptr ? strdup(bytes) : nullptr;
    length = data != nullptr ? int64_t(std::strlen(data)) : 0;
    return 0;
  }
  data = static_cast<char*>(std::malloc(size_t(count) + 1));
  if (data == nullptr) {
    owns = 0;
    return 0;
  }
  if (count > 0) std::memcpy(data, bytes, size_t(count));
  // The block is one byte larger than count to hold this NUL, which length leaves out.
  data[count] = '\0';
  length = count;
  return count;
}

void CMimeBodyData::AttachData(char** block, int64_t count) {
  Free();
  if (block == nullptr) return;
  data = *block;
  *block = nullptr;
  owns = 1;
  length = data == nullptr ? 0 : (count < 0 ? int64_t(std::strlen(data)) : count);
}

void CMimeBodyRange::SetRange(int64_t rangeOffset, int64_t rangeLength) {
  Free();
  offset = rangeOffset;
  length = rangeLength;
}

const char* CMimeBodyRange::Resolve(CStream* stream) {
  // Bytes in memory win over a range; with neither, data is null and so is the answer.
  if (data != nullptr || offset < 0) return data;
  if (stream == nullptr || length > INT32_MAX) return nullptr;
  int available = 0;
  const char* window = stream->MapWindow(offset, int(length), &available);
  // A short window counts as failure, so callers get the whole range or null.
  return (window != nullptr && available == length) ? window : nullptr;
}

void CMimeHeaderBlock::SetHeaderText(int count, const char* bytes, bool parse) {
  SetText(count, bytes);
  if (parse) ParseFields();
}

void CMimeHeaderBlock::SetHeaderTextStr(const char* text, bool parse) {
  SetTextStr(text);
  if (parse) ParseFields();
}

void CMimeHeaderBlock::AttachHeaderText(char** block, bool parse) {
  AttachText(block);
  if (parse) ParseFields();
}

void CMimeHeaderBlock::ParseFields() { Parse(":", "\r\n", "\t \""); }

const char* CMimeHeaderBlock::GetValue(int nameLength, const char* name) const {
  const char* field = GetField(name, nameLength, 0);
  if (field == nullptr) return nullptr;
  // Exactly nameLength bytes are skipped, so a name passed without its colon would leave the colon
  // at the start of the value.
  field += nameLength;
  while (*field == ' ' || *field == '\t') ++field;
  return field;
}

CMimeContentEdit::CMimeContentEdit(const char* bytes, int count, int64_t editOffset, int64_t editOverwrite)
    : offset(editOffset), overwrite(editOverwrite) {
  if (bytes != nullptr) text.Assign(count < 0 ? int(std::strlen(bytes)) : count, bytes);
  Prepare();
}

CMimeContentEdit::CMimeContentEdit(char** block, int64_t editOffset, int64_t editOverwrite)
    : offset(editOffset), overwrite(editOverwrite) {
  if (block != nullptr && *block != nullptr) text.Attach(block);
  Prepare();
}

void CMimeContentEdit::Prepare() {
  // a line holding only a dot would end the SMTP DATA phase
  if (text.length > 0 && text.Find("\r\n.\r\n") != nullptr) {
    CStrBuf padded;
    // The dot gains a trailing space, so 5 bytes become 6.
    padded.AppendReplacingMem(text.length, text.data, 5, "\r\n.\r\n", 6, "\r\n. \r\n");
    text.TakeFrom(padded);
  }
  text.InsertLineBreaks(kMaxMimeLineBytes, " \r\n\t");
}

}  // namespace vireloft
