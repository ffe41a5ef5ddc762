/*
 * Tests the four cipher types behind CCipher, the key file queries, the MD5 helper and the random
 * seed text. Encrypt and Decrypt wrap the calls that return a malloc-style buffer, and TakeOutput
 * copies and frees it, so the tests compare plain Outcome values. The RSA tests depend on a key
 * folder shared by the whole process, which the fixture sets before each test and clears
 * afterwards. Tests that use other keys must change that folder before they create their cipher.
 */
#include "shared/core/cipher/cipher.h"

#include <crypto++/default.h>
#include <crypto++/filters.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/io/files.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// Result of one Encrypt or Decrypt call, buffer copied out and freed.
struct Outcome {
  // Zero means success; the negative codes tell bad input, a missing key, a failed decryption and
  // a refused passphrase apart.
  int result = 0;
  // Separates "no buffer returned" from "a buffer of length zero"; both would leave the text
  // empty.
  bool hasBuffer = false;
  std::string text;
  int capacity = 0;
};

// Copies a result buffer into o and frees it; it must end in a zero byte.
void TakeOutput(Outcome& o, unsigned char* out, int length) {
  if (out == nullptr) return;
  o.hasBuffer = true;
  // Copies by length, since the plain text may hold zero bytes.
  o.text.assign(reinterpret_cast<char*>(out), size_t(length));
  // Reads one byte past the reported length, so every returned buffer must have room for length +
  // 1 bytes.
  EXPECT_EQ(out[length], '\0');
  std::free(out);
}

// A null seed leaves the choice to the cipher.
Outcome Encrypt(CCipher& cipher, const std::string& input, const char* seed = nullptr) {
  Outcome o;
  int length = 0;
  unsigned char* out = nullptr;
  o.result = cipher.Encrypt(int(input.size()), input.data(), &length, &out, seed);
  TakeOutput(o, out, length);
  return o;
}

Outcome Decrypt(CCipher& cipher, const std::string& input) {
  Outcome o;
  int length = 0;
  unsigned char* out = nullptr;
  o.result = cipher.Decrypt(int(input.size()), input.data(), &o.capacity, &length, &out);
  TakeOutput(o, out, length);
  return o;
}

// Points the key folder at the shipped default keys for each test.
class CipherTest : public ::testing::Test {
 protected:
  // Runs before the test body, so ciphers created there find the shipped keys.
  void SetUp() override { SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str()); }
  // Clears the folder so that one test's setting does not carry over into the next.
  void TearDown() override { SetCipherKeyFolder(nullptr); }
};

// Hexadecimal digits of one line of the shipped type-2 key's text.
size_t ShippedLineDigits() {
  // One hexadecimal digit holds four bits, so a 3072-bit key gives 768 digits.
  return size_t(
      RsaKeyFileBits((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys/" + kType2PublicKeyFile).c_str()) / 4);
}

// The period of 26 does not divide the chunk size of 64, so neighbouring chunks differ: the second
// begins with "m". Swapped or repeated chunks would therefore show up in a comparison.
std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char('a' + i % 26);
  return s;
}

TEST_F(CipherTest, RsaTextHasOneHexLinePerChunkAndRoundTrips) {
  // The line count is the length divided by 64, rounded up: 64 bytes fit in one line, 65 need two
  // and 130 need three.
  struct Case {
    size_t length;
    size_t lines;
  } cases[] = {{1, 1}, {63, 1}, {64, 1}, {65, 2}, {128, 2}, {130, 3}};
  CBuiltinRsaCipher cipher;
  ASSERT_EQ(cipher.GetType(), 2);
  const size_t digits = ShippedLineDigits();
  ASSERT_EQ(digits, 768u);  // 3072 bits
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string plain = Pattern(c.length);
    Outcome enc = Encrypt(cipher, plain);
    ASSERT_EQ(enc.result, 0);
    // Eight characters of prefix, then the digits and one line break for each chunk. For 65 bytes
    // that is 8 + 2 * 769 = 1546.
    ASSERT_EQ(enc.text.size(), 8 + (digits + 1) * c.lines);
    EXPECT_EQ(enc.text.substr(0, 8), "499602D2");
    for (size_t line = 0; line < c.lines; ++line) {
      std::string hex = enc.text.substr(8 + (digits + 1) * line, digits);
      EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
      EXPECT_EQ(enc.text[8 + (digits + 1) * line + digits], '\n');
    }
    Outcome dec = Decrypt(cipher, enc.text);
    EXPECT_EQ(dec.result, 0);
    EXPECT_EQ(dec.text, plain);
  }
}

TEST_F(CipherTest, RsaKeepsNulBytesInsideAChunk) {
  CBuiltinRsaCipher cipher;
  // The explicit length is needed, as the string would otherwise end at the first zero byte.
  std::string plain("ab\0cd", 5);
  // The total is 5 + 70 + 3 = 78 bytes, so the second chunk starts with eleven zero bytes in front
  // of "end". Leading zeros must not be lost when a chunk is decrypted.
  plain += std::string(70, '\0') + "end";
  Outcome enc = Encrypt(cipher, plain);
  ASSERT_EQ(enc.result, 0);
  Outcome dec = Decrypt(cipher, enc.text);
  EXPECT_EQ(dec.result, 0);
  EXPECT_EQ(dec.text, plain);
}

TEST_F(CipherTest, RsaSeedsGiveDifferentCiphertexts) {
  CBuiltinRsaCipher cipher;
  Outcome a = Encrypt(cipher, "secret");
  Outcome b = Encrypt(cipher, "secret");
  Outcome c = Encrypt(cipher, "secret", "a fixed seed text");
  // Equal input must not give equal output when no seed is passed. Decryption needs no seed, so
  // text made with a fixed one reads back the same way.
  EXPECT_NE(a.text, b.text);
  EXPECT_EQ(Decrypt(cipher, c.text).text, "secret");
}

TEST_F(CipherTest, RsaBadArgumentsAndMalformedText) {
  CBuiltinRsaCipher cipher;
  // RSA refuses empty input and returns no buffer, unlike the XOR cipher, which accepts it.
  Outcome empty = Encrypt(cipher, "");
  EXPECT_EQ(empty.result, -1);
  EXPECT_FALSE(empty.hasBuffer);
  int length = 0;
  unsigned char* out = nullptr;
  EXPECT_EQ(cipher.Encrypt(4, nullptr, &length, &out, nullptr), -1);
  EXPECT_EQ(cipher.Encrypt(4, "abcd", &length, nullptr, nullptr), -1);

  // Text without the prefix or without any filled line is refused as bad input, -1. Once there is
  // a line to decrypt, a failure is reported as -4, even when the block is short.
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {"499602D2", -1},                                                 // prefix, no line
      {"499602D2\n\n\n", -1},                                           // only empty lines
      {"49960", -1},                                                    // shorter than the prefix
      {"ABCDEF0123456789", -1},                                         // no prefix
      {"499602D2" + std::string(ShippedLineDigits(), 'A') + "\n", -4},  // well formed, not ours
      {"499602D2" + std::string(10, 'A') + "\n", -4},                   // short block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    Outcome dec = Decrypt(cipher, c.text);
    EXPECT_EQ(dec.result, c.result);
    EXPECT_FALSE(dec.hasBuffer);
  }
}

TEST_F(CipherTest, RsaLineSeparatorsAreLenient) {
  CBuiltinRsaCipher cipher;
  std::string plain = Pattern(150);
  Outcome enc = Encrypt(cipher, plain);
  ASSERT_EQ(enc.result, 0);
  // One variant turns each line break into three, the other into CR LF. Empty lines are skipped
  // and the carriage return is ignored, so both must decrypt to the same text.
  std::string spaced, crlf;
  for (char ch : enc.text) {
    spaced += ch;
    if (ch == '\n') spaced += "\n\n";
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  }
  EXPECT_EQ(Decrypt(cipher, spaced).text, plain);
  EXPECT_EQ(Decrypt(cipher, crlf).text, plain);
}

// A damaged line anywhere fails the whole text; nothing partial comes back.
TEST_F(CipherTest, RsaDamagedLineFailsWholeText) {
  CBuiltinRsaCipher cipher;
  std::string plain = Pattern(64 * 3);
  Outcome enc = Encrypt(cipher, plain);
  ASSERT_EQ(enc.result, 0);
  for (int line : {0, 1, 2}) {
    SCOPED_TRACE(line);
    std::string damaged = enc.text;
    char& digit = damaged[8 + (ShippedLineDigits() + 1) * line + 100];
    digit = digit == '0' ? '1' : '0';
    Outcome dec = Decrypt(cipher, damaged);
    EXPECT_EQ(dec.result, -4);
    EXPECT_FALSE(dec.hasBuffer);
  }
}

TEST_F(CipherTest, TypeOneDecryptsOnlyAndHoldsAnotherKey) {
  // This type holds a private key only, so encrypting fails with -3 for want of a public key.
  CBuiltinRsaDecryptor type1;
  EXPECT_EQ(type1.GetType(), 1);
  EXPECT_TRUE(type1.HasPrivateKey());
  EXPECT_FALSE(type1.HasPublicKey());
  Outcome enc = Encrypt(type1, "text");
  EXPECT_EQ(enc.result, -3);
  EXPECT_FALSE(enc.hasBuffer);

  CBuiltinRsaCipher type2;
  // The text is well formed but made for another key pair, so it gets past the format check and
  // fails with -4.
  Outcome foreign = Encrypt(type2, "text");
  EXPECT_EQ(Decrypt(type1, foreign.text).result, -4);
}

TEST_F(CipherTest, MissingOrBadKeyFilesGiveNoKeyResults) {
  testing::TempDir dir;
  // The folder is empty, so both keys are missing. Encrypting then gives -3 and decrypting -2,
  // which tells a caller which half of the pair is absent.
  SetCipherKeyFolder(dir.path().c_str());
  {
    CBuiltinRsaCipher none;
    EXPECT_FALSE(none.HasPrivateKey());
    EXPECT_EQ(Encrypt(none, "x").result, -3);
    EXPECT_EQ(Decrypt(none, "499602D2AB\n").result, -2);
  }
  // Hexadecimal that is no key.
  for (const char* name : {kType2PrivateKeyFile, kType2PublicKeyFile}) {
    // Readable hexadecimal that holds no key must give the same two codes as a missing file. The
    // cipher is created after the files are written.
    testing::WriteText(dir / name, "3003020101");
  }
  {
    CBuiltinRsaCipher garbage;
    EXPECT_EQ(Encrypt(garbage, "x").result, -3);
    EXPECT_EQ(Decrypt(garbage, "499602D2AB\n").result, -2);
  }
}

// Key files of the old size (1024 bits, exponent 17) still read what was
// protected with them, and they are named as weak; today's are not.
TEST_F(CipherTest, OldSmallKeysStillDecryptAndAreNamedWeak) {
  const std::string old = std::string(VIRELOFT_FIXTURES) + "/cipher/keys1024";
  SetCipherKeyFolder(old.c_str());
  // Binary mode keeps the stored bytes exactly as they are.
  std::unique_ptr<CStrBuf> stored = ReadWholeFile(
      (std::string(VIRELOFT_FIXTURES) + "/cipher/protected1024.txt").c_str(), nullptr, nullptr, "rb");
  ASSERT_NE(stored, nullptr);
  CBuiltinRsaCipher cipher;
  Outcome dec = Decrypt(cipher, std::string(stored->data, size_t(stored->length)));
  EXPECT_EQ(dec.result, 0);
  // The expected text is fixed, which ties today's code to data written with keys of this size.
  EXPECT_EQ(dec.text, "old 1024-bit password");
  // And they still protect new values.
  EXPECT_EQ(Decrypt(cipher, Encrypt(cipher, "again").text).text, "again");

  const struct {
    std::string folder;
    std::vector<std::string> weak;
  } cases[] = {
      {old, {kType1PrivateKeyFile, kType2PrivateKeyFile, kType2PublicKeyFile}},
      {std::string(VIRELOFT_SOURCE_DIR) + "/data/keys", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    SetCipherKeyFolder(c.folder.c_str());
    std::vector<std::string> named;
    for (const CWeakKeyFile& weak : WeakCipherKeyFiles()) {
      EXPECT_EQ(weak.bits, 1024);
      // Searching backwards from position 0 can only match at the start, so this checks that the
      // path begins with the folder.
      EXPECT_EQ(weak.path.rfind(c.folder + "/", 0), 0u) << weak.path;
      named.push_back(weak.path.substr(c.folder.size() + 1));
    }
    // The comparison includes the order: type 1 private, type 2 private, type 2 public. The
    // shipped folder must name no file at all.
    EXPECT_EQ(named, c.weak);
  }
}

TEST_F(CipherTest, KeyFileBitsOfPrivateAndPublicKeys) {
  testing::TempDir dir;
  testing::WriteText(dir / "garbage.hex", "3003020101");
  const std::string shipped = std::string(VIRELOFT_SOURCE_DIR) + "/data/keys/";
  const std::string old = std::string(VIRELOFT_FIXTURES) + "/cipher/keys1024/";
  // The size is read from private and public key files alike. A file that holds no key and a file
  // that does not exist both give 0.
  const struct {
    std::string path;
    int bits;
  } cases[] = {
      {shipped + kType2PrivateKeyFile, 3072},
      {shipped + kType2PublicKeyFile, 3072},
      {old + kType1PrivateKeyFile, 1024},
      {old + "rsa1_public.hex", 1024},
      {dir / "garbage.hex", 0},
      {dir / "missing.hex", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RsaKeyFileBits(c.path.c_str()), c.bits) << c.path;
}

TEST_F(CipherTest, SetKeyCopiesAndRefusesEmpty) {
  CXorCipher cipher;
  const char key[] = "abc";
  // A length of zero and a null pointer are each refused with -1, and only the last call stores a
  // key.
  EXPECT_EQ(cipher.SetPrivateKey(0, key), -1);
  EXPECT_EQ(cipher.SetPublicKey(3, nullptr), -1);
  EXPECT_EQ(cipher.SetPrivateKey(3, key), 0);
  EXPECT_TRUE(cipher.HasPrivateKey());
}

TEST_F(CipherTest, RsaDecryptionsOnManyThreads) {
  CBuiltinRsaCipher cipher;
  std::string text = Encrypt(cipher, Pattern(200)).text;
  std::vector<std::thread> threads;
  // One slot for each thread, so no lock is needed: different elements of a vector of int may be
  // written at the same time.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it; the rest is captured by
    // reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      CBuiltinRsaCipher own;
      // Each thread has its own cipher and shares only the key folder and the text. A correct
      // round adds 1, so 5 means that all rounds succeeded.
      for (int i = 0; i < 5; ++i) good[size_t(t)] += Decrypt(own, text).text == Pattern(200);
    });
  }
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 5);
}

TEST_F(CipherTest, XorIsOwnInverseAndKeepsItsConstant) {
  CXorCipher cipher;
  EXPECT_EQ(cipher.GetType(), 3);
  std::string plain("A\0\xff text", 8);
  Outcome enc = Encrypt(cipher, plain);
  ASSERT_EQ(enc.result, 0);
  // XOR works byte by byte without header or padding, so the length stays the same.
  ASSERT_EQ(enc.text.size(), plain.size());
  // The constant is part of the file format of the shipped data files.
  EXPECT_EQ(static_cast<unsigned char>(enc.text[0]), 'A' ^ 0x6B);
  // A zero byte encrypts to the constant itself, while "A" (0x41) becomes 0x2A.
  EXPECT_EQ(static_cast<unsigned char>(enc.text[1]), 0x6B);
  Outcome dec = Decrypt(cipher, enc.text);
  EXPECT_EQ(dec.result, 0);
  EXPECT_EQ(dec.text, plain);
  Outcome empty = Encrypt(cipher, "");
  // Empty input succeeds here and still returns a buffer, which holds only the terminating zero.
  EXPECT_EQ(empty.result, 0);
  EXPECT_TRUE(empty.hasBuffer);
  EXPECT_EQ(empty.text, "");
}

TEST_F(CipherTest, PassphraseRoundTripAndFailures) {
  CPassphraseCipher cipher("correct horse");
  EXPECT_EQ(cipher.GetType(), 4);
  // The count of 24 takes in the zero byte and "binary" behind it, so a cut at the first zero
  // would fail the comparison.
  std::string plain("[Main]\nkey=value\n\0binary", 24);
  Outcome enc = Encrypt(cipher, plain);
  ASSERT_EQ(enc.result, 0);
  EXPECT_EQ(enc.text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  Outcome dec = Decrypt(cipher, enc.text);
  EXPECT_EQ(dec.result, 0);
  EXPECT_EQ(dec.text, plain);

  CPassphraseCipher wrong("battery staple");
  CPassphraseCipher none(nullptr);
  std::string damaged = enc.text;
  // This digit is near the end, behind the key check at the start. The passphrase is therefore
  // accepted and the damage is found only later, which gives -4 instead of -5.
  char& digit = damaged[damaged.size() - 5];
  digit = digit == '0' ? '1' : '0';
  struct Case {
    const char* what;
    CPassphraseCipher* cipher;
    std::string text;
    int result;
  } cases[] = {
      {"wrong passphrase", &wrong, enc.text, -5},
      {"no passphrase", &none, enc.text, -5},
      {"damaged after key check", &cipher, damaged, -4},
      {"too short for the key check", &cipher, enc.text.substr(0, 20), -5},
      {"empty", &cipher, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = Decrypt(*c.cipher, c.text);
    EXPECT_EQ(o.result, c.result);
    EXPECT_FALSE(o.hasBuffer);
  }
  EXPECT_EQ(Encrypt(none, "x").result, -5);
}

// Data encrypted under the right passphrase but without the marker is refused.
TEST_F(CipherTest, PassphraseWithoutMarkerIsRefused) {
  std::string bare;
  // Built with Crypto++ directly, so the passphrase and the MAC are right and only the marker is
  // absent. Passing true runs all the data through in the constructor; the source owns the
  // attached filters, so they need no delete.
  CryptoPP::StringSource("plain text long enough to pass the marker length. " + Pattern(60), true,
                         new CryptoPP::LegacyEncryptorWithMAC("pw", new CryptoPP::StringSink(bare)));
  CPassphraseCipher cipher("pw");
  CStrBuf input(int(bare.size()), bare.data()), back("unchanged");
  EXPECT_EQ(cipher.DecryptToBuffer(input, back, 0), -5);
  // A refused input must leave the caller's buffer as it was.
  EXPECT_STREQ(back.c_str(), "unchanged");
}

TEST_F(CipherTest, PassphraseBufferFormsMatchTheirFlags) {
  CPassphraseCipher cipher("pw");
  CStrBuf input(5, "a\0b\0c");
  CStrBuf hex, raw, back;
  // The last argument selects the form: 1 for hexadecimal text, 0 for raw bytes. Decrypting must
  // use the same value as encrypting.
  ASSERT_EQ(cipher.EncryptToBuffer(input, hex, 1), 0);
  ASSERT_EQ(cipher.EncryptToBuffer(input, raw, 0), 0);
  EXPECT_EQ(hex.length % 2, 0);
  // The legacy format: salt, key check, data and MAC under DES-EDE2.
  EXPECT_GT(raw.length, 85 + 5);
  EXPECT_EQ(std::string(hex.c_str()).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  ASSERT_EQ(cipher.DecryptToBuffer(hex, back, 1), 0);
  EXPECT_EQ(std::string(back.data, size_t(back.length)), std::string("a\0b\0c", 5));
  // The result has at least 32 bytes of spare room behind the text.
  EXPECT_GE(back.capacity, back.length + 32);
  ASSERT_EQ(cipher.DecryptToBuffer(raw, back, 0), 0);
  // The buffer is reused from the call before, so a length of 5 also shows that the result
  // replaces the old content instead of being added to it.
  EXPECT_EQ(back.length, 5);
  EXPECT_EQ(cipher.DecryptToBuffer(raw, back, 1), -5);  // raw bytes read as hex
}

TEST(Md5HexTest, KnownDigests) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    char* out = nullptr;
    // The length leaves out the terminating zero, so the first case hashes no bytes at all. The
    // digest comes back in lower case, in a buffer the caller must free.
    ASSERT_EQ(Md5Hex(int(std::strlen(c.input)), reinterpret_cast<const unsigned char*>(c.input), &out), 0);
    EXPECT_STREQ(out, c.digest);
    std::free(out);
  }
}

TEST(RandomSeedTextTest, PrintableRangeAndFresh) {
  char* a = MakeRandomSeedText();
  char* b = MakeRandomSeedText();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The loop below reads the first 255 characters, so a shorter text has to stop the test here.
  ASSERT_GT(std::strlen(a), 255u);
  for (int i = 0; i < 255; ++i) {
    // The range goes up to 223. Where char is signed, values above 127 would be negative and fail
    // the check without this cast.
    unsigned char ch = static_cast<unsigned char>(a[i]);
    EXPECT_TRUE(ch >= 97 && ch <= 223) << i;
  }
  EXPECT_STRNE(a, b);
  std::free(a);
  std::free(b);
}

}  // namespace
}  // namespace vireloft
