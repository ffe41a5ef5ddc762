// HTML escaping and character references through the entity table.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "shared/base/charset/entities.h"
#include "shared/base/html/html_text.h"

namespace vireloft {

// The results are string literals, so callers do not free them; null tells EscapeRuns to leave the
// byte in its run.
const char* MarkupReference(char c, unsigned quotes) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return (quotes & kQuoteEscaped) != 0 ? "&quot;" : nullptr;
    case '\'':
      // The hex form wins when both apostrophe flags are set.
      if ((quotes & kApostropheHexEscaped) != 0) return "&#x27;";
      return (quotes & kApostropheEscaped) != 0 ? "&#39;" : nullptr;
    default:
      return nullptr;
  }
}

namespace {

// Hands append the runs of unchanged bytes whole and the references
// between them, in order.
template <class Append>
void EscapeRuns(std::string_view text, unsigned quotes, Append append) {
  size_t run = 0;  // start of the pending run of unchanged bytes
  for (size_t i = 0; i < text.size(); ++i) {
    const char* reference = MarkupReference(text[i], quotes);
    if (reference == nullptr) continue;
    // Adjacent markup bytes leave no run between them: "a<&b" arrives as "a", "&lt;", "&amp;",
    // "b".
    if (i > run) append(text.substr(run, i - run));
    append(std::string_view(reference));
    run = i + 1;
  }
  if (text.size() > run) append(text.substr(run));
}

}  // namespace

void EscapeMarkup(CStrBuf& out, int length, const char* text, unsigned quotes) {
  if (text == nullptr || length <= 0) return;
  EscapeRuns(std::string_view(text, size_t(length)), quotes,
             [&](std::string_view piece) { out.AppendBytes(int(piece.size()), piece.data()); });
}

void EscapeMarkup(std::string& out, std::string_view text, unsigned quotes) {
  EscapeRuns(text, quotes, [&](std::string_view piece) { out.append(piece); });
}

void EscapeHtmlStrict(CStrBuf& out, int length, const char* text) {
  EscapeMarkup(out, length, text, kQuoteEscaped | kApostropheHexEscaped);
}

void EscapeHtmlStrict(CStrBuf& out, const char* text) {
  // Measures up to the first NUL; text that may hold NUL bytes needs the overload with a length.
  if (text != nullptr) EscapeHtmlStrict(out, int(std::strlen(text)), text);
}

bool FollowedByOneOf(const char* text, int count, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    int n = int(std::strlen(word));
    // The length test comes first so that the comparison stays inside the count bytes; with a zero
    // or negative count no non-empty word matches.
    if (count >= n && ::strncasecmp(text, word, size_t(n)) == 0) return true;
  }
  return false;
}

int EscapeHtml(CStrBuf& out, int length, const char* text, bool blanksAsNbsp) {
  if (text == nullptr || length <= 0) return out.length;
  int run = 0;  // start of the pending run of unchanged bytes
  auto flush = [&](int i) {
    if (i > run) out.AppendBytes(i - run, text + run);
  };
  for (int i = 0; i < length; ++i) {
    // Unsigned, because a plain char may be negative and would then fail the test for 160 and
    // above.
    auto c = static_cast<unsigned char>(text[i]);
    const char* replacement = nullptr;
    int skip = 0;
    switch (c) {
      case ' ':
        if (blanksAsNbsp) replacement = "&nbsp;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      case '\'':
        // Templates may quote attributes with apostrophes too.
        replacement = "&#39;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '&': {
        const char* rest = text + i + 1;
        int restCount = length - i - 1;
        if ((restCount > 0 && rest[0] == '#') ||
            FollowedByOneOf(rest, restCount, {"nbsp;", "gt;", "lt;", "apos;", "quot;"})) {
          break;  // a reference: kept
        }
        if (FollowedByOneOf(rest, restCount, {"amp;"})) {
          // A doubly escaped reference becomes single; "&amp;" before anything else stays.
          if ((restCount > 4 && rest[4] == '#') ||
              FollowedByOneOf(rest + 4, restCount - 4, {"gt;", "lt;", "quot;", "amp;", "apos;"})) {
            // For "&amp;lt;" at i = 0 this writes "&", skips the four bytes "amp;" and restarts
            // the run at index 5, so the output is "&lt;".
            replacement = "&";
            skip = 4;
          }
          break;
        }
        replacement = "&amp;";
        break;
      }
      default:
        // The byte value itself serves as the code point, so the input is read as ISO-8859-1, one
        // byte per character. A byte without a table row stays in the pending run.
        if (c >= 160) {
          if (const HtmlEntity* row = FindEntityByCodePoint(c)) {
            flush(i);
            out.AppendChar('&');
            out.Append(row->name);
            out.AppendChar(';');
            run = i + 1;
          }
        }
        break;
    }
    if (replacement != nullptr) {
      flush(i);
      out.Append(replacement);
      i += skip;
      run = i + 1;
    }
  }
  // Writes the tail; text without any replacement is appended here in one piece.
  flush(length);
  return out.length;
}

int CStrBuf::AppendHtmlEscaped(int count, const char* text, bool blanksAsNbsp) {
  return EscapeHtml(*this, count, text, blanksAsNbsp);
}

int CStrBuf::AppendEntitiesDecoded(const char* text, int count) {
  if (text == nullptr || count <= 0) return length;
  HtmlEntityTable table = HtmlEntities();
  int run = 0;
  for (int i = 0; i < count; ++i) {
    if (text[i] != '&') continue;
    int used = 0;
    uint32_t code = 0;
    if (i + 1 < count && text[i + 1] == '#') {
      int j = i + 2;
      uint64_t value = 0;
      while (j < count && text[j] >= '0' && text[j] <= '9') {
        value = value * 10 + uint64_t(text[j] - '0');
        // Clamping after each digit keeps the value within the 32-bit cast below, however many
        // digits follow.
        if (value > 0x10FFFF) value = 0x110000;  // out of range, kept bounded
        ++j;
      }
      // Needs at least one decimal digit and the ';': "&#;", "&#65" and "&#x41;" are left as they
      // stand.
      if (j > i + 2 && j < count && text[j] == ';') {
        used = j + 1 - i;
        code = uint32_t(value);
      }
    } else {
      for (int r = 0; r < table.count; ++r) {
        const char* name = table.rows[r].name;
        int n = int(std::strlen(name));
        if (i + 1 + n < count && std::memcmp(text + i + 1, name, size_t(n)) == 0 && text[i + 1 + n] == ';') {
          // Counts the '&', the name and the ';', so "&lt;" uses 4 bytes.
          used = n + 2;
          code = table.rows[r].codePoint;
          break;
        }
      }
    }
    if (used == 0) continue;
    if (i > run) AppendBytes(i - run, text + run);
    // "&#0;" is consumed but writes nothing, which keeps a NUL out of the text.
    if (code != 0) AppendUtf8(code);
    // Stops on the last byte of the reference because the loop adds one. Decoded output is not
    // scanned again: "&#38;lt;" ends as "&lt;", not as "<".
    i += used - 1;
    run = i + 1;
  }
  if (count > run) AppendBytes(count - run, text + run);
  return length;
}

void CHtmlText::ToUtf8(const char* charset) {
  // The charset name outlives the rewriting of the text, since GetCharset returns a separate copy
  // or a literal and not a pointer into data.
  Latin1ToUtf8(*this, charset != nullptr ? charset : GetCharset());
}

}  // namespace vireloft
