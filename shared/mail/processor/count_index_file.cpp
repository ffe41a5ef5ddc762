/*
 * Keeps a dictionary of keys in memory and saves it to a file through a XOR cipher. AppendSave
 * normally adds text at the end of the file, but the shared flag rewriteNext_ sends it to Rewrite
 * when the file can no longer be extended. RemoveKey, a cut-off entry found by ReadFile and a
 * failed write set that flag; a successful rewrite clears it.
 */
#include "shared/mail/processor/count_index_file.h"

#include <cstring>

#include "shared/base/io/files.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

CCountIndexFile::CCountIndexFile(const char* path, int bucketCount)
    : CWordDictionary(bucketCount),
      path_(path != nullptr ? path : ""),
      lastChange_(platform::WallClockNow()) {}

void CCountIndexFile::SetTrimChars(const char* characters) {
  trimCharacters.Empty();
  if (characters != nullptr) trimCharacters.Append(characters);
}

void CCountIndexFile::SetKeyForm(const char* characters, const char* suffix) {
  SetTrimChars(characters);
  hasSuffix_ = suffix != nullptr;
  suffix_ = suffix != nullptr ? suffix : "";
}

bool CCountIndexFile::IsValidKey(const char* key) {
  if (key == nullptr || *key == '\0') return false;
  size_t length = std::strlen(key);
  return length <= kMaxKeyBytes && std::strpbrk(key, ":;\r\n") == nullptr;
}

bool CCountIndexFile::RemoveKey(const char* key) {
  bool removed = CWordDictionary::Remove(key);
  lastChange_ = platform::WallClockNow();
  if (!removed) return false;
  // The file still names the key: only a rewrite drops it.
  rewriteNext_ = true;
  // Rewrite skips the write when there is no text, which would leave the old keys in the file.
  // With the last key gone the file is deleted instead, and no rewrite is pending.
  if (EntryCount() == 0 && !path_.empty()) {
    RemoveFile(path_.c_str(), false);
    rewriteNext_ = false;
  }
  return true;
}

bool CCountIndexFile::AddKey(const char* key, int64_t time) {
  std::string full = key != nullptr ? key : "";
  if (hasSuffix_ && !suffix_.empty()) full += suffix_;
  // The bare key is checked as well, because an empty key plus a suffix would pass as a valid full
  // key. Checking the full key applies the length limit with the suffix included.
  if (!IsValidKey(key) || !IsValidKey(full.c_str())) return false;
  if (Add(full.c_str(), 1) == nullptr) return false;
  lastChange_ = time;
  return true;
}

std::unique_ptr<CStrBuf> CCountIndexFile::ReadFile() {
  std::unique_ptr<CStrBuf> text = CEncryptedFile(path_.c_str(), std::make_unique<CXorCipher>()).Read();
  if (!text || text->length == 0) return nullptr;
  // An entry cut short by a crash or a full disk is dropped, and the next
  // save rewrites the file so nothing is appended to it.
  const char* separators = entrySeparator.c_str();
  // With ";" as separator, "ab;cd" is cut back to "ab;".
  int end = text->length;
  while (end > 0 && std::strchr(separators, text->data[end - 1]) == nullptr) --end;
  if (end != text->length) {
    rewriteNext_ = true;
    if (end == 0) return nullptr;
    text->KeepMid(0, end);
  }
  return text;
}

bool CCountIndexFile::Rewrite() {
  if (path_.empty()) return false;
  CStrBuf text;
  Save(text, -1, true);
  if (text.length > 0) {
    if (CEncryptedFile(path_.c_str(), std::make_unique<CXorCipher>()).Write(text, "wb", kOwnerOnlyFile) ==
        0) {
      // The file keeps its old content; the entries stay in memory.
      rewriteNext_ = true;
      return false;
    }
    rewriteNext_ = false;
  }
  // The dictionary is loaded again from what the file now holds.
  std::unique_ptr<CStrBuf> saved = ReadFile();
  if (saved) Load(&saved, true, -1, -1);
  return true;
}

bool CCountIndexFile::AppendSave() {
  if (path_.empty()) return false;
  // Appending after a broken entry would join the new text to it, and a removed key would stay in
  // the file.
  if (rewriteNext_) return Rewrite();
  CStrBuf text;
  Save(text, -1, false);
  // Nothing to add counts as success, and the file is not opened.
  if (text.length == 0) return true;
  if (CEncryptedFile(path_.c_str(), std::make_unique<CXorCipher>()).Write(text, "ab", kOwnerOnlyFile) == 0) {
    // A failed append may have left part of an entry behind, so the next save writes the whole
    // file.
    rewriteNext_ = true;
    return false;
  }
  return true;
}

std::unique_ptr<CStrBuf> CCountIndexFile::GetSavedText() {
  // The result is ignored: after a failed rewrite the caller gets whatever the file still holds.
  Rewrite();
  return CEncryptedFile(path_.c_str(), std::make_unique<CXorCipher>()).Read();
}

}  // namespace vireloft
