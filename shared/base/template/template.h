#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CLogFile;
class CTemplate;
class CStringList;
class CXmlNode;

// Answers tokens while a template renders. A handler belongs to its owner and
// outlives every template that refers to it.
class CTemplateHandler {
 public:
  virtual ~CTemplateHandler() = default;
  // Non-zero when the handler wrote the token; zero passes it on.
  virtual int HandleToken(CTemplate* tmpl, int index, const char* token, CStrBuf* output);
};

// One item of an inline-data block: a cid name and its bytes.
struct InlineItem {
  struct FreeDeleter {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, FreeDeleter> name;  // malloc'ed C string
  std::unique_ptr<CStrBuf> data;

  const char* Name() const { return name ? name.get() : ""; }
};
using InlineItemList = std::vector<std::unique_ptr<InlineItem>>;

// The texts of a compiled template, index 0 .. n-1; owned.
using TemplateLiteralList = std::vector<std::unique_ptr<CStrBuf>>;
// Handlers in call order; not owned.
using TemplateHandlerList = std::vector<CTemplateHandler*>;

// Template logging goes through a writer the service layer installs at
// start-up (the log lives above this library); without one nothing is logged.
using TemplateLogWriter = void (*)(CLogFile* log, int type, int level, const char* text);
void SetTemplateLogWriter(TemplateLogWriter writer);
TemplateLogWriter GetTemplateLogWriter();

// A text with tags "<?TOKEN?>", compiled once into literal i / token i pairs
// and rendered any number of times. Used on one thread at a time; copies for
// other threads are made with CopyFrom.
class CTemplate {
 public:
  // Include nesting stops at this depth (and at any cycle), with a comment
  // in the output in place of the include.
  static constexpr int kMaxIncludeDepth = 16;

  explicit CTemplate(bool customisable = false);
  CTemplate(const CTemplate&) = delete;
  CTemplate& operator=(const CTemplate&) = delete;
  virtual ~CTemplate();

  // The application's handler, appended to every template LoadFile loads.
  static void SetApplicationHandler(CTemplateHandler* handler);
  static CTemplateHandler* GetApplicationHandler();

  int LoadFile(const char* path, CLogFile* log);
  int LoadBuffer(const CStrBuf* text, CLogFile* log, const char* name);
  int LoadAndCompile();
  int Compile(const CStrBuf* text, int nested);
  int ReloadIfChanged();
  // Switches the preference for the "my" copy; a change makes the next
  // ReloadIfChanged load the template again.
  void SetCustomisable(bool on);
  int NeedsReload();
  void CopyFrom(const CTemplate& other);
  void Clear();

  void Render(CStrBuf* output);
  void WriteLiteral(int index, CStrBuf* output);
  const char* GetTokenText(int index) const;
  void RenderToken(int index, CStrBuf* output);
  int CallHandlers(int index, CStrBuf* output);
  void AddHandler(CTemplateHandler* handler);

  const char* GetTokenOptionText(int index) const;
  std::unique_ptr<CStringList> GetTokenOptions(int index, int required, CStrBuf* output) const;
  const char* FindToken(int length, const char* prefix, int* index) const;

  void AddInlineItem(const char* name, std::unique_ptr<CStrBuf>& buffer);
  virtual void ClearInlineItems();
  virtual void FlushInlineItems(CStrBuf* output);
  static int ReadInlineData(CStrBuf* text, InlineItemList* items, bool decode);
  static int WriteInlineDataBlock(const InlineItemList& items, CStrBuf* output);
  static int WriteInlineFiles(CStrBuf* text, const char* folder);

  size_t MemoryUsage() const;

  // For a token "QVT_XML_<child>" or "QVT_XML_ATT_<attribute>": writes that
  // child's text or attribute value of node (nothing without a node) and
  // answers 1; 0 for any other token.
  int RenderXmlNodeToken(int index, CXmlNode* node, CStrBuf* output);

  int GetLiteralCount() const { return int(literals_.size()); }
  int GetTokenCount() const { return int(tokens_.size()); }
  const CStrBuf* GetLiteral(int index) const;
  const InlineItemList& GetInlineItems() const { return inlineItems_; }
  const std::string& GetPath() const { return path_; }
  const std::string& GetOverridePath() const { return overridePath_; }
  bool IsLoadedFromOverride() const { return loadedFromOverride_; }
  int64_t GetLoadTime() const { return loadTime_; }

 private:
  void SetOverridePath();
  std::string TemplateFolder() const;
  void CompileInclude(const char* token, std::unique_ptr<CStrBuf> following);
  void AddLiteral(std::unique_ptr<CStrBuf> literal);
  void AddToken(const char* text, int length);
  void EmptyTexts();
  // Warns once per token that stands in an unquoted attribute value of
  // text, naming the source and the line.
  void WarnUnquotedAttributes(const CStrBuf& text, const std::string& source) const;

  std::string path_;
  std::string overridePath_;
  bool customisable_ = false;
  bool loadedFromOverride_ = false;
  int64_t loadTime_ = 0;
  TemplateLiteralList literals_;
  TemplateLiteralList tokens_;
  TemplateHandlerList handlers_;
  InlineItemList inlineItems_;
  CLogFile* log_ = nullptr;  // not owned; set only while LoadFile or LoadBuffer runs
  // Resolved paths of the includes being compiled, outermost first.
  std::vector<std::string> includeStack_;
};

// A token that stands in an unquoted attribute value of an HTML tag
// ("alt=<?QVT_TITLE?>"), or where an attribute name goes ("<div
// <?QVT_TITLE?>>", inName): a value holding a blank, "=" or ">" would start
// attributes of its own there. Tokens that write attributes
// (QVT_GUIDPERMALINK) belong where a name goes and are not reported.
// line counts from 1.
struct UnquotedAttributeToken {
  int line = 0;
  std::string token;
  bool inName = false;
};
// Every such token of the text, in order. Tokens are read as opaque units
// wherever they stand; comments and the bodies of script and style
// elements are skipped.
std::vector<UnquotedAttributeToken> FindUnquotedAttributeTokens(const char* text, int length);

// The options of a token: the text after its first "[" split at "," and "]"
// outside double quotes, quotes removed, empty options dropped. Null when the
// text has no "[".
std::unique_ptr<CStringList> SplitTokenOptions(const char* token);

// Writes one table row from node by the column specs: "_" the node's text,
// "_name" a child's text, "#" the row number, "@name" or "@name[format]" an
// attribute (formats datetime, date, time, size, html[n], esc, cleanesc and
// a length n); anything else is written as it stands. Bytes of strip (may be
// null) are removed from plain texts and values. Answers 1.
int FormatXmlRow(long row, const CStringList* specs, CXmlNode* node, CStrBuf* output, const char* strip);

}  // namespace vireloft
