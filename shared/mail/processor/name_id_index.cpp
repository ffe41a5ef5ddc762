/*
 * Maps names to numbers and back, in memory and in a file. GetId looks a name up and gives an
 * unknown one the next free number; Load replaces the map with the file's content, and Save
 * appends what came after savedCount_ or writes the file anew. The name table owns the entries,
 * while entries_ and byId_ only point at them. rewrite_ tells the next Save that the file is
 * damaged, half-written or in the old form.
 */
#include "shared/mail/processor/name_id_index.h"

#include <cerrno>
#include <cstring>

#include "shared/base/io/files.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"
#include "shared/mail/blockstore/block_file.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

namespace {

constexpr char kOldFormMark[] = "ENCRYPTED";
constexpr size_t kOldFormMarkLength = 9;

// Id 258 with the name "ab" becomes the bytes 02 01 00 00 61 62 00.
void AppendRecord(std::string& out, int id, const char* name) {
  uint32_t value = uint32_t(id);
  for (int i = 0; i < 4; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
  out.append(name);
  out.push_back('\0');
}

}  // namespace

CNameIdIndex::CNameIdIndex(const char* path, int bucketCount)
    : path_(path != nullptr ? path : ""), names_(std::make_unique<CNameTable>(bucketCount)) {}

CNameIdIndex::~CNameIdIndex() {
  // Must come first: Save reads the entries that DeleteItems frees.
  Save();
  entries_.Clear();
  names_->DeleteItems();
}

void CNameIdIndex::Reset() {
  entries_.Clear();
  byId_.clear();
  names_->DeleteItems();
  content_.Empty();
  nextId_ = 0;
  savedCount_ = 0;
}

CNameIdEntry* CNameIdIndex::AddEntry(const char* name, int id) {
  auto entry = std::make_unique<CNameIdEntry>(name, id);
  // Checked before the entry enters any of the three containers, so a failed name copy leaves
  // nothing behind.
  if (entry->name == nullptr) return nullptr;
  names_->Add(entry.get());
  entries_.InsertAt(-1, entry.get());
  byId_[id] = entry.get();
  // Loaded ids may have gaps: id 7 with nextId_ at 3 moves it to 8.
  if (id >= nextId_) nextId_ = id + 1;
  return entry.release();
}

int CNameIdIndex::GetId(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  if (auto* known = static_cast<CNameIdEntry*>(names_->Find(name))) return known->id;
  // kMaxId is one below the largest int, so nextId_ can pass it by one without overflow.
  if (nextId_ > kMaxId) return -1;
  CNameIdEntry* entry = AddEntry(name, nextId_);
  return entry != nullptr ? entry->id : -1;
}

int CNameIdIndex::FindId(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  auto* known = static_cast<CNameIdEntry*>(names_->Find(name));
  return known != nullptr ? known->id : -1;
}

const char* CNameIdIndex::GetName(int id) {
  auto it = byId_.find(id);
  return it != byId_.end() ? it->second->name : nullptr;
}

bool CNameIdIndex::Save() {
  if (path_.empty()) return true;
  // With 3 entries saved and 5 held, only positions 3 and 4 are appended; with none saved the file
  // is replaced, whatever it held.
  bool whole = rewrite_ || savedCount_ <= 0 || savedCount_ > entries_.count;
  int from = whole ? 0 : savedCount_;
  std::string records;
  for (int i = from; i < entries_.count; ++i) {
    CNameIdEntry* entry = entries_.GetAt(i);
    if (entry->name != nullptr && *entry->name != '\0') AppendRecord(records, entry->id, entry->name);
  }
  if (whole) {
    // Never in place: a crash keeps the old file or the new one whole.
    if (!platform::ReplaceFileAtomically(path_.c_str(), records.data(), records.size(),
                                         int(platform::kOwnerOnlyMode))) {
      rewrite_ = true;
      return false;
    }
  } else if (!records.empty()) {
    long written =
        WriteWholeFile(path_.c_str(), long(records.size()), records.data(), "ab", 1, 0, kOwnerOnlyFile);
    if (written != long(records.size())) {
      // Part of a record may have reached the file: only a rewrite is sure.
      rewrite_ = true;
      return false;
    }
  }
  rewrite_ = false;
  savedCount_ = entries_.count;
  return true;
}

// Pieces such as "alice=5; bob=7" become entries; a piece without '=' or with no number after it
// asks for id 0.
void CNameIdIndex::LoadOldForm() {
  std::unique_ptr<CStrBuf> text = CEncryptedFile(path_.c_str(), std::make_unique<CXorCipher>()).Read();
  if (!text || text->length == 0) return;
  content_.Assign(text->length, text->data);
  std::string plain(content_.data, size_t(content_.length));
  size_t at = 0;
  while (at < plain.size()) {
    size_t end = plain.find(';', at);
    if (end == std::string::npos) end = plain.size();
    std::string piece = plain.substr(at, end - at);
    at = end + 1;
    size_t start = piece.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) continue;
    piece.erase(0, start);
    size_t equals = piece.find('=');
    std::string name = piece.substr(0, equals);
    long id = 0;
    if (equals != std::string::npos) id = std::strtol(piece.c_str() + equals + 1, nullptr, 10);
    // A NUL inside the name would cut it short in the C-string lookups below.
    if (name.empty() || std::strlen(name.c_str()) != name.size() || id < 0 || id > kMaxId) continue;
    if (auto* known = static_cast<CNameIdEntry*>(names_->Find(name.c_str()))) {
      // A name listed twice takes the later id, unless another name holds it.
      if (byId_.count(int(id)) == 0) {
        byId_.erase(known->id);
        known->id = int(id);
        byId_[known->id] = known;
        if (known->id >= nextId_) nextId_ = known->id + 1;
      }
      continue;
    }
    // The id already belongs to another name, which keeps it; this name is dropped.
    if (byId_.count(int(id)) != 0) continue;
    AddEntry(name.c_str(), int(id));
  }
}

void CNameIdIndex::Load() {
  if (path_.empty()) return;
  std::string bytes;
  // A failed read returns before Reset, so the entries in memory stay.
  if (!ReadSmallFile(path_.c_str(), bytes, kMaxFileBytes)) return;
  Reset();
  if (bytes.size() >= kOldFormMarkLength && bytes.compare(0, kOldFormMarkLength, kOldFormMark) == 0) {
    LoadOldForm();
    savedCount_ = 0;
    // Records must not be appended to the old text, so the next Save replaces the file.
    rewrite_ = true;
    return;
  }
  content_.Assign(int(bytes.size()), bytes.data());
  bool damaged = false;
  size_t at = 0;
  int records = 0;
  while (at < bytes.size()) {
    const char* end = at + 4 < bytes.size()
                          ? static_cast<const char*>(std::memchr(&bytes[at + 4], '\0', bytes.size() - at - 4))
                          : nullptr;
    if (end == nullptr) {
      damaged = true;  // a record cut short
      break;
    }
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id |= uint32_t(uint8_t(bytes[at + size_t(i)])) << (8 * i);
    const char* name = &bytes[at + 4];
    size_t next = size_t(end - bytes.data()) + 1;
    if (id > uint32_t(kMaxId) || byId_.count(int(id)) != 0) {
      damaged = true;  // a repeated id: the rest cannot be trusted
      break;
    }
    if (*name == '\0') {
      if (records > 0) damaged = true;
    } else if (names_->Find(name) != nullptr) {
      // The first id of a name stands; the rewrite drops this record.
      damaged = true;
    } else {
      AddEntry(name, int(id));
    }
    ++records;
    at = next;
  }
  savedCount_ = entries_.count;
  // A record appended after a torn tail would run into it, so damage makes the next Save write the
  // entries read here as a whole new file.
  rewrite_ = damaged;
}

}  // namespace vireloft
