/*
 * Encrypts and decrypts byte buffers with RSA keys read from hexadecimal files, a constant XOR, or
 * a passphrase, and offers MD5 and random seed helpers. The RSA classes load their keys from the
 * key folder while being constructed, so SetCipherKeyFolder has to run before them to have an
 * effect. Results are malloc'ed blocks handed to the caller, and the kCipher codes tell a missing
 * key or passphrase from damaged input. The folder name and the random pool are shared by all
 * ciphers, each behind its own mutex.
 */
#include "shared/core/cipher/cipher.h"

// Has to come before md5.h: it makes the library provide the CryptoPP::Weak namespace that Md5Hex
// uses.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/default.h>
#include <crypto++/filters.h>
#include <crypto++/hex.h>
#include <crypto++/md5.h>
#include <crypto++/osrng.h>
#include <crypto++/randpool.h>
#include <crypto++/rsa.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "shared/base/io/files.h"
#include "shared/platform/time/clock.h"

#include "shared/platform/thread_annotations.h"

namespace vireloft {

namespace {

// Type 3 shares this constant with every build that reads the shipped files.
constexpr unsigned char kXorKey = 0x6B;

// Put ahead of the data by type 4 and tested after decryption; 85 characters.
constexpr char kPassphraseMarker[] =
    "Vireloft protected text follows; this line proves that the passphrase opened it. Okay";
// This catches a change of length only. The wording is part of the stored format as well: data
// written with another marker would be refused by DecryptBytes as a wrong passphrase.
static_assert(sizeof(kPassphraseMarker) - 1 == 85, "the check marker is 85 characters");
constexpr size_t kMarkerLength = sizeof(kPassphraseMarker) - 1;

// Held only while the string is read or replaced; CipherKeyFolder returns a copy, so file access
// happens without the lock.
CMutex g_keyFolderMutex;
std::string g_keyFolder GUARDED_BY(g_keyFolderMutex) = kDefaultCipherKeyFolder;

// malloc'ed, NUL-terminated copy of the bytes.
std::atomic<uint64_t> rsaDecryptions{0};

// The extra byte holds a NUL that reported lengths leave out. Zero bytes still give a valid
// one-byte block, so null means only that malloc failed.
unsigned char* CopyOut(const void* bytes, size_t length) {
  auto* block = static_cast<unsigned char*>(std::malloc(length + 1));
  if (block == nullptr) return nullptr;
  if (length > 0) std::memcpy(block, bytes, length);
  block[length] = '\0';
  return block;
}

// Adds a slash only when the folder does not end in one of either kind; an empty folder leaves the
// bare file name, relative to the working directory.
std::string KeyPath(const char* file) {
  std::string path = CipherKeyFolder();
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path + file;
}

// RSA text form: each chunk encrypted whole (NUL bytes included) and written
// as one upper-case hexadecimal line.
int RsaEncryptText(const std::vector<unsigned char>& publicKey, int length, const char* input, int* outLength,
                   unsigned char** outBuffer, const char* seed) {
  // The key is tested first, so a missing key is reported even when the other arguments are bad
  // too.
  if (publicKey.empty()) return kCipherNoPublicKey;
  if (input == nullptr || length <= 0 || outBuffer == nullptr) return kCipherBadArgument;
  try {
    CryptoPP::ArraySource keySource(publicKey.data(), publicKey.size(), true);
    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(keySource);

    // The pool belongs to this call, so encryption does not need RandomPoolMutex.
    CryptoPP::RandomPool pool;
    if (seed != nullptr) {
      pool.IncorporateEntropy(reinterpret_cast<const CryptoPP::byte*>(seed), std::strlen(seed));
    } else {
      char* fresh = MakeRandomSeedText();
      if (fresh == nullptr) return kCipherNoPublicKey;
      pool.IncorporateEntropy(reinterpret_cast<const CryptoPP::byte*>(fresh), std::strlen(fresh));
      std::free(fresh);
    }

    std::string text(kRsaTextPrefix);
    std::vector<CryptoPP::byte> block(encryptor.FixedCiphertextLength());
    // With 2 * kRsaChunkBytes + 5 input bytes this writes three lines, the last one from 5 bytes.
    // A chunk must fit the key's OAEP limit; otherwise Encrypt throws and the call returns
    // kCipherNoPublicKey.
    for (int offset = 0; offset < length; offset += kRsaChunkBytes) {
      size_t chunk = size_t(std::min(kRsaChunkBytes, length - offset));
      encryptor.Encrypt(pool, reinterpret_cast<const CryptoPP::byte*>(input + offset), chunk, block.data());
      // The source owns and deletes the encoder and sink, while text is only referenced. A
      // 2048-bit key gives 256 bytes per chunk, hence 512 digits and the line feed.
      CryptoPP::ArraySource(block.data(), block.size(), true,
                            new CryptoPP::HexEncoder(new CryptoPP::StringSink(text), true));
      text += '\n';
    }
    unsigned char* out = CopyOut(text.data(), text.size());
    // A failed allocation shares its code with a missing key, as does a failed seed above.
    if (out == nullptr) return kCipherNoPublicKey;
    *outBuffer = out;
    if (outLength != nullptr) *outLength = int(text.size());
    return kCipherOk;
  } catch (const CryptoPP::Exception&) {
    // A key file that does not decode counts as no key.
    return kCipherNoPublicKey;
  }
}

// Decrypts the RSA text line by line. Every line must decrypt: a damaged line
// anywhere fails the whole text, so no caller takes incomplete text for good.
int RsaDecryptText(const std::vector<unsigned char>& privateKey, int length, const char* input,
                   int* outCapacity, int* outLength, unsigned char** outBuffer) {
  if (privateKey.empty()) return kCipherNoPrivateKey;
  if (input == nullptr || length <= 0 || outBuffer == nullptr) return kCipherBadArgument;
  // The length test comes first so that memcmp never reads beyond a short input.
  if (length < kRsaTextPrefixLength || std::memcmp(input, kRsaTextPrefix, kRsaTextPrefixLength) != 0) {
    return kCipherBadArgument;
  }
  const char* body = input + kRsaTextPrefixLength;
  // Stops at the first NUL or at the given length, so the input need not be terminated and a NUL
  // counted in the length is not taken for part of a line.
  size_t bodyLength = strnlen(body, size_t(length - kRsaTextPrefixLength));

  std::unique_ptr<CryptoPP::RSAES_OAEP_SHA_Decryptor> decryptor;
  // The key is decoded in its own try block so that an undecodable key is told apart from
  // ciphertext that does not decrypt.
  try {
    CryptoPP::ArraySource keySource(privateKey.data(), privateKey.size(), true);
    decryptor = std::make_unique<CryptoPP::RSAES_OAEP_SHA_Decryptor>(keySource);
  } catch (const CryptoPP::Exception&) {
    return kCipherNoPrivateKey;
  }

  int result = kCipherBadArgument;  // stays so when there is no line at all
  std::string plain;
  std::vector<CryptoPP::byte> piece(decryptor->FixedMaxPlaintextLength());
  size_t pos = 0;
  while (pos < bodyLength) {
    size_t end = pos;
    while (end < bodyLength && body[end] != '\n') ++end;
    // Empty lines are skipped and leave result as it was.
    if (end > pos) {
      std::string cipherBytes;
      // The decoder ignores characters that are not hexadecimal digits, so a carriage return at
      // the end of a line does no harm. A line holding nothing else decodes to zero bytes and
      // fails the size check.
      CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(body + pos), end - pos, true,
                             new CryptoPP::HexDecoder(new CryptoPP::StringSink(cipherBytes)));
      bool good = false;
      // The library reads a whole modulus-sized block: check the size first.
      if (cipherBytes.size() == decryptor->FixedCiphertextLength()) {
        // Counts attempts, including those that fail; lines of the wrong size are not counted.
        rsaDecryptions.fetch_add(1);
        try {
          // The pool is shared by all threads and Decrypt draws from it. The lock is taken per
          // line, so other threads can get in between the lines of a long text.
          CMutexLock lock(RandomPoolMutex());
          CryptoPP::DecodingResult r = decryptor->Decrypt(
              RandomPoolInstance(), reinterpret_cast<const CryptoPP::byte*>(cipherBytes.data()),
              cipherBytes.size(), piece.data());
          if (r.isValidCoding) {
            plain.append(reinterpret_cast<const char*>(piece.data()), r.messageLength);
            good = true;
          }
        } catch (const CryptoPP::Exception&) {
        }
      }
      // The first line that fails ends the work: no later line is tried.
      if (!good) return kCipherDamaged;
      result = kCipherOk;
    }
    pos = end + 1;
  }
  // Still kCipherBadArgument here when nothing but the prefix and empty lines was found.
  if (result != kCipherOk) return result;

  unsigned char* out = CopyOut(plain.data(), plain.size());
  if (out == nullptr) return kCipherDamaged;
  *outBuffer = out;
  if (outLength != nullptr) *outLength = int(plain.size());
  // The capacity counts the closing NUL: 10 plain bytes give length 10 and capacity 11.
  if (outCapacity != nullptr) *outCapacity = int(plain.size()) + 1;
  return kCipherOk;
}

}  // namespace

uint64_t RsaDecryptionCount() { return rsaDecryptions.load(); }

// Returns string literals, which must not be freed.
const char* CipherResultText(int result) {
  switch (result) {
    case kCipherOk:
      return "done";
    case kCipherBadArgument:
      return "bad argument";
    case kCipherNoPrivateKey:
      return "no private key";
    case kCipherNoPublicKey:
      return "no public key";
    case kCipherDamaged:
      return "ciphertext did not decrypt";
    case kCipherBadPassphrase:
      return "no or wrong passphrase";
    default:
      return "unknown result";
  }
}

// --- CCipher ---

CCipher::~CCipher() = default;

// Only copies the bytes; they are first decoded when Decrypt runs, so a malformed key shows up
// there and not here. On -1 the previous key stays in place.
int CCipher::SetPrivateKey(int length, const void* bytes) {
  if (bytes == nullptr || length <= 0) return -1;
  const auto* p = static_cast<const unsigned char*>(bytes);
  privateKey_.assign(p, p + length);
  return 0;
}

int CCipher::SetPublicKey(int length, const void* bytes) {
  if (bytes == nullptr || length <= 0) return -1;
  const auto* p = static_cast<const unsigned char*>(bytes);
  publicKey_.assign(p, p + length);
  return 0;
}

// Copies the keys alone; type_ comes from the constructor of the receiving class.
void CCipher::CopyKeysFrom(const CCipher& other) {
  privateKey_ = other.privateKey_;
  publicKey_ = other.publicKey_;
}

int CCipher::Encrypt(int length, const char* input, int* outLength, unsigned char** outBuffer,
                     const char* seed) {
  return RsaEncryptText(publicKey_, length, input, outLength, outBuffer, seed);
}

int CCipher::Decrypt(int length, const char* input, int* outCapacity, int* outLength,
                     unsigned char** outBuffer) {
  return RsaDecryptText(privateKey_, length, input, outCapacity, outLength, outBuffer);
}

// --- key files ---

void SetCipherKeyFolder(const char* folder) {
  CMutexLock lock(g_keyFolderMutex);
  // A null or empty folder restores the default. Ciphers that already exist keep the keys they
  // loaded.
  g_keyFolder = (folder != nullptr && *folder != '\0') ? folder : kDefaultCipherKeyFolder;
}

std::string CipherKeyFolder() {
  CMutexLock lock(g_keyFolderMutex);
  return g_keyFolder;
}

// Clears der before anything else, so it is empty after every false return and a vector can be
// reused for several files. A file without a single hexadecimal digit counts as a failure too.
bool LoadHexKeyFile(const char* path, std::vector<unsigned char>& der) {
  der.clear();
  if (path == nullptr || *path == '\0') return false;
  if (!PathExists(path)) return false;
  std::unique_ptr<CStrBuf> hex = ReadWholeFile(path, nullptr, nullptr, "rb");
  if (hex == nullptr || hex->length == 0) return false;
  try {
    std::string bytes;
    CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(hex->data), size_t(hex->length), true,
                           new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
    der.assign(bytes.begin(), bytes.end());
  } catch (const CryptoPP::Exception&) {
    der.clear();
  }
  return !der.empty();
}

// Tries the bytes as a private key and then as a public key, since the file does not say which it
// holds. 0 means that the file is absent, unreadable or neither kind of key.
int RsaKeyFileBits(const char* path) {
  std::vector<unsigned char> der;
  if (!LoadHexKeyFile(path, der)) return 0;
  try {
    CryptoPP::ArraySource source(der.data(), der.size(), true);
    CryptoPP::RSA::PrivateKey key;
    key.Load(source);
    return int(key.GetModulus().BitCount());
  } catch (const CryptoPP::Exception&) {
  }
  try {
    // A fresh source is needed because the first attempt has already consumed bytes from the other
    // one.
    CryptoPP::ArraySource source(der.data(), der.size(), true);
    CryptoPP::RSA::PublicKey key;
    key.Load(source);
    return int(key.GetModulus().BitCount());
  } catch (const CryptoPP::Exception&) {
  }
  return 0;
}

std::vector<CWeakKeyFile> WeakCipherKeyFiles() {
  std::vector<CWeakKeyFile> weak;
  for (const char* name : {kType1PrivateKeyFile, kType2PrivateKeyFile, kType2PublicKeyFile}) {
    const std::string path = KeyPath(name);
    const int bits = RsaKeyFileBits(path.c_str());
    // Files that gave 0 bits are left out, and a key of exactly kMinRsaKeyBits is not listed.
    if (bits > 0 && bits < kMinRsaKeyBits) weak.push_back({path, bits});
  }
  return weak;
}

// A key file that fails to load is not reported here; the key stays empty and Decrypt answers
// kCipherNoPrivateKey. No public key is loaded, so Encrypt answers kCipherNoPublicKey until one is
// set.
CBuiltinRsaDecryptor::CBuiltinRsaDecryptor() {
  std::vector<unsigned char> key;
  if (LoadHexKeyFile(KeyPath(kType1PrivateKeyFile).c_str(), key)) {
    SetPrivateKey(int(key.size()), key.data());
  }
  type_ = 1;
}

// The two files load independently: with only one of them present, the object can still work in
// that one direction.
CBuiltinRsaCipher::CBuiltinRsaCipher() {
  std::vector<unsigned char> key;
  if (LoadHexKeyFile(KeyPath(kType2PrivateKeyFile).c_str(), key)) {
    SetPrivateKey(int(key.size()), key.data());
  }
  if (LoadHexKeyFile(KeyPath(kType2PublicKeyFile).c_str(), key)) {
    SetPublicKey(int(key.size()), key.data());
  }
  type_ = 2;
}

std::unique_ptr<CCipher> CBuiltinRsaDecryptor::Clone() const {
  // The constructor reads the key file of the current folder again; CopyKeysFrom then replaces the
  // result, so the copy has this object's keys even if the folder has changed since.
  auto copy = std::make_unique<CBuiltinRsaDecryptor>();
  copy->CopyKeysFrom(*this);
  return copy;
}

std::unique_ptr<CCipher> CBuiltinRsaCipher::Clone() const {
  auto copy = std::make_unique<CBuiltinRsaCipher>();
  copy->CopyKeysFrom(*this);
  return copy;
}

// --- CXorCipher ---

CXorCipher::CXorCipher() { type_ = 3; }

std::unique_ptr<CCipher> CXorCipher::Clone() const { return std::make_unique<CXorCipher>(); }

// XOR with one constant byte: 'A' (0x41) becomes 0x2A, and a second pass turns it back into 0x41.
// An input byte equal to the key becomes NUL, so the result must be read by its length. Null input
// or a negative length succeeds with an empty block.
int CXorCipher::Encrypt(int length, const char* input, int* outLength, unsigned char** outBuffer,
                        const char*) {
  if (outBuffer == nullptr) return kCipherBadArgument;
  if (input == nullptr || length < 0) length = 0;
  auto* block = static_cast<unsigned char*>(std::malloc(size_t(length) + 32));
  if (block == nullptr) return kCipherBadArgument;
  for (int i = 0; i < length; ++i) block[i] = static_cast<unsigned char>(input[i]) ^ kXorKey;
  block[length] = '\0';
  *outBuffer = block;
  if (outLength != nullptr) *outLength = length;
  return kCipherOk;
}

// XOR undoes itself, so this is the same pass; the capacity argument is not written.
int CXorCipher::Decrypt(int length, const char* input, int*, int* outLength, unsigned char** outBuffer) {
  return Encrypt(length, input, outLength, outBuffer, nullptr);
}

// --- CPassphraseCipher ---

CPassphraseCipher::CPassphraseCipher(const char* passphrase) {
  // An empty passphrase is still a passphrase; only null leaves the flag unset, and Clone passes
  // null on to keep that difference.
  if (passphrase != nullptr) {
    hasPassphrase_ = true;
    passphrase_ = passphrase;
  }
  type_ = 4;
}

std::unique_ptr<CCipher> CPassphraseCipher::Clone() const {
  return std::make_unique<CPassphraseCipher>(hasPassphrase_ ? passphrase_.c_str() : nullptr);
}

int CPassphraseCipher::EncryptBytes(const char* input, size_t length, bool hex, std::string& out) const {
  if (!hasPassphrase_) return kCipherBadPassphrase;
  out.clear();
  try {
    // Each stage owns the one behind it and the encryptor owns the whole chain, so nothing is
    // deleted by hand; out is only referenced.
    CryptoPP::BufferedTransformation* sink = new CryptoPP::StringSink(out);
    if (hex) sink = new CryptoPP::HexEncoder(sink, true);
    CryptoPP::LegacyEncryptorWithMAC encryptor(reinterpret_cast<const CryptoPP::byte*>(passphrase_.data()),
                                               passphrase_.size(), sink);
    encryptor.Put(reinterpret_cast<const CryptoPP::byte*>(kPassphraseMarker), kMarkerLength);
    if (length > 0) encryptor.Put(reinterpret_cast<const CryptoPP::byte*>(input), length);
    // Flushes the last cipher block and the remaining digits; without it the output would be cut
    // short.
    encryptor.MessageEnd();
  } catch (const CryptoPP::Exception&) {
    out.clear();
    return kCipherBadPassphrase;
  }
  return kCipherOk;
}

// Decrypts into a local string first, so out receives nothing until the passphrase, the
// authentication code and the marker have been checked. Without a passphrase it returns before
// clearing out.
int CPassphraseCipher::DecryptBytes(const char* input, size_t length, bool hex, std::string& out) const {
  if (!hasPassphrase_) return kCipherBadPassphrase;
  out.clear();
  std::string plain;
  auto* decryptor =
      new CryptoPP::LegacyDecryptorWithMAC(reinterpret_cast<const CryptoPP::byte*>(passphrase_.data()),
                                           passphrase_.size(), new CryptoPP::StringSink(plain));
  // The head of the chain owns the rest of it.
  std::unique_ptr<CryptoPP::BufferedTransformation> head;
  if (hex) {
    head = std::make_unique<CryptoPP::HexDecoder>(decryptor);
  } else {
    head.reset(decryptor);
  }
  try {
    if (length > 0) head->Put(reinterpret_cast<const CryptoPP::byte*>(input), length);
    head->MessageEnd();
  } catch (const CryptoPP::Exception&) {
    // The decryptor is still alive here because head owns it. Its state tells a wrong passphrase
    // from data that was altered or cut off.
    return decryptor->CurrentState() == CryptoPP::LegacyDecryptor::KEY_BAD ? kCipherBadPassphrase
                                                                           : kCipherDamaged;
  }
  if (decryptor->CurrentState() == CryptoPP::LegacyDecryptor::KEY_BAD) return kCipherBadPassphrase;
  if (plain.size() < kMarkerLength || plain.compare(0, kMarkerLength, kPassphraseMarker) != 0) {
    return kCipherBadPassphrase;
  }
  // Strips the marker: 95 decrypted bytes leave 10. With exactly 85 the result is empty and still
  // a success.
  out.assign(plain, kMarkerLength, std::string::npos);
  return kCipherOk;
}

int CPassphraseCipher::Encrypt(int length, const char* input, int* outLength, unsigned char** outBuffer,
                               const char*) {
  if (!hasPassphrase_) return kCipherBadPassphrase;
  // Empty input is refused here, whereas EncryptToBuffer and DecryptToBuffer pass a zero length
  // on.
  if (input == nullptr || length <= 0 || outBuffer == nullptr) return kCipherBadArgument;
  std::string out;
  int result = EncryptBytes(input, size_t(length), true, out);
  if (result != kCipherOk) return result;
  unsigned char* block = CopyOut(out.data(), out.size());
  if (block == nullptr) return kCipherBadArgument;
  *outBuffer = block;
  if (outLength != nullptr) *outLength = int(out.size());
  return kCipherOk;
}

int CPassphraseCipher::Decrypt(int length, const char* input, int*, int* outLength,
                               unsigned char** outBuffer) {
  if (!hasPassphrase_) return kCipherBadPassphrase;
  if (input == nullptr || length <= 0 || outBuffer == nullptr) return kCipherBadArgument;
  std::string out;
  int result = DecryptBytes(input, size_t(length), true, out);
  if (result != kCipherOk) return result;
  unsigned char* block = CopyOut(out.data(), out.size());
  if (block == nullptr) return kCipherDamaged;
  *outBuffer = block;
  if (outLength != nullptr) *outLength = int(out.size());
  return kCipherOk;
}

namespace {
void StoreInBuffer(const std::string& bytes, CStrBuf& output) {
  output.Empty();
  output.SetCapacity(int(bytes.size()) + 32);
  output.Assign(int(bytes.size()), bytes.data());
}
}  // namespace

// The input has been read completely before output is touched, so both may be the same buffer. On
// failure output keeps its old content.
int CPassphraseCipher::DecryptToBuffer(const CStrBuf& input, CStrBuf& output, int hex) {
  std::string out;
  int result = DecryptBytes(input.data, size_t(input.length), hex != 0, out);
  if (result == kCipherOk) StoreInBuffer(out, output);
  return result;
}

int CPassphraseCipher::EncryptToBuffer(const CStrBuf& input, CStrBuf& output, int hex) {
  std::string out;
  int result = EncryptBytes(input.data, size_t(input.length), hex != 0, out);
  if (result == kCipherOk) StoreInBuffer(out, output);
  return result;
}

// --- helpers ---

int Md5Hex(int length, const unsigned char* data, char** out) {
  if (out == nullptr) return -1;
  CryptoPP::Weak::MD5 md5;
  CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
  // Null data or a length of zero or less gives the digest of the empty message.
  md5.CalculateDigest(digest, data, (data != nullptr && length > 0) ? size_t(length) : 0);
  static const char kDigits[] = "0123456789abcdef";
  char* text = static_cast<char*>(std::malloc(2 * sizeof(digest) + 1));
  if (text == nullptr) return -1;
  // The high half of each byte comes first: 0xd4 is written as "d4". The 16 digest bytes fill 32
  // characters, followed by the NUL.
  for (size_t i = 0; i < sizeof(digest); ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 15];
  }
  text[2 * sizeof(digest)] = '\0';
  *out = text;
  return 0;
}

char* MakeRandomSeedText() {
  // Printable-range bytes from the system's generator, then the time and one
  // more random number, as the seed text has always looked.
  unsigned char raw[260];
  try {
    CryptoPP::OS_GenerateRandomBlock(false, raw, sizeof(raw));
  } catch (const CryptoPP::Exception&) {
    return nullptr;
  }
  char text[256 + 64];
  // The values run from 97 to 223 and are never 0, so strlen in RsaEncryptText sees all 255 of
  // them.
  for (int i = 0; i < 255; ++i) text[i] = char(raw[i] % 127 + 97);
  unsigned int extra = 0;
  std::memcpy(&extra, raw + 255, sizeof(extra));
  // Continues right behind the 255 characters; the 65 bytes left are enough for a 64-bit time, 8
  // hexadecimal digits and the NUL.
  std::snprintf(text + 255, sizeof(text) - 255, "%ld%x", long(platform::WallClockNow()), extra);
  return strdup(text);
}

// Seeded from the system on first use and kept until the program ends. Hold RandomPoolMutex for as
// long as the pool is in use, not just while fetching the reference.
CryptoPP::RandomPool& RandomPoolInstance() {
  static CryptoPP::AutoSeededRandomPool pool;
  return pool;
}

CMutex& RandomPoolMutex() {
  static CMutex mutex;
  return mutex;
}

}  // namespace vireloft
