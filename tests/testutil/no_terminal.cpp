// Linked into every test binary: no test reads the terminal it was started
// from. A test that needs a terminal makes a pseudo-terminal and points the
// seam at it.
#include "shared/platform/process/terminal.h"

namespace {

struct NoTerminalForTests {
  NoTerminalForTests() { vireloft::platform::UseNoTerminal(); }
};

const NoTerminalForTests noTerminalForTests;

}  // namespace
