/*
 * Builds SQL text for SQLite by appending to string buffers. Free functions write single
 * fragments, CSqlClause strings conditions together, and CSqlSelect collects a whole SELECT.
 * Names, operators and sub-selects are written as given, so they must come from the code itself.
 * In a clause, Start writes the joiner and NOT, and the joinerDue flag tells it when no joiner is
 * wanted. A select runs from Begin through the item calls, which gather tables and conditions on
 * the side, to End, which appends them in the order SQL demands.
 */
#include "shared/base/sql/sql_clause.h"

#include <cinttypes>
#include <cstring>

namespace vireloft {

namespace {

const char* Safe(const char* text) { return text != nullptr ? text : ""; }

bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

void AppendInt64(CStr& out, int64_t value) { out.AppendFormat("%" PRId64, value); }

}  // namespace

// Copies the stretches between quotes in one piece and doubles each quote, so O'Brien becomes
// O''Brien. Null counts as empty. The enclosing quotes are left to the caller.
void AppendSqlQuoted(CStr& out, const char* value) {
  const char* run = Safe(value);
  for (const char* quote = std::strchr(run, '\''); quote != nullptr; quote = std::strchr(run, '\'')) {
    out.AppendBytes(int(quote - run), run);
    out.AppendBytes(2, "''");
    run = quote + 1;
  }
  out.Append(run);
}

void AppendSqlQuotedIf(CStr& out, const char* value, int flag) {
  if (flag != 0) AppendSqlQuoted(out, value);
}

// With convert, 50%* becomes LIKE '50\%%' ESCAPE '\': the literal percent is escaped and the star
// turns into the wildcard.
void AppendLike(CStr& out, const char* pattern, bool convert) {
  out.Append(" LIKE '");
  // Under the ESCAPE clause a literal backslash must be escaped as well, or
  // it would take the next character as literal and drop itself.
  bool escaped = false;
  // Looked up ahead of the loop because a backslash may come before the first % or _. So a\b_
  // becomes a\\b\_, whereas a\b stays as it is: without ESCAPE, SQLite gives the backslash no
  // special meaning.
  bool escapeBackslash = convert && std::strpbrk(Safe(pattern), "%_") != nullptr;
  for (const char* p = Safe(pattern); *p != '\0'; ++p) {
    char c = *p;
    if (c == '\'') {
      out.AppendBytes(2, "''");
    } else if (escapeBackslash && c == '\\') {
      out.AppendBytes(2, "\\\\");
    } else if (convert && c == '*') {
      out.AppendChar('%');
    } else if (convert && c == '?') {
      out.AppendChar('_');
    } else if (convert && (c == '%' || c == '_')) {
      out.AppendChar('\\');
      out.AppendChar(c);
      escaped = true;
    } else {
      out.AppendChar(c);
    }
  }
  out.AppendChar('\'');
  if (escaped) out.Append(" ESCAPE '\\'");
}

void DropLastChar(CStr& text) {
  if (text.length > 0) text.KeepMid(0, text.length - 1);
}

void AppendQualifiedName(CStr& out, const char* table, const char* column) {
  if (HasText(table)) {
    out.Append(table);
    out.AppendChar('.');
  }
  out.Append(column);
}

void AppendOrderTerm(CStr& out, const char* table, const char* column, bool ascending, bool caseSensitive) {
  AppendQualifiedName(out, table, column);
  // SQL wants COLLATE ahead of DESC, so these two steps cannot be swapped.
  if (!caseSensitive) out.Append(" COLLATE NOCASE");
  if (!ascending) out.Append(" DESC");
}

// COUNT(column) skips rows where the column is NULL; COUNT(*) counts them all. With a column, the
// table must be given too.
void AppendCountOf(CStr& out, const char* table, const char* column) {
  out.Append("COUNT(");
  if (HasText(column)) {
    out.Append(table);
    out.AppendChar('.');
    out.Append(column);
  } else {
    out.AppendChar('*');
  }
  out.AppendChar(')');
}

void AppendFromWhere(CStr& out, const CStrList& tables, const CSqlClause& condition) {
  // Each select item leaves a comma behind; the last one would be a syntax error ahead of FROM.
  if (out.length > 0 && out.data[out.length - 1] == ',') DropLastChar(out);
  out.Append(" FROM ");
  tables.Join(out, ",", false, false);
  if (!condition.IsEmpty()) {
    out.Append(" WHERE ");
    out.AppendStr(condition);
  }
}

// ---------------------------------------------------------------------------
// CSqlClause

void CSqlClause::Reset() {
  Empty();
  joinerDue = 1;
  hasLimit = 0;
  hasOrderBy = 0;
  depth = 0;
}

// After t.a=1, a call with OR and negate gives t.a=1 OR NOT, and the new condition follows. NOT
// binds looser than a comparison, so it covers all of it. AND binds tighter than OR, so mixed
// joiners need OpenGroup to fix the grouping.
void CSqlClause::Start(bool andJoin, bool negate) {
  if (joinerDue && length > 0) Append(andJoin ? " AND " : " OR ");
  if (negate) Append("NOT ");
  joinerDue = 1;
}

// Without a column the condition is about rowid, SQLite's built-in row key, and the table is left
// out.
void CSqlClause::AppendRef(const char* table, const char* column) {
  if (!HasText(column)) {
    Append("rowid");
    return;
  }
  AppendQualifiedName(*this, table, column);
}

// A null value is compared as empty text, not as NULL. The collation after the literal governs the
// whole comparison, as SQLite accepts it from either operand.
void CSqlClause::AddEquals(const char* table, const char* column, const char* value, bool noCase,
                           bool andJoin, bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  Append("='");
  AppendSqlQuoted(*this, value);
  AppendChar('\'');
  if (noCase) Append(" COLLATE NOCASE");
}

// Null needs ISNULL, because an = comparison is never true for a NULL column. An empty, non-null
// value still compares with ''.
void CSqlClause::AddEqualsOrNull(const char* column, const char* value, bool noCase, bool andJoin,
                                 bool negate) {
  Start(andJoin, negate);
  Append(column);
  if (value == nullptr) {
    Append(" ISNULL");
    return;
  }
  Append("='");
  AppendSqlQuoted(*this, value);
  AppendChar('\'');
  if (noCase) Append(" COLLATE NOCASE");
}

// Writes the number as a quoted literal, such as id='5'. SQLite converts it by the column's
// affinity, so it matches in INTEGER and TEXT columns, but not an integer stored in a column
// without affinity.
void CSqlClause::AddEqualsInt(const char* column, int64_t value, bool andJoin, bool negate) {
  Start(andJoin, negate);
  Append(column);
  Append("='");
  AppendInt64(*this, value);
  AppendChar('\'');
}

void CSqlClause::AddRowidEquals(const char* table, int64_t value, bool andJoin, bool negate) {
  Start(andJoin, negate);
  Append(table);
  Append(".rowid='");
  AppendInt64(*this, value);
  AppendChar('\'');
}

void CSqlClause::AddIntEquals(const char* table, const char* column, bool equal, int64_t value, bool andJoin,
                              bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  Append(equal ? "=" : "!=");
  AppendInt64(*this, value);
}

// op goes in unchanged, without spaces around it, so an operator that is a word must bring its own
// leading space.
void CSqlClause::AddCompare(const char* table, const char* column, const char* op, const char* value,
                            bool noCase, bool andJoin, bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  Append(op);
  AppendChar('\'');
  AppendSqlQuoted(*this, value);
  AppendChar('\'');
  if (noCase) Append(" COLLATE NOCASE");
}

void CSqlClause::AddCompareColumns(const char* table, const char* column, const char* op,
                                   const char* otherTable, const char* otherColumn, bool andJoin,
                                   bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  Append(op);
  AppendRef(otherTable, otherColumn);
}

void CSqlClause::AddColumnsEqual(const char* table, const char* column, bool equal, const char* otherTable,
                                 const char* otherColumn, bool andJoin, bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  Append(equal ? "=" : "!=");
  Append(otherTable);
  AppendChar('.');
  Append(otherColumn);
}

void CSqlClause::AddIn(const char* column, const char* subSelect, bool andJoin, bool negate) {
  Start(andJoin, negate);
  Append(column);
  Append(" IN (");
  Append(subSelect);
  AppendChar(')');
}

// in and negate act separately: in false writes NOT IN, negate puts NOT ahead of the whole
// condition, and both together cancel out.
void CSqlClause::AddInSelect(const char* table, const char* column, bool in, const char* subSelect,
                             bool andJoin, bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  if (!in) Append(" NOT");
  Append(" IN (");
  Append(subSelect);
  AppendChar(')');
}

void CSqlClause::AddInSelect(const char* table, const char* column, const char* subSelect, bool andJoin,
                             bool negate) {
  AddInSelect(table, column, true, subSelect, andJoin, negate);
}

void CSqlClause::AddInSubTable(const char* table, const char* column, bool in, const char* subTable,
                               const char* subColumn, bool andJoin, bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  if (!in) Append(" NOT");
  Append(" IN (SELECT ");
  Append(subTable);
  AppendChar('.');
  Append(subColumn);
  Append(" FROM ");
  Append(subTable);
  AppendChar(')');
}

// The outer quotes sit outside the loop and the separator carries the inner ones, so a and b give
// IN ('a','b'). An empty list gives IN (''), which matches empty text.
void CSqlClause::AddInList(const char* table, const char* column, bool in, const CStrList& values,
                           bool andJoin, bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  if (!in) Append(" NOT");
  Append(" IN ('");
  for (int i = 0; i < values.count; ++i) {
    if (i > 0) Append("','");
    AppendSqlQuoted(*this, values.GetAt(i));
  }
  Append("')");
}

void CSqlClause::AddInList(const char* column, bool in, const CStrList& values, bool andJoin, bool negate) {
  AddInList(nullptr, column, in, values, andJoin, negate);
}

// values must hold at least count entries. A count of 0 leaves IN (), which SQLite accepts and
// which matches no row.
void CSqlClause::AddInInts(const char* table, const char* column, int count, const int64_t* values,
                           bool andJoin, bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  Append(" IN (");
  for (int i = 0; i < count; ++i) {
    if (i > 0) AppendChar(',');
    AppendInt64(*this, values[i]);
  }
  AppendChar(')');
}

void CSqlClause::AddInIntsQuoted(const char* table, const char* column, bool in, int count,
                                 const int64_t* values, bool andJoin, bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  if (!in) Append(" NOT");
  Append(" IN ('");
  for (int i = 0; i < count; ++i) {
    if (i > 0) Append("','");
    AppendInt64(*this, values[i]);
  }
  Append("')");
}

// Translates nothing: % and _ in the pattern act as wildcards, and no ESCAPE follows. AppendLike
// is the one that converts * and ?.
void CSqlClause::AddLikeCondition(const char* table, const char* column, const char* pattern, bool andJoin,
                                  bool negate) {
  Start(andJoin, negate);
  AppendRef(table, column);
  Append(" LIKE '");
  AppendSqlQuoted(*this, pattern);
  AppendChar('\'');
}

// Both bounds are exclusive: low 10 and high 20 give (t.a>10 AND t.a<20), so whole numbers 11 to
// 19 match. The parentheses make a leading NOT cover both halves.
void CSqlClause::AddRange(const char* table, const char* column, int64_t low, int64_t high, bool andJoin,
                          bool negate) {
  Start(andJoin, negate);
  AppendChar('(');
  AppendRef(table, column);
  if (low > 0) {
    AppendChar('>');
    AppendInt64(*this, low);
    Append(" AND ");
    AppendRef(table, column);
  }
  AppendChar('<');
  AppendInt64(*this, high);
  AppendChar(')');
}

// Takes negate ahead of andJoin, the reverse of AddCompare. SQLite binds & tighter than =, so no
// parentheses are needed. For value 6 and a column holding 4, "&=" asks whether 4 equals 6 and
// fails, "&" yields 4 and holds, and "&=0" fails.
void CSqlClause::AddBitTest(const char* table, const char* column, const char* op, int64_t value, bool negate,
                            bool andJoin) {
  Start(andJoin, negate);
  AppendRef(table, column);
  const char* o = Safe(op);
  if (std::strcmp(o, "&=") == 0) {
    AppendChar('&');
    AppendInt64(*this, value);
    AppendChar('=');
    AppendInt64(*this, value);
  } else if (std::strcmp(o, "&") == 0) {
    AppendChar('&');
    AppendInt64(*this, value);
  } else if (std::strcmp(o, "&=0") == 0) {
    AppendChar('&');
    AppendInt64(*this, value);
    Append("=0");
  } else {
    Append(o);
    AppendInt64(*this, value);
  }
}

// The function's result is itself the condition, so a non-zero number counts as true.
void CSqlClause::AddFunctionTest(const char* function, const char* table, const char* column,
                                 const char* value, bool negate, bool andJoin) {
  Start(andJoin, negate);
  Append(function);
  AppendChar('(');
  AppendRef(table, column);
  Append(",'");
  AppendSqlQuoted(*this, value);
  Append("')");
}

void CSqlClause::AddFunctionTestFirst(const char* function, const char* value, const char* table,
                                      const char* column, bool negate, bool andJoin) {
  Start(andJoin, negate);
  Append(function);
  Append("('");
  AppendSqlQuoted(*this, value);
  Append("',");
  AppendRef(table, column);
  AppendChar(')');
}

// Adds no parentheses: a=1 OR b=2 joined by AND after c=3 reads as (c=3 AND a=1) OR b=2, and
// negate would cover a=1 alone. Put such a text inside a group.
void CSqlClause::AddText(const char* text, bool andJoin, bool negate) {
  Start(andJoin, negate);
  Append(text);
}

void CSqlClause::AddPrefixed(const char* prefix, const char* op, const char* value, bool noCase, bool andJoin,
                             bool negate) {
  Start(andJoin, negate);
  Append(prefix);
  Append(op);
  AppendChar('\'');
  AppendSqlQuoted(*this, value);
  AppendChar('\'');
  if (noCase) Append(" COLLATE NOCASE");
}

void CSqlClause::OpenGroup(bool negate, bool andJoin) {
  Start(andJoin, negate);
  AppendChar('(');
  // Must follow Start, which sets the flag to 1. Cleared, it keeps a joiner from the first
  // condition inside, as in t.a=1 AND (t.b=2 OR t.c=3).
  joinerDue = 0;
  ++depth;
}

void CSqlClause::CloseGroup() {
  AppendChar(')');
  --depth;
  joinerDue = 1;
}

// The offset goes first: count 10 and offset 20 give LIMIT 20,10. SQL wants LIMIT last, so call
// this after SetOrderBy, and both after the final condition.
void CSqlClause::SetLimit(int64_t count, int64_t offset) {
  Append(" LIMIT ");
  if (offset > 0) {
    AppendInt64(*this, offset);
    AppendChar(',');
  }
  AppendInt64(*this, count);
  hasLimit = 1;
}

void CSqlClause::SetOrderBy(const char* column, bool ascending) {
  Append(" ORDER BY ");
  Append(column);
  if (!ascending) Append(" DESC");
  hasOrderBy = 1;
}

// ---------------------------------------------------------------------------
// CSqlSelect

void CSqlSelect::Begin(bool distinct) {
  Empty();
  Append(distinct ? "SELECT DISTINCT " : "SELECT ");
  tables.Clear();
  condition.Reset();
  groupBy.Empty();
  orderBy.Empty();
}

// Several items from one table must name it just once in FROM, hence AddUnique.
void CSqlSelect::ListTable(const char* table) {
  if (HasText(table)) tables.AddUnique(table, nullptr);
}

void CSqlSelect::AddGroupConcat(const char* table, const char* column, const char* alias) {
  Append("group_concat(");
  Append(table);
  AppendChar('.');
  Append(column);
  AppendChar(')');
  if (HasText(alias)) {
    Append(" AS ");
    Append(alias);
  }
  AppendChar(',');
  ListTable(table);
}

void CSqlSelect::AddSelectAll(const char* table) {
  if (HasText(table)) {
    Append(table);
    Append(".*,");
    ListTable(table);
  } else {
    // Records no table, so another item must bring the one for FROM.
    Append("*,");
  }
}

void CSqlSelect::AddSelectColumn(const char* table, const char* column, const char* alias,
                                 const char* equalsValue) {
  Append(table);
  AppendChar('.');
  Append(column);
  if (HasText(alias)) {
    Append(" AS ");
    Append(alias);
  }
  AppendChar(',');
  ListTable(table);
  // Null means no condition, while an empty text adds a comparison with ''. The column's own
  // collation decides about case.
  if (equalsValue != nullptr) condition.AddEquals(table, column, equalsValue, false);
}

void CSqlSelect::AppendCount(const char* table, const char* column, const char* alias) {
  AppendCountOf(*this, table, column);
  if (HasText(alias)) {
    Append(" AS ");
    Append(alias);
  }
  AppendChar(',');
  ListTable(table);
}

// The first call writes the keyword and later ones a comma, so a and b leave GROUP BY a,b. End
// takes an empty text to mean no grouping.
void CSqlSelect::AddGroupBy(const char* column, const char* table) {
  groupBy.Append(groupBy.length == 0 ? "GROUP BY " : ",");
  AppendQualifiedName(groupBy, table, column);
}

void CSqlSelect::AddOrderBy(const char* column, const char* table, bool ascending, bool caseSensitive) {
  orderBy.Append(orderBy.length == 0 ? "ORDER BY " : ", ");
  AppendOrderTerm(orderBy, table, column, ascending, caseSensitive);
}

// Call once, after the last item; anything added later would land behind FROM. GROUP BY has to
// stand between WHERE and ORDER BY.
void CSqlSelect::End() {
  AppendFromWhere(*this, tables, condition);
  if (groupBy.length > 0) {
    AppendChar(' ');
    AppendStr(groupBy);
  }
  if (orderBy.length > 0) {
    AppendChar(' ');
    AppendStr(orderBy);
  }
}

}  // namespace vireloft
