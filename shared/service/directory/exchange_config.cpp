/*
 * Reads from the local registry whether Exchange is installed and which version it is, and turns
 * directory data (serial numbers, DNs, HRESULTs) into version codes, names and message text.
 * Detection probes the default registry view first and the 64-bit view only when the first finds
 * nothing; a process-wide flag set by ForceExchangePresent skips both. That flag is the one piece
 * of shared state. The other functions work on their arguments alone, except that picking the
 * local server also asks for the host name.
 */
#include "shared/service/directory/exchange_config.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/registry/registry_key.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

namespace {

// Nothing sets this back to 0, so a forced answer lasts until the process ends. It is atomic
// because one thread may set it while others are in DetectExchange.
std::atomic<int> g_exchangeForced{0};

constexpr size_t kMaxHostName = 1023;

// The value of the RDN that starts at text (after "CN="), up to an unescaped ",".
std::string RdnValue(const char* text) {
  std::string value;
  for (const char* p = text; *p != '\0' && *p != ','; ++p) {
    // A backslash makes the next character part of the value, so "Smith\, John,OU=Staff" gives
    // "Smith, John" instead of stopping at the first comma.
    if (*p == '\\' && p[1] != '\0') ++p;
    value += *p;
  }
  return value;
}

}  // namespace

void ForceExchangePresent() { g_exchangeForced = 1; }

int DetectExchange(int* version, CStrBuf* message) {
  // The forced answer leaves *version untouched and adds no trace lines, so the caller must give
  // version a starting value.
  if (g_exchangeForced != 0) return 1;
  int found = 0;
  // Each call overwrites the last one. The probes below therefore run from old to new, and with
  // both the v8.0 and the v14 key present the result is kExchange14.
  auto setVersion = [&](int v) {
    if (version != nullptr) *version = v;
    found = 1;
  };
  CStrBuf text;
  {
    CRegistryKey exchange;
    if (exchange.Open("Microsoft", "Exchange", 0, nullptr)) {
      // The buffer is shared by the probes and emptied before each one: the trace lines use
      // IsEmpty to tell a missing value from an unexpected one.
      text.Empty();
      if (exchange.ReadValue("Setup", "Services Version", &text, nullptr) && text.c_str()[0] == '6') {
        if (text.c_str()[1] == '0') {
          setVersion(kExchange60);
        } else if (text.c_str()[1] == '5') {
          setVersion(kExchange65);
        } else {
          // A "6" followed by something other than "0" or "5" counts as installed, but the version
          // stays as the caller set it.
          found = 1;
        }
      } else if (message != nullptr) {
        if (!text.IsEmpty()) {
          message->AppendFormat("HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange/Setup/Services Version %s\n",
                                text.c_str());
        } else {
          message->Append(
              "Could not open HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange/Setup/Services "
              "Version\n");
        }
      }
      text.Empty();
      if (exchange.ReadValue("Setup", "MsiProductMajor", &text, nullptr) &&
          strtol(text.c_str(), nullptr, 10) > 7) {
        setVersion(kExchange8);
      } else if (message != nullptr) {
        if (!text.IsEmpty()) {
          message->AppendFormat("HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange/Setup/MsiProductMajor %s\n",
                                text.c_str());
        } else {
          message->Append(
              "Could not open HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange/Setup/MsiProductMajor\n");
        }
      }
      text.Empty();
      // Here a successful read is enough; the value itself is not looked at.
      if (exchange.ReadPathString(true, "Microsoft\\Exchange\\v8.0\\Setup", "MsiProductMajor", &text,
                                  nullptr)) {
        setVersion(kExchange8);
      } else if (message != nullptr) {
        message->Append(
            "Could not open HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange/v8.0/Setup/MsiProductMajor\n");
      }
      text.Empty();
      CRegistryKey paths;
      if (paths.ReadPathString(true, "Microsoft\\ExchangeServer\\v14\\Setup", "MsiProductMajor", &text,
                               nullptr)) {
        setVersion(kExchange14);
      } else if (message != nullptr) {
        message->Append(
            "Could not open "
            "HKEY_LOCAL_MACHINE/Software/Microsoft/ExchangeServer/v14/Setup/MsiProductMajor\n");
      }
    } else if (message != nullptr) {
      message->Append("Could not open HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange");
    }
  }
  if (found != 0) return 1;
  // The 64-bit view (the file registry has one store for both views).
  CRegistryKey view64;
  view64.Open("", nullptr, CRegistryKey::kOption64Bit, nullptr);
  text.Empty();
  if (view64.ReadPathString(true, "Microsoft\\Exchange\\v8.0\\Setup", "MsiProductMajor", &text, nullptr)) {
    setVersion(kExchange8);
  }
  text.Empty();
  if (view64.ReadPathString(true, "Microsoft\\ExchangeServer\\v14\\Setup", "MsiProductMajor", &text,
                            nullptr)) {
    setVersion(kExchange14);
  }
  return found;
}

bool IsExchangePresent() { return DetectExchange(nullptr, nullptr) != 0; }

int ExchangeVersionFromSerial(const char* serial) {
  if (serial == nullptr || *serial == '\0') return kExchangeUnknown;
  struct Prefix {
    const char* text;
    int version;
  } prefixes[] = {{"Version 6.0", kExchange60},
                  {"Version 6.5", kExchange65},
                  {"Version 8.", kExchange8},
                  {"Version 14.", kExchange14}};
  for (const Prefix& p : prefixes) {
    // Only the prefix is compared, ignoring case, so "Version 8.1 (Build 1)" gives kExchange8. The
    // final dot keeps "Version 80" from matching.
    if (strncasecmp(serial, p.text, strlen(p.text)) == 0) return p.version;
  }
  return kExchangeUnknown;
}

bool ChooseLocalServer(const CStringList& names, int* index) {
  // An explicit index passes through without a range check, which is left to the caller.
  if (*index != -1) return true;
  if (names.count == 1) {
    *index = 0;
    return true;
  }
  // The buffer is zero-filled and one byte longer than the size given to gethostname, so even a
  // cut-off name stays terminated.
  char host[kMaxHostName + 1] = {};
  if (gethostname(host, kMaxHostName) != 0) return false;
  for (int i = 0; i < names.count; ++i) {
    const char* name = names.GetAt(i);
    if (name != nullptr && strcasecmp(name, host) == 0) {
      *index = i;
      break;
    }
  }
  // True is also the answer when no name matched; index is then still -1 and the caller must test
  // for it.
  return true;
}

void ServerNameOfDn(const char* dn, CStrBuf& out) {
  out.Empty();
  if (dn == nullptr) return;
  const char* cn = strcasestr(dn, "CN=");
  if (cn == nullptr) return;
  out.Set(RdnValue(cn + 3).c_str());
}

void OrganizationNameOfDn(const char* dn, CStrBuf& out) {
  out.Empty();
  if (dn == nullptr) return;
  // The search includes the comma, so an RDN must come before the match. For "CN=First
  // Org,CN=Microsoft Exchange,CN=Services" the loop walks back to the "F" and RdnValue stops at
  // the comma, giving "First Org".
  const char* exchange = strcasestr(dn, ",CN=Microsoft Exchange");
  if (exchange == nullptr) return;
  // Back to the "=" of the RDN before it.
  const char* start = exchange;
  while (start > dn && start[-1] != '=') --start;
  if (start == dn) return;
  out.Set(RdnValue(start).c_str());
}

void AppendAdsiError(HRESULT hr, CStrBuf& message) {
  uint32_t code = static_cast<uint32_t>(hr);
  message.AppendFormat("An error occurred 0x%x\n", code);
  // The mask keeps the facility bits, and 7 is the Win32 facility. 0x80070005 passes and prints
  // error code 5; 0x80005000 has facility 0 and gets the first line alone.
  if ((code & 0x7FF0000u) == 0x70000u) {
    CStrBuf text;
    HresultMessage(hr, text);
    message.AppendFormat("Error Code: %d\n Error Text: %s\n Provider: %s\n", static_cast<int>(code & 0xFFFFu),
                         text.c_str(), "LDAP Provider");
  }
}

}  // namespace vireloft
