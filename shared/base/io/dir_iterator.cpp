/*
 * Walks one folder at a time and builds counting, copying, moving, deleting and searching on that
 * walk. First and Next pull names from search_, Wanted screens them by mask and pattern and loads
 * a reused entry object, and RecycleEntry hands a folder object back for a later name. Recursion
 * runs the same method on a sub-folder entry, which is itself an iterator with its own search.
 * Methods that need another mask or pattern set it on the object and restore it afterwards. The
 * search is shared state too, so a loop body must not start a second walk on the same iterator.
 */
#include "shared/base/io/dir_iterator.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "shared/base/io/paths.h"
#include "shared/base/text/tokenize.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

CDirIterator::~CDirIterator() = default;

void CDirIterator::SetPath(const char* path) {
  if (path == nullptr) {
    CDiskItem::SetPath(nullptr);
    return;
  }
  // The trailing separator lets the other methods build an entry's path by plain concatenation:
  // "/a/" + "b.txt".
  CDiskItem::SetPath(paths_detail::WithTrailingSeparator(path).c_str());
}

bool CDirIterator::SetPathChecked(const char* path) {
  // A rejected path leaves the earlier one in place.
  if (path == nullptr || *path == '\0') return false;
  SetPath(path);
  return true;
}

void CDirIterator::SetPattern(const char* pattern) {
  if (pattern == nullptr) {
    filter_.reset();
  } else {
    filter_ = pattern;
  }
}

int64_t CDirIterator::GetModifiedTime(bool scan, int* entryCount) {
  int64_t own = GetPathModifiedTime(GetPath());
  if (!scan || !path_) return own;
  platform::DirSearch search;
  if (!search.Open(*path_)) return own;
  int64_t newest = 0;
  platform::DirSearch::Entry e;
  while (search.Next(&e)) {
    platform::FsStat st;
    // ".." is the parent, whose time says nothing about this folder.
    if (e.name != ".." && platform::StatFile((*path_ + e.name).c_str(), &st))
      newest = std::max(newest, st.writeTime);
    // Counts names the search yields even when their stat failed, and adds to the caller's value
    // without zeroing it first.
    if (entryCount != nullptr) ++*entryCount;
  }
  return std::max(own, newest);
}

void CDirIterator::Reset() {
  search_.Close();
  fileEntry_.reset();
  // freeFolder_ points into folders_, so it must be dropped together with the objects. The mask
  // and the returned count survive a Reset.
  freeFolder_ = nullptr;
  folders_.clear();
  path_.reset();
  filter_.reset();
}

bool CDirIterator::Delete(bool) {
  int mask = mask_;
  // The caller's mask could hide files or sub-folders, and a folder that still holds something
  // cannot be removed, so all kinds are wanted while emptying.
  mask_ = kWantAll;
  DeleteContents(-1);
  mask_ = mask;
  if (!path_) return false;
  return platform::Env::Current()->RemoveFolder(path_->c_str()) == 0;
}

bool CDirIterator::Exists() { return FileExists(GetPath()); }

bool CDirIterator::DeleteContents(int64_t age) {
  // An age of -1 means no limit. Otherwise the cutoff lies age before now, and entries written
  // earlier than that go.
  int64_t cutoff = age == -1 ? 0 : platform::WallClockNow() - age;
  for (CDiskItem* e = First(); e != nullptr; e = Next()) {
    // A sub-folder is judged by its own write time alone; once it is old enough, its Delete
    // removes everything below it whatever the age of the contents.
    if (age == -1 || e->GetModifiedTime(false, nullptr) < cutoff) e->Delete(false);
    RecycleEntry(e);
  }
  returned_ = 0;
  return true;
}

bool CDirIterator::Create(int mode) { return CreateFolderPath(GetPath(), mode); }

// Turns a raw search entry into an entry object, or returns null when it is to be skipped. The
// pattern is tested against files only, so sub-folders still come through and can be descended
// into.
CDiskItem* CDirIterator::Wanted(const platform::DirSearch::Entry& e) {
  if (e.folder) {
    if ((mask_ & kWantFolders) == 0 || e.name == "." || e.name == "..") return nullptr;
    CDirIterator* folder = freeFolder_;
    // The spare is taken out of its slot, so an entry that is not given back is never overwritten;
    // the next sub-folder then gets a new object, owned by folders_.
    freeFolder_ = nullptr;
    if (folder == nullptr) {
      folders_.push_back(std::make_unique<CDirIterator>());
      folder = folders_.back().get();
    }
    folder->SetPath((*path_ + e.name).c_str());
    return folder;
  }
  if ((mask_ & kWantFiles) == 0) return nullptr;
  // File names compare ignoring case, as the platform's own searches do.
  if (filter_ && !WildcardMatch(filter_->c_str(), e.name.c_str(), 0)) return nullptr;
  if (!fileEntry_) fileEntry_ = std::make_unique<CDiskFile>();
  // Closes the previous file and drops its cached stat. Without this, GetSize would answer with
  // the size of the file before.
  fileEntry_->Reset();
  fileEntry_->SetPath((*path_ + e.name).c_str());
  return fileEntry_.get();
}

CDiskItem* CDirIterator::First() {
  search_.Close();
  returned_ = 0;
  // Walking the root folder is refused, which also keeps the recursive operations built on First
  // from starting there.
  if (!path_ || path_->empty() || *path_ == "/") return nullptr;
  if (!search_.Open(*path_)) return nullptr;
  platform::DirSearch::Entry e;
  while (search_.Next(&e)) {
    if (CDiskItem* item = Wanted(e)) {
      returned_ = 1;
      return item;
    }
  }
  search_.Close();
  return nullptr;
}

CDiskItem* CDirIterator::Next() {
  // A closed search means the walk has not begun or has ended. A further call after the final null
  // therefore starts again from the first entry.
  if (!search_.IsOpen()) return First();
  platform::DirSearch::Entry e;
  while (search_.Next(&e)) {
    if (CDiskItem* item = Wanted(e)) {
      ++returned_;
      return item;
    }
  }
  search_.Close();
  return nullptr;
}

void CDirIterator::RecycleEntry(CDiskItem*& entry) {
  if (entry == nullptr) return;
  entry->Reset();
  if (entry->kind == kFolder) {
    for (auto& f : folders_) {
      // There is one spare slot, so giving back two folders in a row keeps the second for reuse;
      // the first stays owned by folders_ until Reset or destruction.
      if (f.get() == entry) freeFolder_ = f.get();
    }
  }
  entry = nullptr;
}

void CDirIterator::RecycleFileEntry(CDiskFile*& entry) {
  if (entry != nullptr) entry->Reset();
  entry = nullptr;
}

// Empty here means that no entry passes the mask and pattern. The search is closed afterwards so
// that the next walk starts at the beginning.
bool CDirIterator::IsEmpty() {
  CDiskItem* e = First();
  bool empty = e == nullptr;
  RecycleEntry(e);
  search_.Close();
  return empty;
}

int CDirIterator::CountFiles(bool recursive) {
  int count = 0;
  int mask = mask_;
  // Sub-folders must be handed out for the descent even if the caller wants only files; the saved
  // mask still decides whether files are counted.
  if (recursive) mask_ = kWantAll;
  for (CDiskItem* e = First(); e != nullptr; e = Next()) {
    if (e->kind == kFile && (mask & kWantFiles) != 0) {
      ++count;
    } else if (e->kind == kFolder && recursive) {
      auto* folder = static_cast<CDirIterator*>(e);
      // A sub-folder entry comes without a pattern, so this walk's pattern is passed down by hand.
      folder->SetPattern(filter_ ? filter_->c_str() : nullptr);
      count += folder->CountFiles(true);
    }
    RecycleEntry(e);
  }
  mask_ = mask;
  return count;
}

int CDirIterator::CountFolders(bool recursive) {
  int count = 0;
  int mask = mask_;
  mask_ = kWantFolders;
  for (CDiskItem* e = First(); e != nullptr; e = Next()) {
    ++count;
    // The folder itself is not counted, only what lies below: a folder holding "a", which holds
    // "b", gives 2. The cast holds because the mask lets nothing but folders through.
    if (recursive) count += static_cast<CDirIterator*>(e)->CountFolders(true);
    RecycleEntry(e);
  }
  mask_ = mask;
  return count;
}

void CDirIterator::ForEachFile(DirCallback callback, void* data, bool recursive) {
  int mask = mask_;
  if (recursive) mask_ = kWantAll;
  for (CDiskItem* e = First(); e != nullptr; e = Next()) {
    if (e->kind == kFile) {
      callback(e, data);
    } else if (recursive) {
      auto* folder = static_cast<CDirIterator*>(e);
      if (filter_) folder->SetPattern(filter_->c_str());
      folder->ForEachFile(callback, data, true);
    }
    RecycleEntry(e);
  }
  mask_ = mask;
  // In a recursive walk each folder is reported after its contents, the starting folder last of
  // all.
  if ((mask & kWantFolders) != 0 && recursive) callback(this, data);
}

std::string CDirIterator::TargetOf(const char* entryPath, const std::string& destination) const {
  std::string entry(entryPath);
  // Swaps this folder's path for the destination: with path "/a/", the entry "/a/b.txt" and
  // destination "/c" give "/c/b.txt".
  return paths_detail::WithTrailingSeparator(destination) +
         entry.substr(std::min(entry.size(), path_->size()));
}

bool CDirIterator::CopyFilesTo(const char* filter, const char* destination) {
  if (destination == nullptr) return false;
  std::optional<std::string> oldFilter = filter_;
  int oldMask = mask_;
  SetPattern(filter);
  // With files alone wanted, the cast to CDiskFile below is valid.
  mask_ = kWantFiles;
  bool ok = true;
  std::string dest = DiskPath(destination);
  for (CDiskItem* e = First(); e != nullptr; e = Next()) {
    CStrBuf name;
    GetFileNameOfPath(e->GetPath(), name);
    std::string target = dest + "/" + name.c_str();
    if (!static_cast<CDiskFile*>(e)->CopyWithOptions(target.c_str(), true, true, true, 0700)) ok = false;
    RecycleEntry(e);
  }
  filter_ = oldFilter;
  mask_ = oldMask;
  return ok;
}

bool CDirIterator::DeleteFiles(const char* filter) {
  std::optional<std::string> oldFilter = filter_;
  int oldMask = mask_;
  SetPattern(filter);
  mask_ = kWantFiles;
  for (CDiskItem* e = First(); e != nullptr; e = Next()) {
    e->Delete(false);
    RecycleEntry(e);
  }
  filter_ = oldFilter;
  mask_ = oldMask;
  // The result does not tell whether any single deletion failed.
  return true;
}

bool CDirIterator::CopyTree(const char* destination, bool createFolders, bool clearReadOnly, bool overwrite,
                            int folderMode) {
  if (destination == nullptr || !path_) return false;
  bool ok = true;
  std::string dest = DiskPath(destination);
  // No folder is made here; target folders come from the file copies when createFolders is set, so
  // an empty sub-folder does not appear at the destination.
  for (CDiskItem* e = First(); e != nullptr; e = Next()) {
    std::string target = TargetOf(e->GetPath(), dest);
    if (e->kind == kFile) {
      if (!static_cast<CDiskFile*>(e)->CopyWithOptions(target.c_str(), createFolders, clearReadOnly,
                                                       overwrite, folderMode))
        ok = false;
    } else if (!static_cast<CDirIterator*>(e)->CopyTree(target.c_str(), createFolders, clearReadOnly,
                                                        overwrite, folderMode)) {
      ok = false;
    }
    RecycleEntry(e);
  }
  return ok;
}

bool CDirIterator::MoveTree(const char* destination, bool createFolders, bool clearReadOnly, bool overwrite,
                            int folderMode) {
  if (destination == nullptr || !path_) return false;
  std::string dest = DiskPath(destination);
  // MoveTo creates no folders, so the target folder has to exist before the first file is moved.
  // The emptied source folders stay where they are.
  if (createFolders && !FileExists(dest.c_str()) && !CreateFolderPath(dest.c_str(), folderMode)) return false;
  bool ok = true;
  for (CDiskItem* e = First(); e != nullptr; e = Next()) {
    std::string target = TargetOf(e->GetPath(), dest);
    if (e->kind == kFile) {
      if (!static_cast<CDiskFile*>(e)->MoveTo(target.c_str())) ok = false;
    } else if (!static_cast<CDirIterator*>(e)->MoveTree(target.c_str(), createFolders, clearReadOnly,
                                                        overwrite, folderMode)) {
      ok = false;
    }
    RecycleEntry(e);
  }
  return ok;
}

// A fresh iterator wants all kinds, so sub-folders are deleted as well; the folder itself stays.
bool DeleteFolderFiles(const char* folder, int64_t age) {
  if (folder == nullptr || *folder == '\0') return false;
  CDirIterator it(folder);
  return it.DeleteContents(age);
}

bool DeleteFolderTree(const char* folder) {
  if (folder == nullptr || *folder == '\0') return false;
  CDirIterator it(folder);
  return it.Delete(false);
}

namespace {
struct FolderStats {
  int64_t newest = 0;
  int64_t items = 0;
  int64_t size = 0;
};
void AddToStats(CDiskItem* entry, void* data) {
  auto* stats = static_cast<FolderStats*>(data);
  // Folders count as items but add neither size nor time. A recursive walk over two files and one
  // empty sub-folder gives 4 items, as the starting folder is reported too; without recursion it
  // gives 2.
  ++stats->items;
  if (entry->kind != CDiskItem::kFile) return;
  const FileStat& st = static_cast<CDiskFile*>(entry)->GetInfo(true);
  stats->size += st.size;
  stats->newest = std::max(stats->newest, st.writeTime);
}
}  // namespace

int64_t GetFolderStats(const char* folder, bool recursive, int64_t* newest, int64_t* items,
                       int64_t* totalSize) {
  FolderStats stats;
  if (folder != nullptr && *folder != '\0') {
    CDirIterator it(folder);
    it.ForEachFile(AddToStats, &stats, recursive);
  }
  // The outputs are written for a null or empty folder name too, as zeros.
  if (newest != nullptr) *newest = stats.newest;
  if (items != nullptr) *items = stats.items;
  if (totalSize != nullptr) *totalSize = stats.size;
  return stats.size;
}

bool GetDiskSpace(const char* folder, int64_t* total, int64_t* used, int64_t* free) {
  uint64_t all = 0, mine = 0, freeBytes = 0;
  if (folder == nullptr || !platform::DiskSpace(DiskPath(folder).c_str(), &all, &mine, &freeBytes))
    return false;
  if (total != nullptr) *total = int64_t(all / 1024);
  if (free != nullptr) *free = int64_t(mine / 1024);
  // Used is taken from freeBytes while free reports mine, so the two need not add up to the total:
  // 100 KB in all with freeBytes 20 KB and mine 15 KB gives 80 used and 15 free.
  if (used != nullptr) *used = int64_t(all / 1024) - int64_t(freeBytes / 1024);
  return true;
}

char* FindFirstMatchingFile(const char* filter, const char* folder, bool recursive) {
  if (folder == nullptr || *folder == '\0') return nullptr;
  CDirIterator it(folder);
  it.SetPattern(filter);
  for (CDiskItem* e = it.First(); e != nullptr; e = it.Next()) {
    char* found = nullptr;
    if (e->kind == CDiskItem::kFile) {
      // The path belongs to an entry that dies with the local iterator, so it is copied out before
      // returning.
      found = ::strdup(e->GetPath());
    } else if (recursive) {
      found = FindFirstMatchingFile(filter, e->GetPath(), true);
    }
    it.RecycleEntry(e);
    if (found != nullptr) return found;
  }
  return nullptr;
}

bool WalkTrainingFolderTest(const char* folder, int walks) {
  if (!IsFolder(folder)) return false;
  auto count = [](CDirIterator& walker, bool recycle) {
    int entries = 0;
    for (CDiskItem* entry = walker.First(); entry != nullptr; entry = walker.Next()) {
      ++entries;
      if (recycle) walker.RecycleEntry(entry);
    }
    return entries;
  };
  CDirIterator first(folder);
  const int expected = count(first, false);
  bool passed = true;
  for (int i = 0; i < walks; ++i) {
    CDirIterator walker(folder);
    // The count stands left of &&, so every walk still runs after one has failed.
    passed = count(walker, false) == expected && passed;
  }
  CDirIterator walker(folder);
  for (int i = 0; i < walks; ++i) passed = count(walker, true) == expected && passed;
  return passed;
}

}  // namespace vireloft
