// A store header, a data file and a free.dat from the input: Open, walks
// with NextEntry and FindEntryFrom, LoadEntry of every record type, GetBody
// of message records, and the free-space list's Load, Allocate and Release.
// Nothing read may break the limits or crash; no scan returns a dirty record.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "shared/mail/blockstore/block_store.h"
#include "shared/mail/blockstore/free_space_list.h"
#include "shared/mail/blockstore/message_entry.h"

namespace {

// The folder is made on the first call and shared by all inputs of the process. mkdtemp writes the
// final name into its argument, which is why the pattern is an array and not a literal.
std::string Folder() {
  static std::string folder = [] {
    char pattern[] = "/tmp/fuzz_block_store-XXXXXX";
    return std::string(mkdtemp(pattern) != nullptr ? pattern : "/tmp");
  }();
  return folder;
}

// Replaces the file; a size of 0 leaves it empty.
void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// Opens the same folder with a factory for one record type and follows the records twice, by
// NextEntry and by marker search. The result of Open is ignored because a rewritten header still
// leaves a usable store; IsOpen decides.
template <class Entry>
void Walk(const std::string& folder, bool freeSpace) {
  using namespace vireloft;
  CBlockStore store([] { return static_cast<CStoreEntry*>(new Entry); });
  if (freeSpace) store.EnableFreeSpaceList();
  store.Open(folder.c_str(), "t", 1024, 4096, 0xABFABFAB, 8, 65536, 4096, true);
  if (!store.IsOpen()) return;
  CStoreEntry* entry = store.LoadEntry(1);
  for (int i = 0; entry != nullptr && i < 64; ++i) {
    if (auto* message = dynamic_cast<CMessageEntry*>(entry)) {
      CCompressedBuffer body;
      message->GetBody(body);
      if (body.length > int(CMessageEntry::kMaxPiece) * 1100) __builtin_trap();
    }
    // The next entry is fetched before this one is released, since NextEntry starts from it.
    // Cached entries belong to the store and are left alone.
    CStoreEntry* next = store.NextEntry(entry);
    if (entry->Cached == 0) store.ReleaseEntry(entry);
    entry = next;
  }
  uint64_t at = 1;
  for (int i = 0; i < 16; ++i) {
    CStoreEntry* found = store.FindEntryFrom(at);
    if (found == nullptr) break;
    // Each find must lie beyond the last, or the search could go round in circles.
    if (found->Dirty != 0 || found->Block <= at) __builtin_trap();
    at = found->Block;
    store.ReleaseEntry(found);
  }
}

}  // namespace

// Byte 0 switches the free-space list, byte 1 gives the size of its file, then come 36 header
// bytes, the free list and the data file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size < 40 || size > 300000) return 0;
  std::string folder = Folder();
  bool freeSpace = (data[0] & 1) != 0;
  size_t freeBytes = data[1] % 128;
  const uint8_t* rest = data + 2;
  size_t left = size - 2;
  // At least 38 bytes are left here, so the subtraction cannot wrap.
  if (freeBytes > left - 36) freeBytes = 0;
  Put(folder + "/tdata.bih", rest, 36);
  Put(folder + "/tfree.dat", rest + 36, freeBytes);
  Put(folder + "/tentrydata0000.bid", rest + 36 + freeBytes, left - 36 - freeBytes);
  Walk<CMessageEntry>(folder, freeSpace);
  Walk<CKeyedEntry>(folder, freeSpace);
  Walk<CValueTextEntry>(folder, freeSpace);
  Walk<CLinkedEntry>(folder, freeSpace);
  Walk<CBlobEntry>(folder, freeSpace);
  Walk<CStringEntry>(folder, freeSpace);

  // Written again because the walks may have changed it.
  Put(folder + "/tfree.dat", rest + 36, freeBytes);
  CFreeSpaceList list;
  list.Load(folder.c_str(), "t");
  for (size_t i = 0; i + 1 < left && i < 64; i += 2) {
    uint64_t first = 0;
    // The bytes 0x13 and 0x04 release four blocks from block 5.
    uint32_t count = rest[i] % 16 + 1;
    if (rest[i + 1] & 1) {
      if (list.Allocate(first, count) && (count == 0 || first == 0)) __builtin_trap();
    } else {
      list.Release(1 + rest[i + 1], count);
    }
  }
  for (const char* leaf : {"/tdata.bih", "/tfree.dat", "/tentrydata0000.bid", "/tentrydata0001.bid"})
    unlink((folder + leaf).c_str());
  return 0;
}
