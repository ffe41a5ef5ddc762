/*
 * Checks three text rules of the help generator: which hide conditions leave an item visible,
 * which words enter the keyword index, and how text becomes HTML. The inputs are literals in the
 * tests, so no descriptor or file is needed.
 */
#include "shared/service/help/help_generator.h"

#include <gtest/gtest.h>

#include <string>

namespace vireloft {
namespace {

// "==" hides on a match, ignoring case, and "!=" hides on a difference: "puid!=other" hides for
// vireloft. Text in any other form leaves the item visible.
TEST(HelpGeneratorTest, HideRules) {
  struct Case {
    const char* hide;
    bool visible;
  } cases[] = {
      {nullptr, true},           {"", true},
      {"puid==vireloft", false}, {"PUID==VireLoft", false},
      {"puid==other", true},     {"puid!=other", false},
      {"puid!=vireloft", true},  {"puid<>vireloft", true},
      {"always", true},          {"puid", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CHelpGenerator::IsVisible(c.hide, "vireloft"), c.visible)
        << (c.hide != nullptr ? c.hide : "null");
  }
}

// "feed%ldurl" becomes feedurl: the placeholder is cut out without splitting the word. "3rd_route"
// splits into rd and route, and "Zeppelin's" joins zeppelin, whose pages stay in the order they
// were added.
TEST(HelpGeneratorTest, KeywordsSkipStopWordsAndPlaceholders) {
  CHelpGenerator generator;
  generator.AddIndexKeywords("Title", "page.html",
                             "The feed%ldurl using Zeppelin's 3rd_route, etc. (and) more");
  generator.AddIndexKeywords("Other", "other.html", "zeppelin");
  const auto& words = generator.Keywords();
  EXPECT_EQ(words.count("the"), 0u);
  EXPECT_EQ(words.count("using"), 0u);
  EXPECT_EQ(words.count("etc"), 0u);
  EXPECT_EQ(words.count("more"), 0u);
  EXPECT_EQ(words.count("and"), 0u);
  ASSERT_EQ(words.count("feedurl"), 1u);
  ASSERT_EQ(words.count("zeppelin"), 1u);
  EXPECT_EQ(words.count("route"), 1u);
  EXPECT_EQ(words.count("rd"), 1u);
  const auto& pages = words.at("zeppelin");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].first, "Title");
  EXPECT_EQ(pages[1].second, "other.html");
}

// HelpEscape escapes all markup, while HelpMarkup lets some tags and ready entities through but
// not script or unknown tags. UTF-8 C3 A9 and the single byte E9 both become &#233;.
TEST(HelpGeneratorTest, EscapingKeepsPagesInWindows1252) {
  struct Case {
    const char* text;
    const char* escaped;
    const char* markup;
  } cases[] = {
      {"a < b & \"c\"", "a &lt; b &amp; &quot;c&quot;", "a &lt; b &amp; \"c\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf&#233; &#8364;", "caf&#233; &#8364;"},
      {"latin \xE9", "latin &#233;", "latin &#233;"},
      {"<B>bold</B> <subject>", "&lt;B&gt;bold&lt;/B&gt; &lt;subject&gt;", "<B>bold</B> &lt;subject&gt;"},
      {"&amp; &#38; & x", "&amp;amp; &amp;#38; &amp; x", "&amp; &#38; &amp; x"},
      {"<a href=\"x\">l</a> <br>", "&lt;a href=&quot;x&quot;&gt;l&lt;/a&gt; &lt;br&gt;",
       "<a href=\"x\">l</a> <br>"},
      {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;", "&lt;script&gt;x&lt;/script&gt;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HelpEscape(c.text), c.escaped) << c.text;
    EXPECT_EQ(HelpMarkup(c.text), c.markup) << c.text;
  }
}

}  // namespace
}  // namespace vireloft
