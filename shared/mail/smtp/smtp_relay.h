#pragma once

#include <memory>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/core/component/service_object.h"
#include "shared/mail/smtp/smtp_sender.h"
#include "shared/net/http/http_server.h"

namespace vireloft {

class CEmailSubmitter;
class CHttpRequest;
class CSendBuffer;

// Limits of the relay's control commands.
struct SmtpRelayLimits {
  // Message ids one forwarding request may carry.
  static constexpr int kMaxForwardIds = 1000;
  // Reply bytes a connection test reads from the server.
  static constexpr int kMaxTestReplyBytes = 4096;
  // Seconds a connection test waits (idle and in all).
  static constexpr int kTestTimeoutSeconds = 60;
};

// The SMTP relay component ("SMTP Relay", section smtpsender): the SMTP
// sender together with its service component. It reads every setting of
// the sender, registers its counters, answers the forwarding and test
// commands and reports its stores and memory. The application owns it as
// a component and pumps it as a multiplexer; it gives the relay its stores
// (SetStores) before the first Configure. It has no listener: mail enters
// only through the store folders. Main-loop thread only; the connection
// test runs on its own thread.
class CSmtpRelay : public CSmtpSender, public CServiceComponent {
 public:
  // The owner is the e-mail processor that receives reports and forwarded
  // messages; null queues them in the queue store.
  explicit CSmtpRelay(CEmailSubmitter* owner);
  CSmtpRelay(CEmailSubmitter* owner, const char* displayName, const char* section);
  ~CSmtpRelay() override;

  // Multiplexer and component both start and stop: the multiplexer's.
  void Start() override { CSmtpSender::Start(); }
  void Stop() override { CSmtpSender::Stop(); }

  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  void RegisterStatistics() override;
  int HandleCommand(const char* command, int flag, CHttpRequest* request, CSendBuffer* reply) override;
  int GetStoreCount() override { return 2; }
  // The sent store for 1, the error store otherwise.
  CEmailStore* GetStore(int index) override;
  long MemoryUsage(CStrBuf& detail) override;
  CLogFile* GetLog() override { return CServiceComponent::log.get(); }

  // Nothing while the queue folders are refused.
  std::unique_ptr<CSmtpMessage> TakeNextMessage() override;
  // Builds and queues the non-delivery report, then files the message.
  void OnDeliveryFailed(CSmtpMessage* message, const char* systemType) override;

  // The ids of the request body (one a line) forwarded to the query's
  // "address", else to the first administrator. 0.
  int ForwardStoredEmails(CEmailStore* store, CHttpRequest* request, CSendBuffer* reply);
  // Starts a threaded test of the query's "server" and "port". 0.
  int TestConnection(CHttpRequest* request, CSendBuffer* reply);

  // Whether the last Configure refused the queue folders.
  bool QueueRefused() const { return queueRefused_; }

  // The e-mail processor (CEmailProcessor) as its hand-over point.
  CEmailSubmitter* processor = nullptr;  // not owned; null in this system

 private:
  void ConfigureHeloLines(CConfigFile* configuration, CXmlNode* descriptor, const char* section);
  // Checks and opens the queue, out and retry stores; false when refused.
  bool OpenQueueFolders();
  // The domain of reports and forwarded messages' ids.
  std::string ReportDomain() const;
  int ForwardOne(CEmailStore* store, const char* id, const std::string& address, const std::string& admin);

  bool queueRefused_ = false;
};

// A connection test of an SMTP server on its own thread ("TestConnect"):
// sends the greeting line, reads the answer (at most 4 KiB) and sets the
// result text.
class CTestConnectReply : public CThreadedReply {
 public:
  CTestConnectReply();
  ~CTestConnectReply() override;

  void Start(const char* server, int port, const char* heloLine, const char* productName);
  int Run() override;

  CStrBuf heloLine;
  CStrBuf server;
  int port = 0;
  CStrBuf productName;
};

}  // namespace vireloft
