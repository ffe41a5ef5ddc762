#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vireloft {

class CStringList;

// Flags of FormatIpAddress and the address-text accessors.
inline constexpr int kFormatNumbersOnly = 4;

// TCP states in the numbering callers use (the kernel's own numbers are
// mapped on load).
enum TcpState : int {
  kTcpClosed = 1,
  kTcpListen = 2,
  kTcpSynSent = 3,
  kTcpSynReceived = 4,
  kTcpEstablished = 5,
  kTcpFinWait1 = 6,
  kTcpFinWait2 = 7,
  kTcpCloseWait = 8,
  kTcpClosing = 9,
  kTcpLastAck = 10,
  kTcpTimeWait = 11,
};

// A snapshot of the machine's TCP and UDP endpoints (IPv4 and IPv6) with
// the processes that hold them, taken once per check; it answers which
// other programs listen on a port. Main-loop thread; one object per check.
class CPortTable {
 public:
  CPortTable() = default;
  virtual ~CPortTable();

  // 0; -1 when already loaded; -3 when the UDP tables cannot be read; -4
  // when the TCP tables cannot be read.
  int Load();
  // True when the process information can be read at all (/proc mounted).
  static bool LoadExtendedApi();
  // Whether the kernel lists a TCP listener on the port (true too when its
  // tables cannot be read). Reads only the socket tables, so a caller can
  // skip naming owners, which walks every process, for a free port.
  static bool HasTcpListener(int port);

  int GetRowCount(int udp) const;
  int GetState(int udp, int row) const;
  // The IPv4 address in network order (an IPv4-mapped IPv6 address gives
  // its IPv4 part; another IPv6 address gives 0xFFFFFFFF).
  uint32_t GetLocalAddress(int udp, int row) const;
  int GetLocalPort(int udp, int row) const;
  int GetRemotePort(int udp, int row) const;
  int GetProcessId(int udp, int row) const;
  // The owner's command name, "???" when the process is gone, null when no
  // readable process holds the socket.
  const char* GetProcessName(int udp, int row) const;
  // malloc'ed texts (the caller frees them); the remote one is null for UDP.
  char* GetLocalAddressText(int udp, int row, int flags) const;
  char* GetRemoteAddressText(int udp, int row, int flags) const;

  // Adds to *owners (created when null) the names of the programs other
  // than ownName that listen on the TCP port at the bind host's address
  // (any address when the host is empty or does not resolve; listeners on
  // every address count for a specific host too). 0, or -5 when a listener
  // could not be named ("Unknown" is added for it).
  int FindPortOwner(int udp, int port, CStringList** owners, const char* bindHost, const char* ownName);

  int loaded = 0;
  int extended = 0;

 private:
  struct Row {
    bool v6 = false;
    int state = 0;
    uint8_t local[16] = {};
    uint8_t remote[16] = {};
    int localPort = 0;
    int remotePort = 0;
    int pid = 0;
    std::string name;  // empty: no readable owner
  };
  const Row* RowAt(int udp, int row) const;
  std::vector<Row> tcp_;
  std::vector<Row> udp_;
};

// The text of an IPv4 address (network order) into buffer: unless flags
// ask for numbers only, 0 gives this machine's name (with useHostName),
// 127.0.0.1 the machine's name or "localhost", any other address its
// reverse DNS name when it has one; else the dotted form. Blocking when
// names are asked for: never called so on the main loop. Returns buffer.
char* FormatIpAddress(int flags, int useHostName, uint32_t address, char* buffer, int size);
// The command name of the process, or "???" when it is gone.
std::string ProcessNameById(int pid);

}  // namespace vireloft
