/*
 * Turns result codes into text by expanding the header's result lists into switch cases, so an
 * entry added to a list gets its text without an edit here.
 */
#include "shared/base/io/io_results.h"

namespace vireloft {

#define VIRELOFT_RESULT_CASE(name, value, text) \
  case name:                                    \
    return text;

const char* StreamResultText(int result) {
  switch (result) {
    VIRELOFT_STREAM_RESULTS(VIRELOFT_RESULT_CASE)
    default:
      return "unknown result";
  }
}

const char* FileResultText(int result) {
  switch (result) {
    VIRELOFT_FILE_RESULTS(VIRELOFT_RESULT_CASE)
    default:
      return "unknown result";
  }
}

#undef VIRELOFT_RESULT_CASE

}  // namespace vireloft
