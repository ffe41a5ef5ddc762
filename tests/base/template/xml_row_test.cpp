/*
 * Tests how XML nodes become text by two routes: tokens in a loaded template that name a child
 * element or attribute, and a list of specs given to FormatXmlRow. Both work on a node from
 * ParseOk and collect their output in a CStrBuf. A name the node lacks adds no text and still
 * returns 1.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/base/containers/string_list.h"
#include "shared/base/template/template.h"
#include "shared/base/time/date.h"
#include "shared/base/xml/xml_document.h"
#include "tests/base/xml/xml_testutil.h"

namespace vireloft {
namespace {

using testing::ParseOk;

TEST(TemplateXml, NodeTokens) {
  auto doc = ParseOk("<user name=\"ann\"><mail>ann@example.com</mail></user>");
  CTemplate t;
  CStrBuf text("<?QVT_XML_mail?>|<?qvt_xml_att_name?>|<?QVT_XML_none?>|<?QVT_OTHER?>");
  ASSERT_EQ(t.LoadBuffer(&text, nullptr, "t"), 1);
  std::vector<int> results;
  CStrBuf out;
  // The four tokens share one buffer, so their texts join up. The last one is not an XML token and
  // returns 0.
  for (int i = 0; i < 4; ++i) results.push_back(t.RenderXmlNodeToken(i, doc->root.get(), &out));
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 0}));
  EXPECT_STREQ(out.c_str(), "ann@example.comann");
  EXPECT_EQ(t.RenderXmlNodeToken(0, nullptr, &out), 1);
}

TEST(TemplateXml, FormatRow) {
  auto doc = ParseOk(
      "<file name=\"a&amp;b 'c'\" size=\"2048000\" note=\"x&#9;y\" long=\"abcdefghij\" when=\"86400\">"
      "own<title>T-1</title></file>");
  CXmlNode* node = doc->root.get();
  struct Case {
    std::vector<const char*> specs;
    const char* strip;
    std::string out;
  };
  CDate when(int64_t(86400), true);
  const struct tm& f = when.fields;
  char datetime[64];
  // tm_mon counts from 0 and tm_year from 1900; day and month swap with IsUsDateOrder(), so the
  // expected text must follow it too.
  std::snprintf(datetime, sizeof datetime, "%02d/%02d/%d&nbsp;%02d:%02d",
                IsUsDateOrder() ? f.tm_mon + 1 : f.tm_mday, IsUsDateOrder() ? f.tm_mday : f.tm_mon + 1,
                f.tm_year + 1900, f.tm_hour, f.tm_min);
  // With strip "-a", "T-1" gives "T1" and "abcdefghij" loses its "a". 2048000 / 1024 gives
  // "2,000KB", and a limit of 0 cuts nothing.
  const std::vector<Case> cases = {
      {{"#", "|", "_", "|", "_title"}, nullptr, "7|own|T-1"},
      {{"_title", "@long"}, "-a", "T1bcdefghij"},
      {{"@name[html]"}, nullptr, "a&amp;b 'c'"},
      {{"@long[html4]", "@long[4]", "@long[0]"}, nullptr, "abcd...abcd...abcdefghij"},
      {{"@name[esc]"}, nullptr, "a%26amp%3Bb%20%60c%60"},
      {{"@note[cleanesc]", "@note[esc]"}, nullptr, "x%20yx%09y"},
      {{"@size[size]"}, nullptr, "2,000KB"},
      {{"@when[datetime]"}, nullptr, datetime},
      {{"@missing", "_missing", "plain"}, nullptr, "plain"},
  };
  for (const auto& c : cases) {
    CStringList specs;
    for (const char* s : c.specs) specs.AddCopy(s);
    CStrBuf out;
    EXPECT_EQ(FormatXmlRow(7, &specs, node, &out, c.strip), 1);
    EXPECT_EQ(std::string(out.c_str()), c.out) << c.specs[0];
  }
  // Without a node the text and attribute specs add nothing, but "#" still writes the row number.
  CStringList specs;
  specs.AddCopy("_");
  specs.AddCopy("@name");
  specs.AddCopy("#");
  CStrBuf out;
  FormatXmlRow(3, &specs, nullptr, &out, nullptr);
  EXPECT_STREQ(out.c_str(), "3");
}

}  // namespace
}  // namespace vireloft
