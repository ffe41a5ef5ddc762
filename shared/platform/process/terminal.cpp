/*
 * Opens the terminal for questions, reads it a byte at a time and writes text to it. One
 * process-wide choice, guarded by a mutex, says where the terminal is; TerminalAvailable and
 * OpenTerminal consult it and the Use functions replace it. A TerminalSession owns its
 * descriptors, so a later change of the choice does not touch a session already open. ReadLine is
 * built on Read, and the destructor undoes EnterRawMode before it closes anything.
 */
#include "shared/platform/process/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "shared/platform/process/program.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft::platform {

namespace {

enum class TerminalSource { kControlling, kNone, kDevice };

struct TerminalChoice {
  CMutex mutex;
  TerminalSource source GUARDED_BY(mutex) = TerminalSource::kControlling;
  std::string device GUARDED_BY(mutex);
};

// A local static is made on first use, so callers during static initialization find it ready.
TerminalChoice& TerminalChoiceState() {
  static TerminalChoice choice;
  return choice;
}

}  // namespace

// Defined here so that the header needs no termios.
struct TerminalSession::SavedMode {
  termios mode{};
};

TerminalSession::TerminalSession(int fd, int writeFd) : fd_(fd), writeFd_(writeFd) {}

TerminalSession::~TerminalSession() {
  // The mode belongs to the terminal, not to the descriptor, so without this the shell would be
  // left without echo.
  if (saved_ != nullptr) ::tcsetattr(fd_, TCSANOW, &saved_->mode);
  ::close(fd_);
  if (writeFd_ != fd_) ::close(writeFd_);
}

bool TerminalSession::EnterRawMode() {
  if (saved_ != nullptr) return true;
  auto saved = std::make_unique<SavedMode>();
  if (::tcgetattr(fd_, &saved->mode) != 0) return false;
  termios raw = saved->mode;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return false;
  // Kept only once the new mode is set, so the destructor restores nothing after a failure.
  saved_ = std::move(saved);
  return true;
}

int TerminalSession::Read(int waitMs) {
  pollfd entry{fd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return -2;
    if (ready < 0) return -1;
    unsigned char byte = 0;
    const ssize_t n = ::read(fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes, the end of input, gives -1 like an error.
    return n == 1 ? int(byte) : -1;
  }
}

bool TerminalSession::ReadLine(std::string& line, size_t maxLength) {
  line.clear();
  bool any = false;
  for (;;) {
    const int c = Read(-1);
    if (c < 0) return any;
    any = true;
    if (c == '\n') return true;
    // A line longer than maxLength is still read to its end: with 3, "abcde\n" gives "abc" and
    // nothing is left for the next call.
    if (c != '\r' && line.size() < maxLength) line += char(c);
  }
}

void TerminalSession::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(writeFd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

bool TerminalAvailable() {
  TerminalChoice& choice = TerminalChoiceState();
  CMutexLock lock(choice.mutex);
  switch (choice.source) {
    case TerminalSource::kControlling:
      return StandardInputIsTerminal();
    case TerminalSource::kDevice:
      return true;
    case TerminalSource::kNone:
      break;
  }
  return false;
}

std::unique_ptr<TerminalSession> OpenTerminal() {
  std::string path;
  {
    TerminalChoice& choice = TerminalChoiceState();
    CMutexLock lock(choice.mutex);
    if (choice.source == TerminalSource::kNone) return nullptr;
    if (choice.source == TerminalSource::kControlling && !StandardInputIsTerminal()) return nullptr;
    path = choice.device;
  }
  if (path.empty()) {
    // Standard input, which need not be the controlling terminal.
    const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (in < 0) return nullptr;
    // From 3 up, so neither copy takes a standard descriptor's place; the session closes the
    // copies, and standard input and error stay open.
    const int out = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0) {
      ::close(in);
      return nullptr;
    }
    return std::unique_ptr<TerminalSession>(new TerminalSession(in, out));
  }
  // O_NOCTTY keeps the device from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::isatty(fd) != 1) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TerminalSession>(new TerminalSession(fd, fd));
}

namespace {

void UseTerminalSource(TerminalSource source, const std::string& device) {
  TerminalChoice& choice = TerminalChoiceState();
  CMutexLock lock(choice.mutex);
  choice.source = source;
  choice.device = device;
}

}  // namespace

void UseControllingTerminal() { UseTerminalSource(TerminalSource::kControlling, std::string()); }
void UseNoTerminal() { UseTerminalSource(TerminalSource::kNone, std::string()); }
void UseTerminalDevice(const std::string& path) { UseTerminalSource(TerminalSource::kDevice, path); }

}  // namespace vireloft::platform
