/*
 * Registers a plain function as the XML reader's callback; each call builds its own cipher and
 * file object, so nothing carries over between includes.
 */
#include "shared/service/cipher/xml_include_hook.h"

#include <memory>

#include "shared/base/xml/xml_document.h"
#include "shared/service/cipher/cipher.h"
#include "shared/service/cipher/encrypted_file.h"

namespace vireloft {

namespace {

std::unique_ptr<CStrBuf> ReadType3File(const char* path) {
  CEncryptedFile file(path, std::make_unique<CXorCipher>());
  return file.Read();
}

}  // namespace

void RegisterXmlIncludeDecryptor() { SetXmlEncryptedFileReader(ReadType3File); }

}  // namespace vireloft
