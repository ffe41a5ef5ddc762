// The certificate store folder, certificate creation (checked with the
// openssl program), the list XML (checked with xmllint) and server
// credentials.
#include "shared/net/tls/cert_store.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shared/net/tls/server_credentials.h"
#include "tests/net/tls/tls_testutil.h"

namespace vireloft {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

int CreateSelfSigned(const char* subject, int usageMask) {
  return CreateCertificate(subject, kAtKeyExchange, kSha1WithRsa, 12, usageMask, 0, 0, 0, "MY", 1, 1, nullptr,
                           "MY", 0, 0, nullptr, nullptr, nullptr);
}

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    folder_ = dir_.path() + "/store/certs";
    SetCertificateFolder(folder_.c_str());
  }
  void TearDown() override {
    SetCertificateFolder(nullptr);
    SetCertificateOrganisation(nullptr);
  }

  testing::TempDir dir_{true};
  std::string folder_;
};

TEST_F(CertStoreTest, TheServerCertificateIsALeafForServerAuthenticationOnly) {
  SetCertificateOrganisation("Acme & Sons, Ltd=North");
  CStrBuf name;
  ASSERT_EQ(CCertStore().FindOrCreateServerCertificate(&name), 0);
  ASSERT_FALSE(name.IsEmpty());
  const std::string pem = folder_ + "/" + name.c_str() + ".pem";
  const std::string key = folder_ + "/" + name.c_str() + ".key";
  EXPECT_EQ(Mode(folder_), 0700);
  EXPECT_EQ(Mode(key), 0600);

  // The certificate lives in the store only: no copy in the working folder.
  EXPECT_FALSE(std::filesystem::exists("SelfSigned.cer"));
  const std::string text = dir_.path() + "/cert.txt";
  ASSERT_EQ(testing::RunProgram({"/usr/bin/openssl", "x509", "-in", pem, "-noout", "-text", "-out", text}),
            0);
  std::string dump = ReadText(text);
  for (const char* wanted : {"O = Acme   Sons  Ltd North", "CA:FALSE", "TLS Web Server Authentication",
                             "Digital Signature, Key Encipherment", "Public-Key: (2048 bit)",
                             "sha256WithRSAEncryption", "Subject Key Identifier", "Authority Key Identifier"})
    EXPECT_NE(dump.find(wanted), std::string::npos) << wanted << "\n" << dump;
  EXPECT_NE(dump.find(std::string("CN = ") + name.c_str()), std::string::npos) << dump;
  for (const char* unwanted : {"CA:TRUE", "Code Signing", "E-mail Protection", "pathlen"})
    EXPECT_EQ(dump.find(unwanted), std::string::npos) << unwanted;
  EXPECT_EQ(testing::RunProgram({"/usr/bin/openssl", "verify", "-CAfile", pem, pem}), 0);

  // Valid from now for 60 calendar months.
  FILE* file = std::fopen(pem.c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(certificate, nullptr);
  time_t now = time(nullptr);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(certificate), &now), 0);
  time_t end = time_t(AddCalendarMonths(int64_t(now), 60));
  time_t before = end - 120, after = end + 120;
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(certificate), &before), 0);
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(certificate), &after), 0);
  X509_free(certificate);

  // A second request finds the first certificate and creates nothing.
  std::error_code ec;
  auto pemTime = std::filesystem::last_write_time(pem, ec);
  auto keyTime = std::filesystem::last_write_time(key, ec);
  std::string pemBytes = ReadText(pem);
  CStrBuf again;
  ASSERT_EQ(CCertStore().FindOrCreateServerCertificate(&again), 0);
  EXPECT_STREQ(again.c_str(), name.c_str());
  EXPECT_EQ(std::filesystem::last_write_time(pem, ec), pemTime);
  EXPECT_EQ(std::filesystem::last_write_time(key, ec), keyTime);
  EXPECT_EQ(ReadText(pem), pemBytes);
  int files = 0;
  for (auto& entry : std::filesystem::directory_iterator(folder_)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2);
}

TEST_F(CertStoreTest, TheListFiltersByUsageAndEscapesNames) {
  CStrBuf empty;
  EXPECT_EQ(WriteCertificateListXml(0, empty), -6);
  EXPECT_STREQ(empty.c_str(), "<certificates>\r\n</certificates>\r\n");

  ASSERT_EQ(CreateSelfSigned("CN=server.test", kCreateServerAuth), 0);
  ASSERT_EQ(CreateSelfSigned("CN=signer.test", kCreateCodeSigning), 0);
  ASSERT_EQ(CreateSelfSigned("CN=any.test", 0), 0);
  // A file name an administrator chose, with markup in it.
  std::filesystem::copy_file(folder_ + "/any.test.pem", folder_ + "/evil\"<&'.pem");

  struct Case {
    int mask;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {1, {"any.test", "evil\"<&'", "server.test"}},
      {2, {"any.test", "evil\"<&'", "signer.test"}},
      {0, {"any.test", "evil\"<&'", "server.test", "signer.test"}},
  };
  for (const Case& c : cases) {
    CStrBuf xml;
    ASSERT_EQ(WriteCertificateListXml(c.mask, xml), 0);
    const std::string path = dir_.path() + "/list.xml";
    WriteText(path, xml.c_str());
    EXPECT_EQ(testing::RunProgram({"/usr/bin/xmllint", "--noout", path}), 0) << xml.c_str();
    CCertStore store;
    ASSERT_EQ(store.Enumerate(), 0);
    int lines = 0;
    for (const char* p = xml.c_str(); (p = std::strstr(p, "\t<certificate ")) != nullptr; ++p) ++lines;
    EXPECT_EQ(lines, int(c.names.size())) << c.mask << "\n" << xml.c_str();
    for (const std::string& n : c.names) {
      if (n.find('<') != std::string::npos) continue;
      EXPECT_NE(std::string(xml.c_str()).find("name=\"" + n + "\" location=\"Local Computer\""),
                std::string::npos)
          << n;
    }
  }
  CCertStore store;
  ASSERT_EQ(store.Enumerate(), 0);
  for (int i = 0; i < store.list.count; ++i) {
    std::string n = store.list.GetAt(i)->name.c_str();
    int usage = store.list.GetAt(i)->usage;
    EXPECT_EQ(usage, n == "server.test" ? 1 : n == "signer.test" ? 2 : 7) << n;
  }
}

TEST_F(CertStoreTest, CredentialsAnswerWhatIsWrongWithTheStore) {
  ASSERT_EQ(CreateSelfSigned("CN=one.test", kCreateServerAuth), 0);
  ASSERT_EQ(CreateSelfSigned("CN=two.test", kCreateServerAuth), 0);
  std::filesystem::copy_file(folder_ + "/one.test.pem", folder_ + "/nokey.pem");
  WriteText(folder_ + "/badkey.key", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  std::filesystem::copy_file(folder_ + "/one.test.pem", folder_ + "/badkey.pem");
  std::filesystem::copy_file(folder_ + "/one.test.pem", folder_ + "/mismatch.pem");
  std::filesystem::copy_file(folder_ + "/two.test.key", folder_ + "/mismatch.key");
  struct Case {
    const char* name;
    int result;
  };
  for (const Case& c : {Case{"ONE.test", 0}, Case{"", kCredentialNoName}, Case{nullptr, kCredentialNoName},
                        Case{"three.test", kCredentialNoCertificate}, Case{"nokey", kCredentialNoKey},
                        Case{"badkey", kCredentialNoKey}, Case{"mismatch", kCredentialKeyMismatch}}) {
    CServerCredentials credentials;
    unsigned long status = 1;
    EXPECT_EQ(credentials.Acquire(c.name, &status, "ignored.key"), c.result) << (c.name ? c.name : "null");
    EXPECT_EQ(credentials.Context() != nullptr, c.result == 0);
  }
  // A store folder that cannot exist.
  WriteText(dir_.path() + "/plainfile", "x");
  SetCertificateFolder((dir_.path() + "/plainfile/certs").c_str());
  CServerCredentials credentials;
  EXPECT_EQ(credentials.Acquire("one.test", nullptr, nullptr), kCredentialStoreUnreadable);
}

TEST(CertificateDates, MonthsAreCountedOnTheCalendarAndClampedToTheMonthsEnd) {
  struct Case {
    const char* from;
    int months;
    const char* to;
  };
  const Case cases[] = {
      {"2026-01-31 10:00:00", 1, "2026-02-28 10:00:00"},  {"2028-01-31 10:00:00", 1, "2028-02-29 10:00:00"},
      {"2026-03-31 00:00:00", 1, "2026-04-30 00:00:00"},  {"2026-11-15 23:59:59", 2, "2027-01-15 23:59:59"},
      {"2026-12-31 12:00:00", 60, "2031-12-31 12:00:00"}, {"2024-02-29 08:00:00", 12, "2025-02-28 08:00:00"},
      {"2026-05-10 00:00:00", 0, "2026-05-10 00:00:00"},  {"2037-06-30 00:00:00", 24, "2039-06-30 00:00:00"},
  };
  for (const Case& c : cases) {
    tm parts{};
    ASSERT_NE(strptime(c.from, "%Y-%m-%d %H:%M:%S", &parts), nullptr);
    int64_t end = AddCalendarMonths(int64_t(timegm(&parts)), c.months);
    time_t seconds = time_t(end);
    tm out{};
    gmtime_r(&seconds, &out);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &out);
    EXPECT_STREQ(text, c.to) << c.from << " + " << c.months;
  }
}

TEST_F(CertStoreTest, TheRequestToolPrintsARequestOpensslAccepts) {
  ::testing::internal::CaptureStdout();
  int rc = CreateCertificateRequestTest();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(rc, 0);
  size_t begin = out.find("-----BEGIN NEW CERTIFICATE REQUEST-----");
  size_t end = out.find("-----END NEW CERTIFICATE REQUEST-----");
  ASSERT_NE(begin, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_NE(out.find("The message is encoded and signed. \n"), std::string::npos);
  const std::string path = dir_.path() + "/request.pem";
  WriteText(path, out.substr(begin, end - begin) + "-----END NEW CERTIFICATE REQUEST-----\n");
  EXPECT_EQ(testing::RunProgram({"/usr/bin/openssl", "req", "-verify", "-noout", "-in", path}), 0);
}

TEST_F(CertStoreTest, TheExportPathWritesAnEncryptedKeyReadableOnlyByItsOwner) {
  const std::string cert = dir_.path() + "/export.cer";
  const std::string key = dir_.path() + "/export.key";
  ASSERT_EQ(CreateCertificate("CN=export.test,O=Example", kAtKeyExchange, kSha1WithRsa, 6, kCreateServerAuth,
                              0, 0, 0, "MY", 1, 1, nullptr, "MY", 0, 1, cert.c_str(), key.c_str(), "s3cret"),
            0);
  EXPECT_EQ(Mode(key), 0600);
  std::string keyText = ReadText(key);
  EXPECT_NE(keyText.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(testing::RunProgram({"/usr/bin/openssl", "pkey", "-in", key, "-passin", "pass:s3cret", "-noout"}),
            0);
  EXPECT_NE(testing::RunProgram({"/usr/bin/openssl", "pkey", "-in", key, "-passin", "pass:wrong", "-noout"}),
            0);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/export.test.pem"));  // not added to the store
}

}  // namespace
}  // namespace vireloft
