/*
 * Pins the result numbers of stream and file operations, and the texts printed for them, to fixed
 * tables.
 */
#include "shared/base/io/io_results.h"

#include <gtest/gtest.h>

#include <string>

namespace vireloft {
namespace {

// The values callers compare against, and the texts logs print.
TEST(IoResults, ValuesAndTexts) {
  struct Case {
    int value;
    // The literal number stands beside the constant, so renumbering a constant fails here even
    // when its text still matches.
    int expected;
    const char* text;
  } streams[] = {
      {kStreamOk, 0, "OK"},
      {kStreamFailed, -2, "no file, bad argument, failed seek or short write"},
      {kStreamNothingToRead, -3, "nothing to read or no file"},
      {kStreamCannotOpen, -4, "the file cannot be opened"},
      {-99, -99, "unknown result"},
  };
  for (const Case& c : streams) {
    EXPECT_EQ(c.value, c.expected);
    EXPECT_STREQ(StreamResultText(c.value), c.text) << c.value;
  }
  // File results have their own table because numbers overlap: -2 is a general failure for streams
  // but a missing file here.
  Case files[] = {
      {kFileOk, 0, "OK"},
      {kFileFailed, -1, "the file operation failed"},
      {kFileMissing, -2, "the file does not exist"},
      {kFileOpenHere, -4, "the file is open here or has no path"},
      {kFileBusy, -14, "the file is open for writing elsewhere"},
      {kFileAccessDenied, -16, "access to the file is denied"},
      {1, 1, "unknown result"},
  };
  for (const Case& c : files) {
    EXPECT_EQ(c.value, c.expected);
    EXPECT_STREQ(FileResultText(c.value), c.text) << c.value;
  }
}

}  // namespace
}  // namespace vireloft
