#pragma once

#include <optional>
#include <string>

#include "shared/service/config/ini_file.h"

namespace vireloft {

// The first line and comments of a configuration file made from the defaults;
// %s is the time of generation. The comment lines are text lines of the
// Application section and survive later saves.
inline constexpr char kGeneratedConfigHeader[] =
    "[Application]\r\n// This configuration file was automatically generated on %s\r\n"
    "// Application built-in default settings will be used unless other settings are present below "
    "to override them\r\n";

// The service's configuration file: an INI file that can be kept encrypted
// as a whole under a passphrase (cipher type 4) and writes a backup copy of
// itself. Holds only values that differ from the descriptor's defaults.
// No locking: the application's state lock serialises access.
class CConfigFile : public CIniFile {
 public:
  CConfigFile() = default;
  explicit CConfigFile(const char* path) : CIniFile(path) {}
  ~CConfigFile() override;

  // 0 loaded; -3 no file, unreadable, nearly empty or nothing parsed; -5 an
  // encrypted file without a passphrase, with a wrong one, or that gave
  // nothing.
  int Load() override;
  int LoadFrom(const char* path) override;
  // Writes to path (the own path for null), encrypted when a passphrase is
  // set; 0 only when the file was written, else -3.
  int Save(const char* path) override;
  // As Save, to path or, for null, to the own path followed by ".backup".
  virtual int Backup(const char* path);
  // Changes the file's modification time by rewriting its first byte; 0.
  virtual int Touch();

  // Replaces the passphrase by a copy (null clears it); 1 when a copy was made.
  int SetPassphrase(const char* passphrase);
  bool HasPassphrase() const { return passphrase_.has_value() && !passphrase_->empty(); }
  // Names a configuration value that holds the passphrase: each save first
  // takes the passphrase from it (an absent value clears it). Null clears.
  void SetPassphraseSource(const char* section, const char* key);

 private:
  int SaveTo(const char* target);

  std::optional<std::string> passphrase_;
  std::optional<std::string> passphraseKey_;
  std::optional<std::string> passphraseSection_;
};

}  // namespace vireloft
