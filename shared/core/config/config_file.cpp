/*
 * Loads and saves an INI file that may be encrypted as a whole, leaving the parsing and the plain
 * form to the base class. Loading picks its route from the type of the file on disk, saving from
 * whether a passphrase is set. Saves and backups share one routine, which first refreshes the
 * passphrase from the configuration's own values when a source is named.
 */
#include "shared/core/config/config_file.h"

#include <memory>

#include "shared/base/io/files.h"
#include "shared/core/cipher/encrypted_file.h"

namespace vireloft {

CConfigFile::~CConfigFile() = default;

int CConfigFile::SetPassphrase(const char* passphrase) {
  if (passphrase == nullptr) {
    passphrase_.reset();
    return 0;
  }
  passphrase_ = passphrase;
  return 1;
}

void CConfigFile::SetPassphraseSource(const char* section, const char* key) {
  if (section == nullptr || key == nullptr) {
    passphraseSection_.reset();
    passphraseKey_.reset();
    return;
  }
  passphraseSection_ = section;
  passphraseKey_ = key;
}

int CConfigFile::LoadFrom(const char* path) {
  if (path == nullptr || *path == '\0') return kIniBadArgument;
  // The path is set before the load and stays set when the load fails.
  SetOwnPath(path);
  return Load();
}

int CConfigFile::Load() {
  if (Path() == nullptr || !PathExists(Path())) return kIniNoFile;
  if (DetectEncryptedFileType(Path()) == 0) return CIniFile::Load();
  if (!HasPassphrase()) return kIniNoPassphrase;
  CEncryptedFile file(Path(), std::make_unique<CPassphraseCipher>(passphrase_->c_str()));
  std::unique_ptr<CStrBuf> text = file.Read();
  // Missing and empty text give the same result as an unset passphrase, so a caller cannot tell
  // these cases apart.
  if (text == nullptr || text->length == 0) return kIniNoPassphrase;
  return ParseLoaded(*text);
}

int CConfigFile::SaveTo(const char* target) {
  // This runs before the target is checked, so even a save that is then refused can change the
  // passphrase. Once cleared here, the file is written plain.
  if (passphraseKey_ && passphraseSection_) {
    CStrBuf value;
    if (GetString(passphraseSection_->c_str(), passphraseKey_->c_str(), value, nullptr) == kIniOk) {
      SetPassphrase(value.c_str());
    } else {
      SetPassphrase(nullptr);
    }
  }
  if (target == nullptr || *target == '\0' || SaveRefused(target)) return kIniNoFile;
  if (!HasPassphrase()) return CIniFile::Save(target);

  CStrBuf text;
  Write(text);
  if (text.length == 0) return kIniNoFile;
  CEncryptedFile file(target, std::make_unique<CPassphraseCipher>(passphrase_->c_str()));
  // Only a complete write counts as saved.
  if (file.Write(text, "wb", Permissions()) <= 0) return kIniNoFile;
  SetText(text.data, text.length);
  return kIniOk;
}

int CConfigFile::Save(const char* path) { return SaveTo(path != nullptr ? path : Path()); }

int CConfigFile::Backup(const char* path) {
  if (path != nullptr) return SaveTo(path);
  if (Path() == nullptr) return kIniNoFile;
  std::string target = std::string(Path()) + ".backup";
  return SaveTo(target.c_str());
}

int CConfigFile::Touch() {
  if (Path() != nullptr) TouchFile(Path());
  return 0;
}

}  // namespace vireloft
