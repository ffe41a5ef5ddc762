#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/net/socket/socket.h"
#include "shared/platform/process/spawn.h"

namespace vireloft::testing {

// One IPv4 entry in front of next, allocated as an injected host lookup hands
// its answers out; FreeAddrinfoChain gives a chain of them back.
inline addrinfo* NewIpv4Addrinfo(const char* dotted, addrinfo* next = nullptr) {
  auto* info = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
  auto* address = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
  address->sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &address->sin_addr);
  info->ai_family = AF_INET;
  info->ai_socktype = SOCK_STREAM;
  info->ai_addr = reinterpret_cast<sockaddr*>(address);
  info->ai_addrlen = sizeof(sockaddr_in);
  info->ai_next = next;
  return info;
}

inline void FreeAddrinfoChain(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    std::free(list->ai_addr);
    std::free(list);
    list = next;
  }
}

// A loopback port nobody listens on right now (bound, read, released).
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// A listening CServerSocket on 127.0.0.1 with a port of the kernel's choice.
inline bool ListenOnLoopback(CServerSocket& server, int* port) {
  if (server.Create(kSocketAllOptions, kSocketStream) != 0) return false;
  if (server.Bind("127.0.0.1", 0) != 0 || server.Listen(256) != 0) return false;
  char text[32];
  return server.GetLocalAddress(sizeof(text), text, port) == 0;
}

// Accepts one peer, waiting up to seconds; null when none came.
inline CServerSocket* AcceptOne(CServerSocket& server, int seconds, int* result = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    CServerSocket* accepted = nullptr;
    int rc = server.Accept(&accepted, nullptr, nullptr);
    if (result != nullptr) *result = rc;
    if (accepted != nullptr || rc != 0) return accepted;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nullptr;
}

// Waits until the socket is readable (or has an exception), up to seconds.
inline bool WaitReadable(int fd, int seconds) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, seconds * 1000) > 0;
}

// A program the test starts and that is killed and reaped with the object.
class ProgramPeer {
 public:
  explicit ProgramPeer(const std::vector<std::string>& argv) {
    pid_ = platform::SpawnProcess(argv[0], argv, nullptr);
  }
  ~ProgramPeer() { Stop(); }
  ProgramPeer(const ProgramPeer&) = delete;
  ProgramPeer& operator=(const ProgramPeer&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Ends the peer (SIGTERM) and waits for it; its exit code.
  int Stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int code = platform::WaitProcess(pid_);
    pid_ = -1;
    return code;
  }
  // Waits for the peer to exit by itself; its exit code.
  int Wait() {
    if (pid_ <= 0) return -1;
    int code = platform::WaitProcess(pid_);
    pid_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
};

// A Python program (run by /usr/bin/python3, where Debian's modules live)
// that the test starts and that is killed and reaped when the object goes.
class PythonPeer : public ProgramPeer {
 public:
  explicit PythonPeer(const std::vector<std::string>& arguments) : ProgramPeer(WithPython(arguments)) {}

 private:
  static std::vector<std::string> WithPython(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/python3"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }
};

// Reads the port a peer wrote into path, waiting up to seconds for it.
inline int WaitForPortFile(const std::string& path, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    int port = 0;
    std::string line;
    if (std::getline(in, line) && !line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) {
      port = std::atoi(line.c_str());
      if (port > 0) return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Waits until something accepts connections on 127.0.0.1:port.
inline bool WaitForListener(int port, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace vireloft::testing
