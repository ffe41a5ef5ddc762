#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CDiskIndex;

// Never a stored value: all 64 bits set (a stored value has at least the
// key bits clear).
constexpr uint64_t kDiskIndexFailed = ~uint64_t(0);

// Limits that keep a damaged index from steering reads and writes.
struct DiskIndexLimits {
  static constexpr uint32_t kMinOrder = 3;
  // A slot of at most 64 KiB.
  static constexpr uint32_t kMaxOrder = 5461;
  static constexpr uint32_t kNodesPerFile = 8192;
  static constexpr uint32_t kMaxNodeFiles = 4096;
  static constexpr uint32_t kMaxNodes = kNodesPerFile * kMaxNodeFiles;
  static constexpr int kMaxDepth = 32;
  static constexpr size_t kMainCacheLimit = 512;
  static constexpr size_t kMainCacheKeep = 384;
  static constexpr size_t kReaderCacheLimit = 128;
};

// One node in memory: count entries (key << shift | value) and count + 1
// children (node numbers, 0 none). Owned by its index (root or a cache).
class CIndexNode {
 public:
  CIndexNode(CDiskIndex* owner, uint32_t number, uint32_t order);
  virtual ~CIndexNode() = default;
  CIndexNode(const CIndexNode&) = delete;
  CIndexNode& operator=(const CIndexNode&) = delete;

  virtual bool IsBusy() const { return dirty || pins > 0; }

  int pins = 0;
  bool inCache = false;
  uint32_t number;
  int count = 0;
  std::vector<uint64_t> entries;
  std::vector<uint32_t> children;
  CIndexNode* parent = nullptr;
  CDiskIndex* owner;
  bool dirty = false;
};

// One node file "<folder>/<name>nodeidx%04x.bix" of one access path.
class CIndexNodeFile {
 public:
  CIndexNodeFile(CDiskIndex* owner, uint32_t order, std::string path);
  virtual ~CIndexNodeFile();
  CIndexNodeFile(const CIndexNodeFile&) = delete;
  CIndexNodeFile& operator=(const CIndexNodeFile&) = delete;

  bool Open(bool create, bool readOnly);
  void Close();

  uint32_t order;
  std::string path;
  int descriptor = -1;
  CDiskIndex* owner;
};

// A persistent B-tree from keyBits-bit keys to (64 - keyBits)-bit values,
// in a 12-byte header "<folder>/<name>idx.bih" and node files of fixed
// slots (12 * order - 4 bytes), little-endian. Value 0 means absent.
// Changes stay in memory until FlushAndTrim or the destructor; only the
// header's next node number is written at once when a split makes a node.
// A write sink, when set, receives every in-place node and header write of
// FlushAndTrim instead (the owner journals them); the nodes stay dirty and
// cached until the owner reports them durable with SinkWritten, so a flush
// that fails later loses nothing the next one needs. One thread at a time.
class CDiskIndex {
 public:
  // path, offset, bytes; false when the write could not be taken.
  using WriteSink = std::function<bool(const std::string&, uint64_t, std::string)>;

  CDiskIndex() = default;
  virtual ~CDiskIndex();
  CDiskIndex(const CDiskIndex&) = delete;
  CDiskIndex& operator=(const CDiskIndex&) = delete;

  // 0, or -7 when the header exists but is short or names an order
  // outside the limits (the file is left as it is).
  int Open(const char* folder, const char* name, int keyBits, uint32_t order);
  // 0 when stored; the existing non-zero value (nothing changed); or
  // kDiskIndexFailed when a node on the path is unreadable or the split
  // would pass the node limit (nothing changed).
  uint64_t Insert(uint32_t key, uint64_t value);
  // The previous value; 0 when absent (nothing inserted).
  uint64_t Update(uint32_t key, uint64_t value);
  uint64_t Find(uint32_t key);
  uint64_t FindForReader(uint32_t key);
  // Values of the keys low <= k < high (high == low: key low alone; high
  // below low: every key from low on), ascending; null with count 0 when
  // there is no root. The caller deletes the array with delete[].
  uint64_t* FindRange(uint32_t low, uint32_t high, size_t& count);
  uint64_t* FindRangeForReader(uint32_t low, uint32_t high, size_t& count);
  int DumpNodeXml(uint32_t node, CStrBuf& out);
  void SortCache();
  // 0, or -1 when a node or the header could not be written (the node
  // stays dirty).
  int FlushAndTrim();
  // The sink's writes of the last FlushAndTrim are durable: the nodes are
  // clean and the cache is trimmed.
  void SinkWritten();
  bool IsCacheFull() const { return main_.cache.size() > DiskIndexLimits::kMainCacheLimit; }
  uint64_t EstimateMemory() const { return 12ULL * order_ + 40ULL * main_.cache.size(); }

  void SetWriteSink(WriteSink sink) { sink_ = std::move(sink); }
  uint32_t Order() const { return order_; }
  uint32_t NextNode() const { return nextNode_; }
  const std::string& HeaderPath() const { return headerPath_; }
  std::string NodeFilePath(uint32_t fileNumber) const;
  uint64_t SlotSize() const { return 12ULL * order_ - 4; }

 private:
  struct AccessPath {
    std::vector<CIndexNode*> cache;
    std::vector<std::unique_ptr<CIndexNodeFile>> files;
    CIndexNodeFile* current = nullptr;
    size_t limit = 0;
    bool readOnly = false;
  };

  uint64_t Pack(uint32_t key, uint64_t value) const {
    return (uint64_t(key & keyMask_) << keyShift_) | (value & valueMask_);
  }
  uint32_t KeyOf(uint64_t entry) const { return uint32_t(entry >> keyShift_); }
  uint64_t ValueOf(uint64_t entry) const { return entry & valueMask_; }
  int SearchNode(const CIndexNode* node, uint32_t key) const;

  CIndexNodeFile* OpenNodeFile(AccessPath& path, uint32_t number, bool create);
  CIndexNode* LoadNode(CIndexNodeFile* file, CIndexNode* parent, uint32_t number);
  std::string SerializeNode(CIndexNode* node) const;
  bool WriteNode(CIndexNode* node);
  bool WriteHeaderNow();
  CIndexNode* GetNode(CIndexNode* parent, uint32_t number);
  CIndexNode* GetReaderNode(CIndexNode* parent, uint32_t number);
  CIndexNode* Child(bool reader, CIndexNode* parent, uint32_t number);
  void AddToCache(AccessPath& path, CIndexNode* node);
  CIndexNode* NewNode();
  uint64_t Put(uint32_t key, uint64_t value, bool update);
  uint64_t FindOn(bool reader, uint32_t key);
  uint64_t* FindRangeOn(bool reader, uint32_t low, uint32_t high, size_t& count);
  bool Walk(bool reader, CIndexNode* node, uint32_t low, uint32_t high, std::vector<uint64_t>& out,
            int depth);
  int Dump(CIndexNode* node, CStrBuf& out, int depth);
  void ClearReader();
  void Trim();

  uint32_t order_ = 683;
  int keyShift_ = 36;
  uint32_t keyMask_ = 0;
  uint64_t valueMask_ = 0;
  std::string folder_;
  std::string name_;
  std::string headerPath_;
  uint32_t nextNode_ = 0;
  uint32_t reserved_ = 0;
  bool open_ = false;
  bool sorted_ = true;
  bool rootUnreadable_ = false;
  std::unique_ptr<CIndexNode> root_;
  CIndexNode* readerRoot_ = nullptr;
  AccessPath main_;
  AccessPath reader_;
  WriteSink sink_;
};

// The leading decimal digits as a number (wrapping modulo 2^64); 0 for
// null or no digits.
uint64_t ParseUnsigned64(const char* text);

// Timing run over a fresh index in a new private folder under tempRoot
// (deleted afterwards, nothing else); one line per batch goes to logPath.
// False when the folder or the log cannot be made.
bool RunIndexSpeedTest(const char* tempRoot, const char* logPath, uint64_t perBatch = 250000,
                       uint64_t total = 25000000);

}  // namespace vireloft
