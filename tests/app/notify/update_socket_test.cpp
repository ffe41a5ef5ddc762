#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/feeds/feed.h"
#include "app/feeds/feeds_module.h"
#include "app/notify/feed_update_server.h"
#include "app/notify/update_subscriber.h"
#include "shared/base/containers/string_list.h"
#include "shared/core/config/config_file.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/startup/network.h"
#include "tests/app/feeds/feed_nginx.h"
#include "tests/app/feeds/feeds_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/net/tls/tls_testutil.h"
#include "tests/testutil/connection_pump.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

constexpr int kWaitSeconds = 30;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string FeedWith(const std::string& head, const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
         "xmlns:atom=\"http://www.w3.org/2005/Atom\"><channel><title>Hubbed</title>" +
         head + "<item><title>" + title + "</title><link>http://example.org/" + title +
         "</link></item></channel></rss>\n";
}

// The feeds module with its update server and subscriber on loopback, a
// feed served by nginx and the stub hub (or cloud) of the test.
class UpdateSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(FeedNginx::kProgram, X_OK), 0) << "nginx is missing: scripts/install-deps installs it";
    descriptor_ = testing::LoadDescriptor();
    ASSERT_NE(descriptor_, nullptr);
    nginxPort_ = testing::FreeLoopbackPort();
    callbackPort_ = testing::FreeLoopbackPort();
    nginx_ = std::make_unique<FeedNginx>(dir_ / "nginx", nginxPort_);
    ASSERT_TRUE(nginx_->Started());
    ASSERT_TRUE(testing::WaitForListener(nginxPort_, 20));
  }
  void TearDown() override {
    module_.reset();
    hub_.reset();
    sspi_.reset();
    NetworkCleanup();
  }

  // Starts the stub; its port.
  int StartHub(bool tls) {
    std::vector<std::string> args = {std::string(VIRELOFT_FIXTURES) + "/app/stub_hub.py", dir_ / "hub-port",
                                     dir_.path()};
    if (tls) {
      EXPECT_TRUE(pki_.Make());
      args.push_back(pki_.File("good.pem"));
      args.push_back(pki_.File("good.key"));
      sspi_ = std::make_unique<testing::ScopedSspi>(pki_.File("ca.pem").c_str());
    }
    EXPECT_EQ(NetworkStartup(0), 0);
    hub_ = std::make_unique<testing::PythonPeer>(args);
    return testing::WaitForPortFile(dir_ / "hub-port", 20);
  }

  // localUrls: the URLs on this machine the administrator lets links reach.
  // The callback port was free when picked; a test running beside this one
  // may take it between two modules, and the next module then takes
  // another.
  void StartModule(const std::string& feedBody, const std::vector<std::string>& localUrls = {}) {
    std::ofstream(dir_ / "nginx/root/h.xml") << feedBody;
    feedUrl_ = "http://127.0.0.1:" + std::to_string(nginxPort_) + "/h.xml";
    int plain = kListenBindFailed;
    for (int attempt = 0; attempt < 5 && (plain == kListenBindFailed || plain == kListenOwned); ++attempt) {
      if (attempt > 0) callbackPort_ = testing::FreeLoopbackPort();
      CConfigFile config;
      std::string ini =
          "[Feeds]\r\nUpdates=Yes\r\nCallbackHost=127.0.0.1\r\nPort=" + std::to_string(callbackPort_) +
          "\r\nFeed0Name=H\r\nFeed0URL=" + feedUrl_ + "\r\n";
      for (size_t i = 0; i < localUrls.size(); ++i)
        ini += "LocalUrl" + std::to_string(i) + "=" + localUrls[i] + "\r\n";
      ASSERT_EQ(config.Parse(ini.c_str()), 0);
      module_ = std::make_unique<CFeedsModule>();
      module_->log = std::make_unique<testing::CapturingLog>();
      module_->CreatePool();
      ASSERT_EQ(module_->Configure(&config, descriptor_->root.get(), nullptr), 1);
      CFeedUpdateServer* server = module_->UpdateServer();
      ASSERT_NE(server, nullptr);
      int secure = 1;
      server->Listen(&plain, &secure, nullptr, "vireloft");
    }
    ASSERT_EQ(plain, kListenOk);
    for (CMultiplexer* m : Pumped()) m->Start();
  }

  std::vector<CMultiplexer*> Pumped() {
    return {module_->Pool(), module_->UpdateSubscriber(), module_->UpdateServer()};
  }
  bool PumpUntil(const std::function<bool()>& done) {
    testing::ConnectionPump pump(Pumped());
    return pump.Until(done, kWaitSeconds);
  }
  std::string HubLog() { return ReadFile(dir_ / "hub.log"); }
  std::string AccessLog() { return ReadFile(dir_ / "nginx/access.log"); }
  // The feed's requests in nginx's log once it holds at least count of
  // them (nginx logs a request after its answer is sent, so the log may
  // trail a download that has ended), or after a few seconds.
  int FeedGets(int count) {
    int seen = 0;
    for (int tries = 0; tries < 500 && (seen = CountOf(AccessLog(), "/h.xml")) < count; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return seen;
  }
  CFeed* Feed() { return module_->FindFeed(feedUrl_.c_str()); }

  // One download of the feed and its parse (which subscribes).
  bool Download() {
    if (!module_->StartDueDownloads()) return false;
    if (!PumpUntil([&] { return module_->PumpDownloads(); })) return false;
    Feed()->Parse(module_->log.get());
    return true;
  }
  // Has the hub push the body and waits for its answer.
  bool Push(const std::string& mode, const std::string& body) {
    const std::string file = dir_ / ("push-" + std::to_string(++pushes_));
    std::ofstream(file, std::ios::binary) << body;
    std::ofstream(dir_ / "commands", std::ios::app) << "push " << mode << " " << file << "\n";
    return PumpUntil([&] { return CountOf(HubLog(), "\"pushed\"") == pushes_; });
  }

  testing::TempDir dir_{true};
  testing::TestPki pki_;
  std::unique_ptr<testing::ScopedSspi> sspi_;
  std::unique_ptr<CXmlDocument> descriptor_;
  std::unique_ptr<FeedNginx> nginx_;
  std::unique_ptr<testing::PythonPeer> hub_;
  std::unique_ptr<CFeedsModule> module_;
  int nginxPort_ = 0;
  int callbackPort_ = 0;
  std::string feedUrl_;
  int pushes_ = 0;
};

TEST_F(UpdateSocketTest, SignedPushReplacesTheCacheOthersOnlyFetchAgain) {
  const int hubPort = StartHub(true);
  ASSERT_GT(hubPort, 0);
  const std::string hub = "https://127.0.0.1:" + std::to_string(hubPort) + "/hub";
  StartModule(FeedWith("<atom:link rel=\"hub\" href=\"" + hub + "\"/>", "First"), {hub});
  ASSERT_TRUE(Download());
  ASSERT_TRUE(PumpUntil([&] { return HubLog().find("\"verified\"") != std::string::npos; })) << HubLog();
  const std::string log = HubLog();
  EXPECT_NE(log.find("\"hub.callback\": \"http://127.0.0.1:" + std::to_string(callbackPort_) +
                     "/action/notify?feedurl=http%3A%2F%2F127%2E0%2E0%2E1%3A" + std::to_string(nginxPort_) +
                     "%2Fh%2Exml\""),
            std::string::npos)
      << log;
  for (const char* field : {"\"hub.mode\": \"subscribe\"", "\"hub.verify\": \"sync\"",
                            "\"hub.lease_seconds\": \"86400\"", "\"hub.secret\": \""})
    EXPECT_NE(log.find(field), std::string::npos) << field;
  EXPECT_EQ(FeedGets(1), 1);

  const std::string signedBody = FeedWith("", "Signed");
  ASSERT_TRUE(Push("signed", signedBody));
  EXPECT_EQ(ReadFile("feeds/H.xml"), signedBody);
  EXPECT_FALSE(Feed()->parsed);
  Feed()->Parse(module_->log.get());
  ASSERT_EQ(Feed()->stories.Count(), 1);
  EXPECT_STREQ(Feed()->stories.At(0)->title.c_str(), "Signed");

  // The first unsigned push fetches the feed again; within the minute the
  // next one (a wrong signature counts as none) fetches nothing more.
  int gets = 1;
  for (const char* mode : {"unsigned", "wrong"}) {
    SCOPED_TRACE(mode);
    const std::string body = FeedWith("", mode);
    ASSERT_TRUE(Push(mode, body));
    EXPECT_NE(ReadFile("feeds/H.xml"), body);
    if (gets == 1) {
      ASSERT_TRUE(Download());
      ++gets;
    } else {
      EXPECT_FALSE(module_->StartDueDownloads());
    }
    EXPECT_EQ(FeedGets(gets), gets);
    EXPECT_NE(ReadFile("feeds/H.xml"), body);
  }
  EXPECT_NE(HubLog().find("\"status\": 200"), std::string::npos);
}

TEST_F(UpdateSocketTest, PlainHubGetsNoSecretAndItsPushesOnlyFetchAgain) {
  const int hubPort = StartHub(false);
  ASSERT_GT(hubPort, 0);
  const std::string hub = "http://127.0.0.1:" + std::to_string(hubPort) + "/hub";
  StartModule(FeedWith("<atom:link rel=\"hub\" href=\"" + hub + "\"/>", "First"), {hub});
  ASSERT_TRUE(Download());
  ASSERT_TRUE(PumpUntil([&] { return HubLog().find("\"verified\"") != std::string::npos; })) << HubLog();
  EXPECT_EQ(HubLog().find("hub.secret"), std::string::npos);
  const std::string body = FeedWith("", "Pushed");
  ASSERT_TRUE(Push("signed", body));
  EXPECT_NE(ReadFile("feeds/H.xml"), body);
  ASSERT_TRUE(Download());
  EXPECT_EQ(FeedGets(2), 2);
}

TEST_F(UpdateSocketTest, CloudRegistrationsAndNotices) {
  const int hubPort = StartHub(false);
  ASSERT_GT(hubPort, 0);
  const struct {
    const char* protocol;
    const char* kind;
    const char* params;
  } cases[] = {
      {"xml-rpc", "xml-rpc", "[\"msgNotify\", %PORT%, \"http-post\", \"/action/notify\", \"%URL%\"]"},
      {"soap", "soap", "[\"msgNotify\", \"%PORT%\", \"http-post\", \"/action/notify\", \"%URL%\"]"},
      {"http-post", "form",
       "{\"notifyProcedure\": \"msgNotify\", \"port\": \"%PORT%\", \"protocol\": \"http-post\", \"path\": "
       "\"/action/notify\", \"url1\": \"%URL%\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    std::remove((dir_ / "hub.log").c_str());
    module_.reset();
    // No cache: a conditional request within the second would get 304.
    std::remove("feeds/H.xml");
    std::remove("feeds/H.xml.stat");
    StartModule(FeedWith(std::string("<cloud domain=\"127.0.0.1\" port=\"") + std::to_string(hubPort) +
                             "\" path=\"/RPC2\" registerProcedure=\"rssCloud.pleaseNotify\" protocol=\"" +
                             c.protocol + "\"/>",
                         "First"),
                {"http://127.0.0.1:" + std::to_string(hubPort) + "/RPC2"});
    ASSERT_TRUE(Download());
    ASSERT_TRUE(PumpUntil([&] { return HubLog().find("\"register\"") != std::string::npos; }));
    std::string params = c.params;
    params.replace(params.find("%PORT%"), 6, std::to_string(callbackPort_));
    params.replace(params.find("%URL%"), 5, feedUrl_);
    EXPECT_NE(HubLog().find(std::string("\"kind\": \"") + c.kind + "\""), std::string::npos) << HubLog();
    EXPECT_NE(HubLog().find(params), std::string::npos) << HubLog();
  }
  // A notice names the feed; it is fetched again from its own URL.
  const int before = FeedGets(int(std::size(cases)));  // one download per case
  std::ofstream(dir_ / "commands", std::ios::app)
      << "notify http://127.0.0.1:" << callbackPort_ << "/action/notify " << feedUrl_ << "\n";
  ASSERT_TRUE(PumpUntil([&] { return HubLog().find("\"notified\", \"status\": 200") != std::string::npos; }))
      << HubLog();
  ASSERT_TRUE(Download());
  EXPECT_EQ(FeedGets(before + 1), before + 1);
}

// Hub links, cloud elements and pushed notices name their targets: none of
// them reaches this machine, however the address is written (the stand-in
// control server gets no connection and no connect leaves loopback), and
// each refused subscription is given up at once.
TEST_F(UpdateSocketTest, LinksAndPushesNeverLeadToThisMachine) {
  testing::FixedInterfacesEnv interfaces({"198.51.100.7"});
  const int hubPort = StartHub(false);
  ASSERT_GT(hubPort, 0);
  CServerSocket control;
  int controlPort = 0;
  ASSERT_TRUE(testing::ListenOnLoopback(control, &controlPort));
  const std::string c = std::to_string(controlPort);
  const std::string spellings[] = {"127.0.0.1",          "127.1",   "0x7f.1",    "2130706433",  "[::1]",
                                   "[::ffff:127.0.0.1]", "0.0.0.0", "localhost", "198.51.100.7"};
  for (const std::string& spelling : spellings) {
    const std::string hubLink =
        "<atom:link rel=\"hub\" href=\"http://" + spelling + ":" + c + "/service?action=PAUSE\"/>";
    const std::string cloud =
        "<cloud domain=\"" + spelling + "\" port=\"" + c +
        "\" path=\"/service?action=PAUSE\" registerProcedure=\"p\" protocol=\"http-post\"/>";
    for (const std::string& link : {hubLink, cloud}) {
      SCOPED_TRACE(link);
      module_.reset();
      std::remove("feeds/H.xml");
      std::remove("feeds/H.xml.stat");
      StartModule(FeedWith(link, "First"));
      ASSERT_TRUE(Download());
      ASSERT_TRUE(PumpUntil([&] { return module_->UpdateSubscriber()->JobCount() == 0; }));
    }
    // A pushed feed or a change notice naming such a URL is refused (no
    // feed has it) and downloads nothing.
    const std::string target = "http://" + spelling + ":" + c + "/service?action=PAUSE";
    const std::string file = dir_ / "pushed";
    std::ofstream(file, std::ios::binary) << FeedWith("", "Pushed");
    const int before = CountOf(HubLog(), "\"status\": 404");
    std::ofstream(dir_ / "commands", std::ios::app)
        << "post http://127.0.0.1:" << callbackPort_ << "/action/notify?feedurl=" << target << " " << file
        << "\nnotify http://127.0.0.1:" << callbackPort_ << "/action/notify " << target << "\n";
    ASSERT_TRUE(PumpUntil([&] { return CountOf(HubLog(), "\"status\": 404") == before + 2; })) << HubLog();
    EXPECT_FALSE(module_->StartDueDownloads());
  }
  EXPECT_EQ(testing::AcceptOne(control, 1), nullptr);
  EXPECT_TRUE(interfaces.ForeignConnects().empty());
  EXPECT_EQ(CountOf(HubLog(), "\"register\""), 0);
}

// The administrator's own URL on this machine is reached: a cloud at a
// listed URL registers.
TEST_F(UpdateSocketTest, ACloudAtALocalUrlTheAdministratorListedRegisters) {
  const int hubPort = StartHub(false);
  ASSERT_GT(hubPort, 0);
  const std::string cloud = "<cloud domain=\"127.0.0.1\" port=\"" + std::to_string(hubPort) +
                            "\" path=\"/RPC2\" registerProcedure=\"p\" protocol=\"http-post\"/>";
  StartModule(FeedWith(cloud, "First"), {"http://127.0.0.1:" + std::to_string(hubPort) + "/RPC3"});
  ASSERT_TRUE(Download());
  ASSERT_TRUE(PumpUntil([&] { return module_->UpdateSubscriber()->JobCount() == 0; }));
  EXPECT_EQ(CountOf(HubLog(), "\"register\""), 0);  // another path is another URL
  auto* log = static_cast<testing::CapturingLog*>(module_->log.get());
  EXPECT_TRUE(log->Holds("Connection to an address of this machine refused"));
  module_.reset();
  std::remove("feeds/H.xml");
  std::remove("feeds/H.xml.stat");
  StartModule(FeedWith(cloud, "First"), {"http://127.0.0.1:" + std::to_string(hubPort) + "/RPC2"});
  ASSERT_TRUE(Download());
  ASSERT_TRUE(PumpUntil([&] { return HubLog().find("\"register\"") != std::string::npos; })) << HubLog();
}

// A listener on 127.0.0.1 that appends whatever it receives to a file.
constexpr char kRawListener[] =
    "import os, socket, sys, threading\n"
    "server = socket.socket()\n"
    "server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "server.bind(('127.0.0.1', 0))\n"
    "server.listen(16)\n"
    "with open(sys.argv[1] + '.tmp', 'w') as f:\n"
    "    f.write('%d\\n' % server.getsockname()[1])\n"
    "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
    "def run(conn):\n"
    "    with conn:\n"
    "        while True:\n"
    "            data = conn.recv(65536)\n"
    "            if not data:\n"
    "                break\n"
    "            with open(sys.argv[2], 'ab') as f:\n"
    "                f.write(data)\n"
    "while True:\n"
    "    conn, _ = server.accept()\n"
    "    with open(sys.argv[2], 'ab') as f:\n"
    "        f.write(b'[accepted]')\n"
    "    threading.Thread(target=run, args=(conn,), daemon=True).start()\n";

// A cloud element whose path carries a line break and a header of its own:
// even where the address rule lets the target through (as it does a host
// of the LAN), the registration is refused with the field named, and the
// cloud's port receives nothing.
TEST_F(UpdateSocketTest, ACloudPathWithALineBreakSendsNothing) {
  const std::string portFile = dir_ / "raw-port";
  const std::string received = dir_ / "raw-received";
  testing::PythonPeer listener({"-c", kRawListener, portFile, received});
  const int port = testing::WaitForPortFile(portFile, 20);
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  StartModule(FeedWith("<cloud domain=\"127.0.0.1\" port=\"" + p +
                           "\" path=\"/RPC2&#13;&#10;X-Injected: yes\" registerProcedure=\"p\" "
                           "protocol=\"http-post\"/>",
                       "First"));
  CStringList allowed;
  allowed.AddCopy(("http://127.0.0.1:" + p + "/RPC2\r\nX-Injected:%20yes").c_str());
  allowed.AddCopy(("http://127.0.0.1:" + p + "/RPC2\r\nX-Injected: yes").c_str());
  SetAdministratorUrls(&allowed);
  ASSERT_TRUE(Download());
  const bool givenUp = PumpUntil([&] { return module_->UpdateSubscriber()->JobCount() == 0; });
  SetAdministratorUrls(nullptr);
  EXPECT_TRUE(givenUp);
  auto* log = static_cast<testing::CapturingLog*>(module_->log.get());
  EXPECT_TRUE(
      log->Holds("Error subscribing to update notifications for 'H' (Request refused: control "
                 "character in the path)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the listener's writes, if any
  const std::string bytes = ReadFile(received);
  EXPECT_EQ(bytes.find("X-Injected"), std::string::npos) << bytes;
  EXPECT_EQ(bytes, "");
}

}  // namespace
}  // namespace vireloft
