#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/mail/index/email_store_db.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/spool/spool_file.h"
#include "shared/mail/store/item_store.h"

namespace vireloft {

class CConfigFile;
class CEmailStore;
class CLogFile;
class CXmlNode;

inline constexpr int kEmailStoreNotIndexed = -12;
inline constexpr int kEmailStoreDefaultMax = 100000;
inline constexpr int kEmailStoreConfiguredItems = 200000;
inline constexpr int64_t kSecondsPerDay = 86400;
// Files removed per add and per idle maintenance pass.
inline constexpr int kPurgePerAdd = 4;
inline constexpr int kPurgePerPass = 500;

// Where a store hands messages on: the e-mail processor
// (processor/email_processor.h). SubmitEmail files the e-mail in its
// submission store, moved from the store from or (with copy) copied; inline
// plug-ins may replace *email or dispose of it (null). The caller owns what
// *email holds afterwards. 1 when the e-mail was placed, else 0.
class CEmailSubmitter {
 public:
  virtual ~CEmailSubmitter() = default;
  virtual int SubmitEmail(CEmailStore* from, CEmailMessage*& email, int copy, int runInline) = 0;
};

// A folder of e-mail messages (an embedded item store) with a maximum count,
// reap and purge ages and, when indexed, one row per message in the shared
// index (EmailStoreDb()) and a maintenance thread ("EmailStore") that writes
// missing rows and purges old ones. The store lock (storeLock_) serialises
// configuration, additions, the index side of moves, deletions and the
// maintenance pass. Lock order: the store lock before the index lock, never
// the reverse; a thread holding a CEmailStoreCursor calls no store operation
// until it deletes the cursor. Messages handed out belong to the caller.
class CEmailStore : public CThreadBase {
 public:
  CEmailStore(const char* name, int indexed);
  ~CEmailStore() override;

  int Setup(const char* name, const char* folder, int indexed);
  void SetIndexed(int flag);
  void RegisterInDatabase();
  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* section, const char* prefix);
  int Open();

  int AddEmail(CEmailMessage* message);
  int MoveEmail(CEmailMessage* message, CEmailStore* target, int keepRow);
  int RemoveEmail(CEmailMessage* message);
  int DeleteItem(const char* id);
  int DeleteOldest(int64_t time);
  int MoveAllTo(CEmailStore* target);
  CQueuedEmail* FirstQueued();
  CQueuedEmail* NextQueued();
  // Counts the messages added or moved into this store by this process, so
  // that a reader can skip listing a folder it found empty. Any thread.
  uint64_t Arrivals() const { return arrivals_.load(std::memory_order_acquire); }
  CQueuedEmail* FirstDue(int64_t time, int load);
  CQueuedEmail* NextDue(int64_t time, int load);
  CQueuedEmail* LoadEmail(const char* uid);

  // Index operations; -12 when the store is not indexed.
  int MarkDeleted(CEmailMessage* message);
  int MarkDeletedUid(const char* uid);
  int MarkDeletedUids(const std::vector<std::string>& uids);
  int MarkActiveUid(const char* uid);
  int MarkActiveUids(const std::vector<std::string>& uids);
  int MarkPurgeUid(const char* uid);
  int MarkPurgeUids(const std::vector<std::string>& uids);
  int PurgeAllDeleted();
  int InsertRow(CEmailMessage* message);
  int CountEmails(int selection, int64_t* count);
  int QueryEmails(std::unique_ptr<CEmailStoreCursor>* cursor, int flags, const char* search, int fieldMask,
                  const char* ordering);
  // The store's rows from the addresses; -2 without addresses.
  int QueryEmailsByAddress(const std::vector<std::string>* addresses,
                           std::unique_ptr<CEmailStoreCursor>* cursor);
  // The rows of the state test in the window [offset, offset + count), in the
  // order of the ordering keys.
  int QueryEmailsSorted(int flags, std::unique_ptr<CEmailStoreCursor>* cursor, const char* ordering,
                        int offset, int count);
  int ListXml(int64_t changedSince, int selection, CStrBuf& out);
  int GetStoreOfUid(const char* uid, CStrBuf& out);
  // The uid of the first row that the search text and state test pick.
  int FindUid(const char* search, int flags, CStrBuf& out);
  // Whether the store has rows of the state test.
  int HasRows(int flags, bool* value);
  CQueuedEmail* LoadByQuery(const char* search, int flags, int fieldMask);
  CQueuedEmail* LoadByShortcode(const char* shortcode);
  // The message file's text; -9 no such message, -10 when the limit is not -1
  // and the text is not shorter than twice the limit.
  int ReadEmailText(const char* uid, CStrBuf& out, int64_t limit);
  void LogTotals(CLogFile* log);
  // Without a target the rows are marked deleted, else each message moves.
  int MoveUids(const std::vector<std::string>& uids, CEmailStore* target);
  // Loads each message, prefixes its subject (the prefix's "%s" takes the
  // named metadata when that is set), sets the sender, adds a copy to the copy
  // store and hands it to the processor; 1 when a message was handed over.
  int RedirectUids(const std::vector<std::string>& uids, CEmailSubmitter* processor, const char* sender,
                   const char* prefix, const char* metaName, CEmailStore* copyStore);
  // Deletes the items whose ids match the wildcard pattern; the number deleted.
  int DeleteMatching(const char* pattern);
  int MarkSelectionDeleted(const char* search, int fieldMask, const std::vector<std::string>* addresses);
  static std::string FormatEmailKey(CEmailMessage* message);
  bool IsSameFolder(CEmailStore* other);

  int EnforceMax();
  int PurgeByAge(int64_t now, int count);
  int RunMaintenance();
  int Run() override { return RunMaintenance(); }

  CItemStore& Items() { return items_; }
  int State() const { return state_; }
  int Indexed() const { return indexed_; }
  int64_t StoreUid() const { return storeUid_; }
  int64_t PurgeAge() const { return purgeAge_; }
  int64_t ReapAge() const { return reapAge_; }
  int MaxMessages() const { return maxMessages_; }
  // The limits Configure sets, in seconds; -1 never.
  void SetLimits(int maxMessages, int64_t reapAge, int64_t purgeAge);

  // Delays of the maintenance thread, set by tests before Open.
  uint32_t startDelayMs = 30000;
  uint32_t busySleepMs = 30000;
  uint32_t idleSleepMs = 300000;

 private:
  CQueuedEmail* Walk(bool first, int64_t time, int load);
  int SetFlags(const char* uid, int flags);
  int SetFlagsList(const std::vector<std::string>& uids, int flags);

  std::atomic<uint64_t> arrivals_{0};
  CCriticalSection storeLock_;  // guards everything below but items_'s own state
  int state_ = 2;
  int indexed_ = 0;
  CItemStore items_;
  std::string name_;
  int64_t dbMark_ = -1;
  int64_t purgeAge_ = -1;
  int64_t reapAge_ = -1;
  int maxMessages_ = kEmailStoreDefaultMax;
  int64_t storeUid_ = -1;
};

}  // namespace vireloft
