#pragma once

#include <cstdint>

#include "shared/base/io/streams.h"
#include "shared/base/text/field_parser.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// One value of a MIME part: bytes in memory, either owned (a malloc'ed copy,
// NUL-terminated) or borrowed from text another object owns (normally the
// header block of the same part, valid while that block lives).
class CMimeBodyData {
 public:
  char* data = nullptr;
  int64_t length = 0;
  int owns = 0;

  CMimeBodyData() = default;
  CMimeBodyData(const CMimeBodyData&) = delete;
  CMimeBodyData& operator=(const CMimeBodyData&) = delete;
  virtual ~CMimeBodyData() { Free(); }

  const char* GetData() const { return data; }
  int64_t GetLength() const { return length; }
  // Borrows text (length -1: up to its NUL); owned bytes are freed first.
  void SetReference(const char* text, int64_t count);
  // Copies bytes (count -1: a C string); the length copied, 0 for the text form.
  int64_t SetData(const char* bytes, int64_t count);
  // Takes a malloc'ed buffer (*block becomes null); count -1: its text length.
  void AttachData(char** block, int64_t count);
  void Free();
};

// A value that is either bytes in memory or a range of the part's stream.
class CMimeBodyRange : public CMimeBodyData {
 public:
  int64_t offset = -1;  // -1: no range

  bool IsRange() const { return data == nullptr && offset >= 0; }
  // Frees owned bytes and names a stream range.
  void SetRange(int64_t rangeOffset, int64_t rangeLength);
  // Its own bytes, else the stream window mapped for the whole range; null
  // when the stream does not hold it.
  const char* Resolve(CStream* stream);
};

// The header block of one part, without the blank line that ends it. The
// fields point into the block's own text; values of the part borrow them.
class CMimeHeaderBlock : public CFieldParser {
 public:
  CMimeHeaderBlock() : CFieldParser(8) {}
  void SetHeaderText(int count, const char* bytes, bool parse);
  void SetHeaderTextStr(const char* text, bool parse);
  void AttachHeaderText(char** block, bool parse);
  void ParseFields();
  // The first field starting with the name (ignoring case), past the name and
  // blanks; null when none.
  const char* GetValue(int nameLength, const char* name) const;
};

// An edit of a stored body: text inserted at offset, replacing overwrite
// bytes of the body. The text is made safe for SMTP on construction: a line
// of a single dot is padded and long lines are broken.
class CMimeContentEdit {
 public:
  CStrBuf text;
  int64_t offset = 0;
  int64_t overwrite = 0;

  CMimeContentEdit(const char* bytes, int count, int64_t editOffset, int64_t editOverwrite);
  CMimeContentEdit(char** block, int64_t editOffset, int64_t editOverwrite);

 private:
  void Prepare();
};

}  // namespace vireloft
