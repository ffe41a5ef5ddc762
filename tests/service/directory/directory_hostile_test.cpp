/*
 * Runs the directory client against peers that stay silent, flood it, refer it elsewhere or stop
 * answering halfway. Each peer is a Python child process on the loopback address that prints its
 * port as the first line of its output; the constructor reads that line through a pipe, and the
 * destructor stops the child. The tests then check that time and entry limits hold and that a
 * referral causes no connection. The two timeout tests really wait, so they take as long as the
 * client's call limit.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/platform/directory/ldap_connection.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/directory_user.h"

namespace vireloft {
namespace {

// A peer on 127.0.0.1 that takes connections and never answers.
class SilentServer {
 public:
  // Blocks until the child has printed its port, which it does after listen, so a client can
  // connect as soon as the constructor returns. On failure the port stays 0, and the tests assert
  // on that first.
  SilentServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      // Accepted sockets are kept in a list because dropping them would close the connection, and
      // the client would see a hang-up instead of silence. The loop ends after 120 seconds, so a
      // child that was never killed does not linger.
      execl("/usr/bin/python3", "python3", "-c",
            "import socket,sys,time\n"
            "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(8)\n"
            "print(s.getsockname()[1]); sys.stdout.flush()\n"
            "held=[]\n"
            "end=time.time()+120\n"
            "s.settimeout(1)\n"
            "while time.time()<end:\n"
            "  try: held.append(s.accept()[0])\n"
            "  except socket.timeout: pass\n",
            static_cast<char*>(nullptr));
      // Reached only if execl fails. Using _exit keeps the child from running the test program's
      // exit handlers and flushing its copied buffers.
      _exit(127);
    }
    // The parent must give up its write end; otherwise fgets would never see end of file if the
    // child died without printing a port.
    close(fds[1]);
    char line[32] = {};
    FILE* in = fdopen(fds[0], "r");
    if (in != nullptr && fgets(line, sizeof line, in) != nullptr) port_ = atoi(line);
    if (in != nullptr) fclose(in);
  }
  ~SilentServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting after the signal reaps the child, so no zombie process is left behind.
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(DirectoryHostileTest, SilentServerGivesServerDownWithinTheLimits) {
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  CAdsiClient client;
  std::vector<std::unique_ptr<CDirectoryUser>> users;
  CStrBuf message;
  HRESULT hr = 0;
  auto start = std::chrono::steady_clock::now();
  // The TCP connection itself succeeds, so the failure has to come from the client's own time
  // limit while it waits for a reply.
  EXPECT_EQ(client.ListDirectoryUsers(nullptr, host.c_str(), "", "", "", &users, message, &hr), -9);
  EXPECT_EQ(hr, kHrServerDown);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(platform::LdapLimits::kCallTimeoutSeconds + 10));
  EXPECT_TRUE(users.empty());
}

// The scripted peer of tests/fixtures/directory/hostile_ldap.py.
class HostilePeer {
 public:
  // Starts the child with the same port handshake as SilentServer. The mode picks the script's
  // behaviour, and the argument carries a number for it, such as the entry count or the port to
  // refer to.
  HostilePeer(const char* mode, const std::string& argument) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::string script = VIRELOFT_FIXTURES "/directory/hostile_ldap.py";
      execl("/usr/bin/python3", "python3", script.c_str(), mode, argument.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char line[32] = {};
    FILE* in = fdopen(fds[0], "r");
    if (in != nullptr && fgets(line, sizeof line, in) != nullptr) port_ = atoi(line);
    if (in != nullptr) fclose(in);
  }
  ~HostilePeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(DirectoryHostileTest, FloodStopsAtTheEntryCap) {
  HostilePeer peer("flood", "500");
  ASSERT_GT(peer.port(), 0);
  platform::CLdapConnection connection;
  ASSERT_EQ(connection.Open(peer.Url()), 0);
  ASSERT_EQ(connection.Bind("", ""), 0);
  std::vector<platform::LdapEntry> entries;
  // The cap of 40 cuts off an answer of 500 entries. The caller gets an error code but also keeps
  // the 40 entries already read.
  EXPECT_EQ(connection.Search("dc=hostile,dc=test", LDAP_SCOPE_SUBTREE, "(cn=*)", {"cn"}, &entries, 40),
            LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_EQ(entries.size(), 40u);
  // below the cap the whole answer is read
  EXPECT_EQ(connection.Search("dc=hostile,dc=test", LDAP_SCOPE_SUBTREE, "(cn=*)", {"cn"}, &entries, 1000), 0);
  // The result is 500 and not 540, so a search replaces what the vector held before. It also shows
  // that the connection is still usable after the answer that was cut short.
  EXPECT_EQ(entries.size(), 500u);
}

TEST(DirectoryHostileTest, ReferralIsNotFollowed) {
  // The referral names this listener; nobody may connect to it.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  // The address was bound with port 0, so the kernel chose a free port, and it has to be read back
  // before the peer can name it in the referral.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  HostilePeer peer("referral", std::to_string(ntohs(address.sin_port)));
  ASSERT_GT(peer.port(), 0);

  CAdsiClient client;
  std::vector<std::unique_ptr<CDirectoryUser>> users;
  CStrBuf message;
  HRESULT hr = 0;
  std::string host = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(client.ListDirectoryUsers(nullptr, host.c_str(), "", "", "(cn=*)", &users, message, &hr), 0)
      << message.c_str();
  ASSERT_EQ(users.size(), 1u);  // what the server itself answered
  pollfd wait{listener, POLLIN, 0};
  // The kernel completes a connection to a listening socket even if nobody accepts it, so a chased
  // referral would make the listener readable. Zero means that nothing arrived within 300 ms.
  EXPECT_EQ(poll(&wait, 1, 300), 0) << "the referral was chased";
  close(listener);
}

TEST(DirectoryHostileTest, ServerThatStopsAnsweringHitsTheCallLimit) {
  HostilePeer peer("slow", "");
  ASSERT_GT(peer.port(), 0);
  platform::CLdapConnection connection;
  ASSERT_EQ(connection.Open(peer.Url()), 0);
  ASSERT_EQ(connection.Bind("", ""), 0);
  std::vector<platform::LdapEntry> entries;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connection.Search("dc=hostile,dc=test", LDAP_SCOPE_SUBTREE, "(cn=*)", {"cn"}, &entries),
            LDAP_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the call waited for its limit and did not fail early for another
  // reason; one second is left for rounding.
  EXPECT_GE(took, std::chrono::seconds(platform::LdapLimits::kCallTimeoutSeconds - 1));
  EXPECT_LT(took, std::chrono::seconds(platform::LdapLimits::kCallTimeoutSeconds + 10));
}

}  // namespace
}  // namespace vireloft
