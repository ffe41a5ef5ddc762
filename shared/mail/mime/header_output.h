#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// The one way values set by code enter a header block. Inside the value a
// CR, LF or CR LF that is not followed by a blank or TAB becomes CR LF TAB,
// so it continues the same field; a fold already followed by a blank or TAB
// is written as CR LF and that byte. NUL bytes and trailing line breaks are
// dropped, and lines longer than 998 bytes are folded before a blank. Stored
// fields never pass through here: they are written back as they were.
void AppendHeaderValue(CStrBuf& out, int count, const char* value);

// A file name for a quoted parameter: control bytes become '_', '"' and '\'
// are escaped with a backslash.
void AppendQuotedFileName(CStrBuf& out, const char* name);

// True for a header name as SetXHeader takes it: printable ASCII without
// blanks, ending in its one ':'.
bool IsValidXHeaderName(const char* name);

}  // namespace vireloft
