#pragma once

#include <cstdint>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Small in-place transformations and parsers over byte strings: trimming,
// collapsing, ASCII case changes, file-name and path clean-up, numbers,
// booleans and byte classifiers. Free functions over (length, buffer) or C
// strings; the CStrBuf members of the "clean-up" family apply them to a
// string's text. Whitespace is TAB, LF, CR and blank. All are reentrant.

inline bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAsciiLetter(char c);
// LF CR blank ! " ' ( ) , - . / : ; = { }
bool IsWordBreak(char c);

// Trimming and cutting; the int results are new lengths.
int TrimWhitespaceN(int length, char* buffer);
int TrimCharsOfN(int length, char* buffer, const char* set);
// Cuts at the first (flags & 1 clear) or last (flags & 1 set) byte of set:
// before it with flags & 2, else just after it. Returns text.
char* CutAtCharOf(char* text, const char* set, int flags);
// Ends text at its first byte that occurs in set. Returns text.
char* TruncateAtCharOf(char* text, const char* set);
// Cuts the first suffix (in order) that ends the text, ignoring case, and is
// shorter than length - 1.
int StripSuffixes(int length, char* buffer, int count, const int* suffixLengths, const char* const* suffixes);
int RemoveCharsOf(int length, char* buffer, const char* set);

// Punctuation and line breaks that word texts turn into blanks: the
// collected feed text, the story text and seen-URL keys.
inline constexpr char kPunctuationBlanks[] = ".?!\"'`\x92\xA3\x80$;:,(){}[]<>\xAC%^*+=@~#/|\\\r\n";

// The rule CollapseWhitespace applies to one run of whitespace, fed byte by
// byte: a run without line breaks becomes one blank; a run with breaks keeps
// at most two line feeds (a CR LF pair or a lone CR counts as one), after a
// blank unless the run starts with a break. Nothing is written before the
// first byte kept.
struct WhitespaceRun {
  bool open = false;
  bool startsWithBreak = false;
  bool hasBreak = false;
  bool crGaveFeed = false;  // the last byte was a CR that gave a line feed
  int feeds = 0;            // line feeds kept, at most two

  void Add(char c) {
    bool isBreak = c == '\r' || c == '\n';
    if (!open) {
      open = true;
      startsWithBreak = isBreak;
      hasBreak = false;
      crGaveFeed = false;
      feeds = 0;
    }
    hasBreak |= isBreak;
    bool gave = false;
    if (feeds < 2) {
      if (c == '\n' && !crGaveFeed) {
        ++feeds;
      } else if (c == '\r' && feeds == 0) {
        ++feeds;
        gave = true;
      }
    }
    crGaveFeed = gave;
  }

  // Writes the run at out + write and answers the new write position; at
  // most as many bytes as the run had.
  int Close(char* out, int write) {
    if (!open) return write;
    open = false;
    if (write == 0) return 0;
    if (!hasBreak || !startsWithBreak) out[write++] = ' ';
    if (hasBreak)
      for (int i = 0; i < feeds; ++i) out[write++] = '\n';
    return write;
  }
};

// Collapsing and case.
int CollapseWhitespace(char* text);
// The same over text[0..length) (up to a NUL within it); text[length] must
// be writable. Returns the new length.
int CollapseWhitespaceN(int length, char* text);
int CollapseCharsOf(char* text, const char* set, char replacement);
char* ToLowerN(int length, char* buffer);
char* ToUpperN(int length, char* buffer);
int StrLower(char* text);
char* StrUpper(char* text);
char* Capitalise(char* text, bool lowerRest);
int ApplyBackspaces(int length, char* buffer);

// Paths and URLs.
char* ResolveDotSegments(char* text);
// malloc'ed extension after the last full stop (at most 7 bytes, before any
// "#" fragment), or null. The caller frees it.
char* GetUrlExtension(const char* text);

// Parsers and classifiers.
int ParseBool(const char* text);
int ParseIntWithCommas(const char* text);
int ParseFirstInt(const char* text);
uint32_t ParseHex8(const char* text);
// Bit mask of the kinds seen: 1 ASCII letter, 2 digit, 4 other.
int ClassifyChars(const char* text);
// Length of the UTF-8 sequence at text (1 for ASCII), 0 when malformed.
int Utf8SequenceLength(const char* text);

// Right-to-left display: reverses the byte order, keeping runs of ASCII words
// in reading order and mirroring lone brackets. Returns text.
char* ReverseText(char* text);
// Whether byte, with its neighbours before and after (0 at the ends), stands
// alone when a text is reversed.
bool IsMirrorBreak(char before, char byte, char after);
// The other half of a round or curly bracket; any other byte unchanged.
char MirroredBracket(char c);

// Copies.
char* StrCopyMax(char* destination, const char* source, int maximum);
char* CopyPadded(char* destination, const char* source, int length);
// malloc'ed block of length + 32 bytes: the bytes XOR key, then a NUL.
char* XorCopy(int length, const char* bytes, char key);

}  // namespace vireloft
