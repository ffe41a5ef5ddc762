/*
 * Ties one stored file to its disk entry: a data file and an XML .meta beside it that lists the
 * adds as instances. Size, checksum and extension decide the paths, so Init takes them from a
 * source file, OpenById takes them from a reference, and both then call BuildPaths. LoadMetaFile
 * parses the .meta into instances; WriteMeta saves the text that MetaText makes from them. An
 * instance is known by its position in that list, so the order must survive a rewrite.
 * DeleteInstance changes memory alone and needs a later WriteMeta to last.
 */
#include "shared/webui/filestore/file_store_item.h"

#include <fcntl.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "shared/base/html/html_text.h"
#include "shared/base/io/paths.h"
#include "shared/base/mime/mime_types.h"
#include "shared/base/text/hashes.h"
#include "shared/base/xml/xml_document.h"
#include "shared/base/xml/xml_string.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/handles/handles.h"
#include "shared/platform/time/clock.h"
#include "shared/webui/filestore/file_reference.h"

namespace vireloft {
namespace {

// Serves as both the buffer size and the end test in GetFileCrc, where a shorter read ends the
// loop.
constexpr int kCrcBlock = 65535;
constexpr char kMetaSuffix[] = ".meta";

void AppendAttribute(CXmlString& out, const char* name, const std::string& value) {
  out.AppendAttribute(int(std::strlen(name)), name, int(value.size()), value.data());
}

void AppendAttribute(CXmlString& out, const char* name, long value) {
  AppendAttribute(out, name, std::to_string(value));
}

// A missing attribute reads as an empty string, because building a std::string from a null pointer
// is undefined.
std::string Attribute(const CXmlNode& node, const char* name) {
  const char* value = node.GetAttribute(name);
  return value != nullptr ? std::string(value) : std::string();
}

// A name cut after its last backslash, or after its last '/' when it has none.
std::string CutName(const std::string& given) {
  // The slash is tried only when there is no backslash, so "docs\a/b.txt" is cut to "a/b.txt", not
  // "b.txt".
  size_t cut = given.rfind('\\');
  if (cut == std::string::npos) cut = given.rfind('/');
  return cut == std::string::npos ? given : given.substr(cut + 1);
}

// The extension of a name after its last separator of either kind; kept only
// when it can be part of a path and a reference.
std::string ExtensionOf(const std::string& given) {
  // Cutting at the separator first keeps a dot in a folder name from counting: "v1.2/readme" has
  // no extension, while "a.tar.gz" gives "gz" if that is storable.
  size_t sep = given.find_last_of("/\\");
  std::string last = sep == std::string::npos ? given : given.substr(sep + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string::npos) return std::string();
  std::string ext = last.substr(dot + 1);
  return IsStorableExtension(ext) ? ext : std::string();
}

// Quotes are escaped in element text as well as in attribute values, so one helper serves both
// places.
void AppendEscaped(std::string& out, const char* text, size_t length) {
  EscapeMarkup(out, std::string_view(text, length), kQuoteEscaped);
}

// An element written back without added line breaks, so that a data text
// read and written again stays the same (mixed content keeps its text
// before its children).
void AppendElement(std::string& out, const CXmlNode& node) {
  out += '<';
  out += node.Name();
  for (int i = 0; i < node.AttributeCount(); ++i) {
    out += ' ';
    out += node.GetAttributeNames()->GetAt(i);
    out += "=\"";
    // Names and values are parallel lists read at the same position; a null value is written as an
    // empty one.
    const char* value = node.GetAttributeValues()->GetAt(i);
    if (value != nullptr) AppendEscaped(out, value, std::strlen(value));
    out += '"';
  }
  // An element with neither text nor children is closed at once, so "<a></a>" comes back as "<a/>"
  // and keeps that form from then on.
  if (node.length <= 0 && node.firstChild == nullptr) {
    out += "/>";
    return;
  }
  out += '>';
  if (node.length > 0) AppendEscaped(out, node.data, size_t(node.length));
  for (const CXmlNode* child = node.firstChild; child != nullptr; child = child->next)
    AppendElement(out, *child);
  out += "</";
  out += node.Name();
  out += '>';
}

}  // namespace

// The texts are string literals, so the caller must not free them and may keep the pointer.
const char* FileStoreResultText(int code) {
  switch (code) {
    case kFileStoreOk:
      return "ok";
    case kFileStoreAlreadyStored:
      return "already stored";
    case kFileStoreNoSource:
      return "no source, or .meta missing, empty or without instances";
    case kFileStoreBadInput:
      return "no source path, name too long or instance index past the list";
    case kFileStoreRefused:
      return "refused";
    case kFileStoreWriteFailed:
      return "write, copy, move or removal failed";
    case kFileStoreNotFound:
      return "source or .meta file not found";
    case kFileStoreBadReference:
      return "malformed reference";
    case kFileStoreBadMeta:
      return ".meta file does not parse";
    case kFileStoreContentDiffers:
      return "content differs from the stored entry";
    case kFileStoreBadData:
      return "data text is not one XML element";
    default:
      return "unknown";
  }
}

int GetFileCrc(const char* path, int32_t* checksum) {
  platform::Env* env = platform::Env::Current();
  if (path == nullptr || *path == '\0') return kFileStoreNotFound;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type test
  // below then turns it away. That test looks at the open descriptor, so it judges the same file
  // that is read.
  platform::UniqueFd fd(env->Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
  if (!fd.valid()) return kFileStoreNotFound;
  platform::FsStat st;
  if (env->StatDescriptor(fd.get(), &st) != 0 || (st.mode & S_IFMT) != S_IFREG) return kFileStoreNotFound;
  std::vector<char> block(kCrcBlock);
  uint32_t reg = 0;
  for (;;) {
    ssize_t n = env->Read(fd.get(), block.data(), block.size());
    // A read error gives the same answer as a missing file, and *checksum keeps its old value.
    if (n < 0) return kFileStoreNotFound;
    reg = Crc16CcittWide(reg, int(n), block.data());
    // A file of 70,000 bytes takes two reads, 65,535 and 4,465, and the second ends the loop. One
    // of exactly 65,535 bytes needs a further read that returns 0 and adds an empty block.
    if (n < kCrcBlock) break;
  }
  if (checksum != nullptr) *checksum = int32_t(reg);
  return 0;
}

bool IsStorableDataText(const char* text) {
  if (text == nullptr || *text == '\0') return true;
  size_t length = std::strlen(text);
  if (length > kMaxDataTextBytes) return false;
  // One element and nothing the .meta cannot hold inside "inst": no
  // declaration, no document type, nothing before the element.
  unsigned char first = static_cast<unsigned char>(text[1]);
  // The text is not empty here, so text[1] is at worst the terminating zero, which is no name
  // start. This turns away "<?xml", "<!DOCTYPE", "</a>" and a leading blank, while bytes from 0x80
  // pass because UTF-8 names may begin with them. The parser then decides whether the rest is well
  // formed.
  bool nameStart = std::isalpha(first) || first == '_' || first == ':' || first >= 0x80;
  if (text[0] != '<' || !nameStart) return false;
  CXmlDocument doc(1);
  return doc.Parse(int(length), text) == kXmlOk && doc.root != nullptr;
}

void CFileInstance::Set(const FileStat& info, const std::string& instName, const std::string& ctype,
                        const std::string& sourcePath, const std::string& dataText) {
  modTime = info.writeTime;
  accTime = info.accessTime;
  crtTime = info.creationTime;
  addTime = platform::WallClockNow();
  name = instName;
  contentType = ctype;
  path = sourcePath;
  data = dataText;
  flags = 0;
}

void CFileInstance::FromXml(const CXmlNode& node) {
  modTime = node.GetAttributeInt("mod");
  crtTime = node.GetAttributeInt("crt");
  accTime = node.GetAttributeInt("acc");
  flags = uint32_t(node.GetAttributeInt("flg"));
  addTime = node.GetAttributeInt("add");
  name = Attribute(node, "name");
  path = Attribute(node, "path");
  contentType = Attribute(node, "ctype");
  // AppendElement adds to what is there, so old data has to go first. The first child element
  // alone is taken, as data holds at most one.
  data.clear();
  if (node.firstChild != nullptr) AppendElement(data, *node.firstChild);
}

void CFileInstance::WriteXml(std::string& out) const {
  CXmlString tag;
  // The counts passed to AppendRaw must match their literals: 5 bytes here, 3 for the bracket with
  // CR LF.
  tag.AppendRaw(5, "<inst");
  AppendAttribute(tag, "name", name);
  AppendAttribute(tag, "ctype", contentType);
  AppendAttribute(tag, "path", path);
  AppendAttribute(tag, "add", long(addTime));
  AppendAttribute(tag, "mod", long(modTime));
  AppendAttribute(tag, "acc", long(accTime));
  AppendAttribute(tag, "crt", long(crtTime));
  AppendAttribute(tag, "flg", long(flags));
  tag.AppendRaw(3, ">\r\n");
  out.append(tag.data, size_t(tag.length));
  // Data goes out as markup without escaping, so it must already satisfy IsStorableDataText;
  // anything else could make the whole .meta unreadable.
  out += data;
  out += "</inst>\r\n";
}

// Fields are filled as the steps pass and the paths come last, so after a negative result the item
// may be half filled and should not be used.
int CFileStoreItem::Init(const std::string& root, const char* givenName, const char* ctype,
                         const char* source) {
  if (source == nullptr || *source == '\0') return kFileStoreBadInput;
  std::string given = givenName != nullptr ? givenName : "";
  if (given.size() > kMaxFileNameBytes) return kFileStoreBadInput;
  if (GetFileInfo(source, &fileInfo) != 0 || (fileInfo.mode & kFileStatRegular) == 0)
    return kFileStoreNotFound;
  int result = GetFileCrc(source, &checksum);
  if (result != 0) return result;
  size = fileInfo.size;
  contentType = ctype != nullptr ? ctype : "";
  // The content type shares the length limit of names, since both end up as attributes in the
  // .meta.
  if (contentType.size() > kMaxFileNameBytes) return kFileStoreBadInput;
  name = CutName(given);
  sourcePath = source;
  extension = ExtensionOf(given);
  flags = 0;
  // Marks entries that are not to be packed. The name tests look anywhere in the given text and
  // mind case; the size test alone catches 1,023 bytes but not 1,024.
  if ((!contentType.empty() && IsBinaryMediaType(contentType.c_str())) ||
      given.find(".wmv") != std::string::npos || given.find(".rar") != std::string::npos || size < 1024) {
    flags |= kFileFlagNeverPack;
  }
  // Has to follow size, checksum and extension, which are its inputs.
  BuildPaths(root);
  return 0;
}

void CFileStoreItem::BuildPaths(const std::string& root) {
  // Each path builds on the one before. Folder and name are joined without a separator, so the
  // folder must end in one. Files with equal size, checksum and extension share one entry path.
  folder = MakeEntryFolder(root, size, checksum);
  storedName = MakeStoredName(size, checksum, extension);
  storedPath = folder + storedName;
  metaPath = storedPath + kMetaSuffix;
}

std::string CFileStoreItem::DataPath() const {
  // Depends on flags, so for a stored entry the .meta must be loaded first. With an empty
  // extension the unpacked path ends in a bare dot.
  if ((flags & kFileFlagPacked) != 0) return storedPath + ".zip";
  return storedPath + "." + extension;
}

int CFileStoreItem::LoadMetaFile(int* limit) {
  int wanted = limit != nullptr ? *limit : -1;
  // Cleared at once so that the failure returns report nothing read. The limit is an index and the
  // result a count: 2 on entry reads instances 0, 1 and 2 and gives back 3. A null limit reads
  // them all.
  if (limit != nullptr) *limit = 0;
  FileStat st;
  if (GetFileInfo(metaPath.c_str(), &st) != 0 || st.size <= 0) return kFileStoreNoSource;
  if (st.size > kMaxMetaFileBytes) return kFileStoreBadMeta;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(metaPath.c_str(), nullptr, nullptr, "rb");
  if (text == nullptr || text->length <= 0) return kFileStoreNoSource;
  // Measured again because the file may have grown between the stat and the read.
  if (text->length > kMaxMetaFileBytes) return kFileStoreBadMeta;
  CXmlDocument doc(1);
  if (doc.Parse(*text) != kXmlOk || doc.root == nullptr) return kFileStoreBadMeta;
  const CXmlNode& root = *doc.root;
  long chk = root.GetAttributeInt("chk");
  long metaSize = root.GetAttributeInt("size");
  std::string ext = Attribute(root, "ext");
  // Tested before any member is assigned, so a .meta refused here leaves the entry's fields as
  // they were. The extension matters because it becomes part of a path.
  if (metaSize < 0 || (!ext.empty() && !IsStorableExtension(ext))) return kFileStoreBadMeta;
  checksum = int32_t(chk);
  flags = uint32_t(root.GetAttributeInt("flg"));
  size = metaSize;
  extension = ext;
  // A repeated load replaces the list instead of adding to it.
  instances.clear();
  int read = 0;
  for (CXmlNode* node = doc.root->firstChild; node != nullptr; node = node->next) {
    // Other elements are passed over without using up an index.
    if (std::strcmp(node->Name(), "inst") != 0) continue;
    if (wanted != -1 && read > wanted) break;
    // A list of exactly kMaxInstances loads; one more fails, unless the limit stopped the loop
    // earlier.
    if (read >= kMaxInstances) return kFileStoreBadMeta;
    auto instance = std::make_unique<CFileInstance>();
    instance->FromXml(*node);
    instances.push_back(std::move(instance));
    ++read;
  }
  if (limit != nullptr) *limit = read;
  // Without an "inst" element the entry's own fields have still been loaded, though the result is
  // negative.
  return read > 0 ? 0 : kFileStoreNoSource;
}

int CFileStoreItem::LoadFromMeta(const std::string& root, const std::string& meta, int* limit) {
  // LoadMetaFile reads from metaPath, so it is set first.
  metaPath = meta;
  int result = LoadMetaFile(limit);
  // Replaces the given metaPath with the one formed under root from the entry's values. After
  // kFileStoreBadMeta the given path stays.
  if (result == 0 || result == kFileStoreNoSource) BuildPaths(root);
  return result;
}

std::string CFileStoreItem::MetaText(const CFileInstance* newInstance) const {
  CXmlString head;
  head.AppendHeader(5, "UTF-8");
  head.AppendRaw(5, "<file");
  AppendAttribute(head, "chk", long(checksum));
  AppendAttribute(head, "flg", long(flags));
  AppendAttribute(head, "size", long(size));
  AppendAttribute(head, "ext", extension);
  head.AppendRaw(3, ">\r\n");
  std::string text(head.data, size_t(head.length));
  for (const auto& instance : instances) instance->WriteXml(text);
  // The new instance is written but not added to the list. Coming last, it gets the next free
  // index: with 3 instances loaded, it is number 3.
  if (newInstance != nullptr) {
    newInstance->WriteXml(text);
    text += "\r\n";
  }
  text += "</file>\r\n";
  return text;
}

// Replaces the whole file with what is in memory, so all instances must have been loaded first;
// after a limited load the later ones would be lost.
int CFileStoreItem::WriteMeta(const CFileInstance* newInstance) {
  std::string text = MetaText(newInstance);
  if (WriteWholeFile(metaPath.c_str(), long(text.size()), text.data(), "wb", 1, 0) != long(text.size()))
    return kFileStoreWriteFailed;
  // The rename is a change to the folder, so without this sync a crash could undo it. A failure
  // here is reported although the new text is already in place.
  if (!platform::SyncPath(folder.c_str())) return kFileStoreWriteFailed;
  return 0;
}

// Needs storedName, so BuildPaths must have run.
std::string CFileStoreItem::MakeFileId(const std::string& key, int instanceIndex) const {
  return MakeFileReference(key, storedName, instanceIndex);
}

int CFileStoreItem::OpenById(const std::string& root, const std::string& key, const char* reference,
                             int* instanceIndex) {
  if (reference == nullptr || *reference == '\0') return kFileStoreBadReference;
  FileReferenceParts parts;
  if (DecodeFileReference(key, reference, &parts) != 0) return kFileStoreBadReference;
  // A caller passing -1 gets the full list, as a rewrite needs; otherwise reading stops at the
  // referenced instance, so index 4 reads at most five.
  int limit = instanceIndex != nullptr && *instanceIndex == -1 ? -1 : parts.index;
  size = parts.size;
  checksum = parts.checksum;
  extension = parts.extension;
  BuildPaths(root);
  if (!platform::LstatExists(metaPath.c_str())) return kFileStoreNotFound;
  // Stops a path outside the root before its contents are read.
  if (!PathHasPrefix(metaPath.c_str(), root.c_str(), int(root.size()))) return kFileStoreBadReference;
  int result = LoadMetaFile(&limit);
  // The reference names the entry; the .meta cannot rename it.
  size = parts.size;
  checksum = parts.checksum;
  extension = parts.extension;
  BuildPaths(root);
  index = parts.index;
  // Handed out before the result is tested, so the caller learns the index even when the .meta
  // fails to load.
  if (instanceIndex != nullptr) *instanceIndex = parts.index;
  if (result != 0) return result;
  // Comes after the load because the packed flag decides the file name. A missing data file is no
  // error here.
  std::string data = DataPath();
  if (platform::LstatExists(data.c_str()) && !PathHasPrefix(data.c_str(), root.c_str(), int(root.size())))
    return kFileStoreBadReference;
  // Success means that at least one instance was read, not that the referenced index is among
  // them; Instance returns null for one past the list.
  return 0;
}

int CFileStoreItem::DeleteInstance(int instanceIndex, bool remove) {
  if (instanceIndex < 0 || size_t(instanceIndex) >= instances.size()) return kFileStoreBadInput;
  CFileInstance& instance = *instances[size_t(instanceIndex)];
  // The flag is set with or without remove, which is what CountLive goes by. Path, content type
  // and times stay in both cases.
  instance.flags |= kFileFlagDeleted;
  if (remove) {
    instance.name.clear();
    instance.data.clear();
  }
  return 0;
}

// Counts loaded instances, so the number holds for the entry only after a full load.
int CFileStoreItem::CountLive() const {
  int live = 0;
  for (const auto& instance : instances) {
    if ((instance->flags & kFileFlagDeleted) == 0) ++live;
  }
  return live;
}

const CFileInstance* CFileStoreItem::Instance(int i) const {
  if (i < 0 || size_t(i) >= instances.size()) return nullptr;
  return instances[size_t(i)].get();
}

// The fallback name is set by Init and not by LoadMetaFile, so an entry opened by reference gives
// an empty name past the list.
std::string CFileStoreItem::NameOf(int i) const {
  const CFileInstance* instance = Instance(i);
  return instance != nullptr ? instance->name : name;
}

std::string CFileStoreItem::ContentTypeOf(int i) const {
  const CFileInstance* instance = Instance(i);
  return instance != nullptr ? instance->contentType : contentType;
}

int64_t CFileStoreItem::ModTimeOf(int i) const {
  const CFileInstance* instance = Instance(i);
  return instance != nullptr ? instance->modTime : fileInfo.writeTime;
}

}  // namespace vireloft
