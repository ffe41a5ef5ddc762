/*
 * Carries one outbound message at a time through an SMTP dialogue over a client connection. The
 * recipients without a result are first sorted into delivery groups that share a destination, and
 * the groups are then worked off one by one, looking up MX hosts where no fixed server applies.
 * ProcessResponse handles the current state and returns the next, while the Build methods prepare
 * the commands it sends and FailGroup ends a group that cannot go on. Results are collected per
 * recipient in the message, and OnFinished reads them to file it through the sender as sent,
 * retried or failed. The sender must outlive the session's work, since settings, routes, logs and
 * filing come from it.
 */
#include "shared/mail/smtp/smtp_session.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/base/text/encodings.h"
#include "shared/core/log/log_file.h"
#include "shared/mail/smtp/smtp_reply.h"
#include "shared/mail/smtp/smtp_sender.h"
#include "shared/net/connection/client_state_machine.h"
#include "shared/net/dns/dns_message.h"
#include "shared/net/dns/dns_resolver.h"
#include "shared/net/dns/dns_setup.h"
#include "shared/net/socket/socket.h"
#include "shared/net/socket/socket_errors.h"
#include "shared/net/tls/tls_session.h"
#include "shared/platform/random/random_bytes.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

// The client machine with one addition: a time-out reported to the sender
// chooses the next state itself, which the machine's own move to the
// failure state must not override.
class CSmtpStateMachine : public CClientStateMachine {
 public:
  // resumeState_ is a one-shot order left by OnTimeout, with -1 meaning that none is pending. It
  // is cleared before it is returned, because otherwise each later step would jump to the same
  // state again.
  int Step(CStateRecord* record) override {
    auto* session = static_cast<CSmtpSession*>(owner);
    if (session != nullptr && session->resumeState_ >= 0) {
      const int next = session->resumeState_;
      session->resumeState_ = -1;
      return next;
    }
    return CClientStateMachine::Step(record);
  }
};

namespace {

constexpr char kBlanks[] = " \t\r\n";
constexpr char kMaskedSecret[] = "********";
constexpr char kSenderDomainHelo[] = "HELO <senderdomain>";

// Serves the log tag and the choice among several addresses of one host. The value starts at 0, so
// the result is defined even when no random bytes are written.
uint32_t RandomNumber() {
  uint32_t value = 0;
  platform::RandomBytes(&value, sizeof value);
  return value;
}

// In these states the transaction is being given up or the connection ended. FailGroup adds no
// recipient results then, since a failing RSET or QUIT says nothing about a recipient.
bool IsAbandonState(int state) {
  return state == kSmtpQuit || state == kSmtpWaitQuit || state == kSmtpRset || state == kSmtpWaitRset;
}

// States that wait for the peer and so end at the session's own deadline.
bool IsWaitingState(int state) {
  switch (state) {
    case kSmtpWaitConnect:
    case kSmtpWaitGreet:
    case kSmtpWaitHelo:
    case kSmtpWaitAuthUser:
    case kSmtpWaitAuthPass:
    case kSmtpWaitAuthOk:
    case kSmtpWaitMailFromResp:
    case kSmtpWaitRcptToResp:
    case kSmtpWaitDataReq:
    // Sending the text counts as waiting too, because the peer may stop reading. ProcessResponse
    // moves the deadline on after each piece, so the limit applies to one piece and not to the
    // whole text.
    case kSmtpData:
    case kSmtpWaitDataResp:
    case kSmtpWaitRset:
    case kSmtpWaitQuit:
      return true;
    default:
      return false;
  }
}

// A copy of the reply without blanks and line ends at either end, cut to
// at most limit bytes (0: uncut).
std::string Trimmed(const CStrBuf& reply, int limit = 0) {
  // Works on a copy, since callers still need the untouched reply for the protocol log or for
  // FailGroup. The cut counts bytes and comes after the trimming.
  CStrBuf copy(reply);
  copy.TrimCharsOf(kBlanks);
  std::string text(copy.c_str(), size_t(copy.length));
  if (limit > 0 && int(text.size()) > limit) text.resize(size_t(limit));
  return text;
}

// The byte count is passed explicitly, so zero bytes inside survive; AUTH PLAIN separates its
// fields with them. The encoder's buffer is released here, and a null one gives an empty text.
std::string Base64Of(const std::string& bytes) {
  char* encoded = nullptr;
  Base64Encode(bytes.data(), int(bytes.size()), &encoded, false);
  std::string text = encoded != nullptr ? encoded : "";
  std::free(encoded);
  return text;
}

// Parses a dotted IPv4 text; false for anything else.
bool ParseIpv4(const char* text, uint32_t* address) {
  in_addr parsed{};
  // On failure the output is left untouched, so callers look at it only after true. The value is
  // delivered in host byte order, which the range checks by shifting depend on.
  if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

// Addresses an MX target may never have: "this network", link-local,
// multicast and the broadcast address (loopback has its own line).
bool IsReservedTarget(uint32_t address) {
  const uint32_t top = address >> 24;
  if (top == 0) return true;
  if ((address >> 16) == ((169u << 8) | 254u)) return true;
  if ((address >> 28) == 0xE) return true;
  return address == 0xFFFFFFFFu;
}

}  // namespace

// Decides whether an address can stand between the angle brackets of MAIL FROM or RCPT TO. A CR or
// LF would end the command and start another one, and an angle bracket would close the path early.
// Null passes because BuildMailFrom turns a missing sender into the empty path "<>".
bool IsSendableEnvelopeAddress(const char* address) {
  if (address == nullptr) return true;
  const size_t length = std::strlen(address);
  if (length > size_t(SmtpSessionLimits::kMaxAddressBytes)) return false;
  return std::strpbrk(address, "\r\n<>") == nullptr;
}

// The flag is a copy, so a later change of the sender's setting does not reach this session
// through it. It selects the fallback greeting verb and is one of the two conditions for the SIZE
// parameter.
CSmtpSession::CSmtpSession(CSmtpSender* owner) : sender_(owner) {
  if (owner != nullptr) esmtpFlag = owner->esmtp;
}

// Goes through ReleaseMessage because the waiting groups are deleted by an explicit DeleteAll
// there. A message still held is dropped without being filed.
CSmtpSession::~CSmtpSession() { ReleaseMessage(); }

// Registers the states with their default successor and failure state. The machine's error state
// is PROCESSRECIPIENTS and not FINISHED, so a failure moves on to the message's remaining groups
// instead of ending the message.
int CSmtpSession::BuildStates() {
  auto machine = std::make_unique<CSmtpStateMachine>();
  machine->initialState = kSmtpConnect;
  machine->finishedState = kSmtpFinished;
  machine->errorState = kSmtpProcessRecipients;
  machine->stateTimeout = kDefaultStateTimeout;
  SetStateMachine(std::move(machine));
  struct Row {
    int id, next, failure;
    const char* name;
  };
  // From SENDRCPTTO to WAITDATARESP the failure column names RSET, because the server has accepted
  // MAIL FROM by then and the open transaction must be cleared before the connection can carry
  // another one. Before that point a failure goes straight back to PROCESSRECIPIENTS. A failing
  // RSET leads to QUIT, as the server's state is then unknown. A new state needs a row here as
  // well as a case in ProcessResponse.
  static constexpr Row kRows[] = {
      {kSmtpProcessRecipients, kSmtpConnect, kSmtpFinished, "PROCESSRECIPIENTS"},
      {kSmtpWaitMx, kSmtpWaitMx, kSmtpFinished, "WAITMX"},
      {kSmtpConnect, kSmtpWaitConnect, kSmtpProcessRecipients, "CONNECT"},
      {kSmtpWaitConnect, kSmtpWaitGreet, kSmtpProcessRecipients, "WAITCONNECT"},
      {kSmtpWaitGreet, kSmtpHelo, kSmtpProcessRecipients, "WAITGREET"},
      {kSmtpHelo, kSmtpWaitHelo, kSmtpProcessRecipients, "HELO"},
      {kSmtpWaitHelo, kSmtpSendMailFrom, kSmtpProcessRecipients, "WAITHELO"},
      {kSmtpSendAuth, kSmtpWaitAuthUser, kSmtpProcessRecipients, "SENDAUTH"},
      {kSmtpWaitAuthUser, kSmtpWaitAuthPass, kSmtpProcessRecipients, "WAITAUTHUSER"},
      {kSmtpWaitAuthPass, kSmtpWaitAuthOk, kSmtpProcessRecipients, "WAITAUTHPASS"},
      {kSmtpWaitAuthOk, kSmtpSendMailFrom, kSmtpProcessRecipients, "WAITAUTHOK"},
      {kSmtpSendMailFrom, kSmtpWaitMailFromResp, kSmtpProcessRecipients, "SENDMAILFROM"},
      {kSmtpWaitMailFromResp, kSmtpSendRcptTo, kSmtpProcessRecipients, "WAITMAILFROMRESP"},
      {kSmtpSendRcptTo, kSmtpWaitRcptToResp, kSmtpRset, "SENDRCPTTO"},
      {kSmtpWaitRcptToResp, kSmtpDataReq, kSmtpRset, "WAITRCPTTORESP"},
      {kSmtpDataReq, kSmtpWaitDataReq, kSmtpRset, "DATAREQ"},
      {kSmtpWaitDataReq, kSmtpData, kSmtpRset, "WAITDATAREQ"},
      {kSmtpData, kSmtpWaitDataResp, kSmtpRset, "DATA"},
      {kSmtpWaitDataResp, kSmtpProcessRecipients, kSmtpRset, "WAITDATARESP"},
      {kSmtpRset, kSmtpWaitRset, kSmtpQuit, "RSET"},
      {kSmtpWaitRset, kSmtpProcessRecipients, kSmtpQuit, "WAITRSET"},
      {kSmtpQuit, kSmtpWaitQuit, kSmtpProcessRecipients, "QUIT"},
      {kSmtpWaitQuit, kSmtpProcessRecipients, kSmtpProcessRecipients, "WAITQUIT"},
      {kSmtpFinished, kSmtpFinished, kSmtpFinished, "FINISHED"},
  };
  for (const Row& row : kRows) {
    auto record = std::make_unique<CStateRecord>(row.id, row.next, row.failure, row.name);
    AddStateRecord(record);
  }
  return 0;
}

// Lets callers skip building a costly text that the log would drop. Without a sender or a log the
// answer is false.
bool CSmtpSession::LogPasses(int type, int level) const {
  CLogFile* log = sender_ != nullptr ? sender_->GetLog() : nullptr;
  return log != nullptr && log->Passes(type, level);
}

// Without a log the level is 0, which callers compare with kLogFull to decide on detailed lines.
int CSmtpSession::LogLevel() const {
  CLogFile* log = sender_ != nullptr ? sender_->GetLog() : nullptr;
  return log != nullptr ? log->level.load() : 0;
}

// The text is formatted without first asking whether the log takes this type and level, so callers
// with expensive arguments ask LogPasses or LogLevel beforehand. Text from outside must be passed
// as an argument and not as the format, or a '%' in it would be interpreted.
void CSmtpSession::LogLine(int type, int level, const char* format, ...) const {
  CLogFile* log = sender_ != nullptr ? sender_->GetLog() : nullptr;
  if (log == nullptr) return;
  CStrBuf text;
  va_list args;
  va_start(args, format);
  text.FormatV(format, args);
  va_end(args);
  log->Log(type, level, text.c_str());
}

// Builds a run of sibling elements without a common root. The returned pointer refers to
// statusWord_ and holds until the next call or the end of the session, so a caller that keeps the
// text must copy it.
const char* CSmtpSession::GetStatusXml() {
  const int state = GetState();
  const char* word = "Unknown";
  switch (state) {
    case kSmtpWaitMx:
      word = "MX Lookup";
      break;
    case kSmtpConnect:
    case kSmtpWaitConnect:
      word = "Connecting";
      break;
    case kSmtpHelo:
    case kSmtpWaitHelo:
      word = "HELO";
      break;
    case kSmtpSendAuth:
    case kSmtpWaitAuthUser:
    case kSmtpWaitAuthPass:
    case kSmtpWaitAuthOk:
      word = "AUTH";
      break;
    case kSmtpSendMailFrom:
    case kSmtpWaitMailFromResp:
      word = "MAILFROM";
      break;
    case kSmtpSendRcptTo:
    case kSmtpWaitRcptToResp:
      word = "RCPTTO";
      break;
    case kSmtpDataReq:
    case kSmtpWaitDataReq:
      word = "DATA";
      break;
    case kSmtpData:
    case kSmtpWaitDataResp:
      word = "DATA...";
      break;
    case kSmtpRset:
    case kSmtpWaitRset:
      word = "RSET";
      break;
    case kSmtpQuit:
    case kSmtpWaitQuit:
      word = "QUIT";
      break;
    // States without a word of their own, such as the wait for the greeting, are reported as
    // "Unknown".
    default:
      break;
  }
  // Every value from a message or a route is escaped: addresses and
  // domains come from spool files.
  statusWord_.Set("<status>");
  statusWord_.AppendXmlEscaped(word);
  statusWord_.Append("</status>");
  // With a message the element is written even if there is no sender address, so an empty one
  // means an empty sender and a missing one means no message.
  if (message_ != nullptr) {
    CEmailAddress* sender = message_->Email().GetSenderAddress();
    statusWord_.Append("<sndr>");
    if (sender != nullptr && sender->GetAddress() != nullptr)
      statusWord_.AppendXmlEscaped(sender->GetAddress());
    statusWord_.Append("</sndr>");
  }
  // The group's host is empty until the MX lookup has named one, and the element is then empty
  // too. For an MX group this is the host name and not the address in use.
  if (currentGroup_ != nullptr) {
    statusWord_.Append("<domain>");
    statusWord_.AppendXmlEscaped(currentGroup_->domain.c_str());
    statusWord_.Append("</domain><mxhost>");
    statusWord_.AppendXmlEscaped(currentGroup_->host.c_str());
    statusWord_.Append("</mxhost>");
    if (currentGroup_->recipients.count > 0) {
      CStrBuf joined;
      currentGroup_->recipients.Join(joined, ",", false, false);
      statusWord_.Append("<rcpt>");
      statusWord_.AppendXmlEscaped(joined.c_str());
      statusWord_.Append("</rcpt>");
    }
  }
  return statusWord_.c_str();
}

// Takes ownership of the message. One still held is released without filing, so OnFinished must
// have run for it before. Null just empties the session and leaves the state as it is.
void CSmtpSession::SetMessage(std::unique_ptr<CSmtpMessage> newMessage) {
  ReleaseMessage();
  message_ = std::move(newMessage);
  if (message_ == nullptr) return;
  if (sender_ != nullptr && sender_->addReceived != 0) {
    const char* host =
        !sender_->computerName.IsEmpty() ? sender_->computerName.c_str() : sender_->ownHostName.c_str();
    // A Received line needs a host name: the computer name if known, else the own host name. With
    // neither, no line is built.
    if (*host != '\0') {
      const char* primary = sender_->localDomains != nullptr ? sender_->localDomains->GetPrimary() : nullptr;
      message_->Email().BuildReceived(primary != nullptr ? primary : "", host);
    }
  }
  // Starts at the recipients and not at the connect, because a connection may still be open;
  // SelectGroup decides whether it can be used again.
  SetState(kSmtpProcessRecipients);
}

// Brings the session back to the condition without a message. Setting groups_ to null is what
// makes BuildDeliveryGroups sort again for the next message, and emptying the tag gives that
// message its own mark in the protocol log. Pointers taken from the message, such as the uid or an
// address, are dead afterwards. The lists of accepted and moved recipients are not touched here,
// since SelectGroup clears them.
void CSmtpSession::ReleaseMessage() {
  message_.reset();
  if (groups_ != nullptr) groups_->DeleteAll();
  groups_.reset();
  currentGroup_.reset();
  logTag_.Empty();
  dataByteCount_ = 0;
}

int CSmtpSession::OnTick(int) { return OnFinished(); }

int CSmtpSession::Disconnect(int flag) {
  // A server logs a session closed without QUIT as lost; the state machine
  // comes back here once the QUIT exchange closed the connection.
  if (connected != 0 && GetState() == kSmtpFinished) {
    // The message is filed before the QUIT exchange, so a slow answer to QUIT cannot hold up or
    // change its outcome. The way back is QUIT, WAITQUIT, which closes, then PROCESSRECIPIENTS,
    // which finds no message and returns FINISHED; with connected now 0 the base class does the
    // rest.
    OnTick(flag);
    return kSmtpQuit;
  }
  return CClientConnection::Disconnect(flag);
}

// Gives the recipient a final result, which HasRetriableRecipient takes as ruling out a retry. The
// message keeps the full reason, while the log gets it trimmed and cut to kReplyTextBytes.
void CSmtpSession::FailRecipient(const char* recipient, const char* reason) {
  if (message_ == nullptr || recipient == nullptr) return;
  message_->AddResult(recipient, reason, kSmtpPermanentFailure);
  const char* uid = message_->Email().GetUidText();
  const CStrBuf reasonText(reason != nullptr ? reason : "");
  const std::string cut = Trimmed(reasonText, SmtpSessionLimits::kReplyTextBytes);
  LogLine(kLogWarning, kLogGeneral, "Email <%s>: recipient <%s> failed permanently: %s",
          uid != nullptr ? uid : "", LogSafeText(recipient).c_str(), LogSafeText(cut.c_str()).c_str());
}

namespace {

// The first result of each recipient: (code, text).
std::unordered_map<std::string, std::pair<int, std::string>> FirstResults(CSmtpMessage& message) {
  // emplace leaves an existing entry alone, so the first result of a recipient decides. If a
  // recipient was delivered and later also got kSmtpFailed, it counts as delivered. Addresses are
  // compared byte for byte, so the spelling must match the recipient list.
  std::unordered_map<std::string, std::pair<int, std::string>> first;
  for (int i = 0; i < message.GetResultCount(); ++i) {
    const char* recipient = nullptr;
    const char* text = nullptr;
    int code = 0;
    if (message.GetResult(i, &recipient, &text, &code) && recipient != nullptr)
      first.emplace(recipient, std::make_pair(code, std::string(text != nullptr ? text : "")));
  }
  return first;
}

// Whether a retry may still deliver to a recipient of the message: one
// without a result, or whose first result is a temporary failure. A
// delivery and a permanent failure are final.
bool HasRetriableRecipient(CSmtpMessage& message) {
  // One such recipient is enough to keep the whole message alive. Those with a final result are
  // left out of the groups on the next attempt as long as their results stay with the message.
  const auto first = FirstResults(message);
  CEmailMessage& email = message.Email();
  for (int i = 0; i < email.GetRecipientCount(); ++i) {
    const char* recipient = email.GetRecipientAt(i);
    if (recipient == nullptr) continue;
    auto found = first.find(recipient);
    if (found == first.end() || found->second.first == kSmtpFailed || found->second.first == kSmtpCommFailure)
      return true;
  }
  return false;
}

}  // namespace

// Files the message exactly one way: sent, queued for retry, or failed. The sender works on the
// message while the session still owns it, so the release comes after the filing. Without a
// message, as after the release in ProcessRecipients, nothing is filed.
int CSmtpSession::OnFinished() {
  if (message_ != nullptr && sender_ != nullptr) {
    CSmtpMessage* message = message_.get();
    const char* systemType = message->Email().GetMeta("systype");
    const bool system = systemType != nullptr && *systemType != '\0';
    const int recipients = message->Email().GetRecipientCount();
    // A message with a system type gets a fixed limit of 3 and ignores the configured one. With a
    // limit of 3, retry counts 0, 1 and 2 are queued again, and a message that arrives with 3 is
    // failed.
    const int limit = system ? 3 : sender_->maxRetry;
    if (message->IsDone()) {
      sender_->OnSent(message);
    } else if (recipients > 0 && HasRetriableRecipient(*message) && message->MayRetry() &&
               message->GetRetryCount() < limit) {
      // Logged before the filing, so that the line is built from the retry count and the results
      // as this attempt left them.
      LogUndelivered(*message, true, limit);
      sender_->QueueForRetry(message);
    } else {
      LogUndelivered(*message, false, limit);
      sender_->DeliveryFailed(message, systemType);
    }
  }
  ReleaseMessage();
  GetTime();
  return 0;
}

void CSmtpSession::LogUndelivered(CSmtpMessage& message, bool retried, int limit) const {
  // One line per recipient not delivered yet, as a mail server logs them:
  // deferred while a retry follows, failed once none does. A permanent
  // failure was named when the server gave it.
  const auto first = FirstResults(message);
  // The results are read once into the map above, so the loop costs one lookup per recipient and
  // not a pass over all results.
  CEmailMessage& email = message.Email();
  const char* uid = email.GetUidText() != nullptr ? email.GetUidText() : "";
  for (int i = 0; i < email.GetRecipientCount(); ++i) {
    const char* recipient = email.GetRecipientAt(i);
    if (recipient == nullptr) continue;
    const auto found = first.find(recipient);
    if (found != first.end() &&
        (found->second.first == kSmtpDelivered || found->second.first == kSmtpPermanentFailure))
      continue;
    // A recipient without a result was not reached, for instance because the connection broke
    // before its group was finished, and is reported as "not tried". The same words stand in for
    // an empty reason.
    const std::string reason = found != first.end() && !found->second.second.empty()
                                   ? LogSafeText(found->second.second.c_str())
                                   : std::string("not tried");
    if (retried) {
      // The number shown is that of the coming retry: with a count of 0 and a limit of 3 it reads
      // "retry 1 of 3".
      LogLine(kLogWarning, kLogGeneral, "Email <%s>: recipient <%s> deferred, retry %d of %d follows: %s",
              uid, LogSafeText(recipient).c_str(), message.GetRetryCount() + 1, limit, reason.c_str());
    } else {
      LogLine(kLogWarning, kLogGeneral, "Email <%s>: recipient <%s> failed: %s", uid,
              LogSafeText(recipient).c_str(), reason.c_str());
    }
  }
}

// Runs outside ProcessResponse, so it cannot hand the next state back as a return value.
// OnConnectResult sets the state, and the copy in resumeState_ makes the next Step return it in
// place of the machine's own choice. The returned 0 is not a state.
int CSmtpSession::OnTimeout() {
  Close();
  if (sender_ != nullptr) {
    sender_->OnConnectResult(this, kSocketTimedOut, "");
    resumeState_ = GetState();
  }
  return 0;
}

// Ends the session's work like OnTimeout, but from inside ProcessResponse, where the return value
// is the next state and resumeState_ is not needed. Setting deadlineState_ to -1 makes the next
// state start a fresh deadline, even if it is the same one.
int CSmtpSession::EndByDeadline() {
  deadlineState_ = -1;
  Close();
  if (sender_ == nullptr) return kSmtpProcessRecipients;
  sender_->OnConnectResult(this, kSocketTimedOut, "");
  return GetState();
}

// The states pass a count of 1 and a single digit, so they branch on the class of the reply and
// not on its exact code.
bool CSmtpSession::ReplyIs(const CStrBuf& reply, int count, const char* prefix) {
  return SmtpReplyIs(reply.data, reply.length, count, prefix);
}

// The tag is formed at the first line after a release and kept until the next one. Lines for a
// message that goes to several servers therefore share one tag, which names the first of these
// servers. The text is written as given, so callers must pass a mask for credentials.
void CSmtpSession::LogProtocol(bool incoming, const char* text) {
  if (sender_ == nullptr || sender_->protocolLog == nullptr) return;
  if (logTag_.IsEmpty())
    logTag_.Format("[%s]%x%x", targetHost.c_str(), unsigned(GetTime()), unsigned(RandomNumber()));
  CStrBuf line(text != nullptr ? text : "");
  line.TrimCharsOf(kBlanks);
  sender_->protocolLog->LogF(kLogMessage, kLogGeneral, "%s%s%s", logTag_.c_str(), incoming ? "->" : "<-",
                             line.c_str());
}

void CSmtpSession::ReportSendError(const char* text) {
  if (message_ == nullptr) return;
  CEmailMessage& email = message_->Email();
  // The mark stays with the message: the recovery of the out store files a message with "error"
  // metadata as failed instead of queueing it again.
  email.SetMeta("error", text);
  const char* subject = email.GetSubject();
  LogLine(kLogWarning, kLogVerbose, "Error '%s' sending email '%s' (%s) to server %s:%ld",
          text != nullptr ? text : "", subject != nullptr && *subject != '\0' ? subject : "No Subject",
          email.GetUidText() != nullptr ? email.GetUidText() : "", targetHost.c_str(), long(targetPort));
}

void CSmtpSession::ReceiveOn() {
  // If receiving is already on, the buffer may hold the first part of a reply and must stay as it
  // is.
  if (receiving != 0) return;
  // Switching receiving on empties the buffer; bytes that came before (a
  // greeting decrypted during the TLS handshake) are the reply awaited.
  // Stale bytes never stay: every command empties the buffer.
  CStrBuf kept(*receiveBuffer);
  SetReceiving(1);
  receiveBuffer->Append(kept);
}

// Sends one command and prepares for its reply. Sending is off while the buffer changes, and the
// receive buffer is emptied before the command goes out, or an old reply could be taken as the
// answer to this one. The command must not refer to sendBuffer itself, which is overwritten here;
// that is why callers copy the built line first. logText replaces the command in the protocol log
// when it carries a secret.
void CSmtpSession::SendLine(const CStrBuf& command, const char* logText) {
  SetSending(0);
  sendBuffer->Set(command.c_str());
  receiveBuffer->Empty();
  SetSending(1);
  LogProtocol(false, logText != nullptr ? logText : command.c_str());
}

// Depends on the two target flags, so it holds for the current group only after SelectGroup has
// set them. The mail server is asked about first, then the smart host, then the group, whose type
// comes from a sender route.
int CSmtpSession::DestinationAuthType() const {
  if (targetIsMailServer != 0) return sender_->authType;
  if (targetIsSmartHost != 0) return sender_->smartAuthType;
  return currentGroup_ != nullptr ? currentGroup_->authType : kSmtpAuthNone;
}

// Handles one state and returns the next; returning the state's own id means staying and being
// called again. A reply that matches none of the classes a waiting state tests for leads to
// further reading. Where a helper such as OnConnectResult has already set the state, GetState is
// returned so that this choice stands.
int CSmtpSession::ProcessResponse(CStateRecord* record) {
  if (record == nullptr) return kSmtpProcessRecipients;
  const int id = record->id;
  // This is a reference to the live buffer. SendLine and FailGroup empty it, so whatever is still
  // needed from the reply must be read or copied before they do.
  CStrBuf& reply = *receiveBuffer;
  const int64_t now = platform::WallClockNow();
  // The machine's own time-out restarts with every byte, so a server that
  // drips its reply would never meet it: each waiting state also ends at a
  // deadline counted from its entry.
  if (id != deadlineState_) {
    // A different state starts a new period. With a stateTimeout of 60, a state entered at 1000
    // still goes on at 1060 and is ended by the first call at 1061, no matter how many bytes came
    // in between.
    deadlineState_ = id;
    deadlineStart_ = now;
  } else if (IsWaitingState(id) && GetStateMachine() != nullptr &&
             now - deadlineStart_ > GetStateMachine()->stateTimeout) {
    return EndByDeadline();
  }
  // Tested ahead of the states, so none of them works on an oversized reply. The connection is
  // given up because the rest of that reply could still arrive and be mistaken for the answer to a
  // later command.
  if (reply.length > 0 && ScanSmtpReply(reply.data, reply.length).state == kSmtpReplyTooLong) {
    Close();
    sender_->OnConnectResult(this, kSocketFailed, "reply too long");
    return GetState();
  }
  auto keepReading = [&]() {
    ReceiveOn();
    return id;
  };
  const long port = long(targetPort);
  const char* host = targetHost.c_str();
  switch (id) {
    // Every group starts and ends here. Both directions are switched off and left-over bytes
    // dropped, so nothing from the last group's dialogue reaches the next.
    case kSmtpProcessRecipients:
      SetReceiving(0);
      SetSending(0);
      reply.Empty();
      if (message_ == nullptr) return kSmtpFinished;
      return ProcessRecipients(kSmtpConnect);

    // No event is awaited here: each call asks the lookups again, and the state repeats until a
    // group has its address or none is left waiting.
    case kSmtpWaitMx:
      return ProcessRecipients(kSmtpWaitMx);

    case kSmtpWaitConnect:
      // The greeting belongs to one connection, so that of the previous server is dropped before
      // reading starts.
      greeting_.Empty();
      ReceiveOn();
      return kSmtpWaitGreet;

    case kSmtpWaitGreet:
      if (ReplyIs(reply, 1, "2")) {
        LogProtocol(true, reply.c_str());
        // Kept beyond this state because a refused MAIL FROM is explained with the help of the
        // server's greeting.
        greeting_ = reply;
        return kSmtpHelo;
      }
      if (ReplyIs(reply, 1, "5")) {
        LogProtocol(true, reply.c_str());
        if (LogPasses(kLogMessage, kLogVerbose))
          LogLine(kLogWarning, kLogVerbose,
                  "Error response '%s' received while awaiting greeting from server %s:%ld", reply.c_str(),
                  host, port);
        // The recipients get kSmtpFailed and not the permanent code, since a refusal at the
        // greeting concerns the server and not the address. A later retry remains possible.
        return FailGroup(kSmtpProcessRecipients, reply.c_str(), false, true);
      }
      return keepReading();

    case kSmtpHelo: {
      BuildHelo();
      // BuildHelo leaves its line in sendBuffer, and SendLine writes into that same buffer, hence
      // the copy.
      CStrBuf command(sendBuffer->c_str());
      SendLine(command);
      return kSmtpWaitHelo;
    }

    case kSmtpWaitHelo:
      if (ReplyIs(reply, 1, "2")) {
        LogProtocol(true, reply.c_str());
        // Extensions are announced in the reply to EHLO, so a matching word in a reply to HELO is
        // not counted. The flag must be set here, before BuildMailFrom decides on the SIZE
        // parameter.
        serverHasSize_ = sentEhlo_ && SmtpReplyHasKeyword(reply.data, reply.length, "SIZE");
        return DestinationAuthType() == kSmtpAuthNone ? kSmtpSendMailFrom : kSmtpSendAuth;
      }
      if (ReplyIs(reply, 1, "5")) {
        LogProtocol(true, reply.c_str());
        if (LogPasses(kLogMessage, kLogVerbose))
          LogLine(kLogWarning, kLogVerbose, "Error response '%s' received to HELO/EHLO from server %s:%ld",
                  reply.c_str(), host, port);
        return FailGroup(kSmtpProcessRecipients, reply.c_str(), false, true);
      }
      return keepReading();

    case kSmtpSendAuth: {
      int type = sender_->authType;
      if (targetIsSmartHost != 0)
        type = sender_->smartAuthType;
      else if (currentGroup_ != nullptr && currentGroup_->authType != kSmtpAuthNone)
        type = currentGroup_->authType;
      // Any type other than PLAIN and LOGIN goes on without authentication, and the server then
      // decides at MAIL FROM.
      if (type != kSmtpAuthPlain && type != kSmtpAuthLogin) return kSmtpSendMailFrom;
      // Credentials cross a connection without TLS only when the
      // administrator allowed it.
      if (tlsSelector == nullptr) {
        if (sender_->allowPlainAuth == 0) {
          CStrBuf reason;
          reason.Format("AUTH not sent over a plain connection to %s:%ld", host, port);
          LogLine(kLogError, kLogCritical, "%s", reason.c_str());
          // The connection must be closed as well. If it stayed open and the next group had the
          // same target, SelectGroup would go directly to MAIL FROM without authentication. The
          // next state is saved first because FailGroup still does its logging and cleaning up.
          const int next = FailGroup(kSmtpProcessRecipients, reason.c_str(), false, false);
          Close();
          return next;
        }
        LogLine(kLogWarning, kLogGeneral, "AUTH sent over a plain connection to %s:%ld", host, port);
      }
      // PLAIN carries all credentials in one command, so the next reply is already the verdict.
      // LOGIN sends only the command now and answers two prompts later. Base64 merely encodes the
      // password, so the log gets a masked line.
      if (type == kSmtpAuthPlain) {
        BuildAuthPlain();
        CStrBuf command(sendBuffer->c_str());
        SendLine(command, "AUTH PLAIN ********");
        return kSmtpWaitAuthOk;
      }
      BuildAuthLogin();
      CStrBuf command(sendBuffer->c_str());
      SendLine(command);
      return kSmtpWaitAuthUser;
    }

    case kSmtpWaitAuthUser:
    case kSmtpWaitAuthPass: {
      // Both LOGIN prompts share this code; the state id tells them apart. Nothing is decided
      // until bytes have arrived.
      if (reply.IsEmpty()) return keepReading();
      const CStrBuf* user = &sender_->authUser;
      const CStrBuf* pass = &sender_->authPass;
      int type = sender_->authType;
      // Credentials must match the server actually connected to: the smart host's pair, the mail
      // server's, which is the default above, or that of the group's sender route. If a target is
      // both, the mail server wins, as in SelectGroup.
      if (targetIsSmartHost != 0 && targetIsMailServer == 0) {
        user = &sender_->smartAuthUser;
        pass = &sender_->smartAuthPass;
        type = sender_->smartAuthType;
      } else if (targetIsMailServer == 0) {
        if (currentGroup_ == nullptr || currentGroup_->authType == kSmtpAuthNone) return kSmtpSendMailFrom;
        user = &currentGroup_->user;
        pass = &currentGroup_->password;
        type = currentGroup_->authType;
      }
      if (type != kSmtpAuthLogin) return kSmtpSendMailFrom;
      if (ReplyIs(reply, 1, "3")) {
        LogProtocol(true, reply.c_str());
        // The prompt's text is not decoded; the order of the states decides whether user or
        // password is sent. A user "bob" goes out as "Ym9i" and CR LF, and the protocol log shows
        // only the mask, for the user name too.
        const CStrBuf* secret = id == kSmtpWaitAuthUser ? user : pass;
        CStrBuf command;
        command.Format("%s\r\n", Base64Of(std::string(secret->c_str(), size_t(secret->length))).c_str());
        SendLine(command, kMaskedSecret);
        return id == kSmtpWaitAuthUser ? kSmtpWaitAuthPass : kSmtpWaitAuthOk;
      }
      if (ReplyIs(reply, 1, "5")) {
        LogProtocol(true, reply.c_str());
        // A refusal at the first prompt means that the server does not take LOGIN at all, which is
        // a configuration error and logged as such. At the second prompt it is the server's answer
        // to the user name.
        if (id == kSmtpWaitAuthUser) {
          const std::string trimmed = Trimmed(reply);
          CLogFile* log = sender_->GetLog();
          if (log != nullptr && log->level > kLogFull && log->Passes(kLogError, kLogGeneral))
            log->LogF(kLogError, kLogGeneral,
                      "The server %s:%ld does not support the authentication type LOGIN configured (%s)",
                      host, port, trimmed.c_str());
          else
            LogLine(kLogError, kLogGeneral,
                    "The server %s:%ld does not support the authentication type LOGIN configured", host,
                    port);
        } else if (LogPasses(kLogMessage, kLogVerbose)) {
          LogLine(kLogWarning, kLogVerbose,
                  "Error response '%s' received awaiting AUTH Password: command from server %s:%ld",
                  reply.c_str(), host, port);
        }
        return FailGroup(kSmtpProcessRecipients, reply.c_str(), false, true);
      }
      return keepReading();
    }

    case kSmtpWaitAuthOk:
      // The verdict for both methods arrives here, after the single PLAIN command or after the
      // LOGIN password.
      if (ReplyIs(reply, 1, "2")) {
        LogProtocol(true, reply.c_str());
        LogLine(kLogMessage, kLogDebug, "Authentication accepted for AUTH command");
        return kSmtpSendMailFrom;
      }
      if (ReplyIs(reply, 1, "5")) {
        LogProtocol(true, reply.c_str());
        const std::string trimmed = Trimmed(reply);
        if (LogPasses(kLogMessage, kLogVerbose))
          LogLine(kLogWarning, kLogVerbose, "Error response '%s' received to AUTH command from server %s:%ld",
                  trimmed.c_str(), host, port);
        return FailGroup(kSmtpProcessRecipients, reply.c_str(), false, true);
      }
      return keepReading();

    case kSmtpSendMailFrom: {
      if (message_ == nullptr) return FailGroup(kSmtpProcessRecipients, "Invalid Email", false, false);
      CEmailAddress* envelopeSender = message_->Email().GetSenderAddress();
      const char* senderText = envelopeSender != nullptr ? envelopeSender->GetAddress() : nullptr;
      if (!IsSendableEnvelopeAddress(senderText)) {
        // An address that would break the command line is never sent.
        if (currentGroup_ != nullptr) {
          // These recipients get a permanent failure first, because a retry would meet the same
          // sender address. FailGroup then finds their results in place and adds no temporary
          // ones.
          for (int i = 0; i < currentGroup_->recipients.count; ++i) {
            const char* recipient = currentGroup_->recipients.GetAt(i);
            if (!message_->HasResult(recipient)) FailRecipient(recipient, "Invalid sender address");
          }
        }
        return FailGroup(kSmtpProcessRecipients, "Invalid sender address", false, false);
      }
      // A new transaction starts without accepted recipients. An entry left from an earlier one
      // would be marked as delivered when this text is accepted.
      acceptedRecipients_.FreeItems();
      BuildMailFrom();
      CStrBuf command(sendBuffer->c_str());
      SendLine(command);
      return kSmtpWaitMailFromResp;
    }

    case kSmtpWaitMailFromResp:
      if (ReplyIs(reply, 1, "2")) {
        LogProtocol(true, reply.c_str());
        return kSmtpSendRcptTo;
      }
      if (ReplyIs(reply, 1, "5")) {
        LogProtocol(true, reply.c_str());
        CEmailAddress* envelopeSender = message_ != nullptr ? message_->Email().GetSenderAddress() : nullptr;
        const char* senderText = envelopeSender != nullptr ? envelopeSender->GetAddress() : nullptr;
        const bool hasSender = senderText != nullptr && *senderText != '\0';
        // Applies only to the configured mail server, if its greeting and its reply both fit. The
        // comparison covers exactly the 38 characters of the expected text, so the length is
        // checked first. The case changes only the log line; the group fails the same way below.
        if (targetIsMailServer != 0 && greeting_.Find("Microsoft ESMTP") != nullptr && reply.length >= 38 &&
            std::strncmp(reply.data, "530 5.7.1 Client was not authenticated", 38) == 0) {
          if (hasSender)
            LogLine(
                kLogWarning, kLogCritical,
                "Error response received to MAIL FROM:<%s> from server %s:%ld. Check this product is "
                "installed on "
                "an edge or Internet mail enabled Exchange server, or that Microsoft Exchange 2007 Default "
                "Receive connector has anonymous permissions set",
                senderText, host, port);
          else
            LogLine(
                kLogWarning, kLogCritical,
                "Error response received to MAIL FROM:<> from server %s:%ld. Check this product is installed "
                "on "
                "an edge or Internet mail enabled Exchange server, or that Microsoft Exchange 2007 Default "
                "Receive connector has anonymous permissions set",
                host, port);
        } else if (LogLevel() > kLogFull) {
          if (hasSender)
            LogLine(kLogWarning, kLogDebug, "Error response received to MAIL FROM:<%s> from server %s:%ld",
                    senderText, host, port);
          else
            LogLine(kLogWarning, kLogDebug, "Error response received to MAIL FROM:<> from server %s:%ld",
                    host, port);
        }
        return FailGroup(kSmtpProcessRecipients, reply.c_str(), false, true);
      }
      return keepReading();

    case kSmtpSendRcptTo:
      if (message_ != nullptr && currentGroup_ != nullptr && currentGroup_->recipients.count > 0) {
        // One recipient is sent per visit, and the reply state comes back here while others are
        // open. A result of 0 means that all were sent, so the text can follow.
        if (BuildRcptTo() != 0) {
          CStrBuf command(sendBuffer->c_str());
          SendLine(command);
          return kSmtpWaitRcptToResp;
        }
        reply.Empty();
        SetSending(0);
        SetReceiving(0);
        return kSmtpDataReq;
      }
      reply.Empty();
      SetSending(0);
      SetReceiving(0);
      // Goes through RSET because MAIL FROM was already accepted and the server's transaction is
      // still open.
      return FailGroup(kSmtpRset, "No valid recipients on the email", false, false);

    case kSmtpWaitRcptToResp: {
      if (currentGroup_ == nullptr || message_ == nullptr)
        return FailGroup(kSmtpRset, "Invalid Email", false, false);
      // The reply carries no address, so the recipient is the one BuildRcptTo stored last. The
      // pointer holds until the next RCPT TO is built.
      const char* recipient = lastRecipient_.c_str();
      // Looks at the whole group and not just at this reply: with one recipient accepted earlier
      // the answer is false. It is asked after the last recipient has been answered, when DATA may
      // have nobody left to go to.
      auto allFailed = [&]() {
        for (int i = 0; i < currentGroup_->recipients.count; ++i)
          if (!message_->HasFailed(currentGroup_->recipients.GetAt(i))) return false;
        return true;
      };
      const char* uid = message_->Email().GetUidText() != nullptr ? message_->Email().GetUidText() : "";
      if (ReplyIs(reply, 1, "2")) {
        LogProtocol(true, reply.c_str());
        // Acceptance here is only provisional. The recipient gets its delivered result when the
        // server has confirmed the text, so a connection lost in between leaves it open for a
        // retry.
        acceptedRecipients_.AddCopy(recipient);
        reply.Empty();
        return currentGroup_->HasOpenRecipients() ? kSmtpSendRcptTo : kSmtpDataReq;
      }
      if (ReplyIs(reply, 1, "5")) {
        LogProtocol(true, reply.c_str());
        const std::string trimmed = Trimmed(reply);
        // Only this recipient is refused, and the transaction goes on. With three recipients and
        // the second refused, the third is still sent, and DATA then follows for the first and the
        // third.
        FailRecipient(recipient, trimmed.c_str());
        CLogFile* log = sender_->GetLog();
        if (log != nullptr && log->level > kLogFull && log->Passes(kLogMessage, kLogDebug)) {
          const std::string cut = Trimmed(reply, SmtpSessionLimits::kReplyTextBytes);
          log->LogF(
              kLogMessage, kLogDebug,
              "The email %s could not be sent to the destination address %s using the configured SMTP relay "
              "host(s): %s",
              uid, recipient, cut.c_str());
        }
        reply.Empty();
        if (currentGroup_->HasOpenRecipients()) return kSmtpSendRcptTo;
        if (allFailed()) return FailGroup(kSmtpRset, "No valid recipients on server", false, false);
        return kSmtpDataReq;
      }
      if (ReplyIs(reply, 1, "4")) {
        LogProtocol(true, reply.c_str());
        const std::string cut = Trimmed(reply, SmtpSessionLimits::kReplyTextBytes);
        CStringList one;
        one.AddCopy(recipient);
        // A temporary refusal moves just this recipient on, through a list of one. Noting it in
        // movedRecipients_ keeps FailGroup from also giving it a failed result, which as its first
        // result would outweigh a later delivery.
        const int movedOn = RetryAtNextMx(*currentGroup_, one, cut.c_str());
        if (movedOn != 0) movedRecipients_.AddCopy(recipient);
        CLogFile* log = sender_->GetLog();
        if (log != nullptr && log->level > kLogFull && log->Passes(kLogMessage, kLogDebug))
          log->LogF(kLogMessage, kLogDebug,
                    movedOn != 0
                        ? "The email %s could not be sent to the destination address %s, trying further MX "
                          "host(s): %s"
                        : "The email %s could not be sent to the destination address %s, no more MX hosts "
                          "to try: %s",
                    uid, recipient, cut.c_str());
        reply.Empty();
        if (currentGroup_->HasOpenRecipients()) return kSmtpSendRcptTo;
        if (allFailed()) return FailGroup(kSmtpRset, "No valid recipients on server", false, false);
        // The accepted recipients get no DATA here; the transaction is
        // still open, so a later MAIL FROM on this connection needs RSET.
        return kSmtpRset;
      }
      return keepReading();
    }

    case kSmtpDataReq: {
      // One message may be sent to several groups, so its text must be generated again from the
      // start and the writer must forget the line state of the previous run.
      if (message_ != nullptr) message_->Email().RewindGenerator();
      dataWriter_.Reset();
      CStrBuf command("DATA\r\n");
      SendLine(command);
      return kSmtpWaitDataReq;
    }

    case kSmtpWaitDataReq:
      if (ReplyIs(reply, 1, "3")) {
        LogProtocol(true, reply.c_str());
        // Counts the bytes of this one DATA phase, for the log marker at its end.
        dataByteCount_ = 0;
        return kSmtpData;
      }
      if (ReplyIs(reply, 1, "5")) {
        LogProtocol(true, reply.c_str());
        if (LogPasses(kLogMessage, kLogVerbose)) {
          std::string cut(reply.c_str(), size_t(std::min(reply.length, 512)));
          LogLine(kLogWarning, kLogVerbose,
                  "Error response %s... received for DATA command from server %s:%ld", cut.c_str(), host,
                  port);
        }
        return FailGroup(kSmtpRset, "Error response received for DATA command", false, false);
      }
      return keepReading();

    case kSmtpData: {
      if (message_ == nullptr) return FailGroup(kSmtpRset, "Invalid Email", false, false);
      // Each visit sends one piece: 1 means that text was prepared and more may follow, 0 that the
      // end was written, and a negative value that reading failed. Large messages thus go out
      // without being held in memory as a whole by the session.
      const int rc = BuildData();
      if (rc < 0) {
        // The text could not be read whole: no end line may follow, or a
        // cut message would be delivered as complete.
        SetSending(0);
        Close();
        // OnConnectResult sets the state that follows, which is why GetState is returned and not a
        // fixed state.
        sender_->OnConnectResult(this, kSocketFailed, "message text could not be read");
        return GetState();
      }
      dataByteCount_ += sendBuffer->length;
      // Both counters take the bytes as prepared for sending, the end line included. The one in
      // the message is not reset per DATA, so it adds up over all groups the message is sent to.
      message_->sentDataBytes += sendBuffer->length;
      if (rc > 0) {
        SetReceiving(0);
        SetSending(1);
        deadlineStart_ = now;  // progress of our own
        return kSmtpData;
      }
      // The server takes the message over with the end line: the move
      // that brought it here is made durable first.
      sender_->BeforeEndOfData(message_.get());
      CStrBuf marker;
      // The protocol log gets a line with the size in place of the message text.
      marker.Format("[MIME DATA %ldbytes]", dataByteCount_);
      LogProtocol(false, marker.c_str());
      // Emptied before the end line leaves, so that what is read next is the answer to the text.
      receiveBuffer->Empty();
      SetSending(1);
      return kSmtpWaitDataResp;
    }

    case kSmtpWaitDataResp:
      if (ReplyIs(reply, 1, "2")) {
        LogProtocol(true, reply.c_str());
        if (sender_->protocolLog != nullptr) sender_->protocolLog->Flush(1);
        if (sender_->keepSent != 0 && sender_->sentStore != nullptr && message_ != nullptr) {
          std::string line(reply.c_str(), std::strcspn(reply.c_str(), "\r\n"));
          // Keeps the server's own identification of the message. From "250 Ok: queued as 4F1A"
          // the part after the first colon remains, "queued as 4F1A"; "250 Accepted" has no colon,
          // so the code and its blank are skipped and "Accepted" remains. The min guards against
          // lines shorter than 4 bytes.
          const size_t colon = line.find(':');
          size_t start = colon != std::string::npos ? colon + 1 : std::min<size_t>(4, line.size());
          while (start < line.size() && std::strchr(kBlanks, line[start]) != nullptr) ++start;
          message_->Email().SetMeta("remoteuid", line.substr(start).c_str());
        }
        if (message_ != nullptr && currentGroup_ != nullptr) {
          // Only recipients the server accepted are delivered; one that
          // went on to another MX host is still on its way.
          for (int i = 0; i < acceptedRecipients_.count; ++i) {
            const char* recipient = acceptedRecipients_.GetAt(i);
            // A recipient that already has a result keeps it, because the first one counts, and is
            // not logged a second time.
            if (message_->HasResult(recipient)) continue;
            message_->AddResult(recipient, nullptr, kSmtpDelivered);
            const char* uid = message_->Email().GetUidText();
            LogLine(kLogMessage, kLogGeneral, "Email <%s>: recipient <%s> accepted by %s:%ld: %s",
                    uid != nullptr ? uid : "", LogSafeText(recipient).c_str(),
                    LogSafeText(targetHost.c_str()).c_str(), long(targetPort),
                    LogSafeText(Trimmed(reply, SmtpSessionLimits::kReplyTextBytes).c_str()).c_str());
          }
          message_->Email().RewindGenerator();
        }
        acceptedRecipients_.FreeItems();
        // The connection stays open, and SelectGroup uses it again if the next group has the same
        // target.
        return kSmtpProcessRecipients;
      }
      if (ReplyIs(reply, 1, "5")) {
        LogProtocol(true, reply.c_str());
        if (sender_->protocolLog != nullptr) sender_->protocolLog->Flush(1);
        if (message_ != nullptr && !lastRecipient_.IsEmpty() && !message_->HasResult(lastRecipient_.c_str()))
          FailRecipient(lastRecipient_.c_str(), Trimmed(reply).c_str());
        return FailGroup(kSmtpRset, reply.c_str(), false, true);
      }
      if (ReplyIs(reply, 1, "4")) {
        LogProtocol(true, reply.c_str());
        if (sender_->protocolLog != nullptr) sender_->protocolLog->Flush(1);
        // The recipients without a result get kSmtpFailed, which leaves them open for a retry.
        // RSET follows so that the connection can serve another group.
        return FailGroup(kSmtpRset, reply.c_str(), false, true);
      }
      return keepReading();

    case kSmtpRset: {
      CStrBuf command("RSET\r\n");
      SendLine(command);
      return kSmtpWaitRset;
    }

    case kSmtpWaitRset:
      if (ReplyIs(reply, 1, "2")) {
        LogProtocol(true, reply.c_str());
        // The server's transaction is cleared, so the next group may begin with MAIL FROM on this
        // connection.
        return kSmtpProcessRecipients;
      }
      if (ReplyIs(reply, 1, "5")) {
        LogProtocol(true, reply.c_str());
        if (LogPasses(kLogMessage, kLogVerbose))
          LogLine(kLogWarning, kLogVerbose, "Error response received to RSET command from server %s:%ld",
                  host, port);
        // A server that refuses RSET may still hold the old sender and recipients, so the
        // connection is not used again.
        return kSmtpQuit;
      }
      return keepReading();

    case kSmtpQuit: {
      CStrBuf command("QUIT\r\n");
      SendLine(command);
      return kSmtpWaitQuit;
    }

    case kSmtpWaitQuit:
      if (ReplyIs(reply, 1, "2")) {
        LogProtocol(true, reply.c_str());
      } else if (ReplyIs(reply, 1, "5")) {
        LogProtocol(true, reply.c_str());
        if (LogPasses(kLogMessage, kLogVerbose))
          LogLine(kLogWarning, kLogVerbose, "Error response received to QUIT command from server %s:%ld",
                  host, port);
      }
      // Reached with a good reply, a refusal or neither, since the answer to QUIT changes nothing
      // about the message. PROCESSRECIPIENTS then continues with the groups left or finishes.
      Close();
      return kSmtpProcessRecipients;

    // CONNECT and FINISHED have no case here and keep their state.
    default:
      return id;
  }
}

// Chooses what the session does next: nextState to go on with the current group, the state from
// SelectGroup for a new one, WAITMX while lookups are pending, or FINISHED when no group is left
// to try.
int CSmtpSession::ProcessRecipients(int nextState) {
  if (message_ == nullptr) return kSmtpFinished;
  CEmailMessage& email = message_->Email();
  if (email.GetRecipientCount() == 0) {
    // Filed here, once: the release leaves OnFinished nothing to file.
    sender_->DeliveryFailed(message_.get(), nullptr);
    ReleaseMessage();
    return kSmtpFinished;
  }
  // This is also the way back after a change of server: SelectGroup has made the new group current
  // and returned QUIT, and once the old connection is closed its recipients are still open, so
  // nextState, CONNECT, is returned.
  if (currentGroup_ != nullptr && currentGroup_->HasOpenRecipients()) return nextState;
  BuildDeliveryGroups();
  // The message is done only if every recipient has a result and none has failed. One without a
  // result or with a failure leaves the flag unset, and OnFinished then decides between retry and
  // failure.
  auto finish = [&]() {
    bool all = true;
    for (int i = 0; i < email.GetRecipientCount() && all; ++i) {
      const char* recipient = email.GetRecipientAt(i);
      all = message_->HasResult(recipient) && !message_->HasFailed(recipient);
    }
    if (all) message_->SetDone(true);
    return kSmtpFinished;
  };
  if (groups_ == nullptr || groups_->count == 0) return finish();
  const char* uid = email.GetUidText() != nullptr ? email.GetUidText() : "";
  bool waiting = false;
  // Runs backwards because a failed group is removed inside the loop, which leaves the lower
  // indexes still to be visited unchanged.
  for (int i = groups_->count - 1; i >= 0; --i) {
    CDeliveryGroup* group = groups_->GetAt(i);
    // Only MX groups need a lookup; the others already have a host. The first group that is ready
    // is taken, so a pending lookup for one domain does not hold up the rest.
    if (!group->IsMx()) return SelectGroup(i);
    CStrBuf error;
    const int rc = LookupMx(*group, error);
    if (rc == 0) return SelectGroup(i);
    if (rc == 1) {
      waiting = true;
      continue;
    }
    // The array gives up the pointer, so the group must be owned here or it would leak. It is
    // deleted at the end of this pass, after its recipients were copied to a further group or
    // given a result.
    std::unique_ptr<CDeliveryGroup> failed(groups_->RemoveAt(i));
    const int movedOn = RetryAtNextMx(*failed, failed->recipients, error.c_str());
    CStrBuf line;
    line.Format("Email delivery failure <%s>: ", uid);
    const bool detailed = LogLevel() > kLogFull;
    if (movedOn == 0 && detailed) {
      for (int r = 0; r < failed->recipients.count; ++r) {
        line.Append(failed->recipients.GetAt(r));
        line.Append(",");
      }
    }
    line.Append(" Server ");
    line.Append(failed->host.c_str());
    if (detailed && !failed->address.IsEmpty() && strcmp(failed->address.c_str(), failed->host.c_str()) != 0)
      line.AppendFormat(" (%s)", failed->address.c_str());
    line.AppendFormat(" error '%s'", error.c_str());
    LogLine(kLogWarning, detailed ? kLogDebug : kLogVerbose, "%s", line.c_str());
    receiveBuffer->Empty();
    SetSending(0);
    SetReceiving(0);
    Close();
  }
  // Finishing now would file the message while some domains are still being looked up.
  if (waiting) return kSmtpWaitMx;
  return finish();
}

void CSmtpSession::BuildDeliveryGroups() {
  // groups_ doubles as the mark that the sorting was done, so it happens once per message. An
  // empty array is not null: it means that all groups were taken.
  if (groups_ != nullptr || message_ == nullptr) return;
  groups_ = std::make_unique<CPtrArray<CDeliveryGroup>>();
  CEmailMessage& email = message_->Email();
  const char* uid = email.GetUidText() != nullptr ? email.GetUidText() : "";
  CEmailAddress* envelopeSender = email.GetSenderAddress();
  const char* senderText = envelopeSender != nullptr ? envelopeSender->GetAddress() : nullptr;
  auto appendGroup = [&](std::unique_ptr<CDeliveryGroup> group) {
    // The array holds plain pointers, so ownership is released only once the insert succeeded.
    // Otherwise the group is freed here and null returned, and its recipients stay without a
    // result.
    if (groups_->InsertAt(-1, group.get()) >= 0) return group.release();
    return static_cast<CDeliveryGroup*>(nullptr);
  };
  // Recipients that cannot go into a command line get their result now.
  std::vector<const char*> open;
  for (int i = 0; i < email.GetRecipientCount(); ++i) {
    const char* recipient = email.GetRecipientAt(i);
    // Recipients with a result are finished for this message and are not sent to again.
    if (recipient == nullptr || message_->HasResult(recipient)) continue;
    if (!IsSendableEnvelopeAddress(recipient)) {
      FailRecipient(recipient, "Invalid recipient address");
      continue;
    }
    open.push_back(recipient);
  }
  CSenderRoute* route =
      senderText != nullptr && *senderText != '\0' ? sender_->FindSenderRoute(senderText) : nullptr;
  // A sender route outranks every other rule, the forced server included: all open recipients go
  // into one group, whatever their domains, with the route's own credentials. An empty sender has
  // no route.
  if (route != nullptr) {
    auto group = std::make_unique<CDeliveryGroup>();
    group->kind.Format("%s sender route", route->Address() != nullptr ? route->Address() : "");
    group->host.Set(route->host.c_str());
    group->port = route->port;
    group->authType = route->authType;
    group->user.Set(route->user.c_str());
    group->password.Set(route->password.c_str());
    for (const char* recipient : open) group->recipients.AddCopy(recipient);
    appendGroup(std::move(group));
    return;
  }
  // For each recipient the first match decides: domain route, local domain to the mail server,
  // smart host, else MX. A forced server then replaces that choice, and a recipient route replaces
  // both. Without a domain only these last two can supply a host.
  for (const char* recipient : open) {
    int port = 25;
    int tls = 0;
    CStrBuf host;
    CStrBuf kind;
    const char* error = "Unknown";
    bool single = false;
    CEmailAddress address(recipient, nullptr);
    const char* domain = address.HasDomain() ? address.GetDomain() : nullptr;
    if (domain != nullptr && *domain != '\0') {
      // Domains on this list get a group per recipient, since the searches for an existing group
      // below are skipped.
      single = sender_->IsSingleRecipientDomain(domain);
      const char* domainRoute = sender_->FindDomainRoute(domain);
      if (domainRoute != nullptr) {
        std::string text(domainRoute);
        // The text "relay:2525" gives host "relay" and port 2525. With "relay", "relay:" or
        // "relay:0" the port is 25, because atoi yields 0 where there is no number.
        const size_t colon = text.find(':');
        host.Set(text.substr(0, colon).c_str());
        if (colon != std::string::npos) port = std::atoi(text.c_str() + colon + 1);
        if (port == 0) port = 25;
        if (!host.IsEmpty())
          kind.Set("domainroute");
        else
          error = "Domain route matched but no server specified";
      } else if (sender_->localDomains != nullptr && sender_->localDomains->IsLocal(domain)) {
        host.Set(sender_->mailServerHost.c_str());
        port = sender_->mailServerPort;
        if (!host.IsEmpty())
          kind.Set("mailserver");
        else
          error = "Email for mailserver, but no mailserver specified";
      } else if (!sender_->smartHost.IsEmpty()) {
        host.Set(sender_->smartHost.c_str());
        port = sender_->smartPort;
        tls = sender_->smartTls;
        kind.Set("smarthost");
      } else {
        kind.Set("mx");
      }
    }
    // Both calls change host, port and TLS only when they return true, so the earlier choice
    // stands otherwise. Their order matters: the later one wins.
    if (GetForcedServer(host, &port, &tls)) kind.Set("forced");
    if (GetRecipientRoute(message_.get(), recipient, host, &port, &tls)) kind.Set("recipient route");
    if (!host.IsEmpty()) {
      CDeliveryGroup* target = nullptr;
      // Recipients with the same host, port and TLS setting share one transaction, even if their
      // domains differ. The group then keeps the kind and domain of its first recipient. Hosts are
      // compared with case, so two spellings make two groups.
      for (int g = 0; !single && g < groups_->count && target == nullptr; ++g) {
        CDeliveryGroup* group = groups_->GetAt(g);
        if (strcmp(group->host.c_str(), host.c_str()) == 0 && group->port == port && group->tls == tls)
          target = group;
      }
      if (target == nullptr) {
        auto group = std::make_unique<CDeliveryGroup>();
        group->kind.Set(kind.c_str());
        group->host.Set(host.c_str());
        group->port = port;
        group->tls = tls;
        group->domain.Set(domain != nullptr ? domain : "");
        target = appendGroup(std::move(group));
      }
      if (target != nullptr) target->recipients.AddCopy(recipient);
      continue;
    }
    // The kind is "mx" only where the recipient has a non-empty domain, so domain is not null
    // here.
    if (strcmp(kind.c_str(), "mx") == 0) {
      CDeliveryGroup* target = nullptr;
      for (int g = 0; !single && g < groups_->count && target == nullptr; ++g) {
        CDeliveryGroup* group = groups_->GetAt(g);
        if (group->IsMx() && strcmp(group->domain.c_str(), domain) == 0) target = group;
      }
      if (target == nullptr) {
        auto group = std::make_unique<CDeliveryGroup>();
        group->kind.Set("mx");
        group->domain.Set(domain);
        // The value -1 stands for a number of MX hosts not yet known; LookupMx replaces it with
        // the first answer.
        group->mxCount = -1;
        target = appendGroup(std::move(group));
      }
      if (target != nullptr) target->recipients.AddCopy(recipient);
      continue;
    }
    LogLine(kLogWarning, kLogVerbose,
            "Could not deliver <%s> to recipient <%s> (%s), please check your configuration", uid, recipient,
            error);
    // Recorded as a temporary failure, so a retry may still deliver after the configuration has
    // been completed.
    message_->AddResult(recipient, error, kSmtpFailed);
  }
}

// Resolves a group in steps without blocking: 0 means that the address is set, 1 that it must be
// called again, and 2 that it failed with the reason in error. The first successful answer fills
// in the MX host and returns 1, and a later call with the host present looks up its address.
int CSmtpSession::LookupMx(CDeliveryGroup& group, CStrBuf& error) {
  if (!group.address.IsEmpty()) return 0;
  // An MX target comes from a recipient's domain, so its address may not
  // point at this host or at addresses no mail server can have.
  auto acceptAddress = [&](const char* text) {
    uint32_t value = 0;
    if (ParseIpv4(text, &value)) {
      if ((value >> 24) == 127) {
        error.Format("MX Lookup failed: A record for host %s points to localhost", group.host.c_str());
        return false;
      }
      if (IsReservedTarget(value)) {
        error.Format("MX Lookup failed: A record for host %s points to a reserved address",
                     group.host.c_str());
        return false;
      }
    }
    group.address.Set(text);
    return true;
  };
  if (!group.host.IsEmpty()) {
    CStrBuf text;
    const int rc = DnsLookupA(group.host.c_str(), text);
    // The lookup does not wait for the answer; the same question is asked again from WAITMX.
    if (rc == kDnsWaiting) return 1;
    if (rc == kDnsEmptyResponse || (rc == 0 && text.IsEmpty())) {
      error.Format("MX Lookup failed: no A record for host %s", group.host.c_str());
      return 2;
    }
    if (rc != 0) {
      error.Format("MX Lookup failed: error looking up IP for host %s", group.host.c_str());
      return 2;
    }
    if (std::strncmp(text.c_str(), "127.", 4) == 0) {
      error.Format("MX Lookup failed: A record for host %s points to localhost", group.host.c_str());
      return 2;
    }
    std::vector<std::string> addresses;
    std::string item;
    // Splits at commas and blanks. The terminating zero also ends an item, so the last address is
    // stored before the loop stops, and the empty item between a comma and a following blank is
    // skipped.
    for (const char* p = text.c_str();; ++p) {
      if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
        if (!item.empty()) addresses.push_back(item);
        item.clear();
        if (*p == '\0') break;
      } else {
        item.push_back(*p);
      }
    }
    if (addresses.empty()) {
      error.Format("MX Lookup failed: no A record for host %s", group.host.c_str());
      return 2;
    }
    // A random pick spreads the load over the host's addresses. The remainder stays below the
    // count, which is not 0 here, and the chosen address still has to pass acceptAddress.
    const std::string& chosen = addresses[RandomNumber() % addresses.size()];
    return acceptAddress(chosen.c_str()) ? 0 : 2;
  }
  if (group.domain.IsEmpty()) {
    error.Set("MX Lookup failed bad or missing domain");
    return 2;
  }
  CStringList* list = nullptr;
  const int rc = DnsLookupMx(group.domain.c_str(), &list);
  // Takes the list over before the first return, so it is freed on every way out.
  std::unique_ptr<CStringList> hosts(list);
  if (rc == kDnsWaiting) return 1;
  if (rc != 0) {
    LogLine(kLogWarning, kLogFull,
            "MX Lookup failed for domain %s (%s), so attempting to send to domain as host, as per RFC974",
            group.domain.c_str(), DnsStatusText(rc));
    // The domain itself becomes the host, and the next call looks up its address. mxCount stays -1
    // here, so RetryAtNextMx sees no further host if this one fails.
    group.host.Set(group.domain.c_str());
    return 1;
  }
  if (hosts == nullptr || hosts->count == 0) {
    error.Format("MX Lookup failed: error looking up mx hosts for domain %s", group.domain.c_str());
    return 2;
  }
  // Set only once. A group made by RetryAtNextMx arrives with its reduced count, and taking the
  // full number again would let the attempts go on without end.
  if (group.mxCount == -1) group.mxCount = hosts->count;
  const char* first = hosts->GetAt(0);
  CStrBuf firstText(first != nullptr ? first : "");
  // The first entry is the one to try; a host that failed before has been reported through
  // DnsDemoteMxHost.
  group.host.Set(firstText.c_str());
  // An entry that is already an address needs no lookup of its own, but must pass the same range
  // checks.
  if (IsDottedIpAddress(firstText)) return acceptAddress(firstText.c_str()) ? 0 : 2;
  return 1;
}

int CSmtpSession::SelectGroup(int index) {
  // Ownership moves from the waiting groups to currentGroup_. The two recipient lists describe a
  // single group and start empty with it.
  currentGroup_.reset(groups_->RemoveAt(index));
  movedRecipients_.FreeItems();
  acceptedRecipients_.FreeItems();
  CDeliveryGroup& group = *currentGroup_;
  LogSending(group);
  // Host, port and TLS are copies, so AdjustTarget can redirect this connection without changing
  // the group.
  CStrBuf host(group.IsMx() ? group.address.c_str() : group.host.c_str());
  int port = group.port;
  int tls = group.tls;
  AdjustTarget(host, &port, &tls);
  void* selector = nullptr;
  if (tls != 0)
    selector = reinterpret_cast<void*>(sender_->smartSslAllowUntrusted != 0 && group.tls != 0 &&
                                               strcmp(group.kind.c_str(), "smarthost") == 0
                                           ? kTlsSelectorUnverified
                                           : kTlsSelectorVerify);
  SetTarget(host.c_str(), port, selector);
  // Set from the final target, after AdjustTarget, because they select the credentials and the
  // greeting. Both are cleared first, or the previous group's destination would decide. If mail
  // server and smart host are the same, the target counts as the mail server.
  targetIsMailServer = 0;
  targetIsSmartHost = 0;
  if (strcmp(targetHost.c_str(), sender_->mailServerHost.c_str()) == 0 &&
      targetPort == sender_->mailServerPort)
    targetIsMailServer = 1;
  else if (strcmp(targetHost.c_str(), sender_->smartHost.c_str()) == 0 && targetPort == sender_->smartPort)
    targetIsSmartHost = 1;
  // An open connection to the same target skips greeting and authentication and starts a new
  // transaction. For another target the old server gets its QUIT first, and CONNECT follows
  // through ProcessRecipients.
  if (connected != 0) return targetChanged != 0 ? kSmtpQuit : kSmtpSendMailFrom;
  return kSmtpConnect;
}

void CSmtpSession::LogSending(const CDeliveryGroup& group) {
  if (message_ == nullptr || !LogPasses(kLogMessage, kLogFull)) return;
  CEmailMessage& email = message_->Email();
  const char* uid = email.GetUidText() != nullptr ? email.GetUidText() : "";
  // Subject and the full MX route appear only above kLogFull; below that the line names the uid
  // and the server.
  const bool detailed = LogLevel() > kLogFull;
  CStrBuf line;
  if (detailed) {
    const char* subject = email.GetSubject();
    line.Format("Sending email '%s' <%s> to ", subject != nullptr ? subject : "", uid);
  } else {
    line.Format("Sending email <%s> to ", uid);
  }
  if (!group.kind.IsEmpty()) line.AppendFormat("(%s) ", group.kind.c_str());
  if (group.IsMx() && detailed)
    line.AppendFormat("%s->%s->%s:%ld for ", group.domain.c_str(), group.host.c_str(), group.address.c_str(),
                      long(group.port));
  else
    line.AppendFormat("%s:%ld for ", group.host.c_str(), long(group.port));
  line.Append("recipient(s): ");
  CStrBuf joined;
  group.recipients.Join(joined, ",", false, false);
  line.Append(joined);
  LogLine(kLogMessage, kLogFull, "%s", line.c_str());
}

// Returns 1 if the recipients went into a new group and 0 if they got a communication failure as
// their result. The group passed in is not changed, so the caller still has to drop it or go on
// with it.
int CSmtpSession::RetryAtNextMx(CDeliveryGroup& group, const CStringList& recipients, const char* reason) {
  if (recipients.count == 0 || message_ == nullptr) return 0;
  // The host is demoted even when no further attempt follows in this run, so that later lookups of
  // the domain can prefer another one.
  if (group.IsMx() && !group.domain.IsEmpty())
    DnsDemoteMxHost(group.domain.c_str(), !group.host.IsEmpty() ? group.host.c_str() : group.address.c_str());
  // With three MX hosts the counts are 3, 2 and 1: the first two failures each create another
  // group, and the third ends here. A count of -1, from a lookup that gave no hosts, ends here at
  // once.
  if (!group.IsMx() || group.mxCount < 2) {
    for (int i = 0; i < recipients.count; ++i)
      message_->AddResult(recipients.GetAt(i), reason, kSmtpCommFailure);
    return 0;
  }
  auto next = std::make_unique<CDeliveryGroup>();
  next->kind.Set("mx");
  next->domain.Set(group.domain.c_str());
  next->port = group.port;
  // Host and address are left empty on purpose, so that LookupMx asks for the domain's hosts again
  // and gets the changed order.
  next->mxCount = group.mxCount - 1;
  for (int i = 0; i < recipients.count; ++i) next->recipients.AddCopy(recipients.GetAt(i));
  if (groups_ == nullptr) groups_ = std::make_unique<CPtrArray<CDeliveryGroup>>();
  if (groups_->InsertAt(-1, next.get()) >= 0) next.release();
  return 1;
}

// Ends the current group, gives its unfinished recipients a result or another MX host, and returns
// nextState unchanged. With toNextMx the recipients move on where possible, otherwise they fail
// temporarily with the reason. nextServer affects only the wording of the log line.
int CSmtpSession::FailGroup(int nextState, const char* reason, bool toNextMx, bool nextServer) {
  const int state = GetState();
  const char* uid =
      message_ != nullptr && message_->Email().GetUidText() != nullptr ? message_->Email().GetUidText() : "";
  if (message_ != nullptr && currentGroup_ != nullptr && currentGroup_->recipients.count > 0 &&
      !IsAbandonState(state)) {
    CStringList retry;
    // Recipients that already have a result keep it. This lets callers record a permanent failure
    // first and then end the group here.
    for (int i = 0; i < currentGroup_->recipients.count; ++i) {
      const char* recipient = currentGroup_->recipients.GetAt(i);
      // one that already went on to a further MX host is on its way there
      if (message_->HasResult(recipient) || movedRecipients_.Contains(recipient)) continue;
      if (toNextMx)
        retry.AddCopy(recipient);
      else
        message_->AddResult(recipient, reason, kSmtpFailed);
    }
    if (retry.count > 0) RetryAtNextMx(*currentGroup_, retry, reason);
  }
  CLogFile* log = sender_ != nullptr ? sender_->GetLog() : nullptr;
  if (log != nullptr) {
    // The detail depends on the level: above kLogFull the results collected so far are listed,
    // above kLogGeneral the reason is given, and otherwise a line is written only if the server
    // itself answered with an error.
    if (log->level > kLogFull && log->Passes(kLogWarning, kLogDebug)) {
      CStrBuf line;
      line.Format("Email delivery failure <%s>: ", uid);
      if (!IsAbandonState(state) && message_ != nullptr) {
        for (int i = 0; i < message_->GetResultCount(); ++i) {
          const char* recipient = nullptr;
          const char* text = nullptr;
          int code = 0;
          if (!message_->GetResult(i, &recipient, &text, &code)) continue;
          if (code == kSmtpFailed || code == kSmtpCommFailure)
            line.AppendFormat(" Failed (%s) for ", text != nullptr ? text : "");
          else if (code == kSmtpPermanentFailure)
            line.AppendFormat(" Permanent Error (%s) for ", text != nullptr ? text : "");
          else
            line.Append(" Success for ");
          line.Append(recipient != nullptr ? recipient : "");
        }
      }
      log->LogF(kLogWarning, kLogDebug, "%s", line.c_str());
    } else if (log->level > kLogGeneral && log->Passes(kLogWarning, kLogVerbose)) {
      if (nextServer)
        log->LogF(kLogWarning, kLogVerbose,
                  "Email delivery failure <%s>: Next server responded with error: %s", uid,
                  reason != nullptr ? reason : "");
      else
        log->LogF(kLogWarning, kLogVerbose, "Email delivery failure <%s>: %s", uid,
                  reason != nullptr ? reason : "");
    } else if (nextServer) {
      log->LogF(kLogWarning, kLogGeneral, "Email delivery failure <%s>: Next server responded with error: %s",
                uid, reason != nullptr ? reason : "");
    }
  }
  // Comes after the last use of reason, which often points into this buffer.
  receiveBuffer->Empty();
  SetSending(0);
  SetReceiving(0);
  // This connection leads to the host being given up, so it is of no use for the next one.
  if (toNextMx) Close();
  // Without this, ProcessRecipients would find untried recipients in the group and go on with it
  // instead of taking the next.
  currentGroup_.reset();
  movedRecipients_.FreeItems();
  acceptedRecipients_.FreeItems();
  return nextState;
}

// Chooses the greeting by destination and then completes it to a verb and an argument. It relies
// on the target flags from SelectGroup, and its choice of verb decides which extensions may be
// used afterwards.
void CSmtpSession::BuildHelo() {
  CStrBuf line;
  const char* fallback = esmtpFlag != 0 ? "EHLO" : "HELO";
  if (targetIsMailServer != 0) {
    line.Set(CSmtpSender::LocalHelo().c_str());
  } else {
    const CStrBuf& remote = CSmtpSender::RemoteHelo();
    if (remote.IsEmpty()) {
      line.Set(fallback);
    } else if (strcasecmp(remote.c_str(), kSenderDomainHelo) != 0) {
      line.Set(remote.c_str());
    } else {
      // The placeholder is replaced by the domain of the envelope sender, so a sender in
      // "b.example" gives "HELO b.example". Without a sender domain the primary local domain is
      // used, and without that the plain fallback verb.
      CEmailAddress* envelopeSender = message_ != nullptr ? message_->Email().GetSenderAddress() : nullptr;
      const char* domain =
          envelopeSender != nullptr && envelopeSender->HasDomain() ? envelopeSender->GetDomain() : nullptr;
      if (domain == nullptr || *domain == '\0')
        domain = sender_->localDomains != nullptr ? sender_->localDomains->GetPrimary() : nullptr;
      if (domain != nullptr && *domain != '\0')
        line.Format("HELO %s", domain);
      else
        line.Set(fallback);
    }
  }
  line.TrimCharsOf(kBlanks);
  if (line.IsEmpty()) line.Set(fallback);
  // The verb, then its argument: servers refuse a greeting without a
  // domain, and AUTH only follows an EHLO.
  std::string text(line.c_str(), size_t(line.length));
  // "HELO mail one" splits into "HELO" and "mail one". A lone "HELO" leaves the argument empty,
  // and GetHeloName supplies it below.
  const size_t blank = text.find_first_of(" \t");
  std::string verb = text.substr(0, blank);
  std::string argument = blank != std::string::npos ? text.substr(blank + 1) : "";
  while (!argument.empty() && (argument.front() == ' ' || argument.front() == '\t')) argument.erase(0, 1);
  if (DestinationAuthType() != kSmtpAuthNone && strcasecmp(verb.c_str(), "HELO") == 0) verb = "EHLO";
  if (argument.empty()) {
    CStrBuf name;
    sender_->GetHeloName(name);
    argument = name.c_str();
  }
  // Remembered for the reply, where SIZE counts only after EHLO. What the previous server offered
  // is forgotten at the same time.
  sentEhlo_ = strcasecmp(verb.c_str(), "EHLO") == 0;
  serverHasSize_ = false;
  SetSending(0);
  sendBuffer->Format("%s %s\r\n", verb.c_str(), argument.c_str());
}

// PLAIN takes an authorization identity, a user and a password, separated by zero bytes. A route
// has no identity of its own and leaves that field empty, while smart host and mail server use
// their configured one. The log lines name the user but not the password.
void CSmtpSession::BuildAuthPlain() {
  std::string credentials;
  const CDeliveryGroup* group = currentGroup_.get();
  if (group != nullptr && group->authType != kSmtpAuthNone && targetIsSmartHost == 0 &&
      targetIsMailServer == 0) {
    // The zero bytes are built as one-character strings, because a literal "\0" would be appended
    // as an empty string. User "u" and password "p" give the four bytes 0, u, 0, p, which are sent
    // as "AHUAcA==".
    credentials = std::string(1, '\0') + group->user.c_str() + std::string(1, '\0') + group->password.c_str();
    LogLine(kLogMessage, kLogDebug, "Sending AUTH PLAIN (User:%s, Pass:*******) to server %s:%ld",
            group->user.c_str(), targetHost.c_str(), long(targetPort));
  } else if (targetIsSmartHost != 0) {
    credentials = std::string(sender_->smartAuthId.c_str()) + std::string(1, '\0') +
                  sender_->smartAuthUser.c_str() + std::string(1, '\0') + sender_->smartAuthPass.c_str();
    LogLine(kLogMessage, kLogDebug, "Sending AUTH PLAIN (User:%s, Pass:*******) to smart host",
            sender_->smartAuthUser.c_str());
  } else {
    credentials = std::string(sender_->authId.c_str()) + std::string(1, '\0') + sender_->authUser.c_str() +
                  std::string(1, '\0') + sender_->authPass.c_str();
    LogLine(kLogMessage, kLogDebug, "Sending AUTH PLAIN (User:%s, Pass:*******) to mail server",
            sender_->authUser.c_str());
  }
  SetSending(0);
  sendBuffer->Format("AUTH PLAIN %s\r\n", Base64Of(credentials).c_str());
}

// Carries no credentials; they follow one by one as the server prompts. The destination affects
// only the log line.
void CSmtpSession::BuildAuthLogin() {
  if (targetIsSmartHost != 0)
    LogLine(kLogMessage, kLogDebug, "Sending AUTH LOGIN to smart host");
  else if (targetIsMailServer != 0)
    LogLine(kLogMessage, kLogDebug, "Sending AUTH LOGIN to mailserver");
  else
    LogLine(kLogMessage, kLogDebug, "Sending AUTH LOGIN to server");
  SetSending(0);
  sendBuffer->Set("AUTH LOGIN\r\n");
}

int CSmtpSession::BuildMailFrom() {
  CEmailAddress* envelopeSender = message_ != nullptr ? message_->Email().GetSenderAddress() : nullptr;
  const char* senderText = envelopeSender != nullptr ? envelopeSender->GetAddress() : nullptr;
  // A missing sender becomes the empty path "<>", which SMTP uses for delivery reports and similar
  // messages.
  if (senderText == nullptr) senderText = "";
  SetSending(0);
  // SIZE is an ESMTP parameter: only for a server whose EHLO reply lists it.
  if (esmtpFlag != 0 && serverHasSize_)
    sendBuffer->Format("MAIL FROM:<%s> SIZE=%ld\r\n", senderText,
                       message_ != nullptr ? long(message_->Email().GetSize()) : 0L);
  else
    sendBuffer->Format("MAIL FROM:<%s>\r\n", senderText);
  return 1;
}

// Returns 0 when the group has no recipient left to send. The index moves on as the command is
// built, so a recipient is not sent twice whatever the reply is, and lastRecipient_ keeps the
// address for that reply.
int CSmtpSession::BuildRcptTo() {
  if (currentGroup_ == nullptr || !currentGroup_->HasOpenRecipients()) return 0;
  const char* recipient = currentGroup_->recipients.GetAt(currentGroup_->nextRecipient++);
  lastRecipient_.Set(recipient != nullptr ? recipient : "");
  SetSending(0);
  sendBuffer->Format("RCPT TO:<%s>\r\n", lastRecipient_.c_str());
  receiveBuffer->Empty();
  return 1;
}

int CSmtpSession::BuildData() {
  SetSending(0);
  // Without a message there is no complete text, so this counts as a read failure and no end line
  // is written.
  if (message_ == nullptr) return -1;
  CStrBuf piece;
  const int rc = message_->Email().AppendNextPiece(piece);
  if (rc < 0) return -1;
  if (rc == 0) {
    // The writer ends the text, not the caller, because it has followed the line ends of the
    // pieces so far.
    dataWriter_.End(*sendBuffer);
    return 0;
  }
  CStrBuf repaired;
  // Repaired lines are collected only if they will be logged, which spares the copying for other
  // messages.
  const bool logRepair = LogLevel() > kLogFull && LogPasses(kLogMessage, kLogDebug);
  dataWriter_.Write(piece.data, piece.length, *sendBuffer, logRepair ? &repaired : nullptr);
  if (logRepair && !repaired.IsEmpty())
    LogLine(kLogMessage, kLogDebug, "Email contained unmatched LF at end of line '%s', correcting",
            repaired.c_str());
  return 1;
}

// Reads a route stored in the message for this recipient. On false nothing is changed, so the
// caller's earlier destination stands. On true all three values are replaced: a port of 0 or below
// becomes 25, and TLS is switched off.
bool CSmtpSession::GetRecipientRoute(CSmtpMessage* message, const char* recipient, CStrBuf& host, int* port,
                                     int* tls) {
  if (message == nullptr || recipient == nullptr) return false;
  CStrBuf routeHost;
  long routePort = 0;
  int flag = 0;
  if (!message->Email().FindRecipientRoute(recipient, routeHost, &routePort, &flag) || routeHost.IsEmpty())
    return false;
  host.Set(routeHost.c_str());
  *port = routePort > 0 ? int(routePort) : 25;
  *tls = 0;
  return true;
}

// Reads a destination that the message carries in its metadata and that holds for all recipients
// not covered by a sender route or a recipient route. An empty or missing server means none, and
// the outputs then stay as they are.
bool CSmtpSession::GetForcedServer(CStrBuf& host, int* port, int* tls) {
  if (message_ == nullptr) return false;
  const char* forced = message_->Email().GetMeta("ForceServer");
  if (forced == nullptr || *forced == '\0') return false;
  host.Set(forced);
  const char* forcedPort = message_->Email().GetMeta("ForcePort");
  // A missing, empty or non-numeric port comes out as 0 and is replaced by 25; "2525" is taken as
  // it is.
  const int value = forcedPort != nullptr ? std::atoi(forcedPort) : 0;
  *port = value != 0 ? value : 25;
  *tls = 0;
  return true;
}

}  // namespace vireloft
