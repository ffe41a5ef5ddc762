/*
 * Pins the outside state that feed tests depend on and gives it back afterwards. The time zone and
 * the wall clock belong to the whole process, so the objects that change them do so in their
 * constructors, undo it in their destructors and cannot be copied. The log collects formatted
 * lines in memory for a test to search, and the loader at the end returns a parsed XML descriptor,
 * or null when it cannot be read or parsed.
 */
#pragma once

#include <time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/time/clock.h"

namespace vireloft::testing {

// The process's zone set for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* saved = std::getenv("TZ");
    hadZone_ = saved != nullptr;
    // The value is copied because the setenv below may overwrite or free the text that getenv
    // returned.
    if (hadZone_) saved_ = saved;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (hadZone_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  bool hadZone_ = false;
  std::string saved_;
};

// The wall clock held at a time the test sets, for the life of the object.
class FakeClock {
 public:
  explicit FakeClock(int64_t start) {
    now_ = start;
    platform::SetWallClockSource(&Now);
  }
  ~FakeClock() { platform::SetWallClockSource(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Set(int64_t time) { now_ = time; }
  void Advance(int64_t seconds) { now_ += seconds; }

 private:
  static int64_t Now() { return now_; }
  // Static because the clock source is a plain function with no object to read from. Two FakeClock
  // objects would share this one time, and the end of either removes the source for both.
  static inline int64_t now_ = 0;
};

// A log that keeps its lines ("type/level text") instead of writing a file.
class CapturingLog : public CLogFile {
 public:
  CapturingLog() : CLogFile("capture", 1, 0, 0) { level = 5; }
  void LogF(int type, int lineLevel, const char* format, ...) override {
    // Longer lines are cut to 2047 characters, as vsnprintf keeps one byte for the closing zero.
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines.push_back(std::to_string(type) + "/" + std::to_string(lineLevel) + " " + text);
  }
  void Flush(int) override {}
  bool Holds(const std::string& part) const {
    for (const std::string& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

// The shipped descriptor, parsed.
inline std::unique_ptr<CXmlDocument> LoadDescriptor() {
  auto descriptor = std::make_unique<CXmlDocument>();
  std::unique_ptr<CStrBuf> text = ReadWholeFile(
      (std::string(VIRELOFT_SOURCE_DIR) + "/cfgml/vireloft.cfgml.xml").c_str(), nullptr, nullptr, "rb");
  if (text == nullptr || descriptor->Parse(*text) != 0) return nullptr;
  return descriptor;
}

}  // namespace vireloft::testing
