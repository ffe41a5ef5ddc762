#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/base/xml/xml_document.h"

namespace vireloft::testing {

// A document parsed from text; a parse failure fails the test with the
// parser's message.
inline std::unique_ptr<CXmlDocument> ParseOk(const std::string& text, int rawMode = 0,
                                             bool keepCdata = false) {
  auto doc = std::make_unique<CXmlDocument>(rawMode, keepCdata);
  CStrBuf error;
  EXPECT_EQ(doc->Parse(int(text.size()), text.data(), &error), 0) << error.c_str();
  return doc;
}

}  // namespace vireloft::testing
