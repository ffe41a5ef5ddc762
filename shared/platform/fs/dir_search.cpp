/*
 * Lists a folder once into memory and hands the entries out one by one, and matches names against
 * wildcards.
 */
#include "shared/platform/fs/dir_search.h"

#include <fnmatch.h>

#include <string_view>

#include "shared/platform/env/env.h"

namespace vireloft::platform {

bool DirSearch::Open(const std::string& folder) {
  Close();
  std::vector<FolderEntry> listed;
  // The earlier search is already closed here, so after a failed listing Next answers false.
  if (Env::Current()->ListFolder(folder.empty() ? "." : folder.c_str(), &listed) != 0) return false;
  entries_.reserve(listed.size());
  for (FolderEntry& e : listed) entries_.push_back(Entry{std::move(e.name), e.folder});
  open_ = true;
  return true;
}

bool DirSearch::Next(Entry* out) {
  if (!open_ || next_ >= entries_.size()) return false;
  *out = entries_[next_++];
  return true;
}

void DirSearch::Close() {
  entries_.clear();
  next_ = 0;
  open_ = false;
}

bool MatchFileName(const char* pattern, const char* name) {
  // "*.*" means every file, as it does in the searches callers know.
  if (std::string_view(pattern) == "*.*") return true;
  // FNM_NOESCAPE makes a backslash an ordinary character; without FNM_PERIOD a '*' also matches a
  // leading dot.
  return ::fnmatch(pattern, name, FNM_NOESCAPE | FNM_CASEFOLD) == 0;
}

}  // namespace vireloft::platform
