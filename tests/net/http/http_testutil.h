/*
 * Gives HTTP tests both ends of a connection: blocking socket helpers that act as a raw client,
 * and a server whose handler records what reaches it. RunningServer opens the listeners on the
 * test's thread and then pumps the server on a thread of its own, so requests are handled there
 * while the test sends and reads. The handler's records are shared by both threads, so a test
 * takes the server's mutex to read them while the pump runs. The server must outlive the
 * RunningServer, which keeps a bare pointer to it.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/net/http/http_response.h"
#include "shared/net/http/http_server.h"
#include "shared/platform/threads/thread_checker.h"
#include "tests/testutil/connection_pump.h"

extern char** environ;

namespace vireloft::testing {

// A file that can't be opened gives an empty string, just as an empty file does.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program from an argument vector; its stdout and stderr go to the
// strings. The exit code, or -1.
inline int RunCapture(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  // The output goes to files rather than pipes, so a child that writes a lot can't block on a full
  // pipe while the parent sits in waitpid. The arrays must be writable because mkstemp replaces
  // the X's in place.
  char outPath[] = "/tmp/vireloft-out-XXXXXX";
  char errPath[] = "/tmp/vireloft-err-XXXXXX";
  const int outFd = ::mkstemp(outPath);
  const int errFd = ::mkstemp(errPath);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which the caller keeps alive during the call. argv
  // needs at least the program name, since args[0] is what gets looked up.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (rc == 0) ::waitpid(pid, &status, 0);
  ::close(outFd);
  ::close(errFd);
  if (out != nullptr) *out = ReadFileText(outPath);
  if (err != nullptr) *err = ReadFileText(errPath);
  ::unlink(outPath);
  ::unlink(errPath);
  // A child that exits with 3 gives 3; one ended by a signal, or never spawned, gives -1.
  return rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns a blocking socket that the caller must close, or -1 when nothing accepts on the port.
inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would end the whole test program.
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads one response (head and Content-Length body) within seconds; empty
// when the peer closed or nothing complete came.
inline std::string ReadResponse(int fd, int seconds, std::string* pending) {
  // Bytes that an earlier call read past its response come first, so a second response already
  // received is returned without touching the socket. Pass the same string for each read on one
  // connection.
  std::string data = pending != nullptr ? *pending : std::string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const size_t headEnd = data.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      size_t length = 0;
      const size_t at = data.find("Content-Length: ");
      // The header counts only before the blank line, so the same words in a body are ignored;
      // without it the response ends at the blank line. With headEnd 60 and length 5 the response
      // takes 60 + 4 + 5 = 69 bytes, and of 80 bytes received the last 11 go to pending.
      if (at != std::string::npos && at < headEnd) length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
      if (data.size() >= headEnd + 4 + length) {
        if (pending != nullptr) *pending = data.substr(headEnd + 4 + length);
        return data.substr(0, headEnd + 4 + length);
      }
    }
    // The time left is worked out anew each round, so a peer that trickles bytes can't stretch the
    // wait past the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string();
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, int(left.count())) <= 0) return std::string();
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return std::string();
    data.append(buffer, size_t(n));
  }
}

// True when the peer closes within seconds (bytes before the close are read).
inline bool WaitClosed(int fd, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

inline int StatusOf(const std::string& response) {
  // In "HTTP/1.1 200 OK" the code starts at index 9 and atoi stops at the space after it. The
  // empty string of a failed ReadResponse gives 0.
  return response.size() > 12 && response.rfind("HTTP/1.", 0) == 0 ? std::atoi(response.c_str() + 9) : 0;
}

// A body produced on a worker thread after a delay.
class DelayedReply : public CThreadedReply {
 public:
  DelayedReply(int milliseconds, std::string body)
      : CThreadedReply("delayed reply"), delay_(milliseconds), body_(std::move(body)) {}
  // The worker must end here and not in the base destructor, because Run uses delay_ and body_,
  // which are gone by the time the base is destroyed.
  ~DelayedReply() override { StopAndWait(); }
  int Run() override {
    SleepUnlessStopped(uint32_t(delay_));
    SetResult(body_.data(), int(body_.size()));
    return 0;
  }

 private:
  int delay_;
  std::string body_;
};

// A user store of fixed users (name -> password).
class FixedUser : public CHttpUser {
 public:
  const char* HttpUserName() const override { return name.c_str(); }
  const char* HttpPassword() const override { return password.c_str(); }
  CStrBuf name;
  CStrBuf password;
};

// Each lookup builds a new record that the caller owns; of two entries with one name the first
// wins. The list has no lock, so fill it before the server runs.
class FixedUsers : public CHttpUserDirectory {
 public:
  std::vector<std::pair<std::string, std::string>> users;
  std::unique_ptr<CHttpUser> FindHttpUser(const char* userName) override {
    for (const auto& u : users) {
      if (u.first == userName) {
        auto record = std::make_unique<FixedUser>();
        record->name.Set(u.first.c_str());
        record->password.Set(u.second.c_str());
        return record;
      }
    }
    return nullptr;
  }
  bool CheckPassword(const CHttpUser& user, const char* pass) override {
    return std::strcmp(user.HttpPassword(), pass) == 0;
  }
};

// The test server: "/auth..." needs a session, "/echo" returns the body,
// "/upload" keeps what it saw of uploads and fields, "/slow" answers from a
// worker thread, anything else "hello <path>". What it saw is guarded by
// mutex.
class TestHttpServer : public CHttpServer {
 public:
  TestHttpServer(const char* serverName, int connections, int listenPort)
      : CHttpServer(serverName, connections, listenPort) {}

  int HandleRequest(CWebSession* session, CHttpRequest& request, CSendBuffer& reply,
                    int* needsAuth) override {
    // Held for the whole call, so a test that keeps the mutex also holds up the pump thread. The
    // delay of "/slow" passes on the worker, outside this lock.
    std::lock_guard<std::mutex> lock(mutex);
    ++handled;
    const std::string path = request.GetPath();
    paths.push_back(path);
    // This is a prefix match, so "/authors" needs a session too. The request has been counted and
    // its path recorded by now, even when it ends in 401.
    if (path.rfind("/auth", 0) == 0 && session == nullptr) {
      *needsAuth = 1;
      return 401;
    }
    if (session != nullptr) sessionIds.push_back(session->identifier.c_str());
    std::string body;
    if (path == "/echo") {
      body.assign(request.GetBody(), size_t(request.GetBodyLength()));
    } else if (path == "/upload") {
      uploads.clear();
      uploadPaths.clear();
      for (const auto& file : request.GetUploadedFiles()) {
        uploads.push_back(ReadFileText(file->path.c_str()));
        uploadPaths.push_back(file->path.c_str());
        struct stat info {};
        // Only the permission bits are kept: a regular file of mode 0100600 is recorded as 0600. A
        // failed stat records -1.
        uploadModes.push_back(::stat(file->path.c_str(), &info) == 0 ? int(info.st_mode & 0777) : -1);
      }
      const char* x = request.GetFormField(1, "x", true);
      fieldX = x != nullptr ? x : "(none)";
      fieldCount = request.FormFieldCount();
      body = "uploaded";
    } else if (path == "/slow") {
      const std::string slowBody = "slow body\n";
      // The head goes out before the body exists, so the size given here has to match what the
      // producer delivers later.
      WriteHttpResponseHead(reply, 200, nullptr, int(slowBody.size()), -1, "text/plain", 0, 0, nullptr,
                            request.httpMinorVersion, 0);
      auto producer = std::make_unique<DelayedReply>(slowMilliseconds, slowBody);
      producer->Start(0, 0);
      reply.SetDeferred(std::move(producer));
      return 200;
    } else if (path == "/tls") {
      body = std::string(request.secure != 0 ? "hello /tls" : "plain /tls") + "\n";
    } else {
      body = "hello " + path + "\n";
    }
    WriteHttpResponseHead(reply, 200, nullptr, int(body.size()), -1, "text/plain", 0, 0, nullptr,
                          request.httpMinorVersion, 0);
    reply.AppendBytes(int(body.size()), body.data());
    return 200;
  }

  std::mutex mutex;
  int handled = 0;
  std::vector<std::string> paths;
  std::vector<std::string> sessionIds;
  std::vector<std::string> uploads;
  std::vector<std::string> uploadPaths;
  std::vector<int> uploadModes;
  std::string fieldX;
  int fieldCount = 0;
  int slowMilliseconds = 4000;
};

// Runs a server on 127.0.0.1 with a pump thread, the way the main loop does.
class RunningServer {
 public:
  explicit RunningServer(CHttpServer* server) : server_(server) {}
  ~RunningServer() { Stop(); }
  bool Start() {
    int plain = 1, ssl = 1;
    server_->Listen(&plain, &ssl, nullptr, nullptr);
    if (server_->listening == 0 && server_->sslListening == 0) return false;
    // Reset before the thread starts; after an earlier Stop the new thread would otherwise leave
    // its loop at once.
    stop_ = false;
    thread_ = std::thread([this] {
      // This thread serves the server as the main loop would.
      platform::CMainLoopThreadScope mainLoopThread;
      ConnectionPump pump({server_}, 10);
      while (!stop_) pump.Pass();
    });
    return true;
  }
  void Stop() {
    // The flag comes before the join, or the pump loop would never end. A second call, or one
    // after a failed Start, finds nothing to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  CHttpServer* server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vireloft::testing
