/*
 * Splits template text at its token markers into two parallel lists, literals_ and tokens_, and
 * renders by writing literal i followed by the result of token i. LoadFile and ReloadIfChanged go
 * through LoadAndCompile to Compile, which calls CompileInclude for include tokens and is called
 * back by it for the included text. Blank filler tokens keep the two lists in step where literals
 * would otherwise meet. While rendering, handlers get the first chance at a token; inline files
 * are gathered as items and written as one block with the last literal.
 */
#include "shared/base/template/template.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/time/date.h"
#include "shared/platform/env/env.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

constexpr char kIncludeToken[] = "QVT_TMPL_INCLUDE";
// Kept by hand: it must equal the token text's length, because comparisons read exactly this many
// characters and the inline file's name is taken from right behind them.
constexpr int kIncludeTokenLength = 16;
constexpr char kInlineFileToken[] = "QVT_INLINE_FILE";
constexpr int kInlineFileTokenLength = 15;

// Shared by the templates of the whole process. The handler is held as a plain pointer, and
// templates that were loaded with it keep that pointer when another one is set here.
std::atomic<TemplateLogWriter> g_logWriter{nullptr};
std::atomic<CTemplateHandler*> g_applicationHandler{nullptr};

void Log(CLogFile* log, int type, int level, const std::string& text) {
  // Loaded once, so the null test and the call use the same writer even if another thread replaces
  // it in between.
  TemplateLogWriter writer = g_logWriter.load();
  if (log != nullptr && writer != nullptr) writer(log, type, level, text.c_str());
}

// Points a template's log at the caller's for one call.
class LogScope {
 public:
  LogScope(CLogFile*& slot, CLogFile* log) : slot_(slot) { slot_ = log; }
  // Resets to null, not to the earlier value, so two scopes must not nest on the same template:
  // the inner one would end the outer one's logging.
  ~LogScope() { slot_ = nullptr; }
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  CLogFile*& slot_;
};

bool StartsWith(const char* p, const char* end, const char* prefix) {
  const size_t n = std::strlen(prefix);
  // The length test comes first, since the text is bounded by end and need not be terminated
  // there.
  return size_t(end - p) >= n && std::memcmp(p, prefix, n) == 0;
}

bool StartsWithNoCase(const char* p, const char* end, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return size_t(end - p) >= n && ::strncasecmp(p, prefix, n) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The path without a leading "./" and then without a leading ".\".
std::string WithoutDotPrefix(const std::string& path) {
  // Each prefix is removed at most once and in this order: ".\./x" becomes "./x", while "./.\x"
  // becomes "x".
  std::string s = path;
  if (s.compare(0, 2, "./") == 0) s.erase(0, 2);
  if (s.compare(0, 2, ".\\") == 0) s.erase(0, 2);
  return s;
}

// The file's real path (links and dot segments resolved), or "" when it
// does not exist.
std::string RealPathOf(const std::string& path) {
  std::string resolved;
  // Callers take the empty result as "unknown": such a path is not looked up among the open
  // includes.
  if (platform::Env::Current()->RealPath(DiskPath(path.c_str()).c_str(), &resolved) != 0)
    return std::string();
  return resolved;
}

// Whether path lies inside folder ("" meaning the working folder) once both
// are resolved.
bool IsInsideFolder(const std::string& path, const std::string& folder) {
  std::string root = folder.empty() ? std::string(".") : folder;
  return PathHasPrefix(path.c_str(), root.c_str(), int(root.size()));
}

// Tokens whose text is a list of attributes, written where a name goes.
bool IsAttributeListToken(const std::string& token) {
  static const char* const kTokens[] = {"QVT_GUIDPERMALINK"};
  // Options are cut off before comparing, so the token matches with or without a bracketed part.
  std::string name = token;
  const size_t bracket = name.find('[');
  if (bracket != std::string::npos) name.resize(bracket);
  for (const char* known : kTokens)
    if (name == known) return true;
  return false;
}

// Joins the comment's opening, the offending name, the comment's end and the text that followed
// the token, so the rest of the template is still shown after a failed include.
std::unique_ptr<CStrBuf> CommentLiteral(const char* before, const std::string& what,
                                        const CStrBuf* following) {
  auto literal = std::make_unique<CStrBuf>();
  literal->Append(before);
  literal->AppendBytes(int(what.size()), what.data());
  literal->Append(" -->");
  if (following != nullptr) literal->Append(*following);
  return literal;
}

}  // namespace

void InlineItem::FreeDeleter::operator()(char* p) const { std::free(p); }

// Claims nothing; the 0 lets CallHandlers go on to the next handler.
int CTemplateHandler::HandleToken(CTemplate*, int, const char*, CStrBuf*) { return 0; }

// Follows the markup with a small state machine and reports tokens standing where a value lacks
// quotes or where an attribute name belongs. Token X right after href= is reported with inName
// false, X alone after the tag name with inName true, and X inside a quoted value not at all.
std::vector<UnquotedAttributeToken> FindUnquotedAttributeTokens(const char* text, int length) {
  std::vector<UnquotedAttributeToken> found;
  if (text == nullptr || length <= 0) return found;
  const char* p = text;
  const char* end = text + length;
  int line = 1;
  // Moves p to target, counting the line ends passed.
  auto advance = [&](const char* target) {
    // Line numbers depend on moving p through here. The direct moves elsewhere step over '<', '/'
    // and '>' only, which hold no line end.
    for (; p < target; ++p)
      if (*p == '\n') ++line;
  };
  auto find = [&](const char* from, const char* what) {
    const void* at = memmem(from, size_t(end - from), what, std::strlen(what));
    return at != nullptr ? static_cast<const char*>(at) : end;
  };
  // At "<?": past the token, answering its text.
  auto skipToken = [&]() {
    const char* close = find(p + 2, "?>");
    std::string token(p + 2, size_t(close - (p + 2)));
    // A token without its end mark swallows the rest of the text, which ends the scan.
    advance(close == end ? end : close + 2);
    return token;
  };
  enum class State { kText, kTagName, kBeforeName, kName, kAfterName, kBeforeValue, kQuoted, kUnquoted };
  State state = State::kText;
  char quote = 0;
  std::string tagName;
  bool closingTag = false;
  auto endTag = [&]() {
    ++p;
    state = State::kText;
    // Script and style bodies are not markup.
    if (!closingTag && (tagName == "script" || tagName == "style")) {
      // tagName was collected in lower case, so it compares directly with the names, and the
      // closing tag is then searched without regard to case. p stops in front of that tag, which
      // the main loop reads as usual.
      const std::string close = "</" + tagName;
      const char* q = p;
      while (q < end && !StartsWithNoCase(q, end, close.c_str())) ++q;
      advance(q);
    }
  };
  while (p < end) {
    const char c = *p;
    // Tested ahead of the state switch because a token may hold quotes or '>' that must not be
    // read as markup.
    if (StartsWith(p, end, "<?")) {
      // Taken before skipping, so that a token spanning several lines is reported at its first.
      const int at = line;
      const bool unquoted = state == State::kBeforeValue || state == State::kUnquoted;
      std::string token = skipToken();
      if (unquoted) {
        found.push_back({at, std::move(token), false});
        // The value goes on after the token, so a second token directly behind it is reported too.
        // In text, a tag name, an attribute name or a quoted value the state stays as it was and
        // nothing is reported.
        state = State::kUnquoted;
      } else if (state == State::kBeforeName || state == State::kAfterName) {
        if (!IsAttributeListToken(token)) found.push_back({at, std::move(token), true});
        state = State::kBeforeName;
      }
      continue;
    }
    switch (state) {
      case State::kText:
        // Comments are skipped whole, including tokens inside them.
        if (StartsWith(p, end, "<!--")) {
          const char* close = find(p + 4, "-->");
          advance(close == end ? end : close + 3);
          continue;
        }
        // A '<' followed by anything but a letter or '/' stays text, as in "a < b" or a doctype.
        if (c == '<' && p + 1 < end && (std::isalpha(static_cast<unsigned char>(p[1])) || p[1] == '/')) {
          closingTag = p[1] == '/';
          tagName.clear();
          state = State::kTagName;
          p += closingTag ? 2 : 1;
          continue;
        }
        break;
      case State::kTagName:
        if (IsBlank(c) || c == '/') {
          state = State::kBeforeName;
        } else if (c == '>') {
          endTag();
          continue;
        } else {
          tagName += char(std::tolower(static_cast<unsigned char>(c)));
        }
        break;
      case State::kBeforeName:
        if (c == '>') {
          endTag();
          continue;
        }
        if (!IsBlank(c) && c != '/') state = State::kName;
        break;
      case State::kName:
        if (c == '=') {
          state = State::kBeforeValue;
        } else if (IsBlank(c)) {
          state = State::kAfterName;
        } else if (c == '>') {
          endTag();
          continue;
        } else if (c == '/') {
          state = State::kBeforeName;
        }
        break;
      case State::kAfterName:
        // Blanks may stand between name and '='; another character begins a new attribute, the
        // last one having had no value.
        if (c == '=') {
          state = State::kBeforeValue;
        } else if (c == '>') {
          endTag();
          continue;
        } else if (!IsBlank(c)) {
          state = c == '/' ? State::kBeforeName : State::kName;
        }
        break;
      case State::kBeforeValue:
        if (c == '"' || c == '\'') {
          quote = c;
          state = State::kQuoted;
        } else if (c == '>') {
          endTag();
          continue;
        } else if (!IsBlank(c)) {
          // Blanks after '=' are passed over first, so a quote behind them still opens a quoted
          // value.
          state = State::kUnquoted;
        }
        break;
      case State::kQuoted:
        if (c == quote) state = State::kBeforeName;
        break;
      case State::kUnquoted:
        if (IsBlank(c)) {
          state = State::kBeforeName;
        } else if (c == '>') {
          endTag();
          continue;
        }
        break;
    }
    // Reached by the branches that did not move p themselves; those use continue, or a character
    // would be skipped.
    advance(p + 1);
  }
  return found;
}

void SetTemplateLogWriter(TemplateLogWriter writer) { g_logWriter.store(writer); }

TemplateLogWriter GetTemplateLogWriter() { return g_logWriter.load(); }

CTemplate::CTemplate(bool customisable) : customisable_(customisable) {}

CTemplate::~CTemplate() = default;

void CTemplate::SetApplicationHandler(CTemplateHandler* handler) { g_applicationHandler.store(handler); }

CTemplateHandler* CTemplate::GetApplicationHandler() { return g_applicationHandler.load(); }

// ---- Loading ----

void CTemplate::SetOverridePath() {
  // The override of "./webui/a.html" is "mywebui/a.html". Paths that do not begin with "webui", in
  // whatever case, have none.
  overridePath_.clear();
  if (!customisable_) return;
  std::string s = WithoutDotPrefix(path_);
  if (s.size() >= 5 && ::strncasecmp(s.c_str(), "webui", 5) == 0) overridePath_ = "my" + s;
}

void CTemplate::SetCustomisable(bool on) {
  if (customisable_ == on) return;
  customisable_ = on;
  SetOverridePath();
  // Zero stands for "not loaded" and makes the next ReloadIfChanged load again, since the switch
  // may change which file applies.
  loadTime_ = 0;
}

int CTemplate::LoadFile(const char* path, CLogFile* log) {
  if (path == nullptr || *path == '\0') return 0;
  // Warnings go to the log of this call only: a reload later may outlive it.
  LogScope scope(log_, log);
  path_ = path;
  SetOverridePath();
  if (!LoadAndCompile()) {
    Log(log, kLogError, kLogGeneral, "Couldn't load template '" + path_ + "'");
    return 0;
  }
  CTemplateHandler* app = g_applicationHandler.load();
  // Loading the same object repeatedly must not add the handler twice, or it would be asked twice
  // for tokens it declines.
  if (app != nullptr && std::find(handlers_.begin(), handlers_.end(), app) == handlers_.end()) {
    handlers_.push_back(app);
  }
  return 1;
}

int CTemplate::LoadBuffer(const CStrBuf* text, CLogFile* log, const char* name) {
  // Clear also drops the handlers, so a buffer template needs them added after this call; the
  // application handler is not added here as it is in LoadFile.
  Clear();
  if (text == nullptr || text->length <= 0) {
    if (log != nullptr && name != nullptr && *name != '\0') {
      Log(log, kLogWarning, kLogVerbose, std::string("Couldn't load template '") + name + "' from buffer");
    }
    Clear();
    return 0;
  }
  // An empty path marks a buffer template: reload checks answer 0, includes are refused and inline
  // files are looked up from the working folder.
  path_.clear();
  loadTime_ = 0;
  LogScope scope(log_, log);
  if (name != nullptr && *name != '\0') WarnUnquotedAttributes(*text, name);
  if (!Compile(text, 0)) {
    Log(log, kLogWarning, kLogVerbose, std::string("Couldn't load buffer template '") + text->c_str() + "'");
    return 0;
  }
  return 1;
}

int CTemplate::LoadAndCompile() {
  // The old texts go before the file is read, so after a failed load the template renders nothing.
  EmptyTexts();
  if (path_.empty()) return 0;
  // Remembered because reload checks compare it with whether the override exists now, and Compile
  // uses it to find the real path of the file in use.
  loadedFromOverride_ = customisable_ && !overridePath_.empty() && FileExists(overridePath_.c_str());
  const std::string& file = loadedFromOverride_ ? overridePath_ : path_;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(file.c_str(), nullptr, nullptr, "rb");
  if (!text || text->length <= 0) return 0;
  WarnUnquotedAttributes(*text, file);
  if (!Compile(text.get(), 0)) return 0;
  // The clock itself: the thread's cached time may be older than the file
  // just read, which would ask for a reload at once.
  loadTime_ = platform::WallClockNow();
  return 1;
}

int CTemplate::ReloadIfChanged() {
  if (path_.empty()) return 0;
  if (customisable_) {
    if (overridePath_.empty()) SetOverridePath();
    if (!overridePath_.empty()) {
      bool overrideExists = FileExists(overridePath_.c_str());
      // Four cases force a reload: nothing loaded yet, a newer override, an override that has
      // appeared, and one that has vanished. Zeroing the time carries the decision past the test
      // of the base file below.
      if (loadTime_ == 0 || (overrideExists && GetFileModifiedTime(overridePath_.c_str()) > loadTime_) ||
          (!loadedFromOverride_ && overrideExists) || (loadedFromOverride_ && !overrideExists)) {
        loadTime_ = 0;
      }
    }
  }
  // The base file's time counts even while the override is in use, so touching it reloads the
  // template too.
  if (loadTime_ != 0 && GetFileModifiedTime(path_.c_str()) <= loadTime_) return 0;
  return LoadAndCompile();
}

// Answers without loading or changing anything.
int CTemplate::NeedsReload() {
  if (customisable_ && !overridePath_.empty()) {
    bool overrideExists = FileExists(overridePath_.c_str());
    if (loadTime_ == 0 || (overrideExists && GetFileModifiedTime(overridePath_.c_str()) > loadTime_) ||
        (loadedFromOverride_ && !overrideExists)) {
      return 1;
    }
  }
  if (path_.empty()) return 0;
  if (loadTime_ != 0 && GetFileModifiedTime(path_.c_str()) <= loadTime_) return 0;
  return 1;
}

void CTemplate::CopyFrom(const CTemplate& other) {
  // Copying onto itself would empty the source before it is read.
  if (&other == this) return;
  path_ = other.path_;
  overridePath_ = other.overridePath_;
  customisable_ = other.customisable_;
  loadedFromOverride_ = other.loadedFromOverride_;
  loadTime_ = other.loadTime_;
  EmptyTexts();
  for (const auto& s : other.literals_) literals_.push_back(std::make_unique<CStrBuf>(*s));
  for (const auto& s : other.tokens_) tokens_.push_back(std::make_unique<CStrBuf>(*s));
  // Handlers and inline items are added to those already here, while the texts were replaced.
  // Handlers are shared as pointers; literals, tokens and items are copied.
  handlers_.insert(handlers_.end(), other.handlers_.begin(), other.handlers_.end());
  for (const auto& item : other.inlineItems_) {
    auto copy = std::make_unique<InlineItem>();
    copy->name.reset(::strdup(item->Name()));
    copy->data = std::make_unique<CStrBuf>(item->data ? *item->data : CStrBuf());
    inlineItems_.push_back(std::move(copy));
  }
}

// Keeps the customisable setting, which belongs to the object rather than to the loaded text.
void CTemplate::Clear() {
  EmptyTexts();
  inlineItems_.clear();
  handlers_.clear();
  path_.clear();
  overridePath_.clear();
  loadedFromOverride_ = false;
  loadTime_ = 0;
}

void CTemplate::EmptyTexts() {
  // Both lists are emptied together, because an index refers to the same place in each.
  literals_.clear();
  tokens_.clear();
}

// ---- Compiling ----

// The template's folder with a trailing separator; "" when the path has none.
std::string CTemplate::TemplateFolder() const {
  // Either kind of slash counts. For "webui/sub/a.html" the cut leaves "webui/sub", to which the
  // separator is added again.
  size_t cut = path_.find_last_of("\\/");
  if (cut == std::string::npos) return std::string();
  CStrBuf folder(int(cut), path_.data());
  AddTrailingBackslash(folder);
  return std::string(folder.c_str(), size_t(folder.length));
}

void CTemplate::WarnUnquotedAttributes(const CStrBuf& text, const std::string& source) const {
  // log_ is set while a LogScope lives, so a reload after LoadFile finds it null and saves the
  // scan.
  if (log_ == nullptr) return;
  for (const UnquotedAttributeToken& found : FindUnquotedAttributeTokens(text.data, text.length)) {
    Log(log_, kLogWarning, kLogGeneral,
        "Template '" + source + "' line " + std::to_string(found.line) + ": <?" + found.token +
            (found.inName ? "?> stands where an attribute name goes; put it in a quoted attribute value"
                          : "?> stands in an unquoted attribute value; put the value in quotes"));
  }
}

void CTemplate::AddLiteral(std::unique_ptr<CStrBuf> literal) { literals_.push_back(std::move(literal)); }

void CTemplate::AddToken(const char* text, int length) {
  tokens_.push_back(std::make_unique<CStrBuf>(length, text));
}

// Builds the alternating lists: "a", token X, "b" gives literals "a", "b" and tokens "X", " ".
// nested is non-zero for included text, which continues the lists of the including template.
int CTemplate::Compile(const CStrBuf* text, int nested) {
  if (text == nullptr || text->length <= 0) return 0;
  if (!nested) {
    includeStack_.clear();
    std::string self = RealPathOf(loadedFromOverride_ ? overridePath_ : path_);
    // With the template itself at the bottom of the stack, an include that leads back to it is
    // found as a cycle.
    if (!path_.empty() && !self.empty()) includeStack_.push_back(self);
  }
  const char* p = text->data;
  const char* end = p + text->length;

  // The pieces between "<?" markers; an empty last piece is dropped.
  const char* open = static_cast<const char*>(memmem(p, size_t(end - p), "<?", 2));
  const char* pieceEnd = open != nullptr ? open : end;
  if (nested && !literals_.empty()) {
    // No token lies between the text before an include and the start of the included file, so both
    // share one literal. With "a" before the include, a file of "b", token X, "c", and "d" after
    // it, the literals become "ab", "c", "d" and the tokens X, " ", " ".
    literals_.back()->AppendBytes(int(pieceEnd - p), p);
  } else {
    AddLiteral(std::make_unique<CStrBuf>(int(pieceEnd - p), p));
  }
  while (open != nullptr) {
    const char* piece = open + 2;
    open = static_cast<const char*>(memmem(piece, size_t(end - piece), "<?", 2));
    pieceEnd = open != nullptr ? open : end;
    if (piece == end) break;  // empty last piece
    // The search ends at the next opening mark, so a token that is not closed cannot take the end
    // mark of a later one.
    const char* close = static_cast<const char*>(memmem(piece, size_t(pieceEnd - piece), "?>", 2));
    const char* tokenEnd = close != nullptr ? close : pieceEnd;
    std::unique_ptr<CStrBuf> following;
    if (close != nullptr) following = std::make_unique<CStrBuf>(int(pieceEnd - (close + 2)), close + 2);
    int tokenLength = int(tokenEnd - piece);
    if (tokenLength >= kIncludeTokenLength && ::strncasecmp(piece, kIncludeToken, kIncludeTokenLength) == 0) {
      std::string token(piece, size_t(tokenLength));
      CompileInclude(token.c_str(), std::move(following));
      continue;
    }
    AddToken(piece, tokenLength);
    if (following) AddLiteral(std::move(following));
  }
  // Gives the last literal its partner. In a nested run it also separates the included text from
  // what follows the include.
  AddToken(" ", 1);
  return 1;
}

void CTemplate::CompileInclude(const char* token, std::unique_ptr<CStrBuf> following) {
  const char* bracket = std::strchr(token, '[');
  if (bracket == nullptr) {
    if (following) AddLiteral(std::move(following));
    return;
  }
  if (path_.empty()) {
    AddLiteral(CommentLiteral("<!-- Can't include file from buffer template: ", bracket, following.get()));
    return;
  }
  std::string name(bracket + 1);
  // The last ']' ends the name, so a name may itself contain brackets.
  size_t lastClose = name.rfind(']');
  if (lastClose != std::string::npos) name.erase(lastClose);
  // Taken from path_, which stays that of the outermost template, so includes inside included
  // files are also relative to that template's folder.
  std::string folder = TemplateFolder();
  std::string includePath = folder + name;

  // An include stays inside the template's folder tree, and nests neither
  // without end nor in a cycle; each problem shows in the output instead.
  auto fail = [&](const char* comment) {
    // The filler pairs with the literal before the include, so the comment can be added as a
    // literal of its own.
    AddToken(" ", 1);
    AddLiteral(CommentLiteral(comment, includePath, following.get()));
  };
  // Checked before the file system is asked for the file's content, so a name with ".." segments
  // leading out ends as a comment.
  if (!IsInsideFolder(includePath, folder)) {
    fail("<!-- Include outside the template folder: ");
    return;
  }
  std::string file = includePath;
  if (customisable_) {
    // For folder "webui/" and name "head.html" this is "mywebui/head.html". It is used if it
    // exists and lies inside the matching "my" folder, else the plain include stays.
    std::string mine = "my" + WithoutDotPrefix(includePath);
    std::string myFolder = "my" + WithoutDotPrefix(folder);
    if (FileExists(mine.c_str()) && IsInsideFolder(mine, folder.empty() ? std::string() : myFolder))
      file = mine;
  }
  // Comparing real paths catches a cycle even when the file is reached through a link or a
  // different spelling.
  std::string real = RealPathOf(file);
  if (!real.empty() && std::find(includeStack_.begin(), includeStack_.end(), real) != includeStack_.end()) {
    fail("<!-- Include cycle: ");
    return;
  }
  // The stack also holds the template itself, so an include at level n sees n entries and levels
  // up to kMaxIncludeDepth pass.
  if (int(includeStack_.size()) > kMaxIncludeDepth) {
    fail("<!-- Include nested too deeply: ");
    return;
  }
  std::unique_ptr<CStrBuf> text = ReadWholeFile(file.c_str(), nullptr, nullptr, "rb");
  if (!text || text->length <= 0) {
    fail("<!-- Couldn't open file: ");
    return;
  }
  WarnUnquotedAttributes(*text, file);
  // Pushed for the nested compile only: the stack lists the files being compiled right now, so the
  // same file may be included several times side by side.
  includeStack_.push_back(real);
  Compile(text.get(), 1);
  includeStack_.pop_back();
  if (following) AddLiteral(std::move(following));
}

// ---- Rendering ----

void CTemplate::Render(CStrBuf* output) {
  // Driven by the literals; a token index past the end reads as an empty text.
  for (int i = 0; i < int(literals_.size()); ++i) {
    WriteLiteral(i, output);
    RenderToken(i, output);
  }
}

void CTemplate::WriteLiteral(int index, CStrBuf* output) {
  // The first literal drops items left from an earlier run and the last one writes those gathered
  // since. Callers that render piece by piece must therefore go from index 0 to the end in order.
  if (index == 0) ClearInlineItems();
  if (index >= 0 && index < int(literals_.size())) output->Append(*literals_[size_t(index)]);
  if (index == int(literals_.size()) - 1) FlushInlineItems(output);
}

const CStrBuf* CTemplate::GetLiteral(int index) const {
  return index >= 0 && index < int(literals_.size()) ? literals_[size_t(index)].get() : nullptr;
}

const char* CTemplate::GetTokenText(int index) const {
  if (index < 0 || index >= int(tokens_.size())) return "";
  return tokens_[size_t(index)]->c_str();
}

int CTemplate::CallHandlers(int index, CStrBuf* output) {
  const char* token = GetTokenText(index);
  // Asked in the order they were added; the first non-zero answer ends the search, so earlier
  // handlers take precedence.
  for (CTemplateHandler* handler : handlers_) {
    if (handler != nullptr && handler->HandleToken(this, index, token, output) != 0) return 1;
  }
  return 0;
}

void CTemplate::AddHandler(CTemplateHandler* handler) {
  if (handler != nullptr) handlers_.push_back(handler);
}

void CTemplate::RenderToken(int index, CStrBuf* output) {
  // Comes first, so a handler can also replace the built-in treatment of inline files.
  if (CallHandlers(index, output)) return;
  const char* token = GetTokenText(index);
  if (std::strncmp(token, kInlineFileToken, kInlineFileTokenLength) == 0) {
    // The name is whatever directly follows the token word: "QVT_INLINE_FILElogo.gif" gives
    // "logo.gif". The token leaves no text in place, as the content goes into the block at the
    // end.
    const char* name = token + kInlineFileTokenLength;
    CStrBuf path;
    std::string folder = TemplateFolder();
    path.Append(folder.c_str());
    path.Append(name);
    CollapseDotSegments(path);
    // Confined like includes: the template's folder tree, or the working
    // folder for a template made from a text.
    if (!IsInsideFolder(path.c_str(), folder)) {
      output->Append("<!-- Inline file outside the template folder: ");
      output->Append(name);
      output->Append(" -->");
      return;
    }
    std::unique_ptr<CStrBuf> data = ReadWholeFile(path.c_str(), nullptr, nullptr, "rb");
    // An unreadable file still becomes an item, with empty data, so its name appears in the block.
    if (!data) data = std::make_unique<CStrBuf>();
    AddInlineItem(name, data);
    return;
  }
  output->Append("<!-- Unknown token: '");
  output->Append(token);
  output->Append("' -->");
}

const char* CTemplate::GetTokenOptionText(int index) const {
  const char* bracket = std::strchr(GetTokenText(index), '[');
  // The closing bracket is part of the result: for "X[a]" it is "a]".
  return bracket != nullptr ? bracket + 1 : nullptr;
}

// Searches from *index and stores the position of the hit there, so the caller must add one before
// searching on. Case is ignored, and without a hit *index is unchanged.
const char* CTemplate::FindToken(int length, const char* prefix, int* index) const {
  if (prefix == nullptr || index == nullptr || length < 0) return nullptr;
  for (int i = std::max(*index, 0); i < int(tokens_.size()); ++i) {
    const CStrBuf& token = *tokens_[size_t(i)];
    if (token.length >= length && ::strncasecmp(token.c_str(), prefix, size_t(length)) == 0) {
      *index = i;
      return token.c_str();
    }
  }
  return nullptr;
}

// ---- Inline items ----

void CTemplate::AddInlineItem(const char* name, std::unique_ptr<CStrBuf>& buffer) {
  auto item = std::make_unique<InlineItem>();
  item->name.reset(::strdup(name != nullptr ? name : ""));
  // Takes the content over and leaves the caller's pointer null.
  item->data = buffer ? std::move(buffer) : std::make_unique<CStrBuf>();
  inlineItems_.push_back(std::move(item));
}

void CTemplate::ClearInlineItems() { inlineItems_.clear(); }

void CTemplate::FlushInlineItems(CStrBuf* output) {
  if (!inlineItems_.empty()) WriteInlineDataBlock(inlineItems_, output);
  // Emptied after writing, so a second flush does not repeat the block.
  inlineItems_.clear();
}

// An estimate from below: text capacities and name lengths count, the storage of the lists and the
// small objects in them does not.
size_t CTemplate::MemoryUsage() const {
  size_t total = sizeof(*this) + path_.capacity() + overridePath_.capacity();
  for (const auto& s : literals_) total += size_t(s->capacity);
  for (const auto& s : tokens_) total += size_t(s->capacity);
  for (const auto& item : inlineItems_) {
    total += (item->data ? size_t(item->data->capacity) : 0) + std::strlen(item->Name());
  }
  return total;
}

}  // namespace vireloft
