#pragma once

#include <cstdint>

namespace vireloft {

class CStrBuf;

// The named character references of HTML 4.01 without the four markup ones
// (quot, amp, lt, gt): 248 rows sorted by code point, from 160 (nbsp) to
// 9830 (diams). Constant data; any thread may read it.
struct HtmlEntity {
  uint32_t codePoint;
  const char* name;
  const char* description;
};

struct HtmlEntityTable {
  const HtmlEntity* rows;
  int count;
};
HtmlEntityTable HtmlEntities();

// The row of a code point, found by halving; null when it has no named reference.
const HtmlEntity* FindEntityByCodePoint(uint32_t codePoint);

// When charset starts with "iso-8859-1" or "ISO88591" (either case), turns
// every byte of 0x80 and above into its two-byte UTF-8 form; other bytes and
// other charsets leave the text as it is.
void Latin1ToUtf8(CStrBuf& text, const char* charset);

}  // namespace vireloft
