// Fuzz target for the feed sanitiser: its output, parsed again as HTML,
// holds only allowed elements and attributes and no URL with another
// scheme, sanitising the output again changes nothing, and the quick check
// for markup already in written form never changes the answer.
#include <gumbo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/html/sanitize.h"

using namespace vireloft;

namespace {

// Names are compared exactly and in lower case, which suits the normalised tag names the parser
// hands out. An unknown tag has an empty normalised name and so fails the lookup.
const std::set<std::string_view> kElements = {
    "a",   "abbr",  "b",    "big",   "blockquote", "br",     "caption", "cite", "code", "dd",    "del",
    "div", "dl",    "dt",   "em",    "figcaption", "figure", "h1",      "h2",   "h3",   "h4",    "h5",
    "h6",  "hr",    "i",    "img",   "ins",        "kbd",    "li",      "mark", "ol",   "p",     "pre",
    "q",   "s",     "samp", "small", "span",       "strike", "strong",  "sub",  "sup",  "table", "tbody",
    "td",  "tfoot", "th",   "thead", "tr",         "tt",     "u",       "ul",   "var"};
const std::set<std::string_view> kAttributes = {"title", "lang",     "dir",    "href",    "src",
                                                "alt",   "width",    "height", "colspan", "rowspan",
                                                "cite",  "datetime", "start"};

// Gathers the characters before the first delimiter, lowers them and compares the result with four
// schemes. "JaVa script:x" collects "javascript" and fails, while "/a:b" returns at the slash
// before its colon counts.
bool SchemeAllowed(std::string_view url) {
  std::string scheme;
  for (char c : url) {
    // Blanks and control bytes are skipped because browsers drop tabs and line breaks inside a
    // URL, so "java\tscript:" must be judged as "javascript:".
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) continue;
    if (c == '/' || c == '?' || c == '#') return true;
    if (c == ':') return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "mailto";
    scheme.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
  }
  // No colon was met, so the URL is relative and takes its scheme from the page.
  return true;
}

// Walks the tree with its own stack instead of recursion, so deeply nested input cannot exhaust
// the call stack. Any breach aborts, which the fuzzer reports as a crash.
void CheckTree(const GumboNode* root) {
  std::vector<const GumboNode*> todo{root};
  while (!todo.empty()) {
    const GumboNode* node = todo.back();
    todo.pop_back();
    if (node->type == GUMBO_NODE_COMMENT || node->type == GUMBO_NODE_CDATA ||
        node->type == GUMBO_NODE_TEMPLATE) {
      std::abort();
    }
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& element = node->v.element;
    const char* name = gumbo_normalized_tagname(element.tag);
    // The root is the html element the parser supplies around a fragment, so it is exempt from the
    // element list. Its attributes are still checked below.
    bool isRoot = node == root;
    if (!isRoot && (element.tag_namespace != GUMBO_NAMESPACE_HTML || kElements.count(name) == 0))
      std::abort();
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      std::string_view attributeName = attribute->name;
      if (kAttributes.count(attributeName) == 0) std::abort();
      if ((attributeName == "href" || attributeName == "src" || attributeName == "cite") &&
          !SchemeAllowed(attribute->value)) {
        std::abort();
      }
    }
    for (unsigned i = 0; i < element.children.length; ++i) {
      todo.push_back(static_cast<const GumboNode*>(element.children.data[i]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The shift binds tighter than the comparison, so inputs up to and including 65536 bytes are
  // run.
  if (size > 1 << 16) return 0;
  CStrBuf once;
  SanitizeFeedHtml(int(size), reinterpret_cast<const char*>(data), once);

  GumboOptions options = kGumboDefaultOptions;
  // Parsing as the content of a div keeps the parser from treating the text as a whole document
  // with its own head and body.
  options.fragment_context = GUMBO_TAG_DIV;
  GumboOutput* tree = gumbo_parse_with_options(&options, once.c_str(), size_t(once.length));
  CheckTree(tree->root);
  gumbo_destroy_output(&options, tree);

  CStrBuf parsed;
  SanitizeFeedHtmlParsed(int(size), reinterpret_cast<const char*>(data), parsed);
  if (once.length != parsed.length || std::memcmp(once.c_str(), parsed.c_str(), size_t(once.length)) != 0)
    std::abort();
  // The check binds one way: if it says yes, the output must equal the input byte for byte. A no
  // proves nothing and is not tested here.
  if (IsInSanitizedForm(std::string_view(reinterpret_cast<const char*>(data), size)) &&
      (size_t(once.length) != size || std::memcmp(once.c_str(), data, size) != 0)) {
    std::abort();
  }

  CStrBuf twice;
  SanitizeFeedHtml(once.length, once.c_str(), twice);
  if (once.length != twice.length || std::memcmp(once.c_str(), twice.c_str(), size_t(once.length)) != 0)
    std::abort();
  return 0;
}
