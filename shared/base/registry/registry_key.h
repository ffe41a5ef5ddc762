#pragma once

#include <cstdint>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/platform/registry/registry_store.h"

namespace vireloft {

// Registry access: a vendor and product key below the machine's software
// root, else below the current user's; string and number values by name;
// backslash paths below the machine's software or system roots. The store
// is the file-backed registry of the platform layer. Every step can append
// a trace line to a caller's buffer. A key is the store's folder of it; an
// empty string is no key. Each user creates its own object.
class CRegistryKey {
 public:
  static constexpr uint32_t kAllAccess = 0xF003F;
  static constexpr uint32_t kQueryValue = 1;
  static constexpr uint32_t kWow64Key64 = 0x100;
  static constexpr int kOptionWritable = 2;
  static constexpr int kOption64Bit = 8;

  using Key = std::string;

  CRegistryKey() = default;
  virtual ~CRegistryKey() = default;
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  // The predefined roots: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
  static Key LocalMachine();
  static Key CurrentUser();

  // Opens vendor\product (product may be null); an empty vendor opens
  // nothing and answers true.
  bool Open(const char* vendor, const char* product, int options, CStrBuf* trace);
  void Close() { key_.clear(); }
  bool IsOpen() const { return !key_.empty(); }
  const Key& OpenedKey() const { return key_; }
  uint32_t AccessMask() const { return mask_; }

  // The sub-key below parent, created when asked and the object is writable;
  // empty when it cannot be opened.
  Key OpenSubKey(const Key& parent, const char* name, bool create, CStrBuf* trace);
  bool WriteValue(const char* subKey, const char* valueName, const char* text);
  bool ReadValue(const char* subKey, const char* valueName, CStrBuf* text, CStrBuf* trace);
  bool WriteString(const Key& parent, const char* subKey, const char* valueName, const char* text);
  // Finds valueName (without regard to case) and reads a string value, or a
  // number as decimal text; other types give nothing.
  bool ReadKeyValue(const Key& key, const char* subKey, const char* valueName, CStrBuf* text, CStrBuf* trace);
  // path is cut at '\\' outside double quotes; all elements but the last are
  // opened below "SOFTWARE" (software true) or "SYSTEM", the last is the sub-key.
  bool ReadPathString(bool software, const char* path, const char* valueName, CStrBuf* text, CStrBuf* trace);
  bool ReadPathInt(bool software, const char* path, const char* valueName, long* value, CStrBuf* trace);
  bool PathExists(bool software, const char* path, CStrBuf* trace);

  // Values of the opened key's "Settings" sub-key.
  bool ReadProductSetting(const char* valueName, CStrBuf* text);
  bool ReadSettingsValue(const char* valueName, CStrBuf* text) { return ReadProductSetting(valueName, text); }
  // Writes below "Settings\<name>"; a value holding '.' is cut at its last
  // backslash first, keeping the folder of a file path.
  bool WriteProductSetting(const char* name, const char* valueName, const char* value);
  bool WriteSettingsValue(const char* valueName, const char* value);
  // -1 writes an empty text.
  bool WriteSettingsInt(const char* valueName, long value);
  // *value is -1 when missing or empty; true when a number was found.
  bool ReadSettingsInt(const char* valueName, long* value);

 private:
  bool Writable() const { return mask_ == kAllAccess || (mask_ & ~kWow64Key64) == kAllAccess; }
  bool OpenBelow(const Key& root, const char* hive, const char* vendor, const char* product, CStrBuf* trace);

  Key key_;
  uint32_t mask_ = kAllAccess;
};

}  // namespace vireloft
