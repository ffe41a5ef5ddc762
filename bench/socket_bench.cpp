// One pump pass of CSelectSet against a bare poll over the same descriptors,
// and cached host-name lookups against getaddrinfo answered from /etc/hosts.
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "shared/net/resolve/host_resolver.h"
#include "shared/net/socket/select_set.h"

namespace {

// N socket pairs; every other one has a byte waiting, so half the set is ready.
class Pairs {
 public:
  // Lifts the soft descriptor limit when the hard one allows it, then opens pairs until count is
  // reached or one fails. Callers compare ours.size() with the count they asked for to notice a
  // short set.
  explicit Pairs(int count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Two descriptors per pair plus 64 spare for what the process already holds: 5000 pairs need
    // 10064. With a lower hard limit the soft one stays as it is.
    if (limit.rlim_cur < rlim_t(2 * count + 64) && limit.rlim_max >= rlim_t(2 * count + 64)) {
      limit.rlim_cur = rlim_t(2 * count + 64);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int i = 0; i < count; ++i) {
      int fds[2];
      // On failure fds holds nothing usable, so the loop ends before the vectors take it.
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) break;
      ours.push_back(fds[0]);
      theirs.push_back(fds[1]);
      // Nothing reads these bytes back, so each pass finds the same pairs ready: 2500 of 5000.
      if (i % 2 == 0) (void)!write(fds[1], "x", 1);
    }
  }
  ~Pairs() {
    for (int fd : ours) close(fd);
    for (int fd : theirs) close(fd);
  }
  std::vector<int> ours;
  std::vector<int> theirs;
};

void SelectSetPass(benchmark::State& state) {
  Pairs pairs(int(state.range(0)));
  if (int(pairs.ours.size()) != state.range(0)) {
    state.SkipWithError("cannot open the descriptors");
    return;
  }
  vireloft::CSelectSet set;
  for (auto _ : state) {
    // Rebuilding the set is part of the measured pass, as refilling entries is in BarePollPass.
    set.Clear();
    for (int fd : pairs.ours) set.Add(fd, true);
    set.Select(0);
    int ready = 0;
    for (int fd : pairs.ours) ready += set.IsReadable(fd) ? 1 : 0;
    benchmark::DoNotOptimize(ready);
  }
  // One item is one descriptor, so rates at 100 and 5000 can be compared directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BarePollPass(benchmark::State& state) {
  Pairs pairs(int(state.range(0)));
  if (int(pairs.ours.size()) != state.range(0)) {
    state.SkipWithError("cannot open the descriptors");
    return;
  }
  // Allocated once, outside the timed loop; the passes only overwrite the entries.
  std::vector<pollfd> entries(pairs.ours.size());
  for (auto _ : state) {
    for (size_t i = 0; i < pairs.ours.size(); ++i) entries[i] = pollfd{pairs.ours[i], POLLIN, 0};
    poll(entries.data(), entries.size(), 0);
    int ready = 0;
    // A hang-up counts as readable too, since a read would return at once.
    for (const pollfd& entry : entries) ready += (entry.revents & (POLLIN | POLLHUP)) != 0 ? 1 : 0;
    benchmark::DoNotOptimize(ready);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void CachedGetHostByName(benchmark::State& state) {
  vireloft::CHostResolver resolver(4);
  resolver.Start();
  sockaddr_in address{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Warm-up outside the timing: asks again every 5 ms while the answer is pending, for at most
  // about ten seconds.
  while (resolver.GetHostByName("localhost", 80, &address, 0) == vireloft::kHostPending &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto _ : state) {
    int rc = resolver.GetHostByName("localhost", 80, &address, 0);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}

void GetAddrInfoLocalhost(benchmark::State& state) {
  addrinfo hints{};
  // Family, type and protocol narrow the answer to IPv4 TCP; without a socket type the list would
  // repeat each address per type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  for (auto _ : state) {
    addrinfo* list = nullptr;
    int rc = getaddrinfo("localhost", "80", &hints, &list);
    benchmark::DoNotOptimize(rc);
    // list stays null when the lookup fails. Freeing it belongs to the cost of a call, so it is
    // timed.
    if (list != nullptr) freeaddrinfo(list);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(SelectSetPass)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BarePollPass)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(CachedGetHostByName);
BENCHMARK(GetAddrInfoLocalhost);
