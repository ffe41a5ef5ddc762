#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/text/str_buf.h"
#include "shared/base/xml/xml_arena.h"
#include "shared/base/xml/xml_node.h"

struct XML_ParserStruct;

namespace vireloft {

// Result codes of CXmlDocument::Parse.
constexpr int kXmlOk = 0;
constexpr int kXmlParseError = -2;
constexpr int kXmlNoText = -3;

// Encoding modes handed to the parser; any other value lets the document's
// own declaration (or the parser's default, UTF-8) decide.
constexpr int kXmlEncodingUtf8 = 2;
constexpr int kXmlEncodingUtf16 = 3;
constexpr int kXmlEncodingLatin1 = 4;

// Limits on one parse; a document beyond any of them is refused with an
// error. Entity expansion is further bounded by expat's own amplification
// protection, which stays on.
struct XmlParseLimits {
  int maxDocumentBytes = 64 << 20;
  int maxDepth = 256;
  int maxAttributes = 256;           // per element
  int maxAttributeBytes = 1 << 20;   // one value, after entity expansion
  int64_t maxTextBytes = 256 << 20;  // all text and attribute values kept
  int maxIncludeDepth = 8;           // nested xmlinclude files
  // Elements in one tree: a body of tiny elements meets it long before its
  // tree meets the memory (a node costs some hundred bytes, its text aside).
  int64_t maxNodes = 4 << 20;
};

// Reads a type-3 encrypted file for xmlinclude: the plain bytes, or null.
// The cipher lives above the foundation, so the service core registers the
// reader at start-up; without one, encrypted includes read nothing.
using XmlEncryptedFileReader = std::unique_ptr<CStrBuf> (*)(const char* path);
void SetXmlEncryptedFileReader(XmlEncryptedFileReader reader);
XmlEncryptedFileReader GetXmlEncryptedFileReader();

// An XML document: the expat parser that builds a CXmlNode tree, and the
// tree's root. Elements named "xmlinclude" graft nodes of other local files
// into the tree, but only when the caller allows includes, which it does for
// trusted local files (the descriptor, templates) and never for downloaded
// or received content. One thread at a time.
class CXmlDocument {
 public:
  std::unique_ptr<CXmlNode> root;  // null before a successful parse
  int32_t inCdata = 0;             // during a parse: inside a CDATA section
  CXmlNode* current = nullptr;     // during a parse: the open element
  CStrBuf baseFolder;              // include paths are resolved against it; empty: unchanged
  int32_t encodingMode = 0;
  int32_t includeFlag = 0;  // the caller's flag; passed on to included documents
  int32_t rawTextMode = 0;  // given to every node the parse creates
  int32_t keepCdata = 0;
  bool expandIncludes = false;  // expand xmlinclude elements (trusted local files only)
  // Build the tree in an arena of the document: nodes, names and texts in
  // a few large blocks instead of one heap block each. The tree then dies
  // with the document (or its next parse): a node kept longer must be
  // cloned, and texts may be changed in place but never grown.
  bool useArena = false;
  // Read the named character references of HTML 4.01 (&eacute;, &nbsp;,
  // ...) as their characters in a document without an outside document
  // type of its own, as feeds use them; other names stay undefined. The
  // built-in declarations open no outside entity.
  bool htmlEntities = false;
  XmlParseLimits limits;

  CXmlDocument(int rawMode = 0, bool keepCdataFlag = false);
  CXmlDocument(const CXmlDocument&) = delete;
  CXmlDocument& operator=(const CXmlDocument&) = delete;
  virtual ~CXmlDocument();

  // 0: parsed, the tree is in root; -2: parse error, its message written to
  // *error (when given) and the nodes built so far left in root; -3: null or
  // empty text (the old root stays).
  int Parse(int length, const char* text, CStrBuf* error = nullptr);
  int Parse(const CStrBuf& text, CStrBuf* error = nullptr) { return Parse(text.length, text.data, error); }

  // Writes the root with XML escaping; 0 (nothing without a root).
  int Write(CStrBuf& out) const;

  // Prepares badly formed feed text (ISO-8859-1) in place before a parse:
  // drops everything before the first '<', straightens quotes, blanks stray
  // control bytes and escapes bare ampersands, "&nbsp;", '£' and '°'.
  static void CleanText(CStrBuf& text);

 private:
  friend struct XmlParseState;
  // One run of parser over text (null: the text already in its buffer);
  // the tree is built anew.
  int RunParser(XML_ParserStruct* parser, const char* text, int length, CStrBuf* error, bool entities);
  // Parse's runs over text in encoding (null: its own) with a parser of the
  // lease; entities: with the HTML entity declarations.
  int ParseText(void* parserLease, const char* encoding, const char* text, int length, CStrBuf* error,
                bool entities);
  // Destroys the tree (see CXmlNode::DestroyArenaTree for one in the arena).
  void DropRoot();

  int includeDepth_ = 0;
  int lastError_ = 0;  // expat's error code of the last run (XML_Error)
  CXmlArena arena_;    // the tree's memory when useArena is set; outlives root
};

}  // namespace vireloft
