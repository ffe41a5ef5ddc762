#pragma once

#include <memory>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// A name and its value, both texts.
struct CNameValuePair {
  CStrBuf name;
  CStrBuf value;
};

// Owning list of name/value pairs in insertion order. Not thread-safe.
class CNameValueList {
 public:
  using CompareN = int (*)(const char*, const char*, size_t);
  using Compare = int (*)(const char*, const char*);

  int Add(const char* name, const char* value);
  int AddCounted(int nameLength, const char* name, const char* value);
  // A pair of the text up to and including the first separator and the text
  // after it: 1; 0 (nothing added) without a separator.
  int AddSplit(const char* text, char separator);
  // As AddSplit, taking the malloc'ed text (freed here in every case).
  int AddSplitTaking(char* text, char separator);
  // The separator first when leading; then name, value and separator of
  // every pair with a value (every pair when all); the separator once more
  // when trailing. Names ending in ": " with CR LF give header lines.
  void Write(CStrBuf& out, int separatorLength, const char* separator, bool leading, bool trailing,
             bool all) const;
  // Index of the first pair with compare(name, text, count) == 0, else -1.
  int FindIndex(const char* text, int count, CompareN compare) const;
  // First pair with compare(name, text) == 0, else null.
  CNameValuePair* Find(const char* text, Compare compare) const;
  int GetCount() const { return static_cast<int>(pairs_.size()); }
  // Null outside 0 .. count - 1.
  CNameValuePair* GetAt(int index) const;

 private:
  std::vector<std::unique_ptr<CNameValuePair>> pairs_;
};

}  // namespace vireloft
