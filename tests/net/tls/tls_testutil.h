#pragma once

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shared/net/tls/tls_session.h"
#include "shared/platform/process/spawn.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft::testing {

// Runs a program to its end; its exit code.
inline int RunProgram(const std::vector<std::string>& argv) {
  pid_t pid = platform::SpawnProcess(argv[0], argv, nullptr);
  return pid > 0 ? platform::WaitProcess(pid) : -1;
}

// A small PKI made with the openssl program: a test CA, a server
// certificate it signed for localhost and 127.0.0.1, one it signed for
// another name only, and a self-signed certificate for localhost.
struct TestPki {
  TempDir dir;
  std::string File(const std::string& name) const { return dir.path() + "/" + name; }

  bool Make() {
    const std::string openssl = "/usr/bin/openssl";
    auto write = [&](const std::string& name, const std::string& text) {
      std::ofstream out(File(name));
      out << text;
      return bool(out);
    };
    if (!write("good.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") ||
        !write("other.ext", "subjectAltName=DNS:elsewhere.test\nextendedKeyUsage=serverAuth\n"))
      return false;
    if (RunProgram({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", File("ca.key"),
                    "-out", File("ca.pem"), "-subj", "/CN=Vireloft Test CA", "-days", "2"}) != 0)
      return false;
    if (RunProgram({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", File("self.key"),
                    "-out", File("self.pem"), "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost", "-days", "2"}) != 0)
      return false;
    for (const std::string name : {"good", "other"}) {
      if (RunProgram({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", File(name + ".key"), "-out",
                      File(name + ".csr"), "-subj", "/CN=" + name + " server"}) != 0)
        return false;
      if (RunProgram({openssl, "x509", "-req", "-in", File(name + ".csr"), "-CA", File("ca.pem"), "-CAkey",
                      File("ca.key"), "-CAcreateserial", "-out", File(name + ".pem"), "-days", "2",
                      "-extfile", File(name + ".ext")}) != 0)
        return false;
    }
    return true;
  }
};

// openssl s_server on 127.0.0.1 with the certificate and extra options.
inline std::unique_ptr<ProgramPeer> StartSServer(const std::string& cert, const std::string& key,
                                                 const std::vector<std::string>& options, int* port) {
  *port = FreeLoopbackPort();
  std::vector<std::string> argv = {"/usr/bin/openssl",
                                   "s_server",
                                   "-accept",
                                   "127.0.0.1:" + std::to_string(*port),
                                   "-cert",
                                   cert,
                                   "-key",
                                   key,
                                   "-quiet"};
  argv.insert(argv.end(), options.begin(), options.end());
  auto peer = std::make_unique<ProgramPeer>(argv);
  if (!peer->Started() || !WaitForListener(*port, 20)) return nullptr;
  return peer;
}

// Replaces the process's TLS interface with one loaded now (so that
// SSL_CERT_FILE as set at this moment counts); restores the old one.
class ScopedSspi {
 public:
  explicit ScopedSspi(const char* certFile) {
    if (certFile != nullptr)
      ::setenv("SSL_CERT_FILE", certFile, 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    previous_ = TheSspiInterface();
    loaded_ = sspi_.Load();
    SetTheSspiInterface(&sspi_);
  }
  ~ScopedSspi() {
    SetTheSspiInterface(previous_);
    ::unsetenv("SSL_CERT_FILE");
  }
  int loaded() const { return loaded_; }

 private:
  CSspiInterface sspi_;
  CSspiInterface* previous_ = nullptr;
  int loaded_ = -1;
};

}  // namespace vireloft::testing
