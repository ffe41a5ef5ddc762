/*
 * Drives the job queue through its three linked lists, waiting, active and finished, and checks
 * who owns a job at each step. GetNextDue or Activate moves a job from waiting to active; from
 * there Retry or Requeue sends it back, and Finish keeps it, deletes it or returns it to the
 * caller. Jobs that record their own deletion reveal leaks and early deletes, and the current time
 * is passed in as a plain number, so nothing has to sleep. The last test checks the text and XML
 * forms of a job, with xmllint as an outside judge.
 */
#include "shared/net/jobs/job_queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "shared/base/xml/xml_string.h"
#include "shared/platform/process/spawn.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// A queued job that reports its deletion.
class CTracedJob : public CNetJob {
 public:
  // The uid belongs to a base class, so it is set in the body and not in the initialiser list. A
  // null vector switches the recording off.
  CTracedJob(int id, std::vector<int>* deleted) : deleted_(deleted) { uid = id; }
  ~CTracedJob() override {
    if (deleted_ != nullptr) deleted_->push_back(uid);
  }

 private:
  // Borrowed, not owned. The vector must outlive every job that points to it, including those that
  // the queue's destructor deletes.
  std::vector<int>* deleted_;
};

// Lists the uids from head to tail and also checks the links, so every use doubles as an integrity
// test. The backward walk inserts at the front: 4, 1, 2, 3 is visited as 3, 2, 1, 4 and comes out
// in forward order again.
std::vector<int> Uids(const CJobList& list) {
  std::vector<int> uids;
  for (const CQueuedJob* job = list.head; job != nullptr; job = job->next) uids.push_back(job->uid);
  // the backward links agree with the forward ones
  std::vector<int> backward;
  for (const CQueuedJob* job = list.tail; job != nullptr; job = job->previous)
    backward.insert(backward.begin(), job->uid);
  EXPECT_EQ(uids, backward);
  return uids;
}

TEST(JobQueue, RetryAndSchedulingFollowTheLimitsOfQueueAndJob) {
  struct Case {
    const char* name;
    int queueLimit;
    int jobLimit;
    int retryCount;
    int64_t jobRetryTime;  // before Retry
    int expectRetry;
    std::vector<int> waitingAfter;  // uids
    int countAfter;
  };
  // Job 1 is active; job 2 waits (status 0) behind it.
  const Case cases[] = {
      {"no limits: used up at once, stays active", 0, 0, 0, 0, -2, {2}, 0},
      {"queue limit 3, first retry goes to the front", 3, 0, 0, 0, 0, {1, 2}, 1},
      {"queue limit 3, used up", 3, 0, 3, 0, -2, {2}, 3},
      {"job limit 5 beyond the queue's 3", 3, 5, 4, 0, 0, {1, 2}, 5},
      {"job limit 5 reached", 3, 5, 5, 0, -2, {2}, 5},
      {"future retry time: to the back, count kept", 3, 0, 1, 5000, 0, {2, 1}, 1},
      {"retry time of this second counts as a retry", 3, 0, 1, 1000, 0, {1, 2}, 2},
  };
  // A job's own limit, when set, replaces the queue's: with 5 against 3, a count of 4 may still
  // retry and becomes 5, and a count of 5 may not. With both at 0 no retry is allowed. A retry
  // time still in the future is a postponement, so the job goes to the back and its count stays.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the queue so that it is destroyed after it; the queue's destructor deletes
    // the remaining jobs, and these still write here.
    std::vector<int> deleted;
    CJobQueue queue;
    queue.retryLimit = c.queueLimit;
    queue.retryDelay = 60;
    auto* first = new CTracedJob(1, &deleted);
    first->retryLimit = c.jobLimit;
    first->retryCount = c.retryCount;
    first->nextRetryTime = c.jobRetryTime;
    queue.Add(first, false);
    queue.Add(new CTracedJob(2, &deleted), false);
    // Job 1 is due even in the case with a retry time of 5000, because its status is still
    // waiting; the retry time only holds back a job marked as retrying.
    ASSERT_EQ(queue.GetNextDue(1000), first);
    EXPECT_EQ(first->status, kJobActive);
    EXPECT_EQ(queue.Retry(first, 1000), c.expectRetry);
    EXPECT_EQ(Uids(queue.waiting), c.waitingAfter);
    EXPECT_EQ(first->retryCount, c.countAfter);
    if (c.expectRetry == 0) {
      EXPECT_EQ(first->status, kJobRetrying);
      // A time later than now is kept. Otherwise the queue's delay is added to now, 1000 + 60 =
      // 1060, and a retry time equal to now falls in this group.
      EXPECT_EQ(first->nextRetryTime, c.jobRetryTime > 1000 ? c.jobRetryTime : 1060);
      EXPECT_EQ(queue.active.head, nullptr);
    } else {
      // A job with no retries left stays in the active list, still owned by the queue, until the
      // caller finishes or removes it.
      EXPECT_EQ(Uids(queue.active), std::vector<int>{1});
    }
    EXPECT_TRUE(deleted.empty());
  }
}

TEST(JobQueue, GetNextDueHonoursRetryTimesOnlyWithAQueueLimit) {
  struct Case {
    int queueLimit;
    int64_t now;
    int expectUid;  // 0: none
  };
  // Waiting: job 1 retrying until 2000, job 2 retrying until 3000.
  const Case cases[] = {{0, 1000, 1}, {3, 1000, 0}, {3, 2000, 1}, {3, 2500, 1}};
  // Without a queue limit, job 1 is handed out at 1000 although its retry time is 2000. With a
  // limit it has to wait, and the time itself is included: at 2000 it is due. At 2500 job 2, set
  // for 3000, is still held back.
  for (const Case& c : cases) {
    CJobQueue queue;
    queue.retryLimit = c.queueLimit;
    for (int uid : {1, 2}) {
      auto* job = new CTracedJob(uid, nullptr);
      job->status = kJobRetrying;
      job->nextRetryTime = uid * 1000 + 1000;
      queue.Add(job, false);
    }
    CQueuedJob* due = queue.GetNextDue(c.now);
    EXPECT_EQ(due != nullptr ? due->uid : 0, c.expectUid) << c.queueLimit << " " << c.now;
    // A due job moves from one list to the other, so the two counts add up to 2 either way.
    EXPECT_EQ(queue.waiting.Count(), due != nullptr ? 1 : 2);
    EXPECT_EQ(queue.active.Count(), due != nullptr ? 1 : 0);
  }
  CJobQueue empty;
  EXPECT_EQ(empty.GetNextDue(0), nullptr);
}

// A queue whose every waiting job retries later is looked through once;
// later passes look at no job until the first retry time, a change of the
// waiting list, or a job changed in place.
TEST(JobQueue, PassesWithNoRetryDueLookAtNoJob) {
  constexpr int kJobs = 20000;
  struct Case {
    const char* name;
    // Acts on the quiet queue at 1000 (job 1 retries at 3000, the others
    // later); the uid the next GetNextDue then starts (0: none).
    std::function<int(CJobQueue&, int64_t&)> act;
  } cases[] = {
      {"nothing changes", [](CJobQueue&, int64_t&) { return 0; }},
      {"the first retry time comes",
       [](CJobQueue&, int64_t& now) {
         // The clock is passed by reference, so this moves the time used by the GetNextDue call
         // that follows.
         now = 3000;
         return 1;
       }},
      {"a job is added",
       [](CJobQueue& queue, int64_t&) {
         queue.Add(new CTracedJob(kJobs + 1, nullptr), false);
         return kJobs + 1;
       }},
      {"a job is changed in place",
       [](CJobQueue& queue, int64_t&) {
         // The field is written behind the queue's back, so without JobChanged the queue would go
         // on relying on its earlier result and skip the job. Since the job is no longer marked as
         // retrying, its later retry time does not hold it.
         queue.waiting.tail->status = kJobFinished;
         queue.JobChanged();
         return kJobs;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CJobQueue queue;
    queue.retryLimit = 3;
    for (int uid = 1; uid <= kJobs; ++uid) {
      auto* job = new CTracedJob(uid, nullptr);
      job->status = kJobRetrying;
      // Job 1 has the earliest time, 3000, and the others follow from 4002 on, so exactly one job
      // becomes due at 3000.
      job->nextRetryTime = uid == 1 ? 3000 : 4000 + uid;
      queue.Add(job, false);
    }
    int64_t now = 1000;
    EXPECT_EQ(queue.GetNextDue(now), nullptr);
    EXPECT_EQ(queue.jobsLookedAt, uint64_t(kJobs));
    // The time alternates between 1000 and 1001, so the shortcut must hold for a changed clock as
    // well as for a repeated call with the same value.
    for (int pass = 0; pass < 100; ++pass) EXPECT_EQ(queue.GetNextDue(now + pass % 2), nullptr);
    EXPECT_EQ(queue.jobsLookedAt, uint64_t(kJobs));
    const int expected = c.act(queue, now);
    CQueuedJob* due = queue.GetNextDue(now);
    EXPECT_EQ(due != nullptr ? due->uid : 0, expected);
  }
}

TEST(JobQueue, FinishKeepsDeletesOrHandsBackAndPurgeStopsAtTheFirstYoungerJob) {
  struct Case {
    int keep;
    bool deleteJob;
    bool deletedAfter;
    int finishedAfter;
  };
  // Keeping finished jobs takes precedence over the delete flag: the first case asks for deletion
  // and the job still survives in the finished list.
  const Case cases[] = {{1, true, false, 1}, {0, true, true, 0}, {0, false, false, 0}};
  for (const Case& c : cases) {
    std::vector<int> deleted;
    CJobQueue queue;
    queue.keepFinished = c.keep;
    auto* job = new CTracedJob(7, &deleted);
    queue.Add(job, false);
    queue.GetNextDue(0);
    EXPECT_EQ(queue.Finish(job, c.deleteJob), 0);
    EXPECT_EQ(!deleted.empty(), c.deletedAfter);
    EXPECT_EQ(queue.FinishedCount(), c.finishedAfter);
    EXPECT_EQ(queue.active.head, nullptr);
    // The job may only be read here when it was kept; in the second case it has already been
    // deleted.
    if (c.keep != 0) {
      EXPECT_EQ(job->status, kJobFinished);
      EXPECT_GT(job->finishTime, 0);
    }
    // With nothing kept and no deletion asked for, Finish only unlinks the job and ownership
    // returns to the caller, who must delete it.
    if (c.keep == 0 && !c.deleteJob) delete job;  // handed back
  }

  std::vector<int> deleted;
  CJobQueue queue;
  queue.keepFinished = 1;
  for (int uid = 1; uid <= 3; ++uid) {
    auto* job = new CTracedJob(uid, &deleted);
    queue.Add(job, false);
    queue.GetNextDue(0);
    queue.Finish(job, true);
    // Finish stamps the real time, so it is overwritten afterwards with 100, 200 and 300. The
    // cut-offs then act predictably: 50 removes none, 250 removes jobs 1 and 2, and 1000 removes
    // the last.
    job->finishTime = uid * 100;
  }
  queue.PurgeFinishedBefore(50);
  EXPECT_EQ(queue.FinishedCount(), 3);
  queue.PurgeFinishedBefore(250);
  EXPECT_EQ(Uids(queue.finished), std::vector<int>{3});
  queue.PurgeFinishedBefore(1000);
  EXPECT_EQ(queue.FinishedCount(), 0);
  EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3}));
}

TEST(JobQueue, ListOperationsMendHeadTailAndNullJobsAreIgnored) {
  std::vector<int> deleted;
  {
    CJobQueue queue;
    // The second argument asks for the front, which only job 4 does, giving 4, 1, 2, 3.
    for (int uid = 1; uid <= 4; ++uid) queue.Add(new CTracedJob(uid, &deleted), uid == 4);
    EXPECT_EQ(Uids(queue.waiting), (std::vector<int>{4, 1, 2, 3}));
    // Two steps from the head is job 2, a middle element, so activating it has to join jobs 1 and
    // 3 to each other. The later removals cover the tail and another middle element.
    CQueuedJob* two = queue.waiting.head->next->next;
    queue.Activate(two);
    EXPECT_EQ(Uids(queue.waiting), (std::vector<int>{4, 1, 3}));
    EXPECT_EQ(two->status, kJobActive);
    // Requeue resets to waiting at the front
    two->status = kJobRedirected;
    queue.Requeue(two, true);
    EXPECT_EQ(two->status, kJobWaiting);
    EXPECT_EQ(Uids(queue.waiting), (std::vector<int>{2, 4, 1, 3}));
    queue.RemoveWaiting(queue.waiting.tail);
    EXPECT_EQ(deleted, std::vector<int>{3});
    CQueuedJob* four = queue.waiting.head->next;
    queue.Remove(four, true);
    EXPECT_EQ(Uids(queue.waiting), (std::vector<int>{2, 1}));
    CQueuedJob* held = new CTracedJob(9, &deleted);
    // The job is passed by the address of its pointer, which is set to null to show that the queue
    // now owns it. AddTake below does the same for the waiting list.
    queue.AddActive(&held);
    EXPECT_EQ(held, nullptr);
    CQueuedJob* taken = new CTracedJob(8, &deleted);
    queue.AddTake(&taken, false);
    EXPECT_EQ(taken, nullptr);
    for (auto call : std::vector<std::function<int()>>{
             [&] { return queue.Add(nullptr, false); }, [&] { return queue.Finish(nullptr, true); },
             [&] { return queue.Remove(nullptr, true); }, [&] { return queue.Retry(nullptr, 0); },
             [&] { return queue.Requeue(nullptr, true); }, [&] { return queue.RemoveWaiting(nullptr); }})
      EXPECT_EQ(call(), 0);
    // Forgets jobs 3 and 4, deleted above, so that the final check sees only what the queue's
    // destructor deletes at the closing brace.
    deleted.clear();
  }
  // the destructor deletes waiting, then active jobs
  EXPECT_EQ(deleted, (std::vector<int>{2, 1, 8, 9}));
}

TEST(NetJob, TextFormsEscapeValuesAndNeverShowThePassword) {
  testing::TempDir dir;
  CNetJob job;
  job.uid = 5;
  job.host.Set("feeds.example.test");
  job.port = 8080;
  job.tls = 1;
  job.user.Set("ann&\"bob\"<x>");
  job.password.Set("s3cret-Pa55");
  job.SetResult(-3, "bad <reply> & \"more\"", kJobResultSet);
  job.AddOperation(new CJob());
  job.AddOperation(new CJob());
  // Operations are numbered from 0, so this selects the second one. The result set next must land
  // there and leave the first op element with s="0" and no error.
  job.SetCurrentOperation(1);
  job.SetResultAll(-4, "op <failed>", 7);

  CXmlString xml;
  job.WriteXml(xml, true);
  const std::string text(xml.c_str());
  // Searching backwards from position 0 can only match at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ(text.rfind("<job type=\"net\" uid=\"5\"", 0), 0u) << text;
  EXPECT_NE(
      text.find(
          "<ops count=\"2\">\n<op v=\"0\" s=\"0\"/><op v=\"0\" s=\"7\" e=\"-4\" et=\"op &lt;failed&gt;\"/>"),
      std::string::npos)
      << text;
  // Looks for only the first part of the password, so a shortened copy would be caught too.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("</ops>\n</job>"), std::string::npos);
  std::string path = dir / "job.xml";
  {
    std::ofstream out(path);
    out << text;
  }
  // xmllint exits with a non-zero status if the text is not well-formed, which catches an
  // unescaped character anywhere in the output. The block above closes the file before it is read.
  std::vector<std::string> argv = {"xmllint", "--noout", path};
  pid_t pid = platform::SpawnProcess("/usr/bin/xmllint", argv, nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(platform::WaitProcess(pid), 0) << text;

  struct Case {
    const char* password;
    const char* expected;
  };
  // Five stars stand for an 11-character password, so its length does not show either, while an
  // empty one prints nothing. Unlike the XML, this form leaves the user name unescaped.
  for (const Case& c :
       {Case{"s3cret-Pa55", "h:feeds.example.test p:8080 pr:0 ssl:1 u:ann&\"bob\"<x> p:***** lgn:0"},
        Case{"", "h:feeds.example.test p:8080 pr:0 ssl:1 u:ann&\"bob\"<x> p: lgn:0"}}) {
    job.password.Set(c.password);
    CStrBuf describe;
    job.Describe(&describe, false);
    EXPECT_STREQ(describe.c_str(), c.expected);
    job.Describe(&describe, true);
    EXPECT_NE(std::string(describe.c_str()).find("Verb:0 Status: 7 Err:-4 (op <failed>)"), std::string::npos);
  }
  job.Describe(nullptr, true);  // no output, no effect

  CQueuedJob plain;
  plain.uid = 3;
  plain.retryCount = 1;
  plain.retryLimit = 4;
  CStrBuf describe;
  plain.Describe(&describe, true);
  // The text form shows the retry count over the limit, 1/4, while the XML below carries only the
  // limit, as rc="4".
  EXPECT_STREQ(describe.c_str(), "UID:3 STS: 0 PRI:0 Mod:0 Retry:0 Retry:1/4 Err: 0 ()");
  CXmlString small;
  plain.WriteXml(small, false);
  EXPECT_STREQ(small.c_str(), "<job uid=\"3\" s=\"0\" p=\"0\" m=\"0\" r=\"0\" rc=\"4\"/>");
}

}  // namespace
}  // namespace vireloft
