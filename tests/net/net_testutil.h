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

#include <mutex>

#include "shared/net/socket/socket.h"
#include "shared/platform/env/env.h"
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

// Puts a fixed list of interface addresses in front of the system's while it
// lives, so that the own-address rule does not depend on the machine's
// network; a connect to any IPv4 address outside 127/8 is recorded and
// fails with ECONNREFUSED, so a test never reaches beyond loopback.
class FixedInterfacesEnv : public platform::EnvWrapper {
 public:
  explicit FixedInterfacesEnv(std::vector<std::string> addresses)
      : EnvWrapper(platform::Env::Default()), addresses_(std::move(addresses)) {
    previous_ = platform::Env::SetCurrent(this);
  }
  ~FixedInterfacesEnv() override { platform::Env::SetCurrent(previous_); }

  int InterfaceAddresses(std::vector<sockaddr_storage>* out) override {
    out->clear();
    for (const std::string& text : addresses_) {
      sockaddr_storage entry{};
      if (text.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(entry);
        v6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr);
      } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(entry);
        v4.sin_family = AF_INET;
        inet_pton(AF_INET, text.c_str(), &v4.sin_addr);
      }
      out->push_back(entry);
    }
    return 0;
  }
  int Connect(int fd, const sockaddr* address, socklen_t length) override {
    if (address->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
      if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        std::lock_guard<std::mutex> lock(lock_);
        foreign_.push_back(text);
        errno = ECONNREFUSED;
        return -1;
      }
    }
    return EnvWrapper::Connect(fd, address, length);
  }
  // The addresses outside loopback that a connect was tried to.
  std::vector<std::string> ForeignConnects() {
    std::lock_guard<std::mutex> lock(lock_);
    return foreign_;
  }

 private:
  std::vector<std::string> addresses_;
  platform::Env* previous_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> foreign_;
};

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
