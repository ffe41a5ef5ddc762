#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/containers/bucket_table.h"
#include "shared/base/io/files.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/cipher/cipher.h"

namespace vireloft {

// Result codes of the INI and configuration storage.
enum IniResult : int {
  kIniOk = 0,
  kIniDefaultUsed = -1,   // the key was not found; the default was used
  kIniBadArgument = -2,   // empty path or key, key not there
  kIniNoFile = -3,        // file missing, unreadable, nearly empty, nothing parsed or written
  kIniNoPassphrase = -5,  // encrypted file without a usable passphrase
};

// The buckets a file's sections start with; the table doubles them as
// sections come, without a cap, so that a file of thousands of sections
// still finds each in a step or two.
inline constexpr int kIniBuckets = 64;

// One line of a section: key=value, or a text line (comment, note) kept so
// that the file is written back with it. Its texts (the key as written, or
// the whole text line, then the value) lie in its section's text blocks;
// the entry and its texts hold until the section next changes.
class CIniEntry {
 public:
  bool IsTextLine() const { return valueLength_ == kTextLine; }
  std::string_view Text() const { return std::string_view(text_, textLength_); }
  // Null when the entry has no value ("key=").
  const char* Value() const { return valueLength_ >= 0 ? text_ + textLength_ + 1 : nullptr; }

 private:
  friend class CIniSection;
  static constexpr int32_t kNoValue = -1;
  static constexpr int32_t kTextLine = -2;
  static constexpr int32_t kRemoved = -3;
  bool Removed() const { return valueLength_ == kRemoved; }

  const char* text_ = nullptr;  // text, NUL, value, NUL
  uint32_t textLength_ = 0;
  int32_t valueLength_ = kNoValue;  // or kTextLine, kRemoved
};

// A section: its name as written and its lines in file order. Tens of
// thousands of numbered keys (one configured feed gives a few) cost their
// bytes and a few more each: the lines are small records in one array, their
// texts are packed into a few large blocks, and keys are found through one
// open-addressing index of record numbers. A section that never held a line
// is not written. Pointers to entries and to their texts hold until the
// section next changes.
class CIniSection : public CNamedItem {
 public:
  explicit CIniSection(const char* displayName);
  ~CIniSection() override;

  const std::string& DisplayName() const { return displayName_; }
  // The section held a line (it is written, if only its name).
  bool HasLines() const { return hasLines_; }
  // Lines now held, text lines included.
  int EntryCount() const { return liveCount_; }
  // Every line in file order.
  template <typename F>
  void ForEachEntry(F visit) const {
    for (const CIniEntry& entry : entries_)
      if (!entry.Removed()) visit(entry);
  }

  // The newest entry of the key (ASCII case ignored); null for an empty key
  // or when there is none. FindEntryPlain is the same look without the
  // index, newest line first.
  const CIniEntry* FindEntry(const char* key) const;
  const CIniEntry* FindEntryPlain(const char* key) const;
  // Appends a key=value line (value null: "key="), indexed by its key.
  void AddEntry(std::string_view key, const char* value);
  // Appends a text line, written back as it is and never found by a key.
  void AddTextLine(std::string_view text);
  // 0 when the section has no lines or the key's oldest line was removed;
  // -2 when the key is not there.
  int RemoveKey(const char* key);

  // Lookups fall back to the entry of the fallback section (may be null).
  int GetString(const char* key, CStrBuf& out, const CIniSection* fallback, const char* defaultText) const;
  int GetInt(const char* key, int& out, const CIniSection* fallback, int defaultValue) const;
  int GetLong(const char* key, long& out, const CIniSection* fallback, long defaultValue) const;
  int GetBool(const char* key, int& out, const CIniSection* fallback, int defaultValue) const;

  // Replaces the newest entry's value, or appends key=text. text may be a
  // value of this section.
  int SetString(const char* key, const char* text);
  int SetLong(const char* key, long value);
  int SetInt(const char* key, int value);
  int SetBool(const char* key, int value) { return SetInt(key, value); }

  // Slots of the key index (a power of two, at most three quarters used).
  size_t IndexSlots() const { return index_.size(); }
  // Makes room for the texts of lines about to come, in one block.
  void ReserveText(size_t bytes);
  // Gives back the record array's spare room (after a load).
  void Settle() { entries_.shrink_to_fit(); }

 private:
  // An index slot: the record number plus one (0: free; kGone: removed)
  // and the key's hash.
  struct Slot {
    uint32_t entry = 0;
    uint32_t hash = 0;
  };
  static constexpr uint32_t kGone = 0xFFFFFFFFu;

  const CIniEntry* FindWithFallback(const char* key, const CIniSection* fallback) const;
  // The record numbers of the key's newest and oldest lines (-1: none),
  // and the slot of the oldest.
  void Look(std::string_view key, uint32_t hash, int* newest, int* oldest, size_t* oldestSlot) const;
  // Stores text, NUL, value (when valueLength >= 0), NUL; answers where.
  char* StoreTexts(std::string_view text, const char* value, int32_t valueLength);
  void Append(std::string_view text, const char* value, int32_t valueLength, bool indexed);
  void Index(uint32_t entry, uint32_t hash);
  // The index made anew for at least this many keys, over the first
  // records.
  void Rehash(size_t keys, size_t records);
  // Texts packed again when most of the blocks' bytes are replaced values.
  void CompactIfWasteful();

  std::string displayName_;
  bool hasLines_ = false;
  int liveCount_ = 0;
  std::vector<CIniEntry> entries_;
  std::vector<Slot> index_;
  size_t indexUsed_ = 0;  // slots not free (kGone counted)
  // Text blocks that never move: the last one is filled from blockUsed_.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blockSize_ = 0;
  size_t blockUsed_ = 0;
  size_t textBytes_ = 0;    // bytes the blocks hold together
  size_t wastedBytes_ = 0;  // bytes of replaced values and removed lines
};

// INI text in memory: an ordered, hashed list of sections. The section named
// exactly "Default" is the fallback of every lookup, for missing sections and
// for missing keys. Other lookups ignore case. Lines that are not key=value
// are kept and written back. No locking: the owner serialises access.
class CIniFile : public CNamedItemTable {
 public:
  CIniFile();
  explicit CIniFile(const char* path);
  ~CIniFile() override;

  // -2 for an empty path; else stores it and loads.
  virtual int LoadFrom(const char* path);
  // Replaces the content with the file's; -3 (content unchanged) when it
  // cannot be read, holds fewer than 2 bytes or holds a NUL byte. After a
  // refused NUL the own file is not saved over until a load succeeds.
  virtual int Load();
  // Replaces the content with the text as Load does with a file's bytes.
  int LoadText(const CStrBuf& content);
  // Writes to path, or to the own path for null; -3 when the text is shorter
  // than 2 bytes, the own file's load was refused or the write fails.
  virtual int Save(const char* path);
  // Adds the sections of the text; -2 for an empty text, -3 without "[".
  virtual int Parse(const char* text);
  // Appends the written form to out.
  virtual int Write(CStrBuf& out) const;

  const char* Path() const { return path_ ? path_->c_str() : nullptr; }
  // The last text parsed, saved or written; null at first.
  const char* Text() const { return text_ ? text_->c_str() : nullptr; }
  CIniSection* DefaultSection() const { return default_; }

  // The named section, else the Default section, else null.
  CIniSection* FindSection(const char* section) const;
  CIniSection* GetOrCreateSection(const char* section);

  int GetString(const char* section, const char* key, CStrBuf& out, const char* defaultText) const;
  int GetPath(const char* section, const char* key, CStr& out, const char* defaultText) const;
  int GetInt(const char* section, const char* key, int& out, int defaultValue) const;
  int GetLong(const char* section, const char* key, long& out, long defaultValue) const;
  int GetBool(const char* section, const char* key, int& out, int defaultValue) const;
  int GetEnum(const char* section, const char* key, int count, const char* const* names, int& out,
              int defaultValue) const;
  int GetFlags(const char* section, const char* key, int count, const char* const* names, int& out,
               int defaultValue) const;

  int SetString(const char* section, const char* key, const char* text);
  int SetPath(const char* section, const char* key, const char* text) {
    return SetString(section, key, text);
  }
  int SetLong(const char* section, const char* key, long value);
  int SetInt(const char* section, const char* key, int value);
  int SetBool(const char* section, const char* key, int value) { return SetInt(section, key, value); }
  int RemoveKey(const char* section, const char* key);

 protected:
  // Deletes every section and forgets the Default section.
  void DeleteSections();
  void SetText(const char* bytes, int length);
  void SetOwnPath(const char* path);
  // Parses loaded bytes in place of the content; refuses (-3) a text with a
  // NUL byte, which would hide everything after it, and then keeps saves off
  // the own file.
  int ParseLoaded(const CStrBuf& content);
  // True when target is the own file and its last load was refused.
  bool SaveRefused(const char* target) const;
  // Files holding secrets (the configuration, encrypted INI files) are
  // written readable by their owner only.
  void SetOwnerOnly() { permissions_ = kOwnerOnlyFile; }
  int Permissions() const { return permissions_; }

 private:
  bool loadRefused_ = false;
  int permissions_ = -1;  // WriteWholeFile's: keep what the file has
  std::optional<std::string> path_;
  std::optional<std::string> text_;
  CIniSection* default_ = nullptr;  // owned by the table
};

// An INI file kept as an encrypted file under its own cipher. Each read or
// write hands the encrypted-file object a copy of the cipher.
class CEncryptedIniFile : public CIniFile {
 public:
  explicit CEncryptedIniFile(std::unique_ptr<CCipher> cipher);
  CEncryptedIniFile(std::unique_ptr<CCipher> cipher, const char* path);
  ~CEncryptedIniFile() override;

  // Reads and decrypts the file and parses it into the object; -3 when
  // nothing could be read or decrypted.
  int Load() override;
  // Writes the text encrypted to the own path; -3 when it is shorter than 2
  // bytes or was not written.
  virtual int SaveEncrypted();

 private:
  std::unique_ptr<CCipher> cipher_;
};

}  // namespace vireloft
