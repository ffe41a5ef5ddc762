/*
 * Turns the tags found in page templates into HTML. FillWebUiTag compares a token with one tag
 * prefix after another and either writes the value itself or calls a helper, which reads the page,
 * session, user, server or request it is given. Text values from users, requests and the server
 * are escaped on output, while texts written in the token itself go out as they stand. Filling a
 * tag can change state: a verification image stores its code in the session, and the log-in tag
 * may create and save a token in the user's record.
 */
#include "shared/webui/ui/tag_filling.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/html/html_text.h"
#include "shared/base/template/template.h"
#include "shared/base/text/hashes.h"
#include "shared/base/time/date.h"
#include "shared/mail/users/user_record.h"
#include "shared/net/http/http_request.h"
#include "shared/net/http/sync_client.h"
#include "shared/net/http/web_session.h"
#include "shared/platform/time/clock.h"
#include "shared/service/app/application.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/login_cookie.h"
#include "shared/webui/ui/web_ui_component.h"
#include "shared/webui/ui/web_ui_node.h"
#include "shared/webui/ui/widgets.h"

namespace vireloft {

namespace {

constexpr int kVerifyCodeLength = 6;
constexpr char kVerifyCodeExcluded[] = "il1o0";
constexpr int kVerifyImageWidth = 120;
constexpr int kVerifyImageHeight = 32;
constexpr int kAutoLoginTokenBytes = 16;
constexpr int kMenuTabOptions = 5;
constexpr int kAreaTabOptions = 5;

// Compares only the start, so a short tag also matches longer ones that begin with it; the order
// of tests in FillWebUiTag depends on this.
bool HasPrefix(const char* token, const char* tag) { return std::strncmp(token, tag, std::strlen(tag)) == 0; }

bool HasPrefixNoCase(const char* token, const char* tag) {
  return strncasecmp(token, tag, std::strlen(tag)) == 0;
}

const char* SessionId(CWebSession* session) { return session != nullptr ? session->identifier.c_str() : ""; }

CHttpInterface* ServerOf(CWebUiNode* page) { return page != nullptr ? page->GetServer() : nullptr; }

// The text after a tag and the one character that follows it (usually the
// option bracket): where a setting name starts. "" when the token ends.
const char* AfterTagAndOne(const char* token, const char* tag) {
  // For "QVT_USER_FIELD(alias)" the tag has 14 characters, so the result starts at index 15:
  // "alias)". The length test keeps the pointer inside the token.
  size_t length = std::strlen(tag);
  if (std::strlen(token) <= length) return "";
  return token + length + 1;
}

std::string UpTo(const char* text, char stop) {
  const char* end = std::strchr(text, stop);
  return end != nullptr ? std::string(text, static_cast<size_t>(end - text)) : std::string(text);
}

// Pieces of text split at any byte of separators outside double quotes,
// without their quotes; empty pieces are dropped.
std::vector<std::string> SplitChoices(const char* text, const char* separators) {
  // With separators ",]" the text "Red, dark",!Blue] gives two pieces, Red, dark and !Blue,
  // because the first comma stands inside quotes. A quote that is not closed runs the rest of the
  // text into one piece.
  std::vector<std::string> pieces;
  std::string piece;
  bool quoted = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '"') {
      quoted = !quoted;
    } else if (!quoted && std::strchr(separators, *p) != nullptr) {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(*p);
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Callers put their own "/" in front of the result. A second slash would make the browser read the
// name as a host, and browsers treat a backslash in a link like a slash.
const char* StripLeadingSlashes(const char* text) {
  while (*text == '/' || *text == '\\') ++text;
  return text;
}

// The zone text of an offset in seconds: "+hhmm", or "-hhmm" below 1 s.
void AppendZoneText(int offset, CStrBuf& out) {
  // 19800 gives "+0530" and -12600 gives "-0330"; the sign is written apart, so the digits come
  // from the magnitude.
  long magnitude = offset < 0 ? -static_cast<long>(offset) : offset;
  out.AppendChar(offset < 1 ? '-' : '+');
  out.AppendFormat("%02ld%02ld", magnitude / 3600, (magnitude % 3600) / 60);
}

// Seconds to whole hours, halves away from zero.
long RoundedHours(int offset) {
  // 5400 s gives 2 and -5400 s gives -2: adding 1800 before the division rounds, and the negative
  // side is mirrored because integer division cuts toward zero.
  long seconds = offset;
  return seconds >= 0 ? (seconds + 1800) / 3600 : -((-seconds + 1800) / 3600);
}

// The node a menu or area tab names: "/" the page itself; else the page
// when it is a child node of that name, else through the parent.
CWebUiNode* FindTabTarget(CWebUiNode* page, const char* targetName, bool needChildFlag) {
  // A page below a parent finds its siblings through it, and a page without a parent finds its
  // children. needChildFlag filters only nodes found by FindChild: a match with the page's or the
  // parent's own name has passed a childFlag test already, and "/" is accepted without one. The
  // result belongs to the page tree.
  if (std::strcmp(targetName, "/") == 0) return page;
  if (page->childFlag != 0 && std::strcmp(page->Name(), targetName) == 0) return page;
  CWebUiNode* found = nullptr;
  if (page->parent != nullptr) {
    if (page->parent->childFlag == 0) return nullptr;
    if (std::strcmp(page->parent->Name(), targetName) == 0) return page->parent;
    found = page->parent->FindChild(targetName);
  } else {
    found = page->FindChild(targetName);
  }
  if (found != nullptr && needChildFlag && found->childFlag == 0) return nullptr;
  return found;
}

const char* OptionOrEmpty(const CStringList& options, int index) {
  const char* text = options.GetAt(index);
  return text != nullptr ? text : "";
}

// Writes one menu entry: a box with an image link and a text link to the same address. It gives up
// when there are fewer than five options, the target is not found or the user may not see it, so
// the menu offers no page that is closed to the user.
void WriteMenuTab(CWebUiNode* page, CWebSession* session, CUserRecord* user, CTemplate* tmpl, int tokenIndex,
                  CStrBuf& out) {
  if (tmpl == nullptr || page == nullptr) return;
  std::unique_ptr<CStringList> options = tmpl->GetTokenOptions(tokenIndex, kMenuTabOptions, &out);
  if (options == nullptr || options->count < kMenuTabOptions) return;
  const char* targetName = OptionOrEmpty(*options, 0);
  CWebUiNode* target = FindTabTarget(page, targetName, false);
  if (target == nullptr || !target->IsVisibleTo(user)) return;
  bool selected = strcasecmp(page->Name(), targetName) == 0;
  const char* title = OptionOrEmpty(*options, 5);
  // Built once and used for both links. With prefix "/mail", a target "inbox" below a parent and
  // session id "x7", the address is "/mail/inbox/?secureid=x7".
  CStrBuf link("<a title=\"");
  link.Append(title);
  link.Append("\" href=\"");
  CHttpInterface* server = ServerOf(page);
  if (server != nullptr) EscapeHtmlStrict(link, server->urlPrefix.c_str());
  link.Append("/");
  // "/" names the page itself: below a parent its link needs its name, or
  // it would start with "//" and name a host.
  const char* linkName = StripLeadingSlashes(targetName);
  if (*linkName == '\0' && target->parent != nullptr) linkName = target->Name();
  link.Append(linkName);
  if (target->parent != nullptr) link.Append("/");
  if (session != nullptr) {
    link.Append("?secureid=");
    EscapeHtmlStrict(link, SessionId(session));
  }
  link.Append("\">");
  out.Append("<div class=\"");
  out.Append(OptionOrEmpty(*options, 1));
  if (selected) out.Append("select");
  out.Append("\">\r\n<div class=\"");
  out.Append(OptionOrEmpty(*options, 2));
  out.Append("\">\r\n");
  out.Append(link);
  out.Append("<img src=\"img/");
  out.Append(OptionOrEmpty(*options, 3));
  out.Append("\" alt=\"");
  out.Append(title);
  out.Append("\" />\r\n</a></div>\r\n<div class=\"");
  out.Append(OptionOrEmpty(*options, 4));
  out.Append("\">\r\n");
  out.Append(link);
  out.Append(title);
  out.Append("</a></div>\r\n</div>\r\n");
}

// Does as table cells what WriteMenuTab does as boxes, with another order of options: the target
// is option 2, and options 0 and 4 are texts put before and after the cells.
void WriteAreaTab(CWebUiNode* page, CWebSession* session, CTemplate* tmpl, int tokenIndex, CStrBuf& out) {
  if (tmpl == nullptr || page == nullptr) return;
  std::unique_ptr<CStringList> options = tmpl->GetTokenOptions(tokenIndex, kAreaTabOptions, &out);
  if (options == nullptr || options->count < kAreaTabOptions) return;
  const char* targetName = OptionOrEmpty(*options, 2);
  CWebUiNode* target = FindTabTarget(page, targetName, true);
  if (target == nullptr) return;
  const char* cls = strcasecmp(page->Name(), targetName) == 0 ? "class=headertabselect" : "class=headertab";
  const char* title = OptionOrEmpty(*options, 1);
  CStrBuf href(StripLeadingSlashes(targetName));
  if (target->parent != nullptr) href.Append("/");
  if (session != nullptr) {
    href.Append("?secureid=");
    EscapeHtmlStrict(href, SessionId(session));
  }
  out.Append(OptionOrEmpty(*options, 0));
  out.AppendFormat("<td %s><a %s title=\"%s\" href=\"/%s\">", cls, cls, title, href.c_str());
  out.AppendFormat("<img alt=\"%s\" border=0 src=\"img/%s\">", title, OptionOrEmpty(*options, 3));
  out.AppendFormat("</a></td><td width=\"4\" %s><img alt=\"\" src=\"img/spcr.gif\" ></td>", cls);
  out.AppendFormat("<td %s><a %s title=\"%s\" href=\"/%s\">%s</a></td>", cls, cls, title, href.c_str(),
                   title);
  out.AppendFormat("<td width=\"4\" %s></td>", cls);
  out.Append(OptionOrEmpty(*options, 4));
}

// Writes a hidden field with the session id and an image whose address carries the same id. The
// code is kept in a session variable, so a session is needed even before log-in. session is this
// function's own copy of the pointer: a new anonymous session stays unknown to the caller, and the
// posted form names it through the hidden field.
void WriteVerificationFields(CWebUiNode* page, CWebSession* session, const char* requestPath, CStrBuf& out) {
  CHttpInterface* server = ServerOf(page);
  if (session == nullptr && server != nullptr) session = server->CreateAnonymousSession();
  if (session == nullptr) return;
  out.Append("<input type=\"hidden\" name=\"secureid\" value=\"");
  EscapeHtmlStrict(out, SessionId(session));
  out.Append("\"/>");
  CStrBuf code;
  code.SetRandom(kVerifyCodeLength, 3, kVerifyCodeExcluded);
  // Each filling replaces the code, so the code of a page shown earlier no longer matches the
  // session.
  session->SetVariable("vrfycode", code.c_str());
  out.AppendFormat("<img width=\"%ld\" height=\"%ld\"", long(kVerifyImageWidth), long(kVerifyImageHeight));
  out.Append(" alt=\"Verification code\" src=\"");
  // The address is prefix, path and "?". Without a prefix it is "?" alone, which the browser
  // resolves against the current page; a prefix without a path gets a "?" unless it has one.
  const CStrBuf* prefix = server != nullptr ? &server->urlPrefix : nullptr;
  if (prefix != nullptr && !prefix->IsEmpty()) {
    EscapeHtmlStrict(out, prefix->c_str());
    if (requestPath != nullptr) {
      EscapeHtmlStrict(out, requestPath);
      out.Append("?");
    } else if (prefix->Find("?") == nullptr) {
      out.Append("?");
    }
  } else {
    out.Append("?");
  }
  out.Append("secureid=");
  EscapeHtmlStrict(out, SessionId(session));
  // Random number and time make each address new, so the browser does not show a cached image of
  // an older code.
  unsigned long now = static_cast<unsigned long>(platform::WallClockNow());
  out.AppendFormat("&amp;type=direct&amp;rand=%x%lx", SecureRandom32(), now);
  out.AppendFormat("&amp;vrfyimg=%x%lx.png\"/>", SecureRandom32(), now);
}

// The user's automatic log-in token, made and saved on first use.
const char* AutoLoginToken(CWebUiNode* page, CUserRecord* user) {
  // A new token is read back from the record before it is returned, as the local buffer is gone
  // after the return. The result is null when no random bytes are to be had or the setting is
  // refused. Without a page the new token is set but not saved here.
  const char* stored = user->GetSetting(kAutoLoginTokenSetting);
  if (stored != nullptr && *stored != '\0') return stored;
  CStrBuf token;
  if (!AppendRandomHex(token, kAutoLoginTokenBytes)) return nullptr;
  if (!user->SetSetting(kAutoLoginTokenSetting, token.c_str())) return nullptr;
  if (page != nullptr) page->SaveUser(user);
  return user->GetSetting(kAutoLoginTokenSetting);
}

void WriteUserLogin(CWebUiNode* page, CUserRecord* user, CStrBuf& out) {
  // The text is the user name, ":" and the token, so the password takes no part. It is encoded
  // with strong false and has to be decoded the same way.
  const char* token = AutoLoginToken(page, user);
  if (token == nullptr) return;
  CStrBuf text(user->GetName());
  text.AppendChar(':');
  text.Append(token);
  if (EncodeLoginCookie(text, false)) EscapeHtmlStrict(out, text.c_str());
}

void WriteUserDatePicker(CUserRecord* user, const char* token, CTemplate* tmpl, int tokenIndex,
                         CStrBuf& out) {
  // A name such as "setuserdatestart" loses its first 11 characters and reads the setting "start".
  std::string settingName = UpTo(AfterTagAndOne(token, "QVT_USER_DATE_PICKER"), ',');
  if (settingName.compare(0, 11, "setuserdate") == 0) settingName.erase(0, 11);
  int64_t when = 0;
  if (user != nullptr) {
    const char* stored = user->GetSetting(settingName.c_str());
    if (stored != nullptr && *stored != '\0') when = CDate(stored, true).value;
  }
  // Without a user or a stored date, or with a date that gives no positive value, the picker
  // starts at the present time.
  if (when <= 0) when = platform::WallClockNow();
  CDate date(when, true);
  WriteDatePicker("user", date.fields.tm_mday, date.fields.tm_mon + 1, date.fields.tm_year + 1900, tmpl,
                  tokenIndex, out);
}

void WriteUserField(CUserRecord* user, const char* token, CStrBuf& out) {
  const char* start = AfterTagAndOne(token, "QVT_USER_FIELD");
  const char* close = std::strchr(start, ')');
  if (close == nullptr) return;
  std::string settingName(start, static_cast<size_t>(close - start));
  const char* value = user->GetSetting(settingName.c_str());
  if (value == nullptr) return;
  CStrBuf text(value);
  text.Unquote();
  // Breaks go in before escaping, so none can fall inside a character entity.
  if (settingName == "alias") text.InsertLineBreaks(48, " \r\n\t,");
  EscapeHtmlStrict(out, text.c_str());
}

// Needs exactly three options: setting name, text for true, text for false. With "(html,on,off)"
// the tag writes "on" while the setting is true.
void WriteUserToggle(CUserRecord* user, const char* token, CStrBuf& out) {
  std::string settingName = UpTo(AfterTagAndOne(token, "QVT_USER_TOGGLE"), ',');
  std::unique_ptr<CStringList> options = SplitTokenOptions(token);
  if (options == nullptr || options->count != 3) return;
  out.Append(options->GetAt(user->GetBoolSetting(settingName.c_str()) ? 1 : 2));
}

// Offers the choices listed in the token, or the server's style names when the list starts with
// QVT_STYLES. The field name is "setusrfield" plus the setting's name, so the posted field tells
// which setting it belongs to.
void WriteUserSelect(CWebUiNode* page, CUserRecord* user, const char* token, CStrBuf& out) {
  const char* start = AfterTagAndOne(token, "QVT_USER_SELECT");
  const char* comma = std::strchr(start, ',');
  if (comma == nullptr) return;
  std::string settingName(start, static_cast<size_t>(comma - start));
  const char* choicesText = comma + 1;
  std::vector<std::string> choices;
  bool fromFiles = std::strncmp(choicesText, "QVT_STYLES", 10) == 0;
  CHttpInterface* server = ServerOf(page);
  if (fromFiles) {
    if (server != nullptr) {
      for (int i = 0; i < server->styles.count; ++i)
        if (server->styles.GetAt(i) != nullptr) choices.emplace_back(server->styles.GetAt(i));
    }
  } else {
    choices = SplitChoices(choicesText, ",]");
  }
  const char* stored = user->GetSetting(settingName.c_str());
  std::string storedValue = stored != nullptr ? stored : "";
  out.Append("<select name=setusrfield");
  out.Append(settingName.c_str());
  out.Append(">\r\n");
  for (const std::string& choice : choices) {
    // A leading "!" marks the default, used only while nothing is stored. With "!Blue,Red" and
    // nothing stored Blue is selected; with "red" stored it is Red, as case is ignored. A stored
    // value that matches no choice selects none.
    bool marked = !choice.empty() && choice[0] == '!';
    std::string shown = marked ? choice.substr(1) : choice;
    bool selected = !storedValue.empty() ? strcasecmp(shown.c_str(), storedValue.c_str()) == 0 : marked;
    out.Append(selected ? "<OPTION SELECTED>" : "<OPTION >");
    // Style names come from file names: escaped like any outside value.
    if (fromFiles) {
      EscapeHtmlStrict(out, shown.c_str());
    } else {
      out.Append(shown.c_str());
    }
    out.Append("</OPTION>");
  }
  out.Append("</select>\n");
}

// Shows a comma-separated setting, such as the whitelist the settings page writes, as a sorted
// list. The first option after the name, for example "size=5", goes into the SELECT tag as its
// attributes.
void WriteUserList(CUserRecord* user, const char* token, CStrBuf& out) {
  const char* start = AfterTagAndOne(token, "QVT_USER_LIST");
  const char* comma = std::strchr(start, ',');
  if (comma == nullptr) return;
  std::string settingName(start, static_cast<size_t>(comma - start));
  std::vector<std::string> options = SplitChoices(comma + 1, "],");
  out.Append("<SELECT ");
  if (!options.empty()) out.Append(options[0].c_str());
  out.Append(" name=userdatalist");
  out.Append(settingName.c_str());
  out.Append(">\r\n");
  const char* stored = user->GetSetting(settingName.c_str());
  std::vector<std::string> entries;
  if (stored != nullptr) {
    std::string piece;
    for (const char* p = stored;; ++p) {
      // The closing zero is treated like a comma, so the last entry is taken as well; blanks
      // around entries are cut and empty ones dropped.
      if (*p == ',' || *p == '\0') {
        std::string entry = Trimmed(piece);
        if (!entry.empty()) entries.push_back(entry);
        piece.clear();
        if (*p == '\0') break;
      } else {
        piece.push_back(*p);
      }
    }
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    out.Append("<OPTION >");
    EscapeHtmlStrict(out, entry.c_str());
    out.Append("</OPTION>");
  }
  out.Append("</SELECT>");
}

void WritePasswordMarker(CUserRecord* user, CStrBuf& out) {
  // The stored password never reaches a page; only the directory markers do.
  const char* password = user->GetPassword();
  if (strncasecmp(password, "$activedir$", 11) == 0) {
    out.Append("(Password as used in MS Exchange)");
  } else if (strncasecmp(password, "$ldap$", 6) == 0) {
    out.Append("(Password as stored in LDAP)");
  }
}

// Serves the tags that start with QVT_URL: the port, the host or, for the others, the whole
// address. When parsing yields no positive port, 80 is written.
void WriteUrlPart(CHttpInterface* server, const char* token, CStrBuf& out) {
  if (server == nullptr) return;
  const char* host = nullptr;
  int hostLength = 0;
  int port = 0;
  ParseHttpUrl(server->url.c_str(), &host, &hostLength, &port);
  if (HasPrefix(token, "QVT_URL_PORT")) {
    out.AppendFormat("%ld", long(port > 0 ? port : 80));
  } else if (HasPrefix(token, "QVT_URL_SERVER")) {
    if (host != nullptr) EscapeHtmlStrict(out, hostLength, host);
  } else {
    EscapeHtmlStrict(out, server->url.c_str());
  }
}

// Leaves out angle brackets and quotes before escaping the rest: /a?x="1" becomes /a?x=1.
void WriteThisUrl(const char* requestPath, CStrBuf& out) {
  if (requestPath == nullptr) return;
  CStrBuf kept;
  for (const char* p = requestPath; *p != '\0'; ++p)
    if (std::strchr("<>'\"", *p) == nullptr) kept.AppendChar(*p);
  EscapeHtmlStrict(out, kept.c_str());
}

// Opens the form that QVT_COMPONENTS_END closes, so a template needs both tags around its
// components. Without a request path the action stays empty and the browser posts to the page's
// own address.
void WriteComponentsStart(CWebUiNode* page, CWebSession* session, const char* requestPath, CStrBuf& out) {
  CHttpInterface* server = ServerOf(page);
  out.Append("<form method=\"POST\" action=\"");
  if (requestPath != nullptr) {
    if (server != nullptr) EscapeHtmlStrict(out, server->urlPrefix.c_str());
    EscapeHtmlStrict(out, requestPath);
  }
  // The id value is left open here; both branches below begin with the quote that closes it.
  out.Append("\" name=\"frmcomps\" id=\"frmcomps");
  if (page != nullptr && page->utf8Form != 0) {
    out.Append("\" enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\r\n");
  } else {
    out.Append("\" enctype=\"multipart/form-data\">\r\n");
  }
  out.Append("<INPUT TYPE=HIDDEN NAME=\"secureid\" VALUE=\"");
  EscapeHtmlStrict(out, SessionId(session));
  out.Append("\">\r\n");
  out.Append("<INPUT TYPE=HIDDEN NAME=\"acomp\" VALUE=\"\">\r\n");
  out.Append("<INPUT TYPE=HIDDEN NAME=\"act\" VALUE=\"\">\r\n");
  out.Append("<INPUT TYPE=HIDDEN NAME=\"prm\" VALUE=\"\">\r\n");
  out.Append("<INPUT TYPE=HIDDEN NAME=\"dirty\" VALUE=\"\">\r\n");
  WriteFormTokenField(page, session, out);
}

// The value comes from the browser and goes back into a page, so it is escaped here; null and
// empty text write nothing.
void WriteRequestValue(char* value, CStrBuf& out) {
  if (value != nullptr && *value != '\0') EscapeHtmlStrict(out, value);
}

}  // namespace

// GetFormToken makes the token on first use. Without a server, session or token there is no field,
// and CheckFormToken will not accept such a form.
void WriteFormTokenField(CWebUiNode* page, CWebSession* session, CStrBuf& out) {
  CHttpInterface* server = ServerOf(page);
  if (server == nullptr || session == nullptr) return;
  const char* token = server->GetFormToken(session);
  if (token == nullptr || *token == '\0') return;
  out.Append("<INPUT TYPE=HIDDEN NAME=\"formtoken\" VALUE=\"");
  EscapeHtmlStrict(out, token);
  out.Append("\">\r\n");
}

// Returns 1 for a tag it knows, even if nothing is written for lack of a user, session or server,
// and 0 for an unknown one. Component tags also give 0 when the page is hidden from the user, the
// component is not found or its Render returns 0. Case is ignored only in the tests from
// QVT_MENU_TAB on.
int FillWebUiTag(CWebUiNode* page, CWebSession* session, CUserRecord* user, const char* requestPath,
                 const char* token, CTemplate* tmpl, int tokenIndex, CHttpRequest* request, CStrBuf* output) {
  if (token == nullptr) return 0;
  if (std::strcmp(token, " ") == 0) return 1;  // the engine's closing placeholder: nothing
  // Without an output the tag is still worked out in full, with its effects on session and user,
  // and the text is dropped.
  CStrBuf discard;
  CStrBuf& out = output != nullptr ? *output : discard;
  CHttpInterface* server = ServerOf(page);
  CApplication* app = CApplication::Instance;

  // Longer tags are tested before shorter ones that begin the same way: QVT_DATEEPOCH before
  // QVT_DATE, QVT_USER_PASSWORDHIDDEN before QVT_USER_PASSWORD. The other way round, the shorter
  // test would take both.
  if (HasPrefix(token, "QVT_COMPONENTS_START")) {
    WriteComponentsStart(page, session, requestPath, out);
  } else if (HasPrefix(token, "QVT_COMPONENTS_END")) {
    out.Append("</form>");
  } else if (HasPrefix(token, "QVT_REQUESTVAR_")) {
    if (request != nullptr) WriteRequestValue(request->GetQueryParam(-1, token + 15, true), out);
  } else if (HasPrefix(token, "QVT_POSTVAR_")) {
    if (request != nullptr) WriteRequestValue(request->GetFormField(-1, token + 12, true), out);
  } else if (HasPrefix(token, "QVT_COMP_")) {
    // Visibility is tested before the component is fetched, so the components of a hidden page do
    // nothing for this user.
    if (page == nullptr || !page->IsVisibleTo(user)) return 0;
    CWebUiComponent* component = page->GetComponent(session, request, token + 9);
    if (component == nullptr) return 0;
    return component->Render(session, requestPath, request, &out) != 0 ? 1 : 0;
  } else if (HasPrefix(token, "QVT_SERVERTIME")) {
    struct tm fields {};
    GmTimeCopy(platform::WallClockNow(), &fields);
    out.AppendFormat("%04d%02d%02dT%02d%02d%02d", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                     fields.tm_hour, fields.tm_min, fields.tm_sec);
  } else if (HasPrefix(token, "QVT_BROWSEROFFSET")) {
    if (session == nullptr) return 1;
    // An offset of 19800 s is written as 6 with HOURS, as +0530 with TZ and as 19800 without
    // either.
    const char* suffix = token + 17;
    if (std::strncmp(suffix, "HOURS", 5) == 0) {
      out.AppendFormat("%ld", RoundedHours(session->clientTimeOffset));
    } else if (std::strncmp(suffix, "TZ", 2) == 0) {
      AppendZoneText(session->clientTimeOffset, out);
    } else {
      out.AppendFormat("%ld", long(session->clientTimeOffset));
    }
  } else if (HasPrefix(token, "QVT_AUTOREFRESH")) {
    if (server != nullptr) out.AppendFormat("%ld", long(server->autoRefresh));
  } else if (HasPrefix(token, "QVT_LOGOUT_URL")) {
    if (server != nullptr) EscapeHtmlStrict(out, server->urlPrefix.c_str());
    if (requestPath != nullptr) EscapeHtmlStrict(out, requestPath);
    out.Append("?action=logout&amp;secureid=");
    if (session != nullptr) EscapeHtmlStrict(out, SessionId(session));
  } else if (HasPrefix(token, "QVT_SECUREID")) {
    if (session != nullptr) EscapeHtmlStrict(out, SessionId(session));
  } else if (HasPrefix(token, "QVT_FORMTOKEN")) {
    WriteFormTokenField(page, session, out);
  } else if (HasPrefix(token, "QVT_CHARSET")) {
    if (page != nullptr) EscapeHtmlStrict(out, page->charsetName.c_str());
  } else if (HasPrefix(token, "QVT_STYLE")) {
    const char* style = user != nullptr ? user->GetSetting("emlstyle") : nullptr;
    if (style != nullptr && *style != '\0') {
      // Lower case, so a style stored as "Blue" links css/blue.css; without a stored style the
      // default sheet is linked.
      CStrBuf lower(style);
      for (int i = 0; i < lower.length; ++i)
        lower.data[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower.data[i])));
      out.Append("<link type=\"text/css\" rel=\"stylesheet\" href=\"css/");
      EscapeHtmlStrict(out, lower.c_str());
      out.Append(".css\" />");
    } else {
      out.Append("<link type=\"text/css\"  rel=\"stylesheet\" href=\"css/default.css\" />");
    }
  } else if (HasPrefix(token, "QVT_USER_NAME")) {
    if (user != nullptr) EscapeHtmlStrict(out, user->GetName());
  } else if (HasPrefix(token, "QVT_DISPLAY_NAME")) {
    if (user != nullptr) EscapeHtmlStrict(out, user->GetDisplayName());
  } else if (HasPrefix(token, "QVT_USER_LOGIN")) {
    if (user != nullptr) WriteUserLogin(page, user, out);
  } else if (HasPrefix(token, "QVT_USER_DATE_PICKER")) {
    WriteUserDatePicker(user, token, tmpl, tokenIndex, out);
  } else if (HasPrefix(token, "QVT_USER_FIELD")) {
    if (user != nullptr) WriteUserField(user, token, out);
  } else if (HasPrefix(token, "QVT_USER_TOGGLE")) {
    if (user != nullptr) WriteUserToggle(user, token, out);
  } else if (HasPrefix(token, "QVT_USER_SELECT")) {
    if (user != nullptr) WriteUserSelect(page, user, token, out);
  } else if (HasPrefix(token, "QVT_USER_LIST")) {
    if (user != nullptr) WriteUserList(user, token, out);
  } else if (HasPrefix(token, "QVT_USER_EMAIL")) {
    if (user != nullptr) EscapeHtmlStrict(out, user->GetEmail());
  } else if (HasPrefix(token, "QVT_USER_PASSWORDHIDDEN")) {
    // Handled, and nothing written: the stored password stays on the server.
  } else if (HasPrefix(token, "QVT_USER_PASSWORDSHOW") || HasPrefix(token, "QVT_USER_PASSWORD")) {
    if (user != nullptr) WritePasswordMarker(user, out);
  } else if (HasPrefix(token, "QVT_URL")) {
    WriteUrlPart(server, token, out);
  } else if (HasPrefix(token, "QVT_WEBUI_PROTOCOL")) {
    out.Append("http");
  } else if (HasPrefix(token, "QVT_WEBUI_HOST")) {
    // Goes together with QVT_WEBUI_PORT, which brings its own colon: port 8080 adds ":8080" after
    // the host, and 80, the HTTP default, adds nothing.
    if (server != nullptr && !server->bindHost.IsEmpty()) {
      EscapeHtmlStrict(out, server->bindHost.c_str());
    } else {
      out.Append("127.0.0.1");
    }
  } else if (HasPrefix(token, "QVT_WEBUI_PORT")) {
    if (server != nullptr && server->port != 80) out.AppendFormat(":%ld", long(server->port));
  } else if (HasPrefix(token, "QVT_PREFIX")) {
    if (server != nullptr) EscapeHtmlStrict(out, server->urlPrefix.c_str());
  } else if (HasPrefix(token, "QVT_THIS_URL")) {
    WriteThisUrl(requestPath, out);
  } else if (HasPrefix(token, "QVT_ADMIN_EMAIL")) {
    // Needs a user, as does the name below, so a page shown before log-in does not give away the
    // administrator.
    if (user != nullptr && server != nullptr) EscapeHtmlStrict(out, server->adminEmail.c_str());
  } else if (HasPrefix(token, "QVT_ADMIN_NAME")) {
    if (user != nullptr && server != nullptr) EscapeHtmlStrict(out, server->adminName.c_str());
  } else if (HasPrefix(token, "QVT_DATEEPOCH")) {
    out.AppendFormat("%ld", long(platform::WallClockNow()));
  } else if (HasPrefix(token, "QVT_DATE")) {
    CStrBuf date;
    date.SetDateText(platform::WallClockNow(), true);
    out.Append(date);
  } else if (HasPrefix(token, "QVT_PRODUCTVERSION")) {
    if (app != nullptr) EscapeHtmlStrict(out, app->version.c_str());
  } else if (HasPrefix(token, "QVT_PRODUCTBUILD")) {
    if (app != nullptr) EscapeHtmlStrict(out, app->build.c_str());
  } else if (HasPrefix(token, "QVT_PRODUCTNAME")) {
    if (app != nullptr) EscapeHtmlStrict(out, app->productName.c_str());
  } else if (HasPrefix(token, "QVT_PRODUCTUID")) {
    if (app != nullptr) EscapeHtmlStrict(out, app->GetProgramName());
  } else if (HasPrefix(token, "QVT_PASSWORDERROR")) {
    // passwordError counts from 1 and picks one of the tag's texts: 2 writes the second option.
    // Zero, or a number beyond the options, writes nothing.
    int error = page != nullptr ? page->passwordError : 0;
    std::unique_ptr<CStringList> options = SplitTokenOptions(token);
    if (error > 0 && options != nullptr && options->count >= 2 && error <= options->count)
      out.Append(options->GetAt(error - 1));
  } else if (HasPrefix(token, "QVT_VERIFYIMAGE")) {
    WriteVerificationFields(page, session, requestPath, out);
  } else if (HasPrefixNoCase(token, "QVT_MENU_TAB")) {
    WriteMenuTab(page, session, user, tmpl, tokenIndex, out);
  } else if (HasPrefixNoCase(token, "QVT_AREA_TAB")) {
    WriteAreaTab(page, session, tmpl, tokenIndex, out);
  } else if (HasPrefixNoCase(token, "QVT_OUTPUT_ENCODING")) {
    if (page != nullptr) EscapeHtmlStrict(out, page->charsetName.c_str());
  } else if (HasPrefixNoCase(token, "QVT_XMLVERSION_HEADER")) {
    out.Append("<?xml version=\"1.0\" encoding=\"");
    if (page != nullptr) EscapeHtmlStrict(out, page->charsetName.c_str());
    out.Append("\" ?>");
  } else if (HasPrefixNoCase(token, "xml ")) {
    // A declaration that stands in a template as a token is written back in its own brackets; the
    // blank in "xml " keeps out other words that start with xml.
    out.Append("<?");
    out.Append(token);
    out.Append("?>");
  } else {
    // Tells the caller that the tag is unknown; RenderFrame ignores this and leaves the place
    // empty.
    return 0;
  }
  return 1;
}

}  // namespace vireloft
