/*
 * Checks that AppendTestData fills the tokens of a template file with random words, digits,
 * letters and white space, and that the result depends on the generator's seed alone. Render
 * produces the text, and the tests match its shape with a regular expression.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "shared/base/words/random_text.h"
#include "shared/base/xml/xml_string.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// Each call starts a new generator, so equal seeds repeat the same output. Appending the template
// twice with one generator lets the second copy draw from where the first stopped.
std::string Render(const std::string& path, uint32_t seed) {
  CRandomText generator(seed);
  generator.LoadWords(8000, nullptr);
  CXmlString out;
  out.AppendTestData(path.c_str(), generator);
  out.AppendTestData(path.c_str(), generator);
  return out.c_str();
}

TEST(XmlStringTestData, TokensGetRandomData) {
  testing::TempDir dir;
  std::string path = dir.path() + "/test.xml";
  std::ofstream(path) << "<r><t><?QVT_XML_TEST_TEXT 20?></t><n><?QVT_XML_TEST_NUMBER 10?></n>"
                         "<s><?QVT_XML_TEST_STRING 5?></s><d><?QVT_XML_TEST_STRING?></d>"
                         "<w><?QVT_XML_TEST_RANDWHITESPACE?></w><?OTHER_TOKEN?></r>\n";
  std::string text = Render(path, 7);
  // NUMBER 10 gives a single digit, STRING without a count gives 32 letters, and an unknown token
  // vanishes without a trace.
  std::regex shape(
      "<r><t>([^<]*)</t><n>([0-9])</n><s>[a-z]{5}</s><d>[a-z]{32}</d><w>[\r\n\t ]{0,9}</w></r>\n");
  std::smatch match;
  // The 5 is the length of "</r>" plus its line break, so the cut falls right behind the first
  // copy.
  size_t firstEnd = text.find("</r>\n") + 5;
  std::string first = text.substr(0, firstEnd);
  ASSERT_TRUE(std::regex_match(first, match, shape)) << first;
  // 20 / 50 leaves no room to vary: exactly twenty words
  std::istringstream words(match[1].str());
  int count = 0;
  for (std::string word; words >> word;) ++count;
  EXPECT_EQ(count, 20);
  std::string second = text.substr(firstEnd);
  EXPECT_TRUE(std::regex_match(second, shape)) << second;
  // the same seed gives the same data; another seed other data
  EXPECT_EQ(Render(path, 7), text);
  EXPECT_NE(Render(path, 8), text);
}

TEST(XmlStringTestData, MissingTemplateAppendsNothing) {
  CRandomText generator(1);
  CXmlString out;
  out.AppendTestData("/nonexistent/template.xml", generator);
  out.AppendTestData(nullptr, generator);
  EXPECT_EQ(out.length, 0);
}

}  // namespace
}  // namespace vireloft
