/*
 * Exercises the registry key class against a store kept as files in a temporary folder. The
 * fixture points the registry at that folder through an environment variable, then tests either
 * write through a writable CRegistryKey and read through a second one, or plant typed values with
 * Put, which calls the platform layer directly. Several tests compare the trace text, so they fix
 * the order in which keys are tried as well as the result.
 */
#include "shared/base/registry/registry_key.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::TempDir;

// Points both registry roots into a fresh folder for the test.
class Registry : public ::testing::Test {
 protected:
  // The last argument replaces a value already in the environment, so a setting inherited from the
  // shell cannot redirect the test.
  void SetUp() override { ::setenv("VIRELOFT_REGISTRY_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VIRELOFT_REGISTRY_DIR"); }

  // Writes a value of any type below a path of keys from a root.
  static void Put(const CRegistryKey::Key& root, std::initializer_list<const char*> path,
                  const platform::RegistryValue& value) {
    std::string key = root;
    // The key string is both input and output, so each pass goes one level deeper and creates the
    // key if it is absent. A failed assertion here returns from this helper but does not stop the
    // calling test.
    for (const char* part : path) ASSERT_TRUE(platform::OpenRegistryKey(key, part, true, &key)) << part;
    ASSERT_TRUE(platform::WriteRegistryValue(key, value));
  }

  TempDir dir_;
};

TEST_F(Registry, WrittenValueReadsBackByAnyCase) {
  CRegistryKey writer;
  ASSERT_TRUE(writer.Open("Vireloft", "Feeds", CRegistryKey::kOptionWritable, nullptr));
  EXPECT_EQ(writer.AccessMask(), CRegistryKey::kAllAccess);
  EXPECT_TRUE(writer.WriteValue("Paths", "Install", "C:\\Program Files\\Vireloft\ttab\nline"));
  EXPECT_TRUE(writer.WriteValue("Paths", "Install", "/opt/vireloft"));  // replaces
  EXPECT_TRUE(writer.WriteValue("Paths", "Other", "x"));

  // The reader opens with different letter case, and the trace below still shows Install, the
  // spelling that was stored, not the one asked for.
  CRegistryKey reader;
  ASSERT_TRUE(reader.Open("VIRELOFT", "feeds", 0, nullptr));
  EXPECT_EQ(reader.AccessMask(), CRegistryKey::kQueryValue);
  CStrBuf text, trace;
  EXPECT_TRUE(reader.ReadValue("paths", "INSTALL", &text, &trace));
  EXPECT_STREQ(text.c_str(), "/opt/vireloft");
  EXPECT_STREQ(trace.c_str(),
               "OpenKey paths:SUCCESS\nReadKey 2\nReadKey Cmp:Install\nReadKey REG_SZ:/opt/vireloft\n");
  // A missing value and a missing sub-key give the same answer, false.
  EXPECT_FALSE(reader.ReadValue("paths", "missing", &text, nullptr));
  EXPECT_FALSE(reader.ReadValue("nokey", "Install", &text, nullptr));
  // Values with tabs and line ends survive the file form.
  EXPECT_TRUE(writer.WriteValue("Paths", "Odd", "a\tb\nc\\d"));
  EXPECT_TRUE(reader.ReadValue("Paths", "odd", &text, nullptr));
  EXPECT_STREQ(text.c_str(), "a\tb\nc\\d");
}

TEST_F(Registry, ReadOnlyObjectNeverCreatesOrWrites) {
  CRegistryKey reader;
  // Nothing exists yet, so a read-only open must fail and leave no folder behind for either root.
  EXPECT_FALSE(reader.Open("Vireloft", nullptr, 0, nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "machine"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "user"));
  CRegistryKey writer;
  // The writable open creates the vendor key; after that the same read-only open succeeds.
  ASSERT_TRUE(writer.Open("Vireloft", nullptr, CRegistryKey::kOptionWritable, nullptr));
  ASSERT_TRUE(reader.Open("Vireloft", nullptr, 0, nullptr));
  EXPECT_FALSE(reader.WriteValue("Sub", "Name", "x"));
  // The create flag is true here, yet the object was opened without write access, so the result is
  // an empty key.
  EXPECT_TRUE(reader.OpenSubKey(reader.OpenedKey(), "Sub", true, nullptr).empty());
  EXPECT_TRUE(CRegistryKey().Open("", nullptr, 0, nullptr));  // empty vendor opens nothing
}

TEST_F(Registry, VendorOnlyUnderCurrentUserIsFound) {
  platform::RegistryValue v{"Version", platform::kRegSz, "2.1"};
  Put(CRegistryKey::CurrentUser(), {"Software", "Acme", "Tool"}, v);
  CRegistryKey key;
  CStrBuf trace;
  ASSERT_TRUE(key.Open("Acme", "Tool", 0, &trace));
  // The machine root is tried first and fails at SOFTWARE; the search then starts again under the
  // user root and walks down to Tool.
  EXPECT_STREQ(
      trace.c_str(),
      "OpenKey SOFTWARE:FAILURE\nOpenKey Software:SUCCESS\nOpenKey Acme:SUCCESS\nOpenKey Tool:SUCCESS\n");
  CStrBuf text;
  // A null sub-key reads from the opened key itself.
  EXPECT_TRUE(key.ReadValue(nullptr, "version", &text, nullptr));
  EXPECT_STREQ(text.c_str(), "2.1");
}

TEST_F(Registry, NumberAndUnhandledTypes) {
  Put(CRegistryKey::LocalMachine(), {"SOFTWARE", "Acme"}, {"Count", platform::kRegDword, "17"});
  // The length is given because the data holds a zero byte, which would otherwise end the string
  // after one byte.
  Put(CRegistryKey::LocalMachine(), {"SOFTWARE", "Acme"},
      {"Blob", platform::kRegBinary, std::string("\x01\x00\x02", 3)});
  Put(CRegistryKey::LocalMachine(), {"SOFTWARE", "Acme"}, {"Empty", platform::kRegSz, ""});
  CRegistryKey key;
  ASSERT_TRUE(key.Open("Acme", nullptr, 0, nullptr));
  CStrBuf text, trace;
  EXPECT_TRUE(key.ReadValue(nullptr, "count", &text, &trace));
  EXPECT_STREQ(text.c_str(), "17");
  EXPECT_NE(std::string(trace.c_str()).find("ReadKey REG_DWORD:17\n"), std::string::npos);
  // Emptied so that the search below sees just the trace of the binary read.
  trace.Empty();
  EXPECT_FALSE(key.ReadValue(nullptr, "Blob", &text, &trace));
  EXPECT_NE(std::string(trace.c_str()).find("ReadKey 3: Unhandled\n"), std::string::npos) << trace.c_str();
  // A stored empty string reads as failure, the same as an absent value.
  EXPECT_FALSE(key.ReadValue(nullptr, "Empty", &text, nullptr));
  long n = 0;
  EXPECT_TRUE(key.ReadPathInt(true, "Acme\\x", "Count", &n, nullptr) == false);
}

TEST_F(Registry, PathReadsWalkTheKeys) {
  Put(CRegistryKey::LocalMachine(), {"SYSTEM", "CurrentControlSet", "Services", "Tcpip", "Parameters"},
      {"DhcpNameServer", platform::kRegSz, "10.0.0.1 10.0.0.2"});
  // The quotes are part of the key's name, so the path read further down must split into Ports and
  // "a\b" with its quotes kept.
  Put(CRegistryKey::LocalMachine(), {"SYSTEM", "Ports", "\"a\\b\""}, {"Number", platform::kRegDword, "25"});
  // Open is not called on this object: path reads start from a root by themselves, and with false
  // as first argument that start is SYSTEM.
  CRegistryKey key;
  CStrBuf text, trace;
  EXPECT_TRUE(key.ReadPathString(false, "CurrentControlSet\\Services\\Tcpip\\Parameters", "DhcpNameServer",
                                 &text, &trace));
  EXPECT_STREQ(text.c_str(), "10.0.0.1 10.0.0.2");
  // A find limited to position 0 is a prefix test, so trace lines after "ReadKey 1" are left
  // unchecked.
  EXPECT_EQ(std::string(trace.c_str())
                .rfind("OpenKey SYSTEM:SUCCESS\nOpenKey CurrentControlSet:SUCCESS\nOpenKey Services:SUCCESS\n"
                       "OpenKey Tcpip:SUCCESS\nOpenKey Parameters:SUCCESS\nReadKey 1\n",
                       0),
            0u)
      << trace.c_str();
  long number = 0;
  EXPECT_TRUE(
      key.ReadPathInt(false, "Ports\\\"a\\b\"", "Number", &number, nullptr));  // quoted run keeps '\\'
  EXPECT_EQ(number, 25);
  EXPECT_TRUE(key.PathExists(false, "CurrentControlSet\\Services", nullptr));
  EXPECT_FALSE(key.PathExists(false, "CurrentControlSet\\Nothing", nullptr));
  EXPECT_FALSE(key.PathExists(true, "CurrentControlSet", nullptr));
  EXPECT_FALSE(key.ReadPathString(false, "..\\..\\x", "v", &text, nullptr));
}

TEST_F(Registry, KeyNamesStayInsideTheStore) {
  CRegistryKey key;
  ASSERT_TRUE(key.Open("Vireloft", nullptr, CRegistryKey::kOptionWritable, nullptr));
  // Key names become folder names in the store, so names that would climb or add a level are
  // refused for opening and for writing.
  for (const char* bad : {"..", ".", "a/b"}) {
    EXPECT_TRUE(key.OpenSubKey(key.OpenedKey(), bad, true, nullptr).empty()) << bad;
    EXPECT_FALSE(key.WriteValue(bad, "x", "y")) << bad;
  }
  EXPECT_TRUE(key.OpenSubKey(key.OpenedKey(), "", true, nullptr).empty());
  EXPECT_TRUE(key.WriteValue("", "x", "y"));  // no sub-key: the opened key itself
  EXPECT_FALSE(std::filesystem::exists(dir_ / "machine/keys/SOFTWARE/keys/a"));
}

TEST_F(Registry, SettingsValues) {
  CRegistryKey key;
  ASSERT_TRUE(key.Open("Vireloft", "Feeds", CRegistryKey::kOptionWritable, nullptr));
  EXPECT_TRUE(key.WriteSettingsInt("Port", 8080));
  EXPECT_TRUE(key.WriteSettingsInt("Unset", -1));
  long value = 0;
  EXPECT_TRUE(key.ReadSettingsInt("port", &value));
  EXPECT_EQ(value, 8080);
  // -1 stands for "not set": the read returns false but still puts -1 in the output, so callers
  // must look at the result, not the variable.
  EXPECT_FALSE(key.ReadSettingsInt("Unset", &value));
  EXPECT_EQ(value, -1);
  EXPECT_FALSE(key.ReadSettingsInt("Missing", &value));
  EXPECT_TRUE(key.WriteSettingsValue("Name", "x"));
  CStrBuf text;
  EXPECT_TRUE(key.ReadSettingsValue("name", &text));
  EXPECT_STREQ(text.c_str(), "x");
  // The last path part is dropped before storing: C:\logs\today.log becomes C:\logs, placed in the
  // Paths key below Settings.
  EXPECT_TRUE(key.WriteProductSetting("Paths", "Log", "C:\\logs\\today.log"));
  std::string settings = key.OpenSubKey(key.OpenedKey(), "Settings", false, nullptr);
  EXPECT_TRUE(key.ReadKeyValue(settings, "Paths", "Log", &text, nullptr));
  EXPECT_STREQ(text.c_str(), "C:\\logs");
}

// A value written by one process is read back by another.
TEST_F(Registry, ValueCrossesProcesses) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code because a failed expectation there would not reach the
  // parent. It leaves with _exit so that it skips the fixture's cleanup, which would otherwise run
  // in both processes on the same folder.
  if (pid == 0) {
    CRegistryKey writer;
    bool ok = writer.Open("Vireloft", "Shared", CRegistryKey::kOptionWritable, nullptr) &&
              writer.WriteValue("State", "Owner", "child process");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has meaning only after a normal exit, so that is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  CRegistryKey reader;
  ASSERT_TRUE(reader.Open("Vireloft", "Shared", 0, nullptr));
  CStrBuf text;
  EXPECT_TRUE(reader.ReadValue("State", "owner", &text, nullptr));
  EXPECT_STREQ(text.c_str(), "child process");
}

}  // namespace
}  // namespace vireloft
