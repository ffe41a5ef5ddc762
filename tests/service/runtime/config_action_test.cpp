// GETCONFIG answers the configuration as stored: protected passwords stay
// protected.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "shared/base/xml/xml_document.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/config/config_file.h"
#include "shared/core/model/service_result.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/service/app/application.h"
#include "tests/core/service_testutil.h"

namespace vireloft {
namespace {

// Checks the GETCONFIG reply against configuration text that each test supplies. The fixture
// prepares the cipher keys and a descriptor that marks the administrator password as one; its
// helper parses the text into a bare application and returns the reply. One test protects a
// password first and expects that same protected text back, the other expects plain passwords
// unchanged.
class ConfigApp : public CServiceApp {
 public:
  ConfigApp() : CServiceApp(0, "Maker", "https://example.invalid", "Vireloft", "News", "2.4.1", nullptr) {}
  // Reports success without reading anything; GetConfig sets the application's configuration
  // directly.
  int Configure(CConfigFile*, CXmlNode*, const char*) override { return 1; }
};

class GetConfigTest : public testing::InTempFolder {
 protected:
  // The base class goes first, so that logs is created inside the temporary folder. The keys come
  // from the source tree.
  void SetUp() override {
    InTempFolder::SetUp();
    std::filesystem::create_directory("logs");
    SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str());
    ASSERT_EQ(
        descriptor_.Parse(CStrBuf("<configdescriptor><config><section uid=\"administrator\" "
                                  "name=\"Administrator\"><parameter uid=\"password\" name=\"Password\">"
                                  "<type>password</type></parameter></section></config>"
                                  "</configdescriptor>")),
        0);
  }
  void TearDown() override {
    // Clears the key folder, which is set through a free function and would otherwise outlast this
    // test.
    SetCipherKeyFolder(nullptr);
    InTempFolder::TearDown();
  }

  // Builds a new application for each call, so no configuration carries over. The text must parse,
  // and the request pointer is null because this action is called without one.
  std::string GetConfig(const char* text) {
    ConfigApp app;
    app.configuration = std::make_unique<CConfigFile>();
    EXPECT_EQ(app.configuration->Parse(text), 0);
    CSendBuffer reply(16384);
    EXPECT_EQ(app.HandleAction("GETCONFIG", 1, nullptr, &reply), kServiceSuccess);
    return std::string(reply.c_str(), size_t(reply.length));
  }

  CXmlDocument descriptor_;
};

TEST_F(GetConfigTest, StoredPasswordsStayProtected) {
  CConfigFile stored;
  ASSERT_EQ(stored.Parse("[Administrator]\nPassword=x\n"), 0);
  // Replaces the "x" parsed above. The descriptor tells the call which parameter
  // "administrator:password" refers to.
  ASSERT_EQ(stored.SetPassword(descriptor_.root.get(), "administrator:password", "s3cret-word", nullptr), 0);
  CStrBuf text;
  stored.Write(text);
  CStrBuf protectedText;
  // Names the base class to read the raw stored value rather than go through CConfigFile.
  stored.CIniFile::GetString("Administrator", "Password", protectedText, nullptr);
  // A result of 0 means the value starts with the prefix. This proves the password really was
  // protected before the reply is compared with it.
  ASSERT_EQ(std::string(protectedText.c_str()).rfind(kRsaTextPrefix, 0), 0u);

  const std::string reply = GetConfig(text.c_str());
  EXPECT_EQ(reply.rfind("<CONFIG>", 0), 0u);
  EXPECT_NE(reply.find(std::string("Password=") + protectedText.c_str()), std::string::npos) << reply;
  EXPECT_EQ(reply.find("s3cret-word"), std::string::npos) << reply;
}

TEST_F(GetConfigTest, APlainPasswordIsAnsweredAsStored) {
  // The file's own text: a password typed in plain is never re-encrypted or
  // changed by the answer, and a protected one is never decrypted.
  const std::string reply = GetConfig("[Administrator]\nPassword=typed-plain\n[Pages]\nPage0FTPPass=other\n");
  // Page0FTPPass has no entry in the fixture's descriptor, so the two checks cover a described and
  // an undescribed password.
  EXPECT_NE(reply.find("Password=typed-plain"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Page0FTPPass=other"), std::string::npos) << reply;
}

}  // namespace
}  // namespace vireloft
