#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/deferred_reply.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/service/app/application.h"
#include "shared/service/control/service_server.h"

namespace vireloft::testing {

inline constexpr char kStubStatus[] = "<STATUS>RUNNING</STATUS>";

// A long reply made in pieces while it is sent: count lines "piece <n>".
class PieceByPieceReply : public CDeferredReply {
 public:
  explicit PieceByPieceReply(int count) : count_(count) {}
  int Poll(CSendBuffer& buffer) override {
    if (next_ >= count_) return 0;
    buffer.Append(("piece " + std::to_string(next_++) + "\n").c_str());
    return 1;
  }
  int IsComplete() override { return 1; }

 private:
  int count_;
  int next_ = 0;
};

// A service application whose actions answer fixed replies: GETSTATUS the
// status text, "CODE<n>" result n with the body "handler text <n>", EMPTY
// success with an empty body, BIG success with 200 KB of text, PIECES a
// head line followed by 1000 lines made while sending; anything else is not
// found. Every action it receives is recorded (guarded by
// mutex: the control server runs on a pump thread).
class StubServiceApp : public CServiceApp {
 public:
  explicit StubServiceApp(int port)
      : CServiceApp(port, "Maker", "https://example.invalid", "Vireloft", "News pages", "2.4.1", nullptr) {}

  int HandleAction(const char* action, int flag, CHttpRequest*, CSendBuffer* reply) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      actions.emplace_back(action);
      flags.push_back(flag);
    }
    const std::string name = action;
    if (name == "GETSTATUS") {
      reply->Append(kStubStatus);
      return kServiceSuccess;
    }
    if (name.rfind("CODE", 0) == 0) {
      const int code = std::atoi(name.c_str() + 4);
      reply->Append(("handler text " + std::to_string(code)).c_str());
      return code;
    }
    if (name == "EMPTY") return kServiceSuccess;
    if (name == "PIECES") {
      reply->Append("head\n");
      reply->SetDeferred(std::make_unique<PieceByPieceReply>(1000));
      return kServiceSuccess;
    }
    if (name == "BIG") {
      for (int i = 0; i < 10000; ++i) reply->Append("<line>status text</line>\n");
      return kServiceSuccess;
    }
    return kServiceMethodNotFound;
  }

  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> guard(mutex);
    return actions;
  }

  std::mutex mutex;
  std::vector<std::string> actions;
  std::vector<int> flags;
};

// The settings of one control server run.
struct ControlSettings {
  int port = 0;
  std::string host = "127.0.0.1";
  std::string password;  // stored encrypted, as the service stores it
  std::string allowed;
  std::string disallowed;
  std::string logLevel = "Debug";
};

// The shipped descriptor's source, parsed; false when it cannot be read.
inline bool LoadShippedDescriptor(const std::string& sourceDir, CXmlDocument& descriptor) {
  std::ifstream in(sourceDir + "/cfgml/vireloft.cfgml.xml", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !text.empty() && descriptor.Parse(int(text.size()), text.data()) == 0;
}

// Configures the server from a configuration built of the settings.
inline void ConfigureControlServer(CServiceServer& server, CXmlDocument& descriptor,
                                   const ControlSettings& settings) {
  CConfigFile config;
  CXmlNode* root = descriptor.root.get();
  config.SetInt(root, "service:port", settings.port, nullptr, -1, -1);
  config.SetString(root, "service:host", settings.host.c_str(), nullptr, -1, -1);
  config.SetString(root, "service:allowedip", settings.allowed.c_str(), nullptr, -1, -1);
  config.SetString(root, "service:disallowedip", settings.disallowed.c_str(), nullptr, -1, -1);
  config.SetString(root, "service:loglevel", settings.logLevel.c_str(), nullptr, -1, -1);
  if (!settings.password.empty())
    config.SetPassword(root, "administrator:password", settings.password.c_str(), nullptr);
  server.Configure(&config, root, nullptr);
}

}  // namespace vireloft::testing
