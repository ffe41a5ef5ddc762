/*
 * Reads and writes files made of a 17-character type header followed by one cipher's output for
 * the content. Detection looks only at the header, so a caller can learn the type, build the
 * matching cipher and hand it to the object, which owns it from then on. Reading strips the header
 * and decrypts the rest in one piece; writing encrypts first and touches the file only once there
 * is output.
 */
#include "shared/core/cipher/encrypted_file.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/io/files.h"

namespace vireloft {

const char* EncryptedFileHeader(int type) {
  switch (type) {
    case 1:
      return "ENCRYPTED.V001.01";
    case 2:
      return "ENCRYPTED.V001.02";
    case 3:
      return "ENCRYPTED.V001.03";
    case 4:
      return "ENCRYPTED.V001.04";
    default:
      return nullptr;
  }
}

int DetectEncryptedFileType(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  auto file = std::make_unique<CDiskFile>();
  if (!file->OpenPath(path, OpenRead)) return 0;
  std::unique_ptr<CStrBuf> head = file->ReadAt(0, kEncryptedFileHeaderLength);
  if (head == nullptr || head->length == 0) return 0;
  if (head->length < kEncryptedFileMagicLength ||
      std::memcmp(head->data, kEncryptedFileMagic, kEncryptedFileMagicLength) != 0) {
    return 0;
  }
  // The magic is complete but the type is cut off: 14 to 16 bytes give -1, while 13 bytes or fewer
  // already returned 0 as a plain file.
  if (head->length < kEncryptedFileHeaderLength) return -1;
  for (int type = 1; type <= 4; ++type) {
    if (std::memcmp(head->data, EncryptedFileHeader(type), kEncryptedFileHeaderLength) == 0) {
      return type;
    }
  }
  return -1;
}

CEncryptedFile::CEncryptedFile(const char* path, std::unique_ptr<CCipher> cipher)
    : path_(path != nullptr ? path : ""), cipher_(std::move(cipher)) {
  if (cipher_ == nullptr) cipher_ = std::make_unique<CBuiltinRsaCipher>();
}

CEncryptedFile::~CEncryptedFile() = default;

std::unique_ptr<CStrBuf> CEncryptedFile::Read() {
  auto file = std::make_unique<CDiskFile>();
  if (path_.empty() || !file->OpenPath(path_.c_str(), OpenRead)) return nullptr;
  std::unique_ptr<CStrBuf> content = file->ReadAll(OpenRead);
  file->Close();
  if (content == nullptr) return nullptr;
  // Only the 14 magic characters are compared, not the type digits, so the cipher given to the
  // constructor must already match the file.
  if (content->length < kEncryptedFileMagicLength ||
      std::memcmp(content->data, kEncryptedFileMagic, kEncryptedFileMagicLength) != 0) {
    return nullptr;
  }
  // A file holding just the header, or less, gives a body of length 0, and the cipher then decides
  // whether that is an error.
  int bodyLength =
      content->length > kEncryptedFileHeaderLength ? content->length - kEncryptedFileHeaderLength : 0;
  const char* body = bodyLength > 0 ? content->data + kEncryptedFileHeaderLength : "";
  int capacity = 0, length = 0;
  unsigned char* plain = nullptr;
  int result = cipher_->Decrypt(bodyLength, body, &capacity, &length, &plain);
  if (plain == nullptr) return nullptr;
  if (result != kCipherOk) {
    std::free(plain);
    return nullptr;
  }
  // Decrypt reports the capacity only for the RSA types; the others hand out
  // at least length + 1 bytes.
  if (capacity <= length) capacity = length + 1;
  char* block = reinterpret_cast<char*>(plain);
  auto out = std::make_unique<CStrBuf>();
  // The malloc'ed block goes to the buffer object without a copy, so it is not freed here as on
  // the failure path.
  out->AttachBuffer(capacity, length, &block);
  return out;
}

long CEncryptedFile::Write(const CStrBuf& data, const char* mode, int permissions) {
  if (path_.empty() || mode == nullptr) return 0;
  int length = 0;
  unsigned char* encrypted = nullptr;
  // The result code is not needed: a null buffer is what marks failure.
  cipher_->Encrypt(data.length, data.data, &length, &encrypted, nullptr);
  if (encrypted == nullptr) return 0;

  std::string content;
  const char* header = EncryptedFileHeader(cipher_->GetType());
  // The header belongs only at the start of a file. Mode "ab" on an existing file adds bare cipher
  // output, while "ab" on a missing file still writes the 17 header bytes first.
  bool appending = std::strchr(mode, 'a') != nullptr && PathExists(path_.c_str());
  if (header != nullptr && !appending) content = header;
  content.append(reinterpret_cast<const char*>(encrypted), size_t(length));
  std::free(encrypted);

  long written = WriteWholeFile(path_.c_str(), long(content.size()), content.data(), mode, 1, 0, permissions);
  // A short write counts as failure and returns 0, even though some bytes may be in the file.
  return written == long(content.size()) ? written : 0;
}

}  // namespace vireloft
