// Messages created, saved and moved through three stores by a child that is
// killed at random moments: every acknowledged message must survive whole,
// in exactly one store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "shared/mail/queue/queued_email.h"
#include "shared/mail/spool/spool_file.h"
#include "shared/mail/store/item_store.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;

// Check pairs these names by position with the folders q, o and s, and Drive opens them in the
// same pairs, so a change of order here must be made in all three places. Each name plus an
// underscore also starts the item file names.
constexpr const char* kStores[] = {"Queue", "Out", "Sent"};

// The line goes out in one write call, without stdio buffering. Once the call returns the kernel
// holds the bytes, so a SIGKILL right after it cannot take the acknowledgement back.
void Acknowledge(int fd, const std::string& uid) {
  std::string line = uid + "\n";
  if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) ::_exit(3);
}

std::string SubjectOf(const std::string& uid) { return "subject " + uid; }

// The child: runs until killed.
[[noreturn]] void Drive(const std::string& root, const std::string& acks, unsigned seed) {
  // O_APPEND keeps the lines of earlier children: all runs share this file, and Check goes through
  // the whole of it.
  int ack = ::open(acks.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (ack < 0) ::_exit(2);
  CItemStore queue(kStores[0], (root + "/q").c_str(), 1);
  CItemStore out(kStores[1], (root + "/o").c_str(), 1);
  CItemStore sent(kStores[2], (root + "/s").c_str(), 1);
  std::mt19937 random(seed);
  // The loop has no normal end. A step that fails leaves with its own exit code from 2 to 9, which
  // the parent tells apart from death by signal.
  for (int i = 0;; ++i) {
    CQueuedEmail message;
    if (message.CreateInStore(&queue, "example.com", 1700000000 + i) != 0) ::_exit(4);
    std::string uid = message.GetUidText();
    // The subject is derived from the uid, so Check can work out the expected one from the file
    // name alone.
    message.SetSubject(SubjectOf(uid).c_str());
    message.AddRecipient("bob@example.org");
    CStrBuf body;
    std::string text(size_t(random() % 20000), 'x');
    body.Assign(int(text.size()), text.data());
    message.SetBody(kMimePlainText, kMime8bit, body);
    if (random() % 2 == 0) {
      // write-whole: straight into the out store
      if (queue.MoveItem(&message, &out) != 0) ::_exit(5);
      // Written after the move has returned 0, so a kill inside the move leaves a message that
      // nobody was promised.
      Acknowledge(ack, uid);
    } else {
      if (message.Save() != 0) ::_exit(6);
      // Acknowledged while still in the queue: a kill during the move below must leave the message
      // in one of the two stores, not in both and not in neither.
      Acknowledge(ack, uid);
      std::unique_ptr<CStoreItem> loaded(queue.LoadItem(uid.c_str()));
      if (loaded == nullptr || queue.MoveItem(loaded.get(), &out) != 0) ::_exit(7);
    }
    // a modified move: rewritten where it lies, then renamed
    std::unique_ptr<CStoreItem> item(out.LoadItem(uid.c_str()));
    auto* email = dynamic_cast<CQueuedEmail*>(item.get());
    if (email == nullptr) ::_exit(8);
    email->AddResult("bob@example.org", nullptr, 0);
    email->SetMeta("state", "sent");
    email->SetModified(1);
    if (out.MoveItem(item.get(), &sent) != 0) ::_exit(9);
  }
}

// Where each acknowledged uid lies; every item file must be readable.
void Check(const std::string& root, const std::string& acks) {
  std::map<std::string, int> found;
  const char* folders[] = {"q", "o", "s"};
  for (int s = 0; s < 3; ++s) {
    CItemStore store(kStores[s], (root + "/" + folders[s]).c_str(), 0);
    // Must come before the listing, since a killed child may leave temporary files and the loop
    // below accepts none.
    ASSERT_EQ(store.Rescan(), 0);
    for (const auto& e : fs::directory_iterator(root + "/" + folders[s])) {
      std::string name = e.path().filename().string();
      ASSERT_FALSE(IsSpoolTempName(name.c_str())) << "left after a rescan: " << name;
      std::string prefix = std::string(kStores[s]) + "_";
      ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
      // The uid lies between the prefix and the last five characters. In the store Out, a name of
      // 20 characters gives 20 - 4 - 5 = 11.
      std::string uid = name.substr(prefix.size(), name.size() - prefix.size() - 5);
      std::unique_ptr<CStoreItem> item(store.LoadItem(uid.c_str()));
      auto* email = dynamic_cast<CQueuedEmail*>(item.get());
      ASSERT_NE(email, nullptr) << "unreadable item file " << name;
      EXPECT_STREQ(email->GetSubject(), SubjectOf(uid).c_str());
      ASSERT_EQ(email->GetRecipientCount(), 1);
      EXPECT_STREQ(email->GetRecipientAt(0), "bob@example.org");
      ++found[uid];
    }
  }
  std::ifstream in(acks);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the text up to the last newline, so a line without its end is not counted; a file with
  // no newline gives no lines.
  std::istringstream lines(all.substr(0, all.rfind('\n') == std::string::npos ? 0 : all.rfind('\n') + 1));
  // operator[] gives 0 for a uid that was not found, so a lost message shows as 0 and a doubled
  // one as 2. Files without an acknowledgement are allowed.
  for (std::string uid; std::getline(lines, uid);) EXPECT_EQ(found[uid], 1) << "acknowledged " << uid;
}

TEST(SpoolCrash, AcknowledgedMessagesSurviveKills) {
  testing::TempDir dir;
  std::mt19937 random(20261213);
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Drive does not return, so the child never runs on into the parent's part of the loop.
    if (child == 0) Drive(dir.path(), dir / "acks", unsigned(run));
    ::usleep(useconds_t(1000 + random() % 40000));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting also makes sure that the child is gone before Check reads the stores.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the driver stopped by itself: " << WEXITSTATUS(status);
    Check(dir.path(), dir / "acks");
    // A fatal assertion inside Check returns from Check alone, so the loop has to stop here by
    // itself.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vireloft
