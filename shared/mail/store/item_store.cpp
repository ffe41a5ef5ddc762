/*
 * Keeps mail items as files in one folder and tracks their number and bytes in memory. Operations
 * on item files go through Rescan first, directly or by way of BuildItemPathFromName; it makes the
 * cursor and takes the first count, and ClearCounts makes it run again. Reading goes from the
 * cursor through NextListedFile and Walk to ItemFromFile, while new or changed items are written
 * to a spool stream and appear under their name at Commit. Methods holding the store lock call
 * others that take it again, so the lock has to be re-entrant. Imported files are tracked by name
 * in countedImports_, because they may turn up after the count was taken.
 */
#include "shared/mail/store/item_store.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/time/date.h"
#include "shared/mail/spool/spool_file.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {

namespace {

// Access for the owner alone; used for the store folder, the trash folder and the trees that are
// copied or moved.
constexpr int kFolderMode = 0700;

// Gives folder paths one spelling, so that SetFolder can compare them as text: "C:\mail\in\"
// becomes "C:/mail/in". A lone "/" keeps its slash, and null becomes an empty string.
std::string Slashed(const char* path) {
  std::string s = path != nullptr ? path : "";
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string LastComponent(const std::string& path) {
  // A path that ends in a slash gives an empty name; a path without one is returned whole.
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The extension without its dot, or empty.
std::string ExtensionOf(const std::string& name) {
  // The last dot decides, so "a.b.eml" gives "eml". A dot in first place marks a hidden name and
  // not an extension, so ".eml" gives nothing.
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

// Files the walk can make items of.
bool IsItemFileName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  std::string ext = ExtensionOf(name);
  return strcasecmp(ext.c_str(), "qvtl") == 0 || strcasecmp(ext.c_str(), "eml") == 0 ||
         strcasecmp(ext.c_str(), "txt") == 0;
}

// Plain messages the walk imports ("eml", "txt"); people drop them in.
bool IsImportName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  std::string ext = ExtensionOf(name);
  return strcasecmp(ext.c_str(), "eml") == 0 || strcasecmp(ext.c_str(), "txt") == 0;
}

// Used both to build item names from uids and to test listed names, so the two agree on what a
// safe name is. Null text is treated as an empty name.
std::string SafeName(const char* text, bool keepDots) {
  CStrBuf name;
  if (text != nullptr) name.Assign(int(std::strlen(text)), text);
  MakeSafeFileNameBuf(name, !keepDots, true);
  return std::string(name.data != nullptr ? name.data : "", size_t(name.length));
}

// Regular files of a folder ("." entries and folders left out).
std::vector<std::string> ListFiles(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  std::vector<std::string> files;
  // A folder that cannot be listed gives the same empty list as a folder without files.
  if (platform::Env::Current()->ListFolder(folder.c_str(), &entries) != 0) return files;
  for (const auto& e : entries) {
    if (!e.folder && e.name != "." && e.name != "..") files.push_back(e.name);
  }
  return files;
}

}  // namespace

// Folders still waiting are synced here at the latest; a caller that needs to know the outcome has
// to call Flush itself.
CFolderSyncs::~CFolderSyncs() { Flush(); }

// The set holds a folder once however many moves touched it: two moves from A to B take four
// tickets but cost two syncs. One failing folder does not stop the others from being synced.
bool CFolderSyncs::Flush() {
  bool ok = true;
  for (const std::string& folder : folders_) {
    ++syncs_;
    if (!platform::SyncPath(folder.c_str())) {
      SpoolLog(kLogError, "The store folder %s cannot be synced: %s", folder.c_str(), std::strerror(errno));
      ok = false;
    }
  }
  folders_.clear();
  synced_ = ticket_;
  return ok;
}

CItemStore::CItemStore() { maxItems = kDefaultMaxItems; }

CItemStore::CItemStore(const char* name, const char* folder, int rename) : CItemStore() {
  SetName(name);
  folder_ = Slashed(folder);
  renameFlag = rename;
}

// Adding the first item already scans the folder, creates it when it is absent and writes the
// item's file, all during construction.
CItemStore::CItemStore(const char* name, const char* folder, CStoreItem* first)
    : CItemStore(name, folder, 1) {
  if (first != nullptr) AddItem(first);
}

CItemStore::~CItemStore() = default;

void CItemStore::SetFolder(const char* path) {
  if (path == nullptr) return;
  std::string folder = Slashed(path);
  CSingleLock lock(GetLock(), true);
  // Setting the same folder again keeps the counts and an open walk. The comparison uses the
  // slashed form, so a trailing slash makes no difference.
  if (!folder_.empty() && folder == folder_) return;
  folder_ = folder;
  ClearCounts();
}

// The store name is part of each item path and Rescan refuses an empty one, so a new name calls
// for a new scan.
void CItemStore::SetName(const char* name) {
  CSingleLock lock(GetLock(), true);
  name_ = name != nullptr ? name : "";
  ClearCounts();
}

// A null or empty path turns the trash off: bad files then stay where they are, and DeleteItemFile
// removes files outright.
void CItemStore::SetTrashFolder(const char* path) {
  CSingleLock lock(GetLock(), true);
  trash_ = path != nullptr && *path != '\0' ? Slashed(path) : std::string();
}

// State 0 makes the next Rescan build a new cursor and count the files again. countedImports_ is
// left to that scan, which empties it before refilling it.
void CItemStore::ClearCounts() {
  CSingleLock lock(GetLock(), true);
  scanState_ = 0;
  itemCount = 0;
  walking_ = false;
}

void CItemStore::SetLocking(bool on) {
  if (on) SetLock(nullptr);
}

// The mutex is named after the folder as it stands at this call, so the folder has to be set
// first.
void CItemStore::UseGlobalMutex() { SetLock(new CGlobalMutex(false, folder_.c_str())); }

// Does its work once: scanState_ is 0 before a scan, 1 after a good one and -1 after a failed one.
// A failure sticks, and later calls return kStoreNoFolder without trying again until ClearCounts
// resets the state.
int CItemStore::Rescan() {
  CSingleLock lock(GetLock(), true);
  if (scanState_ == 1) return 0;
  if (scanState_ == -1) return kStoreNoFolder;
  // Marked as failed in advance, so that the early returns below need not set it; the two good
  // endings overwrite it with 1.
  scanState_ = -1;
  if (folder_.empty() || name_.empty()) return kStoreUnnamed;
  cursor_ = std::make_unique<CDirIterator>(folder_.c_str());
  cursor_->SetPattern("*.*");
  cursor_->SetKindMask(CDirIterator::kWantFiles);
  walking_ = false;
  countedImports_.clear();
  if (IsFolder(folder_.c_str())) {
    int count = 0;
    for (const std::string& name : ListFiles(folder_)) {
      if (IsSpoolTempName(name.c_str())) {
        // work in progress of a run that ended: never an acknowledged message
        std::string path = folder_ + "/" + name;
        // A temporary file still in use belongs to a write that is going on, so it stays; in
        // either case it is left out of the count.
        if (!IsSpoolTempInUse(path)) platform::Env::Current()->Unlink(path.c_str());
        continue;
      }
      // Remembered by name, so that Uncount can tell later whether this count held the file.
      if (IsImportName(name)) countedImports_.insert(name);
      ++count;
    }
    // Without a usable time from the folder, the present time stands in, so changeTime is set
    // after each successful scan.
    int64_t newest = cursor_->GetModifiedTime(true, nullptr);
    changeTime = newest > 0 ? newest : CachedTime();
    itemCount = count;
    scanState_ = 1;
    return 0;
  }
  changeTime = CachedTime();
  itemCount = 0;
  // Creation may fail because someone else made the folder in the meantime; the second IsFolder
  // accepts that case. Otherwise the state stays at -1.
  if (!CreateFolderPath(folder_.c_str(), kFolderMode) && !IsFolder(folder_.c_str())) return kStoreNoFolder;
  scanState_ = 1;
  return 0;
}

int64_t CItemStore::GetChangeTime() {
  // The first scan is what sets changeTime, so it has to run before the value is read.
  Rescan();
  return changeTime;
}

// With folder "/mail", store name "inbox" and a uid "42" that SafeName leaves as it is, the path
// is "/mail/inbox_42.qvtl". The file need not exist. The result of Rescan is not looked at; the
// checks below catch a store without folder or name, and callers must be ready for an empty path.
std::string CItemStore::BuildItemPathFromName(const char* uid, bool keepDots) {
  Rescan();
  CSingleLock lock(GetLock(), true);
  if (cursor_ == nullptr || folder_.empty() || name_.empty()) return std::string();
  return folder_ + "/" + name_ + "_" + SafeName(uid, keepDots) + ".qvtl";
}

std::string CItemStore::BuildItemPath(CStoreItem* item, bool keepDots) {
  return BuildItemPathFromName(item != nullptr ? item->GetUid() : nullptr, keepDots);
}

// --- the walk ---

std::string CItemStore::NextListedFile(bool first) {
  // Without an open listing a "next" step starts from the beginning. This is why NextItem works
  // without FirstItem, and also why a further call after the end was reported begins the walk
  // anew.
  CDiskItem* entry = first || !walking_ ? cursor_->First() : cursor_->Next();
  walking_ = entry != nullptr;
  if (entry == nullptr) return std::string();
  // The path is copied out because the entry goes back to the cursor on the next line and must not
  // be used after that.
  std::string path = entry->GetPath() != nullptr ? entry->GetPath() : "";
  cursor_->RecycleEntry(entry);
  return path;
}

// Steps through the listing until one file yields an item, so a null answer means the end of the
// listing or a failed scan. Files passed over on the way do not end the walk. The caller owns the
// item.
CStoreItem* CItemStore::Walk(bool first, int load) {
  CSingleLock lock(GetLock(), true);
  if (Rescan() != 0) return nullptr;
  for (std::string path = NextListedFile(first); !path.empty(); path = NextListedFile(false)) {
    if (LastComponent(path)[0] == '.') continue;
    // The name before a possible rename is kept, because countedImports_ knows the file by it.
    const std::string listed = LastComponent(path);
    path = RenameUnsafeFile(path);
    auto stream = std::make_unique<CFileStream>();
    if (stream->OpenPath(path.c_str(), OpenRead) != 0) {
      // may pass (too many open files, a permission being fixed): next walk
      SpoolLog(kLogWarning, "The store file %s cannot be opened (%s); passed over", path.c_str(),
               std::strerror(errno));
      continue;
    }
    std::string extension = ExtensionOf(LastComponent(path));
    // ItemFromFile takes the stream over: it deletes it or gives it to the item, so nothing is
    // left to free here on either outcome.
    CStream* raw = stream.release();
    CStoreItem* item = nullptr;
    // A file without an extension is passed as null, which ItemFromFile treats as a spool file and
    // checks by its header.
    int rc = ItemFromFile(&raw, &item, extension.empty() ? nullptr : extension.c_str(), load);
    if (rc < 0) {
      SpoolLog(kLogWarning, "The store file %s is not a readable item: %s", path.c_str(),
               StoreResultText(rc));
      HandleBadFile(path);
      // An imported file moved to the trash leaves the count, if it held it.
      if (IsImportName(LastComponent(path)) && !platform::LstatExists(path.c_str()) && Uncount(path))
        --itemCount;
      continue;
    }
    // No error and no item means an extension that ItemFromFile does not handle; the file is left
    // alone.
    if (item == nullptr) continue;
    const std::string name = LastComponent(path);
    if (IsImportName(name)) {
      // Dropped in after the scan: counted once it is seen, so that its
      // leaving is not taken off a count that never held it.
      if (countedImports_.erase(listed) == 0 && countedImports_.count(name) == 0) ++itemCount;
      // The current name replaces the listed one, so that a later Uncount on the item's path finds
      // it. A file seen again just swaps its entry: the erase above returned 1 and the count did
      // not move.
      countedImports_.insert(name);
    }
    int64_t modified = GetFileModifiedTime(path.c_str());
    item->time = modified > 0 ? modified : CachedTime();
    // RemoveItem, MoveItem and KeepImported work on this path first, since a file that was dropped
    // in need not match the path built from the uid.
    item->SetFileName(path.c_str());
    return item;
  }
  return nullptr;
}

CStoreItem* CItemStore::FirstItem(int load) { return Walk(true, load); }

CStoreItem* CItemStore::NextItem(int load) { return Walk(false, load); }

CStoreItem* CItemStore::RemoveFirst(int load) {
  // Held across the whole base-class step, so that another thread cannot move the cursor or change
  // the counters halfway.
  CSingleLock lock(GetLock(), true);
  return CItemCollection::RemoveFirst(load);
}

CStoreItem* CItemStore::RemoveNext(int load) {
  CSingleLock lock(GetLock(), true);
  return CItemCollection::RemoveNext(load);
}

// A count of -1 runs to the end, and other counts below 1 do nothing. The step that meets the end
// is included in the answer: with three files left, a count of 5 returns 4, while a count of 2
// returns 2.
int CItemStore::SkipItems(int count) {
  if (Rescan() != 0 || (count <= 0 && count != -1)) return 0;
  CSingleLock lock(GetLock(), true);
  int steps = 0;
  while (count == -1 || steps < count) {
    ++steps;
    if (NextListedFile(false).empty()) break;
  }
  return steps;
}

// Goes by listing order and does not sort, so older files listed behind the stopping one are not
// reached. The stopping step is included: for files modified at 10, 20 and 30, listed in that
// order, a time of 20 returns 2. With -1 no file stops the loop, and it runs to the end.
int CItemStore::SkipOlderThan(int64_t time) {
  if (Rescan() != 0) return 0;
  CSingleLock lock(GetLock(), true);
  int steps = 0;
  while (true) {
    std::string path = NextListedFile(false);
    ++steps;
    if (path.empty()) break;
    if (time != -1 && GetFileModifiedTime(path.c_str()) >= time) break;
  }
  return steps;
}

// Compares the part between store name and extension with its safe form and renames the file when
// they differ. A file that needs renaming and lacks the store name gets it as a prefix; one whose
// name is already safe keeps it, prefix or not. The caller must go on with the returned path.
std::string CItemStore::RenameUnsafeFile(const std::string& path) {
  if (renameFlag == 0) return path;
  std::string name = LastComponent(path);
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return path;
  std::string rest = name.substr(0, dot);
  // The store name is taken off before the check, so that it is neither altered by SafeName nor
  // doubled when the new name is put together.
  if (rest.compare(0, name_.size(), name_) == 0) rest.erase(0, name_.size());
  std::string safe = SafeName(rest.c_str(), false);
  if (safe == rest) return path;
  std::string renamed = FolderOf(path) + "/" + name_ + safe + name.substr(dot);
  // never over another file; the entry keeps its path when the rename fails
  if (!RenameFile(path.c_str(), renamed.c_str())) return path;
  return renamed;
}

// Creates the trash folder on demand. False means there is none to use, and each caller then
// decides what happens to the file.
bool CItemStore::EnsureTrashFolder() {
  if (trash_.empty()) return false;
  return IsFolder(trash_.c_str()) || CreateFolderPath(trash_.c_str(), kFolderMode);
}

// When the move does not happen the file stays in the store folder, and the next walk meets it
// again. Walk tells the outcome by checking whether the old path still exists.
void CItemStore::HandleBadFile(const std::string& path) {
  if (cleanUpFlag == 0 || trash_.empty()) return;  // without a trash folder the file stays
  if (!EnsureTrashFolder()) return;
  CStrBuf target;
  std::string wanted = trash_ + "/" + LastComponent(path);
  target.Assign(int(wanted.size()), wanted.data());
  // an older trash file of that name stays: the new one gets a number
  MakeUniqueFileName(target, true);
  if (!RenameFile(path.c_str(), target.c_str()))
    SpoolLog(kLogWarning, "The store file %s cannot be moved to the trash", path.c_str());
}

// --- single items ---

CStream* CItemStore::OpenItem(const char* uid) {
  // The uid is made safe the same way as when the item was stored, so the same uid leads back to
  // the same file.
  std::string path = BuildItemPathFromName(uid, false);
  if (path.empty()) return nullptr;
  auto stream = std::make_unique<CFileStream>();
  if (stream->OpenPath(path.c_str(), OpenRead) != 0) return nullptr;
  return stream.release();
}

CStream* CItemStore::CreateItem(const char* type, const char* uid) {
  std::string path = BuildItemPathFromName(uid, false);
  if (path.empty() || platform::LstatExists(path.c_str())) return nullptr;
  auto stream = CSpoolFileStream::Create(folder_, path);
  if (stream == nullptr) return nullptr;
  WriteSpoolHeader(stream.get(), type);
  return stream.release();
}

// Room and limits are checked before a file is created, and the counters change after Commit has
// succeeded, so a failure at any step leaves them as they were.
int CItemStore::AddItem(CStoreItem* item) {
  if (item == nullptr) return kStoreNoItem;
  CSingleLock lock(GetLock(), true);
  if (int rc = Rescan(); rc != 0) return rc;
  if (HasRoom() == 0) return kStoreFull;
  if (int rc = item->CheckSpoolLimits(); rc != kStoreOk) return rc;
  std::string path = BuildItemPath(item, false);
  auto stream = CSpoolFileStream::Create(folder_, path);
  if (stream == nullptr) {
    SpoolLog(kLogError, "The item %s cannot be created: %s", path.c_str(), std::strerror(errno));
    return kStoreWriteFailed;
  }
  item->SetFlag(1);
  if (item->WriteTo(stream.get(), -1) == 0) {
    SpoolLog(kLogError, "The item %s cannot be written", path.c_str());
    return kStoreWriteFailed;
  }
  // With false, Commit does not replace an existing file; a name already taken fails with EEXIST,
  // which the log reports in its own words.
  if (!stream->Commit(false)) {
    SpoolLog(kLogError, "The item %s cannot be stored: %s", path.c_str(),
             errno == EEXIST ? "another item has that name" : std::strerror(errno));
    return kStoreWriteFailed;
  }
  // The base-class method adjusts the count, the bytes and the change time. Without the qualifier
  // this call would come back to this method and recurse.
  CCountedStore::AddItem(item);
  item->SetModified(0);
  return kStoreOk;
}

// The question changes the answer: an imported name is forgotten when found, so asking again for
// the same file gives false. Ask once, at the moment the file leaves the count.
bool CItemStore::Uncount(const std::string& path) {
  const std::string name = LastComponent(path);
  if (!IsImportName(name)) return true;
  return countedImports_.erase(name) > 0;
}

int CItemStore::RemoveItem(CStoreItem* item) {
  if (item == nullptr) return kStoreNoItem;
  CSingleLock lock(GetLock(), true);
  if (int rc = Rescan(); rc != 0) return rc;
  // The path the item was read from goes first; the one built from the uid serves items that have
  // no file name yet.
  std::string path = item->GetFileName() != nullptr ? item->GetFileName() : BuildItemPath(item, false);
  // Done before Release and the removal, because the item's size is still needed to lower
  // byteTotal.
  if (Uncount(path)) CCountedStore::RemoveItem(item);
  item->Release();
  if (!path.empty()) RemoveFile(path.c_str(), false);
  return kStoreOk;
}

// Works from the uid alone and loads nothing, so no size is at hand and byteTotal is not adjusted.
int CItemStore::DeleteItem(const char* uid) {
  CSingleLock lock(GetLock(), true);
  if (int rc = Rescan(); rc != 0) return rc;
  changeTime = CachedTime();
  std::string path = BuildItemPathFromName(uid, false);
  RemoveFile(path.c_str(), false);
  --itemCount;
  return kStoreOk;
}

int CItemStore::DeleteItemFile(const char* uid) {
  CSingleLock lock(GetLock(), true);
  if (int rc = Rescan(); rc != 0) return rc;
  changeTime = CachedTime();
  std::string path = BuildItemPathFromName(uid, false);
  if (EnsureTrashFolder()) {
    std::string target = trash_ + "/" + LastComponent(path);
    // An older trash file of the same name is replaced here, unlike in HandleBadFile, which
    // numbers the new one.
    MoveFileReplacing(path.c_str(), target.c_str());
  } else {
    RemoveFile(path.c_str(), false);
  }
  --itemCount;
  return kStoreOk;
}

int CItemStore::MoveToDeleted(const char* uid) {
  CSingleLock lock(GetLock(), true);
  if (int rc = Rescan(); rc != 0) return rc;
  changeTime = CachedTime();
  std::string path = BuildItemPathFromName(uid, false);
  std::string name = LastComponent(path);
  if (name.compare(0, name_.size(), name_) == 0) {
    // The file stays in the same folder and just changes its prefix: in a store named "inbox",
    // "inbox_42.qvtl" becomes "Deleted_42.qvtl", which the uid no longer leads to.
    std::string target = FolderOf(path) + "/Deleted" + name.substr(name_.size());
    RenameFile(path.c_str(), target.c_str());
  }
  --itemCount;
  return kStoreOk;
}

CStoreItem* CItemStore::LoadItem(const char* uid) {
  CSingleLock lock(GetLock(), true);
  auto stream = std::make_unique<CFileStream>();
  std::string path = BuildItemPathFromName(uid, false);
  if (path.empty()) return nullptr;
  int64_t modified = GetFileModifiedTime(path.c_str());
  if (stream->OpenPath(path.c_str(), OpenRead) != 0) {
    // The second try covers files whose names were built with the dots of the uid kept. The
    // modified time is read again, as it belongs to the other file.
    path = BuildItemPathFromName(uid, true);
    modified = GetFileModifiedTime(path.c_str());
    if (stream->OpenPath(path.c_str(), OpenRead) != 0) return nullptr;
  }
  CStream* raw = stream.release();
  CStoreItem* item = nullptr;
  // The return code is not needed: for a file that is not a readable spool file the item stays
  // null. The stream is used up in both cases.
  ItemFromFile(&raw, &item, "qvtl", 1);
  if (item == nullptr) return nullptr;
  item->time = modified > 0 ? modified : CachedTime();
  item->SetFileName(path.c_str());
  return item;
}

bool CItemStore::RewriteInPlace(CStoreItem* item, const std::string& path) {
  auto stream = CSpoolFileStream::Create(FolderOf(path), path);
  if (stream == nullptr) return false;
  item->SetFlag(1);
  // Commit is reached only after a complete write, so a failed write leaves the old file at path
  // untouched. It is told to replace, because path is the item's own file.
  return item->WriteTo(stream.get(), -1) != 0 && stream->Commit(true);
}

int CItemStore::KeepImported(CStoreItem* item) {
  if (item == nullptr) return kStoreNoItem;
  CSingleLock lock(GetLock(), true);
  if (int rc = Rescan(); rc != 0) return rc;
  std::string source = item->GetFileName() != nullptr ? item->GetFileName() : std::string();
  // An item without a file, or one already in a spool file, needs no conversion and counts as
  // success.
  if (source.empty() || strcasecmp(ExtensionOf(source).c_str(), "qvtl") == 0) return kStoreOk;
  if (int rc = item->CheckSpoolLimits(); rc != kStoreOk) return rc;
  std::string path = BuildItemPath(item, false);
  auto stream = CSpoolFileStream::Create(folder_, path);
  if (stream == nullptr) return kStoreWriteFailed;
  item->SetFlag(1);
  if (item->WriteTo(stream.get(), -1) == 0 || !stream->Commit(false)) {
    SpoolLog(kLogError, "The item %s cannot be stored: %s", path.c_str(), std::strerror(errno));
    return kStoreWriteFailed;
  }
  // The import goes only after the spool file is committed, so a failure before this point leaves
  // the message in its old file.
  item->Release();
  RemoveFile(source.c_str(), false);
  // The spool file takes the imported file's place in the count.
  if (!Uncount(source)) CCountedStore::AddItem(item);
  // This sync comes after the removal, so that the vanished import is covered as well.
  platform::SyncPath(folder_.c_str());
  item->SetModified(0);
  // Copied because reading the item again may replace the string that GetUid points to.
  const std::string uid = item->GetUid() != nullptr ? item->GetUid() : "";
  int rc = ReopenInto(item, uid.c_str());
  item->SetFileName(path.c_str());
  return rc;
}

int CItemStore::ReopenInto(CStoreItem* item, const char* uid) {
  CStream* stream = OpenItem(uid);
  if (stream == nullptr) return kStoreReopenFailed;
  item->ReadFrom(&stream);
  // Frees whatever ReadFrom left in the pointer; if the item kept the stream and cleared the
  // pointer, deleting null does nothing.
  delete stream;
  return kStoreOk;
}

// An item without a complete spool file is written into the destination as a new one. Otherwise
// its file is brought up to date where it lies and then renamed across. Both ways end by reopening
// the item from its new file.
int CItemStore::MoveItem(CStoreItem* item, CItemCollection* destination) {
  if (item == nullptr || destination == nullptr) return kStoreNoItem;
  auto* target = dynamic_cast<CItemStore*>(destination);
  // Scanned first, so that HasRoom judges by a current count.
  if (target != nullptr) target->Rescan();
  if (destination->HasRoom() == 0) return kStoreFull;
  if (int rc = Rescan(); rc != 0) return rc;
  if (destination->IsFileBased() == 0 || target == nullptr) return kStoreOk;
  std::string source = item->GetFileName() != nullptr ? item->GetFileName() : BuildItemPath(item, false);
  const char* uid = item->GetUid();
  // Kept as a copy, because the item is released and read again before the uid is used for the
  // last time.
  std::string uidText = uid != nullptr ? uid : "";
  std::string moved = target->BuildItemPathFromName(uid, false);
  if (source.empty() || moved.empty()) return kStoreNoItem;
  // Taken before the item is written or released, so that both stores work with the same figure.
  const int64_t size = item->GetSize();
  const bool sourceIsItem =
      strcasecmp(ExtensionOf(source).c_str(), "qvtl") == 0 && platform::LstatExists(source.c_str());
  if (item->writeWhole != 0 && !sourceIsItem) {
    // no complete spool file yet (a new item, or an imported message):
    // written straight into the destination, then the source goes
    if (int rc = target->AddItem(item); rc != 0) return rc;
    item->Release();
    {
      // AddItem has given back the destination's lock by now, so the two locks are not held
      // together.
      CSingleLock lock(GetLock(), true);
      if (Uncount(source)) {
        byteTotal -= size;
        --itemCount;
      }
      changeTime = CachedTime();
      if (platform::LstatExists(source.c_str())) {
        RemoveFile(source.c_str(), false);
        platform::SyncPath(folder_.c_str());
      }
    }
    int rc = target->ReopenInto(item, uidText.c_str());
    item->SetFileName(moved.c_str());
    return rc;
  }
  // Pending changes are written to the source file first, because the rename carries over just
  // what is on disk. The limits are checked before that, so an item over them does not replace its
  // file.
  if (item->writeWhole != 0 || item->modified != 0) {
    if (int rc = item->CheckSpoolLimits(); rc != kStoreOk) return rc;
  }
  if ((item->writeWhole != 0 || item->modified != 0) && !RewriteInPlace(item, source)) {
    SpoolLog(kLogError, "The item %s cannot be rewritten before its move", source.c_str());
    return kStoreWriteFailed;
  }
  item->Release();
  {
    CSingleLock lock(GetLock(), true);
    // one rename that replaces nothing: uids may collide
    if (!RenameFile(source.c_str(), moved.c_str())) {
      SpoolLog(kLogError, "The item %s cannot be moved to %s: %s", source.c_str(), moved.c_str(),
               errno == EEXIST ? "another item has that name" : std::strerror(errno));
      // The item was released for the rename, so after a failure it is read again from the source
      // file, which is still in place; the caller keeps a usable item.
      auto stream = std::make_unique<CFileStream>();
      if (stream->OpenPath(source.c_str(), OpenRead) == 0) {
        CStream* raw = stream.release();
        item->ReadFrom(&raw);
        delete raw;
      }
      return kStoreWriteFailed;
    }
    if (CFolderSyncs* batch = SyncBatch(); batch != nullptr) {
      batch->Add(target->folder_);
      batch->Add(folder_);
    } else {
      // The destination goes first, so that the new entry is on disk before the loss of the old
      // one is forced out.
      platform::SyncPath(target->folder_.c_str());
      platform::SyncPath(folder_.c_str());
    }
    byteTotal -= size;
    --itemCount;
    changeTime = CachedTime();
  }
  {
    // Taken after the source's lock has been dropped, so two stores moving items to each other
    // cannot block one another. For a moment the item is in neither count.
    CSingleLock lock(target->GetLock(), true);
    ++target->itemCount;
    target->byteTotal += size;
    target->changeTime = CachedTime();
  }
  int rc = target->ReopenInto(item, uidText.c_str());
  item->SetFileName(moved.c_str());
  return rc;
}

// Removes item files older than time, or every item file for -1. A file modified exactly at time
// stays: with files at 10, 20 and 30 and a time of 20, one goes and the answer is 1. For -1 the
// answer is the count from before the removal.
int CItemStore::DeleteOldest(int64_t time) {
  if (Rescan() != 0) return 0;
  CSingleLock lock(GetLock(), true);
  int answer = 0;
  if (time == -1) answer = itemCount;
  for (const std::string& name : ListFiles(folder_)) {
    if (!IsItemFileName(name)) continue;
    std::string path = folder_ + "/" + name;
    if (time != -1 && GetFileModifiedTime(path.c_str()) >= time) continue;
    if (RemoveFile(path.c_str(), false) && time != -1) {
      if (Uncount(path)) --itemCount;
      ++answer;
    }
  }
  if (time == -1) ResetCounts();
  // The next operation scans again, so the count comes from the files really left, including those
  // that could not be removed.
  ClearCounts();
  return answer;
}

int CItemStore::CopyAllTo(CItemStore* other) {
  if (other == nullptr || Rescan() != 0) return kStoreNoFolder;
  CSingleLock lock(GetLock(), true);
  // The cursor exists because Rescan succeeded above; it does the copying itself, without making
  // items of the files.
  cursor_->CopyTree(other->Folder().c_str(), true, false, false, kFolderMode);
  return kStoreOk;
}

int CItemStore::MoveAllTo(CItemStore* other) {
  if (other == nullptr || Rescan() != 0) return kStoreNoFolder;
  CSingleLock lock(GetLock(), true);
  return cursor_->MoveTree(other->Folder().c_str(), true, false, false, kFolderMode) ? kStoreOk
                                                                                     : kStoreNoFolder;
}

}  // namespace vireloft
