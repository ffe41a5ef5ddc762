#pragma once

#include <cstdint>

#include "shared/base/text/str_buf.h"

namespace vireloft {

using HRESULT = int32_t;

// HRESULTs the directory layer hands out.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_ADS_BAD_PATHNAME = static_cast<HRESULT>(0x80005000);
inline constexpr HRESULT E_ADS_CANT_CONVERT_DATATYPE = static_cast<HRESULT>(0x8000500C);
inline constexpr HRESULT E_ADS_PROPERTY_NOT_FOUND = static_cast<HRESULT>(0x8000500D);
inline constexpr HRESULT E_ADS_COLUMN_NOT_SET = static_cast<HRESULT>(0x80005010);
inline constexpr HRESULT S_ADS_NOMORE_ROWS = 0x00005012;
inline constexpr HRESULT kHrAccessDenied = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT kHrMissingLogin = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT kHrLogonFailure = static_cast<HRESULT>(0x8007052E);
inline constexpr HRESULT kHrNoSuchObject = static_cast<HRESULT>(0x80072030);
inline constexpr HRESULT kHrMissingDomainPart = static_cast<HRESULT>(0x8007202A);
inline constexpr HRESULT kHrServerDown = static_cast<HRESULT>(0x8007203A);

// Results of the directory functions.
enum AdsiResult {
  kAdsiOk = 0,
  kAdsiError = -1,
  kAdsiDataMissing = -2,
  kAdsiAttributeNotFound = -3,
  kAdsiObjectBindFailure = -4,
  kAdsiSearchFailure = -5,
  kAdsiNotImplemented = -6,
  kAdsiUserLogonFailure = -7,
  kAdsiAdminLogonFailure = -8,
  kAdsiServerDown = -9,
  kAdsiBadParameter = -10,
  kAdsiMissingDomainPart = -11,
  kAdsiInvalidPath = -13,
};

const char* AdsiErrorText(int code);
const char* HresultText(HRESULT hr);
// The text of any HRESULT; E_FAIL from a directory call gives libldap's text
// of that call (kept per thread).
void HresultMessage(HRESULT hr, CStrBuf& out);
// The system's text of errno; nothing for 0.
void LastErrorText(CStrBuf& out);

// libldap result to HRESULT; remembers libldap's text for HresultMessage.
HRESULT HresultFromLdap(int ldapResult, const char* ldapText);

}  // namespace vireloft
