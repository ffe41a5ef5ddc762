#pragma once

#include <cstdint>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/cstr.h"

namespace vireloft {

// Quoting of values inside single-quoted SQL literals: every "'" becomes
// "''", nothing else changes. Every outside value that the builders write
// into statement text goes through here.
void AppendSqlQuoted(CStr& out, const char* value);
// The same, only when flag (a length) is not 0.
void AppendSqlQuotedIf(CStr& out, const char* value, int flag);
// " LIKE '<pattern>'". With convert, '*' and '?' become '%' and '_' and a
// literal '%' or '_' is escaped with a backslash, and then " ESCAPE '\'"
// follows; without it only the quoting rule applies.
void AppendLike(CStr& out, const char* pattern, bool convert);
// Drops the last byte of a non-empty text.
void DropLastChar(CStr& text);
// "table.column", or the column alone when table is null or empty.
void AppendQualifiedName(CStr& out, const char* table, const char* column);
// One ORDER BY term: the qualified name, then " COLLATE NOCASE" unless
// case-sensitive and " DESC" unless ascending.
void AppendOrderTerm(CStr& out, const char* table, const char* column, bool ascending, bool caseSensitive);

// "COUNT(table.column)", or "COUNT(*)" when column is null or empty.
void AppendCountOf(CStr& out, const char* table, const char* column);

class CSqlClause;
// Ends a select list: drops its trailing comma, then " FROM " with the
// tables and " WHERE " with the condition when there is one.
void AppendFromWhere(CStr& out, const CStrList& tables, const CSqlClause& condition);

// A WHERE condition built piece by piece. Each condition opens with its
// joiner (" AND " or " OR ") unless it is the first one or follows an
// opening parenthesis. Names are written as given; values are quoted.
// Not thread-safe.
class CSqlClause : public CStr {
 public:
  CSqlClause() = default;
  CSqlClause(const CSqlClause&) = delete;
  CSqlClause& operator=(const CSqlClause&) = delete;
  ~CSqlClause() override = default;

  // Empties the text and the flags.
  void Reset();
  bool IsEmpty() const { return length == 0; }

  void AddEquals(const char* table, const char* column, const char* value, bool noCase, bool andJoin = true,
                 bool negate = false);
  void AddEqualsOrNull(const char* column, const char* value, bool noCase, bool andJoin = true,
                       bool negate = false);
  void AddEqualsInt(const char* column, int64_t value, bool andJoin = true, bool negate = false);
  void AddRowidEquals(const char* table, int64_t value, bool andJoin = true, bool negate = false);
  void AddIntEquals(const char* table, const char* column, bool equal, int64_t value, bool andJoin = true,
                    bool negate = false);
  void AddCompare(const char* table, const char* column, const char* op, const char* value, bool noCase,
                  bool andJoin = true, bool negate = false);
  void AddCompareColumns(const char* table, const char* column, const char* op, const char* otherTable,
                         const char* otherColumn, bool andJoin = true, bool negate = false);
  void AddColumnsEqual(const char* table, const char* column, bool equal, const char* otherTable,
                       const char* otherColumn, bool andJoin = true, bool negate = false);
  void AddIn(const char* column, const char* subSelect, bool andJoin = true, bool negate = false);
  void AddInSelect(const char* table, const char* column, bool in, const char* subSelect, bool andJoin = true,
                   bool negate = false);
  void AddInSelect(const char* table, const char* column, const char* subSelect, bool andJoin = true,
                   bool negate = false);
  void AddInSubTable(const char* table, const char* column, bool in, const char* subTable,
                     const char* subColumn, bool andJoin = true, bool negate = false);
  void AddInList(const char* table, const char* column, bool in, const CStrList& values, bool andJoin = true,
                 bool negate = false);
  void AddInList(const char* column, bool in, const CStrList& values, bool andJoin = true,
                 bool negate = false);
  void AddInInts(const char* table, const char* column, int count, const int64_t* values, bool andJoin = true,
                 bool negate = false);
  void AddInIntsQuoted(const char* table, const char* column, bool in, int count, const int64_t* values,
                       bool andJoin = true, bool negate = false);
  void AddLikeCondition(const char* table, const char* column, const char* pattern, bool andJoin = true,
                        bool negate = false);
  // "(ref>low AND ref<high)"; the low part only for low > 0.
  void AddRange(const char* table, const char* column, int64_t low, int64_t high, bool andJoin = true,
                bool negate = false);
  // op "&=": ref&n=n; "&": ref&n; "&=0": ref&n=0; any other: ref op n.
  void AddBitTest(const char* table, const char* column, const char* op, int64_t value, bool negate,
                  bool andJoin = true);
  // function(ref,'value') and function('value',ref).
  void AddFunctionTest(const char* function, const char* table, const char* column, const char* value,
                       bool negate, bool andJoin = true);
  void AddFunctionTestFirst(const char* function, const char* value, const char* table, const char* column,
                            bool negate, bool andJoin = true);
  // A ready condition written as given: for the code's own fragments only.
  void AddText(const char* text, bool andJoin = true, bool negate = false);
  void AddPrefixed(const char* prefix, const char* op, const char* value, bool noCase, bool andJoin = true,
                   bool negate = false);
  void OpenGroup(bool negate, bool andJoin = true);
  void CloseGroup();
  void SetLimit(int64_t count, int64_t offset);
  void SetOrderBy(const char* column, bool ascending);

  // Fields in their documented order.
  uint8_t joinerDue = 1;
  uint8_t hasLimit = 0;
  uint8_t hasOrderBy = 0;
  int depth = 0;

 private:
  // Joiner and "NOT " ahead of a condition; the joiner is due afterwards.
  void Start(bool andJoin, bool negate);
  void AppendRef(const char* table, const char* column);
};

// A small SELECT builder: items, tables, a condition, GROUP BY and ORDER BY.
class CSqlSelect : public CStr {
 public:
  CSqlSelect() = default;
  CSqlSelect(const CSqlSelect&) = delete;
  CSqlSelect& operator=(const CSqlSelect&) = delete;
  ~CSqlSelect() override = default;

  void Begin(bool distinct);
  void AddGroupConcat(const char* table, const char* column, const char* alias);
  void AddSelectAll(const char* table);
  // table.column [AS alias]; with a value, table.column='value' joins the condition.
  void AddSelectColumn(const char* table, const char* column, const char* alias, const char* equalsValue);
  void AppendCount(const char* table, const char* column, const char* alias);
  void AddGroupBy(const char* column, const char* table);
  void AddOrderBy(const char* column, const char* table, bool ascending, bool caseSensitive);
  void End();

  CStrList tables;
  CSqlClause condition;
  CStr groupBy;
  CStr orderBy;

 private:
  void ListTable(const char* table);
};

}  // namespace vireloft
