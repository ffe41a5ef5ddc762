#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/platform/thread_annotations.h"

namespace CryptoPP {
class RandomPool;
}

namespace vireloft {

// Result codes of Encrypt, Decrypt, EncryptToBuffer and DecryptToBuffer.
enum CipherResult : int {
  kCipherOk = 0,
  kCipherBadArgument = -1,    // null input, empty input, no out buffer, RSA text without prefix or lines
  kCipherNoPrivateKey = -2,   // RSA decryption without a (usable) private key
  kCipherNoPublicKey = -3,    // RSA encryption without a (usable) public key
  kCipherDamaged = -4,        // ciphertext did not decrypt (bad RSA line, MAC mismatch)
  kCipherBadPassphrase = -5,  // passphrase missing or wrong, or the check marker is absent
};
const char* CipherResultText(int result);

// Prefix of the RSA text form; each 64-byte chunk follows as one line of
// upper-case hexadecimal OAEP ciphertext.
inline constexpr char kRsaTextPrefix[] = "499602D2";
inline constexpr int kRsaTextPrefixLength = 8;
inline constexpr int kRsaChunkBytes = 64;

// The protected-value interface: one cipher of type 1 to 4 with its keys.
// A cipher holds only its keys (or passphrase), set by its constructor; every
// call builds its library objects afresh, so one cipher may be used by one
// thread at a time and different ciphers on different threads freely.
// Buffers handed out come from malloc, are NUL-terminated and belong to the
// caller. The base class performs the RSA text form with its keys.
class CCipher {
 public:
  CCipher(const CCipher&) = delete;
  CCipher& operator=(const CCipher&) = delete;
  virtual ~CCipher();

  // -1 for null bytes or a length of 0; else stores a copy, 0.
  virtual int SetPrivateKey(int length, const void* bytes);
  virtual int SetPublicKey(int length, const void* bytes);
  // seed: text that seeds the OAEP generator (RSA types); null takes fresh
  // random text.
  virtual int Encrypt(int length, const char* input, int* outLength, unsigned char** outBuffer,
                      const char* seed);
  // outCapacity is reported by the RSA types only. On failure no buffer is
  // handed out.
  virtual int Decrypt(int length, const char* input, int* outCapacity, int* outLength,
                      unsigned char** outBuffer);
  virtual int GetType() const { return type_; }
  // A cipher of the same type with the same keys or passphrase, for handing
  // to an object that takes ownership (CEncryptedFile) while keeping this one.
  virtual std::unique_ptr<CCipher> Clone() const = 0;

  bool HasPrivateKey() const { return !privateKey_.empty(); }
  bool HasPublicKey() const { return !publicKey_.empty(); }

 protected:
  CCipher() = default;
  void CopyKeysFrom(const CCipher& other);

  int type_ = 0;
  std::vector<unsigned char> privateKey_;  // PKCS#8 PrivateKeyInfo, DER
  std::vector<unsigned char> publicKey_;   // X.509 SubjectPublicKeyInfo, DER
};

// The RSA key pairs of types 1 and 2 live in hexadecimal key files (the form
// GenerateRsaKeyPair writes) in one folder, by default "data/keys" below the
// working folder. The folder is a setting; the application sets it at start.
inline constexpr char kDefaultCipherKeyFolder[] = "data/keys";
inline constexpr char kType1PrivateKeyFile[] = "rsa1_private.hex";
inline constexpr char kType2PrivateKeyFile[] = "rsa2_private.hex";
inline constexpr char kType2PublicKeyFile[] = "rsa2_public.hex";
void SetCipherKeyFolder(const char* folder);  // null or "" restores the default
std::string CipherKeyFolder();

// Reads a hexadecimal key file into DER bytes; false when it cannot be read or
// holds no hexadecimal digits.
bool LoadHexKeyFile(const char* path, std::vector<unsigned char>& der);

// Keys below this size are too weak for today; they are still read.
inline constexpr int kMinRsaKeyBits = 2048;
// The modulus size of the RSA key (private or public) in a hexadecimal key
// file; 0 when the file cannot be read or holds no such key.
int RsaKeyFileBits(const char* path);
struct CWeakKeyFile {
  std::string path;
  int bits = 0;
};
// The key files the ciphers read from the key folder whose keys are smaller
// than kMinRsaKeyBits.
std::vector<CWeakKeyFile> WeakCipherKeyFiles();

// Type 1: decryption only, with the type-1 private key.
class CBuiltinRsaDecryptor : public CCipher {
 public:
  CBuiltinRsaDecryptor();
  std::unique_ptr<CCipher> Clone() const override;
};

// Type 2: the type-2 key pair; protected configuration values and passwords.
class CBuiltinRsaCipher : public CCipher {
 public:
  CBuiltinRsaCipher();
  std::unique_ptr<CCipher> Clone() const override;
};

// Type 3: one-byte XOR, the form of the data files the program ships.
class CXorCipher : public CCipher {
 public:
  CXorCipher();
  std::unique_ptr<CCipher> Clone() const override;
  int Encrypt(int length, const char* input, int* outLength, unsigned char** outBuffer,
              const char* seed) override;
  int Decrypt(int length, const char* input, int* outCapacity, int* outLength,
              unsigned char** outBuffer) override;
};

// Type 4: DES-EDE2/SHA-1 passphrase encryption with MAC (Crypto++'s legacy
// encryptor), with a check marker ahead of the data.
class CPassphraseCipher : public CCipher {
 public:
  explicit CPassphraseCipher(const char* passphrase);
  std::unique_ptr<CCipher> Clone() const override;
  int Encrypt(int length, const char* input, int* outLength, unsigned char** outBuffer,
              const char* seed) override;
  int Decrypt(int length, const char* input, int* outCapacity, int* outLength,
              unsigned char** outBuffer) override;
  // hex non-zero: hexadecimal text, else raw bytes. Output is replaced.
  int DecryptToBuffer(const CStrBuf& input, CStrBuf& output, int hex);
  int EncryptToBuffer(const CStrBuf& input, CStrBuf& output, int hex);

 private:
  int EncryptBytes(const char* input, size_t length, bool hex, std::string& out) const;
  int DecryptBytes(const char* input, size_t length, bool hex, std::string& out) const;

  bool hasPassphrase_ = false;
  std::string passphrase_;
};

// MD5 of the bytes as 32 lower-case hexadecimal digits in a new malloc'ed text.
int Md5Hex(int length, const unsigned char* data, char** out);

// A new malloc'ed text of random bytes (from the system's cryptographic
// source) for seeding a generator.
char* MakeRandomSeedText();

// The shared generator of RSA decryption, seeded from the system's
// cryptographic source. Hold RandomPoolMutex() while using it.
CryptoPP::RandomPool& RandomPoolInstance();
CMutex& RandomPoolMutex();

// How many RSA private-key operations this process has run (one per line of
// protected text tried), for tests that check work was refused beforehand.
uint64_t RsaDecryptionCount();

}  // namespace vireloft
