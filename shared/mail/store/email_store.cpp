/*
 * Keeps messages as files in items_ and, for an indexed store, tracks them as rows in the shared
 * index. A row can pass from active to deleted to purge, by age, by count or on request, while the
 * file stays until PurgeByAge takes a batch of purge rows and deletes rows and files together.
 * Open rescans the folder and starts the maintenance thread, whose first pass adds rows for files
 * newer than the index and whose later passes purge. Loading by query goes through the index to a
 * uid, and from the uid to the file.
 */
#include "shared/mail/store/email_store.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shared/base/log/log_codes.h"
#include "shared/base/text/hashes.h"
#include "shared/base/text/tokenize.h"
#include "shared/base/time/date.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

// Section "mail", prefix "in" and name "storemax" give "mail:instoremax". A null section or prefix
// counts as empty; name must not be null.
std::string Key(const char* section, const char* prefix, const char* name) {
  return std::string(section != nullptr ? section : "") + ":" + (prefix != nullptr ? prefix : "") + name;
}

// The later of the file's modification and status-change times: a move
// keeps the first and changes the second.
int64_t FileChangeTime(const char* path) {
  struct stat st {};
  // A failed stat gives 0, which is still above the initial dbMark_ of -1, so the first
  // maintenance pass then writes a row for the message even without a file time.
  if (path == nullptr || ::stat(path, &st) != 0) return 0;
  return st.st_ctime > st.st_mtime ? int64_t(st.st_ctime) : int64_t(st.st_mtime);
}

}  // namespace

CEmailStore::CEmailStore(const char* name, int indexed)
    : CThreadBase("EmailStore"), indexed_(indexed), name_(name != nullptr ? name : "") {}

// The thread must end here, while the members it uses still exist; by the time the base class
// destructor runs they are already destroyed.
CEmailStore::~CEmailStore() { StopAndWait(); }

int CEmailStore::Setup(const char* name, const char* folder, int indexed) {
  items_.SetFolder(folder);
  items_.SetName(name);
  indexed_ = indexed;
  RegisterInDatabase();
  // Only a store still in its initial state 2 is opened. A later Setup changes folder, name and
  // indexing but starts no new scan.
  return state_ == 2 ? Open() : 0;
}

void CEmailStore::SetIndexed(int flag) {
  indexed_ = flag;
  RegisterInDatabase();
}

void CEmailStore::RegisterInDatabase() {
  if (indexed_ == 0) return;
  int64_t uid = -1;
  // storeUid_ changes only on success, so a failed lookup leaves the earlier uid, or -1, in place.
  if (EmailStoreDb().GetStoreUid(name_.c_str(), &uid) == 0) storeUid_ = uid;
}

int CEmailStore::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* section,
                           const char* prefix) {
  CSingleLock lock(&storeLock_, true);
  long value = 0;
  if (configuration->GetLong(descriptor, Key(section, prefix, "storemax").c_str(), value, nullptr, -1, -1) >=
      -1) {
    maxMessages_ = int(value);
  }
  items_.maxItems = kEmailStoreConfiguredItems;
  int reap = 0;
  configuration->GetBool(descriptor, Key(section, prefix, "storereap").c_str(), reap, nullptr, -1, -1);
  reapAge_ = -1;
  if (reap != 0 && configuration->GetLong(descriptor, Key(section, prefix, "storereapage").c_str(), value,
                                          nullptr, -1, -1) >= -1) {
    // Days become seconds, so 30 gives 2592000. A configured -1 becomes -86400, which the >= 0
    // tests on reapAge_ still take as no reaping.
    reapAge_ = int64_t(value) * kSecondsPerDay;
  }
  value = -1;
  configuration->GetLong(descriptor, Key(section, prefix, "storepurgeage").c_str(), value, nullptr, -1, -1);
  // Here -1 is kept as it is, for never; 7 days become 604800 seconds.
  purgeAge_ = value == -1 ? -1 : int64_t(value) * kSecondsPerDay;
  return 1;
}

void CEmailStore::SetLimits(int maxMessages, int64_t reapAge, int64_t purgeAge) {
  CSingleLock lock(&storeLock_, true);
  maxMessages_ = maxMessages;
  reapAge_ = reapAge;
  purgeAge_ = purgeAge;
}

int CEmailStore::Open() {
  if (int rc = items_.Rescan(); rc != 0) {
    state_ = -1;
    return rc;
  }
  if (indexed_ == 0) {
    state_ = 0;
    return 0;
  }
  CSingleLock lock(&storeLock_, true);
  // State 2 lasts until the maintenance thread's first pass begins, so IsStarted is needed as well
  // to keep a second Open during the start delay from starting the thread again.
  if (state_ == 2 && !IsStarted()) {
    // When the index's Open returns 0, dbMark_ stays -1 and the first pass writes a row for each
    // message it walks. Otherwise the index time limits that pass to files changed after it.
    if (EmailStoreDb().Open() != 0) dbMark_ = EmailStoreDb().GetIndexTime();
    startDelayMs_ = startDelayMs;
    Start(0, startDelayMs);
  }
  return 0;
}

int CEmailStore::AddEmail(CEmailMessage* message) {
  // Room is made before the message is added. Both calls manage the store lock themselves and do
  // nothing for a store that is not indexed.
  EnforceMax();
  PurgeByAge(CachedTime(), kPurgePerAdd);
  int rc;
  {
    CSingleLock lock(&storeLock_, true);
    if (rc = items_.Rescan(); rc != 0) return rc;
    rc = items_.AddItem(message);
  }
  // Counted only once the file is in place. The release order pairs with the acquire in Arrivals,
  // so a reader that sees the new count can also rely on the finished addition.
  if (rc == 0) arrivals_.fetch_add(1, std::memory_order_release);
  // The result of InsertRow is dropped: the message file is stored, so the addition counts as done
  // even without a row.
  if (rc == 0 && indexed_ != 0) InsertRow(message);
  return rc;
}

int CEmailStore::MoveEmail(CEmailMessage* message, CEmailStore* target, int keepRow) {
  if (message == nullptr || target == nullptr) return kStoreNoItem;
  target->EnforceMax();
  // The item store reads the item's uid; keep a copy for the index.
  std::string uid = message->GetUidText() != nullptr ? message->GetUidText() : "";
  int rc = items_.MoveItem(message, &target->items_);
  if (rc != 0) return rc;
  target->arrivals_.fetch_add(1, std::memory_order_release);
  CSingleLock lock(&storeLock_, true);
  if (indexed_ != 0) {
    // With keepRow 0 the existing row is passed to the target store, or removed if the target has
    // no index. Otherwise the row is dropped and, for an indexed target, written anew from the
    // message.
    if (keepRow == 0) {
      if (target->indexed_ != 0) {
        EmailStoreDb().MoveEmail(uid.c_str(), target->storeUid_);
      } else {
        EmailStoreDb().RemoveEmail(uid.c_str());
      }
    } else {
      EmailStoreDb().RemoveEmail(uid.c_str());
      if (target->indexed_ != 0) target->InsertRow(message);
    }
  } else if (target->indexed_ != 0) {
    target->InsertRow(message);
  }
  return rc;
}

int CEmailStore::RemoveEmail(CEmailMessage* message) {
  if (message == nullptr) return kStoreNoItem;
  if (indexed_ == 0) return items_.RemoveItem(message);
  // An indexed store only marks the row here. The file goes later, when PurgeByAge reads the row
  // in one of its batches; DeleteItem is the way to delete at once.
  MarkPurgeUid(message->GetUidText());
  return 0;
}

int CEmailStore::DeleteItem(const char* id) {
  int rc = items_.DeleteItem(id);
  // The row is removed only after the file is gone, so a failed deletion leaves the message
  // listed.
  if (rc == 0 && indexed_ != 0) {
    CSingleLock lock(&storeLock_, true);
    EmailStoreDb().RemoveEmail(id);
  }
  return rc;
}

int CEmailStore::DeleteOldest(int64_t time) {
  CSingleLock lock(&storeLock_, true);
  if (indexed_ != 0) EmailStoreDb().RemoveStoreEmails(storeUid_);
  return items_.DeleteOldest(time);
}

int CEmailStore::MoveAllTo(CEmailStore* target) {
  if (target == nullptr) return kStoreNoItem;
  const int rc = items_.MoveAllTo(&target->items_);
  // One step is added whatever the result and however many messages moved, so Arrivals shows that
  // something may have come, not how much.
  target->arrivals_.fetch_add(1, std::memory_order_release);
  return rc;
}

// Steps through the items and returns the next one that is a CQueuedEmail and, for a time of 0 or
// more, lies strictly before it: with time 100, an item at 99 is returned and one at 100 is passed
// over. Items passed over are deleted here; a returned one belongs to the caller. The position is
// kept by items_ between calls.
CQueuedEmail* CEmailStore::Walk(bool first, int64_t time, int load) {
  for (CStoreItem* item = first ? items_.FirstItem(load) : items_.NextItem(load); item != nullptr;
       item = items_.NextItem(load)) {
    auto* email = dynamic_cast<CQueuedEmail*>(item);
    if (email == nullptr || (time >= 0 && item->time >= time)) {
      delete item;
      continue;
    }
    return email;
  }
  return nullptr;
}

CQueuedEmail* CEmailStore::FirstQueued() { return Walk(true, -1, 1); }
CQueuedEmail* CEmailStore::NextQueued() { return Walk(false, -1, 1); }
CQueuedEmail* CEmailStore::FirstDue(int64_t time, int load) { return Walk(true, time, load); }
CQueuedEmail* CEmailStore::NextDue(int64_t time, int load) { return Walk(false, time, load); }

CQueuedEmail* CEmailStore::LoadEmail(const char* uid) {
  CStoreItem* item = items_.LoadItem(uid);
  auto* email = dynamic_cast<CQueuedEmail*>(item);
  if (email == nullptr) {
    delete item;
    // A uid that yields no e-mail loses its row, so that later queries do not offer it again.
    // Loading can therefore change the index.
    if (indexed_ != 0) EmailStoreDb().RemoveEmail(uid);
  }
  return email;
}

// The single-uid Mark methods end here. Only the state in the index changes; the file is not
// touched.
int CEmailStore::SetFlags(const char* uid, int flags) {
  EmailStoreDb().SetEmailStatus(uid, flags);
  return 0;
}

int CEmailStore::SetFlagsList(const std::vector<std::string>& uids, int flags) {
  EmailStoreDb().SetEmailStatusList(uids, flags);
  return 0;
}

int CEmailStore::MarkDeleted(CEmailMessage* message) {
  return message != nullptr ? SetFlags(message->GetUidText(), kEmailDeleted) : 0;
}
int CEmailStore::MarkDeletedUid(const char* uid) { return SetFlags(uid, kEmailDeleted); }
int CEmailStore::MarkDeletedUids(const std::vector<std::string>& uids) {
  return SetFlagsList(uids, kEmailDeleted);
}
int CEmailStore::MarkActiveUid(const char* uid) { return SetFlags(uid, kEmailActive); }
int CEmailStore::MarkActiveUids(const std::vector<std::string>& uids) {
  return SetFlagsList(uids, kEmailActive);
}
int CEmailStore::MarkPurgeUid(const char* uid) { return SetFlags(uid, kEmailToPurge); }
int CEmailStore::MarkPurgeUids(const std::vector<std::string>& uids) {
  return SetFlagsList(uids, kEmailToPurge);
}

int CEmailStore::PurgeAllDeleted() {
  // Deleted rows are only moved on to the purge state. Their files follow in the batches of
  // PurgeByAge, 4 per added message or 500 per maintenance pass, so 1200 rows need three passes.
  EmailStoreDb().MarkStoreEmails(storeUid_, true, 0, 0, kEmailDeleted, kEmailToPurge);
  return 0;
}

int CEmailStore::InsertRow(CEmailMessage* message) {
  if (indexed_ == 0) return kEmailStoreNotIndexed;
  return EmailStoreDb().InsertRow(storeUid_, message);
}

int CEmailStore::CountEmails(int selection, int64_t* count) {
  if (indexed_ == 0) return kEmailStoreNotIndexed;
  Open();
  int rc = EmailStoreDb().CountEmails(storeUid_, selection, nullptr, 0, count);
  // A failed index call gives the same code as a store without an index, so callers cannot tell
  // the two apart.
  return rc == 0 ? 0 : kEmailStoreNotIndexed;
}

int CEmailStore::QueryEmails(std::unique_ptr<CEmailStoreCursor>* cursor, int flags, const char* search,
                             int fieldMask, const char* ordering) {
  if (indexed_ == 0) return kEmailStoreNotIndexed;
  // Open comes before the query because it takes the store lock, and the cursor that the query
  // hands out holds the index lock, which must come second.
  Open();
  int rc = EmailStoreDb().QueryEmails(storeUid_, flags, cursor, nullptr, 0, 0, search, fieldMask, ordering);
  return rc == 0 ? 0 : kEmailStoreNotIndexed;
}

int CEmailStore::ListXml(int64_t changedSince, int selection, CStrBuf& out) {
  if (indexed_ == 0) return kEmailStoreNotIndexed;
  Open();
  // A caller whose time is at or past the folder's last change gets this code instead of a list. A
  // time of 0 or below skips the test and lists in any case.
  if (changedSince > 0 && changedSince >= items_.GetChangeTime()) return kIndexUnavailable;
  CStrBuf rows;
  int total = 0;
  // Bit 16 limits the list to this store and is stripped before the index sees the selection: 18
  // lists this store with selection 2, while 2 alone passes store 0.
  int64_t store = (selection & 16) != 0 ? storeUid_ : 0;
  if (EmailStoreDb().ListEmails(store, 0, selection & ~16, rows, &total, nullptr, -1, -1, nullptr, 0,
                                nullptr) != 0) {
    return kIndexQueryFailed;
  }
  // The total stands in the opening tag but is known only after the query, which is why the rows
  // were collected in a buffer of their own.
  std::string head = "<store total=\"" + std::to_string(total) + "\" ready=\"" +
                     (state_ == 1 || state_ == 2 ? "false" : "true") + "\">";
  out.AppendBytes(int(head.size()), head.c_str());
  out.Append(rows);
  out.Append("</store>");
  return 0;
}

int CEmailStore::GetStoreOfUid(const char* uid, CStrBuf& out) {
  return EmailStoreDb().FindStoreName(uid, out) == 0 ? 0 : -1;
}

int CEmailStore::QueryEmailsByAddress(const std::vector<std::string>* addresses,
                                      std::unique_ptr<CEmailStoreCursor>* cursor) {
  if (indexed_ == 0) return kEmailStoreNotIndexed;
  if (addresses == nullptr || addresses->empty()) return kStoreNoItem;
  Open();
  int rc = EmailStoreDb().QueryEmails(storeUid_, -1, cursor, addresses, 0, 0, nullptr, 0, nullptr);
  return rc == 0 ? 0 : kEmailStoreNotIndexed;
}

int CEmailStore::QueryEmailsSorted(int flags, std::unique_ptr<CEmailStoreCursor>* cursor,
                                   const char* ordering, int offset, int count) {
  if (indexed_ == 0) return kEmailStoreNotIndexed;
  Open();
  int rc = EmailStoreDb().QueryEmails(storeUid_, flags, cursor, nullptr, offset, count, nullptr, 0, ordering);
  return rc == 0 ? 0 : kEmailStoreNotIndexed;
}

int CEmailStore::FindUid(const char* search, int flags, CStrBuf& out) {
  std::unique_ptr<CEmailStoreCursor> cursor;
  if (indexed_ == 0) return -1;
  Open();
  // every field the search text can name
  if (EmailStoreDb().QueryEmails(storeUid_, flags, &cursor, nullptr, 0, 1, search, 0xffff, nullptr) != 0 ||
      cursor == nullptr || cursor->Next() != 0 || cursor->GetUid() == nullptr) {
    return -1;
  }
  // The text is copied while the cursor is still alive, as it belongs to the cursor's current row.
  out.Assign(int(std::strlen(cursor->GetUid())), cursor->GetUid());
  return 0;
}

int CEmailStore::HasRows(int flags, bool* value) {
  int64_t count = 0;
  if (indexed_ == 0) return -1;
  Open();
  if (EmailStoreDb().CountEmails(storeUid_, flags, nullptr, 1, &count) != 0) return -1;
  if (value != nullptr) *value = count > 0;
  return 0;
}

CQueuedEmail* CEmailStore::LoadByQuery(const char* search, int flags, int fieldMask) {
  std::string uid;
  {
    std::unique_ptr<CEmailStoreCursor> cursor;
    if (indexed_ == 0) return nullptr;
    Open();
    if (EmailStoreDb().QueryEmails(storeUid_, flags, &cursor, nullptr, 0, 1, search, fieldMask, nullptr) !=
            0 ||
        cursor == nullptr || cursor->Next() != 0 || cursor->GetUid() == nullptr) {
      return nullptr;
    }
    // Copied into a string that outlives the cursor, since LoadEmail runs after the cursor is
    // gone.
    uid = cursor->GetUid();
  }  // the cursor holds the index lock; LoadEmail may take it
  return LoadEmail(uid.c_str());
}

int CEmailStore::ReadEmailText(const char* uid, CStrBuf& out, int64_t limit) {
  if (uid == nullptr || *uid == '\0') return -9;
  std::string path = items_.BuildItemPathFromName(uid, false);
  std::ifstream file(path, std::ios::binary);
  if (path.empty() || !file) return -9;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // With a limit of 1000, a text of 1999 bytes passes and one of 2000 is refused. A limit of 0
  // refuses even an empty file. The whole file has been read by then, so the limit bounds what is
  // returned, not what is read.
  if (limit != -1 && int64_t(text.size()) >= 2 * limit) return -10;
  out.Assign(int(text.size()), text.c_str());
  return 0;
}

void CEmailStore::LogTotals(CLogFile* log) {
  // The log level is tested first, to spare four index counts when the line would not be written.
  if (log == nullptr || indexed_ == 0 || !log->Passes(kLogMessage, kLogDebug)) return;
  int64_t counts[4] = {0, 0, 0, 0};
  const int selections[4] = {-1, kEmailActive, kEmailDeleted, kEmailToPurge};
  for (int i = 0; i < 4; ++i) EmailStoreDb().CountEmails(storeUid_, selections[i], nullptr, 0, &counts[i]);
  log->LogF(kLogMessage, kLogDebug, "Store Total: %ld (%ld active, %ld deleted, %ld to purge)",
            long(counts[0]), long(counts[1]), long(counts[2]), long(counts[3]));
}

int CEmailStore::MoveUids(const std::vector<std::string>& uids, CEmailStore* target) {
  if (target == nullptr) return MarkDeletedUids(uids);
  for (const std::string& uid : uids) {
    std::unique_ptr<CQueuedEmail> email(LoadEmail(uid.c_str()));
    // A uid that cannot be loaded is skipped, and so is a failed move; the result is 0 either way.
    // The keepRow of 0 passes the existing row to the target, with the state it has.
    if (email != nullptr) MoveEmail(email.get(), target, 0);
  }
  return 0;
}

int CEmailStore::RedirectUids(const std::vector<std::string>& uids, CEmailSubmitter* processor,
                              const char* sender, const char* prefix, const char* metaName,
                              CEmailStore* copyStore) {
  int handed = 0;
  for (const std::string& uid : uids) {
    std::unique_ptr<CQueuedEmail> email(LoadEmail(uid.c_str()));
    if (email == nullptr) continue;
    if (prefix != nullptr && *prefix != '\0') {
      std::string text = prefix;
      const char* value = metaName != nullptr && *metaName != '\0' ? email->GetMeta(metaName) : nullptr;
      // The value is put in as text, never used as a format.
      size_t at = text.find("%s");
      // Only the first "%s" is replaced. Without a value the prefix is used as it stands, "%s"
      // included.
      if (value != nullptr && *value != '\0' && at != std::string::npos) text.replace(at, 2, value);
      email->PrefixSubject(text.c_str());
    }
    if (sender != nullptr && *sender != '\0') email->SetSender(sender);
    if (copyStore != nullptr) {
      email->SetModified(1);
      copyStore->AddEmail(email.get());
      email->SetModified(1);
    }
    if (processor != nullptr) {
      // A copy: the message stays in this store.
      CEmailMessage* handedOver = email.release();
      // The processor may replace the message or set the pointer to null, so ownership left the
      // unique_ptr beforehand, and whatever the pointer holds afterwards is deleted here.
      processor->SubmitEmail(this, handedOver, 1, 0);
      delete handedOver;
      handed = 1;
    }
  }
  return handed;
}

int CEmailStore::DeleteMatching(const char* pattern) {
  if (pattern == nullptr) return 0;
  std::vector<std::string> ids;
  {
    CSingleLock lock(&storeLock_, true);
    const std::string prefix = items_.Name() + "_";
    const std::string extension = ".qvtl";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(items_.Folder(), ec)) {
      std::string name = entry.path().filename().string();
      // With the store name "inbox", the file "inbox_42.qvtl" has 13 characters, 6 of prefix and 5
      // of extension, which leaves the id "42". The <= also drops a name with nothing between the
      // two.
      if (name.size() <= prefix.size() + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
        continue;
      }
      std::string id = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
      if (WildcardMatch(pattern, id.c_str(), 1) != 0) ids.push_back(id);
    }
  }
  int deleted = 0;
  // Deletion waits until the listing is finished, so the folder does not change under the
  // directory iterator. DeleteItem also takes care of the rows, and only successful deletions are
  // counted.
  for (const std::string& id : ids) deleted += DeleteItem(id.c_str()) == 0 ? 1 : 0;
  return deleted;
}

CQueuedEmail* CEmailStore::LoadByShortcode(const char* shortcode) {
  CStrBuf uid;
  if (EmailStoreDb().FindUidByShortcode(shortcode, uid) != 0 || uid.length == 0) return nullptr;
  return LoadEmail(uid.c_str());
}

int CEmailStore::MarkSelectionDeleted(const char* search, int fieldMask,
                                      const std::vector<std::string>* addresses) {
  bool none = (search == nullptr || *search == '\0') && (addresses == nullptr || addresses->empty());
  // An empty selection does not mean that nothing happens: DeleteOldest drops this store's rows
  // outright instead of marking them, so callers must check for empty input first if they want no
  // effect.
  if (none) return DeleteOldest(-1);
  EmailStoreDb().MarkMatchingDeleted(storeUid_, search, fieldMask, -1, addresses, 0);
  return 0;
}

// The qualified name reaches the free function; without it the call would find this member and
// recurse without end.
std::string CEmailStore::FormatEmailKey(CEmailMessage* message) { return vireloft::FormatEmailKey(message); }

bool CEmailStore::IsSameFolder(CEmailStore* other) {
  return other != nullptr && other->items_.Folder() == items_.Folder();
}

int CEmailStore::EnforceMax() {
  // The item count is a cheap first test that avoids an index query on most additions to a store
  // below its maximum.
  if (indexed_ == 0 || items_.GetItemCount() <= maxMessages_) return 0;
  int64_t active = 0;
  if (EmailStoreDb().CountEmails(storeUid_, kEmailActive, nullptr, 0, &active) != 0) return 0;
  if (active > maxMessages_) {
    // One more than the excess is marked, to leave room for the message about to come: with a
    // maximum of 100000 and 100005 active rows, 6 are asked for and 99999 remain. At exactly the
    // maximum nothing is marked. The files stay until the rows are purged.
    EmailStoreDb().MarkStoreEmails(storeUid_, false, int(active - maxMessages_ + 1), 0, kEmailActive,
                                   kEmailDeleted);
  }
  return 0;
}

int CEmailStore::PurgeByAge(int64_t now, int count) {
  if (indexed_ == 0) return 0;
  CSingleLock lock(&storeLock_, true);
  int64_t reapLimit = reapAge_ >= 0 ? now - reapAge_ : 0;
  int64_t purgeLimit = purgeAge_ >= 0 ? now - purgeAge_ : 0;
  // At time 1700000000, a reap age of 2592000 seconds gives the limit 1697408000. A limit of 0 or
  // below, from an age longer than the clock's time, skips the step, because 0 is what calls
  // without a time limit pass.
  if (reapAge_ >= 0 && reapLimit > 0) {
    EmailStoreDb().MarkStoreEmails(storeUid_, false, 0, reapLimit, kEmailActive, kEmailDeleted);
  }
  if (purgeAge_ >= 0 && purgeLimit > 0) {
    EmailStoreDb().MarkStoreEmails(storeUid_, false, 0, purgeLimit, kEmailDeleted, kEmailToPurge);
  }
  std::vector<int64_t> ids;
  std::vector<std::string> uids;
  EmailStoreDb().ReadPurgeRows(storeUid_, count, ids, uids);
  if (ids.empty()) return 0;
  EmailStoreDb().RemoveEmails(ids);
  // Goes to items_ directly, since the rows are already gone and the store's own DeleteItem would
  // look for them again. The store lock is held for the whole batch, which is why count keeps it
  // small.
  for (const std::string& uid : uids) items_.DeleteItem(uid.c_str());
  return 1;
}

int CEmailStore::RunMaintenance() {
  if (indexed_ == 0) return 0;
  int64_t now = platform::WallClockNow();
  // Any state but 0 means that the folder has not been walked yet. State 1 marks the walk as
  // running, and ListXml reports the store as not ready until it ends.
  if (state_ != 0) {
    int64_t reapLimit;
    int64_t purgeLimit;
    {
      CSingleLock lock(&storeLock_, true);
      reapLimit = reapAge_ >= 0 ? now - reapAge_ : -1;
      // The purge age counts from the end of the reap age: with 10 days to reap and 5 to purge, a
      // message is marked for purging after 15 days. If either age is off, the limit is -1, which
      // no positive message time lies below.
      purgeLimit = reapAge_ >= 0 && purgeAge_ >= 0 ? now - purgeAge_ - reapAge_ : -1;
      state_ = 1;
    }
    int walked = 0;
    for (CQueuedEmail* email = FirstDue(now, 1); email != nullptr && !IsStopRequested();
         email = NextDue(now, 1)) {
      std::unique_ptr<CQueuedEmail> owned(email);
      ++walked;
      CSingleLock lock(&storeLock_, true);
      // Files not changed since dbMark_ are taken to have their row already. The change time also
      // catches a file moved into the folder with its old modification time.
      if (FileChangeTime(email->GetFileName()) > dbMark_) {
        InsertRow(email);
        if (reapAge_ >= 0 && email->time > 0) {
          // The older limit is tested first, since a message past it is past reapLimit as well and
          // would otherwise only be marked deleted.
          if (email->time < purgeLimit) {
            MarkPurgeUid(email->GetUid());
          } else if (email->time < reapLimit) {
            MarkDeletedUid(email->GetUid());
          }
        }
      }
      items_.SetItemCount(walked);
      // Released before the pause, so that additions and deletions can get in between messages
      // during a long walk.
      lock.Unlock();
      if (walked % 5 == 0) SleepUnlessStopped(5);
    }
    CSingleLock lock(&storeLock_, true);
    items_.SetItemCount(walked);
    state_ = 0;
    return 1;
  }
  // A pass that found rows to purge may have left more behind, so it is followed by the shorter
  // wait.
  if (!IsStopRequested()) SleepUnlessStopped(PurgeByAge(now, kPurgePerPass) != 0 ? busySleepMs : idleSleepMs);
  return 1;
}

}  // namespace vireloft
