#pragma once

namespace vireloft {

// Lets xmlinclude elements of trusted local files read type-3 encrypted
// files: installs the foundation's encrypted-file reader, built on
// CEncryptedFile with the one-byte cipher. Called once at start-up.
void RegisterXmlIncludeDecryptor();

}  // namespace vireloft
