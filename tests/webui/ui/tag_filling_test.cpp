/*
 * Fills one template token at a time through FillWebUiTag and compares the text written, and often
 * the returned answer, with the expected one. TagFixture holds the state a tag can draw on: a
 * server, a page, a session, a user and, where a test sets them, a request and its path. A test
 * changes those members and calls Fill, which compiles the token, runs it and returns the output.
 * Answer 1 means the tag was handled, even when it wrote nothing; 0 leaves the token to the
 * caller. The reference for escaped text is Python's own escape function.
 */
#include "shared/webui/ui/tag_filling.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/template/template.h"
#include "shared/mail/users/user_record.h"
#include "shared/net/http/http_request.h"
#include "shared/net/http/web_session.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/login_cookie.h"
#include "shared/webui/ui/web_ui_node.h"
#include "tests/net/http/request_fixture.h"
#include "tests/testutil/temp_dir.h"
#include "tests/webui/ui/python_escape.h"

namespace vireloft::testing {
namespace {

// Built from the stored length, so a zero byte in the output would show up in a comparison instead
// of ending the text early.
std::string Text(const CStrBuf& out) { return std::string(out.c_str(), static_cast<size_t>(out.length)); }

// Letters and digits pass unchanged and other bytes become a percent sign with two hex digits: a
// double quote, 0x22, turns into %22 and < into %3C. The unsigned char keeps c >> 4 between 0 and
// 15 for bytes above 127 and keeps isalnum within its allowed range.
std::string PercentEncode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

using Request = testing::ParsedRequest;

// A server, a page, a session, a user with loaded (empty) extra fields, and
// a compiled template whose first token is the one under test.
class TagFixture {
 public:
  TagFixture() : page(&server, "home") {
    session.identifier.Set("SID123");
    user.name.Set("tester");
    // The user is made without a database, so the extra fields are marked as loaded and start from
    // an empty list that SetSetting can fill.
    user.fieldLines = std::make_unique<CStringList>();
    user.fieldsLoaded = true;
    page.SetCharset("UTF-8");
  }

  // Fills token (compiled as a template so its options are found); the
  // answer goes to *answer when given.
  std::string Fill(const std::string& token, int* answer = nullptr, bool withSession = true,
                   bool withUser = true) {
    // A fresh template is compiled on each call, while the server, page, session and user keep
    // their state. A test can therefore fill several tokens in a row and see the effect of earlier
    // ones.
    tmpl = std::make_unique<CTemplate>();
    CStrBuf source(("<?" + token + "?>").c_str());
    EXPECT_EQ(tmpl->LoadBuffer(&source, nullptr, "test"), 1);
    int index = -1;
    // Entries with null or empty text are stepped over, so index lands on the token under test.
    // FillWebUiTag gets both the text and this index, with the template to look up the options.
    for (int i = 0; i < tmpl->GetTokenCount() && index < 0; ++i)
      if (tmpl->GetTokenText(i) != nullptr && *tmpl->GetTokenText(i) != '\0') index = i;
    CStrBuf out;
    // An empty requestPath and an unset request are passed as null, which is how tests cover a
    // missing path or request without further parameters.
    int handled = FillWebUiTag(&page, withSession ? &session : nullptr, withUser ? &user : nullptr,
                               requestPath.empty() ? nullptr : requestPath.c_str(), tmpl->GetTokenText(index),
                               tmpl.get(), index, request ? &request->request : nullptr, &out);
    if (answer != nullptr) *answer = handled;
    return Text(out);
  }

  // The server spools under temp/ in the folder it is made in.
  testing::TempDir dir{true};
  // Members are made in the order of declaration: the server needs the folder above to exist, and
  // the page and session tokens below depend on the server, so this order must stay.
  CHttpInterface server;
  CWebUiNode page;
  CWebSession session;
  CUserRecord user;
  std::string requestPath;
  std::unique_ptr<Request> request;
  std::unique_ptr<CTemplate> tmpl;
};

// A value with an even number of quotes, not enclosed in quotes: one the user
// record stores as an extra field.
const std::string kHostileSetting = std::string(kHostileValue) + "\"y";

// Each case puts markup into one source of outside text and compares the whole output. A tag that
// writes the value raw, escapes it twice or leaves out part of it fails here. A new tag that
// writes such a value needs a row in the table.
TEST(WebUiTagFilling, EveryValueWritingTagEscapesLikePython) {
  const std::string hostile = kHostileValue;
  const std::string e = PythonHtmlEscape(hostile);
  const std::string es = PythonHtmlEscape(kHostileSetting);
  // Pins the reference itself: if Python could not be run, the helper would return an empty string
  // and the comparisons below would mean little. The &amp; already in the value becomes &amp;amp;,
  // because existing entities are escaped again.
  ASSERT_EQ(e, "&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#x27;&amp;amp;");
  // QVT_STYLE writes the style name in lower case, so its expected text is lowered before it is
  // escaped. The cast keeps tolower within its allowed range.
  std::string lowerSetting = kHostileSetting;
  for (char& c : lowerSetting) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // QVT_THIS_URL drops angle brackets and both kinds of quotes before it escapes the rest. The
  // hostile value shrinks to scriptx/script&amp; and is then expected as scriptx/script&amp;amp;.
  std::string thisUrl;
  for (char c : hostile)
    if (std::strchr("<>'\"", c) == nullptr) thisUrl.push_back(c);

  struct Case {
    const char* token;
    // Prepares a fresh fixture. The lambdas capture the test's locals by reference, so the cases
    // must run before this test returns.
    std::function<void(TagFixture&)> set;
    std::string expected;
  };
  const Case cases[] = {
      {"QVT_REQUESTVAR_q",
       [&](TagFixture& f) {
         f.request = std::make_unique<Request>("GET /home?q=" + PercentEncode(hostile) + " HTTP/1.1\r\n\r\n");
       },
       e},
      {"QVT_POSTVAR_f",
       [&](TagFixture& f) {
         // The value holds an ampersand, which would split the form into two fields if sent raw.
         // Content-Length counts the encoded bytes.
         std::string body = "f=" + PercentEncode(hostile);
         f.request = std::make_unique<Request>(
             "POST /home HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
       },
       e},
      {"QVT_USER_NAME", [&](TagFixture& f) { f.user.name.Set(hostile.c_str()); }, e},
      {"QVT_DISPLAY_NAME", [&](TagFixture& f) { f.user.displayName.Set(hostile.c_str()); }, e},
      {"QVT_USER_EMAIL", [&](TagFixture& f) { f.user.email.Set(hostile.c_str()); }, e},
      {"QVT_USER_FIELD(note)",
       [&](TagFixture& f) { ASSERT_TRUE(f.user.SetSetting("note", kHostileSetting.c_str())); }, es},
      {"QVT_USER_LIST[note,size=3]",
       [&](TagFixture& f) { ASSERT_TRUE(f.user.SetSetting("note", kHostileSetting.c_str())); },
       "<SELECT size=3 name=userdatalistnote>\r\n<OPTION >" + es + "</OPTION></SELECT>"},
      {"QVT_USER_SELECT[emlstyle,QVT_STYLES]",
       [&](TagFixture& f) { f.server.styles.AddCopy(hostile.c_str()); },
       "<select name=setusrfieldemlstyle>\r\n<OPTION >" + e + "</OPTION></select>\n"},
      {"QVT_STYLE",
       [&](TagFixture& f) { ASSERT_TRUE(f.user.SetSetting("emlstyle", kHostileSetting.c_str())); },
       "<link type=\"text/css\" rel=\"stylesheet\" href=\"css/" + PythonHtmlEscape(lowerSetting) +
           ".css\" />"},
      {"QVT_PREFIX", [&](TagFixture& f) { f.server.urlPrefix.Set(hostile.c_str()); }, e},
      {"QVT_THIS_URL", [&](TagFixture& f) { f.requestPath = hostile; }, PythonHtmlEscape(thisUrl)},
      {"QVT_SECUREID", [&](TagFixture& f) { f.session.identifier.Set(hostile.c_str()); }, e},
      {"QVT_LOGOUT_URL",
       [&](TagFixture& f) {
         // The same text goes into three places, so the expected link shows it escaped three
         // times: prefix, path and session id. Unlike QVT_THIS_URL, the path here keeps its quotes
         // and brackets in escaped form.
         f.server.urlPrefix.Set(hostile.c_str());
         f.requestPath = hostile;
         f.session.identifier.Set(hostile.c_str());
       },
       e + e + "?action=logout&amp;secureid=" + e},
      {"QVT_URL", [&](TagFixture& f) { f.server.url.Set(hostile.c_str()); }, e},
      {"QVT_ADMIN_EMAIL", [&](TagFixture& f) { f.server.adminEmail.Set(hostile.c_str()); }, e},
      {"QVT_ADMIN_NAME", [&](TagFixture& f) { f.server.adminName.Set(hostile.c_str()); }, e},
      {"QVT_CHARSET", [&](TagFixture& f) { f.page.SetCharset(hostile.c_str()); }, e},
      {"QVT_OUTPUT_ENCODING", [&](TagFixture& f) { f.page.SetCharset(hostile.c_str()); }, e},
      {"QVT_XMLVERSION_HEADER", [&](TagFixture& f) { f.page.SetCharset(hostile.c_str()); },
       "<?xml version=\"1.0\" encoding=\"" + e + "\" ?>"},
      {"QVT_WEBUI_HOST", [&](TagFixture& f) { f.server.bindHost.Set(hostile.c_str()); }, e},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps a hostile value set for one tag from reaching the next.
    TagFixture f;
    c.set(f);
    int handled = 0;
    EXPECT_EQ(f.Fill(c.token, &handled), c.expected) << c.token;
    EXPECT_EQ(handled, 1) << c.token;
  }
}

// These tags write long texts with several outside values, so the test looks at the places where
// the values stand and not at the whole output. Prefix and path follow each other directly, hence
// e twice in the action and in the image address.
TEST(WebUiTagFilling, FormsAndVerificationFieldsEscapeThePathPrefixAndSession) {
  const std::string e = PythonHtmlEscape(kHostileValue);
  TagFixture f;
  f.server.urlPrefix.Set(kHostileValue);
  f.requestPath = kHostileValue;
  f.session.identifier.Set(kHostileValue);
  std::string form = f.Fill("QVT_COMPONENTS_START");
  EXPECT_EQ(form.rfind("<form method=\"POST\" action=\"" + e + e + "\" name=\"frmcomps\"", 0), 0u) << form;
  EXPECT_NE(form.find("NAME=\"secureid\" VALUE=\"" + e + "\">"), std::string::npos) << form;
  std::string image = f.Fill("QVT_VERIFYIMAGE");
  EXPECT_EQ(image.rfind("<input type=\"hidden\" name=\"secureid\" value=\"" + e + "\"/>", 0), 0u) << image;
  EXPECT_NE(image.find("src=\"" + e + e + "?secureid=" + e + "&amp;type=direct"), std::string::npos) << image;
  for (const std::string& text : {form, image}) {
    EXPECT_EQ(text.find("<script>"), std::string::npos);
    // The escaped form of a single quote is &#x27; and the tags' own markup uses double quotes, so
    // a single quote anywhere would come from an unescaped value.
    EXPECT_EQ(text.find("'"), std::string::npos);
  }
}

TEST(WebUiTagFilling, ComponentsFormGoldenText) {
  TagFixture f;
  f.requestPath = "/home/";
  f.server.urlPrefix.Set("/admin");
  // Asked before the tag is filled: the form must carry the token the server gives this session,
  // so repeated requests have to return the same one. When the server gives an empty token, no
  // field is expected at all.
  std::string token = f.server.GetFormToken(&f.session);
  std::string tokenField;
  if (!token.empty()) tokenField = "<INPUT TYPE=HIDDEN NAME=\"formtoken\" VALUE=\"" + token + "\">\r\n";
  const std::string fields =
      "<INPUT TYPE=HIDDEN NAME=\"secureid\" VALUE=\"SID123\">\r\n"
      "<INPUT TYPE=HIDDEN NAME=\"acomp\" VALUE=\"\">\r\n"
      "<INPUT TYPE=HIDDEN NAME=\"act\" VALUE=\"\">\r\n"
      "<INPUT TYPE=HIDDEN NAME=\"prm\" VALUE=\"\">\r\n"
      "<INPUT TYPE=HIDDEN NAME=\"dirty\" VALUE=\"\">\r\n";
  EXPECT_EQ(f.Fill("QVT_COMPONENTS_START"),
            "<form method=\"POST\" action=\"/admin/home/\" name=\"frmcomps\" id=\"frmcomps\" "
            "enctype=\"multipart/form-data\">\r\n" +
                fields + tokenField);
  // The flag adds accept-charset with the page's character set. With the path cleared the action
  // is empty as well, although the prefix is still set, so the form posts back to the address it
  // came from.
  f.page.utf8Form = 1;
  f.requestPath.clear();
  EXPECT_EQ(f.Fill("QVT_COMPONENTS_START"),
            "<form method=\"POST\" action=\"\" name=\"frmcomps\" id=\"frmcomps\" "
            "enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\r\n" +
                fields + tokenField);
  EXPECT_EQ(f.Fill("QVT_FORMTOKEN"), tokenField);
  EXPECT_EQ(f.Fill("QVT_COMPONENTS_END"), "</form>");
}

TEST(WebUiTagFilling, BrowserOffsetTable) {
  struct Case {
    int offset;
    const char* token;
    const char* expected;
  };
  // The zone form is a sign, two digits of hours and two of minutes: 45900 seconds are 12 hours
  // and 45 minutes, so +1245. Seconds short of a full minute are dropped, and plus needs an offset
  // above zero, so 59 gives +0000 but 0 gives -0000. The hours form rounds to the nearest hour
  // with halves away from zero: 5400 is 1.5 and gives 2, -1800 is -0.5 and gives -1, and 1799
  // gives 0.
  const Case cases[] = {
      {5400, "QVT_BROWSEROFFSETTZ", "+0130"},     {-18000, "QVT_BROWSEROFFSETTZ", "-0500"},
      {0, "QVT_BROWSEROFFSETTZ", "-0000"},        {59, "QVT_BROWSEROFFSETTZ", "+0000"},
      {-59, "QVT_BROWSEROFFSETTZ", "-0000"},      {45900, "QVT_BROWSEROFFSETTZ", "+1245"},
      {5400, "QVT_BROWSEROFFSETHOURS", "2"},      {-5400, "QVT_BROWSEROFFSETHOURS", "-2"},
      {1799, "QVT_BROWSEROFFSETHOURS", "0"},      {-1800, "QVT_BROWSEROFFSETHOURS", "-1"},
      {7199, "QVT_BROWSEROFFSETHOURS", "2"},      {-18000, "QVT_BROWSEROFFSET", "-18000"},
      {3600, "QVT_BROWSEROFFSETSECONDS", "3600"},
  };
  for (const Case& c : cases) {
    TagFixture f;
    f.session.clientTimeOffset = c.offset;
    EXPECT_EQ(f.Fill(c.token), c.expected) << c.token << " " << c.offset;
  }
}

// A recognised tag whose user, session or request is missing must answer 1 with no text. Answer 0
// would pass it to the caller as unknown.
TEST(WebUiTagFilling, TagsThatNeedAnArgumentAreHandledAndWriteNothingWithoutIt) {
  const char* const needUser[] = {"QVT_USER_NAME",      "QVT_DISPLAY_NAME",       "QVT_USER_LOGIN",
                                  "QVT_USER_FIELD(d)",  "QVT_USER_TOGGLE[x,a,b]", "QVT_USER_SELECT[x,a,b]",
                                  "QVT_USER_LIST[x,a]", "QVT_USER_EMAIL",         "QVT_USER_PASSWORD",
                                  "QVT_ADMIN_EMAIL",    "QVT_ADMIN_NAME",         "QVT_USER_PASSWORDSHOW"};
  for (const char* token : needUser) {
    TagFixture f;
    // The administrator's address and name come from the server, yet their tags also write nothing
    // without a user. Both are set here so that the empty output cannot be due to empty values.
    f.server.adminEmail.Set("admin@example.org");
    f.server.adminName.Set("Admin");
    int handled = 0;
    EXPECT_EQ(f.Fill(token, &handled, true, false), "") << token;
    EXPECT_EQ(handled, 1) << token;
  }
  for (const char* token : {"QVT_SECUREID", "QVT_BROWSEROFFSETTZ"}) {
    TagFixture f;
    int handled = 0;
    EXPECT_EQ(f.Fill(token, &handled, false, true), "") << token;
    EXPECT_EQ(handled, 1) << token;
  }
  // The fixture has no request unless a test makes one, so the two variable tags have nothing to
  // read. A token of a single space is handled too and leaves no trace.
  for (const char* token : {"QVT_REQUESTVAR_a", "QVT_POSTVAR_a", " "}) {
    TagFixture f;
    int handled = 0;
    EXPECT_EQ(f.Fill(token, &handled), "") << token;
    EXPECT_EQ(handled, 1) << token;
  }
}

TEST(WebUiTagFilling, UnknownTokensAndMissingComponentsAreLeftToTheCaller) {
  // Letter case matters for some tags: qvt_user_name is unknown here, while qvt_menu_tab and
  // Qvt_Output_Encoding are accepted in later tests. The last token has the form of a component
  // but names one the page does not have.
  for (const char* token : {"QVT_NOTATAG", "OTHER", "qvt_user_name", "QVT_COMP_nothere"}) {
    TagFixture f;
    // Starts at 1, so the 0 expected below must come from the call.
    int handled = 1;
    EXPECT_EQ(f.Fill(token, &handled), "") << token;
    EXPECT_EQ(handled, 0) << token;
  }
}

TEST(WebUiTagFilling, PasswordTagsNeverWriteTheStoredPassword) {
  struct Case {
    const char* password;
    const char* token;
    const char* expected;
  };
  // An ordinary password gives empty text in all three forms. A directory marker in front gives a
  // fixed note in the plain and SHOW forms, without the part behind the marker, and the HIDDEN
  // form stays empty even then.
  const Case cases[] = {
      {"s3cret", "QVT_USER_PASSWORDHIDDEN", ""},
      {"s3cret", "QVT_USER_PASSWORD", ""},
      {"s3cret", "QVT_USER_PASSWORDSHOW", ""},
      {"$activedir$s3cret", "QVT_USER_PASSWORDHIDDEN", ""},
      {"$ActiveDir$s3cret", "QVT_USER_PASSWORD", "(Password as used in MS Exchange)"},
      {"$LDAP$s3cret", "QVT_USER_PASSWORDSHOW", "(Password as stored in LDAP)"},
  };
  for (const Case& c : cases) {
    TagFixture f;
    f.user.password.Set(c.password);
    int handled = 0;
    EXPECT_EQ(f.Fill(c.token, &handled), c.expected) << c.token << " " << c.password;
    EXPECT_EQ(handled, 1);
  }
}

TEST(WebUiTagFilling, UserSelectMarksTheStoredChoiceOrTheDefaults) {
  TagFixture f;
  // With nothing stored, the exclamation mark picks the default and is not written out. Quotes
  // keep the comma inside f,r, so it stays one option.
  EXPECT_EQ(f.Fill("QVT_USER_SELECT[lang,en,!de,\"f,r\"]"),
            "<select name=setusrfieldlang>\r\n<OPTION >en</OPTION><OPTION SELECTED>de</OPTION>"
            "<OPTION >f,r</OPTION></select>\n");
  // A stored value overrides the marked default and is compared without regard to case: EN selects
  // en, and de loses its mark.
  ASSERT_TRUE(f.user.SetSetting("lang", "EN"));
  EXPECT_EQ(f.Fill("QVT_USER_SELECT[lang,en,!de]"),
            "<select name=setusrfieldlang>\r\n<OPTION SELECTED>en</OPTION><OPTION >de</OPTION></select>\n");
  // QVT_STYLES in place of the choices stands for the server's style list. The options keep the
  // spelling of that list even when the stored value differs in case.
  f.server.styles.AddCopy("Default");
  f.server.styles.AddCopy("Blue");
  ASSERT_TRUE(f.user.SetSetting("emlstyle", "blue"));
  EXPECT_EQ(f.Fill("QVT_USER_SELECT[emlstyle,QVT_STYLES]"),
            "<select name=setusrfieldemlstyle>\r\n<OPTION >Default</OPTION><OPTION SELECTED>Blue</OPTION>"
            "</select>\n");
}

TEST(WebUiTagFilling, UserListIsSortedAndTrimmed) {
  TagFixture f;
  // The value is split at commas and the spaces around the parts are cut off. The empty part after
  // the last comma gives no option, so three names remain and come out in alphabetical order.
  ASSERT_TRUE(f.user.SetSetting("friends", "zed, anna ,  mark,"));
  EXPECT_EQ(f.Fill("QVT_USER_LIST[friends,size=5]"),
            "<SELECT size=5 name=userdatalistfriends>\r\n<OPTION >anna</OPTION><OPTION >mark</OPTION>"
            "<OPTION >zed</OPTION></SELECT>");
}

TEST(WebUiTagFilling, UserFieldToggleAndStyle) {
  TagFixture f;
  // The toggle writes its second option for a true setting and its third for one that is not
  // stored. It writes nothing when the third is missing, even though the setting would pick the
  // second.
  ASSERT_TRUE(f.user.SetSetting("flag", "true"));
  EXPECT_EQ(f.Fill("QVT_USER_TOGGLE[flag,on,off]"), "on");
  EXPECT_EQ(f.Fill("QVT_USER_TOGGLE[other,on,off]"), "off");
  EXPECT_EQ(f.Fill("QVT_USER_TOGGLE[flag,on]"), "");
  EXPECT_EQ(f.Fill("QVT_USER_FIELD(flag)"), "true");
  // Without the closing bracket no field name is taken, so the result is empty although the
  // setting exists.
  EXPECT_EQ(f.Fill("QVT_USER_FIELD(flag"), "");
  EXPECT_EQ(f.Fill("QVT_USER_FIELD(missing)"), "");
  // The fallback link has two spaces after the type and the one for a chosen style has one; both
  // texts are compared exactly. The chosen name is lowered, so Blue leads to blue.css.
  EXPECT_EQ(f.Fill("QVT_STYLE"), "<link type=\"text/css\"  rel=\"stylesheet\" href=\"css/default.css\" />");
  ASSERT_TRUE(f.user.SetSetting("emlstyle", "Blue"));
  EXPECT_EQ(f.Fill("QVT_STYLE"), "<link type=\"text/css\" rel=\"stylesheet\" href=\"css/blue.css\" />");
}

TEST(WebUiTagFilling, PasswordErrorPicksTheOptionOfTheError) {
  struct Case {
    int error;
    const char* token;
    const char* expected;
  };
  // Error numbers count from 1, so error 3 picks the third option, old. Zero means no error. A
  // number beyond the options, such as 4 of three or 2 of one, writes nothing and does not fall
  // back to another text.
  const Case cases[] = {
      {0, "QVT_PASSWORDERROR[differ,empty,old]", ""},
      {1, "QVT_PASSWORDERROR[differ,empty,old]", "differ"},
      {3, "QVT_PASSWORDERROR[differ,empty,old]", "old"},
      {4, "QVT_PASSWORDERROR[differ,empty,old]", ""},
      {2, "QVT_PASSWORDERROR[differ]", ""},
      {1, "QVT_PASSWORDERROR", ""},
  };
  for (const Case& c : cases) {
    TagFixture f;
    f.page.passwordError = c.error;
    EXPECT_EQ(f.Fill(c.token), c.expected) << c.error << " " << c.token;
  }
}

TEST(WebUiTagFilling, InterfaceAddressTags) {
  TagFixture f;
  f.server.url.Set("http://admin.example.org:8080/ui/");
  EXPECT_EQ(f.Fill("QVT_URL_PORT"), "8080");
  EXPECT_EQ(f.Fill("QVT_URL_SERVER"), "admin.example.org");
  EXPECT_EQ(f.Fill("QVT_URL"), "http://admin.example.org:8080/ui/");
  // A name that only begins with QVT_URL and matches no longer tag gives the whole address.
  EXPECT_EQ(f.Fill("QVT_URLANYTHING"), "http://admin.example.org:8080/ui/");
  // An address without a port reports 80.
  f.server.url.Set("http://host/");
  EXPECT_EQ(f.Fill("QVT_URL_PORT"), "80");
  EXPECT_EQ(f.Fill("QVT_WEBUI_PROTOCOL"), "http");
  EXPECT_EQ(f.Fill("QVT_WEBUI_HOST"), "127.0.0.1");
  // QVT_WEBUI_PORT is meant to be appended to a host name: port 80 is left out, and another port
  // comes with its colon, as in :8081.
  f.server.SetPort(80);
  EXPECT_EQ(f.Fill("QVT_WEBUI_PORT"), "");
  f.server.SetPort(8081);
  EXPECT_EQ(f.Fill("QVT_WEBUI_PORT"), ":8081");
  f.server.autoRefresh = 30;
  EXPECT_EQ(f.Fill("QVT_AUTOREFRESH"), "30");
  f.requestPath = "/home/";
  f.server.urlPrefix.Set("/admin");
  EXPECT_EQ(f.Fill("QVT_LOGOUT_URL"), "/admin/home/?action=logout&amp;secureid=SID123");
  // Without a session the link keeps its shape and ends in an empty secureid.
  EXPECT_EQ(f.Fill("QVT_LOGOUT_URL", nullptr, false), "/admin/home/?action=logout&amp;secureid=");
  // An XML declaration uses the same delimiters as a token, so the template engine takes it for
  // one. The tag filler has to write it back whole or XML pages would lose their first line.
  EXPECT_EQ(f.Fill("xml version=\"1.0\""), "<?xml version=\"1.0\"?>");
  EXPECT_EQ(f.Fill("Qvt_Output_Encoding"), "UTF-8");
}

TEST(WebUiTagFilling, ClockTags) {
  TagFixture f;
  // These tags read the real clock, so the tests check the shape alone: eight digits of date, a T
  // and six of time. The last check just searches for a four-digit year, since the rest of the
  // date text is left open.
  EXPECT_TRUE(std::regex_match(f.Fill("QVT_SERVERTIME"), std::regex("20[0-9]{6}T[0-9]{6}")));
  EXPECT_TRUE(std::regex_match(f.Fill("QVT_DATEEPOCH"), std::regex("[0-9]{10,}")));
  EXPECT_TRUE(std::regex_search(f.Fill("QVT_DATE"), std::regex("[0-9]{4}")));
}

TEST(WebUiTagFilling, VerificationFieldsStoreAReadableCode) {
  TagFixture f;
  f.requestPath = "/home/";
  f.server.urlPrefix.Set("/admin");
  std::string first = f.Fill("QVT_VERIFYIMAGE");
  // Both numbers in the image address are matched as hex digits of any length, as they change from
  // one call to the next. The rest is compared literally, with dots and the question mark escaped
  // for the expression.
  const std::regex shape(
      "<input type=\"hidden\" name=\"secureid\" value=\"SID123\"/><img width=\"120\" height=\"32\" "
      "alt=\"Verification code\" src=\"/admin/home/\\?secureid=SID123&amp;type=direct&amp;rand=[0-9a-f]+"
      "&amp;vrfyimg=[0-9a-f]+\\.png\"/>");
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  // A std::string cannot be built from null, so a missing variable becomes an empty text and fails
  // the pattern below.
  std::string code = f.session.GetVariable("vrfycode") != nullptr ? f.session.GetVariable("vrfycode") : "";
  // The code is six characters long. The character class leaves out 0 and 1, and the next check
  // leaves out i, l and o, since these are easily confused when read from an image.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-Za-z2-9]{6}"))) << code;
  EXPECT_EQ(code.find_first_of("il1o0"), std::string::npos) << code;
  std::string second = f.Fill("QVT_VERIFYIMAGE");
  EXPECT_NE(first, second);  // new address numbers every time
  // Prefix forms of the address.
  f.requestPath.clear();
  // With no path the prefix alone is the address.
  EXPECT_NE(f.Fill("QVT_VERIFYIMAGE").find("src=\"/admin?secureid="), std::string::npos);
  f.server.urlPrefix.Set("/admin?x=1");
  EXPECT_NE(f.Fill("QVT_VERIFYIMAGE").find("src=\"/admin?x=1secureid="), std::string::npos);
  f.server.urlPrefix.Empty();
  f.requestPath = "/home/";
  // With an empty prefix the request path is not written either, and the address starts at the
  // question mark.
  EXPECT_NE(f.Fill("QVT_VERIFYIMAGE").find("src=\"?secureid="), std::string::npos);
}

TEST(WebUiTagFilling, UserDatePickerShowsTheStoredDate) {
  TagFixture f;
  ASSERT_TRUE(f.user.SetSetting("birthday", "2024-02-29"));
  // The opening bracket is skipped with options + 1 below, because the tag text already brings its
  // own in front of the prefix.
  const char* options = "[Start,When,1,2,3,4,5,6,7,8,9,10,11]";
  // The setting's name is also the picker's first option, its field prefix.
  for (std::string prefix : {"birthday", "setuserdatebirthday"}) {
    // With the long prefix the setting is still birthday, so the part setuserdate is taken off for
    // the lookup. The field names keep the prefix as it was given.
    std::string tag = "QVT_USER_DATE_PICKER[" + prefix + ",";
    std::string text = f.Fill(tag + std::string(options + 1));
    EXPECT_NE(text.find("<option value=\"29\" selected>29</option>"), std::string::npos) << tag;
    EXPECT_NE(text.find("<option value=\"2024\" selected>2024</option>"), std::string::npos) << tag;
    EXPECT_NE(text.find("id=\"" + prefix + "Day\" name=\"" + prefix + "Day\" title=\"Start\""),
              std::string::npos)
        << text;
    // The days offered end with the stored month: February 2024 has 29, so the last day is
    // selected and 30 must not appear.
    EXPECT_EQ(text.find("value=\"30\""), std::string::npos) << tag;
  }
}

// Menu entries and area tabs naming the page itself.
TEST(WebUiTagFilling, MenuTabGoldenText) {
  TagFixture f;
  f.server.urlPrefix.Set("/admin");
  // The page has no parent here, so the token's target home is the page itself. Its address then
  // has no slash after the name, and the entry gets its class with select appended.
  const std::string link = "<a title=\"Home page\" href=\"/admin/home?secureid=SID123\">";
  EXPECT_EQ(f.Fill("QVT_MENU_TAB[home,menu,icon,home.gif,label,Home page]"),
            "<div class=\"menuselect\">\r\n<div class=\"icon\">\r\n" + link +
                "<img src=\"img/home.gif\" alt=\"Home page\" />\r\n</a></div>\r\n<div class=\"label\">\r\n" +
                link + "Home page</a></div>\r\n</div>\r\n");
  // Five options are enough; the missing sixth leaves the title and the label text empty. The
  // target / does not count as the current page, so the class stays menu.
  const std::string bare = "<a title=\"\" href=\"/admin/?secureid=SID123\">";
  EXPECT_EQ(f.Fill("qvt_menu_tab[/,menu,icon,home.gif,label]"),
            "<div class=\"menu\">\r\n<div class=\"icon\">\r\n" + bare +
                "<img src=\"img/home.gif\" alt=\"\" />\r\n</a></div>\r\n<div class=\"label\">\r\n" + bare +
                "</a></div>\r\n</div>\r\n");
  // With four options the tag writes an HTML comment that quotes the token, so a mistake in a
  // template can be found in the page source.
  EXPECT_EQ(f.Fill("QVT_MENU_TAB[home,menu,icon,home.gif]"),
            "<!-- Token: 'QVT_MENU_TAB[home,menu,icon,home.gif]' is missing required options (5) -->");
  // A page whose flag is off writes no menu entry, even for itself.
  f.page.childFlag = 0;
  EXPECT_EQ(f.Fill("QVT_MENU_TAB[home,menu,icon,home.gif,label,Home page]"), "");
}

TEST(WebUiTagFilling, AreaTabGoldenText) {
  TagFixture f;
  f.server.urlPrefix.Set("/admin");  // area tabs carry no prefix
  const std::string cls = "class=headertabselect";
  const std::string href = "/home?secureid=SID123";
  // The first and last options are written as they are around the cells, so a template supplies
  // its own row markup. The page is the target, and all cells and links therefore carry the select
  // class.
  EXPECT_EQ(f.Fill("QVT_AREA_TAB[<tr>,Home,home,tab.gif,</tr>]"),
            "<tr><td " + cls + "><a " + cls + " title=\"Home\" href=\"" + href +
                "\"><img alt=\"Home\" border=0 " + "src=\"img/tab.gif\"></a></td><td width=\"4\" " + cls +
                "><img alt=\"\" src=\"img/spcr.gif\" ></td><td " + cls + "><a " + cls +
                " title=\"Home\" href=\"" + href + "\">Home</a></td><td width=\"4\" " + cls + "></td></tr>");
  // Without a session the link has no secureid part at all, unlike the log-out link, which keeps
  // an empty one.
  std::string other = f.Fill("QVT_AREA_TAB[<tr>,Top,/,tab.gif,</tr>]", nullptr, false);
  EXPECT_EQ(other,
            "<tr><td class=headertab><a class=headertab title=\"Top\" href=\"/\"><img alt=\"Top\" border=0 "
            "src=\"img/tab.gif\"></a></td><td width=\"4\" class=headertab><img alt=\"\" src=\"img/spcr.gif\" "
            "></td><td class=headertab><a class=headertab title=\"Top\" href=\"/\">Top</a></td>"
            "<td width=\"4\" class=headertab></td></tr>");
}

}  // namespace
}  // namespace vireloft::testing

namespace vireloft::testing {
namespace {

// A node that no user may see.
class HiddenNode : public CWebUiNode {
 public:
  using CWebUiNode::CWebUiNode;
  bool IsVisibleTo(CUserRecord*) override { return false; }
};

std::string UrlDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A percent sign with fewer than two characters after it is copied as it is. The loop adds the
    // third step after i += 2, so %3D is consumed whole and gives one equals sign. A plus sign is
    // not turned into a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The href of the first link of a tab.
std::string FirstHref(const std::string& text) {
  size_t start = text.find("href=\"");
  // A fixed text instead of an empty one lets the tables tell a tab without a link from a link
  // with an empty address.
  if (start == std::string::npos) return "(none)";
  start += 6;
  return text.substr(start, text.find('"', start) - start);
}

TEST(WebUiTagFilling, TabsFindTheirTargetThroughTheParentAndChildren) {
  TagFixture f;
  f.server.urlPrefix.Set("/admin");
  CWebUiNode root(&f.server, "root");
  CWebUiNode settings(&f.server, "settings");
  CWebUiNode detached(&f.server, "detached");
  HiddenNode hidden(&f.server, "hidden");
  detached.childFlag = 0;
  root.AddChild(&f.page);
  root.AddChild(&settings);
  root.AddChild(&detached);
  root.AddChild(&hidden);
  struct Case {
    const char* token;
    const char* href;
  };
  // The page looks for a target by name at its parent and among the parent's children. Children
  // get a slash after their name and the parent does not. Menu tabs link to a child whose flag is
  // off but not to one the user may not see; area tabs do the reverse, so detached and hidden swap
  // results between the two kinds.
  const Case cases[] = {
      {"QVT_MENU_TAB[settings,m,i,s.gif,l,S]", "/admin/settings/?secureid=SID123"},
      {"QVT_MENU_TAB[root,m,i,s.gif,l,S]", "/admin/root?secureid=SID123"},
      {"QVT_MENU_TAB[home,m,i,s.gif,l,S]", "/admin/home/?secureid=SID123"},
      {"QVT_MENU_TAB[/,m,i,s.gif,l,S]", "/admin/home/?secureid=SID123"},
      {"QVT_MENU_TAB[detached,m,i,s.gif,l,S]", "/admin/detached/?secureid=SID123"},
      {"QVT_MENU_TAB[hidden,m,i,s.gif,l,S]", "(none)"},
      {"QVT_MENU_TAB[nothere,m,i,s.gif,l,S]", "(none)"},
      {"QVT_AREA_TAB[<tr>,S,settings,s.gif,</tr>]", "/settings/?secureid=SID123"},
      {"QVT_AREA_TAB[<tr>,S,detached,s.gif,</tr>]", "(none)"},
      {"QVT_AREA_TAB[<tr>,S,hidden,s.gif,</tr>]", "/hidden/?secureid=SID123"},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstHref(f.Fill(c.token)), c.href) << c.token;
  // Below a parent without the child flag no tab is written.
  root.childFlag = 0;
  EXPECT_EQ(f.Fill("QVT_MENU_TAB[settings,m,i,s.gif,l,S]"), "");
  EXPECT_EQ(f.Fill("QVT_AREA_TAB[<tr>,S,settings,s.gif,</tr>]"), "");
  // Without a parent the page's own children are the targets.
  root.RemoveChild(&f.page);
  // The page has left root, so the lookup now has to go through its own child list.
  f.page.AddChild(&settings);
  EXPECT_EQ(FirstHref(f.Fill("QVT_MENU_TAB[settings,m,i,s.gif,l,S]")), "/admin/settings/?secureid=SID123");
  // settings is destroyed before f, so it is taken out while both exist and the page keeps no
  // pointer to a dead node.
  f.page.RemoveChild(&settings);
}

TEST(WebUiTagFilling, UserLoginCarriesATokenNotThePassword) {
  TagFixture f;
  f.user.password.Set("s3cret-pass");
  std::string first = f.Fill("QVT_USER_LOGIN");
  ASSERT_FALSE(first.empty());
  // Filling the tag creates the token and stores it with the user, where a later log-in can
  // compare it with the cookie.
  const char* stored = f.user.GetSetting(kAutoLoginTokenSetting);
  ASSERT_NE(stored, nullptr);
  std::string token = stored;
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  // The value is undone in the reverse order of its making: first the percent encoding, then the
  // cookie encoding. What remains is the user name, a colon and the token.
  CStrBuf cookie(UrlDecoded(first).c_str());
  ASSERT_TRUE(DecodeLoginCookie(cookie, false));
  EXPECT_EQ(Text(cookie), "tester:" + token);
  EXPECT_EQ(Text(cookie).find("s3cret"), std::string::npos);
  // The same token on the next page; another user gets another one.
  EXPECT_EQ(f.Fill("QVT_USER_LOGIN"), first);
  TagFixture g;
  g.Fill("QVT_USER_LOGIN");
  ASSERT_NE(g.user.GetSetting(kAutoLoginTokenSetting), nullptr);
  EXPECT_NE(std::string(g.user.GetSetting(kAutoLoginTokenSetting)), token);
}

TEST(WebUiTagFilling, VerificationFieldsWithoutSessionMakeAnAnonymousOne) {
  TagFixture f;
  ASSERT_EQ(f.server.SessionCount(), 0);
  // With neither session nor user the code still needs a place to live, so the server makes a
  // session of its own for it. Its id goes into the hidden field, which ties the posted form to
  // the stored code.
  std::string text = f.Fill("QVT_VERIFYIMAGE", nullptr, false, false);
  // This has to hold before the first list entry is read below.
  ASSERT_EQ(f.server.SessionCount(), 1);
  CWebSession* made = f.server.ListSessions()[0];
  EXPECT_EQ(made->user, nullptr);
  EXPECT_NE(made->GetVariable("vrfycode"), nullptr);
  EXPECT_NE(text.find("name=\"secureid\" value=\"" + std::string(made->identifier.c_str()) + "\""),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vireloft::testing
