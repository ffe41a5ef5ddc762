// Raw bytes as a file reference, and as the text a reference would carry:
// a reference that decodes must name a folder inside the root.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/webui/filestore/file_reference.h"

namespace {

const std::string kKey(vireloft::kReferenceKeyBytes, 'k');
const std::string kRoot = "/fuzzroot/";

void CheckInside(const vireloft::FileReferenceParts& parts) {
  std::string folder = vireloft::MakeEntryFolder(kRoot, parts.size, parts.checksum);
  std::string stored = folder + vireloft::MakeStoredName(parts.size, parts.checksum, parts.extension);
  if (stored.compare(0, kRoot.size(), kRoot) != 0 || stored.find("..") != std::string::npos ||
      stored.find('\\') != std::string::npos || stored.find('\0') != std::string::npos ||
      stored.find('/', folder.size()) != std::string::npos || parts.index < 0 ||
      parts.index >= vireloft::kMaxInstances) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  vireloft::FileReferenceParts parts;
  if (vireloft::DecodeFileReference(kKey, bytes, &parts) == 0) CheckInside(parts);
  // The bytes as a stored name and index: what the store makes must read back.
  size_t cut = bytes.rfind('_');
  std::string stored = bytes.substr(0, cut == std::string::npos ? bytes.size() : cut);
  int index = int(size % 7);
  std::string reference = vireloft::MakeFileReference(kKey, stored, index);
  if (vireloft::DecodeFileReference(kKey, reference, &parts) == 0) {
    CheckInside(parts);
    if (parts.index != index ||
        vireloft::MakeStoredName(parts.size, parts.checksum, parts.extension) != stored) {
      std::abort();
    }
  }
  return 0;
}
