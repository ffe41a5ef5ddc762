/*
 * Gives directory tests a throwaway LDAP server and two scoped switches for the client side. The
 * server's constructor works in a fixed order: certificates, slapd.conf, loading the data, fork
 * and exec, then polling until the port answers. A failing step simply returns and leaves ready()
 * false, so a test must check ready() before it uses the ports. The switches change an environment
 * variable and a static setting, both shared by the whole process, and undo that in their
 * destructors.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "shared/platform/directory/ldap_connection.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft::testing {

// Points libldap's certificate checks at a CA for the length of a test.
class ScopedCaFile {
 public:
  explicit ScopedCaFile(const std::string& file) {
    const char* old = getenv("SSL_CERT_FILE");
    // Tells an unset variable from an empty one, so the destructor can restore either. The value
    // is copied before setenv, which may invalidate the pointer from getenv.
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~ScopedCaFile() {
    if (had_) {
      setenv("SSL_CERT_FILE", old_.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
  ScopedCaFile(const ScopedCaFile&) = delete;
  ScopedCaFile& operator=(const ScopedCaFile&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// Turns the loopback exemption for clear binds off for the length of a test.
class NoClearLoopbackBinds {
 public:
  NoClearLoopbackBinds() { platform::CLdapConnection::SetLoopbackClearBindAllowed(false); }
  // Sets the exemption to true, not to an earlier value, so two of these must not be nested: the
  // end of the inner one would switch it on for the outer.
  ~NoClearLoopbackBinds() { platform::CLdapConnection::SetLoopbackClearBindAllowed(true); }
  NoClearLoopbackBinds(const NoClearLoopbackBinds&) = delete;
  NoClearLoopbackBinds& operator=(const NoClearLoopbackBinds&) = delete;
};

// A private slapd on two free loopback ports (ldap:// and ldaps://) over the
// fixture tree, with a certificate for 127.0.0.1 from a CA made here and
// its "stats" log in its own file. Stopped by its pid at the end.
class SlapdServer {
 public:
  // Written into slapd.conf as the suffix; the entries of the LDIF files must lie under it or
  // slapadd refuses them.
  static constexpr const char* kSuffix = "dc=example,dc=test";
  static constexpr const char* kAdminDn = "cn=admin,dc=example,dc=test";
  static constexpr const char* kAdminPassword = "admin-pw-9";

  // extraGlobal: lines put into the global section (e.g. "allow ...");
  // extraLdif: a fixture file loaded after the tree.
  explicit SlapdServer(const std::string& extraGlobal = "", bool withTls = true,
                       const std::string& extraLdif = "") {
    const std::string& d = dir_.path();
    std::string fixtures = VIRELOFT_FIXTURES "/directory";
    // A return before the fork leaves pid_ at -1, so the destructor has nothing to stop.
    if (withTls && !MakeCertificates()) return;
    std::ofstream conf(d + "/slapd.conf");
    // The order matters: inetorgperson builds on cosine and core, and slapd reads the includes
    // from top to bottom.
    conf << "include /etc/ldap/schema/core.schema\n"
         << "include /etc/ldap/schema/cosine.schema\n"
         << "include /etc/ldap/schema/inetorgperson.schema\n"
         << "include " << fixtures << "/test.schema\n"
         << "pidfile " << d << "/slapd.pid\n"
         << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
         << "loglevel stats\n"
         << extraGlobal << "\n";
    if (withTls) {
      conf << "TLSCACertificateFile " << d << "/ca.crt\n"
           << "TLSCertificateFile " << d << "/server.crt\n"
           << "TLSCertificateKeyFile " << d << "/server.key\n";
    }
    // The "database" line ends the global section, so extraGlobal and the TLS lines must be
    // written before it. The first access rule lets an anonymous client authenticate against
    // userPassword without reading it; the second opens the rest for reading.
    conf << "database mdb\nsuffix \"" << kSuffix << "\"\nrootdn \"" << kAdminDn << "\"\n"
         << "rootpw " << kAdminPassword << "\ndirectory " << d << "/db\n"
         << "access to attrs=userPassword by self write by anonymous auth by * none\n"
         << "access to * by * read\n";
    // Flushes the file, which slapadd reads next.
    conf.close();
    std::filesystem::create_directory(d + "/db");
    // slapadd writes the database files directly, so it must finish before slapd starts. The extra
    // file comes second because its entries may need parents from the tree.
    if (Run("slapadd -q -f " + d + "/slapd.conf -l " + fixtures + "/tree.ldif") != 0) return;
    if (!extraLdif.empty() &&
        Run("slapadd -q -f " + d + "/slapd.conf -l " + fixtures + "/" + extraLdif) != 0) {
      return;
    }
    port_ = FreePort();
    tlsPort_ = FreePort();
    std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    if (withTls) urls += " ldaps://127.0.0.1:" + std::to_string(tlsPort_) + "/";
    pid_ = fork();
    if (pid_ == 0) {
      std::string conf_path = d + "/slapd.conf";
      // slapd 2.5 writes "stats" lines only to syslog or, as debug output, to stderr.
      std::string log = d + "/slapd.log";
      // Failures in the child end with _exit, so it does not run the exit handlers copied from the
      // test process.
      if (freopen(log.c_str(), "w", stderr) == nullptr) _exit(126);
      // With -d slapd stays in the foreground, so pid_ is the server itself and can be signalled
      // and waited for.
      execl("/usr/sbin/slapd", "slapd", "-d", "stats", "-f", conf_path.c_str(), "-h", urls.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !ready_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ready_ = CanConnect(port_);
    }
  }
  ~SlapdServer() {
    // The test also keeps a failed fork away from kill, where a pid of -1 would signal every
    // process the user may reach.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits until slapd has ended, because its folder is removed right after, when dir_ is
      // destroyed.
      waitpid(pid_, &status, 0);
    }
  }
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  bool ready() const { return ready_; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  const std::string& folder() const { return dir_.path(); }
  std::string caFile() const { return dir_.path() + "/ca.crt"; }
  // Reads the file anew at each call, so it shows what slapd has written so far; without a file
  // the result is empty.
  std::string Log() const {
    std::ifstream in(dir_.path() + "/slapd.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static int Run(const std::string& command) { return RunTo(command, "/dev/null"); }
  // Runs a shell command of the test's own making, its output into a file.
  static int RunTo(const std::string& command, const std::string& outFile) {
    // Gives the command's exit code, or -1 when the shell did not end normally, so callers compare
    // with 0.
    int status = std::system((command + " >'" + outFile + "' 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool MakeCertificates() {
    const std::string& d = dir_.path();
    std::ofstream ext(d + "/san.ext");
    ext << "subjectAltName=IP:127.0.0.1\n";
    ext.close();
    return Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + d +
               "/ca.key -out " + d + "/ca.crt") == 0 &&
           Run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " +
               d + "/server.csr") == 0 &&
           Run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
               "/ca.key -CAcreateserial -extfile " + d + "/san.ext -out " + d + "/server.crt") == 0;
  }
  // The port in addr is 0, so the kernel picks a free one, and getsockname reads it back.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }
  // Shows only that something accepts TCP connections; no LDAP message is sent.
  static bool CanConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int tlsPort_ = 0;
  bool ready_ = false;
};

}  // namespace vireloft::testing
