/*
 * Looks up domain registrations over TCP and turns the registries' differing text answers into one
 * record. LookupWhois polls CachedLookup, which asks the base engine; a worker then runs Resolve
 * and so Query, which picks a server by the domain's ending and follows referrals from answer to
 * answer. The finished text comes back to the caller, is written to a file and handed to Parse.
 * Parse and Query both lean on FindLabel, so its preference for labels that begin a line shapes
 * layouts, values and referrals alike.
 */
#include "shared/net/whois/whois_client.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/time/date_parse.h"
#include "shared/net/socket/socket.h"

namespace vireloft {
namespace {

// Whois hosts of the registries, in the order the endings are compared.
std::vector<WhoisServer> DefaultServers() {
  // The top row has a second role: ServerFor falls back to it, so a name ending in ".de" is asked
  // at the ".com" host.
  return {{".com", "whois.verisign-grs.com"},
          {".net", "whois.verisign-grs.com"},
          {".co.uk", "whois.nic.uk"},
          {".us", "whois.nic.us"},
          {".fr", "whois.nic.fr"},
          {".be", "whois.dns.be"},
          {".info", "whois.nic.info"},
          {".biz", "whois.nic.biz"},
          {".org", "whois.pir.org"},
          {".mil", "whois.nic.mil"},
          {".gov", "whois.dotgov.gov"},
          {".gov.uk", "whois.ja.net"},
          {".ac.uk", "whois.ja.net"},
          {".edu", "whois.educause.edu"},
          {".no", "whois.norid.no"}};
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first occurrence of label (any case) that begins a line after
// optional blanks, else the first anywhere; null when absent.
const char* FindLabel(const char* text, int labelLength, const char* label) {
  // Holds the first match inside a line while the scan goes on: with "Sponsoring Registrar: A" on
  // one line and "Registrar: B" on the next, a search for "Registrar:" returns the second.
  const char* any = nullptr;
  for (const char* p = text; *p != '\0'; ++p) {
    if (strncasecmp(p, label, size_t(labelLength)) != 0) continue;
    const char* q = p;
    while (q > text && (q[-1] == ' ' || q[-1] == '\t')) --q;
    if (q == text || q[-1] == '\n') return p;
    if (any == nullptr) any = p;
  }
  return any;
}

void Trim(CStrBuf& out) {
  int start = 0;
  while (start < out.length && IsBlank(out.data[start])) ++start;
  // For a text of blanks only, start has reached the length and end stops there at once, so zero
  // bytes are kept.
  int end = out.length;
  while (end > start && IsBlank(out.data[end - 1])) --end;
  out.KeepMid(start, end - start);
}

int Field(const char* answer, const char* label, CStrBuf& out, bool block) {
  return CWhoisRecord::GetField(answer, int(strlen(label)), label, out, block);
}

// The date of the first line of a value, after a leading "before".
int64_t DateOf(const CStrBuf& value) {
  std::string text(value.c_str());
  size_t lineEnd = text.find_first_of("\r\n");
  if (lineEnd != std::string::npos) text.resize(lineEnd);
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return 0;
  text.erase(0, start);
  // Erasing the word from "before 1996" leaves " 1996", hence the second skip of blanks. A bare
  // "before" gives 0, which Parse takes as no date.
  if (strncasecmp(text.c_str(), "before", 6) == 0) text.erase(0, 6);
  start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return 0;
  return ParseDateText(text.c_str() + start);
}

int64_t DateField(const char* answer, const char* label, bool block) {
  CStrBuf value;
  return Field(answer, label, value, block) != 0 ? DateOf(value) : 0;
}

void FirstLine(const CStrBuf& text, CStrBuf& out) {
  const char* s = text.c_str();
  size_t n = strcspn(s, "\r\n");
  out.Assign(int(n), s);
  Trim(out);
}

void AppendLineField(const char* answer, const char* label, CStrBuf& out) {
  CStrBuf value;
  if (Field(answer, label, value, false) != 0) out.Append(value);
}

}  // namespace

int CWhoisRecord::GetField(const char* answer, int labelLength, const char* label, CStrBuf& out, bool block) {
  out.Empty();
  if (answer == nullptr || label == nullptr || labelLength <= 0) return 0;
  const char* found = FindLabel(answer, labelLength, label);
  if (found == nullptr) return 0;
  // IsBlank includes line ends, so a value that starts on the line below its label is found too:
  // "Registrar:", a line end and "  Acme" give "Acme", even without block.
  const char* value = found + labelLength;
  while (IsBlank(*value)) ++value;
  const char* end;
  if (block) {
    const char* crlf = strstr(value, "\r\n\r\n");
    const char* lflf = strstr(value, "\n\n");
    end = crlf;
    // The nearer blank line ends the block, whichever line-end style it uses; with neither present
    // the value runs to the end of the text.
    if (end == nullptr || (lflf != nullptr && lflf < end)) end = lflf;
    if (end == nullptr) end = value + strlen(value);
  } else {
    end = strchr(value, '\n');
    if (end == nullptr) end = value + strlen(value);
  }
  out.Assign(int(end - value), value);
  Trim(out);
  return 1;
}

int CWhoisRecord::Parse(const char* answer) {
  // Clearing comes first so that a reused record keeps nothing of its last answer, even when
  // answer is null. Layout 6 also appends to registrantAddress, so old text there would run into
  // the new address.
  created = 0;
  expires = 0;
  registrar.Empty();
  registrantAddress.Empty();
  registrantName.Empty();
  domainName.Empty();
  registrantType.Set("Organization");
  if (answer == nullptr) return 0;
  static const char* const kSelectors[] = {"Registrant's agent:",
                                           "Registrar:",
                                           "Registered By:",
                                           "Registration Service Provider:",
                                           "Registrar Name....:",
                                           "Sponsoring Registrar:",
                                           "mnt-by:"};
  // A selector that begins a line wins, so "Sponsoring Registrar:" is not
  // read as the "Registrar:" layout.
  int layout = 0;
  // Pass 0 accepts only selectors that begin a line, pass 1 a match anywhere. Within a pass the
  // table order decides, not the position in the answer. A line starting with "Sponsoring
  // Registrar:" fails at index 1 in pass 0, matches at index 5 and gives layout 6. The cases below
  // depend on this order.
  for (int pass = 0; pass < 2 && layout == 0; ++pass) {
    for (int i = 0; i < 7 && layout == 0; ++i) {
      const char* at = FindLabel(answer, int(strlen(kSelectors[i])), kSelectors[i]);
      if (at == nullptr) continue;
      const char* q = at;
      while (q > answer && (q[-1] == ' ' || q[-1] == '\t')) --q;
      if (pass == 1 || q == answer || q[-1] == '\n') layout = i + 1;
    }
  }
  CStrBuf value;
  switch (layout) {
    case 1: {
      Field(answer, "Registrant's agent:", registrar, true);
      Field(answer, "Domain name:", domainName, true);
      Field(answer, "Registrant:", registrantName, true);
      // An empty value keeps the default type.
      if (Field(answer, "Registrant type:", value, true) != 0 && !value.IsEmpty())
        registrantType.Set(value.c_str());
      Field(answer, "Registrant's address:", registrantAddress, true);
      CStrBuf dates;
      // The dates block is cut out first and searched by itself, so the same labels elsewhere in
      // the answer are not read. A registration date that is missing or unreadable comes back as 0
      // and lets "Last updated:" stand in.
      if (Field(answer, "Relevant dates:", dates, true) != 0) {
        created = DateField(dates.c_str(), "Registered on:", false);
        if (created == 0) created = DateField(dates.c_str(), "Last updated:", false);
        expires = DateField(dates.c_str(), "Renewal date:", false);
      }
      break;
    }
    case 2:
      Field(answer, "Registrar:", registrar, true);
      Field(answer, "Domain Name:", domainName, false);
      // The block may run on over further lines, but DateOf reads just its first line, so the text
      // after the date does no harm.
      created = DateField(answer, "Creation Date:", true);
      expires = DateField(answer, "Expiration Date:", true);
      Field(answer, "REGISTRANT CONTACT INFO", registrantAddress, true);
      FirstLine(registrantAddress, registrantName);
      break;
    case 3:
      Field(answer, "Registered By:", registrar, true);
      Field(answer, "Domain:", domainName, true);
      Field(answer, "Registered For:", registrantName, true);
      Field(answer, "Domain Owner:", registrantAddress, true);
      registrantType.Set("Government/Educational");
      created = DateField(answer, "Entry created:", true);
      break;
    case 4:
      Field(answer, "Registration Service Provider:", registrar, true);
      Field(answer, "Domain name:", domainName, true);
      Field(answer, "Registrant:", registrantAddress, true);
      // A block of "Acme Ltd" and then a street gives the name "Acme Ltd"; the address keeps that
      // line as well.
      FirstLine(registrantAddress, registrantName);
      expires = DateField(answer, "Record expires on", true);
      created = DateField(answer, "Record created on", true);
      break;
    case 5:
      Field(answer, "Registrar Name....:", registrar, true);
      Field(answer, "Domain Name:", domainName, true);
      Field(answer, "Registrant:", registrantAddress, true);
      registrantName.Set(registrantAddress.c_str());
      expires = DateField(answer, "Expires on..............:", true);
      created = DateField(answer, "Created on..............:", true);
      break;
    case 6:
      Field(answer, "Sponsoring Registrar:", registrar, false);
      Field(answer, "Domain Name:", domainName, false);
      Field(answer, "Registrant Organization:", registrantName, false);
      // The expiry label tells two variants of this layout apart. The longer label must be tried
      // first: "Expiration Date:" is also found inside "Domain Expiration Date:", so the reverse
      // order would take the second branch for both. With neither label the dates stay 0 and the
      // address empty.
      if (Field(answer, "Domain Expiration Date:", value, false) != 0) {
        expires = DateOf(value);
        created = DateField(answer, "Domain Registration Date:", false);
        for (const char* label :
             {"Registrant Address1:", "Registrant City:", "Registrant Postal Code:", "Registrant Country:",
              "Registrant Phone Number:", "Registrant Facsimile Number:", "Registrant Email:"})
          AppendLineField(answer, label, registrantAddress);
      } else if (Field(answer, "Expiration Date:", value, false) != 0) {
        expires = DateOf(value);
        created = DateField(answer, "Created On:", false);
        for (const char* label :
             {"Registrant Street1:", "Registrant Street2:", "Registrant Street3:", "Registrant City:",
              "Registrant Stat/Province:", "Registrant Postal Code:", "Registrant Country:",
              "Registrant Phone:", "Registrant FAX:", "Registrant Email:"})
          AppendLineField(answer, label, registrantAddress);
      }
      break;
    case 7:
      Field(answer, "mnt-by:", registrar, true);
      Field(answer, "domain:", domainName, false);
      // Without block only one "address:" line is taken; this layout leaves the dates at 0 and the
      // name empty.
      Field(answer, "address:", registrantAddress, false);
      break;
    default:
      break;
  }
  return layout;
}

bool IsWhoisDomain(const char* domain) {
  if (domain == nullptr) return false;
  size_t n = strlen(domain);
  if (n == 0 || n > size_t(kWhoisMaxDomain)) return false;
  // Starting as if after a dot makes a leading dot an empty label, so ".com" is refused like
  // "a..b"; the final return refuses "com.". The admitted characters include no line end or slash,
  // which Query needs for its single query line and CachedLookup for its file name.
  char previous = '.';
  for (size_t i = 0; i < n; ++i) {
    char c = domain[i];
    bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '-' && c != '.') return false;
    if (c == '.' && previous == '.') return false;  // empty label
    previous = c;
  }
  return previous != '.';
}

CWhoisClient::CWhoisClient(int workerCount, int minimumLifetime)
    : CLookupEngine(workerCount, minimumLifetime), servers(DefaultServers()) {}

// Workers call Resolve and read servers and port, so they must stop here, before those members and
// this class's override are gone; the base destructor would run too late.
CWhoisClient::~CWhoisClient() { StopWorkers(); }

int CWhoisClient::Resolve(CLookupWorker* /*worker*/, int /*kind*/, const char* name, CStrBuf& text,
                          int* /*lifetime*/) {
  return Query(name, text);
}

const char* CWhoisClient::ServerFor(const char* domain) const {
  if (servers.empty()) return nullptr;
  size_t n = strlen(domain);
  for (const WhoisServer& row : servers) {
    // The length test keeps the compare from starting before the name, as with "us" against ".us".
    // For "example.gov.uk" the ".gov" row sees "v.uk" and fails, so the later ".gov.uk" row is
    // reached.
    if (row.suffix.size() <= n &&
        memcmp(domain + n - row.suffix.size(), row.suffix.data(), row.suffix.size()) == 0)
      return row.host.c_str();
  }
  return servers.front().host.c_str();
}

int CWhoisClient::Query(const char* domain, CStrBuf& answer) {
  answer.Empty();
  if (!IsWhoisDomain(domain)) return -2;
  const char* first = ServerFor(domain);
  if (first == nullptr) return -2;
  std::string server = first;
  std::vector<std::string> asked;
  // RFC 3912: the query line ends in CRLF.
  std::string query = std::string(domain) + "\r\n";
  for (;;) {
    asked.push_back(server);
    CSocket socket;
    if (socket.Create(kSocketKeepAlive | kSocketDontLinger | kSocketReuseAddress, kSocketStream) != 0)
      return -2;
    // A referred server that cannot be reached fails the whole query. Callers must go by the
    // result, since answer may still hold the previous server's text.
    if (socket.Connect(server.c_str(), port, 1) != 0) return -2;
    if (socket.SendAll(kWhoisSendSeconds, kWhoisIdleSeconds, query.data(), int(query.size())) != 0) return -2;
    CStrBuf received;
    socket.ReceiveAll(kWhoisDeadlineSeconds, kWhoisDeadlineSeconds, received, false, kWhoisMaxAnswer);
    socket.Close();
    if (received.length > kWhoisMaxAnswer) received.KeepMid(0, kWhoisMaxAnswer);
    // What ReceiveAll returns is not looked at; the bytes that arrived decide, so a partial answer
    // is used and an empty one fails.
    if (received.IsEmpty()) return -2;
    answer.TakeFrom(received);
    CStrBuf next;
    const char* label = FindLabel(answer.c_str(), 13, "Whois Server:");
    if (label == nullptr) return 0;
    const char* value = label + 13;
    const char* lineEnd = strchr(value, '\n');
    // A referral with no line end after it may be a host name cut short, so it is not followed and
    // the answer is dropped.
    if (lineEnd == nullptr) {
      answer.Empty();
      return -2;
    }
    // The value is bounded by its own line here. GetField would skip the line end after an empty
    // referral and take the next line for a host.
    next.Assign(int(lineEnd - value), value);
    Trim(next);
    // An empty referral counts as seen and ends the chain. With kWhoisMaxReferrals at 3, the
    // fourth server brings asked to 4 entries, so its answer is final even if it names another
    // host.
    bool seen = next.IsEmpty();
    for (const std::string& host : asked) seen = seen || strcasecmp(host.c_str(), next.c_str()) == 0;
    // A referral already followed, or one too many, leaves this answer final.
    if (seen || int(asked.size()) > kWhoisMaxReferrals) return 0;
    server = next.c_str();
  }
}

int CWhoisClient::CachedLookup(const char* domain, CWhoisRecord& record) {
  if (!IsWhoisDomain(domain)) return -2;
  CStrBuf text;
  int rc = Lookup(0, domain, text);
  if (rc != 0) return rc;
  if (!PathExists(folder.c_str())) {
    CreateFolderPath(folder.c_str(), 0700);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string path = folder + "/" + domain + ".txt";
  // Runs on every call that gets an answer, replacing the file's text. The write's result is not
  // used: Parse works from the text in memory. The file comes before parsing, so an answer that
  // ends in -3 is written too.
  WriteWholeFile(path.c_str(), text.length, text.c_str(), "w", 1, 0);
  return record.Parse(text.c_str()) != 0 ? 0 : -3;
}

int LookupWhois(CWhoisClient& engine, const char* domain, CWhoisRecord& record) {
  // Blocks the calling thread and has no time limit of its own: only -1 sleeps and asks again,
  // while 0, -2 and -3 return at once.
  for (;;) {
    int rc = engine.CachedLookup(domain, record);
    if (rc != -1) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vireloft
