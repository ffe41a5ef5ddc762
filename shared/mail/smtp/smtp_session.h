#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/mail/smtp/delivery_group.h"
#include "shared/mail/smtp/smtp_data_writer.h"
#include "shared/mail/smtp/smtp_message.h"
#include "shared/net/connection/client_connection.h"

namespace vireloft {

class CSmtpSender;

// States of an SMTP session (ids 11-15 and 26-32 are not used).
enum SmtpSessionState : int {
  kSmtpProcessRecipients = 0,
  kSmtpWaitMx = 1,
  kSmtpConnect = 2,
  kSmtpWaitConnect = 3,
  kSmtpWaitGreet = 4,
  kSmtpHelo = 5,
  kSmtpWaitHelo = 6,
  kSmtpSendAuth = 7,
  kSmtpWaitAuthUser = 8,
  kSmtpWaitAuthPass = 9,
  kSmtpWaitAuthOk = 10,
  kSmtpSendMailFrom = 16,
  kSmtpWaitMailFromResp = 17,
  kSmtpSendRcptTo = 18,
  kSmtpWaitRcptToResp = 19,
  kSmtpDataReq = 20,
  kSmtpWaitDataReq = 21,
  kSmtpData = 22,
  kSmtpWaitDataResp = 23,
  kSmtpRset = 24,
  kSmtpWaitRset = 25,
  kSmtpQuit = 33,
  kSmtpWaitQuit = 34,
  kSmtpFinished = 35,
};

// Limits of what a session sends.
struct SmtpSessionLimits {
  // Longest envelope address put into MAIL FROM or RCPT TO.
  static constexpr int kMaxAddressBytes = 254;
  // A server reply is cut to this much in result texts and log lines.
  static constexpr int kReplyTextBytes = 256;
};

// True when the address may go into MAIL FROM or RCPT TO: no CR, LF, '<'
// or '>' and at most kMaxAddressBytes bytes.
bool IsSendableEnvelopeAddress(const char* address);

// One outbound SMTP connection of the sender. It delivers one message at a
// time: sorts its recipients into delivery groups, looks up MX hosts and
// addresses, connects, greets, authenticates, sends the envelope and the
// dot-stuffed text, and records a result for every recipient; the
// connection is reused while the destination stays the same. It owns the
// message (until it hands it back through the sender's filing calls and
// releases it) and its groups; the sender (not owned) owns the session.
// Main-loop thread only, no locks.
class CSmtpSession : public CClientConnection {
 public:
  explicit CSmtpSession(CSmtpSender* owner);
  ~CSmtpSession() override;

  // --- Connection slots ---
  int BuildStates() override;
  int GetProtocolId() override { return 2; }
  const char* GetStatusXml() override;
  const char* GetLogin() override { return ""; }
  int OnTimeout() override;
  // The tick hook: runs when the connection is stopped.
  int OnTick(int flag) override;
  // At the end of a message a session that is still connected files the
  // message and says QUIT before it closes; otherwise as the base.
  int Disconnect(int flag) override;
  const char* GetProtocolName() override { return "SMTP"; }
  int RunState() override { return 0; }
  bool ReadResponse(CStateRecord*, int*, CStrBuf&) override { return false; }
  int HandleResponse(CStateRecord* record, int, const CStrBuf&) override { return record->nextState; }
  int SendCommand(CStateRecord* record) override { return ProcessResponse(record); }
  void CloseHook() override {}

  // --- The session's own operations ---
  int OnFinished();
  // The state handler: the id of the next state.
  virtual int ProcessResponse(CStateRecord* record);
  virtual int FailGroup(int nextState, const char* reason, bool toNextMx, bool nextServer);
  virtual int ProcessRecipients(int nextState);
  virtual void BuildHelo();
  virtual void BuildAuthPlain();
  virtual void BuildAuthLogin();
  virtual int BuildMailFrom();
  virtual int BuildRcptTo();
  // 1 when a piece was put, 0 when the end line was, -1 when the message
  // text could not be read (nothing was put).
  virtual int BuildData();
  virtual bool GetRecipientRoute(CSmtpMessage* message, const char* recipient, CStrBuf& host, int* port,
                                 int* tls);
  virtual bool GetForcedServer(CStrBuf& host, int* port, int* tls);
  virtual void AdjustTarget(CStrBuf&, int*, int*) {}

  // Takes the message (null leaves the session idle); the previous one is
  // released.
  void SetMessage(std::unique_ptr<CSmtpMessage> newMessage);
  void ReleaseMessage();
  CSmtpMessage* GetMessage() const { return message_.get(); }
  CDeliveryGroup* GetCurrentGroup() const { return currentGroup_.get(); }
  int GetGroupCount() const { return groups_ != nullptr ? groups_->count : 0; }
  CDeliveryGroup* GetGroupAt(int index) const { return groups_ != nullptr ? groups_->GetAt(index) : nullptr; }
  // Builds the groups (once per message).
  void BuildDeliveryGroups();
  // Tests a complete reply's class: the first count bytes of its final
  // line against the prefix, ignoring case.
  static bool ReplyIs(const CStrBuf& reply, int count, const char* prefix);
  void LogProtocol(bool incoming, const char* text);
  void ReportSendError(const char* text);
  const CStrBuf& GetGreeting() const { return greeting_; }

  int esmtpFlag = 0;
  int targetIsMailServer = 0;
  int targetIsSmartHost = 0;

 protected:
  CSmtpSender* Sender() const { return sender_; }
  // Puts the command in the send buffer and sends it; logText (or the
  // command) goes to the protocol log.
  void SendLine(const CStrBuf& command, const char* logText = nullptr);
  // Receiving on, keeping what was read already.
  void ReceiveOn();
  int LookupMx(CDeliveryGroup& group, CStrBuf& error);
  int SelectGroup(int index);
  void LogSending(const CDeliveryGroup& group);
  int RetryAtNextMx(CDeliveryGroup& group, const CStringList& recipients, const char* reason);
  int DestinationAuthType() const;
  // Ends the state like a time-out: closed, reported as -4; the next state.
  int EndByDeadline();
  bool LogPasses(int type, int level) const;
  // One line of the sender's log.
  void LogLine(int type, int level, const char* format, ...) const __attribute__((format(printf, 4, 5)));
  // Records a permanent failure of the recipient and logs it with the
  // address.
  void FailRecipient(const char* recipient, const char* reason);
  // Logs each recipient of the message without a delivery or a permanent
  // failure: deferred (retried: a retry of at most limit follows) or failed.
  void LogUndelivered(CSmtpMessage& message, bool retried, int limit) const;
  int LogLevel() const;

 private:
  friend class CSmtpStateMachine;

  std::unique_ptr<CSmtpMessage> message_;
  CSmtpSender* sender_;
  CStrBuf greeting_;
  std::unique_ptr<CDeliveryGroup> currentGroup_;
  CStrBuf statusWord_;
  std::unique_ptr<CPtrArray<CDeliveryGroup>> groups_;  // owned entries
  CStrBuf logTag_;
  long dataByteCount_ = 0;
  CSmtpDataWriter dataWriter_;
  int resumeState_ = -1;  // the state a reported time-out chose
  int deadlineState_ = -1;
  int64_t deadlineStart_ = 0;
  bool serverHasSize_ = false;  // the EHLO reply listed SIZE
  bool sentEhlo_ = false;
  CStrBuf lastRecipient_;
  CStringList acceptedRecipients_;  // of the current transaction
  CStringList movedRecipients_;     // of the current group, gone on to a further MX host
};

}  // namespace vireloft
