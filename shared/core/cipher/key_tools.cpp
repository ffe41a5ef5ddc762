/*
 * Makes RSA key pairs as hexadecimal files, turns such files into C arrays, and encrypts or
 * decrypts a single OAEP block with a key read from one. Making C source chains the first two
 * steps through temporary key files. Encryption uses a generator of its own for each call, whereas
 * decryption borrows the process-wide one under its mutex. Library exceptions are turned into
 * result codes, and output pointers are set only on success. A self test runs the ciphers
 * themselves through round trips.
 */
#include "shared/core/cipher/key_tools.h"

#include <crypto++/filters.h>
#include <crypto++/hex.h>
#include <crypto++/randpool.h>
#include <crypto++/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/base/io/files.h"
#include "shared/core/cipher/cipher.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

namespace {

bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// Only a null seed draws fresh random text; an empty string counts as a given seed and adds no
// bytes. The fresh text is malloc'ed and released here, and free accepts the null left when the
// caller supplied a seed.
void SeedPool(CryptoPP::RandomPool& pool, const char* seed) {
  char* fresh = seed == nullptr ? MakeRandomSeedText() : nullptr;
  const char* text = seed != nullptr ? seed : fresh;
  if (text != nullptr) {
    pool.IncorporateEntropy(reinterpret_cast<const CryptoPP::byte*>(text), std::strlen(text));
  }
  std::free(fresh);
}

void RemoveQuietly(const char* path) { DeleteFileIfExists(path); }

// Reads a whole file through the file layer; false when it cannot be read.
bool ReadFileText(const char* path, std::string* out) {
  if (!PathExists(path)) return false;
  std::unique_ptr<CStrBuf> bytes = ReadWholeFile(path, nullptr, nullptr, "rb");
  if (bytes == nullptr) return false;
  // The length is passed along so that the copy does not stop at a zero byte.
  out->assign(bytes->data != nullptr ? bytes->data : "", size_t(bytes->length));
  return true;
}

// Writes DER as a hexadecimal key file. A private key's file is created
// owner-only, so the key is never readable by others, not even for a moment.
bool WriteHexKey(const std::string& der, const char* path, bool secret) {
  std::string hex;
  // The source owns the encoder, which owns the sink, so the chain is deleted with the temporary.
  // With the pump flag true, all the work is done inside the constructor and hex is complete on
  // the next line.
  CryptoPP::StringSource(der, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true));
  if (!secret) return WriteWholeFile(path, long(hex.size()), hex.data(), "wb", 1, 0) == long(hex.size());
  // Any old file is removed first, so the key goes into a newly created one with the owner-only
  // mode instead of one keeping earlier permissions.
  RemoveQuietly(path);
  return platform::CreateFileWithMode(path, hex.data(), hex.size(), platform::kOwnerOnlyMode);
}

}  // namespace

int GenerateRsaKeyPair(unsigned int bits, const char* privateKeyFile, const char* publicKeyFile,
                       const char* seed) {
  if (bits == 0 || Empty(privateKeyFile) || Empty(publicKeyFile)) return kKeyToolBadArgument;
  int result = kKeyToolOk;
  try {
    CryptoPP::RandomPool pool;
    SeedPool(pool, seed);
    CryptoPP::InvertibleRSAFunction parameters;
    parameters.Initialize(pool, bits, CryptoPP::Integer(kRsaPublicExponent));
    CryptoPP::RSAES_OAEP_SHA_Decryptor privateKey(parameters);
    // The public key is derived from the private one, which guarantees that the two files match.
    CryptoPP::RSAES_OAEP_SHA_Encryptor publicKey(privateKey);
    std::string privateDer, publicDer;
    CryptoPP::StringSink privateSink(privateDer), publicSink(publicDer);
    privateKey.AccessKey().DEREncode(privateSink);
    publicKey.AccessKey().DEREncode(publicSink);
    if (!WriteHexKey(privateDer, privateKeyFile, true) || !WriteHexKey(publicDer, publicKeyFile, false))
      result = kKeyToolFileError;
  } catch (const std::exception&) {
    result = kKeyToolCryptoError;
  }
  // Either file may have been written before the failure, so both paths are cleared. This also
  // removes files that stood there before the call; only the argument check returns without
  // touching them.
  if (result != kKeyToolOk) {
    RemoveQuietly(privateKeyFile);
    RemoveQuietly(publicKeyFile);
  }
  return result;
}

int WriteKeyAsCSource(const char* keyFile, const char* keySet, const char* kind, const char* outputFile) {
  if (Empty(keyFile) || Empty(outputFile)) return kKeyToolBadArgument;
  if (keySet == nullptr) keySet = "";
  if (kind == nullptr) kind = "";
  std::string hex;
  if (!ReadFileText(keyFile, &hex)) return kKeyToolBadArgument;
  // Two digits make one byte, so "3082" counts as 2 and becomes (char)0x30,(char)0x82. A single
  // digit left over at the end is dropped.
  long count = long(hex.size() / 2);
  if (count == 0) return kKeyToolBadArgument;

  std::string out;
  char line[512];
  std::snprintf(line, sizeof(line), "int g_n%s%sKeyLen=%ld;\r\n", kind, keySet, count);
  out += line;
  std::snprintf(line, sizeof(line), "char g_ac%s%sKey[%ld]={", kind, keySet, count);
  out += line;
  for (long i = 0; i < count; ++i) {
    out += "(char)0x";
    out.append(hex, size_t(2 * i), 2);
    if (i == count - 1) {
      out += "};\r\n";
    } else {
      out += ',';
      // The break follows bytes 0, 8, 16 and so on, so the first line of data holds one byte and
      // later full lines hold eight. The backslash joins the lines again for the compiler.
      if (i % 8 == 0) out += "\\\r\n";
    }
  }
  if (WriteWholeFile(outputFile, long(out.size()), out.data(), "wb", 1, 0) != long(out.size()))
    return kKeyToolFileError;
  return kKeyToolOk;
}

int MakeKeyPairSource(unsigned int bits, const char* keySet, const char* privateSourceFile,
                      const char* publicSourceFile) {
  if (bits == 0 || Empty(privateSourceFile) || Empty(publicSourceFile)) return kKeyToolBadArgument;
  std::string privateTmp = std::string(privateSourceFile) + ".tmp";
  std::string publicTmp = std::string(publicSourceFile) + ".tmp";
  // A null seed means that every pair comes from fresh random text. Each later step runs only if
  // the one before it succeeded, but the removal below runs in all cases.
  int result = GenerateRsaKeyPair(bits, privateTmp.c_str(), publicTmp.c_str(), nullptr);
  if (result == kKeyToolOk) {
    result = WriteKeyAsCSource(privateTmp.c_str(), keySet, "Private", privateSourceFile);
  }
  if (result == kKeyToolOk) {
    result = WriteKeyAsCSource(publicTmp.c_str(), keySet, "Public", publicSourceFile);
  }
  // The temporary files hold the private key in the clear.
  RemoveQuietly(privateTmp.c_str());
  RemoveQuietly(publicTmp.c_str());
  return result;
}

int RsaEncryptWithKeyFile(const char* publicKeyFile, const char* text, int* outLength, char** outBuffer,
                          const char* seed) {
  if (Empty(publicKeyFile) || Empty(text) || outBuffer == nullptr) return kKeyToolBadArgument;
  std::vector<unsigned char> der;
  if (!LoadHexKeyFile(publicKeyFile, der)) return kKeyToolFileError;
  std::string out(kRsaTextPrefix);
  try {
    CryptoPP::ArraySource keySource(der.data(), der.size(), true);
    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(keySource);
    size_t length = std::strlen(text);
    // OAEP with SHA-1 costs 42 bytes: a 3072-bit key has 384-byte blocks and takes at most 342
    // bytes of text. Checking here reports an oversized text as a crypto error; the library would
    // throw, and the handler below would report a key problem.
    if (length > encryptor.FixedMaxPlaintextLength()) return kKeyToolCryptoError;
    CryptoPP::RandomPool pool;
    SeedPool(pool, seed);
    // One block is always as long as the modulus, so with a 3072-bit key the result is 8 + 2 * 384
    // = 776 characters, whatever the text length.
    std::vector<CryptoPP::byte> block(encryptor.FixedCiphertextLength());
    encryptor.Encrypt(pool, reinterpret_cast<const CryptoPP::byte*>(text), length, block.data());
    CryptoPP::ArraySource(block.data(), block.size(), true,
                          new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), true));
  } catch (const CryptoPP::Exception&) {
    return kKeyToolFileError;  // the key did not decode
  }
  char* buffer = strdup(out.c_str());
  if (buffer == nullptr) return kKeyToolCryptoError;
  *outBuffer = buffer;
  if (outLength != nullptr) *outLength = int(out.size());
  return kKeyToolOk;
}

int RsaDecryptWithKeyFile(const char* privateKeyFile, const char* text, char** outText) {
  if (Empty(privateKeyFile) || Empty(text) || outText == nullptr) return kKeyToolBadArgument;
  size_t length = std::strlen(text);
  if (length < size_t(kRsaTextPrefixLength)) return kKeyToolBadArgument;
  std::vector<unsigned char> der;
  if (!LoadHexKeyFile(privateKeyFile, der)) return kKeyToolFileError;
  std::unique_ptr<CryptoPP::RSAES_OAEP_SHA_Decryptor> decryptor;
  try {
    CryptoPP::ArraySource keySource(der.data(), der.size(), true);
    decryptor = std::make_unique<CryptoPP::RSAES_OAEP_SHA_Decryptor>(keySource);
  } catch (const CryptoPP::Exception&) {
    return kKeyToolFileError;
  }
  std::string cipherBytes;
  // The decoder skips characters that are not hexadecimal digits, so line breaks in the text do no
  // harm. For a 3072-bit key, 768 digits must remain to pass the size check.
  CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(text + kRsaTextPrefixLength),
                         length - kRsaTextPrefixLength, true,
                         new CryptoPP::HexDecoder(new CryptoPP::StringSink(cipherBytes)));
  // The library reads a whole modulus-sized block: check the size first.
  if (cipherBytes.size() != decryptor->FixedCiphertextLength()) return kKeyToolCryptoError;
  // The extra byte leaves room for the terminating NUL even when the plain text has the maximum
  // length.
  std::vector<CryptoPP::byte> plain(decryptor->FixedMaxPlaintextLength() + 1);
  try {
    // The generator is shared by the whole process, so the lock must cover the entire decryption;
    // it is released on every way out of this block.
    CMutexLock lock(RandomPoolMutex());
    CryptoPP::DecodingResult r =
        decryptor->Decrypt(RandomPoolInstance(), reinterpret_cast<const CryptoPP::byte*>(cipherBytes.data()),
                           cipherBytes.size(), plain.data());
    if (!r.isValidCoding) return kKeyToolCryptoError;
    plain[r.messageLength] = 0;
  } catch (const CryptoPP::Exception&) {
    return kKeyToolCryptoError;
  }
  // The copy ends at the first NUL, which fits the encrypting side, where the text also ends at
  // its NUL.
  char* copy = strdup(reinterpret_cast<const char*>(plain.data()));
  if (copy == nullptr) return kKeyToolCryptoError;
  *outText = copy;
  return kKeyToolOk;
}

int CipherSelfTest() {
  bool good = true;
  // The conditions run in order: decryption needs the encrypted buffer, and the bytes are compared
  // only once the lengths agree. A failure clears the shared flag, which no later success sets
  // again. Both buffers are freed on either outcome, null ones included.
  auto roundTrip = [&good](CCipher& cipher, int length, const char* input) {
    int outLength = 0, plainCapacity = 0, plainLength = 0;
    unsigned char* out = nullptr;
    unsigned char* plain = nullptr;
    if (cipher.Encrypt(length, input, &outLength, &out, nullptr) != 0 ||
        cipher.Decrypt(outLength, reinterpret_cast<const char*>(out), &plainCapacity, &plainLength, &plain) !=
            0 ||
        plainLength != length || std::memcmp(plain, input, size_t(length)) != 0) {
      good = false;
    }
    std::free(out);
    std::free(plain);
  };

  CBuiltinRsaCipher rsa;
  // This round trip depends on the type-2 key files in the key folder; without them the self test
  // returns -1.
  roundTrip(rsa, 8, "testtext");

  static const char kData[] = "Test data ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  CPassphraseCipher first("self test passphrase one");
  // The size includes the final NUL, 47 bytes in all, so a zero byte has to survive the trip too.
  roundTrip(first, int(sizeof(kData)), kData);
  CPassphraseCipher second("self test passphrase two");
  (void)second;

  constexpr int kLargeSize = 20480000;
  // Allocated on the heap because about 20 MB would overflow a usual thread stack.
  std::unique_ptr<char[]> large(new char[kLargeSize]);
  // The values run from 0 to 254, so the data holds zero bytes and is not text.
  for (int i = 0; i < kLargeSize; ++i) large[i] = char(std::rand() % 255);
  roundTrip(first, kLargeSize, large.get());
  return good ? 0 : -1;
}

}  // namespace vireloft
