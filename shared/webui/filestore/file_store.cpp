/*
 * Keeps files under a root folder by size and checksum, and finds, lists, deletes and measures
 * them. Open comes first: it sets the folders and reads the counters and the key, and without
 * root_ and key_ adds and lookups are refused. Add reads the source before taking the lock, then
 * goes to StoreNewLocked or AddInstanceLocked, which put any missing data in place through
 * StoreData before the .meta is written. Calls that take a reference resolve it with OpenById,
 * while purge, walk and search list the folders and pick the names ending in .meta.
 */
#include "shared/webui/filestore/file_store.h"

#include <fcntl.h>
#include <unzip.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/base/containers/split.h"
#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/paths.h"
#include "shared/base/storage/zip_archive.h"
#include "shared/base/text/tokenize.h"
#include "shared/base/xml/xml_document.h"
#include "shared/base/xml/xml_string.h"
#include "shared/platform/env/env.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/handles/handles.h"
#include "shared/platform/random/random_bytes.h"
#include "shared/platform/time/clock.h"
#include "shared/webui/filestore/file_query.h"
#include "shared/webui/filestore/file_reference.h"

namespace vireloft {
namespace {

constexpr int kCompareBlock = 64 * 1024;
// Reported by GetFileInfo for a packed entry, because the data path it gives leads to the zip and
// not to the original bytes.
constexpr char kPackedType[] = "application/x-zip-compressed";
constexpr int64_t kSecondsPerDay = 86400;

void SetOut(CStrBuf* out, const std::string& value) {
  if (out != nullptr) out->Assign(int(value.size()), value.data());
}

// Null and "" both give "/", so callers test for an empty path first. As an example, "a\b" becomes
// "a/b/".
std::string FolderForm(const char* path) {
  std::string s = path != nullptr ? path : "";
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

bool EndsWithMeta(const std::string& name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".meta") == 0;
}

// Matches the form of the size folders: lower-case hex of at most 8 digits, the length of a 32-bit
// pattern. RemoveEntries uses it to pass over other folders in the root.
bool IsHexName(const std::string& name) {
  if (name.empty() || name.size() > 8) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The entries of a folder without "." and "..".
std::vector<platform::FolderEntry> ListEntries(const std::string& folder) {
  std::vector<platform::FolderEntry> all, out;
  // A folder that cannot be listed looks like an empty one to the callers.
  if (platform::Env::Current()->ListFolder(folder.c_str(), &all) != 0) return out;
  for (auto& e : all) {
    if (e.name != "." && e.name != "..") out.push_back(std::move(e));
  }
  return out;
}

// Reads up to count bytes, looping over short reads; -1 on error.
ssize_t ReadFull(platform::Env* env, int fd, char* buffer, size_t count) {
  // A result below count means the end of the file was reached. LoadKey and CompareWithStored rely
  // on this to tell lengths apart.
  size_t got = 0;
  while (got < count) {
    ssize_t n = env->Read(fd, buffer + got, count - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// 0 when the stored data file (or the first member of its zip) holds the
// same bytes as the source; -8 when they differ; -4 when either cannot be read.
int CompareWithStored(const std::string& source, const std::string& stored, bool packed) {
  platform::Env* env = platform::Env::Current();
  platform::UniqueFd in(env->Open(source.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!in.valid()) return kFileStoreWriteFailed;
  std::vector<char> a(kCompareBlock), b(kCompareBlock);
  if (!packed) {
    platform::UniqueFd other(env->Open(stored.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!other.valid()) return kFileStoreWriteFailed;
    for (;;) {
      // Both sides fill whole blocks, so unequal counts mean unequal lengths. With 65536 against
      // 65537 bytes the first blocks may match, then 0 meets 1 and the files differ; 0 on both
      // sides means they ended together.
      ssize_t n = ReadFull(env, in.get(), a.data(), a.size());
      ssize_t m = ReadFull(env, other.get(), b.data(), b.size());
      if (n < 0 || m < 0) return kFileStoreWriteFailed;
      if (n != m || std::memcmp(a.data(), b.data(), size_t(n)) != 0) return kFileStoreContentDiffers;
      if (n == 0) return 0;
    }
  }
  unzFile zip = unzOpen64(stored.c_str());
  if (zip == nullptr) return kFileStoreWriteFailed;
  // Starts as a failure, so a member that cannot be opened or a read error that leaves the loop
  // early gives -4 without further code.
  int result = kFileStoreWriteFailed;
  if (unzGoToFirstFile(zip) == UNZ_OK && unzOpenCurrentFile(zip) == UNZ_OK) {
    for (;;) {
      ssize_t n = ReadFull(env, in.get(), a.data(), a.size());
      int m = 0;
      // unzReadCurrentFile may return less than asked for, so the block is filled in steps to stay
      // level with ReadFull on the other side. 0 is the end of the member, a negative value an
      // error.
      while (m < int(b.size())) {
        int r = unzReadCurrentFile(zip, b.data() + m, unsigned(int(b.size()) - m));
        if (r <= 0) {
          if (r < 0) m = -1;
          break;
        }
        m += r;
      }
      if (n < 0 || m < 0) break;
      if (n != m || std::memcmp(a.data(), b.data(), size_t(n)) != 0) {
        result = kFileStoreContentDiffers;
        break;
      }
      if (n == 0) {
        result = 0;
        break;
      }
    }
    // zlib's unzip code reports a wrong CRC on closing, once the whole member has been read. A
    // match is then withdrawn, while a difference already found stands.
    if (unzCloseCurrentFile(zip) == UNZ_CRCERROR && result == 0) result = kFileStoreWriteFailed;
  }
  unzClose(zip);
  return result;
}

// A mask of 0 sets no condition; otherwise one common bit is enough. Flags 6 with mask 3 pass
// through bit 2, flags 4 with mask 3 do not.
bool SharesBit(uint32_t flags, uint32_t mask) { return mask == 0 || (flags & mask) != 0; }
bool SharesNoBit(uint32_t flags, uint32_t mask) { return (flags & mask) == 0; }

// Converting a double outside the int64_t range is undefined in C++, so such values give 0. The
// test is negated so that NaN, which fails both comparisons, also ends up at 0. 2.9 gives 2.
int64_t TruncateToInt64(double value) {
  if (!(value > -9.2233720368547758e18 && value < 9.2233720368547758e18)) return 0;
  return int64_t(value);
}

// The numbers passed along are the byte lengths of the texts beside them and have to change with
// them.
void AppendStat(CXmlString& out, const char* name, int64_t value) {
  std::string number = std::to_string(value);
  out.AppendRaw(5, "<stat");
  out.AppendAttribute(4, "name", int(std::strlen(name)), name);
  out.AppendAttribute(5, "value", int(number.size()), number.data());
  out.AppendRaw(3, "/>\n");
}

}  // namespace

CFileStore::CFileStore() = default;

CFileStore::~CFileStore() {
  // totalsPath_ stays empty until Open has found or made a root, so a store that was never opened
  // writes nothing here.
  if (!totalsPath_.empty()) SaveMeta();
}

void CFileStore::SetLock(CSyncObject* lock) { CLockable::SetLock(lock); }

// A lock already set is kept, so one given through SetLock is not replaced.
void CFileStore::SetLocking(bool on) {
  if (on && GetLock() == nullptr) CLockable::SetLock(nullptr);
}

// freeSpace_ is set here and read in GetStatistics without the lock, so set it before other
// threads use the store.
void CFileStore::SetFreeSpaceSource(std::function<bool(int64_t*)> source) { freeSpace_ = std::move(source); }

int CFileStore::Open(const char* root, const char* temp) {
  CSingleLock lock(GetLock(), true);
  if (root == nullptr || *root == '\0') return kFileStoreWriteFailed;
  root_ = FolderForm(root);
  // A new root starts its counters at zero from now. For an existing one they are left to
  // LoadMeta.
  if (!IsFolder(root_.c_str())) {
    CreateFolderPath(root_.c_str(), 0700);
    startTime = platform::WallClockNow();
    files = live = sizeKb = 0;
  }
  // The folder is tested again because the result of its creation is not used; one made by another
  // process in the meantime is just as good.
  if (!IsFolder(root_.c_str())) return kFileStoreWriteFailed;
  if (temp != nullptr && *temp != '\0') {
    temp_ = FolderForm(temp);
    if (!IsFolder(temp_.c_str())) CreateFolderPath(temp_.c_str(), 0700);
  }
  totalsPath_ = root_ + kTotalsFileName;
  // LoadMeta takes the lock itself, so it is released here and taken again for the key.
  lock.Unlock();
  LoadMeta();
  CSingleLock again(GetLock(), true);
  // After a failed first load key_ stays empty, and adds and lookups are refused. Walk, Search and
  // PurgeFiles need root_ alone.
  return LoadKey() ? 0 : kFileStoreWriteFailed;
}

bool CFileStore::LoadKey() {
  // The key is made once and never replaced: references handed out stay valid.
  std::string path = root_ + kKeyFileName;
  platform::Env* env = platform::Env::Current();
  if (!platform::LstatExists(path.c_str())) {
    unsigned char bytes[kReferenceKeyBytes];
    if (!platform::RandomBytes(bytes, sizeof bytes)) return false;
    // EEXIST means that another process made the key after the test above. Its file is then read
    // below and the bytes drawn here are dropped, so both processes use one key.
    if (!platform::CreateFileWithMode(path.c_str(), bytes, sizeof bytes, platform::kOwnerOnlyMode) &&
        errno != EEXIST) {
      return false;
    }
    platform::SyncPath(root_.c_str());
  }
  platform::UniqueFd fd(env->Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return false;
  // One byte more than the key, so that a file that is too long reads as 33 bytes and is refused
  // just like a short one.
  char buffer[kReferenceKeyBytes + 1];
  ssize_t n = ReadFull(env, fd.get(), buffer, sizeof buffer);
  if (n != ssize_t(kReferenceKeyBytes)) return false;
  key_.assign(buffer, kReferenceKeyBytes);
  return true;
}

// The attribute names must match those LoadMeta asks for. Nothing is written before Open has set
// totalsPath_.
bool CFileStore::SaveMeta() {
  CSingleLock lock(GetLock(), true);
  if (totalsPath_.empty()) return false;
  CXmlString text;
  text.AppendRaw(5, "<meta");
  // The first pair spells out the type of the list; the plain braces after it are converted to
  // that type.
  for (auto [name, value] : {std::pair<const char*, int64_t>{"ver", version},
                             {"start", startTime},
                             {"files", files},
                             {"live", live},
                             {"size", sizeKb},
                             {"last", lastAddTime}}) {
    std::string number = std::to_string(value);
    text.AppendAttribute(int(std::strlen(name)), name, int(number.size()), number.data());
  }
  text.AppendRaw(2, "/>");
  return WriteWholeFile(totalsPath_.c_str(), text.length, text.data, "wb", 1, 0) > 0;
}

// A totals file that is missing, empty, larger than kMaxMetaFileBytes or not parsable leaves the
// counters as they were. The size is tested before the file is read into memory.
void CFileStore::LoadMeta() {
  CSingleLock lock(GetLock(), true);
  if (totalsPath_.empty()) return;
  FileStat st;
  if (vireloft::GetFileInfo(totalsPath_.c_str(), &st) != 0 || st.size <= 0 || st.size > kMaxMetaFileBytes)
    return;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(totalsPath_.c_str(), nullptr, nullptr, "rb");
  if (text == nullptr || text->length <= 0) return;
  CXmlDocument doc(1);
  if (doc.Parse(*text) != kXmlOk || doc.root == nullptr) return;
  version = int(doc.root->GetAttributeInt("ver"));
  startTime = doc.root->GetAttributeInt("start");
  files = doc.root->GetAttributeInt("files");
  live = doc.root->GetAttributeInt("live");
  sizeKb = doc.root->GetAttributeInt("size");
  lastAddTime = doc.root->GetAttributeInt("last");
}

int CFileStore::AddFile(const char* name, const char* source, const char* ctype, const char* data,
                        CStrBuf* reference, CStrBuf* outName, int64_t* outSize, bool pack) {
  return Add(name, source, ctype, data, reference, outName, outSize, pack, false, false, nullptr);
}

// Mode 0 becomes pack false and move true; mode 5 becomes pack true and move false. removeSource
// is set in both cases, because a move that meets a stored entry leaves the source for Add to
// remove.
int CFileStore::AddFileEx(const char* name, const char* source, const char* ctype, const char* data,
                          CStrBuf* reference, CStrBuf* outName, int64_t* outSize, int mode,
                          std::unique_ptr<CFileStoreItem>* outItem) {
  return Add(name, source, ctype, data, reference, outName, outSize, mode != 0, mode == 0, true, outItem);
}

// Errors are negative and kFileStoreAlreadyStored is positive, so a test for result < 0 lets both
// kinds of success through. The output arguments are written on success only.
int CFileStore::Add(const char* name, const char* source, const char* ctype, const char* data,
                    CStrBuf* reference, CStrBuf* outName, int64_t* outSize, bool pack, bool move,
                    bool removeSource, std::unique_ptr<CFileStoreItem>* outItem) {
  if (data == nullptr) data = "";
  // Tested before Init, so refused data does not cost a read of the whole source.
  if (std::strlen(data) > kMaxDataTextBytes || !IsStorableDataText(data)) return kFileStoreBadData;
  if (source == nullptr || *source == '\0') return kFileStoreBadInput;
  if (root_.empty() || key_.empty()) return kFileStoreWriteFailed;
  auto item = std::make_unique<CFileStoreItem>();
  // The checksum reads the whole source and touches nothing shared.
  int result = item->Init(root_, name, ctype, source);
  if (result != 0) return result;
  CFileInstance instance;
  instance.Set(item->fileInfo, item->name, item->contentType, item->sourcePath, data);

  CSingleLock lock(GetLock(), true);
  int instanceIndex = 0;
  // The .meta decides whether an entry exists. A data file without one is treated as new and
  // stored again.
  if (platform::LstatExists(item->metaPath.c_str())) {
    result = AddInstanceLocked(*item, instance);
    // The next free position in the list just loaded: with three instances there the new one gets
    // index 3, which is where the push_back below puts it.
    instanceIndex = int(item->instances.size());
    if (result == 0) result = kFileStoreAlreadyStored;
  } else {
    result = StoreNewLocked(*item, instance, pack, move);
  }
  if (result < 0) return result;
  std::string ref = item->MakeFileId(key_, instanceIndex);
  item->index = instanceIndex;
  item->instances.push_back(std::make_unique<CFileInstance>(instance));
  int64_t now = platform::WallClockNow();
  // The totals may hold no start time yet; GetStatistics counts its days from this value.
  if (startTime == 0) startTime = now;
  files++;
  live++;
  lastAddTime = now;
  // Whole KB for each add, repeated content included: 2500 bytes add 2, 1000 bytes add 0.
  sizeKb += item->size / 1024;
  // SaveMeta locks again while this thread holds the lock, so a lock given to SetLock must allow
  // nested locking. The result is not tested: the entry itself is already stored.
  SaveMeta();
  lock.Unlock();

  // Only now is the add durable: the source may go.
  if (removeSource && (result == kFileStoreAlreadyStored || !move)) RemoveFile(source, false);
  SetOut(reference, ref);
  SetOut(outName, item->name);
  if (outSize != nullptr) *outSize = item->size;
  // Handed over last, since the lines above still read the item.
  if (outItem != nullptr) *outItem = std::move(item);
  return result;
}

int CFileStore::AddInstanceLocked(CFileStoreItem& item, const CFileInstance& instance) {
  // The values Init worked out from the source are kept aside, because LoadMetaFile works on the
  // same item. If the .meta disagrees with them, the add stops before anything is written.
  int64_t size = item.size;
  int32_t checksum = item.checksum;
  std::string extension = item.extension;
  int limit = -1;
  int result = item.LoadMetaFile(&limit);
  if (result != 0) return result;
  if (item.size != size || item.checksum != checksum || item.extension != extension) return kFileStoreBadMeta;
  // Keeps each index below kMaxInstances: with 65535 instances held, the new one gets 65535, the
  // last one possible.
  if (item.instances.size() >= size_t(kMaxInstances)) return kFileStoreWriteFailed;
  std::string data = item.DataPath();
  if (!PathHasPrefix(item.metaPath.c_str(), root_.c_str(), int(root_.size()))) return kFileStoreWriteFailed;
  if (!platform::LstatExists(data.c_str())) {
    // Removed outside the store: store the bytes again before recording them.
    result = StoreData(item, false);
  } else if (!PathHasPrefix(data.c_str(), root_.c_str(), int(root_.size()))) {
    result = kFileStoreWriteFailed;
  } else {
    // Different contents can share a size and a checksum, so the bytes themselves decide. On a
    // difference the add ends with -8 and no instance is recorded.
    result = CompareWithStored(item.sourcePath, data, (item.flags & kFileFlagPacked) != 0);
  }
  if (result != 0) return result;
  // The new instance brings back an entry that DeleteFile had marked as deleted but left on disk.
  item.flags &= ~kFileFlagDeleted;
  return item.WriteMeta(&instance);
}

// Puts the source's bytes under the entry's data path: zipped when the packed flag is set, else
// moved or copied. The flag is tested before move, so it wins if both are given.
int CFileStore::StoreData(CFileStoreItem& item, bool move) {
  std::string data = item.DataPath();
  if ((item.flags & kFileFlagPacked) != 0) {
    // The temporary file lies in the entry's own folder, so the rename stays on one file system
    // and the data name appears with the finished zip.
    std::string temp = MakeTempFileNameString(item.folder.c_str());
    if (temp.empty()) return kFileStoreWriteFailed;
    CZipArchive zip;
    if (zip.Open(temp.c_str(), CZipArchive::kCreate) != 0) return kFileStoreWriteFailed;
    // The member name is a courtesy to whoever unpacks the zip; CompareWithStored reads the first
    // member whatever it is called.
    std::string member = paths_detail::SafeFileName(item.name, true, true);
    if (member.empty()) member = "file";
    if (zip.AddFile(member.c_str(), item.sourcePath.c_str(), nullptr, false) != 0) {
      zip.Close();
      RemoveFile(temp.c_str(), false);
      return kFileStoreNoSource;
    }
    // The order matters: the zip is completed, then synced, then renamed. Renaming earlier could
    // leave the data name on an unfinished zip after a crash.
    bool ok = zip.Close() && platform::SyncPath(temp.c_str()) &&
              platform::Env::Current()->Rename(temp.c_str(), data.c_str(), true) == 0;
    if (!ok) {
      RemoveFile(temp.c_str(), false);
      return kFileStoreWriteFailed;
    }
    return 0;
  }
  if (move) {
    if (!platform::MoveFile(item.sourcePath.c_str(), data.c_str(), true)) return kFileStoreWriteFailed;
    if (!platform::SyncPath(data.c_str())) {
      // Gives the source back, so that a failed add leaves the caller's file where it was.
      platform::MoveFile(data.c_str(), item.sourcePath.c_str(), false);
      return kFileStoreWriteFailed;
    }
    return 0;
  }
  return platform::CopyFile(item.sourcePath.c_str(), data.c_str(), true) ? 0 : kFileStoreWriteFailed;
}

// Writes the data first and the .meta last, because Add takes the .meta as proof of the entry. A
// crash in between leaves data that the next add of the same content stores anew.
int CFileStore::StoreNewLocked(CFileStoreItem& item, const CFileInstance& instance, bool pack, bool move) {
  if (!IsFolder(item.folder.c_str())) {
    if (!CreateFolderPath(item.folder.c_str(), 0700)) return kFileStoreWriteFailed;
    // The new folders' names must survive a crash with the entry.
    std::string sizeFolder = item.folder.substr(0, item.folder.find('/', root_.size()) + 1);
    platform::SyncPath(sizeFolder.c_str());
    platform::SyncPath(root_.c_str());
  }
  if (!PathHasPrefix(item.folder.c_str(), root_.c_str(), int(root_.size()))) return kFileStoreWriteFailed;
  // The flag is left off for a move, since StoreData would otherwise zip the source and leave it
  // in place.
  if (pack && !move && (item.flags & kFileFlagNeverPack) == 0) item.flags |= kFileFlagPacked;
  int result = StoreData(item, move);
  if (result != 0) return result;
  result = item.WriteMeta(&instance);
  if (result != 0) {
    std::string data = item.DataPath();
    // Undoes StoreData: a moved source goes back to its old path, as it is the caller's one copy,
    // while a copy or zip is simply removed.
    if (move) {
      platform::MoveFile(data.c_str(), item.sourcePath.c_str(), false);
    } else {
      RemoveFile(data.c_str(), false);
    }
  }
  return result;
}

// The lock ends with this call, so the item is a picture of that moment; a delete on another
// thread can remove the file behind its data path. DeleteFile therefore calls OpenById under its
// own lock.
int CFileStore::Lookup(const char* reference, CFileStoreItem& item, int* instanceIndex) {
  if (root_.empty() || key_.empty()) return kFileStoreBadReference;
  CSingleLock lock(GetLock(), true);
  return item.OpenById(root_, key_, reference, instanceIndex);
}

int CFileStore::GetFileInfo(const char* reference, CStrBuf* name, CStrBuf* ctype, int64_t* size,
                            int64_t* modTime, CStrBuf* extension, CStrBuf* data, CStrBuf* dataPath) {
  CFileStoreItem item;
  int index = 0;
  int result = Lookup(reference, item, &index);
  if (result != 0) return result;
  const CFileInstance* instance = item.Instance(index);
  bool packed = (item.flags & kFileFlagPacked) != 0;
  // An index without an instance is no error: the instance's fields come out empty or 0, and those
  // of the entry are still filled.
  SetOut(name, instance != nullptr ? instance->name : std::string());
  SetOut(ctype, packed                ? std::string(kPackedType)
                : instance != nullptr ? instance->contentType
                                      : std::string());
  if (size != nullptr) *size = item.size;
  if (modTime != nullptr) *modTime = instance != nullptr ? instance->modTime : 0;
  SetOut(extension, item.extension);
  SetOut(data, instance != nullptr ? instance->data : std::string());
  SetOut(dataPath, item.DataPath());
  return 0;
}

int CFileStore::GetFileType(const char* reference, CStrBuf* name, CStrBuf* ctype, CStrBuf* dataPath) {
  return GetFileInfo(reference, name, ctype, nullptr, nullptr, nullptr, nullptr, dataPath);
}

int CFileStore::GetFilePath(const char* reference, CStrBuf* dataPath) {
  return GetFileInfo(reference, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, dataPath);
}

int CFileStore::DeleteFile(const char* reference, const char* moveTo, bool remove) {
  if (root_.empty() || key_.empty()) return kFileStoreBadReference;
  // Held from reading the .meta to writing it back, so that no instance added in between is lost.
  CSingleLock lock(GetLock(), true);
  CFileStoreItem item;
  int index = -1;
  int result = item.OpenById(root_, key_, reference, &index);
  if (result != 0) return result;
  std::string data = item.DataPath();
  if (moveTo != nullptr && *moveTo != '\0') {
    // The target keeps the stored name and whatever the data path has beyond storedPath:
    // "c8_1f_txt" with data file "c8_1f_txt.zip" is moved to "c8_1f_txt.zip" in the moveTo folder.
    std::string target = FolderForm(moveTo) + item.storedName + data.substr(item.storedPath.size());
    if (!MoveFileReplacing(data.c_str(), target.c_str())) return kFileStoreWriteFailed;
  }
  result = item.DeleteInstance(index, remove);
  if (result != 0) return result;
  // Other live instances still need the data, so just the list is written back.
  if (item.CountLive() > 0) return item.WriteMeta(nullptr);
  if (remove) {
    // The || stops at the first failure, so data that cannot be removed keeps its .meta.
    if (!RemoveFile(data.c_str(), false) || !RemoveFile(item.metaPath.c_str(), false))
      return kFileStoreWriteFailed;
    platform::SyncPath(item.folder.c_str());
    return 0;
  }
  // Without remove the files stay and carry the mark; a later add of the same content clears it
  // and uses the data again.
  item.flags |= kFileFlagDeleted;
  return item.WriteMeta(nullptr);
}

int CFileStore::RemoveEntries(int64_t age) {
  platform::Env* env = platform::Env::Current();
  // Entries written at or after this time stay. With now at 1000000 and an age of 3600 the limit
  // is 996400. A negative age does not use it.
  int64_t cutoff = platform::WallClockNow() - age;
  bool ok = true;
  for (const auto& first : ListEntries(root_)) {
    if (!first.folder || !IsHexName(first.name)) continue;
    std::string sizeFolder = root_ + first.name + "/";
    // Whole size folders go at once, which also takes data files that have no .meta.
    if (age < 0) {
      // The call stands left of && so that it still runs after an earlier failure; ok just
      // remembers that one happened. The removals below do the same.
      ok = DeleteFolderTree(sizeFolder.c_str()) && ok;
      continue;
    }
    for (const auto& second : ListEntries(sizeFolder)) {
      if (!second.folder) continue;
      std::string folder = sizeFolder + second.name + "/";
      for (const auto& file : ListEntries(folder)) {
        if (file.folder || !EndsWithMeta(file.name)) continue;
        std::string meta = folder + file.name;
        FileStat st;
        if (vireloft::GetFileInfo(meta.c_str(), &st) != 0 || st.writeTime >= cutoff) continue;
        std::string stored = meta.substr(0, meta.size() - 5);
        std::string storedName = file.name.substr(0, file.name.size() - 5);
        // The extension follows the second underscore: in "c8_1f_txt" they stand at 2 and 5, which
        // leaves "txt". "c8_1f" has no second one and gives an empty extension.
        size_t cut = storedName.find('_');
        cut = cut == std::string::npos ? cut : storedName.find('_', cut + 1);
        std::string ext = cut == std::string::npos ? std::string() : storedName.substr(cut + 1);
        // Data first: a .meta without its data is stored again on the next add.
        for (const std::string& data : {stored + ".zip", stored + "." + ext}) {
          // The .meta is not read here, so it is unknown whether the entry was packed. Both names
          // are tried, and a missing one is no failure.
          if (platform::LstatExists(data.c_str())) ok = RemoveFile(data.c_str(), false) && ok;
        }
        ok = RemoveFile(meta.c_str(), false) && ok;
      }
      // A folder that still holds entries is not empty and stays, so the result is not counted as
      // a failure.
      env->RemoveFolder(folder.c_str());
    }
    env->RemoveFolder(sizeFolder.c_str());
  }
  return ok ? 0 : kFileStoreWriteFailed;
}

int CFileStore::PurgeFiles(int64_t age, bool refuse) {
  if (refuse) return kFileStoreRefused;
  if (root_.empty()) return kFileStoreWriteFailed;
  CSingleLock lock(GetLock(), true);
  // Any negative age becomes -1, and 0 removes what was written before the current second.
  return RemoveEntries(age < 0 ? -1 : age);
}

int CFileStore::Reset(const char* text) {
  if (text != nullptr && *text != '\0') return kFileStoreRefused;
  CSingleLock lock(GetLock(), true);
  // The counters restart even if a removal fails later. They reach the totals file with the next
  // SaveMeta, from an add or the destructor.
  files = live = sizeKb = lastAddTime = 0;
  startTime = platform::WallClockNow();
  if (root_.empty()) return kFileStoreWriteFailed;
  return RemoveEntries(-1);
}

int CFileStore::WalkFolder(const std::string& folder, CFileStoreCallback& callback, int* walked) {
  int result = 0;
  for (const auto& e : ListEntries(folder)) {
    std::string path = folder + e.name;
    if (e.folder) {
      result = WalkFolder(path + "/", callback, walked);
      continue;
    }
    if (!EndsWithMeta(e.name)) continue;
    // The item lives for one round of the loop, so a callback must not keep a pointer to it.
    // OnItem is called whatever LoadFromMeta returned, and without the lock being held.
    CFileStoreItem item;
    int limit = 0;
    item.LoadFromMeta(root_, path, &limit);
    callback.OnItem(item);
    if (walked != nullptr) ++*walked;
  }
  return result;
}

int CFileStore::Walk(CFileStoreCallback& callback) {
  if (root_.empty()) return kFileStoreNoSource;
  return WalkFolder(root_, callback, nullptr);
}

int CFileStore::SearchFolder(const std::string& folder, CFileQuery& query) {
  int result = 0;
  // Worked out in 64 bits, so that offset plus maximum cannot overflow. With offset 20 and maximum
  // 10, matches 0 to 19 are just counted, 20 to 29 become results, and at 30 the search ends. The
  // counter sits in the query, so all folders share it.
  int64_t stop = int64_t(query.offset) + query.maximum;
  std::string pathPattern = query.pathPattern;
  for (char& c : pathPattern) {
    if (c == '\\') c = '/';
  }
  for (const auto& e : ListEntries(folder)) {
    if (result != 0 || query.counter >= stop) break;
    std::string path = folder + e.name;
    if (e.folder) {
      result = SearchFolder(path + "/", query);
      continue;
    }
    if (!EndsWithMeta(e.name)) continue;
    // The pattern is matched against the full path, root and ".meta" included, before the .meta is
    // read, so entries it rules out cost no read.
    if (!pathPattern.empty() && !WildcardMatchAll(pathPattern.c_str(), path.c_str(), 0)) continue;
    auto item = std::make_unique<CFileQueryResult>();
    int limit = -1;
    {
      // Held for a single load, so adds and deletes can run between two entries of a long search.
      // An entry that cannot be loaded is passed over.
      CSingleLock lock(GetLock(), true);
      if (item->LoadFromMeta(root_, path, &limit) != 0) continue;
    }
    // 0 means no limit, and the limits themselves are included: a minSize of 100 keeps an entry of
    // 100 bytes. The times below work the same way.
    if (query.minSize != 0 && item->size < query.minSize) continue;
    if (query.maxSize != 0 && item->size > query.maxSize) continue;
    // The flags are tested on the entry here and on each instance below, and both have to pass.
    if (!SharesBit(item->flags, query.requiredFlags) || !SharesNoBit(item->flags, query.excludedFlags))
      continue;
    for (size_t i = 0; i < item->instances.size(); ++i) {
      const CFileInstance& instance = *item->instances[i];
      if (!SharesBit(instance.flags, query.requiredFlags) ||
          !SharesNoBit(instance.flags, query.excludedFlags))
        continue;
      if (query.earliest != 0 && instance.modTime < query.earliest) continue;
      if (query.latest != 0 && instance.modTime > query.latest) continue;
      if (!query.namePattern.empty() &&
          !WildcardMatchAllMbs(query.namePattern.c_str(), instance.name.c_str(), 0))
        continue;
      if (!query.dataPattern.empty() &&
          !WildcardMatchAll(query.dataPattern.c_str(), instance.data.c_str(), 0))
        continue;
      item->selected.push_back(int(i));
    }
    // An entry counts once however many of its instances match; selected says which ones did.
    if (item->selected.empty()) continue;
    if (query.counter >= query.offset) query.results.push_back(std::move(item));
    query.counter++;
  }
  return result;
}

// Flags alone are not a criterion, so a query with nothing else is refused. counter and results
// are not cleared here, so a query used a second time goes on from its old count.
int CFileStore::Search(CFileQuery* query) {
  if (query == nullptr || root_.empty()) return kFileStoreNoSource;
  bool criteria = !query->namePattern.empty() || !query->pathPattern.empty() || query->minSize != 0 ||
                  query->maxSize != 0 || query->earliest != 0 || query->latest != 0 ||
                  !query->dataPattern.empty();
  if (!criteria) return kFileStoreNoSource;
  for (const std::string* p : {&query->namePattern, &query->pathPattern, &query->dataPattern}) {
    if (p->size() > kMaxQueryPatternBytes) return kFileStoreNoSource;
  }
  // Files in the root itself (the totals) are not entries.
  int result = 0;
  for (const auto& e : ListEntries(root_)) {
    if (result != 0 || query->counter >= int64_t(query->offset) + query->maximum) break;
    if (e.folder) result = SearchFolder(root_ + e.name + "/", *query);
  }
  return 0;
}

void CFileStore::GetStatistics(CStrBuf& out) {
  CXmlString text;
  int64_t days = 0;
  float average = 0;
  float addsPerDay = 0;
  {
    // Covers the counters only; a function given to SetFreeSpaceSource runs without the lock.
    CSingleLock lock(GetLock(), true);
    AppendStat(text, "files", files);
    AppendStat(text, "size", sizeKb);
    AppendStat(text, "livefiles", live);
    AppendStat(text, "diskdata", sizeKb);
    days = (lastAddTime - startTime) / kSecondsPerDay;
    // Keeps the division below away from 0 on the first day or when nothing has been added yet.
    if (days < 1) days = 1;
    average = files != 0 ? float(sizeKb) / float(files) : float(sizeKb);
    addsPerDay = float(files) / float(days);
  }
  int64_t freeKb = 0;
  bool known = freeSpace_ ? freeSpace_(&freeKb) : GetDiskSpace(root_.c_str(), nullptr, nullptr, &freeKb);
  if (!known || freeKb < 0) freeKb = 0;
  float kbPerDay = addsPerDay * average;
  // 300 files of 60000 KB in 100 days give an average of 200 KB and 600 KB a day; 1200000 KB free
  // then last for 6000 files or 2000 days. An average of 0 would divide by zero, so the free KB
  // stand in.
  int64_t filesLeft = average != 0 ? TruncateToInt64(double(float(freeKb) / average)) : freeKb;
  int64_t daysLeft = kbPerDay != 0 ? TruncateToInt64(double(float(freeKb) / kbPerDay)) : freeKb;
  AppendStat(text, "diskspace", freeKb);
  AppendStat(text, "diskfilesleft", filesLeft);
  AppendStat(text, "diskdaysleft", daysLeft);
  AppendStat(text, "days", days);
  // Multiplied before dividing to keep part of a year: 2000 days give 24000 / 365 = 65 months,
  // while dividing first would give 60.
  AppendStat(text, "diskmonthsleft", daysLeft * 12 / 365);
  AppendStat(text, "diskyearsleft", daysLeft / 365);
  out.AppendRaw(text.length, text.data);
}

}  // namespace vireloft
