#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Longest session id or cookie value read from a request; longer ones name
// no session.
inline constexpr int kMaxSessionIdLength = 512;

// The automatic log-in text: scrambled (strong: the built-in RSA cipher,
// else the one-byte XOR cipher), base64 without line breaks at the ends and
// URL-encoded. Both replace text in place; Decode answers false when the
// text does not decode.
bool EncodeLoginCookie(CStrBuf& text, bool strong);
bool DecodeLoginCookie(CStrBuf& text, bool strong);

// The value of the cookie "secureid" in one Cookie header value (every
// pair read by name). 1 found (id set), 0 none, -1 present but empty or
// longer than kMaxSessionIdLength.
int ReadSessionCookie(const char* cookieValue, CStrBuf& id);

// A session id from a request variable: cut at the first "&", CR, LF, blank
// or ";". False when empty or longer than kMaxSessionIdLength.
bool CutSessionId(const char* value, CStrBuf& id);

}  // namespace vireloft
