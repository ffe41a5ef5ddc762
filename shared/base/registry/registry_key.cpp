/*
 * Finds keys in the platform's registry store and reads or writes their values as text. Open sets
 * the access mask and then key_, on which the value and settings methods work; the path methods
 * start from the local machine root instead. Keys are reached one level at a time through
 * OpenSubKey, where an empty key means failure and is passed on as such. Writing needs an Open
 * with the writable option first.
 */
#include "shared/base/registry/registry_key.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vireloft {
namespace {

// Cuts a registry path at '\\' outside double-quoted runs.
std::vector<std::string> SplitKeyPath(const char* path) {
  // Quotes stay in the part they belong to: A\"b\c"\D gives A, "b\c" and D. Empty parts are
  // dropped, so leading, trailing and doubled backslashes do no harm, and a null path gives no
  // parts. After an unclosed quote the rest is one part.
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  for (const char* p = path; p != nullptr && *p != '\0'; ++p) {
    if (*p == '"') quoted = !quoted;
    if (*p == '\\' && !quoted) {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

}  // namespace

CRegistryKey::Key CRegistryKey::LocalMachine() {
  return platform::RegistryRootFolder(platform::RegistryRoot::kLocalMachine);
}

CRegistryKey::Key CRegistryKey::CurrentUser() {
  return platform::RegistryRootFolder(platform::RegistryRoot::kCurrentUser);
}

// Tries to open an existing key first and creates one only when create is set and access is
// writable. The trace records just the first try, so a newly created key still shows as FAILURE.
CRegistryKey::Key CRegistryKey::OpenSubKey(const Key& parent, const char* name, bool create, CStrBuf* trace) {
  if (parent.empty() || name == nullptr) return {};
  Key key;
  bool opened = platform::OpenRegistryKey(parent, name, false, &key);
  if (trace != nullptr) {
    trace->Append("OpenKey ");
    trace->Append(name);
    if ((mask_ & kWow64Key64) != 0) trace->Append("64bit");
    trace->Append(opened ? ":SUCCESS\n" : ":FAILURE\n");
  }
  if (opened) return key;
  if (create && Writable() && platform::OpenRegistryKey(parent, name, true, &key)) return key;
  // Never a 32-bit process on 64-bit Windows here, so there is no other view to try.
  return {};
}

// Assigns key_ only when every level has opened. With writable access, missing vendor and product
// keys are created on the way; a null product stops at the vendor key.
bool CRegistryKey::OpenBelow(const Key& root, const char* hive, const char* vendor, const char* product,
                             CStrBuf* trace) {
  // The hive's own key always exists in the registry; the store makes it on
  // first write.
  Key base = OpenSubKey(root, hive, true, trace);
  if (base.empty()) return false;
  Key key = OpenSubKey(base, vendor, Writable(), trace);
  if (!key.empty() && product != nullptr) key = OpenSubKey(key, product, Writable(), trace);
  if (key.empty()) return false;
  key_ = key;
  return true;
}

bool CRegistryKey::Open(const char* vendor, const char* product, int options, CStrBuf* trace) {
  // The mask must be set before any key is opened, because OpenSubKey and OpenBelow ask Writable()
  // whether they may create.
  mask_ = (options & kOptionWritable) != 0 ? kAllAccess : kQueryValue;
  if ((options & kOption64Bit) != 0) mask_ |= kWow64Key64;
  key_.clear();
  // Without a vendor this succeeds but leaves key_ empty: the path methods still work, while reads
  // and writes relative to key_ return false.
  if (vendor == nullptr || *vendor == '\0') return true;
  // The machine branch has priority; the user branch is tried only when the first fails, so a
  // machine key hides a user key of the same name.
  return OpenBelow(LocalMachine(), "SOFTWARE", vendor, product, trace) ||
         OpenBelow(CurrentUser(), "Software", vendor, product, trace);
}

// Stores every value as REG_SZ, creating the sub key if needed; a null or empty subKey writes into
// parent itself. A null text is stored as an empty string, which ReadKeyValue later treats as not
// found.
bool CRegistryKey::WriteString(const Key& parent, const char* subKey, const char* valueName,
                               const char* text) {
  if (!Writable() || parent.empty() || valueName == nullptr) return false;
  Key key = subKey != nullptr && *subKey != '\0' ? OpenSubKey(parent, subKey, true, nullptr) : parent;
  if (key.empty()) return false;
  platform::RegistryValue value;
  value.name = valueName;
  value.type = platform::kRegSz;
  value.data = text != nullptr ? text : "";
  return platform::WriteRegistryValue(key, value);
}

bool CRegistryKey::WriteValue(const char* subKey, const char* valueName, const char* text) {
  return WriteString(key_, subKey, valueName, text);
}

// Lists all values of the key and lets the first one whose name matches, ignoring case, decide the
// result. On failure text is left as it was.
bool CRegistryKey::ReadKeyValue(const Key& key, const char* subKey, const char* valueName, CStrBuf* text,
                                CStrBuf* trace) {
  if (key.empty() || valueName == nullptr) return false;
  Key from = key;
  if (subKey != nullptr && *subKey != '\0') {
    from = OpenSubKey(key, subKey, false, trace);
    if (from.empty()) return false;
  }
  std::vector<platform::RegistryValue> values;
  if (!platform::ReadRegistryValues(from, &values)) return false;
  if (trace != nullptr) trace->AppendFormat("ReadKey %ld\n", long(values.size()));
  for (const auto& v : values) {
    if (trace != nullptr) {
      trace->Append("ReadKey Cmp:");
      trace->Append(v.name.c_str());
      trace->Append("\n");
    }
    if (::strcasecmp(v.name.c_str(), valueName) != 0) continue;
    if (v.type == platform::kRegSz) {
      if (trace != nullptr) {
        trace->Append("ReadKey REG_SZ:");
        trace->Append(v.data.c_str());
        trace->Append("\n");
      }
      // An empty string counts as no value, which WriteSettingsInt relies on to store "not set".
      if (v.data.empty()) return false;
      if (text != nullptr) text->Set(v.data.c_str());
      return true;
    }
    if (v.type == platform::kRegDword) {
      // The store holds the number as decimal text; it is parsed and written out again, so callers
      // get text for both value types.
      long number = std::strtol(v.data.c_str(), nullptr, 10);
      if (trace != nullptr) trace->AppendFormat("ReadKey REG_DWORD:%ld\n", number);
      if (text != nullptr) text->Format("%ld", number);
      return true;
    }
    if (trace != nullptr) trace->AppendFormat("ReadKey %ld: Unhandled\n", long(v.type));
    return false;
  }
  return false;
}

bool CRegistryKey::ReadValue(const char* subKey, const char* valueName, CStrBuf* text, CStrBuf* trace) {
  return ReadKeyValue(key_, subKey, valueName, text, trace);
}

bool CRegistryKey::ReadPathString(bool software, const char* path, const char* valueName, CStrBuf* text,
                                  CStrBuf* trace) {
  std::vector<std::string> parts = SplitKeyPath(path);
  if (parts.empty()) return false;
  Key key = OpenSubKey(LocalMachine(), software ? "SOFTWARE" : "SYSTEM", false, trace);
  // Stops before the last part, which ReadKeyValue opens as its sub key. For Vendor\App\Options
  // the loop opens Vendor and App.
  for (size_t i = 0; i + 1 < parts.size() && !key.empty(); ++i)
    key = OpenSubKey(key, parts[i].c_str(), false, trace);
  if (key.empty()) return false;
  return ReadKeyValue(key, parts.back().c_str(), valueName, text, trace);
}

bool CRegistryKey::ReadPathInt(bool software, const char* path, const char* valueName, long* value,
                               CStrBuf* trace) {
  CStrBuf text;
  if (!ReadPathString(software, path, valueName, &text, trace)) return false;
  // Text that does not start with a number gives 0 and still returns true. When nothing is found,
  // value is left untouched, unlike in ReadSettingsInt.
  if (value != nullptr) *value = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

// A path without parts only asks whether the SOFTWARE or SYSTEM key itself opens.
bool CRegistryKey::PathExists(bool software, const char* path, CStrBuf* trace) {
  Key key = OpenSubKey(LocalMachine(), software ? "SOFTWARE" : "SYSTEM", false, trace);
  for (const std::string& part : SplitKeyPath(path)) {
    if (key.empty()) return false;
    key = OpenSubKey(key, part.c_str(), false, trace);
  }
  return !key.empty();
}

bool CRegistryKey::ReadProductSetting(const char* valueName, CStrBuf* text) {
  return ReadKeyValue(key_, "Settings", valueName, text, nullptr);
}

bool CRegistryKey::WriteProductSetting(const char* name, const char* valueName, const char* value) {
  if (name == nullptr) return false;
  std::string data = value != nullptr ? value : "";
  // A value with a dot is taken as a file path and loses its last component: C:\App\tool.exe is
  // stored as C:\App. Without a backslash it is kept whole.
  if (data.find('.') != std::string::npos) {
    size_t cut = data.rfind('\\');
    if (cut != std::string::npos) data.resize(cut);
  }
  Key settings = OpenSubKey(key_, "Settings", true, nullptr);
  if (settings.empty()) return false;
  // The value lands one level below Settings, in the key called name; an empty name writes into
  // Settings itself.
  return WriteString(settings, name, valueName, data.c_str());
}

bool CRegistryKey::WriteSettingsValue(const char* valueName, const char* value) {
  return WriteString(key_, "Settings", valueName, value);
}

bool CRegistryKey::WriteSettingsInt(const char* valueName, long value) {
  CStrBuf text;
  // -1 means "not set" and is stored as empty text, so ReadSettingsInt gives -1 back but returns
  // false.
  if (value != -1) text.Format("%d", int(value));
  return WriteSettingsValue(valueName, text.c_str());
}

// Sets value in either case, to -1 when the setting is missing or empty, so a caller may ignore
// the return value.
bool CRegistryKey::ReadSettingsInt(const char* valueName, long* value) {
  CStrBuf text;
  bool found = ReadProductSetting(valueName, &text) && !text.IsEmpty();
  if (value != nullptr) *value = found ? std::strtol(text.c_str(), nullptr, 10) : -1;
  return found;
}

}  // namespace vireloft
