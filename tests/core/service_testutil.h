#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/testutil/temp_dir.h"

namespace vireloft::testing {

// A fresh temporary folder that is also the current folder for the test:
// logs and statistics use paths relative to the working folder.
class InTempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>(true);
    ASSERT_FALSE(dir_->path().empty());
  }
  void TearDown() override { dir_.reset(); }

  static std::string ReadText(const std::string& path) { return testing::ReadText(path); }
  static void WriteText(const std::string& path, const std::string& text) { testing::WriteText(path, text); }

  std::unique_ptr<TempDir> dir_;
};

}  // namespace vireloft::testing
