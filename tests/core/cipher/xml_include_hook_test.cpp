/*
 * Checks that, once RegisterXmlIncludeDecryptor has run, an xmlinclude element can pull nodes out
 * of an encrypted file while a document is parsed. SetUp writes one encrypted and one plain file,
 * and Parse resolves the file names against that folder.
 */
#include "shared/core/cipher/xml_include_hook.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/base/xml/xml_document.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::TempDir;
using testing::WriteText;

class XmlIncludeHook : public ::testing::Test {
 protected:
  void SetUp() override {
    CStrBuf plain("<part><p>secret</p></part>");
    ASSERT_GT(CEncryptedFile((dir_ / "part.xmle").c_str(), std::make_unique<CXorCipher>()).Write(plain, "wb"),
              0);
    WriteText(dir_ / "plain.xml", "<part><p>open</p></part>");
    RegisterXmlIncludeDecryptor();
  }
  // The reader is shared by the whole process, so it is taken out again after each test.
  void TearDown() override { SetXmlEncryptedFileReader(nullptr); }

  std::unique_ptr<CXmlDocument> Parse(const std::string& text) {
    auto doc = std::make_unique<CXmlDocument>();
    doc->expandIncludes = true;
    doc->baseFolder.Set(dir_.path().c_str());
    // An ASSERT cannot be used here, since the function returns a value.
    EXPECT_EQ(doc->Parse(int(text.size()), text.data(), nullptr), 0);
    return doc;
  }

  TempDir dir_;
};

TEST_F(XmlIncludeHook, EncryptedFilesAreIncludedByDefaultOrByType) {
  // The empty string stands for an element without a type attribute.
  for (const char* type : {"", " type=\"encrypted\"", " type=\"encrypted-xor\""}) {
    auto doc = Parse(std::string("<r><xmlinclude file=\"part.xmle\" node=\"p\"") + type + "/></r>");
    EXPECT_STREQ(doc->root->GetChildText("p"), "secret") << type;
  }
}

TEST_F(XmlIncludeHook, PlainFileIsNotReadAsEncrypted) {
  // Without the encrypted-file header nothing is included.
  auto doc = Parse("<r><xmlinclude file=\"plain.xml\"/></r>");
  EXPECT_EQ(doc->root->FindChild("part"), nullptr);
  // The element that could not be expanded stays in the tree.
  EXPECT_NE(doc->root->FindChild("xmlinclude"), nullptr);
}

}  // namespace
}  // namespace vireloft
