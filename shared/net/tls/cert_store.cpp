/*
 * Keeps X.509 certificates and their RSA keys as PEM files in one folder and creates new ones with
 * OpenSSL. Lookups go through CCertStore, which opens the folder, scans its .pem files and matches
 * names ignoring case. Creation goes through CreateCertificate, which builds and signs in memory
 * and then either exports to given files or stores through AddToStore. Storing and finding by
 * common name both pass through CertificateFileName, so the two sides agree on the file name. The
 * folder and the organisation are shared settings behind one mutex; a changed folder affects the
 * next time the store is opened.
 */
#include "shared/net/tls/cert_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/base/io/paths.h"
#include "shared/base/version.h"
#include "shared/base/xml/xml_string.h"
#include "shared/core/config/config_file.h"
#include "shared/core/config/config_keys.h"
#include "shared/net/resolve/host_resolver.h"
#include "shared/platform/fs/dir_search.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/fs/private_file.h"
#include "shared/platform/thread_annotations.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Guards both settings below. The getters return copies, so a caller holds no reference into a
// string that a setter may replace.
CMutex g_settingsMutex;
std::string g_folder GUARDED_BY(g_settingsMutex) = kDefaultCertificateFolder;
std::string g_organisation GUARDED_BY(g_settingsMutex);

constexpr int kRsaBits = 2048;
// With the four characters of ".pem" or ".key" added, a name stays well below the usual 255-byte
// limit of a file name.
constexpr int kNameLimit = 128;

// These deleters let the smart pointers below free OpenSSL objects on each early return.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Null when the file cannot be opened or its first certificate cannot be parsed; a chain after the
// first one is not read. The error queue is emptied so that a failure here is not printed later as
// the cause of another step.
X509Ptr ReadFirstCertificate(const std::string& path) {
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  if (in == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  X509Ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return certificate;
}

// The length test rejects a file called just ".pem", so cutting off the suffix never leaves an
// empty friendly name.
bool EndsWithPem(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".pem") == 0;
}

// "CN=a,O=b" into a name; false when a part has no "=" or an unknown key.
NamePtr ParseSubject(const char* subject) {
  NamePtr name(X509_NAME_new());
  if (name == nullptr || subject == nullptr) return nullptr;
  std::string text(subject);
  size_t start = 0;
  // The last part sets start to one past the length, which ends the loop. For "CN=a,O=b" (8
  // characters) the comma at 4 gives start 5, and the second part, with no comma after it, gives
  // start 9.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    size_t first = part.find_first_not_of(' ');
    // Blank parts are skipped, so a doubled or trailing comma does no harm. There is no quoting: a
    // comma inside a value starts a new part.
    if (first == std::string::npos) continue;
    part = part.substr(first);
    size_t equals = part.find('=');
    if (equals == std::string::npos || equals == 0) return nullptr;
    std::string key = part.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = part.substr(equals + 1);
    // OpenSSL does not know the Windows spellings S and E under these meanings, so they are mapped
    // to its own names for state and e-mail.
    if (key == "S") key = "ST";
    if (key == "E") key = "emailAddress";
    // An empty value adds no entry: "CN=a,O=" gives a name with a common name alone, which is what
    // an unset organisation leads to.
    if (value.empty()) continue;
    // The last arguments append the entry at the end as a component of its own, so the order of
    // the text is kept and repeated keys such as DC all stay. OpenSSL also enforces field lengths
    // here; a common name over 64 characters fails.
    if (X509_NAME_add_entry_by_txt(name.get(), key.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1) {
      ERR_clear_error();
      return nullptr;
    }
  }
  return name;
}

// Empty when the name has no common name; a longer text is cut to the 255 characters that fit the
// buffer.
std::string CommonNameOf(X509_NAME* name) {
  char buffer[256] = "";
  if (X509_NAME_get_text_by_NID(name, NID_commonName, buffer, sizeof(buffer)) < 0) return {};
  return buffer;
}

KeyPtr NewRsaKey() {
  KeyPtr key(EVP_RSA_gen(kRsaBits));
  ERR_clear_error();
  return key;
}

bool AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the local extension is freed whether or not adding it worked.
  bool ok = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

// Builds the comma-separated form OpenSSL parses for extended key usage. Mask 13 (1 + 4 + 8) gives
// "serverAuth,codeSigning,emailProtection"; mask 0 gives an empty text, and CreateCertificate then
// leaves the extension out.
std::string UsageList(int usageMask) {
  static const struct {
    int bit;
    const char* name;
  } kUsages[] = {{kCreateServerAuth, "serverAuth"},
                 {kCreateClientAuth, "clientAuth"},
                 {kCreateCodeSigning, "codeSigning"},
                 {kCreateSecureMail, "emailProtection"},
                 {kCreateTimeStamping, "timeStamping"}};
  std::string list;
  for (const auto& usage : kUsages) {
    if ((usageMask & usage.bit) == 0) continue;
    if (!list.empty()) list += ",";
    list += usage.name;
  }
  return list;
}

bool IsKnownSignatureAlgorithm(const char* oid) {
  // Every identifier the system names signs with SHA-256 with RSA: SHA-1
  // and MD5 signatures are refused by current TLS peers.
  static const char* const kKnown[] = {kSha1WithRsa, kMd5WithRsa, "1.3.14.3.2.29", "1.2.840.113549.1.1.11"};
  // No algorithm given counts as known. The identifier is merely checked: CreateCertificate signs
  // with SHA-256 whichever one was passed.
  if (oid == nullptr || *oid == '\0') return true;
  for (const char* known : kKnown)
    if (std::strcmp(oid, known) == 0) return true;
  return false;
}

bool WriteWholeFile(const std::string& path, const void* bytes, size_t count) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes, 1, count, file) == count;
  // Closing flushes buffered bytes, so a full disk may show up only here. fclose stands first in
  // the expression so the file is closed even after a short write.
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied into a string that
// can outlive it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, size_t(length)) : std::string();
}

// Stores the certificate and its key in the store folder under the
// certificate's common name.
bool AddToStore(X509* certificate, EVP_PKEY* key) {
  CCertStore store;
  std::string folder = store.OpenLocalMachineStore();
  if (folder.empty()) {
    std::printf("CertOpenStore failed with %x\n", 5u);
    return false;
  }
  // The path without suffix, shared by the key and the certificate. Certificates with the same
  // common name map to the same two files, so a newer one takes the place of the older.
  std::string base =
      folder + "/" + CertificateFileName(CommonNameOf(X509_get_subject_name(certificate)).c_str());
  // Both texts are encoded in memory first, so an encoding failure leaves the files in the store
  // untouched.
  BioPtr keyText(BIO_new(BIO_s_mem()));
  BioPtr certText(BIO_new(BIO_s_mem()));
  if (keyText == nullptr || certText == nullptr ||
      PEM_write_bio_PrivateKey(keyText.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certText.get(), certificate) != 1) {
    ERR_clear_error();
    std::printf("CertAddEncodedCertificateToStore failed with %x\n", 1u);
    return false;
  }
  std::string keyBytes = BioText(keyText.get());
  std::string certBytes = BioText(certText.get());
  // The key goes first, so a certificate is never listed without its key.
  bool ok = platform::WritePrivateFileAtomically((base + ".key").c_str(), keyBytes.data(), keyBytes.size()) &&
            platform::ReplaceFileAtomically((base + ".pem").c_str(), certBytes.data(), certBytes.size());
  // Overwrites the plain key text in this string before its memory is released; unlike a plain
  // memset, OPENSSL_cleanse is not optimised away.
  OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
  if (!ok) std::printf("CertAddEncodedCertificateToStore failed with %x\n", unsigned(errno));
  return ok;
}

}  // namespace

// Null or an empty text restores the default folder.
void SetCertificateFolder(const char* folder) {
  CMutexLock lock(g_settingsMutex);
  g_folder = folder != nullptr && *folder != '\0' ? folder : kDefaultCertificateFolder;
}

std::string CertificateFolder() {
  CMutexLock lock(g_settingsMutex);
  return g_folder;
}

// Null becomes an empty text, and server certificates are then created without an organisation
// entry.
void SetCertificateOrganisation(const char* organisation) {
  CMutexLock lock(g_settingsMutex);
  g_organisation = organisation != nullptr ? organisation : "";
}

std::string CertificateOrganisation() {
  CMutexLock lock(g_settingsMutex);
  return g_organisation;
}

void ConfigureCertificateStore(CConfigFile* configuration, CXmlNode* descriptor) {
  if (configuration == nullptr) return;
  CStr folder;
  // Whatever text was read is applied unless the call reports a bad argument, so an empty path
  // selects the default folder while a bad argument leaves the current one in place.
  if (configuration->GetPath(descriptor, kCertFolderSetting, folder, nullptr, -1, -1) != kIniBadArgument)
    SetCertificateFolder(folder.c_str());
  CStrBuf organisation;
  if (configuration->GetString(descriptor, kOrganisationSetting, organisation, nullptr, -1, -1) !=
      kIniBadArgument)
    SetCertificateOrganisation(organisation.c_str());
}

// Maps each byte outside letters, digits, '-', '_' and '.' to '_', so path separators cannot lead
// out of the store folder. "*.example.com" becomes "_.example.com". Different names can meet in
// one file name: "a b" and "a_b" both give "a_b".
std::string CertificateFileName(const char* commonName) {
  std::string name;
  for (const char* p = commonName != nullptr ? commonName : ""; *p != '\0'; ++p) {
    char c = *p;
    // A dot is kept only after the first character, which rules out hidden files and "..": that
    // name becomes "_.".
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || (c == '.' && !name.empty());
    name += safe ? c : '_';
  }
  if (name.empty()) name = "certificate";
  if (name.size() > size_t(kNameLimit)) name.resize(size_t(kNameLimit));
  return name;
}

int64_t AddCalendarMonths(int64_t t, int months) {
  time_t seconds = time_t(t);
  tm parts{};
  gmtime_r(&seconds, &parts);
  // Counts months since January 1900 so that year and month fall out of one division; the result
  // must not lie before 1900, as month indexes the table below. 31 January 2024 plus 1 month gives
  // 124 * 12 + 0 + 1 = 1489, so year 124 and month 1, and the day is cut to 29 for the leap year.
  int64_t monthIndex = int64_t(parts.tm_year) * 12 + parts.tm_mon + months;
  int year = int(monthIndex / 12);
  int month = int(monthIndex % 12);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int fullYear = year + 1900;
  bool leap = (fullYear % 4 == 0 && fullYear % 100 != 0) || fullYear % 400 == 0;
  int last = kDays[month] + (month == 1 && leap ? 1 : 0);
  parts.tm_year = year;
  parts.tm_mon = month;
  if (parts.tm_mday > last) parts.tm_mday = last;
  return int64_t(timegm(&parts));
}

// A certificate without the extension, or with the "any" usage, counts as good for all usages.
// Client authentication and time stamping have no bit here, so a certificate with just those gives
// 0. These bits differ from the creation mask: code signing is 2 here but 4 there.
int CertificateUsageBits(X509* certificate) {
  uint32_t flags = X509_get_extension_flags(certificate);
  if ((flags & EXFLAG_XKUSAGE) == 0) return kUsageAll;
  uint32_t usages = X509_get_extended_key_usage(certificate);
  if ((usages & XKU_ANYEKU) != 0) return kUsageAll;
  int bits = 0;
  if ((usages & XKU_SSL_SERVER) != 0) bits |= kUsageServerAuth;
  if ((usages & XKU_CODE_SIGN) != 0) bits |= kUsageCodeSigning;
  if ((usages & XKU_SMIME) != 0) bits |= kUsageSecureMail;
  return bits;
}

// --- CCertStore ---

CCertStore::~CCertStore() { list.DeleteAll(); }

std::string CCertStore::OpenLocalMachineStore() {
  std::string folder = CertificateFolder();
  if (!FileExists(folder.c_str()) && !CreateFolderPath(folder.c_str(), 0700)) return {};
  // Opened only to test that the folder can be read; callers start a search of their own.
  platform::DirSearch search;
  if (!search.Open(folder)) return {};
  return folder;
}

int CCertStore::Enumerate() {
  // Emptied before the folder is opened, so a failed call leaves an empty list and not the
  // previous one.
  list.DeleteAll();
  std::string folder = OpenLocalMachineStore();
  platform::DirSearch search;
  if (folder.empty() || !search.Open(folder)) return -7;
  // Names are gathered first, so the folder scan is finished before certificate files are opened.
  std::vector<std::string> names;
  platform::DirSearch::Entry entry;
  while (search.Next(&entry))
    if (!entry.folder && EndsWithPem(entry.name)) names.push_back(entry.name);
  for (const std::string& file : names) {
    X509Ptr certificate = ReadFirstCertificate(folder + "/" + file);
    // A .pem file without a readable certificate is left out and does not make the listing fail.
    if (certificate == nullptr) continue;
    auto* info = new CCertificateInfo();
    info->name.Set(file.substr(0, file.size() - 4).c_str());
    info->location.Set(kLocalComputerLocation);
    info->usage = CertificateUsageBits(certificate.get());
    // The list takes ownership; DeleteAll in the destructor or the next Enumerate frees the entry.
    list.InsertAt(list.count, info);
  }
  return 0;
}

// Scans the folder instead of building a path from the name, because the match ignores case and
// the file system may not. Asking for "HOST" finds "host.pem" and returns that spelling for both
// paths. The key path is derived from the certificate's name without checking that the key file
// exists.
int CCertStore::FindCertificateFiles(const char* name, std::string* pemPath, std::string* keyPath) {
  if (name == nullptr || *name == '\0') return -6;
  std::string folder = OpenLocalMachineStore();
  platform::DirSearch search;
  if (folder.empty() || !search.Open(folder)) return -7;
  platform::DirSearch::Entry entry;
  while (search.Next(&entry)) {
    if (entry.folder || !EndsWithPem(entry.name)) continue;
    std::string friendly = entry.name.substr(0, entry.name.size() - 4);
    if (strcasecmp(friendly.c_str(), name) != 0) continue;
    if (pemPath != nullptr) *pemPath = folder + "/" + entry.name;
    if (keyPath != nullptr) *keyPath = folder + "/" + friendly + ".key";
    return 0;
  }
  return -6;
}

// Reports -6 for each failure, including an unreadable folder that FindCertificateFiles tells
// apart as -7. With a null out it serves as a test that a certificate of that name exists and
// parses.
int CCertStore::FindCertificateByName(const char* name, X509** out) {
  if (out != nullptr) *out = nullptr;
  std::string pemPath;
  if (FindCertificateFiles(name, &pemPath, nullptr) != 0) return -6;
  X509Ptr certificate = ReadFirstCertificate(pemPath);
  if (certificate == nullptr) return -6;
  if (out != nullptr) *out = certificate.release();
  return 0;
}

int CCertStore::FindOrCreateServerCertificate(CStrBuf* nameOut) {
  CStrBuf host;
  CHostResolver* resolver = TheHostResolver();
  if (resolver != nullptr) resolver->GetOwnHostName(host);
  // Without a resolver or a host name, the product name stands in as the common name.
  std::string name = host.IsEmpty() ? std::string(kProductName) : std::string(host.c_str());
  std::string organisation = CertificateOrganisation();
  // ParseSubject would take a comma as the start of a new part: "Foo, Inc" would leave a part
  // without "=" and fail the whole subject. Blanking these characters avoids that.
  for (char& c : organisation)
    if (c == ',' || c == '&' || c == '=') c = ' ';
  std::string subject = "CN=" + name + ",O=" + organisation;
  std::string friendly = CertificateFileName(name.c_str());
  // Set before the lookup, so the caller learns the name even when creation fails.
  if (nameOut != nullptr) nameOut->Set(friendly.c_str());
  if (FindCertificateByName(friendly.c_str(), nullptr) == 0) return 0;
  // A server certificate is for server authentication only and is no CA.
  return CreateCertificate(subject.c_str(), kAtKeyExchange, kSha1WithRsa, 60, kCreateServerAuth, 0, 0, 0,
                           "MY", 1, 1, organisation.c_str(), "MY", 0, 0, nullptr, nullptr, nullptr,
                           false) == 0
             ? 0
             : -1;
}

int EnsureServerCertificate() {
  CCertStore store;
  return store.FindOrCreateServerCertificate(nullptr);
}

// Mask 0 lists all certificates; otherwise one shared bit is enough. The document is appended to
// output even when nothing matches, so -6 comes with an empty certificates element. An unreadable
// store looks the same, as the list is then empty.
int WriteCertificateListXml(int usageMask, CStrBuf& output) {
  CCertStore store;
  store.Enumerate();
  CXmlString xml;
  xml.Append("<certificates>\r\n");
  int written = 0;
  for (int i = 0; i < store.list.count; ++i) {
    CCertificateInfo* info = store.list.GetAt(i);
    if (usageMask != 0 && (info->usage & usageMask) == 0) continue;
    char usage[16];
    std::snprintf(usage, sizeof(usage), "%d", info->usage);
    xml.Append("\t<certificate");
    // The leading number is the length of the attribute name, so it must change together with the
    // name: 4 for "name", 8 for "location", 5 for "usage".
    xml.AppendAttribute(4, "name", info->name.length, info->name.c_str());
    xml.AppendAttribute(8, "location", info->location.length, info->location.c_str());
    xml.AppendAttribute(5, "usage", int(std::strlen(usage)), usage);
    xml.Append(" />\r\n");
    ++written;
  }
  xml.Append("</certificates>\r\n");
  output.Append(xml);
  return written > 0 ? 0 : -6;
}

// Checks the inputs, makes key and serial, picks the signer, fills in fields and extensions,
// signs, and only then writes files. A failure up to the signature therefore leaves nothing on
// disk. With exportFlag the result goes to the two given files and the store is not touched.
int CreateCertificate(const char* subject, int keySpec, const char* signatureAlgorithm, int months,
                      int usageMask, int caFlag, int, int, const char*, int, int selfSigned,
                      const char* issuerSubject, const char*, int, int exportFlag,
                      const char* certificateFile, const char* keyFile, const char* password, bool saveCopy) {
  NamePtr name = ParseSubject(subject);
  if (name == nullptr) {
    std::printf("CertStrToName failed with %x\n", 0x80092023u);
    return -1;
  }
  if (!IsKnownSignatureAlgorithm(signatureAlgorithm)) {
    std::printf("CryptEncodeObject failed with %x\n", 0x80091002u);
    return -1;
  }
  KeyPtr key = NewRsaKey();
  X509Ptr certificate(X509_new());
  if (key == nullptr || certificate == nullptr) {
    std::printf("CryptGenRandom failed with %x\n", 0x8009000Eu);
    return -1;
  }
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof(serial)) != 1) {
    std::printf("CryptGenRandom failed with %x\n", unsigned(ERR_get_error()));
    return -1;
  }
  serial[0] &= 0x7F;  // a positive serial
  // Masking turns a first byte of 0x80 into 0, and DER drops a leading zero byte; 1 keeps the
  // serial at its full eight bytes.
  if (serial[0] == 0) serial[0] = 1;

  // The signer: the new key for a self-signed certificate, else the issuer's
  // certificate and key from the store, found by the issuer's common name.
  X509Ptr issuer;
  KeyPtr issuerKey;
  // The issuer must already be in the store with its key. A null issuer subject, or one without a
  // common name, ends here with -1.
  if (selfSigned == 0) {
    NamePtr issuerName = ParseSubject(issuerSubject);
    std::string issuerCn = issuerName != nullptr ? CommonNameOf(issuerName.get()) : std::string();
    CCertStore store;
    std::string pemPath, keyPath;
    if (issuerCn.empty() ||
        store.FindCertificateFiles(CertificateFileName(issuerCn.c_str()).c_str(), &pemPath, &keyPath) != 0) {
      std::printf("CertOpenStore failed with %x\n", 0x80092004u);
      return -1;
    }
    issuer = ReadFirstCertificate(pemPath);
    BioPtr in(BIO_new_file(keyPath.c_str(), "r"));
    if (in != nullptr) issuerKey.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (issuer == nullptr || issuerKey == nullptr) {
      std::printf("CertOpenStore failed with %x\n", 0x80092004u);
      return -1;
    }
  }
  // For a self-signed certificate the signer is the certificate being built, so the steps below
  // that read from the signer depend on what has been set so far.
  X509* signerCertificate = selfSigned != 0 ? certificate.get() : issuer.get();
  EVP_PKEY* signerKey = selfSigned != 0 ? key.get() : issuerKey.get();

  // Zero or negative months select a default of 24 for a self-signed certificate and 6 for an
  // issued one.
  if (months <= 0) months = selfSigned != 0 ? 24 : 6;
  const int64_t now = platform::WallClockNow();
  ASN1_INTEGER* serialNumber = X509_get_serialNumber(certificate.get());
  BIGNUM* serialValue = BN_bin2bn(serial, sizeof(serial), nullptr);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require. The subject is
  // set before the issuer because a self-signed certificate copies its issuer from its own
  // subject.
  bool ok = X509_set_version(certificate.get(), 2) == 1 && serialValue != nullptr &&
            BN_to_ASN1_INTEGER(serialValue, serialNumber) != nullptr &&
            ASN1_TIME_set(X509_getm_notBefore(certificate.get()), time_t(now)) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(certificate.get()), time_t(AddCalendarMonths(now, months))) !=
                nullptr &&
            X509_set_subject_name(certificate.get(), name.get()) == 1 &&
            X509_set_issuer_name(certificate.get(), X509_get_subject_name(signerCertificate)) == 1 &&
            X509_set_pubkey(certificate.get(), key.get()) == 1;
  BN_free(serialValue);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Tells the extension code which certificates to read the subject key and the issuer's key
  // identifier from.
  X509V3_set_ctx(&context, signerCertificate, certificate.get(), nullptr, nullptr, 0);
  std::string usages = UsageList(usageMask);
  // The order matters: the subject key identifier is a hash of the public key set above, and the
  // authority key identifier is copied from the signer's. When self-signed, the first must be
  // present before the last can be added.
  ok = ok && AddExtension(certificate.get(), &context, NID_subject_key_identifier, "hash") &&
       AddExtension(certificate.get(), &context, NID_key_usage,
                    keySpec == kAtSignature ? "critical,digitalSignature,nonRepudiation,keyCertSign,cRLSign"
                                            : "critical,digitalSignature,keyEncipherment") &&
       (usages.empty() || AddExtension(certificate.get(), &context, NID_ext_key_usage, usages.c_str())) &&
       AddExtension(certificate.get(), &context, NID_basic_constraints,
                    caFlag != 0 ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
       AddExtension(certificate.get(), &context, NID_authority_key_identifier, "keyid:always");
  // Signed last, because the signature covers the fields and extensions; a change after this line
  // would invalidate it.
  ok = ok && X509_sign(certificate.get(), signerKey, EVP_sha256()) > 0;
  if (!ok) {
    std::printf("CryptEncodeObject failed with %x\n", unsigned(ERR_get_error()));
    ERR_clear_error();
    return -1;
  }

  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, so derHolder must release
  // it with OPENSSL_free.
  int derLength = i2d_X509(certificate.get(), &der);
  if (derLength <= 0) {
    std::printf("CryptEncodeObject failed with %x\n", unsigned(ERR_get_error()));
    ERR_clear_error();
    return -1;
  }
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derHolder(
      der, [](unsigned char* p) { OPENSSL_free(p); });

  if (exportFlag != 0) {
    // The key is written as PKCS#8, encrypted with AES-256 under the password.
    if (certificateFile == nullptr || keyFile == nullptr || password == nullptr || *password == '\0') {
      std::printf("CreateFile failed with %d\n", 87);
      return -1;
    }
    // The exported certificate is binary DER, while the key below is PEM text.
    if (!WriteWholeFile(certificateFile, der, size_t(derLength))) {
      std::printf("WriteFile failed with %d\n", errno);
      return -1;
    }
    BioPtr keyText(BIO_new(BIO_s_mem()));
    if (keyText == nullptr ||
        PEM_write_bio_PKCS8PrivateKey(keyText.get(), key.get(), EVP_aes_256_cbc(), password,
                                      int(std::strlen(password)), nullptr, nullptr) != 1) {
      ERR_clear_error();
      std::printf("CryptEncodeObject failed with %x\n", 1u);
      return -1;
    }
    std::string bytes = BioText(keyText.get());
    if (!platform::WritePrivateFileAtomically(keyFile, bytes.data(), bytes.size())) {
      std::printf("WriteFile failed with %d\n", errno);
      return -1;
    }
    return 0;
  }

  // The copy has a fixed name in the working folder, so a later run overwrites it. If it cannot be
  // written, the function returns before anything enters the store.
  if (saveCopy) {
    const char* fileName = selfSigned != 0 ? "SelfSigned.cer" : "Certificate.cer";
    if (!WriteWholeFile(fileName, der, size_t(derLength))) {
      std::printf("CreateFile failed with %d\n", errno);
      return -1;
    }
    std::printf("File called %s has been saved.\n", fileName);
  }
  return AddToStore(certificate.get(), key.get()) ? 0 : -1;
}

// Valid for 60 months, with server, code signing and mail usages. saveCopy keeps its default of
// true, so SelfSigned.cer is written as well.
int CreateTestCertificate() {
  return CreateCertificate("CN=Vireloft Test Certificate,O=Vireloft,DC=test,DC=vireloft", kAtKeyExchange,
                           kSha1WithRsa, 60, kCreateServerAuth | kCreateCodeSigning | kCreateSecureMail, 0, 0,
                           0, "MY", 1, 1, nullptr, "MY", 1, 0, nullptr, nullptr, nullptr);
}

// Exercises encoding and signing of a request and prints the progress. The new key lives only in
// this function and is gone when it returns, so the printed request cannot be matched with a key
// later.
int CreateCertificateRequestTest() {
  NamePtr name(X509_NAME_new());
  if (name == nullptr ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("This certificate user"), -1, -1,
                                 0) != 1) {
    std::printf("Last Error %ld\n", long(ERR_get_error()));
    ERR_clear_error();
    return -1;
  }
  std::printf("The first call to CryptEncodeObject succeeded. \n");
  std::printf("The object is encoded. \n");
  KeyPtr key = NewRsaKey();
  std::unique_ptr<X509_REQ, void (*)(X509_REQ*)> request(X509_REQ_new(), X509_REQ_free);
  if (key == nullptr || request == nullptr || X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_REQ_set_subject_name(request.get(), name.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
    std::printf("Last Error %ld\n", long(ERR_get_error()));
    ERR_clear_error();
    return -1;
  }
  std::printf("The size of the encoded certificate is set. \n");
  if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
    std::printf("Last Error %ld\n", long(ERR_get_error()));
    ERR_clear_error();
    return -1;
  }
  std::printf("The message is encoded and signed. \n");
  BioPtr text(BIO_new(BIO_s_mem()));
  // The _NEW variant differs from the plain one in its header line, which reads "BEGIN NEW
  // CERTIFICATE REQUEST".
  if (text == nullptr || PEM_write_bio_X509_REQ_NEW(text.get(), request.get()) != 1) {
    ERR_clear_error();
    return -1;
  }
  std::string pem = BioText(text.get());
  std::fwrite(pem.data(), 1, pem.size(), stdout);
  std::printf("\nMemory freed. Program ran without error. \n");
  std::fflush(stdout);
  return 0;
}

void ExitWithConsoleError(const char* text) {
  std::fprintf(stderr, "An error occurred in running the program. \n");
  std::fprintf(stderr, "%s\n", text != nullptr ? text : "");
  std::fprintf(stderr, "Error number %x.\n", unsigned(errno));
  std::fprintf(stderr, "Program terminating. \n");
  // std::exit flushes the standard streams and runs static destructors, but does not unwind the
  // stack: destructors of the callers' local objects do not run.
  std::exit(1);
}

}  // namespace vireloft
