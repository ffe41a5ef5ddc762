/*
 * Checks how the Exchange and IIS settings are found in a registry kept in a folder, and how the
 * text helpers take apart version strings, DNs, bindings and error codes. The registry tests write
 * values through a fixture, run detection and compare the result code, the version and the exact
 * message. The text tests need no registry and call the helpers directly. The forced-presence flag
 * outlives a test, so it is set only in a child process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/registry/registry_store.h"
#include "shared/service/directory/adsi_client.h"
#include "shared/service/directory/exchange_config.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// A machine registry of its own for each test.
class ExchangeRegistryTest : public ::testing::Test {
 protected:
  // dir_ is built before SetUp runs and destroyed after TearDown, so the variable names an
  // existing folder for the whole test body.
  void SetUp() override { ::setenv("VIRELOFT_REGISTRY_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VIRELOFT_REGISTRY_DIR"); }

  // Writes a value below HKLM (path elements from the hive down).
  void Put(std::initializer_list<const char*> path, const char* name, const char* data,
           uint32_t type = platform::kRegSz) {
    // key is both input and output below: each step opens or creates one element under the current
    // key and replaces key with the child, so after the loop it names the last element of path. A
    // failed ASSERT leaves only this helper, and the test goes on.
    std::string key = platform::RegistryRootFolder(platform::RegistryRoot::kLocalMachine);
    std::filesystem::create_directories(key);
    for (const char* element : path) {
      ASSERT_TRUE(platform::OpenRegistryKey(key, element, true, &key));
    }
    platform::RegistryValue value;
    value.name = name;
    value.type = type;
    value.data = data;
    ASSERT_TRUE(platform::WriteRegistryValue(key, value));
  }

  testing::TempDir dir_;
};

TEST_F(ExchangeRegistryTest, DetectExchangeVersions) {
  int version = -1;
  CStrBuf message;
  EXPECT_EQ(DetectExchange(&version, &message), 0);
  // The -1 set before the call survives, so a result of 0 leaves the version untouched.
  EXPECT_EQ(version, -1);
  EXPECT_STREQ(message.c_str(), "Could not open HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange");

  // The text 65 alone decides the version here. The message still lists the three other places
  // that were tried and not found.
  Put({"SOFTWARE", "Microsoft", "Exchange", "Setup"}, "Services Version", "65");
  message.Empty();
  EXPECT_EQ(DetectExchange(&version, &message), 1);
  EXPECT_EQ(version, kExchange65);
  EXPECT_STREQ(
      message.c_str(),
      "Could not open HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange/Setup/MsiProductMajor\n"
      "Could not open HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange/v8.0/Setup/MsiProductMajor\n"
      "Could not open HKEY_LOCAL_MACHINE/Software/Microsoft/ExchangeServer/v14/Setup/MsiProductMajor\n");
}

TEST_F(ExchangeRegistryTest, DetectExchangeV14AndOtherServicesVersion) {
  // 55 is not taken as a version: it is only reported in the message, and the v14 key then
  // decides. That key was found, so it is missing from the list of failures.
  Put({"SOFTWARE", "Microsoft", "Exchange", "Setup"}, "Services Version", "55");
  Put({"SOFTWARE", "Microsoft", "ExchangeServer", "v14", "Setup"}, "MsiProductMajor", "14",
      platform::kRegDword);
  int version = 0;
  CStrBuf message;
  EXPECT_EQ(DetectExchange(&version, &message), 1);
  EXPECT_EQ(version, kExchange14);
  EXPECT_STREQ(message.c_str(),
               "HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange/Setup/Services Version 55\n"
               "Could not open HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange/Setup/MsiProductMajor\n"
               "Could not open HKEY_LOCAL_MACHINE/Software/Microsoft/Exchange/v8.0/Setup/MsiProductMajor\n");
}

TEST_F(ExchangeRegistryTest, IisAutoconfigureAndOperations) {
  CStrBuf version, message;
  EXPECT_EQ(CheckIisAutoconfigure(version, message), 0);
  Put({"SYSTEM", "CurrentControlSet", "Services", "InetInfo"}, "Start", "2");
  Put({"SOFTWARE", "Microsoft", "InetStp"}, "VersionString", "Version 7.5");
  Put({"SOFTWARE", "Microsoft", "InetStp"}, "MajorVersion", "7", platform::kRegDword);
  EXPECT_EQ(CheckIisAutoconfigure(version, message), 1);
  // Only the number after the word Version in VersionString is handed back.
  EXPECT_STREQ(version.c_str(), "7.5");
  // 0xfffffffb is -5 as a signed 32-bit number.
  EXPECT_NE(std::string(message.c_str()).find("(0xfffffffb)"), std::string::npos);  // no Components
  Put({"SOFTWARE", "Microsoft", "InetStp", "Components"}, "ADSICompatibility", "1", platform::kRegDword);
  EXPECT_EQ(CheckIisAutoconfigure(version, message), 1);
  // message is not emptied between the calls, so this exact match also shows that the call
  // replaces old text instead of appending to it. The result stays 1 although the text reports a
  // problem.
  EXPECT_STREQ(message.c_str(),
               "ADSI access to autoconfigure IIS not available.\r\n \tCheck permissions for Active "
               "Directory ADSI access and, on Vista, IIS6 Compatibility settings");

  CAdsiClient client;
  EXPECT_EQ(client.Load(), 0);
  // Loading a second time must succeed as well. The IIS and SMTP calls below return -2 even on
  // this loaded client.
  EXPECT_EQ(client.Load(), 0);
  CStringList list;
  uint16_t type = 0;
  EXPECT_EQ(client.CreateVirtualDirectory(1, "test", "/tmp", message, 13), -2);
  EXPECT_EQ(client.RemoveVirtualDirectory(1, "test", "/tmp", 13, message), -2);
  EXPECT_EQ(client.SetSmtpSmartHost(1, "relay", &type, &version), -2);
  EXPECT_EQ(client.GetSmtpSmartHost(1, &type, &version), -2);
  EXPECT_EQ(client.SetSmtpLocalBinding(1, &list), -2);
  EXPECT_EQ(client.GetSmtpBindings(1, &list), -2);
  EXPECT_FALSE(client.CanBindIisRoot());
  EXPECT_EQ(InvokeDispatchMethod(nullptr, "AppCreate"), E_NOTIMPL);
}

TEST(ExchangeTextTest, VersionFromSerial) {
  // The word version matches in either case. For major number 6 the minor number counts: 6.0 gives
  // 1 and 6.5 gives 2. An unlisted major such as 15, an empty string and null give 0.
  struct Case {
    const char* serial;
    int version;
  } cases[] = {
      {"Version 6.0 (Build 2600)", 1},
      {"version 6.5", 2},
      {"version 8.1 (Build 240.6)", 3},
      {"Version 14.2", 4},
      {"Version 15.0", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ExchangeVersionFromSerial(c.serial), c.version);
}

TEST(ExchangeTextTest, NamesOfDn) {
  // The server is the first CN, MAIL1. The organization is the CN that stands just before
  // CN=Microsoft Exchange, here Acme Corp.
  const char* server =
      "CN=MAIL1,CN=Servers,CN=First Administrative Group,CN=Administrative Groups,CN=Acme "
      "Corp,CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=example,DC=test";
  CStrBuf out;
  ServerNameOfDn(server, out);
  EXPECT_STREQ(out.c_str(), "MAIL1");
  OrganizationNameOfDn(server, out);
  EXPECT_STREQ(out.c_str(), "Acme Corp");
  // out still holds Acme Corp, so the empty result shows that a DN without a match clears the
  // buffer.
  ServerNameOfDn("OU=x,DC=y", out);
  EXPECT_STREQ(out.c_str(), "");
  OrganizationNameOfDn("CN=a,DC=b", out);
  EXPECT_STREQ(out.c_str(), "");
  ServerNameOfDn("CN=a\\,b,DC=c", out);
  EXPECT_STREQ(out.c_str(), "a,b");
}

TEST(ExchangeTextTest, ChooseLocalServerAndErrors) {
  CStringList one;
  // A lone server is chosen without comparing its name to this machine.
  one.AddCopy("whatever");
  int index = -1;
  EXPECT_TRUE(ChooseLocalServer(one, &index));
  EXPECT_EQ(index, 0);
  // The zeroed buffer and the length of one less keep the name terminated even if it is cut short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  CStringList two;
  two.AddCopy("not-this-host-1");
  two.AddCopy("not-this-host-2");
  index = -1;
  EXPECT_TRUE(ChooseLocalServer(two, &index));
  // No match still returns true, so a caller has to look at the index: -1 means that no server was
  // chosen.
  EXPECT_EQ(index, -1);
  two.AddCopy(host);
  EXPECT_TRUE(ChooseLocalServer(two, &index));
  EXPECT_EQ(index, 2);
  // An index that is already set is kept, even though this machine's own name stands at 2.
  index = 1;
  EXPECT_TRUE(ChooseLocalServer(two, &index));
  EXPECT_EQ(index, 1);

  CStrBuf message;
  // The error code is the low 16 bits of the HRESULT: 0x203a is 8250.
  AppendAdsiError(static_cast<HRESULT>(0x8007203Au), message);
  EXPECT_STREQ(message.c_str(),
               "An error occurred 0x8007203a\nError Code: 8250\n Error Text: The server is not "
               "operational.\n Provider: LDAP Provider\n");
  std::unique_ptr<CStringList> list;
  // Colons, blanks, semicolons and line ends are stripped from both ends only, so the colons
  // inside the second value stay. The result is the number of values.
  EXPECT_EQ(VariantArrayToList(CAdsiValue{CAdsiValue::kText, {":25:", " 10.0.0.1:25:host;\r\n"}, 0}, &list),
            2);
  EXPECT_STREQ(list->GetAt(0), "25");
  EXPECT_STREQ(list->GetAt(1), "10.0.0.1:25:host");
}

TEST(ExchangeTextTest, ForcedPresenceLeavesVersionAlone) {
  // In a child: the flag is process-wide and cannot be cleared.
  EXPECT_EXIT(
      {
        ::setenv("VIRELOFT_REGISTRY_DIR", "/nonexistent-registry", 1);
        ForceExchangePresent();
        int version = 77;
        bool ok = DetectExchange(&version, nullptr) == 1 && version == 77 && IsExchangePresent();
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vireloft
