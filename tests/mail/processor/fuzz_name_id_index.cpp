// The input as a name-id file: records, or (first byte odd) the older
// encrypted "name=id;" form. After Load, GetId and Save, a second index
// loads the file: every name keeps its id and no id is held twice.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "shared/core/cipher/encrypted_file.h"
#include "shared/mail/processor/name_id_index.h"
#include "tests/testutil/fuzz_scratch.h"

namespace {

std::string Path() {
  static std::string path = vireloft::testing::FuzzScratchFolder("fuzz_name_id_index") + "/names.dat";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size == 0 || size > 65536) return 0;
  std::string path = Path();
  std::string file;
  if ((data[0] & 1) != 0) {
    file = EncryptedFileHeader(3);
    for (size_t i = 1; i < size; ++i) file.push_back(char(data[i] ^ 0x6B));
  } else {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  {
    CNameIdIndex index(path.c_str(), 31);
    index.Load();
    for (const char* name : {"alpha", "Beta", "*@x.com", "bob@x.com"}) index.GetId(name);
    index.Save();
    index.GetId("later");
    index.Save();

    CNameIdIndex reloaded(path.c_str(), 5);
    reloaded.Load();
    if (reloaded.Count() != index.Count()) __builtin_trap();
    std::set<int> ids;
    for (int i = 0; i < reloaded.Count(); ++i) {
      if (!ids.insert(reloaded.EntryAt(i)->id).second) __builtin_trap();
    }
    for (int i = 0; i < index.Count(); ++i) {
      const CNameIdEntry* entry = index.EntryAt(i);
      if (reloaded.FindId(entry->name) != entry->id) __builtin_trap();
      const char* name = reloaded.GetName(entry->id);
      if (name == nullptr || std::strcmp(name, entry->name) != 0) __builtin_trap();
    }
  }
  std::remove(path.c_str());
  return 0;
}
