#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The buckets a file's sections and a section's entries start with; both
// tables double them as items come, without a cap, so that a file of
// thousands of sections, or a section of a hundred thousand numbered keys,
// still finds each in a step or two.
inline constexpr int kIniBuckets = 64;
inline constexpr int kIniEntryBuckets = 8;

// One line of a section: key=value, or a text line (comment, note) kept so
// that the file is written back with it. The item name is the key, folded
// to lower case when indexed; text keeps the key as written (or the whole
// line for a text line).
class CIniEntry : public CNamedItem {
 public:
  // key null: a text line.
  CIniEntry(const char* key, const char* text, const char* value);

  bool IsTextLine() const { return !hasKey_; }
  const std::string& Text() const { return text_; }
  // Null when the entry has no value ("key=").
  const char* Value() const { return value_ ? value_->c_str() : nullptr; }
  void SetValue(const char* value);

 private:
  bool hasKey_;
  std::string text_;
  std::optional<std::string> value_;
};

// A section: its name as written and its entries in file order. The entry
// table exists from the first line on; a section that never held a line is
// not written.
class CIniSection : public CNamedItem {
 public:
  explicit CIniSection(const char* displayName);

  const std::string& DisplayName() const { return displayName_; }
  CNamedItemTable* Entries() const { return entries_.get(); }

  // The newest entry of the key; null for an empty key or an empty section.
  // A key of a shape no entry has is answered without a look at the table
  // (see shapes_); FindEntryPlain is the plain look.
  CIniEntry* FindEntry(const char* key) const;
  CIniEntry* FindEntryPlain(const char* key) const;
  // Takes ownership; indexes the entry when it has a key, appends it.
  void AddEntry(CIniEntry* entry);
  // 0 when the section has no entries or the key was removed; -2 when the
  // key is not there.
  int RemoveKey(const char* key);

  // Lookups fall back to the entry of the fallback section (may be null).
  int GetString(const char* key, CStrBuf& out, const CIniSection* fallback, const char* defaultText) const;
  int GetInt(const char* key, int& out, const CIniSection* fallback, int defaultValue) const;
  int GetLong(const char* key, long& out, const CIniSection* fallback, long defaultValue) const;
  int GetBool(const char* key, int& out, const CIniSection* fallback, int defaultValue) const;

  int SetString(const char* key, const char* text);
  int SetLong(const char* key, long value);
  int SetInt(const char* key, int value);
  int SetBool(const char* key, int value) { return SetInt(key, value); }

 private:
  const CIniEntry* FindWithFallback(const char* key, const CIniSection* fallback) const;

  // Counts the indexed entries of key's shape up (by one) or down.
  void CountShape(const char* key, int by);

  std::string displayName_;
  std::unique_ptr<CNamedItemTable> entries_;
  // How many indexed entries have each key shape (lower case, each run of
  // digits one '#'). The numbered keys of tens of thousands of feeds share
  // a few shapes, and most optional keys are absent from a file: a miss
  // then costs a look at this small map, not a walk of a bucket.
  struct ShapeHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, int, ShapeHash, std::equal_to<>> shapes_;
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
