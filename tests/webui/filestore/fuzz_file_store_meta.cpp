// Raw bytes as a .meta file and as the totals file: whatever is read must be
// written back as XML that parses.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/base/xml/xml_document.h"
#include "shared/webui/filestore/file_store.h"

namespace {

// The folder is made on the first call and kept for the whole process, so later inputs reuse the
// same paths. mkdtemp fills in the X's in place, hence the mutable string; if it fails, /tmp
// serves instead. The trailing slash lets callers append a file name directly.
const std::string& Folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-meta-XXXXXX").string();
    return std::string(::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp") + "/";
  }();
  return folder;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  // The paths are reused, so old contents are dropped; a short input must not keep the tail of a
  // longer one.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), long(size));
}

void MustParse(const std::string& text) {
  vireloft::CXmlDocument doc(1);
  if (doc.Parse(int(text.size()), text.data()) != vireloft::kXmlOk) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = Folder();
  std::string meta = root + "1_2_txt.meta";
  Put(meta, data, size);
  vireloft::CFileStoreItem item;
  int limit = -1;
  if (item.LoadFromMeta(root, meta, &limit) == 0) {
    vireloft::CFileInstance extra;
    MustParse(item.MetaText(nullptr));
    MustParse(item.MetaText(&extra));
    // Whatever the bytes say, a loaded item must stay below root, and its stored name must not
    // lead into another folder.
    if (item.folder.compare(0, root.size(), root) != 0 || item.storedName.find('/') != std::string::npos)
      std::abort();
  }
  Put(root + "binstore.dat", data, size);
  {
    // The inner block ends the store's life before its file is read back.
    vireloft::CFileStore store;
    if (store.Open(root.c_str(), nullptr) != 0) return 0;
    store.SaveMeta();
  }
  std::ifstream in(root + "binstore.dat", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  MustParse(text);
  return 0;
}
