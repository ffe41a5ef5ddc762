// The pieces of the web interface's request road that need no listener:
// the log-in cookie, session id readers, the URL prefix rule, the log-in
// throttle, download names, components and the request entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/base/text/encodings.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/webui/ui/file_reply.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/login_cookie.h"
#include "shared/webui/ui/web_ui_component.h"
#include "shared/webui/ui/web_ui_node.h"
#include "shared/webui/ui/web_ui_page.h"
#include "tests/net/http/request_fixture.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// Decodes in place inside a copy, so the caller's text stays encoded. UrlDecode returns the
// decoded length, and the resize cuts off the leftover tail.
std::string UrlDecoded(const CStrBuf& text) {
  std::string copy(text.c_str(), size_t(text.length));
  copy.resize(size_t(UrlDecode(copy.data(), false)));
  return copy;
}

TEST(WebUiLoginCookie, WeakFormRoundTripsThroughTheUrl) {
  // The count of 8 takes in the literal's terminating zero after its seven characters, so this
  // text ends in a zero byte that only length-based handling keeps. The last text is long and full
  // of equals signs, to show that neither line wrapping nor padding gets into the cookie.
  const std::string texts[] = {"tester:token", "a:", "name-without-colon", std::string("bin\x01\xff:x", 8),
                               std::string(300, 'z') + ":" + std::string(40, '=')};
  for (const std::string& plain : texts) {
    CStrBuf text;
    text.Assign(int(plain.size()), plain.data());
    ASSERT_TRUE(EncodeLoginCookie(text, false));
    const std::string encoded(text.c_str(), size_t(text.length));
    // The encoded form must already be fit for a URL or a header line: no line breaks, blanks, or
    // raw '=', '+' and '/'.
    EXPECT_EQ(encoded.find_first_of("\r\n =+/"), std::string::npos) << encoded;
    EXPECT_EQ(encoded.find(plain), std::string::npos);
    CStrBuf back;
    // Set stops at the first zero byte. That is enough here because the text is still encoded at
    // this point, even when the plain text holds a zero; after DecodeLoginCookie the length has to
    // be used instead.
    back.Set(UrlDecoded(text).c_str());
    ASSERT_TRUE(DecodeLoginCookie(back, false));
    EXPECT_EQ(std::string(back.c_str(), size_t(back.length)), plain);
  }
}

TEST(WebUiLoginCookie, UndecodableTextGivesNothing) {
  for (const char* bad : {"", "!!!!", "=", "%%%"}) {
    CStrBuf text;
    text.Set(bad);
    EXPECT_FALSE(DecodeLoginCookie(text, false)) << bad;
    // A failed decode also empties the buffer, so a caller that overlooks the result does not go
    // on with the raw cookie text.
    EXPECT_EQ(text.length, 0);
  }
}

// ReadSessionCookie has three answers: 1 for a usable value, 0 when no cookie has exactly that
// name, and -1 when the name is there but its value is empty or longer than kMaxSessionIdLength.
// An unusable value does not end the search: "secureid=; secureid=good" still yields "good".
TEST(WebUiSessionId, CookieValueIsReadByName) {
  struct Case {
    std::string header;
    int result;
    const char* id;
  };
  const Case cases[] = {
      {"secureid=abc", 1, "abc"},
      {"theme=dark; secureid=abc; lang=en", 1, "abc"},
      {"SecureID = abc ;x=1", 1, "abc"},
      {"xsecureid=abc; secureidx=def", 0, ""},
      {"a=secureid=abc", 0, ""},
      {"secureid=", -1, ""},
      {"secureid=" + std::string(kMaxSessionIdLength + 1, 'A'), -1, ""},
      {"secureid=" + std::string(kMaxSessionIdLength, 'A'), 1, nullptr},
      {"secureid=; secureid=good", 1, "good"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    CStrBuf id;
    EXPECT_EQ(ReadSessionCookie(c.header.c_str(), id), c.result) << c.header;
    // A null id marks the row with the longest allowed value, where only the result is compared.
    if (c.result == 1 && c.id != nullptr) {
      EXPECT_STREQ(id.c_str(), c.id) << c.header;
    }
  }
}

// CutSessionId keeps what stands before the first '&', blank, ';' or line break, so "abc&x=1"
// gives "abc". When nothing is left, or the piece is over the limit, it returns false with an
// empty id rather than a shortened one.
TEST(WebUiSessionId, VariableIsCutAtItsEnd) {
  const struct {
    std::string value;
    bool ok;
    const char* id;
  } cases[] = {{"abc", true, "abc"},         {"abc&x=1", true, "abc"},
               {"abc def", true, "abc"},     {"abc;x", true, "abc"},
               {"abc\r\nX: y", true, "abc"}, {"", false, ""},
               {"&abc", false, ""},          {std::string(kMaxSessionIdLength + 1, 'B'), false, ""}};
  for (const auto& c : cases) {
    CStrBuf id;
    EXPECT_EQ(CutSessionId(c.value.c_str(), id), c.ok) << c.value;
    EXPECT_STREQ(id.c_str(), c.id) << c.value;
  }
}

// A prefix is kept whole or emptied, never repaired. It has to start with a single slash, since
// browsers read a leading "//" as the start of a host name. "/HtTp" goes although its characters
// are all allowed, which shows that the word is looked for in any case.
TEST(WebUiUrlPrefix, OnlyPlainPathsStay) {
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {{"", ""},
               {"/admin", "/admin"},
               {"/a/b.c_~-9", "/a/b.c_~-9"},
               {"//evil.example", ""},
               {"\"><script>", ""},
               {"/a\"b", ""},
               {"/a@b", ""},
               {"/HtTp", ""},
               {"admin", ""},
               {"javascript:alert(1)", ""},
               {"/a b", ""},
               {"/a%2f", ""}};
  for (const auto& c : cases) {
    CStrBuf prefix;
    prefix.Set(c.given);
    CheckUrlPrefix(prefix);
    EXPECT_STREQ(prefix.c_str(), c.kept) << c.given;
  }
}

// Quotes, backslashes and control bytes are dropped, while a run of white space with line breaks
// shrinks to one blank: a"b, CR, LF, c becomes "ab c". The .zip ending is added only for
// application/x-zip-compressed, and not when the name already has it in any case; application/zip
// adds nothing.
TEST(WebUiDownloadName, QuotesBackslashesAndControlBytesGo) {
  const struct {
    const char* name;
    const char* type;
    const char* sent;
  } cases[] = {{"a\"b\r\nc", "text/plain", "ab c"},
               {"x\\y\x01z\x7f.txt", "", "xyz.txt"},
               {"a \t\r\n  b", "", "a b"},
               {"report", "application/x-zip-compressed", "report.zip"},
               {"report.ZIP", "application/x-zip-compressed", "report.ZIP"},
               {"report", "application/zip", "report"},
               {"", "application/x-zip-compressed", ".zip"}};
  for (const auto& c : cases) {
    CStrBuf out;
    AppendDownloadName(out, c.name, c.type);
    EXPECT_STREQ(out.c_str(), c.sent) << c.name;
  }
}

using RequestFixture = testing::ParsedRequest;

// The caller owns the returned fixture. Content-Length is computed from the body, so changing a
// test's form text cannot leave a wrong length behind.
RequestFixture* PostFixture(const std::string& body) {
  return new RequestFixture(
      "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(WebUiRequestEntry, WithoutARootEveryRequestGets501) {
  // Declared before the server on purpose: locals are destroyed in reverse order, so the directory
  // outlives the server that spools in it. The other tests keep the same order.
  testing::TempDir dir(true);  // the server spools under temp/ here
  CHttpInterface server(4, 0);
  RequestFixture fixture("GET /anything HTTP/1.1\r\n\r\n");
  CSendBuffer reply(256);
  EXPECT_EQ(server.HandleRequest(nullptr, fixture.request, reply, nullptr), 501);
  EXPECT_EQ(std::string(reply.c_str()).rfind("HTTP/1.1 501", 0), 0u);
}

// A node that records the path segments that reach it.
class RecordingNode : public CWebUiNode {
 public:
  using CWebUiNode::CWebUiNode;
  // Writes each segment left in pathList with a bar in front, so "nothing" and "area" give
  // "|nothing|area". A null or empty list leaves "", which still differs from the "-" that the
  // path test puts in beforehand.
  int HandleRequest(CWebSession*, CStringList* pathList, const char*, CHttpRequest*, CStrBuf* body,
                    CStrBuf*) override {
    seen.clear();
    for (int i = 0; pathList != nullptr && i < pathList->count; ++i)
      seen += std::string("|") + pathList->GetAt(i);
    body->Append("ok");
    return 200;
  }
  std::string seen;
};

// The walk goes down one child per segment and hands over the rest at the first one that matches
// no child. For "//area///leaf//x/" the empty segments vanish, area and leaf are found, and leaf
// receives "x". Names match in any case, a backslash separates like a slash, and the root's own
// name may lead the path. "/nothing/area" stays at the root with both segments, because an unknown
// segment is not skipped.
TEST(WebUiRequestEntry, PathWalksTheTreeAndDropsEmptySegments) {
  testing::TempDir dir(true);  // the server spools under temp/ here
  CHttpInterface server(4, 0);
  RecordingNode root(&server, "root");
  RecordingNode area(&server, "Area");
  root.AddChild(&area);
  RecordingNode leaf(&server, "leaf");
  area.AddChild(&leaf);
  server.SetRootPage(&root);
  const struct {
    const char* path;
    const RecordingNode* target;
    const char* rest;
  } cases[] = {{"/", &root, ""},
               {"//area///leaf//x/", &leaf, "|x"},
               {"/AREA\\leaf", &leaf, ""},
               {"/root/area/", &area, ""},
               {"/nothing/area", &root, "|nothing|area"}};
  for (const auto& c : cases) {
    RequestFixture fixture(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
    CSendBuffer reply(256);
    // The mark is reset for every node, so a target that was not called fails even where the
    // expected rest is empty.
    for (RecordingNode* node : {&root, &area, &leaf}) node->seen = "-";
    EXPECT_EQ(server.HandleRequest(nullptr, fixture.request, reply, nullptr), 200) << c.path;
    EXPECT_EQ(c.target->seen, c.rest) << c.path;
  }
  // The nodes were declared after the server and are destroyed before it, so the root is taken out
  // while it still exists.
  server.SetRootPage(nullptr);
}

TEST(WebUiRequestEntry, UnknownLoginModeGets501) {
  testing::TempDir dir(true);  // the server spools under temp/ here
  CHttpInterface server(4, 0);
  RecordingNode root(&server, "root");
  root.loginMode = 7;
  server.SetRootPage(&root);
  RequestFixture fixture("GET / HTTP/1.1\r\n\r\n");
  CSendBuffer reply(256);
  EXPECT_EQ(server.HandleRequest(nullptr, fixture.request, reply, nullptr), 501);
  // The mode is judged before the page is called: an untouched seen shows that the node's handler
  // did not run.
  EXPECT_EQ(root.seen, "");
  server.SetRootPage(nullptr);
}

TEST(WebUiTree, LoginModeAndTemplateAreInherited) {
  testing::TempDir dir(true);  // the server spools under temp/ here
  CHttpInterface server(4, 0);
  CWebUiNode root(&server, "root");
  CWebUiNode middle(&server, "middle");
  CWebUiNode leaf(&server, "leaf");
  root.AddChild(&middle);
  middle.AddChild(&leaf);
  root.loginMode = kLoginRequired;
  middle.loginMode = kLoginInherit;
  leaf.loginMode = kLoginInherit;
  // The lookup climbs past nodes set to inherit until one has a mode of its own: leaf and middle
  // both inherit, so root decides. Once middle is public, the climb ends there.
  EXPECT_EQ(leaf.EffectiveLoginMode(), kLoginRequired);
  middle.loginMode = kLoginPublic;
  EXPECT_EQ(leaf.EffectiveLoginMode(), kLoginPublic);
  CWebUiNode lone(&server, "lone");
  lone.loginMode = kLoginInherit;
  // With no parent to ask, the inherit value itself comes back, so callers must be ready to
  // receive it.
  EXPECT_EQ(lone.EffectiveLoginMode(), kLoginInherit);
  EXPECT_EQ(root.FindChild("MIDDLE"), &middle);
  // A null name gives the first child. Lookup covers direct children only, which is why the
  // grandchild "leaf" is not found from root.
  EXPECT_EQ(root.FindChild(nullptr), &middle);
  EXPECT_EQ(root.FindChild("leaf"), nullptr);
}

// A component that counts its actions.
class CountingComponent : public CWebUiComponent {
 public:
  explicit CountingComponent(bool cache) : CWebUiComponent(cache) {}
  bool DoAction(CWebSession*, CHttpRequest*) override { return false; }
  // Counts failed attempts too, since the counter is raised before the fail check. A failure
  // returns 0 and adds nothing to out.
  int RenderBody(CWebSession*, CHttpRequest*, CStrBuf* out) override {
    ++renders;
    if (fail) return 0;
    out->Append("<p>body</p>");
    return 1;
  }
  int renders = 0;
  bool fail = false;
};

TEST(WebUiComponent, SizeRequestsChangeTheStateOnce) {
  CountingComponent component(false);
  component.SetName("cal");
  // One component goes through all rows, so each row starts from the size the one before it left.
  // The first asks for max, which is already the state, so nothing becomes dirty; min then changes
  // 2 to 0 and marks it, and the repeat does not. Another component's name or an unknown size
  // changes nothing, while dirty=1 marks the component without touching its size.
  const struct {
    const char* body;
    int state;
    int dirty;
  } cases[] = {{"acomp=CAL&act=sze&prm=Max", 2, 0},
               {"acomp=cal&act=SZE&prm=min", 0, 1},
               {"acomp=cal&act=SZE&prm=min", 0, 0},
               {"acomp=other&act=SZE&prm=max", 0, 0},
               {"acomp=cal&act=SZE&prm=MED", 1, 1},
               {"acomp=cal&act=SZE&prm=huge", 1, 0},
               {"dirty=1", 1, 1}};
  for (const auto& c : cases) {
    std::unique_ptr<RequestFixture> fixture(PostFixture(c.body));
    component.dirty = 0;
    component.Process(nullptr, &fixture->request);
    EXPECT_EQ(component.sizeState, c.state) << c.body;
    EXPECT_EQ(component.dirty, c.dirty) << c.body;
  }
}

TEST(WebUiComponent, CachedOutputRendersOnlyWhenDirty) {
  CountingComponent component(true);
  component.SetName("box");
  CStrBuf first;
  EXPECT_EQ(component.Render(nullptr, "/", nullptr, &first), 1);
  CStrBuf second;
  EXPECT_EQ(component.Render(nullptr, "/", nullptr, &second), 1);
  // The second call was answered from the stored output: both texts are equal though the body was
  // rendered once.
  EXPECT_EQ(component.renders, 1);
  EXPECT_STREQ(first.c_str(), second.c_str());
  component.dirty = 1;
  component.fail = true;
  CStrBuf failed;
  // Marking it dirty forces a new rendering, which fails. The wrapping div must still be closed so
  // that the rest of the page stays intact, and the old cached body must not be shown in its
  // place.
  EXPECT_EQ(component.Render(nullptr, "/", nullptr, &failed), 0);
  const std::string text = failed.c_str();
  EXPECT_EQ(text.substr(text.size() - 6), "</div>");
  EXPECT_EQ(text.find("<p>body</p>"), std::string::npos);
}

TEST(WebUiComponent, ScriptBlockCarriesTheFormToken) {
  testing::TempDir dir(true);  // the server spools under temp/ here
  CHttpInterface server(4, 0);
  CWebUiNode page(&server, "page");
  CountingComponent component(false);
  component.SetName("wmel");
  component.page = &page;
  server.urlPrefix.Set("/admin");
  CWebSession session;
  session.identifier.Set("SID");
  // Fetched before rendering so that the expected text can hold it; the session keeps its token,
  // so Render writes the same one.
  const std::string token = server.GetFormToken(&session);
  ASSERT_EQ(token.size(), 32u);
  CStrBuf out;
  component.Render(&session, "/", nullptr, &out);
  // The whole block is compared byte for byte, so any change to the script shows up here. The name
  // "wmel" appears in the div id, both function names and the acomp values. The address joins the
  // server's urlPrefix, reached through the component's page, with the session identifier, while
  // the form token travels in the posted body and not in the address.
  const std::string expected =
      "<div id=\"cmpwmel\"><script type=\"text/javascript\">\r\n<!--\r\nfunction wmel(sAct,sPrm)\r\n{\r\n"
      "d=document;\r\nd.frmcomps.act.value=sAct;\r\nd.frmcomps.prm.value=sPrm;\r\n"
      "d.frmcomps.acomp.value=\"wmel\";\r\nd.frmcomps.submit();\r\n return false; }\r\n\r\n"
      "var fnAJAXCallback = {success: function(o) {},failure: function(o) {}};\r\n"
      "function wmelajax(sAct,sPrm)\r\n{\r\nsURL='/admin/?secureid=SID&ajax=true';\r\n"
      "sPost='acomp=wmel&formtoken=" +
      token +
      "&act='+sAct+'&prm='+sPrm;\r\n"
      "YAHOO.util.Connect.initHeader(\"Content-length\",sPost.length);"
      "YAHOO.util.Connect.initHeader(\"Content-Type\",\"application/x-www-form-urlencoded\");"
      "var transaction = YAHOO.util.Connect.asyncRequest('POST', sURL, fnAJAXCallback, sPost);\r\n"
      " return false; }\r\n-->\r\n</script>\r\n<p>body</p></div>";
  EXPECT_EQ(out.c_str(), expected);
}

TEST(WebUiComponent, FormTokenIsCheckedForPostOnly) {
  testing::TempDir dir(true);  // the server spools under temp/ here
  CHttpInterface server(4, 0);
  CWebSession session;
  const std::string token = server.GetFormToken(&session);
  EXPECT_EQ(server.GetFormToken(&session), token);
  std::unique_ptr<RequestFixture> good(PostFixture("formtoken=" + token));
  EXPECT_TRUE(server.CheckFormToken(&session, &good->request));
  std::unique_ptr<RequestFixture> wrong(PostFixture("formtoken=" + std::string(32, '0')));
  EXPECT_FALSE(server.CheckFormToken(&session, &wrong->request));
  std::unique_ptr<RequestFixture> shorter(PostFixture("formtoken=" + token.substr(0, 31)));
  EXPECT_FALSE(server.CheckFormToken(&session, &shorter->request));
  RequestFixture get("GET /?formtoken=" + token + " HTTP/1.1\r\n\r\n");
  // The right token in the query of a GET is still refused, so a plain link cannot carry it.
  EXPECT_FALSE(server.CheckFormToken(&session, &get.request));
  CWebSession other;
  // The token belongs to one session: the request accepted above fails when presented with
  // another.
  EXPECT_FALSE(server.CheckFormToken(&other, &good->request));
}

TEST(WebUiComponent, BatchNavigationFirstPageOfTwentyFive) {
  CountingComponent component(false);
  component.SetName("list");
  const char* texts[] = {"<nav>",  "Start", "|",    "Prev", " ",   "%d-%d",
                         " of %d", ".",     "Next", "|",    "End", "</nav>"};
  // The order of the twelve texts is the layout: opening, Start, separator, Prev, separator, range
  // format, total format, full stop, Next, separator, End, closing. The two formats take the
  // numbers.
  CStringList options(12, texts);
  const std::string spacer = "<IMG BORDER=0 SRC=img/spcr.gif alt=\"Spacer\" WIDTH=16>";
  // The first index counts from 0 and is shown from 1. With 10 per page and 25 in all, 0 shows
  // 1-10, while 20 shows 21-25 because 30 is capped at the total. Links that lead nowhere become
  // spacers, on the last page even when next is true. With next false on the first page, Next is
  // left out without a spacer and End stays.
  const struct {
    int first;
    bool next;
    std::string expected;
  } cases[] = {
      {0, true,
       "<nav>" + spacer + "|" + spacer + " 1-10 of 25." +
           "<a href=\"#\" onclick=\"list('batch','next')\">Next</a>\r\n|"
           "<a href=\"#\" onclick=\"list('batch','end')\">End</a>\r\n</nav>"},
      {0, false,
       "<nav>" + spacer + "|" + spacer +
           " 1-10 of 25.|<a href=\"#\" onclick=\"list('batch','end')\">End</a>\r\n</nav>"},
      {20, true,
       "<nav><a href=\"#\" onclick=\"list('batch','start')\">Start</a>\r\n|"
       "<a href=\"#\" onclick=\"list('batch','prev')\">Prev</a>\r\n 21-25 of 25." +
           spacer + "|" + spacer + "</nav>"},
  };
  for (const auto& c : cases) {
    CStrBuf out;
    component.WriteBatchNavigation(c.first, 10, 25, c.next, &options, &out);
    EXPECT_EQ(out.c_str(), c.expected) << c.first;
  }
}

TEST(WebUiComponent, WriterValuesAreEscaped) {
  CountingComponent component(false);
  component.SetName("w");
  const std::string hostile = "\"><script>x</script>'&amp;";
  // The ampersand is escaped as well, so text that already looks like an entity comes out
  // literally: &amp; turns into &amp;amp;.
  const std::string escaped = "&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#x27;&amp;amp;";
  CStrBuf link;
  component.WriteTextLink(hostile.c_str(), "a", "p", &link, hostile.c_str(), hostile.c_str(), false);
  EXPECT_EQ(std::string(link.c_str()), "<a href=\"#\" onclick=\"w('a','p')\" class=\"" + escaped +
                                           "\" title=\"" + escaped + "\">" + escaped + "</a>\r\n");
  CStrBuf button;
  component.WriteImageButton("img/x.gif", hostile.c_str(), "a'b", "p\"q", &button, 3);
  const std::string text = button.c_str();
  EXPECT_EQ(text.find("<script>"), std::string::npos);
  // Inside onclick the quotes become script escapes, not entities. A browser decodes entities in
  // an attribute before running the script, so an entity would turn back into a quote and end the
  // string early.
  EXPECT_NE(text.find("onclick=\"w('a\\x27b','p\\x22q')\" tabindex=\"3\""), std::string::npos) << text;
  EXPECT_NE(text.find("alt=\"" + escaped + "\" title=\"" + escaped + "\""), std::string::npos);
}

}  // namespace
}  // namespace vireloft

namespace vireloft {
namespace {

// A page that writes its own head lines.
class HeadNode : public CWebUiNode {
 public:
  using CWebUiNode::CWebUiNode;
  int HandleRequest(CWebSession*, CStringList*, const char*, CHttpRequest*, CStrBuf* body,
                    CStrBuf* head) override {
    head->Append(ownHead.c_str());
    body->Append("<x/>");
    return 200;
  }
  // Sent as the page's head exactly as given, with or without a closing line break.
  std::string ownHead;
};

TEST(WebUiPageReply, OwnContentTypeLineGetsNoSecondOne) {
  testing::TempDir dir(true);  // the server spools under temp/ here
  CHttpInterface server(4, 0);
  HeadNode root(&server, "root");
  server.SetRootPage(&root);
  // A Content-Type from the page, in any case, replaces the server's own. "X-Own: 1" has no line
  // break, so a header glued to its end would not be counted. With type=direct the page supplies
  // the status line and all headers itself, and no frame header is added.
  const struct {
    const char* ownHead;
    const char* path;
    int contentTypeLines;
    bool frameHeader;
  } cases[] = {{"", "/", 1, true},
               {"content-TYPE: text/xml\r\n", "/", 1, true},
               {"X-Own: 1", "/", 1, true},
               {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", "/?type=direct", 1, false}};
  for (const auto& c : cases) {
    root.ownHead = c.ownHead;
    RequestFixture fixture(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
    CSendBuffer reply(256);
    EXPECT_EQ(server.HandleRequest(nullptr, fixture.request, reply, nullptr), 200);
    std::string text(reply.c_str(), size_t(reply.length));
    // Header names have no fixed case, so the reply is lowered before searching. The cast matters
    // because tolower is undefined for negative char values.
    for (char& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    int lines = 0;
    for (size_t at = text.find("\ncontent-type:"); at != std::string::npos;
         at = text.find("\ncontent-type:", at + 1))
      ++lines;
    // The loop needs a line break before the name, so a header at the very start of the reply is
    // counted here.
    if (text.rfind("content-type:", 0) == 0) ++lines;
    EXPECT_EQ(lines, c.contentTypeLines) << c.ownHead;
    EXPECT_EQ(text.find("x-frame-options: sameorigin") != std::string::npos, c.frameHeader) << c.ownHead;
    EXPECT_EQ(text.substr(text.size() - 4), "<x/>");
  }
  server.SetRootPage(nullptr);
}

}  // namespace
}  // namespace vireloft
