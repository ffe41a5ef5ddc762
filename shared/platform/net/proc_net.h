#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vireloft::platform {

// The kernel's socket tables and the processes that hold sockets, read
// from /proc. Every function is thread-safe; each call reads afresh.

// One row of /proc/net/tcp, tcp6, udp or udp6. Addresses are in network
// order: the kernel prints each 32-bit word of the address as a native
// number. An IPv4 row uses the first four address bytes.
struct ProcSocketRow {
  bool v6 = false;
  int state = 0;  // the kernel's state number (0x0A listen, 0x01 established, ...)
  uint8_t localAddress[16] = {};
  uint16_t localPort = 0;  // host order
  uint8_t remoteAddress[16] = {};
  uint16_t remotePort = 0;
  uint64_t inode = 0;
};

// Reads /proc/net/<name> ("tcp", "tcp6", "udp", "udp6") into rows
// (appended); false when the table cannot be read. A missing tcp6 or udp6
// (no IPv6 in the kernel) reads as empty.
bool ReadProcSocketTable(const char* name, std::vector<ProcSocketRow>* rows);
// Parses the text of such a table; rows that do not parse are skipped.
void ParseProcSocketTable(const std::string& text, bool v6, std::vector<ProcSocketRow>* rows);
// Whether a TCP socket (IPv4 or IPv6) listens on the local port: 1 yes, 0
// no, -1 when the kernel's socket diagnostics cannot be asked (then read
// the tables). The diagnostics list listening sockets alone, so the answer
// costs the same however many connections the host holds.
int TcpListenerOnPort(uint16_t port);
// Socket inode to process id, for every process whose descriptors this
// process may read (all of them as root, its own user's otherwise).
std::unordered_map<uint64_t, int> ReadSocketOwners();
// The process's command name (/proc/<pid>/comm), or an empty text when the
// process is gone.
std::string ProcessCommandName(int pid);

}  // namespace vireloft::platform
