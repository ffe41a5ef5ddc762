#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/base/words/word_dictionary.h"

namespace vireloft {

// Counts by key ("key:count;" entries) kept in a file under the type-3
// cipher, a one-byte XOR: the form other tools read, which hides nothing
// from anyone who can read the file. The file is made with mode 0600.
// Rewrite replaces the file whole (temporary file and rename); AppendSave
// appends the entries changed since the last save. A failed append, a
// loaded text with a torn last entry, or a removal makes the next save a
// Rewrite, so a later append never glues itself to a cut entry and a
// removed key does not come back. Keys are at most kMaxKeyBytes long and
// hold none of ':', ';', CR, LF (AddKey refuses them). Not thread-safe.
class CCountIndexFile : public CWordDictionary {
 public:
  static constexpr size_t kMaxKeyBytes = 255;

  CCountIndexFile(const char* path, int bucketCount);
  ~CCountIndexFile() override = default;

  void SetTrimChars(const char* characters);
  void SetKeyForm(const char* characters, const char* suffix);
  // Whether key can be stored and read back as it is.
  static bool IsValidKey(const char* key);

  bool Remove(const char* key) override { return RemoveKey(key); }
  // Removes the key; the file goes with the last key.
  bool RemoveKey(const char* key);
  // Adds the key (with the suffix) with count 1, without looking for it;
  // false for a key IsValidKey refuses.
  virtual bool AddKey(const char* key, int64_t time);
  // False when the file could not be written (the entries stay in memory).
  virtual bool AppendSave();
  virtual bool Rewrite();
  // Rewrite, then the file's plain text; null when it cannot be read.
  std::unique_ptr<CStrBuf> GetSavedText();

  int64_t LastChange() const { return lastChange_; }
  const std::string& Path() const { return path_; }

 private:
  std::unique_ptr<CStrBuf> ReadFile();

  std::string path_;
  int64_t lastChange_;
  bool hasSuffix_ = false;
  std::string suffix_;
  bool rewriteNext_ = false;
};

}  // namespace vireloft
