// Messages per second of the SMTP sender into postfix's smtp-sink on
// 127.0.0.1, 10 KB each, 4 sessions: messages handed straight to the
// sessions, and the whole relay flow (spool files in the queue folder,
// moved to the out store, delivered and removed) with the share of its time
// spent in fsync. smtp-source (-d -s 4 -l 10240) against the same sink is
// the yardstick.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/mail/smtp/smtp_relay.h"
#include "shared/mail/store/email_store.h"
#include "shared/platform/env/env.h"
#include "tests/mail/smtp/smtp_test_support.h"

namespace {

using namespace vireloft;
namespace fs = std::filesystem;

constexpr int kMessages = 500;
// Each body line is 78 characters plus CRLF, 80 bytes, so Body() reaches this size after exactly
// 128 lines. Headers come on top.
constexpr int kMessageBytes = 10240;
// The main loop's select wait, milliseconds.
constexpr int kPumpWaitMs = 20;

std::string Body() {
  std::string body;
  while (body.size() < size_t(kMessageBytes)) body += std::string(78, 'x') + "\r\n";
  return body;
}

// One sink for the whole run.
class Sink {
 public:
  // The sink starts on the first call, from whichever benchmark runs first, and lasts until the
  // program ends.
  static Sink& Get() {
    static Sink sink;
    return sink;
  }
  int port() const { return port_; }
  // False if the program is not installed, since peer_ then stays null, or if it did not start.
  // Each benchmark asks this before it uses port().
  bool ok() const { return peer_ != nullptr && peer_->Started(); }

 private:
  Sink() {
    if (!fs::exists("/usr/sbin/smtp-sink")) return;
    port_ = testing::FreeLoopbackPort();
    // Started as root, smtp-sink switches to the user given with -u. The last argument is the
    // length of its listen queue.
    peer_ = std::make_unique<testing::ProgramPeer>(std::vector<std::string>{
        "/usr/sbin/smtp-sink", "-u", "nobody", "127.0.0.1:" + std::to_string(port_), "128"});
    // Waits for the port to accept connections, so that the first session does not meet a sink
    // still starting up.
    testing::WaitForListener(port_, 20);
  }
  int port_ = 0;
  std::unique_ptr<testing::ProgramPeer> peer_;
};

// fsync time of the flow.
class SyncTimingEnv : public platform::EnvWrapper {
 public:
  // Passes everything on to the default environment; only Sync is measured on the way.
  SyncTimingEnv() : EnvWrapper(platform::Env::Default()) {}
  int Sync(int fd) override {
    auto start = std::chrono::steady_clock::now();
    int rc = EnvWrapper::Sync(fd);
    // Adds up the time of each call. The counter is atomic so that syncs from several threads may
    // add to it; overlapping ones count in full each.
    nanoseconds +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
    return rc;
  }
  std::atomic<int64_t> nanoseconds{0};
};

// Messages in memory handed to 4 sessions; the filing calls only count.
class DirectSender : public testing::TestSmtpSender {
 public:
  // The 4 connections and the limit of 1 << 30 = 1073741824 in both directions match the settings
  // BM_QueueOutRemoved gives its relay, so the two differ in the flow and not in the set-up.
  explicit DirectSender(const std::string& folder) : TestSmtpSender(folder, false) {
    SetConnectionCount(4);
    SetBandwidth(1 << 30, 1 << 30);
    stateTimeout = 60;
  }
};

void BM_DirectToSessions(benchmark::State& state) {
  if (!Sink::Get().ok()) {
    state.SkipWithError("postfix's smtp-sink is not installed");
    return;
  }
  testing::TempDir dir;
  DirectSender sender(dir.path());
  // Sends mail for example.org, the recipient's domain, to the local sink.
  sender.AddDomainRoute("example.org", ("127.0.0.1:" + std::to_string(Sink::Get().port())).c_str());
  const std::string raw =
      "From: pages@example.com\r\nTo: reader@example.org\r\nSubject: Bench\r\n\r\n" + Body();
  for (auto _ : state) {
    state.PauseTiming();
    // Filings from the previous pass must go: with 500 still listed, the wait below would be over
    // before anything was sent.
    sender.filings.clear();
    for (int i = 0; i < kMessages; ++i)
      sender.queue.push_back(testing::MakeMessage(raw, "pages@example.com", {"reader@example.org"}));
    state.ResumeTiming();
    // The messages were queued with the timer paused; from here on, sending and filing are timed.
    testing::ConnectionPump pump({&sender}, kPumpWaitMs, 0);
    if (!pump.Until([&] { return sender.filings.size() >= size_t(kMessages); }, 300))
      state.SkipWithError("not every message was filed");
  }
  // kIsRate divides the total by the measured time: three iterations make 1500 messages, which in
  // 3 seconds would show as 500 per second.
  state.counters["msgs_per_s"] =
      benchmark::Counter(double(kMessages) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectToSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The stores use relative folder names, and the file calls below name the same folders, so both
// depend on the current directory. The descriptor is therefore read through the absolute source
// path.
void BM_QueueOutRemoved(benchmark::State& state) {
  if (!Sink::Get().ok()) {
    state.SkipWithError("postfix's smtp-sink is not installed");
    return;
  }
  testing::TempDir dir(true);
  std::unique_ptr<CStrBuf> text = ReadWholeFile(
      (std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml").c_str(), nullptr, nullptr, "rb");
  CXmlDocument descriptor;
  descriptor.Parse(*text);
  CEmailStore queue("Queue store", 0), out("Out store", 0), retry("Retry store", 0), error("Error store", 0),
      sent("Sent store", 0);
  queue.Setup("Queue store", "emailqueue", 0);
  out.Setup("Out store", "emailout", 0);
  retry.Setup("Retry store", "emailretry", 0);
  error.Setup("Error store", "emailerror", 0);
  sent.Setup("Sent store", "emailsent", 0);
  CSmtpRelay relay(nullptr);
  relay.log = std::make_unique<CLogFile>("relay", 1, 0, 0);
  relay.SetStores(&queue, &out, &retry, &error, &sent, nullptr);
  CConfigFile config;
  // The port is known only at run time, so the route to the sink is put into the configuration
  // text here.
  const std::string ini =
      "[SMTPSender]\r\nLogLevel=Critical\r\nConnections=4\r\nMaxSendBps=1073741824\r\n"
      "MaxRecvBps=1073741824\r\nDomainRoutes=example.org:127.0.0.1:" +
      std::to_string(Sink::Get().port()) + "\r\n";
  config.Parse(ini.c_str());
  relay.Configure(&config, descriptor.root.get(), nullptr);
  const std::string body = Body();
  SyncTimingEnv env;
  int64_t syncNs = 0;
  int64_t totalNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The messages are written to a separate folder with the timer paused, so composing and saving
    // them is not part of the flow's time.
    CItemStore scratch("Queue store", "scratch", 1);
    for (int i = 0; i < kMessages; ++i) {
      CQueuedEmail message;
      message.CreateInStore(&scratch, "example.com", 0);
      message.SetSubject("Bench");
      message.SetFrom("pages@example.com");
      message.SetSender("pages@example.com");
      message.AddRecipient("reader@example.org");
      CStrBuf bodyText(body.c_str());
      message.SetBody(kMimePlainText, kMime8bit, bodyText);
      message.Save();
    }
    // Renaming puts finished files into the queue folder, so the relay does not come upon a
    // half-written one.
    for (const auto& entry : fs::directory_iterator("scratch"))
      fs::rename(entry.path(), fs::path("emailqueue") / entry.path().filename());
    // Reset for each pass; the passes are summed in syncNs.
    env.nanoseconds = 0;
    auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    {
      // Installed for this block only, so syncs made while preparing the messages are left out of
      // the share.
      platform::ScopedEnv scoped(&env);
      testing::ConnectionPump pump({&relay}, kPumpWaitMs, 0);
      int quiet = 0;
      // Work is left while a session holds a message or a file lies in the queue or out folder.
      // The cast gives null for a connection that is not an SMTP session, which is then passed
      // over.
      auto busy = [&] {
        for (int i = 0; i < relay.ConnectionCount(); ++i) {
          auto* session = dynamic_cast<CSmtpSession*>(relay.ConnectionAt(i));
          if (session != nullptr && session->GetMessage() != nullptr) return true;
        }
        return !fs::is_empty("emailqueue") || !fs::is_empty("emailout");
      };
      // Stops at the fourth idle check in a row; a busy one sets the count back to 0. A brief
      // moment when neither a file nor a session shows a message therefore does not end the run.
      pump.Until([&] { return (quiet = busy() ? 0 : quiet + 1) > 3; }, 600);
    }
    state.PauseTiming();
    totalNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                   .count();
    // Read after the pump has gone, so the sum covers the whole flow.
    syncNs += env.nanoseconds.load();
    state.ResumeTiming();
  }
  state.counters["msgs_per_s"] =
      benchmark::Counter(double(kMessages) * double(state.iterations()), benchmark::Counter::kIsRate);
  // The part of the flow's wall time spent in Sync: 300 ms out of 1200 ms gives 0.25. The check
  // avoids a division by zero if no pass was timed.
  state.counters["sync_share"] = totalNs > 0 ? double(syncNs) / double(totalNs) : 0.0;
}
BENCHMARK(BM_QueueOutRemoved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// smtp-source: 4 sessions kept open, 10 KB messages.
void BM_SmtpSource(benchmark::State& state) {
  if (!Sink::Get().ok() || !fs::exists("/usr/sbin/smtp-source")) {
    state.SkipWithError("postfix's smtp-source or smtp-sink is not installed");
    return;
  }
  for (auto _ : state) {
    // -d keeps the connections open between messages, -s sets the parallel sessions, -l the
    // message length and -m the number of messages, so the load resembles the two benchmarks
    // above.
    std::vector<std::string> argv = {"/usr/sbin/smtp-source",
                                     "-d",
                                     "-s",
                                     "4",
                                     "-l",
                                     std::to_string(kMessageBytes),
                                     "-m",
                                     std::to_string(kMessages),
                                     "-t",
                                     "reader@example.org",
                                     "127.0.0.1:" + std::to_string(Sink::Get().port())};
    // The program is started inside the timed loop, so its launch is part of each result; Wait
    // holds the pass until it has exited.
    testing::ProgramPeer source(argv);
    source.Wait();
  }
  state.counters["msgs_per_s"] =
      benchmark::Counter(double(kMessages) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmtpSource)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
