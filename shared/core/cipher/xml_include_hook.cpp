/*
 * Registers a file reader with the XML layer; each read builds its own CEncryptedFile and cipher,
 * so calls share no state here.
 */
#include "shared/core/cipher/xml_include_hook.h"

#include <memory>

#include "shared/base/xml/xml_document.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"

namespace vireloft {

std::unique_ptr<CStrBuf> ReadEncryptedXmlInclude(const char* path) {
  CEncryptedFile file(path, std::make_unique<CXorCipher>());
  return file.Read();
}

void RegisterXmlIncludeDecryptor() { SetXmlEncryptedFileReader(ReadEncryptedXmlInclude); }

}  // namespace vireloft
