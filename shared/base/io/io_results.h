#pragma once

namespace vireloft {

// The named results of the file layer, one list per area: name, value,
// text. Logs and replies print the text; the values are the ones callers
// compare against.

// CStream and its kinds.
#define VIRELOFT_STREAM_RESULTS(X)                                          \
  X(kStreamOk, 0, "OK")                                                     \
  X(kStreamFailed, -2, "no file, bad argument, failed seek or short write") \
  X(kStreamNothingToRead, -3, "nothing to read or no file")                 \
  X(kStreamCannotOpen, -4, "the file cannot be opened")

// CheckFileAccess and CDiskFile::CheckAccess; the other file functions
// answer 0 or kFileFailed.
#define VIRELOFT_FILE_RESULTS(X)                               \
  X(kFileOk, 0, "OK")                                          \
  X(kFileFailed, -1, "the file operation failed")              \
  X(kFileMissing, -2, "the file does not exist")               \
  X(kFileOpenHere, -4, "the file is open here or has no path") \
  X(kFileBusy, -14, "the file is open for writing elsewhere")  \
  X(kFileAccessDenied, -16, "access to the file is denied")

#define VIRELOFT_RESULT_ENUM(name, value, text) name = value,
enum StreamResult : int { VIRELOFT_STREAM_RESULTS(VIRELOFT_RESULT_ENUM) };
enum FileResult : int { VIRELOFT_FILE_RESULTS(VIRELOFT_RESULT_ENUM) };
#undef VIRELOFT_RESULT_ENUM

// The text of a result; "unknown result" for other values.
const char* StreamResultText(int result);
const char* FileResultText(int result);

}  // namespace vireloft
