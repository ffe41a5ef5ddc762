/*
 * Tests the email store on real files and a real SQLite index. Messages are built in a scratch
 * store, then moved or added to the stores under test, and the outcome is checked through the
 * store's own answers, the files in its folder and, for the index, the sqlite3 command line tool.
 * Indexed stores share the one database behind EmailStoreDb, which tests close before reading its
 * final contents from outside. Time comes from g_now, so ages pass by assignment, while tests that
 * compare with real file times set it near the system clock. Folders and database are relative
 * paths and depend on the working directory.
 */
#include "shared/mail/store/email_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/time/date.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/time/clock.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;

// Atomic, because a store's maintenance pass can run in the background while the test thread sets
// the time.
std::atomic<int64_t> g_now{1700000000};
int64_t TestClock() { return g_now.load(); }

// Reads the database from a separate process, so only committed rows show. The statement sits in
// double quotes on a shell command line and must not contain double quotes, dollar signs or
// backticks. Error output is merged in, so a failing statement shows up in the comparison.
std::string Sql(const std::string& statement) {
  std::string out;
  FILE* pipe = ::popen(("sqlite3 data/emailstore.db \"" + statement + "\" 2>&1").c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Only .qvtl files count. A missing folder gives 0, because the error_code form of the iterator
// does not throw and starts at its end.
size_t FileCount(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().extension() == ".qvtl" ? 1 : 0;
  return n;
}

class EmailStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time is a global that tests move forward, so each test has to start from the same value.
    g_now = 1700000000;
    platform::SetWallClockSource(&TestClock);
    // The thread's cached clock reads the source once in 32 calls.
    for (int i = 0; i < 32; ++i) CachedTime();
  }
  void TearDown() override {
    // Closed here because the database object outlives a test, while dir_ is destroyed right after
    // TearDown.
    EmailStoreDb().Close();
    platform::SetWallClockSource(nullptr);
  }

  // A new message saved in the scratch store; the caller moves or adds it.
  std::unique_ptr<CQueuedEmail> NewMessage(const char* subject, const std::string& body = "Hello\r\n") {
    // Uses EXPECT throughout, since ASSERT can only return from a function without a return value.
    // After a failed load the caller gets null.
    auto message = std::make_unique<CQueuedEmail>();
    EXPECT_EQ(message->CreateInStore(&scratch_, "example.com", 1700000000), 0);
    message->SetSubject(subject);
    message->SetFrom("ann@example.com");
    message->AddRecipient("bob@example.org");
    CStrBuf text;
    text.Assign(int(body.size()), body.c_str());
    message->SetBody(kMimePlainText, kMime8bit, text);
    EXPECT_EQ(message->Save(), 0);
    // read back as the stores hand messages out
    std::unique_ptr<CQueuedEmail> loaded(
        dynamic_cast<CQueuedEmail*>(scratch_.LoadItem(message->GetUidText())));
    EXPECT_NE(loaded, nullptr);
    return loaded;
  }

  // Declared before scratch_, so the temporary folder exists when the scratch store is built and
  // outlives it.
  TempDir dir_{true};
  CItemStore scratch_{"Scratch", "scratch", 1};
};

TEST_F(EmailStoreTest, OpenMakesAMissingFolderAndQueuedWalkRestarts) {
  CEmailStore store("Queue store", 0);
  ASSERT_EQ(store.Setup("Queue store", "emailqueue", 0), 0);
  EXPECT_TRUE(fs::is_directory("emailqueue"));
  EXPECT_EQ(store.State(), 0);
  std::set<std::string> added;
  for (const char* s : {"one", "two", "three"}) {
    auto m = NewMessage(s);
    ASSERT_EQ(scratch_.MoveItem(m.get(), &store.Items()), 0);
    added.insert(m->GetUidText());
  }
  // A set, because the test fixes no order for the walk. It also catches repeats: an item handed
  // out twice would leave seen smaller than added.
  std::set<std::string> seen;
  std::unique_ptr<CQueuedEmail> first(store.FirstQueued());
  ASSERT_NE(first, nullptr);
  seen.insert(first->GetUidText());
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<CQueuedEmail> next(store.NextQueued());
    ASSERT_NE(next, nullptr);
    seen.insert(next->GetUidText());
  }
  EXPECT_EQ(seen, added);
  // The walk has ended, and the next FirstQueued must begin again with the same item.
  EXPECT_EQ(std::unique_ptr<CQueuedEmail>(store.NextQueued()), nullptr);
  std::unique_ptr<CQueuedEmail> again(store.FirstQueued());
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->GetUidText(), first->GetUidText());
}

// The metadata block at its limit: the largest block the writer takes
// (64 named values filling it to the byte) reads back; one byte more is
// refused at the save with its own result and leaves no file.
TEST_F(EmailStoreTest, TheLargestBlockTheWriterTakesReadsBack) {
  constexpr int kValues = 64;
  // Saves a new message with one metadata value per entry in sizes. Gives back the save's result
  // and uid, and sets fileBytes to the file's size, or to -1 when the save left no file.
  auto save = [&](const std::vector<size_t>& sizes, int64_t* fileBytes) {
    CQueuedEmail message;
    EXPECT_EQ(message.CreateInStore(&scratch_, "example.com", 1700000000), 0);
    message.SetSubject("big");
    message.SetFrom("ann@example.com");
    message.AddRecipient("bob@example.org");
    for (int i = 0; i < kValues; ++i) {
      char name[8];
      // The names run from m00 to m63, all three characters long, so the block's size depends on
      // the values and not on the index.
      std::snprintf(name, sizeof name, "m%02d", i);
      message.SetMeta(name, std::string(sizes[size_t(i)], 'v').c_str());
    }
    const int rc = message.Save();
    const std::string uid = message.GetUidText();
    std::string path = scratch_.BuildItemPathFromName(uid.c_str(), false);
    std::error_code ec;
    *fileBytes = fs::exists(path) ? int64_t(fs::file_size(path, ec)) : -1;
    return std::make_pair(rc, uid);
  };
  // The first save has 64 values of one byte each and measures what everything but the values
  // takes up.
  std::vector<size_t> sizes(kValues, 1);
  int64_t small = 0;
  ASSERT_EQ(save(sizes, &small).first, 0);
  // The block grows by one byte per value byte. The uid and message id end in
  // random hex of one to eight digits, so a later save's block may be longer
  // by up to seven bytes each; leave room for that.
  constexpr int64_t kRandomDigitsSlack = 2 * 7;
  // The bytes still free in the block. With a limit of 10,000 and a small block of 3,000, for
  // instance, this would be 10,000 - 3,000 - 14 = 6,986.
  int64_t room = SpoolLimits::kMaxBlockBytes - (small - SpoolLimits::kHeaderBytes) - kRandomDigitsSlack;
  for (size_t& size : sizes) {
    // Each value already has one byte, so it can grow by at most kMaxValueBytes - 1. The early
    // values are filled to their limit and later ones keep one byte once the room is used up.
    const int64_t more = std::min<int64_t>(room, SpoolLimits::kMaxValueBytes - 1);
    size += size_t(more);
    room -= more;
  }
  // Anything left would mean that 64 full values cannot reach the block limit, and the test would
  // not be testing the limit.
  ASSERT_EQ(room, 0);
  int64_t bytes = 0;
  auto [rc, uid] = save(sizes, &bytes);
  ASSERT_EQ(rc, 0);
  // the writer measures the block a few bytes on the safe side
  EXPECT_LE(bytes - SpoolLimits::kHeaderBytes, SpoolLimits::kMaxBlockBytes);
  // The block may end 16 + 28 = 44 bytes short at most: 16 for the writer's own margin, 14 for the
  // slack held back and 14 for random digits that come out shorter this time.
  EXPECT_GE(bytes - SpoolLimits::kHeaderBytes, SpoolLimits::kMaxBlockBytes - 16 - 2 * kRandomDigitsSlack);
  std::unique_ptr<CQueuedEmail> loaded(dynamic_cast<CQueuedEmail*>(scratch_.LoadItem(uid.c_str())));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->GetRecipientCount(), 1);
  ASSERT_NE(loaded->GetMeta("m63"), nullptr);
  EXPECT_EQ(std::strlen(loaded->GetMeta("m63")), sizes.back());
  loaded.reset();
  // Past the limit whatever a longer uid or date text adds to this save.
  sizes.back() += 64;
  auto refused = save(sizes, &bytes);
  EXPECT_EQ(refused.first, kStoreTooLarge);
  EXPECT_EQ(bytes, -1);
  std::error_code ec;
  // Counts regular files of any extension, so a leftover partial file would show too. The two
  // expected are the small save and the filled one.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator("scratch", ec)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);
}

// A failed message's error text and its recipients: the largest value the
// writer takes reads back with 20,000 recipients; one byte more is refused,
// by a save and by a move that would rewrite the file.
TEST_F(EmailStoreTest, TheLargestValueAndRecipientListReadBack) {
  CEmailStore queue("Queue store", 0);
  CEmailStore error("Error store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  ASSERT_EQ(error.Setup("Error store", "emailerror", 0), 0);
  auto m = NewMessage("failed");
  for (int i = 0; i < 20000; ++i) m->AddRecipient(("reader" + std::to_string(i) + "@example.org").c_str());
  const std::string largest(size_t(SpoolLimits::kMaxValueBytes), 'e');
  m->SetMeta("error", largest.c_str());
  // Marks the message as changed, so that the move has to write the new recipients and metadata
  // out and not just carry the old file over.
  m->SetModified(1);
  ASSERT_EQ(scratch_.MoveItem(m.get(), &queue.Items()), 0);
  std::unique_ptr<CQueuedEmail> loaded(queue.LoadEmail(m->GetUidText()));
  ASSERT_NE(loaded, nullptr);
  // The 20,000 added here and the one from NewMessage.
  EXPECT_EQ(loaded->GetRecipientCount(), 20001);
  EXPECT_EQ(std::string(loaded->GetMeta("error")), largest);
  // one byte more (a byte above 127 reads back as two)
  loaded->SetMeta("error", (std::string(size_t(SpoolLimits::kMaxValueBytes) - 1, 'e') + "\xe9").c_str());
  loaded->SetModified(1);
  // Both ways of writing the message are refused. The checks below show that nothing reached the
  // target and that the file in the queue still has the earlier value.
  EXPECT_EQ(queue.MoveEmail(loaded.get(), &error, 0), kStoreTooLarge);
  EXPECT_EQ(loaded->Save(), kStoreTooLarge);
  EXPECT_EQ(FileCount("emailerror"), 0u);
  std::unique_ptr<CQueuedEmail> still(queue.LoadEmail(m->GetUidText()));
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(std::string(still->GetMeta("error")), largest);
  EXPECT_EQ(queue.Items().itemCount, 1);
}

TEST_F(EmailStoreTest, MoveIntoAFullTargetLeavesTheFile) {
  CEmailStore queue("Queue store", 0);
  CEmailStore out("Out store", 0);
  ASSERT_EQ(queue.Setup("Queue store", "emailqueue", 0), 0);
  ASSERT_EQ(out.Setup("Out store", "emailout", 0), 0);
  EXPECT_EQ(out.Items().maxItems, CItemStore::kDefaultMaxItems);
  auto m = NewMessage("full");
  ASSERT_EQ(scratch_.MoveItem(m.get(), &queue.Items()), 0);
  std::string path = queue.Items().BuildItemPathFromName(m->GetUidText(), false);
  std::string before = ReadText(path);
  // A limit of 0 leaves no room for even one item; -1 further down lifts the limit, and the same
  // move then goes through.
  out.Items().maxItems = 0;
  EXPECT_EQ(queue.MoveEmail(m.get(), &out, 0), kStoreFull);
  // The refused move must not have rewritten the source either, so its bytes are compared and not
  // just its presence.
  EXPECT_EQ(ReadText(path), before);
  EXPECT_EQ(FileCount("emailout"), 0u);
  out.Items().maxItems = -1;
  EXPECT_EQ(queue.MoveEmail(m.get(), &out, 0), 0);
  EXPECT_EQ(FileCount("emailqueue"), 0u);
  EXPECT_EQ(FileCount("emailout"), 1u);
  // Not indexed: removal deletes the file, index operations answer -12.
  std::unique_ptr<CQueuedEmail> loaded(out.LoadEmail(m->GetUidText()));
  ASSERT_NE(loaded, nullptr);
  int64_t count = 0;
  EXPECT_EQ(out.CountEmails(-1, &count), kEmailStoreNotIndexed);
  EXPECT_EQ(out.RemoveEmail(loaded.get()), 0);
  EXPECT_EQ(FileCount("emailout"), 0u);
}

TEST_F(EmailStoreTest, IndexedStoreKeepsRowsThroughMovesAndPurges) {
  CEmailStore sent("Sent store", 1);
  CEmailStore error("Error store", 1);
  // 3,600,000 ms is one hour, far longer than the test runs.
  sent.startDelayMs = 3600000;  // no maintenance pass in this test
  error.startDelayMs = 3600000;
  ASSERT_EQ(sent.Setup("Sent store", "emailsent", 1), 0);
  ASSERT_EQ(error.Setup("Error store", "emailerror", 1), 0);
  auto a = NewMessage("a");
  auto b = NewMessage("b");
  ASSERT_EQ(sent.AddEmail(a.get()), 0);
  ASSERT_EQ(sent.AddEmail(b.get()), 0);
  ASSERT_EQ(sent.MoveEmail(b.get(), &error, 0), 0);
  int64_t count = 0;
  ASSERT_EQ(sent.CountEmails(0x102, &count), 0);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(error.CountEmails(0x102, &count), 0);
  EXPECT_EQ(count, 1);
  CStrBuf name;
  // The question goes to the sent store but the answer names the error store, because the index is
  // shared and the lookup is not confined to the store asked.
  ASSERT_EQ(sent.GetStoreOfUid(b->GetUidText(), name), 0);
  EXPECT_STREQ(name.c_str(), "Error store");

  // Removal in an indexed store marks the row; the file goes with the purge.
  std::unique_ptr<CQueuedEmail> loaded(sent.LoadEmail(a->GetUidText()));
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(sent.RemoveEmail(loaded.get()), 0);
  EXPECT_EQ(FileCount("emailsent"), 1u);
  // The clock has not moved since the removal: a row marked deleted is due for purging at once,
  // without waiting for an age.
  EXPECT_EQ(sent.PurgeByAge(g_now, kPurgePerAdd), 1);
  EXPECT_EQ(FileCount("emailsent"), 0u);
  // Closing first makes sure that rows from an open batch are in the file before the outside
  // process reads it.
  EmailStoreDb().Close();
  // A single line of output proves two things: the purged message's row is gone, and the moved one
  // now belongs to the error store.
  EXPECT_EQ(Sql("SELECT tabStore.szName FROM tabEmailHeaders,tabStore WHERE tabStore.uid=uidStore"),
            "Error store\n");
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

TEST_F(EmailStoreTest, ReapAndPurgeFollowTheAges) {
  CEmailStore store("Sent store", 1);
  store.startDelayMs = 3600000;
  ASSERT_EQ(store.Setup("Sent store", "emailsent", 1), 0);
  // Reap after one day, purge after seven. The clock then steps to ten seconds before the reap
  // age, ten seconds past it, and a further seven days and ten seconds on.
  store.SetLimits(kEmailStoreDefaultMax, kSecondsPerDay, 7 * kSecondsPerDay);
  for (int i = 0; i < 6; ++i) {
    auto m = NewMessage("m");
    ASSERT_EQ(store.AddEmail(m.get()), 0);
  }
  int64_t count = 0;
  g_now += kSecondsPerDay - 10;  // not yet reaped
  EXPECT_EQ(store.PurgeByAge(g_now, kPurgePerAdd), 0);
  ASSERT_EQ(store.CountEmails(0x102, &count), 0);
  EXPECT_EQ(count, 6);
  g_now += 20;  // reaped, not yet purged
  EXPECT_EQ(store.PurgeByAge(g_now, kPurgePerAdd), 0);
  ASSERT_EQ(store.CountEmails(0x101, &count), 0);
  EXPECT_EQ(count, 6);
  g_now += 7 * kSecondsPerDay + 10;  // purged, at most 4 files per call
  // The result says whether files were purged, not how many: it is 1 although four of the six
  // files go, leaving two.
  EXPECT_EQ(store.PurgeByAge(g_now, kPurgePerAdd), 1);
  EXPECT_EQ(FileCount("emailsent"), 2u);
  // Bounded at four calls, so a purge that never finishes fails the check below and does not hang
  // the test.
  for (int i = 0; i < 4 && store.PurgeByAge(g_now, kPurgePerAdd) != 0; ++i) {
  }
  EXPECT_EQ(FileCount("emailsent"), 0u);
  ASSERT_EQ(store.CountEmails(-1 | 0x100, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(EmailStoreTest, FirstMaintenancePassIndexesFilesAfterTheStartDelay) {
  // Files written before the store is opened have no rows yet.
  CItemStore folder("Sent store", "emailsent", 1);
  for (int i = 0; i < 7; ++i) {
    auto m = NewMessage("m");
    // Goes through a plain item store with the same name and folder, which puts the files in place
    // without touching the index.
    ASSERT_EQ(scratch_.MoveItem(m.get(), &folder), 0);
  }
  CEmailStore store("Sent store", 1);
  store.startDelayMs = 200;
  store.idleSleepMs = 50;
  // File times come from the system clock and not from TestClock. At the fixture's fixed time
  // these files would seem to lie in the future.
  g_now = int64_t(std::time(nullptr)) + 1000;  // the files are older than now
  ASSERT_EQ(store.Setup("Sent store", "emailsent", 1), 0);
  // The state stays 2 while the first pass is outstanding and becomes 0 once it is done, which the
  // loop below waits for.
  EXPECT_EQ(store.State(), 2);
  // Waits up to 200 times 10 ms, about two seconds, against a start delay of 200 ms.
  for (int i = 0; i < 200 && store.State() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(store.State(), 0);
  // Stops the background work before counting, so the numbers cannot change under the checks.
  store.StopAndWait();
  int64_t count = 0;
  ASSERT_EQ(store.CountEmails(0x100 | 2, &count), 0);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(store.Items().GetItemCount(), 7);
}

// A writer adding to an indexed store in open batches is killed; after the
// restart the first maintenance pass leaves exactly one row per file.
TEST_F(EmailStoreTest, RowsLostWithAKilledBatchComeBackOnce) {
  g_now = int64_t(std::time(nullptr));
  // Refreshes this thread's cached clock after the change of time. The child inherits the result
  // through the fork.
  for (int i = 0; i < 32; ++i) CachedTime();
  // Forked before this test opens a store, so the child opens the database itself. An SQLite
  // connection must not be carried across a fork.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CEmailStore store("Sent store", 1);
    store.startDelayMs = 3600000;
    // The child leaves through _exit, which skips the test framework's and the parent's cleanup.
    // The exit code tells which step failed.
    if (store.Setup("Sent store", "emailsent", 1) != 0) ::_exit(2);
    for (int i = 0;; ++i) {
      auto m = NewMessage("crash");
      if (store.AddEmail(m.get()) != 0) ::_exit(3);
      // The child stops itself at a known point, so the parent kills it with exactly 701 messages
      // added, i running from 0 to 700.
      if (i == 700) ::raise(SIGSTOP);  // one batch committed, the next open
    }
  }
  int status = 0;
  // WUNTRACED makes waitpid report a stopped child. Without it the call would wait for an exit
  // that never comes.
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  ::kill(child, SIGKILL);
  // The second wait returns once the killed process is really gone, and its file locks with it,
  // before the database is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  size_t files = FileCount("emailsent");
  EXPECT_EQ(files, 701u);
  // 701 files stand against 661 rows, so 40 rows were in the batch that was never committed, while
  // their files had already been written.
  EXPECT_EQ(Sql("SELECT count(*) FROM tabEmailHeaders"), "661\n");  // the open batch rolled back

  g_now = int64_t(std::time(nullptr)) + 1000;
  CEmailStore store("Sent store", 1);
  store.startDelayMs = 50;
  store.idleSleepMs = 50;
  ASSERT_EQ(store.Setup("Sent store", "emailsent", 1), 0);
  // Up to 3,000 times 10 ms, about 30 seconds, since the pass has several hundred files to go
  // through.
  for (int i = 0; i < 3000 && store.State() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(store.State(), 0);
  store.StopAndWait();
  EmailStoreDb().Close();
  // Equal totals and distinct uids, 701|701 here, show that the lost rows came back and that the
  // rows already present were not added again.
  EXPECT_EQ(Sql("SELECT count(*),count(DISTINCT szUID) FROM tabEmailHeaders"),
            std::to_string(files) + "|" + std::to_string(files) + "\n");
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

// A full disk: the add answers -3, the message stays whole where it was and
// the index stays sound; with room again the same call succeeds.
TEST_F(EmailStoreTest, FullDiskRefusesTheAddAndKeepsTheMessage) {
  // A body of 256 KiB lies far above the 4,096-byte file limit set below, so writing the message
  // has to fail.
  auto m = NewMessage("big", std::string(256 * 1024, 'x'));
  std::string source = m->GetFileName();
  std::string before = ReadText(source);
  // The file size limit applies to a whole process, so it is set in a child and the test process
  // stays unaffected.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    CEmailStore store("Sent store", 1);
    store.startDelayMs = 3600000;
    if (store.Setup("Sent store", "emailsent", 1) != 0) ::_exit(2);
    // Opened before the limit is lowered, so that creating the database is not the step that
    // fails.
    if (EmailStoreDb().Open() != 1) ::_exit(3);
    // Only the soft limit is lowered. The hard limit stays unlimited, which is what allows the
    // soft one to be raised again. With SIGXFSZ ignored, an oversized write returns an error; by
    // default the signal would end the process.
    struct rlimit limit {
      4096, RLIM_INFINITY
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (store.AddEmail(m.get()) != kStoreWriteFailed) ::_exit(4);
    limit.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The same message object is added again, so the refusal must not have left it in a state that
    // blocks a retry.
    if (store.AddEmail(m.get()) != 0) ::_exit(5);
    // _exit runs no destructors, so the database is closed by hand to get the new row into the
    // file before the parent reads it.
    EmailStoreDb().Close();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // A code from 2 to 5 names the child's step that went wrong, for example 4 when the add under
  // the limit was not answered with kStoreWriteFailed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The scratch file is unchanged even after the successful add: AddEmail writes a file of its own
  // and leaves the source alone.
  EXPECT_EQ(ReadText(source), before);
  EXPECT_EQ(FileCount("emailsent"), 1u);
  EXPECT_EQ(Sql("SELECT count(*) FROM tabEmailHeaders"), "1\n");
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok\n");
}

TEST_F(EmailStoreTest, LookupsGoThroughTheIndex) {
  CEmailStore store("Sent store", 1);
  store.startDelayMs = 3600000;
  ASSERT_EQ(store.Setup("Sent store", "emailsent", 1), 0);
  auto a = NewMessage("alpha");
  auto b = NewMessage("beta");
  ASSERT_EQ(store.AddEmail(a.get()), 0);
  g_now += 10;
  ASSERT_EQ(store.AddEmail(b.get()), 0);
  // From here on alpha is active and beta is marked deleted, which the state masks below tell
  // apart.
  ASSERT_EQ(store.MarkDeletedUid(b->GetUidText()), 0);

  std::unique_ptr<CEmailStoreCursor> cursor;
  // A null list and an empty one are both refused with kStoreNoItem, whereas a list whose address
  // matches nothing succeeds without rows.
  EXPECT_EQ(store.QueryEmailsByAddress(nullptr, &cursor), kStoreNoItem);
  std::vector<std::string> none;
  EXPECT_EQ(store.QueryEmailsByAddress(&none, &cursor), kStoreNoItem);
  std::vector<std::string> addresses{"bob@example.org"};
  ASSERT_EQ(store.QueryEmailsByAddress(&addresses, &cursor), 0);
  std::set<std::string> seen;
  while (cursor != nullptr && cursor->Next() == 0) seen.insert(cursor->GetUid());
  cursor.reset();
  // Both messages went to bob, and the address query returns the deleted one as well.
  EXPECT_EQ(seen, (std::set<std::string>{a->GetUidText(), b->GetUidText()}));
  std::vector<std::string> stranger{"nobody@example.net"};
  ASSERT_EQ(store.QueryEmailsByAddress(&stranger, &cursor), 0);
  EXPECT_TRUE(cursor == nullptr || cursor->Next() != 0);
  cursor.reset();

  // Ordered by subject, both ways, and a window of one row.
  struct Sorted {
    const char* ordering;
    int offset;
    int count;
    std::vector<std::string> subjects;
  };
  for (const Sorted& c : std::vector<Sorted>{{"subj", 0, 0, {"alpha", "beta"}},
                                             {"-subj", 0, 0, {"beta", "alpha"}},
                                             {"subj", 1, 1, {"beta"}},
                                             {"subj; DROP TABLE tabStore", 0, 0, {}}}) {
    // A leading minus reverses the order, and a count of 0 sets no limit, as the first two cases
    // return both rows. Offset 1 with count 1 gives just the second subject.
    ASSERT_EQ(store.QueryEmailsSorted(0x100 | -1, &cursor, c.ordering, c.offset, c.count), 0) << c.ordering;
    std::vector<std::string> subjects;
    while (cursor != nullptr && cursor->Next() == 0) subjects.push_back(cursor->GetText("szSubj"));
    cursor.reset();
    // The ordering that is no column name has no expected rows: the query only has to answer 0.
    // The tabStore query at the end of the test shows that the table is still there.
    if (!c.subjects.empty()) {
      EXPECT_EQ(subjects, c.subjects) << c.ordering;
    }
  }

  CStrBuf uid;
  ASSERT_EQ(store.FindUid("subject=beta", -1, uid), 0);
  EXPECT_STREQ(uid.c_str(), b->GetUidText());
  // The query that has just found beta fails under the active mask, because beta is marked
  // deleted.
  EXPECT_EQ(store.FindUid("subject=beta", kEmailActive, uid), -1);
  EXPECT_EQ(store.FindUid("subject=gamma", -1, uid), -1);
  bool has = false;
  ASSERT_EQ(store.HasRows(kEmailDeleted, &has), 0);
  EXPECT_TRUE(has);
  // A mask of 0 selects no state, so the answer is false although the store has rows.
  ASSERT_EQ(store.HasRows(0, &has), 0);
  EXPECT_FALSE(has);
  std::unique_ptr<CQueuedEmail> loaded(store.LoadByQuery("subject=alpha", -1, 0x10));
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded->GetUidText(), a->GetUidText());
  EXPECT_EQ(std::unique_ptr<CQueuedEmail>(store.LoadByQuery("subject=zulu", -1, 0x10)), nullptr);

  CLogFile log("emailtotals", 1, 0, 0);
  log.level = kLogDebug;
  store.LogTotals(&log);
  log.Flush(1);
  EXPECT_NE(ReadText(log.LivePath()).find("Store Total: 2 (1 active, 1 deleted, 0 to purge)"),
            std::string::npos);

  // A store without an index answers the queries with its own code, while HasRows and FindUid give
  // -1, the same as for a uid that is not found.
  CEmailStore plain("Out store", 0);
  ASSERT_EQ(plain.Setup("Out store", "emailout", 0), 0);
  EXPECT_EQ(plain.QueryEmailsSorted(-1, &cursor, "subj", 0, 0), kEmailStoreNotIndexed);
  EXPECT_EQ(plain.QueryEmailsByAddress(&addresses, &cursor), kEmailStoreNotIndexed);
  EXPECT_EQ(plain.HasRows(-1, &has), -1);
  EXPECT_EQ(plain.FindUid("subject=alpha", -1, uid), -1);
  EmailStoreDb().Close();
  EXPECT_EQ(Sql("SELECT count(*) FROM tabStore WHERE szName='Sent store'"), "1\n");
}

TEST_F(EmailStoreTest, ReadEmailTextHonoursTheLimit) {
  CEmailStore store("Out store", 0);
  ASSERT_EQ(store.Setup("Out store", "emailout", 0), 0);
  auto m = NewMessage("text", std::string(1000, 'y'));
  ASSERT_EQ(scratch_.MoveItem(m.get(), &store.Items()), 0);
  std::string file = ReadText(store.Items().BuildItemPathFromName(m->GetUidText(), false));
  int64_t size = int64_t(file.size());
  struct Case {
    const char* uid;
    int64_t limit;
    int result;
  };
  // The limit is held against half the file's size and must exceed it. For a file of 1,500 bytes,
  // 751 passes and 750 gives -10. A limit of -1 means none, and an unknown or empty uid gives -9.
  for (const Case& c : std::vector<Case>{{m->GetUidText(), -1, 0},
                                         {m->GetUidText(), size / 2 + 1, 0},
                                         {m->GetUidText(), size / 2, -10},
                                         {m->GetUidText(), 1, -10},
                                         {"no-such-message", -1, -9},
                                         {"", -1, -9}}) {
    CStrBuf out;
    EXPECT_EQ(store.ReadEmailText(c.uid, out, c.limit), c.result) << c.uid << " " << c.limit;
    // A refused read must leave the output empty, not partly filled.
    EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), c.result == 0 ? file : "");
  }
}

TEST_F(EmailStoreTest, MoveUidsAndDeleteMatching) {
  CEmailStore sent("Sent store", 1);
  CEmailStore error("Error store", 1);
  sent.startDelayMs = 3600000;
  error.startDelayMs = 3600000;
  ASSERT_EQ(sent.Setup("Sent store", "emailsent", 1), 0);
  ASSERT_EQ(error.Setup("Error store", "emailerror", 1), 0);
  std::vector<std::string> uids;
  for (const char* s : {"one", "two", "three"}) {
    auto m = NewMessage(s);
    ASSERT_EQ(sent.AddEmail(m.get()), 0);
    uids.push_back(m->GetUidText());
  }
  // Without a target the rows are marked deleted and the files stay.
  ASSERT_EQ(sent.MoveUids({uids[0]}, nullptr), 0);
  int64_t count = 0;
  ASSERT_EQ(sent.CountEmails(0x100 | kEmailDeleted, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(FileCount("emailsent"), 3u);
  // The unknown uid is passed over: the two real messages still move and the call reports success.
  ASSERT_EQ(sent.MoveUids({uids[1], uids[2], "no-such-message"}, &error), 0);
  // The file left behind belongs to the first message, which is only marked deleted.
  EXPECT_EQ(FileCount("emailsent"), 1u);
  EXPECT_EQ(FileCount("emailerror"), 2u);
  ASSERT_EQ(error.CountEmails(0x100 | -1, &count), 0);
  EXPECT_EQ(count, 2);

  // Only the matching items of this store's name go, with their rows.
  testing::WriteText("emailerror/Other store_" + uids[1] + ".qvtl", "not ours");
  EXPECT_EQ(error.DeleteMatching("no-such-*"), 0);
  // The result is the number of items deleted. Two files remain: the third message and the one
  // carrying the other store's name, although that name contains the same uid.
  EXPECT_EQ(error.DeleteMatching(uids[1].c_str()), 1);
  EXPECT_EQ(FileCount("emailerror"), 2u);
  EXPECT_TRUE(fs::exists("emailerror/Other store_" + uids[1] + ".qvtl"));
  // Even the bare wildcard takes only this store's own item and leaves the foreign file.
  EXPECT_EQ(error.DeleteMatching("*"), 1);
  EXPECT_EQ(FileCount("emailerror"), 1u);
  ASSERT_EQ(error.CountEmails(0x100 | -1, &count), 0);
  EXPECT_EQ(count, 0);
}

// Stands in for the mail processor and records what it is handed. Texts are copied during the
// call, so they can be checked after the messages are gone, and missing ones become empty strings.
// The message pointer is left unchanged, so the message stays with the caller.
class RecordingProcessor : public CEmailSubmitter {
 public:
  int SubmitEmail(CEmailStore* /*from*/, CEmailMessage*& message, int copy, int /*runInline*/) override {
    subjects.push_back(message->GetSubject() != nullptr ? message->GetSubject() : "");
    senders.push_back(message->GetSenderAddress() != nullptr ? message->GetSenderAddress()->GetAddress()
                                                             : "");
    outgoingFlags.push_back(copy);
    return 0;
  }
  std::vector<std::string> subjects;
  std::vector<std::string> senders;
  std::vector<int> outgoingFlags;
};

TEST_F(EmailStoreTest, RedirectUidsPrefixesAndHandsOver) {
  CEmailStore store("Sent store", 0);
  CEmailStore copies("Copy store", 0);
  ASSERT_EQ(store.Setup("Sent store", "emailsent", 0), 0);
  ASSERT_EQ(copies.Setup("Copy store", "emailcopy", 0), 0);
  auto plain = NewMessage("hello");
  auto tagged = NewMessage("[fwd] again");
  ASSERT_EQ(scratch_.MoveItem(plain.get(), &store.Items()), 0);
  ASSERT_EQ(scratch_.MoveItem(tagged.get(), &store.Items()), 0);
  RecordingProcessor processor;
  EXPECT_EQ(store.RedirectUids({"no-such-message"}, &processor, nullptr, "[fwd] ", nullptr, nullptr), 0);
  // Two messages are handed over and the result is 1, so it tells that something was redirected
  // and is not a count.
  EXPECT_EQ(store.RedirectUids({plain->GetUidText(), tagged->GetUidText()}, &processor, "relay@example.com",
                               "[fwd] ", nullptr, &copies),
            1);
  // The second subject already began with the prefix and does not get it twice.
  EXPECT_EQ(processor.subjects, (std::vector<std::string>{"[fwd] hello", "[fwd] again"}));
  EXPECT_EQ(processor.senders, (std::vector<std::string>{"relay@example.com", "relay@example.com"}));
  EXPECT_EQ(FileCount("emailcopy"), 2u);
  // Redirecting leaves the originals where they are; the two files in the copy store are
  // additional.
  EXPECT_EQ(FileCount("emailsent"), 2u);
  // Without a processor nothing is handed over.
  EXPECT_EQ(store.RedirectUids({plain->GetUidText()}, nullptr, nullptr, "[x] ", nullptr, nullptr), 0);

  // The metadata value goes into the prefix as text, never as a format.
  auto listed = NewMessage("news");
  // The value holds %n and %s on purpose: used as a format string, it would make the formatter
  // read arguments that do not exist.
  listed->SetMeta("list", "a%n%sb");
  listed->SetModified(1);
  ASSERT_EQ(scratch_.MoveItem(listed.get(), &store.Items()), 0);
  RecordingProcessor second;
  struct Case {
    const char* meta;
    const char* subject;
  };
  // With the metadata present, its value replaces the %s in the prefix. Without it the prefix is
  // used as it stands, %s included.
  for (const Case& c : std::vector<Case>{{"list", "[a%n%sb] news"}, {"no-such-meta", "[%s] news"}}) {
    second.subjects.clear();
    EXPECT_EQ(store.RedirectUids({listed->GetUidText()}, &second, nullptr, "[%s] ", c.meta, nullptr), 1);
    EXPECT_EQ(second.subjects, std::vector<std::string>{c.subject}) << c.meta;
  }
}

// The relay's settings: the plain form for its sent store, the "error"
// prefix for its error store; days become seconds.
TEST_F(EmailStoreTest, ConfigureReadsTheSettingsOfItsPrefix) {
  std::string xml = ReadText(std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml");
  CXmlDocument descriptor;
  ASSERT_EQ(descriptor.Parse(int(xml.size()), xml.c_str()), 0);
  testing::WriteText(
      "settings.ini",
      "[SMTPSender]\r\nStoreMax=10\r\nStoreReapAge=3\r\nErrorStoreMax=7\r\nErrorStoreReap=Yes\r\n"
      "ErrorStoreReapAge=2\r\nErrorStorePurgeAge=7\r\n");
  CConfigFile config;
  ASSERT_EQ(config.LoadFrom("settings.ini"), 0);
  struct Case {
    const char* prefix;
    int max;
    int64_t reap;
    int64_t purge;
  };
  // The plain settings give a reap age of 3 but no StoreReap=Yes, so both ages stay at -1. The
  // error settings switch reaping on: 2 days become 172,800 seconds and 7 days 604,800.
  for (Case c : std::vector<Case>{{"", 10, -1, -1}, {"error", 7, 2 * kSecondsPerDay, 7 * kSecondsPerDay}}) {
    CEmailStore store("Store", 0);
    EXPECT_EQ(store.Configure(&config, descriptor.root.get(), "smtpsender", c.prefix), 1);
    EXPECT_EQ(store.MaxMessages(), c.max) << c.prefix;
    EXPECT_EQ(store.ReapAge(), c.reap) << c.prefix;
    EXPECT_EQ(store.PurgeAge(), c.purge) << c.prefix;
    // The item limit is the same constant in both cases: the configured maximum goes to
    // MaxMessages and not to the item store.
    EXPECT_EQ(store.Items().maxItems, kEmailStoreConfiguredItems);
  }
}

}  // namespace
}  // namespace vireloft
