#pragma once

#include <string>
#include <vector>

namespace vireloft::platform {

// One folder's entries, read at once when the search starts so that the
// caller may delete entries while it walks them. Symbolic links count as
// files, so a walk never leaves the tree through one. One thread at a time.
class DirSearch {
 public:
  struct Entry {
    std::string name;
    bool folder = false;
  };

  // Reads the folder's entries ("." and ".." included); false when the
  // folder cannot be read.
  bool Open(const std::string& folder);
  // The next entry; false at the end.
  bool Next(Entry* out);
  void Close();
  bool IsOpen() const { return open_; }

 private:
  std::vector<Entry> entries_;
  size_t next_ = 0;
  bool open_ = false;
};

// Case-insensitive match of a file name against '*' and '?' wildcards.
bool MatchFileName(const char* pattern, const char* name);

}  // namespace vireloft::platform
