/*
 * Keeps log output in memory and builds parsed descriptor and config objects for tests. The log
 * turns each call into one string, so a test can search the collected lines. The two loaders pass
 * ownership of the parsed object to the caller and report a failed read, replacement or parse as a
 * null pointer, so check before use.
 */
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"

namespace vireloft::testing {

// A log that keeps its lines ("type/level text") instead of writing a file.
class WebUiCaptureLog : public CLogFile {
 public:
  WebUiCaptureLog() : CLogFile("capture", 1, 0, 0) { level = 5; }
  void Log(int type, int lineLevel, const char* text) override {
    lines.push_back(std::to_string(type) + "/" + std::to_string(lineLevel) + " " + text);
  }
  void LogF(int type, int lineLevel, const char* format, ...) override {
    // The message is cut at 4095 characters, so a search for the tail of a longer one finds
    // nothing.
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Log(type, lineLevel, text);
  }
  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 1; }
  void Flush(int) override {}
  bool Holds(const std::string& part) const { return Count(part) > 0; }
  // Counts lines, not occurrences: a line holding part twice adds one. An empty part matches every
  // line.
  int Count(const std::string& part) const {
    int n = 0;
    for (const std::string& line : lines)
      if (line.find(part) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> lines;
};

// The shipped descriptor source, parsed; from and to replace one text of
// it first (to give a key another default).
inline std::unique_ptr<CXmlDocument> LoadWebUiDescriptor(const std::string& from = "",
                                                         const std::string& to = "") {
  std::unique_ptr<CStrBuf> text = ReadWholeFile(
      (std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml").c_str(), nullptr, nullptr, "rb");
  if (text == nullptr) return nullptr;
  std::string source(text->c_str());
  if (!from.empty()) {
    const size_t at = source.find(from);
    // Failing here keeps a test from running on the unchanged default. Only the first occurrence
    // is replaced.
    if (at == std::string::npos) return nullptr;
    source.replace(at, from.size(), to);
  }
  auto descriptor = std::make_unique<CXmlDocument>();
  if (descriptor->Parse(int(source.size()), source.c_str()) != 0) return nullptr;
  return descriptor;
}

inline std::unique_ptr<CConfigFile> ConfigFromText(const std::string& text) {
  auto config = std::make_unique<CConfigFile>();
  if (config->Parse(text.c_str()) != 0) return nullptr;
  return config;
}

}  // namespace vireloft::testing
