// HTML escaping and character references through the entity table.
#include <strings.h>

#include <cstring>

#include "shared/base/charset/entities.h"
#include "shared/base/html/html_text.h"

namespace vireloft {

void EscapeHtmlStrict(CStrBuf& out, int length, const char* text) {
  if (text == nullptr || length <= 0) return;
  int run = 0;  // start of the pending run of unchanged bytes
  for (int i = 0; i < length; ++i) {
    const char* replacement = nullptr;
    switch (text[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      case '\'':
        replacement = "&#x27;";
        break;
      default:
        continue;
    }
    if (i > run) out.AppendBytes(i - run, text + run);
    out.Append(replacement);
    run = i + 1;
  }
  if (length > run) out.AppendBytes(length - run, text + run);
}

void EscapeHtmlStrict(CStrBuf& out, const char* text) {
  if (text != nullptr) EscapeHtmlStrict(out, int(std::strlen(text)), text);
}

bool FollowedByOneOf(const char* text, int count, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    int n = int(std::strlen(word));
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
            replacement = "&";
            skip = 4;
          }
          break;
        }
        replacement = "&amp;";
        break;
      }
      default:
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
        if (value > 0x10FFFF) value = 0x110000;  // out of range, kept bounded
        ++j;
      }
      if (j > i + 2 && j < count && text[j] == ';') {
        used = j + 1 - i;
        code = uint32_t(value);
      }
    } else {
      for (int r = 0; r < table.count; ++r) {
        const char* name = table.rows[r].name;
        int n = int(std::strlen(name));
        if (i + 1 + n < count && std::memcmp(text + i + 1, name, size_t(n)) == 0 && text[i + 1 + n] == ';') {
          used = n + 2;
          code = table.rows[r].codePoint;
          break;
        }
      }
    }
    if (used == 0) continue;
    if (i > run) AppendBytes(i - run, text + run);
    if (code != 0) AppendUtf8(code);
    i += used - 1;
    run = i + 1;
  }
  if (count > run) AppendBytes(count - run, text + run);
  return length;
}

void CHtmlText::ToUtf8(const char* charset) {
  Latin1ToUtf8(*this, charset != nullptr ? charset : GetCharset());
}

}  // namespace vireloft
