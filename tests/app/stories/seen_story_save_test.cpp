#include "app/stories/seen_story_save.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/stories/seen_url_cache.h"

namespace vireloft {
namespace {

using Stage = CSeenStorySave::Stage;
using Commit = CSeenStorySave::Commit;
using AfterWrite = CSeenStorySave::AfterWrite;

CSharedSaveText Text(const char* bytes) { return std::make_shared<const CSaveText>(bytes); }

platform::PendingReplacement NewFile() {
  platform::PendingReplacement file;
  file.temp = "/tmp/cache.new";
  file.target = "/tmp/cache";
  return file;
}

// Every member checks the rules when it is done (asserts active in the
// test build), so each step below is also a check that the state it
// reaches is one the rules allow.
class SeenStorySaveTest : public ::testing::Test {
 protected:
  CSeenUrlSaveBatch batch_;
  CSeenUrlSaveBatch other_;
  CSeenStorySave save_;
};

// A save queued, handed to the writer and written: nothing outstanding.
TEST_F(SeenStorySaveTest, QueuedWrittenAndDone) {
  EXPECT_EQ(save_.stage(), Stage::kNone);
  EXPECT_TRUE(save_.Settled());
  const CSharedSaveText text = Text("a:0:1:1\n");
  save_.Queue(text, true, &batch_);
  EXPECT_EQ(save_.stage(), Stage::kQueued);
  EXPECT_EQ(save_.batch(), &batch_);
  EXPECT_TRUE(save_.sync());
  EXPECT_FALSE(save_.Settled());
  save_.HandToWriter(&batch_);
  EXPECT_EQ(save_.stage(), Stage::kWriting);
  EXPECT_EQ(save_.batch(), nullptr);
  EXPECT_EQ(save_.writer(), &batch_);
  EXPECT_EQ(save_.inFlight(), 1);
  EXPECT_FALSE(save_.Ended());
  EXPECT_EQ(save_.WriteEnded(text, false, true, true, nullptr), AfterWrite::kNothing);
  EXPECT_EQ(save_.stage(), Stage::kNone);
  EXPECT_EQ(save_.text(), nullptr);
  EXPECT_FALSE(save_.sync());
  EXPECT_EQ(save_.writer(), nullptr);
  EXPECT_TRUE(save_.Settled());
  EXPECT_TRUE(save_.Ended());
}

// A failed write of the newest save waits again (the caller queues it);
// its failure, once reported, lets what waits for the file go on, and a
// good write forgets it.
TEST_F(SeenStorySaveTest, AFailedWriteIsQueuedAgain) {
  const CSharedSaveText text = Text("a:0:1:1\n");
  save_.Queue(text, false, &batch_);
  save_.HandToWriter(&batch_);
  EXPECT_EQ(save_.WriteEnded(text, false, false, false, nullptr), AfterWrite::kRequeue);
  EXPECT_EQ(save_.stage(), Stage::kUnqueued);
  save_.NoteFailureReported();
  EXPECT_TRUE(save_.Ended());
  EXPECT_FALSE(save_.Settled());
  save_.Requeue(&batch_);
  EXPECT_EQ(save_.stage(), Stage::kQueued);
  save_.HandToWriter(&batch_);
  EXPECT_FALSE(save_.Ended());
  EXPECT_EQ(save_.WriteEnded(text, false, true, false, nullptr), AfterWrite::kNothing);
  EXPECT_EQ(save_.stage(), Stage::kNone);
  EXPECT_FALSE(save_.failureReported());
}

// A save that comes while an older one is written waits behind it: the
// older one's end leaves it waiting, and a failure of the older one with
// a sync passes the sync on.
TEST_F(SeenStorySaveTest, AnOlderWriteEndsBehindANewerSave) {
  struct Case {
    bool done;
    bool olderSync;
    AfterWrite after;
    bool newerSync;
  } cases[] = {
      {true, true, AfterWrite::kNothing, false},
      {false, false, AfterWrite::kReport, false},
      {false, true, AfterWrite::kReport, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "done " << c.done << ", older sync " << c.olderSync);
    CSeenStorySave save;
    const CSharedSaveText older = Text("a:0:1:1\n");
    const CSharedSaveText newer = Text("a:0:1:2\n");
    save.Queue(older, c.olderSync, &batch_);
    save.HandToWriter(&batch_);
    save.Queue(newer, false, &other_);
    EXPECT_EQ(save.stage(), Stage::kQueued);
    EXPECT_EQ(save.inFlight(), 1);
    EXPECT_EQ(save.WriteEnded(older, false, c.done, c.olderSync, nullptr), c.after);
    EXPECT_EQ(save.stage(), Stage::kQueued);
    EXPECT_EQ(save.text(), newer);
    EXPECT_EQ(save.batch(), &other_);
    EXPECT_EQ(save.sync(), c.newerSync);
    EXPECT_EQ(save.inFlight(), 0);
    EXPECT_EQ(save.writer(), nullptr);
  }
}

// A save whose batch went waits outside, and is then written by the cache
// itself; one dropped says whether it had to be synced.
TEST_F(SeenStorySaveTest, OutsideABatchWrittenOrDropped) {
  save_.Queue(Text("a:0:1:1\n"), true, &batch_);
  save_.LeaveBatch();
  EXPECT_EQ(save_.stage(), Stage::kUnqueued);
  EXPECT_EQ(save_.batch(), nullptr);
  EXPECT_FALSE(save_.Ended());
  save_.NoteFailureReported();
  EXPECT_TRUE(save_.Ended());
  // A new save's failure is reported again.
  save_.ForgetFailure();
  EXPECT_FALSE(save_.failureReported());
  EXPECT_FALSE(save_.Ended());
  save_.Written();
  EXPECT_EQ(save_.stage(), Stage::kNone);

  for (const bool sync : {false, true}) {
    save_.Queue(Text("b:0:1:1\n"), sync, &batch_);
    EXPECT_EQ(save_.Drop(), sync);
    EXPECT_EQ(save_.stage(), Stage::kNone);
    EXPECT_EQ(save_.text(), nullptr);
  }
  EXPECT_FALSE(save_.Drop());
}

// The entries on the refresh thread count as work in flight: the save
// queued before stays queued meanwhile.
TEST_F(SeenStorySaveTest, ARefreshIsWorkInFlight) {
  save_.Queue(Text("a:0:1:1\n"), false, &batch_);
  save_.BeginRefresh(&batch_);
  EXPECT_TRUE(save_.refreshing());
  EXPECT_EQ(save_.inFlight(), 1);
  EXPECT_EQ(save_.writer(), &batch_);
  EXPECT_FALSE(save_.Ended());
  save_.Queue(Text("a:0:1:2\n"), false, &batch_);
  save_.EndRefresh();
  EXPECT_FALSE(save_.refreshing());
  EXPECT_EQ(save_.inFlight(), 0);
  EXPECT_EQ(save_.writer(), nullptr);
  EXPECT_EQ(save_.stage(), Stage::kQueued);
}

// A save for a commit: made on the refresh thread, queued, written beside
// the old file, its new file taken by the commit and the folder's sync
// handed to the writer.
TEST_F(SeenStorySaveTest, ACommitWrittenBesideThenPutInPlace) {
  const CSharedSaveText text = Text("a:0:1:1\n");
  save_.BeginRefresh(&batch_);
  save_.BeginCommit();
  EXPECT_EQ(save_.commit(), Commit::kPending);
  save_.Queue(text, true, &batch_);
  save_.EndRefresh();
  save_.HandToWriter(&batch_);
  platform::PendingReplacement file = NewFile();
  EXPECT_EQ(save_.WriteEnded(text, true, true, true, &file), AfterWrite::kNothing);
  EXPECT_EQ(save_.commit(), Commit::kWritten);
  EXPECT_EQ(save_.stage(), Stage::kUnqueued);
  ASSERT_NE(save_.NewFile(), nullptr);
  EXPECT_EQ(save_.NewFile()->temp, "/tmp/cache.new");
  const platform::PendingReplacement taken = save_.TakeNewFile();
  EXPECT_EQ(taken.target, "/tmp/cache");
  EXPECT_EQ(save_.commit(), Commit::kNone);
  EXPECT_EQ(save_.NewFile(), nullptr);
  save_.HandFolderSyncToWriter(&batch_);
  EXPECT_EQ(save_.stage(), Stage::kWriting);
  EXPECT_EQ(save_.WriteEnded(text, false, true, true, nullptr), AfterWrite::kNothing);
  EXPECT_EQ(save_.stage(), Stage::kNone);
}

// A commit whose writing failed waits for the commit, which queues it; a
// commit given up while it is written leaves its new file to be removed;
// a commit with nothing to write is forgotten.
TEST_F(SeenStorySaveTest, ACommitFailedDroppedOrWithNothingToWrite) {
  {
    CSeenStorySave save;
    const CSharedSaveText text = Text("a:0:1:1\n");
    save.BeginRefresh(&batch_);
    save.BeginCommit();
    save.Queue(text, true, &batch_);
    save.EndRefresh();
    save.HandToWriter(&batch_);
    EXPECT_EQ(save.WriteEnded(text, true, false, true, nullptr), AfterWrite::kReport);
    EXPECT_EQ(save.commit(), Commit::kFailed);
    EXPECT_EQ(save.stage(), Stage::kUnqueued);
    const platform::PendingReplacement none = save.TakeNewFile();
    EXPECT_TRUE(none.temp.empty());
    EXPECT_EQ(save.commit(), Commit::kNone);
    save.Requeue(&batch_);
    EXPECT_EQ(save.stage(), Stage::kQueued);
  }
  {
    CSeenStorySave save;
    const CSharedSaveText text = Text("a:0:1:1\n");
    save.BeginRefresh(&batch_);
    save.BeginCommit();
    save.Queue(text, true, &batch_);
    save.EndRefresh();
    save.HandToWriter(&batch_);
    save.ForgetCommit();
    platform::PendingReplacement file = NewFile();
    EXPECT_EQ(save.WriteEnded(text, true, true, true, &file), AfterWrite::kDiscardFile);
    EXPECT_EQ(save.commit(), Commit::kNone);
    EXPECT_EQ(save.NewFile(), nullptr);
  }
  {
    CSeenStorySave save;
    save.BeginRefresh(&batch_);
    save.BeginCommit();
    save.ForgetCommit();
    save.EndRefresh();
    EXPECT_EQ(save.commit(), Commit::kNone);
    EXPECT_TRUE(save.Settled());
  }
}

// Steps the rules do not allow end the process where they are taken.
TEST_F(SeenStorySaveTest, StepsOutOfOrderAreCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEBUG_DEATH(save_.HandToWriter(&batch_), "");
  EXPECT_DEBUG_DEATH(save_.EndRefresh(), "");
  EXPECT_DEBUG_DEATH(save_.TakeNewFile(), "");
  EXPECT_DEBUG_DEATH(save_.ForgetCommit(), "");
  // A commit needs its save made, queued or written.
  EXPECT_DEBUG_DEATH(save_.BeginCommit(), "");
  save_.Queue(Text("a:0:1:1\n"), false, &batch_);
  save_.HandToWriter(&batch_);
  // A save with the writer is neither written by the cache nor dropped.
  EXPECT_DEBUG_DEATH(save_.Written(), "");
  EXPECT_DEBUG_DEATH(save_.Drop(), "");
  EXPECT_DEBUG_DEATH(save_.Requeue(&batch_), "");
}

}  // namespace
}  // namespace vireloft
