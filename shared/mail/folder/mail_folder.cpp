/*
 * Keeps one mail folder as chains of text records in a block store, with an index, refmap.dat, of
 * live and removed messages. Init sets the path; LoadIndex then opens store and index on first
 * use, and Release drops both so that the next call reads them again. Adding a message places its
 * records first and its index entry last; reading finds the index entry, pins the first record and
 * follows the Key distances. folderLock_ guards index and store; compactLock_, taken second where
 * both are needed, guards shadow_ and damaged_. Mirror passes changes to the shadow folder of a
 * running compaction.
 */
#include "shared/mail/folder/mail_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/base/io/files.h"
#include "shared/core/model/log_target.h"
#include "shared/mail/message/email_message.h"
#include "shared/mail/mime/mime_body.h"
#include "shared/mail/mime/mime_text.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

namespace {

// The process-wide marker: when it exists, an index repair raises the uid
// validity.
constexpr char kUidValidityMarker[] = "./temp/uidvalidity.dat";
// refmap.dat of 2^24 messages and as many removed ones.
constexpr uint64_t kMaxIndexBytes = 16 + 2 * 16ULL * (1u << 24) + 8;

uint32_t Now() { return uint32_t(platform::Env::Current()->WallClockNow()); }

// Creates each level in turn: "a/b" makes "a", then "a/b". The empty piece before a leading slash
// is skipped. EEXIST is accepted at each level, so the check at the end is what catches a plain
// file standing at the path.
bool MakeFolders(const std::string& path) {
  platform::Env* env = platform::Env::Current();
  std::string partial;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (!partial.empty() && env->MakeFolder(partial.c_str(), CMailFolder::kFolderMode) != 0 &&
        errno != EEXIST)
      return false;
    at = slash + 1;
  }
  return IsFolder(path.c_str());
}

// An attachment that a reader would call one: named, not a TNEF wrapper
// and not a part the text refers to by its Content-ID.
bool HasNamedAttachment(CEmailMessage* message) {
  for (CMimePart* part = FindFirstAttachment(message, false, false, false, false); part != nullptr;
       part = FindNextAttachment(message, part, false, false, false, false)) {
    auto* multipart = dynamic_cast<CMimeMultipart*>(part);
    if (multipart == nullptr) continue;
    const char* name = GetFileName(*multipart);
    if (name == nullptr || *name == '\0' || strcasestr(name, "winmail.dat") != nullptr) continue;
    if (part->GetHeader(11, "Content-ID:") != nullptr) continue;
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- uid table

void CUidTable::Append(const CMessageRecord& record) {
  // Capacity doubles while small and grows by at most 2048 records at a time later: 8 becomes 16,
  // but 4096 becomes 6144. An empty table starts with room for 4.
  if (items_.capacity() - items_.size() < 4) {
    size_t grow = std::min<size_t>(std::max<size_t>(items_.capacity(), 1), 2048);
    items_.reserve(std::max(items_.capacity() + grow, items_.size() + 4));
  }
  // Appending in key order keeps the table sorted, so a later Sort costs nothing; only a smaller
  // key than the last one clears the flag.
  if (!items_.empty() && Key(record) < Key(items_.back())) sorted_ = false;
  items_.push_back(record);
}

// Erasing keeps the order of the rest, so sorted_ stays valid. Indexes above the removed one shift
// down by one.
void CUidTable::RemoveAt(size_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + std::ptrdiff_t(index));
}

// The sort is stable: records with equal keys stay in the order they were appended.
void CUidTable::Sort() {
  if (sorted_) return;
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const CMessageRecord& a, const CMessageRecord& b) { return Key(a) < Key(b); });
  sorted_ = true;
}

// Sorts first, so an index taken before an Append may no longer point at the same record
// afterwards. Returns the first record with the key, or -1.
int CUidTable::Find(uint32_t key) {
  Sort();
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [this](const CMessageRecord& r, uint32_t k) { return Key(r) < k; });
  if (it == items_.end() || Key(*it) != key) return -1;
  return int(it - items_.begin());
}

// ---------------------------------------------------------------- folder

CMailFolder::CMailFolder() = default;

CMailFolder::~CMailFolder() {
  {
    // The shadow goes first: while shadow_ is set, Release returns early and the Close below would
    // leave this folder's tables and store in place.
    std::lock_guard<std::recursive_mutex> compact(compactLock_);
    if (shadow_) {
      shadow_->Close();
      shadow_.reset();
    }
  }
  Close();
}

// The suffix joins the folder's own name, so the sibling shares its parent: "/mail/inbox/" with
// "backup" gives "/mail/inboxbackup/". The swap in Compact and Repair renames between such paths.
std::string CMailFolder::SiblingPath(const std::string& path, const char* suffix) {
  std::string base = path;
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  return base + suffix + "/";
}

void CMailFolder::LogFailure(const char* what, int error) {
  if (log_ == nullptr) return;
  char line[768];
  // An error of 0 is reported as EIO, so the line does not read as a failure with "Success".
  // Longer text is cut to fit the buffer.
  std::snprintf(line, sizeof line, "Mail folder %s: %s failed: %s", path_.c_str(), what,
                std::strerror(error != 0 ? error : EIO));
  log_->Log(1, 1, line);
}

int CMailFolder::Init(const char* path, const char* displayName, bool create, int compression) {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  name_ = displayName != nullptr ? displayName : "";
  path_ = path != nullptr ? path : "";
  std::replace(path_.begin(), path_.end(), '\\', '/');
  if (path_.empty() || path_.back() != '/') path_ += '/';
  compression_ = compression;
  // Needs path_ in its final form, and must run before the folder is looked for: recovery may
  // rename a waiting backup to this path, and creating an empty folder first would block that.
  RecoverSiblings();
  bool exists = IsFolder(path_.c_str());
  if (create) {
    if (exists) {
      // A first value only: LoadIndex replaces it when refmap.dat holds a uid validity of its own.
      uidValidity_ = uint32_t(GetPathCreatedTime(path_.c_str()));
    } else {
      uidValidity_ = Now();
      lastChange_ = uidValidity_;
      if (!MakeFolders(path_.substr(0, path_.size() - 1))) {
        LogFailure("creating the folder", errno);
        return kStoreFailed;
      }
      // The new folder's entry lives in its parent, so the parent must be synced for the folder to
      // survive a crash.
      if (!platform::SyncParentFolder(path_.substr(0, path_.size() - 1).c_str())) {
        LogFailure("syncing the parent folder", errno);
        return kStoreFailed;
      }
    }
  } else if (uidValidity_ == 0 && exists) {
    uidValidity_ = uint32_t(GetPathCreatedTime(path_.c_str()));
  }
  if (acl_ && !acl_->Loaded()) acl_->Load();
  return kStoreOk;
}

void CMailFolder::SetName(const char* displayName) {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  name_ = displayName != nullptr ? displayName : "";
}

// Returns kStoreOk only when this call opened the store. An already open store gives the same code
// as a failed opening, so callers test store_ before they call. The code from the store itself is
// kept in storeOpenResult_, which Compact and Repair check on their new folders.
int CMailFolder::OpenStore() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  if (store_) return kStoreHeaderRewritten;
  // The factory makes every entry the store creates a CMessageEntry, which is what allows the
  // static_casts from CStoreEntry elsewhere in this class.
  auto store = std::make_unique<CBlockStore>([] { return static_cast<CStoreEntry*>(new CMessageEntry); });
  store->SetLog(log_);
  int rc = store->Open(path_.c_str(), "email", kStoreBlockHint, kStoreTotalBlocks, kStoreMarker,
                       kStoreCacheEntries, kStoreCacheBytes, kStoreInitialSize, true);
  storeOpenResult_ = rc;
  if (rc == kStoreFailed || !store->IsOpen()) {
    LogFailure("opening the message store", store->LastError());
    return kStoreHeaderRewritten;
  }
  // A rewritten header still leaves a usable store, but the folder is marked so that
  // NeedsCompaction answers true.
  if (rc == kStoreHeaderRewritten) {
    std::lock_guard<std::recursive_mutex> compact(compactLock_);
    damaged_ = true;
  }
  store_ = std::move(store);
  return kStoreOk;
}

// Does its work once: the presence of table_ marks the index as loaded, until Release drops it. A
// short or unreadable index does not fail the call; what can be used is kept and damaged_ is set.
void CMailFolder::LoadIndex() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  if (table_) return;
  table_ = std::make_unique<CUidTable>(CUidTable::kByUid);
  removed_ = std::make_unique<CUidTable>(CUidTable::kByBlock);
  if (!store_) OpenStore();
  // Blocks from 1 up to nextFree - 1 can hold records; a value above 1 therefore means the store
  // is not empty.
  uint64_t nextFree = store_ ? store_->NextFreeBlock() : 0;
  bool damaged = false;
  std::string bytes;
  if (!ReadSmallFile((path_ + "refmap.dat").c_str(), bytes, kMaxIndexBytes)) {
    // Records without an index: the uids restart, so the uid validity must
    // change for clients that cached the old ones.
    if (nextFree > 1) {
      damaged = true;
      uidValidity_ = Now();
      indexDirty_ = true;
    }
  } else {
    // The raw bytes are kept so that SaveIndexLocked can put this index back when a new one cannot
    // be made durable.
    savedIndex_ = bytes;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t size = bytes.size();
    size_t at = 0;
    auto word = [&](uint32_t& out) {
      if (at + 4 > size) return false;
      out = GetU32(in + at);
      at += 4;
      return true;
    };
    // Reads a count and that many 16-byte records, but no more than the remaining bytes hold. A
    // count of 10 with 50 bytes left yields 3 records, moves on by 48 bytes and returns false. The
    // cap also keeps a wrong count from reading past the buffer.
    auto records = [&](CUidTable& table) {
      uint32_t count;
      if (!word(count)) return false;
      size_t whole = (size - at) / 16;
      size_t take = std::min<size_t>(count, whole);
      for (size_t i = 0; i < take; ++i) {
        const unsigned char* r = in + at + 16 * i;
        table.Append(CMessageRecord{GetU32(r), GetU32(r + 4), GetU32(r + 8), GetU32(r + 12)});
      }
      at += 16 * take;
      return take == count;
    };
    uint32_t version = 0;
    uint32_t validity = uidValidity_;
    uint32_t next = nextUid_;
    // Files of version 0 or 1 have no uid validity word, so the next uid follows the version
    // directly and the value set by Init stays in force.
    bool ok = word(version) && (version <= 1 || word(validity)) && word(next);
    if (ok) {
      version_ = version;
      uidValidity_ = validity;
      nextUid_ = next;
      // The removed list starts where the live list ends, so it is not read when the live list is
      // cut short.
      ok = records(*table_) && records(*removed_);
    }
    // Memory now matches the file; the cleanup below raises the flag again if it changes anything.
    indexDirty_ = false;
    if (!ok) damaged = true;
  }
  // Keep the first record of each uid; later ones and records that point
  // outside the store become removed records.
  std::vector<CMessageRecord>& items = table_->Items();
  // A stable sort keeps records of one uid in file order, so the first one read is the one kept.
  // Uids 5, 5, 7 leave the first 5 and the 7.
  std::stable_sort(items.begin(), items.end(),
                   [](const CMessageRecord& a, const CMessageRecord& b) { return a.Uid() < b.Uid(); });
  std::vector<CMessageRecord> kept;
  kept.reserve(items.size());
  for (const CMessageRecord& record : items) {
    bool duplicate = !kept.empty() && kept.back().Uid() == record.Uid();
    bool outside = record.block == 0 || (store_ && record.block >= nextFree) || record.Uid() == 0;
    if (duplicate || outside) {
      removed_->Append(record);
      indexDirty_ = true;
      // A duplicate alone is only moved aside; a record without a usable block or uid also marks
      // the folder as damaged.
      if (outside) damaged = true;
      continue;
    }
    kept.push_back(record);
  }
  items.swap(kept);
  table_->Sort();
  uint32_t maxUid = items.empty() ? 0 : items.back().Uid();
  // The next uid must lie above every uid in use, or a new message would share one. A highest uid
  // of 120 with a stored next uid of 100 gives 121. The sum is made in 64 bits so that it cannot
  // wrap.
  if (uint64_t(maxUid) + 1 > nextUid_) {
    nextUid_ = maxUid + 1;
    indexDirty_ = true;
    if (PathExists(kUidValidityMarker)) ++uidValidity_;
  }
  countUndeleted_ = -1;
  sizeUndeleted_ = -1;
  if (damaged) {
    std::lock_guard<std::recursive_mutex> compact(compactLock_);
    damaged_ = true;
  }
}

// The caller holds folderLock_. An index that is not loaded or not dirty counts as saved. After a
// failure indexDirty_ stays set, so the next save tries again.
bool CMailFolder::SaveIndexLocked() {
  if (!table_ || !indexDirty_) return true;
  // The store first: the index may name records that so far live only in
  // its cache.
  if (store_ && !store_->Flush()) {
    LogFailure("flushing the message store", store_->LastError());
    return false;
  }
  // Same layout as LoadIndex reads: version, uid validity for versions above 1, next uid, then the
  // live and the removed list, each with its count in front. A change here needs the same change
  // there.
  std::vector<unsigned char> out;
  auto put = [&out](uint32_t value) {
    unsigned char raw[4];
    PutU32(raw, value);
    out.insert(out.end(), raw, raw + 4);
  };
  put(version_);
  if (version_ > 1) put(uidValidity_);
  put(nextUid_);
  for (CUidTable* table : {table_.get(), removed_.get()}) {
    put(uint32_t(table->Count()));
    for (size_t i = 0; i < table->Count(); ++i) {
      const CMessageRecord& r = (*table)[i];
      put(r.word);
      put(r.block);
      put(r.size);
      put(r.info);
    }
  }
  std::string path = path_ + "refmap.dat";
  if (!platform::ReplaceFileAtomically(path.c_str(), out.data(), out.size(), int(platform::kOwnerOnlyMode))) {
    LogFailure("saving refmap.dat", errno);
    return false;
  }
  if (!platform::SyncParentFolder(path.c_str())) {
    // Not durable, so not acknowledged: the previous index goes back.
    int error = errno;
    if (savedIndex_.empty())
      platform::Env::Current()->Unlink(path.c_str());
    else
      platform::ReplaceFileAtomically(path.c_str(), savedIndex_.data(), savedIndex_.size(),
                                      int(platform::kOwnerOnlyMode));
    platform::SyncParentFolder(path.c_str());
    LogFailure("syncing the folder", error);
    return false;
  }
  // Only an index known to be durable becomes the one to fall back on.
  savedIndex_.assign(reinterpret_cast<const char*>(out.data()), out.size());
  indexDirty_ = false;
  return true;
}

bool CMailFolder::SaveIndex() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  return SaveIndexLocked();
}

// Goes on after a failure, so that a store that cannot be flushed does not keep the access list
// from being saved. The result is true only when every part succeeded.
bool CMailFolder::Flush() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  bool ok = true;
  if (store_ && !store_->Flush()) {
    LogFailure("flushing the message store", store_->LastError());
    ok = false;
  }
  // The call stands on the left of && so that it runs even when ok is already false.
  ok = SaveIndexLocked() && ok;
  if (acl_ && !acl_->Save()) {
    LogFailure("saving acl.dat", errno);
    ok = false;
  }
  return ok;
}

void CMailFolder::Close() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  CloseFiles();
}

// Releases the folder whether or not the saves succeed. Compact and Repair use the result to
// decide whether the old folder may be swapped out.
bool CMailFolder::CloseFiles() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  bool ok = true;
  if (acl_ && !acl_->Save()) {
    LogFailure("saving acl.dat", errno);
    ok = false;
  }
  ok = SaveIndexLocked() && ok;
  Release();
  return ok;
}

// Drops the tables without saving the index; CloseFiles saves first and then comes here. Compact
// and Repair call it after a swap, so that the next use reads the new folder.
int CMailFolder::Release() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  {
    std::lock_guard<std::recursive_mutex> compact(compactLock_);
    // A compaction gives up the folder lock between copies but still works from this table and
    // store, so they stay while it runs.
    if (shadow_) return 1;
  }
  table_.reset();
  removed_.reset();
  if (store_) {
    store_->Flush();
    store_.reset();
  }
  return 0;
}

CFolderAcl* CMailFolder::GetAcl() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  // Made on first use and owned by the folder: callers must not delete the pointer or keep it
  // longer than the folder.
  if (!acl_) acl_ = std::make_unique<CFolderAcl>(path_.c_str());
  return acl_.get();
}

std::string CMailFolder::GetPath() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  return path_;
}

std::string CMailFolder::GetName() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  return name_;
}

size_t CMailFolder::MemoryUsage() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  size_t bytes = sizeof(CMailFolder) + name_.size() + path_.size();
  if (table_) bytes += sizeof(CUidTable) + 16 * table_->Count();
  if (removed_) bytes += sizeof(CUidTable) + 16 * removed_->Count();
  if (store_) bytes += sizeof(CBlockStore) + size_t(store_->Cache()->MemoryInUse());
  std::lock_guard<std::recursive_mutex> compact(compactLock_);
  if (shadow_) bytes += shadow_->MemoryUsage();
  return bytes;
}

// Every change to flags or records must pass through here: -1 makes CountUndeleted and
// SizeUndeleted count again, and the dirty flag is what makes SaveIndexLocked write.
void CMailFolder::Changed() {
  indexDirty_ = true;
  countUndeleted_ = -1;
  sizeUndeleted_ = -1;
}

// Lets kMaintenanceEvery calls pass and does the work on the one after them. Fetches count as well
// as additions, and FetchLocked and NextPiece pin their entry before they call this.
void CMailFolder::CountMaintenance() {
  if (additions_ <= kMaintenanceEvery - 1) {
    ++additions_;
    return;
  }
  additions_ = 0;
  if (store_) {
    store_->MergeRecent(true);
    store_->Trim(nullptr, 0, false);
  }
}

// Repeats a change in the shadow folder. Without it, a message that was already copied would
// return to its old state at the swap. For one not copied yet the shadow finds no such uid, and
// the later copy takes the changed record.
void CMailFolder::Mirror(const std::function<void(CMailFolder&)>& change) {
  std::lock_guard<std::recursive_mutex> compact(compactLock_);
  if (shadow_) change(*shadow_);
}

uint32_t CMailFolder::InfoBits(CEmailMessage* message) {
  uint32_t info = 0;
  if (HasNamedAttachment(message)) info |= kInfoAttachment;
  int importance = message->GetImportance();
  if (importance > 0) info |= kInfoHighImportance;
  if (importance < 0) info |= kInfoLowImportance;
  switch (message->GetSensitivity()) {
    case 1:
      info |= kInfoPersonal;
      break;
    case 2:
      info |= kInfoPrivate;
      break;
    case 3:
      info |= kInfoConfidential;
      break;
    default:
      break;
  }
  // Reply and forward exclude each other, and reply wins when a message counts as both.
  if (message->IsReply())
    info |= kInfoReply;
  else if (message->IsForward())
    info |= kInfoForward;
  return info;
}

// Stores the text as a chain of records and adds the index record only when the whole chain is
// placed, so a failed addition does not show up in the folder. The folder lock is held throughout,
// which keeps other writers from placing records inside the chain.
int CMailFolder::AddMessage(uint32_t stamp, CEmailMessage* message, uint32_t flags, bool flush,
                            bool notRecent) {
  if (message == nullptr) return kStoreMissingArgument;
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  LoadIndex();
  if (!store_ && OpenStore() != kStoreOk) return kStoreFailed;
  if (nextUid_ > kMaxUid) return kStoreFull;
  uint32_t info = InfoBits(message);

  uint64_t textBytes = 0;
  uint64_t firstBlock = 0;
  std::unique_ptr<CStrBuf> pending;
  bool started = false;
  while (!started || pending) {
    auto* entry = new CMessageEntry;
    bool failed = false;
    // Fill takes the text left over from the previous record and returns what did not fit into
    // this one; the loop ends when nothing is left. textBytes grows into the message's size along
    // the way.
    pending = entry->Fill(message, textBytes, std::move(pending), stamp, compression_, &failed);
    started = true;
    if (failed) {
      delete entry;
      LogFailure("reading the message text", EIO);
      return kStoreFailed;
    }
    // Key is the distance in blocks to the next record of the message, and 0 marks the last one. A
    // record of 3 blocks placed at block 10 gets Key 3, so its successor is looked for at block
    // 13.
    entry->Key = pending ? store_->BlocksOf(entry) : 0;
    CStoreEntry* placed = entry;
    uint64_t block = store_->AddEntry(placed, false, true, true);
    // The index holds block numbers in 32 bits, so a higher one could not be recorded.
    if (block == 0 || block > 0xFFFFFFFFu) return kStoreFull;
    if (firstBlock == 0) firstBlock = block;
    CountMaintenance();
  }

  uint32_t uid = nextUid_ & kMaxUid;
  ++nextUid_;
  lastUid_ = uid;
  uint32_t recordFlags = (flags & 0xFF) | (notRecent ? 0u : uint32_t(kMailRecent));
  // One word holds both values: the uid in the low 24 bits and the flags in the top 8. Uid 5 with
  // flags 0x01 and notRecent gives 0x01000005. A size too large for 32 bits is stored as the
  // highest value.
  CMessageRecord record{uid | recordFlags << 24, uint32_t(firstBlock),
                        uint32_t(std::min<uint64_t>(textBytes, 0xFFFFFFFFu)), info};
  table_->Append(record);
  Changed();
  lastChange_ = Now();
  if (flush && !SaveIndexLocked()) {
    // Not stored: the message leaves the table and its uid stays used.
    int index = table_->Find(uid);
    if (index >= 0) table_->RemoveAt(size_t(index));
    Changed();
    return kStoreFailed;
  }
  return kStoreOk;
}

// Compact depends on the result: kStoreNotFound means that the message cannot be read here and is
// left out, while any other failure stops the compaction.
int CMailFolder::CopyMessageTo(uint32_t uid, CMailFolder* destination, bool flush, bool keepUid) {
  if (destination == nullptr) return kStoreMissingArgument;
  // Both folder locks together, in one order whatever the roles, so that
  // copies in opposite directions cannot deadlock.
  std::unique_lock<std::recursive_mutex> first(this < destination ? folderLock_ : destination->folderLock_,
                                               std::defer_lock);
  std::unique_lock<std::recursive_mutex> second(this < destination ? destination->folderLock_ : folderLock_,
                                                std::defer_lock);
  if (destination == this) {
    first.lock();
  } else {
    std::lock(first, second);
  }
  LoadIndex();
  if (!store_ && OpenStore() != kStoreOk) return kStoreFailed;
  int index = table_->Find(uid);
  if (index < 0) return kStoreNotFound;
  CMessageEntry* entry = nullptr;
  // Clears the Recent flag before the record's word is read below, so the copy does not carry it.
  int rc = FetchLocked(index, &entry, true, false);
  if (rc != kStoreOk) return rc;
  const CMessageRecord& record = (*table_)[size_t(index)];
  // Without keepUid only the flag byte is passed on, and ImportMessage fills in a new uid.
  uint32_t word = keepUid ? record.word : record.word & 0xFF000000u;
  rc = destination->ImportMessage(this, entry, word, record.size, flush, record.info, keepUid);
  Unpin(entry);
  return rc;
}

// Copies the chain record by record and then adds one index record. The caller keeps its pin on
// first; the later pieces are pinned by NextPiece and must be unpinned on every way out.
int CMailFolder::ImportMessage(CMailFolder* source, CMessageEntry* first, uint32_t word, uint32_t size,
                               bool flush, uint32_t info, bool keepUid) {
  if (source == nullptr || first == nullptr) return kStoreMissingArgument;
  // Every record of the message is placed under one hold of the lock, so
  // that the chain's Key distances stay true.
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  LoadIndex();
  if (!store_ && OpenStore() != kStoreOk) return kStoreFailed;
  uint32_t uid = word & kMaxUid;
  // The old uid is kept only when it is not 0 and still free here; otherwise the message gets the
  // next uid, as a new one would.
  bool keep = keepUid && uid > 0 && table_->Find(uid) < 0;
  if (!keep && nextUid_ > kMaxUid) return kStoreFull;

  uint64_t firstBlock = 0;
  CMessageEntry* current = nullptr;
  CMessageEntry* from = first;
  for (;;) {
    auto* entry = new CMessageEntry;
    if (!entry->CopyFrom(*from, (compression_ & 1) != 0)) {
      delete entry;
      if (current != nullptr) source->Unpin(current);
      LogFailure("copying a message record", EIO);
      return kStoreNotFound;
    }
    // The distance is worked out again, because a copy may take a different number of blocks than
    // its source. A source record with Key 5 whose copy fills 2 blocks gets Key 2.
    entry->Key = from->Key != 0 ? store_->BlocksOf(entry) : 0;
    CStoreEntry* placed = entry;
    uint64_t block = store_->AddEntry(placed, false, true, true);
    if (block == 0 || block > 0xFFFFFFFFu) {
      if (current != nullptr) source->Unpin(current);
      return kStoreFull;
    }
    if (firstBlock == 0) firstBlock = block;
    CountMaintenance();
    if (from->Key == 0) break;
    // NextPiece has already unpinned the previous piece and left current null when it fails, so
    // this way out has nothing to unpin.
    if (source->NextPiece(first, &current, false) != kStoreOk) {
      // The source chain ends early: the copy cannot be whole.
      LogFailure("reading the source message", EIO);
      return kStoreNotFound;
    }
    from = current;
  }
  if (current != nullptr) source->Unpin(current);

  if (keep) {
    // Moves the next uid past a kept one: keeping uid 90 while the next is 50 makes the next 91.
    if (uid >= nextUid_) nextUid_ = uid + 1;
    if ((compression_ & 1) == 0) word |= uint32_t(kMailCopiedPlain) << 24;
  } else {
    uid = nextUid_ & kMaxUid;
    ++nextUid_;
    word = (word & 0xFF000000u) | uid;
  }
  lastUid_ = uid;
  table_->Append(CMessageRecord{word, uint32_t(firstBlock), size, info});
  Changed();
  lastChange_ = Now();
  if (flush && !SaveIndexLocked()) {
    int index = table_->Find(uid);
    if (index >= 0) table_->RemoveAt(size_t(index));
    Changed();
    return kStoreFailed;
  }
  return kStoreOk;
}

// The caller holds folderLock_ and has loaded the index. On success the entry comes back pinned,
// and each such call needs a matching Unpin; on failure *out is null. A negative index is allowed,
// so lookups can be passed in unchecked.
int CMailFolder::FetchLocked(int index, CMessageEntry** out, bool clearRecent, bool markDamaged) {
  if (out == nullptr) return kStoreMissingArgument;
  *out = nullptr;
  if (index < 0 || size_t(index) >= table_->Count() || !store_) return kStoreNotFound;
  CMessageRecord& record = (*table_)[size_t(index)];
  CStoreEntry* entry = store_->GetEntry(record.block, false);
  if (entry == nullptr) {
    if (markDamaged) {
      std::lock_guard<std::recursive_mutex> compact(compactLock_);
      damaged_ = true;
    }
    return kStoreNotFound;
  }
  ++entry->Pins;
  // In memory only: saved with the next change that marks the index dirty.
  if (clearRecent) record.word &= ~(uint32_t(kMailRecent) << 24);
  CountMaintenance();
  *out = static_cast<CMessageEntry*>(entry);
  return kStoreOk;
}

// Sequence numbers are positions in uid order counted from 1, so number 1 is index 0. They shift
// when an earlier message is removed, whereas uids do not.
int CMailFolder::IndexOfSeq(uint32_t seq) {
  if (seq == 0 || seq > table_->Count()) return -1;
  table_->Sort();
  return int(seq - 1);
}

int CMailFolder::IndexOfUid(uint32_t uid) { return table_->Find(uid); }

int CMailFolder::FetchByUid(uint32_t uid, CMessageEntry** out) {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  LoadIndex();
  return FetchLocked(IndexOfUid(uid), out, true, false);
}

int CMailFolder::FetchBySeq(uint32_t seq, CMessageEntry** out) {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  LoadIndex();
  return FetchLocked(IndexOfSeq(seq), out, false, true);
}

// Leaves the folder as it is: FetchByUid clears the Recent flag in the same lookup, and FetchBySeq
// marks the folder damaged when the record is missing.
int CMailFolder::GetFirstEntryByUid(uint32_t uid, CMessageEntry** out) {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  LoadIndex();
  return FetchLocked(IndexOfUid(uid), out, false, false);
}

// Steps along the chain: a null *current starts from first, otherwise the step goes on from
// *current. The old piece is unpinned whatever the outcome, and *current ends up as the next
// pinned piece or null. The pin on first is left to the caller.
int CMailFolder::NextPiece(CMessageEntry* first, CMessageEntry** current, bool scan) {
  if (current == nullptr) return kStoreMissingArgument;
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  CMessageEntry* linked = *current != nullptr ? *current : first;
  CMessageEntry* old = *current;
  *current = nullptr;
  if (linked == nullptr || !store_) {
    if (old != nullptr) Unpin(old);
    return kStoreNotFound;
  }
  // Everything needed from the old piece is read before it is unpinned, as Unpin may delete an
  // entry that is not cached.
  uint64_t link = linked->Key;
  uint64_t next = linked->Block + link;
  // A Key must lead past its own record and stay inside the store.
  bool sound = link != 0 && link >= store_->BlocksOf(linked) && next < store_->NextFreeBlock();
  if (old != nullptr) Unpin(old);
  if (!sound) return kStoreNotFound;
  CStoreEntry* entry = store_->GetEntry(next, false);
  // With scan, a missing record is replaced by the next one the store can find from that block
  // onward.
  if (entry == nullptr && scan) entry = store_->FindEntryFrom(next);
  if (entry == nullptr) return kStoreNotFound;
  ++entry->Pins;
  *current = static_cast<CMessageEntry*>(entry);
  CountMaintenance();
  return kStoreOk;
}

void CMailFolder::Unpin(CMessageEntry* entry) {
  if (entry == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  if (entry->Pins > 0) --entry->Pins;
  // A scanned record was never cached: the last unpin releases it.
  if (entry->Cached == 0 && entry->Pins == 0) delete entry;
}

// Holds the pin on the first piece while ReadChain walks the rest. When the result is false, out
// may still hold part of the text.
bool CMailFolder::ReadMessage(uint32_t uid, CStrBuf& out, bool scan) {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  out.Empty();
  CMessageEntry* first = nullptr;
  if (GetFirstEntryByUid(uid, &first) != kStoreOk) return false;
  bool ok = ReadChain(first, out, scan);
  Unpin(first);
  return ok;
}

bool CMailFolder::ReadChain(CMessageEntry* first, CStrBuf& out, bool scan) {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  out.Empty();
  if (first == nullptr) return false;
  CCompressedBuffer piece;
  // GetBody returning false counts as a failure only for a compressed body, which then could not
  // be unpacked; a plain one is accepted. The same test guards the later pieces.
  bool ok = first->GetBody(piece) || !first->Body.IsCompressed();
  out.AppendBytes(piece.length, piece.data);
  CMessageEntry* current = nullptr;
  while (ok && NextPiece(first, &current, scan) == kStoreOk) {
    ok = current->GetBody(piece) || !current->Body.IsCompressed();
    out.AppendBytes(piece.length, piece.data);
  }
  if (current != nullptr) Unpin(current);
  return ok;
}

// Looks at the first piece only, and leaves its text in the caller's buffer, with line ends added
// when no header end was found.
std::unique_ptr<CMimeHeaderBlock> CMailFolder::ParseHeaders(CMessageEntry* first, CCompressedBuffer& buffer) {
  if (first == nullptr) return nullptr;
  first->GetBody(buffer);
  const char* end = buffer.FindHeaderEnd();
  int cut = -1;
  if (end != nullptr) {
    cut = int(end - buffer.data);
  } else {
    for (int round = 0; round < 2 && cut < 0; ++round) {
      // A message may stop without the blank line that closes its headers. "A: b" followed by one
      // line end needs one round, and a bare "A: b" needs two.
      buffer.AppendBytes(2, "\r\n");
      const char* last = buffer.FindLast("\r\n\r\n");
      if (last != nullptr) cut = int(last - buffer.data);
    }
  }
  auto block = std::make_unique<CMimeHeaderBlock>();
  block->SetHeaderText(cut >= 0 ? cut : buffer.length, buffer.data, true);
  return block;
}

// ---------------------------------------------------------------- queries

#define FOLDER_LOCKED                                      \
  std::lock_guard<std::recursive_mutex> lock(folderLock_); \
  LoadIndex()

// FOLDER_LOCKED takes the lock for the rest of the function and loads the index, so table_ and
// removed_ are set after it. It expands to two statements and must stand on its own line, not as
// the body of an if without braces.
int CMailFolder::Count() {
  FOLDER_LOCKED;
  return int(table_->Count());
}

uint32_t CMailFolder::UidAt(uint32_t seq) {
  FOLDER_LOCKED;
  int index = IndexOfSeq(seq);
  return index < 0 ? 0 : (*table_)[size_t(index)].Uid();
}

uint32_t CMailFolder::SeqOfUid(uint32_t uid) {
  FOLDER_LOCKED;
  int index = IndexOfUid(uid);
  return index < 0 ? 0 : uint32_t(index + 1);
}

// With uids 3, 7 and 9, uid 5 gives 2. A uid above all of them gives the last number, here 3, and
// an empty folder gives 1, so the result is never 0.
uint32_t CMailFolder::SeqAtOrAfterUid(uint32_t uid) {
  FOLDER_LOCKED;
  table_->Sort();
  for (size_t i = 0; i < table_->Count(); ++i)
    if ((*table_)[i].Uid() >= uid) return uint32_t(i + 1);
  return table_->Count() == 0 ? 1 : uint32_t(table_->Count());
}

uint32_t CMailFolder::MaxUid() {
  FOLDER_LOCKED;
  uint32_t most = 0;
  for (size_t i = 0; i < table_->Count(); ++i) most = std::max(most, (*table_)[i].Uid());
  return most;
}

// Fills at most room entries and returns how many were written; a longer folder is cut off without
// an error.
int CMailFolder::ListUids(bool byUid, int room, uint32_t* out) {
  if (room <= 0 || out == nullptr) return kStoreMissingArgument;
  FOLDER_LOCKED;
  table_->Sort();
  int n = 0;
  for (size_t i = 0; i < table_->Count() && n < room; ++i)
    out[n++] = byUid ? (*table_)[i].Uid() : uint32_t(i + 1);
  return n;
}

int CMailFolder::ListUnseen(bool byUid, int room, uint32_t* out) {
  if (room <= 0 || out == nullptr) return kStoreMissingArgument;
  FOLDER_LOCKED;
  table_->Sort();
  int n = 0;
  for (size_t i = 0; i < table_->Count() && n < room; ++i)
    if (((*table_)[i].Flags() & kMailSeen) == 0) out[n++] = byUid ? (*table_)[i].Uid() : uint32_t(i + 1);
  return n;
}

// Returns the number of unseen messages, while seq receives the first one's number, or 0 when
// there is none.
int CMailFolder::FirstUnseen(uint32_t* seq) {
  FOLDER_LOCKED;
  table_->Sort();
  int count = 0;
  uint32_t first = 0;
  for (size_t i = 0; i < table_->Count(); ++i) {
    if (((*table_)[i].Flags() & kMailSeen) != 0) continue;
    if (count++ == 0) first = uint32_t(i + 1);
  }
  if (seq != nullptr) *seq = first;
  return count;
}

// A message counts only when it has every bit of mask, whereas CountWithout wants none of them.
// With a mask of two bits, a message that has just one is counted by neither.
int CMailFolder::CountWith(uint32_t mask) {
  FOLDER_LOCKED;
  int n = 0;
  for (size_t i = 0; i < table_->Count(); ++i) n += ((*table_)[i].Flags() & mask) == mask ? 1 : 0;
  return n;
}

int CMailFolder::CountWithout(uint32_t mask) {
  FOLDER_LOCKED;
  int n = 0;
  for (size_t i = 0; i < table_->Count(); ++i) n += ((*table_)[i].Flags() & mask) == 0 ? 1 : 0;
  return n;
}

int CMailFolder::CountUndeleted() {
  FOLDER_LOCKED;
  // Counted once and kept until Changed resets it to -1.
  if (countUndeleted_ < 0) countUndeleted_ = CountWithout(kMailDeleted);
  return countUndeleted_;
}

int64_t CMailFolder::SizeUndeleted() {
  FOLDER_LOCKED;
  if (sizeUndeleted_ < 0) {
    int64_t sum = 0;
    for (size_t i = 0; i < table_->Count(); ++i)
      if (((*table_)[i].Flags() & kMailDeleted) == 0) sum += (*table_)[i].size;
    sizeUndeleted_ = sum;
  }
  return sizeUndeleted_;
}

int64_t CMailFolder::TotalSize() {
  FOLDER_LOCKED;
  int64_t sum = 0;
  for (size_t i = 0; i < table_->Count(); ++i) sum += (*table_)[i].size;
  return sum;
}

int64_t CMailFolder::SizeByUid(uint32_t uid) {
  FOLDER_LOCKED;
  int index = IndexOfUid(uid);
  return index < 0 ? int64_t(kStoreNotFound) : int64_t((*table_)[size_t(index)].size);
}

int64_t CMailFolder::SizeBySeq(uint32_t seq) {
  FOLDER_LOCKED;
  int index = IndexOfSeq(seq);
  return index < 0 ? int64_t(kStoreNotFound) : int64_t((*table_)[size_t(index)].size);
}

int CMailFolder::FlagsByUid(uint32_t uid) {
  FOLDER_LOCKED;
  int index = IndexOfUid(uid);
  return index < 0 ? int(kStoreNotFound) : int((*table_)[size_t(index)].Flags());
}

int CMailFolder::FlagsBySeq(uint32_t seq) {
  FOLDER_LOCKED;
  int index = IndexOfSeq(seq);
  return index < 0 ? int(kStoreNotFound) : int((*table_)[size_t(index)].Flags());
}

int64_t CMailFolder::InfoByUid(uint32_t uid) {
  FOLDER_LOCKED;
  int index = IndexOfUid(uid);
  return index < 0 ? int64_t(kStoreNotFound) : int64_t((*table_)[size_t(index)].info);
}

int64_t CMailFolder::InfoBySeq(uint32_t seq) {
  FOLDER_LOCKED;
  int index = IndexOfSeq(seq);
  return index < 0 ? int64_t(kStoreNotFound) : int64_t((*table_)[size_t(index)].info);
}

// how: 0 replace, 1 set bits, 2 clear bits.
int CMailFolder::ChangeFlags(int index, uint32_t flags, int how, bool save, bool mirror) {
  if (index < 0) return kStoreNotFound;
  CMessageRecord& record = (*table_)[size_t(index)];
  uint32_t uid = record.Uid();
  uint32_t now = record.Flags();
  // With current flags 0x05 and argument 0x04, replace gives 0x04, set gives 0x05 and clear gives
  // 0x01.
  uint32_t next = how == 0 ? flags : how == 1 ? (now | flags) : (now & ~flags);
  record.SetFlags(next);
  Changed();
  // The shadow gets the resulting flags rather than the operation, so both folders end up equal.
  // Its own result is ignored, since the message may not have been copied yet.
  if (mirror) Mirror([&](CMailFolder& shadow) { shadow.SetFlagsByUid(uid, next); });
  if (save && !SaveIndexLocked()) return kStoreFailed;
  return kStoreOk;
}

// This setter and the five after it change memory only; the index reaches the disk with the next
// save. The Mark and Unmark calls further down save at once.
int CMailFolder::SetFlagsByUid(uint32_t uid, uint32_t flags) {
  FOLDER_LOCKED;
  return ChangeFlags(IndexOfUid(uid), flags, 0, false, true);
}

int CMailFolder::SetFlagsBySeq(uint32_t seq, uint32_t flags) {
  FOLDER_LOCKED;
  return ChangeFlags(IndexOfSeq(seq), flags, 0, false, true);
}

int CMailFolder::AddFlagsByUid(uint32_t uid, uint32_t flags) {
  FOLDER_LOCKED;
  return ChangeFlags(IndexOfUid(uid), flags, 1, false, true);
}

int CMailFolder::AddFlagsBySeq(uint32_t seq, uint32_t flags) {
  FOLDER_LOCKED;
  return ChangeFlags(IndexOfSeq(seq), flags, 1, false, true);
}

int CMailFolder::RemoveFlagsByUid(uint32_t uid, uint32_t flags) {
  FOLDER_LOCKED;
  return ChangeFlags(IndexOfUid(uid), flags, 2, false, true);
}

int CMailFolder::RemoveFlagsBySeq(uint32_t seq, uint32_t flags) {
  FOLDER_LOCKED;
  return ChangeFlags(IndexOfSeq(seq), flags, 2, false, true);
}

int CMailFolder::SetInfoByUid(uint32_t uid, uint32_t value) {
  FOLDER_LOCKED;
  int index = IndexOfUid(uid);
  if (index < 0) return kStoreNotFound;
  (*table_)[size_t(index)].info = value;
  Changed();
  Mirror([&](CMailFolder& shadow) { shadow.SetInfoByUid(uid, value); });
  return kStoreOk;
}

int CMailFolder::MarkSeen(uint32_t uid) {
  FOLDER_LOCKED;
  return ChangeFlags(IndexOfUid(uid), kMailSeen, 1, true, false);
}

int CMailFolder::MarkDeleted(uint32_t uid) {
  FOLDER_LOCKED;
  return ChangeFlags(IndexOfUid(uid), kMailDeleted, 1, true, true);
}

int CMailFolder::UnmarkDeleted(uint32_t uid) {
  FOLDER_LOCKED;
  return ChangeFlags(IndexOfUid(uid), kMailDeleted, 2, true, true);
}

int CMailFolder::UnmarkDeletedAll() {
  FOLDER_LOCKED;
  // No save for each message: the whole index is written in one go after the loop.
  for (size_t i = 0; i < table_->Count(); ++i) ChangeFlags(int(i), kMailDeleted, 2, false, true);
  Changed();
  return SaveIndexLocked() ? kStoreOk : kStoreFailed;
}

int CMailFolder::ClearRecentAll() {
  FOLDER_LOCKED;
  for (size_t i = 0; i < table_->Count(); ++i) ChangeFlags(int(i), kMailRecent, 2, false, true);
  Changed();
  return SaveIndexLocked() ? kStoreOk : kStoreFailed;
}

// Moves the record to the removed table and leaves its text in the store. Repair uses that table
// to keep expunged mail from coming back, and NeedsCompaction weighs it to see whether a
// compaction pays.
void CMailFolder::RemoveAt(size_t index) {
  CMessageRecord record = (*table_)[index];
  table_->RemoveAt(index);
  removed_->Append(record);
  // cursor_ is the index Compact copies next, so it must follow when an earlier record goes, or
  // one message would be skipped. With cursor_ at 5, removing index 2 makes it 4, while removing
  // index 5 leaves it alone.
  if (cursor_ > 0 && cursor_ >= index + 1) --cursor_;
  Changed();
  uint32_t uid = record.Uid();
  Mirror([uid](CMailFolder& shadow) { shadow.RemoveByUid(uid); });
}

int CMailFolder::RemoveByUid(uint32_t uid) {
  FOLDER_LOCKED;
  int index = IndexOfUid(uid);
  if (index < 0) return kStoreNotFound;
  RemoveAt(size_t(index));
  return SaveIndexLocked() ? kStoreOk : kStoreFailed;
}

int CMailFolder::RemoveBySeq(uint32_t seq) {
  FOLDER_LOCKED;
  int index = IndexOfSeq(seq);
  if (index < 0) return kStoreNotFound;
  RemoveAt(size_t(index));
  return SaveIndexLocked() ? kStoreOk : kStoreFailed;
}

// Reports the sequence number each message had at the moment it was removed. With messages 2 and 3
// of 4 deleted, the list is 2, 2, because the third has moved up by then. The list comes from
// malloc and is the caller's to free; count and list are left untouched when nothing is deleted.
int CMailFolder::Expunge(int* count, uint32_t** list) {
  {
    std::lock_guard<std::recursive_mutex> compact(compactLock_);
    if (shadow_) {
      // Dropping the shadow ends a running compaction: Compact finds shadow_ empty after its pause
      // and gives up.
      shadow_->Close();
      shadow_.reset();
    }
  }
  FOLDER_LOCKED;
  table_->Sort();
  int deleted = CountWith(kMailDeleted);
  bool report = count != nullptr && list != nullptr && deleted > 0;
  if (report) {
    *list = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * size_t(deleted)));
    *count = 0;
  }
  for (size_t i = 0; i < table_->Count();) {
    if (((*table_)[i].Flags() & kMailDeleted) == 0) {
      ++i;
      continue;
    }
    if (report && *list != nullptr) (*list)[(*count)++] = uint32_t(i + 1);
    // The index is not advanced, since the following message has moved into this place.
    RemoveAt(i);
  }
  return SaveIndexLocked() ? kStoreOk : kStoreFailed;
}

// Compact uses this to give the shadow the folder's next uid. Otherwise the uids of removed
// messages at the end could be handed out again after the swap.
void CMailFolder::SetNextUid(uint32_t value) {
  FOLDER_LOCKED;
  if (value == nextUid_) return;
  nextUid_ = value;
  indexDirty_ = true;
}

void CMailFolder::SortIndex() {
  FOLDER_LOCKED;
  table_->Sort();
}

// Loads the index first, because loading may replace the value set by Init.
uint32_t CMailFolder::UidValidity() {
  FOLDER_LOCKED;
  return uidValidity_;
}

uint32_t CMailFolder::NextUid() {
  FOLDER_LOCKED;
  return nextUid_;
}

// Does not load the index, so it tells only what has been found so far.
bool CMailFolder::Damaged() {
  std::lock_guard<std::recursive_mutex> compact(compactLock_);
  return damaged_;
}

size_t CMailFolder::RemovedCount() {
  FOLDER_LOCKED;
  return removed_->Count();
}

#undef FOLDER_LOCKED

}  // namespace vireloft
