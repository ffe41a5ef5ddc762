/*
 * Finds sockets and the processes behind them by two routes. TcpListenerOnPort asks the kernel
 * over netlink, first for IPv4 and then for IPv6. The other route reads /proc: ReadProcSocketTable
 * turns a table's text into rows, and ReadSocketOwners maps socket inodes to process ids. A row's
 * inode is the key that joins the two, and ProcessCommandName then names the process.
 */
#include "shared/platform/net/proc_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vireloft::platform {
namespace {

// Reads through the stream to its end instead of asking for a size first, because files under
// /proc report a size of 0.
bool ReadWholeFile(const std::string& path, std::string* text, bool* missing) {
  std::ifstream in(path);
  *missing = false;
  if (!in) {
    *missing = errno == ENOENT;
    return false;
  }
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return true;
}

// "0100007F:1F90" or the 32-hex-digit IPv6 form.
bool ParseEndpoint(const std::string& field, bool v6, uint8_t* address, uint16_t* port) {
  size_t colon = field.find(':');
  size_t digits = v6 ? 32 : 8;
  // The colon must stand right after the address digits, which keeps the copies below inside the
  // field, and at least one port character must follow it.
  if (colon != digits || field.size() < colon + 2) return false;
  for (size_t word = 0; word < digits / 8; ++word) {
    char hex[9] = {};
    std::memcpy(hex, field.data() + word * 8, 8);
    char* end = nullptr;
    uint32_t value = uint32_t(std::strtoul(hex, &end, 16));
    // strtoul stops at the first character that is not a hex digit, so a word with fewer than
    // eight digits is refused here.
    if (end != hex + 8) return false;
    // On a little-endian machine "0100007F" becomes 0x0100007F, stored as the bytes 7F 00 00 01,
    // which is 127.0.0.1.
    std::memcpy(address + word * 4, &value, 4);  // the native word is the network-order bytes
  }
  char* end = nullptr;
  unsigned long value = std::strtoul(field.c_str() + colon + 1, &end, 16);
  // No digits at all, or a number beyond 16 bits, is refused; "1F90" gives 8080.
  if (end == field.c_str() + colon + 1 || value > 0xFFFF) return false;
  *port = uint16_t(value);
  return true;
}

// Asks for the listening TCP sockets of one family on the port: 1 one was
// listed, 0 none, -1 the question failed.
int ListenerOfFamily(int netlink, uint8_t family, uint16_t port) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // The family doubles as the sequence number, so replies to the IPv4 question cannot be taken for
  // replies to the IPv6 one on the same socket.
  message.header.nlmsg_seq = family;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  message.request.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      ssize_t(sizeof(message)))
    return -1;
  alignas(nlmsghdr) char buffer[16384];
  int found = 0;
  // A dump may span several datagrams, so receiving goes on until the kernel sends NLMSG_DONE or
  // an error.
  for (;;) {
    ssize_t n = ::recv(netlink, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    // Each message is checked to lie whole inside what was received.
    for (size_t at = 0, size = size_t(n); size - at >= sizeof(nlmsghdr);) {
      auto* h = reinterpret_cast<nlmsghdr*>(buffer + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;
      // The last message may come without its padding, so the step is capped at the bytes left.
      // With 50 bytes left and a length of 50, the aligned step of 52 would pass the end and make
      // size - at wrap around.
      at += std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), size - at);
      if (h->nlmsg_seq != family) continue;
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // A kernel without IPv6 has no table for it: nothing listens there.
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -1;
        return family == AF_INET6 && (error->error == -EAFNOSUPPORT || error->error == -ENOENT) ? found : -1;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // State and port are compared again here, so the answer does not rest on the kernel's filter
      // alone.
      if (socket->idiag_state == TCP_LISTEN && ntohs(socket->id.idiag_sport) == port) found = 1;
    }
  }
}

}  // namespace

int TcpListenerOnPort(uint16_t port) {
  const int netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink < 0) return -1;
  int result = ListenerOfFamily(netlink, AF_INET, port);
  // IPv6 is asked only after a clean "none" for IPv4: a listener found already settles the answer,
  // and a failure must stay -1.
  if (result == 0) result = ListenerOfFamily(netlink, AF_INET6, port);
  ::close(netlink);
  return result;
}

void ParseProcSocketTable(const std::string& text, bool v6, std::vector<ProcSocketRow>* rows) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // The queue pair and the timer pair are each joined by a colon in the table, so each reads as
    // one word and the inode is the tenth.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    ProcSocketRow row;
    row.v6 = v6;
    if (!ParseEndpoint(local, v6, row.localAddress, &row.localPort) ||
        !ParseEndpoint(remote, v6, row.remoteAddress, &row.remotePort))
      continue;
    char* end = nullptr;
    // The state is hexadecimal ("0A" is 10, listening), while the inode below is decimal.
    row.state = int(std::strtol(state.c_str(), &end, 16));
    if (end == state.c_str()) continue;
    row.inode = std::strtoull(inode.c_str(), &end, 10);
    if (end == inode.c_str()) continue;
    rows->push_back(row);
  }
}

bool ReadProcSocketTable(const char* name, std::vector<ProcSocketRow>* rows) {
  std::string text;
  bool missing = false;
  const bool v6 = std::strchr(name, '6') != nullptr;
  // Only a missing IPv6 table counts as success, with rows left as they were; a missing IPv4 table
  // is a failure.
  if (!ReadWholeFile(std::string("/proc/net/") + name, &text, &missing)) return v6 && missing;
  ParseProcSocketTable(text, v6, rows);
  return true;
}

std::unordered_map<uint64_t, int> ReadSocketOwners() {
  std::unordered_map<uint64_t, int> owners;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return owners;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are numbers throughout are processes; this passes over entries such as
    // "self" and "net".
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fdFolder.c_str());
    if (fds == nullptr) continue;  // another user's process, or gone
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      // readlink adds no terminator, so one byte is kept back for it.
      ssize_t n = ::readlink((fdFolder + "/" + fd->d_name).c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long long inode = 0;
      // Links to files and pipes do not match the pattern. When several processes share a socket,
      // as after a fork, emplace keeps the first one found.
      if (std::sscanf(target, "socket:[%llu]", &inode) == 1) owners.emplace(uint64_t(inode), int(pid));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

std::string ProcessCommandName(int pid) {
  std::string text;
  bool missing = false;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/comm", &text, &missing)) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace vireloft::platform
