#pragma once

#include "shared/base/io/streams.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// Flags of the element writers.
constexpr int kXmlElementMeasureOnly = 1;
constexpr int kXmlElementEscape = 2;

// Writes "<name>value</name>" (nothing else, no line break); the value goes
// through the stream's XML escaping with kXmlElementEscape. Answers the
// element's length with the value unescaped (value length + 2 * name length
// + 5), 0 and nothing written for a missing or empty value or one that
// starts with NUL. kXmlElementMeasureOnly writes nothing.
int WriteXmlElement(CStream* stream, int nameLength, const char* name, int valueLength, const char* value,
                    int flags);
int WriteXmlElementText(CStream* stream, int nameLength, const char* name, const char* value, int flags);
int WriteXmlElementBuf(CStream* stream, int nameLength, const char* name, const CStrBuf& value, int flags);

}  // namespace vireloft
