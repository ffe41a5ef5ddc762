#pragma once

namespace vireloft {

class CStrBuf;

// The IIS steps of a web-server integration. IIS does not exist on this
// platform: detection answers 0 and the virtual directory calls fail with
// the ADSI client's "not available". Tests replace the three functions, as
// they replace the wall clock. Main-loop thread only.
struct IisFunctions {
  // 1 when IIS is installed, with its version text and the reasons it may
  // not be configurable; else 0.
  int (*detect)(CStrBuf& version, CStrBuf& issues) = nullptr;
  // 0 done, else a negative result with the error text.
  int (*createVirtualDirectory)(int site, const char* name, const char* physicalPath, int accessMask,
                                CStrBuf& error) = nullptr;
  int (*removeVirtualDirectory)(int site, const char* name, const char* physicalPath, int accessMask,
                                CStrBuf& error) = nullptr;
};

// Replaces the functions; null restores the platform's own.
void SetIisFunctions(const IisFunctions* functions);

int DetectIis(CStrBuf& version, CStrBuf& issues);
int CreateIisVirtualDirectory(int site, const char* name, const char* physicalPath, int accessMask,
                              CStrBuf& error);
int RemoveIisVirtualDirectory(int site, const char* name, const char* physicalPath, int accessMask,
                              CStrBuf& error);

}  // namespace vireloft
