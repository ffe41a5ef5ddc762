#include "app/stories/feed_parser.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/charset/body_charset.h"
#include "shared/base/charset/charset_converter.h"
#include "shared/base/charset/charset_table.h"
#include "shared/base/charset/utf8_chars.h"
#include "shared/base/html/html_text.h"
#include "shared/base/text/byte_scan.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/search.h"
#include "shared/base/time/date_parse.h"
#include "shared/base/xml/xml_document.h"

namespace vireloft {

namespace {

// The RSS content module's namespace, compared over its 40 characters.
constexpr char kContentModuleUri[] = "http://purl.org/rss/1.0/modules/content/";
constexpr int kContentModuleUriLength = 40;

// Item and channel dates, in the order they are tried. ItemChildren keeps
// an item's date elements in this order, so this table alone sets it.
constexpr const char* kItemDateNames[] = {"dc:date", "pubDate",   "date",   "modified",
                                          "issued",  "published", "updated"};

// The place of name in kItemDateNames; a name missing from the table does
// not compile.
consteval size_t ItemDateIndex(std::string_view name) {
  for (size_t i = 0; i < std::size(kItemDateNames); ++i)
    if (name == kItemDateNames[i]) return i;
  throw "not an item date name";
}
constexpr const char* kChannelDateNames[] = {"pubDate", "lastBuildDate", "date", "dc:date", "updated"};

const char* NonEmpty(const char* text) { return text != nullptr && *text != '\0' ? text : nullptr; }

// FindChild's name rule for a tree without prefixes: "*:local" matches the
// local name behind any prefix or none, any other name the whole name.
// Byte equality, decided on the first byte inline: most names differ there.
inline bool SameName(const char* a, const char* b) { return a[0] == b[0] && std::strcmp(a, b) == 0; }

// Whether name is the literal, compared inline byte after byte without a
// loop; name is read no further than its first byte that differs (its NUL
// at the latest).
template <size_t N, size_t... I>
inline bool IsNameAt(const char* name, const char (&literal)[N], std::index_sequence<I...>) {
  return ((name[I] == literal[I]) && ...);
}
template <size_t N>
inline bool IsName(const char* name, const char (&literal)[N]) {
  return IsNameAt(name, literal, std::make_index_sequence<N>());
}

bool NameIs(const CXmlNode* node, const char* name) {
  const char* candidate = node->Name();
  if (name[0] == '*' && name[1] == ':') {
    const char* colon = std::strchr(candidate, ':');
    return SameName(colon != nullptr ? colon + 1 : candidate, name + 2);
  }
  return SameName(candidate, name);
}

// The first element named name in document order from node (itself
// included) through its subtree.
CXmlNode* FirstInSubtree(CXmlNode* node, const char* name) {
  CXmlNode* at = node;
  for (;;) {
    if (NameIs(at, name)) return at;
    if (at->firstChild != nullptr) {
      at = at->firstChild;
      continue;
    }
    while (at != node && at->next == nullptr) at = at->parent;
    if (at == node) return nullptr;
    at = at->next;
  }
}

// The next element named name after current (and after its subtree), in
// document order below container. Each call visits only the nodes between
// the two matches.
CXmlNode* NextElement(CXmlNode* container, CXmlNode* current, const char* name) {
  // Items mostly follow one another as siblings.
  if (current != container && current->next != nullptr && NameIs(current->next, name)) return current->next;
  CXmlNode* node = current;
  for (;;) {
    while (node != container && node != nullptr && node->next == nullptr) node = node->parent;
    if (node == container || node == nullptr) return nullptr;
    node = node->next;
    if (CXmlNode* found = FirstInSubtree(node, name)) return found;
  }
}

// The first element named name below container, in document order.
CXmlNode* FirstBelow(CXmlNode* container, const char* name) {
  CXmlNode* first = container->firstChild;
  if (first == nullptr) return nullptr;
  CXmlNode* found = FirstInSubtree(first, name);
  return found != nullptr ? found : NextElement(container, first, name);
}

// Bytes CleanFeedText's buffer holds beyond the text's length: a plain
// run's blocks stored whole past the last byte written, and the NUL.
constexpr int kCleanSlack = kFeedTextRunSlack + 1;

// Case-insensitive test of the bytes after p against rest, all within end;
// rest starts with a lower case letter, which decides most tests inline.
inline bool FollowedByNoCase(const char* p, const char* end, const char* rest, size_t restLength) {
  return size_t(end - p - 1) >= restLength && (p[1] | 0x20) == rest[0] &&
         strncasecmp(p + 1, rest, restLength) == 0;
}

// Whether p (before end) opens a script or style element: "<script" or
// "<style" in any case, followed by '>', '/' or whitespace.
bool OpensScriptOrStyle(const char* p, const char* end) {
  for (const char* name : {"script", "style"}) {
    const size_t n = std::strlen(name);
    if (size_t(end - p) > n + 1 && strncasecmp(p + 1, name, n) == 0) {
      const char after = p[n + 1];
      if (after == '>' || after == '/' || IsWhitespace(after)) return true;
    }
  }
  return false;
}

}  // namespace

void CleanFeedText(int length, const char* text, bool references, CStrBuf& out, FeedTextMarkup* markup) {
  out.length = 0;
  const bool empty = text == nullptr || length <= 0;
  // A block of slack: plain runs are stored a block at a time.
  const int64_t room = empty ? 1 : int64_t(length) + kCleanSlack;
  if (out.capacity < room) {
    // The walk cleans text after text into one buffer: it grows at least
    // twofold, and nothing of it is kept.
    const int64_t grown = std::max(room, int64_t(out.capacity) * 2);
    out.Release();
    if (room > INT32_MAX || out.SetCapacity(int(std::min<int64_t>(grown, INT32_MAX))) < room) {
      // Too large for one buffer: the slow path cannot do better either.
      out.Empty();
      return;
    }
  }
  char* const dst = out.data;
  if (empty) {
    dst[0] = '\0';
    if (markup != nullptr) markup->complete = true;
    return;
  }
  const char* const end = text + length;
  const char* p = text;
  int write = 0;
  WhitespaceRun run;
  bool tags = true;  // a '>' may still close a run from '<'
  while (p < end) {
    // A plain run at once: everything but controls, blanks, '<' and '&',
    // and a single blank before a byte that is none of those.
    if (write > 0 && !run.open) {
      const size_t plain = CopyFeedTextRun(p, end, dst + write);
      write += int(plain);
      p += plain;
      if (p >= end) break;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '<') {
      if (markup != nullptr && markup->image == nullptr && FollowedByNoCase(p, end, "img ", 4))
        markup->image = p;
      // Only "<sc" and "<st" may open a script or style element.
      if (markup != nullptr && markup->script == nullptr && end - p > 2 && (p[1] | 0x20) == 's' &&
          ((p[2] | 0x20) == 'c' || (p[2] | 0x20) == 't') && OpensScriptOrStyle(p, end))
        markup->script = p;
      if (tags) {
        // p opens a tag run when the next '<' or '>' after it is a '>'. An
        // escaped image met on the way counts once the run is a tag's: the
        // bytes after a '<' that opens none are read on by this loop.
        const bool lookForEscaped = markup != nullptr && markup->escapedImage == nullptr;
        const char* escaped = nullptr;
        const char* next = p + 1;
        for (;;) {
          next = FindAnyOf3(next, end, '<', '>', lookForEscaped && escaped == nullptr ? '&' : '>');
          if (next == end || *next != '&') break;
          if (FollowedByNoCase(next, end, "lt;img ", 7)) escaped = next;
          ++next;
        }
        if (next == end) {
          tags = false;  // no '>' follows: no run from any '<' on
        } else if (*next == '>') {
          if (escaped != nullptr) markup->escapedImage = escaped;
          run.Add(' ');
          p = next + 1;
          continue;
        }
      }
    } else if (c == '&' && references) {
      if (markup != nullptr && markup->escapedImage == nullptr && FollowedByNoCase(p, end, "lt;img ", 7))
        markup->escapedImage = p;
      if (end - p >= 6 && std::memcmp(p, "&nbsp;", 6) == 0) {
        run.Add(' ');
        p += 6;
        continue;
      }
      if (end - p >= 7 && std::memcmp(p, "&#8239;", 7) == 0) {
        run.Add(' ');
        p += 7;
        continue;
      }
    } else if (IsWhitespace(char(c))) {
      run.Add(char(c));
      ++p;
      continue;
    } else if (c == '\0') {
      break;
    }
    write = run.Close(dst, write);
    dst[write++] = char(c);
    ++p;
  }
  if (markup != nullptr) markup->complete = p >= end;
  write = run.Close(dst, write);
  dst[write] = '\0';
  out.length = write;
}

namespace {

void TrimText(CStrBuf& text) {
  // Most texts have nothing to trim: their ends tell.
  if (text.data != nullptr && text.length > 0 &&
      (IsWhitespace(text.data[0]) || IsWhitespace(text.data[text.length - 1])))
    text.Trim();
}

// The character HTML reads for a code point of U+0080-U+009F: windows-1252's
// (U+2019 for U+0092); the code point itself for any other, and for the
// five positions windows-1252 leaves unassigned.
uint32_t HtmlCodePoint(uint32_t c) {
  if (c < 0x80 || c > 0x9F) return c;
  return (*CharsetTable[kCharsetWindows1252].table)[c];
}

inline bool IsHexDigit(char c) { return unsigned(c - '0') < 10 || unsigned((c | 0x20) - 'a') < 6; }

}  // namespace

bool MendHtmlReferences(int length, const char* text, CStrBuf& out, bool characters, bool unclosed) {
  if (text == nullptr || length <= 0) return false;
  const char* const end = text + length;
  const char* copied = text;
  bool changed = false;
  auto copyTo = [&](const char* at) {
    if (!changed) {
      out.Empty();
      changed = true;
    }
    out.AppendBytes(int(at - copied), copied);
  };
  // Without characters only references are looked for.
  const char lead = characters ? '\xC2' : '&';
  for (const char* p = FindAnyOf3(text, end, '&', lead, lead); p < end;
       p = FindAnyOf3(p, end, '&', lead, lead)) {
    if (*p == '\xC2') {
      // A C1 control as a character (U+0080-U+009F is C2 80 to C2 9F).
      const auto second = p + 1 < end ? static_cast<unsigned char>(p[1]) : 0u;
      const uint32_t mapped = second >= 0x80 && second <= 0x9F ? HtmlCodePoint(second) : second;
      if (mapped != second) {
        copyTo(p);
        out.AppendUtf8(mapped);
        copied = p + 2;
      }
      p += 2;
      continue;
    }
    // A numeric reference: "&#" and decimal digits, or "&#x" and hex digits.
    const char* q = p + 1;
    if (q >= end || *q != '#') {
      p = q;
      continue;
    }
    ++q;
    const bool hex = q < end && (*q | 0x20) == 'x';
    if (hex) ++q;
    const char* digits = q;
    uint32_t value = 0;
    while (q < end && (hex ? IsHexDigit(*q) : unsigned(*q - '0') < 10)) {
      const uint32_t digit = unsigned(*q - '0') < 10 ? uint32_t(*q - '0') : uint32_t((*q | 0x20) - 'a' + 10);
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + digit;
      ++q;
    }
    if (q == digits) {
      p = q;
      continue;
    }
    const bool closed = q < end && *q == ';';
    const uint32_t mapped = HtmlCodePoint(value);
    // An unclosed reference to a control (often a reference cut short)
    // reads as nothing a page can show: it goes.
    const bool control =
        !(mapped == 0x9 || mapped == 0xA || mapped == 0xD || (mapped >= 0x20 && mapped != 0x7F));
    if (!closed && unclosed && control) {
      copyTo(p);
      p = q;
      copied = p;
      continue;
    }
    if ((closed && mapped == value) || (!closed && !unclosed)) {
      p = closed ? q + 1 : q;
      continue;
    }
    // HTML reads the reference without its ';' all the same.
    copyTo(p);
    if (mapped != value) {
      out.AppendFormat("&#%u;", unsigned(mapped));
    } else {
      out.AppendBytes(int(q - p), p);
      out.AppendChar(';');
    }
    p = closed ? q + 1 : q;
    copied = p;
  }
  if (changed) out.AppendBytes(int(end - copied), copied);
  return changed;
}

namespace {

// The date of text (null or empty: none) with its zone; 0, the zone left
// alone, when ParseDate cannot read it.
int64_t ReadDate(const char* text, int* zone) {
  if (NonEmpty(text) == nullptr) return 0;
  int parsedZone = 0;
  int64_t date = ParseDate(text, &parsedZone);
  if (date != 0) *zone = parsedZone;
  return date;
}

// The first date of the names that has text ParseDate can read; 0 when none.
int64_t FirstDate(CXmlNode* node, const char* const* names, size_t count, int* zone) {
  for (size_t i = 0; i < count; ++i)
    if (int64_t date = ReadDate(node->GetChildText(names[i]), zone); date != 0) return date;
  return 0;
}

// The first child of each name an item is read from, found in one pass
// over its children (FindChild answers the first of a name, so does this).
struct ItemChildren {
  CXmlNode* dates[std::size(kItemDateNames)] = {};
  CXmlNode* enclosure = nullptr;
  CXmlNode* link = nullptr;
  CXmlNode* source = nullptr;
  CXmlNode* media = nullptr;
  CXmlNode* title = nullptr;
  CXmlNode* content = nullptr;
  CXmlNode* description = nullptr;
  CXmlNode* summary = nullptr;
  CXmlNode* guid = nullptr;

  ItemChildren(CXmlNode* item, const char* contentName) {
    for (CXmlNode* child = item->firstChild; child != nullptr; child = child->next) {
      CXmlNode** slot = Slot(child->Name(), contentName);
      if (slot != nullptr && *slot == nullptr) *slot = child;
    }
  }

  // The slot of a child name; each name is compared with the few names
  // that share its first letter.
  CXmlNode** Slot(const char* name, const char* contentName) {
    // A date name wins over the content name, as in the order of the table.
    CXmlNode** slot = nullptr;
    bool isDate = false;
    auto date = [&](size_t index) {
      isDate = true;
      return &dates[index];
    };
    switch (name[0]) {
      case 'd':
        if (IsName(name, "dc:date")) {
          slot = date(ItemDateIndex("dc:date"));
        } else if (IsName(name, "date")) {
          slot = date(ItemDateIndex("date"));
        } else if (IsName(name, "description")) {
          slot = &description;
        }
        break;
      case 'e':
        if (IsName(name, "enclosure")) slot = &enclosure;
        break;
      case 'g':
        if (IsName(name, "guid")) slot = &guid;
        break;
      case 'i':
        if (IsName(name, "issued")) slot = date(ItemDateIndex("issued"));
        break;
      case 'l':
        if (IsName(name, "link")) slot = &link;
        break;
      case 'm':
        if (IsName(name, "modified")) {
          slot = date(ItemDateIndex("modified"));
        } else if (IsName(name, "media:content")) {
          slot = &media;
        }
        break;
      case 'p':
        if (IsName(name, "pubDate")) {
          slot = date(ItemDateIndex("pubDate"));
        } else if (IsName(name, "published")) {
          slot = date(ItemDateIndex("published"));
        }
        break;
      case 's':
        if (IsName(name, "source")) {
          slot = &source;
        } else if (IsName(name, "summary")) {
          slot = &summary;
        }
        break;
      case 't':
        if (IsName(name, "title")) slot = &title;
        break;
      case 'u':
        if (IsName(name, "updated")) slot = date(ItemDateIndex("updated"));
        break;
      default:
        break;
    }
    if (!isDate && contentName != nullptr && SameName(name, contentName)) return &content;
    return slot;
  }

  // The first date that has text ParseDate can read; 0 when none.
  int64_t Date(int* zone) const {
    for (CXmlNode* node : dates)
      if (int64_t date = node != nullptr ? ReadDate(node->c_str(), zone) : 0; date != 0) return date;
    return 0;
  }
};

// The node after node in document order below root; null after the last.
CXmlNode* NextInTree(CXmlNode* root, CXmlNode* node) {
  if (node->firstChild != nullptr) return node->firstChild;
  while (node != root && node->next == nullptr) node = node->parent;
  return node == root ? nullptr : node->next;
}

// Whether a *:link element lies between node and container.
bool InsideLink(CXmlNode* container, CXmlNode* node) {
  for (CXmlNode* up = node->parent; up != nullptr && up != container; up = up->parent)
    if (NameIs(up, "*:link")) return true;
  return false;
}

// What one pass over a feed tree learns for the walk: whether the tree
// may break a limit, which container names occur below the root, and the
// hub links, so that no later step searches the whole tree for them.
struct FeedTreeSurvey {
  long items = 0;                   // elements named "item"
  long entries = 0;                 // elements named "entry"
  bool longText = false;            // a text (or, when checked, an attribute) beyond kMaxFeedTextBytes
  bool hasChannel = false;          // a "channel" element below the root
  bool hasFeed = false;             // a "feed" element below the root
  std::vector<CXmlNode*> hubLinks;  // *:link elements with rel "hub", in document order

  FeedTreeSurvey(CXmlNode* root, bool checkAttributes) {
    for (CXmlNode* node = root; node != nullptr; node = NextInTree(root, node)) {
      const char* name = node->Name();
      switch (name[0]) {
        case 'c':
          hasChannel |= node != root && IsName(name, "channel");
          break;
        case 'e':
          entries += IsName(name, "entry") ? 1 : 0;
          break;
        case 'f':
          hasFeed |= node != root && IsName(name, "feed");
          break;
        case 'i':
          items += IsName(name, "item") ? 1 : 0;
          break;
        default:
          break;
      }
      longText |= node->length > kMaxFeedTextBytes;
      if (!node->HasAttributes()) continue;
      if (checkAttributes) {
        for (int i = 0; i < node->AttributeCount(); ++i) {
          const char* value = node->GetAttributeValues()->GetAt(i);
          longText |= value != nullptr && std::strlen(value) > size_t(kMaxFeedTextBytes);
        }
      }
      if (node != root && NameIs(node, "*:link")) {
        const char* rel = node->GetAttribute("rel");
        if (rel != nullptr && std::strcmp(rel, "hub") == 0) hubLinks.push_back(node);
      }
    }
  }
};

bool IsBelow(const CXmlNode* node, const CXmlNode* ancestor) {
  for (const CXmlNode* up = node->parent; up != nullptr; up = up->parent)
    if (up == ancestor) return true;
  return false;
}

// Keeps the channel's cloud element, or else its hub link, detached from
// the document.
void KeepChannelElement(CStoryList& list, CXmlNode* channel, const FeedTreeSurvey& survey) {
  list.SetChannelElement(nullptr);
  CXmlNode* kept = channel->FindChild("cloud");
  if (kept == nullptr) {
    // The first hub link below the channel in document order: one without
    // prefix first, else one with any prefix (atom:link, atom10:link).
    // A prefixed one counts only outside other links.
    CXmlNode* prefixed = nullptr;
    for (CXmlNode* node : survey.hubLinks) {
      if (!IsBelow(node, channel)) continue;
      if (std::strcmp(node->Name(), "link") == 0) {
        kept = node;
        break;
      }
      if (prefixed == nullptr && !InsideLink(channel, node)) prefixed = node;
    }
    if (kept == nullptr) kept = prefixed;
  }
  if (kept == nullptr || kept->parent == nullptr) return;
  // Out of the walk's way, and onto the heap: the document's arena dies
  // with the parse.
  std::unique_ptr<CXmlNode> detached = kept->parent->DetachChild(kept);
  list.SetChannelElement(detached->InArena() ? detached->Clone() : std::move(detached));
}

// Whether the rss root declares the content module under any prefix.
bool DeclaresContentModule(const CXmlNode* root) {
  int count = root->AttributeCount();
  for (int i = 0; i < count; ++i) {
    const char* name = root->GetAttributeNames()->GetAt(i);
    const char* value = root->GetAttributeValues()->GetAt(i);
    if (name == nullptr || value == nullptr || std::strncmp(name, "xmlns:", 6) != 0) continue;
    if (std::strncmp(value, kContentModuleUri, kContentModuleUriLength) == 0) return true;
  }
  return false;
}

// The link of an item: the text of its link element; else the href of the
// link with rel "alternate" or without rel, else of the first link.
void ItemLink(CXmlNode* item, CXmlNode* first, CStrBuf& out, const CXmlNode** from) {
  if (first == nullptr) return;
  *from = first;
  out.Assign(first->length, first->data);
  TrimText(out);
  if (!out.IsEmpty()) return;
  const char* firstHref = nullptr;
  // FindChild starts over at the first child for a null start.
  for (CXmlNode* link = first; link != nullptr;
       link = link->next != nullptr ? item->FindChild("link", link->next) : nullptr) {
    const char* href = NonEmpty(link->GetAttribute("href"));
    if (href == nullptr) continue;
    if (firstHref == nullptr) {
      *from = link;
      firstHref = href;
    }
    const char* rel = link->GetAttribute("rel");
    if (rel == nullptr || std::strcmp(rel, "alternate") == 0) {
      *from = link;
      out.Set(href);
      TrimText(out);
      return;
    }
  }
  if (firstHref != nullptr) {
    out.Set(firstHref);
    TrimText(out);
  }
}

bool StartsWithNoCase(const CStrBuf& text, const char* prefix) {
  size_t n = std::strlen(prefix);
  return size_t(text.length) >= n && strncasecmp(text.data, prefix, n) == 0;
}

// A path beginning with '/' joined to an http or https channel link.
void JoinChannelLink(CStrBuf& link, const CStrBuf& channelLink) {
  if (link.IsEmpty() || link.data[0] != '/') return;
  if (!StartsWithNoCase(channelLink, "http://") && !StartsWithNoCase(channelLink, "https://")) return;
  CStrBuf joined(channelLink);
  if (joined.LastChar() == '/') {
    joined.AppendBytes(link.length - 1, link.data + 1);
  } else {
    joined.Append(link);
  }
  link.TakeFrom(joined);
}

inline bool IsAsciiLetter(char c) { return unsigned((c | 0x20) - 'a') < 26; }

// Whether text starts with a URI scheme and its colon ("http:", "mailto:").
bool HasScheme(const char* text, size_t length) {
  if (length == 0 || !IsAsciiLetter(text[0])) return false;
  for (size_t i = 1; i < length; ++i) {
    const char c = text[i];
    if (c == ':') return true;
    if (!IsAsciiLetter(c) && unsigned(c - '0') >= 10 && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool IsHttpUrl(const char* text) {
  return text != nullptr && (strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0);
}

// path without "." and ".." segments.
std::string WithoutDotSegments(const std::string& path) {
  std::vector<std::string> kept;
  const bool absolute = !path.empty() && path[0] == '/';
  size_t at = absolute ? 1 : 0;
  bool directory = false;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string segment = path.substr(at, slash - at);
    directory = segment == "." || segment == "..";
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    at = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (directory && !kept.empty() && !kept.back().empty()) out += '/';
  return out;
}

// The reference resolved against an absolute http or https base, as a
// browser resolves a link on the base's page; the reference unchanged when
// it is absolute itself or the base is no http(s) URL.
std::string ResolveReference(const std::string& base, const std::string& reference) {
  if (HasScheme(reference.data(), reference.size()) || !IsHttpUrl(base.c_str())) return reference;
  const size_t schemeEnd = base.find(':');
  const std::string scheme = base.substr(0, schemeEnd);
  size_t pathStart = base.find_first_of("/?#", schemeEnd + 3);
  if (pathStart == std::string::npos) pathStart = base.size();
  const std::string origin = base.substr(0, pathStart);
  size_t pathEnd = base.find_first_of("?#", pathStart);
  if (pathEnd == std::string::npos) pathEnd = base.size();
  const std::string basePath = base.substr(pathStart, pathEnd - pathStart);
  size_t fragment = base.find('#', pathStart);
  const std::string withoutFragment = base.substr(0, fragment == std::string::npos ? base.size() : fragment);
  if (reference.empty()) return withoutFragment;
  if (reference.compare(0, 2, "//") == 0) return scheme + ":" + reference;
  if (reference[0] == '#') return withoutFragment + reference;
  if (reference[0] == '?') return origin + basePath + reference;
  size_t referencePathEnd = reference.find_first_of("?#");
  if (referencePathEnd == std::string::npos) referencePathEnd = reference.size();
  std::string path = reference.substr(0, referencePathEnd);
  if (path[0] != '/') {
    const size_t lastSlash = basePath.rfind('/');
    path = (lastSlash == std::string::npos ? "/" : basePath.substr(0, lastSlash + 1)) + path;
  }
  return origin + WithoutDotSegments(path) + reference.substr(referencePathEnd);
}

// The base URL in effect at node: its own and its ancestors' xml:base
// attributes, each resolved against the ones outside it and the outermost
// against the feed's URL; false when no xml:base applies.
bool XmlBaseAt(const CXmlNode* node, const char* feedUrl, std::string& base) {
  const char* bases[kMaxFeedDepth + 1];
  size_t count = 0;
  for (const CXmlNode* at = node; at != nullptr && count < std::size(bases); at = at->parent) {
    if (!at->HasAttributes()) continue;
    const char* value = at->GetAttribute("xml:base");
    if (value != nullptr) bases[count++] = value;
  }
  if (count == 0) return false;
  base = feedUrl != nullptr ? feedUrl : "";
  while (count > 0) {
    std::string value = bases[--count];
    const size_t start = value.find_first_not_of(" \t\r\n");
    value =
        start == std::string::npos ? "" : value.substr(start, value.find_last_not_of(" \t\r\n") - start + 1);
    base = IsHttpUrl(base.c_str()) ? ResolveReference(base, value) : value;
  }
  return true;
}

// A relative link made absolute: against the nearest xml:base around the
// element it came from; else a "/" path is joined to an http(s) channel
// link (JoinChannelLink); else against the feed's own URL, or the channel
// link when the feed's URL is unknown.
void ResolveLink(CStrBuf& link, const CXmlNode* from, const CStrBuf& channelLink, const char* feedUrl) {
  if (link.IsEmpty() || HasScheme(link.data, size_t(link.length))) return;
  std::string base;
  if (XmlBaseAt(from, feedUrl, base)) {
    if (!IsHttpUrl(base.c_str())) return;
  } else if (link.data[0] == '/' && (link.length == 1 || link.data[1] != '/') &&
             (StartsWithNoCase(channelLink, "http://") || StartsWithNoCase(channelLink, "https://"))) {
    JoinChannelLink(link, channelLink);
    return;
  } else if (IsHttpUrl(feedUrl)) {
    base = feedUrl;
  } else if (IsHttpUrl(channelLink.c_str())) {
    base = channelLink.c_str();
  } else {
    return;
  }
  link.Set(ResolveReference(base, std::string(link.data, size_t(link.length))).c_str());
}

// An RSS guid that is a permalink (isPermaLink absent, as RSS 2.0 reads
// it, or true) and an http or https URL, as the link of an item without
// one; false otherwise.
bool GuidLink(const CXmlNode* guid, CStrBuf& out) {
  if (guid == nullptr || guid->length == 0) return false;
  if (guid->HasAttributes() && guid->GetAttribute("isPermaLink") != nullptr &&
      !guid->GetAttributeBool("isPermaLink"))
    return false;
  CStrBuf text(guid->length, guid->data);
  TrimText(text);
  if (!IsHttpUrl(text.c_str()) || text.length <= 8) return false;
  out.TakeFrom(text);
  return true;
}

// The src value of the first <img (or escaped &lt;img) in a description.
// The first occurrence of pattern ignoring case, for a pattern whose first
// byte has no case: the candidates are found with memchr.
const char* FindMarkupNoCase(const CStrBuf& text, const char* pattern) {
  if (text.data == nullptr) return nullptr;
  size_t rest = std::strlen(pattern + 1);
  const char* end = text.data + text.length;
  for (const char* p = text.data; p < end;) {
    p = static_cast<const char*>(std::memchr(p, pattern[0], size_t(end - p)));
    if (p == nullptr) return nullptr;
    // The second byte first, inline: it is a lower case letter in every
    // pattern, which c | 0x20 matches in both cases.
    if (size_t(end - p - 1) >= rest && (p[1] | 0x20) == pattern[1] &&
        strncasecmp(p + 1, pattern + 1, rest) == 0)
      return p;
    ++p;
  }
  return nullptr;
}

// The src value of the first <img (or else escaped &lt;img) of text, which
// markup located unless its pass stopped short.
void ImageOfDescription(const CStrBuf& text, const FeedTextMarkup& markup, CStrBuf& out) {
  const char* tag = markup.image != nullptr ? markup.image : markup.escapedImage;
  if (!markup.complete && tag == nullptr) {
    tag = FindMarkupNoCase(text, "<img ");
    if (tag == nullptr) tag = FindMarkupNoCase(text, "&lt;img ");
  }
  if (tag == nullptr) return;
  const char* end = text.data + text.length;
  // Nearly always src is the first attribute; the tag's own bytes hold no
  // "src=", so no earlier one is passed over.
  const size_t opening = *tag == '<' ? 5 : 8;  // "<img " or "&lt;img "
  const char* src = size_t(end - tag) >= opening + 4 && std::memcmp(tag + opening, "src=", 4) == 0
                        ? tag + opening
                        : MemFind(tag, int(end - tag), "src=", 4);
  if (src == nullptr) return;
  const char* value = src + 4;
  const char* stop = nullptr;
  if (value < end && (*value == '"' || *value == '\'')) {
    char quote = *value++;
    stop = static_cast<const char*>(std::memchr(value, quote, size_t(end - value)));
  } else {
    stop = static_cast<const char*>(std::memchr(value, ' ', size_t(end - value)));
  }
  if (stop == nullptr) stop = end;
  out.Assign(int(stop - value), value);
}

// HTML elements that have no end tag.
bool IsVoidElement(const char* name) {
  static const char* const kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                      "input", "link", "meta", "param", "source", "track", "wbr"};
  for (const char* candidate : kVoid)
    if (strcasecmp(name, candidate) == 0) return true;
  return false;
}

// Character data as HTML: '&', '<' and '>' (and in attribute values the
// double quote) as references; the UTF-8 bytes stay as they are.
void AppendHtmlEscaped(CStrBuf& out, int length, const char* text, bool attribute) {
  EscapeMarkup(out, length, text, attribute ? kQuoteEscaped : kQuotesKept);
}

void AppendElementHtml(CStrBuf& out, const CXmlNode& element, const CStrBuf& prefix);

// The children and character data of element in document order, as HTML.
// Each child's text offset says where it stood among the element's text.
void AppendInnerHtml(CStrBuf& out, const CXmlNode& element, const CStrBuf& prefix) {
  int at = 0;
  for (const CXmlNode* child = element.firstChild; child != nullptr; child = child->next) {
    int offset = std::min(std::max(child->textOffset, at), element.length);
    AppendHtmlEscaped(out, offset - at, element.data + at, false);
    at = offset;
    AppendElementHtml(out, *child, prefix);
  }
  if (element.length > at) AppendHtmlEscaped(out, element.length - at, element.data + at, false);
}

// One element of an xhtml text construct as HTML: the XHTML prefix and the
// namespace declarations dropped. Stops adding once the output is beyond
// kMaxFeedTextBytes.
void AppendElementHtml(CStrBuf& out, const CXmlNode& element, const CStrBuf& prefix) {
  if (out.length > kMaxFeedTextBytes) return;
  const char* name = element.Name();
  if (prefix.length > 0 && std::strncmp(name, prefix.data, size_t(prefix.length)) == 0) name += prefix.length;
  out.AppendChar('<');
  out.Append(name);
  for (int i = 0; i < element.AttributeCount(); ++i) {
    const char* attribute = element.GetAttributeNames()->GetAt(i);
    const char* value = element.GetAttributeValues()->GetAt(i);
    if (attribute == nullptr || std::strcmp(attribute, "xmlns") == 0 ||
        std::strncmp(attribute, "xmlns:", 6) == 0)
      continue;
    out.AppendChar(' ');
    out.Append(attribute);
    out.Append("=\"");
    if (value != nullptr) AppendHtmlEscaped(out, int(std::strlen(value)), value, true);
    out.AppendChar('"');
  }
  out.AppendChar('>');
  if (IsVoidElement(name) && element.firstChild == nullptr && element.length == 0) return;
  AppendInnerHtml(out, element, prefix);
  out.Append("</");
  out.Append(name);
  out.AppendChar('>');
}

// The inner markup of an xhtml text construct's div, written as HTML.
void AppendXhtmlText(const CXmlNode& construct, CStrBuf& out) {
  out.Empty();
  const CXmlNode* div = construct.firstChild;
  if (div == nullptr || !NameIs(div, "*:div")) {
    AppendInnerHtml(out, construct, CStrBuf());
    return;
  }
  const char* colon = std::strchr(div->Name(), ':');
  CStrBuf prefix(colon != nullptr ? int(colon + 1 - div->Name()) : 0, div->Name());
  AppendInnerHtml(out, *div, prefix);
}

// The text of a title, description, summary or content element. For an
// Atom text construct of type "xhtml" that is the inner markup of its div,
// and for any other element with child elements (markup left unescaped in
// RSS, Atom 0.3 mode="xml", Atom 1.0 content without a type) its inner
// markup, written as HTML into out; otherwise the element's own text,
// which is answered in place (the caller may change it: the tree is its
// own).
CStrBuf& ConstructText(CXmlNode& construct, CStrBuf& out) {
  const char* type = construct.HasAttributes() ? construct.GetAttribute("type") : nullptr;
  if (type != nullptr && strcasecmp(type, "xhtml") == 0) {
    AppendXhtmlText(construct, out);
    return out;
  }
  if (construct.firstChild == nullptr) return construct;
  out.Empty();
  AppendInnerHtml(out, construct, CStrBuf());
  return out;
}

// The first script or style start tag of text; null when none.
const char* FindScriptOrStyle(const CStrBuf& text) {
  if (text.data == nullptr) return nullptr;
  const char* end = text.data + text.length;
  for (const char* p = text.data; p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
    if (p == nullptr) return nullptr;
    if (OpensScriptOrStyle(p, end)) return p;
  }
  return nullptr;
}

// text from the script or style start tag at from on without the script
// and style elements (their start tag to the end of their end tag, or to
// the end of the text when the element is not closed): what a browser
// never shows as text.
void WithoutScriptAndStyle(const CStrBuf& text, const char* from, CStrBuf& out) {
  out.Empty();
  const char* end = text.data + text.length;
  const char* p = text.data;
  while (from != nullptr) {
    out.AppendBytes(int(from - p), p);
    const char* name = (from[1] | 0x20) == 's' && (from[2] | 0x20) == 'c' ? "</script" : "</style";
    const size_t n = std::strlen(name);
    const char* close = nullptr;
    for (const char* q = from + 1; q < end; ++q) {
      q = static_cast<const char*>(std::memchr(q, '<', size_t(end - q)));
      if (q == nullptr) break;
      if (size_t(end - q) >= n && strncasecmp(q, name, n) == 0) {
        close = q;
        break;
      }
    }
    if (close == nullptr) return;
    const char* gt = static_cast<const char*>(std::memchr(close, '>', size_t(end - close)));
    if (gt == nullptr) return;
    p = gt + 1;
    out.AppendChar(' ');
    from = nullptr;
    for (const char* q = p; q < end; ++q) {
      q = static_cast<const char*>(std::memchr(q, '<', size_t(end - q)));
      if (q == nullptr) break;
      if (OpensScriptOrStyle(q, end)) {
        from = q;
        break;
      }
    }
  }
  out.AppendBytes(int(end - p), p);
}

// Refuses a tree beyond the item and text limits before anything of the
// list changes; 0 or -2 with the message.
int CheckFeedTree(CXmlNode* root, const char* itemName, CStrBuf& error) {
  long items = 0;
  std::vector<CXmlNode*> pending{root};
  while (!pending.empty()) {
    CXmlNode* node = pending.back();
    pending.pop_back();
    if (SameName(node->Name(), itemName) && ++items > kMaxFeedItems) {
      error.Format("Error parsing XML: more than kMaxFeedItems (%d) %s elements", kMaxFeedItems, itemName);
      return -2;
    }
    if (node->length > kMaxFeedTextBytes) {
      error.Format("Error parsing XML: the text of <%s> is longer than kMaxFeedTextBytes (%d bytes)",
                   node->Name(), kMaxFeedTextBytes);
      return -2;
    }
    for (int i = 0; i < node->AttributeCount(); ++i) {
      const char* value = node->GetAttributeValues()->GetAt(i);
      if (value != nullptr && std::strlen(value) > size_t(kMaxFeedTextBytes)) {
        error.Format("Error parsing XML: an attribute of <%s> is longer than kMaxFeedTextBytes (%d bytes)",
                     node->Name(), kMaxFeedTextBytes);
        return -2;
      }
    }
    for (CXmlNode* child = node->firstChild; child != nullptr; child = child->next) pending.push_back(child);
  }
  return 0;
}

// The offsets of the "&nbsp;" texts that lie inside CDATA sections of
// body, in order; empty for a body without CDATA.
std::vector<int> NbspInCdata(const CStrBuf& body) {
  std::vector<int> found;
  if (body.data == nullptr) return found;
  const char* const end = body.data + body.length;
  for (const char* p = body.data;;) {
    const char* open = MemFind(p, int(end - p), "<![CDATA[", 9);
    if (open == nullptr) break;
    const char* content = open + 9;
    const char* close = MemFind(content, int(end - content), "]]>", 3);
    const char* stop = close != nullptr ? close : end;
    for (const char* q = content; (q = MemFind(q, int(stop - q), "&nbsp;", 6)) != nullptr; q += 6)
      found.push_back(int(q - body.data));
    if (close == nullptr) break;
    p = close + 3;
  }
  return found;
}

}  // namespace

void CleanLatinFeedText(CStrBuf& body) {
  const std::vector<int> kept = NbspInCdata(body);
  CXmlDocument::CleanText(body, &kept);
}

namespace {

// The repairs of CXmlDocument::CleanText that leave UTF-8 intact: bytes
// before the first '<' go, control bytes XML cannot hold become blanks, an
// '&' between blanks is escaped. "&nbsp;" stays: the parse reads HTML's
// references, as in a body that needs no cleaning.
void CleanUtf8Text(CStrBuf& body) {
  // An empty body may hold no block at all.
  const char* lt =
      body.length > 0 ? static_cast<const char*>(std::memchr(body.data, '<', size_t(body.length))) : nullptr;
  if (lt == nullptr) {
    body.Empty();
    return;
  }
  if (lt > body.data) body.KeepMid(int(lt - body.data), body.length - int(lt - body.data));
  auto cleaned = [](unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? ' ' : char(c);
  };
  CStrBuf out(body.length + body.length / 8 + 16);
  const auto* in = reinterpret_cast<const unsigned char*>(body.data);
  const int n = body.length;
  for (int i = 0; i < n; ++i) {
    if (in[i] == '&' && i > 0 && cleaned(in[i - 1]) == ' ' && i + 1 < n && cleaned(in[i + 1]) == ' ') {
      out.Append("&amp;");
      continue;
    }
    out.AppendChar(cleaned(in[i]));
  }
  body.TakeFrom(out);
}

// Whether the parser reads the charset the declaration names through the
// charset table itself: a row other than UTF-8 and ISO-8859-1 under a name
// it knows. Other names are read here and handed to it as UTF-8.
bool ParserReadsDeclaredCharset(const CStrBuf& body, int row) {
  if (row < 0 || row == kCharsetUtf8 || row == kCharsetIso88591 || row == kCharsetUsAscii ||
      row == kCharsetUtf7)
    return false;
  std::string name;
  return DeclaredXmlEncoding(body.data, body.length, name) && CharsetIndexByEncodingName(name.c_str()) == row;
}

// Reads every byte of a UTF-8 body that is not part of well-formed UTF-8
// as windows-1252; the count of such bytes.
int RepairStrayBytes(CStrBuf& body) {
  const char* end = body.data + body.length;
  for (const char* p = FindByteAtLeast(body.data, end, 0x80); p < end; p = FindByteAtLeast(p, end, 0x80)) {
    int size = Utf8SequenceAt(p, int(end - p));
    if (size == 0) return std::max(0, RepairUtf8AsWindows1252(body, int(p - body.data)));
    p += size;
  }
  return 0;
}

int WalkFeed(CStoryList& list, CXmlNode* root, bool attributesChecked, int64_t contentTime, CStrBuf& error,
             const char* feedName, const char* feedUrl, const char* feedNote, const char* feedImageUrl,
             const char* category);

// WalkFeed, with the descriptions of the stories it adds packed together
// once the walk is done (CStoryList::GroupDescriptions), whatever it
// answers: no one else holds them yet.
int WalkFeedGrouped(CStoryList& list, CXmlNode* root, bool attributesChecked, int64_t contentTime,
                    CStrBuf& error, const char* feedName, const char* feedUrl, const char* feedNote,
                    const char* feedImageUrl, const char* category) {
  list.StartPackingLater();
  const int result = WalkFeed(list, root, attributesChecked, contentTime, error, feedName, feedUrl, feedNote,
                              feedImageUrl, category);
  list.PackWaitingDescriptions();
  return result;
}

}  // namespace

void CleanDescriptionText(int length, const char* raw, CStrBuf& out, FeedTextMarkup* markup) {
  FeedTextMarkup found;
  CleanFeedText(length, raw, true, out, &found);
  if (markup != nullptr) *markup = found;
  if (found.complete && found.script == nullptr) return;
  // Script and style text never reaches the description.
  CStrBuf text(length, raw);
  const char* script = found.complete ? text.data + (found.script - raw) : FindScriptOrStyle(text);
  if (script == nullptr) return;
  CStrBuf scriptless;
  WithoutScriptAndStyle(text, script, scriptless);
  CleanFeedText(scriptless.length, scriptless.data, true, out);
}

bool IsUtf8WithoutDeclaration(CStrBuf& body) {
  if (body.data == nullptr) return false;
  const char* start = body.FindNoCase("<?xml");
  if (start == nullptr) return false;
  const char* end = body.data + body.length;
  const char* close = MemFind(start, int(end - start), "?>", 2);
  if (close == nullptr) return false;
  if (MemFind(start, int(close - start), "encoding=\"", 10) != nullptr) return false;
  const char* wide = FindByteAtLeast(close, end, 0xC0);
  bool utf8 = wide < end && Utf8SequenceLength(wide) > 1;
  int before = int(start - body.data);
  if (before > 0) body.KeepMid(before, body.length - before);
  return utf8;
}

bool ReadFeedBodyAsUtf8(const BodyCharset& charset, CStrBuf& body) {
  CStrBuf utf8;
  if (charset.row == kCharsetIso88591) {
    CStrBuf cleaned;
    cleaned.Assign(body.length, body.data);
    CXmlDocument::CleanText(cleaned);
    if (!AppendCharsetAsUtf8(charset, cleaned.data, cleaned.length, int64_t(kMaxFeedBytes) * 4, utf8))
      return false;
  } else {
    if (!AppendCharsetAsUtf8(charset, body.data, body.length, int64_t(kMaxFeedBytes) * 4, utf8)) return false;
    CleanUtf8Text(utf8);
  }
  body.TakeFrom(utf8);
  return true;
}

namespace {

// Whether a node may hold a feed's items: the root's own kinds and the
// channel (with any prefix).
bool IsItemContainer(const CXmlNode* node) {
  const char* colon = std::strchr(node->Name(), ':');
  const char* local = colon != nullptr ? colon + 1 : node->Name();
  for (const char* name : {"rss", "RDF", "channel", "feed"})
    if (std::strcmp(local, name) == 0) return true;
  return false;
}

// Drops what a document cut at a fault left open below its containers (the
// item being read, or a channel element): only complete elements remain.
void DropUnfinished(CXmlNode* root, CXmlNode* deepest) {
  std::vector<CXmlNode*> chain;  // the open elements, the root first
  for (CXmlNode* node = deepest; node != nullptr; node = node->parent) chain.push_back(node);
  std::reverse(chain.begin(), chain.end());
  if (chain.empty() || chain[0] != root) return;
  size_t kept = 0;
  while (kept + 1 < chain.size() && IsItemContainer(chain[kept + 1])) ++kept;
  if (kept + 1 < chain.size()) chain[kept]->DeleteChild(chain[kept + 1]);
}

// Whether p (before end) opens the root element of a feed: rss, RDF (with
// any prefix), feed or channel.
bool OpensFeedRoot(const char* p, const char* end) {
  if (end - p < 4 || p[0] != '<') return false;
  const char* name = p + 1;
  const char* q = name;
  while (q < end &&
         (IsAsciiLetter(*q) || *q == ':' || *q == '_' || *q == '-' || *q == '.' || unsigned(*q - '0') < 10))
    ++q;
  if (q == name || q >= end || !(IsWhitespace(*q) || *q == '>' || *q == '/')) return false;
  const void* colon = std::memchr(name, ':', size_t(q - name));
  const char* local = colon != nullptr ? static_cast<const char*>(colon) + 1 : name;
  const std::string_view localName(local, size_t(q - local));
  return localName == "rss" || localName == "RDF" || localName == "feed" || localName == "channel";
}

// Where the markup of the prolog at p ("<?...?>", "<!--...-->",
// "<!DOCTYPE ...>") ends; null when p opens none or it does not close.
const char* PrologMarkupEnd(const char* p, const char* end) {
  const std::string_view rest(p, size_t(end - p));
  const char* close = nullptr;
  if (rest.starts_with("<?")) {
    close = MemFind(p + 2, int(end - p - 2), "?>", 2);
    return close != nullptr ? close + 2 : nullptr;
  }
  if (rest.starts_with("<!--")) {
    close = MemFind(p + 4, int(end - p - 4), "-->", 3);
    return close != nullptr ? close + 3 : nullptr;
  }
  if (!rest.starts_with("<!DOCTYPE")) return nullptr;
  bool subset = false;
  for (const char* q = p + 9; q < end; ++q) {
    if (*q == '[') subset = true;
    if (*q == ']') subset = false;
    if (*q == '>' && !subset) return q + 1;
  }
  return nullptr;
}

}  // namespace

bool SkipTextBeforeRoot(CStrBuf& body) {
  if (body.data == nullptr || body.length == 0) return false;
  int markBytes = 0;
  if (DetectUtf16(body.data, body.length, &markBytes) != Utf16Order::kNone) return false;
  const char* const start = body.data;
  const char* const end = start + body.length;
  // Plain text before the first '<' is the cleaning's to drop, as it
  // always was; markup that is no feed's is dropped here.
  const char* p = static_cast<const char*>(std::memchr(start, '<', size_t(end - start)));
  if (p == nullptr) return false;
  const char* declaration = nullptr;  // the XML declaration and its end
  const char* declarationEnd = nullptr;
  const char* doctype = nullptr;  // the document type and its end
  const char* doctypeEnd = nullptr;
  for (;;) {
    while (p < end && IsWhitespace(*p)) ++p;
    const char* after = p < end ? PrologMarkupEnd(p, end) : nullptr;
    if (after == nullptr) break;
    if (end - p >= 6 && std::memcmp(p, "<?xml", 5) == 0 && IsWhitespace(p[5])) {
      declaration = p;
      declarationEnd = after;
    } else if (p[1] == '!' && p[2] == 'D') {
      doctype = p;
      doctypeEnd = after;
    }
    p = after;
  }
  if (p >= end || OpensFeedRoot(p, end)) return false;
  // Something else stands first: the root is the first feed root after it.
  const char* root = nullptr;
  for (const char* q = p; q < end; ++q) {
    q = static_cast<const char*>(std::memchr(q, '<', size_t(end - q)));
    if (q == nullptr) break;
    if (OpensFeedRoot(q, end)) {
      root = q;
      break;
    }
  }
  if (root == nullptr) return false;
  // A declaration after the warning counts as the document's own.
  if (declaration == nullptr) {
    const char* found = MemFind(p, int(root - p), "<?xml", 5);
    if (found != nullptr && found + 5 < root && IsWhitespace(found[5])) {
      declaration = found;
      declarationEnd = PrologMarkupEnd(found, root);
      if (declarationEnd == nullptr) declaration = nullptr;
    }
  }
  CStrBuf kept(body.length);
  const char* lead = start;
  while (lead < end && IsWhitespace(*lead)) ++lead;
  if (end - lead >= 3 && std::memcmp(lead, "\xEF\xBB\xBF", 3) == 0) kept.AppendBytes(3, lead);
  if (declaration != nullptr) {
    kept.AppendBytes(int(declarationEnd - declaration), declaration);
    kept.AppendChar('\n');
  }
  if (doctype != nullptr) {
    kept.AppendBytes(int(doctypeEnd - doctype), doctype);
    kept.AppendChar('\n');
  }
  kept.AppendBytes(int(end - root), root);
  body.TakeFrom(kept);
  return true;
}

namespace {

// ParseFeed's answer for a body whose text before the root was skipped:
// a repair of its own, named once beside the others.
int NoteLeadSkipped(const CStoryList& list, int result, CStrBuf& error) {
  constexpr char kSkipped[] = "text before the root element skipped";
  if (result == 0) {
    error.Format("XML repaired: %s; %d %s kept", kSkipped, list.Count(),
                 list.Count() == 1 ? "story" : "stories");
    return kFeedRepaired;
  }
  if (!IsRepairedFeedResult(result)) return result;
  constexpr char kRepaired[] = "XML repaired: ";
  const char* rest = std::strncmp(error.c_str(), kRepaired, sizeof kRepaired - 1) == 0
                         ? error.c_str() + sizeof kRepaired - 1
                         : error.c_str();
  CStrBuf said;
  said.Format("%s%s, %s", kRepaired, kSkipped, rest);
  error.TakeFrom(said);
  return result;
}

// ParseFeed's walk of a document read past its faults.
int WalkRepairedFeed(CStoryList& list, CXmlDocument& document, int64_t contentTime, CStrBuf& error,
                     const char* feedName, const char* feedUrl, const char* feedNote,
                     const char* feedImageUrl, const char* category) {
  const XmlRepair& repair = document.repair;
  if (repair.cut) DropUnfinished(document.root.get(), repair.unfinished);
  // A document whose faults cost every story fails as a broken one does.
  const bool lostStories = repair.cut || repair.resyncs + repair.closedOpen + repair.strayEndTags > 0;
  // The walk goes to a list of its own: a document that broke before its
  // first story fails as it did before and leaves the list alone.
  CStoryList walked;
  walked.collectText = list.collectText;
  // The walk reads its texts as the body was read.
  walked.utf8 = list.utf8;
  CStrBuf walkError;
  int result = WalkFeedGrouped(walked, document.root.get(), true, contentTime, walkError, feedName, feedUrl,
                               feedNote, feedImageUrl, category);
  if (lostStories && (result != 0 || walked.Count() == 0)) return kXmlParseError;
  if (result != 0) {
    error.TakeFrom(walkError);
    return result;
  }
  list.TakeStoriesFrom(walked);
  CStrBuf said;
  repair.Describe(said);
  error.Format("XML repaired: %s; %d %s kept", said.c_str(), list.Count(),
               list.Count() == 1 ? "story" : "stories");
  return repair.cut ? kFeedCut : kFeedRepaired;
}

}  // namespace

int ParseFeed(CStoryList& list, CStrBuf& body, int64_t contentTime, CStrBuf& error, const char* feedName,
              const char* feedUrl, const char* feedNote, const char* feedImageUrl, const char* category) {
  if (body.length == 0) return 0;
  if (body.length > kMaxFeedBytes) {
    error.Format("Error parsing XML: the feed is longer than kMaxFeedBytes (%d bytes)", kMaxFeedBytes);
    return -2;
  }
  // A server's warning printed before the document (or between its
  // declaration and its root) would stand as the root.
  const bool leadSkipped = SkipTextBeforeRoot(body);
  // How the bytes are read is decided once (body_charset.h lists the
  // rules). The UTF-8 flag is decided on every parse, so that a flag left
  // from an earlier body never makes this one UTF-8.
  const BodyCharset charset = DecideBodyCharset(body.data, body.length, nullptr);
  list.ClearCharsetNote();
  if (!charset.unknownName.empty())
    list.CharsetNoteToFill().Format("charset '%s' is not known; read as %s", charset.unknownName.c_str(),
                                    charset.name.c_str());
  // UTF-16 is read into UTF-8 before the byte repairs below, which would
  // cut its characters apart.
  if (charset.utf16 != Utf16Order::kNone) {
    CStrBuf utf8;
    if (!AppendUtf16AsUtf8(body.data + charset.markBytes, body.length - charset.markBytes, charset.utf16,
                           utf8)) {
      error.Set("Error parsing XML: out of memory reading UTF-16");
      return -2;
    }
    body.TakeFrom(utf8);
  }
  body.Trim();
  // A byte-order mark means UTF-8, whatever a declaration says.
  if (body.length >= 3 && std::memcmp(body.data, "\xEF\xBB\xBF", 3) == 0) {
    body.KeepMid(3, body.length - 3);
    body.Trim();
  }

  int encoding = 0;  // 0: the parser reads the declaration's own
  bool converted = false;
  if (charset.utf16 != Utf16Order::kNone || charset.row == kCharsetUtf8) {
    if (charset.rule == CharsetRule::kUtf8AfterDeclaration) {
      IsUtf8WithoutDeclaration(body);  // drops what comes before the declaration
    } else if (charset.rule == CharsetRule::kUtf8Bytes || charset.rule == CharsetRule::kUtf8WithStrayBytes ||
               charset.rule == CharsetRule::kUtf8OverLatin1Claim) {
      CleanUtf8Text(body);
    }
    list.utf8 = true;
  } else if (charset.row == kCharsetIso88591 || charset.row == kCharsetUsAscii) {
    CleanLatinFeedText(body);
    list.utf8 = false;
    encoding = kXmlEncodingLatin1;
  } else if (charset.rule == CharsetRule::kDeclaration && ParserReadsDeclaredCharset(body, charset.row)) {
    list.utf8 = false;
  } else {
    // Read here into UTF-8: an alias, a charset only iconv reads, or bytes
    // only windows-1252 prints.
    if (!ReadFeedBodyAsUtf8(charset, body)) {
      error.Format("Error parsing XML: the feed could not be read as %s", charset.name.c_str());
      return -2;
    }
    list.utf8 = false;
    converted = true;
    encoding = kXmlEncodingUtf8;
  }
  if (list.utf8) encoding = kXmlEncodingUtf8;
  // References to C1 code points become windows-1252's characters before
  // the parse: in a document not read as UTF-8 the walk leaves the C1
  // characters of its own bytes alone, and could not tell them apart.
  // (ISO-2022-JP and UCS-2 may hold "&#" inside their characters.)
  if (!list.utf8 && charset.row != kCharsetJis && charset.row != kCharsetUcs2) {
    CStrBuf mended;
    if (MendHtmlReferences(body.length, body.data, mended, false, false)) body.TakeFrom(mended);
  }
  // A stray byte in UTF-8 text (a copyright sign saved as windows-1252)
  // would refuse the whole document.
  list.SetRepairedBytes(list.utf8 ? RepairStrayBytes(body) : 0);

  CXmlDocument document(1);
  document.useArena = true;
  document.htmlEntities = true;
  document.encodingMode = encoding;
  // Text read here into UTF-8 grows to at most four times its bytes.
  document.limits.maxDocumentBytes = converted ? kMaxFeedBytes * 4 : kMaxFeedBytes;
  document.limits.maxDepth = kMaxFeedDepth;
  document.limits.maxAttributeBytes = kMaxFeedTextBytes;
  document.limits.maxNodes = kMaxFeedNodes;
  // Latin-1 text grows to at most twice its size in UTF-8.
  document.limits.maxTextBytes = int64_t(kMaxFeedBytes) * (converted ? 4 : 2);
  // A fault in the document (a cut download, a bare '&', a script's
  // warning after the root) costs only what follows it.
  document.recover = true;
  // ... and a fault inside it costs only the story it lies in.
  document.storyNames = {"item", "entry"};
  document.storyContainers = {"rss", "RDF", "channel", "feed"};
  CStrBuf parseError;
  int result = document.Parse(body, &parseError);
  if (result == kXmlRepaired) {
    result = WalkRepairedFeed(list, document, contentTime, error, feedName, feedUrl, feedNote, feedImageUrl,
                              category);
    if (result != kXmlParseError) return leadSkipped ? NoteLeadSkipped(list, result, error) : result;
  }
  if (result != 0) {
    if (result == kXmlNoText) parseError.Set("no document");
    error.Format("Error parsing XML: %s", parseError.c_str());
    // Name the feed limit the document's limit stands for.
    static const struct {
      const char* fragment;
      const char* limit;
    } kLimitNames[] = {{"nested deeper than", "kMaxFeedDepth"},
                       {"attribute value longer than", "kMaxFeedTextBytes"},
                       {"text longer than", "kMaxFeedBytes"},
                       {"document longer than", "kMaxFeedBytes"},
                       {"elements", "kMaxFeedNodes"}};
    for (const auto& name : kLimitNames) {
      if (std::strstr(parseError.c_str(), name.fragment) != nullptr) {
        error.AppendFormat(" (%s)", name.limit);
        break;
      }
    }
    return result;
  }
  if (document.root == nullptr) {
    error.Set("Error parsing XML: Root node not found");
    return -2;
  }
  // The document's limits held every attribute value to kMaxFeedTextBytes.
  result = WalkFeedGrouped(list, document.root.get(), true, contentTime, error, feedName, feedUrl, feedNote,
                           feedImageUrl, category);
  return leadSkipped ? NoteLeadSkipped(list, result, error) : result;
}

int ParseFeedXml(CStoryList& list, CXmlNode* root, int64_t contentTime, CStrBuf& error, const char* feedName,
                 const char* feedUrl, const char* feedNote, const char* feedImageUrl, const char* category) {
  return WalkFeedGrouped(list, root, false, contentTime, error, feedName, feedUrl, feedNote, feedImageUrl,
                         category);
}

namespace {

// ParseFeedXml; attributesChecked: the parse already refused attribute
// values beyond kMaxFeedTextBytes.
int WalkFeed(CStoryList& list, CXmlNode* root, bool attributesChecked, int64_t contentTime, CStrBuf& error,
             const char* feedName, const char* feedUrl, const char* feedNote, const char* feedImageUrl,
             const char* category) {
  if (root == nullptr) {
    error.Set("Error parsing XML: Root node not found");
    return -2;
  }
  const FeedTreeSurvey survey(root, !attributesChecked);
  CXmlNode* channel = survey.hasChannel ? root->FindChild("channel", nullptr, true) : nullptr;
  CXmlNode* feed = nullptr;
  if (channel == nullptr) {
    feed = std::strcmp(root->Name(), "feed") == 0 ? root
           : survey.hasFeed                       ? root->FindChild("feed", nullptr, true)
                                                  : nullptr;
  }
  const char* itemName = channel == nullptr ? "entry" : "item";
  // The survey only tells whether a limit is broken; the check names it.
  long items = channel == nullptr ? survey.entries : survey.items;
  if ((survey.longText || items > kMaxFeedItems) && CheckFeedTree(root, itemName, error) != 0) return -2;

  list.DeleteStories();
  if (list.collectText) list.CollectedTextToFill().Set(" ");

  const char* contentName = nullptr;
  CStrBuf channelLink;
  CXmlNode* container = channel;
  if (channel != nullptr) {
    KeepChannelElement(list, channel, survey);
    if (std::strcmp(root->Name(), "rss") == 0 && DeclaresContentModule(root)) contentName = "content:encoded";
    channelLink.Set(channel->GetChildText("link"));
    TrimText(channelLink);
  } else {
    if (feed == nullptr) {
      error.Set("Error parsing XML: Missing <channel>, is this an RSS compliant feed?");
      return -2;
    }
    contentName = "content";
    KeepChannelElement(list, feed, survey);
    container = feed;
  }

  // Items in document order below the container, or else below the root.
  CXmlNode* item = FirstBelow(container, itemName);
  if (item == nullptr) {
    item = FirstBelow(root, itemName);
    container = root;
  }

  int channelZone = 0;
  int64_t channelDate = FirstDate(container, kChannelDateNames, std::size(kChannelDateNames), &channelZone);
  if (channelDate == 0) {
    channelDate = contentTime;
    channelZone = 0;
  } else if (channelDate > contentTime) {
    channelDate = contentTime;
  }

  CStrBuf feedImage(feedImageUrl != nullptr ? feedImageUrl : "");
  if (feedImage.IsEmpty()) {
    if (CXmlNode* image = container->FindChild("image")) {
      const char* url = NonEmpty(image->GetChildText("url"));
      feedImage.Set(url != nullptr ? url : image->GetAttribute("rdf:resource"));
    }
  }

  CStrBuf link, title, description, sourceName, sourceUrl, image, candidate;
  CStrBuf titleScratch, rawScratch;   // constructs with markup written as HTML
  CStrBuf scriptless;                 // a text without its script and style elements
  CStrBuf mended, mendedDescription;  // texts with their C1 code points as HTML reads them
  const CStrBuf noText;
  for (; item != nullptr; item = NextElement(container, item, itemName)) {
    int zone = 0;
    ItemChildren children(item, contentName);
    int64_t date = children.Date(&zone);
    // Without a date that reads, the feed's: the feed dates it again from
    // when it first saw the story (TouchSeenStories).
    const bool dateOfFeed = date == 0;
    if (dateOfFeed) {
      date = channelDate;
      zone = channelZone;
    }

    CXmlNode* enclosure = children.enclosure;
    const char* enclosureUrl = enclosure != nullptr ? NonEmpty(enclosure->GetAttribute("url")) : nullptr;

    link.Empty();
    const CXmlNode* linkFrom = item;
    ItemLink(item, children.link, link, &linkFrom);
    if (link.IsEmpty() && enclosureUrl != nullptr) {
      link.Set(enclosureUrl);
      linkFrom = enclosure;
    }
    if (link.IsEmpty() && GuidLink(children.guid, link)) linkFrom = children.guid;
    ResolveLink(link, linkFrom, channelLink, feedUrl);

    const char* sourceText = nullptr;
    int sourceLength = 0;
    sourceUrl.Empty();
    if (feedName == nullptr || *feedName == '\0') {
      if (CXmlNode* source = children.source) {
        sourceText = source->data;
        sourceLength = source->length;
        sourceUrl.Set(source->GetAttribute("url"));
      }
    } else {
      sourceText = feedName;
      sourceLength = int(std::strlen(feedName));
      sourceUrl.Set(feedUrl);
    }

    candidate.Empty();
    const char* enclosureType = enclosure != nullptr ? enclosure->GetAttribute("type") : nullptr;
    if (enclosureUrl != nullptr && enclosureType != nullptr && strncasecmp(enclosureType, "image/", 6) == 0) {
      candidate.Set(enclosureUrl);
    } else if (CXmlNode* media = children.media) {
      candidate.Set(media->GetAttribute("url"));
    }

    CXmlNode* titleNode = children.title;
    if (titleNode == nullptr || link.IsEmpty()) continue;
    const CStrBuf* rawTitle = &ConstructText(*titleNode, titleScratch);
    if (rawTitle->IsEmpty()) continue;
    if (std::memchr(rawTitle->data, '<', size_t(rawTitle->length)) != nullptr) {
      if (const char* script = FindScriptOrStyle(*rawTitle)) {
        WithoutScriptAndStyle(*rawTitle, script, scriptless);
        rawTitle = &scriptless;
      }
    }
    if (MendHtmlReferences(rawTitle->length, rawTitle->data, mended, list.utf8)) rawTitle = &mended;
    CleanFeedText(rawTitle->length, rawTitle->data, false, title);

    CXmlNode* descriptionNode = children.content;
    if (descriptionNode == nullptr) descriptionNode = children.description;
    if (descriptionNode == nullptr && channel == nullptr) descriptionNode = children.summary;
    image.Empty();
    description.Empty();
    const CStrBuf* rawDescription = &noText;
    if (descriptionNode != nullptr) {
      rawDescription = &ConstructText(*descriptionNode, rawScratch);
      if (MendHtmlReferences(rawDescription->length, rawDescription->data, mendedDescription, list.utf8))
        rawDescription = &mendedDescription;
      FeedTextMarkup markup;
      CleanDescriptionText(rawDescription->length, rawDescription->data, description, &markup);
      if (candidate.IsEmpty()) ImageOfDescription(*rawDescription, markup, image);
    }
    // Most items name no source: nothing to clean then.
    if (sourceLength > 0) {
      if (MendHtmlReferences(sourceLength, sourceText, mended, list.utf8)) {
        sourceText = mended.data;
        sourceLength = mended.length;
      }
      CleanFeedText(sourceLength, sourceText, false, sourceName);
    } else {
      sourceName.Empty();
    }
    const CStrBuf& imageText = !image.IsEmpty() ? image : !candidate.IsEmpty() ? candidate : feedImage;

    const char* guid = "";
    int guidLength = 0;
    bool permalink = false;
    if (CXmlNode* guidNode = children.guid) {
      guid = guidNode->c_str();
      guidLength = guidNode->length;
      permalink = guidNode->GetAttributeBool("isPermaLink");
    }

    // The cleaned texts end at their first NUL, and the others are XML
    // text or C strings, which hold none: their lengths are known.
    int lengths[kStoryTextSlots];
    std::fill(std::begin(lengths), std::end(lengths), CStory::kUnknownLength);
    lengths[kStoryTitle] = title.length;
    lengths[kStoryLink] = link.length;
    lengths[kStoryDescription] = description.length;
    lengths[kStoryRawDescription] = rawDescription->length;
    lengths[kStorySourceName] = sourceName.length;
    lengths[kStoryGuid] = guidLength;
    lengths[kStorySourceUrl] = sourceUrl.length;
    lengths[kStoryImageUrl] = imageText.length;
    lengths[kStoryFeedImageUrl] = feedImage.length;
    StoryTexts texts{.title = title.c_str(),
                     .link = link.c_str(),
                     .description = description.c_str(),
                     .rawDescription = rawDescription->c_str(),
                     .sourceName = sourceName.c_str(),
                     .guid = guid,
                     .sourceUrl = sourceUrl.c_str(),
                     .imageUrl = imageText.c_str(),
                     .feedImageUrl = feedImage.c_str(),
                     .feedNote = feedNote,
                     .category = category};
    // The enclosure's texts are made with the story, beside its others.
    if (enclosureUrl != nullptr) {
      texts.enclosureUrl = enclosureUrl;
      texts.enclosureLength = enclosure->GetAttribute("length");
      texts.enclosureType = enclosureType;
    }
    list.AddStory(texts, permalink, date, zone, lengths, dateOfFeed);
  }

  // The collected text is made from the stories, so that it holds what they
  // hold and nothing of the items they dropped.
  if (list.collectText) list.MakeStoriesText(list.CollectedTextToFill());
  return 0;
}

}  // namespace

}  // namespace vireloft
