#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// The access rights of one mail folder, one line per identifier in the
// folder's "acl.dat": the identifier, a blank, and IMAP (RFC 4314) right
// letters. Identifiers may not hold blanks, TABs, CR, LF or NUL, and rights
// are RFC 4314 letters and digits, so that no call can add a line of its own
// or hand its rights to another identifier. Save replaces the file whole.
// No lock of its own: the mail folder calls it under its folder lock.
class CFolderAcl {
 public:
  static constexpr uint64_t kMaxFileBytes = 1 << 24;

  // The folder path, ending in a separator.
  explicit CFolderAcl(const char* folderPath);
  virtual ~CFolderAcl() = default;
  CFolderAcl(const CFolderAcl&) = delete;
  CFolderAcl& operator=(const CFolderAcl&) = delete;

  void Load();
  // False (still dirty) when the file could not be written.
  bool Save();
  int GetRights(const char* identifier, CStrBuf& rights);
  bool HasRight(const char* identifier, char letter);
  int SetRights(const char* identifier, const char* specification);
  int DeleteIdentifier(const char* identifier);
  // Only a valid "identifier rights" line is taken (-1 otherwise).
  int AddLine(const char* text);

  static bool HasAllRights(const CStrBuf& buffer, const char* letters);
  static void AddMissingRights(CStrBuf& buffer, const char* letters);
  static void NormalizeRights(CStrBuf& buffer);
  static bool IsValidIdentifier(const char* identifier);
  static bool IsValidRights(const char* rights);

  const std::string& Path() const { return path_; }
  bool Dirty() const { return dirty_; }
  bool Loaded() const { return loaded_; }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  int FindLine(const char* identifier) const;

  std::string path_;
  bool dirty_ = false;
  bool loaded_ = false;
  std::vector<std::string> lines_;
};

}  // namespace vireloft
