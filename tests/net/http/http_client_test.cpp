#include <gtest/gtest.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/core/model/log_target.h"
#include "shared/net/http/http_client_connection.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_job.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/startup/network.h"
#include "shared/platform/net/sockets.h"
#include "tests/net/http/nginx_peer.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ConnectionPump;

// What a job learnt; the queue deletes the job itself once it is done.
struct Outcome {
  int starts = 0;
  int completes = 0;
  int failures = 0;
  int status = 0;
  int final = -1;
  int code = 0;
  std::string text;
  std::string head;
  std::string body;
  bool hadSpool = false;
  bool held = false;
  int heldCapacity = 0;  // the size of the held body's block
  std::string spoolPath;
  int redirects = 0;
  int redirectStatus = 0;
  bool Done() const { return completes + failures > 0; }
};

class CRecordingJob : public CHttpJob {
 public:
  CRecordingJob(Outcome* outcome, const std::string& url)
      : CHttpJob(nullptr, url.c_str(), "", ""), out_(outcome) {}
  void OnStart() override {
    ++out_->starts;
    std::printf("[job] start %s%s (attempt %d)\n", host.c_str(), GetPath(), out_->starts);
  }
  void OnComplete() override {
    ++out_->completes;
    out_->status = responseStatus;
    out_->head = responseHead.c_str();
    out_->redirects = redirectCount;
    out_->redirectStatus = redirectStatus;
    out_->heldCapacity =
        bodyHeld && responseBody.data != nullptr ? int(malloc_usable_size(responseBody.data)) : 0;
    CStrBuf text;
    out_->hadSpool = GetResponseBody(text);
    out_->held = bodyHeld;
    out_->body.assign(text.c_str(), size_t(text.length));
    out_->spoolPath = spoolFilePath.c_str();
  }
  void OnFailure(int final, int code, const char* text) override {
    ++out_->failures;
    std::printf("[job] failure %s%s: %d %d %s\n", host.c_str(), GetPath(), final, code, text);
    out_->final = final;
    out_->code = code;
    out_->text = text;
  }

 private:
  Outcome* out_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The requests the feed server logged, in arrival order.
std::vector<std::string> Requests(const std::string& logDir) {
  std::string text = ReadFile(logDir + "/requests.log");
  std::vector<std::string> requests;
  size_t at = 0;
  while ((at = text.find("=====\n", at)) != std::string::npos) {
    at += 6;
    size_t next = text.find("=====\n", at);
    requests.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
  }
  return requests;
}

std::atomic<bool> g_releaseHeld{false};

// Every byte outside letters, digits and "-._~" as %XX.
std::string PercentEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Names resolve to loopback ("zero." names to 0.0.0.0, "iface." names to an
// interface address the test gives this machine); "held-" names only once
// the test lets them.
int TestLookup(const char* name, const char*, const addrinfo*, addrinfo** result, int*) {
  if (std::strncmp(name, "held-", 5) == 0)
    while (!g_releaseHeld.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const char* address = "127.0.0.1";
  if (std::strncmp(name, "zero.", 5) == 0) address = "0.0.0.0";
  if (std::strncmp(name, "iface.", 6) == 0) address = "198.51.100.7";  // see FixedInterfacesEnv
  *result = testing::NewIpv4Addrinfo(address);
  return 0;
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    g_releaseHeld = false;
    platform::SetHostLookupFunction(&TestLookup);
    platform::SetFreeAddressFunction(&testing::FreeAddrinfoChain);
    ASSERT_EQ(NetworkStartup(0), 0);
    pool_.stateTimeout = 5;
    pool_.queue.retryDelay = 1;
  }
  void TearDown() override {
    g_releaseHeld = true;
    NetworkCleanup();
    platform::SetHostLookupFunction(nullptr);
    platform::SetFreeAddressFunction(nullptr);
  }

  // Starts the feed server (closer mode on request); its port.
  int StartServer(bool closer = false) {
    std::string portFile = dir_ / (closer ? "closer-port" : "port");
    std::vector<std::string> args = {std::string(VIRELOFT_FIXTURES) + "/http/feed_server.py", portFile,
                                     dir_.path()};
    if (closer) args.push_back("closer");
    peers_.push_back(std::make_unique<testing::PythonPeer>(args));
    return testing::WaitForPortFile(portFile, 20);
  }

  void Run(std::vector<Outcome*> outcomes, int seconds) {
    ConnectionPump pump({&pool_});
    ASSERT_TRUE(pump.Until(
        [&] {
          for (Outcome* o : outcomes)
            if (!o->Done()) return false;
          return true;
        },
        seconds));
  }

  std::vector<std::string> SpoolFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / kHttpSpoolFolder, ec))
      names.push_back(entry.path().filename().string());
    return names;
  }

  testing::TempDir dir_{true};
  std::vector<std::unique_ptr<testing::PythonPeer>> peers_;
  CHttpClientMultiplexer pool_{"NewsFeedDownloader", 4};
};

TEST_F(HttpClient, BodiesSpoolExactlyWhateverTheirFraming) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Outcome reference;
  pool_.AddJob(new CRecordingJob(&reference, base + "/feed.xml"));
  Run({&reference}, 20);
  ASSERT_EQ(reference.status, 200);
  ASSERT_GT(reference.body.size(), 1000u);
  EXPECT_EQ(reference.body.rfind("<?xml", 0), 0u);
  EXPECT_EQ(reference.body.back(), '\n');
  EXPECT_EQ(reference.starts, 1);

  struct Case {
    const char* path;
    const char* headHolds;
  };
  const Case cases[] = {
      {"/chunked", "Transfer-Encoding: chunked"},  // sizes split across writes, with extensions
      {"/nolength", "Content-Type"},               // ends with the close
  };
  std::vector<Outcome> outcomes(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    pool_.AddJob(new CRecordingJob(&outcomes[i], base + cases[i].path));
  Outcome gzipped;
  pool_.AddJob(new CRecordingJob(&gzipped, base + "/gzip"));
  std::vector<Outcome*> all = {&gzipped};
  for (Outcome& o : outcomes) all.push_back(&o);
  Run(all, 20);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(outcomes[i].failures, 0) << outcomes[i].text;
    EXPECT_EQ(outcomes[i].status, 200);
    EXPECT_TRUE(outcomes[i].body == reference.body);
    EXPECT_NE(outcomes[i].head.find(cases[i].headHolds), std::string::npos);
  }
  // An encoding nobody asked for is spooled as sent, its header kept.
  EXPECT_EQ(gzipped.status, 200);
  EXPECT_NE(gzipped.head.find("Content-Encoding: gzip"), std::string::npos);
  ASSERT_GT(gzipped.body.size(), 2u);
  EXPECT_EQ(gzipped.body.substr(0, 2), "\x1f\x8b");
  for (const std::string& request : Requests(dir_.path()))
    EXPECT_EQ(request.find("Accept-Encoding"), std::string::npos);
  // spool files go with their jobs
  EXPECT_TRUE(SpoolFiles().empty());
}

// A job may let its body be held in memory up to a limit: within it no
// spool file is made, past it (whatever the framing, also when the limit is
// reached in the middle of a piece) the whole body is spooled as without one.
TEST_F(HttpClient, HeldBodiesStayInMemoryUpToTheJobsLimitThenSpoolWhole) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Outcome reference;
  pool_.AddJob(new CRecordingJob(&reference, base + "/feed.xml"));
  Run({&reference}, 20);
  ASSERT_EQ(reference.status, 200);
  ASSERT_FALSE(reference.held);
  const int64_t size = int64_t(reference.body.size());
  struct Case {
    const char* path;
    int64_t limit;
    bool held;
  };
  const Case cases[] = {
      {"/feed.xml", size, true},      {"/chunked", size, true}, {"/nolength", size, true},
      {"/feed.xml", size - 1, false}, {"/chunked", 100, false}, {"/nolength", 1, false},
      {"/feed.xml", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " limit " + std::to_string(c.limit));
    Outcome outcome;
    auto* job = new CRecordingJob(&outcome, base + c.path);
    job->heldBodyLimit = c.limit;
    pool_.AddJob(job);
    Run({&outcome}, 20);
    EXPECT_EQ(outcome.failures, 0) << outcome.text;
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.held, c.held);
    EXPECT_EQ(outcome.spoolPath.empty(), c.held);
    EXPECT_TRUE(outcome.hadSpool);
    EXPECT_TRUE(outcome.body == reference.body);
    EXPECT_TRUE(SpoolFiles().empty());
  }
  // A held body comes in a block of about its length, not one grown past
  // it, whatever its framing: the length the head gives (also one shorter
  // than what the server sends, which is the body), chunked, or up to the
  // close; twice each, the second on a connection that held one before.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [path, expected] :
         {std::pair{"/feed.xml", reference.body}, std::pair{"/shortlength", reference.body.substr(0, 100)},
          std::pair{"/chunked", reference.body}, std::pair{"/nolength", reference.body}}) {
      SCOPED_TRACE(std::string(path) + " round " + std::to_string(round));
      Outcome outcome;
      auto* job = new CRecordingJob(&outcome, base + path);
      job->heldBodyLimit = 1 << 20;
      pool_.AddJob(job);
      Run({&outcome}, 20);
      EXPECT_EQ(outcome.failures, 0) << outcome.text;
      ASSERT_TRUE(outcome.held);
      EXPECT_TRUE(outcome.body == expected);
      EXPECT_GT(outcome.heldCapacity, int(expected.size()));
      EXPECT_LE(outcome.heldCapacity, int(expected.size()) + 64);
    }
  }
  // A response that fails is retried (one too large is final at once) and
  // ends once, holding nothing.
  pool_.queue.retryLimit = 1;
  pool_.limits.maxBodyBytes = 1 << 20;
  for (const auto& [path, starts] : {std::pair{"/short", 2}, std::pair{"/endless", 1}}) {
    SCOPED_TRACE(path);
    Outcome outcome;
    auto* job = new CRecordingJob(&outcome, base + path);
    job->heldBodyLimit = 1 << 16;
    pool_.AddJob(job);
    Run({&outcome}, 30);
    EXPECT_EQ(outcome.completes, 0);
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.starts, starts);
    EXPECT_TRUE(SpoolFiles().empty());
  }
}

// A remote server's redirect never leads to this machine, however its
// address is written: the 3xx reaches the job, nothing connects to the
// stand-in control server, and no connect leaves loopback. Only a URL the
// administrator configured, written exactly, is followed there.
TEST_F(HttpClient, ARemoteRedirectNeverReachesThisMachine) {
  testing::FixedInterfacesEnv interfaces({"198.51.100.7", "2001:db8::7"});
  const int port = StartServer();
  ASSERT_GT(port, 0);
  CServerSocket control;
  int controlPort = 0;
  ASSERT_TRUE(testing::ListenOnLoopback(control, &controlPort));
  const std::string p = std::to_string(port);
  const std::string c = std::to_string(controlPort);
  const std::string spellings[] = {
      "127.0.0.1",
      "127.1",
      "0x7f.1",
      "2130706433",
      "[::1]",
      "[::ffff:127.0.0.1]",
      "0.0.0.0",
      "localhost",
      "LocalHost.",
      "198.51.100.7",
      "[2001:db8::7]",
      "own.vireloft.test",
      "iface.vireloft.test",
      "zero.vireloft.test",
  };
  std::vector<Outcome> outcomes(std::size(spellings));
  std::vector<Outcome*> all;
  for (size_t i = 0; i < std::size(spellings); ++i) {
    const std::string target = "http://" + spellings[i] + ":" + c + "/service?action=PAUSE";
    pool_.AddJob(new CRecordingJob(&outcomes[i],
                                   "http://remote.vireloft.test:" + p + "/to/" + PercentEncoded(target)));
    all.push_back(&outcomes[i]);
  }
  Run(all, 30);
  for (size_t i = 0; i < std::size(spellings); ++i) {
    SCOPED_TRACE(spellings[i]);
    EXPECT_EQ(outcomes[i].completes, 1);
    EXPECT_EQ(outcomes[i].failures, 0) << outcomes[i].text;
    EXPECT_EQ(outcomes[i].status, 302);
    EXPECT_EQ(outcomes[i].redirects, 0);
  }
  EXPECT_EQ(testing::AcceptOne(control, 1), nullptr);
  EXPECT_TRUE(interfaces.ForeignConnects().empty());

  // The administrator's URL is followed, and only as configured.
  const std::string allowed = "http://127.0.0.1:" + p + "/feed.xml";
  CStringList urls;
  urls.AddCopy(("HTTP://127.0.0.1:" + p + "/feed.xml").c_str());
  SetAdministratorUrls(&urls);
  Outcome followed, other;
  pool_.AddJob(
      new CRecordingJob(&followed, "http://remote.vireloft.test:" + p + "/to/" + PercentEncoded(allowed)));
  pool_.AddJob(new CRecordingJob(
      &other, "http://remote.vireloft.test:" + p + "/to/" + PercentEncoded(allowed + "?action=PAUSE")));
  Run({&followed, &other}, 30);
  SetAdministratorUrls(nullptr);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.redirects, 1);
  EXPECT_EQ(other.status, 302);
  EXPECT_EQ(other.redirects, 0);
}

// The rule holds at the connect itself, on the address the name resolves to
// then: a job whose target a remote named fails once, without retries, and
// never connects; the same target named by the administrator is reached.
TEST_F(HttpClient, ARemotelyNamedTargetIsRefusedAtTheConnect) {
  testing::FixedInterfacesEnv interfaces({"198.51.100.7"});
  CServerSocket control;
  int controlPort = 0;
  ASSERT_TRUE(testing::ListenOnLoopback(control, &controlPort));
  const std::string c = std::to_string(controlPort);
  const std::string hosts[] = {"127.0.0.1", "0x7f.1",       "2130706433",        "0.0.0.0",
                               "localhost", "198.51.100.7", "own.vireloft.test", "iface.vireloft.test"};
  std::vector<Outcome> outcomes(std::size(hosts));
  std::vector<Outcome*> all;
  for (size_t i = 0; i < std::size(hosts); ++i) {
    auto* job = new CRecordingJob(&outcomes[i], "http://" + hosts[i] + ":" + c + "/service?action=PAUSE");
    job->namedByRemote = 1;
    pool_.AddJob(job);
    all.push_back(&outcomes[i]);
  }
  Run(all, 30);
  for (size_t i = 0; i < std::size(hosts); ++i) {
    SCOPED_TRACE(hosts[i]);
    EXPECT_EQ(outcomes[i].completes, 0);
    EXPECT_EQ(outcomes[i].failures, 1);
    EXPECT_EQ(outcomes[i].starts, 1);
    EXPECT_EQ(outcomes[i].code, kSocketOwnAddress);
    EXPECT_EQ(outcomes[i].text, "Connection to an address of this machine refused");
  }
  EXPECT_EQ(testing::AcceptOne(control, 1), nullptr);
  EXPECT_TRUE(interfaces.ForeignConnects().empty());
  EXPECT_EQ(pool_.hostShare.Total(), 0);

  const int port = StartServer();
  ASSERT_GT(port, 0);
  Outcome admin;
  pool_.AddJob(new CRecordingJob(&admin, "http://127.0.0.1:" + std::to_string(port) + "/feed.xml"));
  Run({&admin}, 30);
  EXPECT_EQ(admin.status, 200);
}

TEST_F(HttpClient, RedirectsAreFollowedOnlyWhereTheyMay) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  struct Case {
    std::string url;
    int status;
    int redirects;
    bool feedBody;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + p + "/split301", 200, 1, true},  // status line and Location in two writes
      {"http://127.0.0.1:" + p + "/to307", 200, 1, true},     // a GET goes on as it came
      {"http://127.0.0.1:" + p + "/to308", 200, 1, true},
      {"http://127.0.0.1:" + p + "/a/b/feed.xml", 200, 1, true},
      {"http://127.0.0.1:" + p + "/tolocalhost", 200, 1, true},
      {"http://127.0.0.1:" + p + "/loop/0", 302, 3, false},  // the fourth is not followed
      {"http://127.0.0.1:" + p + "/ftp", 302, 0, false},
      {"http://127.0.0.1:" + p + "/crlf", 302, 0, false},  // a control byte in the target
      {"http://127.0.0.1:" + p + "/refresh-html", 200, 1, true},
      {"http://127.0.0.1:" + p + "/refresh-xml", 200, 0, false},
      // from a remote name to a loopback address: refused; from loopback: followed
      {"http://remote.vireloft.test:" + p + "/toremote-loopback", 302, 0, false},
      {"http://127.0.0.1:" + p + "/toremote-loopback", 200, 1, true},
      // the same judged on the address a target name resolves to
      {"http://remote2.vireloft.test:" + p + "/toname", 302, 0, false},
      {"http://localhost:" + p + "/toname", 200, 1, true},
      // 0.0.0.0/8 reaches this machine as loopback does, written or resolved
      {"http://remote.vireloft.test:" + p + "/tozero", 302, 0, false},
      {"http://remote.vireloft.test:" + p + "/tozeroshort", 302, 0, false},
      {"http://remote.vireloft.test:" + p + "/tozeroname", 302, 0, false},
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<Outcome*> all;
  for (size_t i = 0; i < std::size(cases); ++i) {
    pool_.AddJob(new CRecordingJob(&outcomes[i], cases[i].url));
    all.push_back(&outcomes[i]);
  }
  Run(all, 30);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].url);
    EXPECT_EQ(outcomes[i].completes, 1);
    EXPECT_EQ(outcomes[i].failures, 0) << outcomes[i].text;
    EXPECT_EQ(outcomes[i].status, cases[i].status);
    EXPECT_EQ(outcomes[i].redirects, cases[i].redirects);
    EXPECT_EQ(outcomes[i].body.find("<title>item 39</title>") != std::string::npos, cases[i].feedBody);
    EXPECT_EQ(outcomes[i].starts, cases[i].redirects + 1);
  }
  EXPECT_NE(outcomes[9].body.find("http-equiv"), std::string::npos);
  // The job keeps the status of the redirect it followed last.
  EXPECT_EQ(outcomes[0].redirectStatus, 301);
  EXPECT_EQ(outcomes[1].redirectStatus, 307);
  EXPECT_EQ(outcomes[2].redirectStatus, 308);
  EXPECT_EQ(outcomes[3].redirectStatus, 302);
  bool sawNext = false;
  bool sawLocalhost = false;
  for (const std::string& request : Requests(dir_.path())) {
    if (request.rfind("GET /a/b/next.xml ", 0) == 0) {
      sawNext = true;
      EXPECT_NE(request.find("\r\nCookie: a=1; b=2\r\n"), std::string::npos) << request;
    }
    if (request.find("\r\nHost: localhost:" + p + "\r\n") != std::string::npos) {
      sawLocalhost = true;
      EXPECT_EQ(request.find("Cookie"), std::string::npos) << request;
    }
    EXPECT_EQ(request.find("X-Injected"), std::string::npos);
  }
  EXPECT_TRUE(sawNext);
  EXPECT_TRUE(sawLocalhost);
  // every host marked in use was released again
  EXPECT_EQ(pool_.hostShare.Total(), 0);
  EXPECT_EQ(pool_.queue.active.head, nullptr);
}

TEST_F(HttpClient, TruncatedBodiesAreRetriedAndFailOnceLeavingNoSpool) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  pool_.queue.retryLimit = 1;
  Outcome shortBody;
  Outcome endless;
  Outcome noStatus;
  Outcome bigHead;
  Outcome twoLengths;
  pool_.limits.maxBodyBytes = 1 << 20;
  pool_.AddJob(new CRecordingJob(&shortBody, base + "/short"));
  pool_.AddJob(new CRecordingJob(&endless, base + "/endless"));
  pool_.AddJob(new CRecordingJob(&noStatus, base + "/nostatus"));
  pool_.AddJob(new CRecordingJob(&bigHead, base + "/bighead"));
  pool_.AddJob(new CRecordingJob(&twoLengths, base + "/twolengths"));
  Run({&shortBody, &endless, &noStatus, &bigHead, &twoLengths}, 30);
  // An answer past a limit (its head or its body) would be so again: final
  // at once. Two lengths that differ are refused, never read by either.
  struct Case {
    Outcome* outcome;
    const char* path;
    const char* text;
    int attempts;
  };
  for (const Case& c :
       {Case{&shortBody, "/short", "Body cut short: 500 bytes received, 1000 expected", 2},
        Case{&endless, "/endless", "Response too large", 1}, Case{&noStatus, "/nostatus", "Comms Error", 2},
        Case{&bigHead, "/bighead", "Response head too large", 1},
        Case{&twoLengths, "/twolengths", "Conflicting Content-Length values", 2}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.outcome->completes, 0);
    EXPECT_EQ(c.outcome->failures, 1);
    EXPECT_EQ(c.outcome->final, c.attempts == 1 ? 1 : 0);
    EXPECT_EQ(c.outcome->code, -1);
    EXPECT_EQ(c.outcome->text, c.text);
    EXPECT_EQ(c.outcome->starts, c.attempts);
    int attempts = 0;
    for (const std::string& request : Requests(dir_.path()))
      if (request.rfind(std::string("GET ") + c.path + " ", 0) == 0) ++attempts;
    EXPECT_EQ(attempts, c.attempts);
  }
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(HttpClient, AnAttemptEndsAtItsDeadlineWithOneTimeout) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  pool_.limits.attemptSeconds = 2;
  Outcome trickle;
  pool_.AddJob(new CRecordingJob(&trickle, "http://127.0.0.1:" + std::to_string(port) + "/trickle"));
  Run({&trickle}, 20);
  EXPECT_EQ(trickle.completes, 0);
  EXPECT_EQ(trickle.failures, 1);
  EXPECT_EQ(trickle.final, 1);
  EXPECT_EQ(trickle.code, -1);
  EXPECT_EQ(trickle.text, "Timeout while awaiting data");
  EXPECT_TRUE(SpoolFiles().empty());
}

// One host whose feeds trickle holds every connection while it is alone
// with work; a job of another host that comes then starts at once on one
// connection more, which the slow host never takes and which goes once
// idle.
TEST_F(HttpClient, AJobOfAnotherHostStartsWhileASlowHostHoldsEveryConnection) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  std::vector<Outcome> trickles(8);
  for (Outcome& outcome : trickles)
    pool_.AddJob(new CRecordingJob(&outcome, "http://slow.test:" + std::to_string(port) + "/trickle"));
  auto started = [&] {
    int count = 0;
    for (const Outcome& o : trickles) count += o.starts;
    return count;
  };
  ConnectionPump pump({&pool_});
  ASSERT_TRUE(pump.Until([&] { return started() == 4; }, 10));
  const auto alone = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < alone) pump.Pass();
  EXPECT_EQ(started(), 4);
  EXPECT_EQ(pool_.ConnectionCount(), 4);
  Outcome other;
  pool_.AddJob(new CRecordingJob(&other, "http://other.test:" + std::to_string(port) + "/feed.xml"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump.Until([&] { return other.Done(); }, 10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.starts, 1);
  // the spare goes once idle; the slow host still holds four
  ASSERT_TRUE(pump.Until([&] { return pool_.ConnectionCount() == 4; }, 5));
  for (int i = 0; i < 20; ++i) pump.Pass();
  EXPECT_EQ(started(), 4);
  EXPECT_EQ(pool_.hostShare.Held("slow.test"), 4);
  pool_.CancelJobs(nullptr);
}

TEST_F(HttpClient, RetriesUseTheQueueLimitThenEndWithOneFailure) {
  const int port = StartServer(true);
  ASSERT_GT(port, 0);
  pool_.queue.retryLimit = 3;
  Outcome closed;
  pool_.AddJob(new CRecordingJob(&closed, "http://127.0.0.1:" + std::to_string(port) + "/feed.xml"));
  Run({&closed}, 30);
  // a few passes more: nothing else may happen to the finished job
  ConnectionPump pump({&pool_});
  for (int i = 0; i < 50; ++i) pump.Pass();
  EXPECT_EQ(closed.failures, 1);
  EXPECT_EQ(closed.completes, 0);
  EXPECT_EQ(closed.final, 0);
  EXPECT_EQ(closed.code, -1);
  EXPECT_EQ(closed.starts, 4);
  EXPECT_EQ(std::atoi(ReadFile(dir_ / "connections").c_str()), 4);
  EXPECT_EQ(pool_.hostShare.Total(), 0);
}

TEST_F(HttpClient, AConnectThatNeverHappensEndsWithOneTimeout) {
  pool_.stateTimeout = 1;
  Outcome held;
  pool_.AddJob(
      new CRecordingJob(&held, "http://held-" + std::to_string(::getpid()) + ".vireloft.test:8080/feed.xml"));
  Run({&held}, 20);
  ConnectionPump pump({&pool_});
  for (int i = 0; i < 20; ++i) pump.Pass();
  EXPECT_EQ(held.failures, 1);
  EXPECT_EQ(held.completes, 0);
  EXPECT_EQ(held.final, 1);
  EXPECT_EQ(held.code, -4);
  EXPECT_EQ(held.text, "Timeout");
}

TEST_F(HttpClient, AJobOnARefusedUrlFailsOnceWithItsReason) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {{"http://feeds.example.test:0/feed.xml", "Invalid URL: bad port"},
                        {"http://feeds.example.test/a\r\nX-Evil: 1", "Invalid URL: control character"}};
  std::vector<Outcome> outcomes(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) pool_.AddJob(new CRecordingJob(&outcomes[i], cases[i].url));
  Run({&outcomes[0], &outcomes[1]}, 10);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(outcomes[i].starts, 0);
    EXPECT_EQ(outcomes[i].completes, 0);
    EXPECT_EQ(outcomes[i].failures, 1);
    EXPECT_EQ(outcomes[i].final, 0);
    EXPECT_EQ(outcomes[i].code, -1);
    EXPECT_EQ(outcomes[i].text, cases[i].text);
  }
  EXPECT_EQ(pool_.queue.active.head, nullptr);
}

// A job whose header picks up a line break once it has started: only the
// writer stands between it and the wire.
class CLateHeaderJob : public CRecordingJob {
 public:
  using CRecordingJob::CRecordingJob;
  void OnStart() override {
    CRecordingJob::OnStart();
    SetHeader("If-None-Match", "\"e1\"\r\nX-Injected: yes");
  }
};

// Control bytes that reach a job after its URL was checked (a path set
// alone, a header) fail the job once, naming the field, and the server
// receives nothing of them.
TEST_F(HttpClient, ARequestHoldingControlBytesIsNeverSent) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Outcome pathOutcome;
  auto* pathJob = new CRecordingJob(&pathOutcome, base + "/feed.xml");
  pathJob->SetPath("/feed.xml\r\nX-Injected: yes");
  pool_.AddJob(pathJob);
  Outcome headerOutcome;
  pool_.AddJob(new CLateHeaderJob(&headerOutcome, base + "/feed.xml"));
  Outcome plain;
  pool_.AddJob(new CRecordingJob(&plain, base + "/feed.xml"));
  Run({&pathOutcome, &headerOutcome, &plain}, 20);

  EXPECT_EQ(pathOutcome.failures, 1);
  EXPECT_EQ(pathOutcome.completes, 0);
  EXPECT_EQ(pathOutcome.final, 0);
  EXPECT_EQ(pathOutcome.text, "Request refused: control character in the path");
  EXPECT_EQ(headerOutcome.failures, 1);
  EXPECT_EQ(headerOutcome.completes, 0);
  EXPECT_EQ(headerOutcome.starts, 1);  // refused at the write, and not tried again
  EXPECT_EQ(headerOutcome.text, "Request refused: control character in header If-None-Match");
  EXPECT_EQ(plain.status, 200);
  const std::vector<std::string> requests = Requests(dir_.path());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("X-Injected"), std::string::npos) << requests[0];
  EXPECT_EQ(pool_.hostShare.Total(), 0);
  EXPECT_EQ(pool_.queue.active.head, nullptr);
}

TEST_F(HttpClient, RequestsArriveWithHostPortAndFormBody) {
  const int port = StartServer();
  ASSERT_GT(port, 0);
  Outcome posted;
  auto* job = new CRecordingJob(&posted, "http://127.0.0.1:" + std::to_string(port) + "/echo");
  job->bodyKind = kHttpBodyForm;
  job->AddParam(kHttpParamString, "a", "1");
  job->AddParam(kHttpParamString, "b", "x y");
  pool_.AddJob(job);
  Run({&posted}, 20);
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "a=1&b=x%20y");
  std::vector<std::string> requests = Requests(dir_.path());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "POST /echo HTTP/1.1\r\nContent-Length: 11\r\nHost: 127.0.0.1:" +
                             std::to_string(port) + "\r\n\r\na=1&b=x%20y");
}

TEST_F(HttpClient, PythonHttpServerGivesTheFileAndNotModified) {
  std::filesystem::create_directories(dir_ / "site");
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "<item>" + std::to_string(i * 7919) + "</item>\n";
  content += std::string("\0\x01\xff binary tail", 16);
  {
    std::ofstream out(dir_ / "site/feed.xml", std::ios::binary);
    out << content;
  }
  const int port = testing::FreeLoopbackPort();
  testing::PythonPeer server(
      {"-m", "http.server", "--bind", "127.0.0.1", "--directory", dir_ / "site", std::to_string(port)});
  ASSERT_TRUE(testing::WaitForListener(port, 20));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/feed.xml";
  Outcome plain;
  auto* keep = new CRecordingJob(&plain, url);
  keep->spoolPath.Set((dir_ / "kept.xml").c_str());
  pool_.AddJob(keep);
  Run({&plain}, 20);
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.body == content);
  // an explicit spool file stays on disk, byte for byte
  EXPECT_TRUE(ReadFile(dir_ / "kept.xml") == content);

  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "site/feed.xml").c_str(), &info), 0);
  Outcome notModified;
  auto* job = new CRecordingJob(&notModified, url);
  job->SetIfModifiedSince(int64_t(info.st_mtime) + 3600);
  pool_.AddJob(job);
  Run({&notModified}, 20);
  EXPECT_EQ(notModified.status, 304);
  EXPECT_FALSE(notModified.hadSpool);
}

TEST_F(HttpClient, NginxSeesThePortInTheHostHeader) {
  ASSERT_TRUE(testing::NginxPeer::Installed()) << "nginx is missing: scripts/install-deps installs it";
  const int port = testing::FreeLoopbackPort();
  testing::NginxPeer nginx(dir_ / "nginx", port);
  ASSERT_TRUE(nginx.Started());
  ASSERT_TRUE(testing::WaitForListener(port, 20));
  const std::string p = std::to_string(port);
  struct Case {
    std::string url;
    std::string host;
  };
  const Case cases[] = {{"http://localhost:" + p + "/host", "localhost:" + p},
                        {"http://127.0.0.1:" + p + "/host", "127.0.0.1:" + p}};
  std::vector<Outcome> outcomes(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) pool_.AddJob(new CRecordingJob(&outcomes[i], cases[i].url));
  Run({&outcomes[0], &outcomes[1]}, 20);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(outcomes[i].status, 200);
    EXPECT_EQ(outcomes[i].body, cases[i].host);
  }
}

// Connection reuse: a server that keeps connections open, counts its
// accepts and the client's closes, and logs "<connection> <request line>".
// Its servers count as proven quiet at once unless a test says otherwise.
class HttpKeepAlive : public HttpClient {
 protected:
  HttpKeepAlive() { pool_.limits.keepAliveProofMs = 0; }

  struct Server {
    std::string dir;
    int port = 0;
    std::string Url(const std::string& path) const {
      return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    int Count(const char* name) const { return std::atoi(ReadFile(dir + "/" + name).c_str()); }
    int Accepts() const { return Count("accepts"); }
    int ClientCloses() const { return Count("client-closes"); }
    // Logged request lines, each with the number of its connection.
    std::vector<std::pair<int, std::string>> Lines() const {
      std::vector<std::pair<int, std::string>> lines;
      std::istringstream in(ReadFile(dir + "/requests.log"));
      std::string line;
      while (std::getline(in, line)) {
        const size_t blank = line.find(' ');
        lines.emplace_back(std::atoi(line.substr(0, blank).c_str()), line.substr(blank + 1));
      }
      return lines;
    }
  };

  Server StartKeepAliveServer(const std::string& name, std::vector<std::string> options = {}) {
    Server server;
    server.dir = dir_ / name;
    std::filesystem::create_directories(server.dir);
    const std::string portFile = server.dir + "/port";
    std::vector<std::string> args = {std::string(VIRELOFT_FIXTURES) + "/http/keepalive_server.py", portFile,
                                     server.dir};
    args.insert(args.end(), options.begin(), options.end());
    peers_.push_back(std::make_unique<testing::PythonPeer>(args));
    server.port = testing::WaitForPortFile(portFile, 20);
    return server;
  }

  // Runs one job to its end; its outcome.
  Outcome RunOne(const std::string& url) {
    Outcome outcome;
    pool_.AddJob(new CRecordingJob(&outcome, url));
    Run({&outcome}, 20);
    return outcome;
  }

  // Pumps the pool for a while without jobs.
  void Idle(int milliseconds) {
    ConnectionPump pump({&pool_});
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) pump.Pass();
  }
};

TEST_F(HttpKeepAlive, SequentialJobsToOneServerShareOneConnection) {
  const Server server = StartKeepAliveServer("one");
  ASSERT_GT(server.port, 0);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::string path = "/feed/" + std::to_string(i);
    const Outcome outcome = RunOne(server.Url(path));
    EXPECT_EQ(outcome.failures, 0) << outcome.text;
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "served by " + std::to_string(server.port) + " for " + path + "\n");
    EXPECT_EQ(outcome.starts, 1);
  }
  EXPECT_EQ(server.Accepts(), 1);
  EXPECT_EQ(server.Lines().size(), 12u);
  EXPECT_EQ(pool_.hostShare.Total(), 0);
  // stopping the pool closes what it kept
  pool_.Stop();
  for (int i = 0; i < 200 && server.ClientCloses() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.ClientCloses(), 1);
}

// The pass that takes an answer in sends the next request on the kept
// connection: the server has it without another pass of the pool.
TEST_F(HttpKeepAlive, TheNextRequestLeavesInThePassThatTookTheAnswer) {
  const Server server = StartKeepAliveServer("next");
  ASSERT_GT(server.port, 0);
  CHttpClientMultiplexer pool("OneConnection", 1);
  pool.limits.keepAliveProofMs = 0;
  pool.stateTimeout = 5;
  pool.queue.retryDelay = 1;
  Outcome first;
  Outcome second;
  pool.AddJob(new CRecordingJob(&first, server.Url("/feed/first")));
  pool.AddJob(new CRecordingJob(&second, server.Url("/feed/second")));
  ConnectionPump pump({&pool});
  ASSERT_TRUE(pump.Until([&] { return first.Done(); }, 20));
  for (int i = 0; i < 200 && server.Lines().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.Lines().size(), 2u);
  EXPECT_EQ(server.Lines()[1].second, "GET /feed/second HTTP/1.1");
  ASSERT_TRUE(pump.Until([&] { return second.Done(); }, 20));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "served by " + std::to_string(server.port) + " for /feed/second\n");
  EXPECT_EQ(server.Accepts(), 1);
  pool.Stop();
}

TEST_F(HttpKeepAlive, ParallelJobsUseAtMostTheConnectionCount) {
  const Server server = StartKeepAliveServer("many");
  ASSERT_GT(server.port, 0);
  for (int round = 0; round < 2; ++round) {
    std::vector<Outcome> outcomes(40);
    std::vector<Outcome*> all;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      pool_.AddJob(new CRecordingJob(&outcomes[i], server.Url("/feed/" + std::to_string(i))));
      all.push_back(&outcomes[i]);
    }
    Run(all, 30);
    for (const Outcome& o : outcomes) {
      EXPECT_EQ(o.failures, 0) << o.text;
      EXPECT_EQ(o.status, 200);
    }
  }
  EXPECT_LE(server.Accepts(), 4);
  EXPECT_GE(server.Accepts(), 1);
  EXPECT_EQ(server.Lines().size(), 80u);
}

// What each answer leaves: a connection the next job reuses, or one that
// ends with it. The next job's request line shows which connection it came
// on.
TEST_F(HttpKeepAlive, OnlyAnAnswerThatEndsCleanlyLeavesTheConnectionOpen) {
  struct Case {
    const char* path;
    int status;
    std::string body;  // what the job receives; "*" for the server's text
    bool reused;
  };
  const Case cases[] = {
      {"/feed/x", 200, "*", true},   {"/chunked", 200, "*", true},  // its trailer read
      {"/notmod", 304, "", true},                                   // no body, whatever its length says
      {"/nocontent", 204, "", true}, {"/missing", 404, "", true},   // a short body read past
      {"/http10ka", 200, "*", true}, {"/close", 200, "*", false},
      {"/eof", 200, "*", false},     {"/http10", 200, "*", false},
      {"/big404", 404, "", false},   {"/junk", 200, "*", false},  // bytes past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Server server = StartKeepAliveServer(std::string("case") + std::to_string(&c - cases));
    ASSERT_GT(server.port, 0);
    const Outcome first = RunOne(server.Url(c.path));
    EXPECT_EQ(first.failures, 0) << first.text;
    EXPECT_EQ(first.status, c.status);
    const std::string text = "served by " + std::to_string(server.port) + " for " + c.path + "\n";
    EXPECT_EQ(first.body, std::string(c.body) == "*" ? text : c.body);
    const Outcome next = RunOne(server.Url("/feed/next"));
    EXPECT_EQ(next.failures, 0) << next.text;
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.starts, 1);
    EXPECT_EQ(server.Accepts(), c.reused ? 1 : 2);
    const auto lines = server.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].first, c.reused ? 1 : 2);
    pool_.CloseKeptConnections();
  }
}

// A server that closes a kept connection as the next request arrives: the
// GET goes once more on a new connection, unseen by the job; a POST never
// goes on a kept connection, so it is never sent twice.
TEST_F(HttpKeepAlive, AKeptConnectionTheServerClosedIsRetriedOnceForGetOnly) {
  const Server server = StartKeepAliveServer("drop", {"drop-after=1"});
  ASSERT_GT(server.port, 0);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const Outcome outcome = RunOne(server.Url("/feed/" + std::to_string(i)));
    EXPECT_EQ(outcome.failures, 0) << outcome.text;
    EXPECT_EQ(outcome.completes, 1);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.starts, 1);
  }
  int dropped = 0;
  for (const auto& line : server.Lines())
    if (line.second.rfind("DROPPED GET ", 0) == 0) ++dropped;
  // every job after the first met a kept connection that was then dropped
  EXPECT_EQ(dropped, 5);
  EXPECT_EQ(server.Accepts(), 6);

  // A POST after a GET: on a connection of its own, sent once.
  const Server posts = StartKeepAliveServer("post", {"drop-after=1"});
  ASSERT_GT(posts.port, 0);
  EXPECT_EQ(RunOne(posts.Url("/feed/first")).status, 200);
  Outcome posted;
  auto* job = new CRecordingJob(&posted, posts.Url("/echo"));
  job->bodyKind = kHttpBodyForm;
  job->AddParam(kHttpParamString, "a", "1");
  pool_.AddJob(job);
  Run({&posted}, 20);
  EXPECT_EQ(posted.failures, 0) << posted.text;
  EXPECT_EQ(posted.body, "a=1");
  EXPECT_EQ(posts.Accepts(), 2);
  const auto lines = posts.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], std::make_pair(2, std::string("POST /echo HTTP/1.1")));
}

// A server that closes each connection right after its answer without
// saying so: whether the close is seen before the next request or only by
// it, every job is answered once, with no failure, each on a new connection.
TEST_F(HttpKeepAlive, AServerThatClosesAfterEachAnswerUnannouncedFailsNoJob) {
  const Server server = StartKeepAliveServer("close", {"close-after=1"});
  ASSERT_GT(server.port, 0);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::string path = "/feed/" + std::to_string(i);
    const Outcome outcome = RunOne(server.Url(path));
    EXPECT_EQ(outcome.failures, 0) << outcome.text;
    EXPECT_EQ(outcome.completes, 1);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "served by " + std::to_string(server.port) + " for " + path + "\n");
    EXPECT_EQ(outcome.starts, 1);
  }
  EXPECT_EQ(server.Accepts(), 6);
  EXPECT_EQ(server.Lines().size(), 6u);
}

TEST_F(HttpKeepAlive, APostTheServerDropsIsNotSentAgain) {
  const Server server = StartKeepAliveServer("postdrop", {"drop-after=0"});
  ASSERT_GT(server.port, 0);
  Outcome posted;
  auto* job = new CRecordingJob(&posted, server.Url("/echo"));
  job->bodyKind = kHttpBodyForm;
  job->AddParam(kHttpParamString, "a", "1");
  pool_.AddJob(job);
  Run({&posted}, 20);
  EXPECT_EQ(posted.completes, 0);
  EXPECT_EQ(posted.failures, 1);
  EXPECT_EQ(posted.starts, 1);
  EXPECT_EQ(server.Lines().size(), 1u);
  EXPECT_EQ(server.Accepts(), 1);
}

// A server that closes idle connections, and the pool's own idle end.
TEST_F(HttpKeepAlive, IdleConnectionsEndAndNoJobFailsForIt) {
  const Server server = StartKeepAliveServer("idle", {"idle=0.3"});
  ASSERT_GT(server.port, 0);
  EXPECT_EQ(RunOne(server.Url("/feed/1")).status, 200);
  // closed by the server while the pool runs, or while nothing runs it
  Idle(800);
  EXPECT_EQ(RunOne(server.Url("/feed/2")).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const Outcome third = RunOne(server.Url("/feed/3"));
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.failures, 0) << third.text;
  EXPECT_EQ(third.starts, 1);
  EXPECT_EQ(server.Accepts(), 3);
  for (const auto& line : server.Lines()) EXPECT_EQ(line.second.rfind("DROPPED", 0), std::string::npos);

  // The pool closes a connection idle longer than its limit.
  pool_.limits.keepAliveSeconds = 1;
  const Server patient = StartKeepAliveServer("patient");
  ASSERT_GT(patient.port, 0);
  EXPECT_EQ(RunOne(patient.Url("/feed/1")).status, 200);
  Idle(300);
  EXPECT_EQ(patient.ClientCloses(), 0);
  Idle(1500);
  EXPECT_EQ(patient.ClientCloses(), 1);
  EXPECT_EQ(RunOne(patient.Url("/feed/2")).status, 200);
  EXPECT_EQ(patient.Accepts(), 2);

  // Without keep-alive every job has a connection of its own.
  pool_.limits.keepAliveSeconds = 0;
  EXPECT_EQ(RunOne(patient.Url("/feed/3")).status, 200);
  EXPECT_EQ(RunOne(patient.Url("/feed/4")).status, 200);
  EXPECT_EQ(patient.Accepts(), 4);
}

// Two servers never share a connection; with one connection in the pool
// each job for the other server closes the kept one.
TEST_F(HttpKeepAlive, DifferentPortsNeverShareAConnection) {
  const Server a = StartKeepAliveServer("a");
  const Server b = StartKeepAliveServer("b");
  ASSERT_GT(a.port, 0);
  ASSERT_GT(b.port, 0);
  for (int connections : {2, 1}) {
    SCOPED_TRACE(connections);
    pool_.SetConnectionCount(connections);
    pool_.AdjustConnections();
    const int acceptsA = a.Accepts();
    const int acceptsB = b.Accepts();
    for (int i = 0; i < 3; ++i) {
      for (const Server* server : {&a, &b}) {
        const std::string path = "/feed/" + std::to_string(i);
        const Outcome outcome = RunOne(server->Url(path));
        EXPECT_EQ(outcome.failures, 0) << outcome.text;
        EXPECT_EQ(outcome.body, "served by " + std::to_string(server->port) + " for " + path + "\n");
      }
    }
    EXPECT_EQ(a.Accepts() - acceptsA, connections == 2 ? 1 : 3);
    EXPECT_EQ(b.Accepts() - acceptsB, connections == 2 ? 1 : 3);
    pool_.CloseKeptConnections();
  }
}

// A connection opened for the administrator's URL on this machine is not
// handed to a job a remote named for the same address: that one is judged
// at its own connect, and refused.
TEST_F(HttpKeepAlive, AKeptConnectionServesOnlyTheTargetItWasCheckedFor) {
  const Server server = StartKeepAliveServer("own");
  ASSERT_GT(server.port, 0);
  EXPECT_EQ(RunOne(server.Url("/feed/admin")).status, 200);
  Outcome remote;
  auto* job = new CRecordingJob(&remote, server.Url("/feed/remote"));
  job->namedByRemote = 1;
  pool_.AddJob(job);
  Run({&remote}, 20);
  EXPECT_EQ(remote.completes, 0);
  EXPECT_EQ(remote.failures, 1);
  EXPECT_EQ(remote.code, kSocketOwnAddress);
  EXPECT_EQ(server.Lines().size(), 1u);
  EXPECT_EQ(server.Accepts(), 1);
}

// Jobs waiting for their retry time do not hide a due job behind them, however
// many they are.
// Lines a pool logs.
class CLinesLog : public CLogTarget {
 public:
  void Log(int, int, const char* text) override { lines.emplace_back(text); }
  int CountHolding(const std::string& part) const {
    int count = 0;
    for (const std::string& line : lines) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
  }
  std::vector<std::string> lines;
};

// A server that sends bytes nobody asked for after each answer (a bare
// CR LF, or a whole second answer) while the loop, having looked at its
// sockets, is busy elsewhere before the pool's turn: the connection holding
// them is never used again, so each job gets its own URL's answer at its
// first attempt, and the host is named in the log once.
TEST_F(HttpKeepAlive, BytesAfterAnAnswerEndTheKeptConnection) {
  CLinesLog log;
  pool_.log = &log;
  for (const char* option : {"stray-crlf=20", "stray-answer=10"}) {
    SCOPED_TRACE(option);
    log.lines.clear();
    const Server server =
        StartKeepAliveServer(std::string(option).substr(0, std::strcspn(option, "=")), {option});
    ASSERT_GT(server.port, 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(i);
      const std::string path = "/feed/" + std::to_string(i);
      Outcome outcome;
      pool_.AddJob(new CRecordingJob(&outcome, server.Url(path)));
      // The loop's look at the sockets, 40 ms of other work, the pool's turn.
      CSelectSet set;
      pool_.PrepareSelect(set);
      set.WaitAny(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      pool_.Poll(&set);
      Run({&outcome}, 20);
      EXPECT_EQ(outcome.failures, 0) << outcome.text;
      EXPECT_EQ(outcome.starts, 1);
      EXPECT_EQ(outcome.body, "served by " + std::to_string(server.port) + " for " + path + "\n");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(server.Lines().size(), 40u);
    EXPECT_EQ(log.CountHolding("127.0.0.1:" + std::to_string(server.port)), 1)
        << (log.lines.empty() ? "" : log.lines[0]);
    pool_.CloseKeptConnections();
  }
  pool_.log = nullptr;
}

// Jobs queued together go out on a kept connection at once, before the
// server's noise after its last answer: a CR LF where the answer should open
// sends the GET once more on a new connection, and no job waits for a retry.
TEST_F(HttpKeepAlive, NoiseAheadOfAnAnswerSendsTheRequestAgainAtOnce) {
  const Server server = StartKeepAliveServer("crlf", {"stray-crlf=20"});
  ASSERT_GT(server.port, 0);
  std::vector<Outcome> outcomes(40);
  std::vector<Outcome*> all;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    pool_.AddJob(new CRecordingJob(&outcomes[i], server.Url("/feed/" + std::to_string(i))));
    all.push_back(&outcomes[i]);
  }
  const auto start = std::chrono::steady_clock::now();
  Run(all, 30);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].failures, 0) << outcomes[i].text;
    EXPECT_EQ(outcomes[i].starts, 1);
    EXPECT_EQ(outcomes[i].body,
              "served by " + std::to_string(server.port) + " for /feed/" + std::to_string(i) + "\n");
  }
}

// A server that sends a second, unasked answer some time after each real
// one (before it reads the next request), with many jobs queued on it: no
// connection of a server carries a second request before the server has
// proven quiet, so whatever the delay every job gets its own URL's answer
// at its first attempt; the unasked answers, once seen, refuse the server
// keep-alive for good.
TEST_F(HttpKeepAlive, QueuedJobsOfAServerSendingUnaskedAnswersEachGetTheirOwn) {
  pool_.limits.keepAliveProofMs = HttpClientLimits().keepAliveProofMs;
  struct Case {
    int delayMs;
    int jobs;
  };
  for (const Case& c : {Case{0, 40}, Case{10, 40}, Case{200, 40}, Case{1000, 40}, Case{0, 300}, Case{10, 300},
                        Case{200, 300}, Case{1000, 300}}) {
    const std::string label = "stray" + std::to_string(c.delayMs) + "-" + std::to_string(c.jobs);
    SCOPED_TRACE(label);
    const Server server = StartKeepAliveServer(label, {"stray-answer=" + std::to_string(c.delayMs)});
    ASSERT_GT(server.port, 0);
    std::vector<Outcome> outcomes(size_t(c.jobs));
    std::vector<Outcome*> all;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      pool_.AddJob(new CRecordingJob(&outcomes[i], server.Url("/feed/" + std::to_string(i))));
      all.push_back(&outcomes[i]);
    }
    Run(all, 120);
    int own = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const Outcome& o = outcomes[i];
      const std::string text =
          "served by " + std::to_string(server.port) + " for /feed/" + std::to_string(i) + "\n";
      EXPECT_EQ(o.failures, 0) << i << ": " << o.text;
      EXPECT_EQ(o.starts, 1) << i;
      own += o.body == text ? 1 : 0;
    }
    EXPECT_EQ(own, c.jobs);
    EXPECT_EQ(server.Lines().size(), size_t(c.jobs));
    // the last connections, left idle, meet their unasked answers
    ConnectionPump pump({&pool_});
    EXPECT_TRUE(pump.Until(
        [&] { return pool_.KeepAliveOf("127.0.0.1", server.port) == KeepAliveTrust::kRefused; }, 10));
    pool_.CloseKeptConnections();
  }
}

// A server's kept connections carry a second request only once one has
// idled quiet for the proof; one that sends bytes unasked is refused
// keep-alive for good, even once proven: each later request goes on a
// connection of its own and asks for the close.
TEST_F(HttpKeepAlive, AServerProvesItselfQuietBeforeItsConnectionsCarryMore) {
  pool_.limits.keepAliveProofMs = 300;
  const Server server = StartKeepAliveServer("proof");
  ASSERT_GT(server.port, 0);
  EXPECT_EQ(RunOne(server.Url("/feed/1")).status, 200);
  EXPECT_EQ(RunOne(server.Url("/feed/2")).status, 200);
  EXPECT_EQ(server.Accepts(), 2);
  EXPECT_EQ(pool_.KeepAliveOf("127.0.0.1", server.port), KeepAliveTrust::kUnproven);
  Idle(600);
  EXPECT_EQ(pool_.KeepAliveOf("127.0.0.1", server.port), KeepAliveTrust::kProven);
  for (int i = 3; i <= 5; ++i) EXPECT_EQ(RunOne(server.Url("/feed/" + std::to_string(i))).status, 200);
  EXPECT_EQ(server.Accepts(), 2);
  // the answer with bytes past its end refuses the proven server
  EXPECT_EQ(RunOne(server.Url("/junk")).status, 200);
  Idle(600);
  EXPECT_EQ(pool_.KeepAliveOf("127.0.0.1", server.port), KeepAliveTrust::kRefused);
  const int accepts = server.Accepts();
  for (int i = 6; i <= 8; ++i) {
    const std::string path = "/feed/" + std::to_string(i);
    const Outcome outcome = RunOne(server.Url(path));
    EXPECT_EQ(outcome.body, "served by " + std::to_string(server.port) + " for " + path + "\n");
  }
  EXPECT_EQ(server.Accepts(), accepts + 3);
  const auto lines = server.Lines();
  ASSERT_EQ(lines.size(), 9u);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].second.find(" [close]") != std::string::npos, i >= 6) << lines[i].second;
  EXPECT_EQ(pool_.CloseKeptConnections(), 0);
}

// A slow server with many jobs queued: one kept connection idles out the
// proof while the others work, and from then on the server's connections
// carry the rest. A server that closes idle connections before the proof
// ends, or sends bytes unasked while one is held, is never proven, and the
// hold is not tried again: every job still gets its own answer at its
// first attempt.
TEST_F(HttpKeepAlive, AConnectionHeldIdleProvesABusyServer) {
  struct Case {
    std::vector<std::string> options;
    KeepAliveTrust trust;
  };
  for (const Case& c : {Case{{"delay=20"}, KeepAliveTrust::kProven},
                        Case{{"delay=20", "idle=0.1"}, KeepAliveTrust::kUnproven},
                        Case{{"delay=20", "stray-answer=100"}, KeepAliveTrust::kRefused}}) {
    std::string label = "held";
    for (const std::string& option : c.options) label += "-" + option;
    SCOPED_TRACE(label);
    CHttpClientMultiplexer pool("NewsFeedDownloader", 4);
    pool.limits.keepAliveProofMs = 300;
    pool.stateTimeout = 5;
    pool.queue.retryDelay = 1;
    const Server server = StartKeepAliveServer(label, c.options);
    ASSERT_GT(server.port, 0);
    // 200 answers of 20 ms on three connections outlast twice the proof
    std::vector<Outcome> outcomes(200);
    for (size_t i = 0; i < outcomes.size(); ++i)
      pool.AddJob(new CRecordingJob(&outcomes[i], server.Url("/feed/" + std::to_string(i))));
    ConnectionPump pump({&pool});
    ASSERT_TRUE(pump.Until(
        [&] {
          for (const Outcome& o : outcomes)
            if (!o.Done()) return false;
          return true;
        },
        60));
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const Outcome& o = outcomes[i];
      EXPECT_EQ(o.failures, 0) << i << ": " << o.text;
      EXPECT_EQ(o.starts, 1) << i;
      EXPECT_EQ(o.body, "served by " + std::to_string(server.port) + " for /feed/" + std::to_string(i) + "\n")
          << i;
    }
    EXPECT_EQ(server.Lines().size(), outcomes.size());
    EXPECT_EQ(pool.KeepAliveOf("127.0.0.1", server.port), c.trust);
    // only a proven server's connections carry more than one request
    if (c.trust == KeepAliveTrust::kProven)
      EXPECT_LT(server.Accepts(), 120);
    else
      EXPECT_EQ(server.Accepts(), int(outcomes.size()));
    pool.Stop();
  }
}

TEST(HttpKeepAliveProof, AConnectionIsHeldWhenTheServersWorkOutlastsTwiceTheProof) {
  HttpClientLimits limits;
  limits.keepAliveProofMs = 2000;
  limits.keepAliveSeconds = 5;
  HttpClientLimits noProof = limits;
  noProof.keepAliveProofMs = 0;
  HttpClientLimits shortKeep = limits;
  shortKeep.keepAliveSeconds = 2;
  struct Case {
    int64_t jobs;
    int64_t attemptMicros;
    int connections;
    const HttpClientLimits* limits;
    bool held;
  } cases[] = {
      {50000, 1000, 8, &limits, true},   // 7.1 s of work
      {20000, 1000, 8, &limits, false},  // 2.9 s
      {28000, 1000, 8, &limits, true},   // 4 s, just twice the proof
      {27999, 1000, 8, &limits, false},
      {300, 100000, 8, &limits, true},      // a distant server, 0.1 s an answer
      {50000, 1000, 1, &limits, false},     // no other connection works meanwhile
      {50000, 1000, 8, &noProof, false},    // every server trusted at once
      {50000, 1000, 8, &shortKeep, false},  // the keep-alive ends before the proof
      {50000, 0, 8, &limits, false},        // nothing timed
      {0, 1000, 8, &limits, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WorthHoldingForProof(c.jobs, c.attemptMicros, c.connections, *c.limits), c.held)
        << c.jobs << " jobs of " << c.attemptMicros << " us on " << c.connections;
}

TEST_F(HttpKeepAlive, ADueJobBehindManyRetryingOnesStarts) {
  const Server server = StartKeepAliveServer("behind");
  ASSERT_GT(server.port, 0);
  EXPECT_EQ(RunOne(server.Url("/feed/first")).status, 200);
  pool_.queue.retryLimit = 1;
  pool_.queue.retryDelay = 600;
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  std::vector<Outcome> waiting(100);
  for (size_t i = 0; i < waiting.size(); ++i)
    pool_.AddJob(new CRecordingJob(&waiting[i], refused + "/feed/" + std::to_string(i)));
  ConnectionPump pump({&pool_});
  ASSERT_TRUE(pump.Until(
      [&] {
        for (const Outcome& o : waiting)
          if (o.starts == 0) return false;
        return pool_.queue.active.head == nullptr;
      },
      30));
  const Outcome due = RunOne(server.Url("/feed/due"));
  EXPECT_EQ(due.status, 200);
  EXPECT_EQ(due.starts, 1);
  for (const Outcome& o : waiting) EXPECT_FALSE(o.Done());
  pool_.CancelJobs(nullptr);
}

}  // namespace
}  // namespace vireloft
