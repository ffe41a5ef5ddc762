/*
 * Gives a test a scratch folder on disk that lives as long as its TempDir object, and two helpers
 * that write and read a whole file byte for byte. Paths made with operator/ are plain strings that
 * can be handed straight to both helpers.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vireloft::testing {

// A fresh folder under the system's temporary folder, removed with all its
// contents at the end of the test. With enter, the test runs inside it.
class TempDir {
 public:
  explicit TempDir(bool enter = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vireloft-XXXXXX").string();
    // mkdtemp fills in the X's inside pattern itself, so on success pattern holds the final path;
    // on failure path_ is empty.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    if (enter) {
      previous_ = std::filesystem::current_path().string();
      std::filesystem::current_path(path_);
    }
  }
  ~TempDir() {
    // Errors go into ec, since an exception leaving a destructor would end the test program.
    std::error_code ec;
    if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
    // Make read-only leftovers removable.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // A folder gets its owner bits before increment steps into it, so its contents can be
      // listed.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vireloft::testing
