#include "shared/mail/smtp/smtp_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/time/date.h"
#include "shared/base/version.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/stats/statistics.h"
#include "shared/mail/ndr/ndr_email.h"
#include "shared/mail/smtp/smtp_queued_message.h"
#include "shared/mail/spool/spool_file.h"
#include "shared/mail/store/email_store.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/net/socket/select_set.h"
#include "shared/platform/env/env.h"
#include "shared/platform/time/clock.h"
#include "tests/mail/smtp/smtp_test_support.h"
#include "tests/net/tls/tls_testutil.h"
#include "tests/testutil/fault_env.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::AiosmtpdPeer;
using testing::ReadText;
using testing::TempDir;
using testing::TestSmtpSender;
using testing::WriteText;

int64_t g_now = 1700000000;
int64_t TestClock() { return g_now; }

void SetClock(int64_t now) {
  g_now = now;
  // the thread's cached clock reads the source once in 32 calls
  for (int i = 0; i < 64; ++i) CachedTime();
}

std::vector<std::string> ItemFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file() && e.path().extension() == ".qvtl") files.push_back(e.path().string());
  return files;
}

size_t FileCount(const std::string& folder) { return ItemFiles(folder).size(); }

// A control request with its text (the request reads the text, not owning it).
struct Request {
  CStrBuf text;
  CHttpRequest request;
  CHttpRequest* get() { return &request; }
};

std::unique_ptr<Request> MakeRequest(const std::string& target, const std::string& body) {
  std::string head = "POST " + target +
                     " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  auto made = std::make_unique<Request>();
  made->text.Set((head + body).c_str());
  std::unique_ptr<CSpoolFile> spool;
  made->request.Init(0, "127.0.0.1", int(head.size()), &made->text, spool);
  return made;
}

// Runs the connection test of the request and answers its text.
std::string RunConnectionTest(CSmtpRelay& relay, const std::string& target) {
  auto test = MakeRequest(target, "");
  CSendBuffer reply(256);
  if (relay.HandleCommand("SMTPRELAYTESTCONNECTION", 0, test->get(), &reply) != 0) return "";
  if (reply.producer == nullptr) return reply.c_str();
  auto* threaded = static_cast<CThreadedReply*>(reply.producer.get());
  for (int i = 0; i < 3000 && threaded->IsFinished() == 0; ++i) ::usleep(10000);
  if (threaded->Poll(reply) != 1) return "";
  return reply.c_str();
}

// The shipped descriptor.
class Descriptor {
 public:
  Descriptor() {
    std::unique_ptr<CStrBuf> text = ReadWholeFile(
        (std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml").c_str(), nullptr, nullptr, "rb");
    if (text != nullptr) document_.Parse(*text);
  }
  CXmlNode* root() { return document_.root.get(); }

 private:
  CXmlDocument document_;
};

// A relay over five unindexed stores in the test's folder, its log there.
class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetWallClockSource(&TestClock);
    SetClock(1700000000);
    relay_ = std::make_unique<CSmtpRelay>(nullptr);
    relay_->log = std::make_unique<CLogFile>((dir_ / "relay").c_str(), 1, 0, 0);
    SetSpoolLog(relay_->log.get());
    relay_->ownHostName.Set("relay.test");
    relay_->computerName.Set("relayhost");
    relay_->fullHostName.Set("relayhost.lan.test");
    for (auto* store : {&queue_, &out_, &retry_, &error_, &sent_}) (void)store;
    ASSERT_EQ(queue_.Setup("Queue store", (dir_ / "emailqueue").c_str(), 0), 0);
    ASSERT_EQ(out_.Setup("Out store", (dir_ / "emailout").c_str(), 0), 0);
    ASSERT_EQ(retry_.Setup("Retry store", (dir_ / "emailretry").c_str(), 0), 0);
    ASSERT_EQ(error_.Setup("Error store", (dir_ / "emailerror").c_str(), 0), 0);
    ASSERT_EQ(sent_.Setup("Sent store", (dir_ / "emailsent").c_str(), 0), 0);
    relay_->SetStores(&queue_, &out_, &retry_, &error_, &sent_, nullptr);
  }
  void TearDown() override {
    if (HasFailure() && relay_ != nullptr) {
      std::string log = LogText();
      if (log.size() > 4000) log = log.substr(log.size() - 4000);
      std::printf("relay log (end):\n%s\n", log.c_str());
    }
    SetSpoolLog(nullptr);
    relay_.reset();
    platform::SetWallClockSource(nullptr);
  }

  // Configures the relay from INI text (the SMTPSender section unless the
  // text names its own).
  int Configure(const std::string& ini) {
    config_ = std::make_unique<CConfigFile>();
    std::string text = "[SMTPSender]\r\nLogLevel=Debug\r\n" + ini;
    EXPECT_EQ(config_->Parse(text.c_str()), 0);
    return relay_->Configure(config_.get(), descriptor_.root(), nullptr);
  }

  std::string LogText() {
    relay_->log->Flush(1);
    return ReadText(relay_->log->LivePath());
  }

  // A spool file made elsewhere and dropped into the queue folder.
  // With storeName the file takes the name the queue store gives its items.
  std::string Drop(const std::string& subject, const std::string& sender, const std::string& recipient,
                   bool storeName = false, const std::string& bodyText = "Hello from the relay test.\r\n",
                   std::string* messageId = nullptr) {
    CItemStore scratch("Scratch", (dir_ / "scratch").c_str(), 1);
    CQueuedEmail message;
    EXPECT_EQ(message.CreateInStore(&scratch, "example.com", 0), 0);
    message.SetSubject(subject.c_str());
    message.SetFrom(sender.c_str());
    message.SetSender(sender.c_str());
    message.AddRecipient(recipient.c_str());
    CStrBuf body(bodyText.c_str());
    message.SetBody(kMimePlainText, kMime8bit, body);
    EXPECT_EQ(message.Save(), 0);
    std::string uid = message.GetUidText();
    if (messageId != nullptr) *messageId = message.GetMessageId() != nullptr ? message.GetMessageId() : "";
    std::string from = scratch.BuildItemPathFromName(uid.c_str(), false);
    std::string to = storeName ? queue_.Items().BuildItemPathFromName(uid.c_str(), false)
                               : dir_ / ("emailqueue/" + fs::path(from).filename().string());
    EXPECT_EQ(std::rename(from.c_str(), to.c_str()), 0);
    return uid;
  }

  bool SessionsBusy() {
    for (int i = 0; i < relay_->ConnectionCount(); ++i) {
      auto* session = dynamic_cast<CSmtpSession*>(relay_->ConnectionAt(i));
      if (session != nullptr && session->GetMessage() != nullptr) return true;
    }
    return false;
  }

  // Pumps until no session holds a message and the queue and out folders
  // stay empty for a while.
  bool RunUntilIdle(int seconds) {
    testing::ConnectionPump pump({relay_.get()}, 20, 1);
    int quiet = 0;
    return pump.Until(
        [&] {
          const bool busy =
              SessionsBusy() || FileCount(dir_ / "emailqueue") > 0 || FileCount(dir_ / "emailout") > 0;
          quiet = busy ? 0 : quiet + 1;
          return quiet > 30;
        },
        seconds);
  }

  // Runs until idle, moving the clock past the retry period while the retry
  // store holds messages; each round within seconds.
  void RunWithRetries(int rounds, int seconds = 60) {
    for (int round = 0; round < rounds; ++round) {
      ASSERT_TRUE(RunUntilIdle(seconds));
      if (FileCount(dir_ / "emailretry") == 0) return;
      SetClock(g_now + relay_->retryPeriod + 1);
    }
  }

  std::set<std::string> UidsIn(CEmailStore& store) {
    std::set<std::string> uids;
    for (std::unique_ptr<CQueuedEmail> m(store.FirstQueued()); m != nullptr; m.reset(store.NextQueued()))
      uids.insert(m->GetUidText());
    return uids;
  }

  TempDir dir_{true};
  Descriptor descriptor_;
  std::unique_ptr<CConfigFile> config_;
  CEmailStore queue_{"Queue store", 0};
  CEmailStore out_{"Out store", 0};
  CEmailStore retry_{"Retry store", 0};
  CEmailStore error_{"Error store", 0};
  CEmailStore sent_{"Sent store", 0};
  std::unique_ptr<CSmtpRelay> relay_;
  // A platform seam a test puts in front; it outlives the relay, whose log
  // may have opened its file through it.
  std::unique_ptr<platform::EnvWrapper> env_;
};

// aiosmtpd refusing one recipient for good and one always for now.
class RelayFlowTest : public RelayFixture {
 protected:
  bool StartPeer() {
    const std::string script = dir_ / "script.json";
    WriteText(script, R"({"rcpt": {"reject@example.org": "550 5.1.1 no such user", )"
                      R"("busy@example.org": "450 4.2.0 try again later"}})");
    return peer_.Start({"--script", script});
  }
  std::string Routes() const {
    const std::string port = std::to_string(peer_.port());
    return "DomainRoutes=example.org:127.0.0.1:" + port + ",example.com:127.0.0.1:" + port + "\r\n";
  }
  // Whether aiosmtpd's record n came from MAIL FROM:<> (aiosmtpd keeps "<>").
  bool IsReport(int n) const { return peer_.Envelope(n).find("\"mail_from\": \"<>\"") != std::string::npos; }
  // aiosmtpd's records whose envelope sender is empty.
  int ReportCount() const {
    int reports = 0;
    for (int n = 1; n <= peer_.MessageCount(); ++n) reports += IsReport(n) ? 1 : 0;
    return reports;
  }

  AiosmtpdPeer peer_;
};

TEST_F(RelayFlowTest, FiftyDroppedMessagesAreFiledOnceEach) {
  ASSERT_TRUE(StartPeer());
  ASSERT_EQ(Configure(Routes() + "StoreSent=Yes\r\nRetryPeriod=1\r\nMaxRetry=3\r\n"), 1);
  ASSERT_FALSE(relay_->QueueRefused());
  std::set<std::string> all;
  std::string rejected = Drop("Rejected", "sender@example.com", "reject@example.org");
  std::string busy = Drop("Busy", "sender@example.com", "busy@example.org");
  all.insert(rejected);
  all.insert(busy);
  for (int i = 0; i < 48; ++i)
    all.insert(Drop("Page " + std::to_string(i), "sender@example.com",
                    "reader" + std::to_string(i) + "@example.org"));
  RunWithRetries(8);

  EXPECT_EQ(FileCount(dir_ / "emailqueue"), 0u);
  EXPECT_EQ(FileCount(dir_ / "emailout"), 0u);
  EXPECT_EQ(FileCount(dir_ / "emailretry"), 0u);
  std::set<std::string> sent = UidsIn(sent_);
  std::set<std::string> failed = UidsIn(error_);
  EXPECT_EQ(sent.size(), 48u);
  EXPECT_EQ(failed, (std::set<std::string>{rejected, busy}));
  // every message once: none missing, none twice
  std::set<std::string> filed = sent;
  filed.insert(failed.begin(), failed.end());
  EXPECT_EQ(filed, all);
  EXPECT_EQ(FileCount(dir_ / "emailsent") + FileCount(dir_ / "emailerror"), 50u);
  EXPECT_FALSE(fs::exists(dir_ / "emailqueue/trash") && FileCount(dir_ / "emailqueue/trash") > 0);

  // the delivered ones carry the server's reply, the busy one its retries
  std::unique_ptr<CQueuedEmail> one(sent_.LoadEmail(sent.begin()->c_str()));
  ASSERT_NE(one, nullptr);
  EXPECT_NE(one->GetMeta("remoteuid"), nullptr);
  std::unique_ptr<CQueuedEmail> retried(error_.LoadEmail(busy.c_str()));
  ASSERT_NE(retried, nullptr);
  EXPECT_EQ(retried->retryCount, 3);
  EXPECT_NE(std::string(retried->GetMeta("error")).find("busy@example.org - Failed (comms): 450"),
            std::string::npos)
      << retried->GetMeta("error");
  std::unique_ptr<CQueuedEmail> refused(error_.LoadEmail(rejected.c_str()));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->retryCount, 0);
  EXPECT_NE(std::string(refused->GetMeta("error")).find("Permanent Failure: 550"), std::string::npos);

  // 48 pages and one report of each failure, from MAIL FROM:<>
  EXPECT_EQ(peer_.MessageCount(), 50);
  EXPECT_EQ(ReportCount(), 2);
  std::string log = LogText();
  EXPECT_NE(log.find("Queuing email <" + busy + "> for retry"), std::string::npos);
  EXPECT_NE(log.find("Email <" + rejected + "> Delivery Failed"), std::string::npos);
  // Python's email reads each report as a delivery report
  for (int n = 1; n <= peer_.MessageCount(); ++n) {
    if (!IsReport(n)) continue;
    const std::string path = peer_.folder() + "/" + std::to_string(n) + ".eml";
    FILE* pipe =
        ::popen(("/usr/bin/python3 -c 'import email,sys; m=email.message_from_binary_file(open(sys.argv[1],"
                 "\"rb\")); print(m.get_content_type(), m.get_param(\"report-type\"))' " +
                 path)
                    .c_str(),
                "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    EXPECT_STREQ(line, "multipart/report delivery-status\n");
    // without a primary domain the report's id takes the own host name
    const std::string bytes = peer_.Bytes(n);
    const size_t id = bytes.find("Message-ID: <");
    ASSERT_NE(id, std::string::npos);
    const std::string value = bytes.substr(id, bytes.find('>', id) - id);
    EXPECT_EQ(value.find(' ', 12), std::string::npos) << value;
    EXPECT_NE(value.find("@relay.test"), std::string::npos) << value;
  }
}

// Records each sync of one folder: when it ended and which files the folder
// held then.
class FolderSyncRecorder : public platform::EnvWrapper {
 public:
  struct Record {
    double at = 0;  // CLOCK_MONOTONIC seconds
    std::set<std::string> names;
  };
  explicit FolderSyncRecorder(std::string folder)
      : EnvWrapper(platform::Env::Current()), folder_(std::move(folder)) {
    previous_ = platform::Env::SetCurrent(this);
  }
  ~FolderSyncRecorder() override { platform::Env::SetCurrent(previous_); }

  int Open(const char* path, int flags, uint32_t mode) override {
    const int fd = EnvWrapper::Open(path, flags, mode);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd >= 0 && path == folder_)
      folderFds_.insert(fd);
    else if (fd >= 0)
      folderFds_.erase(fd);
    return fd;
  }
  int Sync(int fd) override {
    const int rc = EnvWrapper::Sync(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (rc != 0 || folderFds_.count(fd) == 0) return rc;
    Record entry;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    entry.at = double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec))
      entry.names.insert(e.path().filename().string());
    syncs_.push_back(entry);
    return rc;
  }
  std::vector<Record> Syncs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
  }

 private:
  std::string folder_;
  platform::Env* previous_ = nullptr;
  std::mutex mutex_;
  std::set<int> folderFds_;    // guarded by mutex_
  std::vector<Record> syncs_;  // guarded by mutex_
};

// A value of aiosmtpd's envelope record.
double EnvelopeNumber(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\": ");
  return at == std::string::npos ? -1 : std::atof(json.c_str() + at + name.size() + 4);
}

std::string HeaderValue(const std::string& text, const std::string& name) {
  size_t at = text.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return text.substr(at, text.find_first_of("\r\n", at) - at);
}

TEST_F(RelayFixture, PickUpsShareOneFolderSyncMadeBeforeTheServerTakesTheirText) {
  ASSERT_EQ(Configure("Connections=0\r\n"), 1);
  for (int i = 0; i < 5; ++i)
    Drop("Batch " + std::to_string(i), "sender@example.com", "reader@example.org", true);
  testing::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  auto syncs = [&] { return env.Count(testing::FaultEnv::kSync); };
  std::vector<std::unique_ptr<CSmtpMessage>> taken;
  for (int i = 0; i < 4; ++i) {
    taken.push_back(relay_->TakeNextMessage());
    ASSERT_NE(taken.back(), nullptr);
  }
  EXPECT_EQ(FileCount(dir_ / "emailout"), 4u);
  // four moves from the queue folder into the out folder, no sync yet
  EXPECT_EQ(syncs(), 0);
  relay_->BeforeEndOfData(taken[2].get());
  // the out and the queue folder, once each, for all four
  EXPECT_EQ(syncs(), 2);
  for (const auto& message : taken) relay_->BeforeEndOfData(message.get());
  EXPECT_EQ(syncs(), 2);
  // a later move is synced again before its own end
  taken.push_back(relay_->TakeNextMessage());
  ASSERT_NE(taken.back(), nullptr);
  relay_->BeforeEndOfData(taken[1].get());
  EXPECT_EQ(syncs(), 2);
  relay_->BeforeEndOfData(taken.back().get());
  EXPECT_EQ(syncs(), 4);
  EXPECT_EQ(relay_->FolderSyncCount(), 4u);
}

TEST_F(RelayFlowTest, EveryMessageLiesInASyncedOutFolderBeforeTheServerTakesIt) {
  ASSERT_TRUE(StartPeer());
  ASSERT_EQ(Configure(Routes()), 1);
  constexpr int kMessages = 40;
  std::map<std::string, std::string> outName;  // subject -> its file in the out folder
  for (int i = 0; i < kMessages; ++i) {
    const std::string subject = "Synced " + std::to_string(i);
    const std::string uid =
        Drop(subject, "sender@example.com", "reader" + std::to_string(i) + "@example.org", true);
    outName[subject] = fs::path(out_.Items().BuildItemPathFromName(uid.c_str(), false)).filename().string();
  }
  auto owned = std::make_unique<FolderSyncRecorder>(dir_ / "emailout");
  FolderSyncRecorder& recorder = *owned;
  env_ = std::move(owned);
  ASSERT_TRUE(RunUntilIdle(120));
  ASSERT_EQ(peer_.MessageCount(), kMessages);
  const std::vector<FolderSyncRecorder::Record> syncs = recorder.Syncs();
  for (int n = 1; n <= kMessages; ++n) {
    const std::string subject = HeaderValue(peer_.Bytes(n), "Subject");
    ASSERT_EQ(outName.count(subject), 1u) << subject;
    const double received = EnvelopeNumber(peer_.Envelope(n), "received");
    ASSERT_GT(received, 0);
    bool synced = false;
    for (const auto& sync : syncs)
      synced = synced || (sync.at < received && sync.names.count(outName[subject]) > 0);
    EXPECT_TRUE(synced) << subject << " reached the server before a sync of the out folder that held it";
  }
  // the first pass gives all four sessions a message: one sync covers them
  EXPECT_LT(syncs.size(), size_t(kMessages));
}

TEST_F(RelayFlowTest, DeliveredMessagesAreRemovedWhenSentStoringIsOff) {
  ASSERT_TRUE(StartPeer());
  CStatistics statistics;
  relay_->statistics = &statistics;
  relay_->RegisterStatistics();
  ASSERT_NE(relay_->emailSentKBytes, nullptr);
  ASSERT_EQ(Configure(Routes()), 1);
  // messages made in code have no raw size: the bytes sent in DATA count
  std::string body;
  while (body.size() < 10 * 1024) body += std::string(78, 'x') + "\r\n";
  for (int i = 0; i < 3; ++i) Drop("Page", "sender@example.com", "reader@example.org", false, body);
  ASSERT_TRUE(RunUntilIdle(60));
  EXPECT_EQ(peer_.MessageCount(), 3);
  EXPECT_EQ(relay_->emailSent->GetValue(), 3);
  EXPECT_GE(relay_->emailSentKBytes->GetValue(), 30);
  EXPECT_LE(relay_->emailSentKBytes->GetValue(), 33);
  for (const char* folder : {"emailqueue", "emailout", "emailretry", "emailerror", "emailsent"})
    EXPECT_EQ(FileCount(dir_ / folder), 0u) << folder;
}

TEST_F(RelayFlowTest, AFullErrorStoreKeepsTheMessageInTheOutStoreUntilThereIsRoom) {
  ASSERT_TRUE(StartPeer());
  ASSERT_EQ(Configure(Routes() + "RetryPeriod=1\r\n"), 1);
  error_.Items().maxItems = 0;
  std::string uid = Drop("Rejected", "sender@example.com", "reject@example.org");
  testing::ConnectionPump pump({relay_.get()}, 20, 1);
  ASSERT_TRUE(pump.Until(
      [&] { return LogText().find("The email is kept in the Out store") != std::string::npos; }, 30));
  EXPECT_NE(LogText().find("The Error store is too full (0 of 0 allowed)"), std::string::npos);
  EXPECT_EQ(UidsIn(out_).count(uid), 1u);
  EXPECT_EQ(FileCount(dir_ / "emailerror"), 0u);
  ASSERT_TRUE(pump.Until([&] { return ReportCount() == 1 && !SessionsBusy(); }, 30));
  EXPECT_EQ(UidsIn(out_), std::set<std::string>{uid});
  // room again: the next scan files it, without a second report
  error_.Items().maxItems = -1;
  SetClock(g_now + relay_->retryPeriod);
  ASSERT_TRUE(pump.Until([&] { return FileCount(dir_ / "emailerror") == 1; }, 30));
  EXPECT_EQ(FileCount(dir_ / "emailout"), 0u);
  EXPECT_EQ(UidsIn(error_), std::set<std::string>{uid});
  for (int i = 0; i < 50; ++i) pump.Pass();
  EXPECT_EQ(ReportCount(), 1);
}

TEST_F(RelayFlowTest, AFullRetryStoreKeepsTheMessageInTheOutStoreUntilThereIsRoom) {
  ASSERT_TRUE(StartPeer());
  ASSERT_EQ(Configure(Routes() + "RetryPeriod=1\r\n"), 1);
  retry_.Items().maxItems = 0;
  std::string uid = Drop("Busy", "sender@example.com", "busy@example.org");
  testing::ConnectionPump pump({relay_.get()}, 20, 1);
  ASSERT_TRUE(pump.Until(
      [&] { return LogText().find("The email is kept in the Out store") != std::string::npos; }, 30));
  EXPECT_NE(LogText().find("The Retry store is too full (0 of 0 allowed)"), std::string::npos);
  EXPECT_EQ(FileCount(dir_ / "emailout"), 1u);
  retry_.Items().maxItems = -1;
  SetClock(g_now + relay_->retryPeriod + 1);
  RunWithRetries(10);
  EXPECT_EQ(UidsIn(error_), std::set<std::string>{uid});
  for (const char* folder : {"emailqueue", "emailout", "emailretry", "emailsent"})
    EXPECT_EQ(FileCount(dir_ / folder), 0u) << folder;
}

// A message whose spool file can no longer be rewritten with what its
// delivery adds: its metadata block just under the writer's limit (no
// retry fits), or an error text from an earlier failure just under the
// limit of one value (no further failure line fits). Whatever the answer,
// it fails or is filed once, with one report and a log line that names
// the limit, and no later scan takes it up again.
TEST_F(RelayFlowTest, AMessageAtTheSpoolLimitFailsOnceWithOneReport) {
  ASSERT_TRUE(StartPeer());
  ASSERT_EQ(Configure(Routes() + "RetryPeriod=1\r\nMaxRetry=3\r\n"), 1);
  // The block this far under the limit: the writer measures a few bytes on
  // the safe side; a retry's two elements (50 bytes) pass it.
  constexpr int64_t kUnder = 36;
  auto drop = [&](const std::string& recipient, bool fullBlock) {
    CItemStore scratch("Scratch", (dir_ / "scratch").c_str(), 1);
    std::vector<size_t> sizes(fullBlock ? 65 : 0, 1);
    std::string uid;
    std::string path;
    // A new message per try: its uid and message id end in one to eight
    // random digits, so the block is brought to its place in a few tries.
    // In lines, as a report quotes it, filled to just under the limit.
    std::string earlierError = "Error: delivery failed";
    const size_t wanted = size_t(SpoolLimits::kMaxValueBytes) - 8;
    while (earlierError.size() < wanted) {
      const std::string line = "\r\n  \treader@example.org - Failed (comms): 450 4.2.0 try again later";
      earlierError += line.substr(0, std::min(line.size(), wanted - earlierError.size()));
    }
    auto build = [&] {
      CQueuedEmail message;
      EXPECT_EQ(message.CreateInStore(&scratch, "example.com", 0), 0);
      message.SetSubject("At the limit");
      message.SetFrom("sender@example.com");
      message.SetSender("sender@example.com");
      message.AddRecipient(recipient.c_str());
      CStrBuf body("Hello.\r\n");
      message.SetBody(kMimePlainText, kMime8bit, body);
      for (size_t i = 0; i < sizes.size(); ++i)
        message.SetMeta(("b" + std::to_string(i)).c_str(), std::string(sizes[i], 'v').c_str());
      if (!fullBlock) message.SetMeta("error", earlierError.c_str());
      EXPECT_EQ(message.Save(), 0);
      uid = message.GetUidText();
      path = scratch.BuildItemPathFromName(uid.c_str(), false);
      return int64_t(fs::file_size(path)) - SpoolLimits::kHeaderBytes;
    };
    if (fullBlock) {
      const int64_t target = SpoolLimits::kMaxBlockBytes - kUnder;
      int64_t room = target - build();
      fs::remove(path);
      for (size_t& size : sizes) {
        const int64_t more = std::min<int64_t>(room, SpoolLimits::kMaxValueBytes - 1024);
        size += size_t(more);
        room -= more;
      }
      EXPECT_EQ(room, 0);
      int64_t block = 0;
      for (int attempt = 0; attempt < 20; ++attempt) {
        block = build();
        if (block >= target - 8 && block <= target + 8) break;
        fs::remove(path);
        sizes.back() = size_t(int64_t(sizes.back()) + target - block);
      }
      EXPECT_GE(block, target - 8);
      EXPECT_LE(block, target + 8);
    } else {
      build();
    }
    EXPECT_EQ(
        std::rename(path.c_str(), (dir_ / ("emailqueue/" + fs::path(path).filename().string())).c_str()), 0);
    return uid;
  };
  struct Case {
    const char* recipient;
    bool fullBlock;
  } cases[] = {{"busy@example.org", true}, {"reject@example.org", false}};
  // 450 for ever (a retry to record), and 550 (a failure to record).
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.recipient) + (c.fullBlock ? " full block" : " full error text"));
    const int reports = ReportCount();
    const std::string uid = drop(c.recipient, c.fullBlock);
    // Messages of 64 MiB: minutes on a loaded machine.
    RunWithRetries(6, 300);
    EXPECT_TRUE(fs::exists(error_.Items().BuildItemPathFromName(uid.c_str(), false)));
    for (const char* folder : {"emailqueue", "emailout", "emailretry"})
      EXPECT_EQ(FileCount(dir_ / folder), 0u) << folder;
    // Later scans find nothing to take up again.
    for (int round = 0; round < 3; ++round) {
      SetClock(g_now + relay_->retryPeriod + 1);
      ASSERT_TRUE(RunUntilIdle(60));
    }
    EXPECT_EQ(ReportCount() - reports, 1);
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("size limits (a metadata block of " + std::to_string(SpoolLimits::kMaxBlockBytes)),
            std::string::npos);
  EXPECT_EQ(log.find("Check your disk space"), std::string::npos);
  EXPECT_EQ(FileCount(dir_ / "emailerror"), 2u);
}

TEST_F(RelayFlowTest, AMessageTheRetryStoreRefusesIsTriedOnlyWhenDue) {
  ASSERT_TRUE(StartPeer());
  ASSERT_EQ(Configure(Routes() + "RetryPeriod=60\r\nMaxRetry=3\r\n"), 1);
  ASSERT_EQ(relay_->retryPeriod, 3600);
  retry_.Items().maxItems = 0;
  const int64_t start = g_now;
  std::string uid = Drop("Busy", "sender@example.com", "busy@example.org");
  const std::string attempt = "Queuing email <" + uid + "> for retry";
  auto attempts = [&] {
    std::string log = LogText();
    int n = 0;
    for (size_t at = log.find(attempt); at != std::string::npos; at = log.find(attempt, at + 1)) ++n;
    return n;
  };
  testing::ConnectionPump pump({relay_.get()}, 20, 1);
  // Every quarter period the scans run; an attempt comes only once a whole
  // period has passed since the last one.
  std::vector<int64_t> times;
  for (int64_t at = 0; at <= 4 * 3600 + 900 && UidsIn(error_).empty(); at += 901) {
    SetClock(start + at);
    const int before = attempts();
    const bool due = times.empty() || at - times.back() > 3600;
    if (due) {
      ASSERT_TRUE(pump.Until([&] { return attempts() > before || !UidsIn(error_).empty(); }, 30)) << at;
      if (attempts() > before || !UidsIn(error_).empty()) times.push_back(at);
    } else {
      for (int i = 0; i < 100; ++i) pump.Pass();
      EXPECT_EQ(attempts(), before) << "tried early at " << at;
      EXPECT_EQ(UidsIn(out_).count(uid), 1u) << at;
    }
    ASSERT_TRUE(pump.Until([&] { return !SessionsBusy(); }, 30));
  }
  // tried at 0, 3604, 7208 and 10812; failed at the fourth, its period over
  EXPECT_EQ(times, (std::vector<int64_t>{0, 3604, 7208, 10812}));
  EXPECT_EQ(UidsIn(error_), std::set<std::string>{uid});
  EXPECT_EQ(ReportCount(), 1);
}

// The queue's count against its files over random sequences of the ways a
// message enters and leaves: added, taken for delivery, failed (its report
// queued), delivered, forwarded from the error store, removed, and plain
// messages (.eml) dropped into the folder, counted once the queue has
// listed them.
TEST_F(RelayFixture, QueueCountFollowsItsFilesOverRandomSequences) {
  // Every file the store counts: spool files and the plain messages it
  // imports.
  auto filesIn = [](const std::string& folder) {
    size_t files = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) files += e.is_regular_file() ? 1 : 0;
    return files;
  };
  int dropped = 0;
  ASSERT_EQ(Configure("Connections=0\r\n[Administrator]\r\nEmailAddressList=admin@example.com\r\n"), 1);
  CEmailStore scratch("Scratch store", 0);
  ASSERT_EQ(scratch.Setup("Scratch store", (dir_ / "scratch").c_str(), 0), 0);
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::unique_ptr<CSmtpMessage>> taken;
    std::string trail;
    for (int step = 0; step < 40; ++step) {
      const int op = int(random() % 7);
      trail += char('0' + op);
      if (op == 0) {
        CQueuedEmail message;
        ASSERT_EQ(message.CreateInStore(&scratch.Items(), "example.com", 0), 0);
        message.SetSubject("Page");
        message.SetFrom("sender@example.com");
        message.SetSender("sender@example.com");
        message.AddRecipient("reader@example.org");
        CStrBuf body("Hello.\r\n");
        message.SetBody(kMimePlainText, kMime8bit, body);
        ASSERT_EQ(message.Save(), 0);
        ASSERT_EQ(scratch.MoveEmail(&message, &queue_, 0), 0);
      } else if (op == 1) {
        std::unique_ptr<CSmtpMessage> next = relay_->TakeNextMessage();
        if (next != nullptr) taken.push_back(std::move(next));
      } else if ((op == 2 || op == 3) && !taken.empty()) {
        const size_t pick = random() % taken.size();
        if (op == 2)
          relay_->DeliveryFailed(taken[pick].get(), nullptr);
        else
          relay_->OnSent(taken[pick].get());
        taken.erase(taken.begin() + std::ptrdiff_t(pick));
      } else if (op == 4) {
        std::set<std::string> failed = UidsIn(error_);
        if (failed.empty()) continue;
        auto forward = MakeRequest("/command?address=fwd@example.com", *failed.begin() + "\n");
        CSendBuffer reply(256);
        EXPECT_EQ(relay_->HandleCommand("EMAILSTOREERRORFWD", 0, forward->get(), &reply), 0);
      } else if (op == 5) {
        std::unique_ptr<CQueuedEmail> first(queue_.FirstQueued());
        if (first != nullptr) {
          ASSERT_EQ(queue_.RemoveEmail(first.get()), 0);
        }
      } else if (op == 6) {
        // Dropped in from outside, then listed as the sender's scan does.
        const int count = 1 + int(random() % 3);
        for (int i = 0; i < count; ++i) {
          const std::string name = "dropped" + std::to_string(++dropped);
          WriteText(dir_ / ("emailqueue/" + name + ".tmp"),
                    "From: sender@example.com\r\nTo: reader@example.org\r\nSubject: Dropped\r\n\r\nHi.\r\n");
          ASSERT_EQ(std::rename((dir_ / ("emailqueue/" + name + ".tmp")).c_str(),
                                (dir_ / ("emailqueue/" + name + ".eml")).c_str()),
                    0);
        }
        for (std::unique_ptr<CQueuedEmail> m(queue_.FirstQueued()); m != nullptr;
             m.reset(queue_.NextQueued())) {
        }
      }
      ASSERT_EQ(long(queue_.Items().itemCount), long(filesIn(dir_ / "emailqueue"))) << trail;
    }
    for (auto& message : taken) relay_->OnSent(message.get());
    for (std::unique_ptr<CQueuedEmail> m(queue_.FirstQueued()); m != nullptr; m.reset(queue_.FirstQueued()))
      ASSERT_EQ(queue_.RemoveEmail(m.get()), 0);
    EXPECT_EQ(queue_.Items().itemCount, 0) << trail;
    EXPECT_EQ(filesIn(dir_ / "emailqueue"), 0u) << trail;
  }
}

TEST_F(RelayFixture, MessagesLeftInTheOutStoreAreFiledAtTheFirstPickUp) {
  ASSERT_EQ(Configure("Connections=0\r\n"), 1);
  // one whose failure was already reported, one caught in flight
  std::string reported = Drop("Reported", "sender@example.com", "a@example.org", true);
  std::string inFlight = Drop("In flight", "sender@example.com", "b@example.org", true);
  for (const std::string& uid : {reported, inFlight}) {
    std::unique_ptr<CQueuedEmail> m(queue_.LoadEmail(uid.c_str()));
    ASSERT_NE(m, nullptr);
    if (uid == reported) m->SetMeta("error", "Error: delivery failed");
    ASSERT_EQ(queue_.MoveEmail(m.get(), &out_, 0), 0);
  }
  std::unique_ptr<CSmtpMessage> next = relay_->TakeNextMessage();
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next->Email().GetUidText(), inFlight.c_str());
  EXPECT_EQ(UidsIn(error_), std::set<std::string>{reported});
  // the one taken is in the out store again, held by its caller
  EXPECT_EQ(UidsIn(out_), std::set<std::string>{inFlight});
  EXPECT_EQ(FileCount(dir_ / "emailqueue"), 0u);
}

TEST_F(RelayFixture, HopLimitAndRetryScan) {
  ASSERT_EQ(Configure("Connections=0\r\nMaxHops=2\r\nRetryPeriod=60\r\n"), 1);
  EXPECT_EQ(relay_->retryPeriod, 3600);
  // two Received lines: over the limit, into the error store
  CItemStore scratch("Scratch", (dir_ / "scratch").c_str(), 1);
  {
    std::string raw =
        "Received: from a by b; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
        "Received: from b by c; Mon, 1 Jan 2024 00:00:01 +0000\r\n"
        "From: x@example.com\r\nSubject: Loop\r\n\r\nbody\r\n";
    WriteText(dir_ / "emailqueue/loop.eml", raw);
  }
  EXPECT_EQ(relay_->TakeNextMessage(), nullptr);
  EXPECT_EQ(FileCount(dir_ / "emailerror"), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "emailqueue/loop.eml"));
  EXPECT_NE(
      LogText().find("has more than 2 hops during delivery. Suspected looping. Email put into Error store."),
      std::string::npos);

  // the retry store: never tried goes back at once, a recent retry waits
  std::string fresh = Drop("Fresh", "s@example.com", "r@example.org", true);
  std::string waiting = Drop("Waiting", "s@example.com", "r@example.org", true);
  for (const std::string& uid : {fresh, waiting}) {
    std::unique_ptr<CQueuedEmail> m(queue_.LoadEmail(uid.c_str()));
    ASSERT_NE(m, nullptr);
    if (uid == waiting) {
      m->lastRetry = g_now;
      m->retryCount = 1;
      m->SetModified(1);
    }
    ASSERT_EQ(queue_.MoveEmail(m.get(), &retry_, 0), 0);
  }
  SetClock(g_now + 901);
  std::unique_ptr<CSmtpMessage> next = relay_->TakeNextMessage();
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next->Email().GetUidText(), fresh.c_str());
  EXPECT_EQ(UidsIn(retry_), std::set<std::string>{waiting});
  // done with it: no session holds it, so the next scan would requeue it
  ASSERT_EQ(out_.RemoveEmail(&next->Email()), 0);
  next.reset();
  // within a quarter period no scan; after the period it is due
  SetClock(g_now + 600);
  EXPECT_EQ(relay_->TakeNextMessage(), nullptr);
  EXPECT_EQ(UidsIn(retry_), std::set<std::string>{waiting});
  SetClock(g_now + 3000);
  next = relay_->TakeNextMessage();
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next->Email().GetUidText(), waiting.c_str());
}

TEST_F(RelayFixture, ALoopingMessageTheErrorStoreRefusesIsHeldOnce) {
  ASSERT_EQ(Configure("Connections=0\r\nMaxHops=2\r\nRetryPeriod=60\r\n"), 1);
  error_.Items().maxItems = 0;
  WriteText(dir_ / "emailqueue/loop.eml",
            "Received: from a by b; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
            "Received: from b by c; Mon, 1 Jan 2024 00:00:01 +0000\r\n"
            "From: x@example.com\r\nSubject: Loop\r\n\r\nbody\r\n");
  auto count = [&](const std::string& text) {
    std::string log = LogText();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string refused = "could not be moved into the Error store (the store has no room)";
  for (int i = 0; i < 50; ++i) EXPECT_EQ(relay_->TakeNextMessage(), nullptr);
  EXPECT_EQ(count(refused), 1);
  EXPECT_EQ(count("Email put into Error store."), 0);
  // imported once: it waits in the queue under one uid
  std::set<std::string> held = UidsIn(queue_);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "emailqueue/loop.eml"));
  EXPECT_EQ(FileCount(dir_ / "emailqueue"), 1u);
  // tried again at the scans' pace
  SetClock(g_now + relay_->retryPeriod / 4 + 1);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(relay_->TakeNextMessage(), nullptr);
  EXPECT_EQ(count(refused), 2);
  EXPECT_EQ(UidsIn(queue_), held);
  // room: filed once, with its reason
  error_.Items().maxItems = -1;
  SetClock(g_now + relay_->retryPeriod / 4 + 1);
  EXPECT_EQ(relay_->TakeNextMessage(), nullptr);
  EXPECT_EQ(UidsIn(error_), held);
  EXPECT_EQ(FileCount(dir_ / "emailqueue"), 0u);
  EXPECT_EQ(count("Email put into Error store."), 1);
  std::unique_ptr<CQueuedEmail> filed(error_.LoadEmail(held.begin()->c_str()));
  ASSERT_NE(filed, nullptr);
  EXPECT_NE(std::string(filed->GetMeta("error")).find("Suspected looping"), std::string::npos);
}

// Counts the listings of folders whose path holds a word.
class ListingCounter : public platform::EnvWrapper {
 public:
  explicit ListingCounter(const char* word) : EnvWrapper(platform::Env::Current()), word_(word) {
    previous_ = platform::Env::SetCurrent(this);
  }
  ~ListingCounter() override { platform::Env::SetCurrent(previous_); }
  int ListFolder(const char* path, std::vector<platform::FolderEntry>* out) override {
    if (std::string(path).find(word_) != std::string::npos) ++listings;
    return target()->ListFolder(path, out);
  }
  int listings = 0;

 private:
  std::string word_;
  platform::Env* previous_ = nullptr;
};

// Every idle session asks for work on every pass; an empty queue folder is
// listed once, and again when a message arrives through the store.
TEST_F(RelayFixture, EmptyQueueIsListedOnceUntilSomethingArrives) {
  ASSERT_EQ(Configure("Connections=0\r\n"), 1);
  ASSERT_EQ(relay_->TakeNextMessage(), nullptr);  // the first pick-up's recovery and scans
  ListingCounter counter("emailqueue");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(relay_->TakeNextMessage(), nullptr);
  EXPECT_LE(counter.listings, 1);
  std::string uid = Drop("Arrived", "s@example.com", "r@example.org", true);
  std::unique_ptr<CQueuedEmail> m(queue_.LoadEmail(uid.c_str()));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(queue_.MoveEmail(m.get(), &retry_, 0), 0);
  ASSERT_EQ(retry_.MoveEmail(m.get(), &queue_, 0), 0);
  std::unique_ptr<CSmtpMessage> next = relay_->TakeNextMessage();
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next->Email().GetUidText(), uid.c_str());
}

// A file dropped into the empty queue folder from outside ends the wait of
// the pass at once, where the folder would be listed only on its interval.
TEST_F(RelayFixture, AFileDroppedIntoTheEmptyQueueEndsTheWait) {
  ASSERT_EQ(Configure("Connections=1\r\n"), 1);
  ASSERT_EQ(relay_->TakeNextMessage(), nullptr);
  ASSERT_EQ(relay_->TakeNextMessage(), nullptr);
  CSelectSet set;
  relay_->PrepareSelect(set);
  // the idle session has no socket: the set holds the queue folder's watch
  ASSERT_EQ(set.Count(), 1);
  EXPECT_FALSE(set.WaitAny(0));
  const std::string uid = Drop("Dropped", "s@example.com", "r@example.org", true);
  EXPECT_TRUE(set.WaitAny(10000));
  std::unique_ptr<CSmtpMessage> next = relay_->TakeNextMessage();
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next->Email().GetUidText(), uid.c_str());
}

// Through the pump: an idle session offered work after a wait that found
// the empty queue's watch quiet takes nothing, and a file dropped after that
// wait is taken on the next pass, whose wait ends at once for it.
TEST_F(RelayFixture, AnIdleSessionTakesADroppedFileOnThePassThatSeesIt) {
  ASSERT_EQ(Configure("Connections=1\r\n"), 1);
  CSelectSet set;
  for (int pass = 0; pass < 3; ++pass) {
    set.Clear();
    relay_->PrepareSelect(set);
    set.Select(0);
    EXPECT_FALSE(relay_->Poll(&set));
  }
  ASSERT_EQ(relay_->ConnectionCount(), 1);
  EXPECT_EQ(relay_->ConnectionAt(0)->IsActive(), 0);
  set.Clear();
  relay_->PrepareSelect(set);
  EXPECT_FALSE(set.WaitAny(0));
  const std::string uid = Drop("Dropped", "s@example.com", "r@example.org", true);
  // The folder's listing interval may run out meanwhile on a slow machine:
  // then this pass lists the folder and takes the file already.
  relay_->Poll(&set);
  if (relay_->ConnectionAt(0)->IsActive() == 0) {
    set.Clear();
    relay_->PrepareSelect(set);
    EXPECT_TRUE(set.WaitAny(10000));
    relay_->Poll(&set);
  }
  CConnection* session = relay_->ConnectionAt(0);
  ASSERT_EQ(session->IsActive(), 1);
  CSmtpMessage* taken = static_cast<CSmtpSession*>(session)->GetMessage();
  ASSERT_NE(taken, nullptr);
  EXPECT_STREQ(taken->Email().GetUidText(), uid.c_str());
}

// A message handed out may have more behind it whose watch events were read
// with its own: a pass with an idle session then lists again without
// waiting, as when every session ends its message in the same pass. Once a
// listing finds the queue empty, the wait is the watch's again.
TEST_F(RelayFixture, AnIdleSessionLooksAgainAtOnceAfterAMessageWasTaken) {
  ASSERT_EQ(Configure("Connections=1\r\n"), 1);
  ASSERT_EQ(relay_->TakeNextMessage(), nullptr);
  Drop("First", "s@example.com", "r@example.org", true);
  Drop("Second", "s@example.com", "r@example.org", true);
  std::unique_ptr<CSmtpMessage> first = relay_->TakeNextMessage();
  ASSERT_NE(first, nullptr);
  CSelectSet set;
  relay_->PrepareSelect(set);
  EXPECT_EQ(set.WaitLimit(), 0);
  std::unique_ptr<CSmtpMessage> second = relay_->TakeNextMessage();
  ASSERT_NE(second, nullptr);
  EXPECT_STRNE(second->Email().GetUidText(), first->Email().GetUidText());
  EXPECT_EQ(relay_->TakeNextMessage(), nullptr);
  set.Clear();
  relay_->PrepareSelect(set);
  EXPECT_NE(set.WaitLimit(), 0);
  EXPECT_EQ(set.Count(), 1);  // the queue folder's watch
}

TEST_F(RelayFixture, HeloLinesFromTheSettings) {
  struct Case {
    const char* name;
    std::string settings;
    const char* ownHost;
    const char* remote;
    const char* local;
  } cases[] = {
      {"defaults greet with the own name", "", "relay.test", "HELO relay.test", "HELO relayhost"},
      {"empty line, own name", "HeloLine=\r\n", "relay.test", "HELO relay.test", "HELO relayhost"},
      {"own name is an address", "HeloLine=\r\n", "192.0.2.7", "HELO [192.0.2.7]", "HELO relayhost"},
      {"default line without an own name", "HeloDomain=example.net\r\n", "", "HELO relayhost.example.net",
       "HELO relayhost"},
      {"no own name, domain or HELO domain: the full name", "", "", "HELO relayhost.lan.test",
       "HELO relayhost"},
      {"domain only gets the verb",
       "HeloLine=<domain>\r\n[SMTPServer]\r\nDomains=example.com\r\n"
       "DomainPrimary=example.com\r\n",
       "relay.test", "HELO example.com", "HELO relayhost"},
      {"local line loses its dot", "HeloLineLocal=HELO <host>.\r\n", "relay.test", "HELO relay.test",
       "HELO relayhost"},
      {"local line with a domain", "HeloLineLocal=EHLO <host>.<domain>\r\nHeloDomain=example.net\r\n",
       "relay.test", "HELO relay.test", "EHLO relayhost.example.net"},
      {"LOGIN at the mail server", "AuthType=LOGIN\r\n", "relay.test", "HELO relay.test", "EHLO relayhost"},
      {"LOGIN at a smart host", "UseSmartHost=Yes\r\nSmartHost=smart.example.net\r\nSmartAuthType=LOGIN\r\n",
       "relay.test", "EHLO relay.test", "HELO relayhost"},
      {"LOGIN without a smart host", "UseSmartHost=Yes\r\nSmartHost=...\r\nSmartAuthType=LOGIN\r\n",
       "relay.test", "HELO relay.test", "HELO relayhost"},
      {"a line of its own", "HeloLine=mail.example.org\r\n", "relay.test", "HELO mail.example.org",
       "HELO relayhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->ownHostName.Set(c.ownHost);
    std::string settings = c.settings;
    // sections named by the case come after the relay's own
    ASSERT_EQ(Configure("Connections=0\r\n" + settings), 1);
    EXPECT_STREQ(CSmtpSender::RemoteHelo().c_str(), c.remote);
    EXPECT_STREQ(CSmtpSender::LocalHelo().c_str(), c.local);
  }
}

TEST_F(RelayFixture, SettingsReadOnce) {
  // minutes are multiplied once, whatever the number of configurations
  ASSERT_EQ(Configure("Connections=0\r\nRetryPeriod=30\r\n"), 1);
  ASSERT_EQ(Configure("Connections=0\r\nRetryPeriod=30\r\n"), 1);
  EXPECT_EQ(relay_->retryPeriod, 1800);
  // the shipped default is 60 minutes
  ASSERT_EQ(Configure("Connections=0\r\n"), 1);
  EXPECT_EQ(relay_->retryPeriod, 3600);
  EXPECT_EQ(relay_->mailServerHost.IsEmpty(), true);
  ASSERT_EQ(Configure("Connections=0\r\nHost=server_notconfigured\r\n"), 1);
  EXPECT_TRUE(relay_->mailServerHost.IsEmpty());
  ASSERT_EQ(Configure("Connections=0\r\nHost=mail.example.com\r\nPort=2525\r\n"), 1);
  EXPECT_STREQ(relay_->mailServerHost.c_str(), "mail.example.com");
  EXPECT_EQ(relay_->mailServerPort, 2525);
  ASSERT_EQ(Configure("Connections=0\r\n[Administrator]\r\nEmailAddressList=a@example.com, "
                      "b@example.com,c@example.com\r\n"),
            1);
  ASSERT_NE(relay_->administrators, nullptr);
  ASSERT_EQ(relay_->administrators->count, 3);
  EXPECT_STREQ(relay_->administrators->GetAt(1), "b@example.com");
  EXPECT_STREQ(relay_->administrators->GetAt(2), "c@example.com");
}

TEST_F(RelayFixture, DomainRoutes) {
  ASSERT_EQ(Configure("Connections=0\r\nDomainRoutes=a.example:mx.a.example:2525, b.example:mx.b.example,"
                      "noroute.example,c.example:10.0.0.1\r\n"),
            1);
  EXPECT_STREQ(relay_->FindDomainRoute("a.example"), "mx.a.example:2525");
  EXPECT_STREQ(relay_->FindDomainRoute("B.EXAMPLE"), "mx.b.example");
  EXPECT_STREQ(relay_->FindDomainRoute("c.example"), "10.0.0.1");
  EXPECT_EQ(relay_->FindDomainRoute("noroute.example"), nullptr);
  // rebuilt at each configuration
  ASSERT_EQ(Configure("Connections=0\r\n"), 1);
  EXPECT_EQ(relay_->FindDomainRoute("a.example"), nullptr);
}

TEST_F(RelayFixture, AQueueFolderOthersMayWriteIsRefused) {
  ASSERT_EQ(::chmod((dir_ / "emailqueue").c_str(), 0777), 0);
  ASSERT_EQ(Configure("Connections=2\r\n"), 1);
  EXPECT_TRUE(relay_->QueueRefused());
  EXPECT_EQ(relay_->wantedCount, 0);
  EXPECT_NE(LogText().find("can be written by other users, not starting multiplexer"), std::string::npos);
  ASSERT_EQ(::chmod((dir_ / "emailqueue").c_str(), 0700), 0);
  ASSERT_EQ(Configure("Connections=2\r\n"), 1);
  EXPECT_FALSE(relay_->QueueRefused());
  EXPECT_EQ(relay_->wantedCount, 2);
  // a missing folder is made, private
  fs::remove_all(dir_ / "emailqueue");
  queue_.Items().ClearCounts();
  ASSERT_EQ(Configure("Connections=2\r\n"), 1);
  EXPECT_FALSE(relay_->QueueRefused());
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "emailqueue").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(SenderRoute, ParsesItsFields) {
  struct Case {
    const char* line;
    bool parsed;
    const char* address;
    const char* host;
    int port;
    int authType;
    const char* user;
    const char* password;
  } cases[] = {
      {"a@example.com,mx.example.com", false, "", "", 0, 0, "", ""},
      {"a@example.com,mx.example.com,2525", true, "a@example.com", "mx.example.com", 2525, 0, "", ""},
      {"a@example.com\tmx.example.com\t25\tann\tsecret", true, "a@example.com", "mx.example.com", 25, 2,
       "ann", "secret"},
      {"a@example.com,mx.example.com,25,ann,secret,plain", true, "a@example.com", "mx.example.com", 25, 1,
       "ann", "secret"},
      {"a@example.com,mx.example.com,25,ann,secret,PLAIN", true, "a@example.com", "mx.example.com", 25, 1,
       "ann", "secret"},
      {"a@example.com,mx.example.com,25,ann,secret,cram", true, "a@example.com", "mx.example.com", 25, 2,
       "ann", "secret"},
      {"*@example.org,,\t,relay.example.org,587", true, "*@example.org", "relay.example.org", 587, 0, "", ""},
      {"", false, "", "", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::unique_ptr<CSenderRoute> route = CSenderRoute::Parse(c.line);
    ASSERT_EQ(route != nullptr, c.parsed);
    if (route == nullptr) continue;
    EXPECT_STREQ(route->Address(), c.address);
    EXPECT_STREQ(route->host.c_str(), c.host);
    EXPECT_EQ(route->port, c.port);
    EXPECT_EQ(route->authType, c.authType);
    EXPECT_STREQ(route->user.c_str(), c.user);
    EXPECT_STREQ(route->password.c_str(), c.password);
  }
}

TEST_F(RelayFixture, SenderRouteFileIsLoadedWhenNewer) {
  const std::string path = dir_ / "routes.txt";
  WriteText(path,
            "ann@example.com,mx.example.com,2525,ann,pa55word\r\n*@example.org,relay.example.org,25\r\nbad,"
            "line\r\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_EQ(Configure("Connections=0\r\nSenderRouteFile=" + path + "\r\n"), 1);
  CSenderRoute* route = relay_->FindSenderRoute("ANN@example.com");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->port, 2525);
  ASSERT_NE(relay_->FindSenderRoute("bob@example.org"), nullptr);
  EXPECT_EQ(relay_->FindSenderRoute("bad"), nullptr);
  std::string log = LogText();
  EXPECT_NE(log.find("can be read by other users"), std::string::npos);
  EXPECT_EQ(log.find("pa55word"), std::string::npos);
  // emptied without a newer time: the routes go
  const int64_t stamp = GetFileModifiedTime(path.c_str());
  WriteText(path, "");
  struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(Configure("Connections=0\r\nSenderRouteFile=" + path + "\r\n"), 1);
  EXPECT_EQ(relay_->FindSenderRoute("ann@example.com"), nullptr);
}

TEST_F(RelayFlowTest, CommandsForwardAndTest) {
  ASSERT_TRUE(StartPeer());
  ASSERT_EQ(Configure(Routes() + "[Administrator]\r\nEmailAddressList=admin@example.com\r\n"), 1);
  // a failed message in the error store
  std::string uid = Drop("Stored failure", "sender@example.com", "reject@example.org");
  testing::ConnectionPump pump({relay_.get()}, 20, 1);
  ASSERT_TRUE(pump.Until([&] { return FileCount(dir_ / "emailerror") == 1 && ReportCount() == 1; }, 30));
  const int before = peer_.MessageCount();

  auto request = MakeRequest;
  CSendBuffer reply(256);
  // a path through the id reads nothing outside the store
  auto hostile = request("/command?address=admin2@example.com", "../../etc/passwd\n../emailqueue/x\n");
  EXPECT_EQ(relay_->HandleCommand("EMAILSTOREERRORFWD", 0, hostile->get(), &reply), 0);
  EXPECT_EQ(FileCount(dir_ / "emailqueue"), 0u);
  // an address with a line break is refused
  auto broken = request("/command?address=a%40example.com%0D%0ABcc:b%40example.com", uid + "\n");
  EXPECT_EQ(relay_->HandleCommand("emailstoreerrorfwd", 0, broken->get(), &reply), 0);
  EXPECT_EQ(FileCount(dir_ / "emailqueue"), 0u);
  // too many ids
  std::string many;
  for (int i = 0; i < 1001; ++i) many += uid + "\n";
  auto tooMany = request("/command?address=fwd@example.com", many);
  EXPECT_EQ(relay_->HandleCommand("EMAILSTOREERRORFWD", 0, tooMany->get(), &reply), 0);
  EXPECT_EQ(FileCount(dir_ / "emailqueue"), 0u);
  // forwarded: a copy goes out, the original stays
  auto forward = request("/command?address=fwd@example.com", uid + "\n");
  EXPECT_EQ(relay_->HandleCommand("EMAILSTOREERRORFWD", 0, forward->get(), &reply), 0);
  ASSERT_TRUE(pump.Until([&] { return peer_.MessageCount() == before + 1 && !SessionsBusy(); }, 30));
  EXPECT_NE(peer_.Envelope(before + 1).find("fwd@example.com"), std::string::npos);
  EXPECT_NE(peer_.Bytes(before + 1).find("Subject: Fwd: Stored failure"), std::string::npos);
  EXPECT_NE(peer_.Bytes(before + 1).find("admin@example.com"), std::string::npos);
  EXPECT_EQ(UidsIn(error_), std::set<std::string>{uid});
  EXPECT_EQ(relay_->HandleCommand("NOSUCHCOMMAND", 0, forward->get(), &reply), 11);

  // the connection test against aiosmtpd
  const std::string answer =
      RunConnectionTest(*relay_, "/command?server=127.0.0.1&port=" + std::to_string(peer_.port()));
  EXPECT_EQ(answer.rfind("Test connection successful:\n220", 0), 0u) << answer;
  EXPECT_NE(LogText().find("Testing the connection to 127.0.0.1:" + std::to_string(peer_.port())),
            std::string::npos);
  // a server that never ends its line: at most 4 KiB are read
  TempDir rawDir;
  testing::PythonPeer raw({testing::kPeerScript, "raw", "hugeline", rawDir / "port", rawDir.path()});
  const int rawPort = testing::WaitForPortFile(rawDir / "port", 30);
  ASSERT_GT(rawPort, 0);
  const std::string huge =
      RunConnectionTest(*relay_, "/command?server=127.0.0.1&port=" + std::to_string(rawPort));
  EXPECT_EQ(huge.rfind("Test connection successful:\n222", 0), 0u) << huge.substr(0, 80);
  EXPECT_LE(huge.size(), std::string("Test connection successful:\n").size() + 4096);
  CSendBuffer missing(64);
  auto noPort = request("/command?server=127.0.0.1", "");
  EXPECT_EQ(relay_->HandleCommand("SMTPRELAYTESTCONNECTION", 0, noPort->get(), &missing), 0);
  EXPECT_STREQ(missing.c_str(), "Test connection failed: Internal Error\n");
}

// smtp-sink dumping every message it takes.
class SinkPeer {
 public:
  bool Start() {
    if (!fs::exists("/usr/sbin/smtp-sink")) return false;
    dump_ = dir_.path() + "/dump";
    fs::create_directory(dump_);
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(dump_, fs::perms(0777));
    port_ = testing::FreeLoopbackPort();
    sink_ = std::make_unique<testing::ProgramPeer>(
        std::vector<std::string>{"/usr/sbin/smtp-sink", "-u", "nobody", "-d", dump_ + "/m.",
                                 "127.0.0.1:" + std::to_string(port_), "64"});
    return sink_->Started() && testing::WaitForListener(port_, 20);
  }
  int port() const { return port_; }
  // How often each Message-ID arrived.
  std::map<std::string, int> MessageIds() const {
    std::map<std::string, int> seen;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dump_, ec)) {
      const std::string text = ReadText(entry.path().string());
      std::string lower = text.substr(0, text.find("\r\n\r\n"));
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      size_t at = lower.find("\nmessage-id:");
      if (at == std::string::npos) continue;
      at = text.find('<', at);
      if (at == std::string::npos) continue;
      ++seen[text.substr(at + 1, text.find('>', at) - at - 1)];
    }
    return seen;
  }

 private:
  TempDir dir_;
  std::string dump_;
  int port_ = 0;
  std::unique_ptr<testing::ProgramPeer> sink_;
};

TEST_F(RelayFixture, KilledAtRandomMomentsLosesNothingAndRepeatsOnlyWhatWasInFlight) {
  SinkPeer sink;
  if (!sink.Start()) GTEST_SKIP() << "postfix's smtp-sink is not installed";
  const std::string settings = "DomainRoutes=example.org:127.0.0.1:" + std::to_string(sink.port()) + "\r\n";
  struct Queued {
    std::string uid;
    std::string outName;  // its file in the out folder
    int inFlight = 0;     // kills that found it in the out folder
  };
  std::map<std::string, Queued> queued;  // by Message-ID
  for (int i = 0; i < 500; ++i) {
    std::string messageId;
    const std::string uid = Drop("Crash " + std::to_string(i), "sender@example.com", "reader@example.org",
                                 true, "Hello from the relay test.\r\n", &messageId);
    ASSERT_FALSE(messageId.empty());
    queued[messageId] = {
        uid, fs::path(out_.Items().BuildItemPathFromName(uid.c_str(), false)).filename().string()};
  }
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int kills = 0;
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // a fresh relay process: configured, then pumped until killed
      relay_ = std::make_unique<CSmtpRelay>(nullptr);
      relay_->log = std::make_unique<CLogFile>((dir_ / "child").c_str(), 1, 0, 0);
      relay_->SetStores(&queue_, &out_, &retry_, &error_, &sent_, nullptr);
      if (Configure(settings) != 1) ::_exit(2);
      testing::ConnectionPump pump({relay_.get()}, 20, 1);
      pump.Until([] { return false; }, 60);
      ::_exit(0);
    }
    ::usleep(useconds_t(std::uniform_int_distribution<int>(20, 400)(random)) * 1000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFSIGNALED(status)) continue;
    ++kills;
    // what the kill caught between the queue and the server's answer
    std::set<std::string> out;
    for (const std::string& path : ItemFiles(dir_ / "emailout"))
      out.insert(fs::path(path).filename().string());
    for (auto& [messageId, message] : queued) message.inFlight += out.count(message.outName) > 0 ? 1 : 0;
  }
  EXPECT_GT(kills, 0);

  // after the kills: each message arrived, or lies in exactly one store, and
  // arrived more than once only when a kill caught it in flight
  std::map<std::string, int> arrived = sink.MessageIds();
  std::map<std::string, int> stored;
  for (CEmailStore* store : {&queue_, &out_, &retry_, &error_, &sent_}) {
    store->Items().ClearCounts();
    for (std::unique_ptr<CQueuedEmail> m(store->FirstQueued()); m != nullptr; m.reset(store->NextQueued()))
      ++stored[m->GetUidText()];
  }
  for (const auto& [messageId, message] : queued) {
    EXPECT_LE(stored[message.uid], 1) << messageId;
    EXPECT_TRUE(arrived[messageId] > 0 || stored[message.uid] == 1) << messageId << " is lost";
    EXPECT_LE(arrived[messageId], 1 + message.inFlight) << messageId << " repeated";
  }

  // the restart: the first pick-up empties the out store but for its own
  ASSERT_EQ(Configure(settings + "Connections=0\r\n"), 1);
  std::unique_ptr<CSmtpMessage> first = relay_->TakeNextMessage();
  EXPECT_LE(FileCount(dir_ / "emailout"), first != nullptr ? 1u : 0u);
  if (first != nullptr) {
    ASSERT_EQ(out_.MoveEmail(&first->Email(), &queue_, 0), 0);
    first.reset();
  }
  ASSERT_EQ(Configure(settings + "Connections=4\r\n"), 1);
  ASSERT_TRUE(RunUntilIdle(120));
  for (const char* folder : {"emailqueue", "emailout", "emailretry", "emailerror", "emailsent"})
    EXPECT_EQ(FileCount(dir_ / folder), 0u) << folder;
  arrived = sink.MessageIds();
  EXPECT_EQ(arrived.size(), queued.size());
  for (const auto& [messageId, message] : queued) {
    EXPECT_GE(arrived[messageId], 1) << messageId << " was never delivered";
    // a second copy only of what the server had taken when a kill came
    EXPECT_LE(arrived[messageId], 1 + message.inFlight) << messageId << " repeated";
  }
}

// The service's loop sleeps out its wait unless a socket in the set wakes it
// or a component cuts the wait. A session whose step left it waiting on no
// socket (filing a message after its reply, saying QUIT, taking the next
// one) has its next step ready: a pass that leaves it so without cutting
// the wait costs the loop's whole wait for every message.
TEST_F(RelayFixture, ASessionWaitingOnNoSocketCutsTheLoopsWait) {
  SinkPeer sink;
  if (!sink.Start()) GTEST_SKIP() << "postfix's smtp-sink is not installed";
  ASSERT_EQ(Configure("DomainRoutes=example.org:127.0.0.1:" + std::to_string(sink.port()) +
                      "\r\nConnections=2\r\n"),
            1);
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i)
    Drop("Page " + std::to_string(i), "sender@example.com", "reader@example.org", true);
  int stalls = 0;
  int passes = 0;
  CSelectSet set;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    set.Clear();
    relay_->PrepareSelect(set);
    bool waitsOnNothing = false;
    for (int i = 0; i < relay_->ConnectionCount(); ++i) {
      CConnection* session = relay_->ConnectionAt(i);
      waitsOnNothing |= session->IsActive() != 0 && !session->WantsSend() && !session->WantsReceive() &&
                        session->closePending == 0;
    }
    if (waitsOnNothing && set.WaitLimit() != 0) ++stalls;
    // Short waits keep the test quick; the count says what the loop would wait.
    set.Select(set.WaitLimit() >= 0 ? std::min(set.WaitLimit(), 20) : 20);
    relay_->Poll(&set);
    ++passes;
    if (!SessionsBusy() && FileCount(dir_ / "emailqueue") == 0 && FileCount(dir_ / "emailout") == 0 &&
        int(sink.MessageIds().size()) == kMessages)
      break;
  }
  EXPECT_EQ(stalls, 0) << "of " << passes << " passes";
  const std::map<std::string, int> arrived = sink.MessageIds();
  EXPECT_EQ(int(arrived.size()), kMessages);
  for (const auto& [messageId, count] : arrived) EXPECT_EQ(count, 1) << messageId;
  EXPECT_EQ(FileCount(dir_ / "emailqueue"), 0u);
  EXPECT_EQ(FileCount(dir_ / "emailout"), 0u);
}

// Port 25 of the loopback address is only ours inside a network namespace
// (smtp_mx_namespace.sh makes one).
TEST(SmtpRelayNamespaceTest, TestConnectionToItselfIsRecognised) {
  if (std::getenv("VIRELOFT_SMTP_NAMESPACE") == nullptr) GTEST_SKIP() << "runs inside its network namespace";
  AiosmtpdPeer peer;
  ASSERT_TRUE(peer.Start({"--port", "25", "--ident", std::string(kProductName) + " relay"}));
  ASSERT_TRUE(StartTheHostResolver(1));
  struct ResolverStop {
    ~ResolverStop() { DeleteTheHostResolver(); }
  } resolverStop;
  CSmtpRelay relay(nullptr);
  for (const char* server : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(server);
    const std::string answer =
        RunConnectionTest(relay, std::string("/command?server=") + server + "&port=25");
    EXPECT_EQ(
        answer.rfind("Test connection failed:\nIt may be that you configured the relay to send to itself, "
                     "please check your settings\nResponse received:\n220 ",
                     0),
        0u)
        << answer;
  }
}

// The smart host switches of the configuration reach the sessions: an
// untrusted certificate and AUTH over a plain connection each only when on.
TEST_F(RelayFixture, SmartHostSwitchesFromTheSettings) {
  testing::TestPki pki;
  ASSERT_TRUE(pki.Make());
  testing::ScopedSspi sspi(pki.File("ca.pem").c_str());
  ASSERT_EQ(sspi.loaded(), 0);
  std::vector<std::string> tlsLines;
  static std::vector<std::string>* lines = nullptr;
  lines = &tlsLines;
  SetTlsLogHook([](const char* line) { lines->push_back(line); });
  struct Case {
    bool tls;
    const char* settings;
    int delivered;
  };
  const std::vector<Case> cases = {
      {true, "SmartSSLAllowUntrusted=Yes\r\n", 1},
      {true, "", 0},
      {true, "SmartSSLAllowUntrusted=No\r\n", 0},
      {false, "SmartAuthType=PLAIN\r\nAllowPlainAuth=Yes\r\n", 1},
      {false, "SmartAuthType=LOGIN\r\nAllowPlainAuth=Yes\r\n", 1},
      {false, "SmartAuthType=PLAIN\r\n", 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    tlsLines.clear();
    testing::AiosmtpdPeer peer;
    std::vector<std::string> options = {"--auth", "bob:pa55"};
    if (c.tls) options.insert(options.end(), {"--tls", pki.File("self.pem"), pki.File("self.key")});
    ASSERT_TRUE(peer.Start(options));
    ASSERT_EQ(Configure("Connections=1\r\nRetryPeriod=60\r\nUseSmartHost=Yes\r\nSmartHost=127.0.0.1\r\n"
                        "SmartPort=" +
                        std::to_string(peer.port()) + "\r\nSmartSSL=" + (c.tls ? "Yes" : "No") +
                        "\r\nSmartAuthUser=bob\r\nSmartAuthPass=pa55\r\n" + c.settings),
              1);
    Drop("Switch " + std::to_string(++round), "pages@example.com", "reader@far.test");
    ASSERT_TRUE(RunUntilIdle(30));
    EXPECT_EQ(peer.MessageCount(), c.delivered) << LogText();
    if (c.tls && c.delivered != 0) {
      // the accepted certificate is reported once, naming the host
      EXPECT_EQ(tlsLines.size(), 1u);
      if (!tlsLines.empty()) {
        EXPECT_NE(tlsLines[0].find("unverified certificate of 127.0.0.1:" + std::to_string(peer.port())),
                  std::string::npos)
            << tlsLines[0];
      }
    } else {
      EXPECT_TRUE(tlsLines.empty());
    }
    if (!c.tls && c.delivered == 0) {
      EXPECT_NE(LogText().find("AUTH not sent over a plain connection"), std::string::npos) << LogText();
    }
  }
  SetTlsLogHook(nullptr);
}

}  // namespace
}  // namespace vireloft
