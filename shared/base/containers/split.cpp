/*
 * Cuts text into pieces at separator strings or delimiter characters and hands each piece, as a
 * fresh heap copy, to a string list. The string forms search for the next separator and copy what
 * lies before it; the tokenizer scans byte by byte with lookup tables and can step over quoted
 * stretches. The routes differ in which empty pieces they keep. A piece whose copy cannot be
 * allocated is left out and the splitting goes on. The wildcard matcher reuses the splitting to
 * test one text against several patterns.
 */
#include "shared/base/containers/split.h"

#include <cstdlib>
#include <cstring>

#include "shared/base/text/cstr.h"
#include "shared/base/text/encodings.h"
#include "shared/base/text/search.h"
#include "shared/base/text/tokenize.h"

namespace vireloft {

namespace {

// A malloc'ed NUL-terminated copy of count bytes.
char* CopyPiece(const char* bytes, size_t count) {
  char* copy = static_cast<char*>(std::malloc(count + 1));
  if (copy == nullptr) return nullptr;
  if (count > 0) std::memcpy(copy, bytes, count);
  copy[count] = '\0';
  return copy;
}

template <typename List>
void AddPiece(List& list, const char* bytes, size_t count) {
  // AddTake takes the copy over, so nothing is freed here.
  char* copy = CopyPiece(bytes, count);
  if (copy != nullptr) list.AddTake(&copy);
}

// Unquoting works in place and only shortens the text.
void AddUnquotedPiece(CStringList& list, const char* bytes, size_t count) {
  char* copy = CopyPiece(bytes, count);
  if (copy == nullptr) return;
  // The length is measured on the copy rather than taken from count, because a NUL inside the
  // piece ends it early.
  UnquoteEscape(int(std::strlen(copy)), copy);
  list.AddTake(&copy);
}

std::unique_ptr<CStringList> SplitWith(const CStrBuf& text, const char* separator, int initialCapacity,
                                       bool ignoreCase) {
  if (text.data == nullptr || text.length == 0 || separator == nullptr || *separator == '\0') return nullptr;
  auto list = std::make_unique<CStringList>(initialCapacity);
  const int separatorLength = int(std::strlen(separator));
  const char* from = text.data;
  const char* end = text.data + text.length;
  for (;;) {
    int rest = int(end - from);
    const char* hit = ignoreCase ? MemFindNoCase(from, rest, separator, separatorLength)
                                 : MemFind(from, rest, separator, separatorLength);
    if (hit == nullptr) break;
    // Empty pieces between separators are kept: "a,,b" split at "," gives "a", "" and "b".
    AddPiece(*list, from, size_t(hit - from));
    from = hit + separatorLength;
  }
  // The two differ only here: SplitNoCase keeps an empty rest.
  if (from < end || ignoreCase) AddPiece(*list, from, size_t(end - from));
  return list;
}

template <typename List>
int SplitByStringInto(const char* text, const char* separator, List* list) {
  if (text == nullptr || *text == '\0' || separator == nullptr || *separator == '\0' || list == nullptr)
    return 0;
  const size_t separatorLength = std::strlen(separator);
  const char* from = text;
  for (;;) {
    const char* hit = std::strstr(from, separator);
    size_t count = hit != nullptr ? size_t(hit - from) : std::strlen(from);
    // Empty pieces are skipped here, unlike in SplitWith: ",a,,b" split at "," gives "a" and "b".
    // The result is 1 even when no piece was added.
    if (count > 0) AddPiece(*list, from, count);
    if (hit == nullptr) return 1;
    from = hit + separatorLength;
  }
}

// True when the quote character at position is escaped: preceded by an odd
// run of backslashes after from. An even run is escaped backslashes, so
// "a\\" (as QuoteEscape writes a value ending in a backslash) still closes.
bool IsEscaped(const char* from, const char* position) {
  int backslashes = 0;
  for (const char* p = position; p > from && p[-1] == '\\'; --p) ++backslashes;
  return (backslashes & 1) != 0;
}

}  // namespace

int SplitByString(const char* text, const char* separator, CStringList* list) {
  return SplitByStringInto(text, separator, list);
}

int SplitByStringMbs(const char* text, const char* separator, CStrList* list) {
  return SplitByStringInto(text, separator, list);
}

int WildcardMatchAllMbs(const char* pattern, const char* text, int caseSensitive) {
  if (pattern == nullptr || text == nullptr) return 0;
  if (std::strstr(pattern, " + ") == nullptr) return WildcardMatchMbs(pattern, text, caseSensitive);
  CStrList parts;
  SplitByStringMbs(pattern, " + ", &parts);
  // The parts are joined by a logical and: the first one that does not match settles the result as
  // 0.
  for (int i = 0; i < parts.count; ++i) {
    if (!WildcardMatchMbs(parts.items[i], text, caseSensitive)) return 0;
  }
  return 1;
}

// --- CStrBuf members ---

std::unique_ptr<CStringList> CStrBuf::Split(const char* separator, int initialCapacity) const {
  return SplitWith(*this, separator, initialCapacity, false);
}

std::unique_ptr<CStringList> CStrBuf::SplitNoCase(const char* separator, int initialCapacity) const {
  return SplitWith(*this, separator, initialCapacity, true);
}

std::unique_ptr<CStringList> CStrBuf::Tokenize(const char* delimiters, int initialCapacity,
                                               const char* quotes, bool unquote, int quoteMode,
                                               bool keepEmpty) const {
  // Null tells the caller there was nothing to split or nothing to split at. A text made only of
  // delimiters still gets a list, though it may be empty.
  if (data == nullptr || length == 0 || delimiters == nullptr || *delimiters == '\0') return nullptr;
  auto list = std::make_unique<CStringList>(initialCapacity);
  TokenizeInto(list.get(), delimiters, quotes, unquote, quoteMode, keepEmpty);
  return list;
}

void CStrBuf::TokenizeInto(CStringList* list, const char* delimiters, const char* quotes, bool unquote,
                           int quoteMode, bool keepEmpty) const {
  if (list == nullptr || data == nullptr || length == 0 || delimiters == nullptr || *delimiters == '\0')
    return;
  // One table lookup per byte, however many delimiters there are. The casts to unsigned char keep
  // bytes of 0x80 and above from becoming negative indexes.
  bool isDelimiter[256] = {};
  for (const char* d = delimiters; *d != '\0'; ++d) isDelimiter[static_cast<unsigned char>(*d)] = true;
  const char* end = data + length;
  const char* start = data;

  if (quotes == nullptr || *quotes == '\0') {
    for (const char* p = data; p < end; ++p) {
      if (!isDelimiter[static_cast<unsigned char>(*p)]) continue;
      if (p > start) AddPiece(*list, start, size_t(p - start));
      start = p + 1;
    }
    // Without quote characters, keepEmpty affects only the piece after the last delimiter: "a,,b,"
    // gives "a", "b" and then "".
    if (end > start || keepEmpty) AddPiece(*list, start, size_t(end - start));
    return;
  }

  bool isQuote[256] = {};
  for (const char* q = quotes; *q != '\0'; ++q) isQuote[static_cast<unsigned char>(*q)] = true;
  bool quoted = false;
  const char* p = data;
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Quotes are tested before delimiters, so a character given as both acts as a quote.
    if (isQuote[c]) {
      // Jump to the closing quote; the end of the text closes an open one.
      quoted = true;
      const char* open = p;
      const char* q = p + 1;
      for (; q < end; ++q) {
        const unsigned char b = static_cast<unsigned char>(*q);
        // In mode 1 only the character that opened the stretch closes it, so an apostrophe inside
        // double quotes does not end it. In other modes any quote character closes.
        bool closes = quoteMode == 1 ? b == c : isQuote[b];
        if (closes && !IsEscaped(open + 1, q)) break;
      }
      // start is not moved, so the quotes and any delimiters between them stay in the piece: with
      // "," as delimiter, x"b,c"y is one piece.
      p = q < end ? q + 1 : end;
      continue;
    }
    if (isDelimiter[c]) {
      if (p > start || keepEmpty) {
        if (unquote && quoted) {
          AddUnquotedPiece(*list, start, size_t(p - start));
        } else {
          AddPiece(*list, start, size_t(p - start));
        }
      }
      start = p + 1;
      // The flag describes one piece only, so it is cleared for the next.
      quoted = false;
    }
    ++p;
  }
  if (end > start || keepEmpty) {
    if (unquote) {
      AddUnquotedPiece(*list, start, size_t(end - start));
    } else {
      AddPiece(*list, start, size_t(end - start));
    }
  }
}

}  // namespace vireloft
