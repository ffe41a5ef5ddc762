/*
 * Turns descriptions of tables, columns and triggers held in memory into SQL text, and creates the
 * tables from them. Column and trigger objects hang themselves onto a table when they are defined.
 * CreateTable then walks the table's lists and runs one statement at a time through the database's
 * shared query. A trigger's body is its own string, so its statements must be appended after
 * Define, which empties it. Rows are a separate path: Begin, then one call per value, then
 * BuildRowStatement, which writes an INSERT or an UPDATE.
 */
#include "shared/base/sql/sql_schema.h"

#include <cinttypes>
#include <cstring>

#include "shared/base/sql/sql_database.h"
#include "shared/base/sql/sql_query.h"

namespace vireloft {

namespace {

// Null and empty count alike as no text.
bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

// Null stays null, so an absent part differs from an empty one. BuildRowStatement depends on this:
// a null key gives an INSERT, while "" still gives an UPDATE.
std::unique_ptr<CStr> CopyOrNull(const char* text) {
  return text != nullptr ? std::make_unique<CStr>(text) : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Columns, triggers, tables

void CSqlColumn::Define(CSqlTable* table, const char* name, const char* columnType,
                        const char* columnConstraint, const char* referencedColumn,
                        const char* referencedTable) {
  Set(name);
  type.Set(columnType);
  constraint.Set(columnConstraint);
  refColumn = CopyOrNull(referencedColumn);
  refTable = CopyOrNull(referencedTable);
  // The table keeps this pointer, not a copy, so the column must stay alive and in place while the
  // table is used.
  if (table != nullptr) table->AddColumn(this);
}

void CSqlColumn::DefineInteger(CSqlTable* table, const char* name, const char* columnConstraint,
                               const char* referencedColumn, const char* referencedTable) {
  Define(table, name, "INTEGER", columnConstraint, referencedColumn, referencedTable);
}

// Leaves both reference parts null, so the column has no foreign key.
void CSqlColumn::DefineTyped(CSqlTable* table, const char* name, const char* columnType,
                             const char* columnConstraint) {
  Define(table, name, columnType, columnConstraint, nullptr, nullptr);
}

// A case-sensitive substring search: "INDEX" is found anywhere in the constraint, also inside a
// longer word, but "index" is not.
bool CSqlColumn::HasConstraint(const char* word) const {
  return constraint.length > 0 && std::strstr(constraint.c_str(), word) != nullptr;
}

void CSqlTrigger::Define(CSqlTable* table, int triggerEvent, int triggerTiming, const char* updateColumn,
                         const char* when) {
  // The body must be cleared first, or defining the same object again would keep the old
  // statements.
  Empty();
  event = triggerEvent;
  timing = triggerTiming;
  column = CopyOrNull(updateColumn);
  whenCondition.Set(when);
  if (table != nullptr) table->AddTrigger(this);
}

// With table t, names a,b and sources x,y this appends "INSERT INTO t (a,b) VALUES
// (new.x,new.y);". Both lists need the same count. SQLite has no new row in a DELETE trigger, so
// this fits INSERT and UPDATE only.
void CSqlTrigger::AppendInsertCopy(const char* table, const CStrList& columnNames,
                                   const CStrList& sourceColumns) {
  Append("INSERT INTO ");
  Append(table);
  Append(" (");
  for (int i = 0; i < columnNames.count; ++i) {
    if (i > 0) AppendChar(',');
    Append(columnNames.GetAt(i));
  }
  Append(") VALUES (");
  for (int i = 0; i < sourceColumns.count; ++i) {
    if (i > 0) AppendChar(',');
    Append("new.");
    Append(sourceColumns.GetAt(i));
  }
  Append(");");
}

// Reads event, so Define must come first. For a DELETE trigger pass useOld as true, since SQLite
// offers no new row there.
void CSqlTrigger::AppendCounterUpdate(const char* table, const char* counter, int step, const char* keyColumn,
                                      bool useOld, const char* sourceColumn) {
  // An INSERT trigger has no old row, so the request for it is ignored.
  bool old = useOld && event != kInsert;
  Append("UPDATE ");
  Append(table);
  Append(" SET ");
  Append(counter);
  AppendChar('=');
  Append(counter);
  // A negative number brings its own minus sign: step 2 gives "n=n+2" and step -2 gives "n=n-2".
  AppendFormat(step > 0 ? "+%d" : "%d", step);
  Append(" WHERE ");
  Append(table);
  AppendChar('.');
  Append(HasText(keyColumn) ? keyColumn : "rowid");
  Append(old ? "=old." : "=new.");
  Append(sourceColumn);
  AppendChar(';');
}

// Refers to the old row, so it belongs in DELETE or UPDATE triggers.
void CSqlTrigger::AppendDeleteMatching(const char* table, const char* matchColumn, const char* sourceColumn) {
  Append("DELETE  FROM ");
  Append(table);
  Append(" WHERE ");
  Append(table);
  AppendChar('.');
  Append(matchColumn);
  Append("=old.");
  Append(sourceColumn);
  AppendChar(';');
}

// For tables whose rows are paired by rowid: removes the partner of the old row.
void CSqlTrigger::AppendDeleteSameRow(const char* table) {
  Append("DELETE  FROM ");
  Append(table);
  Append(" WHERE ");
  Append(table);
  Append(".rowid=old.rowid;");
}

CSqlTable::CSqlTable(const char* tableName, bool fullText)
    : name(tableName), fullTextFlag(fullText ? 1 : 0) {}

CSqlTable::~CSqlTable() {
  // Only the lists are emptied; the objects belong to whoever defined them, unlike the names in
  // CSqlRow, which are deleted.
  columns.Clear();
  triggers.Clear();
}

void CSqlTable::AddColumn(CSqlColumn* column) {
  if (column == nullptr) return;
  // Taken before the insert, so it is the zero-based index: the first column gets 0.
  column->position = columns.count;
  columns.InsertAt(-1, column);
}

void CSqlTable::AddTrigger(CSqlTrigger* trigger) {
  if (trigger != nullptr) triggers.InsertAt(-1, trigger);
}

// ---------------------------------------------------------------------------
// Values and rows

CSqlValue::CSqlValue(int valueKind, const char* value, int valueFlag)
    : kind(valueKind), text(value), flag(valueFlag) {}

void CSqlValue::SetText(const char* value) { text.Set(value); }

void CSqlValue::SetInt64(int64_t value) {
  if (value != 0) text.Format("%" PRId64, value);
}

CSqlRow::~CSqlRow() { columns.DeleteAll(); }

// Starts the row afresh, so one object can serve many rows. Names, values and raw marks share an
// index and must be cleared together.
void CSqlRow::Begin(const char* tableName, const char* key, const char* value) {
  table = CopyOrNull(tableName);
  keyColumn = CopyOrNull(key);
  keyValue.Set(value);
  columns.DeleteAll();
  values.Clear();
  raw_.clear();
  keyCondition.Reset();
}

// The one place where the three parallel lists grow. A null value is stored as empty text, so it
// is written as '' and not as SQL NULL.
void CSqlRow::AddValue(const char* column, const char* value, bool raw) {
  columns.InsertAt(-1, new CStr(column));
  values.AddCopy(value != nullptr ? value : "");
  raw_.push_back(raw);
}

void CSqlRow::AddValueText(const char* column, const char* value) { AddValue(column, value, false); }

void CSqlRow::AddValueInt(const char* column, int value) { AddValueInt64(column, value); }

// The number is written quoted, as '42'; SQLite's column affinity turns it back into a number in
// an INTEGER column. Unlike in CSqlValue, 0 is stored too.
void CSqlRow::AddValueInt64(const char* column, int64_t value) {
  CStr text;
  text.Format("%" PRId64, value);
  AddValue(column, text.c_str(), false);
}

// Gives for example "(SELECT id FROM t WHERE name='x')". Only the key goes through the quoting;
// table and column names go in verbatim and must be valid SQL.
void CSqlRow::AddSubSelectValue(const char* column, const char* valueColumn, const char* subTable,
                                const char* subKeyColumn, const char* key) {
  CStr select("(SELECT ");
  select.Append(valueColumn);
  select.Append(" FROM ");
  select.Append(subTable);
  select.Append(" WHERE ");
  select.Append(subKeyColumn);
  select.Append("='");
  AppendSqlQuoted(select, key);
  select.Append("')");
  // Marked raw, because quoting would turn the select into a plain string.
  AddValue(column, select.c_str(), true);
}

// At least one value must have been added, because SQLite accepts neither an empty column list nor
// an empty SET.
void CSqlRow::BuildRowStatement(CSqlQuery& query) {
  query.Reset();
  const char* tableName = table ? table->c_str() : "";
  // Only sub-selects built above go in as they are: a value that merely
  // starts with "(SELECT" is still a quoted text.
  auto appendValue = [&](int i) {
    if (size_t(i) < raw_.size() && raw_[size_t(i)]) {
      query.Append(values.GetAt(i));
    } else {
      query.AppendChar('\'');
      AppendSqlQuoted(query, values.GetAt(i));
      query.AppendChar('\'');
    }
  };
  if (!keyColumn) {
    query.Append("INSERT INTO ");
    query.Append(tableName);
    query.Append(" (");
    for (int i = 0; i < columns.count; ++i) {
      if (i > 0) query.AppendChar(',');
      query.Append(columns.GetAt(i)->c_str());
    }
    query.Append(") VALUES(");
    for (int i = 0; i < values.count; ++i) {
      if (i > 0) query.AppendChar(',');
      appendValue(i);
    }
    query.Append(");\n");
    return;
  }
  query.Append("UPDATE ");
  query.Append(tableName);
  query.Append(" SET ");
  for (int i = 0; i < columns.count; ++i) {
    if (i > 0) query.AppendChar(',');
    query.Append(columns.GetAt(i)->c_str());
    query.AppendChar('=');
    appendValue(i);
  }
  // Without this, building the same row twice would add the key test to a condition that already
  // holds it.
  keyCondition.Reset();
  keyCondition.AddEquals(tableName, keyColumn->c_str(), keyValue.c_str(), false);
  query.Append(" WHERE ");
  query.AppendStr(keyCondition);
}

// ---------------------------------------------------------------------------
// Schema set-up

int CSqlDatabase::CreateTable(const CSqlTable& table) {
  // The database's own query is reused for each statement below, so whatever it held before is
  // lost.
  CSqlQuery& q = query;
  // SQLite allows neither indexes nor triggers on virtual tables, so the full-text path ends after
  // the one statement.
  if (table.fullTextFlag != 0) {
    q.BuildCreateFullTextTable(table);
    q.CloseColumnList();
    return Execute(q, nullptr);
  }
  q.BuildCreateTable(table);
  q.CloseColumnList();
  int code = Execute(q, nullptr);
  // Indexes, and then triggers, need the table to exist. The first failure ends both loops and its
  // code is returned; this method does not undo what was created before it.
  for (int i = 0; SqlSucceeded(code) && i < table.columns.count; ++i) {
    const CSqlColumn* column = table.columns.GetAt(i);
    if (column == nullptr || !column->HasConstraint("INDEX")) continue;
    q.BuildCreateIndex(table.name.c_str(), column->c_str());
    q.CloseIndexColumns();
    code = Execute(q, nullptr);
  }
  for (int i = 0; SqlSucceeded(code) && i < table.triggers.count; ++i) {
    const CSqlTrigger* trigger = table.triggers.GetAt(i);
    if (trigger == nullptr) continue;
    q.BuildCreateTrigger(table.name.c_str(), *trigger);
    // The body has to go between the trigger's head and its closing part, so these three calls
    // keep their order.
    q.AppendStatement(*trigger);
    q.EndTriggerBody();
    code = Execute(q, nullptr);
  }
  q.Close();
  return code;
}

}  // namespace vireloft
