/*
 * Drives the e-mail processor step by step over real stores in a temporary folder. Messages are
 * created in a scratch store, moved into the source store and then carried through the processing
 * store to the done store, while plug-ins record what they were shown. The clock is fixed and log
 * lines are captured, so both results and the order of events can be compared. Further tests cover
 * inline submission, the recipient index, the control commands and the route records in the user
 * database. Local databases and statistics are detached from the processor before they go out of
 * scope, because the processor lives in the fixture and outlasts them.
 */
#include "shared/mail/processor/email_processor.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/time/date.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/core/stats/statistics.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/mime/mime_part.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/spool/spool_file.h"
#include "shared/mail/store/item_store.h"
#include "shared/mail/users/user_database.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/platform/time/clock.h"
#include "tests/net/http/request_fixture.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The time that TestClock returns to the code under test. It stands still unless a test changes
// it, and it is atomic so that another thread may read it.
std::atomic<int64_t> g_now{1700000000};
int64_t TestClock() { return g_now.load(); }

// A log that keeps its lines.
class CaptureLog : public CLogFile {
 public:
  CaptureLog() : CLogFile("capture", 1, 0, 0) {}
  // Type and level are ignored, so the tests compare the text alone.
  void Log(int /*type*/, int /*level*/, const char* text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// A plug-in that records what it saw; it can decline once, drop or throw.
class TestProcess : public CEmailProcess {
 public:
  TestProcess(const char* name, const char* section, std::vector<std::string>* runs)
      : CEmailProcess(name, section), runs_(runs) {}
  // With notReadyOnce set, it declines the message whose subject equals notReadyFor and then
  // clears that name. The next question about the same message gets true, and an empty notReadyFor
  // shows that the refusal took place.
  bool IsReady(CEmailMessage* email) override {
    ++readyAsked;
    if (notReadyOnce && email->GetSubject() != nullptr && std::string(email->GetSubject()) == notReadyFor) {
      notReadyFor.clear();
      return false;
    }
    return true;
  }
  CEmailMessage* Process(CEmailStore* store, CEmailMessage* email) override {
    // Recorded before the drop and the throw below, so a run counts even when the message is lost
    // or the plug-in fails.
    runs_->push_back(std::string(CStateRecord::name) + ":" +
                     (email->GetSubject() ? email->GetSubject() : ""));
    std::string subject = email->GetSubject() != nullptr ? email->GetSubject() : "";
    // To drop a message, a plug-in takes it out of the store, deletes the object and returns null.
    // The caller must not use its pointer after that. In the other cases the same pointer goes
    // back.
    if (!dropSubject.empty() && subject == dropSubject) {
      store->RemoveEmail(email);
      delete email;
      return nullptr;
    }
    if (!throwSubject.empty() && subject == throwSubject) throw std::runtime_error("broken plug-in");
    return email;
  }
  // Adds up the values, so a second notification would show as a larger sum.
  void OnNotify(int value) override { notified += value; }

  bool notReadyOnce = false;
  std::string notReadyFor;
  std::string dropSubject;
  std::string throwSubject;
  int readyAsked = 0;
  int notified = 0;

 private:
  // Shared by the plug-ins of one test and owned by the fixture, which gives one common list of
  // runs.
  std::vector<std::string>* runs_;
};

// The plug-ins' sections exist only in this descriptor: owners define them.
const char kDescriptor[] =
    "<configdescriptor><config>"
    "<section uid=\"spam\" name=\"Spam\"><parameter uid=\"processpriority\" name=\"ProcessPriority\">"
    "<type>int</type><default>5</default><description>Order.</description></parameter></section>"
    "<section uid=\"archive2\" name=\"Archive2\"><parameter uid=\"processpriority\" name=\"ProcessPriority\">"
    "<type>int</type><default>5</default><description>Order.</description></parameter></section>"
    "<section uid=\"archive\" name=\"Archive\"><parameter uid=\"processpriority\" name=\"ProcessPriority\">"
    "<type>int</type><default>5</default><description>Order.</description></parameter></section>"
    "</config></configdescriptor>";

// Counts the stored messages and ignores other files. With the error code passed in, a folder that
// does not exist gives 0 and no exception.
size_t FileCount(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().extension() == ".qvtl" ? 1 : 0;
  return n;
}

// Sets up three stores, a processor with a capturing log and a fixed clock for each test. The
// helpers queue a message, advance the processor and look into a store by uid.
class EmailProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1700000000;
    platform::SetWallClockSource(&TestClock);
    for (int i = 0; i < 32; ++i) CachedTime();
    for (CEmailStore* store : {&source_, &processing_, &done_}) store->startDelayMs = 1000000;
    // The second argument names the folder of the store, and FileCount is later given the same
    // names.
    ASSERT_EQ(source_.Setup("Source", "emailsource", 0), 0);
    ASSERT_EQ(processing_.Setup("Processing", "emailprocessing", 0), 0);
    ASSERT_EQ(done_.Setup("Done", "emaildone", 0), 0);
    // The processor's log pointer takes ownership. The raw pointer is kept for reading the lines
    // and is valid for as long as that log is not replaced.
    capture_ = new CaptureLog;
    processor_.log.reset(capture_);
    processor_.SetDataFolder("data");
  }
  // Takes the test clock away again, so that tests outside this fixture do not run on the fixed
  // time.
  void TearDown() override { platform::SetWallClockSource(nullptr); }

  // A message in the source store; its uid.
  std::string Queue(const char* subject, const char* recipient = "bob@example.org",
                    const char* processed = nullptr, const char* from = "ann@example.com",
                    const char* second = nullptr) {
    CQueuedEmail message;
    // The message is built and saved in the scratch store, so the source store receives a finished
    // file by a single move.
    EXPECT_EQ(message.CreateInStore(&scratch_, "example.com", 1700000000), 0);
    message.SetSubject(subject);
    message.SetFrom(from);
    message.SetSender(from);
    if (recipient != nullptr) message.AddRecipient(recipient);
    if (second != nullptr) message.AddRecipient(second);
    // Names of plug-ins that have already handled the message, separated by commas.
    if (processed != nullptr) message.SetMeta("processed", processed);
    CStrBuf text("Hello\r\n");
    message.SetBody(kMimePlainText, kMime8bit, text);
    EXPECT_EQ(message.Save(), 0);
    // Loaded again from disk, so that what moves into the source store is what was saved and not
    // the object in memory.
    std::unique_ptr<CQueuedEmail> loaded(
        dynamic_cast<CQueuedEmail*>(scratch_.LoadItem(message.GetUidText())));
    EXPECT_NE(loaded, nullptr);
    EXPECT_EQ(scratch_.MoveItem(loaded.get(), &source_.Items()), 0);
    return message.GetUidText();
  }

  // Steps as an owner does: the answer is the next state.
  void Run(int steps) {
    // One step handles the current state and yields the next one. SetState is called only on a
    // change, because a state may ask to be repeated, as when a plug-in is not ready or the done
    // store is full.
    for (int i = 0; i < steps; ++i) {
      int next = processor_.ProcessEmail(processor_.GetRecord(processor_.currentState));
      if (next != processor_.currentState) processor_.SetState(next);
    }
  }

  // A message that is not there gives "<missing>", while a message without the entry gives an
  // empty string, so a failed comparison tells the two apart.
  std::string Meta(CEmailStore& store, const std::string& uid, const char* name) {
    std::unique_ptr<CQueuedEmail> email(store.LoadEmail(uid.c_str()));
    if (!email) return "<missing>";
    const char* value = email->GetMeta(name);
    return value != nullptr ? value : "";
  }

  bool Has(CEmailStore& store, const std::string& uid) {
    std::unique_ptr<CQueuedEmail> email(store.LoadEmail(uid.c_str()));
    return email != nullptr;
  }

  // Declared first and therefore destroyed last: the stores and the processor are gone before the
  // folder is.
  TempDir dir_{true};
  CItemStore scratch_{"Scratch", "scratch", 1};
  CEmailStore source_{"Source", 0};
  CEmailStore processing_{"Processing", 0};
  CEmailStore done_{"Done", 0};
  CEmailProcessor processor_;
  CaptureLog* capture_ = nullptr;  // owned by the processor
  std::vector<std::string> runs_;
};

TEST_F(EmailProcessorTest, PluginsRunByPriorityOnceEachAndEndInTheDoneStore) {
  CXmlDocument descriptor;
  // The size leaves out the terminating zero, which is not part of the XML.
  ASSERT_EQ(descriptor.Parse(int(sizeof kDescriptor - 1), kDescriptor), 0);
  // Archive is left out on purpose of the table's other two entries: it gets the default 5 and has
  // to run between Spam at 1 and Archive2 at 9.
  WriteText("plugins.ini", "[Spam]\r\nProcessPriority=1\r\n[Archive2]\r\nProcessPriority=9\r\n");
  CConfigFile config;
  ASSERT_EQ(config.LoadFrom("plugins.ini"), 0);

  auto archive = std::make_unique<TestProcess>("Archive", "archive", &runs_);
  auto spam = std::make_unique<TestProcess>("Spam", "spam", &runs_);
  auto later = std::make_unique<TestProcess>("Archive2", "archive2", &runs_);
  for (TestProcess* p : {archive.get(), spam.get(), later.get()})
    ASSERT_EQ(p->Configure(&config, descriptor.root.get(), nullptr), 1);
  EXPECT_EQ(archive->priority, 5);
  EXPECT_EQ(spam->priority, 1);
  EXPECT_EQ(later->priority, 9);
  spam->dropSubject = "drop";
  later->notReadyOnce = true;
  later->notReadyFor = "hello";
  for (TestProcess* p : {archive.get(), spam.get(), later.get()}) {
    // AddProcess clears the pointer it is handed, so a copy is passed. The test keeps its own
    // owning pointer and deletes the plug-in later.
    CEmailProcess* handed = p;
    processor_.AddProcess(handed);
    EXPECT_EQ(handed, nullptr);
    EXPECT_EQ(p->processor, &processor_);
  }
  processor_.SetStores(&source_, &processing_, &done_);
  // Plug-in states are numbered from 3 in order of priority, not in the order they were added.
  // Each one leads to the next, and the last leads back to state 1.
  processor_.BuildProcessStates();
  EXPECT_EQ(spam->id, 3);
  EXPECT_EQ(archive->id, 4);
  EXPECT_EQ(later->id, 5);
  EXPECT_EQ(spam->nextState, 4);
  EXPECT_EQ(archive->nextState, 5);
  EXPECT_EQ(later->nextState, 1);
  // The name is found although its case differs from the one registered.
  EXPECT_EQ(processor_.FindProcess("ARCHIVE2"), later.get());
  EXPECT_EQ(processor_.FindProcess("none"), nullptr);

  // Four fates: "hello" passes all three plug-ins, "drop" is removed by the first, "seen" has two
  // of them in its list already, and "nobody" has no recipient.
  std::string hello = Queue("hello");
  std::string dropped = Queue("drop");
  std::string seen = Queue("seen", "bob@example.org", "spam,archive");
  std::string nobody = Queue("nobody", nullptr);
  Run(80);

  EXPECT_EQ(FileCount("emailsource"), 0u);
  EXPECT_EQ(FileCount("emailprocessing"), 0u);
  // "hello" and "seen" arrive. With the other two stores empty, this shows that nothing is left
  // half-way.
  EXPECT_EQ(FileCount("emaildone"), 2u);
  // Names are added in the order of the runs. "seen" ends with the same list although just one
  // plug-in ran for it.
  EXPECT_EQ(Meta(done_, hello, "processed"), "spam,archive,archive2");
  EXPECT_EQ(Meta(done_, seen, "processed"), "spam,archive,archive2");
  EXPECT_FALSE(Has(done_, dropped));
  EXPECT_FALSE(Has(done_, nobody));
  // "seen" reached only the plug-in its list did not name; "drop" stopped at spam.
  std::multiset<std::string> ran(runs_.begin(), runs_.end());
  EXPECT_EQ(ran.count("Spam:seen"), 0u);
  EXPECT_EQ(ran.count("Archive:seen"), 0u);
  EXPECT_EQ(ran.count("Archive2:seen"), 1u);
  EXPECT_EQ(ran.count("Spam:drop"), 1u);
  EXPECT_EQ(ran.count("Archive:drop"), 0u);
  EXPECT_EQ(ran.count("Spam:hello") + ran.count("Archive:hello") + ran.count("Archive2:hello"), 3u);
  EXPECT_TRUE(later->notReadyFor.empty());  // declined once, then taken

  // The log lines of one e-mail, in order.
  std::vector<std::string> wanted = {"Process 0(1):Spam",
                                     "Process 1(5):Archive",
                                     "Process 2(9):Archive2",
                                     "Starting to process email hello (" + hello + ")",
                                     "Executing process Spam ",
                                     "Finished process Spam ",
                                     "Executing process Archive ",
                                     "Finished process Archive ",
                                     "Executing process Archive2 ",
                                     "Finished process Archive2 ",
                                     "Post-processing email " + hello,
                                     "Completed processing of email " + hello};
  std::vector<std::string> got;
  bool inHello = false;
  for (const std::string& line : capture_->lines) {
    // The lines listing the plug-ins come before the first message and are told by their bracket.
    // The rest is collected from the line that names this uid until its completion line, or until
    // another message starts.
    if (line.rfind("Process ", 0) == 0 && line.find('(') != std::string::npos) got.push_back(line);
    if (line.find("(" + hello + ")") != std::string::npos) inHello = true;
    if (!inHello) continue;
    if (line.rfind("Starting", 0) == 0 && line.find(hello) == std::string::npos) break;
    // Lines of the plug-in listing were taken above and must not be added twice.
    if (line.rfind("Process ", 0) != 0) got.push_back(line);
    if (line == "Completed processing of email " + hello) break;
  }
  EXPECT_EQ(got, wanted);
  bool removedLine = false;
  bool terminated = false;
  for (const std::string& line : capture_->lines) {
    removedLine |= line == "Email " + nobody + " has no recipients and was removed";
    terminated |= line == "Terminated processing.";
  }
  EXPECT_TRUE(removedLine);
  EXPECT_TRUE(terminated);

  processor_.NotifyProcesses(3);
  EXPECT_EQ(spam->notified, 3);
  // Flags are combined bit by bit over the plug-ins: 0x10 and 0x3 give 0x13.
  spam->processFlags = 0x10;
  later->processFlags = 0x3;
  EXPECT_EQ(processor_.GetProcessFlags(), 0x13);

  // The owner may delete its plug-ins before the processor.
  archive.reset();
  spam.reset();
  later.reset();
}

TEST_F(EmailProcessorTest, AFullDoneStoreKeepsTheEmailUntilThereIsRoom) {
  processor_.SetStores(&source_, &processing_, &done_);
  std::string uid = Queue("kept");
  // A limit of 0 means that no item fits, and -1 below lifts the limit.
  done_.Items().maxItems = 0;
  Run(10);
  EXPECT_EQ(FileCount("emailprocessing"), 1u);
  EXPECT_EQ(FileCount("emaildone"), 0u);
  // The processor holds on to the message and stays in the storing state, so it tries again on
  // each step without loading the message anew.
  EXPECT_NE(processor_.CurrentEmail(), nullptr);
  EXPECT_EQ(processor_.currentState, int(CEmailProcessor::kStoreEmail));
  int logged = 0;
  for (const std::string& line : capture_->lines)
    logged += line.find("stays in the processing store") != std::string::npos;
  EXPECT_EQ(logged, 1);  // once, not per step
  done_.Items().maxItems = -1;
  // Two steps are enough once there is room, because no earlier state has to be repeated.
  Run(2);
  EXPECT_EQ(FileCount("emailprocessing"), 0u);
  EXPECT_TRUE(Has(done_, uid));
  EXPECT_EQ(processor_.CurrentEmail(), nullptr);
}

TEST_F(EmailProcessorTest, EmailsLeftInTheProcessingStoreGoBackAndSkipWhatRan) {
  auto archive = std::make_unique<TestProcess>("Archive", "archive", &runs_);
  auto spam = std::make_unique<TestProcess>("Spam", "spam", &runs_);
  // Set directly, without a configuration. Archive keeps its default of 5, so Spam goes first.
  spam->priority = 1;
  archive->throwSubject = "boom";
  for (TestProcess* p : {archive.get(), spam.get()}) {
    CEmailProcess* handed = p;
    processor_.AddProcess(handed);
  }
  // Left behind by a run cut short after the spam plug-in.
  std::string left = Queue("left", "bob@example.org", "spam");
  std::unique_ptr<CQueuedEmail> moving(source_.LoadEmail(left.c_str()));
  ASSERT_EQ(source_.MoveEmail(moving.get(), &processing_, 0), 0);
  // The object is released before the processor starts, so that the stored file is all that
  // remains of the interrupted run.
  moving.reset();
  std::string boom = Queue("boom");
  // The stores are handed over after the leftover is in place, which is how a processor finds
  // things when it starts after an interruption.
  processor_.SetStores(&source_, &processing_, &done_);
  Run(40);
  EXPECT_TRUE(Has(done_, left));
  // The list carried over from the interrupted run is continued, not restarted.
  EXPECT_EQ(Meta(done_, left, "processed"), "spam,archive");
  std::multiset<std::string> ran(runs_.begin(), runs_.end());
  EXPECT_EQ(ran.count("Spam:left"), 0u);
  EXPECT_EQ(ran.count("Archive:left"), 1u);
  // A plug-in that throws: logged by name, the e-mail stays where it was.
  EXPECT_TRUE(Has(processing_, boom));
  EXPECT_FALSE(Has(done_, boom));
  bool logged = false;
  for (const std::string& line : capture_->lines) logged |= line == "Process Archive failed: broken plug-in";
  EXPECT_TRUE(logged);
}

TEST_F(EmailProcessorTest, CopiesKeepTheUidExactlyAndMovesActOnTheRightFile) {
  processor_.SetStores(&source_, &processing_, &done_);
  std::string uid = Queue("copy me");
  std::unique_ptr<CQueuedEmail> email(source_.LoadEmail(uid.c_str()));
  ASSERT_NE(email, nullptr);
  // A uid that already holds the copy marker comes back whole.
  std::string marked = uid + "_copy_1";
  email->SetUid(marked.c_str());
  email->SetModified(1);
  // The last argument asks for a copy. The message needs a different name in the target while it
  // is copied, and afterwards it has to carry its old uid again.
  ASSERT_EQ(processor_.MoveOrCopyEmail(&source_, email.get(), &done_, 1), 0);
  EXPECT_EQ(std::string(email->GetUid()), marked);
  // A second copy of the same message must not overwrite the first, hence the two files.
  ASSERT_EQ(processor_.MoveOrCopyEmail(&source_, email.get(), &done_, 1), 0);
  EXPECT_EQ(FileCount("emaildone"), 2u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("emaildone")) names.insert(e.path().filename().string());
  // Searching from position 0 tests for a prefix: store name, full uid, then the added copy
  // marker.
  for (const std::string& name : names) EXPECT_EQ(name.rfind("Done_" + marked + "_copy_", 0), 0u) << name;
  EXPECT_EQ(FileCount("emailsource"), 1u);
}

TEST_F(EmailProcessorTest, InlinePluginsRunOnceAndNotAgainInTheChain) {
  auto inlined = std::make_unique<TestProcess>("Inline", "inline", &runs_);
  auto chained = std::make_unique<TestProcess>("Chain", "chain", &runs_);
  // Marks the plug-in as one that runs during submission. The other one waits for the chain.
  inlined->inlineFlag = 1;
  for (TestProcess* p : {inlined.get(), chained.get()}) {
    CEmailProcess* handed = p;
    processor_.AddProcess(handed);
  }
  CEmailMessage* none = nullptr;
  EXPECT_EQ(processor_.SubmitEmail(&source_, none, 0, 1), 0);
  std::string uid = Queue("submitted");
  std::unique_ptr<CQueuedEmail> email(source_.LoadEmail(uid.c_str()));
  CEmailMessage* raw = email.release();
  // The refusal leaves the message with the caller, so the same pointer can be submitted again
  // below.
  EXPECT_EQ(processor_.SubmitEmail(&source_, raw, 0, 1), 0);  // no submission store yet
  processor_.SetSubmissionStore(&processing_);
  EXPECT_EQ(processor_.SubmitEmail(&source_, raw, 0, 1), 1);
  // Submitting does not take the object over either, so the caller deletes it after success too.
  delete raw;
  EXPECT_EQ(Meta(processing_, uid, "processed"), "inline");
  // The chain over the same e-mail: the inline plug-in does not run again.
  std::unique_ptr<CQueuedEmail> back(processing_.LoadEmail(uid.c_str()));
  // Moved back into the source store so that the chain picks up a message that already lists
  // "inline".
  ASSERT_EQ(processing_.MoveEmail(back.get(), &source_, 0), 0);
  back.reset();
  processor_.SetStores(&source_, &processing_, &done_);
  Run(20);
  EXPECT_EQ(Meta(done_, uid, "processed"), "inline,chain");
  std::multiset<std::string> ran(runs_.begin(), runs_.end());
  EXPECT_EQ(ran.count("Inline:submitted"), 1u);
  EXPECT_EQ(ran.count("Chain:submitted"), 1u);
}

// Which kind of save takes place depends on the number of processed messages: 500 and 1000 rewrite
// the file, 525 appends to it and 510 leaves it alone.
TEST_F(EmailProcessorTest, IndexSavesFollowTheProcessedCount) {
  struct Case {
    uint32_t processed;
    bool rewrite;
    bool append;
  } cases[] = {{500, true, false}, {525, false, true}, {510, false, false}, {1000, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processed);
    fs::remove("data/out.dat");
    auto index = std::make_unique<CCountIndexFile>("data/out.dat", 31);
    fs::create_directories("data");
    ASSERT_TRUE(index->AddKey("a@x.org", 1));
    // The first address is on disk and the second exists in memory alone, so the file's content
    // shows whether a save took place.
    ASSERT_TRUE(index->AppendSave());
    ASSERT_TRUE(index->AddKey("b@x.org", 1));
    processor_.SetOutboundIndex(std::move(index));
    CStatistics statistics;
    processor_.statistics = &statistics;
    processor_.RegisterStatistics();
    CStatisticBase* processed = nullptr;
    // Sets the processor's own counter by name, which spares the test from sending hundreds of
    // messages.
    ASSERT_EQ(statistics.FindOrCreate(4, "EmailProcessed", &processed), 0);
    processed->Set(int(c.processed));
    processor_.FlushIndexes(false);
    std::unique_ptr<CStrBuf> text = CEncryptedFile("data/out.dat", std::make_unique<CXorCipher>()).Read();
    ASSERT_NE(text, nullptr);
    std::string plain(text->data, size_t(text->length));
    // A rewrite puts out the whole index in no fixed order, so both orders pass. An append has to
    // leave the first entry where it was.
    if (c.rewrite)
      EXPECT_TRUE(plain == "a@x.org:1;b@x.org:1;" || plain == "b@x.org:1;a@x.org:1;") << plain;
    else if (c.append)
      EXPECT_EQ(plain, "a@x.org:1;b@x.org:1;");
    else
      EXPECT_EQ(plain, "a@x.org:1;");
    // The statistics object ends with this pass, so the processor lets go of the index, the
    // pointer and the counters before that.
    processor_.SetOutboundIndex(nullptr);
    processor_.statistics = nullptr;
    processor_.RegisterStatistics();
  }
}

using Request = testing::ParsedRequest;

// Writes a file in the form the processor reads back, readable by its owner alone.
void WriteEncrypted(const std::string& path, const std::string& plain) {
  CStrBuf text;
  text.AppendBytes(int(plain.size()), plain.data());
  ASSERT_GT(CEncryptedFile(path.c_str(), std::make_unique<CXorCipher>()).Write(text, "wb", 0600), 0);
}

TEST_F(EmailProcessorTest, DomainIndexAnswersByItsChangeTime) {
  fs::create_directories("data");
  struct Case {
    const char* query;
    bool file;
    int result;
    const char* reply;
  } cases[] = {
      {"cmd=GETDOMAININDEX&ifmodifiedsince=-60", true, kServiceNotModified, ""},
      {"cmd=GETDOMAININDEX&ifmodifiedsince=-180", true, kServiceSuccess, "x.org;y.org"},
      {"cmd=GETDOMAININDEX", true, kServiceSuccess, "x.org;y.org"},
      {"cmd=GETDOMAININDEX", false, kServiceFileNotFound, ""},
      {"cmd=GETDOMAININDEX&ifmodifiedsince=-60", false, kServiceFileNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case starts without the file, since one from an earlier case would turn "not found"
    // into a hit.
    fs::remove("data/XXDI.dat");
    if (c.file) {
      WriteEncrypted("data/XXDI.dat", "x.org;y.org");
      ASSERT_EQ(SetFileModifiedTime("data/XXDI.dat", g_now - 120), 0);
    }
    Request request(std::string("GET /control?") + c.query + " HTTP/1.1\r\n\r\n");
    CSendBuffer reply(4096);
    // The command is given in mixed case here, so this also covers matching it without regard to
    // case.
    EXPECT_EQ(processor_.HandleCommand("GetDomainIndex", 0, &request.request, &reply), c.result);
    EXPECT_EQ(std::string(reply.c_str()), c.reply);
  }
  CSendBuffer reply(4096);
  EXPECT_EQ(processor_.HandleCommand("NOSUCHCOMMAND", 0, nullptr, &reply), kServiceMethodNotFound);
  // Without a user database there is no list.
  EXPECT_EQ(processor_.HandleCommand("GETOUTBOUNDRECIPIENTS", 0, nullptr, &reply), kServiceFileNotFound);
}

TEST_F(EmailProcessorTest, OutboundItemsAreDecodedAndCheckedBeforeUse) {
  // Items come from both the query and the body. A leading plus adds an address and a minus
  // removes one; %2B is an encoded plus and %40 an encoded at sign. The one item reported as
  // skipped is "+bad", whose encoded line break shows up after decoding. The command succeeds all
  // the same.
  Request request(
      "POST /control?cmd=SETOUTBOUNDRECIPIENTS&%2Bd%40y.org&x HTTP/1.1\r\nContent-Length: 41\r\n\r\n"
      "+c%40y.org&-a%40x.org&+bad%0D%0Ax&+a+b@x");
  CSendBuffer reply(4096);
  EXPECT_EQ(processor_.HandleCommand("SETOUTBOUNDRECIPIENTS", 0, &request.request, &reply), kServiceSuccess);
  bool skipped = false;
  for (const std::string& line : capture_->lines)
    skipped |= line == "SETOUTBOUNDRECIPIENTS skipped 1 items that are not e-mail addresses";
  EXPECT_TRUE(skipped);
}

TEST_F(EmailProcessorTest, DirectionsCountMessagesAndKilobytes) {
  CStatistics statistics;
  processor_.statistics = &statistics;
  processor_.RegisterStatistics();
  WriteText("domains.ini", "");
  CConfigFile config;
  processor_.Configure(&config, nullptr, nullptr);
  CLocalDomainList* domains = processor_.GetLocalDomains();
  ASSERT_NE(domains, nullptr);
  // With example.com as the single local domain, the other addresses below count as outside ones.
  domains->Load("example.com");
  processor_.SetStores(&source_, &processing_, &done_);
  struct Case {
    const char* from;
    const char* to;
    const char* counter;
  } cases[] = {
      {"ann@example.com", "bob@example.org", "EmailOut"},
      {"zed@example.org", "ann@example.com", "EmailIn"},
      {"ann@example.com", "cy@example.com", "EmailInternal"},
      {"zed@example.org", "bob@example.net", "EmailRelay"},
  };
  for (const Case& c : cases) Queue("direction", c.to, nullptr, c.from);
  Run(40);
  EXPECT_EQ(FileCount("emaildone"), 4u);
  auto value = [&](const char* name) {
    CStatisticBase* statistic = nullptr;
    EXPECT_EQ(statistics.FindOrCreate(4, name, &statistic), 0);
    return statistic->GetValue();
  };
  EXPECT_EQ(value("EmailProcessed"), 4);
  for (const Case& c : cases) EXPECT_EQ(value(c.counter), 1) << c.counter;
  // The messages are far smaller than a kilobyte, so the kilobyte counters stay at 0 although the
  // messages were counted.
  for (const char* kb : {"EmailInKBytes", "EmailOutKBytes", "EmailInternalKBytes"})
    EXPECT_EQ(value(kb), 0) << kb;
  // Detached here because the statistics object is local to this test and the processor is not.
  processor_.statistics = nullptr;
  processor_.RegisterStatistics();
}

TEST_F(EmailProcessorTest, HostileRecipientsAreNotCounted) {
  CConfigFile config;
  processor_.Configure(&config, nullptr, nullptr);
  processor_.GetLocalDomains()->Load("example.com");
  fs::create_directories("data");
  processor_.SetOutboundIndex(std::make_unique<CCountIndexFile>("data/out.dat", 31));
  processor_.SetStores(&source_, &processing_, &done_);
  Queue("one", "carol@x.org");
  // The index stores entries as address, colon, count and semicolon. An address holding those
  // signs, quoted or not, could be read back as entries of its own.
  Queue("two", "\"a;b:9\"@x.org");
  Queue("four", "a;b:9@x.org");
  Queue("three", "carol@x.org");
  Run(40);
  // Leaving an address out of the count does not hold up its message: all four reach the done
  // store.
  EXPECT_EQ(FileCount("emaildone"), 4u);
  processor_.FlushIndexes(true);
  CCountIndexFile reloaded("data/out.dat", 31);
  ASSERT_TRUE(reloaded.Rewrite());
  EXPECT_EQ(reloaded.GetCount("carol@x.org"), 2);
  CStrBuf all;
  reloaded.Save(all, -1, true);
  EXPECT_EQ(reloaded.EntryCount(), 1) << all.c_str();
  bool logged = false;
  for (const std::string& line : capture_->lines) logged |= line.rfind("Recipient not counted", 0) == 0;
  EXPECT_TRUE(logged);
}

// Types 0, 1 and the unlisted 6 share the name User. A plug-in that was not added to a processor
// still answers: no local domains, the id -1 and the default priority 5.
TEST(EmailProcessTest, EntryTypeNamesAndAccessorsWithoutAProcessor) {
  struct Case {
    int type;
    const char* name;
  } cases[] = {{0, "User"},  {1, "User"},      {2, "Group"},
               {3, "Route"}, {4, "Responder"}, {5, "Challenge sender"},
               {6, "User"}};
  for (const Case& c : cases) EXPECT_STREQ(EntryTypeName(c.type), c.name) << c.type;
  std::vector<std::string> runs;
  TestProcess lone("Lone", "lone", &runs);
  EXPECT_EQ(lone.GetLocalDomains(), nullptr);
  EXPECT_EQ(lone.priority, 5);
  EXPECT_EQ(lone.id, -1);
  EXPECT_STREQ(lone.Section(), "lone");
  EXPECT_STREQ(lone.DisplayName(), "Lone");
}

// Runs the sqlite3 program on the database file, so the result does not depend on the code under
// test. Error output is merged into the result and would show up in the comparison. The statement
// sits in double quotes on the command line, so it must not contain any itself.
std::string Sqlite(const std::string& database, const std::string& statement) {
  std::string out;
  FILE* pipe = ::popen(("sqlite3 " + database + " \"" + statement + "\" 2>&1").c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Joins the address table twice, once for the sender and once for the recipient, to print
// "from>to=flags". The sort fixes the order of the lines.
const char kRoutesQuery[] =
    "SELECT f.szEAEmail||'>'||t.szEAEmail||'='||nRFlags FROM tabRouteStats,tabEA AS f,tabEA AS t "
    "WHERE f.uidEA=idRFrom AND t.uidEA=idRTo ORDER BY 1";

TEST_F(EmailProcessorTest, RouteFlagsReachTheUserDatabase) {
  CUserDatabase users;
  fs::create_directories("users");
  ASSERT_EQ(users.Open("users", "users"), 0);
  CConfigFile config;
  processor_.Configure(&config, nullptr, nullptr);
  // The store keeps recipients sorted by domain: the domains set the order.
  processor_.GetLocalDomains()->Load("aa.example,zz.example");
  processor_.SetUserDatabase(&users);
  processor_.SetStores(&source_, &processing_, &done_);
  Queue("out first", "ext@bb.example", nullptr, "ann@aa.example", "loc@zz.example");
  Queue("local first", "loc@aa.example", nullptr, "bea@aa.example", "ext@bb.example");
  Run(30);
  // Pending changes have to be committed before another process can read them.
  users.CommitBatch();
  // Routes to the outside get 257, which is 256 + 1. The local recipient that follows an outside
  // one gets 259, or 256 + 2 + 1, while the local one that comes first gets 3, or 2 + 1.
  EXPECT_EQ(Sqlite("users/users.db", kRoutesQuery),
            "ann@aa.example>ext@bb.example=257\n"
            "ann@aa.example>loc@zz.example=259\n"
            "bea@aa.example>ext@bb.example=257\n"
            "bea@aa.example>loc@aa.example=3\n");
  // The database object is local and ends before the processor, which must not keep a pointer to
  // it.
  processor_.SetUserDatabase(nullptr);
}

TEST_F(EmailProcessorTest, OutboundRecipientsImportListAndChange) {
  CUserDatabase users;
  fs::create_directories("users");
  fs::create_directories("data");
  ASSERT_EQ(users.Open("users", "users"), 0);
  // Set before Configure, because the import that runs there writes into this database.
  processor_.SetUserDatabase(&users);
  // XXR.dat as another tool writes it: the type-3 header and XOR 0x6B.
  std::string script =
      "import sys\n"
      "plain = b'a@x.org:3;b@x.org:1;bad entry:2;c@x.org:2;'\n"
      "open('data/XXR.dat', 'wb').write(b'ENCRYPTED.V001.03' + bytes(c ^ 0x6B for c in plain))\n";
  WriteText("xxr.py", script);
  ASSERT_EQ(std::system("/usr/bin/python3 xxr.py"), 0);
  // A backup from earlier is already there. The import must keep it and choose another name for
  // its own.
  WriteText("data/XXR.dat.bak", "older");
  CConfigFile config;
  EXPECT_EQ(processor_.Configure(&config, nullptr, nullptr), 1);
  EXPECT_FALSE(fs::exists("data/XXR.dat"));
  EXPECT_EQ(ReadText("data/XXR.dat.bak"), "older");
  int backups = 0;
  for (const auto& e : fs::directory_iterator("data"))
    backups += e.path().filename().string().rfind("XXR", 0) == 0;
  // The older backup and the new one. The data file itself is gone, so the next start has nothing
  // to import again.
  EXPECT_EQ(backups, 2);
  std::string routes = Sqlite("users/users.db",
                              "SELECT t.szEAEmail||'='||nRFlags FROM tabRouteStats,tabEA AS t "
                              "WHERE t.uidEA=idRTo ORDER BY 1");
  // The malformed entry is left out, and the three good ones get the same flags whatever count
  // they had in the file.
  EXPECT_EQ(routes, "a@x.org=257\nb@x.org=257\nc@x.org=257\n");

  CSendBuffer reply(4096);
  EXPECT_EQ(processor_.HandleCommand("GETOUTBOUNDRECIPIENTS", 0, nullptr, &reply), kServiceSuccess);
  // Entries are separated by semicolons and followed by ":1", except for the last, which stands
  // bare.
  EXPECT_STREQ(reply.c_str(), "a@x.org:1;b@x.org:1;c@x.org");

  // One addition comes in the query and the remaining changes in the body, so both sources must be
  // applied.
  Request request(
      "POST /control?cmd=SETOUTBOUNDRECIPIENTS&%2Bd%40y.org HTTP/1.1\r\nContent-Length: 37\r\n\r\n"
      "+c%40y.org&-a%40x.org&+bad%0D%0Ax");
  EXPECT_EQ(processor_.HandleCommand("SETOUTBOUNDRECIPIENTS", 0, &request.request, &reply), kServiceSuccess);
  CSendBuffer after(4096);
  EXPECT_EQ(processor_.HandleCommand("GETOUTBOUNDRECIPIENTS", 0, nullptr, &after), kServiceSuccess);
  EXPECT_STREQ(after.c_str(), "b@x.org:1;c@x.org:1;c@y.org:1;d@y.org");
  processor_.SetUserDatabase(nullptr);
}

}  // namespace
}  // namespace vireloft
