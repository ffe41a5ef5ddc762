/*
 * Keeps the access list of one mail folder: lines of an identifier, a blank and right letters,
 * held in acl.dat. The lookups and edits load the file on first use and then work on the lines in
 * memory. Edits just mark the list dirty, so a change reaches the disk when Save is called.
 * SetRights checks its arguments before loading, merges the letters with those on the line and
 * completes linked rights through NormalizeRights.
 */
#include "shared/mail/folder/folder_acl.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "shared/base/io/files.h"
#include "shared/mail/blockstore/block_file.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

// The file name is appended as it is, so folderPath must end with a separator.
CFolderAcl::CFolderAcl(const char* folderPath)
    : path_(std::string(folderPath != nullptr ? folderPath : "") + "acl.dat") {}

bool CFolderAcl::IsValidIdentifier(const char* identifier) {
  if (identifier == nullptr || *identifier == '\0') return false;
  // A blank ends the identifier on its line and a line break ends the line, so neither may occur
  // inside one.
  return std::strpbrk(identifier, " \t\r\n") == nullptr;
}

// An empty string passes: an identifier may be listed with no rights at all. The casts matter
// because the character tests are undefined for negative values.
bool CFolderAcl::IsValidRights(const char* rights) {
  if (rights == nullptr) return false;
  for (const char* p = rights; *p != '\0'; ++p)
    if (std::islower(static_cast<unsigned char>(*p)) == 0 &&
        std::isdigit(static_cast<unsigned char>(*p)) == 0)
      return false;
  return true;
}

void CFolderAcl::Load() {
  if (loaded_) return;
  // Set before the read, so a missing file counts as an empty list and is not tried again.
  loaded_ = true;
  dirty_ = false;
  // Read raw: a line such as "Ver1.0 lr" is an identifier, not a version.
  std::string all;
  if (!ReadSmallFile(path_.c_str(), all, kMaxFileBytes)) return;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find_first_of("\r\n", start);
    if (end == std::string::npos) end = all.size();
    // Empty pieces are skipped, so the two characters of a CRLF end one line: "a lr", CR, LF, "b
    // l" gives two lines, with the gap between CR and LF dropped.
    if (end > start) lines_.push_back(all.substr(start, end - start));
    start = end + 1;
  }
}

bool CFolderAcl::Save() {
  if (!dirty_ || !loaded_) return true;
  // Sorting moves lines, so an index from FindLine does not outlast a Save.
  std::sort(lines_.begin(), lines_.end());
  std::string text;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines_[i];
  }
  // An emptied list is an empty file, which WriteWholeFile cannot write.
  bool ok = text.empty()
                ? platform::ReplaceFileAtomically(path_.c_str(), "", 0, int(platform::kOwnerOnlyMode))
                : WriteWholeFile(path_.c_str(), long(text.size()), text.data(), "wb", 1, 0, kOwnerOnlyFile) ==
                      long(text.size());
  // The list stays dirty, so a later Save tries again.
  if (!ok) return false;
  dirty_ = false;
  return true;
}

int CFolderAcl::FindLine(const char* identifier) const {
  size_t length = std::strlen(identifier);
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string& line = lines_[i];
    // The blank must follow directly, so "bob" does not match "bobby lr". Case is ignored, and the
    // first match wins.
    if (line.size() > length && line[length] == ' ' && strncasecmp(line.c_str(), identifier, length) == 0)
      return int(i);
  }
  return -1;
}

int CFolderAcl::GetRights(const char* identifier, CStrBuf& rights) {
  Load();
  if (!IsValidIdentifier(identifier) || lines_.empty()) return -1;
  int index = FindLine(identifier);
  if (index < 0) return -1;
  const std::string& line = lines_[size_t(index)];
  // Skips the identifier and its blank: for "bob lr" the offset is 4, which leaves "lr".
  rights.Set(line.c_str() + std::strlen(identifier) + 1);
  return 0;
}

bool CFolderAcl::HasRight(const char* identifier, char letter) {
  CStrBuf rights;
  // strchr also finds the terminator, so a zero letter would count as a right without this test.
  return GetRights(identifier, rights) == 0 && letter != '\0' &&
         std::strchr(rights.c_str(), letter) != nullptr;
}

bool CFolderAcl::HasAllRights(const CStrBuf& buffer, const char* letters) {
  for (const char* p = letters; p != nullptr && *p != '\0'; ++p)
    if (std::strchr(buffer.c_str(), *p) == nullptr) return false;
  return true;
}

void CFolderAcl::AddMissingRights(CStrBuf& buffer, const char* letters) {
  // The buffer is searched again for each letter, so repeats are added once: "lr" with "rss"
  // becomes "lrs".
  for (const char* p = letters; p != nullptr && *p != '\0'; ++p)
    if (std::strchr(buffer.c_str(), *p) == nullptr) buffer.AppendChar(*p);
}

// Right d goes with e and t, and c with k and x. The expansions of d and c run first, so a d added
// for a lone e does not bring in t in the same call: "le" becomes "led".
void CFolderAcl::NormalizeRights(CStrBuf& buffer) {
  auto has = [&buffer](char c) { return std::strchr(buffer.c_str(), c) != nullptr; };
  if (has('d')) AddMissingRights(buffer, "et");
  if (has('c')) AddMissingRights(buffer, "kx");
  if (has('e') || has('t')) AddMissingRights(buffer, "d");
  if (has('k') || has('x')) AddMissingRights(buffer, "c");
}

int CFolderAcl::SetRights(const char* identifier, const char* specification) {
  if (specification == nullptr || *specification == '\0' || !IsValidIdentifier(identifier)) return -1;
  const char* letters = (*specification == '+' || *specification == '-') ? specification + 1 : specification;
  if (!IsValidRights(letters)) return -1;
  Load();
  int index = FindLine(identifier);
  if (index >= 0) {
    std::string& line = lines_[size_t(index)];
    CStrBuf rights(line.c_str() + std::strlen(identifier) + 1);
    if (*specification == '+') {
      AddMissingRights(rights, letters);
      NormalizeRights(rights);
    } else if (*specification == '-') {
      // The result is not normalized, or a removed right could come straight back: "lrdet" less
      // "d" leaves "lret", where e would add d again.
      std::string kept;
      for (const char* p = rights.c_str(); *p != '\0'; ++p)
        if (std::strchr(letters, *p) == nullptr) kept += *p;
      rights.Set(kept.c_str());
    } else {
      rights.Set(letters);
      NormalizeRights(rights);
    }
    // The line takes the identifier as spelled by the caller, which may differ in case from the
    // old one. It stays even when no rights are left; DeleteIdentifier removes it.
    line = std::string(identifier) + " " + rights.c_str();
  } else {
    // There is nothing to take away from an identifier that is not listed.
    if (*specification == '-') return -1;
    CStrBuf rights(letters);
    NormalizeRights(rights);
    lines_.push_back(std::string(identifier) + " " + rights.c_str());
  }
  dirty_ = true;
  return 0;
}

int CFolderAcl::DeleteIdentifier(const char* identifier) {
  Load();
  if (!IsValidIdentifier(identifier) || lines_.empty()) return -1;
  int index = FindLine(identifier);
  if (index < 0) return -1;
  lines_.erase(lines_.begin() + index);
  dirty_ = true;
  return 0;
}

int CFolderAcl::AddLine(const char* text) {
  if (text == nullptr) return -1;
  const char* blank = std::strchr(text, ' ');
  if (blank == nullptr) return -1;
  std::string identifier(text, size_t(blank - text));
  // The part after the first blank must be plain right letters, so a leading sign is refused. The
  // line is kept as given, without normalizing and without a search for an existing line of that
  // identifier.
  if (!IsValidIdentifier(identifier.c_str()) || !IsValidRights(blank + 1) ||
      std::memchr(text, '\0', std::strlen(text)) != nullptr)
    return -1;
  Load();
  lines_.emplace_back(text);
  dirty_ = true;
  return 0;
}

}  // namespace vireloft
