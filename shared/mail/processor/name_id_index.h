#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "shared/base/containers/bucket_table.h"
#include "shared/base/containers/ptr_array.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// One name of a CNameIdIndex and its id. The name is always the entry's own
// copy (stored lower-case by the table).
class CNameIdEntry : public CNamedObject {
 public:
  CNameIdEntry(const char* itemName, int itemId) : CNamedObject(itemName, 0), id(itemId) {}
  int id;
  bool borrowed = false;  // names are copied; kept for the record layout's sake
};

// Gives every name (case ignored) a stable number, kept in an append-only
// file of records: id as 4 bytes little-endian, then the name and a NUL.
// The older form, an encrypted (type 3) text "name=id;...", is read and
// rewritten as records. Ids never repeat: new ids continue above the
// largest one known. Names are plain keys ('*' and '?' match themselves).
// A full rewrite goes through a temporary file and a rename; a failed or
// torn append makes the next Save a full rewrite. Not thread-safe.
class CNameIdIndex {
 public:
  static constexpr uint64_t kMaxFileBytes = 64u << 20;
  static constexpr int kMaxId = 0x7FFFFFFE;

  CNameIdIndex(const char* path, int bucketCount);
  ~CNameIdIndex();
  CNameIdIndex(const CNameIdIndex&) = delete;
  CNameIdIndex& operator=(const CNameIdIndex&) = delete;

  // The id of the name, a new one for an unknown name; -1 for null or empty.
  int GetId(const char* name);
  // The id, or -1 for an absent or empty name.
  int FindId(const char* name);
  // The name with that id, or null.
  const char* GetName(int id);
  // Writes the entries added since the last save (or all of them); false
  // when the file could not be written.
  bool Save();
  void Load();

  int Count() const { return entries_.count; }
  // The entry at a position (id order), or null.
  const CNameIdEntry* EntryAt(int index) const {
    return index >= 0 && index < entries_.count ? entries_.GetAt(index) : nullptr;
  }

 private:
  class CNameTable : public CBucketTable {
   public:
    explicit CNameTable(int count) : CBucketTable(count, false) {}
  };

  CNameIdEntry* AddEntry(const char* name, int id);
  void Reset();
  void LoadOldForm();

  std::string path_;
  int savedCount_ = 0;
  bool rewrite_ = false;  // the file does not hold the saved entries as whole records
  int nextId_ = 0;
  CStrBuf content_;
  std::unique_ptr<CNameTable> names_;
  CPtrArray<CNameIdEntry> entries_;  // id order; the name table owns them
  std::unordered_map<int, CNameIdEntry*> byId_;
};

}  // namespace vireloft
