#pragma once

#include <cstdint>

#include "shared/base/io/streams.h"
#include "shared/base/xml/xml_node.h"
#include "shared/mail/mime/mime_body.h"
#include "shared/mail/mime/mime_part.h"

namespace vireloft {

// The metadata block of a stored part tree: where the header block, the
// body and each child lie (relative to the part that holds the element),
// the values set, the X-headers, the content edits and the parse position,
// so that the tree is rebuilt without parsing its text again. The block is
// read with CXmlDocument's default (8-bit) text mode. Text that XML cannot
// carry byte for byte (control bytes other than TAB, CR and LF, and 0xFF) is
// written base64 with encoding="base64".

// Writes the content elements of part and all its descendants.
int WriteContentXml(CMimePart* part, CStream* out);
// Writes the headers, value and xheader elements alone.
int WriteHeadersXml(CMimePart* part, CStream* out);
// Rebuilds part (which has its part range and stream) from the elements
// below node. Every range is checked against its part, its header text or
// its body; a part whose ranges fail is loaded as a fresh stored part,
// keeping its text values, X-headers and valid edits. Answers the number of
// refused elements.
int LoadContentXml(CMimePart* part, CXmlNode* node);
// The same at a given depth; *failedOut tells whether part was reset.
int LoadContentXmlAt(CMimePart* part, CXmlNode* node, int depth, bool* failedOut);
// Loads one value element into slot: a range into headers (checked against
// the header text) or the element's text; *flag becomes 1 for a text value.
// 0 loaded or absent, -1 refused.
int LoadValueElement(CXmlNode* node, const char* name, CMimeBodyData* slot, int* flag,
                     CMimeHeaderBlock* headers);

// Range pieces, also used by the spool file's own elements.
void WriteRangeAttributes(CStream* out, int64_t pointer, int64_t length, const char* closing);
void WriteRangeElement(CStream* out, const char* name, int64_t position, int64_t length, int64_t partOffset);
void WriteValueElement(CStream* out, const char* name, const CMimeBodyData& value,
                       const CMimeHeaderBlock* headers);
// The pointer and length attributes of the first child element of that name:
// 1 found and valid (0 <= pointer, 0 <= length, pointer + length <= limit),
// 0 absent (or without both attributes), -1 invalid.
int ReadRangeElement(CXmlNode* node, const char* name, int64_t limit, int64_t* pointer, int64_t* length);

}  // namespace vireloft
