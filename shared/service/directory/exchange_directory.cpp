// The Exchange organisation's settings, read and changed over LDAP.

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/exchange_config.h"
#include "shared/service/directory/ldap_escape.h"

namespace vireloft {

namespace {

using platform::LdapEntry;

// Result codes handed to the callers, with the details in the message. kNoServer also stands for a
// search without rows, so a method that can go on without any has to test for it.
constexpr int kDone = 0;
constexpr int kWriteFailed = -1;
constexpr int kNoServer = -2;
constexpr int kOpenFailed = -4;
constexpr int kSearchFailed = -5;
constexpr int kServerNotFound = -10;
constexpr int kNoLocalServer = -12;

constexpr const char* kConfigurationRoot = "CN=Microsoft Exchange,CN=Services,CN=Configuration,";
// Both the name given to a connector made here and the text by which SetExchangeSmartHost
// recognises it later. Changing it would make existing connectors count as foreign ones.
constexpr const char* kOwnConnector = "Quorvant Outbound Processing";
// HasText compares the whole value with this. CreateSendConnector builds the same text from the
// address space "*" ("smtp:" + "*" + ";1"), so a connector it made is found again by the smart
// host methods; the two places must stay in step.
constexpr const char* kEveryAddress = "smtp:*;1";
constexpr long kJournalHeuristics = 512;

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// One operation's view of the directory: the server part of every path
// ("LDAP://host[:port]/") and the administrator's login.
struct Login {
  // Borrowed, as are user and password, so a Login must not outlive the call whose arguments it
  // was made from. Only prefix is a copy of its own.
  CAdsiClient* client;
  std::string prefix;
  const char* user;
  const char* password;

  HRESULT Open(const std::string& dn, AdsInterface kind, std::unique_ptr<CDirectoryObject>* object) const {
    // The path starts as a fresh copy of the prefix on each call, so one Login can open one object
    // after another.
    CStrBuf path(prefix.c_str());
    AppendDnToPath(dn, path);
    return client->OpenObject(path.c_str(), user, password, kind, object);
  }
};

Login MakeLogin(CAdsiClient* client, const char* domain, const char* host, const char* user,
                const char* password) {
  CStrBuf prefix;
  LdapPath(domain, host, 0, prefix);
  return Login{client, prefix.c_str(), user, password};
}

// Binds RootDSE and reads the naming context: 0, or -4 with the message.
int ReadRoot(const Login& login, std::string* namingContext, CStrBuf& message) {
  std::unique_ptr<CDirectoryObject> root;
  HRESULT hr = login.Open("RootDSE", AdsInterface::kObject, &root);
  if (hr != S_OK) {
    message.AppendFormat("Failed to open RootDSE (%s 0x%x)", HresultText(hr), Hex(hr));
    return kOpenFailed;
  }
  CAdsiValue value;
  hr = root->Get("defaultNamingContext", &value);
  // A context without a value is a failure too, because the search bases are built by putting a
  // fixed text in front of it.
  if (hr != S_OK || value.texts.empty()) {
    message.AppendFormat("Failed to get default naming context (%s 0x%x)", HresultText(hr), Hex(hr));
    return kOpenFailed;
  }
  *namingContext = value.texts[0];
  return kDone;
}

std::string FirstText(const LdapEntry& entry, const char* name) {
  // A missing attribute and one without values both give "", so in SearchSorted rows without a cn
  // sort to the front.
  const std::vector<std::string>* values = entry.Find(name);
  return values != nullptr && !values->empty() ? (*values)[0] : std::string();
}

// Subtree search of a search root bound through login, rows sorted on cn.
// openHr and searchHr tell which step failed.
bool SearchSorted(const Login& login, const std::string& baseDn, const char* filter,
                  std::vector<LdapEntry>* rows, HRESULT* openHr, HRESULT* searchHr) {
  *openHr = *searchHr = S_OK;
  std::unique_ptr<CDirectoryObject> root;
  *openHr = login.Open(baseDn, AdsInterface::kSearch, &root);
  // On this path *searchHr is still S_OK. Callers therefore look at openHr first and blame the
  // search only when the open succeeded.
  if (*openHr != S_OK) return false;
  CStrBuf cleaned;
  CleanLdapFilter(filter, cleaned);
  *searchHr = root->Search(LDAP_SCOPE_SUBTREE, cleaned.c_str(), {"cn"}, rows);
  if (*searchHr != S_OK) return false;
  // The server indexes that callers pass count through this order, so changing the comparison
  // would make a stored index point at another server. Names that differ only in case compare
  // equal and keep the order in which the server sent them.
  std::stable_sort(rows->begin(), rows->end(), [](const LdapEntry& a, const LdapEntry& b) {
    return strcasecmp(FirstText(a, "cn").c_str(), FirstText(b, "cn").c_str()) < 0;
  });
  return true;
}

// The chosen Exchange server of an operation.
struct ChosenServer {
  std::string dn;
  std::string name;
};

// Finds the servers and resolves the index: 0, or the failure with its text.
int ChooseServer(CAdsiClient* client, const char* domain, const char* host, const char* user,
                 const char* password, int index, ChosenServer* chosen, CStrBuf& message) {
  // Parallel lists: entry i of dns and entry i of names describe the same server, which is why one
  // index serves both.
  CStringList dns, names;
  int rc = client->FindExchangeServers(domain, host, user, password, &dns, &names, message);
  // kNoServer also covers a failed load or search, so this text may follow a more exact one
  // already in the message.
  if (rc == kNoServer) message.Append("No Exchange server found on this machine");
  if (rc != kDone) return rc;
  // The result can be ignored: an unreadable host name leaves index at -1, just as a name without
  // a match does, and the next test catches both.
  ChooseLocalServer(names, &index);
  if (index == -1) {
    message.Append("Multiple Exchange servers found, none on this machine");
    return kNoLocalServer;
  }
  // Reached with an explicit index that is out of range. Index 3 with a single server gives -10,
  // while index 5 with two servers gives -12.
  if (index < 0 || index >= names.count) {
    if (names.count == 1) {
      message.Append("Specified Exchange server not found on this machine");
      return kServerNotFound;
    }
    message.Append("Multiple Exchange servers found on this machine, none specified");
    return kNoLocalServer;
  }
  chosen->dn = dns.GetAt(index);
  chosen->name = names.GetAt(index);
  return kDone;
}

// The server's own object; false with the failure in message.
bool OpenServerObject(const Login& login, const ChosenServer& server,
                      std::unique_ptr<CDirectoryObject>* object, CStrBuf& message) {
  const HRESULT hr = login.Open(server.dn, AdsInterface::kObject, object);
  if (hr == S_OK) return true;
  message.AppendFormat("Failed to open Exchange server %s (0x%x)", server.name.c_str(), Hex(hr));
  return false;
}

// The version of a server object from its "serialNumber".
int ReadServerVersion(const Login& login, const ChosenServer& server, CStrBuf& serial, int* version,
                      CStrBuf& message) {
  // Both outputs are reset before the first step that can fail, so a failed read cannot leave an
  // earlier server's version behind.
  serial.Empty();
  *version = kExchangeUnknown;
  std::unique_ptr<CDirectoryObject> object;
  if (!OpenServerObject(login, server, &object, message)) return kOpenFailed;
  CAdsiValue value;
  const HRESULT hr = object->Get("serialNumber", &value);
  // A server without a serial number is not an error: the result is 0 with an empty serial and
  // kExchangeUnknown, which IsVersion6 then treats as 6.x.
  if (hr == E_ADS_PROPERTY_NOT_FOUND) return kDone;
  if (hr != S_OK) {
    message.AppendFormat("Failed to find Exchange server/serialNumber setting (0x%x)", Hex(hr));
    return kOpenFailed;
  }
  VariantToText(value, serial);
  *version = ExchangeVersionFromSerial(serial.c_str());
  return kDone;
}

// Everything except 8 and 14 counts as 6.x, kExchangeUnknown included. A new version code that
// uses receive connectors has to be added here, because the DN, the property names and the smart
// host logic all branch on this test.
bool IsVersion6(int version) { return version != kExchange8 && version != kExchange14; }

// The object that holds the SMTP bindings and smart host of a server: the
// SMTP virtual server (6.x) or the default receive connector (8, 14).
std::string SmtpObjectDn(const ChosenServer& server, int version, int virtualServer) {
  // For server EX1 and virtual server 1, 6.x gives "CN=1,CN=SMTP,CN=Protocols," plus the server's
  // DN. Versions 8 and 14 give "CN=Default EX1,CN=SMTP Receive Connectors,CN=Protocols," plus that
  // DN, and virtualServer plays no part.
  CStrBuf dn;
  if (IsVersion6(version)) {
    dn.Format("CN=%d,CN=SMTP,CN=Protocols,%s", virtualServer, server.dn.c_str());
  } else {
    dn.Set("CN=");
    std::string rdn = "Default " + server.name;
    // Only the name is escaped, since a comma in it would otherwise start a new RDN. The server's
    // DN is appended as it is because its commas are real separators.
    AppendLdapDnValue(dn, static_cast<int>(rdn.size()), rdn.data());
    dn.AppendFormat(",CN=SMTP Receive Connectors,CN=Protocols,%s", server.dn.c_str());
  }
  return dn.c_str();
}

// What every SMTP setting starts with: the chosen server and its version;
// on failure the message ends with `failure`.
int ChooseServerVersion(CAdsiClient* client, const char* domain, const char* host, const char* user,
                        const char* password, int index, const char* failure, ChosenServer* server,
                        int* version, CStrBuf& message) {
  int rc = ChooseServer(client, domain, host, user, password, index, server, message);
  // A failed choice returns with ChooseServer's own text; `failure` is appended only when the
  // server was chosen but its version could not be read.
  if (rc != kDone) return rc;
  CStrBuf serial;
  rc = ReadServerVersion(MakeLogin(client, domain, host, user, password), *server, serial, version, message);
  if (rc != kDone) message.Append(failure);
  return rc;
}

// The SMTP virtual server (or receive connector) object; on failure the
// message names its DN.
HRESULT OpenSmtpObject(const Login& login, const ChosenServer& server, int version, int virtualServer,
                       std::unique_ptr<CDirectoryObject>* object, CStrBuf& message) {
  std::string dn = SmtpObjectDn(server, version, virtualServer);
  HRESULT hr = login.Open(dn, AdsInterface::kObject, object);
  if (hr != S_OK) message.AppendFormat("Failed to open Exchange %s (0x%x)", dn.c_str(), Hex(hr));
  return hr;
}

// "Failed to <verb> Exchange server/protocols/.../<property> setting".
void AppendSmtpSettingError(CStrBuf& message, const char* verb, int version, int virtualServer,
                            const ChosenServer& server, const char* property, HRESULT hr) {
  // The path in the text follows the same split as SmtpObjectDn, so a change to one branch there
  // needs the matching change here.
  if (IsVersion6(version)) {
    message.AppendFormat("Failed to %s Exchange server/protocols/SMTP/%ld/%s setting (0x%x)", verb,
                         static_cast<long>(virtualServer), property, Hex(hr));
  } else {
    message.AppendFormat(
        "Failed to %s Exchange server/protocols/SMTP Receive Connectors/Default %s/%s setting (0x%x)", verb,
        server.name.c_str(), property, Hex(hr));
  }
}

bool IsDottedIpv4(const char* host) {
  in_addr address{};
  return inet_pton(AF_INET, host, &address) == 1;
}

bool HasText(const CAdsiValue& value, const char* text) {
  // Requires exactly one value and an exact, case-sensitive match. A routing list that holds
  // "smtp:*;1" next to a second entry therefore does not count as routing every address.
  return value.kind == CAdsiValue::kText && value.texts.size() == 1 && value.texts[0] == text;
}

// "TRUE" / "FALSE" of an LDAP boolean; a missing value counts as true.
bool IsTrue(const CAdsiValue& value) {
  return value.texts.empty() || strcasecmp(value.texts[0].c_str(), "FALSE") != 0;
}

}  // namespace

HRESULT PutStringProperty(CDirectoryObject& object, const char* name, const char* value, CStrBuf& message) {
  HRESULT hr = object.Put(name, CAdsiValue::Text(value != nullptr ? value : ""));
  if (hr != S_OK) message.AppendFormat("Failed to put field %s: %s 0x%x", name, value, Hex(hr));
  return hr;
}

HRESULT PutIntProperty(CDirectoryObject& object, const char* name, long value, CStrBuf& message) {
  // Put is half of the change; SetJournalRecipient follows it with SetInfo. The failure text is
  // added here, and the caller uses the returned code to skip that second step.
  HRESULT hr = object.Put(name, CAdsiValue::Integer(value));
  if (hr != S_OK) message.AppendFormat("Failed to put field %s: %ld 0x%x", name, value, Hex(hr));
  return hr;
}

namespace {

// Objects of one category under the configuration root, sorted on cn: 0, -2
// for none, -4 or -5 with the message; searchFailure names the search.
int FindCategory(CAdsiClient* client, const char* domain, const char* host, const char* user,
                 const char* password, const char* category, const char* searchFailure, CStringList* names,
                 CStringList* dns, CStrBuf& message) {
  // The code is the same as for an empty result, so only the message tells the two apart.
  if (client->Load() != 0) {
    message.Append("ADSI initialization failure");
    return kNoServer;
  }
  Login login = MakeLogin(client, domain, host, user, password);
  std::string namingContext;
  int rc = ReadRoot(login, &namingContext, message);
  if (rc != kDone) return rc;
  // "mTA" becomes "((objectCategory=mTA))". The category is escaped so that characters with a
  // meaning in filters stay plain text, and SearchSorted passes the result through CleanLdapFilter
  // before it searches.
  CStrBuf filter("((objectCategory=");
  AppendLdapFilterValue(filter, category != nullptr ? category : "");
  filter.Append("))");
  std::vector<LdapEntry> rows;
  HRESULT openHr = S_OK, searchHr = S_OK;
  // With the naming context "DC=example,DC=com" the base is "CN=Microsoft
  // Exchange,CN=Services,CN=Configuration,DC=example,DC=com".
  if (!SearchSorted(login, kConfigurationRoot + namingContext, filter.c_str(), &rows, &openHr, &searchHr)) {
    if (openHr != S_OK) {
      message.AppendFormat("Failed to open Exchange service (%s 0x%x)", HresultText(openHr), Hex(openHr));
      return kOpenFailed;
    }
    message.AppendFormat("%s (0x%x)", searchFailure, Hex(searchHr));
    return kSearchFailed;
  }
  // Stays kNoServer unless there is at least one row. The rows are appended to both lists in step,
  // without emptying them first, so callers should pass empty lists.
  rc = kNoServer;
  for (const LdapEntry& row : rows) {
    dns->AddCopy(row.dn.c_str());
    names->AddCopy(FirstText(row, "cn").c_str());
    rc = kDone;
  }
  return rc;
}

}  // namespace

// Takes names before dns, while FindExchangeServers takes dns before names. Both have the same
// type, so the compiler will not notice a swap.
int CAdsiClient::FindConfigObjects(const char* domain, const char* host, const char* user,
                                   const char* password, const char* category, CStringList* names,
                                   CStringList* dns, CStrBuf& message) {
  CStrBuf failure;
  failure.Format("Failed to find exchange server %s", category != nullptr ? category : "");
  return FindCategory(this, domain, host, user, password, category, failure.c_str(), names, dns, message);
}

int CAdsiClient::FindExchangeServers(const char* domain, const char* host, const char* user,
                                     const char* password, CStringList* dns, CStringList* names,
                                     CStrBuf& message) {
  // The full result goes into local lists first, so the caller's lists receive just the servers
  // that pass the filter below, and an index counts those alone.
  CStringList allDns, allNames;
  int rc = FindCategory(this, domain, host, user, password, "msExchExchangeServer",
                        "Failed to find exchange servers", &allNames, &allDns, message);
  // A failed search is reported as "no server" here, with its text left in the message; a failed
  // open keeps its own code.
  if (rc == kSearchFailed) return kNoServer;
  if (rc != kDone) return rc;
  // Starts over at "none": servers may have been found without one of them belonging to an
  // administrative group.
  rc = kNoServer;
  for (int i = 0; i < allDns.count; ++i) {
    // Only servers of an administrative group are usable.
    if (strcasestr(allDns.GetAt(i), "CN=Administrative Groups,") == nullptr) continue;
    dns->AddCopy(allDns.GetAt(i));
    names->AddCopy(allNames.GetAt(i));
    rc = kDone;
  }
  return rc;
}

int CAdsiClient::GetExchangeVersion(const char* domain, const char* host, const char* user,
                                    const char* password, int index, CStrBuf& serial, int* version,
                                    CStrBuf& message) {
  ChosenServer server;
  int rc = ChooseServer(this, domain, host, user, password, index, &server, message);
  // Returning here leaves serial and version as the caller set them; ReadServerVersion resets them
  // only once a server is chosen.
  if (rc != kDone) return rc;
  return ReadServerVersion(MakeLogin(this, domain, host, user, password), server, serial, version, message);
}

int CAdsiClient::OpenMailboxStores(const char* domain, const char* host, const char* user,
                                   const char* password, const char* /*serverDn*/, const char* /*serverName*/,
                                   std::vector<std::unique_ptr<CDirectoryObject>>* stores, CStrBuf& message) {
  Login login = MakeLogin(this, domain, host, user, password);
  std::string namingContext;
  int rc = ReadRoot(login, &namingContext, message);
  if (rc != kDone) return rc;
  std::vector<LdapEntry> rows;
  HRESULT openHr = S_OK, searchHr = S_OK;
  // The search covers the whole Exchange configuration, so the result holds the stores of the
  // organisation and not just those of the chosen server. SetJournalRecipient consequently writes
  // to all of the stores opened here.
  if (!SearchSorted(login, kConfigurationRoot + namingContext, "(objectCategory=msExchPrivateMDB)", &rows,
                    &openHr, &searchHr)) {
    if (openHr != S_OK) {
      message.AppendFormat("Failed to open Exchange service (%s 0x%x)", HresultText(openHr), Hex(openHr));
      return kOpenFailed;
    }
    message.AppendFormat("Failed to find mailbox stores (0x%x)", Hex(searchHr));
    return kSearchFailed;
  }
  for (const LdapEntry& row : rows) {
    std::unique_ptr<CDirectoryObject> store;
    HRESULT hr = login.Open(row.dn, AdsInterface::kObject, &store);
    if (hr != S_OK) {
      message.AppendFormat("Failed to open Exchange %s (0x%x)", row.dn.c_str(), Hex(hr));
      // A store that cannot be opened is noted and left out, and the method still answers 0.
      // Callers can thus get a short or empty list, and a message that has text in it despite
      // success.
      continue;
    }
    stores->push_back(std::move(store));
  }
  return kDone;
}

int CAdsiClient::GetJournalRecipient(const char* domain, const char* host, const char* user,
                                     const char* password, int index, CStrBuf& recipient, long* heuristics,
                                     CStrBuf& message) {
  recipient.Empty();
  ChosenServer server;
  int rc = ChooseServer(this, domain, host, user, password, index, &server, message);
  if (rc != kDone) return rc;
  std::vector<std::unique_ptr<CDirectoryObject>> stores;
  rc = OpenMailboxStores(domain, host, user, password, server.dn.c_str(), server.name.c_str(), &stores,
                         message);
  if (rc != kDone) return rc;
  for (auto& store : stores) {
    CAdsiValue value;
    HRESULT hr = store->Get("msExchMessageJournalRecipient", &value);
    // The first store with a recipient wins, in the order of the stores' names, and the rest are
    // not read. A missing property is normal; another read error is noted and the next store is
    // tried.
    if (hr == S_OK && VariantToText(value, recipient) == S_OK && !recipient.IsEmpty()) break;
    if (hr != S_OK && hr != E_ADS_PROPERTY_NOT_FOUND) {
      message.AppendFormat("Failed to Get Exchange server/msExchMessageJournalRecipient  setting (0x%x)",
                           Hex(hr));
    }
  }
  Login login = MakeLogin(this, domain, host, user, password);
  std::unique_ptr<CDirectoryObject> object;
  if (!OpenServerObject(login, server, &object, message)) return kOpenFailed;
  CAdsiValue value;
  // The caller's *heuristics stays as it was when the value is missing or unreadable, so it needs
  // a starting value. The result is 0 either way.
  if (object->Get("heuristics", &value) == S_OK && !value.texts.empty()) {
    *heuristics = strtol(value.texts[0].c_str(), nullptr, 10);
  }
  return kDone;
}

int CAdsiClient::SetJournalRecipient(const char* domain, const char* host, const char* user,
                                     const char* password, int index, const char* recipient,
                                     CStrBuf& message) {
  ChosenServer server;
  int rc = ChooseServer(this, domain, host, user, password, index, &server, message);
  if (rc != kDone) return rc;
  std::vector<std::unique_ptr<CDirectoryObject>> stores;
  rc = OpenMailboxStores(domain, host, user, password, server.dn.c_str(), server.name.c_str(), &stores,
                         message);
  if (rc != kDone) return rc;
  // Old values of the stores written so far, put back when a later write fails.
  std::vector<std::pair<CDirectoryObject*, CAdsiValue>> written;
  // Undoes the finished writes so that the stores do not end up with different recipients. A store
  // that cannot be restored is noted and the loop carries on with the others.
  auto restore = [&]() {
    for (auto& [store, old] : written) {
      // A store that had no recipient before gets an empty text back, not a removed attribute.
      CAdsiValue previous = old.kind == CAdsiValue::kEmpty ? CAdsiValue::Text("") : old;
      HRESULT hr = store->Put("msExchMessageJournalRecipient", previous);
      if (hr == S_OK) hr = store->SetInfo();
      if (hr != S_OK) message.AppendFormat("Failed to restore %s (0x%x)", store->Dn().c_str(), Hex(hr));
    }
  };
  // From here on this is the code for every failure, whichever step fails; the message tells which
  // one it was. Success returns kDone explicitly at the end.
  rc = kServerNotFound;
  for (auto& store : stores) {
    CAdsiValue old;
    HRESULT hr = store->Get("msExchMessageJournalRecipient", &old);
    if (hr != S_OK && hr != E_ADS_PROPERTY_NOT_FOUND) {
      message.AppendFormat("Failed to Get Exchange server/msExchMessageJournalRecipient  setting (0x%x)",
                           Hex(hr));
      restore();
      return rc;
    }
    hr = store->Put("msExchMessageJournalRecipient", CAdsiValue::Text(recipient != nullptr ? recipient : ""));
    if (hr != S_OK) {
      message.AppendFormat("Failed to set Exchange server/msExchMessageJournalRecipient setting (0x%x)",
                           Hex(hr));
      restore();
      return rc;
    }
    hr = store->SetInfo();
    if (hr != S_OK) {
      message.AppendFormat("Failed to set Exchange journal account (%s 0x%x)", HresultText(hr), Hex(hr));
      restore();
      return rc;
    }
    // Added only after SetInfo succeeded, so restore leaves the store that has just failed alone.
    // The raw pointer stays valid because stores keeps the objects until the method returns.
    written.emplace_back(store.get(), std::move(old));
  }
  Login login = MakeLogin(this, domain, host, user, password);
  std::unique_ptr<CDirectoryObject> object;
  HRESULT hr = login.Open(server.dn, AdsInterface::kObject, &object);
  // The server object is written after the stores, and each step runs only if the one before it
  // worked. A failure in any of the three still puts the old recipients back.
  if (hr == S_OK) hr = PutIntProperty(*object, "heuristics", kJournalHeuristics, message);
  if (hr == S_OK) hr = object->SetInfo();
  if (hr != S_OK) {
    message.AppendFormat("Failed to set Exchange journal account  (%s 0x%x)", HresultText(hr), Hex(hr));
    restore();
    return rc;
  }
  return kDone;
}

int CAdsiClient::GetExchangeBindings(const char* domain, const char* host, const char* user,
                                     const char* password, int index, int virtualServer,
                                     CStringList* bindings, CStrBuf& message) {
  ChosenServer server;
  int version = 0;
  int rc = ChooseServerVersion(this, domain, host, user, password, index,
                               "Couldn't get Exchange Server version", &server, &version, message);
  if (rc != kDone) return rc;
  Login login = MakeLogin(this, domain, host, user, password);
  bool v6 = IsVersion6(version);
  const char* property = v6 ? "msExchServerBindings" : "msExchSMTPReceiveBindings";
  std::unique_ptr<CDirectoryObject> object;
  CAdsiValue value;
  HRESULT hr = login.Open(SmtpObjectDn(server, version, virtualServer), AdsInterface::kObject, &object);
  if (hr == S_OK) hr = object->Get(property, &value);
  // A failed open and a failed read share this message and -4. A missing property is a failure
  // here too, unlike in GetExchangeSmartHost.
  if (hr != S_OK) {
    AppendSmtpSettingError(message, "find", version, virtualServer, server, property, hr);
    return kOpenFailed;
  }
  VariantArrayToStringList(value, *bindings);
  return kDone;
}

int CAdsiClient::SetExchangeBindings(const char* domain, const char* host, const char* user,
                                     const char* password, int index, int virtualServer, const char* binding,
                                     CStrBuf& message) {
  ChosenServer server;
  int version = 0;
  int rc =
      ChooseServerVersion(this, domain, host, user, password, index,
                          "Couldn't get Exchange server version on this machine", &server, &version, message);
  if (rc != kDone) return rc;
  Login login = MakeLogin(this, domain, host, user, password);
  bool v6 = IsVersion6(version);
  std::string text = binding != nullptr ? binding : "";
  if (v6) {
    // address:port:host name; the host name part may be empty.
    if (text.empty() || text.back() != ':') text += ':';
  } else if (!text.empty() && text[0] == ':') {
    text.insert(0, "0.0.0.0");
  }
  std::unique_ptr<CDirectoryObject> object;
  HRESULT hr = OpenSmtpObject(login, server, version, virtualServer, &object, message);
  if (hr != S_OK) return kOpenFailed;
  const char* property = v6 ? "msExchServerBindings" : "msExchSMTPReceiveBindings";
  hr = object->Put(property, CAdsiValue::Text(text));
  if (hr == S_OK) hr = object->SetInfo();
  if (hr != S_OK) {
    AppendSmtpSettingError(message, "set", version, virtualServer, server, property, hr);
    return kWriteFailed;
  }
  return kDone;
}

int CAdsiClient::GetExchangeSmartHost(const char* domain, const char* host, const char* user,
                                      const char* password, int index, int virtualServer, CStrBuf& smartHost,
                                      int* type, CStrBuf& message) {
  ChosenServer server;
  int version = 0;
  int rc = ChooseServerVersion(this, domain, host, user, password, index,
                               "Couldn't get Exchange Server version", &server, &version, message);
  if (rc != kDone) return rc;
  Login login = MakeLogin(this, domain, host, user, password);
  if (IsVersion6(version)) {
    std::unique_ptr<CDirectoryObject> object;
    HRESULT hr = OpenSmtpObject(login, server, version, virtualServer, &object, message);
    if (hr != S_OK) return kOpenFailed;
    // One usable property is enough for success. A missing property counts as read and gives "" or
    // 0; one that fails otherwise leaves its output untouched, and -4 is returned only when both
    // fail.
    bool anyRead = false;
    CAdsiValue value;
    hr = object->Get("msExchSmtpSmartHost", &value);
    if (hr == S_OK || hr == E_ADS_PROPERTY_NOT_FOUND) {
      anyRead = true;
      smartHost.Empty();
      if (hr == S_OK) VariantToText(value, smartHost);
    } else {
      AppendSmtpSettingError(message, "find", version, virtualServer, server, "msExchSmtpSmartHost", hr);
    }
    hr = object->Get("msExchSmtpSmartHostType", &value);
    if (hr == S_OK || hr == E_ADS_PROPERTY_NOT_FOUND) {
      anyRead = true;
      *type = hr == S_OK ? static_cast<int>(strtol(value.texts[0].c_str(), nullptr, 10)) : 0;
    } else {
      AppendSmtpSettingError(message, "find", version, virtualServer, server, "msExchSmtpSmartHostType", hr);
    }
    return anyRead ? kDone : kOpenFailed;
  }
  CStringList names, dns;
  rc = FindConfigObjects(domain, host, user, password, "msExchRoutingSMTPConnector", &names, &dns, message);
  // Having no connectors means that there is no smart host to report, so this is a success.
  // smartHost and *type keep the caller's values.
  if (rc == kSearchFailed || rc == kNoServer) return kDone;
  if (rc != kDone) return rc;
  for (int i = 0; i < dns.count; ++i) {
    std::unique_ptr<CDirectoryObject> connector;
    HRESULT hr = login.Open(dns.GetAt(i), AdsInterface::kObject, &connector);
    if (hr != S_OK) continue;
    CAdsiValue value;
    if (connector->Get("routingList", &value) != S_OK) {
      *type = 0;
      // A connector without a readable routing list sets the type to 0 but does not end the
      // search; a later match can still set it to 2.
      continue;
    }
    if (!HasText(value, kEveryAddress)) continue;
    hr = connector->Get("msExchSmtpSendEnabled", &value);
    if (hr != S_OK && hr != E_ADS_PROPERTY_NOT_FOUND) {
      message.AppendFormat("Failed to get Send Connector enabled flag for %s (0x%x)", dns.GetAt(i), Hex(hr));
      continue;
    }
    // A disabled connector for every address ends the search: the answer is an empty smart host,
    // and later connectors are not looked at. A missing flag does not get here and counts as
    // enabled.
    if (hr == S_OK && !IsTrue(value)) {
      smartHost.Empty();
      return kDone;
    }
    hr = connector->Get("msExchSmtpSmartHost", &value);
    if (hr == S_OK) {
      *type = 2;
      VariantToText(value, smartHost);
      return kDone;
    }
    // Without a smart host on this connector the result is cleared and the loop tries the next
    // one, so a later connector may still supply it.
    smartHost.Empty();
    if (hr != E_ADS_PROPERTY_NOT_FOUND) {
      message.AppendFormat("Failed to find Exchange Send Connector smarthost setting for %s (0x%x)",
                           dns.GetAt(i), Hex(hr));
    }
  }
  return kDone;
}

int CAdsiClient::SetExchangeSmartHost(const char* domain, const char* host, const char* user,
                                      const char* password, int index, int type, int virtualServer,
                                      const char* smartHost, CStrBuf& message) {
  ChosenServer server;
  int version = 0;
  int rc =
      ChooseServerVersion(this, domain, host, user, password, index,
                          "Couldn't get Exchange server version on this machine", &server, &version, message);
  if (rc != kDone) return rc;
  Login login = MakeLogin(this, domain, host, user, password);
  // Null and "" mean the same. On 6.x the empty text is written to the virtual server; on 8 and 14
  // it switches the framework's own connector off.
  const char* newHost = smartHost != nullptr ? smartHost : "";
  if (IsVersion6(version)) {
    std::unique_ptr<CDirectoryObject> object;
    HRESULT hr = OpenSmtpObject(login, server, version, virtualServer, &object, message);
    if (hr != S_OK) return kOpenFailed;
    object->Put("msExchSmtpSmartHost", CAdsiValue::Text(newHost));
    // Used on 6.x alone: type 1 is stored as 1 and any other type as 2.
    object->Put("msExchSmtpSmartHostType", CAdsiValue::Integer(type == 1 ? 1 : 2));
    hr = object->SetInfo();
    // A server whose schema lacks the smart host has nothing to change.
    if (hr == E_ADS_PROPERTY_NOT_FOUND) return kDone;
    if (hr != S_OK) {
      AppendSmtpSettingError(message, "set", version, virtualServer, server, "msExchSmtpSmartHost", hr);
      return kWriteFailed;
    }
    return kDone;
  }
  CStringList names, dns;
  rc = FindConfigObjects(domain, host, user, password, "msExchRoutingSMTPConnector", &names, &dns, message);
  // A search without a result is no failure here. The loop below then has nothing to visit, and a
  // new connector is created if there is a host to route through.
  if (rc != kDone && rc != kSearchFailed && rc != kNoServer) return rc;
  bool changed = false;
  // When setting a host, the loop stops after the first connector that was changed. When removing
  // it, the loop visits them all, so that each of the framework's own connectors is switched off.
  for (int i = 0; i < dns.count && !(changed && *newHost != '\0'); ++i) {
    std::unique_ptr<CDirectoryObject> connector;
    if (login.Open(dns.GetAt(i), AdsInterface::kObject, &connector) != S_OK) continue;
    CAdsiValue value;
    bool own = strstr(names.GetAt(i), kOwnConnector) != nullptr;
    bool everyAddress = connector->Get("routingList", &value) == S_OK && HasText(value, kEveryAddress);
    if (!own && !everyAddress) continue;
    if (*newHost != '\0') {
      connector->Put("msExchSmtpSmartHost", CAdsiValue::Text(newHost));
      // Removing a smart host disables the own connector, so setting one has to enable it again.
      // The flag of a foreign connector is left as its administrator set it.
      if (own) connector->Put("msExchSmtpSendEnabled", CAdsiValue::Boolean(true));
      HRESULT hr = connector->SetInfo();
      if (hr == E_ADS_PROPERTY_NOT_FOUND) continue;
      if (hr != S_OK) {
        message.AppendFormat("Failed to find Exchange Send Connector smarthost setting for %s (0x%x)",
                             dns.GetAt(i), Hex(hr));
        continue;
      }
      changed = true;
    } else if (own) {
      // The old host stays stored on the connector. GetExchangeSmartHost still reports an empty
      // one, because it checks the enabled flag of a connector for every address before it reads
      // the host.
      connector->Put("msExchSmtpSendEnabled", CAdsiValue::Boolean(false));
      HRESULT hr = connector->SetInfo();
      if (hr != S_OK) {
        message.AppendFormat("Commit failed 0x%x", Hex(hr));
        continue;
      }
      changed = true;
    } else {
      // A foreign connector is never switched off. This adds a note only; the method still answers
      // 0, so the message is the caller's one sign of it.
      message.Append("Cannot unset smarthost on unknown connector");
    }
  }
  if (changed) return kDone;
  // No connector routes every address yet: the framework's own does, unless
  // there is no smart host to route through.
  if (*newHost == '\0') return kDone;
  // The address space "*" makes the new connector's routing list equal to kEveryAddress, so the
  // next call changes this connector instead of creating another.
  return CreateSendConnector(domain, host, user, password, kOwnConnector, "*", newHost, message);
}

int CAdsiClient::CreateSendConnector(const char* domain, const char* host, const char* user,
                                     const char* password, const char* name, const char* addressSpace,
                                     const char* smartHost, CStrBuf& message) {
  CStringList containerNames, containerDns;
  // The result is not needed: after a failure the list is empty and the check on container below
  // ends the method.
  FindConfigObjects(domain, host, user, password, "msExchConnectors", &containerNames, &containerDns,
                    message);
  const char* container = nullptr;
  for (int i = 0; i < containerDns.count && container == nullptr; ++i) {
    // The first match by name is taken. container points at text held by containerDns, so that
    // list must stay unchanged until the path has been built from it.
    if (strstr(containerDns.GetAt(i), "Exchange Routing Group") != nullptr) container = containerDns.GetAt(i);
  }
  if (container == nullptr) {
    message.Append("Container not found");
    return kSearchFailed;
  }
  CStringList mtaNames, mtaDns;
  FindConfigObjects(domain, host, user, password, "mTA", &mtaNames, &mtaDns, message);
  if (mtaDns.count == 0) {
    message.Append("Failed to find suitable MTA for send connector");
    return kWriteFailed;
  }
  std::string mta = mtaDns.GetAt(0);
  std::string serverDn = mta;
  constexpr const char* kMtaRdn = "CN=Microsoft MTA,";
  // The MTA object sits directly below its server, so cutting its RDN leaves the server's DN:
  // "CN=Microsoft MTA,CN=EX1,CN=Servers" becomes "CN=EX1,CN=Servers". The bridgehead DN below is
  // built on that.
  if (strncasecmp(serverDn.c_str(), kMtaRdn, strlen(kMtaRdn)) == 0) serverDn.erase(0, strlen(kMtaRdn));
  std::string routedHost = smartHost != nullptr ? smartHost : "";
  if (IsDottedIpv4(routedHost.c_str())) routedHost = "[" + routedHost + "]";
  // Each entry pairs a type tag with a value of the matching kind, and the two must be changed
  // together. The count passed on comes from std::size, so entries can be added without touching
  // the call.
  const AdsAttributeInfo attributes[] = {
      {"objectClass", kAdsTypeCaseIgnoreString, CAdsiValue::Text("msExchRoutingSMTPConnector")},
      {"homeMTA", kAdsTypeDnString, CAdsiValue::Text(mta)},
      {"msExchSourceBridgeheadServersDN", kAdsTypeDnString,
       CAdsiValue::Text("CN=1,CN=SMTP,CN=Protocols," + serverDn)},
      {"deliveryMechanism", kAdsTypeInteger, CAdsiValue::Integer(2)},
      {"msExchSmtpSmartHost", kAdsTypeCaseIgnoreString, CAdsiValue::Text(routedHost)},
      {"msExchSmtpSendPort", kAdsTypeInteger, CAdsiValue::Integer(25)},
      {"routingList", kAdsTypeCaseIgnoreString,
       CAdsiValue::Text(std::string("smtp:") + (addressSpace != nullptr ? addressSpace : "") + ";1")},
      {"msExchMinAdminVersion", kAdsTypeInteger, CAdsiValue::Integer(-2147453113)},
      {"msExchVersion", kAdsTypeLargeInteger, CAdsiValue::Integer(4535486012416)},
  };
  // The name is escaped as a DN value, so a comma in it cannot split the RDN.
  CStrBuf rdn("cn=");
  AppendLdapDnValue(rdn, name != nullptr ? name : "");
  CStrBuf containerPath;
  LdapPath(domain, host, 0, containerPath);
  // The path names the container, not the new object, whose own RDN is passed separately.
  AppendDnToPath(container, containerPath);
  HRESULT hr = CreateDirectoryObject(containerPath.c_str(), user, password, rdn.c_str(),
                                     static_cast<int>(std::size(attributes)), attributes);
  if (hr != S_OK) {
    message.AppendFormat("->Failed to create new msExchRoutingSMTPConnector 0x%x", Hex(hr));
    return kWriteFailed;
  }
  return kDone;
}

int CAdsiClient::ListOrganizationalUnits(const char* domain, const char* host, const char* user,
                                         const char* password, CStringList* dns, CStrBuf& message) {
  // The search goes to the server of the first bind, not to "localhost".
  Login login = MakeLogin(this, domain, host, user, password);
  std::string namingContext;
  int rc = ReadRoot(login, &namingContext, message);
  if (rc != kDone) return rc;
  std::vector<LdapEntry> rows;
  HRESULT openHr = S_OK, searchHr = S_OK;
  // Searches from the naming context itself, not from the Exchange configuration, so it works in a
  // domain without Exchange and finds units at any depth.
  if (!SearchSorted(login, namingContext, "((objectCategory=organizationalUnit))", &rows, &openHr,
                    &searchHr)) {
    if (openHr != S_OK) {
      message.AppendFormat("Failed to open Configuration (%s 0x%x)", HresultText(openHr), Hex(openHr));
      return kOpenFailed;
    }
    message.AppendFormat("Failed to find organizational units (0x%x)", Hex(searchHr));
    return kSearchFailed;
  }
  // Finding no units still gives 0 and leaves the list as it was, whereas FindConfigObjects
  // answers -2 for an empty result.
  for (const LdapEntry& row : rows) dns->AddCopy(row.dn.c_str());
  return kDone;
}

}  // namespace vireloft
