#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "shared/base/io/dir_iterator.h"
#include "shared/base/threads/thread_base.h"
#include "shared/mail/store/store_items.h"

namespace vireloft {

// Folders whose entries changed and are still to be synced: several moves
// between the same folders share one sync of each. The owner flushes it
// before anything that relies on the moves happens (a server taking over a
// moved message); tickets tell whether a flush covered a given move. One
// thread.
class CFolderSyncs {
 public:
  CFolderSyncs() = default;
  ~CFolderSyncs();
  CFolderSyncs(const CFolderSyncs&) = delete;
  CFolderSyncs& operator=(const CFolderSyncs&) = delete;

  // Records a changed folder; each call takes the next ticket.
  void Add(const std::string& folder) {
    folders_.insert(folder);
    ++ticket_;
  }
  bool Empty() const { return folders_.empty(); }
  // The ticket of the last change recorded, and whether a flush covered it.
  uint64_t Ticket() const { return ticket_; }
  bool IsSynced(uint64_t ticket) const { return ticket <= synced_; }
  // Syncs each folder once; false when a sync failed (logged).
  bool Flush();
  // Syncs performed so far.
  uint64_t SyncCount() const { return syncs_; }

 private:
  std::set<std::string> folders_;
  uint64_t ticket_ = 0;
  uint64_t synced_ = 0;
  uint64_t syncs_ = 0;
};

// The items of one e-mail store as files in one folder (mode 0700), named
// "<folder>/<store name>_<safe uid>.qvtl". Every write of an item file is
// built under a temporary name beside it, synced, renamed into place and the
// folder synced before it is reported done; a move is one rename, so a
// message always has exactly one complete file under an item name (while a
// sync batch is set, the folder syncs of renaming moves out of this store
// are left to the batch). Keep the stores of one system on one file system:
// across file systems a rename becomes a copy and an unlink. The store lock guards the counters, the scan
// state and the cursor; no operation holds two store locks at once. Items
// and streams handed out belong to the caller.
class CItemStore : public CCountedStore, public CLockable {
 public:
  static constexpr int kDefaultMaxItems = 50000;

  CItemStore();
  CItemStore(const char* name, const char* folder, int renameFlag);
  CItemStore(const char* name, const char* folder, CStoreItem* first);
  ~CItemStore() override;

  CStoreItem* RemoveFirst(int load) override;
  CStoreItem* RemoveNext(int load) override;
  CStoreItem* FirstItem(int load) override;
  CStoreItem* NextItem(int load) override;
  int SkipItems(int count) override;
  int SkipOlderThan(int64_t time) override;
  CStream* OpenItem(const char* uid) override;
  // A new item under a temporary name, holding the spool header; it takes
  // the item name on its first complete write. Null when the item name
  // exists already or the file cannot be created.
  CStream* CreateItem(const char* type, const char* uid) override;
  int AddItem(CStoreItem* item) override;
  int DeleteItem(const char* uid) override;
  int RemoveItem(CStoreItem* item) override;
  int MoveItem(CStoreItem* item, CItemCollection* destination) override;
  CStoreItem* LoadItem(const char* uid) override;
  int IsFileBased() override { return 1; }
  int64_t GetChangeTime() override;

  // An item read from an imported file (not a spool file) becomes a spool
  // file of this store under its uid, replacing the imported file; the
  // count is unchanged. 0 or a store result.
  int KeepImported(CStoreItem* item);
  int DeleteItemFile(const char* uid);
  int MoveToDeleted(const char* uid);
  void SetLocking(bool on);
  int DeleteOldest(int64_t time);
  int Rescan();
  void ClearCounts();

  void SetFolder(const char* path);
  void SetName(const char* name);
  void SetTrashFolder(const char* path);
  const std::string& Folder() const { return folder_; }
  const std::string& Name() const { return name_; }
  const std::string& TrashFolder() const { return trash_; }
  // The item's path; empty when the store has no folder or name.
  std::string BuildItemPath(CStoreItem* item, bool keepDots);
  std::string BuildItemPathFromName(const char* uid, bool keepDots);
  int CopyAllTo(CItemStore* other);
  int MoveAllTo(CItemStore* other);
  void UseGlobalMutex();
  // Renaming moves out of this store leave their folder syncs to the batch
  // (null: each move syncs its folders itself). The batch outlives its use.
  void SetSyncBatch(CFolderSyncs* batch) { syncBatch_.store(batch, std::memory_order_release); }
  CFolderSyncs* SyncBatch() const { return syncBatch_.load(std::memory_order_acquire); }

  int renameFlag = 1;
  int cleanUpFlag = 1;

 private:
  CStoreItem* Walk(bool first, int load);
  // The next listed file of the walk, or empty at its end.
  std::string NextListedFile(bool first);
  std::string RenameUnsafeFile(const std::string& path);
  void HandleBadFile(const std::string& path);
  bool EnsureTrashFolder();
  // Writes the whole item under a temporary name beside path and renames it
  // over path (its own file).
  bool RewriteInPlace(CStoreItem* item, const std::string& path);
  int ReopenInto(CStoreItem* item, const char* uid);
  // Whether the file at path is in itemCount, forgetting an imported one:
  // true for every spool file, and for an imported file the count holds.
  bool Uncount(const std::string& path);

  std::string name_;
  std::string folder_;
  std::string trash_;
  int scanState_ = 0;
  std::unique_ptr<CDirIterator> cursor_;  // guarded by the store lock
  bool walking_ = false;                  // a listing is open in the cursor
  // Imported files (.eml, .txt) that itemCount holds: those of the scan and
  // those dropped in since and handed out by a walk. Only these are
  // uncounted when they leave. Guarded by the store lock.
  std::set<std::string> countedImports_;
  std::atomic<CFolderSyncs*> syncBatch_{nullptr};
};

}  // namespace vireloft
