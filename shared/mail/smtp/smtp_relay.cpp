/*
 * Sets up and runs the outbound relay on top of CSmtpSender. Configure reads the settings, builds
 * the greeting lines and opens the queue folders; sessions get connections only when those folders
 * pass. Administrative commands forward stored e-mails or test a server, the latter on a thread of
 * its own whose answer is delivered later. A failed delivery is turned into a report before the
 * base class handles the message. Forwards and reports take the same two ways out: through the
 * submitter when there is one, otherwise into the queue store.
 */
#include "shared/mail/smtp/smtp_relay.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/containers/match_list.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/version.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/core/stats/statistics.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/ndr/ndr_email.h"
#include "shared/mail/smtp/smtp_queued_message.h"
#include "shared/mail/smtp/smtp_session.h"
#include "shared/mail/store/email_store.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/dns/dns_setup.h"
#include "shared/net/http/http_request.h"
#include "shared/net/resolve/host_names.h"
#include "shared/net/socket/tcp_request_client.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {
namespace {

constexpr char kRelayName[] = "SMTP Relay";
constexpr char kRelaySection[] = "smtpsender";
constexpr char kDefaultHeloLine[] = "HELO <host>.<domain>";

// Building a std::string from a null pointer is undefined, so texts that may be null pass through
// here first.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::string Trim(const std::string& text, const char* chars) {
  size_t start = text.find_first_not_of(chars);
  // Text made up of nothing but the given characters ends here; past this point the search from
  // the end always finds something.
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(chars);
  return text.substr(start, end - start + 1);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool ContainsNoCase(const std::string& text, const char* word) {
  return strcasestr(text.c_str(), word) != nullptr;
}

// Step 3 of both lines: a verb when there is none, no blanks or dots at the ends.
std::string FinishHelo(std::string line) {
  if (line.empty()) return "HELO";
  if (!ContainsNoCase(line, "HELO") && !ContainsNoCase(line, "EHLO")) line = "HELO " + line;
  // Trimming the dot matters when a template's domain is empty: "HELO mx1." becomes "HELO mx1".
  return Trim(line, " \t.");
}

// Stepping four characters on is enough because the replacement has the same length; a line that
// already says EHLO comes back unchanged.
std::string HeloToEhlo(std::string line) {
  for (size_t at = 0; (at = std::string(line).find("HELO", at)) != std::string::npos; at += 4)
    line.replace(at, 4, "EHLO");
  return line;
}

// A forward target: a plain address, nothing that could end a header line.
bool IsForwardAddress(const std::string& address) {
  return address.find_first_of("\r\n") == std::string::npos && IsSendableEnvelopeAddress(address.c_str()) &&
         LooksLikeEmailAddress(address.c_str(), false);
}

}  // namespace

CSmtpRelay::CSmtpRelay(CEmailSubmitter* owner) : CSmtpRelay(owner, kRelayName, kRelaySection) {}

// The submitter may be null; forwards and delivery reports then go straight into queueStore.
CSmtpRelay::CSmtpRelay(CEmailSubmitter* owner, const char* displayName, const char* section)
    : CServiceComponent(displayName, section), processor(owner) {
  protocolLogging = 0;
}

// The sessions have to go in this body, while the members of this class still exist; they are
// destroyed as soon as it ends.
CSmtpRelay::~CSmtpRelay() {
  protocolLog.reset();
  // Sessions file their messages through the sender while they go.
  pool.DeleteAll();
  pool.Clear();
}

// Index 1 is the sent store and every other index the error store. The result is null when that
// store is not set.
CEmailStore* CSmtpRelay::GetStore(int index) { return index == 1 ? sentStore : errorStore; }

long CSmtpRelay::MemoryUsage(CStrBuf&) { return BaseMemoryUsage() + GetMemorySize() + long(sizeof(*this)); }

void CSmtpRelay::RegisterStatistics() {
  // Without statistics the counters are not registered here, which is why OnDeliveryFailed tests
  // emailError before it counts.
  if (statistics == nullptr) return;
  statistics->FindOrCreate(kStatWithHistory, "EmailSent", &emailSent);
  statistics->FindOrCreate(kStatWithHistory, "EmailError", &emailError);
  statistics->FindOrCreate(kStatWithHistory, "EmailSentKBytes", &emailSentKBytes);
}

// May run again on a live relay. Most values are read into the member itself or into a local that
// starts from it, so a missing key keeps the current setting. The result is 1 even when the queue
// folders are refused; that state shows in queueRefused_ and in the connection count of 0.
int CSmtpRelay::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) {
  const char* section = sectionUid != nullptr && *sectionUid != '\0' ? sectionUid : Section();
  CLogFile* log = GetLog();
  if (log != nullptr) {
    log->Configure(configuration, descriptor, section);
    log->LogF(kLogConfig, kLogFull, "Initializing %s...", DisplayName());
  }
  auto getBool = [&](const char* key, int& value) {
    return configuration->GetBool(descriptor, key, value, section, -1, -1);
  };
  auto getInt = [&](const char* key, int& value) {
    return configuration->GetInt(descriptor, key, value, section, -1, -1);
  };
  auto getLong = [&](const char* key, long& value) {
    return configuration->GetLong(descriptor, key, value, section, -1, -1);
  };
  auto getString = [&](const char* key, CStrBuf& value) {
    return configuration->GetString(descriptor, key, value, section, -1, -1);
  };

  // Protocol log.
  getBool("smtplogging", protocolLogging);
  // The log object lives across configurations while logging stays on; switching it off drops it,
  // and switching it on again makes a new one.
  if (protocolLogging == 0) {
    protocolLog.reset();
  } else if (protocolLog == nullptr) {
    protocolLog = std::make_unique<CLogFile>("SMTPOut", 0, 1, 1);
    protocolLog->flushSize = 16;
    protocolLog->flushPeriod = 10;
    protocolLog->maxSize = 5000;
    protocolLog->history = 50;
  }

  // Mail server and sessions.
  getInt("port", mailServerPort);
  getString("host", mailServerHost);
  // This placeholder counts as no mail server at all.
  if (std::strcmp(mailServerHost.c_str(), "server_notconfigured") == 0) mailServerHost.Empty();
  // Only read here; the count is applied at the very end, once the queue folders have been
  // accepted.
  int connections = wantedCount;
  getInt("connections", connections);
  getBool("headerreceivedfrom", addReceived);
  getBool("scanfixoutbound", scanFixOutbound);

  // Routes.
  CStrBuf routes;
  getString("domainroutes", routes);
  ParseDomainRoutes(routes.c_str());
  configuration->GetPath(descriptor, "senderroutefile", senderRouteFile, section, -1, -1);
  LoadSenderRoutes();

  // Starts from 0 and not from the member, so a missing key means off here.
  int esmtpValue = 0;
  getBool("esmtp", esmtpValue);
  // A full name not found is looked up again at each configuration, not at
  // each session.
  fullHostNameAsked = false;
  // Has to come before ConfigureHeloLines, which chooses the greeting from the host names.
  GetOwnHostNames();
  esmtp = esmtpValue;

  long receiveCap = receiveTotal;
  long sendCap = sendTotal;
  getLong("maxrecvbps", receiveCap);
  getLong("maxsendbps", sendCap);
  SetBandwidth(int(receiveCap), int(sendCap));
  // The members are int while the getter fills a long, hence the locals that start from the
  // members and are narrowed afterwards.
  long timeout = stateTimeout;
  long duration = receiveWait;
  getLong("timeout", timeout);
  getLong("duration", duration);
  stateTimeout = int(timeout);
  receiveWait = int(duration);

  // Stores.
  getBool("storesent", keepSent);
  configuration->GetFlags(descriptor, "storesentsys", sentSystemTypes, section, -1, -1);
  getBool("storeerrors", keepErrors);
  configuration->GetFlags(descriptor, "storeerrorsys", errorSystemTypes, section, -1, -1);
  if (sentStore != nullptr) sentStore->Configure(configuration, descriptor, section, nullptr);
  if (errorStore != nullptr) errorStore->Configure(configuration, descriptor, section, "error");

  // Authentication and reports.
  configuration->GetEnum(descriptor, "authtype", authType, section, -1, -1);
  getString("authuser", authUser);
  getString("authid", authId);
  configuration->GetPassword(descriptor, "authpass", authPass, section, -1, -1);
  getBool("allowplainauth", allowPlainAuth);
  getBool("smartsslallowuntrusted", smartSslAllowUntrusted);
  getString("maxretryforward", maxRetryForward);
  if (ndrSettings == nullptr) ndrSettings = std::make_unique<CNdrSettings>();
  ndrSettings->Load(configuration, descriptor, section);

  int hops = 0;
  // Only a positive number replaces the limit; 0 or less leaves the current one.
  if (getInt("maxhops", hops) >= -1 && hops > 0) maxHops = hops;
  getBool("removehops", removeHops);
  singleRecipientDomains.reset();
  CMatchList* single = nullptr;
  configuration->GetMatchList(descriptor, "singlercptdomains", &single, section, -1, -1);
  // The list arrives as a raw pointer owned by this method: it is either handed to
  // singleRecipientDomains or deleted. An empty list leaves the member null, the same as no list.
  if (single != nullptr && single->count > 0) {
    single->caseSensitive = 0;
    singleRecipientDomains.reset(single);
  } else {
    delete single;
  }

  getInt("maxretry", maxRetry);
  // Minutes, multiplied once: a key missing everywhere keeps the period.
  long minutes = retryPeriod / 60;
  getLong("retryperiod", minutes);
  // A configured 15 is stored as 900 seconds; 0 or a negative number leaves the period as it was.
  if (minutes > 0) retryPeriod = int(minutes * 60);
  configuration->GetFlags(descriptor, "maxretryaction", maxRetryAction, section, -1, -1);
  CStrBuf adminText;
  configuration->GetString(descriptor, "administrator:emailaddresslist", adminText, nullptr, -1, -1);
  administrators = std::make_unique<CStringList>();
  {
    std::string all = OrEmpty(adminText.c_str());
    size_t start = 0;
    // The comparison includes the end of the text so that the last address, which has no comma
    // after it, is handled too. Empty pieces are dropped: "a, ,b" gives two entries.
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      std::string address = Trim(all.substr(start, comma - start), " \t\r\n");
      if (!address.empty()) administrators->AddCopy(address.c_str());
      start = comma + 1;
    }
  }

  // Local domains.
  localDomains = std::make_unique<CLocalDomainList>();
  CStrBuf domains;
  CStrBuf primary;
  configuration->GetString(descriptor, "smtpserver:domains", domains, nullptr, -1, -1);
  configuration->GetString(descriptor, "smtpserver:domainprimary", primary, nullptr, -1, -1);
  localDomains->Load(domains.c_str());
  if (!primary.IsEmpty()) localDomains->SetPrimary(primary.c_str());

  // Needs what was read above: the local domains with their primary, authType and the host names.
  ConfigureHeloLines(configuration, descriptor, section);

  // Name servers for MX look-ups.
  CStringList* serverList = nullptr;
  configuration->GetStringList(descriptor, "dnsserverlist", &serverList, section, -1, -1);
  std::unique_ptr<CStringList> servers(serverList);
  CStrBuf explicitHost;
  const bool hasExplicit =
      configuration->GetString(descriptor, "mxexplicithost", explicitHost, section, -1, -1) == 0 &&
      !explicitHost.IsEmpty();
  if (log != nullptr) log->LogF(kLogConfig, kLogDebug, "Initializing mxlookup");
  // The resolver is set up when there is at least one name server or an explicit host. With
  // neither, this method leaves it as it is.
  if ((servers != nullptr && servers->count > 0) || hasExplicit) {
    auto* list = new CStrList();
    for (int i = 0; servers != nullptr && i < servers->count; ++i) list->AddCopy(servers->GetAt(i));
    InitDnsResolver(hasExplicit ? explicitHost.c_str() : nullptr, &list);
    // The call got the address of the pointer, so this deletes whatever the pointer holds
    // afterwards; null is fine.
    delete list;
  }

  // Refused folders take the connections down to 0, also on a relay that was running. A later
  // configuration that finds the folders in order clears the flag and restores the configured
  // count.
  if (!OpenQueueFolders()) {
    queueRefused_ = true;
    SetConnectionCount(0);
    AdjustConnections();
    return 1;
  }
  queueRefused_ = false;
  if (log != nullptr) log->LogF(kLogConfig, kLogDebug, "Initializing multiplexer");
  SetConnectionCount(connections);
  AdjustConnections();
  if (log != nullptr) log->LogF(kLogConfig, kLogDebug, "Initializing module complete");
  return 1;
}

// Checks the permissions of all folders before it opens the first one, so a folder with loose
// rights stops the start with none of them opened here. queueStore is required, while outStore and
// retryStore may be null.
bool CSmtpRelay::OpenQueueFolders() {
  CLogFile* log = GetLog();
  for (CEmailStore* store : {queueStore, outStore, retryStore}) {
    if (store == nullptr) continue;
    const std::string& folder = store->Items().Folder();
    platform::FsStat info;
    // pick-up folders: whoever may write there may send mail as the service
    if (platform::StatFile(folder.c_str(), &info) && (info.mode & (S_IWGRP | S_IWOTH)) != 0) {
      if (log != nullptr)
        log->LogF(kLogError, kLogCritical,
                  "Queue directory '%s' can be written by other users, not starting multiplexer",
                  folder.c_str());
      return false;
    }
  }
  if (queueStore == nullptr || queueStore->Open() != 0) {
    if (log != nullptr)
      log->LogF(kLogError, kLogCritical,
                "Queue directory '%s' missing or inaccessible, not starting multiplexer",
                queueStore != nullptr ? queueStore->Items().Folder().c_str() : "");
    return false;
  }
  for (CEmailStore* store : {outStore, retryStore}) {
    if (store != nullptr && store->Open() != 0) {
      if (log != nullptr)
        log->LogF(kLogError, kLogCritical,
                  "Queue directory '%s' missing or inaccessible, not starting multiplexer",
                  store->Items().Folder().c_str());
      return false;
    }
  }
  return true;
}

// Builds two greetings, one for remote servers and one for local ones. The remote line is either
// the machine's own name, used as found, or a template whose placeholders are filled in; the local
// line is always a template. Both end in FinishHelo, so neither can be left empty.
void CSmtpRelay::ConfigureHeloLines(CConfigFile* configuration, CXmlNode* descriptor, const char* section) {
  CLogFile* log = GetLog();
  CStrBuf heloDomain;
  CStrBuf remoteText(kDefaultHeloLine);
  configuration->GetString(descriptor, "helodomain", heloDomain, section, -1, -1);
  configuration->GetString(descriptor, "heloline", remoteText, section, -1, -1);
  const char* primary = localDomains != nullptr ? localDomains->GetPrimary() : nullptr;
  // Order of choice: the primary local domain, then the configured HELO domain, then the computer
  // name.
  const std::string domain = primary != nullptr && *primary != '\0' ? primary
                             : !heloDomain.IsEmpty()                ? heloDomain.c_str()
                                                                    : computerName.c_str();
  std::string remote = OrEmpty(remoteText.c_str());
  bool named = false;
  // Only an empty or default line may be replaced by a host name that was looked up; a line the
  // administrator wrote is kept as a template.
  if (remote.empty() || remote == kDefaultHeloLine) {
    if (log != nullptr) log->LogF(kLogConfig, kLogDebug, "Retrieving hostname/IP address of server");
    // The full name is the last resort: it is used when there is no own host name, no HELO domain
    // and no primary domain. If it is empty as well, named stays false and the template below
    // decides.
    if (ownHostName.IsEmpty() && heloDomain.IsEmpty() && (primary == nullptr || *primary == '\0') &&
        !fullHostName.IsEmpty()) {
      // Without a configured name or domain the machine's full name greets.
      remote = std::string("HELO ") + fullHostName.c_str();
      if (log != nullptr)
        log->LogF(kLogConfig, kLogDebug, "Initializing HELO with the full host name %s",
                  fullHostName.c_str());
      named = true;
    } else if (!ownHostName.IsEmpty()) {
      // SMTP wants an address literal in square brackets, so a dotted address is wrapped and a
      // name is not.
      if (IsDottedIpAddress(ownHostName)) {
        remote = std::string("HELO [") + ownHostName.c_str() + "]";
        if (log != nullptr)
          log->LogF(kLogConfig, kLogDebug, "Initializing HELO with IP address %s", ownHostName.c_str());
      } else {
        remote = std::string("HELO ") + ownHostName.c_str();
        if (log != nullptr)
          log->LogF(kLogConfig, kLogDebug, "Initializing HELO with hostname %s", ownHostName.c_str());
      }
      named = true;
    }
  }
  auto fillHost = [&](std::string& line) {
    if (line.find("<host>") == std::string::npos) return;
    if (log != nullptr) log->LogF(kLogConfig, kLogDebug, "Initializing host name only");
    ReplaceAll(line, "<host>", computerName.c_str());
  };
  // With computer name "mx1" and domain "example.org" the default template becomes "HELO
  // mx1.example.org". A line taken from a host name skips this step, having no placeholders.
  if (!named && !remote.empty()) {
    ReplaceAll(remote, "<domain>", domain);
    fillHost(remote);
    remote = Trim(remote, " \t\r\n");
  }
  remote = FinishHelo(remote);

  configuration->GetBool(descriptor, "usesmarthost", useSmartHost, section, -1, -1);
  // The other smart host keys are read only while the switch is on.
  if (useSmartHost != 0) {
    configuration->GetBool(descriptor, "smartssl", smartTls, section, -1, -1);
    configuration->GetEnum(descriptor, "smartauthtype", smartAuthType, section, -1, -1);
    configuration->GetString(descriptor, "smartauthuser", smartAuthUser, section, -1, -1);
    configuration->GetString(descriptor, "smartauthid", smartAuthId, section, -1, -1);
    configuration->GetPassword(descriptor, "smartauthpass", smartAuthPass, section, -1, -1);
    configuration->GetInt(descriptor, "smartport", smartPort, section, -1, -1);
    configuration->GetString(descriptor, "smarthost", smartHost, section, -1, -1);
    // Three dots stand for a host that was not filled in.
    if (std::strcmp(smartHost.c_str(), "...") == 0) smartHost.Empty();
    // AUTH is an SMTP extension, which a server announces in its answer to EHLO, so a login needs
    // that verb in the greeting.
    if (!smartHost.IsEmpty() && smartAuthType == kSmtpAuthLogin) remote = HeloToEhlo(remote);
  } else {
    // Clears a host left from an earlier configuration, so that switching the option off takes
    // effect.
    smartHost.Empty();
  }
  RemoteHelo().Set(remote.c_str());
  if (log != nullptr) log->LogF(kLogConfig, kLogDebug, "Remote HELO line set to '%s'", remote.c_str());

  CStrBuf localText("HELO <host>");
  configuration->GetString(descriptor, "helolinelocal", localText, section, -1, -1);
  std::string local = OrEmpty(localText.c_str());
  if (!local.empty()) {
    // Unlike the remote line, this one does not fall back to the computer name for its domain.
    const std::string localDomain = primary != nullptr && *primary != '\0' ? primary : heloDomain.c_str();
    ReplaceAll(local, "<domain>", localDomain);
    fillHost(local);
  }
  local = FinishHelo(local);
  // Follows authType, the setting of the mail server, whereas the remote line follows
  // smartAuthType. It comes after FinishHelo so that a verb added there is changed too.
  if (authType == kSmtpAuthLogin) local = HeloToEhlo(local);
  LocalHelo().Set(local.c_str());
  if (log != nullptr) log->LogF(kLogConfig, kLogDebug, "Local HELO line set to '%s'", local.c_str());
}

std::unique_ptr<CSmtpMessage> CSmtpRelay::TakeNextMessage() {
  // No message is handed out while the folders are refused, even if a session still asks. Each
  // Configure decides this anew.
  if (queueRefused_) {
    queueTouched_ = false;
    return nullptr;
  }
  return CSmtpSender::TakeNextMessage();
}

// Command names match in any case. The path is parsed before the handlers run, since they read
// query parameters. The handlers return 0 for failures too; what went wrong is told in the reply
// text, if at all.
int CSmtpRelay::HandleCommand(const char* command, int, CHttpRequest* request, CSendBuffer* reply) {
  if (request != nullptr) request->ParsePath();
  if (command == nullptr) return kServiceMethodNotFound;
  if (strcasecmp(command, "EMAILSTORESENTFWD") == 0) return ForwardStoredEmails(sentStore, request, reply);
  if (strcasecmp(command, "EMAILSTOREERRORFWD") == 0) return ForwardStoredEmails(errorStore, request, reply);
  if (strcasecmp(command, "SMTPRELAYTESTCONNECTION") == 0) return TestConnection(request, reply);
  return kServiceMethodNotFound;
}

// The primary local domain, else the own host name, else an empty text, which OnDeliveryFailed
// passes on as null.
std::string CSmtpRelay::ReportDomain() const {
  const char* primary = localDomains != nullptr ? localDomains->GetPrimary() : nullptr;
  if (primary != nullptr && *primary != '\0') return primary;
  return ownHostName.c_str() != nullptr ? ownHostName.c_str() : "";
}

// Takes one id per line from the request body and sends each of those e-mails to a single address.
// Nothing is loaded until the number of ids and the address have been accepted.
int CSmtpRelay::ForwardStoredEmails(CEmailStore* store, CHttpRequest* request, CSendBuffer* reply) {
  if (store == nullptr || request == nullptr || request->GetBody() == nullptr ||
      request->GetBodyLength() <= 0)
    return 0;
  std::vector<std::string> ids;
  const std::string body(request->GetBody(), size_t(request->GetBodyLength()));
  size_t start = 0;
  // Blank lines are skipped and a CR before the line end is trimmed, so "a\r\n\r\nb" gives the ids
  // "a" and "b".
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string id = Trim(body.substr(start, end - start), " \t\r");
    if (!id.empty()) ids.push_back(id);
    start = end + 1;
  }
  CLogFile* log = GetLog();
  // A list that is too long is refused as a whole, not cut to the limit.
  if (int(ids.size()) > SmtpRelayLimits::kMaxForwardIds) {
    if (log != nullptr)
      log->LogF(kLogWarning, kLogGeneral, "Forward request refused: %ld ids, at most %d", long(ids.size()),
                SmtpRelayLimits::kMaxForwardIds);
    if (reply != nullptr)
      reply->Format("Forward failed: more than %d ids\n", SmtpRelayLimits::kMaxForwardIds);
    return 0;
  }
  const std::string admin =
      administrators != nullptr && administrators->count > 0 ? OrEmpty(administrators->GetAt(0)) : "";
  const char* given = request->GetQueryParam(7, "address", true);
  std::string address;
  // Only a missing parameter falls back to the first administrator. One that is present but has
  // five characters or fewer after trimming, an empty one included, ends the request without a
  // reply text.
  if (given == nullptr) {
    address = admin;
  } else {
    address = Trim(given, " \t");
    if (address.size() <= 5) return 0;
  }
  if (address.empty()) return 0;
  // The administrator's address from the configuration goes through this check as well.
  if (!IsForwardAddress(address)) {
    if (log != nullptr) log->LogF(kLogWarning, kLogGeneral, "Forward request refused: not an e-mail address");
    if (reply != nullptr) reply->Set("Forward failed: not an e-mail address\n");
    return 0;
  }
  int forwarded = 0;
  for (const std::string& id : ids) forwarded += ForwardOne(store, id.c_str(), address, admin);
  if (log != nullptr)
    log->LogF(kLogMessage, kLogVerbose, "Forwarded %d of %ld stored emails to %s", forwarded,
              long(ids.size()), address.c_str());
  return 0;
}

// Returns 1 when the e-mail was handed on and 0 otherwise, so the caller can add up the results.
// An id that cannot be loaded counts as 0 and does not stop the rest.
int CSmtpRelay::ForwardOne(CEmailStore* store, const char* id, const std::string& address,
                           const std::string& admin) {
  // the item store turns the id into a safe file name inside its folder
  std::unique_ptr<CQueuedEmail> stored(store->LoadEmail(id));
  if (stored == nullptr) return 0;
  std::string subject = std::string("Fwd: ") + OrEmpty(stored->GetSubject());
  if (processor != nullptr) {
    // Old results and recipients go first, so that the forward target is the only recipient left.
    stored->ClearResults();
    stored->ClearRecipients();
    stored->SetSubject(subject.c_str());
    // Without an administrator the stored e-mail keeps its From and sender.
    if (!admin.empty()) {
      stored->SetFrom(admin.c_str());
      stored->SetSender(admin.c_str());
    }
    stored->SetModified(1);
    stored->AddRecipient(address.c_str());
    // A copy: the stored original stays where it is.
    CEmailMessage* handed = stored.get();
    // Nonzero means success here, the opposite of AddEmail below, where 0 does. The loaded object
    // still belongs to stored, which deletes it on return.
    return processor->SubmitEmail(store, handed, 1, 0) != 0 ? 1 : 0;
  }
  if (queueStore == nullptr) return 0;
  // a copy goes out through the queue; the stored original stays
  std::unique_ptr<CEmailMessage> copy(stored->Clone(nullptr, true, false));
  if (copy == nullptr) return 0;
  copy->SetSubject(subject.c_str());
  if (!admin.empty()) {
    copy->SetFrom(admin.c_str());
    copy->SetSender(admin.c_str());
  }
  copy->AddRecipient(address.c_str());
  copy->SetModified(1);
  const int rc = queueStore->AddEmail(copy.get());
  if (rc != 0 && GetLog() != nullptr)
    GetLog()->LogF(kLogError, kLogCritical, "The forwarded copy of email <%s> could not be queued: %s", id,
                   StoreResultText(rc));
  return rc == 0 ? 1 : 0;
}

// Checks the parameters and starts the test, but does not wait for it: the reply is deferred and
// gets its text from the test thread.
int CSmtpRelay::TestConnection(CHttpRequest* request, CSendBuffer* reply) {
  if (reply == nullptr) return 0;
  const char* local = request != nullptr ? request->GetQueryParam(5, "local", true) : nullptr;
  const char* serverText = request != nullptr ? request->GetQueryParam(6, "server", true) : nullptr;
  const char* portText = request != nullptr ? request->GetQueryParam(4, "port", true) : nullptr;
  if (serverText == nullptr || *serverText == '\0' || portText == nullptr || *portText == '\0') {
    reply->Set("Test connection failed: Internal Error\n");
    return 0;
  }
  const std::string server = serverText;
  // Text that is not a number gives port 0.
  const int port = std::atoi(portText);
  CLogFile* log = GetLog();
  if (log != nullptr)
    log->LogF(kLogMessage, kLogGeneral, "Testing the connection to %s:%d", server.c_str(), port);
  auto test = std::make_unique<CTestConnectReply>();
  // The parameter "local" only has to be non-empty to choose the local greeting, so the test
  // greets the server with a line the relay has configured.
  test->Start(server.c_str(), port,
              local != nullptr && *local != '\0' ? LocalHelo().c_str() : RemoteHelo().c_str(), kProductName);
  // From here on the reply owns the test object, whose thread may already be running.
  reply->SetDeferred(std::move(test));
  return 0;
}

// Counts the failure, sends a report if one is due and then lets the base class go on. A report
// that cannot be made or queued does not keep the base class from running.
void CSmtpRelay::OnDeliveryFailed(CSmtpMessage* message, const char* systemType) {
  CEmailMessage& failed = message->Email();
  if (emailError != nullptr) emailError->Add(1);
  const bool system = systemType != nullptr && *systemType != '\0';
  CNdrSettings* settings = ndrSettings.get();
  std::unique_ptr<CNdrSettings> defaults;
  // Covers a relay that has no report settings yet. defaults is declared outside this block
  // because settings points into it until the report is built.
  if (settings == nullptr) {
    defaults = std::make_unique<CNdrSettings>();
    defaults->Load(nullptr, nullptr, nullptr);
    settings = defaults.get();
  }
  // reports are never made about reports or alerts
  if (!system && queueStore != nullptr) {
    const std::string domain = ReportDomain();
    std::unique_ptr<CNdrEmail> report(settings->BuildNdr(domain.empty() ? nullptr : domain.c_str(),
                                                         "deliveryndr", nullptr, administrators.get()));
    if (report != nullptr) {
      report->SetMeta("systype", "sendalert");
      int recipients = 0;
      auto addRecipient = [&](const char* address, bool to) {
        CEmailAddress parsed(address, nullptr);
        // An address that parses to nothing is left out and not counted, so the count below covers
        // only recipients really added.
        if (parsed.length == 0) return;
        if (to)
          report->AddRecipientAndTo(&parsed, true);
        else
          report->AddRecipient(parsed.c_str());
        ++recipients;
      };
      // maxRetryAction is a set of bits: 2 reports to the sender, 8 to the administrators and 16
      // to the forward address. A value of 10 therefore reaches the sender and the administrators.
      if ((maxRetryAction & 2) != 0) {
        const char* returnPath = failed.GetReturnPath();
        std::string target = OrEmpty(returnPath);
        // The sender address stands in only when the return path is empty; whichever is chosen
        // must still pass the address checks.
        if (target.empty() && failed.GetSenderAddress() != nullptr)
          target = OrEmpty(failed.GetSenderAddress()->c_str());
        if (!target.empty() && IsSendableEnvelopeAddress(target.c_str()) &&
            LooksLikeEmailAddress(target.c_str(), false))
          addRecipient(target.c_str(), true);
      }
      if ((maxRetryAction & 8) != 0 && administrators != nullptr) {
        for (int i = 0; i < administrators->count; ++i) addRecipient(administrators->GetAt(i), false);
      }
      if ((maxRetryAction & 16) != 0 && !maxRetryForward.IsEmpty())
        addRecipient(maxRetryForward.c_str(), true);
      // With no usable recipient the report is dropped before it is filled in.
      if (recipients > 0) {
        report->FillFromFailed(localDomains.get(), &failed);
        if (processor != nullptr) {
          CEmailMessage* handed = report.get();
          processor->SubmitEmail(nullptr, handed, 1, 0);
        } else if (const int rc = queueStore->AddEmail(report.get()); rc != 0 && GetLog() != nullptr) {
          GetLog()->LogF(kLogError, kLogCritical, "The delivery report of email <%s> could not be queued: %s",
                         OrEmpty(failed.GetUidText()), StoreResultText(rc));
        }
      }
    }
  }
  // Comes last because the report is filled from the failed message, which must still be intact
  // until then. System e-mails skip the report but come here as well.
  CSmtpSender::OnDeliveryFailed(message, systemType);
}

CTestConnectReply::CTestConnectReply() : CThreadedReply("TestConnect") {}

// The thread must have ended before the members go, since Run reads them. A base class destructor
// would be too late, as it runs after they are destroyed.
CTestConnectReply::~CTestConnectReply() { StopAndWait(); }

// Sets every field before the thread starts, because Run reads them without a lock.
void CTestConnectReply::Start(const char* serverName, int serverPort, const char* helo, const char* product) {
  server.Set(OrEmpty(serverName));
  port = serverPort;
  heloLine.Set(OrEmpty(helo));
  productName.Set(OrEmpty(product));
  CThreadBase::Start(0, 0);
}

// Runs on the test thread: sends the greeting, takes what the server returns and words the result.
// The checks below go from no answer to a wrong one, then to the relay's own answer, and only what
// passes all of them is a success.
int CTestConnectReply::Run() {
  CTcpRequestClient client;
  client.SetServer(server.c_str(), port);
  std::string request = heloLine.IsEmpty() ? std::string("HELO") : std::string(heloLine.c_str());
  request += "\r\n";
  client.SetRequest(request.c_str());
  // Bounds the memory that a server under test can make this thread use.
  client.maxReplyBytes = SmtpRelayLimits::kMaxTestReplyBytes;
  std::unique_ptr<CStrBuf> answer;
  client.Execute(&answer, SmtpRelayLimits::kTestTimeoutSeconds, SmtpRelayLimits::kTestTimeoutSeconds);
  std::string result;
  // Built from pointer and length, so a zero byte in the answer does not cut it short.
  const std::string text = answer != nullptr && answer->length > 0
                               ? std::string(answer->data, size_t(answer->length))
                               : std::string();
  if (text.empty()) {
    result = "Test connection failed: Couldn't communicate with server\n";
  } else if (text[0] != '2') {
    result = "Test connection failed: Server responded with unexpected response:\n" + text;
  } else if (port == 25 &&
             (strcmp(server.c_str(), "127.0.0.1") == 0 || strcasecmp(server.c_str(), "localhost") == 0) &&
             !productName.IsEmpty() && text.find(productName.c_str()) != std::string::npos) {
    result = std::string("Test connection failed:\n") +
             "It may be that you configured the relay to send to itself, please check your settings\n" +
             "Response received:\n" + text;
  } else {
    result = "Test connection successful:\n" + text;
  }
  SetResult(result.data(), int(result.size()));
  return 0;
}

}  // namespace vireloft
