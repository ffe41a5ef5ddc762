/*
 * Stores users as text records in a block store, with a separate key index whose entries point at
 * them. A lookup goes from a key to its entry, then along a chain of chunks to the text, which
 * CStoredUser decodes; adding and saving go the other way. Flush brings changes to disk in a fixed
 * order: appended records first, then changes in place through a redo journal that Open replays.
 * Deleted users are only marked, so their keys and records remain; Compact copies the active users
 * into a new store. Open must succeed before any user can be read or written.
 */
#include "shared/mail/users/user_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/paths.h"
#include "shared/core/model/log_target.h"
#include "shared/platform/env/env.h"

namespace vireloft {

namespace {

constexpr uint32_t kMinChunk = 1024;
constexpr uint32_t kDataMarker = 0xFEFEFAFA;

void Put32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void Put64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The stored bytes of a record, framing included, as the store writes them.
bool SerializeEntry(CRecordBlockStore& store, CStoreEntry* entry, std::string& out) {
  // Field order and widths must match what the stores read back, because the journal writes these
  // bytes over the record in place. A chunk takes 8 + 8 + 4 + 4 = 24 bytes before its data and a
  // key 8 + 8 + 4 + 1 = 21 before its text, plus 4 for each framing field in use.
  if (store.Marker() != 0) Put32(out, store.Marker());
  if (store.FreeSpace() != nullptr) Put32(out, entry->BlockCount);
  if (auto* chunk = dynamic_cast<CBlobEntry*>(entry)) {
    if (chunk->Data() == nullptr && chunk->Length() > 0) return false;
    Put64(out, chunk->Key);
    Put64(out, chunk->Link);
    Put32(out, chunk->Sequence);
    Put32(out, chunk->Length());
    out.append(chunk->Data() != nullptr ? chunk->Data() : "", chunk->Length());
    return true;
  }
  if (auto* key = dynamic_cast<CKeyTextEntry*>(entry)) {
    uint32_t length = std::min<uint32_t>(key->Length(), CStringEntry::kMaxShortLength);
    Put64(out, key->Key);
    Put64(out, key->Link);
    Put32(out, key->Sequence);
    out.push_back(static_cast<char>(length));
    out.append(key->GetText(), length);
    return true;
  }
  return false;
}

bool FolderIsEmpty(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  // A folder that cannot be listed counts as not empty, so Compact refuses it.
  if (platform::Env::Current()->ListFolder(folder.c_str(), &entries) != 0) return false;
  for (const auto& entry : entries) {
    if (entry.name != "." && entry.name != "..") return false;
  }
  return true;
}

}  // namespace

CUserStore::CUserStore() = default;

CUserStore::~CUserStore() {
  // Changes still in memory are written now. Both stores are then released while journal_ still
  // exists, since their sinks write through it.
  if (keys_ && data_) Flush();
  keys_.reset();
  data_.reset();
}

void CUserStore::LogKey(const char* what, const char* key) {
  if (log_ == nullptr) return;
  char line[512];
  std::snprintf(line, sizeof line, "User store %s/%s: %s \"%.255s\"", folder_.c_str(), name_.c_str(), what,
                key != nullptr ? key : "");
  log_->Log(1, 1, line);
}

bool CUserStore::StageEntry(CRecordBlockStore& store, CStoreEntry* entry) {
  std::string bytes;
  if (!journal_ || !SerializeEntry(store, entry, bytes)) return false;
  uint64_t block = entry->Block;
  // Blocks are numbered from 1. With 100 blocks of 128 bytes per file, block 203 lies in file 202
  // / 100 = 2 at offset (202 % 100) * 128 = 256.
  uint32_t number = uint32_t((block - 1) / store.BlocksPerFile());
  uint64_t offset = ((block - 1) % store.BlocksPerFile()) * uint64_t(store.BlockSize());
  return journal_->Stage(store.DataFilePath(number), offset, std::move(bytes));
}

int CUserStore::Open(const char* folder, const char* name) {
  folder_ = folder != nullptr ? folder : ".";
  name_ = name != nullptr ? name : "";
  std::string journalPath = folder_ + "/" + name_ + ".jnl";
  // The journal names files beside it; it is replayed before any is read.
  if (CRedoJournal::Replay(journalPath) < 0) return -7;
  journal_ = std::make_unique<CRedoJournal>(journalPath);
  keys_ = std::make_unique<CStringKeyIndex>();
  keys_->freeSpace = false;
  keys_->caseSensitive = false;
  int result = keys_->Open(folder_.c_str(), (name_ + "i").c_str(), 32, 50000000, 25000, 1048576, 28);
  if (result != 0) {
    keys_.reset();
    return -7;
  }
  data_ = std::make_unique<CRecordBlockStore>([] { return static_cast<CStoreEntry*>(new CBlobEntry()); });
  result = data_->Open(folder_.c_str(), (name_ + "d").c_str(), 128, 50000000, kDataMarker, 25000, 4194304,
                       1048576, false);
  if (result != 0) {
    keys_.reset();
    data_.reset();
    return -7;
  }
  // From here on, index writes and in-place record changes are staged in the journal instead of
  // going to their files, which lets Flush commit them together. The sinks capture this, so the
  // object must stay where it is while the stores are open.
  keys_->Index()->SetWriteSink([this](const std::string& path, uint64_t offset, std::string bytes) {
    return journal_->Stage(path, offset, std::move(bytes));
  });
  auto sink = [this](CRecordBlockStore& store, CStoreEntry* entry) { return StageEntry(store, entry); };
  keys_->Store()->SetInPlaceSink(sink);
  data_->SetInPlaceSink(sink);
  return 0;
}

// Follows the chain through each chunk's Key and collects the text in out. An unreadable first
// chunk fails the call; an unreadable later one, a repeated block or a total above kMaxUserText
// ends it with the text gathered so far.
bool CUserStore::ReadText(uint64_t block, CStrBuf& out) {
  out.Empty();
  if (!data_ || block == 0) return false;
  std::set<uint64_t> seen;
  uint64_t total = 0;
  bool first = true;
  while (block != 0) {
    // A chain ends at a block it has seen before.
    if (!seen.insert(block).second) break;
    auto* chunk = dynamic_cast<CBlobEntry*>(data_->GetEntry(block, false));
    if (chunk == nullptr) return !first;
    first = false;
    total += chunk->Length();
    if (total > kMaxUserText) break;
    if (chunk->Length() > 0 && chunk->Data() != nullptr) out.AppendBytes(int(chunk->Length()), chunk->Data());
    // The text ends at its first NUL: later chunks add nothing.
    if (chunk->Data() != nullptr && std::memchr(chunk->Data(), 0, chunk->Length()) != nullptr) break;
    block = chunk->Key;
  }
  return true;
}

CStoredUser* CUserStore::LoadUser(const char* key, bool activeOnly) {
  if (!keys_ || !data_) return nullptr;
  CKeyTextEntry* entry = keys_->FindKey(key);
  if (entry == nullptr) return nullptr;
  auto user = std::make_unique<CStoredUser>();
  user->dataBlock = entry->Link;
  user->keyBlock = entry->Block;
  CStrBuf text;
  if (!ReadText(user->dataBlock, text)) {
    LogKey("unreadable user", key);
    return nullptr;
  }
  user->Decode(text);
  if (activeOnly && !user->IsActive()) return nullptr;
  return user.release();
}

// Returns 0 on success, -2 for an unreadable record and -3 when there is no such user. An inactive
// user also gives -3 under activeOnly, but has been decoded into user by then.
int CUserStore::LoadUserInto(const char* key, CStoredUser* user, bool activeOnly) {
  if (user == nullptr) return -3;
  CKeyTextEntry* entry = keys_ && data_ ? keys_->FindKey(key) : nullptr;
  if (entry == nullptr) {
    user->dataBlock = 0;
    return -3;
  }
  user->dataBlock = entry->Link;
  user->keyBlock = entry->Block;
  CStrBuf text;
  if (!ReadText(user->dataBlock, text)) return -2;
  user->Decode(text);
  return activeOnly && !user->IsActive() ? -3 : 0;
}

CStoredUser* CUserStore::UserFromEntry(CStoreEntry* entry, bool* readable) {
  *readable = false;
  auto* keyEntry = dynamic_cast<CKeyTextEntry*>(entry);
  if (keyEntry == nullptr) return nullptr;
  // These values are copied out before FindKey and ReadText fetch other entries, and entry is not
  // used after that.
  std::string key = keyEntry->GetText();
  uint64_t keyBlock = keyEntry->Block;
  uint64_t link = keyEntry->Link;
  // Only entries the index names count: one left by a flush that did not
  // complete is not a user.
  CKeyTextEntry* named = keys_->FindKey(key.c_str());
  if (named == nullptr || named->Block != keyBlock) {
    *readable = true;
    return nullptr;
  }
  CStrBuf text;
  if (!ReadText(link, text)) {
    LogKey("unreadable user skipped", key.c_str());
    return nullptr;
  }
  *readable = true;
  auto user = std::make_unique<CStoredUser>();
  user->dataBlock = link;
  user->keyBlock = keyBlock;
  user->Decode(text);
  return user.release();
}

// Returns the first active user at or after entry, passing over leftovers, unreadable records and
// inactive users. The block number is saved first, and the walk continues from it, not from the
// entry pointer.
CStoredUser* CUserStore::WalkFrom(CStoreEntry* entry) {
  while (entry != nullptr) {
    uint64_t block = entry->Block;
    bool readable = false;
    std::unique_ptr<CStoredUser> user(UserFromEntry(entry, &readable));
    if (user && user->IsActive()) return user.release();
    entry = keys_->NextKeyEntry(block);
  }
  return nullptr;
}

CStoredUser* CUserStore::First() {
  if (!keys_ || !data_) return nullptr;
  return WalkFrom(keys_->FirstKeyEntry());
}

CStoredUser* CUserStore::Next(CStoredUser* user) {
  if (!keys_ || !data_ || user == nullptr) return nullptr;
  return WalkFrom(keys_->NextKeyEntry(user->keyBlock));
}

// Stores the text in one chunk padded with NUL, which marks the end for ReadText. The size is at
// least 1024, leaving short texts room to grow in place: 100 bytes take 1024, 2000 take 2001. A
// result of 0 means failure.
uint64_t CUserStore::AppendChunk(const char* text, uint32_t length) {
  uint32_t size = std::max(length + 1, kMinChunk);
  std::string bytes(size, '\0');
  std::memcpy(bytes.data(), text, length);
  auto* chunk = new CBlobEntry();
  chunk->Sequence = 1;
  if (!chunk->SetData(bytes.data(), size)) {
    delete chunk;
    return 0;
  }
  CStoreEntry* entry = chunk;
  return data_->AddEntry(entry, false, true, true);
}

// Takes ownership and nulls the caller's pointer whether it succeeds or not. The first key
// decides: if the index already has it, the new text goes under the existing key entry; otherwise
// a record and its keys are added.
bool CUserStore::AddUser(CStoredUser*& user) {
  std::unique_ptr<CStoredUser> owned(user);
  user = nullptr;
  if (!owned || !keys_ || !data_) return false;
  count_ = -1;
  const char* keyText = owned->KeyText(0);
  int keyLength = owned->KeyLength(0);
  if (keyText == nullptr || keyLength <= 0 || uint32_t(keyLength) > CKeyedIndex::kMaxKeyLength) return false;
  std::string key(keyText, size_t(keyLength));

  if (CKeyTextEntry* existing = keys_->FindKey(key.c_str())) {
    uint64_t keyBlock = existing->Block;
    uint64_t link = existing->Link;
    CStrBuf old;
    if (ReadText(link, old)) {
      owned->dataBlock = link;
      owned->keyBlock = keyBlock;
      // SaveUser does nothing for an unchanged user, so the flag is forced.
      owned->changed = true;
      return SaveUser(owned.get());
    }
    // The old record is gone: a new chain, then the key entry points at it.
    CStrBuf text;
    owned->Encode(text);
    if (uint32_t(text.length) > kMaxUserText) return false;
    uint64_t block = AppendChunk(text.data != nullptr ? text.data : "", uint32_t(text.length));
    if (block == 0) return false;
    CStoreEntry* entry = keys_->Store()->GetEntry(keyBlock, false);
    auto* keyEntry = dynamic_cast<CKeyTextEntry*>(entry);
    if (keyEntry == nullptr) return false;
    keyEntry->Link = block;
    keyEntry->Dirty = 1;
    return keys_->Store()->PutEntry(keyBlock, keyEntry, true) == 0;
  }

  CStrBuf text;
  owned->Encode(text);
  if (uint32_t(text.length) > kMaxUserText) return false;
  uint64_t block = AppendChunk(text.data != nullptr ? text.data : "", uint32_t(text.length));
  if (block == 0) return false;
  // The record is appended before its keys, so no key is made for a record that failed to store.
  // Each non-empty key links to the same first block.
  for (int i = 0; i < owned->KeyCount(); ++i) {
    int length = owned->KeyLength(i);
    if (length == 0) continue;
    std::string copy(owned->KeyText(i), size_t(length));
    if (keys_->AddKey(uint16_t(length), copy.data(), block) == 0) {
      LogKey("key not recorded", copy.c_str());
      return false;
    }
  }
  return true;
}

bool CUserStore::SaveUser(CStoredUser* user) {
  if (user == nullptr) return false;
  if (!user->changed) return true;
  if (!data_) return false;
  CStrBuf text;
  user->Encode(text);
  uint32_t length = uint32_t(text.length);
  if (length > kMaxUserText) return false;
  const char* bytes = text.data != nullptr ? text.data : "";
  auto* chunk = dynamic_cast<CBlobEntry*>(data_->GetEntry(user->dataBlock, false));
  if (chunk == nullptr) return false;
  uint64_t chunkBlock = chunk->Block;
  uint32_t chunkLength = chunk->Length();
  // One byte is needed for the closing NUL, so a 1024-byte chunk takes up to 1023 bytes of text.
  // Zeros fill the rest, and since reading stops there, chunks still linked behind it are ignored.
  if (length + 1 <= chunkLength) {
    std::string data(chunkLength, '\0');
    std::memcpy(data.data(), bytes, length);
    if (!chunk->SetData(data.data(), chunkLength)) return false;
    if (data_->PutEntry(chunkBlock, chunk, true) != 0) return false;
    user->changed = false;
    return true;
  }
  // The rest lands first; only then does the first chunk point at it.
  uint64_t rest = AppendChunk(bytes + chunkLength, length - chunkLength);
  if (rest == 0) return false;
  chunk = dynamic_cast<CBlobEntry*>(data_->GetEntry(chunkBlock, false));
  if (chunk == nullptr || !chunk->SetData(bytes, chunkLength)) return false;
  // A text of 1500 bytes over a 1024-byte chunk leaves 1024 bytes here, filled without a closing
  // NUL so that ReadText goes on, and 476 in the chunk at rest.
  chunk->Key = rest;
  if (data_->PutEntry(chunkBlock, chunk, true) != 0) return false;
  user->changed = false;
  return true;
}

bool CUserStore::DeleteUser(CStoredUser* user) {
  if (user == nullptr) return false;
  // Deleting only sets a status; the record and its keys stay. The flush follows at once, and the
  // result is false if either step failed.
  user->SetField("status", "deleted");
  bool saved = SaveUser(user);
  bool flushed = Flush();
  count_ = -1;
  return saved && flushed;
}

int CUserStore::Count() {
  if (count_ >= 0) return count_;
  int count = 0;
  std::unique_ptr<CStoredUser> user(First());
  while (user) {
    ++count;
    user.reset(Next(user.get()));
  }
  count_ = count;
  return count_;
}

bool CUserStore::Flush() {
  if (!keys_ || !data_) return true;
  keys_->SortCaches();
  data_->MergeRecentUnsorted();
  // Appended records and the headers that count them first.
  bool ok = keys_->Store()->Flush();
  ok = data_->Flush() && ok;
  // Then everything in place, through the journal, once the appends hold.
  // A failed step leaves every change in memory (dirty nodes, pinned staged
  // records, the journal's writes) for the next flush.
  ok = ok && keys_->Index()->FlushAndTrim() == 0;
  if (ok) {
    ok = journal_->Commit();
    if (ok) {
      // Only after a successful commit may the index and both stores let go of the changes they
      // held for the journal.
      keys_->Index()->SinkWritten();
      keys_->Store()->ReleaseStaged();
      data_->ReleaseStaged();
    }
  }
  if (ok) {
    ok = keys_->Store()->Age(1, 0, false) && ok;
    ok = data_->Age(1, 0, false) && ok;
  }
  if (!ok && log_ != nullptr) LogKey("flush failed", "");
  return ok;
}

// Copies the active users into a fresh store in a folder beside this one: "/srv/mail/" gives
// "/srv/mailcompact". A result of -7 means it could not start, -1 that a user or the final flush
// failed, though copying went on. Once the copy is done this store is closed and must be opened
// again before use.
int CUserStore::Compact(bool keyByEmail) {
  if (!keys_ || !data_) return -7;
  Flush();
  std::string folder = folder_;
  std::replace(folder.begin(), folder.end(), '\\', '/');
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += "compact";
  if (FileExists(folder.c_str())) {
    if (!FolderIsEmpty(folder)) return -7;
  } else {
    if (!CreateFolderPath(folder.c_str(), 0700)) return -7;
    platform::Env::Current()->SleepMs(50);
  }
  auto copy = std::make_unique<CUserStore>();
  copy->SetLog(log_);
  int result = copy->Open(folder.c_str(), name_.c_str());
  if (result != 0) return result;
  bool ok = true;
  std::unique_ptr<CStoredUser> user(First());
  while (user) {
    // The next user is found first because AddUser takes and frees the current one.
    std::unique_ptr<CStoredUser> next(Next(user.get()));
    CStoredUser* handed = user.release();
    handed->keyByEmail = keyByEmail;
    handed->changed = true;
    if (!copy->AddUser(handed)) ok = false;
    user = std::move(next);
  }
  if (!copy->Flush()) ok = false;
  keys_.reset();
  data_.reset();
  copy.reset();
  return ok ? result : -1;
}

}  // namespace vireloft
