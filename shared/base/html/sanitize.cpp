#include "shared/base/html/sanitize.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/charset/utf8_chars.h"
#include "shared/base/html/html_text.h"

namespace vireloft {

namespace {

// Elements kept, each with the attributes it may keep besides the global
// ones. URL attributes are listed in kUrlAttributes.
struct AllowedElement {
  std::string_view name;
  std::string_view attributes;  // blank-separated
};

constexpr AllowedElement kAllowedElements[] = {
    {"a", "href"},
    {"abbr", ""},
    {"b", ""},
    {"big", ""},
    {"blockquote", "cite"},
    {"br", ""},
    {"caption", ""},
    {"cite", ""},
    {"code", ""},
    {"dd", ""},
    {"del", "cite datetime"},
    {"div", ""},
    {"dl", ""},
    {"dt", ""},
    {"em", ""},
    {"figcaption", ""},
    {"figure", ""},
    {"h1", ""},
    {"h2", ""},
    {"h3", ""},
    {"h4", ""},
    {"h5", ""},
    {"h6", ""},
    {"hr", ""},
    {"i", ""},
    {"img", "src alt width height"},
    {"ins", "cite datetime"},
    {"kbd", ""},
    {"li", ""},
    {"mark", ""},
    {"ol", "start"},
    {"p", ""},
    {"pre", ""},
    {"q", "cite"},
    {"s", ""},
    {"samp", ""},
    {"small", ""},
    {"span", ""},
    {"strike", ""},
    {"strong", ""},
    {"sub", ""},
    {"sup", ""},
    {"table", ""},
    {"tbody", ""},
    {"td", "colspan rowspan"},
    {"tfoot", ""},
    {"th", "colspan rowspan"},
    {"thead", ""},
    {"tr", ""},
    {"tt", ""},
    {"u", ""},
    {"ul", ""},
    {"var", ""},
};

constexpr std::string_view kGlobalAttributes = "title lang dir";
constexpr std::string_view kUrlAttributes = "href src cite";
constexpr std::string_view kVoidElements = "br hr img";
constexpr std::string_view kUrlSchemes = "http https ftp mailto";

// Elements dropped together with everything inside them.
constexpr std::string_view kDroppedWithContent =
    "script style template noscript noembed noframes iframe object embed applet "
    "textarea select title head frameset xmp plaintext";

bool InWords(std::string_view words, std::string_view word) {
  size_t at = 0;
  while (at < words.size()) {
    size_t end = words.find(' ', at);
    if (end == std::string_view::npos) end = words.size();
    if (words.substr(at, end - at) == word) return true;
    at = end + 1;
  }
  return false;
}

const AllowedElement* FindAllowed(std::string_view name) {
  for (const auto& element : kAllowedElements) {
    if (element.name == name) return &element;
  }
  return nullptr;
}

// A URL as a browser reads it: character references are already decoded by
// the parser; control bytes and blanks are dropped, the scheme (letters,
// digits, '+', '-', '.' before a ':' that comes before any '/', '?' or '#')
// is compared without case. No scheme means a relative URL.
bool IsAllowedUrl(std::string_view value) {
  std::string scheme;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F) continue;
    if (c == ':') return InWords(kUrlSchemes, scheme);
    if (c == '/' || c == '?' || c == '#') return true;
    if (scheme.size() > 16) return false;
    scheme.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  return true;
}

bool IsAllowedAttribute(const AllowedElement& element, const GumboAttribute& attribute) {
  if (attribute.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) return false;
  std::string_view name = attribute.name;
  if (!InWords(kGlobalAttributes, name) && !InWords(element.attributes, name)) return false;
  return !InWords(kUrlAttributes, name) || IsAllowedUrl(attribute.value);
}

// The quotes written as references in text and in attribute values: the
// page template around it may quote with apostrophes.
unsigned EscapedQuotes(bool attribute) {
  return kApostropheEscaped | (attribute ? kQuoteEscaped : kQuotesKept);
}

void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
  EscapeMarkup(out, text, EscapedQuotes(attribute));
}

// The parser's memory, counted against a budget and released at once: when
// the budget runs out the parse is abandoned (longjmp out of the parser) and
// every block it held is freed here, without walking its tree.
class ParseArena {
 public:
  explicit ParseArena(size_t budget) : budget_(budget) {}
  ~ParseArena() {
    while (head_ != nullptr) {
      Block* next = head_->next;
      std::free(head_);
      head_ = next;
    }
  }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  static void* Allocate(void* self, size_t size) { return static_cast<ParseArena*>(self)->Take(size); }
  static void Release(void* self, void* ptr) { static_cast<ParseArena*>(self)->Give(ptr); }

  std::jmp_buf jump;

 private:
  struct alignas(16) Block {
    Block* prev;
    Block* next;
    size_t size;
  };

  void* Take(size_t size) {
    if (size > budget_ - used_) std::longjmp(jump, 1);
    auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (block == nullptr) std::longjmp(jump, 1);
    block->prev = nullptr;
    block->next = head_;
    block->size = size;
    if (head_ != nullptr) head_->prev = block;
    head_ = block;
    used_ += size;
    return block + 1;
  }

  void Give(void* ptr) {
    if (ptr == nullptr) return;
    Block* block = static_cast<Block*>(ptr) - 1;
    if (block->prev != nullptr) block->prev->next = block->next;
    if (block->next != nullptr) block->next->prev = block->prev;
    if (head_ == block) head_ = block->next;
    used_ -= block->size;
    std::free(block);
  }

  size_t budget_;
  size_t used_ = 0;
  Block* head_ = nullptr;
};

// No object with a destructor lives in this frame, so the longjmp of the
// arena may land here.
GumboOutput* ParseFragment(ParseArena& arena, const GumboOptions& options, const char* html, size_t length) {
  if (setjmp(arena.jump) != 0) return nullptr;
  return gumbo_parse_with_options(&options, html, length);
}

// Writes the children of root: kept elements with their kept attributes,
// and text, all escaped. With textOnly, only the text. False when the tree
// is nested deeper than the limit.
bool Serialise(const GumboNode* root, bool textOnly, std::string& out) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
    const char* closeTag;  // null when the element itself is not written
  };
  std::vector<Frame> stack{{root, 0, nullptr}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector& children = top.node->v.element.children;
    if (top.next >= children.length) {
      if (top.closeTag != nullptr) {
        out += "</";
        out += top.closeTag;
        out += '>';
      }
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        AppendEscaped(out, child->v.text.text, false);
        break;
      case GUMBO_NODE_ELEMENT: {
        if (int(stack.size()) > SanitizeLimits::kMaxDepth) return false;
        const GumboElement& element = child->v.element;
        if (element.tag_namespace != GUMBO_NAMESPACE_HTML) break;  // SVG, MathML: dropped whole
        const char* name = gumbo_normalized_tagname(element.tag);
        if (InWords(kDroppedWithContent, name)) break;
        const AllowedElement* allowed = textOnly ? nullptr : FindAllowed(name);
        if (allowed == nullptr || element.tag == GUMBO_TAG_UNKNOWN) {
          stack.push_back({child, 0, nullptr});
          break;
        }
        out += '<';
        out += name;
        for (unsigned i = 0; i < element.attributes.length; ++i) {
          const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
          if (!IsAllowedAttribute(*allowed, *attribute)) continue;
          out += ' ';
          out += attribute->name;
          out += "=\"";
          AppendEscaped(out, attribute->value, true);
          out += '"';
        }
        out += '>';
        if (InWords(kVoidElements, name)) break;
        // The parser drops a line feed right after <pre>: write one more.
        if (element.tag == GUMBO_TAG_PRE && element.children.length > 0) {
          const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
          if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
              first->v.text.text[0] == '\n') {
            out += '\n';
          }
        }
        stack.push_back({child, 0, name});
        break;
      }
      default:  // comments, CDATA, templates, documents
        break;
    }
  }
  return true;
}

// One parse and write; false when the parser ran out of its memory budget
// or the tree is nested too deeply.
bool SanitisePass(std::string_view html, bool textOnly, std::string& out) {
  ParseArena arena(SanitizeLimits::kMemoryBase + SanitizeLimits::kMemoryPerByte * html.size());
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseArena::Allocate;
  options.deallocator = &ParseArena::Release;
  options.userdata = &arena;
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* parsed = ParseFragment(arena, options, html.data(), html.size());
  if (parsed == nullptr) return false;
  out.clear();
  return Serialise(parsed->root, textOnly, out);  // the arena frees the tree
}

bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A quick upper estimate of how deep the tree builder will nest, so that
// markup which would make it slow is not parsed at all. Tags are read the
// way the HTML tokenizer reads them; every start tag opens an element until
// an end tag of the same name closes it from the top, and the tags that
// close their own kind close one; formatting elements count twice (the
// builder may open them again), table cells and rows count the rows and
// bodies the builder adds. Where the scan steps over text it takes for an
// attribute or a comment, each '<' and letter there counts as an element
// never closed, in case the tokenizer read that text as markup after all.
int EstimateDepth(std::string_view html) {
  constexpr std::string_view kFormatting = "a b big code em font i nobr s small strike strong tt u";
  constexpr std::string_view kSelfClosing = "p li dt dd option td th tr";
  constexpr std::string_view kVoid =
      "area base br col embed hr img input keygen link meta param source track wbr";
  constexpr int kLimit = SanitizeLimits::kMaxDepth * SanitizeLimits::kEstimateFactor;
  struct Open {
    std::string name;
    int weight;
  };
  std::vector<Open> open;
  const size_t n = html.size();
  int depth = 0;
  int worst = 0;
  auto grow = [&](int weight) {
    depth += weight;
    if (depth > worst) worst = depth;
  };
  auto countHidden = [&](size_t from, size_t to) {
    for (size_t k = from; k + 1 < to; ++k) {
      if (html[k] == '<' && IsAsciiAlpha(html[k + 1])) grow(2);
    }
  };
  auto endAfter = [&](size_t from, std::string_view text) {
    size_t at = html.find(text, from);
    return at == std::string_view::npos ? n : at + text.size();
  };
  enum State { kBeforeName, kName, kBeforeValue, kQuoted, kAfterQuoted, kUnquoted, kSelfClose };
  size_t i = 0;
  while (i < n && worst <= kLimit) {
    if (html[i] != '<') {
      ++i;
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      size_t j = i + 4;
      size_t end = j < n && html[j] == '>'     ? j + 1
                   : html.substr(j, 2) == "->" ? j + 2
                                               : std::min(endAfter(j, "-->"), endAfter(j, "--!>"));
      countHidden(i + 1, end);
      i = end;
      continue;
    }
    bool closing = i + 1 < n && html[i + 1] == '/';
    size_t j = i + (closing ? 2 : 1);
    if (j >= n) break;
    if (!IsAsciiAlpha(html[j])) {
      if (closing || html[j] == '!' || html[j] == '?') {  // a bogus comment, to the next '>'
        size_t end = endAfter(j, ">");
        countHidden(i + 1, end);
        i = end;
      } else {
        ++i;
      }
      continue;
    }
    std::string name;
    while (j < n && !IsTagSpace(html[j]) && html[j] != '/' && html[j] != '>') {
      if (name.size() < 16) name.push_back(char(std::tolower(static_cast<unsigned char>(html[j]))));
      ++j;
    }
    State state = kBeforeName;
    char quote = 0;
    bool ended = false;
    while (j < n && !ended) {
      const char c = html[j];
      const bool space = IsTagSpace(c);
      switch (state) {
        case kBeforeName:
        case kName:
          // An attribute name runs to a blank, '/', '>' or '='; its first
          // byte may be '=' itself.
          if (c == '/') {
            state = kSelfClose;
          } else if (c == '>') {
            ended = true;
          } else if (c == '=' && state == kName) {
            state = kBeforeValue;
          } else if (space) {
            // after a name, a following '=' still gives it a value
            if (state == kName) {
              size_t k = j;
              while (k < n && IsTagSpace(html[k])) ++k;
              if (k < n && html[k] == '=') {
                j = k;
                state = kBeforeValue;
              }
            }
            if (state != kBeforeValue) state = kBeforeName;
          } else {
            state = kName;
          }
          ++j;
          break;
        case kBeforeValue:
          if (c == '"' || c == '\'') {
            quote = c;
            state = kQuoted;
            ++j;
          } else if (c == '>') {
            ended = true;
            ++j;
          } else if (space) {
            ++j;
          } else {
            state = kUnquoted;
          }
          break;
        case kQuoted:
          if (c == quote) state = kAfterQuoted;
          ++j;
          break;
        case kAfterQuoted:
        case kSelfClose:
          if (c == '>') {
            ended = true;
            ++j;
          } else if (c == '/' && state == kAfterQuoted) {
            state = kSelfClose;
            ++j;
          } else if (space) {
            state = kBeforeName;
            ++j;
          } else {
            state = kBeforeName;  // read again there
          }
          break;
        case kUnquoted:
          if (c == '>') {
            ended = true;
          } else if (space) {
            state = kBeforeName;
          }
          ++j;
          break;
      }
    }
    countHidden(i + 1, j);
    if (!ended) break;  // the text ends inside the tag
    i = j;
    bool sameOnTop = !open.empty() && open.back().name == name;
    if (sameOnTop && (closing || InWords(kSelfClosing, name))) {
      depth -= open.back().weight;
      open.pop_back();
    }
    if (closing || InWords(kVoid, name)) continue;
    int weight = InWords(kFormatting, name) ? 2 : name == "td" || name == "th" ? 3 : name == "tr" ? 2 : 1;
    open.push_back({std::move(name), weight});
    grow(weight);
  }
  return worst;
}

// The text of markup that is not parsed as such: tags removed, the common
// references decoded, the rest escaped and then read as HTML text.
void TextOfUnparsedMarkup(std::string_view html, std::string& out) {
  CStrBuf text(int(html.size()), html.data());
  HtmlToText(text);
  std::string escaped;
  AppendEscaped(escaped, std::string_view(text.c_str(), size_t(text.length)), false);
  if (!SanitisePass(escaped, true, out)) out.clear();
}

// The quick check: markup that is already exactly what Serialise writes
// from the tree a browser builds of it. Only a plain subset is judged:
// allowed elements, each closed by its own end tag in order; no element a
// parser would close or move on its own (block elements inside an open p,
// an a inside an a, li, dd and dt outside their lists, a heading straight
// inside a heading); no tables and no pre (the parser adds and drops
// there); text and double-quoted values escaped as AppendEscaped writes
// them; bytes a parser reads otherwise (CR, NUL, other controls, invalid
// UTF-8, a leading byte order mark) never. Anything else is left to the
// parser, so a false answer costs only time.
class WrittenFormScan {
 public:
  explicit WrittenFormScan(std::string_view html) : html_(html) {}

  bool Run() {
    if (html_.size() > size_t(SanitizeLimits::kMaxBytes)) return false;
    if (html_.substr(0, 3) == "\xEF\xBB\xBF") return false;
    while (at_ < html_.size()) {
      const char c = html_[at_];
      if (c == '<') {
        if (!Tag()) return false;
      } else if (c == '&') {
        if (!Reference(false, nullptr)) return false;
      } else if (!TextBytes(false)) {
        return false;
      }
    }
    return depth_ == 0;
  }

 private:
  static constexpr int kMostDepth = 64;
  static constexpr std::string_view kParagraphClosers =
      "blockquote div dl dd dt figcaption figure h1 h2 h3 h4 h5 h6 hr li ol p ul";
  static constexpr std::string_view kHeadings = "h1 h2 h3 h4 h5 h6";
  static constexpr std::string_view kParsedOtherwise = "pre table tbody thead tfoot tr td th caption";

  // Plain bytes up to the next '<' or '&' (and '"' inside a value): ASCII
  // without controls but tab and line feed, no '>' or '\'', and strict UTF-8
  // without C1 controls or noncharacters.
  bool TextBytes(bool value) {
    const ByteClasses& classes = Classes();
    while (at_ < html_.size()) {
      const auto u = static_cast<unsigned char>(html_[at_]);
      switch (classes.of[u]) {
        case kPlain:
          ++at_;
          continue;
        case kQuote:
          if (!value) {
            ++at_;
            continue;
          }
          return true;
        case kStop:
          return true;
        case kLead:
          if (!Utf8Sequence()) return false;
          continue;
        default:
          return false;
      }
    }
    return true;
  }

  // ASCII bytes the writer escapes in text are never plain ('<' and '&'
  // start a tag or a reference); '"', plain in text, ends a value.
  enum ByteClass : unsigned char { kBad, kPlain, kQuote, kStop, kLead };
  struct ByteClasses {
    ByteClass of[256];
  };
  static const ByteClasses& Classes() {
    static const ByteClasses classes = [] {
      ByteClasses made{};
      for (int u = 0x20; u < 0x7F; ++u)
        made.of[u] = MarkupReference(char(u), EscapedQuotes(false)) ? kBad : kPlain;
      made.of[unsigned('\t')] = made.of[unsigned('\n')] = kPlain;
      made.of[unsigned('"')] = kQuote;
      made.of[unsigned('<')] = made.of[unsigned('&')] = kStop;
      for (int u = 0x80; u < 0x100; ++u) made.of[u] = kLead;
      return made;
    }();
    return classes;
  }

  // A well-formed sequence (Utf8SequenceAt) of a character the parser
  // keeps: no C1 control and no noncharacter, which it replaces.
  bool Utf8Sequence() {
    uint32_t code = 0;
    const int length = Utf8CodePointAt(html_.data() + at_, int(html_.size() - at_), &code);
    if (length < 2) return false;
    if (code < 0xA0 || (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) return false;
    at_ += size_t(length);
    return true;
  }

  // A reference as AppendEscaped writes one, its character added to decoded.
  bool Reference(bool value, std::string* decoded) {
    const std::string_view rest = html_.substr(at_);
    for (char c : {'&', '<', '>', '"', '\''}) {
      const char* written = MarkupReference(c, EscapedQuotes(value));
      if (written == nullptr || !rest.starts_with(written)) continue;
      at_ += std::strlen(written);
      if (decoded != nullptr) decoded->push_back(c);
      return true;
    }
    return false;
  }

  std::string_view Name() {
    const size_t from = at_;
    while (at_ < html_.size() && html_[at_] >= 'a' && html_[at_] <= 'z') ++at_;
    while (at_ < html_.size() && html_[at_] >= '1' && html_[at_] <= '6' && at_ > from) ++at_;
    return html_.substr(from, at_ - from);
  }

  bool Tag() {
    ++at_;  // '<'
    if (at_ < html_.size() && html_[at_] == '/') {
      ++at_;
      const std::string_view name = Name();
      if (depth_ == 0 || name != open_[depth_ - 1] || at_ >= html_.size() || html_[at_] != '>') return false;
      ++at_;
      --depth_;
      if (name == "p") --openParagraphs_;
      if (name == "a") --openLinks_;
      return true;
    }
    const std::string_view name = Name();
    const AllowedElement* allowed = FindAllowed(name);
    if (allowed == nullptr || InWords(kParsedOtherwise, name)) return false;
    std::string_view seen[8];
    int seenCount = 0;
    while (at_ < html_.size() && html_[at_] == ' ') {
      ++at_;
      const std::string_view attribute = Name();
      if (attribute.empty() || html_.substr(at_, 2) != "=\"") return false;
      if (!InWords(kGlobalAttributes, attribute) && !InWords(allowed->attributes, attribute)) return false;
      for (int k = 0; k < seenCount; ++k) {
        if (seen[k] == attribute) return false;  // the parser keeps the first only
      }
      if (seenCount == int(std::size(seen))) return false;
      seen[seenCount++] = attribute;
      at_ += 2;
      std::string decoded;
      while (at_ < html_.size() && html_[at_] != '"') {
        if (html_[at_] == '&') {
          if (!Reference(true, &decoded)) return false;
        } else if (html_[at_] == '<') {
          return false;
        } else {
          const size_t from = at_;
          if (!TextBytes(true)) return false;
          decoded.append(html_.substr(from, at_ - from));
        }
      }
      if (at_ >= html_.size()) return false;
      ++at_;  // '"'
      if (InWords(kUrlAttributes, attribute) && !IsAllowedUrl(decoded)) return false;
    }
    if (at_ >= html_.size() || html_[at_] != '>') return false;
    ++at_;
    const std::string_view top = depth_ > 0 ? open_[depth_ - 1] : std::string_view();
    if (openParagraphs_ > 0 && InWords(kParagraphClosers, name)) return false;
    if (name == "a" && openLinks_ > 0) return false;
    if (name == "li" && top != "ul" && top != "ol") return false;
    if ((name == "dd" || name == "dt") && top != "dl") return false;
    if (InWords(kHeadings, name) && !top.empty() && InWords(kHeadings, top)) return false;
    if (InWords(kVoidElements, name)) return true;
    if (depth_ == kMostDepth) return false;
    open_[depth_++] = allowed->name;
    if (name == "p") ++openParagraphs_;
    if (name == "a") ++openLinks_;
    return true;
  }

  std::string_view html_;
  size_t at_ = 0;
  std::string_view open_[kMostDepth];
  int depth_ = 0;
  int openParagraphs_ = 0;
  int openLinks_ = 0;
};

// Sanitises through the parser, whatever the markup.
void SanitizeParsed(std::string_view in, CStrBuf& out) {
  std::string result;
  if (in.size() > size_t(SanitizeLimits::kMaxBytes) ||
      EstimateDepth(in) > SanitizeLimits::kMaxDepth * SanitizeLimits::kEstimateFactor ||
      !SanitisePass(in, false, result)) {
    TextOfUnparsedMarkup(in, result);
    out.AppendBytes(int(result.size()), result.data());
    return;
  }
  // Parse the output again until it comes back unchanged, so what a browser
  // builds from it is exactly the tree that was checked. Markup written as
  // this writes it comes back unchanged from the first pass: parsing the
  // output again is parsing the input again, which gives the same.
  if (result == in) {
    out.AppendBytes(int(result.size()), result.data());
    return;
  }
  std::string again;
  for (int round = 0; round < SanitizeLimits::kMaxRounds; ++round) {
    if (!SanitisePass(result, false, again)) break;
    if (again == result) {
      out.AppendBytes(int(result.size()), result.data());
      return;
    }
    result.swap(again);
  }
  std::string text;
  if (!SanitisePass(result, true, text)) text.clear();
  out.AppendBytes(int(text.size()), text.data());
}

}  // namespace

// A tree built with VIRELOFT_PLAIN_SANITIZER parses every text, for
// measuring the scan against its plain form.
bool IsInSanitizedForm(std::string_view html) {
#if defined(VIRELOFT_PLAIN_SANITIZER)
  (void)html;
  return false;
#else
  return WrittenFormScan(html).Run();
#endif
}

void SanitizeFeedHtmlParsed(int length, const char* html, CStrBuf& out) {
  if (html == nullptr || length <= 0) return;
  SanitizeParsed(std::string_view(html, size_t(length)), out);
}

void SanitizeFeedHtml(int length, const char* html, CStrBuf& out) {
  if (html == nullptr || length <= 0) return;
  std::string_view in(html, size_t(length));
  if (IsInSanitizedForm(in)) {
    out.AppendBytes(length, html);
    return;
  }
  SanitizeParsed(in, out);
}

bool IsAllowedFeedUrl(const char* url) { return url == nullptr || IsAllowedUrl(url); }

}  // namespace vireloft
