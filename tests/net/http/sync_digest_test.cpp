// Digest answers of the blocking client against our own HTTP server,
// lighttpd (offering SHA-256 before MD5) and a server that never accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "shared/net/http/sync_client.h"
#include "shared/net/startup/network.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/http/sync_http_testutil.h"

namespace vireloft {
namespace {

using testing::SyncFetch;
using testing::SyncGet;

// Brackets each test with network startup and cleanup, as the fixture of the plain client tests
// does.
class SyncDigest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(NetworkStartup(0), 0); }
  void TearDown() override { NetworkCleanup(); }
};

TEST_F(SyncDigest, OwnServerAcceptsAndTheChallengeIsKept) {
  testing::TempDir dir(true);
  std::filesystem::create_directories("logs");
  const int port = testing::FreeLoopbackPort();
  testing::TestHttpServer server("test", 16, port);
  server.SetBindHost("127.0.0.1");
  server.userName.Set("Administrator");
  server.password.Set("pw");
  // Declared after the server, so it is destroyed first and the server object outlives the run.
  testing::RunningServer running(&server);
  ASSERT_TRUE(running.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/auth";
  CHttpClient client(false, "test");
  ASSERT_EQ(client.SetUrl(url.c_str()), 0);
  client.useDigest = 1;
  client.SetUser("Administrator");
  client.SetPassword("pw");
  EXPECT_EQ(SyncGet(client).result, 200);
  // the next request answers the kept challenge at once, with nc 2
  EXPECT_EQ(SyncGet(client).result, 200);
  {
    // The server's own threads write to paths, so reading needs its mutex. The enclosing block
    // releases the lock before the next client sends anything.
    std::lock_guard<std::mutex> lock(server.mutex);
    // Three requests for two fetches: the first is challenged and repeated with an answer, and the
    // second carries its answer from the start. A client that dropped the challenge would come to
    // four.
    EXPECT_EQ(server.paths.size(), 3u);
  }
  // A new client, so it starts without the kept challenge and has to answer a fresh one. A refused
  // password ends as a plain 401, and the error text must not repeat that password.
  CHttpClient wrong(false, "test");
  ASSERT_EQ(wrong.SetUrl(url.c_str()), 0);
  wrong.useDigest = 1;
  wrong.SetUser("Administrator");
  wrong.SetPassword("not-pw");
  const SyncFetch fetch = SyncGet(wrong);
  EXPECT_EQ(fetch.result, 401);
  EXPECT_EQ(fetch.error.find("not-pw"), std::string::npos);
}

// The password file holds an MD5 hash, which fits the MD5 form of digest and not SHA-256. The
// client therefore has to get past the first offer to reach the page.
TEST_F(SyncDigest, LighttpdWithSha256OfferedFirst) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/root/protected");
  std::ofstream(dir.path() + "/root/protected/p.txt") << "secret page";
  {
    // htdigest: user:realm:MD5(user:realm:password)
    const std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                           "import hashlib,sys;open(sys.argv[1],'w').write('duser:vrealm:'+"
                                           "hashlib.md5(b'duser:vrealm:dpass').hexdigest()+'\\n')",
                                           dir.path() + "/htdigest"};
    // Waits for the script to exit with 0, so the password file is complete before lighttpd
    // starts.
    ASSERT_EQ(platform::WaitProcess(platform::SpawnProcess(argv[0], argv, nullptr)), 0);
  }
  const int port = testing::FreeLoopbackPort();
  // The stream is a temporary and closes at the end of the statement, so the configuration is on
  // disk before the server reads it.
  std::ofstream(dir.path() + "/lighttpd.conf")
      << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
      << "server.document-root = \"" << dir.path() << "/root\"\n"
      << "server.port = " << port << "\nserver.bind = \"127.0.0.1\"\n"
      << "server.errorlog = \"" << dir.path() << "/error.log\"\n"
      << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir.path() << "/htdigest\"\n"
      << "auth.require = ( \"/protected/\" => ( \"method\" => \"digest\", \"algorithm\" => \"SHA-256|MD5\", "
      << "\"realm\" => \"vrealm\", \"require\" => \"valid-user\" ) )\n";
  testing::ProgramPeer lighttpd({"/usr/sbin/lighttpd", "-D", "-f", dir.path() + "/lighttpd.conf"});
  ASSERT_TRUE(testing::WaitForListener(port, 20));
  // A new client per password, so no challenge or credentials carry over from the accepted case to
  // the refused one.
  for (const auto& [pass, expected] : {std::pair{"dpass", 200}, std::pair{"wrong", 401}}) {
    CHttpClient client(false, "test");
    ASSERT_EQ(client.SetUrl(("http://127.0.0.1:" + std::to_string(port) + "/protected/p.txt").c_str()), 0);
    client.useDigest = 1;
    client.SetUser("duser");
    client.SetPassword(pass);
    const SyncFetch fetch = SyncGet(client);
    EXPECT_EQ(fetch.result, expected) << pass << ": " << fetch.error;
    if (expected == 200) {
      EXPECT_EQ(fetch.body, "secret page");
    }
  }
}

// Collects the client nonces of many refused fetches from the server's log and checks for repeats
// by comparing the size of a set with the number of answers.
TEST_F(SyncDigest, ClientNoncesAllDiffer) {
  testing::RawHttpServer server;
  CHttpClient client(false, "test");
  ASSERT_EQ(client.SetUrl(server.Url("/digest").c_str()), 0);
  client.useDigest = 1;
  client.SetUser("u");
  client.SetPassword("p");
  // each Execute gives three answers before the 401 stands
  for (int i = 0; i < 334; ++i) {
    const SyncFetch fetch = SyncGet(client);
    ASSERT_EQ(fetch.result, 401) << fetch.error;
  }
  std::set<std::string> nonces;
  size_t answers = 0;
  for (const std::string& line : server.RequestLines()) {
    // rfind with position 0 tests for a prefix, which picks the nonce lines out of the log. The
    // prefix is 7 characters long, hence the substr(7).
    if (line.rfind("cnonce ", 0) != 0) continue;
    ++answers;
    nonces.insert(line.substr(7));
  }
  // Without this minimum, a log with no nonce lines would pass the next check as 0 equals 0.
  EXPECT_GE(answers, 1000u);
  EXPECT_EQ(nonces.size(), answers);
  EXPECT_EQ(nonces.begin()->size(), 32u);
}

}  // namespace
}  // namespace vireloft
