#pragma once

#include <cstdint>
#include <string>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"

typedef struct x509_st X509;

namespace vireloft {

class CConfigFile;
class CXmlNode;

// The machine's certificate store is a folder of PEM files: <name>.pem holds
// a certificate (optionally followed by its chain), <name>.key its private
// key (mode 0600). The friendly name is the file name without ".pem",
// compared ignoring case.
inline constexpr char kDefaultCertificateFolder[] = "data/certs";
inline constexpr char kLocalComputerLocation[] = "Local Computer";

// Usage bits of a listed certificate.
enum CertificateUsage : int {
  kUsageServerAuth = 1,
  kUsageCodeSigning = 2,
  kUsageSecureMail = 4,
  kUsageAll = 7
};

// Usage mask bits of certificate creation.
enum CertificateCreationUsage : int {
  kCreateServerAuth = 1,
  kCreateClientAuth = 2,
  kCreateCodeSigning = 4,
  kCreateSecureMail = 8,
  kCreateTimeStamping = 16
};

// Key specs of certificate creation.
inline constexpr int kAtKeyExchange = 1;
inline constexpr int kAtSignature = 2;

inline constexpr char kSha1WithRsa[] = "1.2.840.113549.1.1.5";
inline constexpr char kMd5WithRsa[] = "1.2.840.113549.1.1.4";

// The store folder and the organisation named in created server
// certificates; set at start-up and on reconfiguration (first thread or
// main loop), read by the same threads.
void SetCertificateFolder(const char* folder);
std::string CertificateFolder();
void SetCertificateOrganisation(const char* organisation);
std::string CertificateOrganisation();
// Reads both settings from the configuration.
void ConfigureCertificateStore(CConfigFile* configuration, CXmlNode* descriptor);

// One listed certificate.
class CCertificateInfo {
 public:
  CStr name;
  CStr location;
  int usage = 0;
};

// A listing of the store, filled by Enumerate; owns its entries. Lives for
// one call on one thread.
class CCertStore {
 public:
  CCertStore() = default;
  ~CCertStore();
  CCertStore(const CCertStore&) = delete;
  CCertStore& operator=(const CCertStore&) = delete;

  // The store folder (created with mode 0700 when missing), or an empty
  // text when it cannot be made or read.
  std::string OpenLocalMachineStore();
  // Empties the list and adds one entry per certificate file; 0, or -7
  // when the folder cannot be read.
  int Enumerate();
  // 0 or -6; with out, the caller receives the certificate and frees it.
  int FindCertificateByName(const char* name, X509** out);
  // The certificate and key file paths of the name: 0, -6 (no such
  // certificate) or -7 (the store folder cannot be read).
  int FindCertificateFiles(const char* name, std::string* pemPath, std::string* keyPath);
  // Finds the server certificate named after this machine or creates it;
  // 0 or -1.
  int FindOrCreateServerCertificate(CStrBuf* nameOut);

  CPtrArray<CCertificateInfo> list;
};

// FindOrCreateServerCertificate of a temporary store.
int EnsureServerCertificate();
// The certificate list for the control server: 0 when one was written, -6
// otherwise.
int WriteCertificateListXml(int usageMask, CStrBuf& output);
// The usage bits of a certificate, from its extended key usage.
int CertificateUsageBits(X509* certificate);
// The time a number of calendar months after t (UTC); a day the target
// month lacks becomes its last day.
int64_t AddCalendarMonths(int64_t t, int months);
// The safe file name a common name is stored under.
std::string CertificateFileName(const char* commonName);

// Creates a certificate with a new RSA 2048 key, signed with SHA-256; 0 or
// -1 (a console line says why). Provider and registry inputs are ignored.
// Without exportFlag it goes into the store and, with saveCopy (the tools'
// way), a copy is saved as SelfSigned.cer or Certificate.cer in the working
// folder and the console says so.
int CreateCertificate(const char* subject, int keySpec, const char* signatureAlgorithm, int months,
                      int usageMask, int caFlag, int providerFromRegistry, int providerIndex,
                      const char* storeName, int userKeySet, int selfSigned, const char* issuerSubject,
                      const char* issuerStoreName, int issuerStoreIsUser, int exportFlag,
                      const char* certificateFile, const char* keyFile, const char* password,
                      bool saveCopy = true);
// The -createcert tool: a self-signed test certificate in the store.
int CreateTestCertificate();
// The -requestcert tool: a new key and a signed request, printed as PEM.
int CreateCertificateRequestTest();
// Writes the console error block and ends the process with exit code 1.
[[noreturn]] void ExitWithConsoleError(const char* text);

}  // namespace vireloft
