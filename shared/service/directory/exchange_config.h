#pragma once

#include "shared/service/directory/adsi_errors.h"

namespace vireloft {

class CStrBuf;
class CStringList;

// Exchange version codes.
enum ExchangeVersion {
  kExchangeUnknown = 0,
  kExchange60 = 1,
  kExchange65 = 2,
  kExchange8 = 3,
  kExchange14 = 4,
};

// 1 when Exchange is installed (from the registry) or forced present, else 0.
// version and message may be null; message collects the registry trace lines.
int DetectExchange(int* version, CStrBuf* message);
bool IsExchangePresent();
// From now on DetectExchange reports Exchange present. Any thread.
void ForceExchangePresent();
int ExchangeVersionFromSerial(const char* serial);
// Resolves index -1 to the server named like this host; false when the host
// name cannot be read.
bool ChooseLocalServer(const CStringList& names, int* index);
// The value of the first "CN=" part of a DN.
void ServerNameOfDn(const char* dn, CStrBuf& out);
// The value of the part just before "CN=Microsoft Exchange".
void OrganizationNameOfDn(const char* dn, CStrBuf& out);
// "An error occurred 0x%x\n" and, for a Win32 code, its text.
void AppendAdsiError(HRESULT hr, CStrBuf& message);

}  // namespace vireloft
