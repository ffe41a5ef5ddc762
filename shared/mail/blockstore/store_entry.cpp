/*
 * Turns the record types of the block stores into bytes and back, and manages the memory they own.
 * A derived record calls its base's Read or Write first, so the stored fields run from the base
 * class outwards and both directions must keep the same order. Steps are chained so that the first
 * failure ends the call, and lengths from the file are checked against the room left before memory
 * is taken for them. Write moves the counter past each part as soon as that part is out.
 */
#include "shared/mail/blockstore/store_entry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vireloft {

bool WriteU32(CBlockFile& file, uint32_t value, uint32_t& counter) {
  unsigned char raw[4];
  PutU32(raw, value);
  if (file.Write(raw, 4, 1) != 1) return false;
  // A failed write returns before this, so counter covers just the parts that went out whole.
  counter += 4;
  return true;
}

bool WriteU64(CBlockFile& file, uint64_t value, uint32_t& counter) {
  unsigned char raw[8];
  PutU64(raw, value);
  if (file.Write(raw, 8, 1) != 1) return false;
  counter += 8;
  return true;
}

bool ReadU32(CBlockFile& file, uint32_t& value) {
  unsigned char raw[4];
  if (file.Read(raw, 4, 1) != 1) return false;
  // Assigned after a whole read, so value keeps its old content on failure.
  value = GetU32(raw);
  return true;
}

bool ReadU64(CBlockFile& file, uint64_t& value) {
  unsigned char raw[8];
  if (file.Read(raw, 8, 1) != 1) return false;
  value = GetU64(raw);
  return true;
}

void CStoreEntry::Reset() {
  Block = 0;
  BlockCount = 0;
  Hits = 0;
  // With Cached and Pins at zero the entry counts as held by no cache, and Dirty at 1 makes
  // PutEntry write it.
  Cached = 0;
  Pins = 0;
  Dirty = 1;
}

bool CKeyedEntry::Read(CBlockFile& file) { return ReadU64(file, Key); }

bool CKeyedEntry::Write(CBlockFile& file, uint32_t& counter) { return WriteU64(file, Key, counter); }

void CKeyedEntry::Reset() {
  CStoreEntry::Reset();
  Key = 0;
}

bool CValueTextEntry::Read(CBlockFile& file) {
  uint32_t length;
  if (!ReadU32(file, length) || !ReadU32(file, a_) || !ReadU32(file, b_)) return false;
  // The length is checked before anything is allocated for it.
  if (length > BlockStoreLimits::kMaxTextLength || length > file.RoomLeft()) return false;
  CStrBuf text(int(length) + 1);
  if (text.data == nullptr) return false;
  if (length > 0 && file.Read(text.data, 1, length) != length) return false;
  text.data[length] = '\0';
  // text_ is replaced last: a failed read keeps the old text, though a_ and b_ may already be new.
  text_.Assign(int(length), text.data);
  return true;
}

bool CValueTextEntry::Write(CBlockFile& file, uint32_t& counter) {
  if (!WriteU32(file, uint32_t(text_.length), counter) || !WriteU32(file, a_, counter) ||
      !WriteU32(file, b_, counter))
    return false;
  if (text_.length > 0) {
    if (file.Write(text_.data, 1, size_t(text_.length)) != size_t(text_.length)) return false;
    counter += uint32_t(text_.length);
  }
  return true;
}

void CValueTextEntry::Reset() {
  CStoreEntry::Reset();
  a_ = 0;
  b_ = 0;
  text_.Empty();
}

void CValueTextEntry::Set(uint32_t a, uint32_t b, const char* text) {
  a_ = a;
  b_ = b;
  size_t length = text != nullptr ? std::strlen(text) : 0;
  // A text over the limit is cut here, so that Read will accept the stored length; null counts as
  // an empty text.
  text_.Assign(int(std::min<size_t>(length, BlockStoreLimits::kMaxTextLength)), text);
}

CLinkedEntry::~CLinkedEntry() { ReleaseRelated(); }

bool CLinkedEntry::Read(CBlockFile& file) {
  return CKeyedEntry::Read(file) && ReadU64(file, Link) && ReadU32(file, Sequence);
}

bool CLinkedEntry::Write(CBlockFile& file, uint32_t& counter) {
  return CKeyedEntry::Write(file, counter) && WriteU64(file, Link, counter) &&
         WriteU32(file, Sequence, counter);
}

void CLinkedEntry::Reset() {
  CKeyedEntry::Reset();
  Link = 0;
  Sequence = 1;
  ReleaseRelated();
}

void CLinkedEntry::SetRelated(CStoreEntry* related) {
  // Without this test, setting the same uncached entry again would delete it and then keep the
  // dead pointer.
  if (related == related_) return;
  ReleaseRelated();
  related_ = related;
}

void CLinkedEntry::ReleaseRelated() {
  // A cached entry belongs to its cache, so just the pointer is dropped. Cached is read through
  // the pointer, so the related entry must still be alive at this point.
  if (related_ != nullptr && related_->Cached == 0) delete related_;
  related_ = nullptr;
}

CBlobEntry::~CBlobEntry() { std::free(data_); }

bool CBlobEntry::Read(CBlockFile& file) {
  uint32_t length;
  if (!CLinkedEntry::Read(file) || !ReadU32(file, length)) return false;
  std::free(data_);
  // The old content goes before the new length is judged, and length_ is set after the bytes are
  // in. A failed read thus leaves an empty blob and no length without data.
  data_ = nullptr;
  length_ = 0;
  if (length == 0) return true;
  if (length > BlockStoreLimits::kMaxTextLength || length > file.RoomLeft()) return false;
  // The 32 zeroed bytes behind the data also end it as a C string.
  data_ = static_cast<char*>(std::calloc(size_t(length) + 32, 1));
  if (data_ == nullptr) return false;
  if (file.Read(data_, 1, length) != length) {
    std::free(data_);
    data_ = nullptr;
    return false;
  }
  length_ = length;
  return true;
}

bool CBlobEntry::Write(CBlockFile& file, uint32_t& counter) {
  if (!CLinkedEntry::Write(file, counter) || !WriteU32(file, length_, counter)) return false;
  if (data_ == nullptr) return false;
  if (length_ > 0) {
    if (file.Write(data_, 1, length_) != length_) return false;
    counter += length_;
  }
  return true;
}

void CBlobEntry::Reset() {
  CLinkedEntry::Reset();
  std::free(data_);
  data_ = nullptr;
  length_ = 0;
}

bool CBlobEntry::SetData(const void* bytes, uint32_t count) {
  if (count > BlockStoreLimits::kMaxTextLength) return false;
  // The new buffer is filled before the old one is freed, so bytes may point into the current data
  // and a failed allocation changes nothing. With count 0 a 32-byte buffer is still held, which
  // Write needs to succeed.
  char* copy = static_cast<char*>(std::calloc(size_t(count) + 32, 1));
  if (copy == nullptr) return false;
  if (count > 0) std::memcpy(copy, bytes, count);
  std::free(data_);
  data_ = copy;
  length_ = count;
  Dirty = 1;
  return true;
}

CStringEntry::~CStringEntry() { std::free(text_); }

bool CStringEntry::ReadText(CBlockFile& file, uint32_t length) {
  if (length > file.RoomLeft()) return false;
  // The buffer must hold the text and its terminator: a capacity of 12 is reused for 11 bytes,
  // while 12 bytes get a new buffer of 14. The old text is not needed, so it is freed before the
  // new buffer is requested.
  if (text_ == nullptr || capacity_ <= length) {
    std::free(text_);
    text_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    text_ = static_cast<char*>(std::malloc(size_t(length) + 2));
    if (text_ == nullptr) return false;
    // A 65535-byte text needs 65537 bytes: the capacity field saturates.
    capacity_ = uint16_t(std::min<uint32_t>(length + 2, 0xFFFF));
  }
  if (length > 0 && file.Read(text_, 1, length) != length) {
    length_ = 0;
    text_[0] = '\0';
    return false;
  }
  text_[length] = '\0';
  length_ = uint16_t(length);
  return true;
}

bool CStringEntry::Read(CBlockFile& file) {
  unsigned char raw[2];
  if (!CLinkedEntry::Read(file) || file.Read(raw, 2, 1) != 1) return false;
  // Low byte first: 0x2C and 0x01 give 0x012C, a text of 300 bytes.
  return ReadText(file, uint32_t(raw[0]) | uint32_t(raw[1]) << 8);
}

bool CStringEntry::ReadShort(CBlockFile& file) {
  unsigned char raw;
  if (!CLinkedEntry::Read(file) || file.Read(&raw, 1, 1) != 1) return false;
  return ReadText(file, raw);
}

bool CStringEntry::Write(CBlockFile& file, uint32_t& counter) {
  unsigned char raw[2] = {static_cast<unsigned char>(length_), static_cast<unsigned char>(length_ >> 8)};
  if (!CLinkedEntry::Write(file, counter) || file.Write(raw, 2, 1) != 1) return false;
  counter += 2;
  if (text_ == nullptr) return false;
  if (length_ > 0) {
    if (file.Write(text_, 1, length_) != length_) return false;
    counter += length_;
  }
  return true;
}

bool CStringEntry::WriteShort(CBlockFile& file, uint32_t& counter) {
  // A 300-byte text goes out as its first 255 bytes with a length byte of 255; the text in memory
  // stays whole.
  auto length = static_cast<unsigned char>(std::min<uint32_t>(length_, kMaxShortLength));
  if (!CLinkedEntry::Write(file, counter) || file.Write(&length, 1, 1) != 1) return false;
  counter += 1;
  if (text_ == nullptr) return false;
  if (length > 0) {
    if (file.Write(text_, 1, length) != length) return false;
    counter += length;
  }
  return true;
}

void CStringEntry::Reset() {
  CLinkedEntry::Reset();
  length_ = 0;
  // The buffer and its capacity are kept for the next text.
  if (text_ != nullptr) text_[0] = '\0';
}

void CStringEntry::SetText(const char* text) {
  size_t length = std::min<size_t>(text != nullptr ? std::strlen(text) : 0, 0xFFFF);
  // The text must come from another buffer, because the old one can be freed before the copy. A
  // text of 65535 bytes gets a new buffer each time, since the saturated capacity is not above its
  // length.
  if (text_ == nullptr || capacity_ <= length + 1) {
    std::free(text_);
    text_ = static_cast<char*>(std::malloc(length + 2));
    capacity_ = text_ != nullptr ? uint16_t(std::min<size_t>(length + 2, 0xFFFF)) : 0;
    if (text_ == nullptr) {
      length_ = 0;
      return;
    }
  }
  if (length > 0) std::memcpy(text_, text, length);
  text_[length] = '\0';
  length_ = uint16_t(length);
  Dirty = 1;
}

bool EntryBlockLess(const CStoreEntry* a, const CStoreEntry* b) { return a->Block < b->Block; }

bool EntryHitsMore(const CStoreEntry* a, const CStoreEntry* b) { return a->Hits > b->Hits; }

// The comparison is reversed, which makes sort_heap leave the entries in falling order: hits 3, 9,
// 5 become 9, 5, 3. Entries with equal hits end up in no set order.
void SortEntriesByHits(CStoreEntry** entries, size_t count) {
  // A heap whose top is the fewest hits; popping moves them to the back.
  auto fewerFirst = [](const CStoreEntry* a, const CStoreEntry* b) { return a->Hits > b->Hits; };
  std::make_heap(entries, entries + count, fewerFirst);
  std::sort_heap(entries, entries + count, fewerFirst);
}

}  // namespace vireloft
