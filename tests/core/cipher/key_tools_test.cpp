/*
 * Runs the key tools on files in a temporary folder and checks both their return codes and what
 * they leave on disk. GenerateRsaKeyPair writes a pair as hex text, WriteKeyAsCSource turns such a
 * file into a C array, and MakeKeyPairSource goes through both steps with temporary files. The
 * one-block functions take the name of a key file, while CBuiltinRsaCipher finds its keys through
 * the process-wide key folder. Zero is success throughout; failures are negative and must leave no
 * private key behind.
 */
#include "shared/core/cipher/key_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "shared/core/cipher/cipher.h"
#include "shared/platform/env/env.h"
#include "tests/testutil/fault_env.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

class KeyToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // Runs even when an ASSERT ends a test early, so a key folder set by one test does not reach the
  // next.
  void TearDown() override { SetCipherKeyFolder(nullptr); }
  std::string P(const char* name) const { return dir_ / name; }

  TempDir dir_;
};

TEST_F(KeyToolsTest, KeySourceLayout) {
  // The line break follows byte 0 and then each eighth byte, but not the last byte of the key. So
  // 1 byte has no break, 9 bytes have one after byte 0 (byte 8 is the last), and 10 bytes have
  // two.
  struct Case {
    const char* hex;
    const char* source;
  } cases[] = {
      {"A7", "int g_nPrivateTestKeyLen=1;\r\nchar g_acPrivateTestKey[1]={(char)0xA7};\r\n"},
      {"000102030405060708",
       "int g_nPrivateTestKeyLen=9;\r\nchar g_acPrivateTestKey[9]={(char)0x00,\\\r\n"
       "(char)0x01,(char)0x02,(char)0x03,(char)0x04,(char)0x05,(char)0x06,(char)0x07,"
       "(char)0x08};\r\n"},
      {"0A0B0C0D0E0F1011121F",  // 10 bytes: a break after bytes 0 and 8
       "int g_nPrivateTestKeyLen=10;\r\nchar g_acPrivateTestKey[10]={(char)0x0A,\\\r\n"
       "(char)0x0B,(char)0x0C,(char)0x0D,(char)0x0E,(char)0x0F,(char)0x10,(char)0x11,"
       "(char)0x12,\\\r\n(char)0x1F};\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    WriteText(P("key.hex"), c.hex);
    // The two words build the names in reverse order: "Test" and "Private" give
    // g_acPrivateTestKey.
    ASSERT_EQ(WriteKeyAsCSource(P("key.hex").c_str(), "Test", "Private", P("key.c").c_str()), 0);
    EXPECT_EQ(ReadText(P("key.c")), c.source);
  }
}

TEST_F(KeyToolsTest, KeySourceBadArguments) {
  EXPECT_EQ(WriteKeyAsCSource(nullptr, "S", "Public", P("o.c").c_str()), -1);
  EXPECT_EQ(WriteKeyAsCSource(P("missing.hex").c_str(), "S", "Public", P("o.c").c_str()), -1);
  WriteText(P("k.hex"), "AB");
  EXPECT_EQ(WriteKeyAsCSource(P("k.hex").c_str(), "S", "Public", ""), -1);
  // An output file that cannot be opened answers -3, unlike the -1 for bad arguments and for a
  // missing key file.
  EXPECT_EQ(WriteKeyAsCSource(P("k.hex").c_str(), "S", "Public", P("no/such/dir/o.c").c_str()), -3);
}

// A generated pair, put where the ciphers look for their keys, works as the
// type-2 pair; the private key file is readable by its owner only.
TEST_F(KeyToolsTest, GeneratedPairServesAsTypeTwoKeys) {
  ASSERT_EQ(
      GenerateRsaKeyPair(1024, P(kType2PrivateKeyFile).c_str(), P(kType2PublicKeyFile).c_str(), nullptr), 0);
  std::string privateHex = ReadText(P(kType2PrivateKeyFile));
  std::string publicHex = ReadText(P(kType2PublicKeyFile));
  EXPECT_EQ(privateHex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(publicHex.size(), 324u);  // 162 bytes of SubjectPublicKeyInfo
  EXPECT_EQ(RsaKeyFileBits(P(kType2PublicKeyFile).c_str()), 1024);
  // The public exponent 65537 (3 bytes) ends the key: 02 03 01 00 01.
  EXPECT_EQ(publicHex.substr(publicHex.size() - 10), "0203010001");
  // The exact size of a private key depends on the numbers in it, so this is a lower bound.
  EXPECT_GT(privateHex.size(), 1200u);
  auto perms = fs::status(P(kType2PrivateKeyFile)).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  SetCipherKeyFolder(dir_.path().c_str());
  CBuiltinRsaCipher cipher;
  int length = 0, capacity = 0, plainLength = 0;
  unsigned char* enc = nullptr;
  unsigned char* dec = nullptr;
  ASSERT_EQ(cipher.Encrypt(9, "key works", &length, &enc, nullptr), 0);
  ASSERT_EQ(cipher.Decrypt(length, reinterpret_cast<char*>(enc), &capacity, &plainLength, &dec), 0);
  // The comparison reads up to a zero byte, so Decrypt has to end its output with one. Both
  // buffers belong to the caller, who releases them with free.
  EXPECT_STREQ(reinterpret_cast<char*>(dec), "key works");
  std::free(enc);
  std::free(dec);

  ASSERT_EQ(WriteKeyAsCSource(P(kType2PrivateKeyFile).c_str(), "Default", "Private", P("p.c").c_str()), 0);
  std::string source = ReadText(P("p.c"));
  // Searching backwards from position 0 can match nowhere but at the start. Two hex digits make
  // one byte, hence the halved size.
  EXPECT_EQ(source.rfind("int g_nPrivateDefaultKeyLen=" + std::to_string(privateHex.size() / 2) + ";\r\n", 0),
            0u);
}

// The private key file is owner-only from the moment it exists, not made
// so after the key is in it.
TEST_F(KeyToolsTest, PrivateKeyFileIsCreatedOwnerOnly) {
  // The substitute environment notes the mode a file is created with, which the final permissions
  // alone would not show. It has to be installed before the keys are generated.
  testing::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  ASSERT_EQ(GenerateRsaKeyPair(1024, P("priv.hex").c_str(), P("pub.hex").c_str(), "seed"), 0);
  EXPECT_EQ(env.CreatedMode(P("priv.hex")), 0600);
  EXPECT_EQ(fs::status(P("priv.hex")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // An existing, readable file in the way is replaced, not reused.
  ASSERT_EQ(::chmod(P("priv.hex").c_str(), 0644), 0);
  // Writing into the existing file would have kept its 0644, so owner-only bits afterwards prove
  // that a new file took its place.
  ASSERT_EQ(GenerateRsaKeyPair(1024, P("priv.hex").c_str(), P("pub.hex").c_str(), "seed 2"), 0);
  EXPECT_EQ(fs::status(P("priv.hex")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(KeyToolsTest, FailedGenerationIsReportedAndLeavesNoFiles) {
  EXPECT_EQ(GenerateRsaKeyPair(0, P("a").c_str(), P("b").c_str(), nullptr), -1);
  EXPECT_EQ(GenerateRsaKeyPair(1024, "", P("b").c_str(), nullptr), -1);
  // The public key cannot be written: the private one must not stay behind.
  EXPECT_EQ(GenerateRsaKeyPair(1024, P("priv.hex").c_str(), P("none/pub.hex").c_str(), nullptr), -3);
  // The private file is written before the public one fails, so it has to be removed again.
  EXPECT_FALSE(fs::exists(P("priv.hex")));
  // A modulus the library refuses.
  EXPECT_EQ(GenerateRsaKeyPair(8, P("priv.hex").c_str(), P("pub.hex").c_str(), nullptr), -4);
  EXPECT_FALSE(fs::exists(P("priv.hex")));
  EXPECT_FALSE(fs::exists(P("pub.hex")));
}

TEST_F(KeyToolsTest, KeyPairSourceRemovesTemporaryKeys) {
  // The hex keys pass through files named after the targets with ".tmp" added. The private one
  // among them must disappear on success and on failure alike.
  ASSERT_EQ(MakeKeyPairSource(1024, "Build", P("priv.c").c_str(), P("pub.c").c_str()), 0);
  EXPECT_EQ(ReadText(P("priv.c")).rfind("int g_nPrivateBuildKeyLen=", 0), 0u);
  EXPECT_EQ(ReadText(P("pub.c")).rfind("int g_nPublicBuildKeyLen=162;\r\nchar g_acPublicBuildKey[162]={", 0),
            0u);
  EXPECT_FALSE(fs::exists(P("priv.c.tmp")));
  EXPECT_FALSE(fs::exists(P("pub.c.tmp")));

  // The public target lies in a folder that does not exist, so the call fails while temporary keys
  // may already be there.
  EXPECT_NE(MakeKeyPairSource(1024, "Build", P("priv2.c").c_str(), P("missing/pub.c").c_str()), 0);
  EXPECT_FALSE(fs::exists(P("priv2.c.tmp")));
  EXPECT_EQ(MakeKeyPairSource(1024, "Build", nullptr, P("pub.c").c_str()), -1);
}

TEST_F(KeyToolsTest, OneBlockWithKeyFiles) {
  ASSERT_EQ(GenerateRsaKeyPair(1024, P("priv.hex").c_str(), P("pub.hex").c_str(), "seed text"), 0);
  int length = 0;
  char* text = nullptr;
  ASSERT_EQ(RsaEncryptWithKeyFile(P("pub.hex").c_str(), "one block", &length, &text, nullptr), 0);
  // A 1024-bit block is 128 bytes, which makes 256 hex digits after the 8-character prefix.
  EXPECT_EQ(length, 8 + 256);
  EXPECT_EQ(std::string(text, 8), "499602D2");
  EXPECT_EQ(std::strchr(text, '\n'), nullptr);
  char* plain = nullptr;
  ASSERT_EQ(RsaDecryptWithKeyFile(P("priv.hex").c_str(), text, &plain), 0);
  EXPECT_STREQ(plain, "one block");
  std::free(plain);

  plain = nullptr;
  // Copied before the text is freed. Position 100 lies behind the prefix, within the digits of the
  // block.
  std::string damaged = text;
  damaged[100] = damaged[100] == '0' ? '1' : '0';
  std::free(text);
  text = nullptr;
  // 87 bytes are refused although the modulus has 128, because padding takes up part of the block.
  std::string tooLong(87, 'x');
  EXPECT_EQ(RsaEncryptWithKeyFile(P("pub.hex").c_str(), "", &length, &text, nullptr), -1);
  EXPECT_EQ(RsaEncryptWithKeyFile(P("pub.hex").c_str(), "x", &length, nullptr, nullptr), -1);
  EXPECT_EQ(RsaEncryptWithKeyFile(P("pub.hex").c_str(), tooLong.c_str(), &length, &text, nullptr), -4);
  EXPECT_EQ(RsaEncryptWithKeyFile(P("missing.hex").c_str(), "x", &length, &text, nullptr), -3);
  EXPECT_EQ(RsaDecryptWithKeyFile(P("priv.hex").c_str(), damaged.c_str(), &plain), -4);
  // A text too short to hold the prefix counts as a bad argument (-1); with the prefix but a block
  // of the wrong length it is a failed decryption (-4).
  EXPECT_EQ(RsaDecryptWithKeyFile(P("priv.hex").c_str(), "4996", &plain), -1);
  EXPECT_EQ(RsaDecryptWithKeyFile(P("priv.hex").c_str(), "499602D2ABCD", &plain), -4);
  // None of the failed calls above may have set its output pointer.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(plain, nullptr);
}

TEST(CipherSelfTestTest, RoundTripsSucceed) {
  // This test has no fixture, so it sets and resets the key folder itself.
  SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str());
  EXPECT_EQ(CipherSelfTest(), 0);
  SetCipherKeyFolder(nullptr);
}

}  // namespace
}  // namespace vireloft
