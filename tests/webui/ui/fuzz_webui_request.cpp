// Raw requests through the HTTP server's reader into the web interface's
// request entry on a small tree: a root that needs a log-in (fixture
// template), a public template page, the built-in help and settings pages
// and static areas over a scratch folder whose neighbour holds a secret.
// Every status is one the interface answers, the secret is never sent
// (unless the input itself carries it), and the marker "<q7" from the input
// never comes back unescaped.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/connection/state_machine.h"
#include "shared/net/http/http_server_connection.h"
#include "shared/webui/ui/help_page.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/settings_page.h"
#include "shared/webui/ui/web_ui_page.h"
#include "shared/webui/ui/web_ui_server.h"
#include "shared/webui/ui/web_ui_template.h"
#include "tests/net/http/http_request_feed.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

using namespace vireloft;

constexpr char kSecret[] = "SECRET-7f3a9c";

class FuzzPage : public CWebUiPage {
 public:
  FuzzPage(CHttpInterface* owner, const char* pageName, std::string templatePath)
      : CWebUiPage(owner, pageName), path_(std::move(templatePath)) {}
  int HandleRequest(CWebSession* session, CStringList*, const char*, CHttpRequest* request, CStrBuf* body,
                    CStrBuf*) override {
    CWebUiTemplate* tmpl = server->GetTemplate(path_.c_str(), nullptr);
    if (tmpl != nullptr)
      RenderTemplate(session, request, tmpl,
                     session != nullptr ? static_cast<CUserRecord*>(session->user.get()) : nullptr, body);
    return 200;
  }

 private:
  std::string path_;
};

struct Tree {
  std::string folder;
  CUserDatabase database;
  std::unique_ptr<CWebUiServer> server;
  std::unique_ptr<FuzzPage> root;
  std::unique_ptr<FuzzPage> open;
  std::unique_ptr<CWebUiNode> images;

  Tree() {
    char pattern[] = "/tmp/fuzz-webui-XXXXXX";
    folder = mkdtemp(pattern);
    const std::string site = folder + "/site";
    mkdir(site.c_str(), 0700);
    mkdir((site + "/img").c_str(), 0700);
    std::ofstream(folder + "/secret.txt") << kSecret << "\n";
    std::ofstream(site + "/img/a.gif") << "GIF89a-fixture";
    symlink((folder + "/secret.txt").c_str(), (site + "/img/link.gif").c_str());
    std::ofstream(folder + "/login.tmpl") << "<p><?QVT_LOGIN_ERROR[a,b,c,d,e,f,g,h]?></p><?QVT_LOGIN_USER?>"
                                          << "<?QVT_LOGIN_URL?><?QVT_LOGIN_PASS?><?QVT_LOGIN_SUBMIT[Go]?>"
                                          << "<?QVT_REQUESTVAR_a?><?QVT_PREFIX?><?QVT_THIS_URL?>";
    std::ofstream(folder + "/page.tmpl")
        << "<?QVT_REQUESTVAR_a?>|<?QVT_POSTVAR_a?>|<?QVT_PREFIX?>|"
        << "<?QVT_THIS_URL?>|<?QVT_LOGOUT_URL?>|<?QVT_SECUREID?>|"
        << "<?QVT_COMPONENTS_START?><?QVT_COMPONENTS_END?>|<?QVT_VERIFYIMAGE?>|"
        << "<?QVT_USER_NAME?>|<?QVT_DISPLAY_NAME?>|<?QVT_USER_FIELD(a)?>";
    // The built-in help and settings pages read their files below the
    // working folder.
    mkdir((folder + "/webui").c_str(), 0700);
    std::ofstream(folder + "/webui/help.xml")
        << "<help><protocol uid=\"p\"><client uid=\"c\" title=\"T\"><summary>S</summary>"
        << "<body>&lt;b&gt;<![CDATA[<?QVT_USER_NAME?><?QVT_REQUESTVAR_a?>]]></body></client></protocol></"
           "help>";
    std::ofstream(folder + "/webui/webhelp.tmpl")
        << "<?QVT_HELP_ERROR?>|<?QVT_HELP_ATTR_title?>|<?QVT_HELP_NODE_summary?>|<?QVT_HELP_TMPL_body?>|"
        << "<?QVT_HELP_NODE_none?>|<?QVT_OTHER?>";
    std::ofstream(folder + "/webui/websettings.tmpl")
        << "<?QVT_SETTINGS_TAB[settings,1,t,Title,i.gif]?><?QVT_SETTINGS_TAB[public,0,t]?>"
        << "<?QVT_SETTINGS_TAB[x]?>|<?QVT_SETTINGS_CURRENTAREA?>|<?QVT_SETTINGS_CURRENTPAGE?>|"
        << "<?QVT_SETTINGS_PAGE?>|<?QVT_SETTINGS_OTHER?>|<?QVT_FORMTOKEN?>";
    std::ofstream(folder + "/webui/websettings1.tmpl") << "<?QVT_DISPLAY_NAME?>|<?QVT_USER_LIST[spamwlist]?>";
    std::ofstream(folder + "/webui/websettingsimport.tmpl") << "<?QVT_FORMTOKEN?>|<?QVT_REQUESTVAR_a?>";
    testing::ScopedWorkingFolder here(folder);
    database.Open(folder.c_str(), "users");
    CUserRecord record(&database);
    record.SetName("tester");
    record.SetEmail("tester@example.test");
    record.SetPassword("pw");
    record.flags = kUserActive;
    database.WriteUser(0, &record);

    server = std::make_unique<CWebUiServer>();
    server->SetUserDatabase(&database);
    root = std::make_unique<FuzzPage>(server.get(), "root", folder + "/page.tmpl");
    root->loginMode = kLoginRequired;
    root->loginTemplate = server->GetTemplate((folder + "/login.tmpl").c_str(), nullptr);
    open = std::make_unique<FuzzPage>(server.get(), "public", folder + "/page.tmpl");
    root->AddChild(open.get());
    images = std::make_unique<CWebUiNode>(server.get(), "img");
    images->SetFolder((site + "/img").c_str());
    root->AddChild(images.get());
    FuzzPage* builtin = new FuzzPage(server.get(), "builtin", folder + "/page.tmpl");
    builtin->loginMode = kLoginRequired;
    root->AddChild(builtin);
    server->CreateBuiltInPages();
    root->AddChild(server->GetSettingsPage());
    root->AddChild(server->GetHelpPage());
    server->SetRootPage(root.get());
  }
};

bool ExpectedStatus(int status) {
  switch (status) {
    case 200:
    case 304:
    case 401:
    case 404:
    case 405:
    case 429:
    case 500:
    case 501:
      return true;
    default:
      return false;
  }
}

// Whether an echo of the input could spell the secret: its characters in
// order in the input, %XX sequences decoded, others between them.
bool MayEchoSecret(const std::string& input) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const char* wanted = kSecret;
  for (size_t at = 0; at < input.size() && *wanted != '\0'; ++at) {
    char c = input[at];
    if (c == '%' && at + 2 < input.size() && hex(input[at + 1]) >= 0 && hex(input[at + 2]) >= 0) {
      c = char(hex(input[at + 1]) * 16 + hex(input[at + 2]));
      at += 2;
    }
    if (c == *wanted) ++wanted;
  }
  return *wanted == '\0';
}

void Answer(Tree& tree, CHttpRequest& request, bool secretInInput) {
  CSendBuffer reply(1024);
  int needsAuth = 0;
  const int status = tree.server->HandleRequest(nullptr, request, reply, &needsAuth);
  if (!ExpectedStatus(status)) __builtin_trap();
  std::string sent(reply.c_str(), size_t(reply.length));
  while (reply.producer != nullptr) {
    reply.readPosition = reply.length;
    if (reply.Refill() != 0 && reply.length == 0) break;
    sent.append(reply.c_str(), size_t(reply.length));
  }
  if (!secretInInput && sent.find(kSecret) != std::string::npos) __builtin_trap();
  if (sent.find("<q7") != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree* tree = new Tree();
  if (size < 1 || size > 65536) return 0;
  const char* traffic = nullptr;
  size_t length = 0;
  if (!testing::SplitHttpFeedInput(data, size, 4, &traffic, &length)) return 0;
  // A request may echo its own bytes (escaped, decoded, or with the
  // characters an attribute cannot hold left out); the secret counts only
  // when the input did not bring it.
  const bool secretInInput = MayEchoSecret(std::string(traffic, length));
  // The request reader spools bodies by relative paths, and the built-in
  // pages read "webui/..." relative to the working folder.
  testing::ScopedWorkingFolder here(tree->folder);
  testing::FeedHttpRequests(data, size, 4,
                            [&](CHttpRequest& request) { Answer(*tree, request, secretInInput); });
  return 0;
}
