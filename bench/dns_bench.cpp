// Uncached address lookups through the DNS resolver's cache and twenty
// workers, polled from one thread, against Debian's dnsperf at the same
// concurrency (20 queries outstanding) on the same dnsmasq; and cached MX
// lookups. dnsmasq answers every name of bench.test itself. With
// VIRELOFT_DNS_PORT set, a dnsmasq already listening on that 127.0.0.1 port
// is used instead (the service benchmark starts one and runs dnsperf
// against it itself).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/net/dns/dns_resolver.h"
#include "tests/net/net_testutil.h"

namespace {

using vireloft::CDnsResolver;

extern "C" char** environ;

constexpr int kWorkers = 20;

// Starts a program with stdout into a file (or inherited); its pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  // The pointers refer to the strings in argv, which outlive the spawn call. The list must end
  // with a null pointer, which posix_spawn takes as the end of the arguments.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty())
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and pid may be unspecified then,
  // so -1 is put back for callers that test it.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The DNS server the benchmarks query: either one already running on a given port or a child
// process owned by this object. `ok` must be checked before use.
struct Dnsmasq {
  Dnsmasq() {
    // With a given port pid stays -1, so the destructor leaves that foreign server running. Text
    // that is no number makes atoi return 0, and `ok` stays false.
    if (const char* given = std::getenv("VIRELOFT_DNS_PORT")) {
      port = std::atoi(given);
      ok = port > 0;
      return;
    }
    port = vireloft::testing::FreeLoopbackPort();
    pid = Spawn({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                 "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                 "--port=" + std::to_string(port), "--pid-file=", "--address=/bench.test/127.0.0.9",
                 "--mx-host=mail.bench.test,mx.bench.test,10", "--dns-forward-max=1000"},
                "");
    ok = pid > 0 && vireloft::testing::WaitForListener(port, 20);
  }
  ~Dnsmasq() {
    if (pid > 0) {
      // The signal is followed by a wait, so the child is gone and reaped before the program ends.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  int port = 0;
  pid_t pid = -1;
  bool ok = false;
};

// Started at the first call and shared by all benchmarks here; being a function static, it is
// destroyed, and its child stopped, at normal program exit.
Dnsmasq& Server() {
  static Dnsmasq server;
  return server;
}

// Reads the port from Server(), so callers test Server().ok first.
std::unique_ptr<CDnsResolver> MakeResolver() {
  auto resolver = std::make_unique<CDnsResolver>(kWorkers);
  auto* servers = new vireloft::CStrList();
  servers->AddCopy("127.0.0.1");
  resolver->SetServers(&servers);
  resolver->SetPort(Server().port);
  resolver->SetFolder("/tmp");
  resolver->Init("dns_bench");
  return resolver;
}

void UncachedLookupA(benchmark::State& state) {
  if (!Server().ok) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  auto resolver = MakeResolver();
  const int count = int(state.range(0));
  // The round number is part of each name, n0-0.bench.test in the first pass and n1-0.bench.test
  // in the second, so no name is asked again from this resolver's cache in a later pass.
  long round = 0;
  vireloft::CStrBuf text;
  for (auto _ : state) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
      names.push_back("n" + std::to_string(round) + "-" + std::to_string(i) + ".bench.test");
    ++round;
    std::vector<std::string> pending = names;
    // LookupA does not block: -3 means the answer is still pending, and the name is asked again in
    // the next pass. Any other result, a failure included, ends the wait for that name.
    while (!pending.empty()) {
      std::vector<std::string> still;
      for (const std::string& name : pending) {
        if (resolver->LookupA(name.c_str(), text) == -3) still.push_back(name);
      }
      pending.swap(still);
      if (!pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // one main-loop pass
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// Real time is used because the polling thread mostly sleeps while the workers do the lookups.
BENCHMARK(UncachedLookupA)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// dnsperf over the same kind of names, 20 queries outstanding.
void DnsperfReference(benchmark::State& state) {
  if (!Server().ok || access("/usr/bin/dnsperf", X_OK) != 0) {
    state.SkipWithError("dnsmasq or dnsperf missing");
    return;
  }
  const int count = int(state.range(0));
  std::string data = "/tmp/dns_bench_queries.txt";
  std::string output = "/tmp/dns_bench_dnsperf.txt";
  {
    // The inner block closes the stream, so the query list is flushed to disk before dnsperf opens
    // it.
    std::ofstream out(data);
    for (int i = 0; i < count; ++i) out << "p" << i << ".bench.test A\n";
  }
  double qps = 0;
  for (auto _ : state) {
    // One run through the list (-n 1) from one client (-c 1), with as many queries outstanding as
    // the resolver has workers.
    pid_t pid = Spawn({"/usr/bin/dnsperf", "-s", "127.0.0.1", "-p", std::to_string(Server().port), "-d", data,
                       "-n", "1", "-q", std::to_string(kWorkers), "-c", "1"},
                      output);
    waitpid(pid, nullptr, 0);
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      // 19 is the length of the label, so atof starts right behind the colon and skips the blanks.
      // The value of the last iteration is the one reported; it stays 0 if no such line is found.
      size_t at = line.find("Queries per second:");
      if (at != std::string::npos) qps = std::atof(line.c_str() + at + 19);
    }
  }
  std::remove(data.c_str());
  std::remove(output.c_str());
  state.counters["dnsperf_qps"] = qps;
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(DnsperfReference)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void CachedLookupMx(benchmark::State& state) {
  if (!Server().ok) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  auto resolver = MakeResolver();
  vireloft::CStringList* list = nullptr;
  // Fills the cache before timing by repeating the lookup until it no longer reports pending, for
  // at most 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (resolver->LookupMx("mail.bench.test", &list, false) == -3 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  delete list;
  for (auto _ : state) {
    // The caller owns the returned list and deletes it each pass; null first makes the delete
    // harmless if none was set.
    list = nullptr;
    int rc = resolver->LookupMx("mail.bench.test", &list, false);
    benchmark::DoNotOptimize(rc);
    delete list;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CachedLookupMx);

}  // namespace
