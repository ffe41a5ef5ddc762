#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/io/streams.h"

namespace vireloft {

// An item a store can write, read back, move and delete: the e-mail message
// and the text item. The store sets the time when it loads the item and the
// write-whole flag before it writes it. One thread at a time: the holder's.
class CStoreItem {
 public:
  int64_t time = 0;
  int modified = 0;
  int writeWhole = 0;
  char* fileName = nullptr;  // malloc'ed full path, or null
  std::unique_ptr<CFileStream> ownedStream;
  int textItem = 0;

  CStoreItem() = default;
  CStoreItem(const CStoreItem&) = delete;
  CStoreItem& operator=(const CStoreItem&) = delete;
  virtual ~CStoreItem();

  virtual int GetSize() = 0;
  // The spool forms: nonzero on success. Items without a spool form answer 0.
  virtual int WriteTo(CStream* stream, int64_t maximumLength);
  virtual int ReadFrom(CStream** stream);
  virtual int Release() = 0;
  virtual void SetModified(int value) { modified = value; }
  virtual void SetFlag(int value) { writeWhole = value; }
  virtual const char* GetUid() = 0;
  virtual const char* GetFileName() { return fileName; }
  virtual void SetFileName(const char* path);
  virtual int ReadMeta(CStream** stream);
  // 0, or kStoreTooLarge when the spool form would pass SpoolLimits.
  virtual int CheckSpoolLimits() { return 0; }
};

// The operations every store of items answers; the file-based item store is
// the concrete one. CreateItem must create exclusively: a name that exists
// is refused (null), never replaced.
class CItemCollection {
 public:
  int64_t changeTime = 0;

  CItemCollection();
  CItemCollection(const CItemCollection&) = delete;
  CItemCollection& operator=(const CItemCollection&) = delete;
  virtual ~CItemCollection() = default;

  virtual CStoreItem* RemoveFirst(int load);
  virtual CStoreItem* RemoveNext(int load);
  virtual CStoreItem* FirstItem(int load) = 0;
  virtual CStoreItem* NextItem(int load) = 0;
  virtual int SkipItems(int count) = 0;
  virtual int SkipOlderThan(int64_t time) = 0;
  virtual CStream* OpenItem(const char* uid) = 0;
  // A new stream holding the spool placeholder header, owned by the caller;
  // null when the item cannot be created (a name that exists included).
  virtual CStream* CreateItem(const char* type, const char* uid) = 0;
  virtual int AddItem(CStoreItem* item) = 0;
  virtual int DeleteItem(const char* uid) = 0;
  virtual int RemoveItem(CStoreItem* item) = 0;
  virtual int HasRoom() { return 1; }
  virtual int ResetCounters() = 0;
  virtual int MoveItem(CStoreItem* item, CItemCollection* destination) = 0;
  virtual CStoreItem* LoadItem(const char* uid) = 0;
  virtual int IsFileBased() = 0;
  virtual int GetItemCount() = 0;
  virtual int AddItemCount(int count) = 0;
  virtual int AddByteCount(int count) = 0;
  virtual int64_t GetChangeTime() { return changeTime; }
};

}  // namespace vireloft
