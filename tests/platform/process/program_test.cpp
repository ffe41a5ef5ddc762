/*
 * Checks how a program name is cut from argv[0], with either kind of slash and the extension in
 * any case, and that the executable's folder is an absolute path.
 */
#include "shared/platform/process/program.h"

#include <gtest/gtest.h>

namespace vireloft::platform {
namespace {

TEST(ProgramName, TakesLastComponentWithoutExe) {
  struct Case {
    const char* argv0;
    const char* name;
  } cases[] = {
      {"/opt/vireloft/vireloft", "vireloft"},
      {"C:\\Program Files\\Vireloft\\vireloft.EXE", "vireloft"},
      {"./run/vireloft.exe", "vireloft"},
      {"vireloft", "vireloft"},
      {".exe", ".exe"},
      {"", ""},
  };
  // A name that is only ".exe" is kept, since cutting it would leave nothing.
  for (const auto& c : cases) EXPECT_EQ(ProgramNameFromArgv0(c.argv0), c.name) << c.argv0;
  EXPECT_EQ(ProgramNameFromArgv0(nullptr), "");
}

TEST(ProgramName, ExecutableFolderIsAbsolute) {
  std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder[0], '/');
}

}  // namespace
}  // namespace vireloft::platform
