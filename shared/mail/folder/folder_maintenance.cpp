// Compaction, repair, export and the recovery of interrupted swaps.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/io/streams.h"
#include "shared/base/threads/thread_base.h"
#include "shared/mail/folder/folder_store_bridge.h"
#include "shared/mail/folder/mail_folder.h"
#include "shared/mail/message/email_message.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

namespace {

std::string WithoutSlash(const std::string& path) {
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool RemoveTree(const std::string& path) {
  std::string folder = WithoutSlash(path);
  if (!IsFolder(folder.c_str())) return true;
  bool ok = DeleteFolderTree(folder.c_str());
  ok = platform::SyncParentFolder(folder.c_str()) && ok;
  return ok && !IsFolder(folder.c_str());
}

// Copies the access list beside a new folder, synced.
bool CopyAcl(const std::string& from, const std::string& to) {
  std::string bytes;
  if (!ReadSmallFile((from + "acl.dat").c_str(), bytes, 1 << 24)) return errno == ENOENT;
  std::string target = to + "acl.dat";
  return platform::ReplaceFileAtomically(target.c_str(), bytes.data(), bytes.size(),
                                         int(platform::kOwnerOnlyMode)) &&
         platform::SyncParentFolder(target.c_str());
}

// A compaction or repair marks the folder (and the folders it makes
// beside it) while it runs: only a folder holding the marker is ever taken
// for one of its leftovers. A folder whose name merely ends in "compact",
// "repair" or "backup" belongs to someone else.
constexpr char kMaintenanceMarker[] = "maintenance.dat";

// The operation named by the folder's marker ("compact" or "repair"), or
// empty. folder ends with a separator.
std::string MarkerOf(const std::string& folder) {
  std::string bytes;
  if (!ReadSmallFile((folder + kMaintenanceMarker).c_str(), bytes, 64)) return std::string();
  return bytes == "compact" || bytes == "repair" ? bytes : std::string();
}

bool WriteMarker(const std::string& folder, const char* operation) {
  std::string path = folder + kMaintenanceMarker;
  return platform::ReplaceFileAtomically(path.c_str(), operation, std::strlen(operation),
                                         int(platform::kOwnerOnlyMode)) &&
         platform::SyncParentFolder(path.c_str());
}

// Not synced: a marker that outlives its operation only makes the next open
// look for leftovers that are gone.
void RemoveMarker(const std::string& folder) {
  std::string path = folder + kMaintenanceMarker;
  platform::Env::Current()->Unlink(path.c_str());
}

// Removes a leftover of our own at sibling; false when another folder
// stands there.
bool ClearSibling(const std::string& sibling) {
  if (!IsFolder(WithoutSlash(sibling).c_str())) return true;
  if (MarkerOf(sibling).empty()) return false;
  return RemoveTree(sibling);
}

}  // namespace

void CMailFolder::RecoverSiblings() {
  std::string folder = WithoutSlash(path_);
  std::string backupPath = SiblingPath(path_, "backup");
  std::string backup = WithoutSlash(backupPath);
  std::string operation = MarkerOf(path_);
  // A swap without exchange support that was cut short: the old folder,
  // marked, waits at the backup path.
  if (!IsFolder(folder.c_str()) && IsFolder(backup.c_str())) {
    operation = MarkerOf(backupPath);
    if (operation.empty()) return;
    if (platform::Env::Current()->Rename(backup.c_str(), folder.c_str(), false) != 0) return;
    platform::SyncParentFolder(folder.c_str());
  }
  // A plain open touches nothing beside the folder.
  if (operation.empty()) return;
  std::string bytes;
  if (!MarkerOf(backupPath).empty() && ReadSmallFile((path_ + "refmap.dat").c_str(), bytes, 1 << 30))
    RemoveTree(backupPath);
  // The folder's marker was written before its sibling was made, where no
  // other folder stood: the sibling is the operation's own, marked or not yet.
  std::string sibling = SiblingPath(path_, operation.c_str());
  if (IsFolder(WithoutSlash(sibling).c_str())) RemoveTree(sibling);
  RemoveMarker(path_);
}

void CMailFolder::DeleteStoreFiles() {
  std::vector<platform::FolderEntry> entries;
  platform::Env* env = platform::Env::Current();
  if (env->ListFolder(WithoutSlash(path_).c_str(), &entries) != 0) return;
  for (const auto& entry : entries) {
    const std::string& name = entry.name;
    bool store = name == "emaildata.bih" || name == "emailfree.dat" ||
                 (name.rfind("emailentrydata", 0) == 0 && name.size() > 4 &&
                  name.compare(name.size() - 4, 4, ".bid") == 0);
    if (store && !entry.folder) env->Unlink((path_ + name).c_str());
  }
  platform::SyncPath(WithoutSlash(path_).c_str());
}

bool CMailFolder::NeedsCompaction() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  LoadIndex();
  std::lock_guard<std::recursive_mutex> compact(compactLock_);
  if (damaged_) return true;
  uint64_t bytes = 0;
  for (size_t i = 0; i < removed_->Count(); ++i) bytes += (*removed_)[i].size;
  return removed_->Count() >= kCompactMinRemoved && bytes > kCompactMinBytes;
}

// Puts the folder at newPath in place of this folder's. With exchange
// support the two swap in one step, so a crash leaves one whole folder at
// the path; without it two renames run and Init recovers a crash between.
static bool SwapFolderIn(const std::string& path, const std::string& newPath, const std::string& backupPath) {
  std::string folder = WithoutSlash(path);
  std::string fresh = WithoutSlash(newPath);
  if (platform::ExchangePaths(fresh.c_str(), folder.c_str())) {
    // The swap is only acknowledged once it is durable; either way the old
    // folder now lies at newPath, which the caller removes.
    return platform::SyncParentFolder(folder.c_str()) && RemoveTree(fresh);
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  std::string backup = WithoutSlash(backupPath);
  if (!ClearSibling(backupPath)) return false;
  platform::Env* env = platform::Env::Current();
  if (env->Rename(folder.c_str(), backup.c_str(), false) != 0) return false;
  platform::SyncParentFolder(folder.c_str());
  if (env->Rename(fresh.c_str(), folder.c_str(), false) != 0) {
    env->Rename(backup.c_str(), folder.c_str(), false);
    platform::SyncParentFolder(folder.c_str());
    return false;
  }
  platform::SyncParentFolder(folder.c_str());
  RemoveTree(backup);
  return true;
}

uint64_t CMailFolder::Compact(CThreadBase* worker, bool force) {
  if (!NeedsCompaction() && !force) return 0;
  {
    std::lock_guard<std::recursive_mutex> compact(compactLock_);
    damaged_ = false;
  }
  std::unique_lock<std::recursive_mutex> lock(folderLock_);
  LoadIndex();
  if (table_->Count() == 0) {
    // Only the store goes; refmap.dat keeps the next uid and uid validity.
    removed_->Clear();
    store_.reset();
    DeleteStoreFiles();
    Changed();
    if (!SaveIndexLocked()) return 0;
    CloseFiles();
    return 0;
  }
  std::string compactPath = SiblingPath(path_, "compact");
  std::string backupPath = SiblingPath(path_, "backup");
  if (!ClearSibling(compactPath)) {
    LogFailure("compacting: another folder holds the compaction folder's name", EEXIST);
    return 0;
  }
  if (!WriteMarker(path_, "compact")) return 0;
  {
    std::lock_guard<std::recursive_mutex> compact(compactLock_);
    shadow_ = std::make_unique<CMailFolder>();
    shadow_->SetLog(log_);
    if (shadow_->Init(compactPath.c_str(), name_.c_str(), true, compression_) != kStoreOk ||
        !WriteMarker(compactPath, "compact")) {
      shadow_.reset();
      RemoveTree(compactPath);
      RemoveMarker(path_);
      return 0;
    }
    shadow_->LoadIndex();
    // A shadow whose store could not be made whole is no place to copy to.
    if (!shadow_->store_ || shadow_->storeOpenResult_ != kStoreOk) {
      shadow_.reset();
      RemoveTree(compactPath);
      RemoveMarker(path_);
      return 0;
    }
    shadow_->SetNextUid(nextUid_);
  }
  uint64_t total = 0;
  uint32_t pause = pauses_.beforeFirstCopy;
  bool havePrevious = false;
  uint32_t previousUid = 0;
  bool cancelled = false;
  bool leftOut = false;
  cursor_ = 0;
  for (;;) {
    if (worker != nullptr && worker->IsStopRequested()) {
      cancelled = true;
      break;
    }
    LoadIndex();
    table_->Sort();
    if (cursor_ >= table_->Count()) break;
    CMessageRecord record = (*table_)[cursor_++];
    if (!havePrevious || record.Uid() != previousUid) {
      std::lock_guard<std::recursive_mutex> compact(compactLock_);
      if (!shadow_) {
        cancelled = true;
        break;
      }
      const int copied = CopyMessageTo(record.Uid(), shadow_.get(), false, true);
      if (copied == kStoreNotFound) {
        // Unreadable here: left out, and the folder stays marked for a repair.
        char what[96];
        std::snprintf(what, sizeof what, "compacting: message %u cannot be read and is left out",
                      unsigned(record.Uid()));
        LogFailure(what, EIO);
        leftOut = true;
      } else if (copied != kStoreOk) {
        cancelled = true;
        break;
      } else {
        total += record.size;
      }
      pause = record.size / 1024 + pauses_.perCopyBase;
    }
    havePrevious = true;
    previousUid = record.Uid();
    lock.unlock();
    if (pause > 0) {
      if (worker != nullptr)
        worker->SleepUnlessStopped(pause);
      else
        platform::Env::Current()->SleepMs(pause);
    }
    lock.lock();
    std::lock_guard<std::recursive_mutex> compact(compactLock_);
    if (!shadow_) {
      cancelled = true;
      break;
    }
  }
  bool ok = !cancelled;
  {
    std::lock_guard<std::recursive_mutex> compact(compactLock_);
    if (shadow_ && ok) {
      shadow_->uidValidity_ = uidValidity_;
      shadow_->indexDirty_ = true;
      shadow_->SortIndex();
      // Every record and the index must be on disk before the swap.
      ok = shadow_->Flush();
    }
    if (shadow_) shadow_->Release();
    shadow_.reset();
  }
  if (ok) ok = CloseFiles() && CopyAcl(path_, compactPath);
  if (ok) ok = SwapFolderIn(path_, compactPath, backupPath);
  if (!ok) {
    RemoveTree(compactPath);
    RemoveMarker(path_);
    return 0;
  }
  RemoveMarker(path_);
  // The folder object reads the new folder on next use.
  Release();
  if (leftOut) {
    std::lock_guard<std::recursive_mutex> compact(compactLock_);
    damaged_ = true;
  }
  return total;
}

int CMailFolder::Repair() {
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  LoadIndex();
  if (!store_ && OpenStore() != kStoreOk) return kStoreFailed;
  // Expunged mail stays gone: records the removed table names are skipped.
  std::set<uint32_t> skip;
  for (size_t i = 0; i < removed_->Count(); ++i) skip.insert((*removed_)[i].block);
  if (store_->NextFreeBlock() <= 1) return kStoreOk;
  CStoreEntry* at = store_->GetEntry(1, false);
  if (at == nullptr) return kStoreOk;
  ++at->Pins;

  std::string repairPath = SiblingPath(path_, "repair");
  if (!ClearSibling(repairPath) || !WriteMarker(path_, "repair")) {
    LogFailure("repairing: the repair folder cannot be made", EEXIST);
    Unpin(static_cast<CMessageEntry*>(at));
    return kStoreFailed;
  }
  auto target = std::make_unique<CMailFolder>();
  target->SetLog(log_);
  if (target->Init(repairPath.c_str(), name_.c_str(), true, compression_) != kStoreOk ||
      !WriteMarker(repairPath, "repair") ||
      (target->LoadIndex(), !target->store_ || target->storeOpenResult_ != kStoreOk)) {
    Unpin(static_cast<CMessageEntry*>(at));
    target.reset();
    RemoveTree(repairPath);
    RemoveMarker(path_);
    return kStoreFailed;
  }
  // Each message goes through an item of a temporary e-mail store, as a
  // delivered message would; the folder gets a unique one, so two repairs
  // never share items.
  std::string spool;
  if (CreateFolderPath("temp", int(kFolderMode))) {
    std::string pattern = "temp/repairXXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) spool = pattern;
  }
  std::unique_ptr<CEmailStore, void (*)(CEmailStore*)> items(
      spool.empty() ? nullptr : folder_store::OpenStore("Repair", spool.c_str()), folder_store::CloseStore);
  if (!items) {
    LogFailure("setting up the repair store", errno);
    Unpin(static_cast<CMessageEntry*>(at));
    target.reset();
    RemoveTree(repairPath);
    RemoveMarker(path_);
    if (!spool.empty()) RemoveTree(spool);
    return kStoreFailed;
  }
  int result = kStoreOk;
  long itemNumber = 0;
  auto* first = static_cast<CMessageEntry*>(at);
  while (first != nullptr) {
    uint64_t lastBlock = first->Block;
    uint64_t lastBlocks = store_->BlocksOf(first);
    char itemName[32];
    std::snprintf(itemName, sizeof itemName, "repair%ld", itemNumber++);
    CStream* item = folder_store::CreateItem(items.get(), itemName);
    if (item == nullptr) {
      LogFailure("creating a repair item", errno);
      result = kStoreFailed;
    }
    // A record that does not inflate drops its message; a failed write to
    // the item fails the repair.
    bool written = item != nullptr;
    CCompressedBuffer piece;
    bool whole = written && (first->GetBody(piece) || !first->Body.IsCompressed());
    if (whole && piece.length > 0) written = whole = item->Write(piece.length, piece.data) == 0;
    CMessageEntry* current = nullptr;
    while (whole && NextPiece(first, &current, false) == kStoreOk) {
      whole = current->GetBody(piece) || !current->Body.IsCompressed();
      if (whole && piece.length > 0) written = whole = item->Write(piece.length, piece.data) == 0;
      lastBlock = current->Block;
      lastBlocks = store_->BlocksOf(current);
    }
    if (current != nullptr) Unpin(current);
    if (item != nullptr && !written) {
      LogFailure("writing a repair item", errno);
      result = kStoreFailed;
    }
    if (item != nullptr) {
      if (whole && skip.count(uint32_t(first->Block)) == 0) {
        std::unique_ptr<CEmailMessage> message(folder_store::ReadItem(item, itemName));
        item = nullptr;
        uint32_t stamp = first->Stamp;
        if (message && stamp == 0) stamp = uint32_t(std::max<int64_t>(message->GetDate(false), 0));
        if (!message || target->AddMessage(stamp, message.get(), 0, true, false) != kStoreOk)
          result = kStoreFailed;
      }
      delete item;
      folder_store::DeleteItem(items.get(), itemName);
    }
    Unpin(first);
    first = nullptr;
    if (result != kStoreOk) break;
    // The next message starts after the last record read, or at the next
    // marked block; nothing at or before the last record counts.
    CStoreEntry* next = nullptr;
    uint64_t after = lastBlock + lastBlocks;
    if (after < store_->NextFreeBlock()) next = store_->GetEntry(after, false);
    if (next == nullptr) next = store_->FindEntryFrom(lastBlock);
    if (next != nullptr && next->Block > lastBlock) {
      ++next->Pins;
      first = static_cast<CMessageEntry*>(next);
    } else if (next != nullptr && next->Cached == 0) {
      store_->ReleaseEntry(next);
    }
  }
  items.reset();
  RemoveTree(spool);
  bool ok = result == kStoreOk && target->Flush();
  target->Close();
  target.reset();
  if (ok) ok = CloseFiles() && CopyAcl(path_, repairPath);
  if (ok) ok = SwapFolderIn(path_, repairPath, SiblingPath(path_, "backup"));
  if (!ok) {
    RemoveTree(repairPath);
    RemoveMarker(path_);
    return kStoreFailed;
  }
  RemoveMarker(path_);
  Release();
  return kStoreOk;
}

int CMailFolder::Export(const char* target, bool withFolderName, bool asEml) {
  if (target == nullptr || *target == '\0') return kStoreMissingArgument;
  if (!asEml) return ExportIntoStore(target);
  std::string folder = target;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  folder = WithoutSlash(folder);
  if (!IsFolder(folder.c_str())) {
    if (platform::Env::Current()->MakeFolder(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      LogFailure("creating the export folder", errno);
      return kStoreFailed;
    }
  }
  std::string real;
  if (platform::Env::Current()->RealPath(folder.c_str(), &real) != 0) return kStoreFailed;
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  LoadIndex();
  table_->Sort();
  std::string prefix;
  if (withFolderName) prefix = paths_detail::SafeFileName(name_, true, true) + "_";
  int result = kStoreOk;
  for (size_t i = 0; i < table_->Count(); ++i) {
    std::string file = real + "/" + prefix + std::to_string(i + 1) + ".eml";
    // The name holds no separator and no "..": it stays inside the target.
    std::string parent;
    if (file.find('/', real.size() + 1) != std::string::npos ||
        platform::Env::Current()->RealPath(file.substr(0, file.rfind('/')).c_str(), &parent) != 0 ||
        parent != real) {
      result = kStoreFailed;
      continue;
    }
    CStrBuf text;
    if (!ReadMessage((*table_)[i].Uid(), text, false)) {
      result = kStoreFailed;
      continue;
    }
    if (WriteWholeFile(file.c_str(), text.length, text.data, "wb", 1, 0, kOwnerOnlyFile) != text.length) {
      LogFailure("writing an exported message", errno);
      result = kStoreFailed;
    }
  }
  return result;
}

int CMailFolder::ExportIntoStore(const char* target) {
  std::string folder = target;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  folder = WithoutSlash(folder);
  std::string real;
  if (platform::Env::Current()->RealPath(folder.c_str(), &real) != 0) return kStoreFailed;
  // A safe leaf name: the store folder stays inside the target.
  std::string leaf = paths_detail::SafeFileName(name_, true, true);
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) return kStoreFailed;
  std::string path = real + "/" + leaf;
  if (platform::LstatExists(path.c_str())) return kStoreOk;
  if (platform::Env::Current()->MakeFolder(path.c_str(), kFolderMode) != 0) {
    LogFailure("creating the export folder", errno);
    return kStoreFailed;
  }
  std::unique_ptr<CEmailStore, void (*)(CEmailStore*)> store(folder_store::OpenStore("folder", path.c_str()),
                                                             folder_store::CloseStore);
  if (!store) return kStoreFailed;
  std::lock_guard<std::recursive_mutex> lock(folderLock_);
  LoadIndex();
  table_->Sort();
  int result = kStoreOk;
  for (size_t i = 0; i < table_->Count(); ++i) {
    uint32_t uid = (*table_)[i].Uid();
    CMessageEntry* first = nullptr;
    if (FetchByUid(uid, &first) != kStoreOk || first == nullptr) {
      result = kStoreFailed;
      continue;
    }
    std::unique_ptr<CEmailMessage> message(LoadMessageIntoStore(store.get(), "ex", uid, first));
    if (!message || folder_store::SaveMessage(store.get(), message.get()) != 0) {
      LogFailure("exporting a message", errno);
      result = kStoreFailed;
    }
    message.reset();
    Unpin(first);
  }
  return result;
}

std::string CMailFolder::ItemNameOf(const char* prefix, uint32_t uid) const {
  std::string plain = std::string(prefix != nullptr ? prefix : "") + "." + name_ + ".";
  CStrBuf encoded;
  encoded.AppendBytes(int(plain.size()), plain.data());
  encoded.EncodeBase64(true);
  std::string name =
      paths_detail::SafeFileName(std::string_view(encoded.data, size_t(encoded.length)), false, true);
  return name + std::to_string(uid);
}

CEmailMessage* CMailFolder::LoadMessageIntoStore(CEmailStore* store, const char* prefix, uint32_t uid,
                                                 CMessageEntry* first) {
  if (store == nullptr) return nullptr;
  std::string name = ItemNameOf(prefix, uid);
  if (CEmailMessage* stored = folder_store::FindMessage(store, name.c_str())) return stored;
  if (first == nullptr) return nullptr;
  CStrBuf text;
  if (!ReadChain(first, text, false)) return nullptr;
  return folder_store::CreateMessage(store, name.c_str(), text);
}

int CMailFolder::OpenFolderForCheck(const char* path) {
  CMailFolder folder;
  int rc = folder.Init(path, "Debug Folder", false, 1);
  if (rc != kStoreOk) return rc;
  folder.LoadIndex();
  folder.Close();
  return kStoreOk;
}

}  // namespace vireloft
