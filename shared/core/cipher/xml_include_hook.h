#pragma once

#include <memory>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// The plain bytes of a type-3 encrypted file, or null: the reader that
// RegisterXmlIncludeDecryptor installs.
std::unique_ptr<CStrBuf> ReadEncryptedXmlInclude(const char* path);

// Lets xmlinclude elements of trusted local files read type-3 encrypted
// files: installs the foundation's encrypted-file reader, built on
// CEncryptedFile with the one-byte cipher. Called once at start-up.
void RegisterXmlIncludeDecryptor();

}  // namespace vireloft
