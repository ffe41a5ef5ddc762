#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shared/net/http/http_client_connection.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_job.h"
#include "tests/net/connection/fake_clock.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// A pool whose jobs start on its connections and end when the test says;
// nothing connects. Hosts are single letters ("A" is a.example.test).
class SharedPool {
 public:
  explicit SharedPool(int connections) : pool_("p", connections) {}

  void Add(const std::string& hosts) {
    for (char host : hosts) {
      const std::string url = std::string("http://") + char(std::tolower(host)) + ".example.test/";
      pool_.AddJob(new CHttpJob(nullptr, url.c_str(), "n", ""));
    }
    pool_.AdjustConnections();
  }
  // Offers each idle connection, in order, the next job; the hosts started.
  std::string Fill() {
    std::string started;
    for (int i = 0; i < pool_.ConnectionCount(); ++i) {
      auto* connection = static_cast<CHttpClientConnection*>(pool_.ConnectionAt(i));
      if (connection->job == nullptr && pool_.StartNextJob(connection))
        started += char(std::toupper(connection->job->host.c_str()[0]));
    }
    return started;
  }
  // One running job of the host ends, as a finished download does.
  void End(char host) {
    for (int i = 0; i < pool_.ConnectionCount(); ++i) {
      auto* connection = static_cast<CHttpClientConnection*>(pool_.ConnectionAt(i));
      CHttpJob* job = connection->job;
      if (job == nullptr || std::toupper(job->host.c_str()[0]) != host) continue;
      connection->DetachJob();
      pool_.OnJobDone(job);
      return;
    }
    ADD_FAILURE() << "no running job of " << host;
  }
  // One running job of the host fails and waits for its retry.
  void Fail(char host, int64_t now) {
    for (int i = 0; i < pool_.ConnectionCount(); ++i) {
      auto* connection = static_cast<CHttpClientConnection*>(pool_.ConnectionAt(i));
      CHttpJob* job = connection->job;
      if (job == nullptr || std::toupper(job->host.c_str()[0]) != host) continue;
      connection->DetachJob();
      pool_.RetryJob(job, now, 0, -1, "failed");
      return;
    }
    ADD_FAILURE() << "no running job of " << host;
  }
  // The hosts of the running jobs, sorted.
  std::string Running() const {
    std::string hosts;
    for (int i = 0; i < pool_.ConnectionCount(); ++i) {
      auto* connection = static_cast<CHttpClientConnection*>(pool_.ConnectionAt(i));
      if (connection->job != nullptr) hosts += char(std::toupper(connection->job->host.c_str()[0]));
    }
    std::sort(hosts.begin(), hosts.end());
    return hosts;
  }
  CHttpClientMultiplexer& Pool() { return pool_; }

 private:
  CHttpClientMultiplexer pool_;
};

// Steps: "+AAB" queues jobs, "=AB" offers the idle connections work and
// expects those hosts started in that order, "-A" ends a job of A.
TEST(HostShare, NoHostHoldsMoreThanHalfWhileOthersWait) {
  testing::TempDir dir(true);
  const struct {
    const char* name;
    int connections;
    std::vector<std::string> steps;
  } cases[] = {
      {"a host alone uses every connection", 4, {"+AAAAAAA", "=AAAA", "-A", "=A", "-A", "-A", "=AA"}},
      {"two hosts split the connections", 4, {"+AAAAAABBBB", "=AABB", "-A", "=A", "-B", "=B"}},
      {"a waiting job of another host goes next", 4, {"+AAAA", "=AAAA", "+AAAAB", "-A", "=B", "-A", "=A"}},
      {"a host at half takes no freed connection while another waits",
       4,
       {"+AAABBB", "=AABB", "-B", "=B", "-A", "=A"}},
      {"odd counts round half down; a connection nobody below half wants is used", 5, {"+AAABBB", "=AABBA"}},
      {"a host that falls below half ends a look that found none", 5, {"+AAAABBB", "=AABBA", "-B", "=B"}},
      {"one connection keeps the queue's order", 1, {"+AB", "=A", "-A", "=B"}},
      {"two connections: one each", 2, {"+AAAB", "=AB", "-A", "=A", "-B", "=A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedPool pool(c.connections);
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(step);
      const std::string hosts = step.substr(1);
      if (step[0] == '+') {
        pool.Add(hosts);
      } else if (step[0] == '=') {
        EXPECT_EQ(pool.Fill(), hosts);
      } else {
        pool.End(hosts[0]);
      }
      // the count is the connections that run a job of each host
      const std::string running = pool.Running();
      EXPECT_EQ(pool.Pool().hostShare.Total(), int(running.size()));
      for (char host : std::string("AB")) {
        const std::string name = std::string(1, char(std::tolower(host))) + ".example.test";
        EXPECT_EQ(pool.Pool().hostShare.Held(name.c_str()),
                  int(std::count(running.begin(), running.end(), host)));
      }
    }
  }
}

// A retry of another host that falls due goes before the jobs of the host
// at half, even one of that host's retries ahead of it in the queue.
TEST(HostShare, ARetryOfAnotherHostFallingDueGoesNext) {
  testing::TempDir dir(true);
  testing::FakeClock clock(1800000000);
  SharedPool pool(2);
  pool.Pool().queue.retryLimit = 3;
  pool.Pool().queue.retryDelay = 60;
  pool.Add("BAAAA");
  EXPECT_EQ(pool.Fill(), "BA");
  pool.Fail('B', clock.Now());  // waits a minute, at the front of the queue
  EXPECT_EQ(pool.Fill(), "A");
  clock.Advance(1);
  pool.Fail('A', clock.Now());  // ahead of B's retry, due a second after it
  EXPECT_EQ(pool.Fill(), "A");
  clock.Advance(61);
  pool.End('A');
  EXPECT_EQ(pool.Fill(), "B");
}

// The look that resumes where the last one left off chooses as the plain
// one that walks the whole queue each time: the same jobs start in the same
// order over a long run of adds (runs of one host), ends, failures waiting
// for a retry and time, for several connection counts.
TEST(HostShare, TheResumedLookChoosesAsThePlainWalk) {
  testing::TempDir dir(true);
  testing::FakeClock clock(1800000000);
  for (int connections : {1, 2, 3, 4, 5, 8}) {
    SCOPED_TRACE(connections);
    CHttpClientMultiplexer resumed("resumed", connections);
    CHttpClientMultiplexer plain("plain", connections);
    plain.plainFairLook = true;
    std::mt19937 random(uint32_t(1234 + connections));
    int serial = 0;
    for (CHttpClientMultiplexer* pool : {&resumed, &plain}) {
      pool->queue.retryLimit = 2;
      pool->queue.retryDelay = 20;
    }
    auto starts = [&](CHttpClientMultiplexer& pool) {
      std::string names;
      for (int i = 0; i < pool.ConnectionCount(); ++i) {
        auto* connection = static_cast<CHttpClientConnection*>(pool.ConnectionAt(i));
        if (connection->job == nullptr && pool.StartNextJob(connection))
          names += std::string(connection->job->name.c_str()) + " ";
      }
      return names;
    };
    for (int step = 0; step < 3000; ++step) {
      const int op = int(random() % 10);
      if (op < 2) {
        // a run of jobs of one host, the first host most often
        const int host = int(random() % 7) < 4 ? 0 : int(random() % 4);
        const int count = 1 + int(random() % 25);
        for (int i = 0; i < count; ++i, ++serial) {
          const std::string url = "http://h" + std::to_string(host) + ".example.test/";
          const std::string name = "j" + std::to_string(serial);
          for (CHttpClientMultiplexer* pool : {&resumed, &plain})
            pool->AddJob(new CHttpJob(nullptr, url.c_str(), name.c_str(), ""));
        }
        resumed.AdjustConnections();
        plain.AdjustConnections();
      } else if (op < 6 || op == 7) {
        // a running job ends, or fails and waits for its retry
        if (resumed.ConnectionCount() == 0) continue;
        const int at = int(random() % uint32_t(resumed.ConnectionCount()));
        for (CHttpClientMultiplexer* pool : {&resumed, &plain}) {
          auto* connection = static_cast<CHttpClientConnection*>(pool->ConnectionAt(at));
          CHttpJob* job = connection->job;
          if (job == nullptr) continue;
          connection->DetachJob();
          if (op == 7)
            pool->RetryJob(job, clock.Now(), 0, -1, "failed");
          else
            pool->OnJobDone(job);
        }
      } else if (op == 6) {
        clock.Advance(int64_t(random() % 8));
      } else {
        const std::string chosen = starts(resumed);
        ASSERT_EQ(chosen, starts(plain)) << "step " << step;
      }
    }
  }
}

// Each way an attempt ends frees its host's connection once: a failure, a
// retry, a redirect's requeue, the connection going away.
TEST(HostShare, EveryEndOfAnAttemptFreesItsConnectionOnce) {
  testing::TempDir dir(true);
  CHttpClientMultiplexer pool("p", 2);
  pool.queue.retryLimit = 1;
  pool.queue.retryDelay = 0;
  for (int i = 0; i < 4; ++i) pool.AddJob(new CHttpJob(nullptr, "http://H.example.test/", "n", ""));
  pool.AdjustConnections();
  ASSERT_EQ(pool.ConnectionCount(), 2);
  auto* first = static_cast<CHttpClientConnection*>(pool.ConnectionAt(0));
  auto* second = static_cast<CHttpClientConnection*>(pool.ConnectionAt(1));
  ASSERT_TRUE(pool.StartNextJob(first));
  ASSERT_TRUE(pool.StartNextJob(second));
  EXPECT_EQ(pool.hostShare.Held("h.example.test"), 2);
  EXPECT_FALSE(pool.IsHostFree("H.EXAMPLE.TEST"));

  CHttpJob* job = first->job;
  first->DetachJob();
  pool.RetryJob(job, 0, 0, -1, "failed");  // back to the queue
  first->DetachJob();                      // a second release changes nothing
  EXPECT_EQ(pool.hostShare.Held("h.example.test"), 1);

  job = second->job;
  second->DetachJob();
  pool.RequeueJob(job);
  EXPECT_EQ(pool.hostShare.Total(), 0);

  ASSERT_TRUE(pool.StartNextJob(first));
  job = first->job;
  first->DetachJob();
  pool.OnJobFailed(job, 0, -1, "failed");
  EXPECT_EQ(pool.hostShare.Total(), 0);

  // Cancelling waiting jobs leaves a running one's connection counted.
  ASSERT_TRUE(pool.StartNextJob(second));
  pool.CancelJobs(nullptr);
  EXPECT_EQ(pool.hostShare.Held("h.example.test"), 1);
  delete pool.pool.RemoveAt(1);
  EXPECT_EQ(pool.hostShare.Total(), 0);
}

}  // namespace
}  // namespace vireloft
