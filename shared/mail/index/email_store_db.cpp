/*
 * Keeps a searchable SQLite index of email headers, with addresses held in a separate table that
 * counts its references. Queries are put together in a BoundSql, whose text and parameter list
 * must grow in step; PrepareBound then compiles and binds it, and Run or a cursor steps through
 * it. Adds, moves and flag changes gather in one long transaction, which BeginBatch opens and
 * CommitBatch ends when it is too old, too full, asked for by a query, or at Close. Methods call
 * each other while holding the lock, so it must be re-entrant, and a cursor handed to a caller
 * keeps the lock until it is destroyed.
 */
#include "shared/mail/index/email_store_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "shared/base/text/hashes.h"
#include "shared/base/time/date.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/message/email_message.h"

namespace vireloft {

namespace {

// A batch may stay open this long past its limit before the next change
// commits it; an index time this far before the file's last write covers it.
constexpr int64_t kLostBatchSeconds = 301;

// The order matters: CreateSchema runs the statements from top to bottom, and Open picks
// kSchema[5], the szAddress index, by position, so a statement inserted above it shifts that
// number. The two triggers are the counterpart of GetAddressUid: it adds one to nRefs for each use
// of an address, and deleting the row that used it takes one off. A header whose sender and From
// are the same address counts twice and is released twice.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS tabEmailHeaders (uid INTEGER PRIMARY KEY AUTOINCREMENT,"
    "uidStore INTEGER,nFlags INTEGER,lnDate INTEGER,lnDateChanged INTEGER,szShortcode VARCHAR(45),"
    "nSize INTEGER,lnDateEmail INTEGER,szUID VARCHAR(45),szCntry VARCHAR(45),szIP VARCHAR(45),"
    "szSubj VARCHAR(45),szSubjNorm VARCHAR(45),uidSndr INTEGER,uidFrom INTEGER,szFrm VARCHAR(45),"
    "szAction VARCHAR(45),szReason VARCHAR(45),szData VARCHAR(45),szError VARCHAR(45),"
    "szRemoteUID VARCHAR(45),szMatch VARCHAR(45),szVirus VARCHAR(45),"
    "FOREIGN KEY(uidStore) REFERENCES tabStore(uid),FOREIGN KEY(uidSndr) REFERENCES tabEmailAddress(uid),"
    "FOREIGN KEY(uidFrom) REFERENCES tabEmailAddress(uid))",
    "CREATE INDEX IF NOT EXISTS indtabEmailHeadersuidSndr ON tabEmailHeaders (uidSndr ASC)",
    "CREATE INDEX IF NOT EXISTS indtabEmailHeadersuidFrom ON tabEmailHeaders (uidFrom ASC)",
    "CREATE TABLE IF NOT EXISTS tabStore (uid INTEGER PRIMARY KEY AUTOINCREMENT,szName VARCHAR(45),"
    "szStatus VARCHAR(45))",
    "CREATE TABLE IF NOT EXISTS tabEmailAddress (uid INTEGER PRIMARY KEY AUTOINCREMENT,"
    "szAddress VARCHAR(45),nRefs INTEGER)",
    "CREATE INDEX IF NOT EXISTS indtabEmailAddressszAddress ON tabEmailAddress (szAddress ASC)",
    "CREATE TABLE IF NOT EXISTS tabRcptAddr (uidEmail INTEGER,uidAddr INTEGER,"
    "FOREIGN KEY(uidEmail) REFERENCES tabEmailHeaders(uid),FOREIGN KEY(uidAddr) REFERENCES "
    "tabEmailAddress(uid))",
    "CREATE INDEX IF NOT EXISTS indtabRcptAddruidEmail ON tabRcptAddr (uidEmail ASC)",
    "CREATE INDEX IF NOT EXISTS indtabRcptAddruidAddr ON tabRcptAddr (uidAddr ASC)",
    "CREATE TRIGGER IF NOT EXISTS trgdeltabRcptAddr AFTER DELETE ON tabRcptAddr FOR EACH ROW BEGIN "
    "UPDATE tabEmailAddress SET nRefs=nRefs-1 WHERE tabEmailAddress.uid=old.uidAddr; END",
    "CREATE TRIGGER IF NOT EXISTS trgdeltabEmailHeaders AFTER DELETE ON tabEmailHeaders FOR EACH ROW BEGIN "
    "UPDATE tabEmailAddress SET nRefs=nRefs-1 WHERE tabEmailAddress.uid=old.uidSndr;"
    "UPDATE tabEmailAddress SET nRefs=nRefs-1 WHERE tabEmailAddress.uid=old.uidFrom; END",
};

// The aliases are part of the contract: BuildOrdering sorts by szSender, szFrom and szRcpt, and
// cursors look columns up by these names. szFrom is the joined address, while szFrm, which comes
// with the header columns, is the display name. group_concat needs the GROUP BY that
// BuildQueryFilter adds for joined queries.
const char* const kHeaderSelect =
    "SELECT tabEmailHeaders.*,senderAddr.szAddress as szSender,fromAddr.szAddress as szFrom,"
    "group_concat(rcptAddr.szAddress) as szRcpt ";

// Null gives an empty string. The cast to unsigned char is needed because tolower is undefined for
// negative values, which bytes above 127 are where char is signed.
std::string Lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool StartsNoCase(const char* text, const char* prefix) {
  return ::strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

const char* OrEmpty(const char* value) { return value != nullptr ? value : ""; }

// Turns "*" into "%" and "?" into "_" and escapes "%", "_" and "\" so the
// LIKE pattern matches them literally; ESCAPE '\' is written by the caller.
std::string LikePattern(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*') {
      out += '%';
    } else if (c == '?') {
      out += '_';
    } else {
      // The backslash is escaped too, or it would swallow the character after it. For example,
      // 50%_a* becomes 50\%\_a%, where only the last % is a wildcard.
      if (c == '%' || c == '_' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

// Splits at plus, comma, space and tab and drops empty pieces, so "a+b, c" gives a, b and c. The
// value must not be null.
std::vector<std::string> SplitTokens(const char* value) {
  std::vector<std::string> out;
  std::string token;
  for (const char* p = value;; ++p) {
    if (*p == '\0' || *p == '+' || *p == ',' || *p == ' ' || *p == '\t') {
      // The end of the string passes through here as well, so the last token is stored before the
      // loop ends.
      if (!token.empty()) out.push_back(token);
      token.clear();
      if (*p == '\0') break;
    } else {
      token += *p;
    }
  }
  return out;
}

// Adds one equality test per token, joined by OR: "drop+keep" gives (column=? OR column=?) with
// two bound texts. A value without tokens adds nothing and so leaves the query unrestricted. The
// column goes into the SQL as it stands and must come from a fixed table, never from the search
// text.
void AppendFieldMatch(BoundSql& sql, const char* value, const char* column, bool lower) {
  std::vector<std::string> tokens = SplitTokens(value);
  if (tokens.empty()) return;
  sql.text += " AND (";
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) sql.text += " OR ";
    sql.text += column;
    sql.text += "=?";
    sql.Text(lower ? Lower(tokens[i].c_str()).c_str() : tokens[i].c_str());
  }
  sql.text += ")";
}

// Reads digits, skips commas and leaves p on the first other character, so "1,250-" returns 1250
// with p on the dash. Without digits it returns 0.
int64_t ReadNumber(const char*& p) {
  int64_t value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p)) || *p == ',') {
    // Once the value reaches 2^50 further digits are consumed but not added, which keeps the
    // multiplication by ten far below the int64 limit.
    if (*p != ',' && value < (int64_t(1) << 50)) value = value * 10 + (*p - '0');
    ++p;
  }
  return value;
}

// Reads what follows the five letters of "match" or "score" as a low number, an operator and a
// high number. "score10-20" gives low 10 and high 20, and both bounds are used. "score=25" gives
// low 0, operator = and high 25, which becomes the pattern 25%. "score>=50" keeps only the > as
// its operator, because the characters after the first are skipped.
void AppendScoreRange(BoundSql& sql, const char* text) {
  if (std::strlen(text) < 5) return;
  const char* p = text + 5;
  if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '<' && *p != '>' && *p != '=') return;
  int64_t low = ReadNumber(p);
  char op = *p;
  if (op != '\0') ++p;
  while (*p != '\0' && std::strchr("<>=-", *p) != nullptr) ++p;
  int64_t high = ReadNumber(p);
  // Also catches input with no second number: "score50" reads low 50 and high 0, so no condition
  // is added.
  if (!(low < high)) return;
  if (low != 0) {
    sql.text += " AND tabEmailHeaders.szMatch>? AND tabEmailHeaders.szMatch<?";
    sql.Int(low);
    sql.Int(high);
  } else if (op == '=') {
    sql.text += " AND tabEmailHeaders.szMatch LIKE ?";
    sql.Text((std::to_string(high) + "%").c_str());
  } else if (op == '<' || op == '>') {
    // op can only be < or > here, so it can be written into the SQL text; the number itself is
    // bound.
    sql.text += std::string(" AND tabEmailHeaders.szMatch") + op + "?";
    sql.Int(high);
  }
}

// Adds one OR group that tests the same pattern against each field chosen by the mask. Text
// without wildcards is looked for anywhere in the value, so invoice becomes %invoice%. Text with a
// wildcard has to match the whole value, so inv?ice becomes inv_ice with nothing around it. The
// address tests use tables and aliases that exist only in a joined query.
void AppendTextSearch(BoundSql& sql, const std::string& text, int mask) {
  std::string pattern = text.find_first_of("?*") != std::string::npos ? text : "*" + text + "*";
  std::string like = LikePattern(pattern);
  const char* fragment = " LIKE ? ESCAPE '\\' ";
  struct Field {
    int bit;
    const char* test;
  };
  static const Field kFields[] = {
      {0x2,
       "senderAddr.uid IN (SELECT tabEmailAddress.uid FROM tabEmailAddress WHERE tabEmailAddress.szAddress"},
      {0x4,
       "fromAddr.uid IN (SELECT tabEmailAddress.uid FROM tabEmailAddress WHERE tabEmailAddress.szAddress"},
      {0x1,
       " tabRcptAddr.uidAddr IN (SELECT tabEmailAddress.uid FROM tabEmailAddress WHERE "
       "tabEmailAddress.szAddress"},
      {0x10, "tabEmailHeaders.szSubj"},
      {0x10, "tabEmailHeaders.szSubjNorm"},
      {0x8, "tabEmailHeaders.szFrm"},
      {0x200, "tabEmailHeaders.szAction"},
      {0x20, "tabEmailHeaders.szReason"},
      {0x40, "tabEmailHeaders.szData"},
      {0x400, "tabEmailHeaders.szError"},
      {0x800, "tabEmailHeaders.szUID"},
      {0x100, "tabEmailHeaders.szCntry"},
      {0x80, "tabEmailHeaders.szIP"},
  };
  std::string group;
  for (const Field& field : kFields) {
    // A skipped field must add neither text nor parameter. Each field taken adds exactly one
    // placeholder and one bound pattern in the same pass, which keeps the two lined up.
    if ((mask & field.bit) == 0) continue;
    group += field.test;
    group += fragment;
    // The tests for bits 1, 2 and 4 open a subselect on the address table, and this closes it. A
    // new field with a subselect needs a bit in that range or its own closing bracket.
    if (field.bit <= 0x4) group += ")";
    group += " OR ";
    sql.Text(like.c_str());
  }
  // A mask with no bit from the table adds no condition; without this return the resize below
  // would run on an empty string.
  if (group.empty()) return;
  // Cuts the " OR " left after the last test, which is four characters long.
  group.resize(group.size() - 4);
  sql.text += " AND (" + group + ")";
}

// Chooses how the search text is read: a known prefix means exact matches in one column, "match"
// or "score" means a number range, and anything else is a text search over the masked fields.
// Blanks and stars are trimmed from both ends first, so "*abc*" is treated as plain abc, and a
// search made up only of these characters adds nothing.
void AppendSearch(BoundSql& sql, const char* search, int mask) {
  std::string text = OrEmpty(search);
  size_t begin = text.find_first_not_of(" \t*");
  if (begin == std::string::npos) return;
  size_t end = text.find_last_not_of(" \t*");
  text = text.substr(begin, end - begin + 1);
  struct Prefix {
    const char* prefix;
    int bit;
    const char* column;
    bool lower;
  };
  // The From address is searched in the joined address row, lower-cased as
  // stored there.
  static const Prefix kPrefixes[] = {
      {"action=", 0x200, "tabEmailHeaders.szAction", false},
      {"subject=", 0x10, "tabEmailHeaders.szSubj", false},
      {"from=", 0x4, "fromAddr.szAddress", true},
      {"country=", 0x100, "tabEmailHeaders.szCntry", false},
      {"ip=", 0x80, "tabEmailHeaders.szIP", false},
  };
  for (const Prefix& p : kPrefixes) {
    if (StartsNoCase(text.c_str(), p.prefix)) {
      // A known prefix ends the handling even when its bit is missing from the mask. The query
      // then gets no search condition, and the text is not searched for literally.
      if ((mask & p.bit) != 0) AppendFieldMatch(sql, text.c_str() + std::strlen(p.prefix), p.column, p.lower);
      return;
    }
  }
  if (StartsNoCase(text.c_str(), "match") || StartsNoCase(text.c_str(), "score")) {
    AppendScoreRange(sql, text.c_str());
    return;
  }
  AppendTextSearch(sql, text, mask);
}

// Joins the CRC of the uid and the message date, both in hex without padding. A CRC of 0x1a2b and
// a date of 1700000000 give 1a2b6553f100. Negative dates count as 0. The result is not guaranteed
// to be unique, since two messages may share both parts.
std::string FormatShortcode(CEmailMessage* email) {
  const char* uid = OrEmpty(email->GetUid());
  char text[40];
  std::snprintf(text, sizeof text, "%x%llx", unsigned(Crc16Ccitt(int(std::strlen(uid)), uid)),
                static_cast<unsigned long long>(email->GetDate(false) > 0 ? email->GetDate(false) : 0));
  return text;
}

// Turns each run of CR, LF and tab into one space, so the subject stays on one line. Spaces
// already there are kept and not merged: a line break followed by a space leaves two spaces.
std::string FlattenSubject(const char* subject) {
  std::string out;
  bool blank = false;
  for (const char* p = OrEmpty(subject); *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n' || *p == '\t') {
      if (!blank) out += ' ';
      blank = true;
    } else {
      out += *p;
      blank = false;
    }
  }
  return out;
}

// Returns null when there is no From address or no display name; AddEmail then stores an empty
// text.
const char* FromDisplayName(CEmailMessage* email) {
  CEmailAddress* from = email->GetFrom();
  return from != nullptr && from->displayName != nullptr ? from->GetDisplayName() : nullptr;
}

}  // namespace

// Gives the value that AddEmail writes to szShortcode, so it can be used for a lookup with
// FindEmail or FindUidByShortcode.
std::string FormatEmailKey(CEmailMessage* email) { return FormatShortcode(email); }

const std::vector<const char*>& EmailStoreSchema() {
  static const std::vector<const char*> statements(std::begin(kSchema), std::end(kSchema));
  return statements;
}

// Parameters are matched to the question marks by position, so this must be called in the order in
// which the placeholders appear in the text. Null is stored as empty text and not as SQL NULL, so
// a lookup with a null key searches for an empty value.
void BoundSql::Text(const char* value) {
  SqlParam p;
  p.text = OrEmpty(value);
  params.push_back(std::move(p));
}

void BoundSql::Int(int64_t value) {
  SqlParam p;
  p.isText = false;
  p.number = value;
  params.push_back(std::move(p));
}

// Restricts a query to the listed addresses; a null or empty list means no restriction. The table
// argument is a table name or alias that must already be in the FROM clause, and it is written
// into the SQL unbound.
void AppendAddressFilter(BoundSql& sql, const char* table, const std::vector<std::string>* addresses) {
  if (addresses == nullptr || addresses->empty()) return;
  bool wild = false;
  // One address with a star or question mark switches the whole list to GLOB tests, since IN
  // compares only for equality.
  for (const std::string& a : *addresses) wild = wild || a.find_first_of("*?") != std::string::npos;
  std::string column = std::string(table) + ".szAddress";
  if (wild) {
    sql.text += " AND (";
    for (size_t i = 0; i < addresses->size(); ++i) {
      if (i > 0) sql.text += " OR ";
      sql.text += column + " GLOB ?";
      // GLOB is case-sensitive, and GetAddressUid stores addresses in lower case, so patterns must
      // be lowered to match.
      sql.Text(Lower((*addresses)[i].c_str()).c_str());
    }
    sql.text += ")";
  } else {
    sql.text += " AND " + column + " IN (";
    for (size_t i = 0; i < addresses->size(); ++i) {
      sql.text += i > 0 ? ",?" : "?";
      sql.Text(Lower((*addresses)[i].c_str()).c_str());
    }
    sql.text += ")";
  }
}

// Maps a sort key to a column from a fixed table, so caller text never reaches the ORDER BY
// clause. The key only has to begin with a known word, in any case, and a leading minus asks for
// descending order: "-date" gives lnDateEmail DESC. Unknown or blank keys return false and leave
// out unchanged.
bool AppendOrderColumn(const char* key, std::string& out) {
  static const std::pair<const char*, const char*> kKeys[] = {
      {"date", "lnDateEmail"}, {"time", "lnDateEmail"}, {"size", "nSize"},
      {"rcpt", "szRcpt"},      {"subj", "szSubj"},      {"uid", "szUID"},
      {"cnt", "szCntry"},      {"from", "szFrom"},      {"sndr", "szSender"},
      {"ip", "szIP"},          {"reason", "szReason"},  {"data", "szData"},
      {"action", "szAction"},  {"error", "szError"},    {"remoteuid", "szRemoteUID"},
      {"match", "szMatch"},
  };
  std::string k = key != nullptr ? key : "";
  size_t b = k.find_first_not_of(' ');
  if (b == std::string::npos) return false;
  k = k.substr(b);
  bool descending = !k.empty() && k[0] == '-';
  if (descending) k.erase(0, 1);
  // "remoteuid" before "r..." keys is not needed: prefixes do not overlap
  // except "re", which both spell out.
  for (const auto& [prefix, column] : kKeys) {
    if (::strncasecmp(k.c_str(), prefix, std::strlen(prefix)) == 0) {
      out = column;
      if (descending) out += " DESC";
      return true;
    }
  }
  return false;
}

// Uses at most the first two comma-separated keys: "-size,from,date" gives "nSize DESC,szFrom".
// Unknown keys are dropped, and if none is left the result is empty and the query gets no ORDER
// BY.
std::string BuildOrdering(const char* keys) {
  if (keys == nullptr) return "";
  std::string all = keys;
  std::vector<std::string> parts;
  size_t comma = all.find(',');
  parts.push_back(all.substr(0, comma));
  // Without a second comma the inner find returns npos; the length is then still larger than what
  // is left, and substr takes the rest of the string.
  if (comma != std::string::npos)
    parts.push_back(all.substr(comma + 1, all.find(',', comma + 1) - comma - 1));
  std::string out;
  int mapped = 0;
  std::string first;
  for (const std::string& part : parts) {
    std::string column;
    if (!AppendOrderColumn(part.c_str(), column)) continue;
    if (!out.empty()) out += ",";
    out += column;
    if (mapped++ == 0) first = column;
  }
  // A single key other than the date gets the date as tie-breaker, newest first: "size" becomes
  // "nSize,lnDateEmail DESC".
  if (mapped == 1 && first.rfind("lnDateEmail", 0) != 0) out += ",lnDateEmail DESC";
  return out;
}

// Appends everything from FROM to LIMIT to a select list the caller has already written, which
// must end in a space. Parameters are bound in the order in which their conditions end up in the
// text, so a new condition has to push its text and bind its value at the same place. Address
// filters and searches refer to the joined tables and need q.join set.
void BuildQueryFilter(BoundSql& sql, const EmailQuery& q) {
  sql.text += "FROM tabEmailHeaders";
  // The join yields one row per recipient and is an inner join: a header appears only if its
  // sender, From, store and at least one recipient row can be found. A recipient filter removes
  // the other recipients' rows before grouping, so szRcpt then lists just the matching ones.
  if (q.join) {
    sql.text +=
        ",tabEmailAddress AS senderAddr,tabEmailAddress AS fromAddr,tabEmailAddress AS rcptAddr,tabStore,"
        "tabRcptAddr WHERE tabEmailHeaders.uidSndr=senderAddr.uid AND tabEmailHeaders.uidFrom=fromAddr.uid "
        "AND "
        "tabEmailHeaders.uid=tabRcptAddr.uidEmail AND tabRcptAddr.uidAddr=rcptAddr.uid AND "
        "tabStore.uid=tabEmailHeaders.uidStore AND ";
  } else {
    sql.text += " WHERE ";
  }
  std::vector<std::string> conditions;
  if (q.uid != nullptr) {
    conditions.push_back("tabEmailHeaders.szUID=?");
    sql.Text(q.uid);
  }
  if (q.uids != nullptr) {
    std::string in = "tabEmailHeaders.szUID IN (";
    for (size_t i = 0; i < q.uids->size(); ++i) {
      in += i > 0 ? ",?" : "?";
      sql.Text((*q.uids)[i].c_str());
    }
    // IN (NULL) is true for no row, so an empty uid list selects nothing, while a null list
    // pointer means no uid filter.
    if (q.uids->empty()) in += "NULL";
    conditions.push_back(in + ")");
  }
  if (q.shortcode != nullptr) {
    conditions.push_back("tabEmailHeaders.szShortcode=?");
    sql.Text(q.shortcode);
  }
  // Zero means any store.
  if (q.storeUid != 0) {
    conditions.push_back("tabEmailHeaders.uidStore=?");
    sql.Int(q.storeUid);
  }
  if (q.flagTest >= 0) {
    // kEmailCommitFirst is an instruction to the calling method and not a row flag, so it is
    // removed before the test. Flags made up of that bit alone therefore ask for rows with
    // nFlags=0, and a negative flagTest skips the test.
    int test = q.flagTest & ~kEmailCommitFirst;
    if (test != 0) {
      conditions.push_back("tabEmailHeaders.nFlags&?");
      sql.Int(test & 0xff);
    } else {
      conditions.push_back("tabEmailHeaders.nFlags=0");
    }
  }
  // Compares with lnDate, the time the row was indexed, not with the date of the message. Zero is
  // a real cutoff here; only a negative value turns the test off.
  if (q.dateCutOff >= 0) {
    conditions.push_back("tabEmailHeaders.lnDate<?");
    sql.Int(q.dateCutOff);
  }
  // Gives WHERE something to stand on, since the filters below begin with AND.
  if (conditions.empty()) conditions.push_back("1");
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) sql.text += " AND ";
    sql.text += conditions[i];
  }
  AppendAddressFilter(sql, "rcptAddr", q.addresses);
  if (q.search != nullptr && q.fieldMask != 0) AppendSearch(sql, q.search, q.fieldMask);
  // Folds the recipient rows back into one row per message, so the LIMIT below counts messages and
  // not recipients.
  if (q.join) sql.text += " GROUP BY tabEmailHeaders.uid";
  std::string ordering = BuildOrdering(q.ordering);
  if (!ordering.empty()) sql.text += " ORDER BY " + ordering;
  if (q.offset > 0 || q.count > 0) {
    sql.text += " LIMIT ";
    if (q.offset > 0) sql.text += std::to_string(q.offset) + ",";
    // SQLite accepts an offset only together with a count, and a negative count means no limit:
    // offset 20 without a count gives "LIMIT 20,-1".
    sql.text += std::to_string(q.count > 0 ? q.count : -1);
  }
}

// Takes over both the statement and the lock. The lock may be null when the creator holds it for
// the cursor's whole life, as ListEmails does.
CEmailStoreCursor::CEmailStoreCursor(std::unique_ptr<CSingleLock> lock, sqlite3_stmt* statement)
    : lock_(std::move(lock)), statement_(statement) {}

CEmailStoreCursor::~CEmailStoreCursor() {
  // The statement goes first, while the lock is still held, because it belongs to the connection
  // the lock guards.
  sqlite3_finalize(statement_);
  lock_.reset();
}

// Returns 0 for a row and -1 for the end or an error, which cannot be told apart here. MakeCursor
// rewinds the statement, so the first call delivers the first row. Stop at the first -1: stepping
// again after the end makes current SQLite run the query anew.
int CEmailStoreCursor::Next() {
  if (statement_ == nullptr) return -1;
  return sqlite3_step(statement_) == SQLITE_ROW ? 0 : -1;
}

// Needs a preceding Next that returned 0. Column names are compared exactly and the first match
// wins. Null means either an unknown column or an SQL NULL, and the pointer is good only until the
// next step or the end of the cursor.
const char* CEmailStoreCursor::GetText(const char* column) {
  if (statement_ == nullptr) return nullptr;
  int n = sqlite3_column_count(statement_);
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(sqlite3_column_name(statement_, i), column) == 0) {
      return reinterpret_cast<const char*>(sqlite3_column_text(statement_, i));
    }
  }
  return nullptr;
}

// A missing column, an SQL NULL and text that is not a number all read as 0.
int64_t CEmailStoreCursor::GetInt64(const char* column) {
  const char* text = GetText(column);
  return text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
}

CEmailStoreDb::CEmailStoreDb() = default;

// Closing commits the open batch, so pending changes are kept on a normal exit.
CEmailStoreDb::~CEmailStoreDb() { Close(true); }

CEmailStoreDb& EmailStoreDb() {
  static CEmailStoreDb db;
  return db;
}

// Stops at the first failure; Open then removes the file, so a half-built schema is not left for
// the next start.
int CEmailStoreDb::CreateSchema() {
  for (const char* statement : kSchema) {
    if (Run(statement) != 0) return -1;
  }
  return 0;
}

// Returns 1 when the database is open and 0 when it is not, the reverse of the 0-for-success codes
// elsewhere. Methods that already hold the lock pass false. A failed open leaves open_ at 0, so
// the next call tries again.
int CEmailStoreDb::Open(bool lock) {
  CSingleLock guard(GetLock(), lock);
  if (open_ != 0) return 1;
  const char* logName = ::access(kEmailStoreLogSwitch, F_OK) == 0 ? "emailstore" : nullptr;
  // The file time has to be read before the database is opened, since the statements run below may
  // write to the file and move it.
  struct stat st {};
  bool exists = ::stat(kEmailStoreDbFile, &st) == 0;
  int64_t fileTime = exists ? int64_t(st.st_mtime) : 0;
  ::mkdir("data", 0700);
  // A file of zero length holds no tables, so it is treated like a missing one and gets the full
  // schema.
  if (!exists || st.st_size == 0) {
    int code = db_.Open(kEmailStoreDbFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        kEmailStoreBusyTimeoutMs, "PERSIST", false, logName);
    if (code == SQLITE_OK && SqlSucceeded(db_.SetCacheSize(kEmailStoreCachePages)) && CreateSchema() == 0) {
      open_ = 1;
      indexTime_ = fileTime;
    } else {
      db_.Close();
      ::unlink(kEmailStoreDbFile);
    }
  } else {
    // Opened without the create flag, and on failure the file stays in place, unlike in the branch
    // above, because it may hold an existing index.
    int code = db_.Open(kEmailStoreDbFile, SQLITE_OPEN_READWRITE, kEmailStoreBusyTimeoutMs, "PERSIST", false,
                        logName);
    // Of the schema only the address index is made sure of here. The statement fails if
    // tabEmailAddress is missing, so such a file is not accepted. A file last written at 10000
    // gives an index time of 9699.
    if (code == SQLITE_OK && SqlSucceeded(db_.SetCacheSize(kEmailStoreCachePages)) && Run(kSchema[5]) == 0) {
      open_ = 1;
      // The last write less the time a lost batch may have stayed open: the
      // stores re-index every file written since, so a batch rolled back
      // after a crash comes back.
      indexTime_ = fileTime - kLostBatchSeconds;
    } else {
      db_.Close();
    }
  }
  return open_;
}

void CEmailStoreDb::Close(bool lock) {
  CSingleLock guard(GetLock(), lock);
  if (open_ == 0) return;
  // Must come before the connection is closed, as SQLite rolls back a transaction still open at
  // that point.
  CommitBatch();
  db_.Close();
  open_ = 0;
}

int64_t CEmailStoreDb::MemoryUsage() { return SqliteMemoryUsed() + 2744; }

// Returns a statement the caller must finalize, or null on failure. Expects the caller to hold the
// lock.
sqlite3_stmt* CEmailStoreDb::PrepareBound(const BoundSql& sql) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  if (db_.handle == nullptr) return nullptr;
  if (sqlite3_prepare_v2(db_.handle, sql.text.c_str(), int(sql.text.size()), &statement, &tail) !=
      SQLITE_OK) {
    db_.Log(kLogError, "Prepare", sqlite3_errmsg(db_.handle), nullptr);
    return nullptr;
  }
  // One statement only.
  while (tail != nullptr && (*tail == ' ' || *tail == '\n' || *tail == ';')) ++tail;
  // Text with no statement in it leaves the pointer null, and text after the first statement is
  // refused, so one call can never run two.
  if (statement == nullptr || (tail != nullptr && *tail != '\0')) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  for (size_t i = 0; i < sql.params.size(); ++i) {
    const SqlParam& p = sql.params[i];
    if (p.isText) {
      // SQLite counts parameters from 1. SQLITE_TRANSIENT makes it copy the text, which is needed
      // because a cursor's statement outlives the BoundSql it was built from.
      sqlite3_bind_text(statement, int(i + 1), p.text.c_str(), int(p.text.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(statement, int(i + 1), p.number);
    }
  }
  return statement;
}

// Runs a statement to its end and throws away any rows. changes is set only on success and counts
// the rows changed by the statement itself, not those changed by its triggers.
int CEmailStoreDb::Run(const BoundSql& sql, int* changes) {
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return -1;
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  sqlite3_finalize(statement);
  if (code != SQLITE_DONE) {
    db_.Log(kLogError, "Execute", sqlite3_errmsg(db_.handle), nullptr);
    return -1;
  }
  if (changes != nullptr) *changes = sqlite3_changes(db_.handle);
  return 0;
}

int CEmailStoreDb::Run(const char* sql) {
  BoundSql bound;
  bound.text = sql;
  return Run(bound);
}

// batchRows_ is -1 when no transaction is open and otherwise counts the adds in it. A batch that
// is still young enough is simply joined. There is no timer: an old batch stays open until the
// next change, a query with kEmailCommitFirst, or Close.
int CEmailStoreDb::BeginBatch() {
  int64_t now = CachedTime();
  if (batchRows_ >= 0) {
    if (now - batchStart_ < kEmailBatchSeconds + 1) return 0;
    CommitBatch();
  }
  // With a rollback journal, an exclusive transaction keeps other connections from reading as well
  // as writing until it is committed.
  if (Run("BEGIN EXCLUSIVE TRANSACTION") != 0) return -1;
  batchRows_ = 0;
  batchStart_ = now;
  return 0;
}

void CEmailStoreDb::CommitBatch() {
  if (batchRows_ < 0) return;
  batchRows_ = -1;
  // A failed COMMIT can leave the transaction open. It is then rolled back, since the next BEGIN
  // would fail inside it; the changes of that batch are lost.
  if (Run("COMMIT") != 0 && db_.handle != nullptr && !sqlite3_get_autocommit(db_.handle)) Run("ROLLBACK");
}

// Finds a store by name or creates it. uid is written only on success.
int CEmailStoreDb::GetStoreUid(const char* store, int64_t* uid) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text = "SELECT * FROM tabStore WHERE szName=?";
  sql.Text(store);
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return kIndexUnavailable;
  int code = sqlite3_step(statement);
  if (code == SQLITE_ROW) *uid = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  if (code == SQLITE_ROW) return 0;
  // Only a clean end of the search means the name is absent. Inserting after an error could add
  // the name a second time, as the table has no unique constraint.
  if (code != SQLITE_DONE) return kIndexUnavailable;
  // The bound name is used again, because this statement also has exactly one placeholder.
  sql.text = "INSERT INTO tabStore (szName,szStatus) VALUES(?,'created')";
  if (Run(sql) != 0) return kIndexUnavailable;
  *uid = db_.LastInsertRowId();
  return 0;
}

// Finds or creates an address row and counts one more reference to it, so call it once for each
// reference that is going to be stored. The caller must hold the lock and have the database open.
int CEmailStoreDb::GetAddressUid(const char* address, int64_t* uid) {
  // A missing address is stored as "_na_", after lowering, so the header still has an address row
  // to join with.
  std::string value = Lower(address != nullptr && *address != '\0' ? address : "_NA_");
  BoundSql sql;
  sql.text = "SELECT * FROM tabEmailAddress WHERE szAddress=?";
  sql.Text(value.c_str());
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return kIndexNoMessage;
  int code = sqlite3_step(statement);
  if (code == SQLITE_ROW) *uid = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  if (code == SQLITE_ROW) {
    sql.text = "UPDATE tabEmailAddress SET nRefs=nRefs+1 WHERE tabEmailAddress.szAddress=?";
    Run(sql);
    return 0;
  }
  sql.text = "INSERT INTO tabEmailAddress (szAddress,nRefs) VALUES(?,1)";
  if (Run(sql) != 0) return kIndexNoMessage;
  *uid = db_.LastInsertRowId();
  return 0;
}

// Writes the addresses, then the header, then the recipient links, because each step needs row ids
// from the one before. It does not look for an existing row with the same uid; InsertRow does
// that. A result of 0 means the header is in the open batch, not that it is already on disk.
int CEmailStoreDb::AddEmail(int64_t storeUid, CEmailMessage* email) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  if (email == nullptr || storeUid == 0) return kIndexNoMessage;
  if (BeginBatch() != 0) return kIndexUnavailable;
  ++batchRows_;
  int64_t sender = 0;
  int64_t from = 0;
  CEmailAddress* senderAddress = email->GetSenderAddress();
  if (GetAddressUid(senderAddress != nullptr ? senderAddress->GetAddress() : nullptr, &sender) != 0)
    sender = 0;
  if (GetAddressUid(email->GetFromAddress(), &from) != 0) from = 0;
  int64_t now = CachedTime();
  int64_t date = email->GetDate(false);
  // Without a usable message date the message's own time field takes its place.
  if (date < 1) date = email->time;
  const char* action = email->GetMeta("action");
  if (action == nullptr || *action == '\0') action = email->GetMeta("sievewall");

  BoundSql sql;
  std::string columns;
  std::string values;
  // 0 stands for none in the uid and date columns; a size of 0 is a size.
  auto addInt = [&](const char* column, int64_t value, bool keepZero = false) {
    // A column left out becomes NULL. For the address columns this means that the delete trigger
    // finds no row to count down.
    if (value == 0 && !keepZero) return;
    columns += std::string(columns.empty() ? "" : ",") + column;
    values += values.empty() ? "?" : ",?";
    sql.Int(value);
  };
  auto addText = [&](const char* column, const char* value) {
    columns += std::string(columns.empty() ? "" : ",") + column;
    values += values.empty() ? "?" : ",?";
    // The text is copied into the parameter list, so the temporary strings passed below need to
    // live only for the call.
    sql.Text(value);
  };
  addInt("uidStore", storeUid);
  addInt("nFlags", kEmailActive);
  addInt("lnDate", now);
  addInt("lnDateChanged", now);
  addText("szShortcode", FormatShortcode(email).c_str());
  addInt("nSize", email->GetSize(), true);
  addInt("lnDateEmail", date);
  addText("szUID", email->GetUid());
  addText("szCntry", email->GetMeta("ipcode"));
  addText("szIP", email->GetClientAddress());
  addText("szSubj", FlattenSubject(email->GetSubjectDecoded()).c_str());
  addText("szSubjNorm", email->GetMeta("subjnorm"));
  addInt("uidSndr", sender);
  addInt("uidFrom", from);
  addText("szFrm", FromDisplayName(email));
  addText("szAction", action);
  addText("szReason", email->GetMeta("reason"));
  addText("szData", email->GetMeta("reasondata"));
  addText("szError", email->GetMeta("error"));
  addText("szMatch", email->GetMeta("match"));
  addText("szRemoteUID", email->GetMeta("remoteuid"));
  addText("szVirus", email->GetMeta("virus"));
  sql.text = "INSERT INTO tabEmailHeaders (" + columns + ") VALUES(" + values + ")";
  int result = kIndexUnavailable;
  if (Run(sql) == 0) {
    // Read at once, because GetAddressUid in the loop below may insert an address and change the
    // last row id.
    int64_t row = db_.LastInsertRowId();
    for (int i = 0; i < email->GetRecipientCount(); ++i) {
      int64_t address = 0;
      if (GetAddressUid(email->GetRecipientAt(i), &address) != 0) address = 0;
      BoundSql rcpt;
      // Without an address the link row is still written, with uidAddr left NULL, since 0 would
      // point to a row that does not exist.
      rcpt.text = address != 0 ? "INSERT INTO tabRcptAddr (uidEmail,uidAddr) VALUES(?,?)"
                               : "INSERT INTO tabRcptAddr (uidEmail) VALUES(?)";
      rcpt.Int(row);
      if (address != 0) rcpt.Int(address);
      Run(rcpt);
    }
    result = 0;
  }
  // The commit comes with the add that takes the count past kEmailBatchAdds. It stands after the
  // recipients so that a message is not split between two transactions.
  if (batchRows_ > kEmailBatchAdds) CommitBatch();
  return result;
}

// Sees rows of the uncommitted batch too, because it reads through the same connection. False can
// also mean that the database could not be read, and storeUid is written only when a row is found.
bool CEmailStoreDb::HasUid(const char* uid, int64_t* storeUid) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return false;
  BoundSql sql;
  sql.text = "SELECT uidStore FROM tabEmailHeaders WHERE szUID=? LIMIT 1";
  sql.Text(uid);
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return false;
  bool found = sqlite3_step(statement) == SQLITE_ROW;
  if (found && storeUid != nullptr) *storeUid = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return found;
}

// Keeps one row per uid: a message already in this store is left alone, one in another store is
// moved with its flags and recipients intact, and only an unknown uid is added.
int CEmailStoreDb::InsertRow(int64_t storeUid, CEmailMessage* email) {
  CSingleLock guard(GetLock(), true);
  if (email == nullptr) return kIndexNoMessage;
  int64_t current = 0;
  if (HasUid(email->GetUid(), &current)) {
    return current == storeUid ? 0 : MoveEmail(email->GetUid(), storeUid);
  }
  return AddEmail(storeUid, email);
}

// Deletes unreferenced addresses only after more than kEmailCleanAfter removals, because the
// delete has to scan the table for want of an index on nRefs. Call it after the rows are gone,
// when the triggers have lowered the counts.
void CEmailStoreDb::CleanAddresses() {
  if (removed_ <= kEmailCleanAfter) return;
  removed_ = 0;
  Run("DELETE FROM tabEmailAddress WHERE nRefs=0");
}

// Does not start a batch: its deletes join an open one or else commit one by one.
int CEmailStoreDb::RemoveEmail(const char* uid) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  BoundSql where;
  where.text = "szUID=?";
  where.Text(uid);
  return DeleteHeaderRows(where);
}

int CEmailStoreDb::RemoveEmails(const std::vector<int64_t>& ids) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  if (ids.empty()) return 0;
  // Counts the ids asked for, whether or not their rows exist; the number only decides when
  // addresses are cleaned.
  removed_ += int(ids.size());
  std::string list;
  // Only numbers are written into the list, so 3 and 7 give "3,7" without any binding.
  for (int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  Run(("DELETE FROM tabRcptAddr WHERE uidEmail IN (" + list + ")").c_str());
  int code = Run(("DELETE FROM tabEmailHeaders WHERE uid IN (" + list + ")").c_str());
  CleanAddresses();
  return code == 0 ? 0 : kIndexUnavailable;
}

int CEmailStoreDb::RemoveStoreEmails(int64_t storeUid) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  // The batch makes the deletes below part of one transaction.
  if (BeginBatch() != 0) return kIndexUnavailable;
  BoundSql where;
  where.text = "uidStore=?";
  where.Int(storeUid);
  return DeleteHeaderRows(where);
}

// Takes a condition on tabEmailHeaders with its parameters bound. The same parameters serve both
// deletes, since each contains the condition once. The caller holds the lock and has opened the
// database.
int CEmailStoreDb::DeleteHeaderRows(const BoundSql& where) {
  BoundSql sql = where;
  sql.text =
      "DELETE FROM tabRcptAddr WHERE uidEmail IN (SELECT tabEmailHeaders.uid FROM tabEmailHeaders WHERE " +
      where.text + ")";
  // Must run before the headers go: the subselect finds recipient rows through their headers, and
  // afterwards it would match nothing, leaving links and address counts behind.
  Run(sql);
  sql.text = "DELETE FROM tabEmailHeaders WHERE " + where.text;
  int changes = 0;
  int code = Run(sql, &changes);
  removed_ += changes;
  CleanAddresses();
  return code == 0 ? 0 : kIndexUnavailable;
}

// Leaves removed_ alone, so addresses that lose their last reference here wait for a cleanup set
// off by another removal. An unknown id also returns 0.
int CEmailStoreDb::DeleteEmailRow(int64_t id) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text = "DELETE FROM tabRcptAddr WHERE uidEmail=?";
  sql.Int(id);
  Run(sql);
  sql.text = "DELETE FROM tabEmailHeaders WHERE uid=?";
  return Run(sql) == 0 ? 0 : kIndexUnavailable;
}

// Replaces the flags as a whole and renews lnDateChanged, which MarkStoreEmails uses for its order
// and cutoff. Unlike the add and remove calls it does not open the database but refuses when it is
// closed. An unknown uid still returns 0.
int CEmailStoreDb::SetEmailStatus(const char* uid, int flags) {
  CSingleLock guard(GetLock(), true);
  if (open_ == 0 || uid == nullptr || *uid == '\0') return kIndexUnavailable;
  if (BeginBatch() != 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text = "UPDATE tabEmailHeaders SET nFlags=?,lnDateChanged=? WHERE szUID=?";
  sql.Int(flags);
  sql.Int(CachedTime());
  sql.Text(uid);
  return Run(sql) == 0 ? 0 : kIndexUnavailable;
}

int CEmailStoreDb::SetEmailStatusList(const std::vector<std::string>& uids, int flags) {
  CSingleLock guard(GetLock(), true);
  // An empty list is reported as a failure here, whereas RemoveEmails accepts one.
  if (open_ == 0 || uids.empty()) return kIndexUnavailable;
  if (BeginBatch() != 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text = "UPDATE tabEmailHeaders SET nFlags=?,lnDateChanged=? WHERE szUID IN (";
  sql.Int(flags);
  sql.Int(CachedTime());
  for (size_t i = 0; i < uids.size(); ++i) {
    // One placeholder per uid, bound after the flags and the time to follow the order of the text.
    // SQLite limits the number of parameters, and a list beyond that limit fails in the prepare
    // step.
    sql.text += i > 0 ? ",?" : "?";
    sql.Text(uids[i].c_str());
  }
  sql.text += ")";
  return Run(sql) == 0 ? 0 : kIndexUnavailable;
}

int CEmailStoreDb::SetEmailFlagsById(int64_t id, int flags) {
  CSingleLock guard(GetLock(), true);
  if (open_ == 0 || id == 0) return kIndexUnavailable;
  if (BeginBatch() != 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text = "UPDATE tabEmailHeaders SET nFlags=?,lnDateChanged=? WHERE uid=?";
  sql.Int(flags);
  sql.Int(CachedTime());
  sql.Int(id);
  return Run(sql) == 0 ? 0 : kIndexUnavailable;
}

// Sets new flags on a store's rows, starting with those unchanged the longest. A positive flagTest
// picks rows sharing a bit with it, 0 picks rows with no flags, and a negative value takes any.
int CEmailStoreDb::MarkStoreEmails(int64_t storeUid, bool all, int limit, int64_t cutOff, int flagTest,
                                   int newFlags) {
  CSingleLock guard(GetLock(), true);
  if (open_ == 0) return kIndexUnavailable;
  // Without all, a limit or a cutoff is required, so that a call with neither cannot change the
  // whole store. With all set, both still apply if given.
  if (!all && limit <= 0 && cutOff <= 0) return kIndexUnavailable;
  if (BeginBatch() != 0) return kIndexUnavailable;
  BoundSql sql;
  // The limit and order sit in a subselect because SQLite accepts them directly on UPDATE only
  // when built with a special option.
  sql.text =
      "UPDATE tabEmailHeaders SET nFlags=?,lnDateChanged=? WHERE uid IN (SELECT uid FROM tabEmailHeaders "
      "WHERE uidStore=?";
  sql.Int(newFlags);
  sql.Int(CachedTime());
  sql.Int(storeUid);
  if (flagTest > 0) {
    sql.text += " AND nFlags&?";
    sql.Int(flagTest);
  } else if (flagTest == 0) {
    sql.text += " AND nFlags=0";
  }
  if (cutOff > 0) {
    sql.text += " AND lnDateChanged<?";
    sql.Int(cutOff);
  }
  sql.text += " ORDER BY lnDateChanged";
  if (limit > 0) sql.text += " LIMIT " + std::to_string(limit);
  sql.text += ")";
  return Run(sql) == 0 ? 0 : kIndexUnavailable;
}

// Sets nFlags to 1 on the active rows that match the filter and leaves lnDateChanged as it was. A
// storeUid of 0 reaches into every store, as in the queries.
int CEmailStoreDb::MarkMatchingDeleted(int64_t storeUid, const char* search, int fieldMask, int64_t cutOff,
                                       const std::vector<std::string>* addresses, int64_t secondStore) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  // A second store has no sound meaning in this statement: refused.
  if (secondStore != 0) return kIndexUnavailable;
  if (BeginBatch() != 0) return kIndexUnavailable;
  BoundSql sql;
  // Ends in a space because BuildQueryFilter continues with FROM.
  sql.text = "UPDATE tabEmailHeaders SET nFlags=1 WHERE uid IN (SELECT tabEmailHeaders.uid ";
  EmailQuery q;
  q.storeUid = storeUid;
  q.flagTest = kEmailActive;
  q.addresses = addresses;
  q.search = search;
  q.fieldMask = fieldMask;
  q.dateCutOff = cutOff;
  q.join = true;
  BuildQueryFilter(sql, q);
  sql.text += ")";
  return Run(sql) == 0 ? 0 : kIndexUnavailable;
}

// Changes only the store reference; dates, flags and recipient links stay. A uid that is not
// indexed also returns 0.
int CEmailStoreDb::MoveEmail(const char* uid, int64_t storeUid) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  if (BeginBatch() != 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text = "UPDATE tabEmailHeaders SET uidStore=? WHERE szUID=?";
  sql.Int(storeUid);
  sql.Text(uid);
  return Run(sql) == 0 ? 0 : kIndexUnavailable;
}

// Returns 0 even when nothing is found; an empty out is what tells the caller so.
int CEmailStoreDb::FindStoreName(const char* uid, CStrBuf& out) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text =
      "SELECT tabStore.szName FROM tabStore,tabEmailHeaders WHERE tabStore.uid=tabEmailHeaders.uidStore AND "
      "tabEmailHeaders.szUID=?";
  sql.Text(uid);
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return kIndexUnavailable;
  out.Assign(0, "");
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    out.Assign(int(std::strlen(OrEmpty(name))), OrEmpty(name));
  }
  sqlite3_finalize(statement);
  return 0;
}

int CEmailStoreDb::FindUidByShortcode(const char* shortcode, CStrBuf& out) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  BoundSql sql;
  // Several messages can share a shortcode. The first row SQLite returns is used, and no order is
  // set.
  sql.text = "SELECT tabEmailHeaders.szUID FROM tabEmailHeaders WHERE szShortcode=?";
  sql.Text(shortcode);
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return kIndexUnavailable;
  out.Assign(0, "");
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const char* uid = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    out.Assign(int(std::strlen(OrEmpty(uid))), OrEmpty(uid));
  }
  sqlite3_finalize(statement);
  return 0;
}

// Steps once to learn whether there is a row. With none it returns 0 and leaves the cursor null,
// so callers must test the pointer as well as the code.
int CEmailStoreDb::MakeCursor(const BoundSql& sql, std::unique_ptr<CEmailStoreCursor>* cursor) {
  cursor->reset();
  // A second hold on the lock, on top of the caller's. It moves into the cursor and so lasts after
  // the calling method has returned.
  auto lock = std::make_unique<CSingleLock>(GetLock(), true);
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return kIndexQueryFailed;
  int code = sqlite3_step(statement);
  if (code == SQLITE_ROW) {
    // The cursor stands on its first row; Next steps on from there.
    sqlite3_reset(statement);
    *cursor = std::make_unique<CEmailStoreCursor>(std::move(lock), statement);
    return 0;
  }
  sqlite3_finalize(statement);
  return code == SQLITE_DONE ? 0 : kIndexQueryFailed;
}

// A null uid or shortcode is not tested; when both are given, both must match.
int CEmailStoreDb::FindEmail(int64_t storeUid, std::unique_ptr<CEmailStoreCursor>* cursor, const char* uid,
                             const char* shortcode) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text = kHeaderSelect;
  EmailQuery q;
  q.storeUid = storeUid;
  q.uid = uid;
  q.shortcode = shortcode;
  q.join = true;
  BuildQueryFilter(sql, q);
  return MakeCursor(sql, cursor);
}

int CEmailStoreDb::FindEmailsByUid(int64_t storeUid, const std::vector<std::string>& uids,
                                   std::unique_ptr<CEmailStoreCursor>* cursor) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  BoundSql sql;
  // Selects just four columns, so a cursor from here returns null for all other header fields.
  sql.text =
      "SELECT tabEmailHeaders.szUID,senderAddr.szAddress as szSender,fromAddr.szAddress as szFrom,"
      "group_concat(rcptAddr.szAddress) as szRcpt ";
  EmailQuery q;
  q.storeUid = storeUid;
  q.uids = &uids;
  q.join = true;
  BuildQueryFilter(sql, q);
  return MakeCursor(sql, cursor);
}

int CEmailStoreDb::QueryEmails(int64_t storeUid, int flags, std::unique_ptr<CEmailStoreCursor>* cursor,
                               const std::vector<std::string>* addresses, int offset, int count,
                               const char* search, int fieldMask, const char* ordering) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  // The query would see the batch's rows anyway, being on the same connection. Committing puts
  // them on disk and gives up the exclusive lock.
  if ((flags & kEmailCommitFirst) != 0) CommitBatch();
  BoundSql sql;
  sql.text = kHeaderSelect;
  EmailQuery q;
  q.storeUid = storeUid;
  q.flagTest = flags;
  q.addresses = addresses;
  q.offset = offset;
  q.count = count;
  q.search = search;
  q.fieldMask = fieldMask;
  q.ordering = ordering;
  q.join = true;
  BuildQueryFilter(sql, q);
  return MakeCursor(sql, cursor);
}

int CEmailStoreDb::CountEmails(int64_t storeUid, int flags, const std::vector<std::string>* addresses,
                               int limit, int64_t* count) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  if ((flags & kEmailCommitFirst) != 0) CommitBatch();
  BoundSql sql;
  // The recipient filter needs the joined tables; without addresses the header table alone is
  // enough.
  bool join = addresses != nullptr && !addresses->empty();
  // With the join, each message is one group; count the groups.
  sql.text =
      join ? "SELECT COUNT(*) FROM (SELECT tabEmailHeaders.uid " : "SELECT COUNT(tabEmailHeaders.uid) ";
  EmailQuery q;
  q.storeUid = storeUid;
  q.flagTest = flags;
  q.addresses = addresses;
  q.count = limit;
  q.join = join;
  BuildQueryFilter(sql, q);
  if (join) sql.text += ")";
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return kIndexQueryFailed;
  int code = sqlite3_step(statement);
  *count = code == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
  sqlite3_finalize(statement);
  return code == SQLITE_ROW || code == SQLITE_DONE ? 0 : kIndexQueryFailed;
}

// rowId is the number of a header row written as text. uid and address are changed only when a row
// matches, and 0 is returned either way, so clear them before the call.
int CEmailStoreDb::FindRecipient(const char* rowId, const std::vector<std::string>* addresses, CStrBuf& uid,
                                 CStrBuf& address) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text =
      "SELECT tabEmailHeaders.szUID,tabEmailAddress.szAddress FROM "
      "tabEmailHeaders,tabEmailAddress,tabRcptAddr "
      "WHERE tabEmailHeaders.uid=? AND tabEmailHeaders.nFlags & 2 AND "
      "tabEmailAddress.uid=tabRcptAddr.uidAddr AND "
      "tabRcptAddr.uidEmail=tabEmailHeaders.uid";
  // Text that is not a number becomes 0, which matches nothing because AUTOINCREMENT ids start at
  // 1.
  sql.Int(std::strtoll(OrEmpty(rowId), nullptr, 10));
  AppendAddressFilter(sql, "tabEmailAddress", addresses);
  // Leaves one row per message, so when several recipients match, the address returned is one of
  // them, with no rule as to which.
  sql.text += " GROUP BY tabEmailHeaders.uid";
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return kIndexUnavailable;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    const char* u = OrEmpty(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    const char* a = OrEmpty(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    uid.Assign(int(std::strlen(u)), u);
    address.Assign(int(std::strlen(a)), a);
  }
  sqlite3_finalize(statement);
  return 0;
}

// The vector changes its meaning: row numbers go in, and the szUID values of the matching messages
// come out, not necessarily in the same order. If nothing matches, it ends up empty and an error
// code is returned.
int CEmailStoreDb::FilterByRecipients(std::vector<std::string>& ids,
                                      const std::vector<std::string>* addresses) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text =
      "SELECT tabEmailHeaders.szUID FROM tabEmailHeaders,tabEmailAddress,tabRcptAddr WHERE "
      "tabEmailHeaders.uid IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    sql.text += i > 0 ? ",?" : "?";
    sql.Int(std::strtoll(ids[i].c_str(), nullptr, 10));
  }
  sql.text +=
      ") AND tabEmailHeaders.nFlags & 2 AND tabEmailAddress.uid=tabRcptAddr.uidAddr AND "
      "tabRcptAddr.uidEmail=tabEmailHeaders.uid";
  AppendAddressFilter(sql, "tabEmailAddress", addresses);
  sql.text += " GROUP BY tabEmailHeaders.uid";
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return kIndexUnavailable;
  // Cleared only once the statement is ready, so a failed prepare leaves the caller's list as it
  // was.
  ids.clear();
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ids.emplace_back(OrEmpty(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
  }
  sqlite3_finalize(statement);
  return ids.empty() ? kIndexUnavailable : 0;
}

// Appends matching messages to out, as comma-separated lines when mode is 1 and as XML elements
// otherwise. first and limit pick a window of the result, with -1 meaning no bound, and are
// applied in the loop and not in the SQL, so that all matches can be counted.
int CEmailStoreDb::ListEmails(int64_t storeUid, int mode, int flags, CStrBuf& out, int* rows,
                              const std::vector<std::string>* addresses, int first, int limit,
                              const char* search, int fieldMask, const char* ordering) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  if ((flags & kEmailCommitFirst) != 0) CommitBatch();
  BoundSql sql;
  sql.text =
      "SELECT tabEmailHeaders.*,senderAddr.szAddress as szSender,fromAddr.szAddress as szFrom,"
      "group_concat(rcptAddr.szAddress) as szRcpt,tabStore.szName as szStore ";
  EmailQuery q;
  q.storeUid = storeUid;
  q.flagTest = flags;
  q.addresses = addresses;
  q.search = search;
  q.fieldMask = fieldMask;
  q.ordering = ordering;
  q.join = true;
  BuildQueryFilter(sql, q);
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return kIndexUnavailable;
  // Takes no lock because guard holds it; being declared later, the cursor is destroyed first and
  // finalizes the statement under that lock.
  CEmailStoreCursor cursor(nullptr, statement);
  auto column = [&](const char* name) { return OrEmpty(cursor.GetText(name)); };
  auto append = [&](const std::string& text) { out.AppendBytes(int(text.size()), text.c_str()); };
  auto attribute = [&](const char* name, const char* value) {
    append(std::string(name) + "=\"");
    out.AppendXmlEscaped(value);
    append("\" ");
  };
  auto element = [&](const char* name, const char* value) {
    append(std::string("<") + name + ">");
    out.AppendXmlEscaped(value);
    append(std::string("</") + name + ">");
  };
  if (mode == 1) {
    int n = sqlite3_column_count(statement);
    for (int i = 0; i < n; ++i) append(std::string(sqlite3_column_name(statement, i)) + ",");
    append("\n");
  }
  int counter = 0;
  while (cursor.Next() == 0) {
    int number = counter++;
    if (first != -1 && number < first) continue;
    // With first 20 and limit 10, rows 20 to 29 are written. Later rows are skipped with continue,
    // since leaving the loop would cut the count short.
    if (limit != -1 && number >= (first == -1 ? 0 : first) + limit) continue;
    if (mode == 1) {
      int n = sqlite3_column_count(statement);
      for (int i = 0; i < n; ++i) {
        CStr value(OrEmpty(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))));
        if (std::strchr(value.c_str(), ',') != nullptr) value.Quote();
        append(std::string(value.c_str()) + ",");
      }
      append("\n");
      continue;
    }
    append("<eml ");
    int64_t flagsValue = cursor.GetInt64("nFlags");
    // Compares the whole value, so a row with any other flag combination gets no del attribute.
    if (flagsValue == kEmailDeleted) attribute("del", "1");
    if (flagsValue == kEmailActive) attribute("del", "0");
    if (*column("szStore") != '\0') attribute("store", column("szStore"));
    attribute("uid", column("szUID"));
    const char* date = column("lnDateEmail");
    // AddEmail leaves the column NULL for a date of 0, which reads as empty here; the time of
    // indexing then stands in.
    attribute("date", *date == '\0' || std::strcmp(date, "-1") == 0 ? column("lnDate") : date);
    attribute("size", column("nSize"));
    attribute("rcpt", column("szRcpt"));
    out.length--;  // the start tag ends right after the last attribute
    out.data[out.length] = '\0';
    append(">");
    append("<from value=\"");
    out.AppendXmlEscaped(column("szFrom"));
    append("\">");
    out.AppendXmlEscaped(column("szFrm"));
    append("</from><sndr value=\"");
    out.AppendXmlEscaped(column("szSender"));
    append("\">");
    out.AppendXmlEscaped(column("szSender"));
    append("</sndr>");
    const char* subject = column("szSubj");
    // The normalized subject is used only for stores with "spam" in their name, when the caller
    // sets 0x200 and the row has one. That bit lies above the 0xff mask in BuildQueryFilter, so it
    // does not affect which rows are selected.
    if (std::strstr(column("szStore"), "spam") != nullptr && (flags & 0x200) != 0 &&
        *column("szSubjNorm") != '\0') {
      subject = column("szSubjNorm");
    }
    element("subj", subject);
    element("remoteuid", column("szRemoteUID"));
    element("error", column("szError"));
    element("action", column("szAction"));
    element("reason", column("szReason"));
    element("data", column("szData"));
    element("ipcode", column("szCntry"));
    element("match", column("szMatch"));
    element("ip", column("szIP"));
    append("</eml>");
  }
  // Adds the number of all matches, including those outside the window, to the caller's value, so
  // rows must be initialised and can sum up several calls.
  if (rows != nullptr) *rows += counter;
  return 0;
}

// Lists rows of a store that have no flags set, without changing them. Results are appended in
// pairs, so if both vectors start out equally long, ids[i] and uids[i] describe the same row; the
// ids are in the form RemoveEmails takes.
int CEmailStoreDb::ReadPurgeRows(int64_t storeUid, int limit, std::vector<int64_t>& ids,
                                 std::vector<std::string>& uids) {
  CSingleLock guard(GetLock(), true);
  if (Open(false) == 0) return kIndexUnavailable;
  BoundSql sql;
  sql.text = "SELECT uid,szUID FROM tabEmailHeaders WHERE uidStore=? AND nFlags=0 LIMIT ?";
  sql.Int(storeUid);
  sql.Int(limit);
  sqlite3_stmt* statement = PrepareBound(sql);
  if (statement == nullptr) return kIndexQueryFailed;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ids.push_back(sqlite3_column_int64(statement, 0));
    uids.emplace_back(OrEmpty(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))));
  }
  sqlite3_finalize(statement);
  return 0;
}

}  // namespace vireloft
