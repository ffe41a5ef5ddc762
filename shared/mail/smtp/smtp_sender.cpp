#include "shared/mail/smtp/smtp_sender.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/containers/named_item.h"
#include "shared/mail/smtp/smtp_session.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/time/clock.h"
#include "shared/service/log/log_file.h"

namespace vireloft {
namespace {

// Received data quoted in a broken-connection line.
constexpr int kQuotedReplyBytes = 512;

}  // namespace

CStrBuf& CSmtpSender::RemoteHelo() {
  static CStrBuf line("HELO");
  return line;
}

CStrBuf& CSmtpSender::LocalHelo() {
  static CStrBuf line("HELO");
  return line;
}

CSmtpSender::CSmtpSender() : CClientMultiplexer("SMTPSender", 4) {}

CSmtpSender::~CSmtpSender() {
  // Sessions call back into the sender while they are deleted.
  pool.DeleteAll();
  pool.Clear();
  ClearDomainRoutes();
}

CConnection* CSmtpSender::CreateConnection() { return CreateSession(); }

CSmtpSession* CSmtpSender::CreateSession() {
  auto* session = new CSmtpSession(this);
  session->SetTarget(mailServerHost.c_str(), mailServerPort, nullptr);
  return session;
}

bool CSmtpSender::ActivateConnection(CConnection* connection, CSelectSet*) {
  return SendQueued(static_cast<CSmtpSession*>(connection)) != 0;
}

bool CSmtpSender::OnConnectionError(CConnection* connection, int code, const char* text) {
  return OnConnectResult(static_cast<CSmtpSession*>(connection), code, text) != 0;
}

int CSmtpSender::SendQueued(CSmtpSession* session) {
  if (session->GetMessage() != nullptr) {
    session->SetState(kSmtpProcessRecipients);
    return 1;
  }
  std::unique_ptr<CSmtpMessage> message = TakeNextMessage();
  if (message != nullptr) session->SetMessage(std::move(message));
  if (session->GetMessage() != nullptr) {
    session->SetState(kSmtpProcessRecipients);
    return 1;
  }
  if (session->connected != 0) {
    session->SetState(kSmtpQuit);
    return 1;
  }
  session->GetTime();
  return 0;
}

int CSmtpSender::OnConnectResult(CSmtpSession* session, int, const char* text) {
  if (session == nullptr) return 1;
  CLogFile* log = GetLog();
  const char* host = session->targetHost.c_str();
  const long port = long(session->targetPort);
  const int state = session->GetState();
  int next = kSmtpProcessRecipients;
  if (state == kSmtpConnect || state == kSmtpWaitConnect) {
    if (log != nullptr) {
      if (log->level > kLogFull && log->Passes(kLogError, kLogDebug)) {
        std::string reason = text != nullptr ? text : "";
        if (reason.empty()) {
          char* socketText = WinsockErrorText(platform::LastSocketError());
          reason = socketText != nullptr ? socketText : "";
          std::free(socketText);
        }
        log->LogF(kLogError, kLogDebug, "Couldn't connect to server %s:%ld (%s)", host, port, reason.c_str());
      } else {
        log->LogF(kLogError, kLogVerbose, "Couldn't connect to server %s:%ld", host, port);
      }
    }
    next = session->FailGroup(kSmtpProcessRecipients, "Couldn't connect to server", true, false);
  } else {
    CStrBuf line;
    if (text != nullptr && *text != '\0' && std::strcmp(text, "None") != 0) {
      line.Format("Communicating with server %s:%ld (%s)", host, port, text);
    } else if (text != nullptr && std::strcmp(text, "None") == 0 && session->receiveBuffer->length > 0) {
      CStrBuf received(std::min(session->receiveBuffer->length, kQuotedReplyBytes),
                       session->receiveBuffer->data);
      received.TrimCharsOf(" \t\r\n");
      line.Format("Server %s:%ld  responded '%s'", host, port, received.c_str());
    } else {
      line.Format("Communicating with server %s:%ld", host, port);
    }
    if (log != nullptr) log->LogF(kLogError, kLogDebug, "%s", line.c_str());
    next = session->FailGroup(kSmtpProcessRecipients, line.c_str(), true, false);
  }
  session->SetState(next);
  return 1;
}

void CSmtpSender::SetStores(CEmailStore* queue, CEmailStore* out, CEmailStore* retry, CEmailStore* error,
                            CEmailStore* sent, CEmailStore* extra) {
  queueStore = queue;
  outStore = out;
  retryStore = retry;
  errorStore = error;
  sentStore = sent;
  extraStore = extra;
}

CSenderRoute* CSmtpSender::FindSenderRoute(const char* address) {
  if (senderRoutes == nullptr || address == nullptr || *address == '\0') return nullptr;
  return senderRoutes->FindRoute(address);
}

const char* CSmtpSender::FindDomainRoute(const char* domain) {
  if (domainRoutes == nullptr || domainRoutes->itemCount == 0 || domain == nullptr) return nullptr;
  auto* item = static_cast<CNamedValue*>(domainRoutes->Find(domain));
  return item != nullptr ? static_cast<const char*>(item->Pointer()) : nullptr;
}

void CSmtpSender::AddDomainRoute(const char* domain, const char* route) {
  if (domain == nullptr || *domain == '\0') return;
  if (domainRoutes == nullptr) domainRoutes = std::make_unique<CNamedItemMap>(1024);
  domainRoutes->AddNamed(domain, ::strdup(route != nullptr ? route : ""));
}

void CSmtpSender::ClearDomainRoutes() {
  if (domainRoutes == nullptr) return;
  for (CNamedItem* item = domainRoutes->First(); item != nullptr; item = item->Next())
    std::free(static_cast<CNamedValue*>(item)->Pointer());
  domainRoutes.reset();
}

bool CSmtpSender::IsSingleRecipientDomain(const char* domain) {
  return singleRecipientDomains != nullptr && domain != nullptr && singleRecipientDomains->Match(domain) >= 0;
}

void CSmtpSender::GetOwnHostNames() {
  if (ownHostName.IsEmpty()) {
    CHostResolver* resolver = TheHostResolver();
    if (resolver != nullptr) resolver->GetOwnHostName(ownHostName);
  }
  if (computerName.IsEmpty()) {
    char* name = nullptr;
    if (GetLocalHostName(&name) == 0 && name != nullptr) computerName.Set(name);
    std::free(name);
  }
}

void CSmtpSender::GetHeloName(CStrBuf& out) {
  GetOwnHostNames();
  const CStrBuf& name = !ownHostName.IsEmpty() ? ownHostName : computerName;
  if (name.IsEmpty())
    out.Set("localhost");
  else if (IsDottedIpAddress(name))
    out.Format("[%s]", name.c_str());
  else
    out.Set(name.c_str());
}

}  // namespace vireloft
