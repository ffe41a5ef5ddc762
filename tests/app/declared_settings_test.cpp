// Every setting the service reads is declared in the shipped descriptor: the
// whole service is configured from a configuration that switches every part
// on and fills two entries of every numbered setting, and no getter met a
// setting the descriptor lacks or declares as another type.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/feeds/feeds_module.h"
#include "app/feeds/opml_list.h"
#include "app/news_service.h"
#include "shared/base/xml/xml_document.h"
#include "shared/base/xml/xml_node.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/config/config_file.h"
#include "shared/core/stats/statistics.h"
#include "tests/net/net_testutil.h"
#include "tests/service/control/control_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// The value of the key of a setting in the full configuration: every switch
// on, listeners on free loopback ports, numbered entries that name two
// feeds, pages and reports, else the descriptor's example or default. The
// second entry of a numbered setting has only what names it, so that the
// settings its absent keys fall back to are read too; a sparse
// configuration has only what names entries and the parts' main switches,
// for the fallbacks of settings without numbers.
std::string FullValue(CConfigParameter& p, const char* name, int index, bool sparse) {
  const std::string type = p.Type();
  const std::string n = std::to_string(index);
  const struct {
    const char* name;
    std::string value;
  } chosen[] = {
      {"Feed%ldName", "feed" + n},
      {"Feed%ldURL", "http://127.0.0.1:9/feed" + n + ".xml"},
      {"Page%ldName", "page" + n},
      {"Page%ldFeeds", "feed0,feed1"},
      {"Page%ldPage", "out/page" + n + ".html"},
      {"Page%ldEmailList", "news@example.org"},
      {"OpmlEntry%ld", "list" + n},
      {"Report%ldUID", "report" + n},
      {"Report%ldName", "Report " + n},
      {"LocalUrl%ld", "http://127.0.0.1:9/local" + n},
      {"Host", "127.0.0.1"},
      {"SslHost", "127.0.0.1"},
      {"CpuAffinity", "0"},
      {"IpLocationUrl", ""},
      {"HostNameService", ""},
  };
  for (const auto& c : chosen)
    if (strcasecmp(c.name, name) == 0) return c.value;
  if (strcasecmp(name, "MainSwitch") == 0) return "Yes";
  if (index > 0 || sparse) return std::string();
  if (type == "bool") return "Yes";
  if ((strcasecmp(name, "Port") == 0 || strcasecmp(name, "SslPort") == 0) &&
      std::strcmp(p.IniSection(), "SMTPSender") != 0)
    return std::to_string(testing::FreeLoopbackPort());
  if (const char* example = p.GetValue("example")) return example;
  return p.DefaultText();
}

// Every parameter of every section, with two entries of the numbered ones.
std::string FullConfiguration(CXmlNode* root, bool sparse) {
  std::string text;
  CXmlNode* config = root->FindChild("config", nullptr, true);
  for (CXmlNode* s = config != nullptr ? config->firstChild : nullptr; s != nullptr; s = s->next) {
    const char* sectionUid = s->GetAttribute("uid");
    if (std::strcmp(s->Name(), "section") != 0 || sectionUid == nullptr || s->GetAttribute("name") == nullptr)
      continue;
    text += std::string("[") + s->GetAttribute("name") + "]\r\n";
    for (CXmlNode* child = s->firstChild; child != nullptr; child = child->next) {
      const char* uid = child->GetAttribute("uid");
      if (std::strcmp(child->Name(), "parameter") != 0 || uid == nullptr) continue;
      CConfigParameter p(root, uid, sectionUid, 0);
      const char* name = p.GetAttribute("name");
      if (name == nullptr || *name == '\0') continue;
      const char* numbered = p.GetAttribute("numbered");
      const bool many = numbered != nullptr && std::strcmp(numbered, "true") == 0;
      for (int index = 0; index < (many ? 2 : 1); ++index) {
        const std::string value = FullValue(p, name, index, sparse);
        if (!value.empty()) text += p.FormatKey(many ? index : -1, many ? index : -1) + "=" + value + "\r\n";
      }
    }
  }
  return text;
}

TEST(DeclaredSettings, ConfiguringTheWholeServiceReadsOnlyDeclaredSettings) {
  testing::TempDir dir{true};
  CNewsService service;
  ASSERT_TRUE(testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, service.descriptor));
  CXmlNode* root = service.descriptor.root.get();
  // Two OPML lists kept as local files, two feeds each.
  for (int n = 0; n < 2; ++n) {
    const std::string name = "list" + std::to_string(n);
    COpmlList list(name.c_str());
    const std::string outlines = "<opml version=\"1.0\"><body><outline text=\"" + name +
                                 "a\" xmlUrl=\"http://127.0.0.1:9/" + name + "a.xml\"/><outline text=\"" +
                                 name + "b\" xmlUrl=\"http://127.0.0.1:9/" + name + "b.xml\"/></body></opml>";
    list.Read(CStrBuf(outlines.c_str()));
    ASSERT_TRUE(list.Save());
  }
  service.statisticsManager = std::make_unique<CStatistics>();
  ASSERT_EQ(service.CreateStandardComponents(), 1);
  ASSERT_EQ(service.CreateComponents(), 0);

  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "sparse" : "full");
    const std::string text = FullConfiguration(root, sparse);
    {
      std::ofstream out("vireloft.cfg", std::ios::binary | std::ios::trunc);
      out << text;
    }
    ClearUndeclaredConfigReads();
    ASSERT_EQ(service.ReadConfigFile("vireloft"), 1) << text;
    // A reconfiguration reads them all again.
    EXPECT_EQ(service.InitializeFromConfig(), 1);
    EXPECT_EQ(UndeclaredConfigReads(), std::vector<std::string>());

    // The configuration reached the feeds: two numbered, four from the lists.
    ASSERT_NE(service.feedsModule, nullptr);
    EXPECT_EQ(service.feedsModule->FeedCount(), 6);
  }
}

}  // namespace
}  // namespace vireloft
