#pragma once

#include <memory>

#include "shared/base/text/str_buf.h"
#include "shared/core/cipher/cipher.h"

namespace vireloft {

// File layout: the 17-byte header "ENCRYPTED.V001.0<type>" (no line break),
// then the cipher's output for the whole plain content.
inline constexpr char kEncryptedFileMagic[] = "ENCRYPTED.V001";
inline constexpr int kEncryptedFileMagicLength = 14;
inline constexpr int kEncryptedFileHeaderLength = 17;

// The header of a cipher type 1-4; null for any other number.
const char* EncryptedFileHeader(int type);

// 0 for a missing, empty or plain file; 1 to 4 for the type in its header;
// -1 for a header with an unknown or cut-off type.
int DetectEncryptedFileType(const char* path);

// One read or one write of an encrypted file. Owns its cipher (type 2 when
// none is given); made for one call and destroyed straight after.
class CEncryptedFile {
 public:
  CEncryptedFile(const char* path, std::unique_ptr<CCipher> cipher);
  CEncryptedFile(const CEncryptedFile&) = delete;
  CEncryptedFile& operator=(const CEncryptedFile&) = delete;
  virtual ~CEncryptedFile();

  // The decrypted content; null when the file cannot be read, has no header
  // or does not decrypt.
  std::unique_ptr<CStrBuf> Read();
  // Encrypts data and writes it with "wb" (replace) or "ab" (append: no
  // header when the file exists). Bytes written, header included; 0 when
  // nothing or not everything was written. permissions as WriteWholeFile's
  // (kOwnerOnlyFile for files holding secrets).
  long Write(const CStrBuf& data, const char* mode, int permissions = -1);

 private:
  std::string path_;
  std::unique_ptr<CCipher> cipher_;
};

}  // namespace vireloft
