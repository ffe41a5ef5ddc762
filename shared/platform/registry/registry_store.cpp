/*
 * Keeps registry keys and values as folders and text files. A caller starts from
 * RegistryRootFolder, goes down one level per OpenRegistryKey call and passes the resulting path
 * to ReadRegistryValues or WriteRegistryValue; a key is just that path, with no handle to close.
 * Values go through Escape on the way out and through ParseValues and Unescape on the way in.
 * Writers of one key take turns on its "lock" file, while readers take no lock and rely on the
 * atomic replacement.
 */
#include "shared/platform/registry/registry_store.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/handles/handles.h"

namespace vireloft::platform {
namespace {

constexpr size_t kMaxValuesFile = 16 * 1024 * 1024;

bool IsFolder(const std::string& path) {
  FsStat st;
  return Env::Current()->Stat(path.c_str(), &st, true) == 0 && S_ISDIR(st.mode);
}

// A name becomes one path component, so it must not climb out of the "keys" folder or end early at
// a zero byte.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Replaces the characters that delimit lines and fields, so that splitting the file at raw tabs
// and line breaks stays exact.
std::string Escape(const std::string& in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // A lone backslash at the end stands for itself.
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char c = in[++i];
    // Any other escaped character gives itself, which is how a doubled backslash becomes one.
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c;
  }
  return out;
}

bool ParseValues(const std::string& text, std::vector<RegistryValue>* values) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;  // not a value line
    RegistryValue v;
    v.type = uint32_t(std::strtoul(line.substr(0, t1).c_str(), nullptr, 10));
    v.name = Unescape(line.substr(t1 + 1, t2 - t1 - 1));
    v.data = Unescape(line.substr(t2 + 1));
    values->push_back(std::move(v));
  }
  return true;
}

bool ReadFile(const std::string& path, std::string* out) {
  Env* env = Env::Current();
  UniqueFd fd(env->Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  // A missing file is a key without values, not a failure; out stays as it was.
  if (!fd.valid()) return errno == ENOENT;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = env->Read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out->size() + size_t(n) > kMaxValuesFile) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(buffer, size_t(n));
  }
  return ok;
}

}  // namespace

std::string RegistryRootFolder(RegistryRoot root) {
  const char* dir = std::getenv("VIRELOFT_REGISTRY_DIR");
  if (dir != nullptr && *dir != '\0')
    return std::string(dir) + (root == RegistryRoot::kLocalMachine ? "/machine" : "/user");
  if (root == RegistryRoot::kLocalMachine) return "/etc/vireloft/registry";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config != '\0') return std::string(config) + "/vireloft/registry";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.config/vireloft/registry";
}

bool OpenRegistryKey(const std::string& parent, const std::string& name, bool create, std::string* key) {
  if (!ValidName(name) || parent.empty()) return false;
  std::string keys = parent + "/keys";
  std::vector<FolderEntry> entries;
  if (Env::Current()->ListFolder(keys.c_str(), &entries) == 0) {
    std::string found;
    for (const FolderEntry& e : entries) {
      // The spelling on disk is what the key path gets: asking for "software" opens a stored
      // "Software".
      if (e.name != "." && e.name != ".." && ::strcasecmp(e.name.c_str(), name.c_str()) == 0) {
        found = e.name;
        break;
      }
    }
    if (!found.empty() && IsFolder(keys + "/" + found)) {
      *key = keys + "/" + found;
      return true;
    }
  }
  if (!create) return false;
  // The whole chain up to the parent may be missing for a fresh root.
  std::string chain;
  // For the parent "/a/b" this makes "/a", "/a/b" and "/a/b/keys" in turn; i > 0 skips the empty
  // name before the leading slash, and a folder that exists already is fine.
  for (size_t i = 0; i <= keys.size(); ++i) {
    if (i == keys.size() || (keys[i] == '/' && i > 0)) {
      if (Env::Current()->MakeFolder(chain.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    if (i < keys.size()) chain += keys[i];
  }
  std::string folder = keys + "/" + name;
  if (Env::Current()->MakeFolder(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  *key = folder;
  return true;
}

bool ReadRegistryValues(const std::string& key, std::vector<RegistryValue>* values) {
  values->clear();
  if (!IsFolder(key)) return false;
  std::string text;
  if (!ReadFile(key + "/values", &text)) return false;
  return ParseValues(text, values);
}

bool WriteRegistryValue(const std::string& key, const RegistryValue& value) {
  if (!IsFolder(key)) return false;
  // A file of its own, since "values" is a new file after each replacement and a lock on the old
  // one would keep nobody out.
  UniqueFd lock(Env::Current()->Open((key + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return false;
  bool ok = Env::Current()->LockFile(lock.get(), LOCK_EX) == 0;
  std::vector<RegistryValue> values;
  std::string text;
  // Read under the lock, so that a value another process has just written is kept; a failed read
  // ends the write and leaves the old file.
  ok = ok && ReadFile(key + "/values", &text) && ParseValues(text, &values);
  if (ok) {
    bool replaced = false;
    for (auto& v : values) {
      // strcasecmp stops at a zero byte, so the lengths are compared as well.
      if (::strcasecmp(v.name.c_str(), value.name.c_str()) == 0 && v.name.size() == value.name.size()) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) values.push_back(value);
    std::string out;
    for (const auto& v : values)
      out += std::to_string(v.type) + "\t" + Escape(v.name) + "\t" + Escape(v.data) + "\n";
    ok = ReplaceFileAtomically((key + "/values").c_str(), out.data(), out.size());
  }
  return ok;
}

}  // namespace vireloft::platform
