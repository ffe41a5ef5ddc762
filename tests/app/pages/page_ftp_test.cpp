// Page uploads against real FTP servers on 127.0.0.1: pyftpdlib (the
// fixture script) and vsftpd.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "app/pages/publishing_engine.h"
#include "shared/core/cipher/cipher.h"
#include "shared/net/ftp/ftp_client_multiplexer.h"
#include "tests/app/pages/pages_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/connection_pump.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::PagesWorld;
using testing::ReadText;
using testing::WriteText;

// The fixture server is started with this login and Configure stores the same pair as the pages'
// defaults, so the two sides always agree. The vsftpd test uses neither, as it logs in as
// anonymous.
constexpr char kUser[] = "webuser";
constexpr char kPassword[] = "s3cret-word";

// Pumps the engine's FTP pool, stepping the engine, until every upload was
// reported; the most jobs that ran at once.
int PumpUploads(PagesWorld& world, int seconds) {
  CFtpClientMultiplexer* pool = world.Engine()->FtpPool();
  pool->stateTimeout = 20;
  testing::ConnectionPump pump({pool});
  int most = 0;
  // The callback does the work: each pass samples the active jobs, steps the engine and then tests
  // for the end. The result of Until is dropped, so running out of time is not told here; callers
  // check ftpPending themselves.
  pump.Until(
      [&] {
        most = std::max(most, pool->queue.active.Count());
        world.Engine()->Step();
        // A failed upload waiting to be tried again still counts as pending, so a test that
        // expects a failure would sit here until its time is up. Those tests use PumpUntilLogged.
        return world.Engine()->ftpPending == 0;
      },
      seconds);
  return most;
}

// Pumps the pool, stepping the engine, until the log holds the text; false
// when it did not within seconds.
bool PumpUntilLogged(PagesWorld& world, const std::string& text, int seconds) {
  CFtpClientMultiplexer* pool = world.Engine()->FtpPool();
  pool->stateTimeout = 20;
  testing::ConnectionPump pump({pool});
  return pump.Until(
      [&] {
        // Stepping comes before the look at the log, so a line written by this step ends the wait
        // in the same pass.
        world.Engine()->Step();
        return world.Log().Holds(text);
      },
      seconds);
}

// Builds the settings for one feed and the given number of pages, each publishing an HTML and an
// XML file locally and over FTP. With remote "/www/", page 0 is written to www/p0.html and
// uploaded to /www/p0.html. The text ends inside [Pages] with a line break, so callers can append
// more page settings directly. No login is included; the caller supplies it.
std::string FtpPages(int port, const std::string& remote, bool passive, int pages) {
  std::string ini =
      "[Feeds]\r\nFeed0Name=News\r\nFeed0URL=http://news.example.org/rss\r\n[Pages]\r\n"
      "DefaultFTPHost=ftp://127.0.0.1\r\nDefaultFTPPort=" +
      std::to_string(port) + "\r\nDefaultFTPPasv=" + (passive ? "Yes" : "No") + "\r\n";
  for (int i = 0; i < pages; ++i) {
    const std::string p = "Page" + std::to_string(i);
    const std::string name = "p" + std::to_string(i);
    ini += p + "Name=" + name + "\r\n" + p + "Page=www/" + name + ".html\r\n" + p + "DaysOld=0\r\n" + p +
           "FTP=Yes\r\n" + p + "FTPFileName=" + remote + name + ".html\r\n" + p + "EnableXML=Yes\r\n" + p +
           "XMLFileName=www/" + name + ".xml\r\n" + p + "XMLPublishToFTP=Yes\r\n" + p +
           "XMLFTPXMLFileName=" + remote + name + ".xml\r\n";
  }
  return ini;
}

// Runs the fixture server for a test and gives its pages their login. The server's home is home_,
// so the remote file /www/p0.html is read back as home_ + "/www/p0.html". Each test calls Start
// itself, because the mode decides how the server misbehaves; several modes are joined with "+".
class PagePyftpdlibTest : public ::testing::Test {
 protected:
  // On listenPort when given (a server back on its old port), else a free
  // one.
  void Start(const std::string& mode, int listenPort = 0) {
    // Uploads go into this folder and some tests plant an old page in it. Making it again when it
    // already exists does no harm.
    fs::create_directories(home_ + "/www");
    // The script takes these by position: port file, home, user, password, command log, mode and,
    // last, an optional port to listen on.
    std::vector<std::string> arguments{std::string(VIRELOFT_SOURCE_DIR) + "/tests/fixtures/ftp/ftp_server.py",
                                       server_.path() + "/port",
                                       home_,
                                       kUser,
                                       kPassword,
                                       server_.path() + "/log",
                                       mode};
    if (listenPort > 0) arguments.push_back(std::to_string(listenPort));
    peer_ = std::make_unique<testing::PythonPeer>(arguments);
    ASSERT_TRUE(peer_->Started());
    // Without a given port the number is known only once the server has written it to its port
    // file, so port_ stays 0 until this wait ends.
    port_ = testing::WaitForPortFile(server_.path() + "/port", 15);
    ASSERT_GT(port_, 0);
  }
  void SetUp() override { SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str()); }
  void TearDown() override { SetCipherKeyFolder(nullptr); }
  // Adds the login through the config object after the settings text, since the password has to go
  // through SetPassword and not stand as a plain setting.
  bool Configure(PagesWorld& world, const std::string& ini) {
    return world.Configure(ini, [](CConfigFile& config, CXmlNode* root) {
      config.SetString(root, "defaultftpuser", kUser, "pages", -1, -1);
      config.SetPassword(root, "defaultftppass", kPassword, "pages");
    });
  }

  // The order of these members matters: home_ is built from server_, and peer_, declared later, is
  // destroyed before the folder its server works in.
  testing::TempDir server_;
  std::string home_ = server_.path() + "/home";
  std::unique_ptr<testing::PythonPeer> peer_;
  int port_ = 0;
};

TEST_F(PagePyftpdlibTest, HtmlAndXmlArriveIdenticalInBothModes) {
  Start("normal");
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    PagesWorld world;
    world.CopyFeed("news.xml", "News");
    ASSERT_TRUE(Configure(world, FtpPages(port_, "/www/", passive, 1)));
    EXPECT_STREQ(world.Page(0)->FtpHost(), "127.0.0.1");
    world.RunSteps();
    // Pending counts pages, not files: the HTML and XML of this one page make 1.
    ASSERT_EQ(world.Engine()->ftpPending, 1);
    PumpUploads(world, 60);
    EXPECT_EQ(world.Engine()->ftpPending, 0);
    // The second mode finds the files of the first already on the server, so equal contents alone
    // would not prove a new upload. The log lines counted below do, as each mode has its own
    // world.
    EXPECT_EQ(ReadText(home_ + "/www/p0.html"), ReadText("www/p0.html"));
    EXPECT_EQ(ReadText(home_ + "/www/p0.xml"), ReadText("www/p0.xml"));
    EXPECT_FALSE(ReadText("www/p0.xml").empty());
    // One line a file, each naming its file.
    for (const char* file : {"/www/p0.html", "/www/p0.xml"}) {
      const std::string done = std::string("Page 'p0' transferred via FTP to file '") + file +
                               "' on server 127.0.0.1:" + std::to_string(port_);
      // Counted and not just searched for, so that a file reported twice fails too.
      EXPECT_EQ(std::count_if(world.Log().lines.begin(), world.Log().lines.end(),
                              [&](const std::string& line) { return line.find(done) != std::string::npos; }),
                1)
          << file;
    }
    // The copies went once uploaded.
    EXPECT_TRUE(!fs::exists("temp/ftp") || fs::is_empty("temp/ftp"));
    // A second comparison, byte by byte and independent of ReadText. The relative names are those
    // of the locally published files.
    int status = 0;
    const std::string out = testing::RunCommand(
        "cmp '" + home_ + "/www/p0.html' www/p0.html && cmp '" + home_ + "/www/p0.xml' www/p0.xml", &status);
    EXPECT_EQ(status, 0) << out;
  }
}

TEST_F(PagePyftpdlibTest, RefusedStoreIsReportedAsAFailure) {
  Start("stor552");
  PagesWorld world;
  world.CopyFeed("news.xml", "News");
  ASSERT_TRUE(Configure(world, FtpPages(port_, "/www/", true, 1)));
  world.RunSteps();
  EXPECT_TRUE(PumpUntilLogged(world,
                              "1/3 Page 'p0' FTP transfer to file '/www/p0.html' on server 127.0.0.1:" +
                                  std::to_string(port_) + " failed: 552 Exceeded storage allocation.",
                              60));
  EXPECT_FALSE(world.Log().Holds("transferred via FTP"));
  // It goes again on its own.
  EXPECT_TRUE(world.Log().Holds("; tried again in 5 seconds"));
  // The job is kept for its next try, so the page is still pending after the failure.
  EXPECT_EQ(world.Engine()->ftpPending, 1);
}

// A server that tells an upload's size in no way (no SIZE, no count in its
// 226, no MLST, no LIST): the published page stays and the log says which
// file and why, unless the page accepts unverified uploads.
TEST_F(PagePyftpdlibTest, UnverifiedUploadKeepsThePublishedPageUnlessAccepted) {
  // All three ways are switched off together, since any one left on could confirm the size.
  Start("no_size+no_mlst+no_list");
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "verified");
    // Planted anew for each pass: it must survive the refused upload and be replaced by the
    // accepted one.
    WriteText(home_ + "/www/p0.html", "old page");
    // Clears a leftover of that name from an earlier pass; removing a file that is not there is no
    // error.
    fs::remove(home_ + "/www/p0.html_");
    PagesWorld world;
    world.CopyFeed("news.xml", "News");
    ASSERT_TRUE(Configure(
        world, FtpPages(port_, "/www/", true, 1) + (accept ? "Page0FTPAcceptUnverified=Yes\r\n" : "")));
    EXPECT_EQ(world.Page(0)->FtpAcceptsUnverified(), accept);
    world.RunSteps();
    // Both passes use this one text, which must be in the log when verification is required and
    // absent when unverified uploads are accepted.
    const std::string failed =
        "Page 'p0' FTP transfer to file '/www/p0.html' on server 127.0.0.1:" + std::to_string(port_) +
        " failed: Upload not verified";
    if (accept) {
      PumpUploads(world, 60);
    } else {
      EXPECT_TRUE(PumpUntilLogged(world, failed, 60));
    }
    EXPECT_EQ(world.Engine()->ftpPending, accept ? 0 : 1);
    if (accept) {
      EXPECT_EQ(ReadText(home_ + "/www/p0.html"), ReadText("www/p0.html"));
      EXPECT_FALSE(world.Log().Holds(failed));
      EXPECT_TRUE(world.Log().Holds("Page 'p0' transferred via FTP"));
    } else {
      EXPECT_EQ(ReadText(home_ + "/www/p0.html"), "old page");
      EXPECT_TRUE(world.Log().Holds(failed));
      EXPECT_FALSE(world.Log().Holds("Page 'p0' transferred via FTP"));
    }
  }
}

// A server that will not rename over the published page: the page is
// deleted right before the rename, and the log says so.
TEST_F(PagePyftpdlibTest, PageIsReplacedWhereTheServerWillNotRenameOverIt) {
  Start("rnto_no_replace");
  // There has to be a published page already, or the rename would have nothing to replace and the
  // delete would not be needed.
  WriteText(home_ + "/www/p0.html", "old page");
  PagesWorld world;
  world.CopyFeed("news.xml", "News");
  ASSERT_TRUE(Configure(world, FtpPages(port_, "/www/", true, 1)));
  world.RunSteps();
  PumpUploads(world, 60);
  EXPECT_EQ(world.Engine()->ftpPending, 0);
  EXPECT_EQ(ReadText(home_ + "/www/p0.html"), ReadText("www/p0.html"));
  EXPECT_TRUE(world.Log().Holds("Page 'p0': server 127.0.0.1:" + std::to_string(port_) +
                                " would not rename over file '/www/p0.html'; it was deleted and replaced"));
  EXPECT_TRUE(world.Log().Holds("Page 'p0' transferred via FTP"));
}

// A server that refuses every rename, saying nothing of the target: the
// published page stays, nothing is deleted.
TEST_F(PagePyftpdlibTest, RenameRefusedEveryTimeKeepsThePublishedPage) {
  Start("rnto_never");
  WriteText(home_ + "/www/p0.html", "old page");
  PagesWorld world;
  world.CopyFeed("news.xml", "News");
  ASSERT_TRUE(Configure(world, FtpPages(port_, "/www/", true, 1)));
  world.RunSteps();
  // The expected text stops after "p0.html." because the rest of the name the new file is left
  // under is not fixed here.
  EXPECT_TRUE(PumpUntilLogged(
      world,
      "Page 'p0' FTP transfer to file '/www/p0.html' on server 127.0.0.1:" + std::to_string(port_) +
          " failed: 550 Rename not allowed. (the published file is kept; the new one is "
          "left as '/www/p0.html.",
      60));
  EXPECT_EQ(ReadText(home_ + "/www/p0.html"), "old page");
  // The server's own record of commands shows that no delete was even sent, which the surviving
  // old page alone would not prove.
  const std::string commands = ReadText(server_.path() + "/log");
  EXPECT_EQ(commands.find("DELE"), std::string::npos) << commands;
  EXPECT_FALSE(world.Log().Holds("transferred via FTP"));
}

// A 226 that writes its count with plain spaces between the groups
// ("21 234 bytes") confirms the upload where nothing else tells its size.
TEST_F(PagePyftpdlibTest, CountWithSpacesInThe226ConfirmsTheUpload) {
  Start("space_226+no_size+no_mlst+no_list");
  PagesWorld world;
  world.CopyFeed("news.xml", "News");
  // Pages of over 1,000 bytes, so their counts have groups.
  ASSERT_TRUE(Configure(world, FtpPages(port_, "/www/", true, 1) + "Page0TemplateHeader=<p>" +
                                   std::string(1500, 'x') +
                                   "</p>\r\nPage0XMLTitle=" + std::string(1500, 'y') + "\r\n"));
  world.RunSteps();
  PumpUploads(world, 60);
  EXPECT_EQ(world.Engine()->ftpPending, 0);
  // Guards the test itself: a file of 1,000 bytes or fewer could have a count without groups, and
  // the test would then pass without trying the spaces.
  ASSERT_GT(ReadText("www/p0.html").size(), 1000u);
  ASSERT_GT(ReadText("www/p0.xml").size(), 1000u);
  EXPECT_EQ(ReadText(home_ + "/www/p0.html"), ReadText("www/p0.html"));
  EXPECT_EQ(ReadText(home_ + "/www/p0.xml"), ReadText("www/p0.xml"));
  EXPECT_TRUE(world.Log().Holds("Page 'p0' transferred via FTP to file '/www/p0.html'"));
  EXPECT_FALSE(world.Log().Holds("failed"));
}

// The server is down at the publish: the upload says why it failed and
// goes again on its own; once the server is back on its port the page gets
// there, with no publish in between.
TEST_F(PagePyftpdlibTest, UploadGoesAgainOnItsOwnOnceTheServerIsBack) {
  // The settings need the port before any server runs. Nothing listens on it yet, so the first try
  // is refused, and Start is later told to use the same number.
  const int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  PagesWorld world;
  world.CopyFeed("news.xml", "News");
  ASSERT_TRUE(Configure(world, FtpPages(port, "/www/", true, 1)));
  world.RunSteps();
  ASSERT_EQ(world.Engine()->ftpPending, 1);
  EXPECT_TRUE(PumpUntilLogged(
      world,
      "1/3 Page 'p0' FTP transfer to file '/www/p0.html' on server 127.0.0.1:" + std::to_string(port) +
          " failed: Communications Error (connection refused); tried again in 5 seconds",
      30));
  EXPECT_EQ(world.Page(0)->rendersMade, 1);
  Start("normal", port);
  // The pages are already set to the first port, so a server anywhere else would never be reached.
  ASSERT_EQ(port_, port);
  // Not before its pause is over (the world's clock holds still)...
  CFtpClientMultiplexer* pool = world.Engine()->FtpPool();
  // Polls and steps many times without moving the world's clock. The pause is measured on that
  // clock, so no try may start however long the loop really takes.
  for (int i = 0; i < 200; ++i) {
    pool->Poll(nullptr);
    world.Engine()->Step();
  }
  EXPECT_EQ(world.Engine()->ftpPending, 1);
  EXPECT_FALSE(fs::exists(home_ + "/www/p0.html"));
  // ... then on its own.
  world.clock.Advance(5);
  PumpUploads(world, 60);
  EXPECT_EQ(world.Engine()->ftpPending, 0);
  EXPECT_EQ(ReadText(home_ + "/www/p0.html"), ReadText("www/p0.html"));
  EXPECT_EQ(ReadText(home_ + "/www/p0.xml"), ReadText("www/p0.xml"));
  EXPECT_TRUE(world.Log().Holds("Page 'p0' transferred via FTP to file '/www/p0.html'"));
  // No publish brought it about.
  EXPECT_EQ(world.Page(0)->rendersMade, 1);
}

// Three pages are more than either limit, so the peak must equal the limit exactly: 1 shows that
// uploads wait their turn, 2 that they overlap without going over.
TEST_F(PagePyftpdlibTest, FtpMaxConnectionsLetsUploadsOverlap) {
  Start("normal");
  for (int connections : {1, 2}) {
    SCOPED_TRACE(connections);
    PagesWorld world;
    world.CopyFeed("news.xml", "News");
    ASSERT_TRUE(Configure(world, FtpPages(port_, "/www/", true, 3) +
                                     "FTPMaxConnections=" + std::to_string(connections) + "\r\n"));
    world.RunSteps();
    ASSERT_EQ(world.Engine()->ftpPending, 3);
    EXPECT_EQ(PumpUploads(world, 60), connections);
    EXPECT_EQ(world.Engine()->ftpPending, 0);
    for (int i = 0; i < 3; ++i) {
      // Dropping the first four characters turns "/www/p0.html" into "/p0.html", which gives the
      // local name "www/p0.html".
      const std::string name = "/www/p" + std::to_string(i) + ".html";
      EXPECT_EQ(ReadText(home_ + name), ReadText("www" + name.substr(4)));
    }
  }
}

TEST(PageVsftpdTest, UploadsInBothModes) {
  if (!fs::exists("/usr/sbin/vsftpd")) GTEST_SKIP() << "vsftpd is not installed";
  testing::TempDir dir;
  const std::string root = dir.path() + "/root";
  // The pages go to pub, opened to everyone so that the anonymous user can write there. The empty
  // folder is for secure_chroot_dir, which has to name an existing directory.
  fs::create_directories(root + "/pub");
  fs::create_directories(dir.path() + "/empty");
  fs::permissions(root + "/pub", fs::perms::all);
  const int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string config = dir.path() + "/vsftpd.conf";
  // The server stays in the foreground so that the peer object holds its process, and runs as the
  // launching user so that root is not needed. Passive and active mode are both on because the
  // loop tries both. Uploads end with a rename, which vsftpd allows anonymous users only with
  // anon_other_write_enable.
  WriteText(config,
            "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                "\nbackground=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\nno_anon_password=YES\n"
                "local_enable=NO\nanon_root=" +
                root +
                "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                "anon_other_write_enable=YES\nanon_umask=022\npasv_enable=YES\nport_enable=YES\n"
                "connect_from_port_20=NO\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                "secure_chroot_dir=" +
                dir.path() + "/empty\nxferlog_enable=NO\n");
  testing::ProgramPeer server({"/usr/sbin/vsftpd", config});
  ASSERT_TRUE(server.Started());
  // The port was chosen beforehand, so there is no port file to wait for; the first upload must
  // not start before the server listens.
  ASSERT_TRUE(testing::WaitForListener(port, 15));
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    PagesWorld world;
    world.CopyFeed("news.xml", "News");
    // Without a chroot vsftpd starts in its anonymous root: relative names.
    ASSERT_TRUE(world.Configure(FtpPages(port, "pub/", passive, 1) + "DefaultFTPUser=anonymous\r\n"));
    world.RunSteps();
    PumpUploads(world, 60);
    EXPECT_EQ(world.Engine()->ftpPending, 0);
    EXPECT_EQ(ReadText(root + "/pub/p0.html"), ReadText("www/p0.html"));
    EXPECT_EQ(ReadText(root + "/pub/p0.xml"), ReadText("www/p0.xml"));
    // Removed so that the next mode cannot pass on files left by this one.
    fs::remove(root + "/pub/p0.html");
    fs::remove(root + "/pub/p0.xml");
  }
}

}  // namespace
}  // namespace vireloft
