#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/base/text/str_buf.h"
#include "shared/mail/blockstore/block_file.h"

namespace vireloft {

// Base of every record a fixed-block store keeps. Stored forms are
// little-endian fields written one after the other. A record held by a
// store's cache has Cached set and belongs to the cache; Pins counts users
// that keep it from eviction. One thread at a time (the owning store's).
class CStoreEntry {
 public:
  CStoreEntry() = default;
  virtual ~CStoreEntry() = default;
  CStoreEntry(const CStoreEntry&) = delete;
  CStoreEntry& operator=(const CStoreEntry&) = delete;

  // True only when every field was read whole and within the limits.
  virtual bool Read(CBlockFile& file) = 0;
  // Adds the bytes of each part written whole to counter.
  virtual bool Write(CBlockFile& file, uint32_t& counter) = 0;
  virtual void Trace() {}
  virtual const char* GetText() { return ""; }
  virtual void Reset();
  // Bytes Write would write.
  virtual uint64_t StoredSize() const = 0;
  // Whether the content read is sound beyond its framing (a scan takes
  // only records that pass).
  virtual bool Check() { return true; }
  // What the entry costs a cache in memory.
  virtual uint64_t MemoryCost() const { return sizeof(*this); }

  uint64_t Block = 0;
  uint32_t BlockCount = 0;
  uint32_t Hits = 0;
  int Cached = 0;
  int32_t Pins = 0;
  int Dirty = 1;
};

class CKeyedEntry : public CStoreEntry {
 public:
  bool Read(CBlockFile& file) override;
  bool Write(CBlockFile& file, uint32_t& counter) override;
  void Reset() override;
  uint64_t StoredSize() const override { return 8; }

  uint64_t Key = 0;
};

// Two numbers and a text; no store of this system creates it.
class CValueTextEntry : public CStoreEntry {
 public:
  bool Read(CBlockFile& file) override;
  bool Write(CBlockFile& file, uint32_t& counter) override;
  const char* GetText() override { return text_.c_str(); }
  void Reset() override;
  uint64_t StoredSize() const override { return 12 + uint64_t(text_.length); }

  void Set(uint32_t a, uint32_t b, const char* text);
  uint32_t ValueA() const { return a_; }
  uint32_t ValueB() const { return b_; }
  uint32_t Length() const { return uint32_t(text_.length); }

 private:
  uint32_t a_ = 0;
  uint32_t b_ = 0;
  CStrBuf text_;
};

// A keyed record with a link to another block and a sequence number; it
// may own a related entry, deleted with it unless a cache holds that one.
class CLinkedEntry : public CKeyedEntry {
 public:
  ~CLinkedEntry() override;
  bool Read(CBlockFile& file) override;
  bool Write(CBlockFile& file, uint32_t& counter) override;
  void Reset() override;
  uint64_t StoredSize() const override { return 20; }

  // Takes related over (the previous one is released).
  void SetRelated(CStoreEntry* related);
  CStoreEntry* Related() const { return related_; }
  void ReleaseRelated();

  uint64_t Link = 0;
  uint32_t Sequence = 1;

 private:
  CStoreEntry* related_ = nullptr;
};

class CBlobEntry : public CLinkedEntry {
 public:
  ~CBlobEntry() override;
  bool Read(CBlockFile& file) override;
  // False when no buffer is held (after the length went out).
  bool Write(CBlockFile& file, uint32_t& counter) override;
  void Reset() override;
  uint64_t StoredSize() const override { return 24 + uint64_t(length_); }

  // Copies count bytes; count above the limit is refused.
  bool SetData(const void* bytes, uint32_t count);
  const char* Data() const { return data_; }
  uint32_t Length() const { return length_; }

 private:
  uint32_t length_ = 0;
  char* data_ = nullptr;  // malloc'ed, length_ + 32 bytes after a read
};

// A linked record with a text; the long form stores a 16-bit length, the
// short form (ReadShort, WriteShort) one byte and at most 255 bytes.
class CStringEntry : public CLinkedEntry {
 public:
  static constexpr uint32_t kMaxShortLength = 255;

  ~CStringEntry() override;
  bool Read(CBlockFile& file) override;
  bool Write(CBlockFile& file, uint32_t& counter) override;
  bool ReadShort(CBlockFile& file);
  bool WriteShort(CBlockFile& file, uint32_t& counter);
  const char* GetText() override { return text_ != nullptr ? text_ : ""; }
  void Reset() override;
  uint64_t StoredSize() const override { return 22 + uint64_t(length_); }
  uint64_t ShortStoredSize() const { return 21 + (length_ < kMaxShortLength ? length_ : kMaxShortLength); }

  // Copies the text (at most 65535 bytes are kept).
  void SetText(const char* text);
  uint16_t Length() const { return length_; }

 private:
  bool ReadText(CBlockFile& file, uint32_t length);

  uint16_t length_ = 0;
  uint16_t capacity_ = 0;
  char* text_ = nullptr;  // malloc'ed, capacity_ bytes
};

// Orderings of record pointers: by Block (all 64 bits), ascending; by
// Hits, most first.
bool EntryBlockLess(const CStoreEntry* a, const CStoreEntry* b);
bool EntryHitsMore(const CStoreEntry* a, const CStoreEntry* b);
// In-place heap sort, most hits first.
void SortEntriesByHits(CStoreEntry** entries, size_t count);

// Little-endian field helpers shared by the stores.
inline void PutU32(unsigned char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline void PutU64(unsigned char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline uint32_t GetU32(const unsigned char* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}
inline uint64_t GetU64(const unsigned char* in) {
  return uint64_t(GetU32(in)) | uint64_t(GetU32(in + 4)) << 32;
}

bool WriteU32(CBlockFile& file, uint32_t value, uint32_t& counter);
bool WriteU64(CBlockFile& file, uint64_t value, uint32_t& counter);
bool ReadU32(CBlockFile& file, uint32_t& value);
bool ReadU64(CBlockFile& file, uint64_t& value);

}  // namespace vireloft
