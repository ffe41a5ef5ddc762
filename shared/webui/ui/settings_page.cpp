/*
 * Shows a user's settings as a frame of tabs around one chosen page, and merges posted addresses
 * into the user's whitelist. HandleRequest first deals with the import action; other requests
 * settle the area and page number, kept in session variables so that the choice survives between
 * requests, and go to RenderFrame. That walks the frame template, fills the settings tags itself
 * and hands the rest to FillWebUiTag. GetSettingsTemplate decides for the tabs and for the shown
 * page alike what the user may see.
 */
#include "shared/webui/ui/settings_page.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/base/html/html_text.h"
#include "shared/base/text/encodings.h"
#include "shared/core/log/log_file.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"
#include "shared/net/http/http_request.h"
#include "shared/net/http/web_session.h"
#include "shared/webui/ui/tag_filling.h"
#include "shared/webui/ui/web_ui_server.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {

namespace {

constexpr char kSettingsArea[] = "settings";
constexpr char kFrameTemplate[] = "webui/websettings.tmpl";
constexpr char kFirstPageTemplate[] = "webui/websettings1.tmpl";
constexpr char kImportTemplate[] = "webui/websettingsimport.tmpl";
constexpr char kWhitelistSetting[] = "spamwlist";
constexpr char kSettingsPrefix[] = "QVT_SETTINGS_";
constexpr int kSettingsPrefixLength = 13;

// A form field or query variable, decoded; the request owns the text.
const char* Variable(CHttpRequest* request, const char* name, bool form) {
  if (request == nullptr) return nullptr;
  const int length = int(strlen(name));
  return form ? request->GetFormField(length, name, true) : request->GetQueryParam(length, name, true);
}

std::string Take(const char* value) { return value != nullptr ? value : ""; }

// The number after prefix at the start of a field text "name=value", with
// the name ending right after it; -1 otherwise.
long FieldNumber(const char* text, const char* prefix) {
  // With prefix "chk", "chk12=on" gives 12, while "chk=on" and "chk12x" give -1.
  const size_t n = strlen(prefix);
  if (strncmp(text, prefix, n) != 0) return -1;
  const char* p = text + n;
  if (!isdigit(static_cast<unsigned char>(*p))) return -1;
  long value = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    // Tested before the multiplication, so value ends at 1000000009 at most and fits a 32-bit
    // long.
    if (value > 100000000) return -1;
    value = value * 10 + (*p - '0');
  }
  return *p == '=' || *p == '\0' ? value : -1;
}

}  // namespace

const char CWebUiSettingsPage::kCloseImportWindow[] =
    "<html>\r\n<head>\r\n<script type=\"text/javascript\">\r\n<!--\r\n"
    "window.opener.document.forms[\"frmusersettings\"].submit();\r\n"
    "window.close();\r\n"
    "-->\r\n</script>\r\n</head>\r\n<body>\r\n</body>\r\n</html>\r\n";

// Keeps plain pointers to the server and to a template in its cache, so both have to outlive their
// use here. The frame and the first page are added later, by the first request that needs them.
CWebUiSettingsPage::CWebUiSettingsPage(CWebUiServer* owner)
    : CWebUiPage(owner, kSettingsArea), webServer_(owner) {
  order = 16383;
  importTemplate_ = owner->GetTemplate(kImportTemplate, nullptr);
}

CWebUiSettingsPage::~CWebUiSettingsPage() = default;

// The frame is this page's template 0, so "settings" accepts only 1 and up; otherwise the frame
// could be drawn inside itself. For other areas 0 is a valid index.
CWebUiTemplate* CWebUiSettingsPage::GetSettingsTemplate(CUserRecord* user, const char* areaName, int index) {
  if (areaName == nullptr) return nullptr;
  if (strcmp(areaName, kSettingsArea) != 0) {
    CWebUiPage* area = webServer_->FindArea(areaName);
    if (area == nullptr || area->childFlag == 0 || !area->IsVisibleTo(user)) return nullptr;
    if (index < 0 || index >= area->SettingsTemplateCount()) return nullptr;
    return area->GetSettingsTemplate(index);
  }
  if (index <= 0 || index >= SettingsTemplateCount()) return nullptr;
  return GetSettingsTemplate(index);
}

// Reads the stored list, adds the new addresses and writes the whole list back sorted. user and
// request are used without a null test, so the caller has to make sure of both.
int CWebUiSettingsPage::ImportAddresses(CUserRecord* user, CHttpRequest* request) {
  std::vector<std::string> list;
  if (const char* stored = user->GetSetting(kWhitelistSetting)) {
    std::string piece;
    // Splits at commas and drops empty pieces; the closing zero ends the last piece too. Blanks
    // stay, and the duplicate test below compares exact text.
    for (const char* p = stored;; ++p) {
      if (*p == ',' || *p == '\0') {
        if (!piece.empty()) list.push_back(piece);
        piece.clear();
        if (*p == '\0') break;
      } else {
        piece += *p;
      }
    }
  }
  int added = 0;
  const int count = request->FormFieldCount();
  // A pair counts only when "chkN" stands directly before "addrN" with the same N. Browsers do not
  // send unchecked boxes, so an address whose box was left clear has some other field before it
  // and is skipped.
  for (int i = 0; i + 1 < count; ++i) {
    const char* check = request->GetFormFieldAt(i);
    const char* next = request->GetFormFieldAt(i + 1);
    if (check == nullptr || next == nullptr) continue;
    const long k = FieldNumber(check, "chk");
    if (k < 0 || FieldNumber(next, "addr") != k) continue;
    const char* equals = strchr(next, '=');
    if (equals == nullptr) continue;
    std::string value = equals + 1;
    // UrlDecode works in place and returns the new length; the second resize cuts at a zero byte
    // that decoding may have produced.
    value.resize(size_t(UrlDecode(value.data(), true)));
    value.resize(strlen(value.c_str()));
    // The comma separates entries in the stored setting, so one field must not bring a comma in
    // and count as several.
    const size_t cut = value.find_first_of("\r\n\t,");
    if (cut != std::string::npos) value.resize(cut);
    CEmailAddress address(value.c_str(), nullptr);
    if (!address.IsValid(false) || address.GetAddress() == nullptr) continue;
    const std::string text = address.GetAddress();
    if (std::find(list.begin(), list.end(), text) != list.end()) continue;
    list.push_back(text);
    ++added;
  }
  // Empty only when nothing was stored and nothing added; the setting is then left alone.
  if (list.empty()) return added;
  std::sort(list.begin(), list.end());
  std::string joined;
  for (const std::string& entry : list) {
    if (!joined.empty()) joined += ",";
    joined += entry;
  }
  user->SetSetting(kWhitelistSetting, joined.c_str());
  user->changed = true;
  // Without a user database the new list stays in the record in memory.
  if (CUserDatabase* database = webServer_->GetUserDatabase()) {
    database->SaveUser(user);
    database->CommitBatch();
  }
  return added;
}

int CWebUiSettingsPage::HandleRequest(CWebSession* session, CStringList*, const char*, CHttpRequest* request,
                                      CStrBuf* body, CStrBuf*) {
  if (body == nullptr) return 200;
  CUserRecord* user = session != nullptr ? dynamic_cast<CUserRecord*>(session->user.get()) : nullptr;
  const std::string action = Take(Variable(request, "action", false));
  if (action == "addressimport") {
    // Without the SUBMIT field the form is only shown and nothing changes.
    if (Variable(request, "SUBMIT", true) == nullptr) {
      if (importTemplate_ != nullptr) RenderTemplate(session, request, importTemplate_, user, body);
      return 200;
    }
    // Only the page's own form, posted with the session's token, changes
    // the whitelist; anything else just closes the window.
    if (user != nullptr && webServer_->CheckFormToken(session, request)) {
      if (Take(Variable(request, "dest", false)) == "spam") ImportAddresses(user, request);
    } else if (CLogFile* requestLog = GetRequestLog()) {
      requestLog->Log(kLogWarning, kLogCritical, "Address import without a valid form token ignored");
    }
    body->Append(kCloseImportWindow);
    return 200;
  }
  // The order matters: RenderFrame takes template 0 as the frame, and the default page number 1 is
  // the first page.
  if (SettingsTemplateCount() == 0) {
    AddTemplate(kFrameTemplate);
    AddTemplate(kFirstPageTemplate);
  }
  std::string area = kSettingsArea;
  long page = 1;
  if (session != nullptr) {
    // A posted choice is stored unchecked and overwrites both variables, so a new area does not
    // keep the old area's page number. GetSettingsTemplate checks the pair when the page is drawn.
    const char* chosen = Variable(request, "area", true);
    if (chosen != nullptr && *chosen != '\0') {
      session->SetVariable(kSettingsAreaVariable, chosen);
      session->SetVariable(kSettingsPageVariable, Take(Variable(request, "page", true)).c_str());
    }
    const char* stored = session->GetVariable(kSettingsAreaVariable);
    if (stored == nullptr || *stored == '\0') {
      session->SetVariable(kSettingsAreaVariable, kSettingsArea);
      session->SetVariableInt(kSettingsPageVariable, 1);
    } else {
      area = stored;
      page = session->GetVariableInt(kSettingsPageVariable);
    }
  }
  RenderFrame(session, user, request, area, page, body);
  return 200;
}

void CWebUiSettingsPage::RenderFrame(CWebSession* session, CUserRecord* user, CHttpRequest* request,
                                     const std::string& area, long page, CStrBuf* body) {
  CWebUiTemplate* frame = CWebUiPage::GetSettingsTemplate(0);
  if (frame == nullptr) return;
  // Done before the count is read, since a reload may change the number of pieces.
  frame->ReloadIfChanged();
  const char* requestPath = request != nullptr ? request->GetPath() : "";
  const int count = frame->GetLiteralCount();
  for (int i = 0; i < count; ++i) {
    frame->WriteLiteral(i, body);
    const char* token = frame->GetTokenText(i);
    if (token == nullptr) continue;
    if (strncmp(token, kSettingsPrefix, kSettingsPrefixLength) != 0) {
      FillWebUiTag(this, session, user, requestPath, token, frame, i, request, body);
      continue;
    }
    const char* suffix = token + kSettingsPrefixLength;
    if (strncmp(suffix, "TAB", 3) == 0) {
      std::unique_ptr<CStringList> options = frame->GetTokenOptions(i, 3, body);
      if (options == nullptr || options->count < 3) continue;
      const char* tabArea = options->GetAt(0);
      const char* tabPage = options->GetAt(1);
      const char* base = options->GetAt(2);
      const char* title = options->count > 3 ? options->GetAt(3) : "";
      const char* image = options->count > 4 ? options->GetAt(4) : "";
      const long number = atol(tabPage);
      // The tab's target goes through the same check as the page itself, so a tab that would open
      // nothing for this user is left out.
      if (GetSettingsTemplate(user, tabArea, int(number)) == nullptr) continue;
      CStrBuf link;
      link.Format("<a title=\"%s\" href=\"javascript:fnSettings('%s','%s')\" >", title, tabArea, tabPage);
      // With base "tab" the box has class "tabselect" for the page being shown and "tab" for the
      // others.
      body->AppendFormat("<div class=\"%s%s\">\r\n", base, area == tabArea && number == page ? "select" : "");
      body->AppendFormat("<div class=\"%simg\">\r\n", base);
      body->Append(link);
      body->AppendFormat("<img alt=\"%s\" src=\"img/%s\"/>\r\n</a>\r\n", title, image);
      body->Append("</div>\r\n");
      body->AppendFormat("<div class=\"%stext\">\r\n", base);
      body->Append(link);
      body->AppendFormat("%s</a>\r\n</div>\r\n", title);
      body->Append("</div>\r\n");
    } else if (strncmp(suffix, "CURRENTAREA", 11) == 0) {
      // The area came from a form field.
      EscapeHtmlStrict(*body, area.c_str());
    } else if (strncmp(suffix, "CURRENTPAGE", 11) == 0) {
      body->AppendFormat("%ld", page);
    } else if (strncmp(suffix, "PAGE", 4) == 0) {
      if (session == nullptr || area.empty()) continue;
      // area and page may be whatever the browser posted. For an unknown area, a hidden one or a
      // number out of range nothing is drawn here, and the tabs still appear.
      CWebUiTemplate* shown = GetSettingsTemplate(user, area.c_str(), int(page));
      if (shown != nullptr) RenderTemplate(session, request, shown, user, body);
    }
  }
}

}  // namespace vireloft
