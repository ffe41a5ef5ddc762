// The shipped pages as the interface's own readers see them: the template
// engine's option splitting of the tokens that pick texts by position, and
// the help topics through the project's XML parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/template/template.h"
#include "shared/base/xml/xml_document.h"
#include "shared/base/xml/xml_node.h"

namespace vireloft {
namespace {

std::string Shipped(const char* name) { return std::string(VIRELOFT_SOURCE_DIR) + "/webui/" + name; }

// The options of the first token of the template that starts with tag.
std::vector<std::string> OptionsOf(const char* templateName, const char* tag) {
  CTemplate tmpl;
  EXPECT_EQ(tmpl.LoadFile(Shipped(templateName).c_str(), nullptr), 1) << templateName;
  for (int i = 0; i < tmpl.GetTokenCount(); ++i) {
    const char* token = tmpl.GetTokenText(i);
    if (token == nullptr || std::string(token).rfind(tag, 0) != 0) continue;
    std::vector<std::string> result;
    std::unique_ptr<CStringList> options = SplitTokenOptions(token);
    for (int k = 0; options != nullptr && k < options->count; ++k) result.emplace_back(options->GetAt(k));
    return result;
  }
  ADD_FAILURE() << tag << " not in " << templateName;
  return {};
}

TEST(WebUiShippedPages, LoginMessagesStandWhereTheCodesPickThem) {
  std::vector<std::string> messages = OptionsOf("weblogin.tmpl", "QVT_LOGIN_ERROR");
  ASSERT_EQ(messages.size(), 8u);
  // Unknown user and wrong password read alike; caps lock adds a hint.
  EXPECT_EQ(messages[0], messages[1]);
  EXPECT_EQ(messages[5].rfind(messages[1], 0), 0u);
  EXPECT_NE(messages[5], messages[1]);
  EXPECT_EQ(messages[6], "Too many failed log-ins. Try again later.");
  for (const std::string& message : messages) EXPECT_FALSE(message.empty());
  EXPECT_EQ(OptionsOf("weblogin.tmpl", "QVT_LOGIN_SUBMIT"), std::vector<std::string>{"Log in"});
}

TEST(WebUiShippedPages, PasswordErrorsInTheOrderOfTheirNumbers) {
  std::vector<std::string> errors = OptionsOf("websettings1.tmpl", "QVT_PASSWORDERROR");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("do not match"), std::string::npos);
  EXPECT_NE(errors[1].find("empty"), std::string::npos);
  EXPECT_NE(errors[2].find("current password"), std::string::npos);
}

TEST(WebUiShippedPages, TabsHaveTheOptionsTheirWritersNeed) {
  std::vector<std::string> tab = OptionsOf("websettings.tmpl", "QVT_SETTINGS_TAB");
  ASSERT_EQ(tab.size(), 5u);
  EXPECT_EQ(tab[0], "settings");
  EXPECT_EQ(tab[1], "1");
  EXPECT_EQ(OptionsOf("websettings.tmpl", "QVT_MENU_TAB").size(), 6u);
}

TEST(WebUiShippedPages, EveryHelpTopicReadsThroughTheXmlParser) {
  std::unique_ptr<CStrBuf> text = ReadWholeFile(Shipped("help.xml").c_str(), nullptr, nullptr, "rb");
  ASSERT_NE(text, nullptr);
  CXmlDocument document;
  CStrBuf error;
  ASSERT_EQ(document.Parse(*text, &error), 0) << error.c_str();
  ASSERT_NE(document.root, nullptr);
  CXmlNode* protocol = document.root->FindChildByAttribute("protocol", "uid", "settings", nullptr, true);
  ASSERT_NE(protocol, nullptr);
  for (const char* uid : {"page0", "page1", "import"}) {
    SCOPED_TRACE(uid);
    CXmlNode* topic = protocol->FindChildByAttribute("client", "uid", uid);
    ASSERT_NE(topic, nullptr);
    ASSERT_NE(topic->GetAttribute("title"), nullptr);
    EXPECT_NE(*topic->GetAttribute("title"), '\0');
    for (const char* part : {"summary", "body", "related"}) {
      const char* value = topic->GetChildText(part);
      ASSERT_NE(value, nullptr) << part;
      EXPECT_NE(std::string(value).find_first_not_of(" \r\n\t"), std::string::npos) << part;
    }
    // The body is a template of its own; its markup arrives whole.
    CStrBuf body(topic->GetChildText("body"));
    EXPECT_NE(std::string(body.c_str()).find("<p>"), std::string::npos);
    CTemplate tmpl;
    EXPECT_EQ(tmpl.LoadBuffer(&body, nullptr, uid), 1);
  }
  // The general page's body names the product through a tag.
  CStrBuf general(protocol->FindChildByAttribute("client", "uid", "page1")->GetChildText("body"));
  CTemplate tmpl;
  ASSERT_EQ(tmpl.LoadBuffer(&general, nullptr, "page1"), 1);
  int index = -1;
  EXPECT_NE(tmpl.FindToken(15, "QVT_PRODUCTNAME", &index), nullptr);
}

// The style list is read from webui/css, which leads to the served folder.
TEST(WebUiShippedPages, StylesAreListedFromTheServedFolder) {
  CDirIterator iterator(Shipped("css").c_str());
  iterator.SetPattern("*.css");
  iterator.SetKindMask(CDirIterator::kWantFiles);
  std::vector<std::string> names;
  for (CDiskItem* entry = iterator.First(); entry != nullptr; entry = iterator.Next()) {
    std::string path = entry->GetPath();
    iterator.RecycleEntry(entry);
    names.push_back(path.substr(path.find_last_of('/') + 1));
    EXPECT_TRUE(FileExists(Shipped(("wwwroot/css/" + names.back()).c_str()).c_str())) << names.back();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dark.css", "default.css"}));
}

}  // namespace
}  // namespace vireloft
