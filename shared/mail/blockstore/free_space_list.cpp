/*
 * Tracks runs of released blocks so that they can be handed out again, and keeps them in a small
 * file between sessions. Load reads the runs into the extent array, Allocate takes blocks from it,
 * and Release puts them back. Changes stay in memory with the dirty flag set until Save replaces
 * the file. Adjacent runs are joined cheaply on release and more thoroughly by a periodic sort and
 * merge.
 */
#include "shared/mail/blockstore/free_space_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "shared/mail/blockstore/block_file.h"
#include "shared/mail/blockstore/store_entry.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

void CExtentArray::Append(const CExtent& extent) {
  // Capacity doubles while small, then grows by 2048 at a time: 4 becomes 8, but 4096 becomes
  // 6144.
  if (items_.capacity() - items_.size() < 4) {
    size_t grow = std::min<size_t>(std::max<size_t>(items_.capacity(), 1), 2048);
    items_.reserve(std::max(items_.capacity() + grow, items_.size() + 4));
  }
  items_.push_back(extent);
  sorted_ = false;
}

// Closing the gap keeps the order, so the sorted flag remains valid; an index past the end is
// ignored.
void CExtentArray::RemoveAt(size_t index) {
  if (index < items_.size()) items_.erase(items_.begin() + std::ptrdiff_t(index));
}

void CExtentArray::Sort() {
  if (sorted_) return;
  std::stable_sort(items_.begin(), items_.end(),
                   [](const CExtent& a, const CExtent& b) { return a.first < b.first; });
  sorted_ = true;
}

void CExtentArray::Clear() {
  items_.clear();
  sorted_ = false;
}

bool CFreeSpaceList::Load(const char* folder, const char* name) {
  path_ = std::string(folder != nullptr ? folder : "") + "/" + (name != nullptr ? name : "") + "free.dat";
  extents_.Clear();
  dirty_ = false;
  std::string bytes;
  if (!ReadSmallFile(path_.c_str(), bytes, 4 + 16ULL * kMaxExtents)) {
    if (errno == ENOENT) platform::ReplaceFileAtomically(path_.c_str(), "", 0, int(platform::kOwnerOnlyMode));
    return errno == ENOENT;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t size = bytes.size();
  if (size < 4) return size == 0;
  uint32_t count = GetU32(in);
  size_t whole = (size - 4) / 16;
  // A cut-off file still yields its complete records: 40 bytes hold (40 - 4) / 16 = 2, so a stored
  // count of 5 loads two runs and returns false.
  size_t take = std::min<size_t>({size_t(count), whole, kMaxExtents});
  bool sound = true;
  for (size_t i = 0; i < take; ++i) {
    const unsigned char* record = in + 4 + 16 * i;
    CExtent extent{GetU32(record), 0, GetU64(record + 8)};
    // Block 0 has no place in any file, an empty run is no run, and a run
    // must end inside the block numbers.
    if (extent.count == 0 || extent.first == 0 || extent.first > UINT64_MAX - extent.count) {
      sound = false;
      continue;
    }
    largest_ = std::max(largest_, extent.count);
    ++allocations_;
    extents_.Append(extent);
  }
  return take == count && sound;
}

bool CFreeSpaceList::Save() {
  if (!dirty_) return true;
  std::vector<unsigned char> out(4 + 16 * extents_.Count());
  PutU32(out.data(), uint32_t(extents_.Count()));
  for (size_t i = 0; i < extents_.Count(); ++i) {
    unsigned char* record = out.data() + 4 + 16 * i;
    PutU32(record, extents_[i].count);
    PutU32(record + 4, 0);
    PutU64(record + 8, extents_[i].first);
  }
  if (!platform::ReplaceFileAtomically(path_.c_str(), out.data(), out.size(),
                                       int(platform::kOwnerOnlyMode)) ||
      !platform::SyncParentFolder(path_.c_str()))
    return false;
  // Cleared only after both the replacement and the folder sync succeed, so a failed save is tried
  // again by the next call.
  dirty_ = false;
  return true;
}

void CFreeSpaceList::Merge() {
  extents_.Sort();
  for (size_t i = 0; i + 1 < extents_.Count();) {
    CExtent& here = extents_[i];
    const CExtent& next = extents_[i + 1];
    if (here.first + here.count == next.first && here.count < mergeLimit_) {
      // The index stays put after a join, so chains collapse: 5 blocks at 10, 3 at 15 and 2 at 18
      // become 10 at 10. The count must be added before the removal, which overwrites what next
      // refers to.
      here.count += next.count;
      extents_.RemoveAt(i + 1);
      dirty_ = true;
    } else {
      ++i;
    }
  }
}

bool CFreeSpaceList::Allocate(uint64_t& first, uint32_t& count) {
  if (count > largest_ || extents_.Count() == 0) return false;
  if (allocations_ > kMergeInterval) {
    Merge();
    allocations_ = 0;
  } else {
    ++allocations_;
  }
  // An exact fit wins; otherwise the last larger run is split from its front. Asking for 5 from
  // runs of 8 at 40 and 6 at 60 returns 60 and leaves 1 at 65. A split therefore never leaves an
  // empty run.
  size_t larger = SIZE_MAX;
  for (size_t i = 0; i < extents_.Count(); ++i) {
    if (extents_[i].count == count) {
      first = extents_[i].first;
      extents_.RemoveAt(i);
      dirty_ = true;
      return true;
    }
    if (extents_[i].count > count) larger = i;
  }
  if (larger == SIZE_MAX) return false;
  CExtent& extent = extents_[larger];
  first = extent.first;
  extent.first += count;
  extent.count -= count;
  dirty_ = true;
  return true;
}

void CFreeSpaceList::Release(uint64_t first, uint32_t count) {
  largest_ = std::max(largest_, count);
  if (extents_.Count() > 0) {
    CExtent& last = extents_[extents_.Count() - 1];
    // Summed in 64 bits so that two large counts cannot wrap before the limit check. Only the last
    // run in the array is tried here; other neighbours wait for Merge.
    uint64_t joined = uint64_t(last.count) + count;
    if (last.first + last.count == first && joined < mergeLimit_) {
      last.count = uint32_t(joined);
      largest_ = std::max(largest_, last.count);
      dirty_ = true;
      return;
    }
  }
  extents_.Append(CExtent{count, 0, first});
  dirty_ = true;
}

// Matches only the start of a run: with 5 blocks at 10, block 10 is found but 12 is not.
bool CFreeSpaceList::IsFree(uint64_t first) const {
  for (size_t i = 0; i < extents_.Count(); ++i)
    if (extents_[i].first == first) return true;
  return false;
}

}  // namespace vireloft
