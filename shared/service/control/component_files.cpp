/*
 * Carries out file commands for a service component: listing, reading, uploading, copying,
 * renaming, restoring and switching files on or off across a shipped tree (fileRoot) and a custom
 * tree laid beside it (customFolder). DispatchCommand picks the method by action name. Uploads and
 * copies get their target from MapToCustom, so they land in the custom folder and the shipped tree
 * keeps its content. Files that are switched off are kept in disabledList, which the commands
 * share and which is stored in a .browse file under ./data. LoadDisabledList has to run before
 * that list is searched, and SaveDisabledList after it changes.
 */
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/base/xml/dir_lister.h"
#include "shared/core/component/service_object.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"

namespace vireloft {

namespace {

// Octal mode: folders made here can be read, written and entered by their owner alone.
constexpr int kFolderMode = 0700;
constexpr long kBrowseMajor = 1;
constexpr long kBrowseMinor = 1;

// A request parameter with every backslash turned into "/"; "" when absent.
std::string Param(CHttpRequest* request, const char* name) {
  // DispatchCommand reads the uid before it has tested the request for null, so the null case has
  // to be answered here.
  if (request == nullptr) return std::string();
  const char* value = request->GetQueryParam(int(std::strlen(name)), name, true);
  std::string text = value != nullptr ? value : "";
  for (char& c : text) {
    // The helpers below search for and add "/" alone, so webui\a.htm has to read webui/a.htm
    // before it reaches them.
    if (c == '\\') c = '/';
  }
  return text;
}

// An unset or empty folder holds nothing, so the answer is then false for every path. Callers lean
// on this: after a true result the optional is known to hold a value and may be dereferenced.
bool Under(const std::string& path, const std::optional<std::string>& folder) {
  if (!folder.has_value() || folder->empty() || path.empty()) return false;
  // The separator counts, so that "webuiX" is not inside "webui".
  std::string withSeparator = *folder;
  if (withSeparator.back() != '/') withSeparator += '/';
  return PathHasPrefix(path.c_str(), withSeparator.c_str(), int(withSeparator.size()));
}

// A name of neither tree may only be a plain relative path: no leading "/",
// no "." or ".." segment, and not spelled as one of the trees (a path that
// names a tree but resolves outside it went through a link or "..").
bool IsPlainRelativeName(const std::string& name, const std::optional<std::string>& root,
                         const std::optional<std::string>& custom) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  // The bound includes the size because a trailing "/" leaves one empty segment: for "a/b/" start
  // ends at 4, substr gives "" and the search finds no further "/", which ends the loop.
  while (start <= name.size()) {
    const size_t end = name.find('/', start);
    const std::string segment =
        name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Whole segments are compared, so names such as "a..b" or "..." still pass.
    if (segment == "." || segment == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Brings both sides to one spelling, so that a folder configured as "./webui/" compares as
  // "webui".
  auto strip = [](std::string text) {
    while (text.rfind("./", 0) == 0) text.erase(0, 2);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  };
  const std::string plain = strip(name);
  for (const auto* folder : {&root, &custom}) {
    if (!folder->has_value()) continue;
    const std::string tree = strip(**folder);
    // A search limited to position 0 is a prefix test. With the tree "webui", both "webui" and
    // "webui/a" are refused, while "webuiX/a" passes because of the added "/".
    if (!tree.empty() && (plain == tree || plain.rfind(tree + "/", 0) == 0)) return false;
  }
  return true;
}

// The part of path below folder, both resolved; path must be under it.
std::string RelativeTo(const std::string& path, const std::string& folder) {
  // The cut goes by length alone: for the folder /srv/web, nine characters with its slash,
  // /srv/web/a/b.htm gives a/b.htm. The characters are not compared, hence the rule that path must
  // lie under folder.
  const std::string resolvedPath = ResolvePath(path.c_str());
  std::string resolvedFolder = ResolvePath(folder.c_str());
  if (resolvedFolder.empty() || resolvedFolder.back() != '/') resolvedFolder += '/';
  // The folder itself can be one character shorter than its form with the slash, and substr throws
  // for a start past the end, so that case gives "".
  if (resolvedPath.size() < resolvedFolder.size()) return std::string();
  return resolvedPath.substr(resolvedFolder.size());
}

// Puts exactly one "/" between the parts: "a/" and "/b" give "a/b". An empty folder gives a path
// that starts at "/", and an empty rest leaves a trailing "/".
std::string Join(const std::string& folder, const std::string& rest) {
  std::string out = folder;
  while (!out.empty() && out.back() == '/') out.pop_back();
  std::string tail = rest;
  while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
  return out + "/" + tail;
}

// "web/a.htm" gives "web"; a bare name gives "", which MapToCustom takes to mean that there is no
// folder to create.
std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The segments are collapsed in place, so the work is done on a buffer of its own and path stays
// as it was.
std::string CollapsedDots(const std::string& path) {
  CStrBuf text(path.c_str());
  CollapseDotSegments(text);
  return text.c_str();
}

// Serves a single command. DispatchCommand creates it after checking that file root, request and
// reply are set and after loading the disabled list, so the methods use these without testing them
// again. It owns none of them and must not outlive the call. Each command returns a service result
// code.
class FileCommands {
 public:
  FileCommands(CServiceComponent& component, CHttpRequest* request, CSendBuffer* reply)
      : c_(component), request_(request), reply_(reply) {}

  int Browse();
  int Get();
  int Put();
  int Copy();
  int Rename();
  int Restore();
  int Enable();

 private:
  bool InsideRoots(const std::string& path) const { return Under(path, c_.fileRoot) || IsCustom(path); }
  bool IsCustom(const std::string& path) const { return Under(path, c_.customFolder); }
  // The shipped file a custom path stands for.
  std::string RootEquivalent(const std::string& path) const {
    // With the trees webui and custom, custom/x/a.htm gives webui/x/a.htm. Call it only after
    // IsCustom was true for the path, since it dereferences customFolder and RelativeTo needs a
    // path inside it.
    return Join(*c_.fileRoot, RelativeTo(path, *c_.customFolder));
  }
  // Gives the index, or a negative number when the path is not listed. Case is ignored, so A.htm
  // and a.htm count as the same entry.
  int FindDisabled(const std::string& path) const {
    return c_.disabledList->Find(path.c_str(), [](const char* a, const char* b) { return strcasecmp(a, b); });
  }
  void RemoveDisabled(const std::string& path) {
    // Searches again after each deletion, because LoadDisabledList takes entries over without
    // testing for duplicates.
    for (int at = FindDisabled(path); at >= 0; at = FindDisabled(path)) c_.disabledList->DeleteAt(at);
  }
  void AddDisabled(const std::string& path) {
    if (FindDisabled(path) < 0) c_.disabledList->AddCopy(path.c_str());
  }
  // The format must hold exactly one %s, which receives the path. Without a log file the message
  // is dropped.
  void Log(const char* format, const std::string& path) {
    if (c_.log != nullptr) c_.log->LogF(kLogService, kLogDebug, format, path.c_str());
  }

  CServiceComponent& c_;
  CHttpRequest* request_;
  CSendBuffer* reply_;
};

int FileCommands::Browse() {
  CXmlDirLister lister;
  // A null pointer stands for a pattern the component does not have. The others point into the
  // component's own strings.
  const char* include = c_.includePatterns ? c_.includePatterns->c_str() : nullptr;
  const char* exclude = c_.excludePatterns ? c_.excludePatterns->c_str() : nullptr;
  const char* folders = c_.folderPattern ? c_.folderPattern->c_str() : nullptr;
  // Nothing has been added to the reply yet, so a failed setup leaves no half-written XML behind.
  if (lister.Setup(c_.fileRoot->c_str(), CDirWalker::kUsualFlags, folders, include, exclude,
                   CDirWalker::kDefaultMaxDepth) != 0)
    return kServiceFileNotFound;
  if (c_.customFolder && !c_.customFolder->empty() && IsFolder(c_.customFolder->c_str())) {
    lister.SetRoot(c_.customFolder->c_str());
  }
  if (c_.disabledList->count > 0) {
    CStringList disabled;
    for (int i = 0; i < c_.disabledList->count; ++i) disabled.AddCopy(c_.disabledList->GetAt(i));
    lister.SetDisabledFiles(&disabled);
  }
  CStrBuf listing;
  lister.GetResult(listing, true);
  reply_->Append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<dir>");
  reply_->Append(listing);
  reply_->Append("</dir>\r\n");
  return kServiceSuccess;
}

int FileCommands::Get() {
  const std::string path = Param(request_, "path");
  if (path.empty()) return kServiceBadParameter;
  // Checked before the test for a file, so a path outside both trees gets the same answer whether
  // or not something exists there.
  if (!InsideRoots(path)) return kServiceNotAuthorized;
  // An unreadable file answers as a missing one.
  if (!IsRegularFile(path.c_str())) return kServiceFileNotFound;
  std::unique_ptr<CStrBuf> bytes = ReadWholeFile(path.c_str(), nullptr, nullptr, "rb");
  if (bytes == nullptr) return kServiceFileNotFound;
  reply_->Append(*bytes);
  return kServiceSuccess;
}

// Moves one uploaded file to its place in the custom folder. With the trees webui and custom, an
// upload for webui/a.htm ends up as custom/a.htm, and the shipped file keeps its content.
int FileCommands::Put() {
  const std::string path = Param(request_, "path");
  if (path.empty()) return kServiceBadParameter;
  if (!InsideRoots(path)) return kServiceNotAuthorized;
  // Only a part the request itself spooled is moved; no form field can name
  // the file to move.
  const auto& uploads = request_->GetUploadedFiles();
  // Exactly one part is accepted: with several, nothing would tell which of them belongs to path.
  if (uploads.size() != 1 || uploads[0] == nullptr || uploads[0]->path.length == 0)
    return kServiceBadParameter;
  std::string target;
  if (c_.MapToCustom(path.c_str(), target) != 0) return kServiceNotAuthorized;
  if (!MoveFileWithOptions(uploads[0]->path.c_str(), target.c_str(), "wb", true, true, true)) {
    Log("Failed to store file %s", target);
    return kServiceFileNotFound;
  }
  Log("Stored file %s", target);
  // An entry left from an earlier switch-off would keep the new file disabled.
  RemoveDisabled(target);
  // The two differ when path named a shipped file. In directory mode its neighbours are then
  // copied as well, so the custom folder gets the set of files and not just the uploaded one.
  if (target != path && strcasecmp(Param(request_, "mode").c_str(), "directory") == 0) {
    const std::string folder = FolderOf(path);
    CDirIterator walker(folder.c_str());
    walker.SetKindMask(CDirIterator::kWantFiles);
    // Compared in resolved form, so the uploaded file is recognised among its neighbours even when
    // the iterator spells its path differently.
    const std::string resolvedPath = ResolvePath(path.c_str());
    for (CDiskItem* entry = walker.First(); entry != nullptr; entry = walker.Next()) {
      const std::string other = entry->GetPath();
      std::string mapped;
      // A neighbour that cannot be mapped or copied is passed over without changing the result,
      // because the upload itself is already in place.
      if (ResolvePath(other.c_str()) != resolvedPath && InsideRoots(other) &&
          c_.MapToCustom(other.c_str(), mapped) == 0) {
        // Edited copies already in the custom folder stay as they are.
        CopyFileWithOptions(other.c_str(), mapped.c_str(), "wb", true, true, false, kFolderMode);
      }
      walker.RecycleEntry(entry);
    }
  }
  c_.SaveDisabledList();
  return kServiceSuccess;
}

// Does no checking of its own: an absent parameter arrives as "" and both component methods refuse
// it as a bad parameter, just as they test the source path themselves.
int FileCommands::Copy() {
  const std::string path = Param(request_, "path");
  const std::string name = Param(request_, "name");
  if (Param(request_, "mode") == "directory") return c_.CopyFolderToCustom(path.c_str(), name.c_str());
  return c_.CopyToCustom(path.c_str(), name.c_str());
}

// Copies to the new name, then hides the old one. With the trees webui and custom, renaming
// webui/a.htm to b.htm creates custom/b.htm and lists webui/a.htm as disabled. Renaming
// custom/a.htm deletes that copy too and lists webui/a.htm, the shipped file it stood for.
int FileCommands::Rename() {
  const std::string path = Param(request_, "path");
  const std::string name = Param(request_, "name");
  const int result = c_.CopyToCustom(path.c_str(), name.c_str());
  // Has to stop here: without a finished copy, the deletion below could remove the only one.
  if (result != kServiceSuccess) return result;
  std::string shipped = path;
  if (IsCustom(path)) {
    shipped = RootEquivalent(path);
    DeleteFileIfExists(path.c_str());
    RemoveDisabled(path);
  }
  AddDisabled(shipped);
  c_.SaveDisabledList();
  return kServiceSuccess;
}

// Drops a customisation: the custom copy is deleted and the shipped file it stood for is taken off
// the disabled list. A path outside the custom folder succeeds without any change.
int FileCommands::Restore() {
  const std::string path = Param(request_, "path");
  if (path.empty()) return kServiceBadParameter;
  if (IsCustom(path)) {
    DeleteFileIfExists(path.c_str());
    RemoveDisabled(RootEquivalent(path));
    c_.SaveDisabledList();
  }
  return kServiceSuccess;
}

int FileCommands::Enable() {
  const std::string path = Param(request_, "path");
  if (path.empty()) return kServiceBadParameter;
  const std::string enableText = Param(request_, "enable");
  // A missing parameter means switch on. The value is folded to 0 or 1 because the tests below
  // compare with exactly those.
  const int enable = enableText.empty() ? 1 : (ParseBool(enableText.c_str()) != 0 ? 1 : 0);
  const bool listed = FindDisabled(path) >= 0;
  if (!listed && enable == 0) {
    // Only paths of the two trees are listed, and only custom copies deleted.
    if (!InsideRoots(path)) return kServiceSuccess;
    // Switching off custom/a.htm lists that path, deletes the copy and also lists webui/a.htm, so
    // that the shipped file is off as well.
    AddDisabled(path);
    if (IsCustom(path)) {
      DeleteFileIfExists(path.c_str());
      AddDisabled(RootEquivalent(path));
    }
    c_.SaveDisabledList();
  } else if (listed && enable == 1) {
    // Needs no tree check, since the path matched an entry already on the list and entries are
    // only removed. A custom copy deleted when it was switched off does not come back.
    RemoveDisabled(path);
    c_.SaveDisabledList();
  }
  return kServiceSuccess;
}

}  // namespace

int CServiceComponent::DispatchCommand(CServiceComponent* component, const char* action, int flag,
                                       CHttpRequest* request, CSendBuffer* reply) {
  if (component == nullptr) return kServiceMethodNotFound;
  const std::string uid = Param(request, "uid");
  // Tests once what the file commands rely on. If a condition fails, for instance because the uid
  // names another section, HandleCommand gets the call with its arguments unchanged, null ones
  // included.
  if (!component->fileRoot || component->fileRoot->empty() || request == nullptr || reply == nullptr ||
      action == nullptr || uid != component->Section()) {
    return component->HandleCommand(action, flag, request, reply);
  }
  // Must come before any command runs, because FindDisabled dereferences the list without a test.
  component->LoadDisabledList();
  FileCommands commands(*component, request, reply);
  auto is = [action](const char* name) { return strcasecmp(action, name) == 0; };
  if (is("DIRBROWSE")) return commands.Browse();
  if (is("DIRGET")) return commands.Get();
  if (is("DIRPUT")) return commands.Put();
  if (is("DIRCOPY")) return commands.Copy();
  if (is("DIRRENAME")) return commands.Rename();
  if (is("DIRRESTORE")) return commands.Restore();
  if (is("DIRENABLE")) return commands.Enable();
  return component->HandleCommand(action, flag, request, reply);
}

// Once the list object exists this returns at once, so repeated calls are cheap and keep changes
// that are not saved yet. A missing or empty file still leaves an empty list, which callers may
// dereference.
void CServiceComponent::LoadDisabledList() {
  if (disabledList != nullptr) return;
  disabledList = std::make_unique<CStrList>();
  const std::string path = std::string("./data/") + Section() + ".browse";
  long major = 0;
  long minor = 0;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(path.c_str(), &major, &minor, "rb");
  if (text == nullptr || text->length == 0) return;
  CStringList items;
  text->TokenizeInto(&items, "\n", "\"", true, 0, false);
  for (int i = 0; i < items.count; ++i) disabledList->AddCopy(items.GetAt(i));
}

// An empty list is stored as no file at all, which LoadDisabledList reads back as an empty list.
// Gives 0 in that case, otherwise 0 or -1 depending on whether the write succeeded.
int CServiceComponent::SaveDisabledList() {
  const std::string path = std::string("./data/") + Section() + ".browse";
  if (disabledList == nullptr || disabledList->count == 0) {
    DeleteFileIfExists(path.c_str());
    return 0;
  }
  CStrBuf text;
  for (int i = 0; i < disabledList->count; ++i) {
    // The newline goes between entries only, matching the separator that LoadDisabledList splits
    // at.
    if (i > 0) text.Append("\n");
    text.Append(disabledList->GetAt(i));
  }
  CreateFolderPath("./data", kFolderMode);
  return WriteWholeFile(path.c_str(), text.length, text.c_str(), "wb", kBrowseMajor, kBrowseMinor) > 0 ? 0
                                                                                                       : -1;
}

// Finds the place in the custom folder for a path or plain name. With the trees webui and custom,
// webui/x/a.htm, custom/x/a.htm and x/a.htm all give custom/x/a.htm. It creates the folders above
// the target but not the target, and sets out only on success.
int CServiceComponent::MapToCustom(const char* path, std::string& out) {
  if (!customFolder || customFolder->empty() || path == nullptr) return kServiceNotAuthorized;
  std::string text = path;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string relative = text;
  // The custom folder is tested first because it may lie inside the root. With webui and
  // webui/custom, the path webui/custom/a.htm would otherwise be mapped to
  // webui/custom/custom/a.htm.
  if (Under(text, customFolder)) {
    relative = RelativeTo(text, *customFolder);
  } else if (Under(text, fileRoot)) {
    relative = RelativeTo(text, *fileRoot);
  } else if (!IsPlainRelativeName(text, fileRoot, customFolder)) {
    return kServiceNotAuthorized;
  }
  // Dot segments are collapsed before the checks, so these see the final spelling. An empty rest
  // is refused below, as the target would then be the custom folder itself.
  const std::string candidate = CollapsedDots(Join(*customFolder, relative));
  // Checked before any folder is made, and again once the folders exist
  // (a link among them would lead elsewhere).
  if (!Under(candidate, customFolder) || RelativeTo(candidate, *customFolder).empty())
    return kServiceNotAuthorized;
  const std::string folder = FolderOf(candidate);
  if (!folder.empty() && !IsFolder(folder.c_str())) CreateFolderPath(folder.c_str(), kFolderMode);
  if (!Under(candidate, customFolder)) return kServiceNotAuthorized;
  out = candidate;
  return kServiceSuccess;
}

// Copies one file from either tree to the place MapToCustom gives for name, and takes that place
// off the disabled list so that the copy counts as switched on.
int CServiceComponent::CopyToCustom(const char* path, const char* name) {
  if (path == nullptr || name == nullptr || *path == '\0' || *name == '\0') return kServiceBadParameter;
  if (!Under(path, fileRoot) && !Under(path, customFolder)) return kServiceNotAuthorized;
  std::string target;
  if (MapToCustom(name, target) != 0) return kServiceNotAuthorized;
  const bool copied = CopyFileWithOptions(path, target.c_str(), "wb", true, true, true, kFolderMode);
  // Makes sure the list object exists before it is searched; after DispatchCommand it is already
  // there.
  LoadDisabledList();
  const int at =
      disabledList->Find(target.c_str(), [](const char* a, const char* b) { return strcasecmp(a, b); });
  if (at >= 0) disabledList->DeleteAt(at);
  SaveDisabledList();
  return copied ? kServiceSuccess : kServiceCreateFailed;
}

int CServiceComponent::CopyFolderToCustom(const char* path, const char* name) {
  if (path == nullptr || name == nullptr || *path == '\0' || *name == '\0') return kServiceBadParameter;
  if (!Under(path, fileRoot) && !Under(path, customFolder)) return kServiceNotAuthorized;
  // Trailing separators are removed from both names, so that "webui/img/" yields "img" as its last
  // segment further down and not "". A lone "/" is kept.
  std::string source = path;
  std::string folderName = name;
  while (source.size() > 1 && (source.back() == '/' || source.back() == '\\')) source.pop_back();
  while (folderName.size() > 1 && (folderName.back() == '/' || folderName.back() == '\\'))
    folderName.pop_back();
  std::string target;
  if (MapToCustom(folderName.c_str(), target) != 0) return kServiceNotAuthorized;
  if (!IsFolder(target.c_str())) CreateFolderPath(target.c_str(), kFolderMode);
  CDirIterator tree(source.c_str());
  const bool copied = tree.CopyTree(target.c_str(), true, true, true, kFolderMode);
  LoadDisabledList();
  const size_t cut = source.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? source : source.substr(cut + 1);
  // Copying custom/img to the name backup looks for custom/backup/img and, as the source is a
  // custom folder, also for webui/img. Whole paths are compared, so entries for files below these
  // folders stay listed.
  std::vector<std::string> enabled = {Join(target, last)};
  if (Under(source, customFolder)) enabled.push_back(Join(*fileRoot, RelativeTo(source, *customFolder)));
  for (const std::string& entry : enabled) {
    const int at =
        disabledList->Find(entry.c_str(), [](const char* a, const char* b) { return strcasecmp(a, b); });
    if (at >= 0) disabledList->DeleteAt(at);
  }
  SaveDisabledList();
  return copied ? kServiceSuccess : kServiceCreateFailed;
}

}  // namespace vireloft
