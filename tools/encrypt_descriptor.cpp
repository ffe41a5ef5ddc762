// Build step: encrypts the descriptor's plain source (cipher type 3) into the
// file the service reads. Usage: encrypt_descriptor <source.xml> <target>.
#include <cstdio>
#include <memory>

#include "shared/base/io/files.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"

int main(int argc, char** argv) {
  using namespace vireloft;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <source.xml> <target>\n", argv[0]);
    return 2;
  }
  std::unique_ptr<CStrBuf> text = ReadWholeFile(argv[1], nullptr, nullptr, "rb");
  if (text == nullptr || text->length == 0) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  // A descriptor that is not XML would only fail when the service starts.
  CXmlDocument document;
  CStrBuf error;
  if (document.Parse(*text, &error) != 0) {
    std::fprintf(stderr, "%s: %s is not well-formed XML: %s\n", argv[0], argv[1], error.c_str());
    return 1;
  }
  CEncryptedFile file(argv[2], std::make_unique<CXorCipher>());
  if (file.Write(*text, "wb") <= 0) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
