// TLS speed against openssl's own programs on 127.0.0.1:
// - bytes per second of our client fetching a 256 MiB file from
//   `openssl s_server -WWW`, and of `openssl s_client` fetching the same;
// - handshakes per second of our TLS server and of `openssl s_server`, both
//   measured by `openssl s_time -new -time 10`.
// The ratios are ours / openssl's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "shared/net/socket/socket.h"
#include "shared/net/startup/network.h"
#include "shared/net/tls/cert_store.h"
#include "shared/net/tls/server_credentials.h"
#include "shared/net/tls/tls_session.h"
#include "tests/net/tls/tls_server_harness.h"
#include "tests/net/tls/tls_testutil.h"

// Handed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace {

using namespace vireloft;

constexpr size_t kFileSize = size_t(256) << 20;

// Spawns argv with stdin from inPath (or /dev/null) and stdout into outPath
// (or /dev/null); waits; the exit status.
int RunRedirected(const std::vector<std::string>& argv, const std::string& inPath,
                  const std::string& outPath) {
  // These opens take place in the child; the benchmark's own standard streams stay as they are.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Keeps the tool's messages out of the benchmark report.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // posix_spawn wants char* but does not change the strings. The pointers refer into argv, which
  // outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // There is no PATH search here, so args[0] must be a full path. Failure comes back as an error
  // number in the return value, not through errno.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands both for a child that could not be started and for one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Setup shared by the benchmarks: network start, test certificates, the big file and the request
// text. ok tells whether the certificates were made, and the benchmarks check it before they
// measure.
struct Fixture {
  testing::TempDir dir{true};
  testing::TestPki pki;
  bool ok = false;
  Fixture() {
    NetworkStartup(0);
    // An empty hook, so TLS log lines cause no output during the runs.
    SetTlsLogHook([](const char*) {});
    ok = pki.Make();
    std::ofstream out(dir.path() + "/big.bin", std::ios::binary);
    // Written as 256 blocks of 1 MiB, so the whole file is never held in memory. Both streams are
    // closed when the constructor ends, so the files are complete before a server reads them.
    std::string block(1 << 20, 'x');
    for (size_t i = 0; i < kFileSize / block.size(); ++i)
      out.write(block.data(), std::streamsize(block.size()));
    std::ofstream request(dir.path() + "/request.txt");
    request << "GET /big.bin HTTP/1.0\r\n\r\n";
  }
};

Fixture& TheFixture() {
  // Built on the first call, which the benchmarks make ahead of their timed loops, so writing 256
  // MiB is not measured.
  static Fixture fixture;
  return fixture;
}

// Our client: one TLS connection, the request, everything until the close.
int64_t FetchWithOurClient(int port) {
  // Returns the bytes received, response headers included, or -1 on an error or after five seconds
  // of silence. The socket is non-blocking, so poll is where the loop waits.
  CSocket socket;
  if (socket.Create(kSocketNonBlocking, kSocketStream) != 0) return -1;
  if (socket.StartTls(nullptr, 1, "127.0.0.1", true, port) != 0) return -1;
  if (socket.Connect("127.0.0.1", port, 1) != 0) return -1;
  const std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
  size_t offset = 0;
  int64_t received = 0;
  int64_t headerLength = 0;
  std::string head;
  CStrBuf buffer(1 << 16);
  for (;;) {
    pollfd entry{socket.handle, POLLIN, 0};
    // POLLOUT is asked for only while part of the request or TLS output is pending. A connected
    // socket is nearly always writable, so asking each time would make poll return at once and
    // spin.
    if (offset < request.size() || socket.TlsWantsWrite()) entry.events |= POLLOUT;
    // Input already taken into the TLS layer is invisible to poll, which could then wait for bytes
    // that are here. When poll is skipped, revents stays 0 and only the receive branch runs.
    if (!socket.HasBufferedTlsInput() && poll(&entry, 1, 5000) == 0) return -1;
    if (entry.revents & POLLOUT) {
      int sent = 0;
      // Once all 25 request bytes are out, this can be a call with length 0, made because the TLS
      // layer still has something to write.
      int rc = socket.Send(request.data() + offset, int(request.size() - offset), &sent);
      // Would-block is normal on this socket. sent starts at 0, so offset moves only by what
      // really went out.
      if (rc != 0 && rc != kSocketWouldBlock) return -1;
      offset += size_t(sent);
    }
    if ((entry.revents & (POLLIN | POLLHUP)) || socket.HasBufferedTlsInput()) {
      buffer.Empty();
      int rc = socket.Receive(buffer);
      // headerLength 0 means the end of the headers is not yet found. Pieces are collected because
      // the blank line may be split between two receives; the search stops once 4096 bytes are
      // held.
      if (head.size() < 4096 && headerLength == 0) {
        head.append(buffer.c_str(), size_t(buffer.length));
        size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) headerLength = int64_t(end + 4);
      }
      // Added before rc is looked at, so data that arrives together with the close still counts.
      received += buffer.length;
      // s_server -WWW leaves the connection open after the file: the whole
      // body ends the fetch.
      if (headerLength > 0 && received >= headerLength + int64_t(kFileSize)) break;
      if (rc == kSocketPeerClosed || rc == kSocketTlsClosed) break;
      if (rc != 0 && rc != kSocketWouldBlock) return -1;
    }
  }
  return received;
}

void BM_FetchOurClient(benchmark::State& state) {
  Fixture& f = TheFixture();
  int port = 0;
  auto server =
      testing::StartSServer(f.pki.File("good.pem"), f.pki.File("good.key"), {"-WWW", "-tls1_2"}, &port);
  if (!f.ok || server == nullptr) {
    state.SkipWithError("no s_server");
    return;
  }
  int64_t total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int64_t n = FetchWithOurClient(port);
    // This span alone is reported, because the benchmark is registered with manual time: connect,
    // handshake and transfer, without starting the server.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Also catches -1. A full fetch is larger than the file, since the headers are counted.
    if (n < int64_t(kFileSize)) {
      state.SkipWithError("short fetch");
      break;
    }
    total += n;
  }
  state.SetBytesProcessed(total);
}

void BM_FetchOpensslClient(benchmark::State& state) {
  Fixture& f = TheFixture();
  int port = 0;
  auto server =
      testing::StartSServer(f.pki.File("good.pem"), f.pki.File("good.key"), {"-WWW", "-tls1_2"}, &port);
  if (!f.ok || server == nullptr) {
    state.SkipWithError("no s_server");
    return;
  }
  int64_t total = 0;
  for (auto _ : state) {
    // The span covers starting the openssl process as well as the transfer; against 256 MiB that
    // is a small part.
    auto start = std::chrono::steady_clock::now();
    // -ign_eof keeps s_client reading after request.txt ends; otherwise the end of its input would
    // close the connection before the file arrived.
    RunRedirected({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet",
                   "-ign_eof"},
                  f.dir.path() + "/request.txt", "");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    total += int64_t(kFileSize);
  }
  state.SetBytesProcessed(total);
}

// s_time's count of new-session connections in ten seconds; per second.
double HandshakesPerSecond(int port) {
  Fixture& f = TheFixture();
  // The same file serves each run; RunRedirected truncates it, so no old result is left in it.
  std::string out = f.dir.path() + "/s_time.txt";
  RunRedirected(
      {"/usr/bin/openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new", "-time", "10"},
      "", out);
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    long connections = 0;
    double seconds = 0;
    if (std::sscanf(line.c_str(), "%ld connections in %lf real seconds", &connections, &seconds) == 2 &&
        seconds > 0)
      return double(connections) / seconds;
  }
  return 0;
}

void BM_HandshakesOurServer(benchmark::State& state) {
  Fixture& f = TheFixture();
  // Declared before the server, which keeps a pointer to it, so it is destroyed after the server.
  CServerCredentials credentials;
  if (!f.ok || credentials.AcquireFromFiles(f.pki.File("good.pem").c_str(), f.pki.File("good.key").c_str(),
                                            nullptr) != 0) {
    state.SkipWithError("no credentials");
    return;
  }
  testing::TlsTestServer server(&credentials, testing::TlsTestServer::Mode::kEcho);
  // The counter is the result here. The time reported for the pass is roughly the ten seconds
  // s_time is told to run.
  for (auto _ : state) state.counters["handshakes_per_s"] = HandshakesPerSecond(server.port());
}

void BM_HandshakesOpensslServer(benchmark::State& state) {
  Fixture& f = TheFixture();
  int port = 0;
  auto server = testing::StartSServer(f.pki.File("good.pem"), f.pki.File("good.key"), {}, &port);
  if (!f.ok || server == nullptr) {
    state.SkipWithError("no s_server");
    return;
  }
  for (auto _ : state) state.counters["handshakes_per_s"] = HandshakesPerSecond(port);
}

// One fetch per run; without the fixed count the library would repeat it until its minimum time is
// filled.
BENCHMARK(BM_FetchOurClient)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchOpensslClient)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// This thread sleeps in waitpid and uses hardly any CPU time, by which the library normally
// chooses its iterations. The fixed count keeps it from adding many more ten-second passes.
BENCHMARK(BM_HandshakesOurServer)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HandshakesOpensslServer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
