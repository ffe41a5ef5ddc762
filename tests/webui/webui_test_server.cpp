// The web interface on a loopback port for the curl, python and nginx
// proofs: webui_test_server WORKDIR PORT [SESSION-EXPIRY]. WORKDIR holds webui/wwwroot (the
// static areas), weblogin.tmpl, main.tmpl, public.tmpl and downloads/; the
// program makes the user database (users "tester" and "other") and the file
// store there, writes refs.txt (label and reference of each stored
// download) and "ready" on stdout once it listens, and runs until SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "shared/base/mime/mime_types.h"
#include "shared/core/log/log_file.h"
#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"
#include "shared/webui/filestore/file_store.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/web_ui_component.h"
#include "shared/webui/ui/web_ui_page.h"
#include "shared/webui/ui/web_ui_template.h"
#include "tests/testutil/connection_pump.h"

namespace vireloft {
namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// Request log lines go straight to a file the proofs read.
class FileLog : public CLogFile {
 public:
  explicit FileLog(const char* path) : CLogFile("webui-test", 1, 0, 0), out_(std::fopen(path, "a")) {
    level = 5;
  }
  ~FileLog() override {
    if (out_ != nullptr) std::fclose(out_);
  }
  void Log(int type, int lineLevel, const char* text) override {
    if (out_ == nullptr) return;
    std::fprintf(out_, "%s %d %s\n", LogTypeName(type), lineLevel, text);
    std::fflush(out_);
  }

 private:
  FILE* out_;
};

// A component whose body lists the last action it saw; its own changes
// need the form token.
class EchoComponent : public CWebUiComponent {
 public:
  EchoComponent() : CWebUiComponent(false) {}
  bool DoAction(CWebSession* session, CHttpRequest* request) override {
    if (!IsTarget(request) || !HasValidFormToken(session, request)) return false;
    ++actions;
    return true;
  }
  int RenderBody(CWebSession*, CHttpRequest*, CStrBuf* out) override {
    out->AppendFormat("<p>actions=%d</p>", actions);
    return 1;
  }
  int actions = 0;
};

// A page rendered from its template. For the proofs it also answers
// "peek" (the session's verification code), a posted "vrfycode" (the result
// of the check) and "cache" (the static areas' cache sizes).
class TemplatePage : public CWebUiPage {
 public:
  TemplatePage(CHttpInterface* owner, const char* pageName, const char* templatePath)
      : CWebUiPage(owner, pageName), path_(templatePath) {}
  int HandleRequest(CWebSession* session, CStringList* pathList, const char* clientAddress,
                    CHttpRequest* request, CStrBuf* body, CStrBuf* head) override {
    CWebUiPage::HandleRequest(session, pathList, clientAddress, request, body, head);
    if (request->GetQueryParam(4, "peek", false) != nullptr) {
      const char* code = session != nullptr ? session->GetVariable("vrfycode") : nullptr;
      body->AppendFormat("code=%s", code != nullptr ? code : "");
      return 200;
    }
    if (request->GetFormField(8, "vrfycode", false) != nullptr) {
      body->AppendFormat("verified=%d", CheckVerificationCode(session, request) ? 1 : 0);
      return 200;
    }
    if (request->GetQueryParam(5, "cache", false) != nullptr) {
      const CWebUiPage* owner = parent != nullptr ? static_cast<const CWebUiPage*>(parent) : this;
      long count = 0;
      long bytes = 0;
      for (const CWebUiNode* area :
           {owner->imageArea.get(), owner->scriptArea.get(), owner->styleArea.get()}) {
        if (area == nullptr) continue;
        count += area->FileCacheCount();
        bytes += long(area->FileCacheBytes());
      }
      body->AppendFormat("cache=%ld,%ld memory=%ld sessions=%d", count, bytes, owner->MemoryUsage(),
                         server->SessionCount());
      return 200;
    }
    CWebUiTemplate* tmpl = path_.empty() ? nullptr : server->GetTemplate(path_.c_str(), nullptr);
    if (tmpl == nullptr) {
      body->Append("<html><body>page</body></html>");
      return 200;
    }
    CUserRecord* user = session != nullptr ? static_cast<CUserRecord*>(session->user.get()) : nullptr;
    RenderTemplate(session, request, tmpl, user, body);
    return 200;
  }
  CWebUiComponent* CreateComponent(CWebSession*, const char* componentName) override {
    if (std::string(componentName) == "wmel") return new EchoComponent();
    return nullptr;
  }

 private:
  std::string path_;
};

void AddUser(CUserDatabase& db, const char* name, const char* password) {
  CUserRecord* found = nullptr;
  if (db.FindUser(name, &found, true) == 0 && found != nullptr) {
    db.ReleaseUser(&found);
    return;
  }
  CUserRecord record(&db);
  record.SetName(name);
  record.SetEmail((std::string(name) + "@example.test").c_str());
  record.SetPassword(password);
  record.SetDisplayName(name);
  record.flags = kUserActive;
  db.WriteUser(0, &record);
}

// The exit status when the port was taken between its choice and the bind;
// the caller may try another port.
constexpr int kListenFailedExit = 6;

int Run(const char* workdir, int port, int expiry) {
  if (::chdir(workdir) != 0) return 2;
  CUserDatabase db;
  if (db.Open(".", "users") != 0) return 3;
  AddUser(db, "tester", "pw");
  AddUser(db, "other", "pw2");

  CFileStore store;
  if (store.Open("store", nullptr) != 0) return 4;
  {
    std::ofstream refs("refs.txt");
    struct Download {
      const char* label;
      const char* name;
      const char* source;
      const char* type;
    };
    const Download downloads[] = {{"big", "big.bin", "downloads/big.bin", "application/octet-stream"},
                                  {"quoted", "a\"b\r\nc", "downloads/small.txt", "text/plain"},
                                  {"html", "page.html", "downloads/page.html", "text/html"}};
    for (const Download& d : downloads) {
      CStrBuf reference;
      if (store.AddFile(d.name, d.source, d.type, "", &reference, nullptr, nullptr, false) < 0) return 5;
      refs << d.label << ' ' << reference.c_str() << '\n';
    }
  }

  FileLog log("requests.log");
  CHttpInterface server(16, port);
  server.SetBindHost("127.0.0.1");
  server.SetUserDatabase(&db);
  server.requestLog = &log;
  server.LoadStyles("webui", 1);
  if (expiry > 0) server.sessionExpiry = expiry;

  TemplatePage root(&server, "root", "main.tmpl");
  root.loginMode = kLoginRequired;
  root.loginTemplate = server.GetTemplate("weblogin.tmpl", nullptr);
  root.AddStaticAreas();
  root.fileStore = &store;
  root.contentTypes = &MimeTypeMap();
  TemplatePage builtin(&server, "builtin", "main.tmpl");
  builtin.loginMode = kLoginRequired;
  root.AddChild(&builtin);
  TemplatePage open(&server, "public", "public.tmpl");
  open.loginMode = kLoginPublic;
  root.AddChild(&open);
  server.SetRootPage(&root);

  int plain = 1;
  int ssl = 1;
  server.Listen(&plain, &ssl, nullptr, nullptr);
  if (server.listening == 0) {
    std::fprintf(stderr, "cannot listen on port %d: %s\n", port, server.lastBindError.c_str());
    return kListenFailedExit;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  testing::ConnectionPump pump({&server}, 10);
  while (g_stop == 0) pump.Pass();
  server.DeleteAllSessions();
  server.SetRootPage(nullptr);
  return 0;
}

}  // namespace
}  // namespace vireloft

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: webui_test_server WORKDIR PORT\n");
    return 1;
  }
  signal(SIGTERM, vireloft::OnSignal);
  signal(SIGINT, vireloft::OnSignal);
  signal(SIGPIPE, SIG_IGN);
  return vireloft::Run(argv[1], std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 0);
}
