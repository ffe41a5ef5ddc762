/*
 * Takes mail from a queue folder, hands it to SMTP sessions and files it by its outcome. An idle
 * session reaches TakeNextMessage through ActivateConnection and SendQueued; the message moves
 * from the queue store to the out store and stays there until OnSent, QueueForRetry or
 * DeliveryFailed moves it on or removes it. RecoverOutStore picks up messages that no session
 * holds. The store moves share pendingSyncs_, a batch of disk syncs flushed before a message's end
 * of data, when no session is active, and at shutdown. SetStores has to come first: without a
 * queue and an out store nothing is taken.
 */
#include "shared/mail/smtp/smtp_sender.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "shared/base/containers/named_item.h"
#include "shared/base/io/files.h"
#include "shared/base/time/date.h"
#include "shared/core/log/log_file.h"
#include "shared/core/stats/statistics.h"
#include "shared/mail/ndr/ndr_email.h"
#include "shared/mail/smtp/smtp_queued_message.h"
#include "shared/mail/smtp/smtp_session.h"
#include "shared/mail/store/email_store.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Received data quoted in a broken-connection line.
constexpr int kQuotedReplyBytes = 512;
// Longest sender-route file read.
constexpr int64_t kMaxSenderRouteFileBytes = 16 * 1024 * 1024;
// How often an empty queue folder is listed when nothing was queued
// through its store.
constexpr int64_t kQueueScanIntervalMs = 1000;

int64_t MonotonicMs() { return platform::MonotonicTicks() / (platform::MonotonicTicksPerSecond() / 1000); }

// Whether the flag set selects the message's system type (0 always does).
bool SelectsSystemType(int flags, int systemType) {
  // Type 3 is selected by bit 8 of the flags. Types from 31 up are turned away before the shift,
  // which has to stay within a signed int.
  return systemType == 0 || (systemType < 31 && (flags & (1 << systemType)) != 0);
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::string Trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

}  // namespace

CStrBuf& CSmtpSender::RemoteHelo() {
  // One object for the whole process, created at the first call. Writing through the returned
  // reference changes the line for all senders, not just for one.
  static CStrBuf line("HELO");
  return line;
}

CStrBuf& CSmtpSender::LocalHelo() {
  static CStrBuf line("HELO");
  return line;
}

CSmtpSender::CSmtpSender() : CClientMultiplexer("SMTPSender", 4) {}

// For the lifetime of this object the sender's stores put their syncs into pendingSyncs_. The
// batch a store had before is remembered, so scopes may nest: SendQueued opens one and
// TakeNextMessage opens another inside it, and the inner one hands back the outer one's setting.
CSmtpSender::BatchedSyncs::BatchedSyncs(CSmtpSender& sender) {
  // A store more than previous_ has slots for does not compile.
  const std::array<CEmailStore*, std::tuple_size_v<decltype(previous_)>> stores = {
      sender.queueStore, sender.outStore,  sender.retryStore,
      sender.errorStore, sender.sentStore, sender.extraStore};
  for (CEmailStore* store : stores) {
    if (store == nullptr) continue;
    CItemStore* items = &store->Items();
    previous_[count_++] = {items, items->SyncBatch()};
    items->SetSyncBatch(&sender.pendingSyncs_);
  }
}

CSmtpSender::BatchedSyncs::~BatchedSyncs() {
  // Undone last to first, which matters when one store fills two slots: the later entry remembers
  // pendingSyncs_, the earlier one the original batch, and the original has to be set last.
  while (count_ > 0) {
    --count_;
    previous_[count_].first->SetSyncBatch(previous_[count_].second);
  }
}

void CSmtpSender::BeforeEndOfData(CSmtpMessage* message) {
  // Once the end of data is sent the server may accept the message, so its move into the out store
  // has to be on disk by then. Otherwise a crash could leave it in the queue folder and it would
  // be sent twice. The ticket comes from TakeNextMessage; a message whose move is already synced
  // costs no flush.
  if (message != nullptr && !pendingSyncs_.IsSynced(message->moveTicket)) FlushSyncs();
}

void CSmtpSender::PrepareSelect(CSelectSet& set) {
  bool busy = false;
  for (int i = 0; i < pool.count && !busy; ++i) busy = pool.GetAt(i)->IsActive() != 0;
  // With no active session, no end of data is coming that would force the flush, and the wait that
  // follows may be long.
  if (!busy && !pendingSyncs_.Empty()) FlushSyncs();
  CClientMultiplexer::PrepareSelect(set);
  // Cleared on each pass, so that ActivateConnection trusts the watch's state just when this very
  // wait has polled it.
  watchPolledIn_ = nullptr;
  if (queueWatch_.Handle() < 0) return;
  // Only an idle session takes what arrives; busy ones read the watch and
  // list the queue again when they finish.
  bool idle = false;
  for (int i = 0; i < pool.count && !idle; ++i) idle = pool.GetAt(i)->IsActive() == 0;
  if (!idle) return;
  if (queueTouched_) {
    // The queue may hold more mail although its watch events were already read, so waiting for a
    // new event could leave that mail lying. A zero wait makes the next pass list the folder.
    set.LimitWait(0);
  } else if (queueEmpty_ && set.Add(queueWatch_.Handle(), true) >= 0) {
    // Events already pending make the wait end at once.
    watchPolledIn_ = &set;
  }
}

void CSmtpSender::Stop() {
  FlushSyncs();
  CClientMultiplexer::Stop();
}

CSmtpSender::~CSmtpSender() {
  // Sessions call back into the sender while they are deleted.
  pool.DeleteAll();
  pool.Clear();
  ClearDomainRoutes();
  // Comes after the sessions are gone, because their callbacks may still move messages and add
  // syncs to the batch.
  FlushSyncs();
}

CConnection* CSmtpSender::CreateConnection() { return CreateSession(); }

CSmtpSession* CSmtpSender::CreateSession() {
  auto* session = new CSmtpSession(this);
  session->SetTarget(mailServerHost.c_str(), mailServerPort, nullptr);
  return session;
}

bool CSmtpSender::ActivateConnection(CConnection* connection, CSelectSet* set) {
  // An empty queue whose watch the wait found quiet costs no read of the
  // watch: every idle session asks on every pass.
  const int watch = queueWatch_.Handle();
  // The set has to be the one PrepareSelect added the watch to; in another set, "not readable"
  // would merely mean that nobody asked. An exception on the watch counts as activity too.
  watchQuiet_ = set != nullptr && set == watchPolledIn_ && watch >= 0 && set->Contains(watch) &&
                !set->IsReadable(watch) && !set->HasException(watch);
  const bool given = SendQueued(static_cast<CSmtpSession*>(connection)) != 0;
  // The finding holds for this one call. A later direct call of TakeNextMessage has to read the
  // watch itself.
  watchQuiet_ = false;
  return given;
}

bool CSmtpSender::OnConnectionError(CConnection* connection, int code, const char* text) {
  return OnConnectResult(static_cast<CSmtpSession*>(connection), code, text) != 0;
}

// Reads sender, host, port, user, password and login method, parted by commas or tabs; fewer than
// three fields give null. Blank fields are dropped and later ones move up: "s,h,,u,p" yields four
// fields, so "u" is read as the port, which becomes 25, and no login is set. User and password
// count just when both are there.
std::unique_ptr<CSenderRoute> CSenderRoute::Parse(const char* line) {
  std::vector<std::string> fields;
  std::string field;
  for (const char* p = OrEmpty(line);; ++p) {
    if (*p == ',' || *p == '\t' || *p == '\0') {
      field = Trimmed(field);
      if (!field.empty()) fields.push_back(field);
      field.clear();
      if (*p == '\0') break;
    } else {
      field.push_back(*p);
    }
  }
  if (fields.size() < 3) return nullptr;
  auto route = std::make_unique<CSenderRoute>();
  route->SetName(fields[0].c_str());
  route->host.Set(fields[1].c_str());
  char* end = nullptr;
  const long port = std::strtol(fields[2].c_str(), &end, 10);
  // The whole field has to be a number from 1 to 65535: "587" gives 587, while "587x", "0" and
  // "70000" give 25.
  route->port = end != nullptr && *end == '\0' && port > 0 && port <= 65535 ? int(port) : 25;
  if (fields.size() > 4) {
    route->user.Set(fields[3].c_str());
    route->password.Set(fields[4].c_str());
    if (!route->user.IsEmpty())
      route->authType =
          fields.size() > 5 && strcasecmp(fields[5].c_str(), "PLAIN") == 0 ? kSmtpAuthPlain : kSmtpAuthLogin;
  }
  return route;
}

// Gives the session its next step and returns 1, or returns 0 when there is neither a message nor
// an open connection. A message the session already holds goes before the queue, so it is not
// replaced; a connected session with nothing left to send is told to quit.
int CSmtpSender::SendQueued(CSmtpSession* session) {
  BatchedSyncs batched(*this);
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

// Turns a connection error into failed recipients. The session's state tells a failed connect from
// a connection lost later, which decides the text given to FailGroup; FailGroup returns the state
// the session goes to next. The result is 1 in all cases.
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
    // The text "None" is treated as no description. If the server had sent something by then,
    // those bytes are quoted instead, cut to 512 and trimmed, since they may tell why the
    // connection ended.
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

// Stores the pointers as given; the sender does not delete them, so they have to outlive it, its
// destructor's last flush included. Null is allowed: without a retry store, for instance,
// QueueForRetry returns kStoreNoItem.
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

// The returned text belongs to the table and is freed by ClearDomainRoutes, so it must not be kept
// across a new ParseDomainRoutes. Null means that the domain has no route.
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
  // The values were made with strdup and the table holds bare pointers to them, so they are freed
  // here, before the table that leads to them goes.
  for (CNamedItem* item = domainRoutes->First(); item != nullptr; item = item->Next())
    std::free(static_cast<CNamedValue*>(item)->Pointer());
  domainRoutes.reset();
}

bool CSmtpSender::IsSingleRecipientDomain(const char* domain) {
  return singleRecipientDomains != nullptr && domain != nullptr && singleRecipientDomains->Match(domain) >= 0;
}

// Replaces the whole table; a null or empty text leaves none. Entries are parted by commas and
// split at their first colon, so "alpha:relay:26, beta" gives the domain "alpha" the route
// "relay:26" and skips "beta", which has no colon.
void CSmtpSender::ParseDomainRoutes(const char* text) {
  ClearDomainRoutes();
  std::string all = OrEmpty(text);
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    std::string entry = Trimmed(all.substr(start, comma - start));
    size_t colon = entry.find(':');
    if (colon != std::string::npos && colon > 0) {
      std::string domain = Trimmed(entry.substr(0, colon));
      std::string route = Trimmed(entry.substr(colon + 1));
      if (!domain.empty() && !route.empty()) AddDomainRoute(domain.c_str(), route.c_str());
    }
    start = comma + 1;
  }
}

// Reads the route file again when its modification time is newer than that of the table in use. A
// missing, unreadable, oversized or empty file drops the table and resets the time to 0, so that
// the next call tries afresh.
void CSmtpSender::LoadSenderRoutes() {
  CLogFile* log = GetLog();
  const char* path = senderRouteFile.c_str();
  const int64_t modified = path != nullptr && *path != '\0' ? GetFileModifiedTime(path) : 0;
  if (modified <= 0) {
    senderRoutes.reset();
    senderRouteTime = 0;
    return;
  }
  platform::FsStat info;
  // The mask 044 is the read permission of the group and of others. The test stands before the
  // time check, so the warning is repeated on each call while the file stays readable to them.
  if (platform::StatFile(path, &info) && (info.mode & 044) != 0 && log != nullptr)
    log->LogF(kLogConfig, kLogGeneral,
              "The sender route file '%s' holds passwords and can be read by other users; make it readable "
              "by the service account only",
              path);
  if (modified <= senderRouteTime) {
    if (info.size == 0) {
      senderRoutes.reset();
      senderRouteTime = 0;
    }
    return;
  }
  std::string text;
  bool readable = false;
  if (FILE* file = std::fopen(path, "rb"); file != nullptr) {
    char buffer[8192];
    size_t n;
    readable = true;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      text.append(buffer, n);
      if (int64_t(text.size()) > kMaxSenderRouteFileBytes) {
        // A file beyond the limit counts as unreadable as a whole: a table cut off in the middle
        // would silently send some senders' mail by another way.
        readable = false;
        break;
      }
    }
    std::fclose(file);
  }
  if (!readable || text.empty()) {
    senderRoutes.reset();
    senderRouteTime = 0;
    return;
  }
  senderRouteTime = modified;
  auto table = std::make_unique<CSenderRouteTable>();
  size_t start = 0;
  while (start < text.size()) {
    // CR and LF both end a line. A CR LF pair therefore yields an extra empty line, for which
    // Parse returns null.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::unique_ptr<CSenderRoute> route = CSenderRoute::Parse(text.substr(start, end - start).c_str());
    if (route != nullptr && table->Add(route.get()) >= 0 && route->name != nullptr) route.release();
    start = end + 1;
  }
  // The new table is filled aside and put in place when finished, so the old one stays in use
  // until then.
  senderRoutes = std::move(table);
}

// Fills the names that are still empty. The own host name and the computer name are asked for
// again at the next call if the lookup gave nothing; the full name is asked for once.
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
  if (fullHostName.IsEmpty() && !fullHostNameAsked) {
    // A lookup that finds no full name is not made again at each session.
    fullHostNameAsked = true;
    fullHostName.Set(GetLocalFullHostName().c_str());
  }
}

// Prefers the own host name, then the full name, then the computer name, and falls back to
// "localhost" because the greeting needs an argument. A dotted IP address is put in brackets, the
// form SMTP prescribes for an address literal.
void CSmtpSender::GetHeloName(CStrBuf& out) {
  GetOwnHostNames();
  const CStrBuf& name = !ownHostName.IsEmpty()    ? ownHostName
                        : !fullHostName.IsEmpty() ? fullHostName
                                                  : computerName;
  if (name.IsEmpty())
    out.Set("localhost");
  else if (IsDottedIpAddress(name))
    out.Format("[%s]", name.c_str());
  else
    out.Set(name.c_str());
}

// Compares by uid, since a store listing creates its own email object for a message that a session
// already holds.
bool CSmtpSender::IsHeldBySession(const char* uid) const {
  if (uid == nullptr) return false;
  for (int i = 0; i < pool.count; ++i) {
    auto* session = dynamic_cast<CSmtpSession*>(pool.GetAt(i));
    CSmtpMessage* message = session != nullptr ? session->GetMessage() : nullptr;
    const char* held = message != nullptr ? message->Email().GetUidText() : nullptr;
    if (held != nullptr && std::strcmp(held, uid) == 0) return true;
  }
  return false;
}

// Moves due messages back to the queue. One with no retry time goes at once; the others wait until
// more than retryPeriod has passed. With a period of 600 and a last try at 1000, a scan at 1600
// leaves the message and one at 1601 moves it.
void CSmtpSender::ScanRetryStore() {
  BatchedSyncs batched(*this);
  const int64_t now = CachedTime();
  // Set before the stores are checked, so that TakeNextMessage keeps its scan interval even when a
  // store is absent.
  lastRetryScan = now;
  if (retryStore == nullptr || queueStore == nullptr) return;
  CLogFile* log = GetLog();
  std::unique_ptr<CQueuedEmail> email(retryStore->NextQueued());
  if (email == nullptr) email.reset(retryStore->FirstQueued());
  for (; email != nullptr; email.reset(retryStore->NextQueued())) {
    const char* uid = OrEmpty(email->GetUidText());
    const char* subject = email->GetSubject();
    const bool hasSubject = subject != nullptr && *subject != '\0';
    if (email->lastRetry == 0) {
      if (log != nullptr) {
        if (hasSubject)
          log->LogF(kLogMessage, kLogDebug, "About to send email <%s>, \"%s\"", uid, subject);
        else
          log->LogF(kLogMessage, kLogDebug, "About to send email <%s>", uid);
      }
    } else if (now - email->lastRetry > retryPeriod) {
      if (log != nullptr) {
        if (hasSubject)
          log->LogF(kLogMessage, kLogDebug, "About to retry email <%s>, \"%s\" (retry %ld)", uid, subject,
                    long(email->retryCount));
        else
          log->LogF(kLogMessage, kLogDebug, "About to retry email <%s> (retry %ld)", uid,
                    long(email->retryCount));
      }
    } else {
      continue;
    }
    retryStore->MoveEmail(email.get(), queueStore, 0);
  }
}

// Sorts out messages in the out store that no session holds, such as those left by an earlier run.
// One with an error text is filed as failed, one whose retry time has not come stays, and the rest
// return to the queue. The result counts those filed or moved back.
int CSmtpSender::RecoverOutStore() {
  BatchedSyncs batched(*this);
  if (outStore == nullptr) return 0;
  int filed = 0;
  std::unique_ptr<CQueuedEmail> email(outStore->FirstQueued());
  for (; email != nullptr; email.reset(outStore->NextQueued())) {
    // A message in the middle of its delivery also lies in the out store; requeuing it would send
    // it a second time.
    if (IsHeldBySession(email->GetUidText())) continue;
    const char* error = email->GetMeta("error");
    if (error != nullptr && *error != '\0') {
      // its delivery failed and its report was queued: filed, not reported again
      FileFailed(email.get());
      ++filed;
    } else if (email->lastRetry != 0 && CachedTime() - email->lastRetry <= retryPeriod) {
      // the retry store refused it: it keeps its retry time and waits here
      continue;
    } else if (queueStore != nullptr && outStore->MoveEmail(email.get(), queueStore, 0) == 0) {
      ++filed;
    }
  }
  return filed;
}

// Returns one message, already moved to the out store, or null when this pass has none to give.
// Null does not mean an empty queue: a message with too many hops also ends the call, and the next
// call goes on with the listing.
std::unique_ptr<CSmtpMessage> CSmtpSender::TakeNextMessage() {
  BatchedSyncs batched(*this);
  if (!outRecovered_) {
    outRecovered_ = true;
    RecoverOutStore();
  }
  // Scanning at a quarter of the period limits how late a retry can be: with a period of 600,
  // scans are a little over 150 apart. Messages held back get a new chance at the error store
  // then.
  if (CachedTime() - lastRetryScan > retryPeriod / 4) {
    ScanRetryStore();
    RecoverOutStore();
    heldBack_.clear();
  }
  if (queueStore == nullptr || outStore == nullptr) return nullptr;
  // Every idle session asks on every pass: an empty queue folder is listed
  // again only when something arrived through the store or its interval
  // passed (a file dropped in from outside).
  const std::string& folder = queueStore->Items().Folder();
  if (folder != watchedFolder_) {
    watchedFolder_ = folder;
    queueWatch_.Watch(folder.c_str());
    // The wait's finding was about the previous folder's watch and says nothing about this one.
    watchQuiet_ = false;
  }
  // Drain stands first so that pending events are read even when queueTouched_ alone would call
  // for a listing; left unread, they would end the next wait for nothing.
  const bool touched = (!watchQuiet_ && queueWatch_.Drain()) || queueTouched_;
  queueTouched_ = false;
  const int64_t nowMs = MonotonicMs();
  // Read before the listing starts. A message that arrives while the folder is being listed then
  // makes the numbers differ at the next call, instead of being overlooked.
  const uint64_t arrivals = queueStore->Arrivals();
  // Applies when the last listing found nothing. After an empty listing at 5000 ms with no sign of
  // new mail, a call at 5999 returns at once and one at 6000 lists again.
  if (queueEmpty_ && !touched && arrivals == queueArrivals_ && nowMs - queueScanMs_ < kQueueScanIntervalMs)
    return nullptr;
  CLogFile* log = GetLog();
  std::unique_ptr<CQueuedEmail> email(queueStore->NextQueued());
  if (email == nullptr) email.reset(queueStore->FirstQueued());
  queueEmpty_ = email == nullptr;
  queueArrivals_ = arrivals;
  queueScanMs_ = nowMs;
  for (; email != nullptr; email.reset(queueStore->NextQueued())) {
    if (heldBack_.count(OrEmpty(email->GetUidText())) != 0) continue;
    const long hops = email->CountReceived();
    long limit = maxHops;
    if (hops >= limit) {
      // A message marked "resent" is let through at the limit: with maxHops 20 and 20 hops
      // counted, its limit becomes 21. Without the mark it is treated as looping.
      const char* resent = email->GetMeta("resent");
      if (resent != nullptr && *resent != '\0') {
        limit = hops + 1;
        if (removeHops != 0) {
          const char* primary = localDomains != nullptr ? localDomains->GetPrimary() : nullptr;
          std::string pattern = std::string("*") + OrEmpty(primary) + "*";
          email->RemoveReceived(pattern.c_str());
          email->SetModified(1);
        }
      }
    }
    if (hops < limit) {
      // The move comes before the session gets the message, so no other session can take it from
      // the queue, and after a crash RecoverOutStore finds it. If the move fails, the call ends
      // without a message.
      if (queueStore->MoveEmail(email.get(), outStore, 0) != 0) return nullptr;
      auto message = std::make_unique<CSmtpQueuedMessage>(std::move(email));
      message->moveTicket = pendingSyncs_.Ticket();
      // More may wait behind it, their watch events read already: the next
      // pass lists again at once, even when every session ends in this one.
      queueTouched_ = true;
      return message;
    }
    CStrBuf reason;
    reason.Format("more than %ld hops during delivery. Suspected looping.", hops);
    const char* subject = OrEmpty(email->GetSubject());
    const char* uid = OrEmpty(email->GetUidText());
    if (keepErrors != 0 && errorStore != nullptr) {
      // the move rereads the message: its texts are copied first
      const std::string subjectText = subject;
      const std::string uidText = uid;
      subject = subjectText.c_str();
      uid = uidText.c_str();
      // Set before the move, so that the copy in the error store tells why the message was not
      // sent.
      email->SetMeta("error", reason.c_str());
      const int rc = queueStore->MoveEmail(email.get(), errorStore, 0);
      if (rc == 0) {
        if (log != nullptr)
          log->LogF(kLogWarning, kLogGeneral, "Email '%s' (%s) has %s Email put into Error store.", subject,
                    uid, reason.c_str());
        return nullptr;
      }
      // Held in the queue under one uid until a later scan finds room.
      const int kept = queueStore->Items().KeepImported(email.get());
      // The uid is read again after KeepImported instead of reusing the earlier copy, because the
      // loop's test compares heldBack_ with the uid that later listings show.
      const std::string held = OrEmpty(email->GetUidText());
      heldBack_.insert(held);
      if (log != nullptr)
        log->LogF(kLogWarning, kLogCritical,
                  "Email '%s' (%s) has %s It could not be moved into the Error store (%s); it stays in the "
                  "queue%s",
                  subject, held.c_str(), reason.c_str(), StoreResultText(rc),
                  kept == 0 ? "" : ", and its file could not be rewritten");
      continue;
    } else {
      if (log != nullptr)
        log->LogF(kLogWarning, kLogGeneral, "Email '%s' (%s) has %s Email deleted.", subject, uid,
                  reason.c_str());
      queueStore->RemoveEmail(email.get());
    }
    return nullptr;
  }
  return nullptr;
}

namespace {

// The spool writer's limits, for a log line about a message that passed
// them.
std::string SpoolLimitText() {
  return "the spool file's size limits (a metadata block of " + std::to_string(SpoolLimits::kMaxBlockBytes) +
         " bytes, a value of " + std::to_string(SpoolLimits::kMaxValueBytes) + " bytes)";
}

}  // namespace

// Counts the delivery, then clears the out store: the message goes to the sent store, to the extra
// store, to both, or is removed. A message without a queued email is ignored.
void CSmtpSender::OnSent(CSmtpMessage* message) {
  BatchedSyncs batched(*this);
  CQueuedEmail* email = QueuedEmailOf(message);
  if (email == nullptr) return;
  CLogFile* log = GetLog();
  if (log != nullptr) log->LogF(kLogMessage, kLogVerbose, "Sent email <%s>", OrEmpty(email->GetUidText()));
  if (emailSent != nullptr) emailSent->Add(1);
  // what went out in DATA: a message built in code has no raw size
  sentByteRemainder += message->sentDataBytes;
  if (emailSentKBytes != nullptr && sentByteRemainder >= 1024)
    emailSentKBytes->Add(int(sentByteRemainder / 1024));
  // The bytes short of a full kilobyte are carried over. A message of 1500 bytes adds 1 and leaves
  // 476; 600 more make 1076, which adds 1 and leaves 52.
  sentByteRemainder %= 1024;
  if (outStore == nullptr) return;
  const int systemType = email->GetSystemType();
  const bool extra = extraStore != nullptr && (email->direction & (2 | 8)) != 0;
  if (keepSent != 0 && sentStore != nullptr && SelectsSystemType(sentSystemTypes, systemType)) {
    if (extra) {
      // The extra store gets its copy first, while the message still lies in the out store; the
      // move below takes it away from there.
      email->SetModified(1);
      extraStore->AddEmail(email);
    }
    email->SetModified(1);
    const int rc = outStore->MoveEmail(email, sentStore, 0);
    // A message that cannot be kept has to leave the out store all the same, or RecoverOutStore
    // would queue it again and the recipients would get it twice.
    if (rc != 0) {
      // delivered: the recipients have it, only the copy is lost
      outStore->RemoveEmail(email);
      if (log == nullptr) return;
      if (rc == kStoreFull)
        log->LogF(kLogWarning, kLogCritical,
                  "The Sent store is too full (%ld of %ld allowed). You need to delete or empty some emails "
                  "before any more emails can be stored. The email will not be stored in the Sent Store; no "
                  "copy of it was kept",
                  long(sentStore->Items().itemCount), long(sentStore->Items().maxItems));
      else if (rc == kStoreTooLarge)
        log->LogF(kLogWarning, kLogCritical,
                  "The email will not be stored in the Sent Store: it would pass %s; no copy of it was kept",
                  SpoolLimitText().c_str());
      else
        log->LogF(kLogWarning, kLogCritical,
                  "There was an error adding an email to the Sent store. Check your disk space. The email "
                  "will not be stored in the Sent Store; no copy of it was kept");
    }
    return;
  }
  if (extra) {
    email->SetModified(1);
    // With no sent copy wanted, the message itself is moved. If that fails, it falls through to
    // the removal below.
    if (outStore->MoveEmail(email, extraStore, 0) == 0) return;
  }
  outStore->RemoveEmail(email);
}

// Called after a move out of the out store has failed. What is saved here steers RecoverOutStore
// later: an error text makes it file the message again, and a retry time makes it wait for the
// retry period before queuing it.
void CSmtpSender::KeepInOutStore(CQueuedEmail* email, const char* storeName, CEmailStore* target, int code) {
  // the spool file keeps the results and error text for the recovery
  if (email->modified != 0 || email->writeWhole != 0) email->Save();
  CLogFile* log = GetLog();
  if (log == nullptr) return;
  if (code == kStoreFull && target != nullptr)
    log->LogF(kLogWarning, kLogCritical,
              "The %s store is too full (%ld of %ld allowed). You need to delete or empty some emails before "
              "any more emails can be stored. The email is kept in the Out store",
              storeName, long(target->Items().itemCount), long(target->Items().maxItems));
  else if (code == kStoreTooLarge)
    log->LogF(kLogWarning, kLogCritical,
              "Email <%s> could not be added to the %s store: it would pass %s. The email is kept in the Out "
              "store",
              OrEmpty(email->GetUidText()), storeName, SpoolLimitText().c_str());
  else
    log->LogF(kLogWarning, kLogCritical,
              "There was an error adding an email to the %s store. Check your disk space. The email is kept "
              "in the Out store",
              storeName);
}

// Returns 0 when the message reached the retry store, otherwise the store's code. On
// kStoreTooLarge from the limit check, the delivery has already been failed here, so a caller must
// not report it once more.
int CSmtpSender::QueueForRetry(CSmtpMessage* message) {
  BatchedSyncs batched(*this);
  CQueuedEmail* email = QueuedEmailOf(message);
  if (email == nullptr) return kStoreNoItem;
  CLogFile* log = GetLog();
  if (log != nullptr)
    log->LogF(kLogMessage, kLogVerbose, "Queuing email <%s> for retry", OrEmpty(email->GetUidText()));
  // Kept so that both retry fields can be put back if the limit check turns the new values down.
  const int64_t lastRetry = email->lastRetry;
  email->retryCount += 1;
  email->lastRetry = CachedTime();
  // A retry that cannot be written into the spool file would never be
  // counted, and the message tried for ever: it fails now, once.
  if (email->CheckSpoolLimits() == kStoreTooLarge) {
    email->retryCount -= 1;
    email->lastRetry = lastRetry;
    if (log != nullptr)
      log->LogF(kLogWarning, kLogCritical,
                "Email <%s> cannot be queued for retry: recording the retry would pass %s. Its delivery "
                "fails now",
                OrEmpty(email->GetUidText()), SpoolLimitText().c_str());
    const char* systemType = email->GetMeta("systype");
    // Copied because DeliveryFailed changes the metadata this text was read from. A type that is
    // not set is still passed on as null, not as an empty text.
    const std::string systemTypeText = OrEmpty(systemType);
    DeliveryFailed(message, systemType != nullptr ? systemTypeText.c_str() : nullptr);
    return kStoreTooLarge;
  }
  // Stands after the limit check, so that the failure branch above still works with the full
  // results.
  email->RemoveTemporaryFailures();
  email->SetModified(1);
  if (outStore == nullptr || retryStore == nullptr) return kStoreNoItem;
  const int rc = outStore->MoveEmail(email, retryStore, 0);
  if (rc != 0) KeepInOutStore(email, "Retry", retryStore, rc);
  return rc;
}

// Extends the message's error text, or a general one, by a line for each failed recipient, stores
// it as "error" and leaves the filing to OnDeliveryFailed. The stored text is also the mark by
// which RecoverOutStore knows that the failure was already reported.
void CSmtpSender::DeliveryFailed(CSmtpMessage* message, const char* systemType) {
  BatchedSyncs batched(*this);
  CEmailMessage& email = message->Email();
  const char* error = email.GetMeta("error");
  std::string text = error != nullptr && *error != '\0' ? error : "Error: delivery failed";
  // The text travels as one value of the spool file: past half its limit
  // (escaping may double it) the rest is counted, not listed.
  const size_t budget = size_t(SpoolLimits::kMaxValueBytes) / 2;
  int untold = 0;
  for (int i = 0; i < message->GetResultCount(); ++i) {
    const char* recipient = nullptr;
    const char* reason = nullptr;
    int code = 0;
    if (!message->GetResult(i, &recipient, &reason, &code)) break;
    const char* label = code == kSmtpCommFailure        ? " - Failed (comms): "
                        : code == kSmtpFailed           ? " - Failed: "
                        : code == kSmtpPermanentFailure ? " - Permanent Failure: "
                                                        : nullptr;
    // Recipients with another result code, such as those delivered, are not part of the failure
    // text.
    if (label == nullptr) continue;
    // The 5 is the length of the line break and indent put before a recipient, and the 64 bytes
    // keep room for the closing count line. After the first recipient that does not fit, later
    // ones are counted too, even short ones, so the list has no gaps.
    if (untold > 0 || text.size() + std::strlen(label) + std::strlen(OrEmpty(recipient)) +
                              std::strlen(OrEmpty(reason)) + 5 >
                          budget - 64) {
      ++untold;
      continue;
    }
    text += "\r\n  \t";
    text += OrEmpty(recipient);
    text += label;
    text += OrEmpty(reason);
  }
  if (untold > 0) text += "\r\n  \t... and " + std::to_string(untold) + " more recipients";
  email.SetModified(1);
  email.SetMeta("error", text.c_str());
  OnDeliveryFailed(message, systemType);
}

// The plain handling: log and file. An override that does more, such as queuing a report, still
// has to get the message out of the out store.
void CSmtpSender::OnDeliveryFailed(CSmtpMessage* message, const char*) {
  CQueuedEmail* email = QueuedEmailOf(message);
  if (email == nullptr) return;
  CLogFile* log = GetLog();
  if (log != nullptr)
    log->LogF(kLogWarning, kLogGeneral, "Email <%s> Delivery Failed: Check error store for details",
              OrEmpty(email->GetUidText()));
  FileFailed(email);
}

// Keeps a failed message in the error store when bit 4 of maxRetryAction, the message's system
// type and keepErrors all ask for it; otherwise the message is removed.
void CSmtpSender::FileFailed(CQueuedEmail* email) {
  BatchedSyncs batched(*this);
  if (outStore == nullptr) return;
  if ((maxRetryAction & 4) != 0 && SelectsSystemType(errorSystemTypes, email->GetSystemType()) &&
      keepErrors != 0 && errorStore != nullptr) {
    int rc = outStore->MoveEmail(email, errorStore, 0);
    if (rc == kStoreTooLarge) {
      // Its failure cannot be written into it: filed as its spool file
      // stands, once, so that no later scan reports it again.
      const std::string uid = OrEmpty(email->GetUidText());
      // Clearing the mark leaves the new error text out of the move, so the second try can fit
      // where the first did not.
      email->SetModified(0);
      rc = outStore->MoveEmail(email, errorStore, 0);
      CLogFile* log = GetLog();
      if (rc == kStoreTooLarge) {
        outStore->RemoveEmail(email);
        if (log != nullptr)
          log->LogF(kLogWarning, kLogCritical,
                    "Email <%s> cannot be stored in the Error store: it would pass %s. The email was removed",
                    uid.c_str(), SpoolLimitText().c_str());
        return;
      }
      if (rc == 0 && log != nullptr)
        log->LogF(kLogWarning, kLogCritical,
                  "Email <%s> is stored in the Error store without its error text: with it the email would "
                  "pass %s",
                  uid.c_str(), SpoolLimitText().c_str());
    }
    // For a full store or a disk error the message stays in the out store with its error text, and
    // the next RecoverOutStore tries to file it again.
    if (rc != 0) KeepInOutStore(email, "Error", errorStore, rc);
    return;
  }
  outStore->RemoveEmail(email);
}

}  // namespace vireloft
