#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/sql/sql_database.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"

namespace vireloft {

class CEmailMessage;

// Results of the index.
inline constexpr int kIndexOk = 0;
inline constexpr int kIndexQueryFailed = -1;
inline constexpr int kIndexNoMessage = -4;
inline constexpr int kIndexUnavailable = -8;

inline constexpr const char* kEmailStoreDbFile = "data/emailstore.db";
inline constexpr const char* kEmailStoreLogSwitch = "logs/emailstore.log";
inline constexpr int kEmailStoreBusyTimeoutMs = 60000;
inline constexpr long kEmailStoreCachePages = 18000;
// A batch stays open at most this long, or this many adds.
inline constexpr int64_t kEmailBatchSeconds = 300;
inline constexpr int kEmailBatchAdds = 660;
// Unreferenced addresses are cleaned after more removals than this.
inline constexpr int kEmailCleanAfter = 1200;

// Row states (nFlags).
inline constexpr int kEmailToPurge = 0;
inline constexpr int kEmailDeleted = 1;
inline constexpr int kEmailActive = 2;
// Flag bit asking a query to commit the open batch first.
inline constexpr int kEmailCommitFirst = 0x100;

// A text value or a number bound into a statement.
struct SqlParam {
  bool isText = true;
  std::string text;
  int64_t number = 0;
};

// The filter inputs of the search statements; unset members add nothing.
struct EmailQuery {
  int64_t storeUid = 0;
  int flagTest = -1;
  const std::vector<std::string>* addresses = nullptr;
  const char* search = nullptr;
  int fieldMask = 0;
  int64_t dateCutOff = -1;
  int offset = 0;
  int count = 0;
  const char* ordering = nullptr;  // keys for AppendOrderColumn
  const char* uid = nullptr;
  const std::vector<std::string>* uids = nullptr;
  const char* shortcode = nullptr;
  bool join = false;
};

// SQL text with "?" placeholders and the values bound to them, in order.
struct BoundSql {
  std::string text;
  std::vector<SqlParam> params;
  void Text(const char* value);
  void Int(int64_t value);
};

// Appends the FROM part, the conditions and the tail of a search statement.
// Every outside value becomes a bound parameter; ordering comes only from the
// known keys.
void BuildQueryFilter(BoundSql& sql, const EmailQuery& query);
void AppendAddressFilter(BoundSql& sql, const char* table, const std::vector<std::string>* addresses);
// Maps one ordering key to "column" or "column DESC"; false for an unknown key.
bool AppendOrderColumn(const char* key, std::string& out);
// The ORDER BY list of up to two comma-separated keys; empty when none maps.
std::string BuildOrdering(const char* keys);
// The statements that create the index's tables, indexes and triggers.
const std::vector<const char*>& EmailStoreSchema();

class CEmailStoreDb;

// The result of a search: a stepped statement and the held index lock. While
// a cursor exists no other thread reaches the index; the holder calls no
// store operation until it deletes the cursor.
class CEmailStoreCursor {
 public:
  CEmailStoreCursor(std::unique_ptr<CSingleLock> lock, sqlite3_stmt* statement);
  ~CEmailStoreCursor();
  CEmailStoreCursor(const CEmailStoreCursor&) = delete;
  CEmailStoreCursor& operator=(const CEmailStoreCursor&) = delete;

  // 0 when the statement stepped onto a row, -1 at the end.
  int Next();
  const char* GetUid() { return GetText("szUID"); }
  const char* GetSender() { return GetText("szSender"); }
  const char* GetFrom() { return GetText("szFrom"); }
  const char* GetRcpt() { return GetText("szRcpt"); }
  // The current row's column by name; null when there is none.
  const char* GetText(const char* column);
  int64_t GetInt64(const char* column);

 private:
  std::unique_ptr<CSingleLock> lock_;
  sqlite3_stmt* statement_;
};

// The index of every indexed e-mail store in data/emailstore.db (relative to
// the working folder): stores, message rows, addresses with reference counts
// and recipients. One process-wide object (EmailStoreDb()). Every operation
// takes the index lock; lock order: a store lock before the index lock, never
// the reverse. Changes run in one exclusive batch of up to 300 s or 660 adds,
// which blocks other connections until committed. Never closed from a signal
// handler: an interrupted batch rolls back at the next open and the first
// maintenance pass of each store writes its rows again.
class CEmailStoreDb : public CLockable {
 public:
  CEmailStoreDb();
  ~CEmailStoreDb() override;

  int Open(bool lock = true);
  void Close(bool lock = true);
  int IsOpen() const { return open_; }
  int64_t GetIndexTime() const { return indexTime_; }
  int64_t MemoryUsage();

  int GetStoreUid(const char* store, int64_t* uid);
  int AddEmail(int64_t storeUid, CEmailMessage* email);
  // Adds the row unless the uid has one; an existing row moves to the store.
  int InsertRow(int64_t storeUid, CEmailMessage* email);
  int RemoveEmail(const char* uid);
  int RemoveEmails(const std::vector<int64_t>& ids);
  int RemoveStoreEmails(int64_t storeUid);
  int DeleteEmailRow(int64_t id);
  int SetEmailStatus(const char* uid, int flags);
  int SetEmailStatusList(const std::vector<std::string>& uids, int flags);
  int SetEmailFlagsById(int64_t id, int flags);
  int MarkStoreEmails(int64_t storeUid, bool all, int limit, int64_t cutOff, int flagTest, int newFlags);
  int MarkMatchingDeleted(int64_t storeUid, const char* search, int fieldMask, int64_t cutOff,
                          const std::vector<std::string>* addresses, int64_t secondStore);
  int MoveEmail(const char* uid, int64_t storeUid);
  int FindStoreName(const char* uid, CStrBuf& out);
  int FindUidByShortcode(const char* shortcode, CStrBuf& out);
  int FindEmail(int64_t storeUid, std::unique_ptr<CEmailStoreCursor>* cursor, const char* uid,
                const char* shortcode);
  int FindEmailsByUid(int64_t storeUid, const std::vector<std::string>& uids,
                      std::unique_ptr<CEmailStoreCursor>* cursor);
  int QueryEmails(int64_t storeUid, int flags, std::unique_ptr<CEmailStoreCursor>* cursor,
                  const std::vector<std::string>* addresses, int offset, int count, const char* search,
                  int fieldMask, const char* ordering);
  int CountEmails(int64_t storeUid, int flags, const std::vector<std::string>* addresses, int limit,
                  int64_t* count);
  int FindRecipient(const char* rowId, const std::vector<std::string>* addresses, CStrBuf& uid,
                    CStrBuf& address);
  int FilterByRecipients(std::vector<std::string>& ids, const std::vector<std::string>* addresses);
  // Mode 0 XML "eml" elements, mode 1 comma-separated; rows in the window
  // [first, first + limit) are written, every row is counted.
  int ListEmails(int64_t storeUid, int mode, int flags, CStrBuf& out, int* rows,
                 const std::vector<std::string>* addresses, int first, int limit, const char* search,
                 int fieldMask, const char* ordering);
  void CommitBatch();

  // The row ids of the store's rows to purge, at most limit of them.
  int ReadPurgeRows(int64_t storeUid, int limit, std::vector<int64_t>& ids, std::vector<std::string>& uids);
  // Whether a row of the uid exists, and its store.
  bool HasUid(const char* uid, int64_t* storeUid);

 private:
  int BeginBatch();
  int Run(const BoundSql& sql, int* changes = nullptr);
  int Run(const char* sql);
  sqlite3_stmt* PrepareBound(const BoundSql& sql);
  int GetAddressUid(const char* address, int64_t* uid);
  void CleanAddresses();
  // Deletes the header rows where.text (a condition on tabEmailHeaders, its
  // values bound in where) selects, with their recipient rows; counts them
  // as removed and cleans unused addresses. 0 or kIndexUnavailable.
  int DeleteHeaderRows(const BoundSql& where);
  int CreateSchema();
  int MakeCursor(const BoundSql& sql, std::unique_ptr<CEmailStoreCursor>* cursor);

  // Guarded by the index lock (the CLockable's).
  int batchRows_ = -1;
  int64_t batchStart_ = 0;
  int removed_ = 0;
  int open_ = 0;
  CSqlDatabase db_;
  int64_t indexTime_ = -1;
};

CEmailStoreDb& EmailStoreDb();

// "%x%x" of the CRC-16 of the message's uid and its date: the row's short code.
std::string FormatEmailKey(CEmailMessage* email);

}  // namespace vireloft
