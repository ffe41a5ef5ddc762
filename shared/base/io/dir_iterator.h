#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/platform/fs/dir_search.h"

namespace vireloft {

class CDirIterator;

// Called for each entry of a walk with the caller's data.
using DirCallback = void (*)(CDiskItem* entry, void* data);

// A folder walked as reusable entry objects: a CDiskFile for each file, a
// CDirIterator for each sub-folder. Entries belong to the iterator; the
// caller gives each back with RecycleEntry before asking for the next, and
// a file entry stays valid only until the next First or Next. Symbolic
// links are handed out as files, so recursive walks, copies and deletions
// stay inside the tree. One thread at a time.
class CDirIterator : public CDiskItem {
 public:
  static constexpr int kWantFiles = 1;
  static constexpr int kWantFolders = 2;
  static constexpr int kWantAll = 0xFFFFFF;

  CDirIterator() : CDiskItem(kFolder) {}
  explicit CDirIterator(const char* path) : CDiskItem(kFolder) { SetPath(path); }
  ~CDirIterator() override;

  // Stores the folder with '/' separators and a trailing '/'.
  void SetPath(const char* path) override;
  // The folder's write time; with scan, the newest of that and its entries'.
  int64_t GetModifiedTime(bool scan, int* entryCount) override;
  void Reset() override;
  // Empties the folder and removes it; true when it was removed.
  bool Delete(bool renameFirst) override;
  bool Exists() override;
  // Deletes every wanted entry, or those older than age seconds; true.
  bool DeleteContents(int64_t age);
  bool Create(int mode);

  bool SetPathChecked(const char* path);
  void SetPattern(const char* pattern);
  void SetKindMask(int mask) { mask_ = mask; }
  int KindMask() const { return mask_; }
  int ReturnedCount() const { return returned_; }

  CDiskItem* First();
  CDiskItem* Next();
  void RecycleEntry(CDiskItem*& entry);
  void RecycleFileEntry(CDiskFile*& entry);
  bool IsEmpty();
  int CountFiles(bool recursive);
  int CountFolders(bool recursive);
  void ForEachFile(DirCallback callback, void* data, bool recursive);
  // True when every matching file was copied into destination.
  bool CopyFilesTo(const char* filter, const char* destination);
  bool DeleteFiles(const char* filter);
  // Both report false when any file could not be copied or moved.
  bool CopyTree(const char* destination, bool createFolders, bool clearReadOnly, bool overwrite,
                int folderMode);
  bool MoveTree(const char* destination, bool createFolders, bool clearReadOnly, bool overwrite,
                int folderMode);

 private:
  CDiskItem* Wanted(const platform::DirSearch::Entry& e);
  std::string TargetOf(const char* entryPath, const std::string& destination) const;

  std::optional<std::string> filter_;
  int mask_ = kWantAll;
  int returned_ = -1;
  platform::DirSearch search_;
  std::unique_ptr<CDiskFile> fileEntry_;
  std::vector<std::unique_ptr<CDirIterator>> folders_;  // every folder entry made
  CDirIterator* freeFolder_ = nullptr;                  // one of folders_, ready for reuse
};

bool DeleteFolderFiles(const char* folder, int64_t age);
bool DeleteFolderTree(const char* folder);
int64_t GetFolderStats(const char* folder, bool recursive, int64_t* newest, int64_t* items,
                       int64_t* totalSize);
// Sizes in KB.
bool GetDiskSpace(const char* folder, int64_t* total, int64_t* used, int64_t* free);
// A malloc'ed copy of the path of the first matching file (caller frees), or null.
char* FindFirstMatchingFile(const char* filter, const char* folder, bool recursive);
// Self-test: 3000 walks of the training folder, each on a fresh iterator,
// then 3000 walks of one iterator that recycles its entries. Prints nothing;
// false when the folder is missing or a walk finds another number of entries
// than the first.
inline constexpr char kTrainingFolder[] = "../Marlithon/patternmatch/training/nonspam/";
bool WalkTrainingFolderTest(const char* folder = kTrainingFolder, int walks = 3000);

}  // namespace vireloft
