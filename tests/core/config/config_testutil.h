#pragma once

#include <gtest/gtest.h>

#include <string>

#include "shared/core/config/ini_file.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft::testing {

// The text an ini file writes, for comparing files and saved forms.
inline std::string Written(const CIniFile& ini) {
  CStrBuf out;
  ini.Write(out);
  return std::string(out.c_str(), size_t(out.length));
}

// A fresh temporary folder for files a test saves and loads.
class ConfigFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string P(const char* name) const { return dir_ / name; }

  TempDir dir_;
};

}  // namespace vireloft::testing
