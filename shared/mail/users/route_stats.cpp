/*
 * Keeps one row of statistics per sender and recipient pair in tabRouteStats: use count, last use,
 * total size and flag bits. The two sides are stored as address ids, which RouteAddressId supplies
 * on writing and joins with tabEA turn back into text on reading. RecordRoute adds to or creates a
 * row, SetRoute clears flag bits, and ListRoutes and HasRoute query. IsVacuumDue counts expired
 * rows with the same conditions VacuumRoutes deletes by, so the two must change together.
 */
#include <cstring>

#include "shared/base/log/log_codes.h"
#include "shared/base/time/date.h"
#include "shared/core/log/log_file.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/users/user_database.h"

namespace vireloft {

namespace {

// Being 64-bit, it makes the day products below 64-bit too; in 32 bits they would overflow from
// 24856 days on.
constexpr int64_t kSecondsPerDay = 86400;
// Equals the 3840 written into the UPDATE in RecordRoute; the two must stay the same.
constexpr int kKeptFlagBits = 0x0F00;

// Trimmed of blanks, TAB, CR and LF, then cut at the first of them or '"'.
std::string BareRouteText(const char* text) {
  if (text == nullptr) return std::string();
  const char* start = text;
  while (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n') ++start;
  // Text that starts with a quote gives an empty result, which callers treat like a missing side.
  size_t length = std::strcspn(start, " \t\r\n\"");
  return std::string(start, length);
}

// The flag tests HasRoute accepts, each "nRFlags" followed by its test.
bool AppendFlagTest(std::string& sql, const char* op, int flags) {
  static const char* const kOperators[] = {"&=", "&", "&=0", "=", "!=", "<", "<=", ">", ">="};
  if (op == nullptr) return false;
  bool known = false;
  // An operator cannot be a bound parameter, so op goes into the SQL text only if it equals a
  // listed one. The flags are spliced in as a formatted integer.
  for (const char* allowed : kOperators) known = known || std::strcmp(op, allowed) == 0;
  if (!known) return false;
  const std::string n = std::to_string(flags);
  sql += "tabRouteStats.nRFlags";
  // In SQLite & binds tighter than =, unlike in C++. With flags 5, "&=" gives nRFlags&5=5 (both
  // bits set), "&" gives nRFlags&5 (at least one set) and "&=0" gives nRFlags&5=0 (neither set).
  if (std::strcmp(op, "&=") == 0) {
    sql += "&" + n + "=" + n;
  } else if (std::strcmp(op, "&") == 0) {
    sql += "&" + n;
  } else if (std::strcmp(op, "&=0") == 0) {
    sql += "&" + n + "=0";
  } else {
    sql += op + n;
  }
  return true;
}

}  // namespace

// The id of a route side: none for text that is not a valid address.
int64_t CUserDatabase::RouteAddressId(const char* text) {
  // A result of 0 covers both refused text and a failed lookup; callers test only for 0.
  CStrBuf candidate(text);
  if (!IsValidEmailAddressText(candidate, false)) return 0;
  CEmailAddress address(text, nullptr);
  int64_t id = 0;
  if (!FindOrAddAddress(address.GetAddress(), &id)) return 0;
  return id;
}

// Counts one use of a route. It tries an UPDATE first and inserts a row only when that changed
// none. Two empty sides are a successful no-op, while a single empty side is replaced by a
// placeholder address.
int CUserDatabase::RecordRoute(const char* sender, const char* recipient, int64_t size, int flags) {
  if ((sender == nullptr || *sender == '\0') && (recipient == nullptr || *recipient == '\0')) return kUserOk;
  std::string from = BareRouteText(sender);
  std::string to = BareRouteText(recipient);
  if (from.empty() && to.empty()) return kUserOk;
  BeginBatch();
  // The internal placeholder needs flags to be exactly 1; a value such as 0x0101 selects the
  // outside one.
  if (from.empty()) from = flags == 1 ? kInternalSenderPlaceholder : kOutsidePartyPlaceholder;
  if (to.empty()) to = kOutsidePartyPlaceholder;
  const int64_t fromId = RouteAddressId(from.c_str());
  const int64_t toId = RouteAddressId(to.c_str());
  if (fromId == 0 || toId == 0) return kUserDatabaseError;
  const int64_t now = CachedTime();
  int changes = 0;
  // The row keeps its own 0x0F00 bits and takes the other bits from flags. A row at 0x0103 updated
  // with 0x0202 becomes 0x0100 | 0x0002 = 0x0102.
  int code =
      Run("UPDATE tabRouteStats SET nRCount=nRCount+1,nRLastUsed=?,nRSize=nRSize+?,nRFlags=(nRFlags&3840)|? "
          "WHERE idRFrom=? AND idRTo=?",
          {now, size, int64_t(flags & ~kKeptFlagBits), fromId, toId}, &changes);
  if (SqlSucceeded(code) && changes > 0) return kUserOk;
  // A new row stores flags unmasked, so 0x0F00 bits can enter here although the UPDATE above never
  // sets them.
  code =
      Run("INSERT INTO tabRouteStats (idRFrom,idRTo,nRCount,nRLastUsed,nRSize,nRFlags) VALUES(?,?,1,?,?,?);",
          {fromId, toId, now, size, int64_t(flags)});
  return SqlSucceeded(code) ? kUserOk : kUserDatabaseError;
}

// Clears the given flag bits on matching routes and creates no route row: nRFlags 7 with flags 2
// becomes 5. A side given as "*" matches any address.
int CUserDatabase::SetRoute(const char* sender, const char* recipient, int flags) {
  if ((sender == nullptr || *sender == '\0') && (recipient == nullptr || *recipient == '\0')) return kUserOk;
  std::string from = BareRouteText(sender);
  std::string to = BareRouteText(recipient);
  if (from.empty() && to.empty()) return kUserOk;
  BeginBatch();
  if (from.empty()) from = flags == 1 ? kInternalSenderPlaceholder : kOutsidePartyPlaceholder;
  if (to.empty()) to = kOutsidePartyPlaceholder;
  const int64_t fromId = from == "*" ? 0 : RouteAddressId(from.c_str());
  const int64_t toId = to == "*" ? 0 : RouteAddressId(to.c_str());
  // Id 0 leaves a side out of the WHERE clause, so two zeros are refused; otherwise the update
  // would have no address condition at all.
  if (fromId == 0 && toId == 0) return kUserDatabaseError;
  const int64_t mask = ~int64_t(flags);
  int code;
  if (fromId != 0 && toId != 0) {
    // The last condition skips rows that have none of the bits set, so flags of 0 changes nothing.
    // Matching no row still returns kUserOk.
    code = Run(
        "UPDATE tabRouteStats SET nRFlags=nRFlags&? WHERE idRFrom=? AND idRTo=? AND tabRouteStats.nRFlags&?",
        {mask, fromId, toId, int64_t(flags)});
  } else if (fromId != 0) {
    code = Run("UPDATE tabRouteStats SET nRFlags=nRFlags&? WHERE idRFrom=? AND tabRouteStats.nRFlags&?",
               {mask, fromId, int64_t(flags)});
  } else {
    code = Run("UPDATE tabRouteStats SET nRFlags=nRFlags&? WHERE idRTo=? AND tabRouteStats.nRFlags&?",
               {mask, toId, int64_t(flags)});
  }
  return SqlSucceeded(code) ? kUserOk : kUserDatabaseError;
}

// Either list may be null, which drops its join and column. A nonzero flags must equal nRFlags
// exactly; 0 means no filter.
int CUserDatabase::ListRoutes(int flags, CStringList* senders, CStringList* recipients) {
  std::string sql = "SELECT DISTINCT tabRouteStats.nRCount,tabRouteStats.nRFlags";
  if (senders != nullptr) sql += ",tabFrom.szEAEmail AS szFrom";
  if (recipients != nullptr) sql += ",tabTo.szEAEmail AS szTo";
  sql += " FROM ";
  if (senders != nullptr) sql += "tabEA AS tabFrom,";
  if (recipients != nullptr) sql += "tabEA AS tabTo,";
  sql += "tabRouteStats";
  std::string where;
  auto add = [&where](const std::string& condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  };
  if (senders != nullptr) add("tabFrom.uidEA=tabRouteStats.idRFrom");
  if (recipients != nullptr) add("tabTo.uidEA=tabRouteStats.idRTo");
  if (flags != 0) add("tabRouteStats.nRFlags=?");
  sql += where;
  // DISTINCT also covers count and flags, so an address with counts 3 and 7 would appear twice.
  // Grouping by address lists it once when only one side is wanted.
  if (senders == nullptr && recipients != nullptr) sql += " GROUP BY tabTo.szEAEmail";
  if (senders != nullptr && recipients == nullptr) sql += " GROUP BY tabFrom.szEAEmail";
  int code = SQLITE_OK;
  sqlite3_stmt* statement = flags != 0 ? Select(sql.c_str(), {flags}, &code) : Select(sql.c_str(), {}, &code);
  if (statement == nullptr) return kUserDatabaseError;
  if (code != SQLITE_ROW) {
    EndSelect(statement);
    return kUserNotFound;
  }
  // Select has already stepped to the first row, so each pass reads before it steps.
  while (code == SQLITE_ROW) {
    // Columns 0 and 1 are count and flags. The recipient is column 3 when senders are selected
    // too, otherwise 2.
    int column = 2;
    if (senders != nullptr) {
      senders->AddCopy(reinterpret_cast<const char*>(sqlite3_column_text(statement, column++)));
    }
    if (recipients != nullptr) {
      recipients->AddCopy(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
    }
    code = sqlite3_step(statement);
  }
  EndSelect(statement);
  // An error partway ends the loop as well; entries added before it stay in the lists.
  return code == SQLITE_DONE ? kUserOk : kUserDatabaseError;
}

// True if at least one route matches. An empty side is not tested, and flags of 0 ignores op, so
// with no conditions this asks whether the table has a row. The addresses are compared as passed,
// without BareRouteText, ignoring ASCII case.
bool CUserDatabase::HasRoute(const char* sender, const char* recipient, int flags, const char* op) {
  const bool withFrom = sender != nullptr && *sender != '\0';
  const bool withTo = recipient != nullptr && *recipient != '\0';
  std::string sql = "SELECT tabRouteStats.nRCount,tabRouteStats.nRFlags FROM ";
  if (withFrom) sql += "tabEA AS tabFrom,";
  if (withTo) sql += "tabEA AS tabTo,";
  sql += "tabRouteStats";
  std::string where;
  auto add = [&where](const std::string& condition) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
  };
  if (withFrom) add("tabFrom.uidEA=tabRouteStats.idRFrom AND tabFrom.szEAEmail=? COLLATE NOCASE");
  if (withTo) add("tabTo.uidEA=tabRouteStats.idRTo AND tabTo.szEAEmail=? COLLATE NOCASE");
  if (flags != 0) {
    std::string test;
    if (!AppendFlagTest(test, op, flags)) return false;
    add(test);
  }
  sql += where;
  int code = SQLITE_OK;
  sqlite3_stmt* statement = nullptr;
  // The bound values must match the question marks in the text, hence one call per combination;
  // the flag test binds nothing.
  if (withFrom && withTo) {
    statement = Select(sql.c_str(), {sender, recipient}, &code);
  } else if (withFrom) {
    statement = Select(sql.c_str(), {sender}, &code);
  } else if (withTo) {
    statement = Select(sql.c_str(), {recipient}, &code);
  } else {
    statement = Select(sql.c_str(), {}, &code);
  }
  EndSelect(statement);
  return code == SQLITE_ROW;
}

bool CUserDatabase::IsVacuumDue(int64_t now) {
  if (!IsOpen() || now <= lastVacuumCheck + kVacuumCheckPeriod) return false;
  // Set before counting, so the queries run at most once per period even when the answer is no.
  lastVacuumCheck = now;
  auto count = [this](const char* sql, int64_t cutOff) {
    int code = SQLITE_OK;
    sqlite3_stmt* statement = Select(sql, {cutOff}, &code);
    // A failed query counts as 0 and so never makes a vacuum due.
    int64_t n = code == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    EndSelect(statement);
    return n;
  };
  if (inboundRetentionDays > 0 &&
      count("SELECT count(tabRouteStats.idRFrom) FROM tabRouteStats WHERE tabRouteStats.nRLastUsed<? AND "
            "tabRouteStats.nRFlags&1",
            now - inboundRetentionDays * kSecondsPerDay) > kVacuumMinimumRoutes) {
    return true;
  }
  return outboundRetentionDays > 0 &&
         count(
             "SELECT count(tabRouteStats.idRFrom) FROM tabRouteStats WHERE tabRouteStats.nRLastUsed<? AND "
             "tabRouteStats.nRFlags&1 AND tabRouteStats.nRFlags&2",
             now - outboundRetentionDays * kSecondsPerDay) > kVacuumMinimumRoutes;
}

// Runs up to two passes, each deleting expired routes and then address rows with nEARefs of 0. A
// failed pass does not stop the next one or the final commit, but its error is what the method
// returns. A retention of 0 days or less skips its pass.
int CUserDatabase::VacuumRoutes(CLogFile* log) {
  if (!IsOpen()) return kUserOk;
  BeginBatch();
  const int64_t now = CachedTime();
  int result = kUserOk;
  auto vacuum = [&](const char* sql, int days, const char* routesMessage, const char* addressMessage) {
    if (days <= 0) return;
    if (!SqlSucceeded(Run(sql, {now - days * kSecondsPerDay}))) {
      if (log != nullptr) log->Log(kLogMessage, kLogDebug, routesMessage);
      result = kUserDatabaseError;
      return;
    }
    if (!SqlSucceeded(Run("DELETE FROM tabEA WHERE tabEA.nEARefs=0", {}))) {
      if (log != nullptr) log->Log(kLogMessage, kLogDebug, addressMessage);
      result = kUserDatabaseError;
    }
  };
  // This also matches rows that have bit 2 set, so for those the shorter of the enabled periods
  // decides.
  vacuum("DELETE FROM tabRouteStats WHERE tabRouteStats.nRLastUsed<? AND tabRouteStats.nRFlags&1",
         inboundRetentionDays, "Could not vacuum inbound/relay routes",
         "Could not vacuum inbound/relay route email addresses");
  vacuum(
      "DELETE FROM tabRouteStats WHERE tabRouteStats.nRLastUsed<? AND tabRouteStats.nRFlags&1 AND "
      "tabRouteStats.nRFlags&2",
      outboundRetentionDays, "Could not vacuum outbound routes",
      "Could not vacuum outbound route email addresses");
  CommitBatch();
  return result;
}

}  // namespace vireloft
