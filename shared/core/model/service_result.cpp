/*
 * Maps a result code to a fixed text by table index, so the table's order has to follow the
 * ServiceResult values.
 */
#include "shared/core/model/service_result.h"

namespace vireloft {

const char* ServiceResultText(int code) {
  static const char* const kTexts[] = {
      "Success",
      "Manager not initialized",
      "Does not exist",
      "Create failed",
      "Remove failed",
      "Missing service main",
      "Out of memory",
      "Bad parameter",
      "Communications error",
      nullptr,
      "File not found",
      "Method not found",
      "Could not listen",
      "Thread error",
      "Fork error",
      "Not modified",
      "Not authorized",
      nullptr,
      "Autostart",
      "Retry",
      "Internal",
      "Disabled",
      "Dependency missing",
      "Timeout",
      "Incorrect service state",
  };
  // Range first, so -1 or 25 never indexes the table; the nullptr entries at 9 and 17 keep later
  // texts at their codes.
  if (code < 0 || code >= int(sizeof(kTexts) / sizeof(kTexts[0])) || kTexts[code] == nullptr)
    return "Unknown";
  return kTexts[code];
}

}  // namespace vireloft
