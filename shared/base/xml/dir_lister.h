#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/io/dir_iterator.h"
#include "shared/base/text/cstr.h"
#include "shared/base/xml/xml_string.h"

namespace vireloft {

// A folder tree written as a flat (or nested) list of <item> elements: the
// walk goes through every folder down to the maximum depth, reports folders
// matching the folder pattern and files matching the include but no exclude
// pattern, and writes the attributes the flags select. Owns its root and
// result. One thread at a time.
class CDirWalker {
 public:
  static constexpr int kReportFolders = 0x1;
  static constexpr int kReportFiles = 0x2;
  static constexpr int kFolderSize = 0x4;
  static constexpr int kFileSize = 0x8;
  static constexpr int kModified = 0x10;
  static constexpr int kName = 0x20;
  static constexpr int kExtension = 0x40;
  static constexpr int kPath = 0x80;
  static constexpr int kAbsolutePath = 0x100;
  static constexpr int kPart = 0x200;
  static constexpr int kNested = 0x1000;
  static constexpr int kUsualFlags = 767;
  static constexpr int kDefaultMaxDepth = 99;

  CDirWalker();
  CDirWalker(const CDirWalker&) = delete;
  CDirWalker& operator=(const CDirWalker&) = delete;
  virtual ~CDirWalker();

  // 0; -1 for an empty root, -2 when the root is not a folder. The pattern
  // texts are comma-separated lists (items may be in double quotes); the
  // exclude list may be null.
  int Setup(const char* rootPath, int walkFlags, const char* folderPatternText, const char* includeText,
            const char* excludeText, int maximumDepth);
  // Walks and writes when asked or when nothing was written yet, then
  // appends the items to out; 0.
  int GetResult(CStrBuf& out, bool walk);

  virtual void CreateResult();
  virtual void Walk();
  virtual void WriteItems() {}
  virtual void OnEntry(CDiskItem* entry);
  virtual void OnLeaveFolder(CDiskItem* folder);
  virtual void AddExtraAttributes(CDiskItem* entry) { (void)entry; }
  // The entry path without the root's path in front.
  virtual std::string GetRelativePath(const char* path);

  const char* RootPath() const { return root ? root->GetPath() : nullptr; }

  // Fields in their documented order.
  int flags = kUsualFlags;
  int depth = 0;
  int maxDepth = kDefaultMaxDepth;
  CStringList includePatterns;
  CStringList excludePatterns;
  CStr folderPattern;
  std::unique_ptr<CDirIterator> root;
  std::unique_ptr<CXmlString> result;

 protected:
  void WalkTree(CDirIterator& folder);
  void WriteEntry(CDiskItem* entry);
  // The entry's path without a folder's trailing '/'.
  static std::string PathOf(CDiskItem* entry);
  // Strips prefix (a folder path ending in '/') from path; false when absent.
  static bool StripFolder(const char* prefix, std::string& path);
};

// Lists one root, or two merged: entries of the second root win over
// same-named ones of the first; the merged entries are written sorted by
// their lower-cased relative paths, and entries whose full path is in the
// disabled set get enable="off".
class CXmlDirLister : public CDirWalker {
 public:
  CXmlDirLister();
  ~CXmlDirLister() override;

  // 0; -1 for an empty path, -2 when it is not a folder.
  int SetRoot(const char* secondRootPath);
  // Replaces the disabled set by the full paths of list; null changes nothing.
  void SetDisabledFiles(const CStringList* list);

  void Walk() override;
  void WriteItems() override;
  void OnEntry(CDiskItem* entry) override;
  void OnLeaveFolder(CDiskItem* folder) override { (void)folder; }
  void AddExtraAttributes(CDiskItem* entry) override;
  std::string GetRelativePath(const char* path) override;

  std::unique_ptr<CDirIterator> secondRoot;

 private:
  struct Collected {
    std::string relativePath;  // as found on disk
    int value;                 // 1 file, 2 folder, plus 16 from the second root
  };
  // Keyed by the lower-cased relative path: the lookup ignores case and the
  // iteration gives the byte order of the lower-cased names.
  std::unique_ptr<std::map<std::string, Collected>> collected_;
  std::unique_ptr<std::set<std::string>> disabled_;
};

// Writes the listing of the web interface folder to temp/xmldirlist.xml;
// 0, or the failing step's code (-1, -2; -3 when the file cannot be written).
int ListWebUiFiles(const char* root = "./webui");
// The merged listing of both folders to temp/xmldirlistmerged.xml.
int ListMergedWebUiFiles(const char* root = "./webui", const char* secondRoot = "./mywebui");

}  // namespace vireloft
