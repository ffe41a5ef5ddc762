#include "shared/webui/ui/login_cookie.h"

namespace vireloft {

bool EncodeLoginCookie(CStrBuf&, bool) { return false; }

bool DecodeLoginCookie(CStrBuf&, bool) { return false; }

int ReadSessionCookie(const char*, int, CStrBuf&) { return 0; }

bool CutSessionId(const char*, CStrBuf&) { return false; }

}  // namespace vireloft
