/*
 * Checks that a configuration save either completes or leaves the old file as it was, and that the
 * files it makes are for the owner only. A FaultEnv, put in place by ScopedEnv, counts file
 * operations by kind and can make a chosen one fail. Both tests run once plain and once encrypted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "shared/core/config/config_file.h"
#include "shared/platform/env/env.h"
#include "tests/core/config/config_testutil.h"
#include "tests/testutil/fault_env.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::FaultEnv;
using testing::ReadText;

constexpr char kOld[] = "[Main]\nName=old\n";
constexpr char kNew[] = "[Main]\nName=new\nPassword=s3cret\n[Feeds]\nInterval=60\n";

int ModeOf(const std::string& path) {
  // The mask drops the file type bits, so a regular file's 0100600 becomes 0600. A failed stat
  // gives -1, which matches no mode.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class ConfigSaveFaultTest : public testing::ConfigFolderTest {};

// Every write, fsync, rename and close of a configuration save fails in
// turn: each time the save says so and the old file is there, unchanged.
TEST_F(ConfigSaveFaultTest, EverySingleFaultKeepsTheOldFile) {
  for (const char* passphrase : {static_cast<const char*>(nullptr), "pw"}) {
    SCOPED_TRACE(passphrase ? "encrypted" : "plain");
    std::string path = P("app.cfg");
    // Declared before scoped, so it is destroyed after it and outlives its use as the environment.
    FaultEnv env;
    platform::ScopedEnv scoped(&env);
    testing::WriteText(path, kOld);
    CConfigFile config(path.c_str());
    ASSERT_EQ(config.Parse(kNew), 0);
    config.SetPassphrase(passphrase);
    int calls[FaultEnv::kOpCount];
    for (FaultEnv::Op op : FaultEnv::kOps) calls[op] = env.Count(op);
    ASSERT_EQ(config.Save(nullptr), 0);
    // Turns the earlier totals into the calls of one good save: 3 before and 5 after leave 2, so n
    // runs over 1 and 2.
    for (FaultEnv::Op op : FaultEnv::kOps) calls[op] = env.Count(op) - calls[op];
    for (FaultEnv::Op op : FaultEnv::kOps) {
      // With a count of zero the loop below would not run and the test would pass without trying
      // that fault.
      ASSERT_GT(calls[op], 0) << FaultEnv::OpName(op);
      for (int n = 1; n <= calls[op]; ++n) {
        SCOPED_TRACE(std::string(FaultEnv::OpName(op)) + " #" + std::to_string(n));
        testing::WriteText(path, kOld);
        env.FailNth(op, n, EIO);
        EXPECT_EQ(config.Save(nullptr), -3);
        // Disarms the fault before the file is read and rewritten.
        env.FailNth(op, 0, 0);
        EXPECT_EQ(ReadText(path), kOld);
        int entries = 0;
        for (const auto& e : fs::directory_iterator(dir_.path())) entries += e.is_regular_file() ? 1 : 0;
        // Just app.cfg may remain; a second file would be a leftover of the failed save.
        EXPECT_EQ(entries, 1);
      }
    }
    fs::remove(path);
  }
}

// The configuration holds passwords: a save leaves it readable by its owner
// only, also when the file was readable by others before.
TEST_F(ConfigSaveFaultTest, SavedConfigurationIsOwnerOnly) {
  for (const char* passphrase : {static_cast<const char*>(nullptr), "pw"}) {
    SCOPED_TRACE(passphrase ? "encrypted" : "plain");
    for (bool existed : {false, true}) {
      std::string path = P("app.cfg");
      fs::remove(path);
      if (existed) {
        testing::WriteText(path, kOld);
        ::chmod(path.c_str(), 0644);
      }
      FaultEnv env;
      platform::ScopedEnv scoped(&env);
      CConfigFile config(path.c_str());
      ASSERT_EQ(config.Parse(kNew), 0);
      config.SetPassphrase(passphrase);
      ASSERT_EQ(config.Save(nullptr), 0);
      EXPECT_EQ(ModeOf(path), 0600) << existed;
      ASSERT_EQ(config.Backup(nullptr), 0);
      EXPECT_EQ(ModeOf(path + ".backup"), 0600);
      // Looks at the mode each file was created with, which the checks on the finished files
      // cannot show.
      for (const auto& [name, mode] : env.CreatedModes()) EXPECT_EQ(mode, 0600u) << name;
      fs::remove(path + ".backup");
    }
  }
}

}  // namespace
}  // namespace vireloft
