#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vireloft::platform {

// The registry as files: a key is a folder, its sub-keys live in its "keys"
// folder and its values in its "values" file (one value a line: type, name
// and data, tab-separated and escaped). Key names are matched without
// regard to case, as the registry does. Values are replaced by writing a
// new file and renaming it over the old one under a lock, so readers in
// other processes see either the old or the new set.
// Roots: the machine's in /etc/vireloft/registry, the user's in
// $XDG_CONFIG_HOME/vireloft/registry; $VIRELOFT_REGISTRY_DIR/machine and
// $VIRELOFT_REGISTRY_DIR/user when that variable is set.
// Thread-safe; no state of its own.

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

struct RegistryValue {
  std::string name;
  uint32_t type = kRegSz;
  std::string data;  // text for kRegSz, decimal for kRegDword, raw bytes otherwise
};

enum class RegistryRoot { kLocalMachine, kCurrentUser };

// The root's folder (it need not exist).
std::string RegistryRootFolder(RegistryRoot root);

// The folder of sub-key name below the key folder parent; with create it is
// made when missing. False for names that are empty, ".", ".." or hold '/'.
bool OpenRegistryKey(const std::string& parent, const std::string& name, bool create, std::string* key);

// The key's values in stored order; false when the key is unreadable.
bool ReadRegistryValues(const std::string& key, std::vector<RegistryValue>* values);

// Adds or replaces the value (names compared without regard to case).
bool WriteRegistryValue(const std::string& key, const RegistryValue& value);

}  // namespace vireloft::platform
