// Fuzz target for the index's search statements: random search texts,
// address lists, ordering keys and flags. Every statement must be exactly one
// statement that prepares against the schema, with one bound value per
// placeholder.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/mail/index/email_store_db.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

sqlite3* Schema() {
  static sqlite3* db = [] {
    sqlite3* handle = nullptr;
    Require(sqlite3_open(":memory:", &handle) == SQLITE_OK);
    for (const char* statement : EmailStoreSchema()) {
      Require(sqlite3_exec(handle, statement, nullptr, nullptr, nullptr) == SQLITE_OK);
    }
    return handle;
  }();
  return db;
}

}  // namespace

// Input: two bytes of flags and mask, then search text, address list
// (comma-separated) and ordering keys, separated by line feeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int flags = int(int8_t(data[0]));
  int mask = data[1] * 16 + (data[1] & 0xF);
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t end = rest.find('\n', start);
    parts.push_back(rest.substr(start, end - start));
    if (end == std::string::npos || parts.size() == 3) break;
    start = end + 1;
  }
  parts.resize(3);
  std::vector<std::string> addresses;
  for (size_t start = 0; !parts[1].empty();) {
    size_t end = parts[1].find(',', start);
    addresses.push_back(parts[1].substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  BoundSql sql;
  const std::string select =
      "SELECT tabEmailHeaders.*,senderAddr.szAddress as szSender,fromAddr.szAddress as szFrom,"
      "group_concat(rcptAddr.szAddress) as szRcpt ";
  sql.text = select;
  EmailQuery query;
  query.storeUid = data[0] & 1;
  query.flagTest = flags;
  query.addresses = &addresses;
  query.search = parts[0].c_str();
  query.fieldMask = mask;
  query.ordering = parts[2].c_str();
  query.offset = data[1] & 3;
  query.count = data[1] & 12;
  query.join = (data[0] & 2) != 0;
  BuildQueryFilter(sql, query);
  // The conditions and ordering keys refer to the joined tables; without
  // the join, list them here.
  if (!query.join) {
    sql.text.replace(0, sql.text.find("FROM tabEmailHeaders") + 20,
                     select +
                         "FROM tabEmailHeaders,tabEmailAddress AS senderAddr,tabEmailAddress AS fromAddr,"
                         "tabRcptAddr,tabEmailAddress AS rcptAddr");
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(Schema(), sql.text.c_str(), int(sql.text.size()), &statement, &tail) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n%s\n", sql.text.c_str(), sqlite3_errmsg(Schema()));
    std::abort();
  }
  if (statement == nullptr || tail == nullptr || *tail != '\0' ||
      sqlite3_bind_parameter_count(statement) != int(sql.params.size())) {
    std::fprintf(stderr, "%s\n%d parameters\n", sql.text.c_str(), int(sql.params.size()));
    std::abort();
  }
  sqlite3_finalize(statement);
  return 0;
}
