#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/net/dns/lookup_engine.h"

namespace vireloft {

// Limits of one whois query.
inline constexpr int kWhoisPort = 43;
inline constexpr int kWhoisMaxReferrals = 3;        // servers followed after the first
inline constexpr int kWhoisMaxAnswer = 256 * 1024;  // bytes taken from one server
inline constexpr int kWhoisDeadlineSeconds = 60;    // per server
inline constexpr int kWhoisSendSeconds = 60;
inline constexpr int kWhoisIdleSeconds = 600;
inline constexpr int kWhoisMaxDomain = 253;

// The parsed answer of a whois server. Layouts differ from registry to
// registry; Parse picks one by the first selecting label it finds.
class CWhoisRecord {
 public:
  // Fills the record; the layout number (1 and up), or 0 for an answer in
  // none of the known layouts (the fields stay empty, the type
  // "Organization").
  int Parse(const char* answer);
  // 1 with the trimmed value of label (any case) in out, else 0. A label
  // that begins a line wins over one inside a line ("Registrar:" within
  // "Sponsoring Registrar:"). block: the value runs to the blank line that
  // ends the block, else to the end of its line.
  static int GetField(const char* answer, int labelLength, const char* label, CStrBuf& out, bool block);

  int64_t created = 0;
  int64_t expires = 0;
  CStrBuf registrar;
  CStrBuf registrantAddress;
  CStrBuf registrantType;
  CStrBuf registrantName;
  CStrBuf domainName;
};

// One row of the server table: a domain ending (compared case-sensitively)
// and the whois host of its registry.
struct WhoisServer {
  std::string suffix;
  std::string host;
};

// A lookup engine whose workers ask whois servers over TCP. The server
// table and the port are set before the first lookup (tests point them at
// loopback servers); Query runs on a worker and touches only its socket and
// answer; CachedLookup, its file and the record belong to the caller.
class CWhoisClient : public CLookupEngine {
 public:
  CWhoisClient(int workerCount = 1, int minimumLifetime = 3600);
  ~CWhoisClient() override;

  int Resolve(CLookupWorker* worker, int kind, const char* name, CStrBuf& text, int* lifetime) override;

  // 0 with a final answer; -2 for a refused domain, no connection or an
  // empty answer. Follows at most kWhoisMaxReferrals referrals, never to a
  // server already asked (the answer that names it is then final).
  int Query(const char* domain, CStrBuf& answer);
  // -1 pending, -2 no answer or a refused domain (nothing written or sent);
  // for an answer: its text goes to "<folder>/<domain>.txt" and is parsed,
  // 0 when its layout is known, -3 when it is none.
  int CachedLookup(const char* domain, CWhoisRecord& record);
  // The host of the first row whose suffix ends domain, else the first row.
  const char* ServerFor(const char* domain) const;

  std::vector<WhoisServer> servers;
  int port = kWhoisPort;
  std::string folder = "temp/whois";
};

// Letters, digits, '-' and '.', 1 to 253 bytes, no empty label.
bool IsWhoisDomain(const char* domain);

// Asks the engine every 100 ms until the answer is no longer pending; the
// last CachedLookup result.
int LookupWhois(CWhoisClient& engine, const char* domain, CWhoisRecord& record);

}  // namespace vireloft
