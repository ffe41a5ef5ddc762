/*
 * Turns the failure codes of the directory layer into text for people, and LDAP results into
 * HRESULTs. An LDAP result with no HRESULT of its own becomes E_FAIL, and its text is parked in a
 * per-thread string that HresultMessage reads back. That message must therefore be fetched on the
 * thread that made the LDAP call, before another unmapped result replaces the text.
 */
#include "shared/service/directory/adsi_errors.h"

#include <ldap.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/platform/directory/ldap_library.h"

namespace vireloft {

namespace {

// Written only in the default branch of HresultFromLdap; mapped results leave it untouched.
thread_local std::string t_lastLdapText;

// Indexed by code minus 0x80005000, so the order is fixed: 17 names for 0x80005000 to 0x80005010.
constexpr const char* kAdsiNames[] = {
    "E_ADS_BAD_PATHNAME",           "E_ADS_INVALID_DOMAIN_OBJECT",
    "E_ADS_INVALID_USER_OBJECT",    "E_ADS_INVALID_COMPUTER_OBJECT",
    "E_ADS_UNKNOWN_OBJECT",         "E_ADS_PROPERTY_NOT_SET",
    "E_ADS_PROPERTY_NOT_SUPPORTED", "E_ADS_PROPERTY_INVALID",
    "E_ADS_BAD_PARAMETER",          "E_ADS_OBJECT_UNBOUND",
    "E_ADS_PROPERTY_NOT_MODIFIED",  "E_ADS_PROPERTY_MODIFIED",
    "E_ADS_CANT_CONVERT_DATATYPE",  "E_ADS_PROPERTY_NOT_FOUND",
    "E_ADS_OBJECT_EXISTS",          "E_ADS_SCHEMA_VIOLATION",
    "E_ADS_COLUMN_NOT_SET",
};

// Null means the code has no name here, and the caller must then choose a text. For example,
// 0x8000500D gives index 13, "E_ADS_PROPERTY_NOT_FOUND".
const char* AdsiName(uint32_t code) {
  if (code >= 0x80005000u && code <= 0x80005010u) return kAdsiNames[code - 0x80005000u];
  if (code == 0x80005014u) return "E_ADS_INVALID_FILTER";
  return nullptr;
}

// The code is the low 16 bits of an HRESULT in decimal: 0x8007052E holds 0x052E, which is 1326.
struct Win32Text {
  uint32_t code;
  const char* text;
};

// System texts of the Win32 errors the directory layer produces.
constexpr Win32Text kWin32Texts[] = {
    {5, "Access is denied."},
    {87, "The parameter is incorrect."},
    {1326, "Logon failure: unknown user name or bad password."},
    {8234, "A local error occurred."},
    {8240, "There is no such object on the server."},
    {8250, "The server is not operational."},
};

}  // namespace

// Takes the small result codes of the client calls, not HRESULTs. The answer is a string literal,
// so the caller must not free it.
const char* AdsiErrorText(int code) {
  switch (code) {
    case 0:
      return "Success";
    case -1:
      return "Error";
    case -2:
      return "Required data not present";
    case -3:
      return "Attribute not found";
    case -4:
      return "Object bind failure: specify username as domain\\user";
    case -5:
      return "Search failure";
    case -6:
      return "Not implemented";
    case -7:
      return "User logon failure";
    case -8:
      return "Administrator logon failure: check username and password";
    case -9:
      return "Server not operational/unreachable";
    case -10:
      return "Bad Parameter";
    case -11:
      return "Missing required domain part of logon user: specify Domain\\Username";
    case -13:
      return "Invalid LDAP path: try a different hostname or IP for Active Directory";
    default:
      return "Unknown";
  }
}

const char* HresultText(HRESULT hr) {
  uint32_t code = static_cast<uint32_t>(hr);
  // The mask only preselects; a code that passes it without having a name still goes on to the
  // switch.
  if ((code & 0x5000u) != 0) {
    if (const char* name = AdsiName(code)) return name;
  }
  switch (code) {
    case 0x80070057u:
      return "Missing login";
    case 0x8007052Eu:
    case 0x8007202Au:
      return "Invalid login username or password";
    case 0x80072020u:
      return "Operation error occurred. Permissions?";
    case 0x8007202Fu:
      return "Constraint violation";
    case 0x8007203Au:
      return "Server not operational/unreachable";
    default:
      return "Unknown";
  }
}

void HresultMessage(HRESULT hr, CStrBuf& out) {
  out.Empty();
  uint32_t code = static_cast<uint32_t>(hr);
  if (hr >= 0) {
    out.Set("Success");
  } else if (hr == E_FAIL && !t_lastLdapText.empty()) {
    // Must come before the mask test: E_FAIL is 0x80004005, whose 0x4000 bit matches 0x5000, so it
    // would end as "Unknown". That is also the result when no LDAP text is stored.
    out.Set(t_lastLdapText.c_str());
  } else if ((code & 0x5000u) != 0) {
    // Win32 facility codes: 0x80070005 finds entry 5, while an unlisted 0x80070002 gives "Error
    // 2".
    out.Set(HresultText(hr));
  } else if ((code & 0x7FF0000u) == 0x70000u) {
    for (const Win32Text& t : kWin32Texts) {
      if (t.code == (code & 0xFFFFu)) {
        out.Set(t.text);
        return;
      }
    }
    out.Format("Error %ld", static_cast<long>(code & 0xFFFFu));
  } else if (code == 0x80040111u) {
    out.Set("Logon failure");
  } else {
    out.Format("%X", code);
  }
}

void LastErrorText(CStrBuf& out) {
  out.Empty();
  // Copied so that the text and the fallback number describe the same error; 0 leaves out empty.
  int error = errno;
  if (error == 0) return;
  char buffer[256];
  // This strerror_r returns a pointer that may not be buffer, so only the returned text is used.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  if (text != nullptr && *text != '\0') {
    out.Set(text);
  } else {
    out.Format("Error %ld", static_cast<long>(error));
  }
}

HRESULT HresultFromLdap(int ldapResult, const char* ldapText) {
  switch (ldapResult) {
    case LDAP_SUCCESS:
      return S_OK;
    case LDAP_INVALID_CREDENTIALS:
      return kHrLogonFailure;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_TIMEOUT:
    // A server that insists on encryption or stronger authentication is reported like one that
    // cannot be reached.
    case LDAP_CONFIDENTIALITY_REQUIRED:
    case LDAP_STRONG_AUTH_REQUIRED:
      return kHrServerDown;
    case LDAP_INVALID_DN_SYNTAX:
      return E_ADS_BAD_PATHNAME;
    case LDAP_NO_SUCH_OBJECT:
      return kHrNoSuchObject;
    case LDAP_INSUFFICIENT_ACCESS:
      return kHrAccessDenied;
    default:
      t_lastLdapText = ldapText != nullptr ? ldapText : platform::LdapResultText(ldapResult);
      return E_FAIL;
  }
}

}  // namespace vireloft
