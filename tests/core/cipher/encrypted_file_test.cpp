/*
 * Writes files through one CEncryptedFile and reads them back through another, so what carries the
 * text between the two is the bytes on disk in a temporary folder. Such a file starts with a
 * 17-character header that names its type, followed by what the cipher made of the text. The
 * fixture sets the key folder before a test and resets it afterwards, because a null cipher
 * argument selects the RSA type, which needs key files.
 */
#include "shared/core/cipher/encrypted_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

class EncryptedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str());
  }
  void TearDown() override { SetCipherKeyFolder(nullptr); }
  std::string P(const char* name) const { return dir_ / name; }
  void Put(const char* name, const std::string& bytes) const { WriteText(P(name), bytes); }

  TempDir dir_;
};

TEST_F(EncryptedFileTest, Headers) {
  EXPECT_EQ(EncryptedFileHeader(0), nullptr);
  EXPECT_EQ(EncryptedFileHeader(5), nullptr);
  for (int type = 1; type <= 4; ++type) {
    EXPECT_EQ(std::string(EncryptedFileHeader(type)), "ENCRYPTED.V001.0" + std::to_string(type));
  }
}

TEST_F(EncryptedFileTest, DetectType) {
  // Detection has three kinds of answer: the type, 0 for something that is no encrypted file, and
  // -1 for a text that starts like one but names no known type. The border lies at the version:
  // "ENCRYPTED.V00" is still 0, "ENCRYPTED.V001" is already -1.
  struct Case {
    const char* content;  // null: no file
    int type;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"[Main]\nkey=value\n", 0},
      {"ENCRYPTED.V00", 0},
      {"ENCRYPTED.V001.01rest", 1},
      {"ENCRYPTED.V001.02rest", 2},
      {"ENCRYPTED.V001.03", 3},
      {"ENCRYPTED.V001.04ABCD", 4},
      {"ENCRYPTED.V001.09", -1},
      {"ENCRYPTED.V001.0", -1},
      {"ENCRYPTED.V001", -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(n++);
    // Each case has its own file name, so a null content really means a missing file and not the
    // one an earlier case left.
    if (c.content != nullptr) Put(name.c_str(), c.content);
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    EXPECT_EQ(DetectEncryptedFileType(P(name.c_str()).c_str()), c.type);
  }
}

TEST_F(EncryptedFileTest, XorWriteAppendAndRead) {
  // The length is passed because the text holds a zero byte, which must survive the round trip.
  CStrBuf first(5, "ab\0cd"), second("more");
  {
    CEncryptedFile file(P("x.dat").c_str(), std::make_unique<CXorCipher>());
    // The result counts the header too, 17 + 5 = 22 bytes; the append below answers 4.
    EXPECT_EQ(file.Write(first, "wb"), 17 + 5);
  }
  {
    CEncryptedFile file(P("x.dat").c_str(), std::make_unique<CXorCipher>());
    EXPECT_EQ(file.Write(second, "ab"), 4);  // no second header
  }
  std::string raw = ReadText(P("x.dat"));
  ASSERT_EQ(raw.size(), 17u + 9u);
  EXPECT_EQ(raw.substr(0, 17), "ENCRYPTED.V001.03");
  EXPECT_EQ(static_cast<unsigned char>(raw[17]), 'a' ^ 0x6B);

  CEncryptedFile reader(P("x.dat").c_str(), std::make_unique<CXorCipher>());
  std::unique_ptr<CStrBuf> text = reader.Read();
  ASSERT_NE(text, nullptr);
  // Two separate writes decode as one text of 5 + 4 = 9 bytes.
  EXPECT_EQ(std::string(text->data, size_t(text->length)), std::string("ab\0cdmore", 9));
}

TEST_F(EncryptedFileTest, ReadRefusesWhatIsNotEncrypted) {
  Put("plain.txt", "[Main]\nkey=value\n");
  Put("header.dat", "ENCRYPTED.V001.03");
  EXPECT_EQ(CEncryptedFile(P("plain.txt").c_str(), std::make_unique<CXorCipher>()).Read(), nullptr);
  EXPECT_EQ(CEncryptedFile(P("missing").c_str(), std::make_unique<CXorCipher>()).Read(), nullptr);
  std::unique_ptr<CStrBuf> empty =
      CEncryptedFile(P("header.dat").c_str(), std::make_unique<CXorCipher>()).Read();
  // Null means refused; a bare header of a matching type is a valid file with an empty text.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length, 0);
  // The RSA type has nothing to decrypt after a bare header.
  EXPECT_EQ(CEncryptedFile(P("header.dat").c_str(), nullptr).Read(), nullptr);
}

TEST_F(EncryptedFileTest, DefaultCipherIsTypeTwoAndDamageIsRefused) {
  // 103 characters take two cipher lines, since one line holds 64 bytes.
  std::string plain = std::string(100, 'p') + "end";
  CStrBuf data(int(plain.size()), plain.data());
  ASSERT_GT(CEncryptedFile(P("rsa.dat").c_str(), nullptr).Write(data, "wb"), 0);
  std::string raw = ReadText(P("rsa.dat"));
  EXPECT_EQ(raw.substr(0, 25), "ENCRYPTED.V001.02499602D2");
  std::unique_ptr<CStrBuf> back = CEncryptedFile(P("rsa.dat").c_str(), nullptr).Read();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back->c_str()), plain);

  // The first of two lines damaged: nothing partial is handed out.
  raw[17 + 8 + 40] = raw[17 + 8 + 40] == '0' ? '1' : '0';
  // Offset 65 is past the header (17) and the prefix of the cipher text (8), so it hits a digit of
  // the first line; the swap changes whatever digit stood there.
  Put("rsa.dat", raw);
  EXPECT_EQ(CEncryptedFile(P("rsa.dat").c_str(), nullptr).Read(), nullptr);
}

TEST_F(EncryptedFileTest, PassphraseFile) {
  CStrBuf data("[Main]\nsecret=1\n");
  ASSERT_GT(CEncryptedFile(P("p.cfg").c_str(), std::make_unique<CPassphraseCipher>("pw")).Write(data, "wb"),
            0);
  EXPECT_EQ(ReadText(P("p.cfg")).substr(0, 17), "ENCRYPTED.V001.04");
  auto right = CEncryptedFile(P("p.cfg").c_str(), std::make_unique<CPassphraseCipher>("pw")).Read();
  ASSERT_NE(right, nullptr);
  EXPECT_STREQ(right->c_str(), data.c_str());
  // A wrong passphrase must give null, not garbled text.
  EXPECT_EQ(CEncryptedFile(P("p.cfg").c_str(), std::make_unique<CPassphraseCipher>("other")).Read(), nullptr);
}

TEST_F(EncryptedFileTest, FailedWriteReportsZero) {
  CStrBuf data("text");
  EXPECT_EQ(CEncryptedFile(P("no/dir/f").c_str(), std::make_unique<CXorCipher>()).Write(data, "wb"), 0);
  CStrBuf empty;
  EXPECT_EQ(CEncryptedFile(P("f").c_str(), std::make_unique<CPassphraseCipher>("pw")).Write(empty, "wb"), 0);
  // The refused empty write must not even create the file.
  EXPECT_FALSE(fs::exists(P("f")));
}

}  // namespace
}  // namespace vireloft
