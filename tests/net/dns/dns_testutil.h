#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/net/dns/dns_resolver.h"
#include "shared/platform/process/spawn.h"
#include "tests/net/net_testutil.h"

namespace vireloft::testing {

// A program the test starts; killed and reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& argv)
      : pid_(platform::SpawnProcess(program, argv, nullptr)) {}
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      platform::WaitProcess(pid_);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A server list of one address.
inline CStrList* OneServer(const char* address) {
  auto* list = new CStrList();
  list->AddCopy(address);
  return list;
}

// Polls a cached lookup until it stops answering -3 (at most 30 s).
template <class Lookup>
int AwaitDns(Lookup lookup) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int rc = -3;
  while ((rc = lookup()) == -3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return rc;
}

inline std::vector<std::string> Items(const CStringList* list) {
  std::vector<std::string> items;
  for (int i = 0; list != nullptr && i < list->count; ++i) items.push_back(list->GetAt(i));
  return items;
}

}  // namespace vireloft::testing
