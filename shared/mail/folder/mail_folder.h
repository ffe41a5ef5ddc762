#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/storage/compressed_buffer.h"
#include "shared/mail/blockstore/block_store.h"
#include "shared/mail/blockstore/message_entry.h"
#include "shared/mail/folder/folder_acl.h"

namespace vireloft {

class CEmailMessage;
class CEmailStore;
class CLogTarget;
class CMimeHeaderBlock;
class CThreadBase;

// One message of a folder: four little-endian words, the same in memory and
// in refmap.dat (uid in bits 0-23 and flags in 24-31 of word 0, the first
// block, the raw text size, the information bits).
struct CMessageRecord {
  uint32_t word = 0;
  uint32_t block = 0;
  uint32_t size = 0;
  uint32_t info = 0;

  uint32_t Uid() const { return word & 0xFFFFFF; }
  uint32_t Flags() const { return word >> 24; }
  void SetFlags(uint32_t flags) { word = (word & 0xFFFFFF) | (flags & 0xFF) << 24; }
};

// A growable array of message records with a sorted flag; lookups sort
// first (when an append cleared the flag) and search by halving. The
// message table orders by uid, the removed table by first block.
class CUidTable {
 public:
  enum Order { kByUid, kByBlock };

  explicit CUidTable(Order order) : order_(order) { items_.reserve(2); }

  void Append(const CMessageRecord& record);
  void RemoveAt(size_t index);
  void Sort();
  // Index of the record with that uid (or first block), -1 when absent.
  int Find(uint32_t key);
  void Clear() { items_.clear(); }
  size_t Count() const { return items_.size(); }
  CMessageRecord& operator[](size_t index) { return items_[index]; }
  const CMessageRecord& operator[](size_t index) const { return items_[index]; }
  std::vector<CMessageRecord>& Items() { return items_; }

 private:
  uint32_t Key(const CMessageRecord& record) const { return order_ == kByUid ? record.Uid() : record.block; }

  Order order_;
  bool sorted_ = true;
  std::vector<CMessageRecord> items_;
};

// Flag and information bits of a message record.
// kMailCopiedPlain marks a message copied with its uid into a folder that
// stores bodies uncompressed; nothing reads it.
enum MailFlag : uint32_t { kMailSeen = 1, kMailRecent = 2, kMailDeleted = 4, kMailCopiedPlain = 0x40 };
enum MailInfo : uint32_t {
  kInfoAttachment = 1,
  kInfoLowImportance = 2,
  kInfoHighImportance = 4,
  kInfoPersonal = 8,
  kInfoPrivate = 16,
  kInfoConfidential = 24,
  kInfoReply = 32,
  kInfoForward = 64,
};

// Pauses of the maintenance operations, in milliseconds; tests shorten them.
struct MailFolderPauses {
  uint32_t beforeFirstCopy = 100;
  uint32_t perCopyBase = 10;  // plus size / 1024
  uint32_t repairSwap = 250;
  uint32_t repairRetry = 25;
};

// A mailbox on disk with IMAP semantics: uids (24 bits, never reused),
// sequence numbers, a flag byte, the size and information bits per message,
// a uid validity and a next uid. Message texts are chains of compressed
// records in the block store "email"; the index is refmap.dat; the access
// list is acl.dat. Durability: an acknowledged change (a call with flush, or
// Flush, or a flag change that saves the index) first syncs the store's data
// and header, and then replaces refmap.dat whole (temporary file, sync,
// rename, folder sync). Thread-safe: every public operation takes the folder
// lock; the compaction lock guards the shadow folder and the damaged flag.
// Copies take both folders' locks together, in a fixed order.
class CMailFolder {
 public:
  static constexpr uint32_t kMaxUid = 0xFFFFFF;
  static constexpr uint32_t kIndexVersion = 2;
  static constexpr uint32_t kMaintenanceEvery = 33;
  static constexpr uint32_t kFolderMode = 0700;
  // Store parameters of a mail folder.
  static constexpr uint32_t kStoreBlockHint = 1024;
  static constexpr uint64_t kStoreTotalBlocks = 1073741824;
  static constexpr uint32_t kStoreMarker = 0xABFABFAB;
  static constexpr uint32_t kStoreCacheEntries = 512;
  static constexpr uint64_t kStoreCacheBytes = 1048576;
  static constexpr uint32_t kStoreInitialSize = 32768;
  // Removed messages that make a compaction due.
  static constexpr size_t kCompactMinRemoved = 10;
  static constexpr uint64_t kCompactMinBytes = 1048576;

  CMailFolder();
  virtual ~CMailFolder();
  CMailFolder(const CMailFolder&) = delete;
  CMailFolder& operator=(const CMailFolder&) = delete;

  // Life cycle and files.
  int Init(const char* path, const char* displayName, bool create, int compression);
  void SetName(const char* displayName);
  void LoadIndex();
  // False (still dirty) when the store or the index could not be saved.
  bool SaveIndex();
  int OpenStore();
  bool Flush();
  void Close();
  bool CloseFiles();
  int Release();
  CFolderAcl* GetAcl();
  std::string GetPath();
  std::string GetName();
  size_t MemoryUsage();

  // Adding and copying.
  int AddMessage(uint32_t stamp, CEmailMessage* message, uint32_t flags, bool flush, bool notRecent);
  int AddMessageNow(CEmailMessage* message, uint32_t flags, bool flush, bool notRecent) {
    return AddMessage(0, message, flags, flush, notRecent);
  }
  int CopyMessageTo(uint32_t uid, CMailFolder* destination, bool flush, bool keepUid);
  int ImportMessage(CMailFolder* source, CMessageEntry* first, uint32_t word, uint32_t size, bool flush,
                    uint32_t info, bool keepUid);

  // Reading. Records handed out are pinned: give them back with Unpin (or
  // pass them on to NextPiece).
  int FetchByUid(uint32_t uid, CMessageEntry** out);
  int FetchBySeq(uint32_t seq, CMessageEntry** out);
  int GetFirstEntryByUid(uint32_t uid, CMessageEntry** out);
  int NextPiece(CMessageEntry* first, CMessageEntry** current, bool scan);
  void Unpin(CMessageEntry* entry);
  std::unique_ptr<CMimeHeaderBlock> ParseHeaders(CMessageEntry* first, CCompressedBuffer& buffer);
  // The whole text of a message by uid (GetFirstEntryByUid and NextPiece,
  // the recent flag untouched); false
  // when a record is missing or does not inflate.
  bool ReadMessage(uint32_t uid, CStrBuf& out, bool scan);
  // The same from a pinned first record, which stays pinned.
  bool ReadChain(CMessageEntry* first, CStrBuf& out, bool scan);

  // Index queries and changes.
  int Count();
  uint32_t UidAt(uint32_t seq);
  uint32_t SeqOfUid(uint32_t uid);
  uint32_t SeqAtOrAfterUid(uint32_t uid);
  uint32_t MaxUid();
  int ListUids(bool byUid, int room, uint32_t* out);
  int ListUnseen(bool byUid, int room, uint32_t* out);
  int FirstUnseen(uint32_t* seq);
  int CountWith(uint32_t mask);
  int CountWithout(uint32_t mask);
  int CountRecent() { return CountWith(kMailRecent); }
  int CountUndeleted();
  int64_t SizeUndeleted();
  int64_t TotalSize();
  int64_t SizeByUid(uint32_t uid);
  int64_t SizeBySeq(uint32_t seq);
  int FlagsByUid(uint32_t uid);
  int FlagsBySeq(uint32_t seq);
  int64_t InfoByUid(uint32_t uid);
  int64_t InfoBySeq(uint32_t seq);
  int SetFlagsByUid(uint32_t uid, uint32_t flags);
  int SetFlagsBySeq(uint32_t seq, uint32_t flags);
  int AddFlagsByUid(uint32_t uid, uint32_t flags);
  int AddFlagsBySeq(uint32_t seq, uint32_t flags);
  int RemoveFlagsByUid(uint32_t uid, uint32_t flags);
  int RemoveFlagsBySeq(uint32_t seq, uint32_t flags);
  int SetInfoByUid(uint32_t uid, uint32_t value);
  int MarkSeen(uint32_t uid);
  int MarkDeleted(uint32_t uid);
  int UnmarkDeleted(uint32_t uid);
  int UnmarkDeletedAll();
  int ClearRecentAll();
  int RemoveByUid(uint32_t uid);
  int RemoveBySeq(uint32_t seq);
  // The sequence numbers at removal (malloc'ed in *list, the caller frees).
  int Expunge(int* count, uint32_t** list);
  void SetNextUid(uint32_t value);
  void SortIndex();

  // Maintenance.
  bool NeedsCompaction();
  uint64_t Compact(CThreadBase* worker, bool force);
  int Repair();
  // asEml false: into a new e-mail store in the folder "<target>/<safe
  // display name>"; nothing is written when that folder exists.
  int Export(const char* target, bool withFolderName, bool asEml);
  // The message as an item of store named from prefix, the display name
  // and uid: the stored one when the store has it, else (with first given)
  // a new item holding the message's text. Null on failure; the caller owns
  // the message.
  CEmailMessage* LoadMessageIntoStore(CEmailStore* store, const char* prefix, uint32_t uid,
                                      CMessageEntry* first);
  static int OpenFolderForCheck(const char* path);

  // State seen by maintenance, tests and tools.
  uint32_t UidValidity();
  uint32_t NextUid();
  bool Damaged();
  size_t RemovedCount();
  CBlockStore* Store() { return store_.get(); }
  void SetLog(CLogTarget* log) { log_ = log; }
  void SetPauses(const MailFolderPauses& pauses) { pauses_ = pauses; }
  std::recursive_mutex& FolderLock() { return folderLock_; }

  static std::string SiblingPath(const std::string& path, const char* suffix);

 private:
  int ExportIntoStore(const char* target);
  std::string ItemNameOf(const char* prefix, uint32_t uid) const;
  int FetchLocked(int index, CMessageEntry** out, bool clearRecent, bool markDamaged);
  int IndexOfSeq(uint32_t seq);
  int IndexOfUid(uint32_t uid);
  void Changed();
  void CountMaintenance();
  void RemoveAt(size_t index);
  // Repeats a change on a running compaction's shadow folder.
  void Mirror(const std::function<void(CMailFolder&)>& change);
  int ChangeFlags(int index, uint32_t flags, int how, bool save, bool mirror);
  uint32_t InfoBits(CEmailMessage* message);
  bool SaveIndexLocked();
  void LogFailure(const char* what, int error);
  void RecoverSiblings();
  void DeleteStoreFiles();

  std::string name_;
  std::string path_;
  int compression_ = 1;
  uint32_t lastChange_ = 0;
  uint32_t uidValidity_ = 0;
  int64_t sizeUndeleted_ = -1;
  int countUndeleted_ = -1;
  std::unique_ptr<CFolderAcl> acl_;
  std::unique_ptr<CUidTable> table_;    // guarded by folderLock_
  std::unique_ptr<CUidTable> removed_;  // guarded by folderLock_
  bool indexDirty_ = false;
  uint32_t nextUid_ = 1;
  uint32_t lastUid_ = 0;
  uint32_t version_ = kIndexVersion;
  std::unique_ptr<CBlockStore> store_;  // guarded by folderLock_
  std::recursive_mutex folderLock_;
  std::recursive_mutex compactLock_;
  bool damaged_ = false;                 // guarded by compactLock_
  std::unique_ptr<CMailFolder> shadow_;  // guarded by compactLock_
  int storeOpenResult_ = kStoreOk;
  // refmap.dat as last saved or loaded: put back when a save cannot be
  // made durable.
  std::string savedIndex_;
  size_t cursor_ = 0;
  uint32_t additions_ = 0;
  CLogTarget* log_ = nullptr;
  MailFolderPauses pauses_;
};

}  // namespace vireloft
