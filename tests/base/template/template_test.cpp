/*
 * Checks the template compiler and renderer from text to output. Loading cuts a text into literals
 * and tokens, where literal i is followed by token i and a final " " token pairs with the last
 * literal; rendering writes the literals and offers the tokens to the handlers in turn. Around
 * that core the tests cover includes and their limits, token options, warnings about tokens in
 * unsafe attribute positions, inline data blocks, and reloading when files change. Several tests
 * set a process-wide log writer or application handler that refers to local objects, and unset it
 * again once it has served.
 */
#include "shared/base/template/template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/io/files.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Ends in a slash, so file names are appended directly, also in the expected include comments.
const std::string kFixtures = std::string(VIRELOFT_FIXTURES) + "/template/";

// Copies the literals out for comparison as a whole; reading through c_str means a literal is seen
// only up to its first zero byte.
std::vector<std::string> Literals(const CTemplate& t) {
  std::vector<std::string> out;
  for (int i = 0; i < t.GetLiteralCount(); ++i) out.emplace_back(t.GetLiteral(i)->c_str());
  return out;
}

std::vector<std::string> Tokens(const CTemplate& t) {
  std::vector<std::string> out;
  for (int i = 0; i < t.GetTokenCount(); ++i) out.emplace_back(t.GetTokenText(i));
  return out;
}

// Writes "[TOKEN]" for every QVT_ token and nothing for the placeholder.
class BracketHandler : public CTemplateHandler {
 public:
  int HandleToken(CTemplate*, int, const char* token, CStrBuf* output) override {
    // Returning 1 without writing marks the token as handled; otherwise the renderer would put an
    // "Unknown token" comment at the end of the output.
    if (std::string(token) == " ") return 1;
    if (std::string(token).rfind("QVT_", 0) != 0) return 0;
    output->AppendFormat("[%s]", token);
    return 1;
  }
};

// Takes only the placeholder, writing nothing.
class PlaceholderHandler : public CTemplateHandler {
 public:
  int HandleToken(CTemplate*, int, const char* token, CStrBuf*) override { return std::string(token) == " "; }
};

// Renders into a fresh buffer, so each call returns only its own output.
std::string Render(CTemplate& t) {
  CStrBuf out;
  t.Render(&out);
  return out.c_str();
}

// One text with the pieces it must compile to; the two lists can differ in length where the text
// upsets the pairing.
struct CompileCase {
  const char* name;
  const char* text;
  std::vector<std::string> literals;
  std::vector<std::string> tokens;
};

// "A<?X?>B" gives literals A and B with tokens X and the closing " ". In "A<?X<?Y?>B" the unclosed
// X still becomes a token but brings no literal, so three tokens face two literals. An include in
// a buffer is refused with a comment joined to the following text, and one without a bracket
// vanishes. The include name matches in either case, but the shorter QVT_TMPL_INCLUD is an
// ordinary token.
TEST(TemplateCompile, BufferTable) {
  const std::vector<CompileCase> cases = {
      {"one tag", "A<?X?>B", {"A", "B"}, {"X", " "}},
      {"tag at both ends", "<?X?>", {"", ""}, {"X", " "}},
      {"unclosed tag shifts pairing", "A<?X<?Y?>B", {"A", "B"}, {"X", "Y", " "}},
      {"no tags", "A?>B", {"A?>B"}, {" "}},
      {"open marker at end", "A<?", {"A"}, {" "}},
      {"options kept in token", "<?QVT_X[a, b]?>.", {"", "."}, {"QVT_X[a, b]", " "}},
      {"include from buffer",
       "A<?QVT_TMPL_INCLUDE[f.txt]?>B",
       {"A", "<!-- Can't include file from buffer template: [f.txt] -->B"},
       {" "}},
      {"include without bracket dropped", "A<?qvt_tmpl_include?>B", {"A", "B"}, {" "}},
      {"short include-like token", "A<?QVT_TMPL_INCLUD?>B", {"A", "B"}, {"QVT_TMPL_INCLUD", " "}},
  };
  for (const auto& c : cases) {
    CTemplate t;
    CStrBuf text(c.text);
    ASSERT_EQ(t.LoadBuffer(&text, nullptr, "t"), 1) << c.name;
    EXPECT_EQ(Literals(t), c.literals) << c.name;
    EXPECT_EQ(Tokens(t), c.tokens) << c.name;
  }
}

TEST(TemplateCompile, EmptyTextFailsAndLogs) {
  std::vector<std::string> lines;
  // The log writer lambda captures nothing, so it reaches the local vector through this static
  // pointer, which must be set before the first message.
  static std::vector<std::string>* sink = nullptr;
  sink = &lines;
  SetTemplateLogWriter([](CLogFile*, int type, int level, const char* text) {
    sink->push_back(std::to_string(type) + "/" + std::to_string(level) + " " + text);
  });
  auto* log = reinterpret_cast<CLogFile*>(&lines);  // any non-null log
  CTemplate t;
  CStrBuf empty;
  EXPECT_EQ(t.LoadBuffer(&empty, log, "news"), 0);
  EXPECT_EQ(t.GetLiteralCount(), 0);
  // The same object is used again after the failed buffer load; this failure is logged with
  // another type and level, "1/2" instead of "2/3".
  EXPECT_EQ(t.LoadFile((kFixtures + "missing.tmpl").c_str(), log), 0);
  // Unset before the assertions, so that an early return cannot leave a writer that points at a
  // dead vector.
  SetTemplateLogWriter(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2/3 Couldn't load template 'news' from buffer");
  EXPECT_EQ(lines[1], "1/2 Couldn't load template '" + kFixtures + "missing.tmpl'");
  EXPECT_EQ(Render(t), "");
}

// Tokens in unquoted attribute values are found with their line; quoted
// values, attribute-list tokens, text, comments and script bodies are not.
TEST(TemplateUnquotedAttributes, FoundWhereAValueIsUnquoted) {
  struct Case {
    const char* text;
    std::vector<std::pair<int, std::string>> found;
  };
  const Case cases[] = {
      {"<img alt=<?QVT_TITLE?>>", {{1, "QVT_TITLE"}}},
      {"<img src=\"x\"\n alt=<?QVT_TITLE?> title=t>", {{2, "QVT_TITLE"}}},
      {"<a href=/go?u=<?QVT_LINK?>>x</a>", {{1, "QVT_LINK"}}},  // inside an unquoted value
      {"<a href = <?QVT_LINK?>>x</a>", {{1, "QVT_LINK"}}},
      {"<a\nhref=<?QVT_LINK?> title=<?QVT_TITLE[\"a b\"]?>>", {{2, "QVT_LINK"}, {2, "QVT_TITLE[\"a b\"]"}}},
      {"<a\n\nhref=<?QVT_X\n?>\ntitle=<?QVT_Y?>>", {{3, "QVT_X\n"}, {5, "QVT_Y"}}},
      {"<img alt=\"<?QVT_TITLE?>\">", {}},
      {"<img alt='<?QVT_TITLE?>'>", {}},
      {"<img alt=\"<?QVT_T[\"q\"]?> x\" src=<?QVT_S?>>", {{1, "QVT_S"}}},  // a quote inside a token
      {"<guid <?QVT_GUIDPERMALINK?>><?QVT_GUID?></guid>", {}},
      {"<p>a=<?QVT_TITLE?></p>", {}},
      {"title=<?QVT_TITLE?>", {}},
      {"<!-- <a href=<?QVT_LINK?>> -->", {}},
      {"<script>if (a<b) x=<?QVT_X?>;</script><i title=<?QVT_Y?>>", {{1, "QVT_Y"}}},
      {"<?xml version=\"1.0\"?><rss><title><?QVT_TITLE?></title></rss>", {}},
      {"<input checked <?QVT_ATTRS?> value=\"<?QVT_V?>\">", {}},
      {"a < b <?QVT_X?> c > d", {}},
      {"<img alt=", {}},
      {"<img alt=<?QVT_OPEN", {{1, "QVT_OPEN"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, std::string>> got;
    // The finder returns both kinds of finding in one list; those in a name position are left out
    // here and checked in the next test.
    for (const UnquotedAttributeToken& found : FindUnquotedAttributeTokens(c.text, int(std::strlen(c.text))))
      if (!found.inName) got.emplace_back(found.line, found.token);
    EXPECT_EQ(got, c.found) << c.text;
  }
  // A null text with length 0 is valid input and gives an empty list.
  EXPECT_TRUE(FindUnquotedAttributeTokens(nullptr, 0).empty());
}

// A token where an attribute name goes writes attributes of its own: found,
// but for the tokens that are meant to write attributes there.
TEST(TemplateUnquotedAttributes, FoundWhereAnAttributeNameGoes) {
  struct Case {
    const char* text;
    std::vector<std::pair<int, std::string>> found;
  };
  // The exemption of QVT_GUIDPERMALINK holds with options as well, while QVT_ATTRS is reported in
  // spite of its name. A token directly after a closing quote counts as a name position even
  // without a blank between them.
  const Case cases[] = {
      {"<div <?QVT_TITLE?>>", {{1, "QVT_TITLE"}}},
      {"<input checked <?QVT_ATTRS?> value=\"<?QVT_V?>\">", {{1, "QVT_ATTRS"}}},
      {"<a href=\"x\"<?QVT_TITLE?>>", {{1, "QVT_TITLE"}}},
      {"<a href=x\n <?QVT_TITLE[\"40\"]?> >", {{2, "QVT_TITLE[\"40\"]"}}},
      {"<guid <?QVT_GUIDPERMALINK?>><?QVT_GUID?></guid>", {}},
      {"<guid\n<?QVT_GUIDPERMALINK[\"x\"]?>>", {}},
      {"<p><?QVT_TITLE?></p>", {}},
      {"<div title=\"<?QVT_TITLE?>\">", {}},
      {"<!-- <div <?QVT_TITLE?>> -->", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, std::string>> got;
    // Keeps only name positions, the opposite filter to the test above; QVT_V in the second case
    // is quoted and appears in neither.
    for (const UnquotedAttributeToken& found : FindUnquotedAttributeTokens(c.text, int(std::strlen(c.text))))
      if (found.inName) got.emplace_back(found.line, found.token);
    EXPECT_EQ(got, c.found) << c.text;
  }
}

// The loader warns naming the file (an include's own name) or the buffer's
// name and the line; a buffer without a name and a later reload stay quiet.
TEST(TemplateUnquotedAttributes, TheLoaderWarnsNamingFileAndLine) {
  static std::vector<std::string>* sink = nullptr;
  std::vector<std::string> lines;
  sink = &lines;
  SetTemplateLogWriter([](CLogFile*, int type, int level, const char* text) {
    sink->push_back(std::to_string(type) + "/" + std::to_string(level) + " " + text);
  });
  auto* log = reinterpret_cast<CLogFile*>(&lines);  // any non-null log
  TempDir dir;
  const std::string page = dir.path() + "/page.tmpl";
  WriteText(page, "<html>\n<img src=\"<?QVT_A?>\" alt=<?QVT_TITLE?>>\n<?QVT_TMPL_INCLUDE[part.inc]?>\n");
  WriteText(dir.path() + "/part.inc", "<p>\n<a href=<?QVT_LINK?>>x</a>\n");
  CTemplate fromFile;
  ASSERT_EQ(fromFile.LoadFile(page.c_str(), log), 1);
  CTemplate fromBuffer;
  CStrBuf text("<li>\n\n<a href=<?QVT_LINK?>><?QVT_TITLE?></a>");
  ASSERT_EQ(fromBuffer.LoadBuffer(&text, log, "defaulttemplatestory"), 1);
  CTemplate nameToken;
  CStrBuf nameText("<div <?QVT_TITLE?>>");
  ASSERT_EQ(nameToken.LoadBuffer(&nameText, log, "defaulttemplateheader"), 1);
  CTemplate unnamed;
  // The very text that warned under a name is loaded again with a log but no name, and must add no
  // line.
  ASSERT_EQ(unnamed.LoadBuffer(&text, log, nullptr), 1);
  // The new page holds an unquoted token too, so the reload has something it could warn about; an
  // unchanged count then really shows that it kept quiet.
  WriteText(page, "<img alt=<?QVT_TITLE?>>\n");
  const size_t before = lines.size();
  ASSERT_EQ(fromFile.LoadAndCompile(), 1);  // no log of its own
  SetTemplateLogWriter(nullptr);
  EXPECT_EQ(lines.size(), before);
  const std::string tail = " stands in an unquoted attribute value; put the value in quotes";
  // The order matters: the page's own warning comes before that of its include, then those of the
  // two named buffers as they were loaded. A name position has its own wording.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "2/2 Template '" + page + "' line 2: <?QVT_TITLE?>" + tail,
                       "2/2 Template '" + dir.path() + "/part.inc' line 2: <?QVT_LINK?>" + tail,
                       "2/2 Template 'defaulttemplatestory' line 3: <?QVT_LINK?>" + tail,
                       "2/2 Template 'defaulttemplateheader' line 1: <?QVT_TITLE?> stands where an attribute "
                       "name goes; put it in a quoted attribute value",
                   }));
  // The rendering itself is unchanged by the warning.
  EXPECT_EQ(Tokens(fromBuffer), (std::vector<std::string>{"QVT_LINK", "QVT_TITLE", " "}));
}

// What the project ships (the web administration's templates and the page
// defaults of the descriptor) quotes every attribute that holds a token.
TEST(TemplateUnquotedAttributes, ShippedTemplatesAreQuiet) {
  // The project root is taken to be two levels above the fixtures folder.
  const std::filesystem::path root = std::filesystem::path(VIRELOFT_FIXTURES) / ".." / "..";
  // Counts the templates seen, since a wrong path or extension would otherwise let the test pass
  // without checking anything.
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root / "webui")) {
    if (entry.path().extension() != ".tmpl") continue;
    const std::string text = ReadText(entry.path());
    EXPECT_TRUE(FindUnquotedAttributeTokens(text.data(), int(text.size())).empty()) << entry.path();
    ++checked;
  }
  EXPECT_GT(checked, 0);
  const std::string descriptor = ReadText(root / "cfgml" / "vireloft.cfgml.xml");
  int defaults = 0;
  for (size_t at = 0; (at = descriptor.find("<default>", at)) != std::string::npos;) {
    // 9 is the length of "<default>", so the value starts right behind the tag and the next search
    // begins inside it.
    at += 9;
    const size_t close = descriptor.find("</default>", at);
    ASSERT_NE(close, std::string::npos);
    std::string value = descriptor.substr(at, close - at);
    // Defaults without a template token are not page texts and are neither checked nor counted.
    if (value.find("QVT_") == std::string::npos) continue;
    // The ampersand has to come last: "&amp;lt;" stands for the text "&lt;", but with "&amp;"
    // replaced first the next step would turn it into "<".
    for (const auto& [entity, plain] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
      // Moving on by the length of the replacement keeps a fresh "&" from being read again as part
      // of another entity.
      for (size_t p = 0; (p = value.find(entity, p)) != std::string::npos; p += plain.size())
        value.replace(p, entity.size(), plain);
    }
    EXPECT_TRUE(FindUnquotedAttributeTokens(value.data(), int(value.size())).empty()) << value;
    ++defaults;
  }
  EXPECT_GT(defaults, 0);
}

struct IncludeCase {
  const char* file;
  std::string rendered;
};

// The cycle is noticed when a file is about to be opened inside itself: cycle_a.inc includes
// another file, which asks for cycle_a.inc again, and the comment takes the place of that second
// copy. The text around the refused include is still rendered, as the closing "))y" shows. Refused
// paths appear as they were put together, with "../" left in.
TEST(TemplateCompile, IncludesFromFiles) {
  const std::vector<IncludeCase> cases = {
      {"page.tmpl", "<html><head><nav>[QVT_LINK]</nav></head><body>[QVT_TITLE]</body></html>"},
      {"self.tmpl", "self[<!-- Include cycle: " + kFixtures + "self.tmpl -->]"},
      {"cycle.tmpl", "xa(b(<!-- Include cycle: " + kFixtures + "cycle_a.inc -->))y"},
      {"escape.tmpl",
       "up<html><head><nav>[QVT_LINK]</nav></head><body>[QVT_TITLE]</body></html>"
       "<!-- Include outside the template folder: " +
           kFixtures + "../outside.txt -->end"},
  };
  for (const auto& c : cases) {
    CTemplate t;
    ASSERT_EQ(t.LoadFile((kFixtures + c.file).c_str(), nullptr), 1) << c.file;
    // With files, refused includes keep the pairing whole, so there are as many tokens as
    // literals.
    EXPECT_EQ(t.GetLiteralCount(), t.GetTokenCount()) << c.file;
    BracketHandler h;
    t.AddHandler(&h);
    EXPECT_EQ(Render(t), c.rendered) << c.file;
  }
}

TEST(TemplateCompile, MissingIncludeAddsPlaceholderAndComment) {
  TempDir dir;
  WriteText(dir / "t.tmpl", "A<?QVT_TMPL_INCLUDE[nope.inc]?>B");
  CTemplate t;
  ASSERT_EQ(t.LoadFile((dir / "t.tmpl").c_str(), nullptr), 1);
  // The include leaves a " " token after "A", and the comment opens the next literal, joined with
  // "B". So two literals face two tokens, unlike an include in a buffer, which adds no token.
  EXPECT_EQ(Tokens(t), (std::vector<std::string>{" ", " "}));
  EXPECT_EQ(Literals(t),
            (std::vector<std::string>{"A", "<!-- Couldn't open file: " + dir.path() + "/nope.inc -->B"}));
}

TEST(TemplateCompile, IncludeWithoutFolderUsesWorkingFolder) {
  TempDir dir(true);
  WriteText("inc.txt", "inner");
  WriteText("t.tmpl", "<?QVT_TMPL_INCLUDE[inc.txt]?>!");
  CTemplate t;
  // The name has no folder part, so the include cannot be resolved from one and is looked up in
  // the working folder.
  ASSERT_EQ(t.LoadFile("t.tmpl", nullptr), 1);
  BracketHandler h;
  t.AddHandler(&h);
  EXPECT_EQ(Render(t), "inner!");
}

TEST(TemplateCompile, LinkOutOfFolderIsRefused) {
  TempDir outside;
  TempDir dir;
  WriteText(outside / "secret.txt", "secret");
  // The include path looks as if it stayed within the folder; only following the link shows that
  // it leaves it. A check of the text for ".." would miss this case.
  std::filesystem::create_symlink(outside.path(), dir / "link");
  WriteText(dir / "t.tmpl", "<?QVT_TMPL_INCLUDE[link/secret.txt]?>");
  CTemplate t;
  ASSERT_EQ(t.LoadFile((dir / "t.tmpl").c_str(), nullptr), 1);
  BracketHandler h;
  t.AddHandler(&h);
  EXPECT_EQ(Render(t), "<!-- Include outside the template folder: " + dir.path() + "/link/secret.txt -->");
}

TEST(TemplateCompile, DeepIncludeChainStops) {
  TempDir dir;
  // Five files more than the limit, each including the next, and the last one naming a file that
  // does not exist. If the limit failed, the chain would run to that file and leave "Couldn't
  // open" in the output, which the test rules out.
  const int files = CTemplate::kMaxIncludeDepth + 5;
  for (int i = 0; i < files; ++i) {
    WriteText(dir / ("f" + std::to_string(i) + ".inc"),
              std::to_string(i) + "<?QVT_TMPL_INCLUDE[f" + std::to_string(i + 1) + ".inc]?>");
  }
  CTemplate t;
  ASSERT_EQ(t.LoadFile((dir / "f0.inc").c_str(), nullptr), 1);
  BracketHandler h;
  t.AddHandler(&h);
  std::string out = Render(t);
  EXPECT_NE(out.find("<!-- Include nested too deeply: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Couldn't open"), std::string::npos) << out;
  EXPECT_EQ(t.GetLiteralCount(), t.GetTokenCount());
}

// Each token goes to the first handler that takes it; the rest fall through.
class NamedHandler : public CTemplateHandler {
 public:
  NamedHandler(std::string tag, std::vector<std::string> takes)
      : tag_(std::move(tag)), takes_(std::move(takes)) {}
  int HandleToken(CTemplate*, int, const char* token, CStrBuf* output) override {
    // Records what was offered before deciding, so refused tokens are listed too; that is how a
    // test sees which tokens reached this handler.
    seen.emplace_back(token);
    for (const auto& t : takes_) {
      // The whole token text has to match, so a token with options is not taken by its bare name.
      if (t == token) {
        output->AppendFormat("%s:%s", tag_.c_str(), token);
        return 1;
      }
    }
    return 0;
  }
  std::vector<std::string> seen;

 private:
  std::string tag_;
  std::vector<std::string> takes_;
};

TEST(TemplateRender, HandlerChain) {
  NamedHandler first("1", {"QVT_A"});
  NamedHandler second("2", {"QVT_A", "QVT_B"});
  CTemplate t;
  CStrBuf text("<?QVT_A?>|<?QVT_B?>|<?QVT_C?>");
  ASSERT_EQ(t.LoadBuffer(&text, nullptr, "t"), 1);
  t.AddHandler(&first);
  t.AddHandler(&second);
  // Both handlers want QVT_A, and the one added first gets it. What neither takes, including the
  // closing placeholder, becomes a comment in the page.
  EXPECT_EQ(Render(t), "1:QVT_A|2:QVT_B|<!-- Unknown token: 'QVT_C' --><!-- Unknown token: ' ' -->");
  // QVT_A is missing because the first handler had already taken it. This check stands before the
  // renders below, which would add to the list.
  EXPECT_EQ(second.seen, (std::vector<std::string>{"QVT_B", "QVT_C", " "}));

  // A copy keeps the handlers and renders the same.
  CTemplate copy;
  copy.CopyFrom(t);
  EXPECT_EQ(Render(copy), Render(t));
}

TEST(TemplateRender, ApplicationHandlerSurvivesCopy) {
  NamedHandler app("app", {"QVT_VERSION"});
  // The application handler is shared by templates through a static setting and has to be in place
  // before the load.
  CTemplate::SetApplicationHandler(&app);
  TempDir dir;
  WriteText(dir / "t.tmpl", "v<?QVT_VERSION?>");
  CTemplate t;
  ASSERT_EQ(t.LoadFile((dir / "t.tmpl").c_str(), nullptr), 1);
  CTemplate copy;
  copy.CopyFrom(t);
  // With the setting gone and the original cleared, the copy can render the token only through
  // what it took over itself. Unsetting it also matters because app is a local object.
  CTemplate::SetApplicationHandler(nullptr);
  t.Clear();
  EXPECT_EQ(Render(t), "");
  EXPECT_EQ(Render(copy), "vapp:QVT_VERSION<!-- Unknown token: ' ' -->");
}

TEST(TemplateTokens, Options) {
  struct Case {
    const char* token;
    int required;
    bool listed;
    std::vector<std::string> options;
    const char* output;
  };
  // Empty options are dropped, and a comma within quotes does not split. No bracket gives null,
  // while "[]" gives an empty list, so callers can tell the two apart. Too few options give null
  // and a comment naming the required count; with 0 or -1 required, a missing bracket is no error
  // and writes nothing.
  const std::vector<Case> cases = {
      {"QVT_X[a,,b]", -1, true, {"a", "b"}, ""},
      {"QVT_X[a,\"b,c\",d]", 3, true, {"a", "b,c", "d"}, ""},
      {"QVT_X", -1, false, {}, ""},
      {"QVT_X", 0, false, {}, ""},
      {"QVT_X[]", 0, true, {}, ""},
      {"QVT_X", 1, false, {}, "<!-- Token: 'QVT_X' is missing required options (1) -->"},
      {"QVT_X[a,b]", 3, false, {}, "<!-- Token: 'QVT_X[a,b]' is missing required options (3) -->"},
  };
  for (const auto& c : cases) {
    CTemplate t;
    CStrBuf text(std::string("<?").append(c.token).append("?>").c_str());
    ASSERT_EQ(t.LoadBuffer(&text, nullptr, "t"), 1);
    CStrBuf out;
    std::unique_ptr<CStringList> list = t.GetTokenOptions(0, c.required, &out);
    ASSERT_EQ(list != nullptr, c.listed) << c.token;
    std::vector<std::string> got;
    // The list is null in several cases, so the loop tests it before reading the count.
    for (int i = 0; list && i < list->count; ++i) got.emplace_back(list->GetAt(i));
    EXPECT_EQ(got, c.options) << c.token;
    EXPECT_STREQ(out.c_str(), c.output) << c.token;
  }
  CTemplate t;
  CStrBuf text("<?QVT_A?><?qvt_b[1]?><?QVT_BB?>");
  ASSERT_EQ(t.LoadBuffer(&text, nullptr, "t"), 1);
  // The option text starts behind the opening bracket and keeps the closing one.
  EXPECT_STREQ(t.GetTokenOptionText(1), "1]");
  EXPECT_EQ(t.GetTokenOptionText(0), nullptr);
  int index = 0;
  // Compares only the first 5 characters and ignores case. The index is both the start and the
  // answer: the search from 0 stops at 1.
  EXPECT_STREQ(t.FindToken(5, "QVT_B", &index), "qvt_b[1]");
  EXPECT_EQ(index, 1);
  index = 2;
  // Only the first 5 characters count, so QVT_BB matches as well.
  EXPECT_STREQ(t.FindToken(5, "QVT_B", &index), "QVT_BB");
  index = 3;
  // Just the placeholder is left at index 3, so nothing matches and the index stays as it was.
  EXPECT_EQ(t.FindToken(5, "QVT_B", &index), nullptr);
  EXPECT_EQ(index, 3);
  EXPECT_STREQ(t.GetTokenText(99), "");
}

// Items chosen to strain the format: bytes with zeros among them, a name full of characters that
// XML must escape, and an item without data. The 16 is given explicitly because the zeros would
// cut the string short.
InlineItemList MakeItems() {
  InlineItemList items;
  const std::vector<std::pair<std::string, std::string>> data = {
      {"logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"a&b\"<c>.gif", std::string(300, '\xff')},
      {"empty.jpg", ""},
  };
  for (const auto& [name, bytes] : data) {
    auto item = std::make_unique<InlineItem>();
    item->name.reset(::strdup(name.c_str()));
    item->data = std::make_unique<CStrBuf>(int(bytes.size()), bytes.data());
    items.push_back(std::move(item));
  }
  return items;
}

TEST(TemplateInlineData, WrittenBlockIsXmlAndReadsBack) {
  InlineItemList items = MakeItems();
  CStrBuf text("<p>page</p>");
  ASSERT_EQ(CTemplate::WriteInlineDataBlock(items, &text), 1);
  // 11 is the length of "<p>page</p>"; the block is appended behind the text already there.
  std::string block = std::string(text.c_str()).substr(11);
  EXPECT_EQ(
      block.rfind("<data id=\"QVT_INLINE_DATA\">\r\n\t<item type=\"image\" cid=\"logo.png\"><![CDATA[", 0),
      0u);
  EXPECT_EQ(block.substr(block.size() - 9), "</data>\r\n");

  TempDir dir;
  WriteText(dir / "block.xml", block);
  // Error output is sent into the pipe as well, so a failure shows what xmllint objected to. The
  // test needs that tool on the path.
  std::string command = "xmllint --noout '" + (dir / "block.xml") + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512];
  std::string messages;
  while (std::fgets(line, sizeof line, pipe) != nullptr) messages += line;
  EXPECT_EQ(::pclose(pipe), 0) << messages;

  InlineItemList read;
  // True asks for the data to be decoded, so the original bytes come back; the block itself is cut
  // out of the text.
  ASSERT_EQ(CTemplate::ReadInlineData(&text, &read, true), 1);
  EXPECT_STREQ(text.c_str(), "<p>page</p>");
  ASSERT_EQ(read.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_STREQ(read[i]->Name(), items[i]->Name());
    // Compared by length, because the data holds zero bytes that would end a plain string
    // comparison.
    EXPECT_EQ(std::string(read[i]->data->c_str(), size_t(read[i]->data->length)),
              std::string(items[i]->data->c_str(), size_t(items[i]->data->length)));
  }
  CStrBuf none(CStrBuf("no block here"));
  // 0 means there was nothing to do: no block to read here, no items to write below.
  EXPECT_EQ(CTemplate::ReadInlineData(&none, &read, true), 0);
  EXPECT_EQ(CTemplate::WriteInlineDataBlock(InlineItemList(), &none), 0);
}

// A data attribute wins over the element's content, and items with an empty or absent cid are
// skipped, so two of the four remain. With false as the last argument the data is kept in its
// encoded form.
TEST(TemplateInlineData, DataAttributeAndItemsWithoutCid) {
  CStrBuf text(
      "x<data id=\"QVT_INLINE_DATA\"><item cid=\"a\" data=\"aGk=\">ignored</item>"
      "<item cid=\"\">no name</item><item>none</item><item cid=\"b\">Ynll</item></data>");
  InlineItemList items;
  ASSERT_EQ(CTemplate::ReadInlineData(&text, &items, false), 1);
  EXPECT_STREQ(text.c_str(), "x");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_STREQ(items[0]->Name(), "a");
  EXPECT_STREQ(items[0]->data->c_str(), "aGk=");
  EXPECT_STREQ(items[1]->Name(), "b");
  EXPECT_STREQ(items[1]->data->c_str(), "Ynll");
}

TEST(TemplateInlineData, InlineFileTokenAndWriteInlineFiles) {
  TempDir dir;
  WriteText(dir / "img.png", "PNGDATA");
  // The file name follows the token name directly, without a bracket. The second file does not
  // exist and still yields an item, with no data.
  WriteText(dir / "t.tmpl", "<img src=\"cid:img.png\"><?QVT_INLINE_FILEimg.png?><?QVT_INLINE_FILEgone.png?>");
  CTemplate t;
  ASSERT_EQ(t.LoadFile((dir / "t.tmpl").c_str(), nullptr), 1);
  PlaceholderHandler placeholder;
  t.AddHandler(&placeholder);
  CStrBuf out;
  t.Render(&out);
  EXPECT_TRUE(t.GetInlineItems().empty());  // flushed after the last literal
  std::string rendered = out.c_str();
  // The tokens write nothing where they stand; the collected items follow as one block after the
  // last literal.
  EXPECT_EQ(rendered.rfind("<img src=\"cid:img.png\"><data id=\"QVT_INLINE_DATA\">", 0), 0u) << rendered;

  // The page's items come back as files; a name that leaves the folder does not.
  TempDir target;
  // A second block is added by hand, with a name that climbs out of the target folder.
  out.Append("<data id=\"QVT_INLINE_DATA\"><item cid=\"../evil.txt\">ZXZpbA==</item></data>");
  CStrBuf page(out);
  EXPECT_EQ(CTemplate::WriteInlineFiles(&page, target.path().c_str()), 1);
  // Both blocks are gone from the page, the refused item's as well.
  EXPECT_STREQ(page.c_str(), "<img src=\"cid:img.png\">");
  EXPECT_EQ(ReadText(target / "img.png"), "PNGDATA");
  EXPECT_TRUE(std::filesystem::exists(target / "gone.png"));
  EXPECT_EQ(ReadText(target / "gone.png"), "");
  // The folder above the target is where "../evil.txt" would have landed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(target.path()).parent_path() / "evil.txt"));
}

// Inline files come from the template's folder tree (the working folder for
// a template made from a text); any other path leaves a comment and no item.
TEST(TemplateInlineData, InlineFileConfinedToTheTemplateFolder) {
  TempDir work(true);
  TempDir outside;
  WriteText(outside / "secret.txt", "SECRET");
  std::filesystem::create_directories("tmpl/sub");
  WriteText("tmpl/sub/in.txt", "INSIDE");
  WriteText("top.txt", "TOP");
  std::filesystem::create_symlink(outside / "secret.txt", "tmpl/link.txt");
  const std::string secretPath = outside / "secret.txt";
  struct Case {
    bool fromFile;
    std::string name;
    bool inside;
  };
  // What counts is where a path ends up, not how it is written: "sub/../sub/in.txt" stays inside,
  // "sub/../../top.txt" lands one level above tmpl, and link.txt leaves through its link. The same
  // top.txt is allowed for a buffer, whose limit is the working folder.
  const Case cases[] = {
      {true, "sub/in.txt", true},
      {true, "sub/../sub/in.txt", true},
      {true, secretPath, true},  // read below the folder: a missing file, an empty item
      {true, "../top.txt", false},
      {true, "sub/../../top.txt", false},
      {true, "link.txt", false},
      {false, "top.txt", true},
      {false, "tmpl/sub/in.txt", true},
      {false, secretPath, false},
      {false, "../" + std::filesystem::path(outside.path()).filename().string() + "/secret.txt", false},
  };
  for (const Case& c : cases) {
    std::string text = "a<?QVT_INLINE_FILE" + c.name + "?>b";
    CTemplate t;
    if (c.fromFile) {
      // Rewritten for each case, always at the same place, so paths are judged from tmpl.
      WriteText("tmpl/t.tmpl", text);
      ASSERT_EQ(t.LoadFile("tmpl/t.tmpl", nullptr), 1);
    } else {
      CStrBuf buffer(text.c_str());
      ASSERT_EQ(t.LoadBuffer(&buffer, nullptr, "text"), 1);
    }
    CStrBuf out;
    t.Render(&out);
    std::string rendered = out.c_str();
    // Needed besides the item check: the absolute path in a file template does yield an item, and
    // only this shows that the item does not hold the outside file's content.
    EXPECT_EQ(rendered.find("U0VDUkVU"), std::string::npos) << c.name << ": " << rendered;  // "SECRET"
    bool hasItem = rendered.find("QVT_INLINE_DATA") != std::string::npos;
    bool refused = rendered.find("<!-- Inline file outside the template folder: " + c.name + " -->") !=
                   std::string::npos;
    // Exactly one of the two outcomes must occur, an item or a refusal comment naming the path as
    // written.
    EXPECT_EQ(hasItem, c.inside) << c.name << ": " << rendered;
    EXPECT_EQ(refused, !c.inside) << c.name << ": " << rendered;
  }
}

TEST(TemplateLoad, OverrideAppearsAndGoes) {
  TempDir dir(true);
  std::filesystem::create_directories("webui");
  std::filesystem::create_directories("mywebui");
  WriteText("webui/page.tmpl", "base");
  CTemplate t(true);
  ASSERT_EQ(t.LoadFile("./webui/page.tmpl", nullptr), 1);
  // The override path drops the leading "./" and puts "my" before the folder name; it is known
  // even though no such file exists yet.
  EXPECT_EQ(t.GetOverridePath(), "mywebui/page.tmpl");
  EXPECT_FALSE(t.IsLoadedFromOverride());
  EXPECT_EQ(t.ReloadIfChanged(), 0);
  EXPECT_EQ(t.NeedsReload(), 0);

  WriteText("mywebui/page.tmpl", "mine");
  // Moves the file's time clearly past the load, so the result does not depend on how quickly the
  // test runs.
  ASSERT_EQ(SetFileModifiedTime("mywebui/page.tmpl", t.GetLoadTime() + 10), 0);
  // NeedsReload only reports the change; the template keeps its old text until ReloadIfChanged
  // loads it.
  EXPECT_EQ(t.NeedsReload(), 1);
  EXPECT_EQ(t.ReloadIfChanged(), 1);
  EXPECT_TRUE(t.IsLoadedFromOverride());
  EXPECT_STREQ(t.GetLiteral(0)->c_str(), "mine");

  // Nothing newer exists now, so the disappearance of the loaded override must itself count as a
  // change and bring the base file back.
  std::filesystem::remove("mywebui/page.tmpl");
  EXPECT_EQ(t.NeedsReload(), 1);
  EXPECT_EQ(t.ReloadIfChanged(), 1);
  EXPECT_FALSE(t.IsLoadedFromOverride());
  EXPECT_STREQ(t.GetLiteral(0)->c_str(), "base");

  // A file newer than the load is read again.
  WriteText("webui/page.tmpl", "changed");
  ASSERT_EQ(SetFileModifiedTime("webui/page.tmpl", t.GetLoadTime() + 10), 0);
  EXPECT_EQ(t.NeedsReload(), 1);
  EXPECT_EQ(t.ReloadIfChanged(), 1);
  EXPECT_STREQ(t.GetLiteral(0)->c_str(), "changed");
  // The total must include the compiled pieces, not just the object itself.
  EXPECT_GT(t.MemoryUsage(), sizeof(CTemplate));
}

// The choice is made for each file on its own: the page has no custom version, yet its include is
// taken from mywebui. The constructor argument switches this on, and without it the stock include
// is used.
TEST(TemplateLoad, CustomisedIncludeIsPreferred) {
  TempDir dir(true);
  std::filesystem::create_directories("webui");
  std::filesystem::create_directories("mywebui");
  WriteText("webui/page.tmpl", "<?QVT_TMPL_INCLUDE[part.inc]?>");
  WriteText("webui/part.inc", "stock");
  WriteText("mywebui/part.inc", "custom");
  CTemplate plain(false);
  CTemplate custom(true);
  ASSERT_EQ(plain.LoadFile("webui/page.tmpl", nullptr), 1);
  ASSERT_EQ(custom.LoadFile("webui/page.tmpl", nullptr), 1);
  EXPECT_STREQ(plain.GetLiteral(0)->c_str(), "stock");
  EXPECT_STREQ(custom.GetLiteral(0)->c_str(), "custom");
}

}  // namespace
}  // namespace vireloft
