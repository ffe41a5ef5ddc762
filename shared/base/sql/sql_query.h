#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/sql/sql_clause.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CSqlColumn;
class CSqlDatabase;
class CSqlTable;
class CSqlTrigger;

// Result codes beyond SQLite's own (0 OK, 100 a row, 101 done).
inline constexpr int kSqlNoDatabase = 1;
// True for SQLite's 0, 100 and 101.
inline bool SqlSucceeded(int code) { return code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE; }

// One SQL statement: its text (this string), built with the builder
// operations below or set directly, then prepared, stepped and read. Values
// reach the text only through the builders' quoting or as bound blobs
// ("$BLOB0", "$BLOB1", ...). The query belongs to one thread at a time, as
// does its database, which must outlive it.
class CSqlQuery : public CStr {
 public:
  explicit CSqlQuery(CSqlDatabase* owner = nullptr);
  explicit CSqlQuery(const char* sql, CSqlDatabase* owner = nullptr);
  CSqlQuery(const CSqlQuery&) = delete;
  CSqlQuery& operator=(const CSqlQuery&) = delete;
  ~CSqlQuery() override;

  // Execution and reading.
  virtual int Execute(CSqlDatabase* owner);
  virtual int Rerun();
  virtual int ColumnCount();
  virtual const char* ColumnName(int index);
  // First column whose name equals name exactly; -1 when none.
  virtual int ColumnIndex(const char* name);
  virtual int ResetRows();
  virtual int Step(bool forward);
  virtual const char* GetText(const CSqlColumn* column);
  virtual const char* GetTextAt(int index);
  virtual const char* GetTextByName(const char* name);
  virtual const char* GetTextByRefName(const CSqlColumn* column);
  virtual int GetIntAt(int index);
  virtual int GetIntByName(const char* name);
  virtual int GetIntByRef(const CSqlColumn* column);
  // Every column's text followed by ','.
  virtual void AppendRow(CStr& out);
  // Column i's text at index i; a new list (the caller's) when none is given.
  virtual CStrList* GetRowList(CStrList* list);
  virtual void Close();

  int64_t GetInt64ByName(const char* name);
  int64_t GetInt64(const CSqlColumn* column);
  int64_t GetInt64At(int index);
  int64_t GetFirstInt64();
  int Changes();

  int Prepare(CSqlDatabase* owner);
  // From the current row on: a column's (or every column's) text into list.
  int ReadColumnsIntoList(const CSqlColumn* column, CStrList& list, bool unique);
  int ReadInt64Column(const CSqlColumn* column, std::vector<int64_t>& out);

  // Builders. Each Begin or Build first resets the query.
  void Reset();

  // Schema.
  void BuildCreateTable(const CSqlTable& table);
  void BuildCreateFullTextTable(const CSqlTable& table);
  void AppendColumnDefinition(const CSqlColumn& column, bool withConstraint);
  void CloseColumnList();
  void AppendColumnPieces(const char* name, const char* columnType, const char* columnConstraint);
  void AppendUidReferenceColumn(const char* name, const char* columnType, const char* columnConstraint,
                                const char* table);
  void BuildCreateIndex(const char* table, const char* column);
  void CloseIndexColumns();
  void BuildCreateTrigger(const char* table, const CSqlTrigger& trigger);
  void AppendStatement(const CStr& statement);
  void AppendStatementText(const char* statement);
  void EndTriggerBody();
  void BuildAlterAddColumn(const char* table, const char* name, const char* columnType);
  void BuildCreateView(const char* name);
  void BuildDropView(const char* name);
  void BeginTempTable(const char* name);
  void AppendAsName(const char* name);

  // INSERT.
  void BeginInsert(const char* table);
  void AddText(const char* column, const char* value);
  void AddInt(const char* column, int64_t value);
  void AddInt64IfSet(const char* column, int64_t value);
  void AddMd5Value(const char* column, const char* value);
  // Takes the blob: *blob is moved into the query and nulled.
  void AddBlob(const char* column, CStr** blob);
  void AddExpressionValue(const char* column, const char* expression);
  void AddSubSelectValue(const char* column, const char* valueColumn, const char* table,
                         const char* keyColumn, const char* key);
  void BuildInsert();

  // UPDATE.
  void BeginUpdate(const char* table);
  void AppendSetText(const char* column, const char* value);
  void AppendSetInt(const char* column, int value);
  void AppendSetInt64(const char* column, int64_t value);
  void AppendSetBlob(const char* column, CStr** blob);
  void AppendSetMasked(const char* column, int64_t value, int64_t mask);
  void AppendSetBits(const char* column, int64_t value, int64_t mask);
  void AppendOrBits(const char* column, int64_t bits);
  void AppendClearBits(const char* column, int64_t bits);
  void AppendIncrement(const char* column, int64_t step);
  void AppendDecrement(const char* column, int64_t step);
  void EndUpdate();

  // DELETE.
  void BeginDelete(const char* table);
  void EndDelete();

  // SELECT.
  void BeginSelect(bool distinct);
  // With a condition name, "name='value'" joins the condition.
  void AddSelectColumn(const char* table, const char* column, const char* alias = nullptr,
                       const char* conditionName = nullptr, const char* conditionValue = nullptr);
  void AddSelectAll(const char* table);
  void AddGroupConcat(const char* table, const char* column, const char* alias);
  void AddCount(const char* table, const char* column, const char* alias);
  void AddSum(const char* table, const char* column, const char* alias);
  void AddSumExpression(const char* table, const char* column, const char* op, const char* otherTable,
                        const char* otherColumn, const char* alias);
  void AddConcat(const char* table, const char* column, const char* column2, const char* alias);
  void AddSubSelect(const char* subSelect, const char* alias);
  void AddJoinColumn(const char* table, const char* column, const char* joinColumn, const char* otherColumn,
                     const char* alias);
  void AddJoin(const char* table, const char* column, const char* otherTable, const char* otherColumn,
               bool equal);
  void AddGroupBy(const char* column, const char* table);
  void AddHaving(const char* left, const char* op, const char* value, bool noCase);
  void AddOrderBy(const char* column, const char* table, bool ascending, bool caseSensitive);
  void AddOrderByText(const char* text, bool ascending, bool caseSensitive);
  void EndSelectFrom();
  void BuildSelectCount(const char* table, const char* column, const char* alias);
  void EndSelect();
  void BuildSelectMaxRowid(const char* table);
  void BuildSelectWhereEquals(const char* table, const char* column, const char* value);

  // Full-text search: "SELECT rowid ... WHERE table MATCH '...'". Each term
  // is quoted so that neither SQL nor the full-text query syntax sees
  // anything but words of the term.
  void BeginMatch(const char* table, const char* rankArgument);
  void AddMatchTerm(const char* column, const char* term, bool andJoin);
  void EndMatch();

  // The id of the row whose value column holds value ("_NA_" for none),
  // inserting the row when absent; a counter column is raised by step.
  int LookupOrInsertId(const char* table, const char* valueColumn, const char* value, int64_t* id,
                       const char* counterColumn, int step);

  const CStrBuf& LastError() const { return lastError; }
  int LastResult() const { return lastResult; }
  CSqlDatabase* Database() const { return database; }
  sqlite3_stmt* Statement() const { return statement; }

  // Fields in their documented order.
  int rowCounter = 0;
  sqlite3_stmt* statement = nullptr;
  CSqlDatabase* database = nullptr;
  uint8_t done = 0;
  int lastResult = 0;
  CStrBuf lastError;
  CStrList tables;
  CStr columnList;
  CStr valueList;
  CStr trailer;
  CStr firstTable;
  CSqlClause condition;
  CStr orderBy;
  CStr groupBy;
  int selectCount = 0;
  CPtrArray<CStr> blobs;

 private:
  void Log(int type, const char* action, const char* object, const char* extra);
  void KeepSqliteError();
  void ListTable(const char* table, const char* alias);
  void AppendAlias(const char* alias);
  // function(table.column) AS alias as the next select item; table may be empty.
  // table.column [AS alias] as the next select item, its table listed.
  void AddColumnItem(const char* table, const char* column, const char* alias);
  // "column=column<op><operand>," in a SET list.
  void AppendSelfUpdate(const char* column, char op, int64_t operand);
  void AddAggregate(const char* function, const char* table, const char* column, const char* alias);
  int AddBlobParameter(CStr** blob);
  void EndItem();
  bool matchRanked_ = false;
};

}  // namespace vireloft
