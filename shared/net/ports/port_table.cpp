/*
 * Builds rows of the machine's TCP and UDP sockets from the kernel's tables and answers who holds
 * a port. Load reads the tables and joins each socket to a process through its inode; the
 * accessors and FindPortOwner then only read the stored rows, so Load has to come first, and
 * before it both tables are simply empty. HasTcpListener needs no object, because it asks the
 * kernel directly. IPv4 addresses stay in network byte order all the way to FormatIpAddress.
 */
#include "shared/net/ports/port_table.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "shared/base/containers/string_list.h"
#include "shared/net/resolve/host_names.h"
#include "shared/platform/net/proc_net.h"
#include "shared/platform/net/sockets.h"

namespace vireloft {
namespace {

// Linux TCP state numbers to TcpState.
int MapLinuxState(int state) {
  switch (state) {
    case 0x01:
      return kTcpEstablished;
    case 0x02:
      return kTcpSynSent;
    case 0x03:
      return kTcpSynReceived;
    case 0x04:
      return kTcpFinWait1;
    case 0x05:
      return kTcpFinWait2;
    case 0x06:
      return kTcpTimeWait;
    case 0x07:
      return kTcpClosed;
    case 0x08:
      return kTcpCloseWait;
    case 0x09:
      return kTcpLastAck;
    case 0x0A:
      return kTcpListen;
    case 0x0B:
      return kTcpClosing;
    case 0x0C:
      return kTcpSynReceived;
    default:
      return 0;
  }
}

// Looks for ten zero bytes and then FF FF, the form ::ffff:a.b.c.d. The address must have 16
// bytes; the IPv4 part is then at offset 12, where callers copy it from.
bool IsV4Mapped(const uint8_t* a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a, kPrefix, 12) == 0;
}

bool IsZero(const uint8_t* a, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != 0) return false;
  return true;
}

char* TextOf(bool v6, const uint8_t* address, int flags) {
  char buffer[260];
  if (!v6 || IsV4Mapped(address)) {
    uint32_t value;
    std::memcpy(&value, v6 ? address + 12 : address, 4);
    return strdup(FormatIpAddress(flags, 1, value, buffer, sizeof(buffer)));
  }
  sockaddr_in6 socketAddress{};
  socketAddress.sin6_family = AF_INET6;
  std::memcpy(&socketAddress.sin6_addr, address, 16);
  int nameFlags = (flags & kFormatNumbersOnly) != 0 ? NI_NUMERICHOST : 0;
  if (getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress), buffer, sizeof(buffer),
                  nullptr, 0, nameFlags) != 0)
    inet_ntop(AF_INET6, address, buffer, sizeof(buffer));
  return strdup(buffer);
}

// Cuts the first ".exe" (any letter case) out of the name.
std::string WithoutExe(std::string name) {
  // Adding 4 to i, not taking 4 from size(), keeps the unsigned bound from wrapping for names
  // under four bytes. "Tool.EXE" becomes "Tool".
  for (size_t i = 0; i + 4 <= name.size(); ++i) {
    if (strncasecmp(name.c_str() + i, ".exe", 4) == 0) {
      name.erase(i, 4);
      break;
    }
  }
  return name;
}

// The name ends with ownName, ignoring case, over the shorter length.
bool IsOwnProgram(const std::string& name, const char* ownName) {
  if (ownName == nullptr || *ownName == '\0') return false;
  size_t ownLength = std::strlen(ownName);
  // Comparing only the tail lets ownName be a path: for "feedd" and "/usr/bin/feedd" n is 5, and
  // the last five bytes match.
  size_t n = name.size() < ownLength ? name.size() : ownLength;
  return strncasecmp(name.c_str() + name.size() - n, ownName + ownLength - n, n) == 0;
}

}  // namespace

CPortTable::~CPortTable() = default;

bool CPortTable::LoadExtendedApi() { return ::access("/proc/self/fd", R_OK) == 0; }

bool CPortTable::HasTcpListener(int port) {
  // The range test comes before the cast, since uint16_t would turn 65616 into 80. After a
  // negative answer the tables are searched instead.
  const int listening = port > 0 && port <= 0xFFFF ? platform::TcpListenerOnPort(uint16_t(port)) : -1;
  if (listening >= 0) return listening == 1;
  std::vector<platform::ProcSocketRow> rows;
  if (!platform::ReadProcSocketTable("tcp", &rows) || !platform::ReadProcSocketTable("tcp6", &rows))
    return true;
  for (const platform::ProcSocketRow& row : rows) {
    if (row.localPort == port && MapLinuxState(row.state) == kTcpListen) return true;
  }
  return false;
}

int CPortTable::Load() {
  if (loaded != 0) return -1;
  std::vector<platform::ProcSocketRow> tcpRows, udpRows;
  // Rows go to local vectors first, so a failed read leaves the object empty and Load can be tried
  // again.
  if (!platform::ReadProcSocketTable("tcp", &tcpRows) || !platform::ReadProcSocketTable("tcp6", &tcpRows))
    return -4;
  if (!platform::ReadProcSocketTable("udp", &udpRows) || !platform::ReadProcSocketTable("udp6", &udpRows))
    return -3;
  extended = LoadExtendedApi() ? 1 : 0;
  // With no process information the map is empty: rows still get loaded, with pid 0 and no name.
  auto owners = extended != 0 ? platform::ReadSocketOwners() : std::unordered_map<uint64_t, int>();
  auto convert = [&](const std::vector<platform::ProcSocketRow>& in, bool udp, std::vector<Row>* out) {
    for (const platform::ProcSocketRow& r : in) {
      Row row;
      row.v6 = r.v6;
      row.state = udp ? 0 : MapLinuxState(r.state);
      std::memcpy(row.local, r.localAddress, 16);
      std::memcpy(row.remote, r.remoteAddress, 16);
      row.localPort = r.localPort;
      row.remotePort = udp ? 0 : r.remotePort;
      auto owner = owners.find(r.inode);
      // Linux shows inode 0 for sockets that belong to no process any more, such as those in
      // TIME_WAIT, so 0 must never match an owner.
      if (owner != owners.end() && r.inode != 0) {
        row.pid = owner->second;
        row.name = ProcessNameById(row.pid);
      }
      out->push_back(std::move(row));
    }
  };
  convert(tcpRows, false, &tcp_);
  convert(udpRows, true, &udp_);
  loaded = 1;
  return 0;
}

const CPortTable::Row* CPortTable::RowAt(int udp, int row) const {
  const std::vector<Row>& rows = udp != 0 ? udp_ : tcp_;
  return row >= 0 && size_t(row) < rows.size() ? &rows[size_t(row)] : nullptr;
}

int CPortTable::GetRowCount(int udp) const { return int(udp != 0 ? udp_.size() : tcp_.size()); }

int CPortTable::GetState(int udp, int row) const {
  const Row* r = RowAt(udp, row);
  return r != nullptr ? r->state : 0;
}

uint32_t CPortTable::GetLocalAddress(int udp, int row) const {
  const Row* r = RowAt(udp, row);
  if (r == nullptr) return 0;
  uint32_t value = 0xFFFFFFFFu;
  if (!r->v6)
    std::memcpy(&value, r->local, 4);
  else if (IsV4Mapped(r->local))
    std::memcpy(&value, r->local + 12, 4);
  return value;
}

int CPortTable::GetLocalPort(int udp, int row) const {
  const Row* r = RowAt(udp, row);
  return r != nullptr ? r->localPort : 0;
}

int CPortTable::GetRemotePort(int udp, int row) const {
  const Row* r = RowAt(udp, row);
  return r != nullptr ? r->remotePort : 0;
}

int CPortTable::GetProcessId(int udp, int row) const {
  const Row* r = RowAt(udp, row);
  return r != nullptr ? r->pid : 0;
}

const char* CPortTable::GetProcessName(int udp, int row) const {
  const Row* r = RowAt(udp, row);
  // The text belongs to the row and lives as long as the table; unlike the address texts it must
  // not be freed.
  return r != nullptr && !r->name.empty() ? r->name.c_str() : nullptr;
}

char* CPortTable::GetLocalAddressText(int udp, int row, int flags) const {
  const Row* r = RowAt(udp, row);
  return r != nullptr ? TextOf(r->v6, r->local, flags) : nullptr;
}

char* CPortTable::GetRemoteAddressText(int udp, int row, int flags) const {
  const Row* r = RowAt(udp, row);
  return r != nullptr && udp == 0 ? TextOf(r->v6, r->remote, flags) : nullptr;
}

int CPortTable::FindPortOwner(int udp, int port, CStringList** owners, const char* bindHost,
                              const char* ownName) {
  bool anyAddress = true;
  in_addr wanted{};
  // ParseDottedIp is tried first to spare a DNS query; a name goes through GetHostByNameBlocking
  // and can hold up the caller. If neither works, anyAddress stays true and listeners on other
  // addresses count as well.
  if (bindHost != nullptr && *bindHost != '\0') {
    if (ParseDottedIp(bindHost, &wanted)) {
      anyAddress = false;
    } else {
      sockaddr_in resolved{};
      if (GetHostByNameBlocking(bindHost, &resolved) == 0) {
        wanted = resolved.sin_addr;
        anyAddress = false;
      }
    }
  }
  int result = 0;
  if (udp != 0) return result;  // UDP rows never listen
  for (const Row& row : tcp_) {
    if (row.localPort != port || row.state != kTcpListen) continue;
    if (!anyAddress) {
      // A listener on every address (0.0.0.0, or :: with dual stack) takes
      // the port for a specific address too.
      bool wildcard = IsZero(row.local, row.v6 ? 16 : 4);
      uint32_t address = 0;
      bool v4 = !row.v6 || IsV4Mapped(row.local);
      if (v4) std::memcpy(&address, row.v6 ? row.local + 12 : row.local, 4);
      if (!wildcard && (!v4 || address != wanted.s_addr)) continue;
    }
    std::string name;
    if (row.name.empty()) {
      name = "Unknown";
      result = -5;
    } else {
      name = WithoutExe(row.name);
      if (IsOwnProgram(name, ownName)) continue;
    }
    // The list is made at the first hit, so a null *owners stays null when nothing counts; the
    // caller owns it. Find keeps a program listening on both IPv4 and IPv6 from being listed
    // twice.
    if (*owners == nullptr) *owners = new CStringList();
    if ((*owners)->Find(name.c_str(), std::strcmp) < 0) (*owners)->AddCopy(name.c_str());
  }
  return result;
}

char* FormatIpAddress(int flags, int useHostName, uint32_t address, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return buffer;
  buffer[0] = '\0';
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if ((flags & kFormatNumbersOnly) == 0) {
    if (address == 0 && useHostName != 0) {
      if (platform::LocalHostName(buffer, size_t(size)) == 0) return buffer;
    } else if (address == loopback) {
      if (useHostName != 0 && platform::LocalHostName(buffer, size_t(size)) == 0) return buffer;
      std::snprintf(buffer, size_t(size), "localhost");
      return buffer;
    } else if (address != 0) {
      sockaddr_in socketAddress{};
      socketAddress.sin_family = AF_INET;
      socketAddress.sin_addr.s_addr = address;
      // NI_NAMEREQD makes a missing name a failure, so numbers are printed in one place only.
      if (getnameinfo(reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress), buffer,
                      socklen_t(size), nullptr, 0, NI_NAMEREQD) == 0)
        return buffer;
    }
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  std::snprintf(buffer, size_t(size), "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  return buffer;
}

std::string ProcessNameById(int pid) {
  std::string name = platform::ProcessCommandName(pid);
  // Never empty, so Load can keep an empty name to mean that no owner was found.
  return name.empty() ? "???" : name;
}

}  // namespace vireloft
