#include "shared/platform/process/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace vireloft::platform {
namespace {

// A pseudo-terminal pair; the seam points at its slave side while the object
// lives, and at no terminal after.
class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name != nullptr) slaveName_ = name;
    slave_ = ::open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PtyPair() {
    UseNoTerminal();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  bool Canonical() const {
    termios mode{};
    return ::tcgetattr(slave_, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
};

TEST(TerminalSeamTest, TheSourceDecidesWhetherThereIsATerminal) {
  PtyPair pty;
  ASSERT_GE(pty.slave_, 0);
  UseNoTerminal();
  EXPECT_FALSE(TerminalAvailable());
  EXPECT_EQ(OpenTerminal(), nullptr);

  UseTerminalDevice(pty.slaveName_);
  EXPECT_TRUE(TerminalAvailable());
  EXPECT_NE(OpenTerminal(), nullptr);

  // A device that is not a terminal is not opened as one, nor a missing one.
  UseTerminalDevice("/dev/null");
  EXPECT_EQ(OpenTerminal(), nullptr);
  UseTerminalDevice("/nonexistent/tty");
  EXPECT_EQ(OpenTerminal(), nullptr);

  // The controlling terminal only while standard input is a terminal.
  UseControllingTerminal();
  const int saved = ::dup(0);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  EXPECT_FALSE(TerminalAvailable());
  EXPECT_EQ(OpenTerminal(), nullptr);
  // Standard input on a terminal that is not the controlling one (a service
  // started with its input on a pseudo-terminal) is read.
  ::dup2(pty.slave_, 0);
  EXPECT_TRUE(TerminalAvailable());
  {
    std::unique_ptr<TerminalSession> session = OpenTerminal();
    EXPECT_NE(session, nullptr);
    pty.Type("n\n");
    std::string line;
    if (session != nullptr) {
      EXPECT_TRUE(session->ReadLine(line, 16));
    }
    EXPECT_EQ(line, "n");
  }
  ::dup2(saved, 0);
  ::close(null);
  ::close(saved);
  UseNoTerminal();
}

TEST(TerminalSeamTest, LinesAndRawBytesAndTheModeComesBack) {
  PtyPair pty;
  ASSERT_GE(pty.slave_, 0);
  UseTerminalDevice(pty.slaveName_);
  {
    std::unique_ptr<TerminalSession> session = OpenTerminal();
    ASSERT_NE(session, nullptr);
    std::string line;
    pty.Type("first line\nsecond\n");
    EXPECT_TRUE(session->ReadLine(line, 100));
    EXPECT_EQ(line, "first line");
    EXPECT_TRUE(session->ReadLine(line, 3));  // kept to its length
    EXPECT_EQ(line, "sec");
    EXPECT_EQ(session->Read(0), -2);  // nothing waiting

    ASSERT_TRUE(session->EnterRawMode());
    EXPECT_FALSE(pty.Canonical());
    pty.Type("\x1b");
    EXPECT_EQ(session->Read(1000), 0x1b);
  }
  // The session's end gives the terminal its mode back.
  EXPECT_TRUE(pty.Canonical());
}

}  // namespace
}  // namespace vireloft::platform
