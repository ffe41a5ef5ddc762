/*
 * Keeps a B-tree of integer keys and values on disk, its nodes spread over numbered files beside a
 * small header that holds the next free node number and the order. Open must succeed first; Insert
 * and Update then change nodes in memory and mark them dirty, and FlushAndTrim writes them out or
 * stages them with a sink, after which SinkWritten must confirm the write. Two access paths exist:
 * the main one holds the root and a cache with unsaved changes, while the reader loads its own
 * copies from the files and so sees only what was written. Operations pin the nodes they stand on,
 * because loading another node can evict idle ones.
 */
#include "shared/mail/users/disk_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/paths.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

namespace {

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void PutLe32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void PutLe64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint32_t Le32(const unsigned char* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

uint64_t Le64(const unsigned char* in) { return uint64_t(Le32(in)) | uint64_t(Le32(in + 4)) << 32; }

bool NodeLess(const CIndexNode* a, const CIndexNode* b) { return a->number < b->number; }

// Keeps a node from eviction while an operation works below it.
class PinGuard {
 public:
  // Pins are counted, so guards on the same node may nest. The node must outlive its guard.
  explicit PinGuard(CIndexNode* node) : node_(node) { ++node_->pins; }
  ~PinGuard() { --node_->pins; }
  PinGuard(const PinGuard&) = delete;
  PinGuard& operator=(const PinGuard&) = delete;

 private:
  CIndexNode* node_;
};

}  // namespace

// A node of order n has room for n - 1 entries and n children; child i holds the keys between
// entries i - 1 and i. Child number 0 means there is none.
CIndexNode::CIndexNode(CDiskIndex* indexOwner, uint32_t nodeNumber, uint32_t order)
    : number(nodeNumber), entries(order - 1, 0), children(order, 0), owner(indexOwner) {}

CIndexNodeFile::CIndexNodeFile(CDiskIndex* indexOwner, uint32_t nodeOrder, std::string filePath)
    : order(nodeOrder), path(std::move(filePath)), owner(indexOwner) {}

CIndexNodeFile::~CIndexNodeFile() { Close(); }

// An existing file is tried first and creation only comes second; a read-only open never creates.
// Calling it on an open file changes nothing.
bool CIndexNodeFile::Open(bool create, bool readOnly) {
  if (descriptor >= 0) return true;
  descriptor = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (descriptor < 0 && create && !readOnly)
    descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return descriptor >= 0;
}

void CIndexNodeFile::Close() {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

// Unsaved nodes are flushed before the caches are deleted. Sorting first makes the writes go
// through the node files in order. The root is not in the cache and is freed by its own pointer.
CDiskIndex::~CDiskIndex() {
  if (open_) {
    SortCache();
    FlushAndTrim();
  }
  ClearReader();
  for (CIndexNode* node : main_.cache) delete node;
  main_.cache.clear();
}

std::string CDiskIndex::NodeFilePath(uint32_t fileNumber) const {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "nodeidx%04x.bix", fileNumber);
  return folder_ + "/" + name_ + suffix;
}

// Returns 0, or -7 for bad arguments, a second call or a header that cannot be used. The order
// stored in an existing header wins over the argument, since the layout of the nodes on disk
// depends on it.
int CDiskIndex::Open(const char* folder, const char* name, int keyBits, uint32_t order) {
  if (open_ || keyBits < 1 || keyBits > 32 || order < DiskIndexLimits::kMinOrder ||
      order > DiskIndexLimits::kMaxOrder)
    return -7;
  // The key sits in the top bits of an entry and the value in the rest: with 28 key bits the shift
  // is 36, the key mask 0x0FFFFFFF and the value mask covers the low 36 bits.
  keyShift_ = 64 - keyBits;
  keyMask_ = keyBits == 32 ? 0xFFFFFFFFu : (uint32_t(1) << keyBits) - 1;
  valueMask_ = ~(uint64_t(keyMask_) << keyShift_);
  nextNode_ = 0;
  order_ = order;
  folder_ = folder != nullptr ? folder : ".";
  name_ = name != nullptr ? name : "";
  headerPath_ = folder_ + "/" + name_ + "idx.bih";

  int fd = ::open(headerPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char raw[12];
    bool whole = platform::ReadFullyAt(fd, raw, sizeof raw, 0);
    ::close(fd);
    if (!whole) return -7;
    uint32_t next = Le32(raw);
    uint32_t stored = Le32(raw + 8);
    if (stored != 0 && (stored < DiskIndexLimits::kMinOrder || stored > DiskIndexLimits::kMaxOrder))
      return -7;
    // The next number may be one past the largest node, which is the state of a full index.
    if (next > DiskIndexLimits::kMaxNodes + 1) return -7;
    nextNode_ = next;
    reserved_ = Le32(raw + 4);
    if (stored != 0) order_ = stored;
  } else {
    std::string header;
    PutLe32(header, nextNode_);
    PutLe32(header, reserved_);
    PutLe32(header, order_);
    // O_EXCL makes this fail when a header exists but could not be opened for reading, so it is
    // not replaced by an empty one.
    fd = ::open(headerPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -7;
    bool written = platform::WriteFullyAt(fd, header.data(), header.size(), 0);
    ::close(fd);
    if (!written) return -7;
  }

  for (AccessPath* path : {&main_, &reader_}) {
    path->files.clear();
    path->files.reserve(DiskIndexLimits::kMaxNodeFiles);
    for (uint32_t i = 0; i < DiskIndexLimits::kMaxNodeFiles; ++i)
      path->files.push_back(std::make_unique<CIndexNodeFile>(this, order_, NodeFilePath(i)));
  }
  main_.limit = DiskIndexLimits::kMainCacheLimit;
  reader_.limit = DiskIndexLimits::kReaderCacheLimit;
  reader_.readOnly = true;
  open_ = true;
  // Loads the root now if there is one. A new index has none yet, which is no error; Insert makes
  // it.
  GetNode(nullptr, 1);
  return 0;
}

// Returns how many entries have a key not above the given one, which is also the child slot to
// follow. An exact match is therefore at the result minus 1. With keys 10, 20 and 30, key 5 gives
// 0 and both 20 and 25 give 2.
int CDiskIndex::SearchNode(const CIndexNode* node, uint32_t key) const {
  if (node->count <= 0) return 0;
  if (key < KeyOf(node->entries[0])) return 0;
  int low = 1;
  int high = node->count;
  while (low < high) {
    // Rounded up, because low = mid would never advance on two neighbours otherwise.
    int mid = (low + high + 1) / 2;
    if (key < KeyOf(node->entries[mid - 1]))
      high = mid - 1;
    else
      low = mid;
  }
  return low;
}

// Each path keeps at most one descriptor open, so asking for a node in another file closes the
// previous one. The result is good only until the next call on the same path.
CIndexNodeFile* CDiskIndex::OpenNodeFile(AccessPath& path, uint32_t number, bool create) {
  if (number == 0 || number > DiskIndexLimits::kMaxNodes || path.files.empty()) return nullptr;
  // A file holds 8192 nodes: node 8192 is the last slot of file 0 and node 8193 the first of file
  // 1.
  CIndexNodeFile* file = path.files[(number - 1) >> 13].get();
  if (path.current != nullptr && path.current != file) path.current->Close();
  path.current = file;
  if (!file->Open(create, path.readOnly)) return nullptr;
  return file;
}

// Reads a slot made of the count, all child numbers and then only the used entries. The caller
// owns the result, which is null for damage.
CIndexNode* CDiskIndex::LoadNode(CIndexNodeFile* file, CIndexNode* parent, uint32_t number) {
  if (file == nullptr || file->descriptor < 0) return nullptr;
  auto node = std::make_unique<CIndexNode>(this, number, order_);
  node->parent = parent;
  uint64_t offset = uint64_t((number - 1) & 0x1fff) * SlotSize();
  unsigned char raw[4];
  // A slot past the end of the file was never written: an empty root, but
  // damage below it (every node a parent names was written before it).
  if (!platform::ReadFullyAt(file->descriptor, raw, 4, int64_t(offset)))
    return number == 1 ? node.release() : nullptr;
  // A damaged count is cut to what a node can hold, so the entries stay within their vector.
  uint32_t count = std::min(Le32(raw), order_ - 1);
  // A node without entries may still have a child (small orders split into
  // one), so its children are read all the same.
  std::vector<unsigned char> body(4ULL * order_ + 8ULL * count);
  if (!platform::ReadFullyAt(file->descriptor, body.data(), body.size(), int64_t(offset + 4)))
    return count == 0 && number == 1 ? node.release() : nullptr;
  for (uint32_t i = 0; i < order_; ++i) node->children[i] = Le32(&body[4ULL * i]);
  for (uint32_t i = 0; i < count; ++i) {
    node->entries[i] = Le64(&body[4ULL * order_ + 8ULL * i]);
    // keys out of order: a search could pass over what an insert placed
    if (i > 0 && KeyOf(node->entries[i - 1]) >= KeyOf(node->entries[i])) return nullptr;
  }
  node->count = int(count);
  return node.release();
}

// Only the used entries are written, so the tail of a slot may keep old bytes, which LoadNode
// never reads. A full node of order 683 takes 4 + 2732 + 5456 = 8192 bytes.
std::string CDiskIndex::SerializeNode(CIndexNode* node) const {
  std::fill(node->entries.begin() + node->count, node->entries.end(), 0);
  std::string bytes;
  bytes.reserve(4 + 4ULL * order_ + 8ULL * node->count);
  PutLe32(bytes, uint32_t(node->count));
  for (uint32_t child : node->children) PutLe32(bytes, child);
  for (int i = 0; i < node->count; ++i) PutLe64(bytes, node->entries[size_t(i)]);
  return bytes;
}

// A clean node counts as written. After a failure the node stays dirty, so the next flush tries it
// again.
bool CDiskIndex::WriteNode(CIndexNode* node) {
  if (!node->dirty) return true;
  std::string bytes = SerializeNode(node);
  uint64_t offset = uint64_t((node->number - 1) & 0x1fff) * SlotSize();
  bool ok;
  if (sink_) {
    // Staged, not written: the node stays dirty until SinkWritten.
    return sink_(NodeFilePath((node->number - 1) >> 13), offset, std::move(bytes));
  } else {
    CIndexNodeFile* file = OpenNodeFile(main_, node->number, true);
    ok = file != nullptr &&
         platform::WriteFullyAt(file->descriptor, bytes.data(), bytes.size(), int64_t(offset));
  }
  if (ok) node->dirty = false;
  return ok;
}

// Replaces only the first four bytes, the next node number; the order behind them stays as Open
// found or wrote it. The file must exist already.
bool CDiskIndex::WriteHeaderNow() {
  std::string bytes;
  PutLe32(bytes, nextNode_);
  int fd = ::open(headerPath_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = platform::WriteFullyAt(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  return ok;
}

// The cache takes ownership of the node. Near the limit every idle node goes, not just one, and
// since busy ones stay the cache can grow past its limit.
void CDiskIndex::AddToCache(AccessPath& path, CIndexNode* node) {
  if (path.cache.size() + 1 >= path.limit) {
    for (size_t i = path.cache.size(); i-- > 0;) {
      CIndexNode* old = path.cache[i];
      if (old->IsBusy()) continue;
      // The reader's root lives in this cache too, so its shortcut must be dropped with it and is
      // loaded again on the next use.
      if (old == readerRoot_) readerRoot_ = nullptr;
      path.cache.erase(path.cache.begin() + std::ptrdiff_t(i));
      delete old;
    }
  }
  path.cache.push_back(node);
  node->inCache = true;
  if (&path == &main_) sorted_ = false;
}

// The root is held apart from the cache and so is never evicted. Cached nodes get their parent set
// again on each lookup, since splits move children to other nodes without touching their parent
// pointers.
CIndexNode* CDiskIndex::GetNode(CIndexNode* parent, uint32_t number) {
  if (number == 1) {
    if (!root_) {
      CIndexNodeFile* file = OpenNodeFile(main_, 1, false);
      root_.reset(LoadNode(file, nullptr, 1));
      // A file that opens but gives no root means damage, unlike a file that is not there; Insert
      // refuses to work in that state.
      rootUnreadable_ = !root_ && file != nullptr;
    }
    return root_.get();
  }
  for (CIndexNode* node : main_.cache) {
    if (node->number == number) {
      node->parent = parent;
      return node;
    }
  }
  CIndexNode* node = LoadNode(OpenNodeFile(main_, number, false), parent, number);
  if (node != nullptr) AddToCache(main_, node);
  return node;
}

// Here even the root is an ordinary cached node, loaded from the file and open to eviction.
CIndexNode* CDiskIndex::GetReaderNode(CIndexNode* parent, uint32_t number) {
  for (CIndexNode* node : reader_.cache) {
    if (node->number == number) {
      node->parent = parent;
      return node;
    }
  }
  CIndexNode* node = LoadNode(OpenNodeFile(reader_, number, false), parent, number);
  if (node != nullptr) AddToCache(reader_, node);
  return node;
}

CIndexNode* CDiskIndex::Child(bool reader, CIndexNode* parent, uint32_t number) {
  // Only nodes handed out before can be children; anything else is damage.
  if (number < 2 || number >= nextNode_) return nullptr;
  return reader ? GetReaderNode(parent, number) : GetNode(parent, number);
}

// Failure to write the header is not reported here; FlushAndTrim writes it again and reports the
// result.
CIndexNode* CDiskIndex::NewNode() {
  // 0 is no node and 1 the root: a damaged header must not hand them out.
  if (nextNode_ < 2) nextNode_ = 2;
  auto* node = new CIndexNode(this, nextNode_, order_);
  ++nextNode_;
  WriteHeaderNow();
  // Marked dirty before it enters the cache, since the node exists nowhere on disk yet.
  node->dirty = true;
  AddToCache(main_, node);
  return node;
}

// Returns 0 both for a missing key and for a stored value of 0, so 0 is of no use as a value.
uint64_t CDiskIndex::FindOn(bool reader, uint32_t key) {
  if (!open_) return 0;
  CIndexNode* node;
  if (reader) {
    if (readerRoot_ == nullptr) readerRoot_ = GetReaderNode(nullptr, 1);
    node = readerRoot_;
  } else {
    node = root_.get();
  }
  key &= keyMask_;
  // The depth limit ends the search even if damaged child numbers form a loop.
  for (int depth = 0; node != nullptr && depth < DiskIndexLimits::kMaxDepth; ++depth) {
    int pos = SearchNode(node, key);
    if (pos > 0 && KeyOf(node->entries[size_t(pos - 1)]) == key)
      return ValueOf(node->entries[size_t(pos - 1)]);
    uint32_t child = node->children[size_t(pos)];
    if (child == 0) return 0;
    // Loading the child may evict idle nodes, and this one must survive that.
    PinGuard pin(node);
    node = Child(reader, node, child);
  }
  return 0;
}

uint64_t CDiskIndex::Find(uint32_t key) { return FindOn(false, key); }

uint64_t CDiskIndex::FindForReader(uint32_t key) { return FindOn(true, key); }

// Returns 0 when the value was stored, or the old value, left unchanged, when the key already has
// one. An entry whose value is 0 counts as free and is filled.
uint64_t CDiskIndex::Insert(uint32_t key, uint64_t value) {
  if (!open_) return kDiskIndexFailed;
  key &= keyMask_;
  // A root that exists but does not read is never replaced.
  if (rootUnreadable_) return kDiskIndexFailed;
  if (!root_ || (root_->count == 0 && root_->children[0] == 0)) {
    if (!root_) {
      // Makes sure the first node file can be opened or created before a root exists in memory.
      if (OpenNodeFile(main_, 1, true) == nullptr) return kDiskIndexFailed;
      root_ = std::make_unique<CIndexNode>(this, 1, order_);
    }
    root_->entries[0] = Pack(key, value);
    root_->count = 1;
    root_->dirty = true;
    // Number 1 is taken by the root, so the first number to hand out is 2.
    if (nextNode_ < 2) {
      nextNode_ = 2;
      WriteHeaderNow();
    }
    return 0;
  }
  return Put(key, value, false);
}

// Changes existing keys only and returns the old value. A result of 0 can mean a missing key,
// damage or an old value of 0.
uint64_t CDiskIndex::Update(uint32_t key, uint64_t value) {
  if (!open_ || !root_) return 0;
  uint64_t result = Put(key & keyMask_, value, true);
  return result == kDiskIndexFailed ? 0 : result;
}

// Walks down to the key or to the leaf where it belongs, keeping the whole path pinned, then
// inserts at the leaf and carries splits upwards along that path.
uint64_t CDiskIndex::Put(uint32_t key, uint64_t value, bool update) {
  std::vector<CIndexNode*> path;
  std::vector<std::unique_ptr<PinGuard>> pins;
  CIndexNode* node = root_.get();
  // Keys of a node lie strictly between the parent entries around it; a
  // node that breaks this is damage, and a split through it would put the
  // new key where no search finds it.
  uint64_t low = 0;
  // Both bounds are kept as key + 1, so that 0 can mean no lower bound. The starting value lies
  // above any key: with 28 bits the largest key gives 0x10000000 and the bound is 0x10000001. 64
  // bits keep this from wrapping with 32-bit keys.
  uint64_t high = uint64_t(keyMask_) + 2;
  while (true) {
    if (node == nullptr || path.size() >= size_t(DiskIndexLimits::kMaxDepth)) return kDiskIndexFailed;
    if (node->count > 0 && (uint64_t(KeyOf(node->entries[0])) + 1 <= low ||
                            uint64_t(KeyOf(node->entries[size_t(node->count - 1)])) + 1 >= high))
      return kDiskIndexFailed;
    path.push_back(node);
    pins.push_back(std::make_unique<PinGuard>(node));
    int pos = SearchNode(node, key);
    if (pos > 0) low = uint64_t(KeyOf(node->entries[size_t(pos - 1)])) + 1;
    if (pos < node->count) high = uint64_t(KeyOf(node->entries[size_t(pos)])) + 1;
    if (pos > 0 && KeyOf(node->entries[size_t(pos - 1)]) == key) {
      uint64_t& entry = node->entries[size_t(pos - 1)];
      uint64_t old = ValueOf(entry);
      if (!update && old != 0) return old;
      entry = Pack(key, value);
      node->dirty = true;
      return update ? old : 0;
    }
    uint32_t child = node->children[size_t(pos)];
    if (child == 0) break;
    node = Child(false, node, child);
  }
  // An update never adds a key, so reaching a leaf without a match ends it here.
  if (update) return 0;

  // Every full node from the leaf up splits; the root needs two new nodes.
  uint64_t needed = 0;
  for (size_t i = path.size(); i-- > 0;) {
    if (uint32_t(path[i]->count) < order_ - 1) break;
    needed += i == 0 ? 2 : 1;
  }
  // Checked before anything changes, so running out of node numbers leaves the tree as it was. The
  // last number used would be nextNode_ + needed - 1.
  if (needed > 0 && uint64_t(nextNode_) + needed - 1 > DiskIndexLimits::kMaxNodes) return kDiskIndexFailed;

  uint64_t entry = Pack(key, value);
  uint32_t right = 0;
  const size_t m = order_;
  // Index of the entry that moves up in a split. For order 683 it is 340: 340 entries stay on the
  // left, one goes up and 342 go to the right.
  const size_t s = m / 2 - 1;
  for (size_t level = path.size(); level-- > 0;) {
    node = path[level];
    size_t pos = size_t(SearchNode(node, KeyOf(entry)));
    size_t count = size_t(node->count);
    // With room left, the entry goes in at its place and the new right node directly after it. On
    // a leaf right is still 0, as there are no children.
    if (count < m - 1) {
      for (size_t i = count; i > pos; --i) {
        node->entries[i] = node->entries[i - 1];
        node->children[i + 1] = node->children[i];
      }
      node->entries[pos] = entry;
      node->children[pos + 1] = right;
      ++node->count;
      node->dirty = true;
      return 0;
    }
    // m entries and m + 1 children in key order.
    std::vector<uint64_t> all(node->entries.begin(), node->entries.begin() + std::ptrdiff_t(count));
    std::vector<uint32_t> kids(node->children.begin(), node->children.begin() + std::ptrdiff_t(count + 1));
    all.insert(all.begin() + std::ptrdiff_t(pos), entry);
    kids.insert(kids.begin() + std::ptrdiff_t(pos + 1), right);
    // Copies entries [from, to) and the children around them, one more than the entries. It reads
    // from the merged copies, so the target may be the very node being split.
    auto fill = [&](CIndexNode* target, size_t from, size_t to) {
      std::fill(target->entries.begin(), target->entries.end(), 0);
      std::fill(target->children.begin(), target->children.end(), 0);
      for (size_t i = from; i < to; ++i) target->entries[i - from] = all[i];
      for (size_t i = from; i <= to; ++i) target->children[i - from] = kids[i];
      target->count = int(to - from);
      target->dirty = true;
    };
    if (level > 0) {
      CIndexNode* sibling = NewNode();
      sibling->parent = path[level - 1];
      fill(sibling, s + 1, m);
      fill(node, 0, s);
      // The middle entry and the new right node become what the next level up has to insert.
      entry = all[s];
      right = sibling->number;
      continue;
    }
    // The root must keep number 1, so its content moves into two new nodes and it stays as their
    // parent with a single entry. This is the only way the tree gains depth.
    CIndexNode* first = NewNode();
    fill(first, 0, s);
    first->parent = node;
    CIndexNode* second = NewNode();
    fill(second, s + 1, m);
    second->parent = node;
    std::fill(node->entries.begin(), node->entries.end(), 0);
    std::fill(node->children.begin(), node->children.end(), 0);
    node->entries[0] = all[s];
    node->children[0] = first->number;
    node->children[1] = second->number;
    node->count = 1;
    node->dirty = true;
    return 0;
  }
  return 0;
}

// Collects values in key order for keys from low up to, but not including, high. With keys 10, 20
// and 30, the range 10 to 30 gives those of 10 and 20. Equal bounds give just that key, and a high
// below low removes the upper end. Children that cannot be loaded are passed over in silence.
bool CDiskIndex::Walk(bool reader, CIndexNode* node, uint32_t low, uint32_t high, std::vector<uint64_t>& out,
                      int depth) {
  if (node == nullptr || depth >= DiskIndexLimits::kMaxDepth) return true;
  PinGuard pin(node);
  int count = node->count;
  for (int b = SearchNode(node, low); b <= count; ++b) {
    // The slot from SearchNode may follow an entry below low, so the first one counts only on an
    // exact match.
    if (b > 0 && KeyOf(node->entries[size_t(b - 1)]) >= low)
      out.push_back(ValueOf(node->entries[size_t(b - 1)]));
    uint32_t child = node->children[size_t(b)];
    if (child != 0) Walk(reader, Child(reader, node, child), low, high, out, depth + 1);
    if (b + 1 > count) break;
    if (high >= low && KeyOf(node->entries[size_t(b)]) >= high) break;
  }
  return true;
}

// The caller owns the array and frees it with delete[]. Null means the index is closed or has no
// root; an empty range still gives an array, with count 0, whose element is not set.
uint64_t* CDiskIndex::FindRangeOn(bool reader, uint32_t low, uint32_t high, size_t& count) {
  count = 0;
  if (!open_) return nullptr;
  CIndexNode* root;
  if (reader) {
    if (readerRoot_ == nullptr) readerRoot_ = GetReaderNode(nullptr, 1);
    root = readerRoot_;
  } else {
    root = root_.get();
  }
  if (root == nullptr) return nullptr;
  std::vector<uint64_t> values;
  values.reserve(2);
  Walk(reader, root, low & keyMask_, high & keyMask_, values, 0);
  count = values.size();
  auto* result = new uint64_t[values.empty() ? 1 : values.size()];
  std::copy(values.begin(), values.end(), result);
  return result;
}

uint64_t* CDiskIndex::FindRange(uint32_t low, uint32_t high, size_t& count) {
  return FindRangeOn(false, low, high, count);
}

uint64_t* CDiskIndex::FindRangeForReader(uint32_t low, uint32_t high, size_t& count) {
  return FindRangeOn(true, low, high, count);
}

// Writes the node and everything below it as nested XML and returns the number of cells, one more
// per node than it has entries, since the first child has no key. Values are shown by their low 32
// bits only.
int CDiskIndex::Dump(CIndexNode* node, CStrBuf& out, int depth) {
  if (node == nullptr || depth >= DiskIndexLimits::kMaxDepth) return 0;
  PinGuard pin(node);
  char text[128];
  std::snprintf(text, sizeof text, "<node ref=\"%lu\">", static_cast<unsigned long>(node->number));
  out.Append(text);
  int cells = 0;
  for (int i = 0; i <= node->count; ++i) {
    uint32_t child = node->children[size_t(i)];
    if (i == 0) {
      std::snprintf(text, sizeof text, "<cnt noderef=\"%lu\">", static_cast<unsigned long>(child));
    } else {
      uint64_t entry = node->entries[size_t(i - 1)];
      std::snprintf(text, sizeof text, "<cnt key=\"%lu\" ref=\"%lu\" noderef=\"%lu\">",
                    static_cast<unsigned long>(KeyOf(entry)),
                    static_cast<unsigned long>(uint32_t(ValueOf(entry))), static_cast<unsigned long>(child));
    }
    out.Append(text);
    cells += 1;
    if (child != 0) cells += Dump(Child(true, node, child), out, depth + 1);
    out.Append("</cnt>");
  }
  out.Append("</node>");
  return cells;
}

int CDiskIndex::DumpNodeXml(uint32_t node, CStrBuf& out) {
  if (!open_) return 0;
  // The root needs its own way in, because Child refuses numbers below 2.
  CIndexNode* start = node == 1
                          ? (readerRoot_ != nullptr ? readerRoot_ : (readerRoot_ = GetReaderNode(nullptr, 1)))
                          : Child(true, nullptr, node);
  return Dump(start, out, 0);
}

// Order by number is also order by file and offset, so a flush that follows does not switch back
// and forth between node files. It also decides which nodes Trim keeps: the lowest numbers.
void CDiskIndex::SortCache() {
  if (sorted_) return;
  std::sort(main_.cache.begin(), main_.cache.end(), NodeLess);
  sorted_ = true;
}

void CDiskIndex::ClearReader() {
  for (CIndexNode* node : reader_.cache) delete node;
  reader_.cache.clear();
  readerRoot_ = nullptr;
  if (reader_.current != nullptr) reader_.current->Close();
  reader_.current = nullptr;
}

// Returns 0, or -1 when some part could not be written or staged. The reader is emptied first, so
// that its next lookup reads the files again instead of old copies.
int CDiskIndex::FlushAndTrim() {
  ClearReader();
  if (!open_ || !root_) return 0;
  bool ok = WriteNode(root_.get());
  // WriteNode stands before ok so that one failure does not keep the remaining nodes from being
  // written.
  for (CIndexNode* node : main_.cache) ok = WriteNode(node) && ok;
  if (sink_) {
    std::string header;
    PutLe32(header, nextNode_);
    ok = sink_(headerPath_, 0, std::move(header)) && ok;
    // No trimming here: the nodes stay dirty until SinkWritten reports that the staged bytes are
    // on disk.
    return ok ? 0 : -1;
  }
  Trim();
  ok = WriteHeaderNow() && ok;
  return ok ? 0 : -1;
}

// Marks every cached node clean, whether or not it was staged. Nothing may be inserted or updated
// between the flush and this call, or that change would not be written.
void CDiskIndex::SinkWritten() {
  if (!open_ || !root_) return;
  root_->dirty = false;
  for (CIndexNode* node : main_.cache) node->dirty = false;
  Trim();
}

void CDiskIndex::Trim() {
  if (main_.cache.size() <= DiskIndexLimits::kMainCacheKeep) return;
  // Runs from the back so that erasing does not shift the positions still to be visited.
  for (size_t i = main_.cache.size(); i-- > DiskIndexLimits::kMainCacheKeep;) {
    CIndexNode* node = main_.cache[i];
    // A node that could not be written stays until it is.
    if (node->IsBusy()) continue;
    main_.cache.erase(main_.cache.begin() + std::ptrdiff_t(i));
    delete node;
  }
}

// Stops at the first character that is not a digit, so "12a" gives 12, and null or a leading sign
// or space gives 0. Larger numbers wrap around at 64 bits.
uint64_t ParseUnsigned64(const char* text) {
  if (text == nullptr) return 0;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + uint64_t(*text - '0');
  return value;
}

// Works in a fresh folder below tempRoot and appends one line per batch to the log. Returns false
// when the folder or the log cannot be made. perBatch must not be 0, as the loop advances by it.
bool RunIndexSpeedTest(const char* tempRoot, const char* logPath, uint64_t perBatch, uint64_t total) {
  std::string pattern = std::string(tempRoot != nullptr ? tempRoot : "temp") + "/testindexXXXXXX";
  CreateFolderPath(tempRoot != nullptr ? tempRoot : "temp", 0700);
  // mkdtemp writes the final name into its argument, hence the writable copy with a closing NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return false;
  std::string folder(buffer.data());
  const char* name = "testname";
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
  for (int round = 0; round < 6; ++round) {
    CDiskIndex probe;
    probe.Open(folder.c_str(), name, 28, 683);
    for (uint32_t key : {12345u, 12346u, 12347u}) probe.Find(key);
  }
  std::FILE* log = std::fopen(logPath, "ab+");
  if (log == nullptr) {
    DeleteFolderTree(folder.c_str());
    return false;
  }
  {
    // The inner block ends the index, and with it the last flush, before the folder is deleted.
    CDiskIndex index;
    index.Open(folder.c_str(), name, 28, 683);
    for (uint64_t done = 0; done < total; done += perBatch) {
      auto start = now();
      uint64_t base = uint64_t(std::rand()) + done;
      // The offset keeps stored values away from 0, which Find could not tell from a missing key.
      for (uint64_t i = 0; i < perBatch; ++i) index.Insert(uint32_t(base + i), i + 320000);
      if (index.IsCacheFull()) index.FlushAndTrim();
      // Taken after the flush, so a batch that fills the cache also pays for its disk writes.
      double insertSeconds = seconds(start, now());
      for (uint32_t key : {12345u, 12346u, 12347u}) index.Find(key);
      start = now();
      index.Find(12347);
      for (int i = 0; i < 100; ++i) index.Find(uint32_t(std::rand()));
      double findSeconds = seconds(start, now());
      std::fprintf(
          log,
          "At %ld %ld inserts: %ld (%6.2f Inserts/second), %u k mem, 100 finds: %ld (%6.2f Finds/second)\n",
          long(done), long(perBatch), long(insertSeconds), double(perBatch) / insertSeconds,
          unsigned(index.EstimateMemory() / 1024), long(findSeconds), 100.0 / findSeconds);
      std::fflush(log);
    }
    for (uint32_t key : {12345u, 12346u, 12347u}) index.Find(key);
  }
  std::fclose(log);
  DeleteFolderTree(folder.c_str());
  return true;
}

}  // namespace vireloft
