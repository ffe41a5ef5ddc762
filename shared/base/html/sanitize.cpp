#include "shared/base/html/sanitize.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "shared/base/text/search.h"

namespace vireloft {

namespace {

constexpr const char* kDroppedElements[] = {"script", "style", "iframe", "object", "embed", "form"};
// Elements whose content is never shown on its own: dropped to the end of
// the text when their close tag is missing.
constexpr const char* kRawTextElements[] = {"script", "style"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':';
}

int ListIndex(const std::string& name, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (::strcasecmp(name.c_str(), list[i]) == 0) return int(i);
  }
  return -1;
}

bool InList(const std::string& name, const char* const* list, size_t count) {
  return ListIndex(name, list, count) >= 0;
}

// The value as a browser reads its scheme: references decoded, white space
// and control bytes dropped, lower case.
std::string SchemeView(const std::string& value) {
  std::string s;
  for (size_t i = 0; i < value.size() && s.size() < 32; ++i) {
    char c = value[i];
    if (c == '&') {
      size_t j = i + 1;
      long code = -1;
      if (j < value.size() && value[j] == '#') {
        ++j;
        bool hex = j < value.size() && (value[j] == 'x' || value[j] == 'X');
        if (hex) ++j;
        long v = 0;
        size_t digits = 0;
        while (j < value.size() && (hex ? std::isxdigit(static_cast<unsigned char>(value[j]))
                                        : std::isdigit(static_cast<unsigned char>(value[j])))) {
          if (v < 0x110000) v = v * (hex ? 16 : 10) + std::stol(std::string(1, value[j]), nullptr, 16);
          ++j;
          ++digits;
        }
        if (digits > 0) code = v;
      } else {
        static const struct {
          const char* name;
          char c;
        } kNamed[] = {{"colon;", ':'}, {"tab;", '\t'}, {"newline;", '\n'}};
        for (const auto& n : kNamed) {
          size_t len = std::strlen(n.name);
          if (value.compare(j, len, n.name) == 0) {
            code = n.c;
            j += len - 1;  // the ';' is skipped below
            break;
          }
        }
        if (code >= 0) ++j;
      }
      if (code >= 0) {
        if (j < value.size() && value[j] == ';') ++j;
        i = j - 1;
        c = code < 128 ? char(code) : '?';
      }
    }
    if (static_cast<unsigned char>(c) <= ' ') continue;
    s.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  return s;
}

bool IsScriptUrl(const std::string& value) {
  std::string s = SchemeView(value);
  return s.rfind("javascript:", 0) == 0 || s.rfind("vbscript:", 0) == 0 || s.rfind("data:", 0) == 0;
}

// One parsed tag: name, closing flag, attributes, self-closing flag; end
// is the offset after its '>'.
struct Tag {
  std::string name;
  bool closing = false;
  bool selfClosing = false;
  std::string attributes;  // rebuilt, each with a leading blank
  int end = 0;
};

// Where the attribute scan of a tag can stand: past the name it depends on
// nothing but the byte offset and which of these scans it is in.
enum ScanState : uint8_t {
  kBeforeAttribute = 1,
  kInAttributeName = 2,
  kAfterAttributeName = 4,
  kBeforeValue = 8,
  kInSingleQuoted = 16,
  kInDoubleQuoted = 32,
  kInBareValue = 64,
};

// Parses the tag at html[pos] == '<'; false when no complete tag starts there.
// failed marks, per byte, the scan states of earlier tags that ran off the
// end of the text: a tag reaching one of them would run off too, so each is
// walked once, not once for every '<' in front of it.
bool ParseTag(const char* html, int length, int pos, Tag& tag, std::vector<uint8_t>& failed) {
  auto fresh = [&failed](int at, ScanState state) {
    if ((failed[size_t(at)] & state) != 0) return false;
    failed[size_t(at)] |= state;
    return true;
  };
  int i = pos + 1;
  if (i < length && html[i] == '/') {
    tag.closing = true;
    ++i;
  }
  if (i >= length || !std::isalpha(static_cast<unsigned char>(html[i]))) return false;
  int nameStart = i;
  while (i < length && IsNameChar(html[i])) ++i;
  tag.name.assign(html + nameStart, size_t(i - nameStart));
  for (;;) {
    while (i < length && (IsSpace(html[i]) || html[i] == '/')) {
      if (!fresh(i, kBeforeAttribute)) return false;
      if (html[i] == '/') tag.selfClosing = true;
      ++i;
    }
    if (i >= length || !fresh(i, kBeforeAttribute)) return false;
    if (html[i] == '>') {
      tag.end = i + 1;
      return true;
    }
    tag.selfClosing = false;
    int attrStart = i;
    while (i < length && !IsSpace(html[i]) && html[i] != '>' && html[i] != '=' && html[i] != '/') {
      if (i > attrStart && !fresh(i, kInAttributeName)) return false;
      ++i;
    }
    if (i == attrStart) ++i;  // a stray byte such as '"' or '<'
    std::string name(html + attrStart, size_t(i - attrStart));
    while (i < length && IsSpace(html[i])) {
      if (!fresh(i, kAfterAttributeName)) return false;
      ++i;
    }
    std::string value;
    bool hasValue = false;
    if (i < length && html[i] == '=') {
      hasValue = true;
      ++i;
      while (i < length && IsSpace(html[i])) {
        if (!fresh(i, kBeforeValue)) return false;
        ++i;
      }
      if (i < length && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i++];
        ScanState state = quote == '"' ? kInDoubleQuoted : kInSingleQuoted;
        int valueStart = i;
        while (i < length && html[i] != quote) {
          if (!fresh(i, state)) return false;
          ++i;
        }
        if (i >= length) return false;
        value.assign(html + valueStart, size_t(i - valueStart));
        ++i;
      } else {
        int valueStart = i;
        while (i < length && !IsSpace(html[i]) && html[i] != '>') {
          if (!fresh(i, kInBareValue)) return false;
          ++i;
        }
        value.assign(html + valueStart, size_t(i - valueStart));
      }
    }
    bool nameOk = !name.empty();
    for (char c : name) nameOk = nameOk && IsNameChar(c);
    if (!nameOk || tag.closing) continue;
    if (name.size() >= 2 && ::strncasecmp(name.c_str(), "on", 2) == 0) continue;
    if (hasValue && IsScriptUrl(value)) continue;
    tag.attributes += ' ';
    tag.attributes += name;
    if (hasValue) {
      tag.attributes += "=\"";
      for (char c : value) {
        if (c == '"') {
          tag.attributes += "&quot;";
        } else if (c == '<') {
          tag.attributes += "&lt;";
        } else if (c == '>') {
          tag.attributes += "&gt;";
        } else {
          tag.attributes += c;
        }
      }
      tag.attributes += '"';
    }
  }
}

// Offset after the close tag of name at or after pos, or -1.
int FindCloseTag(const char* html, int length, int pos, const std::string& name) {
  std::string close = "</" + name;
  int i = pos;
  while (i < length) {
    const char* hit = MemFindNoCase(html + i, length - i, close.data(), int(close.size()));
    if (hit == nullptr) return -1;
    int at = int(hit - html) + int(close.size());
    if (at >= length || !IsNameChar(html[at])) {
      const char* gt = MemChr(html + at, length - at, '>');
      return gt != nullptr ? int(gt - html) + 1 : length;
    }
    i = at;
  }
  return -1;
}

}  // namespace

void SanitizeFeedHtml(int length, const char* html, CStrBuf& out) {
  if (html == nullptr || length <= 0) return;
  int run = 0;
  int i = 0;
  std::vector<uint8_t> failed(size_t(length), 0);
  // Per dropped element, the offset from which its close tag is known to be
  // missing (a search from there or later finds none either).
  int noCloseFrom[std::size(kDroppedElements)];
  std::fill(std::begin(noCloseFrom), std::end(noCloseFrom), length + 1);
  auto flush = [&](int upTo) {
    if (upTo > run) out.AppendBytes(upTo - run, html + run);
  };
  while (i < length) {
    if (html[i] != '<') {
      ++i;
      continue;
    }
    flush(i);
    // Comments, declarations and processing instructions are dropped whole.
    if (i + 1 < length && (html[i + 1] == '!' || html[i + 1] == '?')) {
      int end = -1;
      if (length - i >= 4 && std::memcmp(html + i, "<!--", 4) == 0) {
        const char* close = MemFind(html + i + 4, length - i - 4, "-->", 3);
        end = close != nullptr ? int(close - html) + 3 : length;
      } else {
        const char* close = MemChr(html + i, length - i, '>');
        end = close != nullptr ? int(close - html) + 1 : length;
      }
      i = run = end;
      continue;
    }
    Tag tag;
    if (!ParseTag(html, length, i, tag, failed)) {
      out.Append("&lt;");
      run = ++i;
      continue;
    }
    int dropped = ListIndex(tag.name, kDroppedElements, std::size(kDroppedElements));
    if (dropped >= 0) {
      int end = tag.end;
      if (!tag.closing && !tag.selfClosing) {
        int close = -1;
        if (tag.end < noCloseFrom[dropped]) {
          close = FindCloseTag(html, length, tag.end, tag.name);
          if (close < 0) noCloseFrom[dropped] = tag.end;
        }
        if (close >= 0) {
          end = close;
        } else if (InList(tag.name, kRawTextElements, std::size(kRawTextElements))) {
          end = length;
        }
      }
      i = run = end;
      continue;
    }
    out.AppendChar('<');
    if (tag.closing) out.AppendChar('/');
    out.AppendBytes(int(tag.name.size()), tag.name.data());
    out.AppendBytes(int(tag.attributes.size()), tag.attributes.data());
    if (tag.selfClosing) out.Append(" /");
    out.AppendChar('>');
    i = run = tag.end;
  }
  flush(length);
}

}  // namespace vireloft
