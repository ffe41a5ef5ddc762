#pragma once

#include "shared/base/text/cstr.h"

namespace vireloft {

class CSqlDatabase;

// SQL functions a database can register; each gives sqlite3_create_function's
// code (1 when the database is not open).
// IWILD(patterns, value): 1 when value matches every " + " part of the
// wildcard patterns, ignoring case; NULL for no patterns.
int RegisterIwildFunction(CSqlDatabase& database);
// MD5(text): the lower-case hexadecimal digest; NULL hashes as "".
int RegisterMd5Function(CSqlDatabase& database);
// EMAILSUBJ(subject): the subject without reply and forward prefixes.
int RegisterEmailSubjectFunction(CSqlDatabase& database);

// The lower-case hexadecimal MD5 digest (32 characters) of the bytes, by
// OpenSSL; false when the digest cannot be made.
bool Md5HexOf(int length, const void* bytes, CStr& out);

}  // namespace vireloft
