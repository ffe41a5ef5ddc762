/*
 * Runs Python fixture servers on this machine and fetches from them with the blocking client,
 * reducing the outcome to plain values a test can compare. Both server classes own a temporary
 * folder, hand the script the names of a port file and a log in it, and learn the port from that
 * file before their constructor returns. The log is read back on request, which is how tests see
 * what reached the server. SyncGetUrl makes a client for one fetch and passes it to SyncGet, which
 * tests call directly when they configure or reuse a client.
 */
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shared/net/http/sync_client.h"
#include "tests/net/net_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft::testing {

// raw_server.py of the fixtures: hand-made replies, one route per case; its
// request lines are logged. Stopped with the object.
class RawHttpServer {
 public:
  // With a certificate and its key the server speaks https.
  explicit RawHttpServer(const std::string& cert = "", const std::string& key = "")
      : peer_(Arguments(cert, key)) {
    port_ = WaitForPortFile(dir_.path() + "/port", 20);
  }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Uses a name where Url uses the address, because a TLS client compares the certificate with the
  // host in the URL.
  std::string HttpsUrl(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  // A file the /file/ and /half/ routes serve.
  void PutFile(const std::string& name, const std::string& bytes) {
    // Files share the folder with "port" and "log", so those two names must not be used. The
    // temporary stream closes here, so the bytes are written on return.
    std::ofstream(dir_.path() + "/" + name, std::ios::binary) << bytes;
  }
  // Reads the file anew on each call. A log that does not exist yet gives an empty list.
  std::vector<std::string> RequestLines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.path() + "/log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Called while peer_ is being constructed, so it may use dir_ but not the members after it.
  std::vector<std::string> Arguments(const std::string& cert, const std::string& key) {
    std::vector<std::string> argv = {std::string(VIRELOFT_FIXTURES) + "/http/raw_server.py",
                                     dir_.path() + "/port", dir_.path() + "/log", dir_.path()};
    if (!cert.empty()) argv.insert(argv.end(), {cert, key});
    return argv;
  }

  // The order matters: dir_ must exist before peer_ is started with its paths, and it is destroyed
  // after peer_ has been stopped.
  TempDir dir_;
  PythonPeer peer_;
  int port_ = -1;
};

// A Python fixture server run as: script PORT_FILE LOG_FILE arguments...
class ScriptServer {
 public:
  ScriptServer(const std::string& script, const std::vector<std::string>& arguments)
      : peer_(Arguments(script, arguments)) {
    port_ = WaitForPortFile(dir_.path() + "/port", 20);
  }
  int port() const { return port_; }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.path() + "/log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::vector<std::string> Arguments(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {std::string(VIRELOFT_FIXTURES) + "/http/" + script,
                                     dir_.path() + "/port", dir_.path() + "/log"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  // Same order as in RawHttpServer, for the same reason.
  TempDir dir_;
  PythonPeer peer_;
  int port_ = -1;
};

// The result is an HTTP status or a kHttpClient code; the strings are copies and outlive the
// client.
struct SyncFetch {
  int result = 0;
  std::string head;
  std::string body;
  std::string error;
};

inline SyncFetch SyncGet(CHttpClient& client, int seconds = 10) {
  std::unique_ptr<CStrBuf> head, body;
  SyncFetch fetch;
  fetch.result = client.Execute(&head, &body, seconds, seconds);
  // A part that Execute left null stays an empty string. The explicit length keeps NUL bytes in
  // the data.
  if (head != nullptr) fetch.head.assign(head->c_str(), size_t(head->length));
  if (body != nullptr) fetch.body.assign(body->c_str(), size_t(body->length));
  fetch.error = client.GetErrorText();
  return fetch;
}

inline SyncFetch SyncGetUrl(const std::string& url, int seconds = 10) {
  CHttpClient client(false, "test");
  SyncFetch fetch;
  if (client.SetUrl(url.c_str()) != 0) {
    // A refused URL is marked by -100, with the error left empty because no fetch took place.
    fetch.result = -100;
    return fetch;
  }
  return SyncGet(client, seconds);
}

}  // namespace vireloft::testing
