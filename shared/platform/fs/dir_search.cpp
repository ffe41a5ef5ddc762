#include "shared/platform/fs/dir_search.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <string_view>

namespace vireloft::platform {

bool DirSearch::Open(const std::string& folder) {
  Close();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return false;
  while (struct dirent* d = ::readdir(dir)) {
    Entry e;
    e.name = d->d_name;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + e.name;
      e.folder = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else {
      e.folder = d->d_type == DT_DIR;
    }
    entries_.push_back(std::move(e));
  }
  ::closedir(dir);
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
  return ::fnmatch(pattern, name, FNM_NOESCAPE | FNM_CASEFOLD) == 0;
}

}  // namespace vireloft::platform
