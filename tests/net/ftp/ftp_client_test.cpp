#include "shared/net/ftp/ftp_client_multiplexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/xml/xml_string.h"
#include "shared/net/ftp/ftp_control_connection.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/time/clock.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::PythonPeer;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

namespace fs = std::filesystem;

constexpr char kUser[] = "webuser";
constexpr char kPassword[] = "s3cret-word";

std::string Fixture(const std::string& name) { return std::string(VIRELOFT_FIXTURES) + "/ftp/" + name; }

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : lines)
    if (line.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// Bytes that differ from position to position, so a shifted or cut copy
// never compares equal.
std::string Payload(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = char((i * 131 + i / 251) & 0xff);
  return data;
}

// Pumps the pool until no job waits or runs; false after seconds.
bool RunPool(CFtpClientMultiplexer& pool, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (pool.queue.waiting.head != nullptr || pool.queue.active.head != nullptr) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pool.Poll(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A pool fast enough for uploads of a few hundred KB.
std::unique_ptr<CFtpClientMultiplexer> MakePool() {
  auto pool = std::make_unique<CFtpClientMultiplexer>(1);
  pool->SetBandwidth(102400, 1024000);
  pool->stateTimeout = 20;
  return pool;
}

CFtpJob* Queue(CFtpClientMultiplexer& pool, std::unique_ptr<CFtpJob> job) {
  CFtpJob* raw = job.get();
  CQueuedJob* holder = job.release();
  pool.queue.AddTake(&holder, false);
  return raw;
}

std::unique_ptr<CFtpJob> NewJob(int port, bool passive) {
  auto job = std::make_unique<CFtpJob>();
  job->SetServer("127.0.0.1", port, passive ? 1 : 0);
  job->SetLogin(kUser, kPassword, nullptr);
  return job;
}

// pyftpdlib on 127.0.0.1 with a temporary home; every command it received
// is in its log.
class PyftpdlibTest : public ::testing::Test {
 protected:
  void Start(const std::string& mode = "normal") {
    fs::create_directories(home_ + "/www");
    peer_ = std::make_unique<PythonPeer>(std::vector<std::string>{
        Fixture("ftp_server.py"), dir_.path() + "/port", home_, kUser, kPassword, log_, mode});
    ASSERT_TRUE(peer_->Started());
    port_ = testing::WaitForPortFile(dir_.path() + "/port", 15);
    ASSERT_GT(port_, 0);
  }
  std::vector<std::string> Commands() { return Lines(log_); }
  std::string Local(const std::string& name) { return dir_.path() + "/" + name; }

  TempDir dir_;
  std::string home_ = dir_.path() + "/home";
  std::string log_ = dir_.path() + "/commands.log";
  std::unique_ptr<PythonPeer> peer_;
  int port_ = 0;
};

TEST_F(PyftpdlibTest, UploadArrivesIdenticalInBothModesAndIsRenamedOverTheOldFile) {
  Start();
  const std::string data = Payload(200000);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    WriteText(home_ + "/www/page.html", "old page");
    WriteText(Local("page.html"), data);
    auto pool = MakePool();
    auto job = NewJob(port_, passive);
    job->AddOperation(kFtpStore, Local("page.html").c_str(), "/www/page.html", 1, 1);
    CFtpJob* queued = Queue(*pool, std::move(job));
    ASSERT_TRUE(RunPool(*pool, 60));
    ASSERT_EQ(pool->queue.FinishedCount(), 1);
    EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
    EXPECT_EQ(queued->resultCode, 0);
    EXPECT_TRUE(ReadText(home_ + "/www/page.html") == data);
    EXPECT_FALSE(fs::exists(home_ + "/www/page.html_"));
    // The source goes right after the success.
    EXPECT_FALSE(fs::exists(Local("page.html")));
  }
  std::vector<std::string> commands = Commands();
  EXPECT_EQ(CountStarting(commands, "STOR /www/page.html_"), 2);
  EXPECT_EQ(CountStarting(commands, "RNFR /www/page.html_"), 2);
  EXPECT_EQ(CountStarting(commands, "RNTO /www/page.html"), 2);
  EXPECT_EQ(CountStarting(commands, "DELE"), 0);
  EXPECT_EQ(CountStarting(commands, "PASV"), 1);
  EXPECT_EQ(CountStarting(commands, "PORT"), 1);
}

TEST_F(PyftpdlibTest, DownloadArrivesIdenticalInBothModes) {
  Start();
  const std::string data = Payload(200000);
  WriteText(home_ + "/www/feed.xml", data);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    fs::remove(Local("feed.xml"));
    auto pool = MakePool();
    auto job = NewJob(port_, passive);
    job->AddOperation(kFtpRetrieve, Local("feed.xml").c_str(), "/www/feed.xml", 0, 0);
    job->AddOperation(kFtpChangeDir, "/www", "/www", 0, 0);
    CFtpJob* queued = Queue(*pool, std::move(job));
    ASSERT_TRUE(RunPool(*pool, 60));
    EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
    // The final reply was read in its turn, so the next command got its own.
    EXPECT_EQ(queued->Operation(1)->resultCode, 0) << queued->Operation(1)->resultText.c_str();
    EXPECT_TRUE(ReadText(Local("feed.xml")) == data);
  }
}

TEST_F(PyftpdlibTest, MakeDirsCreatesFoldersAndARepeatStillUploads) {
  Start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    WriteText(Local("index.html"), "page " + std::to_string(round));
    auto pool = MakePool();
    auto job = NewJob(port_, true);
    job->AddMakeDirs("/www", "a/b");
    job->AddOperation(kFtpStore, Local("index.html").c_str(), "/www/a/b/index.html", 1, 1);
    CFtpJob* queued = Queue(*pool, std::move(job));
    ASSERT_TRUE(RunPool(*pool, 30));
    ASSERT_EQ(queued->OperationCount(), 5);
    // CWD /www/, MKD /www/a, CWD /www/a/, MKD /www/a/b: the MKDs fail the
    // second time, and only they.
    for (int i = 0; i < 4; ++i) {
      bool mkd = i % 2 == 1;
      EXPECT_EQ(queued->Operation(i)->resultCode, mkd && round == 1 ? -6 : 0) << i;
      EXPECT_EQ(queued->Operation(i)->status, kJobFinished) << i;
    }
    EXPECT_EQ(pool->IsNewFolder("/www/a/b"), round == 0 ? 0 : 1);
    EXPECT_EQ(queued->Operation(4)->resultCode, 0) << queued->Operation(4)->resultText.c_str();
    EXPECT_EQ(ReadText(home_ + "/www/a/b/index.html"), "page " + std::to_string(round));
  }
  EXPECT_TRUE(fs::is_directory(home_ + "/www/a/b"));
}

TEST_F(PyftpdlibTest, WrongPasswordFailsEveryOperation) {
  Start();
  WriteText(Local("page.html"), "x");
  auto pool = MakePool();
  auto job = NewJob(port_, true);
  job->SetLogin(kUser, "wrong", nullptr);
  job->AddOperation(kFtpStore, Local("page.html").c_str(), "/www/page.html", 0, 1);
  job->AddOperation(kFtpChangeDir, "/www", "/www", 0, 0);
  CFtpJob* queued = Queue(*pool, std::move(job));
  ASSERT_TRUE(RunPool(*pool, 30));
  for (CJob* result : std::vector<CJob*>{queued, queued->Operation(0), queued->Operation(1)}) {
    EXPECT_EQ(result->resultCode, -9);
    EXPECT_EQ(std::string(result->resultText.c_str()).rfind("Invalid password (530 ", 0), 0u)
        << result->resultText.c_str();
  }
  EXPECT_EQ(CountStarting(Commands(), "PASS"), 1);
  EXPECT_EQ(CountStarting(Commands(), "QUIT"), 1);
}

TEST_F(PyftpdlibTest, FailedTransfersLeaveThePublishedFileAlone) {
  struct Case {
    const char* mode;
    int code;
  } cases[] = {{"stor552", -1}, {"cut", -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir run;
    home_ = run.path() + "/home";
    log_ = run.path() + "/commands.log";
    fs::remove(dir_.path() + "/port");
    Start(c.mode);
    WriteText(home_ + "/www/page.html", "old page");
    const std::string local = run.path() + "/page.html";
    WriteText(local, Payload(400000));
    auto pool = MakePool();
    auto job = NewJob(port_, true);
    job->AddOperation(kFtpStore, local.c_str(), "/www/page.html", 1, 1);
    CFtpJob* queued = Queue(*pool, std::move(job));
    ASSERT_TRUE(RunPool(*pool, 30));
    CFtpOperation* operation = queued->Operation(0);
    EXPECT_EQ(operation->resultCode, c.code) << operation->resultText.c_str();
    EXPECT_TRUE(ReadText(home_ + "/www/page.html") == "old page");
    std::vector<std::string> commands = Commands();
    EXPECT_EQ(CountStarting(commands, "STOR"), 1);
    EXPECT_EQ(CountStarting(commands, "RNFR"), 0);
    EXPECT_EQ(CountStarting(commands, "DELE"), 0);
    // The source stays for its owner until the finished job is cleared.
    EXPECT_TRUE(fs::exists(local));
    pool->ClearFinishedJobs();
    EXPECT_EQ(pool->queue.FinishedCount(), 0);
    EXPECT_FALSE(fs::exists(local));
    peer_.reset();
  }
}

TEST_F(PyftpdlibTest, RefusedRenameOverThePublishedFileDeletesItFirst) {
  // A rename refused because the target exists is tried again after DELE
  // of the published file; where the file is not there the operation fails
  // and says where the new page is. Any other refusal keeps the published
  // file, and where the second rename fails too the page is stored under
  // its name, so a page is always there.
  struct Case {
    const char* mode;
    bool published;  // a page is on the server before the upload
    int code;
    int renames;         // RNTO commands sent
    int deletes;         // DELE commands sent
    const char* page;    // the published file after the upload (null: none)
    const char* text;    // in the result text
    bool temporaryLeft;  // the new page is also left under its temporary name
  } cases[] = {
      {"rnto_no_replace", true, 0, 2, 1, "new page", "", false},
      {"rnto_no_replace", false, 0, 1, 0, "new page", "", false},
      {"rnto_never", false, -6, 1, 0, nullptr, "the new one is left as '/www/page.html_'", true},
      {"rnto_never", true, -6, 1, 0, "old page",
       "550 Rename not allowed. (the published file is kept; the new one is left as '/www/page.html_')",
       true},
      {"rnto_exists_always", true, 0, 2, 1, "new page", "it was stored under its name", true},
      {"rnto_exists_always", false, -6, 1, 0, nullptr, "the new one is left as '/www/page.html_'", true},
      {"rnto_no_replace+no_dele", true, -6, 1, 1, "old page",
       "(the server would neither rename over the published file nor delete it: 550 Permission denied.; the "
       "new one is left as '/www/page.html_')",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.published ? " over a published page" : ""));
    TempDir run;
    home_ = run.path() + "/home";
    log_ = run.path() + "/commands.log";
    fs::remove(dir_.path() + "/port");
    Start(c.mode);
    if (c.published) WriteText(home_ + "/www/page.html", "old page");
    WriteText(run.path() + "/page.html", "new page");
    auto pool = MakePool();
    auto job = NewJob(port_, true);
    job->AddOperation(kFtpStore, (run.path() + "/page.html").c_str(), "/www/page.html", 0, 1);
    CFtpJob* queued = Queue(*pool, std::move(job));
    ASSERT_TRUE(RunPool(*pool, 30));
    CFtpOperation* operation = queued->Operation(0);
    EXPECT_EQ(operation->resultCode, c.code) << operation->resultText.c_str();
    EXPECT_EQ(operation->replacedByDelete, c.code == 0 && c.deletes > 0 ? 1 : 0);
    EXPECT_NE(std::string(operation->resultText.c_str()).find(c.text), std::string::npos)
        << operation->resultText.c_str();
    std::vector<std::string> commands = Commands();
    EXPECT_EQ(CountStarting(commands, "RNTO /www/page.html"), c.renames);
    EXPECT_EQ(CountStarting(commands, "DELE /www/page.html"), c.deletes);
    EXPECT_EQ(CountStarting(commands, "DELE /www/page.html_"), 0);
    if (c.deletes > 0 && c.renames > 1) {
      // Only the published file's presence leads to DELE, right before the
      // second rename.
      auto at = std::find(commands.begin(), commands.end(), "DELE /www/page.html");
      ASSERT_NE(at, commands.end());
      EXPECT_EQ(*std::prev(at), "SIZE /www/page.html");
      ASSERT_NE(std::next(at), commands.end());
      EXPECT_EQ(*std::next(at), "RNFR /www/page.html_");
    }
    if (c.page != nullptr) {
      EXPECT_EQ(ReadText(home_ + "/www/page.html"), c.page);
    } else {
      EXPECT_FALSE(fs::exists(home_ + "/www/page.html"));
    }
    EXPECT_EQ(fs::exists(home_ + "/www/page.html_"), c.temporaryLeft);
    if (c.temporaryLeft) {
      EXPECT_EQ(ReadText(home_ + "/www/page.html_"), "new page");
    }
    // Only the rename that failed after DELE stores the page under its name.
    EXPECT_EQ(CountStarting(commands, "STOR /www/page.html_"), 1);
    EXPECT_EQ(CountStarting(commands, "STOR /www/page.html") - 1, c.temporaryLeft && c.code == 0 ? 1 : 0);
    peer_.reset();
  }
}

// Servers without SIZE and without a count in their 226: the size comes
// from MLST, else from a listing (LIST); with none of them the upload is not
// renamed over the published page unless the job accepts that.
TEST_F(PyftpdlibTest, UploadSizeWithoutSizeCommandComesFromMlstOrAListing) {
  struct Case {
    const char* mode;
    int accept;
    int code;
    const char* text;   // in the result text
    const char* asked;  // the command that told the size (null: none did)
    bool renamed;
    bool passive = true;
  } cases[] = {
      {"no_size", 0, 0, "", "MLST /www/page.html_", true},
      {"no_size+no_mlst", 0, 0, "", "LIST /www/page.html_", true},
      {"no_size+short", 0, -1, "the server holds 1024 of 5000 bytes; the published file is kept",
       "MLST /www/page.html_", false},
      {"no_size+no_mlst+short", 0, -1, "the server holds 1024 of 5000 bytes", "LIST /www/page.html_", false},
      {"no_size+no_mlst", 0, 0, "", "LIST /www/page.html_", true, false},
      {"no_size+no_mlst+short", 0, -1, "the server holds 1024 of 5000 bytes", "LIST /www/page.html_", false,
       false},
      {"no_size+no_mlst+no_list", 0, -1,
       "Upload not verified: the server told its size neither by SIZE, its final reply, MLST nor LIST; the "
       "published file is kept, the new one is left as '/www/page.html_'",
       nullptr, false},
      {"no_size+no_mlst+no_list", 1, 0, "", nullptr, true},
      // "5 000 bytes" in the 226 is the count.
      {"space_226+no_size+no_mlst+no_list", 0, 0, "", nullptr, true},
  };
  const std::string data = Payload(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.accept != 0 ? " accepted" : "") + (c.passive ? "" : " active"));
    TempDir run;
    home_ = run.path() + "/home";
    log_ = run.path() + "/commands.log";
    fs::remove(dir_.path() + "/port");
    Start(c.mode);
    WriteText(home_ + "/www/page.html", "old page");
    WriteText(run.path() + "/page.html", data);
    auto pool = MakePool();
    auto job = NewJob(port_, c.passive);
    job->acceptUnverifiedSize = c.accept;
    job->AddOperation(kFtpStore, (run.path() + "/page.html").c_str(), "/www/page.html", 0, 1);
    CFtpJob* queued = Queue(*pool, std::move(job));
    ASSERT_TRUE(RunPool(*pool, 30));
    CFtpOperation* operation = queued->Operation(0);
    EXPECT_EQ(operation->resultCode, c.code) << operation->resultText.c_str();
    EXPECT_NE(std::string(operation->resultText.c_str()).find(c.text), std::string::npos)
        << operation->resultText.c_str();
    std::vector<std::string> commands = Commands();
    EXPECT_EQ(CountStarting(commands, "SIZE /www/page.html_"), 1);
    if (c.asked != nullptr) {
      EXPECT_EQ(CountStarting(commands, c.asked), 1);
    }
    EXPECT_EQ(CountStarting(commands, "RNFR"), c.renamed ? 1 : 0);
    EXPECT_EQ(CountStarting(commands, "DELE"), 0);
    if (c.renamed) {
      EXPECT_TRUE(ReadText(home_ + "/www/page.html") == data);
    } else {
      EXPECT_EQ(ReadText(home_ + "/www/page.html"), "old page");
    }
    peer_.reset();
  }
}

TEST_F(PyftpdlibTest, UploadSizeIsCheckedBeforeTheRename) {
  Start();
  WriteText(Local("page.html"), Payload(5000));
  auto pool = MakePool();
  auto job = NewJob(port_, true);
  job->AddOperation(kFtpStore, Local("page.html").c_str(), "/www/page.html", 0, 1);
  CFtpJob* queued = Queue(*pool, std::move(job));
  ASSERT_TRUE(RunPool(*pool, 30));
  EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
  std::vector<std::string> commands = Commands();
  size_t size = 0, rename = 0;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (commands[i] == "SIZE /www/page.html_") size = i;
    if (commands[i].rfind("RNFR", 0) == 0) rename = i;
  }
  ASSERT_GT(size, 0u);
  EXPECT_LT(size, rename);
}

TEST_F(PyftpdlibTest, ProtocolLogMasksPasswordAndAccount) {
  Start();
  TempDir work(true);
  fs::create_directory("logs");
  WriteText("page.html", "x");
  auto pool = MakePool();
  pool->AdjustConnections();
  ASSERT_EQ(pool->ConnectionCount(), 1);
  pool->ConnectionAt(0)->OpenProtocolLog("ftp");
  auto job = NewJob(port_, true);
  job->SetLogin(kUser, kPassword, "acct-secret");
  job->AddOperation(kFtpChangeDir, "/www", "/www", 0, 0);
  CFtpJob* queued = Queue(*pool, std::move(job));
  ASSERT_TRUE(RunPool(*pool, 30));
  EXPECT_EQ(queued->Operation(0)->resultCode, 0);
  std::string log;
  for (const auto& entry : fs::directory_iterator("logs")) log += ReadText(entry.path().string());
  EXPECT_NE(log.find("PASS ***"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;

  // pyftpdlib never asks for an account; the mask itself is checked on the
  // connection's hook.
  CFtpControlConnection connection;
  CStrBuf line("ACCT acct-secret");
  connection.MaskLogLine(line, false);
  EXPECT_STREQ(line.c_str(), "ACCT ***");
  CStrBuf pass("PASS other");
  connection.MaskLogLine(pass, false);
  EXPECT_STREQ(pass.c_str(), "PASS ***");

  CFtpJob described;
  described.SetServer("127.0.0.1", 21, 1);
  described.SetLogin(kUser, kPassword, "acct-secret");
  described.AddOperation(kFtpStore, "/l", "/r", 0, 1);
  CStrBuf text;
  described.Describe(&text, true);
  EXPECT_EQ(std::string(text.c_str()).find(kPassword), std::string::npos) << text.c_str();
  CXmlString xml;
  described.WriteXml(xml, true);
  EXPECT_NE(std::string(xml.c_str()).find(kUser), std::string::npos) << xml.c_str();
  EXPECT_EQ(std::string(xml.c_str()).find(kPassword), std::string::npos) << xml.c_str();
}

TEST_F(PyftpdlibTest, CommandLineUploadReportsTheOutcome) {
  Start();
  WriteText(home_ + "/www/page.html", "old");
  WriteText(Local("cli.html"), "from the command line");
  EXPECT_TRUE(RunCommandLineFtp("127.0.0.1", port_, nullptr, 0, kUser, kPassword, Local("cli.html").c_str(),
                                "/www/page.html", 0));
  EXPECT_EQ(ReadText(home_ + "/www/page.html"), "from the command line");
  EXPECT_FALSE(RunCommandLineFtp("127.0.0.1", port_, nullptr, 0, kUser, "wrong", Local("cli.html").c_str(),
                                 "/www/page.html", 0));
}

// vsftpd as a second real server: anonymous writes into a temporary root.
TEST(VsftpdTest, PassiveUploadRenamesOverTheOldFile) {
  if (!fs::exists("/usr/sbin/vsftpd")) GTEST_SKIP() << "vsftpd is not installed";
  TempDir dir;
  const std::string root = dir.path() + "/root";
  fs::create_directories(root + "/pub");
  fs::create_directories(dir.path() + "/empty");
  fs::permissions(root + "/pub", fs::perms::all);
  const int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string config = dir.path() + "/vsftpd.conf";
  WriteText(config,
            "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                "\nbackground=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\nno_anon_password=YES\n"
                "local_enable=NO\nanon_root=" +
                root +
                "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                "anon_other_write_enable=YES\nanon_umask=022\npasv_enable=YES\nconnect_from_port_20=NO\n"
                "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nsecure_chroot_dir=" +
                dir.path() + "/empty\nxferlog_enable=NO\n");
  testing::ProgramPeer server({"/usr/sbin/vsftpd", config});
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(testing::WaitForListener(port, 15));
  WriteText(root + "/pub/page.html", "old page");
  const std::string data = Payload(100000);
  WriteText(dir.path() + "/page.html", data);
  auto pool = MakePool();
  auto job = std::make_unique<CFtpJob>();
  job->SetServer("127.0.0.1", port, 1);
  job->SetLogin("anonymous", "test@example.com", nullptr);
  // Without a chroot (it runs as the launching user) vsftpd starts in its
  // anonymous root, so the path is relative.
  job->AddOperation(kFtpStore, (dir.path() + "/page.html").c_str(), "pub/page.html", 0, 1);
  CFtpJob* queued = Queue(*pool, std::move(job));
  ASSERT_TRUE(RunPool(*pool, 60));
  EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
  EXPECT_EQ(ReadText(root + "/pub/page.html"), data);
  EXPECT_FALSE(fs::exists(root + "/pub/page.html_"));
}

// The hostile server script: one session per test.
class HostileServerTest : public ::testing::Test {
 protected:
  void Start(const std::string& mode) {
    peer_ = std::make_unique<PythonPeer>(
        std::vector<std::string>{Fixture("hostile_server.py"), dir_.path() + "/port", log_, mode});
    ASSERT_TRUE(peer_->Started());
    port_ = testing::WaitForPortFile(dir_.path() + "/port", 15);
    ASSERT_GT(port_, 0);
  }
  // Runs one job and waits for the script to end its session.
  CFtpJob* Run(std::unique_ptr<CFtpJob> job) {
    CFtpJob* queued = Queue(*pool_, std::move(job));
    EXPECT_TRUE(RunPool(*pool_, 30));
    peer_->Wait();
    return queued;
  }
  std::vector<std::string> Log() { return Lines(log_); }

  TempDir dir_;
  std::string log_ = dir_.path() + "/session.log";
  std::unique_ptr<PythonPeer> peer_;
  std::unique_ptr<CFtpClientMultiplexer> pool_ = MakePool();
  int port_ = 0;
};

TEST_F(HostileServerTest, PassiveDataGoesOnlyToTheControlPeer) {
  Start("pasv_other");
  const std::string data = Payload(30000);
  WriteText(dir_.path() + "/page.html", data);
  auto job = NewJob(port_, true);
  job->AddOperation(kFtpStore, (dir_.path() + "/page.html").c_str(), "/page.html", 0, 1);
  CFtpJob* queued = Run(std::move(job));
  EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
  std::vector<std::string> log = Log();
  EXPECT_EQ(CountStarting(log, "data 30000 bytes"), 1);
  EXPECT_EQ(CountStarting(log, "decoy saw 0 connections"), 1);
  EXPECT_EQ(ReadText(log_ + ".data"), data);
}

TEST_F(HostileServerTest, ActiveModeTakesTheDataConnectionOnlyFromTheControlPeer) {
  Start("active");
  const std::string data = Payload(30000);
  WriteText(dir_.path() + "/page.html", data);
  auto job = NewJob(port_, false);
  job->AddOperation(kFtpStore, (dir_.path() + "/page.html").c_str(), "/page.html", 0, 1);
  CFtpJob* queued = Run(std::move(job));
  EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
  std::vector<std::string> log = Log();
  EXPECT_EQ(CountStarting(log, "intruder got 0 bytes"), 1);
  EXPECT_EQ(CountStarting(log, "data 30000 bytes"), 1);
  EXPECT_EQ(ReadText(log_ + ".data"), data);
}

TEST_F(HostileServerTest, TemporaryRefusalOfThePasswordIsNotRetried) {
  Start("pass421");
  auto job = NewJob(port_, true);
  job->AddOperation(kFtpChangeDir, "/", "/", 0, 0);
  CFtpJob* queued = Run(std::move(job));
  EXPECT_EQ(queued->resultCode, -3);
  EXPECT_STREQ(queued->resultText.c_str(), "Log-in refused for now (421 Try again later)");
  EXPECT_EQ(queued->Operation(0)->resultCode, -3);
  EXPECT_EQ(CountStarting(Log(), "PASS"), 1);
  EXPECT_EQ(CountStarting(Log(), "QUIT"), 1);
}

TEST_F(HostileServerTest, ProtocolLogMasksTheAccount) {
  Start("account");
  TempDir work(true);
  fs::create_directory("logs");
  pool_->AdjustConnections();
  pool_->ConnectionAt(0)->OpenProtocolLog("ftp");
  auto job = NewJob(port_, true);
  job->SetLogin(kUser, kPassword, "acct-secret");
  job->AddOperation(kFtpChangeDir, "/", "/", 0, 0);
  CFtpJob* queued = Run(std::move(job));
  EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
  EXPECT_EQ(CountStarting(Log(), "ACCT acct-secret"), 1);
  std::string log;
  for (const auto& entry : fs::directory_iterator("logs")) log += ReadText(entry.path().string());
  EXPECT_NE(log.find("PASS ***"), std::string::npos) << log;
  EXPECT_NE(log.find("ACCT ***"), std::string::npos) << log;
  EXPECT_EQ(log.find("acct-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

TEST_F(HostileServerTest, CodeInsideAContinuationLineDoesNotEndTheReply) {
  Start("multiline");
  WriteText(dir_.path() + "/page.html", "page");
  auto job = NewJob(port_, true);
  job->AddOperation(kFtpStore, (dir_.path() + "/page.html").c_str(), "/page.html", 0, 1);
  CFtpJob* queued = Run(std::move(job));
  // Replies stayed in step: a 230 to USER skips PASS, and the upload ran.
  EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
  std::vector<std::string> log = Log();
  EXPECT_EQ(CountStarting(log, "PASS"), 0);
  EXPECT_EQ(CountStarting(log, "data 4 bytes"), 1);
}

TEST_F(HostileServerTest, EndlessGreetingStopsAtTheLimit) {
  Start("endless");
  auto job = NewJob(port_, true);
  job->AddOperation(kFtpChangeDir, "/", "/", 0, 0);
  CFtpJob* queued = Run(std::move(job));
  EXPECT_EQ(queued->resultCode, -1);
  EXPECT_STREQ(queued->resultText.c_str(), "Reply too long");
  EXPECT_EQ(CountStarting(Log(), "client closed"), 1);
}

TEST(HostileServerTimeoutTest, SilentTransferTimesOutWithTheModesText) {
  struct Case {
    bool passive;
    const char* text;
  } cases[] = {
      {true, "Passive FTP: Timeout error, remote server/firewall may not allow connections on required port"},
      {false,
       "Timeout while listening for data connection: perhaps your firewall does not allow connections in "
       "to port 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passive);
    TempDir dir;
    PythonPeer peer({Fixture("hostile_server.py"), dir.path() + "/port", dir.path() + "/log", "silent"});
    ASSERT_TRUE(peer.Started());
    int port = testing::WaitForPortFile(dir.path() + "/port", 15);
    ASSERT_GT(port, 0);
    WriteText(dir.path() + "/page.html", "page");
    auto pool = MakePool();
    pool->stateTimeout = 1;
    auto job = NewJob(port, c.passive);
    job->AddOperation(kFtpStore, (dir.path() + "/page.html").c_str(), "/page.html", 1, 1);
    CFtpJob* queued = Queue(*pool, std::move(job));
    ASSERT_TRUE(RunPool(*pool, 20));
    EXPECT_EQ(queued->resultCode, -4);
    EXPECT_STREQ(queued->resultText.c_str(), c.text);
    EXPECT_EQ(queued->Operation(0)->resultCode, -4);
    EXPECT_TRUE(fs::exists(dir.path() + "/page.html"));
    peer.Wait();
  }
}

// Servers that try to tear or delete the published page, hold a
// connection with a reply that never ends, or point the data connection at
// a privileged port or at one of our own listeners.
TEST(HostileServerTableTest, HostileRepliesFailTheUploadAndKeepThePublishedPage) {
  // One of this process's listeners, which a PASV reply must not reach.
  CServerSocket ours;
  ASSERT_EQ(ours.Create(kSocketNonBlocking, kSocketStream), 0);
  ASSERT_EQ(ours.Bind("127.0.0.1", 0), 0);
  ASSERT_EQ(ours.Listen(4), 0);
  char bound[64] = "";
  int ourPort = 0;
  ASSERT_EQ(ours.GetLocalAddress(sizeof(bound), bound, &ourPort), 0);
  const std::string ourPortText = std::to_string(ourPort);
  struct Case {
    std::string mode;
    int code;                        // the upload's result
    std::string text;                // found in its result text
    std::string expected;            // a line the server logged
    std::vector<std::string> never;  // commands that must not have been sent
  } cases[] = {
      // The published file is not known to be there: no DELE.
      {"rnto550", -6, "the published file is kept", "LIST /page.html", {"DELE"}},
      {"short_size",
       -1,
       "the server holds 1024 of 30000 bytes; the published file is kept",
       "SIZE /page.html_",
       {"RNFR", "DELE"}},
      {"short_226",
       -1,
       "the server holds 1024 of 30000 bytes; the published file is kept",
       "SIZE /page.html_",
       {"RNFR", "DELE"}},
      {"sep_226", 0, "250 OK", "SIZE /page.html_", {"DELE", "MLST"}},
      {"short_sep_226",
       -1,
       "the server holds 1024 of 30000 bytes; the published file is kept",
       "SIZE /page.html_",
       {"RNFR", "DELE", "MLST"}},
      // A listing past its limit tells no size.
      {"list_huge", -1, "Upload not verified", "LIST /page.html_", {"RNFR", "DELE"}},
      {"slow230", -4, "No complete reply within 2 s", "client closed", {"PASS", "STOR"}},
      {"slow226", -4, "No complete reply within 2 s", "client closed", {"RNFR", "DELE"}},
      {"pasv_low", -1, "Data port 21 refused", "PASV", {"STOR"}},
      {"pasv_port:" + ourPortText, -1, "Data port " + ourPortText + " refused", "PASV", {"STOR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const std::string log = dir.path() + "/log";
    PythonPeer peer({Fixture("hostile_server.py"), dir.path() + "/port", log, c.mode});
    ASSERT_TRUE(peer.Started());
    const int port = testing::WaitForPortFile(dir.path() + "/port", 15);
    ASSERT_GT(port, 0);
    WriteText(dir.path() + "/page.html", Payload(30000));
    auto pool = MakePool();
    pool->replyDeadline = 2;
    auto job = NewJob(port, true);
    job->AddOperation(kFtpStore, (dir.path() + "/page.html").c_str(), "/page.html", 1, 1);
    CFtpJob* queued = Queue(*pool, std::move(job));
    ASSERT_TRUE(RunPool(*pool, 30));
    peer.Wait();
    CFtpOperation* operation = queued->Operation(0);
    EXPECT_EQ(operation->resultCode, c.code) << operation->resultText.c_str();
    EXPECT_NE(std::string(operation->resultText.c_str()).find(c.text), std::string::npos)
        << operation->resultText.c_str();
    std::vector<std::string> lines = Lines(log);
    EXPECT_GE(CountStarting(lines, c.expected), 1);
    for (const std::string& command : c.never) EXPECT_EQ(CountStarting(lines, command), 0) << command;
    // A failed upload keeps its source.
    EXPECT_EQ(fs::exists(dir.path() + "/page.html"), c.code != 0);
  }
  CServerSocket* accepted = nullptr;
  CStrBuf from;
  ours.Accept(&accepted, &from, nullptr);
  EXPECT_EQ(accepted, nullptr) << "a data connection reached our own listener";
  delete accepted;
}

// A server that never answers holds a connection for the reply deadline
// once: no QUIT goes out after it.
TEST_F(HostileServerTest, SilentServerIsDroppedAtTheReplyDeadline) {
  Start("mute");
  pool_->replyDeadline = 2;
  auto job = NewJob(port_, true);
  job->AddOperation(kFtpChangeDir, "/", "/", 0, 0);
  const auto start = std::chrono::steady_clock::now();
  CFtpJob* queued = Queue(*pool_, std::move(job));
  ASSERT_TRUE(RunPool(*pool_, 30));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(queued->resultCode, -4);
  EXPECT_STREQ(queued->resultText.c_str(), "No complete reply within 2 s");
  // The deadline counts whole seconds of the wall clock.
  EXPECT_GE(seconds, 2.0);
  EXPECT_LT(seconds, 3.5);
  peer_->Wait();
  EXPECT_EQ(CountStarting(Log(), "QUIT"), 0);
  EXPECT_EQ(CountStarting(Log(), "client closed"), 1);
}

// Sessions to a server that never answers hold every wanted connection: an
// upload to another server still starts at once, on a spare connection
// that goes again once idle.
TEST(FtpPoolTest, SilentServerDoesNotHoldBackAnotherServersUpload) {
  TempDir dir;
  PythonPeer mute(
      {Fixture("hostile_server.py"), dir.path() + "/mute.port", dir.path() + "/mute.log", "mute"});
  ASSERT_TRUE(mute.Started());
  const int mutePort = testing::WaitForPortFile(dir.path() + "/mute.port", 15);
  ASSERT_GT(mutePort, 0);
  const std::string home = dir.path() + "/home";
  fs::create_directories(home + "/www");
  PythonPeer healthy({Fixture("ftp_server.py"), dir.path() + "/ftp.port", home, kUser, kPassword,
                      dir.path() + "/ftp.log", "normal"});
  ASSERT_TRUE(healthy.Started());
  const int healthyPort = testing::WaitForPortFile(dir.path() + "/ftp.port", 15);
  ASSERT_GT(healthyPort, 0);

  auto pool = std::make_unique<CFtpClientMultiplexer>(2);
  pool->SetBandwidth(102400, 1024000);
  pool->stateTimeout = 30;
  pool->replyDeadline = 4;
  std::vector<CFtpJob*> silent;
  for (int i = 0; i < 3; ++i) {
    auto job = NewJob(mutePort, true);
    job->AddOperation(kFtpChangeDir, "/", "/", 0, 0);
    silent.push_back(Queue(*pool, std::move(job)));
  }
  auto until = [&](const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < end) {
      pool->Poll(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  ASSERT_TRUE(until([&] { return pool->queue.active.Count() == 2; }, 2));
  // The third silent session waits: the server already holds connections.
  for (int i = 0; i < 50; ++i) pool->Poll(nullptr);
  EXPECT_EQ(pool->queue.active.Count(), 2);
  EXPECT_EQ(pool->ConnectionCount(), 2);
  pool->queue.Remove(silent.back(), false);
  silent.pop_back();

  WriteText(dir.path() + "/page.html", "new page");
  auto upload = NewJob(healthyPort, true);
  upload->AddOperation(kFtpStore, (dir.path() + "/page.html").c_str(), "/www/page.html", 0, 1);
  const auto start = std::chrono::steady_clock::now();
  CFtpJob* queued = Queue(*pool, std::move(upload));
  ASSERT_TRUE(until([&] { return pool->queue.finished.Contains(queued); }, 4));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
  EXPECT_EQ(ReadText(home + "/www/page.html"), "new page");
  EXPECT_EQ(pool->queue.active.Count(), 2);

  ASSERT_TRUE(RunPool(*pool, 30));
  for (CFtpJob* job : silent) EXPECT_EQ(job->resultCode, -4) << job->resultText.c_str();
  pool->Poll(nullptr);
  EXPECT_EQ(pool->ConnectionCount(), 2);
}

TEST_F(HostileServerTest, PasvReplyOutOfRangeFailsTheJob) {
  Start("pasv999");
  WriteText(dir_.path() + "/page.html", "page");
  auto job = NewJob(port_, true);
  job->AddOperation(kFtpStore, (dir_.path() + "/page.html").c_str(), "/page.html", 0, 1);
  CFtpJob* queued = Run(std::move(job));
  EXPECT_EQ(queued->resultCode, -1);
  EXPECT_STREQ(queued->resultText.c_str(), "227 Entering Passive Mode (999,0,0,1,4,1)");
  EXPECT_EQ(queued->Operation(0)->resultCode, -1);
  EXPECT_EQ(CountStarting(Log(), "STOR"), 0);
}

TEST_F(HostileServerTest, LineBreaksInValuesNeverReachTheServer) {
  Start("pasv_other");
  WriteText(dir_.path() + "/page.html", "page");
  auto job = NewJob(port_, true);
  job->AddOperation(kFtpStore, (dir_.path() + "/page.html").c_str(), "/a\r\nDELE b", 0, 1);
  job->AddOperation(kFtpChangeDir, "/", "/", 0, 0);
  CFtpJob* queued = Run(std::move(job));
  EXPECT_EQ(queued->Operation(0)->resultCode, -1);
  EXPECT_EQ(queued->Operation(1)->resultCode, 0);
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find("DELE"), std::string::npos) << line;
    EXPECT_EQ(line.find("/a"), std::string::npos) << line;
  }
}

TEST(FtpJobSettingsTest, UnsafeLogInOrPortAddressFailsBeforeConnecting) {
  struct Case {
    const char* user;
    const char* password;
    const char* account;
    const char* portAddress;
  } cases[] = {
      {"u\r\nDELE x", "p", "", ""}, {"u", "p\nDELE x", "", ""},  {"u", "p", "a\rDELE x", ""},
      {"u", "p", "", "1,2,3"},      {"u", "p", "", "1,2,3,256"}, {"u", "p", "", "1,2,3,4\r\nDELE x"},
  };
  // Nothing listens there: a job that connected would fail differently.
  const int port = testing::FreeLoopbackPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + std::string("/") + c.portAddress);
    auto pool = MakePool();
    auto job = NewJob(port, false);
    job->SetLogin(c.user, c.password, c.account);
    job->portAddress.Set(c.portAddress);
    job->AddOperation(kFtpChangeDir, "/", "/", 0, 0);
    CFtpJob* queued = Queue(*pool, std::move(job));
    ASSERT_TRUE(RunPool(*pool, 10));
    EXPECT_EQ(queued->resultCode, -1) << queued->resultText.c_str();
    EXPECT_EQ(queued->Operation(0)->resultCode, -1);
    EXPECT_EQ(pool->ConnectionAt(0)->GetBytesSent(), 0);
  }
}

TEST(FtpControlConnectionTest, LogInCommandsOfEveryForm) {
  CFtpJob job;
  job.SetServer("ftp.example", 2121, 1);
  job.SetLogin("u", "p", "a");
  job.SetFirewall("fw.example", 2100, "fu", "fp", 1);
  CFtpControlConnection connection;
  connection.Initialise();
  connection.AssignJob(&job);
  // A firewall log-in connects to the firewall.
  EXPECT_STREQ(connection.targetHost.c_str(), "fw.example");
  EXPECT_EQ(connection.targetPort, 2100);
  struct Case {
    int state;
    const char* command;
  } cases[] = {
      {3, "USER u"},
      {4, "USER fu"},
      {5, "USER u@ftp.example:2121"},
      {6, "USER fu@ftp.example:2121"},
      {7, "USER u@ftp.example:2121 fu"},
      {8, "USER u@fu@ftp.example:2121"},
      {10, "PASS p"},
      {11, "PASS fp"},
      {12, "PASS p@fp"},
      {14, "ACCT a"},
      {16, "SITE ftp.example:2121"},
      {18, "OPEN ftp.example:2121"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    connection.SetSending(0);
    CStateRecord* record = connection.GetStateMachine()->GetRecord(c.state);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(connection.SendCommand(record), c.state);
    EXPECT_EQ(std::string(connection.sendBuffer->c_str()), std::string(c.command) + "\r\n");
  }
  connection.ReleaseJob();
}

// The text says why no session could be had.
TEST(FtpJobSettingsTest, UnreachableServerFailsWithCommunicationsErrorAndItsCause) {
  const int port = testing::FreeLoopbackPort();
  struct Case {
    const char* host;
    const char* text;
  } cases[] = {
      {"127.0.0.1", "Communications Error (connection refused)"},
      {"", "Communications Error (no address for the name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto pool = MakePool();
    auto job = NewJob(port, true);
    job->SetServer(c.host, port, 1);
    job->AddOperation(kFtpChangeDir, "/", "/", 0, 0);
    CFtpJob* queued = Queue(*pool, std::move(job));
    ASSERT_TRUE(RunPool(*pool, 10));
    EXPECT_EQ(queued->resultCode, -3);
    EXPECT_STREQ(queued->resultText.c_str(), c.text);
  }
}

// A server that takes the connection and never greets: the session times
// out, and the text says so (no data connection was involved).
TEST(FtpJobSettingsTest, SilentGreetingFailsWithATimeOut) {
  TempDir dir;
  PythonPeer mute({Fixture("hostile_server.py"), dir.path() + "/port", dir.path() + "/log", "mute"});
  ASSERT_TRUE(mute.Started());
  const int port = testing::WaitForPortFile(dir.path() + "/port", 15);
  ASSERT_GT(port, 0);
  auto pool = MakePool();
  pool->stateTimeout = 1;
  pool->replyDeadline = 30;
  auto job = NewJob(port, true);
  job->AddOperation(kFtpChangeDir, "/", "/", 0, 0);
  CFtpJob* queued = Queue(*pool, std::move(job));
  ASSERT_TRUE(RunPool(*pool, 20));
  EXPECT_EQ(queued->resultCode, -4);
  EXPECT_STREQ(queued->resultText.c_str(), "Communications Error (time-out)");
}

// An upload whose server is down goes again on its own, after 5 s doubling
// to 300 s, each failure reported with its cause, until the server (back on
// its port) confirms it.
TEST_F(PyftpdlibTest, FailedUploadGoesAgainUntilTheServerIsBack) {
  const int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  WriteText(Local("page.html"), "new page");
  auto pool = MakePool();
  std::vector<std::pair<std::string, int64_t>> retries;
  pool->onRetry = [&](const CFtpJob& job, int64_t pause) {
    retries.emplace_back(job.Operation(0)->resultText.c_str(), pause);
  };
  auto job = NewJob(port, true);
  job->retryUploads = 1;
  job->AddOperation(kFtpStore, Local("page.html").c_str(), "/www/page.html", 1, kFtpOwnTemporaryName);
  CFtpJob* queued = Queue(*pool, std::move(job));
  // Each failed attempt is made due at once here: the pauses double.
  const int64_t expected[] = {5, 10, 20, 40, 80, 160, 300, 300};
  for (size_t attempt = 0; attempt < std::size(expected); ++attempt) {
    for (int i = 0; i < 2000 && retries.size() <= attempt; ++i) {
      pool->Poll(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(retries.size(), attempt + 1);
    EXPECT_EQ(retries[attempt].first, "Communications Error (connection refused)");
    EXPECT_EQ(retries[attempt].second, expected[attempt]);
    // Not finished: waiting for its retry, its source kept.
    EXPECT_EQ(pool->queue.FinishedCount(), 0);
    EXPECT_EQ(queued->status, kJobRetrying);
    EXPECT_TRUE(fs::exists(Local("page.html")));
    if (attempt + 1 < std::size(expected)) queued->nextRetryTime = 0;
  }
  // Not due yet: nothing is tried before its time.
  for (int i = 0; i < 50; ++i) pool->Poll(nullptr);
  EXPECT_EQ(retries.size(), std::size(expected));
  // The server comes back on its port; the next attempt (made due now)
  // delivers.
  fs::create_directories(home_ + "/www");
  peer_ = std::make_unique<PythonPeer>(
      std::vector<std::string>{Fixture("ftp_server.py"), dir_.path() + "/port", home_, kUser, kPassword, log_,
                               "normal", std::to_string(port)});
  ASSERT_TRUE(peer_->Started());
  ASSERT_EQ(testing::WaitForPortFile(dir_.path() + "/port", 15), port);
  queued->nextRetryTime = 0;
  ASSERT_TRUE(RunPool(*pool, 30));
  ASSERT_EQ(pool->queue.FinishedCount(), 1);
  EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
  EXPECT_EQ(ReadText(home_ + "/www/page.html"), "new page");
  EXPECT_EQ(retries.size(), std::size(expected));
}

// A job made due by its retry time alone: a pool that is polled waits
// no longer than that for it.
TEST(FtpRetryTest, RetryTimeLimitsThePollWait) {
  auto pool = MakePool();
  auto job = NewJob(testing::FreeLoopbackPort(), true);
  job->retryUploads = 1;
  job->AddOperation(kFtpStore, "/nonexistent-local", "/www/page.html", 0, 1);
  CFtpJob* queued = Queue(*pool, std::move(job));
  queued->status = kJobRetrying;
  queued->nextRetryTime = platform::WallClockNow() + 3;
  CSelectSet set;
  pool->PrepareSelect(set);
  EXPECT_GT(set.WaitLimit(), 0);
  EXPECT_LE(set.WaitLimit(), 3000);
}

// Two uploads of one file: a newer one takes over the one still waiting,
// and one that starts while another writes the file waits for it, each
// under a temporary name of its own.
TEST_F(PyftpdlibTest, OneUploadOfAFileAtATime) {
  Start();
  auto pool = std::make_unique<CFtpClientMultiplexer>(2);
  pool->SetBandwidth(102400, 1024000);
  pool->stateTimeout = 20;
  auto upload = [&](const std::string& name, const std::string& text) {
    WriteText(Local(name), text);
    auto job = NewJob(port_, true);
    job->retryUploads = 1;
    job->AddOperation(kFtpStore, Local(name).c_str(), "/www/page.html", 1, kFtpOwnTemporaryName);
    CFtpJob* raw = job.get();
    pool->QueueJob(job.release());
    return raw;
  };
  // Taken over before it started.
  CFtpJob* first = upload("first.html", Payload(300000));
  CFtpJob* second = upload("second.html", "second page");
  EXPECT_EQ(first->status, kJobFinished);
  EXPECT_EQ(first->Operation(0)->resultCode, kFtpReplaced);
  EXPECT_NE(std::string(first->Operation(0)->temporaryName.c_str()),
            std::string(second->Operation(0)->temporaryName.c_str()));
  // One writes, the next waits for it although a connection is free.
  int most = 0;
  bool thirdQueued = false;
  CFtpJob* third = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pool->queue.waiting.head != nullptr || pool->queue.active.head != nullptr) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    pool->Poll(nullptr);
    if (!thirdQueued && second->status == kJobActive) {
      third = upload("third.html", "third page");
      thirdQueued = true;
    }
    most = std::max(most, pool->queue.active.Count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(second->Operation(0)->resultCode, 0) << second->Operation(0)->resultText.c_str();
  EXPECT_EQ(third->Operation(0)->resultCode, 0) << third->Operation(0)->resultText.c_str();
  EXPECT_EQ(ReadText(home_ + "/www/page.html"), "third page");
  std::vector<std::string> commands = Commands();
  EXPECT_EQ(CountStarting(commands, "STOR"), 2);
  const std::string secondStore = std::string("STOR ") + second->Operation(0)->temporaryName.c_str();
  const std::string thirdStore = std::string("STOR ") + third->Operation(0)->temporaryName.c_str();
  auto at2 = std::find(commands.begin(), commands.end(), secondStore);
  auto at3 = std::find(commands.begin(), commands.end(), thirdStore);
  ASSERT_NE(at2, commands.end());
  ASSERT_NE(at3, commands.end());
  // The second was renamed into place before the third was stored.
  auto rename2 = std::find(at2, commands.end(), "RNTO /www/page.html");
  EXPECT_LT(rename2, at3);
}

// Pumps the pool the way the service's main loop does: one wait a pass on
// the set the pool prepared (up to 5 s here, so that only a wait nothing
// could end runs out), and none after a pass that Poll said did work. The
// waits that ran out, or -1 when the jobs were not done within seconds.
int RunPoolAsTheLoop(CFtpClientMultiplexer& pool, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool work = false;
  int runOut = 0;
  while (pool.queue.waiting.head != nullptr || pool.queue.active.head != nullptr) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    CSelectSet set;
    pool.PrepareSelect(set);
    int timeout = work ? 0 : 5000;
    if (set.WaitLimit() >= 0 && set.WaitLimit() < timeout) timeout = set.WaitLimit();
    if (set.Select(timeout) == 0 && timeout == 5000) ++runOut;
    work = pool.Poll(&set);
  }
  return runOut;
}

// A page's files (the sizes of a large page's HTML and XML) go up at once
// through a pool as the publisher makes it (four connections, the default
// bandwidth totals) and pumped as the main loop pumps it: the data
// connection is not held to the control connection's share of the send
// total (a few KB a second), and its socket wakes the loop when it takes
// more. The first upload of the pool and the next alike.
TEST_F(PyftpdlibTest, PageUploadOfAFreshPoolGoesAtOnce) {
  Start();
  CFtpClientMultiplexer pool(4);
  const std::string html = Payload(37 * 1024);
  const std::string xml = Payload(99 * 1024 + 7);
  for (bool passive : {true, false}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(passive ? "passive" : "active") + (round == 0 ? ", first" : ", next"));
      WriteText(Local("front.html"), html);
      WriteText(Local("front.xml"), xml);
      auto job = NewJob(port_, passive);
      job->AddOperation(kFtpStore, Local("front.html").c_str(), "/www/front.html", 1, 1);
      job->AddOperation(kFtpStore, Local("front.xml").c_str(), "/www/front.xml", 1, 1);
      CFtpJob* queued = Queue(pool, std::move(job));
      // No pass waits on a socket that has nothing to say while the data
      // socket could take more. Promptly here is well under a second; the
      // bound is for loaded machines (held to the share, the two files took
      // about 20 s a round).
      EXPECT_EQ(RunPoolAsTheLoop(pool, 30), 0);
      EXPECT_EQ(queued->Operation(0)->resultCode, 0) << queued->Operation(0)->resultText.c_str();
      EXPECT_EQ(queued->Operation(1)->resultCode, 0) << queued->Operation(1)->resultText.c_str();
      EXPECT_TRUE(ReadText(home_ + "/www/front.html") == html);
      EXPECT_TRUE(ReadText(home_ + "/www/front.xml") == xml);
      pool.ClearFinishedJobs();
    }
  }
}

}  // namespace
}  // namespace vireloft
