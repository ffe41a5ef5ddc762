// A disk index header and node file from the input: Open, then Find,
// FindRange, Insert and FlushAndTrim with keys from the input. Nothing read
// may break the limits or crash.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "shared/mail/users/disk_index.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

std::string Folder() {
  static std::string folder = vireloft::testing::FuzzScratchFolder("fuzz_disk_index");
  return folder;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// Reads four bytes with the first as the highest. Places past the end count as 0, so a last pair
// 01 02 gives 0x01020000.
uint32_t Key(const uint8_t* data, size_t size, size_t at) {
  uint32_t key = 0;
  for (size_t i = 0; i < 4; ++i) key = key << 8 | (at + i < size ? data[at + i] : 0);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size < 12 || size > 200000) return 0;
  std::string folder = Folder();
  Put(folder + "/fidx.bih", data, 12);
  Put(folder + "/fnodeidx0000.bix", data + 12, size - 12);
  // Inserts for an earlier input may have left a second node file, which would make this run
  // depend on that one.
  std::remove((folder + "/fnodeidx0001.bix").c_str());
  CDiskIndex index;
  if (index.Open(folder.c_str(), "f", 28, 683) != 0) return 0;
  for (size_t at = 12; at < size && at < 12 + 64; at += 4) {
    uint32_t key = Key(data, size, at);
    index.Find(key);
    index.FindForReader(key);
    size_t count = 0;
    // Near the top of the key range key + 100 wraps below key, which asks for an open-ended range.
    delete[] index.FindRange(key, key + 100, count);
    delete[] index.FindRange(key, 0, count);
    uint64_t result = index.Insert(key, uint64_t(at) + 1);
    // The value at + 1 is never 0, so a new key that reads back as 0 was lost.
    if (result == 0 && index.Find(key) == 0) __builtin_trap();
  }
  index.SortCache();
  index.FlushAndTrim();
  return 0;
}
