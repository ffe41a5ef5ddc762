#pragma once

#include <string>
#include <string_view>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Path and file-name helpers. Both '\\' and '/' are accepted wherever a path
// is split or inspected; paths built here use '/', the separator on disk.
// Functions that change a string in place take any of the framework's string
// classes (CStrBuf, CStr): they only use its data, length and Assign.
// Stateless and thread-safe, apart from the current folder they may read.

namespace paths_detail {
std::string WithTrailingSeparator(std::string_view path);
std::string CollapseDots(std::string_view path);
std::string SafeFileName(std::string_view name, bool dots, bool strict);
std::string UniqueName(std::string_view path, bool underscore, bool folder);
std::string LastComponent(std::string_view path, bool* cutTrailing);
}  // namespace paths_detail

inline std::string_view ViewOf(const char* data, int length) {
  return data != nullptr && length > 0 ? std::string_view(data, size_t(length)) : std::string_view();
}

// Unifies separators to '/' and appends one unless the path already ends in
// a separator; an empty path becomes "/".
template <class Str>
void AddTrailingBackslash(Str& path) {
  std::string s = paths_detail::WithTrailingSeparator(ViewOf(path.data, path.length));
  path.Assign(int(s.size()), s.data());
}

// Writes the process's current folder into buffer (size bytes) and returns it.
char* GetWorkingFolder(char* buffer, int size);

// True for "\\\\server...", "x:...", a leading '\\' and a leading '/'.
bool IsAbsolutePath(const char* path);

// A new malloc'ed absolute path (caller frees): a relative path is joined to
// the current folder; separators become '/', "." and ".." segments are
// resolved. Null for a null path.
char* MakeAbsolutePath(const char* path);

// Resolves "." and ".." segments in place ("a/b/../c" gives "a/c"); a ".."
// never climbs above the start of the path.
template <class Str>
void CollapseDotSegments(Str& path) {
  std::string s = paths_detail::CollapseDots(ViewOf(path.data, path.length));
  path.Assign(int(s.size()), s.data());
}

// Text comparison, case-insensitive, after unifying separators, dropping
// leading "./" and adding a trailing separator. False when either is empty.
bool PathsEqual(const char* a, const char* b);

// True when the first n bytes of path and folder agree, both taken with a
// trailing separator. Both are resolved first ("..", "." and symbolic links,
// relative to the current folder), so a path that leaves the folder through
// ".." or a link is not inside it; n counts bytes of the folder as given.
bool PathHasPrefix(const char* path, const char* folder, int n);
// The absolute form PathHasPrefix compares: "." and ".." resolved and
// symbolic links followed as far as the path exists; "/" separators.
std::string ResolvePath(const char* path);

// Roots and the Windows system folders, which callers must never delete.
bool IsProtectedFolder(const char* path);

// The path is non-null and readable.
bool FileExists(const char* path);

// Creates one folder; true on success.
bool CreateFolder(const char* path);

// Creates every missing folder of the path with the mode (callers pass 0700);
// true when the whole chain exists afterwards. Folders made before a failure stay.
// With exactMode the folders it makes get exactly mode, whatever the umask;
// folders that existed keep theirs.
bool CreateFolderPath(const char* path, int mode, bool exactMode = false);

// The last component of the path without a trailing separator; returns
// whether a trailing separator was cut.
template <class Str>
bool GetFileNameOfPath(const char* path, Str& name) {
  bool cut = false;
  std::string s = paths_detail::LastComponent(path != nullptr ? path : "", &cut);
  name.Assign(int(s.size()), s.data());
  return cut;
}

// Replaces the bytes that may not stand in a file name with '_' (the strict
// set is wider and also turns bytes above 127 into '_' and control bytes
// into '0'; dots adds '.' to the strict set).
template <class Str>
void MakeSafeFileName(Str& name, bool dots, bool strict) {
  std::string s = paths_detail::SafeFileName(ViewOf(name.data, name.length), dots, strict);
  name.Assign(int(s.size()), s.data());
}
void MakeSafeFileNameBuf(CStrBuf& name, bool dots, bool strict);

// When something exists at the path, rewrites it to the first free variant
// "stem(n).ext" (or "stem_n.ext" with underscore) for n = 0, 1, 2, ...
template <class Str>
void MakeUniqueFileName(Str& path, bool underscore) {
  std::string s = paths_detail::UniqueName(ViewOf(path.data, path.length), underscore, false);
  path.Assign(int(s.size()), s.data());
}
template <class Str>
void MakeUniqueFolderName(Str& path, bool underscore) {
  std::string s = paths_detail::UniqueName(ViewOf(path.data, path.length), underscore, true);
  path.Assign(int(s.size()), s.data());
}

// The path with every '\\' turned into '/', ready for the system calls.
std::string DiskPath(const char* path);

}  // namespace vireloft
