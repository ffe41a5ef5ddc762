// The input as the plain text of a type-3 count file: loaded with merge,
// a few keys added, appended, rewritten and loaded again by a second
// index. Every entry the first index holds keeps its count.
#include <cstdint>
#include <cstdio>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/core/cipher/encrypted_file.h"
#include "shared/mail/processor/count_index_file.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

std::string Path() {
  static std::string path = vireloft::testing::FuzzScratchFolder("fuzz_count_index") + "/counts.dat";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size > 65536) return 0;
  std::string path = Path();
  std::string file = EncryptedFileHeader(3);
  for (size_t i = 0; i < size; ++i) file.push_back(char(data[i] ^ 0x6B));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);

  CCountIndexFile index(path.c_str(), 61);
  index.Rewrite();
  for (const char* key : {"fuzz@x.org", "a;b:9@x.org", "Carol@X.org"}) {
    if (index.FindEntry(key) != nullptr)
      index.AddCount(key, 1);
    else
      index.AddKey(key, 1);
  }
  index.AppendSave();
  index.AddCount("fuzz@x.org", 2);
  index.AppendSave();
  index.Rewrite();

  CCountIndexFile reloaded(path.c_str(), 7);
  reloaded.Rewrite();
  for (int i = 0; i < index.EntryCount(); ++i) {
    CWordEntry* entry = index.GetEntryAt(i);
    if (entry == nullptr) break;
    if (reloaded.GetCount(index.KeyOf(*entry)) != entry->Count()) __builtin_trap();
  }
  std::remove(path.c_str());
  return 0;
}
