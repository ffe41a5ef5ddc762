#pragma once

#include <optional>
#include <string>

#include "shared/core/config/ini_file.h"

namespace vireloft {

class CMatchList;
class CStringList;
class CStrList;
class CXmlNode;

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
  // The configuration holds passwords: it is written readable by its owner only.
  CConfigFile() { SetOwnerOnly(); }
  explicit CConfigFile(const char* path) : CIniFile(path) { SetOwnerOnly(); }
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

  // --- Typed access through the descriptor (config_descriptor.cpp) ---
  // Each takes the descriptor's root, a reference ("section:parameter", or a
  // parameter uid with sectionUid), the value, and the index and sub-index of
  // a numbered parameter (-1 for none). Getters answer 0 when the value was
  // found in the file, -1 when the descriptor's default was used and -2 when
  // the reference is not usable; see config_descriptor.h.
  int GetString(CXmlNode* root, const char* reference, CStrBuf& out, const char* sectionUid, int index,
                int subIndex);
  int GetPath(CXmlNode* root, const char* reference, CStr& out, const char* sectionUid, int index,
              int subIndex);
  int GetInt(CXmlNode* root, const char* reference, int& out, const char* sectionUid, int index,
             int subIndex);
  int GetLong(CXmlNode* root, const char* reference, long& out, const char* sectionUid, int index,
              int subIndex);
  int GetBool(CXmlNode* root, const char* reference, int& out, const char* sectionUid, int index,
              int subIndex);
  int GetEnum(CXmlNode* root, const char* reference, int& out, const char* sectionUid, int index,
              int subIndex);
  int GetFlags(CXmlNode* root, const char* reference, int& out, const char* sectionUid, int index,
               int subIndex);
  int GetPassword(CXmlNode* root, const char* reference, CStrBuf& out, const char* sectionUid, int index,
                  int subIndex);
  // The list is new and the caller's; set only for the results 0 and -1.
  int GetStringList(CXmlNode* root, const char* reference, CStringList** out, const char* sectionUid,
                    int index, int subIndex);
  int GetPathList(CXmlNode* root, const char* reference, CStrList** out, const char* sectionUid, int index,
                  int subIndex);
  // Deletes *out and, when the value holds items, puts a new list there.
  int GetMatchList(CXmlNode* root, const char* reference, CMatchList** out, const char* sectionUid, int index,
                   int subIndex);
  int GetDate(CXmlNode* root, const char* reference, int64_t& out, const char* sectionUid, int index,
              int subIndex);
  int GetTimeOfDay(CXmlNode* root, const char* reference, int& out, const char* sectionUid, int index,
                   int subIndex);

  // Setters change the object in memory; Save writes it.
  int SetString(CXmlNode* root, const char* reference, const char* text, const char* sectionUid, int index,
                int subIndex);
  int SetPath(CXmlNode* root, const char* reference, const char* text, const char* sectionUid, int index,
              int subIndex);
  int SetInt(CXmlNode* root, const char* reference, int value, const char* sectionUid, int index,
             int subIndex);
  int SetBool(CXmlNode* root, const char* reference, int value, const char* sectionUid, int index,
              int subIndex);
  int SetPassword(CXmlNode* root, const char* reference, const char* password, const char* sectionUid);
  int SetStringList(CXmlNode* root, const char* reference, const CStringList* list, const char* sectionUid,
                    int index, int subIndex);
  int SetPathList(CXmlNode* root, const char* reference, const CStrList* list, const char* sectionUid,
                  int index, int subIndex);
  int Remove(CXmlNode* root, const char* reference, const char* sectionUid, int index, int subIndex);
  // Stores the items joined with "," without quoting.
  int SetListValue(const char* section, const char* key, const CStringList* list);

  // Numbered groups: rows of parameters sharing an index (and sub-entries by
  // sub-index). The number that moves is the sub-index when it is 0 or more,
  // else the index.
  int CountNumbered(CXmlNode* root, const char* probe, int& index, int& subIndex, const char* sectionUid);
  int FindNumbered(CXmlNode* root, const char* probe, const char* text, int& out, const char* sectionUid,
                   int index, int subIndex);
  int RemoveNumberedKeys(CXmlNode* root, const CStringList* references, const char* sectionUid, int index,
                         int subIndex);
  int CopyNumberedKeys(CXmlNode* root, const CStringList* references, const char* sectionUid, int fromIndex,
                       int fromSubIndex, int toIndex, int toSubIndex);
  int DeleteNumberedEntry(CXmlNode* root, const char* probe, const CStringList* group,
                          const CStringList* nested, const char* sectionUid, int index, int subIndex);
  int DeleteNumberedEntries(CXmlNode* root, const char* probe, const CStringList* group,
                            const CStringList* nested, int count, const int* numbers, const char* sectionUid,
                            int index, int subIndex);

  // The INI getters and setters of the base stay reachable by their names.
  using CIniFile::GetBool;
  using CIniFile::GetEnum;
  using CIniFile::GetFlags;
  using CIniFile::GetInt;
  using CIniFile::GetLong;
  using CIniFile::GetPath;
  using CIniFile::GetString;
  using CIniFile::SetBool;
  using CIniFile::SetInt;
  using CIniFile::SetPath;
  using CIniFile::SetString;

 private:
  int SaveTo(const char* target);

  std::optional<std::string> passphrase_;
  std::optional<std::string> passphraseKey_;
  std::optional<std::string> passphraseSection_;
};

}  // namespace vireloft
