#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/testutil/temp_dir.h"

namespace vireloft::testing {

// A fresh temporary folder that is also the current folder for the test:
// logs and statistics use paths relative to the working folder.
// Entered before the fixture's own members are made and left after they
// are gone, so nothing they write lands in the folder the tests run from.
class InTempFolder : public ::testing::Test {
 protected:
  InTempFolder() : dir_(std::make_unique<TempDir>(true)) {}
  void SetUp() override { ASSERT_FALSE(dir_->path().empty()); }

  static std::string ReadText(const std::string& path) { return testing::ReadText(path); }
  static void WriteText(const std::string& path, const std::string& text) { testing::WriteText(path, text); }

  std::unique_ptr<TempDir> dir_;
};

}  // namespace vireloft::testing
