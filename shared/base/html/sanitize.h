#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Makes HTML that came with a feed safe to place in a page, appending the
// result to out: script, style, iframe, object, embed and form elements are
// dropped with their content, comments and declarations too; "on..."
// attributes and attributes whose value is a javascript:, vbscript: or data:
// URL are removed; the kept tags are written anew with quoted attribute
// values, and a '<' that starts no complete tag is written "&lt;". Other
// text, its character references included, is copied.
void SanitizeFeedHtml(int length, const char* html, CStrBuf& out);

}  // namespace vireloft
