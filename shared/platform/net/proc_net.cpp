#include "shared/platform/net/proc_net.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vireloft::platform {
namespace {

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
  if (colon != digits || field.size() < colon + 2) return false;
  for (size_t word = 0; word < digits / 8; ++word) {
    char hex[9] = {};
    std::memcpy(hex, field.data() + word * 8, 8);
    char* end = nullptr;
    uint32_t value = uint32_t(std::strtoul(hex, &end, 16));
    if (end != hex + 8) return false;
    std::memcpy(address + word * 4, &value, 4);  // the native word is the network-order bytes
  }
  char* end = nullptr;
  unsigned long value = std::strtoul(field.c_str() + colon + 1, &end, 16);
  if (end == field.c_str() + colon + 1 || value > 0xFFFF) return false;
  *port = uint16_t(value);
  return true;
}

}  // namespace

void ParseProcSocketTable(const std::string& text, bool v6, std::vector<ProcSocketRow>* rows) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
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
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fdFolder.c_str());
    if (fds == nullptr) continue;  // another user's process, or gone
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      ssize_t n = ::readlink((fdFolder + "/" + fd->d_name).c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long long inode = 0;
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
