/*
 * Expands length-limited placeholders in a text. ApplyLengthSuffix scans a copy of the text,
 * parses the count and unit behind each prefix and has the full value cut by words or characters.
 * With prefix "$t:", terminator "$" and value "Hello world", "$t:5c...$" becomes "Hello...". The
 * text is written back once, at the end, and stays untouched when no form matched.
 */
#include "app/pages/length_suffix.h"

#include <cstring>
#include <string>

namespace vireloft {
namespace {

bool EndsWord(char c) {
  return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '.' || c == '?' || c == '!';
}

// The first count UTF-8 characters of value, the cut moved back before an
// '&' whose reference it would split.
std::string CutCharacters(const std::string& value, long count) {
  size_t at = 0;
  for (long n = 0; n < count && at < value.size(); ++n) {
    ++at;
    while (at < value.size() && (static_cast<unsigned char>(value[at]) & 0xC0) == 0x80) ++at;
  }
  if (at >= value.size()) return value;
  if (at == 0) return std::string();
  // In "a &amp; b" a cut after 4 characters gives at = 4, with the '&' at 2 and the ';' at 6, so
  // the cut moves to 2 and leaves "a ". An '&' with no ';' after it is cut off too, since npos
  // exceeds any position.
  const size_t amp = value.rfind('&', at - 1);
  if (amp != std::string::npos && value.find(';', amp) >= at) at = amp;
  return value.substr(0, at);
}

// value up to the end of its count-th word.
std::string CutWords(const std::string& value, long count) {
  long words = 0;
  size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && EndsWord(value[at])) ++at;
    if (at >= value.size()) break;
    while (at < value.size() && !EndsWord(value[at])) ++at;
    // The cut falls before the character that ended the word, so its blank or full stop is left
    // out.
    if (++words >= count) return value.substr(0, at);
  }
  return value;
}

}  // namespace

int ApplyLengthSuffix(CStrBuf& text, const char* prefix, int prefixLength, const char* terminator,
                      const char* value) {
  if (text.data == nullptr || prefix == nullptr || prefixLength <= 0 || terminator == nullptr) return 0;
  const std::string source(text.data, size_t(text.length));
  const std::string wanted(prefix, size_t(prefixLength));
  const std::string whole = value != nullptr ? value : "";
  const size_t terminatorLength = std::strlen(terminator);
  std::string out;
  int replaced = 0;
  size_t from = 0;
  for (size_t at = source.find(wanted); at != std::string::npos; at = source.find(wanted, at + 1)) {
    // The search moves on by one character, so it can hit a prefix inside a form already replaced.
    if (at < from) continue;
    size_t p = at + wanted.size();
    const size_t digits = p;
    long n = 0;
    // Nine digits at most keep n within a 32-bit long; a form with a tenth digit fails the unit
    // test below and stays as it is.
    while (p < source.size() && source[p] >= '0' && source[p] <= '9' && p - digits < 9)
      n = n * 10 + (source[p++] - '0');
    if (p == digits || p >= source.size() || (source[p] != 'c' && source[p] != 'w')) continue;
    const bool words = source[p++] == 'w';
    const bool dots = source.compare(p, 3, "...") == 0;
    if (dots) p += 3;
    if (source.compare(p, terminatorLength, terminator) != 0) continue;
    out.append(source, from, at - from);
    out += words ? CutWords(whole, n) : CutCharacters(whole, n);
    if (dots) out += "...";
    from = p + terminatorLength;
    ++replaced;
  }
  if (replaced == 0) return 0;
  out.append(source, from, std::string::npos);
  text.Assign(int(out.size()), out.data());
  return replaced;
}

}  // namespace vireloft
