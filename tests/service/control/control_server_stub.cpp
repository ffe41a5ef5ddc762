// A control server with the stub application, pumped the way the main loop
// pumps it, until SIGTERM or SIGINT; then every action it received is
// written one per line to the record file.
//   control_server_stub DIR PORT HOST PASSWORD RECORD-FILE
// DIR becomes the working folder (logs go below it); an empty HOST binds
// every local address; an empty PASSWORD serves loopback peers only.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shared/core/cipher/cipher.h"
#include "tests/service/control/control_testutil.h"
#include "tests/testutil/connection_pump.h"

namespace {

std::atomic<bool> stopRequested{false};

void OnSignal(int) { stopRequested = true; }

}  // namespace

int main(int argc, char** argv) {
  using namespace vireloft;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DIR PORT HOST PASSWORD RECORD-FILE\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(std::filesystem::path(argv[1]) / "logs");
  if (::chdir(argv[1]) != 0) return 2;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // The stored password is type-2 cipher text made with the project's keys.
  SetCipherKeyFolder(VIRELOFT_SOURCE_DIR "/data/keys");
  CXmlDocument descriptor;
  if (!testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, descriptor)) {
    std::fprintf(stderr, "cannot read the descriptor\n");
    return 1;
  }
  testing::StubServiceApp app(std::atoi(argv[2]));
  if (app.controlServer == nullptr) {
    std::fprintf(stderr, "no control server for port %s\n", argv[2]);
    return 1;
  }
  testing::ControlSettings settings;
  settings.port = std::atoi(argv[2]);
  settings.host = argv[3];
  settings.password = argv[4];
  settings.logLevel = "General";
  testing::ConfigureControlServer(*app.controlServer, descriptor, settings);
  int plain = 1, ssl = 1;
  app.controlServer->Listen(&plain, &ssl, nullptr, nullptr);
  if (app.controlServer->listening == 0) {
    std::fprintf(stderr, "cannot listen on port %s\n", argv[2]);
    return 1;
  }
  testing::ConnectionPump pump({app.controlServer.get()}, 10, 0);
  while (!stopRequested) pump.Pass();

  std::ofstream record(argv[5]);
  for (const std::string& received : app.Actions()) record << received << "\n";
  return record.good() ? 0 : 1;
}
