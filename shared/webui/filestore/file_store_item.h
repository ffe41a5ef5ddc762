#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/io/files.h"

namespace vireloft {

class CXmlNode;

// Results of the file store.
constexpr int kFileStoreOk = 0;
constexpr int kFileStoreAlreadyStored = 1;
constexpr int kFileStoreNoSource = -1;     // no source; .meta missing, empty or without instances
constexpr int kFileStoreBadInput = -2;     // no source path or name too long; index past the list
constexpr int kFileStoreRefused = -3;      // refused by the caller's flag or text
constexpr int kFileStoreWriteFailed = -4;  // write, copy, move, removal or key failure
constexpr int kFileStoreNotFound = -5;     // source not found or not a regular file; .meta missing
constexpr int kFileStoreBadReference = -6;
constexpr int kFileStoreBadMeta = -7;         // .meta does not parse or is too large
constexpr int kFileStoreContentDiffers = -8;  // same size and checksum, other bytes
constexpr int kFileStoreBadData = -9;         // data text not empty and not one XML element
// "ok", "already stored", ... for every code above; "unknown" otherwise.
const char* FileStoreResultText(int code);

// Limits on outside input (names, data texts, .meta files, query patterns).
constexpr size_t kMaxFileNameBytes = 1024;
constexpr size_t kMaxDataTextBytes = 64 * 1024;
constexpr int64_t kMaxMetaFileBytes = 16 * 1024 * 1024;
constexpr size_t kMaxQueryPatternBytes = 256;

// Entry and instance flags.
constexpr uint32_t kFileFlagPacked = 1;
constexpr uint32_t kFileFlagNeverPack = 2;
constexpr uint32_t kFileFlagDeleted = 4;

// The checksum of a file's bytes (see Crc16CcittWide), read in blocks of
// 65,535 bytes; 0, or -5 when the path is not a readable regular file.
int GetFileCrc(const char* path, int32_t* checksum);

// True for a data text the .meta can hold: empty, or one well-formed element.
bool IsStorableDataText(const char* text);

// One record of an entry: who added which name, when, with which data.
struct CFileInstance {
  int64_t modTime = 0;
  int64_t accTime = 0;
  int64_t crtTime = 0;
  int64_t addTime = 0;
  std::string name;
  std::string path;
  std::string contentType;
  std::string data;  // empty or one XML element
  uint32_t flags = 0;

  // Fills the record for a new add: add time now, flags 0.
  void Set(const FileStat& info, const std::string& instName, const std::string& ctype,
           const std::string& sourcePath, const std::string& dataText);
  void FromXml(const CXmlNode& node);
  // The "inst" element and CR LF.
  void WriteXml(std::string& out) const;
};

// One entry as one operation of the store sees it: built for the operation,
// discarded after it. Not thread-safe; the store's lock covers its file work.
class CFileStoreItem {
 public:
  CFileStoreItem() = default;
  virtual ~CFileStoreItem() = default;
  CFileStoreItem(const CFileStoreItem&) = delete;
  CFileStoreItem& operator=(const CFileStoreItem&) = delete;

  // Examines the source: stat, checksum, name, extension and never-pack
  // flag, then the paths. 0 or a negative result.
  int Init(const std::string& root, const char* givenName, const char* ctype, const char* source);
  // Folder, stored name, stored path and meta path from size, checksum and extension.
  void BuildPaths(const std::string& root);
  // The data file: stored path with ".zip" when packed, else "." and the extension.
  std::string DataPath() const;
  // Reads the .meta: instances 0 up to *limit (-1: all); *limit gets the
  // count read. 0 with at least one instance, -1 (missing, empty, none),
  // -7 (does not parse, too large, too many instances).
  int LoadMetaFile(int* limit);
  // Takes the paths from a .meta file's path and reads it as LoadMetaFile.
  int LoadFromMeta(const std::string& root, const std::string& meta, int* limit);
  // The .meta text from the entry and its instances, with newInstance last
  // when given.
  std::string MetaText(const CFileInstance* newInstance) const;
  // Writes the .meta whole (synced, renamed into place) and syncs its folder;
  // 0 or -4.
  int WriteMeta(const CFileInstance* newInstance);
  // The reference of an instance of this entry under the key.
  std::string MakeFileId(const std::string& key, int instanceIndex) const;
  // Looks a reference up: checks it, forms the paths, reads the .meta with
  // instances up to the reference's index (all when *instanceIndex is -1).
  // 0, -5 (no .meta), -6 (not a reference of this key or outside the root),
  // or LoadMetaFile's answer. *instanceIndex gets the reference's index.
  int OpenById(const std::string& root, const std::string& key, const char* reference, int* instanceIndex);
  // Marks an instance deleted; with remove its name and data are emptied too,
  // and its slot stays so that every other index keeps its instance. 0 or -2.
  int DeleteInstance(int instanceIndex, bool remove);
  int CountLive() const;

  // Per instance, falling back to the item's own values past the list.
  const CFileInstance* Instance(int i) const;
  std::string NameOf(int i) const;
  std::string ContentTypeOf(int i) const;
  int64_t ModTimeOf(int i) const;

  int index = 0;
  FileStat fileInfo;
  int64_t size = 0;
  int32_t checksum = 0;
  std::string extension;
  std::string contentType;
  std::string name;
  std::string sourcePath;
  std::string storedName;
  std::string folder;
  std::string storedPath;
  std::string metaPath;
  uint32_t flags = 0;
  std::vector<std::unique_ptr<CFileInstance>> instances;
};

}  // namespace vireloft
