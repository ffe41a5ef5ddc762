/*
 * Turns calendar values into text and text into calendar values, so that tests can compare plain
 * strings. The checks use EXPECT, not ASSERT: a failed parse or load fails the test but still
 * returns an object, and the test runs on. Callers own the calendars they get, which are never
 * null.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/base/calendar/duration.h"
#include "shared/base/calendar/icalendar.h"
#include "shared/base/io/files.h"
#include "shared/base/text/str_buf.h"

namespace vireloft::testing {

inline std::string Text(const CCalendarTime& time) {
  CStrBuf out;
  time.Format(out);
  return out.c_str();
}

inline std::string Text(const CCalendarDuration& duration) {
  CStrBuf out;
  duration.Format(out);
  return out.c_str();
}

// A time that must parse.
inline CCalendarTime At(const char* text) {
  CCalendarTime time;
  EXPECT_EQ(time.Parse(text), 0) << text;
  return time;
}

// Load's code is handed out only through result; a caller that leaves it null gets no sign that
// the text was refused.
inline std::unique_ptr<CCalendar> LoadText(const std::string& text, int* result = nullptr) {
  auto calendar = std::make_unique<CCalendar>();
  CStrBuf buffer(int(text.size()), text.data());
  const int code = calendar->Load(buffer);
  if (result != nullptr) *result = code;
  return calendar;
}

// A calendar of tests/fixtures/calendar/ that must load.
inline std::unique_ptr<CCalendar> LoadFixture(const char* name) {
  long major = 0, minor = 0;
  std::unique_ptr<CStrBuf> text =
      ReadWholeFile((std::string(VIRELOFT_FIXTURES) + "/calendar/" + name).c_str(), &major, &minor, "rb");
  EXPECT_NE(text, nullptr) << name;
  auto calendar = std::make_unique<CCalendar>();
  if (text != nullptr) {
    EXPECT_EQ(calendar->Load(*text), 0);
  }
  return calendar;
}

}  // namespace vireloft::testing
