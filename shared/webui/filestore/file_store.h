#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/webui/filestore/file_store_item.h"

namespace vireloft {

class CFileQuery;

// Receives every entry of a walk; the item stays the store's.
class CFileStoreCallback {
 public:
  virtual ~CFileStoreCallback() = default;
  virtual void OnItem(CFileStoreItem& item) = 0;
};

// Binary files kept once by content under one root folder: "<size mod
// 1024>/<checksum mod 1024>/<stored name>" holds the data file (or its zip)
// and a ".meta" sidecar listing the instances. "binstore.dat" keeps the
// counters, "binstore.key" (mode 0600) the secret of the references.
//
// Every add, lookup, delete and counter change runs under the one lock of
// the object (any thread may call). An add is acknowledged (reference out,
// source removed) only once the data file, the .meta and its folder are
// synced; after a crash binstore.dat may lag one add behind. Paths formed
// from names and references never leave the root.
class CFileStore : public CLockable {
 public:
  static constexpr char kTotalsFileName[] = "binstore.dat";
  static constexpr char kKeyFileName[] = "binstore.key";

  CFileStore();
  ~CFileStore() override;

  void SetLock(CSyncObject* lock) override;
  // With true makes a lock when none is held; false changes nothing.
  virtual void SetLocking(bool on);

  // Sets the folders (created with their parents, mode 0700), reads the
  // totals and the key (made when missing). 0; -4 when the root does not
  // exist afterwards or the key cannot be read or made.
  int Open(const char* root, const char* temp);

  // Stores a file as an instance named by name: 0 new entry, 1 one more
  // instance of a stored entry, or an error. data may be empty or one XML
  // element. The source stays where it is.
  int AddFile(const char* name, const char* source, const char* ctype, const char* data, CStrBuf* reference,
              CStrBuf* outName, int64_t* outSize, bool pack);
  // As AddFile, but the source goes: mode 0 moves it into the store (not
  // packed), any other mode copies it (packed when it may be) and removes
  // it once the add is durable. outItem (may be null) receives the item.
  int AddFileEx(const char* name, const char* source, const char* ctype, const char* data, CStrBuf* reference,
                CStrBuf* outName, int64_t* outSize, int mode, std::unique_ptr<CFileStoreItem>* outItem);

  // Lookups; any output may be null.
  int GetFileInfo(const char* reference, CStrBuf* name, CStrBuf* ctype, int64_t* size, int64_t* modTime,
                  CStrBuf* extension, CStrBuf* data, CStrBuf* dataPath);
  int GetFileType(const char* reference, CStrBuf* name, CStrBuf* ctype, CStrBuf* dataPath);
  int GetFilePath(const char* reference, CStrBuf* dataPath);

  // Deletes one instance (see CFileStoreItem::DeleteInstance); the files go
  // with remove once no live instance is left.
  int DeleteFile(const char* reference, const char* moveTo, bool remove);
  // Removes the entries whose .meta is older than age seconds (-1: all),
  // then the folders left empty. -3 with refuse; -4 when a removal failed.
  int PurgeFiles(int64_t age, bool refuse);
  // A non-empty text refuses (-3) and changes nothing; else the counters
  // restart and every entry is removed.
  int Reset(const char* text);

  int Walk(CFileStoreCallback& callback);
  int Search(CFileQuery* query);
  void GetStatistics(CStrBuf& out);

  // The totals file.
  bool SaveMeta();
  void LoadMeta();

  // Replaces the free-space query of GetStatistics (KB available; false
  // when unknown); null restores GetDiskSpace.
  void SetFreeSpaceSource(std::function<bool(int64_t*)> source);

  const std::string& Root() const { return root_; }
  const std::string& Temp() const { return temp_; }

  int version = 1;
  int64_t files = 0;
  int64_t live = 0;
  int64_t sizeKb = 0;
  int64_t startTime = 0;
  int64_t lastAddTime = 0;

 private:
  int Add(const char* name, const char* source, const char* ctype, const char* data, CStrBuf* reference,
          CStrBuf* outName, int64_t* outSize, bool pack, bool move, bool removeSource,
          std::unique_ptr<CFileStoreItem>* outItem);
  int AddInstanceLocked(CFileStoreItem& item, const CFileInstance& instance);
  int StoreNewLocked(CFileStoreItem& item, const CFileInstance& instance, bool pack, bool move);
  int StoreData(CFileStoreItem& item, bool move);
  int Lookup(const char* reference, CFileStoreItem& item, int* instanceIndex);
  int RemoveEntries(int64_t age);
  bool LoadKey();
  int SearchFolder(const std::string& folder, CFileQuery& query);
  int WalkFolder(const std::string& folder, CFileStoreCallback& callback, int* walked);

  std::string root_;
  std::string temp_;
  std::string totalsPath_;
  std::string key_;
  std::function<bool(int64_t*)> freeSpace_;
};

}  // namespace vireloft
