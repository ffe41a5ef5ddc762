// A control server whose application has an e-mail processor registered,
// over a user database in DIR/users; pumped until SIGTERM or SIGINT. The
// processor imports DIR/data/XXR.dat when it is configured.
//   processor_control DIR PORT PASSWORD
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "shared/core/cipher/cipher.h"
#include "shared/mail/processor/email_processor.h"
#include "shared/mail/users/user_database.h"
#include "tests/service/control/control_testutil.h"
#include "tests/testutil/connection_pump.h"

namespace {

// The signal handler and the pump loop share only this flag. It is atomic because the handler can
// interrupt the loop at any point, and a handler may do little more than a lock-free store.
std::atomic<bool> stopRequested{false};

void OnSignal(int) { stopRequested = true; }

class ProcessorApp : public vireloft::CServiceApp {
 public:
  explicit ProcessorApp(int port)
      : CServiceApp(port, "Maker", "https://example.invalid", "Vireloft", "News pages", "2.4.1", nullptr) {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vireloft;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR PORT PASSWORD\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(std::filesystem::path(argv[1]) / "logs");
  // Both folders are made before the chdir below, while a relative DIR still resolves against the
  // starting directory.
  std::filesystem::create_directories(std::filesystem::path(argv[1]) / "users");
  // From here on relative names such as "users" mean folders inside DIR, so this must come before
  // the database is opened and the processor is configured.
  if (::chdir(argv[1]) != 0) return 2;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  SetCipherKeyFolder(VIRELOFT_SOURCE_DIR "/data/keys");
  CXmlDocument descriptor;
  if (!testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, descriptor)) {
    std::fprintf(stderr, "cannot read the descriptor\n");
    return 1;
  }
  // Declared before app, so it is destroyed after app, whose processor is given its address.
  CUserDatabase users;
  if (users.Open("users", "users") != 0) {
    std::fprintf(stderr, "cannot open the user database\n");
    return 1;
  }
  ProcessorApp app(std::atoi(argv[2]));
  if (app.controlServer == nullptr) return 1;
  auto* processor = new CEmailProcessor;
  processor->SetUserDatabase(&users);
  CConfigFile config;
  // The processor gets its database first, then its configuration, and joins the application only
  // after both, all before the server starts to listen.
  processor->Configure(&config, descriptor.root.get(), nullptr);
  app.AddServiceComponent(processor);

  testing::ControlSettings settings;
  settings.port = std::atoi(argv[2]);
  settings.password = argv[3];
  settings.logLevel = "General";
  testing::ConfigureControlServer(*app.controlServer, descriptor, settings);
  int plain = 1, ssl = 1;
  app.controlServer->Listen(&plain, &ssl, nullptr, nullptr);
  // Success is read from the server's own state after Listen, so a port that could not be opened
  // ends the program with code 1.
  if (app.controlServer->listening == 0) {
    std::fprintf(stderr, "cannot listen on port %s\n", argv[2]);
    return 1;
  }
  // The flag is tested between passes, so a signal lets the current pass finish. CommitBatch then
  // runs once, when no further pass can follow it.
  testing::ConnectionPump pump({app.controlServer.get()}, 10, 0);
  while (!stopRequested) pump.Pass();
  users.CommitBatch();
  return 0;
}
