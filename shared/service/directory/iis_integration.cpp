/*
 * Sends the three IIS operations through one table of function pointers kept in a static. Until
 * SetIisFunctions replaces it, the table holds the platform set, which calls CheckIisAutoconfigure
 * and the ADSI client. SetIisFunctions fills each null pointer before it stores the table, so the
 * forwarding calls need no check of their own.
 */
#include "shared/service/directory/iis_integration.h"

#include "shared/base/text/str_buf.h"
#include "shared/service/directory/adsi_client.h"

namespace vireloft {

namespace {

constexpr char kNotAvailableText[] = "IIS is not available on this platform";

int PlatformDetect(CStrBuf& version, CStrBuf& issues) { return CheckIisAutoconfigure(version, issues); }

int PlatformCreate(int site, const char* name, const char* physicalPath, int accessMask, CStrBuf& error) {
  CAdsiClient client;
  error.Empty();
  // The client takes error before accessMask here but after it in RemoveVirtualDirectory; this
  // function and PlatformRemove hide that difference behind one signature.
  const int result = client.CreateVirtualDirectory(site, name, physicalPath, error, accessMask);
  // The general text is used only when the client gave none, so a more exact reason is kept.
  if (result != 0 && error.IsEmpty()) error.Set(kNotAvailableText);
  return result;
}

int PlatformRemove(int site, const char* name, const char* physicalPath, int accessMask, CStrBuf& error) {
  CAdsiClient client;
  error.Empty();
  const int result = client.RemoveVirtualDirectory(site, name, physicalPath, accessMask, error);
  if (result != 0 && error.IsEmpty()) error.Set(kNotAvailableText);
  return result;
}

IisFunctions PlatformFunctions() {
  IisFunctions functions;
  functions.detect = PlatformDetect;
  functions.createVirtualDirectory = PlatformCreate;
  functions.removeVirtualDirectory = PlatformRemove;
  return functions;
}

// A static inside the function is built on first use, so the table does not depend on the order in
// which other statics are initialized.
IisFunctions& Current() {
  static IisFunctions current = PlatformFunctions();
  return current;
}

}  // namespace

void SetIisFunctions(const IisFunctions* functions) {
  // Works on a copy, so the caller's struct may go away afterwards. A table that sets only detect
  // keeps the platform's create and remove.
  IisFunctions chosen = functions != nullptr ? *functions : PlatformFunctions();
  const IisFunctions platform = PlatformFunctions();
  if (chosen.detect == nullptr) chosen.detect = platform.detect;
  if (chosen.createVirtualDirectory == nullptr)
    chosen.createVirtualDirectory = platform.createVirtualDirectory;
  if (chosen.removeVirtualDirectory == nullptr)
    chosen.removeVirtualDirectory = platform.removeVirtualDirectory;
  Current() = chosen;
}

int DetectIis(CStrBuf& version, CStrBuf& issues) { return Current().detect(version, issues); }

int CreateIisVirtualDirectory(int site, const char* name, const char* physicalPath, int accessMask,
                              CStrBuf& error) {
  return Current().createVirtualDirectory(site, name, physicalPath, accessMask, error);
}

int RemoveIisVirtualDirectory(int site, const char* name, const char* physicalPath, int accessMask,
                              CStrBuf& error) {
  return Current().removeVirtualDirectory(site, name, physicalPath, accessMask, error);
}

}  // namespace vireloft
