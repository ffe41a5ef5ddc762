#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CHttpRequest;
class CTemplate;
class CUserRecord;
class CWebSession;
class CWebUiNode;

// Fills one tag of a web interface template: 1 when the tag is one of the
// interface's (whether or not it wrote anything), 0 when the caller must
// handle it. Every argument but the token may be null. Values from the
// request, the session, the user record or the configuration are written
// through the strict HTML escape.
// The user setting that keeps the automatic log-in token (QVT_USER_LOGIN);
// made on first use, replaced at each password change.
inline constexpr char kAutoLoginTokenSetting[] = "autologintoken";

// The hidden form field of the session's form token; nothing without a
// server, a session or a token.
void WriteFormTokenField(CWebUiNode* page, CWebSession* session, CStrBuf& out);

int FillWebUiTag(CWebUiNode* page, CWebSession* session, CUserRecord* user, const char* requestPath,
                 const char* token, CTemplate* tmpl, int tokenIndex, CHttpRequest* request, CStrBuf* out);

}  // namespace vireloft
