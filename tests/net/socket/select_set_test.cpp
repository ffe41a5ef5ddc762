/*
 * Exercises CSelectSet on real descriptors, mostly AF_UNIX socket pairs: one end goes into the
 * set, and the other is written to or closed to change what the first end reports. A typical test
 * adds handles, waits with Select or WaitAny, and only then asks IsReadable, IsWritable or
 * HasException about a handle, because those answers come from the last wait. The largest test
 * takes poll as its reference over thousands of descriptors. The smaller ones settle duplicate,
 * refused and unknown handles, marking after the wait, and the wait limit.
 */
#include "shared/net/socket/select_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <vector>

namespace vireloft {
namespace {

// Socket pairs whose descriptors lie above 1024, where select(2) cannot go.
class HighPairs {
 public:
  // A failure ends the loop early and leaves fewer pairs instead of reporting an error, so the
  // user must compare ours.size() with count.
  explicit HighPairs(int count) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t wanted = rlim_t(1100 + 2 * count + 64);
    // For 3000 pairs wanted is 1100 + 6000 + 64 = 7164. The soft limit is raised only when the
    // hard limit permits it.
    if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
      limit.rlim_cur = wanted;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int i = 0; i < count; ++i) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
      // F_DUPFD_CLOEXEC gives the lowest free descriptor from 1100 upwards, so the number is high
      // whatever socketpair returned. The low originals are then closed, leaving two open
      // descriptors per pair.
      int a = fcntl(fds[0], F_DUPFD_CLOEXEC, 1100);
      int b = fcntl(fds[1], F_DUPFD_CLOEXEC, 1100);
      close(fds[0]);
      close(fds[1]);
      if (a < 0 || b < 0) return;
      ours.push_back(a);
      theirs.push_back(b);
    }
  }
  ~HighPairs() {
    for (int fd : ours) close(fd);
    // An entry the test has set to -1 only makes close fail with EBADF.
    for (int fd : theirs) close(fd);
  }
  std::vector<int> ours;
  std::vector<int> theirs;
};

TEST(SelectSet, AnswersLikePollForThousandsOfHighDescriptors) {
  constexpr int kPairs = 3000;
  HighPairs pairs(kPairs);
  ASSERT_EQ(int(pairs.ours.size()), kPairs) << "cannot open enough descriptors";
  ASSERT_GT(pairs.ours.front(), 1024);
  // The fixed seed repeats the same actions and interests on every run.
  std::mt19937 random(42);
  CSelectSet set;
  for (int pass = 0; pass < 12; ++pass) {
    // Change the state: write to some peers, drain some of ours, close a few.
    for (int i = 0; i < kPairs; ++i) {
      int action = int(random() % 10);
      if (action == 0 && pairs.theirs[size_t(i)] >= 0) {
        (void)!write(pairs.theirs[size_t(i)], "x", 1);
      } else if (action == 1) {
        char buffer[64];
        // The descriptors are non-blocking, so an emptied socket ends this loop with -1 and a
        // closed peer ends it with 0.
        while (read(pairs.ours[size_t(i)], buffer, sizeof(buffer)) > 0) {
        }
      } else if (action == 2 && pass == 5 && pairs.theirs[size_t(i)] >= 0) {
        close(pairs.theirs[size_t(i)]);
        pairs.theirs[size_t(i)] = -1;
      }
    }
    set.Clear();
    std::vector<pollfd> plain;
    for (int i = 0; i < kPairs; ++i) {
      int fd = pairs.ours[size_t(i)];
      bool readOnly = random() % 2 == 0;
      ASSERT_GT(set.Add(fd, readOnly), fd);
      plain.push_back(pollfd{fd, short(readOnly ? POLLIN : POLLIN | POLLOUT), 0});
    }
    int n = set.Select(0);
    // Nothing touches the sockets between the two calls and neither waits, so both see the same
    // state and must count the same entries.
    int expected = poll(plain.data(), plain.size(), 0);
    EXPECT_EQ(n, expected) << "pass " << pass;
    for (const pollfd& entry : plain) {
      // poll reports POLLHUP, POLLERR and POLLNVAL without being asked. The set counts a hang-up
      // as readable and the other two as an exception.
      EXPECT_EQ(set.IsReadable(entry.fd), (entry.revents & (POLLIN | POLLHUP)) != 0) << entry.fd;
      EXPECT_EQ(set.IsWritable(entry.fd), (entry.revents & POLLOUT) != 0) << entry.fd;
      EXPECT_EQ(set.HasException(entry.fd), (entry.revents & (POLLERR | POLLNVAL)) != 0) << entry.fd;
    }
  }
  EXPECT_EQ(FdSetCapacity(), 8192);
}

TEST(SelectSet, AHandleAddedTwiceHasOnePollEntryAndTwoListEntries) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  CSelectSet set;
  int width = set.Add(fds[0], true);
  EXPECT_EQ(width, fds[0] + 1);
  EXPECT_EQ(set.AddWrite(fds[0]), width);
  EXPECT_EQ(set.Count(), 2);
  EXPECT_EQ(set.PollEntryCount(), 1);
  // The idle socket can only be written to, so a positive count shows that the second add widened
  // the single poll entry.
  ASSERT_GT(set.Select(0), 0);
  EXPECT_TRUE(set.IsWritable(fds[0]));  // the second add asked for writing
  EXPECT_FALSE(set.IsReadable(fds[0]));
  EXPECT_TRUE(set.WaitAny(0));
  close(fds[0]);
  close(fds[1]);
}

TEST(SelectSet, MinusOneIsRefusedAndUnknownHandlesAreNeverReady) {
  CSelectSet set;
  EXPECT_EQ(set.Add(-1, false), -1);
  EXPECT_EQ(set.AddWrite(-1), -1);
  EXPECT_EQ(set.Count(), 0);
  EXPECT_FALSE(set.WaitAny(0));  // empty: false at once
  EXPECT_FALSE(set.IsReadable(-1));
  EXPECT_FALSE(set.IsWritable(12345));
  EXPECT_FALSE(set.HasException(-1));
}

TEST(SelectSet, ReadOnlyHandlesAreNotWritableAndAHangUpIsReadable) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  CSelectSet set;
  set.Add(fds[0], true);
  // The socket could be written to, but only reading was asked for, so nothing counts.
  EXPECT_EQ(set.Select(0), 0);
  EXPECT_FALSE(set.WaitAny(50));
  close(fds[1]);
  EXPECT_TRUE(set.WaitAny(1000));
  EXPECT_TRUE(set.IsReadable(fds[0]));
  EXPECT_FALSE(set.IsWritable(fds[0]));
  set.Clear();
  EXPECT_EQ(set.Count(), 0);
  // The peer is still closed; the answer is gone because Clear drops the results along with the
  // handles.
  EXPECT_FALSE(set.IsReadable(fds[0]));
  close(fds[0]);
}

// A handle added after the wait counts as ready for what it was added for,
// and only a handle of the set can be marked.
TEST(SelectSet, HandleMarkedReadyAfterTheWaitIsReadyForWhatItWasAddedFor) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  CSelectSet set;
  EXPECT_EQ(set.Select(0), 0);
  set.MarkReady(fds[0]);  // not in the set: nothing
  EXPECT_FALSE(set.IsReadable(fds[0]));
  set.Add(fds[0], true);
  set.MarkReady(fds[0]);
  EXPECT_TRUE(set.IsReadable(fds[0]));
  EXPECT_FALSE(set.IsWritable(fds[0]));
  set.AddWrite(fds[1]);
  set.MarkReady(fds[1]);
  EXPECT_TRUE(set.IsWritable(fds[1]));
  EXPECT_FALSE(set.IsReadable(fds[1]));
  close(fds[0]);
  close(fds[1]);
}

// The pause after a pass waits only on the handles that were not ready, and
// keeps what they report for the next use of the set.
TEST(SelectSet, WaitForOthersSkipsTheReadyHandlesAndKeepsWhatTheOthersReport) {
  int stuck[2];
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stuck), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  ASSERT_EQ(write(stuck[1], "x", 1), 1);
  CSelectSet set;
  set.Add(stuck[0], true);
  set.Add(other[0], true);
  ASSERT_TRUE(set.WaitAny(1000));
  // The unread byte keeps stuck[0] readable, so a wait that included it would return at once.
  EXPECT_FALSE(set.WaitForOthers(20));  // the stuck handle does not end it
  EXPECT_TRUE(set.IsReadable(stuck[0]));
  ASSERT_EQ(write(other[1], "y", 1), 1);
  EXPECT_TRUE(set.WaitForOthers(5000));
  EXPECT_TRUE(set.IsReadable(other[0]));
  EXPECT_TRUE(set.IsReadable(stuck[0]));
  for (int fd : {stuck[0], stuck[1], other[0], other[1]}) close(fd);
}

TEST(SelectSet, TheShortestWaitAskedForWinsUntilClear) {
  CSelectSet set;
  EXPECT_EQ(set.WaitLimit(), -1);
  set.LimitWait(300);
  set.LimitWait(100);
  set.LimitWait(200);
  EXPECT_EQ(set.WaitLimit(), 100);
  // A negative limit becomes 0, no wait at all; kept as it is, it could be mistaken for the -1
  // that means no limit.
  set.LimitWait(-5);
  EXPECT_EQ(set.WaitLimit(), 0);
  set.Clear();
  EXPECT_EQ(set.WaitLimit(), -1);
}

}  // namespace
}  // namespace vireloft
