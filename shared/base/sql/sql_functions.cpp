/*
 * Adds wildcard matching, MD5 digests and subject clean-up to the SQL of a connection. Each
 * registering function hands its callback to Register, which ties it to one open connection, so
 * registration comes after Open and is repeated for each connection. SQLite then calls the
 * callback while a statement runs; arguments are read as UTF-8 text and the answer goes back
 * through the context. Md5HexOf does the hashing and can be called from C++ as well.
 */
#include "shared/base/sql/sql_functions.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <memory>

#include "shared/base/mime/mime_types.h"
#include "shared/base/sql/sql_database.h"
#include "shared/base/text/tokenize.h"

namespace vireloft {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The text belongs to SQLite and lasts only for the call; a SQL NULL comes back as a null pointer,
// which the callbacks handle themselves.
const char* TextArgument(sqlite3_value* value) {
  return reinterpret_cast<const char*>(sqlite3_value_text(value));
}

void Iwild(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(context);
    return;
  }
  const char* patterns = TextArgument(argv[0]);
  if (patterns == nullptr || *patterns == '\0') {
    sqlite3_result_null(context);
    return;
  }
  const char* value = TextArgument(argv[1]);
  sqlite3_result_int(context, WildcardMatchAll(patterns, value != nullptr ? value : "", 0) != 0 ? 1 : 0);
}

void Md5(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 1) {
    sqlite3_result_null(context);
    return;
  }
  const char* text = TextArgument(argv[0]);
  // Asked for after the text, since fetching the text may convert the value and change its byte
  // count.
  int length = text != nullptr ? sqlite3_value_bytes(argv[0]) : 0;
  CStr digest;
  if (!Md5HexOf(length, text != nullptr ? text : "", digest)) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_text(context, digest.c_str(), digest.length, SQLITE_TRANSIENT);
}

void EmailSubject(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const char* subject = argc == 1 ? TextArgument(argv[0]) : nullptr;
  if (subject == nullptr) {
    sqlite3_result_text(context, "", 0, SQLITE_STATIC);
    return;
  }
  // Moves the pointer forward inside SQLite's own buffer, hence the copying SQLITE_TRANSIENT
  // below.
  StripSubjectPrefixes(&subject);
  sqlite3_result_text(context, subject, -1, SQLITE_TRANSIENT);
}

int Register(CSqlDatabase& database, const char* name, int argumentCount,
             void (*function)(sqlite3_context*, int, sqlite3_value**)) {
  if (database.Handle() == nullptr) return kSqlNoDatabase;
  // Null step and final callbacks make this a scalar function, not an aggregate.
  return sqlite3_create_function(database.Handle(), name, argumentCount, SQLITE_ANY, nullptr, function,
                                 nullptr, nullptr);
}

}  // namespace

bool Md5HexOf(int length, const void* bytes, CStr& out) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // A negative length is caught before size_t would turn it into a huge one; on failure out is
  // left as it was.
  if (!context || length < 0 || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes, size_t(length)) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1) {
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  out.Empty();
  for (unsigned int i = 0; i < digestLength; ++i) {
    // High half first: byte 0x3f gives "3", then "f".
    out.AppendChar(kHex[digest[i] >> 4]);
    out.AppendChar(kHex[digest[i] & 15]);
  }
  return true;
}

int RegisterIwildFunction(CSqlDatabase& database) { return Register(database, "IWILD", 2, Iwild); }

// Registered for any argument count, so that a wrong count gives NULL.
int RegisterMd5Function(CSqlDatabase& database) { return Register(database, "MD5", -1, Md5); }

int RegisterEmailSubjectFunction(CSqlDatabase& database) {
  return Register(database, "EMAILSUBJ", 1, EmailSubject);
}

}  // namespace vireloft
