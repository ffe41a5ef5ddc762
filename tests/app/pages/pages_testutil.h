#pragma once

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/feeds/feeds_module.h"
#include "app/pages/publishing_engine.h"
#include "shared/base/io/files.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/service/app/application.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft::testing {

// An application that counts the looks at its control server, and those
// made on a thread other than the one that made it.
class ServeCountingApp : public CServiceApp {
 public:
  ServeCountingApp()
      : CServiceApp(0, "Maker", "https://example.invalid", "Vireloft", "News", "1.0", nullptr) {}
  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 1; }
  void ServeControlWhileBusy() override {
    ++serves;
    if (std::this_thread::get_id() != maker) ++elsewhere;
    if (onServe) onServe();
  }
  std::atomic<int> serves{0}, elsewhere{0};
  std::function<void()> onServe;
  const std::thread::id maker = std::this_thread::get_id();
};

// Steps engine until it has nothing to do; the steps that worked. A step
// that waits for the save batch's writer is tried again a moment later (as
// the loop does when the writer wakes it), within a bound.
inline int StepUntilIdle(CPublishingEngine* engine) {
  int steps = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (steps < 1000 && std::chrono::steady_clock::now() < until) {
    const int result = engine->Step();
    if (engine->Waiting()) {
      if (result == 0) break;  // held for feeds: only the clock moves it on
      // The feeds' body work it may wait for is attached as the loop's pump
      // attaches it.
      if (engine->feedsModule != nullptr) engine->feedsModule->AttachFinishedBodies();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (result == 0) break;
    ++steps;
  }
  // The memory given back on a thread of its own is back before the test
  // goes on: the environment that thread calls may change then.
  engine->WaitForMemoryRelease();
  return steps;
}

// 2026-06-12 12:00:00 UTC: the fixture stories are a few days old.
inline constexpr int64_t kPagesNow = 1781265600;

inline std::string PagesFixture(const std::string& name) {
  return std::string(VIRELOFT_SOURCE_DIR) + "/tests/fixtures/pages/" + name;
}

// Runs a command; its standard output (and error) and exit status.
inline std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = ::pclose(pipe);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// page_check.py in a mode over the arguments.
inline std::string PageCheck(const std::string& mode, const std::vector<std::string>& arguments,
                             int* status) {
  std::string command =
      "/usr/bin/python3 " + std::string(VIRELOFT_SOURCE_DIR) + "/tests/app/pages/page_check.py " + mode;
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  return RunCommand(command, status);
}

// A working folder with feeds, a feeds module and a page publisher wired
// as the application wires them, under a held clock and zone.
class PagesWorld {
 public:
  PagesWorld() {
    descriptor = LoadDescriptor();
    feeds.log = std::make_unique<CapturingLog>();
    publisher.log = std::make_unique<CapturingLog>();
    Engine()->feedsModule = &feeds;
  }

  CPublishingEngine* Engine() { return publisher.Engine(); }
  CapturingLog& Log() { return *static_cast<CapturingLog*>(publisher.log.get()); }
  CPage* Page(int index) { return static_cast<CPage*>(Engine()->pages[size_t(index)].get()); }

  // The feed cache "feeds/<name>.xml" from a text.
  void WriteFeed(const std::string& name, const std::string& text) {
    std::filesystem::create_directories("feeds");
    WriteText("feeds/" + name + ".xml", text);
    Age("feeds/" + name + ".xml");
  }
  // Cache files older than the held clock: a restart does not take them
  // for news.
  static void Age(const std::string& path) { SetFileModifiedTime(path.c_str(), kPagesNow - 3600); }
  void CopyFeed(const std::string& fixture, const std::string& name) {
    std::filesystem::create_directories("feeds");
    std::filesystem::copy_file(PagesFixture(fixture), "feeds/" + name + ".xml",
                               std::filesystem::copy_options::overwrite_existing);
    Age("feeds/" + name + ".xml");
  }
  // Both modules configured from one INI text; the engine's answer.
  // edit may change the parsed configuration first (passwords go in
  // encrypted, through the setter).
  bool Configure(const std::string& ini, const std::function<void(CConfigFile&, CXmlNode*)>& edit = {}) {
    config = std::make_unique<CConfigFile>();
    if (config->Parse(ini.c_str()) != 0) return false;
    if (edit) edit(*config, descriptor->root.get());
    feeds.Configure(config.get(), descriptor->root.get(), nullptr);
    return publisher.Configure(config.get(), descriptor->root.get(), nullptr) != 0;
  }
  // Steps until the engine has nothing to do; the steps that worked. A
  // step that waits for the save batch's writer is tried again a moment
  // later (as the loop does when the writer wakes it), within a bound.
  int RunSteps() { return StepUntilIdle(Engine()); }

  ScopedZone zone{"UTC"};
  FakeClock clock{kPagesNow};
  TempDir dir{true};
  std::unique_ptr<CXmlDocument> descriptor;
  std::unique_ptr<CConfigFile> config;
  CFeedsModule feeds;
  CPagePublisherModule publisher;
};

}  // namespace vireloft::testing
