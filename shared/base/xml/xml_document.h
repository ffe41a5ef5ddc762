#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/base/xml/xml_arena.h"
#include "shared/base/xml/xml_node.h"

struct XML_ParserStruct;

namespace vireloft {

struct XmlParseState;

// Result codes of CXmlDocument::Parse.
constexpr int kXmlOk = 0;
constexpr int kXmlParseError = -2;
constexpr int kXmlNoText = -3;
// Only with CXmlDocument::recover: the document had faults that were read
// past (see XmlRepair); the tree holds what it held before them.
constexpr int kXmlRepaired = 1;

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

// What a recovering parse read past. A '&' that starts no reference is read
// as the character; text after the root element's end is left out; with
// story names, faults inside the root are read past (CXmlDocument::
// storyNames); a document that breaks inside its root element where
// nothing more can be read keeps the tree built before the fault, and the
// elements still open there are incomplete.
struct XmlRepair {
  int bareAmpersands = 0;        // '&' that starts no reference ("a=1&b=2")
  int cutReferences = 0;         // "&#" that starts no whole character reference ("&#2...")
  long ampersandLine = 0;        // line of the first of them
  bool trailingIgnored = false;  // the fault came after the root element's end
  // With CXmlDocument::storyNames: faults inside the root element read past
  // at the next story's start tag; the story at each fault is left out.
  int resyncs = 0;
  long resyncLine = 0;  // line of the first of them
  CStrBuf resyncFault;  // the parser's text for it
  // Elements left open, closed at the end tag of an element around them
  // (the first one's name and line); end tags that close no open element,
  // ignored (the first one's line).
  int closedOpen = 0;
  long closedOpenLine = 0;
  CStrBuf closedOpenName;
  int strayEndTags = 0;
  long strayEndLine = 0;
  bool cut = false;         // the fault came inside the root element, and nothing after it was read
  bool endedEarly = false;  // that fault is the text's end: the document was cut short
  long faultLine = 0;       // line of the fault (trailing or cut)
  CStrBuf fault;            // the parser's text for it
  // With cut: the deepest element still open at the fault; it and its
  // ancestors are incomplete.
  CXmlNode* unfinished = nullptr;

  void Clear();
  // Whether anything was read past.
  bool Any() const {
    return bareAmpersands + cutReferences + resyncs + closedOpen + strayEndTags > 0 || trailingIgnored || cut;
  }
  // One line naming each repair and its line, as "the document ends early
  // at line 57 (unclosed token)".
  void Describe(CStrBuf& out) const;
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
  // Read past a document's faults (XmlRepair) rather than fail it, for
  // downloaded feeds; every other reader stays strict. A document refused
  // by a limit, or broken before its root element, still fails.
  bool recover = false;
  // With recover: the elements that hold one story each (a feed's "item"
  // and "entry"). A fault inside the root element then costs at most the
  // story it lies in: the parse goes on at the next start tag of one of
  // them, inside the elements still open around that story; an element
  // left open is closed at the end tag of one around it (the stories inside
  // it moved out beside it), and an end tag that closes nothing open is
  // ignored. Without names a fault ends the tree there.
  std::vector<std::string> storyNames;
  // Elements that hold stories (local names, any prefix): after a fault
  // outside a story, the open elements below the deepest of them close.
  std::vector<std::string> storyContainers;
  // What the last parse read past; cleared by every parse.
  XmlRepair repair;

  CXmlDocument(int rawMode = 0, bool keepCdataFlag = false);
  CXmlDocument(const CXmlDocument&) = delete;
  CXmlDocument& operator=(const CXmlDocument&) = delete;
  virtual ~CXmlDocument();

  // 0: parsed, the tree is in root; -2: parse error, its message written to
  // *error (when given) and the nodes built so far left in root; -3: null or
  // empty text (the old root stays). With recover, kXmlRepaired: the tree
  // is read past the faults that repair names, and *error holds the message
  // of the first fault, as a strict parse would have failed with it.
  int Parse(int length, const char* text, CStrBuf* error = nullptr);
  int Parse(const CStrBuf& text, CStrBuf* error = nullptr) { return Parse(text.length, text.data, error); }

  // Writes the root with XML escaping; 0 (nothing without a root).
  int Write(CStrBuf& out) const;

  // Prepares badly formed feed text (ISO-8859-1) in place before a parse:
  // drops everything before the first '<', straightens quotes, blanks stray
  // control bytes and escapes bare ampersands, "&nbsp;", '£' and '°'.
  // keptNbsp: ascending offsets into text of "&nbsp;"s left as written.
  static void CleanText(CStrBuf& text, const std::vector<int>* keptNbsp = nullptr);

 private:
  friend struct XmlParseState;
  // One run of parser over text (null: the text already in its buffer);
  // the tree is built anew.
  int RunParser(XML_ParserStruct* parser, const char* text, int length, CStrBuf* error, bool entities);
  // Parse's runs over text in encoding (null: its own) with a parser of the
  // lease; entities: with the HTML entity declarations.
  int ParseText(void* parserLease, const char* encoding, const char* text, int length, CStrBuf* error,
                bool entities);
  // Parse's run over a document (with the HTML entities when asked for).
  int ParseDocument(void* parserLease, const char* encoding, const char* text, int length, CStrBuf* error);
  // After a failed parse with recover: reads past the faults, or fails.
  int Recover(void* parserLease, const char* encoding, const char* text, int length, CStrBuf* error);
  // Recover's reading past faults at story boundaries (storyNames); the
  // text is the one the last run failed on.
  int Resynchronise(void* parserLease, const char* encoding, const char* text, int length, CStrBuf* error);
  // One run over head (its bytes) then text, on top of the tree: the first
  // reopen.size() start tags of head stand for those open elements.
  int ResumeParser(XML_ParserStruct* parser, const std::string& head, const std::vector<CXmlNode*>& reopen,
                   const char* text, int length, bool entities);
  // Sets up parser for a run of state; entities: with the HTML entities.
  void StartRun(XML_ParserStruct* parser, XmlParseState& state, bool entities);
  // Records the fault of a failed run.
  void NoteFault(XML_ParserStruct* parser, XmlParseState& state);
  // Destroys the tree (see CXmlNode::DestroyArenaTree for one in the arena).
  void DropRoot();

  int includeDepth_ = 0;
  int lastError_ = 0;  // expat's error code of the last run (XML_Error)
  // Of the last failed run: a limit (or memory) stopped it, not a fault of
  // the document; the open elements at the fault (0: none, the root closed
  // or never opened), the deepest of them, the fault's line and text.
  bool refused_ = false;
  int faultDepth_ = 0;
  CXmlNode* faultNode_ = nullptr;
  long faultLine_ = 0;
  CStrBuf faultText_;
  long faultIndex_ = 0;   // byte index of the fault in the run's input
  long rootIndex_ = -1;   // byte index of the root's start tag in the last full run
  int64_t textRoom_ = 0;  // what the limits still allow after the last run
  int64_t nodeRoom_ = 0;
  CXmlArena arena_;  // the tree's memory when useArena is set; outlives root
};

}  // namespace vireloft
