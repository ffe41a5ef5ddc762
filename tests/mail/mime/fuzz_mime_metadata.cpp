// Fuzz target for the metadata loader: the input is split at its first NUL
// into stream bytes and an XML block, which is loaded over that stream and
// written out. Nothing may read or write outside the stream or the block.
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/base/xml/xml_document.h"
#include "shared/mail/mime/mime_metadata.h"
#include "shared/mail/mime/mime_multipart.h"
#include "tests/mail/mime/mime_test_support.h"

using namespace vireloft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(bytes, '\0', size);
  size_t split = nul != nullptr ? size_t(static_cast<const char*>(nul) - bytes) : size;
  std::string text(bytes, split);
  std::string block = split < size ? std::string(bytes + split + 1, size - split - 1) : std::string();
  auto tree = mimetest::MakeStoredTree(text);
  CXmlDocument document;
  if (document.Parse(int(block.size()), block.data()) == kXmlOk && document.root != nullptr) {
    LoadContentXml(tree.root.get(), document.root.get());
  }
  mimetest::WalkAll(tree.root.get());
  mimetest::WriteAll(tree.root.get());
  CMemoryStream out;
  WriteContentXml(tree.root.get(), &out);
  return 0;
}
