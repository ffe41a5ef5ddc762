// The port table against the kernel's view as iproute2's ss shows it, and
// the owners of listeners that the tests start themselves on 127.0.0.1.
#include "shared/net/ports/port_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/platform/net/proc_net.h"
#include "tests/net/net_testutil.h"

// POSIX leaves the declaration of environ to the program; CaptureProgram hands it to posix_spawn
// so that the child runs with this process's environment.
extern char** environ;

namespace vireloft {
namespace {

// Runs a program and collects its standard output.
std::string CaptureProgram(const std::vector<std::string>& argv) {
  // The child writes into a pipe in place of its standard output, and the parent reads the other
  // end to the end of file. A pipe or spawn that fails gives an empty string and the exit status
  // is dropped, so a caller can't tell a failed program from one that printed nothing.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  // The array borrows the strings of argv, which outlive the spawn. posix_spawn wants non-const
  // pointers but leaves the text alone, and it finds the end of the array by the closing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn doesn't search PATH, so argv[0] has to be a path to the program. It reports
  // failure by returning an error number, hence the comparisons of rc with 0.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The parent's copy of the write end has to be closed before this loop: while it is open, read
  // would block after the child's exit instead of returning 0.
  std::string out;
  char buffer[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, size_t(n));
  ::close(pipeFds[0]);
  // Reaping waits until the pipe is drained. The other way round, a child with more output than
  // the pipe holds would block in its write while the parent waited for it to exit.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// "address port" of a listener, addresses normalised to numbers.
using Endpoint = std::pair<std::string, int>;

// Keys from ss and from our table both pass through here, so one address must come out as the same
// text whichever side spelled it; otherwise Disagreements would report a listener as both missing
// and extra.
std::string Normalise(std::string address) {
  // ss puts IPv6 addresses in brackets: "[::1]" has 5 characters, and the 3 from index 1 on are
  // "::1".
  if (!address.empty() && address.front() == '[') address = address.substr(1, address.size() - 2);
  size_t percent = address.find('%');
  if (percent != std::string::npos) address.erase(percent);
  // ss writes a wildcard socket that takes both IPv4 and IPv6 as "*", which is the address "::" in
  // the kernel's table.
  if (address == "*") address = "::";
  if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) address = address.substr(7);
  return address;
}

// The names of the processes that hold a socket, as ss lists them after
// "users:": (("master",pid=1,fd=13),("smtpd",pid=2,fd=6)). A listener
// inherited over fork or exec has several.
using Owners = std::set<std::string>;

// Collects each text between (" and the next quote. A line without "users:(" gives an empty set,
// which Disagreements reads as ss knowing no owner.
Owners SsOwners(const std::string& line) {
  Owners names;
  size_t at = line.find("users:(");
  if (at == std::string::npos) return names;
  while ((at = line.find("(\"", at)) != std::string::npos) {
    // The match covers the parenthesis and the quote, so the name starts 2 further on. The search
    // then resumes at the closing quote, and pid and fd are passed over because neither is
    // preceded by (".
    const size_t start = at + 2;
    const size_t end = line.find('"', start);
    if (end == std::string::npos) break;
    names.insert(line.substr(start, end - start));
    at = end;
  }
  return names;
}

// ss -Hltnp: each listener and the names of its owners (none when ss names none).
std::map<Endpoint, Owners> SsListeners() {
  std::map<Endpoint, Owners> result;
  // The options matter to the parsing below: H drops the heading, n keeps ports as digits for
  // atoi, and p adds the users part.
  std::istringstream in(CaptureProgram({"/usr/bin/ss", "-Hltnp"}));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string state, recvQ, sendQ, local, peer;
    // A line with fewer than five fields is no listener row. The users part is not read here,
    // since SsOwners searches the whole line for it.
    if (!(fields >> state >> recvQ >> sendQ >> local >> peer)) continue;
    // The last colon is the one before the port, as an IPv6 address has colons of its own:
    // "[::]:80" splits into "[::]" and 80.
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    Endpoint endpoint{Normalise(local.substr(0, colon)), std::atoi(local.c_str() + colon + 1)};
    result[endpoint] = SsOwners(line);
  }
  return result;
}

// Brings the loaded table into the form of SsListeners, with one owner per endpoint. Protocol 0 is
// TCP; a row without a process name gets an empty owner, to match a listener for which ss names
// none.
std::map<Endpoint, std::string> OurListeners(CPortTable& table) {
  std::map<Endpoint, std::string> result;
  for (int i = 0; i < table.GetRowCount(0); ++i) {
    if (table.GetState(0, i) != kTcpListen) continue;
    // The address text belongs to the caller and is freed below; the process name is only read.
    char* text = table.GetLocalAddressText(0, i, kFormatNumbersOnly);
    const char* name = table.GetProcessName(0, i);
    result[{Normalise(text), table.GetLocalPort(0, i)}] = name != nullptr ? name : "";
    std::free(text);
  }
  return result;
}

// Where our table and ss disagree. Other tests open and close listeners
// meanwhile: what ss shows the same before and after our snapshot must be
// in it, and all of ours in one of the two. A socket held by several
// processes is named by whichever of them the table met: any holder ss
// names is right.
std::string Disagreements(const std::map<Endpoint, Owners>& before,
                          const std::map<Endpoint, std::string>& ours,
                          const std::map<Endpoint, Owners>& after) {
  // Each disagreement becomes one line of the report, so an empty report means that both views
  // agree.
  std::string report;
  auto text = [](const Endpoint& endpoint) { return endpoint.first + ":" + std::to_string(endpoint.second); };
  for (const auto& [endpoint, names] : before) {
    auto later = after.find(endpoint);
    // A listener that went away or changed hands between the two ss runs says nothing about our
    // snapshot, so it is passed over.
    if (later == after.end() || later->second != names) continue;
    // With no owner known to ss ours must be empty too; otherwise our single name has to be one of
    // the set.
    auto mine = ours.find(endpoint);
    if (mine == ours.end()) {
      report += "missing " + text(endpoint) + "\n";
    } else if (names.empty() ? !mine->second.empty() : names.count(mine->second) == 0) {
      std::string listed;
      for (const std::string& name : names) listed += (listed.empty() ? "" : ",") + name;
      report += "owner " + mine->second + " vs " + listed + " at " + text(endpoint) + "\n";
    }
  }
  // A listener may have opened after the first ss run or closed before the second, so one sighting
  // is enough to accept it. Only an endpoint that neither run shows is extra.
  for (const auto& [endpoint, name] : ours)
    if (before.count(endpoint) == 0 && after.count(endpoint) == 0) report += "extra " + text(endpoint) + "\n";
  return report;
}

// Fixed lines in the format of ss check the parser without a live system: two holders, one, two
// processes of the same name that fall together into one entry, and a line with no users part.
TEST(PortTable, SsOwnersAreEveryHolderOfTheSocket) {
  const struct {
    const char* line;
    Owners owners;
  } cases[] = {
      {"LISTEN 0 100 0.0.0.0:25 0.0.0.0:* users:((\"master\",pid=900,fd=13),(\"smtpd\",pid=4242,fd=6))",
       {"master", "smtpd"}},
      {"LISTEN 0 5 127.0.0.1:8000 0.0.0.0:* users:((\"python3\",pid=77,fd=3))", {"python3"}},
      {"LISTEN 0 511 [::]:80 [::]:* users:((\"nginx\",pid=2,fd=6),(\"nginx\",pid=3,fd=6))", {"nginx"}},
      {"LISTEN 0 128 0.0.0.0:22 0.0.0.0:*", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SsOwners(c.line), c.owners) << c.line;
}

// Passing the same map as before and after makes each listener count as unchanged, so the report
// depends on our side alone. The cases cover either valid holder, a wrong one, a lacking one, a
// name where ss has none, and a missing and an extra endpoint.
TEST(PortTable, AnyHolderOfASharedListenerAgrees) {
  const Endpoint smtp{"0.0.0.0", 25};
  const Endpoint web{"::", 80};
  const Endpoint ssh{"0.0.0.0", 22};
  const std::map<Endpoint, Owners> seen = {{smtp, {"master", "smtpd"}}, {web, {"nginx"}}, {ssh, {}}};
  const struct {
    std::map<Endpoint, std::string> ours;
    std::string report;
  } cases[] = {
      {{{smtp, "master"}, {web, "nginx"}, {ssh, ""}}, ""},
      {{{smtp, "smtpd"}, {web, "nginx"}, {ssh, ""}}, ""},
      {{{smtp, "qmgr"}, {web, "nginx"}, {ssh, ""}}, "owner qmgr vs master,smtpd at 0.0.0.0:25\n"},
      {{{smtp, "smtpd"}, {web, ""}, {ssh, ""}}, "owner  vs nginx at :::80\n"},
      {{{smtp, "smtpd"}, {web, "nginx"}, {ssh, "sshd"}}, "owner sshd vs  at 0.0.0.0:22\n"},
      {{{smtp, "smtpd"}, {ssh, ""}}, "missing :::80\n"},
      {{{smtp, "smtpd"}, {web, "nginx"}, {ssh, ""}, {{"127.0.0.1", 9}, "x"}}, "extra 127.0.0.1:9\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Disagreements(seen, c.ours, seen), c.report);
  // A listener whose owners changed between the two looks is not judged.
  std::map<Endpoint, Owners> later = seen;
  // The holders go from master and smtpd to smtpd alone. Our "master" would be wrong by the later
  // look, yet the endpoint is skipped as changed, and it isn't extra because both looks have it.
  later[smtp] = {"smtpd"};
  EXPECT_EQ(Disagreements(seen, {{smtp, "master"}, {web, "nginx"}, {ssh, ""}}, later), "");
}

// A listener on 127.0.0.1 held by two processes of different names: Python
// listens and hands the socket to a cat child, which ends when Python's
// end of its input closes.
constexpr char kSharedListener[] =
    "import os, socket, subprocess, sys, time\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', 0))\n"
    "s.listen(8)\n"
    "child = subprocess.Popen(['/bin/cat'], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,\n"
    "                         pass_fds=[s.fileno()])\n"
    "with open(sys.argv[1] + '.tmp', 'w') as f:\n"
    "    f.write('%d\\n' % s.getsockname()[1])\n"
    "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
    "while True:\n"
    "    time.sleep(60)\n";

// Compares the whole machine's listeners with ss, with two known ones among them: an HTTP server
// with a single owner and a socket shared by python3 and cat.
TEST(PortTable, ListenersAndOwnersAgreeWithSs) {
  int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  testing::PythonPeer http({"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(http.Started());
  ASSERT_TRUE(testing::WaitForListener(port, 20));
  const std::string portFile =
      ::testing::TempDir() + "/shared_listener_" + std::to_string(getpid()) + ".port";
  // A file left by an earlier process with the same id would hand WaitForPortFile an old port. The
  // script renames the finished file into place, so the reader never meets a half-written number.
  std::remove(portFile.c_str());
  testing::PythonPeer shared({"-c", kSharedListener, portFile});
  ASSERT_TRUE(shared.Started());
  const int sharedPort = testing::WaitForPortFile(portFile, 20);
  std::remove(portFile.c_str());
  ASSERT_GT(sharedPort, 0);
  const Endpoint sharedEndpoint{"127.0.0.1", sharedPort};
  std::string report;
  // A few attempts ride out a busy moment.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Our snapshot has to lie between the two ss runs, because Disagreements relies on that order.
    // Each attempt needs a new table, as a second Load on the same one returns -1.
    auto before = SsListeners();
    CPortTable table;
    ASSERT_EQ(table.Load(), 0);
    EXPECT_EQ(table.Load(), -1);
    auto ours = OurListeners(table);
    auto after = SsListeners();
    report = Disagreements(before, ours, after);
    // The peers live through all attempts, so these checks must hold each time; only the
    // comparison of the whole machine is retried. Indexing adds an empty entry for an absent
    // endpoint, which can't disturb the report already made.
    EXPECT_EQ(before[Endpoint("127.0.0.1", port)], Owners{"python3"});
    EXPECT_EQ(ours[Endpoint("127.0.0.1", port)], "python3");
    EXPECT_EQ(before[sharedEndpoint], (Owners{"cat", "python3"}));
    EXPECT_TRUE(ours[sharedEndpoint] == "cat" || ours[sharedEndpoint] == "python3") << ours[sharedEndpoint];
    if (report.empty()) break;
  }
  EXPECT_EQ(report, "");
}

// Looks up owners by port and bind address, with an HTTP server in another process and a listener
// in this one. Sockets are opened before Load, so that the table has rows for them.
TEST(PortTable, AListenerStartedByTheTestIsNamedAndOursIsLeftOut) {
  int port = testing::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  testing::PythonPeer http({"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)});
  ASSERT_TRUE(http.Started());
  ASSERT_TRUE(testing::WaitForListener(port, 20));
  // A connection of our own, to see an established row.
  CSocket client;
  ASSERT_EQ(client.Create(0, kSocketStream), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", port, 1), 0);

  CServerSocket own;
  int ownPort = 0;
  ASSERT_TRUE(testing::ListenOnLoopback(own, &ownPort));
  const std::string ownName = ProcessNameById(getpid());

  CPortTable table;
  ASSERT_EQ(table.Load(), 0);
  struct Case {
    int port;
    const char* bindHost;
    std::vector<std::string> owners;
  };
  const Case cases[] = {
      {port, nullptr, {"python3"}},     {port, "", {"python3"}}, {port, "127.0.0.1", {"python3"}},
      {port, "localhost", {"python3"}}, {port, "127.0.0.2", {}}, {ownPort, nullptr, {}},
  };
  for (const Case& c : cases) {
    // The call returns 0 whether or not it finds an owner, so the result is in the list alone. The
    // list may stay null, and the caller deletes it.
    CStringList* owners = nullptr;
    EXPECT_EQ(table.FindPortOwner(0, c.port, &owners, c.bindHost, ownName.c_str()), 0);
    std::vector<std::string> names;
    for (int i = 0; owners != nullptr && i < owners->count; ++i) names.emplace_back(owners->GetAt(i));
    delete owners;
    EXPECT_EQ(names, c.owners) << c.port << " " << (c.bindHost ? c.bindHost : "null");
  }
  // Without leaving our own name out, our listener is ours.
  CStringList* owners = nullptr;
  EXPECT_EQ(table.FindPortOwner(0, ownPort, &owners, "127.0.0.1", nullptr), 0);
  ASSERT_NE(owners, nullptr);
  EXPECT_STREQ(owners->GetAt(0), ownName.c_str());
  delete owners;
  // UDP never counts.
  owners = nullptr;
  EXPECT_EQ(table.FindPortOwner(1, port, &owners, nullptr, nullptr), 0);
  EXPECT_EQ(owners, nullptr);

  bool established = false;
  for (int i = 0; i < table.GetRowCount(0); ++i) {
    // The server's row for this connection has the client's port as its remote port, so the port
    // test picks our end only. The state test passes over the closed probes of WaitForListener.
    if (table.GetRemotePort(0, i) != port || table.GetState(0, i) != kTcpEstablished) continue;
    established = true;
    EXPECT_EQ(table.GetLocalAddress(0, i), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(table.GetProcessId(0, i), getpid());
    char* remote = table.GetRemoteAddressText(0, i, kFormatNumbersOnly);
    EXPECT_STREQ(remote, "127.0.0.1");
    std::free(remote);
  }
  EXPECT_TRUE(established);
}

// HasTcpListener is static and needs no loaded table. The same port is asked about before and
// after Close, so the answer has to follow the kernel's present state.
TEST(PortTable, ListenerCheckSeesOnlyListeningPorts) {
  CServerSocket own;
  int listening = 0;
  ASSERT_TRUE(testing::ListenOnLoopback(own, &listening));
  EXPECT_TRUE(CPortTable::HasTcpListener(listening));
  // A connected client's own port is no listener; a free port has none.
  CSocket client;
  ASSERT_EQ(client.Create(0, kSocketStream), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", listening, 1), 0);
  // The kernel chose the client's port during Connect, so it has to be read back, in network byte
  // order.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(client.handle, reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_FALSE(CPortTable::HasTcpListener(ntohs(local.sin_port)));
  own.Close();
  EXPECT_FALSE(CPortTable::HasTcpListener(listening));
}

TEST(PortTable, KernelRowsParseIntoNetworkOrderAddresses) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 0200A8C0:D431 0101A8C0:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 77 1 0\n"
      "   2: garbage\n";
  std::vector<platform::ProcSocketRow> rows;
  platform::ParseProcSocketTable(v4, false, &rows);
  // The heading and the garbage row are dropped without ending the parse. The size is asserted
  // because the rows are indexed next.
  ASSERT_EQ(rows.size(), 2u);
  char text[64];
  inet_ntop(AF_INET, rows[0].localAddress, text, sizeof(text));
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(rows[0].localPort, 8080);
  EXPECT_EQ(rows[0].state, 0x0A);
  EXPECT_EQ(rows[0].inode, 4242u);
  inet_ntop(AF_INET, rows[1].remoteAddress, text, sizeof(text));
  EXPECT_STREQ(text, "192.168.1.1");
  EXPECT_EQ(rows[1].remotePort, 443);

  // An IPv6 address is four such 32-bit words, each swapped by itself: the last word 01000000
  // gives the bytes 00 00 00 01, so the first row is ::1, and FFFF0000 gives the 00 00 FF FF of a
  // mapped IPv4 address.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue "
      "rx_queue "
      "tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 "
      "00:00000000 00000000     0        0 99 1 0\n"
      "   1: 0000000000000000FFFF00000100007F:0050 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 "
      "00:00000000 00000000     0        0 98 1 0\n";
  rows.clear();
  platform::ParseProcSocketTable(v6, true, &rows);
  ASSERT_EQ(rows.size(), 2u);
  inet_ntop(AF_INET6, rows[0].localAddress, text, sizeof(text));
  EXPECT_STREQ(text, "::1");
  EXPECT_EQ(rows[0].localPort, 22);
  inet_ntop(AF_INET6, rows[1].localAddress, text, sizeof(text));
  EXPECT_STREQ(text, "::ffff:127.0.0.1");
}

TEST(PortTable, AddressTextsAndProcessNames) {
  char buffer[260];
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof(host)), 0);
  struct Case {
    int flags;
    int useHostName;
    const char* address;
    std::string text;
  };
  const Case cases[] = {
      {kFormatNumbersOnly, 1, "127.0.0.1", "127.0.0.1"},
      {kFormatNumbersOnly, 1, "0.0.0.0", "0.0.0.0"},
      {kFormatNumbersOnly, 0, "10.1.2.3", "10.1.2.3"},
      {0, 0, "127.0.0.1", "localhost"},
      {0, 1, "127.0.0.1", host},
      {0, 1, "0.0.0.0", host},
      {0, 0, "0.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    in_addr address{};
    ASSERT_EQ(inet_pton(AF_INET, c.address, &address), 1);
    // The result is the caller's own buffer, so there is nothing to free.
    EXPECT_EQ(FormatIpAddress(c.flags, c.useHostName, address.s_addr, buffer, sizeof(buffer)), buffer);
    EXPECT_EQ(std::string(buffer), c.text) << c.flags << " " << c.address;
  }
  EXPECT_EQ(ProcessNameById(getpid()), platform::ProcessCommandName(getpid()));
  EXPECT_FALSE(ProcessNameById(getpid()).empty());
  EXPECT_EQ(ProcessNameById(0x7FFFFFF0), "???");
}

}  // namespace
}  // namespace vireloft
