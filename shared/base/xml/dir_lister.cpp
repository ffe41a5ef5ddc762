/*
 * Walks folder trees and writes the entries found as XML items, then saves such listings to files.
 * Setup must succeed first; GetResult then runs CreateResult, Walk and WriteItems in that order.
 * The plain walker writes each item as soon as the walk reports it. The merging lister only
 * collects relative paths during the walk and writes them afterwards in sorted order, opening each
 * entry again by its path. Both share WalkTree for the filtering and WriteEntry for the
 * attributes.
 */
#include "shared/base/xml/dir_lister.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/tokenize.h"

namespace vireloft {

namespace {

bool HasText(const char* text) { return text != nullptr && *text != '\0'; }

// CDiskFile's mode index of "rb" and of "wb+".
constexpr int kReadMode = 0;
constexpr int kCreateMode = 3;

// Backslashes become '/', and a trailing '/' goes: the form paths are
// compared in.
std::string NormalPath(const char* path) {
  std::string out = path != nullptr ? path : "";
  // Done before the trimming so that a trailing backslash goes too: ".\webui\" becomes "./webui".
  // The length check below keeps a lone "/" as it is.
  std::replace(out.begin(), out.end(), '\\', '/');
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string Lower(std::string text) {
  // The cast matters: tolower is undefined for the negative values that bytes above 127 have where
  // char is signed.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Replaces the list. A null or empty text leaves it empty, and an empty list matches nothing: as
// excludes it drops no file, as includes it lets none through.
void AddPatterns(CStringList& list, const char* text) {
  list.Clear();
  if (!HasText(text)) return;
  CStrBuf patterns(text);
  patterns.TokenizeInto(&list, ",", "\"", true, 1, false);
}

// True when a pattern of the list is "*" or matches path ignoring case.
bool AnyMatches(const CStringList& patterns, const char* path) {
  for (int i = 0; i < patterns.count; ++i) {
    const char* pattern = patterns.GetAt(i);
    if (!HasText(pattern)) continue;
    if (std::strcmp(pattern, "*") == 0 || WildcardMatch(pattern, path, 0) != 0) return true;
  }
  return false;
}

void AddAttribute(CXmlString& xml, const char* name, const std::string& value) {
  xml.AppendAttribute(int(std::strlen(name)), name, int(value.size()), value.c_str());
}

// A folder given by the caller: an existing folder path.
int CheckFolder(const char* path) {
  if (!HasText(path)) return -1;
  return IsFolder(path) ? 0 : -2;
}

}  // namespace

// ---------------------------------------------------------------------------
// CDirWalker

CDirWalker::CDirWalker() = default;

CDirWalker::~CDirWalker() = default;

// The root is checked before any field changes, so a failed call keeps the earlier setup. An
// earlier result is not dropped; after a second Setup, GetResult must be called with walk set to
// list the new root.
int CDirWalker::Setup(const char* rootPath, int walkFlags, const char* folderPatternText,
                      const char* includeText, const char* excludeText, int maximumDepth) {
  int check = CheckFolder(rootPath);
  if (check != 0) return check;
  root = std::make_unique<CDirIterator>(rootPath);
  flags = walkFlags;
  // Kept whole as a single pattern, while the include and exclude texts are split at commas.
  folderPattern.Set(folderPatternText);
  AddPatterns(includePatterns, includeText);
  AddPatterns(excludePatterns, excludeText);
  maxDepth = maximumDepth;
  depth = 0;
  return 0;
}

int CDirWalker::GetResult(CStrBuf& out, bool walk) {
  // A result that is empty counts as not yet written, so an empty folder is walked again on each
  // call.
  if (walk || !result || result->IsEmpty()) {
    CreateResult();
    Walk();
    WriteItems();
  }
  out.Append(*result);
  return 0;
}

// A new string for each walk; otherwise the items of a second walk would follow those of the
// first.
void CDirWalker::CreateResult() { result = std::make_unique<CXmlString>(); }

void CDirWalker::Walk() {
  if (root) WalkTree(*root);
}

void CDirWalker::OnEntry(CDiskItem* entry) { WriteEntry(entry); }

void CDirWalker::OnLeaveFolder(CDiskItem* folder) {
  (void)folder;
  // WriteEntry leaves a reported folder's element open in nested mode, so that the items written
  // before this call lie inside it.
  if ((flags & kNested) != 0) result->Append("</item>\r\n");
}

std::string CDirWalker::PathOf(CDiskItem* entry) {
  std::string path = entry->GetPath() != nullptr ? entry->GetPath() : "";
  if (entry->kind == CDiskItem::kFolder && path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The prefix gets a '/' before comparing, so only whole folder names match: "./webui" turns
// "./webui/css/a.css" into "css/a.css" but leaves "./webui2/a.css" alone. The comparison is
// case-sensitive and expects '/' in path.
bool CDirWalker::StripFolder(const char* prefix, std::string& path) {
  if (!HasText(prefix)) return false;
  std::string folder = prefix;
  if (folder.back() != '/') folder += '/';
  if (path.compare(0, folder.size(), folder) == 0) {
    path.erase(0, folder.size());
    return true;
  }
  // The folder itself.
  if (path + "/" == folder) {
    // An empty relative path thus stands for the root itself.
    path.clear();
    return true;
  }
  return false;
}

std::string CDirWalker::GetRelativePath(const char* path) {
  std::string relative = NormalPath(path);
  StripFolder(RootPath(), relative);
  return relative;
}

// Recurses depth first, reporting a folder before its contents. The depth test comes before the
// report: with a maximum of 1 the root and its files are reported, but its subfolders are not;
// with 0 nothing is.
void CDirWalker::WalkTree(CDirIterator& folder) {
  if (depth >= maxDepth) return;
  std::string path = PathOf(&folder);
  // The pattern decides only whether the folder is reported; its contents are walked either way.
  bool matched = folderPattern.length > 0 && (std::strcmp(folderPattern.c_str(), "*") == 0 ||
                                              WildcardMatch(folderPattern.c_str(), path.c_str(), 0) != 0);
  if (matched) OnEntry(&folder);
  ++depth;
  for (CDiskItem* entry = folder.First(); entry != nullptr; entry = folder.Next()) {
    if (entry->kind == CDiskItem::kFolder) {
      WalkTree(*static_cast<CDirIterator*>(entry));
    } else if (entry->GetPath() != nullptr && !AnyMatches(excludePatterns, entry->GetPath()) &&
               AnyMatches(includePatterns, entry->GetPath())) {
      OnEntry(entry);
    }
    // The entry goes back to its folder here, after its subtree is done, so OnEntry must copy what
    // it wants to keep.
    folder.RecycleEntry(entry);
  }
  --depth;
  // Called only for folders that OnEntry was told about, so the two calls pair up.
  if (matched) OnLeaveFolder(&folder);
}

void CDirWalker::WriteEntry(CDiskItem* entry) {
  bool isFolder = entry->kind == CDiskItem::kFolder;
  // Each kind has its own flag, and an entry whose flag is off leaves no output.
  if (isFolder ? (flags & kReportFolders) == 0 : (flags & kReportFiles) == 0) return;
  std::string path = PathOf(entry);
  CXmlString& xml = *result;
  xml.Append("<item");
  AddAttribute(xml, "type", isFolder ? "dir" : "file");
  // Folder sizes are not added up; the attribute is a constant 0.
  if (isFolder && (flags & kFolderSize) != 0) AddAttribute(xml, "size", "0");
  if (!isFolder && (flags & kFileSize) != 0) {
    int64_t size = static_cast<CDiskFile*>(entry)->GetSize();
    // A negative size is written as 0.
    AddAttribute(xml, "size", std::to_string(size < 0 ? 0 : size));
  }
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!isFolder && (flags & kExtension) != 0) {
    // From the name alone: a dot in a folder of the path is no extension.
    char* extension = GetUrlExtension(name.c_str());
    AddAttribute(xml, "ext", extension != nullptr ? extension : "");
    // The extension string belongs to this method; free accepts the null case as well.
    std::free(extension);
  }
  if ((flags & kPath) != 0) {
    if ((flags & kAbsolutePath) != 0) {
      char* absolute = MakeAbsolutePath(path.c_str());
      // Falls back to the path as walked when no absolute one could be made.
      AddAttribute(xml, "path", absolute != nullptr ? absolute : path);
      std::free(absolute);
    } else {
      AddAttribute(xml, "path", path);
    }
  }
  if ((flags & kPart) != 0) AddAttribute(xml, "part", GetRelativePath(path.c_str()));
  if ((flags & kName) != 0) AddAttribute(xml, "name", name);
  if ((flags & kModified) != 0)
    AddAttribute(xml, "mutc", std::to_string(entry->GetModifiedTime(false, nullptr)));
  // Must run before the tag is closed below, since overrides append attributes to it.
  AddExtraAttributes(entry);
  xml.Append(isFolder && (flags & kNested) != 0 ? ">" : "/>");
}

// ---------------------------------------------------------------------------
// CXmlDirLister

CXmlDirLister::CXmlDirLister() = default;

CXmlDirLister::~CXmlDirLister() = default;

// Optional, and separate from Setup. A failed call leaves an earlier second root in place.
int CXmlDirLister::SetRoot(const char* secondRootPath) {
  int check = CheckFolder(secondRootPath);
  if (check != 0) return check;
  secondRoot = std::make_unique<CDirIterator>(secondRootPath);
  return 0;
}

void CXmlDirLister::SetDisabledFiles(const CStringList* list) {
  if (list == nullptr) return;
  disabled_ = std::make_unique<std::set<std::string>>();
  for (int i = 0; i < list->count; ++i) {
    // Stored in the same form that AddExtraAttributes looks up: forward slashes, no trailing one,
    // lower case.
    if (HasText(list->GetAt(i))) disabled_->insert(Lower(NormalPath(list->GetAt(i))));
  }
}

// The order of the two walks decides the merge, because OnEntry keeps the first entry of each
// name.
void CXmlDirLister::Walk() {
  collected_ = std::make_unique<std::map<std::string, Collected>>();
  if (secondRoot) WalkTree(*secondRoot);
  if (root) WalkTree(*root);
}

std::string CXmlDirLister::GetRelativePath(const char* path) {
  std::string relative = NormalPath(path);
  // Both roots are tried, so "./webui/a.js" and "./mywebui/a.js" both become "a.js" and meet under
  // one key.
  if (!StripFolder(RootPath(), relative) && secondRoot) StripFolder(secondRoot->GetPath(), relative);
  return relative;
}

// Records the entry instead of writing it. A root has an empty relative path and is not listed.
void CXmlDirLister::OnEntry(CDiskItem* entry) {
  std::string path = PathOf(entry);
  std::string relative = GetRelativePath(path.c_str());
  if (relative.empty() || !collected_) return;
  // The second root is walked first, so its entries win.
  std::string key = Lower(relative);
  if (collected_->count(key) != 0) return;
  int value = entry->kind == CDiskItem::kFolder ? 2 : 1;
  if (secondRoot) {
    std::string fromSecond = NormalPath(path.c_str());
    // The path itself tells which root the entry came from; WriteItems needs that to rebuild the
    // full path.
    if (StripFolder(secondRoot->GetPath(), fromSecond)) value += 16;
  }
  collected_->emplace(key, Collected{relative, value});
}

void CXmlDirLister::WriteItems() {
  if (!collected_) return;
  for (const auto& [key, item] : *collected_) {
    // A file of the second root has the value 17: bit 16 picks the base folder here, and the low
    // four bits give 1, a file, below.
    const char* base = (item.value & 16) != 0 && secondRoot ? secondRoot->GetPath() : RootPath();
    std::string full = base != nullptr ? base : "";
    if (!full.empty() && full.back() != '/') full += '/';
    full += item.relativePath;
    if ((item.value & 15) == 1) {
      CDiskFile file(full.c_str());
      // A file that went away or cannot be read since the walk is left out.
      if (!file.Open(kReadMode)) continue;
      WriteEntry(&file);
      file.Close();
    } else if (IsFolder(full.c_str())) {
      // Reached only if the folder still exists; one removed since the walk is left out like a
      // missing file.
      CDirIterator folder(full.c_str());
      WriteEntry(&folder);
    }
  }
  // Until the next Walk makes a new map, OnEntry ignores what it is given.
  collected_.reset();
}

void CXmlDirLister::AddExtraAttributes(CDiskItem* entry) {
  if (!disabled_) return;
  // Compares the full path, not the relative one, so an entry is marked under one root without
  // touching its namesake under the other.
  if (disabled_->count(Lower(NormalPath(entry->GetPath()))) != 0) AddAttribute(*result, "enable", "off");
}

// ---------------------------------------------------------------------------

namespace {

// Always walks afresh. The temp folder is relative to the working directory, and a write of fewer
// bytes than the listing holds gives -3.
int WriteListing(CDirWalker& walker, const char* file) {
  CStrBuf out;
  walker.GetResult(out, true);
  if (!CreateFolderPath("temp", 0700)) return -3;
  if (out.length > 0) return WriteWholeFile(file, out.length, out.data, "wb", 1, 0) == out.length ? 0 : -3;
  // An empty listing is an empty file.
  CDiskFile empty;
  return empty.OpenPath(file, kCreateMode) && empty.Close() ? 0 : -3;
}

}  // namespace

int ListWebUiFiles(const char* root) {
  CDirWalker walker;
  // The usual flags, 767, are 255 + 512: the eight lowest flags and kPart. Without kAbsolutePath
  // and kNested the paths stay as walked and the list is flat.
  int code = walker.Setup(root, CDirWalker::kUsualFlags, "*", "*", nullptr, CDirWalker::kDefaultMaxDepth);
  if (code != 0) return code;
  return WriteListing(walker, "temp/xmldirlist.xml");
}

int ListMergedWebUiFiles(const char* root, const char* secondRoot) {
  CXmlDirLister lister;
  int code = lister.Setup(root, CDirWalker::kUsualFlags, "*", "*", nullptr, CDirWalker::kDefaultMaxDepth);
  if (code != 0) return code;
  code = lister.SetRoot(secondRoot);
  if (code != 0) return code;
  CStringList disabled;
  // Normalised to "./webui/challenge", which matches the folder's own item; entries below it have
  // other full paths and are not marked.
  disabled.AddCopy(".\\webui\\challenge\\");
  lister.SetDisabledFiles(&disabled);
  return WriteListing(lister, "temp/xmldirlistmerged.xml");
}

}  // namespace vireloft
