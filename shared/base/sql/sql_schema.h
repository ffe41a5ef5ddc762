#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/sql/sql_clause.h"
#include "shared/base/text/cstr.h"

namespace vireloft {

class CSqlQuery;
class CSqlTable;

// A name of a table, column or trigger as it goes into statement text.
class CSqlName : public CStr {
 public:
  CSqlName() = default;
  explicit CSqlName(const char* name) : CStr(name) {}
  CSqlName(const CSqlName&) = delete;
  CSqlName& operator=(const CSqlName&) = delete;
  ~CSqlName() override = default;
};

// One column of a table description: name, type and constraint text, an
// optional foreign key. The text "INDEX" in the constraint asks for an index
// on the column; "PRIMARY KEY" marks a key column.
class CSqlColumn : public CSqlName {
 public:
  CSqlColumn() = default;
  explicit CSqlColumn(const char* name) : CSqlName(name) {}

  // Each sets the parts and adds the column to the table (when given).
  void Define(CSqlTable* table, const char* name, const char* columnType, const char* columnConstraint,
              const char* referencedColumn, const char* referencedTable);
  void DefineInteger(CSqlTable* table, const char* name, const char* columnConstraint,
                     const char* referencedColumn, const char* referencedTable);
  void DefineTyped(CSqlTable* table, const char* name, const char* columnType, const char* columnConstraint);

  bool HasConstraint(const char* word) const;

  int position = -1;
  CStr type;
  CStr constraint;
  std::unique_ptr<CStr> refColumn;
  std::unique_ptr<CStr> refTable;
};

// A trigger of a table; its own text is the body, written by the caller
// after Define with the Append* statements below.
class CSqlTrigger : public CSqlName {
 public:
  static constexpr int kDelete = 0;
  static constexpr int kUpdate = 1;
  static constexpr int kInsert = 2;
  static constexpr int kBefore = 0;
  static constexpr int kAfter = 1;
  static constexpr int kInsteadOf = 2;

  // Empties the body, sets the parts and adds the trigger to the table.
  void Define(CSqlTable* table, int triggerEvent, int triggerTiming, const char* updateColumn,
              const char* when);

  // Body statements.
  void AppendInsertCopy(const char* table, const CStrList& columnNames, const CStrList& sourceColumns);
  void AppendCounterUpdate(const char* table, const char* column, int step, const char* keyColumn,
                           bool useOld, const char* sourceColumn);
  void AppendDeleteMatching(const char* table, const char* column, const char* sourceColumn);
  void AppendDeleteSameRow(const char* table);

  int event = kUpdate;
  int timing = kAfter;
  std::unique_ptr<CStr> column;
  CStr whenCondition;
};

// A table description. It does not own its columns and triggers.
class CSqlTable {
 public:
  explicit CSqlTable(const char* tableName = nullptr, bool fullText = false);
  CSqlTable(const CSqlTable&) = delete;
  CSqlTable& operator=(const CSqlTable&) = delete;
  ~CSqlTable();

  void AddColumn(CSqlColumn* column);
  void AddTrigger(CSqlTrigger* trigger);

  CStr name;
  int option = 0;
  int fullTextFlag = 0;
  CPtrArray<CSqlColumn> columns;
  CPtrArray<CSqlTrigger> triggers;
};

// One value of a row: a text, or a number written as text.
class CSqlValue {
 public:
  CSqlValue() = default;
  CSqlValue(int valueKind, const char* value, int valueFlag);
  void SetText(const char* value);
  // A number of 0 leaves the text as it was.
  void SetInt64(int64_t value);

  int kind = 0;
  CStr text;
  int flag = 0;
};

// An INSERT (no key column) or UPDATE (keyed) of one row from column and
// value pairs. Values are quoted; only the sub-selects this class writes
// itself go in as they are.
class CSqlRow {
 public:
  CSqlRow() = default;
  CSqlRow(const CSqlRow&) = delete;
  CSqlRow& operator=(const CSqlRow&) = delete;
  ~CSqlRow();

  // The table, and for an UPDATE the key column and its value.
  void Begin(const char* table, const char* keyColumn, const char* keyValue);
  void AddValueText(const char* column, const char* value);
  void AddValueInt(const char* column, int value);
  void AddValueInt64(const char* column, int64_t value);
  void AddSubSelectValue(const char* column, const char* valueColumn, const char* table,
                         const char* keyColumn, const char* key);
  // Resets the query and writes the statement into it.
  void BuildRowStatement(CSqlQuery& query);

  std::unique_ptr<CStr> keyColumn;
  CStr keyValue;
  std::unique_ptr<CStr> table;
  CPtrArray<CStr> columns;
  CStrList values;
  CSqlClause keyCondition;

 private:
  void AddValue(const char* column, const char* value, bool raw);
  // Which values are sub-selects written by this class.
  std::vector<bool> raw_;
};

}  // namespace vireloft
