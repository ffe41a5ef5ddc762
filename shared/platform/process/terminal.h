#pragma once

#include <memory>
#include <string>

namespace vireloft::platform {

// The terminal that questions are asked on. A desktop run asks while its
// standard input is a terminal: answers are read there and the questions go
// to standard error. The source can be pointed at another device (a
// pseudo-terminal, read and written) or at none, so that a test never reads
// the terminal it was started from.
class TerminalSession {
 public:
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Reads byte by byte without echo until the session ends; false when the
  // device refuses the mode.
  bool EnterRawMode();
  // One byte; -1 at the end of input or on an error, -2 when waitMs (not
  // negative) passed without one.
  int Read(int waitMs);
  // One line without its end, at most maxLength bytes kept; false at the end
  // of input before any byte.
  bool ReadLine(std::string& line, size_t maxLength);
  void Write(const std::string& text);

 private:
  friend std::unique_ptr<TerminalSession> OpenTerminal();
  TerminalSession(int fd, int writeFd);

  struct SavedMode;
  int fd_;                            // read, and its mode set
  int writeFd_;                       // written
  std::unique_ptr<SavedMode> saved_;  // set while in raw mode
};

// Whether there is a terminal to ask on.
bool TerminalAvailable();
// The terminal opened for one question or input line; null when there is
// none or it cannot be opened.
std::unique_ptr<TerminalSession> OpenTerminal();

// The source of the terminal, process-wide.
void UseControllingTerminal();                    // standard input and error: the default
void UseNoTerminal();                             // never ask
void UseTerminalDevice(const std::string& path);  // this device, always

}  // namespace vireloft::platform
