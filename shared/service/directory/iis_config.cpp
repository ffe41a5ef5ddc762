/*
 * Decides whether IIS can be configured automatically and gives the ADSI client's IIS and SMTP
 * calls their fixed failure answers. CheckIisAutoconfigure works through the registry in stages,
 * from the service key over the version text to the compatibility component, and ends with a bind
 * test on the client. It stops at the first stage that fails and leaves the reason in the message.
 * VariantArrayToList stands apart from this and turns an ADSI value into a list of trimmed texts.
 */
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/registry/registry_key.h"
#include "shared/base/text/str_buf.h"
#include "shared/service/directory/adsi_client.h"

namespace vireloft {

namespace {

constexpr int kNotAvailable = -2;

}  // namespace

int CAdsiClient::CreateVirtualDirectory(int, const char*, const char*, CStrBuf&, int) {
  return kNotAvailable;
}
int CAdsiClient::RemoveVirtualDirectory(int, const char*, const char*, int, CStrBuf&) {
  return kNotAvailable;
}
int CAdsiClient::SetSmtpSmartHost(int, const char*, uint16_t*, CStrBuf*) { return kNotAvailable; }
int CAdsiClient::GetSmtpSmartHost(int, uint16_t*, CStrBuf*) { return kNotAvailable; }
int CAdsiClient::SetSmtpLocalBinding(int, CStringList*) { return kNotAvailable; }
int CAdsiClient::GetSmtpBindings(int, CStringList*) { return kNotAvailable; }
bool CAdsiClient::CanBindIisRoot() { return false; }

HRESULT InvokeDispatchMethod(void*, const char*) { return E_NOTIMPL; }

// Returns 0 only when the InetInfo service key is absent. Each later failure still returns 1 with
// its reason in message, so a caller must look at both.
int CheckIisAutoconfigure(CStrBuf& version, CStrBuf& message) {
  version.Empty();
  message.Empty();
  CRegistryKey registry;
  if (!registry.PathExists(false, "CurrentControlSet\\Services\\InetInfo", nullptr)) return 0;
  CStrBuf text;
  if (!registry.ReadPathString(true, "Microsoft\\InetStp", "VersionString", &text, nullptr) ||
      text.IsEmpty()) {
    message.Set(
        "IIS VersionString registry key could not be determined, autoconfigure IIS not "
        "available.\r\n \t\t\t\t\tCheck permissions for Active Directory ADSI access and, on Vista, "
        "IIS6 Compatibility settings");
    return 1;
  }
  std::string v = text.c_str();
  // Takes out each "Version" and then the blanks around the rest: "Version 7.5" becomes " 7.5" and
  // then "7.5". A text of blanks alone gives an empty version.
  for (size_t at; (at = v.find("Version")) != std::string::npos;) v.erase(at, 7);
  size_t first = v.find_first_not_of(" \t");
  size_t last = v.find_last_not_of(" \t");
  version.Set(first == std::string::npos ? "" : v.substr(first, last - first + 1).c_str());
  long major = 0;
  registry.ReadPathInt(true, "Microsoft\\InetStp", "MajorVersion", &major, nullptr);
  if (major >= 7) {
    int outcome = 0;
    long compatibility = 0;
    if (!registry.PathExists(true, "Microsoft\\InetStp\\Components", nullptr)) {
      outcome = -5;
    } else if (!registry.ReadPathInt(true, "Microsoft\\InetStp\\Components", "ADSICompatibility",
                                     &compatibility, nullptr)) {
      outcome = -3;
    } else if (compatibility == 0) {
      outcome = -2;
    }
    if (outcome != 0) {
      // The cast prints the negative outcome as an unsigned number, so -5 appears as 0xfffffffb
      // and -2 as 0xfffffffe.
      message.Format(
          "ADSI access to autoconfigure IIS not available (0x%x).\r\n \tUnder Windows 7/2008 please "
          "install Programs and Features/Turn Windows features on or off/Internet Information "
          "Services/Web Management Tools/IIS6 Management Compatibility.\r\n \tUnder other "
          "operating systems please check permissions for Active Directory ADSI access",
          static_cast<unsigned>(outcome));
      return 1;
    }
  }
  CAdsiClient client;
  client.Load();
  // CanBindIisRoot above answers false, so a run that gets this far ends with this message set.
  if (!client.CanBindIisRoot()) {
    message.Set(
        "ADSI access to autoconfigure IIS not available.\r\n \tCheck permissions for Active "
        "Directory ADSI access and, on Vista, IIS6 Compatibility settings");
  }
  return 1;
}

int VariantArrayToList(const CAdsiValue& value, std::unique_ptr<CStringList>* list) {
  std::vector<std::string> texts = value.ToLdapValues();
  *list = std::make_unique<CStringList>(static_cast<int>(texts.size()) + 1);
  for (const std::string& text : texts) {
    // Only the ends are trimmed: ":25:" becomes "25", while "a:b" stays whole. A text made up of
    // these characters alone is still added, as an empty item.
    size_t first = text.find_first_not_of(":;\r\n ");
    size_t last = text.find_last_not_of(":;\r\n ");
    std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    (*list)->AddCopy(trimmed.c_str());
  }
  return (*list)->count;
}

}  // namespace vireloft
