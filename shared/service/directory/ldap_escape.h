#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// A value inside an LDAP search filter (RFC 4515): escapes exactly the bytes
// libldap's ldap_bv2escaped_filter_value escapes, as "\xx".
int AppendLdapFilterValue(CStrBuf& out, int count, const char* bytes);
int AppendLdapFilterValue(CStrBuf& out, const char* text);

// An attribute value inside a distinguished name (RFC 4514): special
// characters get a backslash, control and non-ASCII bytes "\XX", a leading
// blank or "#" and a trailing blank are escaped.
int AppendLdapDnValue(CStrBuf& out, int count, const char* bytes);
int AppendLdapDnValue(CStrBuf& out, const char* text);

}  // namespace vireloft
