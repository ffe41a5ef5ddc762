/*
 * Builds SQL text piece by piece and runs it as a SQLite statement. A Begin or Build call clears
 * the object, further calls append to the text or to side buffers (columnList, valueList, trailer,
 * condition, groupBy, orderBy), and a closing call such as BuildInsert, EndUpdate or EndSelectFrom
 * joins them. List items carry a trailing comma for the closing step to remove, so such text is
 * valid SQL only after that step. Execute then prepares the text on the database, binds the kept
 * blobs and makes the first step; the Get methods read the current row and Step moves on.
 */
#include "shared/base/sql/sql_query.h"

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "shared/base/sql/sql_database.h"
#include "shared/base/sql/sql_schema.h"

namespace vireloft {

namespace {

bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

// Reads the leading decimal number, so "12abc" gives 12; null, empty or non-numeric text gives 0,
// and a value out of range stops at the int64_t limit.
int64_t ParseInt64(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  return std::strtoll(text, nullptr, 10);
}

}  // namespace

CSqlQuery::CSqlQuery(CSqlDatabase* owner) : database(owner) {}

CSqlQuery::CSqlQuery(const char* sql, CSqlDatabase* owner) : CStr(sql), database(owner) {}

// Close logs through the database pointer, so the database has to outlive a query that still has a
// statement. Blobs that were not bound are freed here as well.
CSqlQuery::~CSqlQuery() {
  Close();
  blobs.DeleteAll();
}

void CSqlQuery::Log(int type, const char* action, const char* object, const char* extra) {
  if (database != nullptr) database->Log(type, action, object, extra);
}

// sqlite3_errmsg reports on the latest call of the connection, so this has to run before
// sqlite3_finalize or another call replaces the message. Without a connection the message becomes
// empty.
void CSqlQuery::KeepSqliteError() {
  sqlite3* handle = database != nullptr ? database->Handle() : nullptr;
  lastError.Set(handle != nullptr ? sqlite3_errmsg(handle) : "");
}

// ---------------------------------------------------------------------------
// Execution

int CSqlQuery::Prepare(CSqlDatabase* owner) {
  // Returns before anything changes: the old statement and the waiting blobs stay.
  if (owner == nullptr || owner->Handle() == nullptr) return kSqlNoDatabase;
  database = owner;
  Close();
  sqlite3_stmt* prepared = nullptr;
  int code = sqlite3_prepare_v2(owner->Handle(), c_str(), length, &prepared, nullptr);
  statement = prepared;
  // Blob i stands in the text as $BLOBi, written when it was added, and its list position finds it
  // again here. SQLite numbers parameters from 1, so 0 means that the name is not in the text.
  for (int i = 0; i < blobs.count; ++i) {
    CStr name;
    name.Format("$BLOB%d", i);
    int index = statement != nullptr ? sqlite3_bind_parameter_index(statement, name.c_str()) : 0;
    if (index > 0) {
      CStr* blob = blobs.GetAt(i);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which is what allows DeleteAll below to free
      // the blobs while the statement lives on.
      int bound = sqlite3_bind_blob(statement, index, blob != nullptr ? blob->data : nullptr,
                                    blob != nullptr ? blob->length : 0, SQLITE_TRANSIENT);
      if (bound != SQLITE_OK) KeepSqliteError();
    } else if (code == SQLITE_OK) {
      lastError.Set("Blob bind parameter does not exist");
    }
  }
  // Blobs serve one prepare: preparing the same text again would leave its $BLOB parameters
  // unbound, which SQLite reads as NULL.
  blobs.DeleteAll();
  if (code != SQLITE_OK) {
    KeepSqliteError();
    sqlite3_finalize(statement);
    statement = nullptr;
    lastResult = code;
  }
  return code;
}

int CSqlQuery::Execute(CSqlDatabase* owner) {
  // A database set earlier wins over owner, and one taken here is kept for later calls.
  if (database == nullptr) database = owner;
  int code = SQLITE_OK;
  // With a statement still open nothing is prepared: the call steps that statement on, and a
  // changed text has no effect until Close or Reset.
  if (statement == nullptr) {
    code = Prepare(database);
    Log(kLogMessage, "Execute", c_str(), nullptr);
  }
  if (database == nullptr || code != SQLITE_OK) return lastResult = code;
  code = sqlite3_step(statement);
  rowCounter = 0;
  lastResult = code;
  // The first row is already current at this point, so callers read it before they call Step. The
  // done flag tells the methods that read whole columns whether there is a row to start from.
  if (code == SQLITE_ROW) {
    Log(kLogMessage, "Execute", "ROWS", nullptr);
    done = 0;
  } else if (code == SQLITE_DONE) {
    // The text only picks the word for the log; the result is the same for both.
    Log(kLogMessage, "Execute", std::strncmp(c_str(), "SELECT ", 7) == 0 ? "NOROWS" : "DONE", nullptr);
    done = 1;
  } else {
    // A failed step gives up the statement, so the next Execute prepares the text again.
    KeepSqliteError();
    sqlite3_finalize(statement);
    statement = nullptr;
    Log(kLogError, "Execute", lastError.c_str(), nullptr);
  }
  return code;
}

// Runs the prepared statement from its start with the bindings it has, since sqlite3_reset keeps
// them. The outcome is only in the returned code, which is SQLITE_OK when there is nothing to run.
int CSqlQuery::Rerun() {
  if (database == nullptr || statement == nullptr) return SQLITE_OK;
  int code = sqlite3_reset(statement);
  if (!SqlSucceeded(code)) return code;
  return sqlite3_step(statement);
}

int CSqlQuery::ColumnCount() { return statement != nullptr ? sqlite3_column_count(statement) : 0; }

const char* CSqlQuery::ColumnName(int index) {
  return statement != nullptr ? sqlite3_column_name(statement, index) : nullptr;
}

// Names are compared byte for byte, case included; of two result columns with the same name the
// first one is found.
int CSqlQuery::ColumnIndex(const char* name) {
  if (name == nullptr) return -1;
  int count = ColumnCount();
  for (int i = 0; i < count; ++i) {
    const char* columnName = ColumnName(i);
    if (columnName != nullptr && std::strcmp(columnName, name) == 0) return i;
  }
  return -1;
}

// After this no row is current; the next Step fetches the first row again.
int CSqlQuery::ResetRows() {
  Log(kLogMessage, "RowReset", nullptr, nullptr);
  int code = statement != nullptr ? sqlite3_reset(statement) : SQLITE_OK;
  rowCounter = 0;
  return code;
}

// rowCounter changes only when a row arrives; lastResult and done keep what Execute stored.
int CSqlQuery::Step(bool forward) {
  if (statement == nullptr) return SQLITE_MISUSE;
  int code = sqlite3_step(statement);
  if (code == SQLITE_ROW) rowCounter += forward ? 1 : -1;
  return code;
}

// Position -1 marks a column without a known place in the result, which is then looked up by name.
// The text belongs to SQLite and is good only until the next step, reset or close, so copy what
// has to last longer.
const char* CSqlQuery::GetText(const CSqlColumn* column) {
  if (column == nullptr) return nullptr;
  if (column->position == -1) return GetTextByName(column->c_str());
  return GetTextAt(column->position);
}

// Null stands for a SQL NULL as well as for a missing statement or an index out of range, so
// callers cannot tell these apart.
const char* CSqlQuery::GetTextAt(int index) {
  if (statement == nullptr || index < 0 || index >= ColumnCount()) return nullptr;
  return reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
}

const char* CSqlQuery::GetTextByName(const char* name) {
  if (!HasText(name)) return nullptr;
  int index = ColumnIndex(name);
  return index >= 0 ? GetTextAt(index) : nullptr;
}

// Looks the column up by name even when it has a position, unlike GetText.
const char* CSqlQuery::GetTextByRefName(const CSqlColumn* column) {
  return column != nullptr ? GetTextByName(column->c_str()) : nullptr;
}

// Parsed as 64 bits and then cut to int, so 4294967297 reads as 1; the Int64 getters keep such
// values whole.
int CSqlQuery::GetIntAt(int index) { return int(ParseInt64(GetTextAt(index))); }

int CSqlQuery::GetIntByName(const char* name) { return int(ParseInt64(GetTextByName(name))); }

int CSqlQuery::GetIntByRef(const CSqlColumn* column) { return int(ParseInt64(GetText(column))); }

int64_t CSqlQuery::GetInt64ByName(const char* name) { return ParseInt64(GetTextByName(name)); }

int64_t CSqlQuery::GetInt64(const CSqlColumn* column) { return ParseInt64(GetText(column)); }

int64_t CSqlQuery::GetInt64At(int index) { return ParseInt64(GetTextAt(index)); }

// Takes the integer from SQLite directly instead of parsing its text.
int64_t CSqlQuery::GetFirstInt64() { return statement != nullptr ? sqlite3_column_int64(statement, 0) : 0; }

int CSqlQuery::Changes() { return database != nullptr ? database->Changes() : 0; }

void CSqlQuery::AppendRow(CStr& out) {
  int count = ColumnCount();
  for (int i = 0; i < count; ++i) {
    out.Append(GetTextAt(i));
    out.AppendChar(',');
  }
}

// A null list makes a new one, which the caller then owns; a given list is filled from position 0,
// and entries past the column count are not touched.
CStrList* CSqlQuery::GetRowList(CStrList* list) {
  int count = ColumnCount();
  if (list == nullptr) list = new CStrList(count > 0 ? count : 1);
  for (int i = 0; i < count; ++i) list->SetAtCopy(i, GetTextAt(i));
  return list;
}

void CSqlQuery::Close() {
  if (statement == nullptr) return;
  Log(kLogMessage, "Close", nullptr, nullptr);
  sqlite3_finalize(statement);
  statement = nullptr;
}

// Reads from the current row to the end of the result, so no row is left to read afterwards.
// Without a column each row adds its columns in order: 3 rows of 2 columns give 6 entries when
// unique is false. The count returned includes entries the list held before.
int CSqlQuery::ReadColumnsIntoList(const CSqlColumn* column, CStrList& list, bool unique) {
  if (statement == nullptr) return list.count;
  auto add = [&](const char* text) {
    // A SQL NULL becomes an empty text, so that it still takes its place in the list.
    if (text == nullptr) text = "";
    if (unique)
      list.AddUnique(text, nullptr);
    else
      list.AddCopy(text);
  };
  int code = SQLITE_ROW;
  // The current row first, then each further one.
  if (done) return list.count;
  while (code == SQLITE_ROW) {
    if (column != nullptr) {
      add(GetText(column));
    } else {
      int count = ColumnCount();
      for (int i = 0; i < count; ++i) add(GetTextAt(i));
    }
    code = Step(true);
  }
  return list.count;
}

// The same walk as in ReadColumnsIntoList for one column; a SQL NULL is added as 0, and what out
// held before stays in front.
int CSqlQuery::ReadInt64Column(const CSqlColumn* column, std::vector<int64_t>& out) {
  if (statement == nullptr || done) return int(out.size());
  int code = SQLITE_ROW;
  while (code == SQLITE_ROW) {
    out.push_back(GetInt64(column));
    code = Step(true);
  }
  return int(out.size());
}

// ---------------------------------------------------------------------------
// Builder state

void CSqlQuery::Reset() {
  // The database pointer and lastError are left alone, so the query can be refilled and executed
  // on the same connection. Pointers got from the old row or from this object's own text must not
  // be used after this.
  Close();
  Empty();
  blobs.DeleteAll();
  tables.Clear();
  columnList.Empty();
  valueList.Empty();
  trailer.Empty();
  firstTable.Empty();
  condition.Reset();
  orderBy.Empty();
  groupBy.Empty();
  selectCount = 0;
  lastResult = 0;
  done = 0;
  rowCounter = 0;
  matchRanked_ = false;
}

// Collects the tables for the FROM part or, for INSERT, the target at index 0. AddUnique keeps a
// table named by several items from being listed again.
void CSqlQuery::ListTable(const char* table, const char* alias) {
  if (!HasText(table)) return;
  if (HasText(alias)) {
    CStr entry(table);
    entry.Append(" AS ");
    entry.Append(alias);
    tables.AddUnique(entry.c_str(), nullptr);
  } else {
    tables.AddUnique(table, nullptr);
  }
}

void CSqlQuery::AppendAlias(const char* alias) {
  if (HasText(alias)) {
    Append(" AS ");
    Append(alias);
  }
}

// The comma is written after an item, not before it, so that the closing step has one character to
// drop however many items there are.
void CSqlQuery::EndItem() {
  AppendChar(',');
  ++selectCount;
}

// Takes the CStr out of the caller's pointer and sets that pointer to null, so the query owns it
// from here on. A missing blob is stored as an empty CStr, which keeps list positions and $BLOB
// numbers equal.
int CSqlQuery::AddBlobParameter(CStr** blob) {
  CStr* taken = nullptr;
  if (blob != nullptr) {
    taken = *blob;
    *blob = nullptr;
  }
  if (taken == nullptr) taken = new CStr();
  return blobs.InsertAt(-1, taken);
}

// ---------------------------------------------------------------------------
// Schema

void CSqlQuery::AppendColumnDefinition(const CSqlColumn& column, bool withConstraint) {
  // Writes for example "owner INTEGER NOT NULL," and puts a foreign key aside in trailer, because
  // SQLite wants table constraints after the last column.
  Append(column.c_str());
  AppendChar(' ');
  Append(column.type.c_str());
  if (column.constraint.length > 0) {
    AppendChar(' ');
    // INDEX is not a column constraint in SQLite, so a text starting with it must stay out of the
    // definition.
    if (withConstraint && std::strncmp(column.constraint.c_str(), "INDEX", 5) != 0) {
      Append(column.constraint.c_str());
    }
  }
  AppendChar(',');
  if (column.refColumn && column.refTable) {
    trailer.Append("FOREIGN KEY(");
    trailer.Append(column.c_str());
    trailer.Append(") REFERENCES ");
    trailer.Append(column.refTable->c_str());
    trailer.AppendChar('(');
    trailer.Append(column.refColumn->c_str());
    trailer.Append("),");
  }
}

// Leaves the parenthesis open; CloseColumnList adds the foreign keys and ends the statement.
void CSqlQuery::BuildCreateTable(const CSqlTable& table) {
  Reset();
  Append("CREATE TABLE IF NOT EXISTS ");
  Append(table.name.c_str());
  Append(" (");
  // SQLite allows one PRIMARY KEY clause per table. With key columns a and b neither definition
  // gets its constraint text, and a single "PRIMARY KEY(a, b)," follows the columns; with one key
  // column the clause stays in that column's definition.
  int keyCount = 0;
  for (int i = 0; i < table.columns.count; ++i) {
    const CSqlColumn* column = table.columns.GetAt(i);
    if (column != nullptr && column->HasConstraint("PRIMARY KEY")) ++keyCount;
  }
  CStr keys;
  for (int i = 0; i < table.columns.count; ++i) {
    const CSqlColumn* column = table.columns.GetAt(i);
    if (column == nullptr) continue;
    bool compositeKey = keyCount >= 2 && column->HasConstraint("PRIMARY KEY");
    AppendColumnDefinition(*column, !compositeKey);
    if (compositeKey) {
      if (keys.length > 0) keys.Append(", ");
      keys.Append(column->c_str());
    }
  }
  if (keyCount >= 2) {
    Append("PRIMARY KEY(");
    AppendStr(keys);
    Append("),");
  }
}

// fts3 ignores types and constraints in its column list, so the definitions of plain tables can be
// used as they are.
void CSqlQuery::BuildCreateFullTextTable(const CSqlTable& table) {
  Reset();
  // IF NOT EXISTS keeps a repeated set-up from failing, as for plain tables.
  Append("CREATE VIRTUAL TABLE IF NOT EXISTS ");
  Append(table.name.c_str());
  Append(" USING fts3(");
  for (int i = 0; i < table.columns.count; ++i) {
    const CSqlColumn* column = table.columns.GetAt(i);
    if (column != nullptr) AppendColumnDefinition(*column, true);
  }
}

// The foreign keys go in before the comma is dropped, as trailer ends in a comma too.
void CSqlQuery::CloseColumnList() {
  AppendStr(trailer);
  DropLastChar(*this);
  Append(");");
}

void CSqlQuery::AppendColumnPieces(const char* name, const char* columnType, const char* columnConstraint) {
  Append(name);
  AppendChar(' ');
  Append(columnType);
  if (columnConstraint != nullptr) {
    AppendChar(' ');
    Append(columnConstraint);
  }
  AppendChar(',');
}

// The foreign key points to the column uid of table and waits in trailer until CloseColumnList.
void CSqlQuery::AppendUidReferenceColumn(const char* name, const char* columnType,
                                         const char* columnConstraint, const char* table) {
  Append(name);
  AppendChar(' ');
  Append(columnType);
  AppendChar(' ');
  Append(columnConstraint);
  AppendChar(',');
  trailer.Append("FOREIGN KEY(");
  trailer.Append(name);
  trailer.Append(") REFERENCES ");
  trailer.Append(table);
  trailer.Append("(uid),");
}

// The index name joins "ind", table and column: table mail and column date give "indmaildate". The
// text ends in a comma, which CloseIndexColumns drops; further quoted columns, each with its
// comma, may be appended before that.
void CSqlQuery::BuildCreateIndex(const char* table, const char* column) {
  Reset();
  Append("CREATE INDEX IF NOT EXISTS \"main\".\"ind");
  Append(table);
  Append(column);
  Append("\" ON \"");
  Append(table);
  Append("\" (\"");
  Append(column);
  Append("\",");
}

void CSqlQuery::CloseIndexColumns() {
  DropLastChar(*this);
  Append(" ASC);");
}

void CSqlQuery::BuildCreateTrigger(const char* table, const CSqlTrigger& trigger) {
  Reset();
  // kPrefixes and kEvents are indexed by the same event number and kTimings by the timing, so
  // their orders have to match the constants of CSqlTrigger.
  static const char* const kPrefixes[] = {"trgdel", "trgupd", "trgins"};
  static const char* const kTimings[] = {" BEFORE ", " AFTER ", " INSTEAD OF "};
  static const char* const kEvents[] = {"DELETE", "UPDATE", "INSERT"};
  // A number out of range falls back to UPDATE, and below to AFTER, instead of reading past the
  // arrays.
  int event = trigger.event >= 0 && trigger.event <= 2 ? trigger.event : CSqlTrigger::kUpdate;
  int timing = trigger.timing >= 0 && trigger.timing <= 2 ? trigger.timing : CSqlTrigger::kAfter;
  Append("CREATE TRIGGER IF NOT EXISTS ");
  Append(kPrefixes[event]);
  Append(table);
  // The column is part of the name, since IF NOT EXISTS would silently skip a second trigger of
  // the same name on another column.
  if (trigger.column) Append(trigger.column->c_str());
  Append(kTimings[timing]);
  Append(kEvents[event]);
  if (event == CSqlTrigger::kUpdate && trigger.column) {
    Append(" OF ");
    Append(trigger.column->c_str());
  }
  Append(" ON ");
  Append(table);
  Append(" FOR EACH ROW");
  if (trigger.whenCondition.length > 0) {
    Append(" WHEN ");
    AppendStr(trigger.whenCondition);
  }
  Append(" BEGIN ");
}

void CSqlQuery::AppendStatement(const CStr& statement) { AppendStatementText(statement.c_str()); }

// Adds the semicolon only when the text lacks one, so statements may come with or without it.
void CSqlQuery::AppendStatementText(const char* statementText) {
  Append(statementText);
  if (length == 0 || data[length - 1] != ';') AppendChar(';');
}

// SQLite wants the last statement of the body closed by a semicolon before END.
void CSqlQuery::EndTriggerBody() {
  if (length == 0 || data[length - 1] != ';') AppendChar(';');
  Append(" END");
}

void CSqlQuery::BuildAlterAddColumn(const char* table, const char* name, const char* columnType) {
  Reset();
  Append("ALTER TABLE ");
  Append(table);
  Append(" ADD COLUMN ");
  Append(name);
  AppendChar(' ');
  Append(columnType);
  AppendChar(';');
}

// The select items follow through the Add methods. BeginSelect must not be called for them, since
// its Reset would wipe this start.
void CSqlQuery::BuildCreateView(const char* name) {
  Reset();
  Append("CREATE VIEW IF NOT EXISTS \"");
  Append(name);
  Append("\" AS SELECT ");
}

void CSqlQuery::BuildDropView(const char* name) {
  Reset();
  Append("DROP VIEW IF EXISTS \"");
  Append(name);
  AppendChar('"');
}

void CSqlQuery::BeginTempTable(const char* name) {
  Reset();
  Append("CREATE TEMP TABLE ");
  Append(name);
}

void CSqlQuery::AppendAsName(const char* name) {
  Append(" AS ");
  Append(name);
}

// ---------------------------------------------------------------------------
// INSERT

void CSqlQuery::BeginInsert(const char* table) {
  // Only the table is noted here; BuildInsert writes the text once the Add calls have filled
  // columnList and valueList.
  Reset();
  ListTable(table, nullptr);
}

// Like the other Add methods for INSERT, writes one entry to both lists; the equal order is what
// pairs columns with values.
void CSqlQuery::AddText(const char* column, const char* value) {
  columnList.Append(column);
  columnList.AppendChar(',');
  valueList.AppendChar('\'');
  AppendSqlQuoted(valueList, value);
  valueList.Append("',");
}

void CSqlQuery::AddInt(const char* column, int64_t value) {
  columnList.Append(column);
  columnList.AppendChar(',');
  valueList.AppendFormat("%" PRId64 ",", value);
}

// A zero leaves the column out of the INSERT, so that it gets its default.
void CSqlQuery::AddInt64IfSet(const char* column, int64_t value) {
  if (value != 0) AddInt(column, value);
}

// The digest is computed by the SQL function MD5 when the statement runs, so RegisterMd5Function
// must have been called on the connection. An empty value leaves the column out.
void CSqlQuery::AddMd5Value(const char* column, const char* value) {
  if (!HasText(value)) return;
  columnList.Append(column);
  columnList.AppendChar(',');
  valueList.Append("MD5('");
  AppendSqlQuoted(valueList, value);
  valueList.Append("'),");
}

void CSqlQuery::AddBlob(const char* column, CStr** blob) {
  int index = AddBlobParameter(blob);
  columnList.Append(column);
  columnList.AppendChar(',');
  valueList.AppendFormat("$BLOB%d,", index);
}

// The expression goes in as SQL without quoting, so it must not be plain data; the parentheses
// keep it one value.
void CSqlQuery::AddExpressionValue(const char* column, const char* expression) {
  columnList.Append(column);
  columnList.AppendChar(',');
  valueList.AppendChar('(');
  valueList.Append(expression);
  valueList.Append("),");
}

// The value is looked up when the INSERT runs; SQLite stores NULL when no row has the key, and
// takes the first row found when several do.
void CSqlQuery::AddSubSelectValue(const char* column, const char* valueColumn, const char* table,
                                  const char* keyColumn, const char* key) {
  columnList.Append(column);
  columnList.AppendChar(',');
  valueList.Append("(SELECT ");
  valueList.Append(valueColumn);
  valueList.Append(" FROM ");
  valueList.Append(table);
  valueList.Append(" WHERE ");
  valueList.Append(keyColumn);
  valueList.Append("='");
  AppendSqlQuoted(valueList, key);
  valueList.Append("'),");
}

void CSqlQuery::BuildInsert() {
  // Without columns no INSERT is written, and the text stays as BeginInsert left it.
  if (columnList.length == 0 || valueList.length == 0) return;
  Empty();
  Append("INSERT INTO ");
  Append(tables.GetAt(0));
  Append(" (");
  // The length less one leaves out the last comma: "a,b," goes in as "a,b".
  AppendBytes(columnList.length - 1, columnList.data);
  Append(") VALUES(");
  AppendBytes(valueList.length - 1, valueList.data);
  Append(");\n");
}

// ---------------------------------------------------------------------------
// UPDATE

void CSqlQuery::BeginUpdate(const char* table) {
  Reset();
  ListTable(table, nullptr);
  Append("UPDATE ");
  Append(table);
  Append(" SET ");
}

void CSqlQuery::AppendSetText(const char* column, const char* value) {
  Append(column);
  Append("='");
  AppendSqlQuoted(*this, value);
  Append("',");
}

void CSqlQuery::AppendSetInt(const char* column, int value) { AppendSetInt64(column, value); }

void CSqlQuery::AppendSetInt64(const char* column, int64_t value) {
  Append(column);
  AppendFormat("=%" PRId64 ",", value);
}

void CSqlQuery::AppendSetBlob(const char* column, CStr** blob) {
  int index = AddBlobParameter(blob);
  Append(column);
  AppendFormat("=$BLOB%d,", index);
}

// Replaces only the bits in mask and leaves the arithmetic to SQLite: with 12 stored, value 3 and
// mask 6, (12&~6)|(3&6) is 8|2, so 10 is stored.
void CSqlQuery::AppendSetMasked(const char* column, int64_t value, int64_t mask) {
  Append(column);
  Append("=((");
  Append(column);
  AppendFormat("&(~%" PRId64 "))|(%" PRId64 "&%" PRId64 ")),", mask, value, mask);
}

// The same result as AppendSetMasked with the constants worked out here: value 3 and mask 6 give
// "=(c&-7)|2," after the name for a column c. Mask -1 covers all bits, so the old value is not
// needed.
void CSqlQuery::AppendSetBits(const char* column, int64_t value, int64_t mask) {
  Append(column);
  if (mask == -1) {
    AppendFormat("=%" PRId64 ",", value);
    return;
  }
  Append("=(");
  Append(column);
  AppendFormat("&%" PRId64 ")|%" PRId64 ",", ~mask, value & mask);
}

// Column hits with '+' and 1 gives "hits=hits+1,". SQLite works from the stored value, so no read
// is needed first; a stored NULL stays NULL.
void CSqlQuery::AppendSelfUpdate(const char* column, char op, int64_t operand) {
  Append(column);
  AppendChar('=');
  Append(column);
  AppendFormat("%c%" PRId64 ",", op, operand);
}

void CSqlQuery::AppendOrBits(const char* column, int64_t bits) { AppendSelfUpdate(column, '|', bits); }

// The complement is taken here: bits 4 give "&-5", which clears that bit and keeps the others.
void CSqlQuery::AppendClearBits(const char* column, int64_t bits) { AppendSelfUpdate(column, '&', ~bits); }

void CSqlQuery::AppendIncrement(const char* column, int64_t step) { AppendSelfUpdate(column, '+', step); }

void CSqlQuery::AppendDecrement(const char* column, int64_t step) { AppendSelfUpdate(column, '-', step); }

// Drops the comma of the last assignment. WHERE is written in every case, so condition needs at
// least one term before this call, or SQLite rejects the statement.
void CSqlQuery::EndUpdate() {
  DropLastChar(*this);
  Append(" WHERE ");
  AppendStr(condition);
  AppendChar('\n');
}

// ---------------------------------------------------------------------------
// DELETE

void CSqlQuery::BeginDelete(const char* table) {
  Reset();
  Append("DELETE ");
  ListTable(table, nullptr);
}

// The character dropped is the blank after DELETE, as " FROM " brings its own. As in EndUpdate,
// condition must not be empty.
void CSqlQuery::EndDelete() {
  DropLastChar(*this);
  Append(" FROM ");
  tables.Join(*this, ",", false, false);
  Append(" WHERE ");
  AppendStr(condition);
}

// ---------------------------------------------------------------------------
// SELECT

void CSqlQuery::BeginSelect(bool distinct) {
  Reset();
  Append(distinct ? "SELECT DISTINCT " : "SELECT ");
}

// Listing the table here is what brings it into the FROM part, so an item needs no separate call
// for its table.
void CSqlQuery::AddColumnItem(const char* table, const char* column, const char* alias) {
  Append(table);
  AppendChar('.');
  Append(column);
  AppendAlias(alias);
  EndItem();
  ListTable(table, nullptr);
}

void CSqlQuery::AddSelectColumn(const char* table, const char* column, const char* alias,
                                const char* conditionName, const char* conditionValue) {
  AddColumnItem(table, column, alias);
  if (HasText(conditionName)) condition.AddPrefixed(conditionName, "=", conditionValue, false);
}

// Without a table the star covers the tables that other calls list.
void CSqlQuery::AddSelectAll(const char* table) {
  if (HasText(table)) {
    Append(table);
    Append(".*");
    ListTable(table, nullptr);
  } else {
    AppendChar('*');
  }
  EndItem();
}

void CSqlQuery::AddGroupConcat(const char* table, const char* column, const char* alias) {
  Append("group_concat(");
  Append(table);
  AppendChar('.');
  Append(column);
  AppendChar(')');
  AppendAlias(alias);
  EndItem();
  ListTable(table, nullptr);
}

void CSqlQuery::AddAggregate(const char* function, const char* table, const char* column, const char* alias) {
  Append(function);
  AppendChar('(');
  AppendQualifiedName(*this, table, column);
  AppendChar(')');
  AppendAlias(alias);
  EndItem();
  ListTable(table, nullptr);
}

void CSqlQuery::AddCount(const char* table, const char* column, const char* alias) {
  AddAggregate("count", table, column, alias);
}

void CSqlQuery::AddSum(const char* table, const char* column, const char* alias) {
  AddAggregate("sum", table, column, alias);
}

// The operator is copied as it stands, so "*" gives for example sum(a.x*b.y); both tables are
// listed for the FROM part.
void CSqlQuery::AddSumExpression(const char* table, const char* column, const char* op,
                                 const char* otherTable, const char* otherColumn, const char* alias) {
  Append("sum(");
  AppendQualifiedName(*this, table, column);
  Append(op);
  AppendQualifiedName(*this, otherTable, otherColumn);
  AppendChar(')');
  AppendAlias(alias);
  EndItem();
  ListTable(table, nullptr);
  ListTable(otherTable, nullptr);
}

void CSqlQuery::AddConcat(const char* table, const char* column, const char* column2, const char* alias) {
  Append(table);
  AppendChar('.');
  Append(column);
  Append("||");
  Append(table);
  AppendChar('.');
  Append(column2);
  AppendAlias(alias);
  EndItem();
  ListTable(table, nullptr);
}

// The inner text stands in parentheses, so it must not end in a semicolon. Its tables are its own
// and are not listed here.
void CSqlQuery::AddSubSelect(const char* subSelect, const char* alias) {
  AppendChar('(');
  Append(subSelect);
  AppendChar(')');
  AppendAlias(alias);
  EndItem();
}

void CSqlQuery::AddJoinColumn(const char* table, const char* column, const char* joinColumn,
                              const char* otherColumn, const char* alias) {
  // The first table named is the one later joins refer to: after a call for table a, a call with
  // table b, joinColumn aid and otherColumn id adds "b.aid=a.id". Names that already hold a dot
  // are taken unchanged.
  if (firstTable.length == 0 && HasText(table)) firstTable.Set(table);
  AddColumnItem(table, column, alias);
  if (HasText(joinColumn)) {
    CStr join;
    if (std::strchr(joinColumn, '.') == nullptr) {
      join.Append(table);
      join.AppendChar('.');
    }
    join.Append(joinColumn);
    join.AppendChar('=');
    if (otherColumn != nullptr && std::strchr(otherColumn, '.') == nullptr) {
      join.AppendStr(firstTable);
      join.AppendChar('.');
    }
    join.Append(otherColumn);
    condition.AddText(join.c_str());
  }
}

// Only table is put into the list; otherTable has to come in through another call.
void CSqlQuery::AddJoin(const char* table, const char* column, const char* otherTable,
                        const char* otherColumn, bool equal) {
  condition.AddColumnsEqual(table, column, equal, otherTable, otherColumn);
  ListTable(table, nullptr);
}

// These calls have to come before AddHaving, because a later column would land behind the HAVING
// text.
void CSqlQuery::AddGroupBy(const char* column, const char* table) {
  // The HAVING part follows the GROUP BY columns in the same text.
  groupBy.Append(groupBy.length == 0 ? " GROUP BY " : ",");
  AppendQualifiedName(groupBy, table, column);
}

// The keyword is written on each call, so a query takes one call at most.
void CSqlQuery::AddHaving(const char* left, const char* op, const char* value, bool noCase) {
  groupBy.Append(" HAVING ");
  groupBy.Append(left);
  groupBy.Append(op);
  groupBy.AppendChar('\'');
  AppendSqlQuoted(groupBy, value);
  groupBy.AppendChar('\'');
  if (noCase) groupBy.Append(" COLLATE NOCASE");
}

// The first term brings the keyword and later ones a comma, so the order of calls is the sort
// order.
void CSqlQuery::AddOrderBy(const char* column, const char* table, bool ascending, bool caseSensitive) {
  orderBy.Append(orderBy.length == 0 ? " ORDER BY " : ",");
  AppendOrderTerm(orderBy, table, column, ascending, caseSensitive);
}

void CSqlQuery::AddOrderByText(const char* text, bool ascending, bool caseSensitive) {
  orderBy.Append(orderBy.length == 0 ? " ORDER BY " : ", ");
  AppendOrderTerm(orderBy, nullptr, text, ascending, caseSensitive);
}

// SQL fixes the order of clauses: WHERE, GROUP BY with HAVING, then ORDER BY. As these wait in
// buffers of their own, conditions and sort terms may be added in mixed order before this call.
void CSqlQuery::EndSelectFrom() {
  AppendFromWhere(*this, tables, condition);
  AppendStr(groupBy);
  AppendStr(orderBy);
}

// FROM is already written here, so EndSelect closes this text, not EndSelectFrom.
void CSqlQuery::BuildSelectCount(const char* table, const char* column, const char* alias) {
  Reset();
  Append("SELECT ");
  AppendCountOf(*this, table, column);
  AppendAlias(alias);
  Append(" FROM ");
  Append(table);
  ListTable(table, nullptr);
}

void CSqlQuery::EndSelect() {
  if (!condition.IsEmpty()) {
    Append(" WHERE ");
    AppendStr(condition);
  }
  AppendChar(';');
}

void CSqlQuery::BuildSelectMaxRowid(const char* table) {
  Reset();
  Append("SELECT max(rowid) FROM ");
  Append(table);
  AppendChar(';');
}

// The Reset comes before the arguments are read, so they must not point into this query's own text
// or its current row.
void CSqlQuery::BuildSelectWhereEquals(const char* table, const char* column, const char* value) {
  Reset();
  Append("SELECT * FROM ");
  Append(table);
  Append(" WHERE ");
  Append(column);
  Append("='");
  AppendSqlQuoted(*this, value);
  Append("';");
}

// ---------------------------------------------------------------------------
// Full-text search

void CSqlQuery::BeginMatch(const char* table, const char* rankArgument) {
  Reset();
  Append("SELECT rowid");
  // rank is not built into SQLite, so a ranked search needs a function of that name registered on
  // the connection.
  if (rankArgument != nullptr) {
    Append(",rank(matchinfo(");
    Append(rankArgument);
    Append(")) AS rank ");
  }
  Append(" FROM ");
  Append(table);
  Append(" WHERE ");
  Append(table);
  // The literal stays open for the AddMatchTerm calls until EndMatch closes it.
  Append(" MATCH '");
  // Set after Reset, which clears it; EndMatch reads it to add the sort order.
  matchRanked_ = rankArgument != nullptr;
}

namespace {

// Bytes the full-text tokenizers keep inside a word; everything else in a
// term (quotes, parentheses, ':', '-', blanks) only separates words.
bool IsMatchWordByte(unsigned char c) { return c >= 0x80 || std::isalnum(c) != 0; }

// Case counts, as the full-text syntax knows its operators only in capitals.
bool IsMatchOperator(const CStr& word) {
  static const char* const kOperators[] = {"AND", "OR", "NOT", "NEAR"};
  for (const char* op : kOperators) {
    if (std::strcmp(word.c_str(), op) == 0) return true;
  }
  return false;
}

}  // namespace

// For column body the term "foo-bar* OR" is written as (body:foo body:bar* body:or).
void CSqlQuery::AddMatchTerm(const char* column, const char* term, bool andJoin) {
  // A written term ends in a word byte, '*', '"' or ')', so a single quote at the end can only be
  // the one BeginMatch opened; the first term therefore gets no operator.
  if (length == 0 || data[length - 1] != '\'') Append(andJoin ? " AND " : " OR ");
  // The term's words, each restricted to the column. Operators and quotes
  // of the full-text syntax cannot survive: separators are dropped, operator
  // words go in lower case (plain words then), a '*' is kept only as the
  // prefix mark at a word's end, and several words are grouped.
  CStrList words;
  const char* p = term != nullptr ? term : "";
  while (*p != '\0') {
    while (*p != '\0' && !IsMatchWordByte(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') break;
    CStr word;
    while (IsMatchWordByte(static_cast<unsigned char>(*p))) word.AppendChar(*p++);
    if (IsMatchOperator(word)) {
      for (int i = 0; i < word.length; ++i)
        word.data[i] = char(std::tolower(static_cast<unsigned char>(word.data[i])));
    }
    // The '*' is not stepped over here; the next round skips it as a separator.
    if (*p == '*') word.AppendChar('*');
    words.AddCopy(word.c_str());
  }
  // A term without words still leaves an operand, since an AND or OR with nothing beside it would
  // be a syntax error.
  if (words.count == 0) words.AddCopy("\"\"");
  if (words.count > 1) AppendChar('(');
  for (int i = 0; i < words.count; ++i) {
    if (i > 0) AppendChar(' ');
    Append(column);
    AppendChar(':');
    AppendSqlQuoted(*this, words.GetAt(i));
  }
  if (words.count > 1) AppendChar(')');
}

void CSqlQuery::EndMatch() {
  AppendChar('\'');
  if (matchRanked_) Append(" ORDER BY rank DESC");
}

// ---------------------------------------------------------------------------

int CSqlQuery::LookupOrInsertId(const char* table, const char* valueColumn, const char* value, int64_t* id,
                                const char* counterColumn, int step) {
  // Null and empty values share the row of "_NA_".
  if (!HasText(value)) value = "_NA_";
  CSqlDatabase* owner = database;
  BuildSelectWhereEquals(table, valueColumn, value);
  int code = Execute(owner);
  if (code == SQLITE_ROW) {
    // The id is the first column of SELECT * and serves as rowid in the update below, so the
    // table's first column has to be its INTEGER PRIMARY KEY. It is read now because BeginUpdate
    // closes the statement.
    int64_t found = GetFirstInt64();
    if (id != nullptr) *id = found;
    if (HasText(counterColumn)) {
      BeginUpdate(table);
      AppendIncrement(counterColumn, step);
      condition.AddRowidEquals(table, found);
      EndUpdate();
      // The code returned is then the update's, SQLITE_DONE on success. Without a counter column
      // it is SQLITE_ROW, and the statement stays open on the row found.
      code = Execute(owner);
    }
    return code;
  }
  // SQLITE_DONE means that no row has the value; other codes are errors, returned with *id
  // unchanged.
  if (code != SQLITE_DONE) return code;
  BeginInsert(table);
  AddText(valueColumn, value);
  if (HasText(counterColumn)) AddInt(counterColumn, step);
  BuildInsert();
  code = Execute(owner);
  // SQLite keeps this number per connection, so it is read before another insert there replaces
  // it.
  if (SqlSucceeded(code) && id != nullptr && owner != nullptr) *id = owner->LastInsertRowId();
  return code;
}

}  // namespace vireloft
