/*
 * Normalises, compares and names paths, and creates folders, with '/' as the separator handed to
 * the file system. There are two ways to normalise: CollapseDots works on the text alone and
 * serves MakeAbsolutePath, while Resolve asks the file system, follows symbolic links and serves
 * ResolvePath and PathHasPrefix. The two can give different answers for the same path, so one
 * can't stand in for the other. No state is kept between calls; disk access goes through the
 * platform layer, and relative paths depend on the working folder at the time of the call.
 */
#include "shared/base/io/paths.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/platform/fs/file_system.h"

namespace vireloft {
namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

std::string Unified(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Runs of separators count as one and those at the ends yield nothing, so "/a//b/" gives "a", "b".
// Callers that care about a leading or trailing separator must test for it themselves.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSep(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !IsSep(path[i])) ++i;
    if (i > start) out.emplace_back(path.substr(start, i - start));
  }
  return out;
}

bool Exists(const std::string& path) {
  platform::FsStat st;
  return platform::StatFile(path.c_str(), &st);
}

// Absolute form of path with "." and ".." resolved and symbolic links
// followed as far as the path exists.
std::string Resolve(std::string_view text) {
  std::string unified = Unified(text);
  std::string current;
  if (unified.empty() || unified[0] != '/') current = platform::CurrentFolder();
  if (current.empty() && (unified.empty() || unified[0] != '/')) current = "/";
  bool real = true;  // current has no links left in it
  if (!current.empty() && current != "/") {
    std::string resolved;
    if (platform::Env::Current()->RealPath(current.c_str(), &resolved) == 0) current = resolved;
  }
  if (current.empty()) current = "/";
  for (const std::string& seg : Segments(unified)) {
    if (seg == ".") continue;
    // Links before this point are already replaced, so ".." leads to the parent of the link's
    // target. With /a/link pointing to /x/y, "/a/link/.." gives "/x", where CollapseDots would
    // give "/a".
    if (seg == "..") {
      size_t slash = current.find_last_of('/');
      // Keeps the single '/' when the parent is the root, so ".." can't climb above it or leave
      // current empty.
      current.erase(slash == 0 ? 1 : slash);
      continue;
    }
    std::string next = current == "/" ? "/" + seg : current + "/" + seg;
    if (real) {
      platform::FsStat st;
      std::string resolved;
      // From the first component that can't be examined, the remaining ones are appended as plain
      // text without asking the disk.
      if (platform::Env::Current()->Stat(next.c_str(), &st, false) != 0) {
        real = false;
      } else if (S_ISLNK(st.mode)) {
        if (platform::Env::Current()->RealPath(next.c_str(), &resolved) == 0) {
          next = resolved;
        } else {
          real = false;
        }
      }
    }
    current = next;
  }
  return current;
}

}  // namespace

namespace paths_detail {

std::string WithTrailingSeparator(std::string_view path) {
  std::string s = Unified(path);
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Works on the text alone, so the path need not exist. A rooted path drops a ".." that would pass
// the root ("/a/../../b" gives "/b"); a relative one keeps it ("a/../../b" gives "../b"). An empty
// path stays empty.
std::string CollapseDots(std::string_view path) {
  if (path.empty()) return {};
  std::string s = Unified(path);
  bool rooted = s[0] == '/';
  bool trailing = s.back() == '/';
  std::vector<std::string> kept;
  for (const std::string& seg : Segments(s)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (trailing && !kept.empty()) out += '/';
  // A relative path that cancels out still has to name the current folder: "a/.." gives "." and
  // "a/../" gives "./".
  if (out.empty() && !rooted) out = trailing ? "./" : ".";
  return out;
}

std::string SafeFileName(std::string_view name, bool dots, bool strict) {
  static const char kPlain[] = ";*:/\\<\"'?!>|`\xA6\r\n\t";
  static const char kStrict[] = "?!\"'$;:,(){}[]<>%^*+=@~#/|\\-` \r\n\t\x92\xA3\x80\xAC\xA6";
  std::string s(name);
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // strchr also finds the terminating zero of its list, so without this test a zero byte inside
    // the name would turn into '_'.
    if (u == 0) continue;
    if (!strict) {
      if (std::strchr(kPlain, c) != nullptr) c = '_';
      continue;
    }
    // Tested before the control characters, so tab, CR and LF become '_' while the other codes
    // below 32 become '0'.
    if (std::strchr(kStrict, c) != nullptr || (dots && c == '.') || u > 127) {
      c = '_';
    } else if (u < 32) {
      c = '0';
    }
  }
  return s;
}

// Returns the path unchanged when it is free, otherwise the first free numbered variant, counting
// from 0. It creates nothing. A folder name is never split at a dot.
std::string UniqueName(std::string_view path, bool underscore, bool folder) {
  std::string original(path);
  std::string disk = DiskPath(original.c_str());
  if (folder ? !FileExists(disk.c_str()) : !Exists(disk)) return original;
  std::string stem = original;
  std::string ext;
  bool hasExt = false;
  if (!folder) {
    size_t nameStart = original.find_last_of("/\\");
    nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
    size_t dot = original.rfind('.');
    // A dot in a parent folder's name is not an extension: "a.b/c" has none.
    if (dot != std::string::npos && dot >= nameStart) {
      hasExt = true;
      ext = original.substr(dot + 1);
      stem = original.substr(0, dot);
    }
  }
  // Strips an earlier number so that suffixes don't pile up: "report(3).txt" is tried as
  // "report(0).txt", "report(1).txt" and so on. A stem made up entirely of digits and parentheses
  // is kept whole, so "2024.txt" leads to "2024(0).txt".
  size_t end = stem.size();
  while (end > 0 &&
         (stem[end - 1] == '(' || stem[end - 1] == ')' || (stem[end - 1] >= '0' && stem[end - 1] <= '9')))
    --end;
  if (end > 0) stem.resize(end);
  for (long n = 0;; ++n) {
    std::string candidate = stem + (underscore ? "_" : "(") + std::to_string(n) + (underscore ? "" : ")");
    if (hasExt) candidate += "." + ext;
    std::string candidateDisk = DiskPath(candidate.c_str());
    if (folder ? !FileExists(candidateDisk.c_str()) : !Exists(candidateDisk)) return candidate;
  }
}

// Drops at most one trailing separator and reports it through cutTrailing: "a/b/" gives "b" and
// true, "a/b" gives "b" and false.
std::string LastComponent(std::string_view path, bool* cutTrailing) {
  *cutTrailing = false;
  size_t end = path.size();
  if (end > 0 && IsSep(path[end - 1])) {
    --end;
    *cutTrailing = true;
  }
  size_t start = end;
  while (start > 0 && !IsSep(path[start - 1])) --start;
  return std::string(path.substr(start, end - start));
}

}  // namespace paths_detail

std::string DiskPath(const char* path) { return Unified(path != nullptr ? path : ""); }

char* GetWorkingFolder(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return buffer;
  std::string folder = platform::CurrentFolder();
  std::strncpy(buffer, folder.c_str(), size_t(size) - 1);
  // strncpy leaves the buffer unterminated when the folder fills it; a longer folder is cut to
  // size - 1 bytes.
  buffer[size - 1] = '\0';
  return buffer;
}

bool IsAbsolutePath(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  // A second character ':' marks a drive, so "c:name" counts as absolute too. Reading it is in
  // bounds because the first character is not the terminator.
  return path[1] == ':';
}

char* MakeAbsolutePath(const char* path) {
  if (path == nullptr) return nullptr;
  std::string result;
  if (IsAbsolutePath(path)) {
    result = paths_detail::CollapseDots(path);
  } else {
    std::string joined = paths_detail::WithTrailingSeparator(platform::CurrentFolder()) + path;
    result = paths_detail::CollapseDots(joined);
  }
  // The result is malloc'ed by strdup and the caller must free it.
  return ::strdup(result.c_str());
}

// Compares text without touching the disk: separators, leading "./" and a missing final separator
// don't matter, but links and inner ".." are not resolved. Null or empty paths equal nothing, not
// even each other.
bool PathsEqual(const char* a, const char* b) {
  if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0') return false;
  auto normal = [](const char* p) {
    std::string s = Unified(p);
    while (s.compare(0, 2, "./") == 0) s.erase(0, 2);
    if (s.empty() || s.back() != '/') s += '/';
    return s;
  };
  std::string x = normal(a), y = normal(b);
  // Linux file names are case-sensitive.
  return x == y;
}

std::string ResolvePath(const char* path) { return Resolve(path != nullptr ? path : ""); }

bool PathHasPrefix(const char* path, const char* folder, int n) {
  if (path == nullptr || folder == nullptr || *path == '\0' || *folder == '\0') return false;
  std::string folderText = paths_detail::WithTrailingSeparator(folder);
  std::string resolvedFolder = paths_detail::WithTrailingSeparator(Resolve(folder));
  std::string resolvedPath = paths_detail::WithTrailingSeparator(Resolve(path));
  // n counts bytes of the folder as written; move it onto the resolved form.
  long count = long(n) + long(resolvedFolder.size()) - long(folderText.size());
  if (count <= 0) return true;
  // An n reaching past either text can't be a prefix length, so only equal paths match.
  if (size_t(count) > resolvedFolder.size() || size_t(count) > resolvedPath.size()) {
    return resolvedPath.size() == resolvedFolder.size() && resolvedPath == resolvedFolder;
  }
  return resolvedPath.compare(0, size_t(count), resolvedFolder, 0, size_t(count)) == 0;
}

bool IsProtectedFolder(const char* path) {
  if (path == nullptr) return false;
  std::string s = Unified(path);
  if (s == "/" || ::strcasecmp(s.c_str(), "c:/") == 0) return true;
  // The names match anywhere in the path and in any case, so "/data/Windows-old" is protected as
  // well.
  for (const char* name : {"/windows", "/program files", "/system32"}) {
    if (::strcasestr(s.c_str(), name) != nullptr) return true;
  }
  return false;
}

bool FileExists(const char* path) {
  if (path == nullptr) return false;
  // Asks for read access, so a file that is present but unreadable counts as not existing; folders
  // pass the test too.
  return platform::Env::Current()->Access(DiskPath(path).c_str(), R_OK) == 0;
}

bool CreateFolder(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  return platform::Env::Current()->MakeFolder(DiskPath(path).c_str(), 0777) == 0;
}

// Creates the missing levels one by one, the last component included, so pass a folder and not a
// file path. It stops at the first failure and leaves the levels already made in place.
bool CreateFolderPath(const char* path, int mode, bool exactMode) {
  if (path == nullptr) return false;
  std::string_view in(path);
  if (in.substr(0, 2) == "./") {
    in.remove_prefix(2);
  }
  if (in.substr(0, 2) == ".\\") in.remove_prefix(2);
  std::string built;
  bool unc = in.size() >= 2 && in[0] == '\\' && in[1] == '\\';
  if (unc) {
    built = "//";
  } else if (!in.empty() && IsSep(in[0])) {
    built = "/";
  }
  std::vector<std::string> segs = Segments(in);
  size_t first = 0;
  if (unc) {
    // The first two components of a "\\" path name the server and share, which are not created:
    // for "\\srv\share\a" only "//srv/share/a" is attempted.
    for (; first < 2 && first < segs.size(); ++first) built += segs[first] + "/";
  }
  bool ok = true;
  for (size_t i = first; i < segs.size(); ++i) {
    built += segs[i];
    // A component with ':' is a drive such as "c:" and is passed over.
    if (segs[i].find(':') == std::string::npos && !Exists(built)) {
      platform::Env* env = platform::Env::Current();
      const bool made = env->MakeFolder(built.c_str(), uint32_t(mode)) == 0;
      // Another process may create the folder between the check and the call, which counts as
      // success. errno is read before Exists runs, since that call could overwrite it.
      ok = made || (errno == EEXIST && Exists(built));
      // The umask can remove bits from the mode at creation, so an exact mode is set afterwards.
      // Folders that were already there keep their permissions.
      if (made && exactMode) ok = env->ChangeMode(built.c_str(), uint32_t(mode)) == 0;
      if (!ok) break;
    }
    built += '/';
  }
  return ok;
}

void MakeSafeFileNameBuf(CStrBuf& name, bool dots, bool strict) { MakeSafeFileName(name, dots, strict); }

}  // namespace vireloft
