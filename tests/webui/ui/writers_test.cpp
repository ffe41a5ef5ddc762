// The page and component writers: golden texts and the escaping table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/net/http/web_session.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/web_ui_component.h"
#include "shared/webui/ui/web_ui_node.h"
#include "tests/testutil/temp_dir.h"
#include "tests/webui/ui/python_escape.h"

namespace vireloft::testing {
namespace {

std::string Text(const CStrBuf& out) { return std::string(out.c_str(), static_cast<size_t>(out.length)); }

// A component whose body is a fixed text.
class TextComponent : public CWebUiComponent {
 public:
  // The name becomes the script function that the expected links call, as in comp('batch','next').
  explicit TextComponent(const char* componentName) : CWebUiComponent(false) { SetName(componentName); }
  bool DoAction(CWebSession*, CHttpRequest*) override { return false; }
  int RenderBody(CWebSession*, CHttpRequest*, CStrBuf* out) override {
    out->Append("BODY");
    return 1;
  }
};

class WriterFixture {
 public:
  // Members are built in the order they are declared, not in the order written here. The folder
  // must come before the server, which spools in it, and the server before the page, which takes
  // its address.
  WriterFixture() : page(&server, "home"), component("comp") {
    component.page = &page;
    session.identifier.Set("SID123");
  }
  // The server spools under temp/ in the folder it is made in.
  testing::TempDir dir{true};
  CHttpInterface server;
  CWebUiNode page;
  TextComponent component;
  CWebSession session;
};

// Fills the place of a navigation link that has nowhere to go.
const char kSpacer[] = "<IMG BORDER=0 SRC=img/spcr.gif alt=\"Spacer\" WIDTH=16>";

// Neither argument is escaped here, so callers pass the text just as it should appear in the page.
std::string TextLink(const std::string& text, const std::string& parameter) {
  return "<a href=\"#\" onclick=\"comp('batch','" + parameter + "')\">" + text + "</a>\r\n";
}

TEST(WebUiWriters, BatchNavigationGoldenTexts) {
  // Option texts are template text: an entity in one stays as written.
  const char* const items[] = {"<p>",    "First", " ",    "&lt; Prev", "[",         "%d-%d",
                               " of %d", "]",     "Next", " ",         "Last &gt;", "</p>"};
  // The writer goes by position: opening text, First, separator, Prev, bracket, range format,
  // total format, bracket, Next, separator, Last, closing text. The list must keep this order and
  // all twelve entries.
  CStringList options(12, items);
  struct Case {
    int first;
    int total;
    bool next;
    std::string expected;
  };
  const std::string sp = kSpacer;
  // Batches hold 10 rows and first counts from 0, so 20 of 25 reads 21-25, the end being held to
  // the total. Nothing follows that batch, so Next and Last become spacers although next is true.
  // With next false and rows remaining, Next vanishes without a spacer. A total of -1 drops the
  // total text and the Last link but keeps Next; a total of 0 also drops the total text, yet puts
  // spacers in both places.
  const Case cases[] = {
      {0, 25, true,
       "<p>" + sp + " " + sp + "[1-10 of 25]" + TextLink("Next", "next") + " " +
           TextLink("Last &gt;", "end") + "</p>"},
      {0, 25, false, "<p>" + sp + " " + sp + "[1-10 of 25]" + " " + TextLink("Last &gt;", "end") + "</p>"},
      {10, 25, true,
       "<p>" + TextLink("First", "start") + " " + TextLink("&lt; Prev", "prev") + "[11-20 of 25]" +
           TextLink("Next", "next") + " " + TextLink("Last &gt;", "end") + "</p>"},
      {20, 25, true,
       "<p>" + TextLink("First", "start") + " " + TextLink("&lt; Prev", "prev") + "[21-25 of 25]" + sp + " " +
           sp + "</p>"},
      {0, -1, true, "<p>" + sp + " " + sp + "[1-10]" + TextLink("Next", "next") + " " + "</p>"},
      {0, 0, true, "<p>" + sp + " " + sp + "[1-10]" + sp + " " + sp + "</p>"},
  };
  for (const Case& c : cases) {
    WriterFixture f;
    CStrBuf out;
    f.component.WriteBatchNavigation(c.first, 10, c.total, c.next, &options, &out);
    EXPECT_EQ(Text(out), c.expected) << c.first << "/10/" << c.total << " next " << c.next;
  }
}

TEST(WebUiWriters, ComponentScriptBlockGoldenText) {
  WriterFixture f;
  f.server.urlPrefix.Set("/admin");
  TextComponent wmel("wmel");
  wmel.page = &f.page;
  // Rendering must write this same token, so asking twice for one session may not give a new one.
  // The prefix set above shows up in the address the script posts to, while the path given to
  // Render does not appear.
  std::string token = f.server.GetFormToken(&f.session);
  CStrBuf out;
  EXPECT_EQ(wmel.Render(&f.session, "/home/", nullptr, &out), 1);
  EXPECT_EQ(Text(out),
            "<div id=\"cmpwmel\"><script type=\"text/javascript\">\r\n<!--\r\n"
            "function wmel(sAct,sPrm)\r\n{\r\nd=document;\r\nd.frmcomps.act.value=sAct;\r\n"
            "d.frmcomps.prm.value=sPrm;\r\nd.frmcomps.acomp.value=\"wmel\";\r\nd.frmcomps.submit();\r\n"
            " return false; }\r\n\r\n"
            "var fnAJAXCallback = {success: function(o) {},failure: function(o) {}};\r\n"
            "function wmelajax(sAct,sPrm)\r\n{\r\nsURL='/admin/?secureid=SID123&ajax=true';\r\n"
            "sPost='acomp=wmel&formtoken=" +
                token +
                "&act='+sAct+'&prm='+sPrm;\r\n"
                "YAHOO.util.Connect.initHeader(\"Content-length\",sPost.length);"
                "YAHOO.util.Connect.initHeader(\"Content-Type\",\"application/x-www-form-urlencoded\");"
                "var transaction = YAHOO.util.Connect.asyncRequest('POST', sURL, fnAJAXCallback, sPost);\r\n"
                " return false; }\r\n-->\r\n</script>\r\nBODY</div>");
}

TEST(WebUiWriters, SizeBarGoldenText) {
  WriterFixture f;
  CStrBuf out;
  // The flags are combined with a bitwise or, and each adds a button in a div of its own inside
  // the one bar.
  f.component.WriteSizeBar(&out, kSizeBarMinimise | kSizeBarClose);
  EXPECT_EQ(
      Text(out),
      "<div class=\"sizebar\"><div class=\"sizebutt\"><a href=\"#\" onclick=\"comp('SZE','min')\" "
      "tabindex=\"0\" ><img align=middle alt=\"Minimize\" title=\"Minimize\" border=\"0\" "
      "src=\"img/min.gif\"></a>\r\n</div><div class=\"sizebutt\"><a href=\"#\" onclick=\"comp('SZE','min')\" "
      "tabindex=\"0\" ><img align=middle alt=\"Close\" title=\"Close\" border=\"0\" "
      "src=\"img/close.gif\"></a>\r\n</div></div>");
}

TEST(WebUiWriters, EveryWriterEscapesValuesLikePython) {
  const std::string v = kHostileValue;
  const std::string e = PythonHtmlEscape(v);
  ASSERT_EQ(e, "&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#x27;&amp;amp;");
  // Inside onclick the value is a script string first.
  const std::string js = "\\x22\\x3e\\x3cscript\\x3ex\\x3c/script\\x3e\\x27\\x26amp;";
  // The parameter separators are written as entities because these addresses end up inside
  // attributes. The component form differs from the direct one by acomp, which names the
  // component.
  const std::string durl = "/p?type=direct&amp;act=" + e + "&amp;secureid=" + e + "&amp;prm=" + e;
  const std::string curl =
      "/p?type=direct&amp;act=" + e + "&amp;acomp=comp&amp;secureid=" + e + "&amp;prm=" + e;
  WriterFixture f;
  // The session identifier is part of the addresses too, so it gets the same value as the
  // arguments.
  f.session.identifier.Set(kHostileValue);
  const char* h = kHostileValue;
  // Wrapping the call in a function lets writers with different arguments share one table. The
  // lambdas hold references to f and h, so they must run before this test returns.
  struct Case {
    const char* name;
    std::function<void(CStrBuf&)> write;
    std::string expected;
  };
  // The same value goes into the text arguments, so one place that writes it raw breaks the
  // comparison. A browser decodes entities in onclick before running the script, so an entity for
  // a quote would end the script string. Those arguments use \x escapes instead, which decoding
  // leaves alone: a double quote becomes \x22.
  const Case cases[] = {
      {"image button", [&](CStrBuf& o) { f.component.WriteImageButton(h, h, h, h, &o, 3); },
       "<a href=\"#\" onclick=\"comp('" + js + "','" + js + "')\" tabindex=\"3\" ><img align=middle alt=\"" +
           e + "\" title=\"" + e + "\" border=\"0\" src=\"" + e + "\"></a>\r\n"},
      {"text link", [&](CStrBuf& o) { f.component.WriteTextLink(h, h, h, &o, h, h, false); },
       "<a href=\"#\" onclick=\"comp('" + js + "','" + js + "')\" class=\"" + e + "\" title=\"" + e + "\">" +
           e + "</a>\r\n"},
      {"component url", [&](CStrBuf& o) { f.component.WriteUrl(&f.session, "/p", h, h, &o); }, curl},
      {"component link", [&](CStrBuf& o) { f.component.WriteLink(&f.session, "/p", h, h, h, h, &o, h); },
       "<a target=\"" + e + "\" href=\"" + curl + "\" title=\"" + e + "\">\r\n" + e + "</a>\r\n"},
      {"component image link",
       [&](CStrBuf& o) { f.component.WriteImageLink(&f.session, "/p", h, h, h, h, &o, false, true); },
       "<a id=\"" + e + "\" name=\"" + e + "\" title=\"" + e + "\" href=\"" + curl +
           "\" target=\"imageWindow\"><img alt=\"" + e + "\" src=\"" + curl + "\" border=0></a>\r\n"},
      {"direct url", [&](CStrBuf& o) { f.page.WriteDirectUrl(&f.session, "/p", h, h, &o); }, durl},
      {"direct link", [&](CStrBuf& o) { f.page.WriteDirectLink(&f.session, "/p", h, h, h, h, &o, h); },
       "<a target=\"" + e + "\" href=\"" + durl + "\" title=\"" + e + "\">\r\n" + e + "</a>\r\n"},
      {"direct image link",
       [&](CStrBuf& o) { f.page.WriteDirectImageLink(&f.session, "/p", h, h, h, h, &o, true, true); },
       "<a name=\"" + e + "\" href=\"" + durl + "\" target=\"imageWindow\"><img alt=\"" + e +
           "\" class=\"maxsize\" src=\"" + durl + "\"/></a>\r\n"},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    c.write(out);
    EXPECT_EQ(Text(out), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vireloft::testing
