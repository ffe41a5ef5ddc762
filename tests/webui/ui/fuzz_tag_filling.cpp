// A token and an outside value through FillWebUiTag. Input: one flag byte,
// the token text up to the first LF, then the value. The value stands in
// every place outside text reaches (request variables and form fields, the
// path, the prefix, the session id, the user's names and settings, style
// names); it always holds a marker of markup, which must never come out raw
// unless the trusted token itself holds it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/template/template.h"
#include "shared/mail/users/user_record.h"
#include "shared/net/http/http_request.h"
#include "shared/net/http/web_session.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/tag_filling.h"
#include "shared/webui/ui/web_ui_node.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

using namespace vireloft;

constexpr char kMarker[] = "<qz\"'>";
constexpr size_t kMaxValue = 4096;

std::string PercentEncoded(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out.push_back('%');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

struct Site {
  Site() : page(&server, "home"), child(&server, "child") {
    page.AddChild(&child);
    page.SetCharset("UTF-8");
  }
  CHttpInterface server;
  CWebUiNode page;
  CWebUiNode child;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The server makes its spool folder below the working folder: a scratch
  // one, so the folder the target was started in stays as it was.
  static const std::string scratch = vireloft::testing::FuzzScratchFolder("fuzz_tag_filling");
  vireloft::testing::ScopedWorkingFolder here(scratch);
  static Site* site = new Site();
  if (size < 1) return 0;
  const int flags = data[0];
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t lineEnd = rest.find('\n');
  std::string token = rest.substr(0, lineEnd);
  std::string value = lineEnd == std::string::npos ? std::string() : rest.substr(lineEnd + 1);
  if (value.size() > kMaxValue) value.resize(kMaxValue);
  value = kMarker + value + kMarker;
  const std::string valueText = value.c_str();  // as far as a C string reaches

  CWebSession session;
  session.identifier.Set(valueText.c_str());
  session.clientTimeOffset = static_cast<int>(size) * 97 - 40000;
  CUserRecord user;
  user.name.Set(valueText.c_str());
  user.displayName.Set(valueText.c_str());
  user.email.Set(valueText.c_str());
  user.fieldLines = std::make_unique<CStringList>();
  user.fieldsLoaded = true;
  for (const char* name : {"note", "emlstyle", "birthday", "flag", "list"})
    user.SetSetting(name, valueText.c_str());
  site->server.urlPrefix.Set(valueText.c_str());
  site->server.adminEmail.Set(valueText.c_str());
  site->server.styles.FreeItems();
  site->server.styles.AddCopy(valueText.c_str());
  site->page.passwordError = flags & 3;

  std::string encoded = PercentEncoded(value);
  std::string body;
  for (const char* name : {"a", "q", "note", "f"}) body += std::string(name) + "=" + encoded + "&";
  std::string raw =
      "POST /home?" + body + " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
  CStrBuf text(static_cast<int>(raw.size()), raw.data());
  std::unique_ptr<CSpoolFile> none;
  CHttpRequest request;
  request.Init(0, "127.0.0.1", static_cast<int>(raw.find("\r\n\r\n") + 4), &text, none);

  CTemplate tmpl;
  int index = -1;
  CStrBuf source(("<?" + token + "?>").c_str());
  if ((flags & 4) == 0 && tmpl.LoadBuffer(&source, nullptr, "fuzz") == 1) {
    for (int i = 0; i < tmpl.GetTokenCount() && index < 0; ++i)
      if (tmpl.GetTokenText(i) != nullptr && *tmpl.GetTokenText(i) != '\0') index = i;
  }
  const char* tokenText = index >= 0 ? tmpl.GetTokenText(index) : token.c_str();
  CStrBuf out;
  FillWebUiTag(&site->page, (flags & 8) != 0 ? nullptr : &session, (flags & 16) != 0 ? nullptr : &user,
               (flags & 32) != 0 ? nullptr : valueText.c_str(), tokenText, index >= 0 ? &tmpl : nullptr,
               index, (flags & 64) != 0 ? nullptr : &request, &out);
  if (std::string(tokenText).find("<qz") == std::string::npos &&
      std::string(out.c_str(), static_cast<size_t>(out.length)).find("<qz") != std::string::npos) {
    std::abort();
  }
  // Anonymous sessions made for verification images stay within their cap.
  if (site->server.SessionCount() > kMaxAnonymousSessions) std::abort();
  return 0;
}
