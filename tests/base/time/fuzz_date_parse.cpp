/*
 * Hands one fuzz input to five date and time readers in turn and ignores what they return, so a
 * run fails by crashing or by a sanitizer report.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/base/time/date.h"
#include "shared/base/time/date_parse.h"

// Every date reader over arbitrary bytes: no crash, no overflow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input has no terminating NUL, which c_str() supplies; a zero byte inside it ends the text
  // early for the readers.
  const std::string text(reinterpret_cast<const char*>(data), size);
  int zone = 0;
  vireloft::ParseDate(text.c_str(), &zone);
  vireloft::ParseDateText(text.c_str());
  vireloft::ParseIsoDate(text.c_str());
  vireloft::ParseTimeOfDay(text.c_str());
  vireloft::FindMonthOrDayName(text.c_str(), vireloft::ShortMonthNames(), vireloft::LongMonthNames());
  return 0;
}
