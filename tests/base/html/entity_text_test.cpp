/*
 * Checks HTML escaping, entity decoding and conversion to UTF-8 with tables of input and exact
 * output bytes. Many buffers start with an equals sign, which shows that the functions append and
 * keep what is already there. Inputs mix Latin-1 bytes, UTF-8 and NULs, so lengths are passed
 * explicitly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/charset/entities.h"
#include "shared/base/html/html_text.h"

namespace vireloft {
namespace {

struct EscapeCase {
  std::string in;
  bool nbsp;
  std::string out;
};

// Each ampersand is escaped, even one that begins a reference, so &#39; becomes &amp;#39;. Bytes
// outside ASCII pass through unchanged.
TEST(EscapeHtmlStrict, MatchesPythonHtmlEscape) {
  // Expected texts are html.escape(value, quote=True).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"><script>x</script>'&amp;", "&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#x27;&amp;amp;"},
      {"plain caf\xC3\xA9 \xA0", "plain caf\xC3\xA9 \xA0"},
      {"&#39;&quot;", "&amp;#39;&amp;quot;"},
      {"", ""},
  };
  for (const auto& [in, expected] : cases) {
    CStrBuf out("=");
    EscapeHtmlStrict(out, int(in.size()), in.data());
    EXPECT_EQ(std::string(out.c_str()), "=" + expected) << in;
  }
  // The explicit length keeps the NUL and what follows it. The result is a, NUL and the four bytes
  // of &lt;, six in all, and memcmp is needed because a C-string comparison would stop at the NUL.
  std::string withNul("a\0<", 3);
  CStrBuf out;
  EscapeHtmlStrict(out, int(withNul.size()), withNul.data());
  EXPECT_EQ(out.length, 6);
  EXPECT_EQ(std::memcmp(out.c_str(), "a\0&lt;", 6), 0);
}

// Each quote setting, for both outputs; every other byte, a NUL and
// references included, stays.
TEST(EscapeMarkup, QuoteSettings) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL, where a plain literal converted to a string would end.
  const std::string text = "<a href=\"x\">it's &amp; \xE9</a>\0&"s;
  const struct {
    unsigned quotes;
    std::string out;
  } cases[] = {
      {kQuotesKept, "&lt;a href=\"x\"&gt;it's &amp;amp; \xE9&lt;/a&gt;\0&amp;"s},
      {kQuoteEscaped, "&lt;a href=&quot;x&quot;&gt;it's &amp;amp; \xE9&lt;/a&gt;\0&amp;"s},
      {kApostropheEscaped, "&lt;a href=\"x\"&gt;it&#39;s &amp;amp; \xE9&lt;/a&gt;\0&amp;"s},
      {kQuoteEscaped | kApostropheEscaped,
       "&lt;a href=&quot;x&quot;&gt;it&#39;s &amp;amp; \xE9&lt;/a&gt;\0&amp;"s},
      {kQuoteEscaped | kApostropheHexEscaped,
       "&lt;a href=&quot;x&quot;&gt;it&#x27;s &amp;amp; \xE9&lt;/a&gt;\0&amp;"s},
  };
  for (const auto& c : cases) {
    CStrBuf buffer("=");
    EscapeMarkup(buffer, int(text.size()), text.data(), c.quotes);
    EXPECT_EQ(std::string(buffer.data, size_t(buffer.length)), "=" + c.out) << c.quotes;
    std::string out("=");
    EscapeMarkup(out, text, c.quotes);
    EXPECT_EQ(out, "=" + c.out) << c.quotes;
  }
  CStrBuf empty;
  EscapeMarkup(empty, 0, "<", kQuoteEscaped);
  // Null text adds nothing even though the count claims one byte.
  EscapeMarkup(empty, 1, nullptr, kQuoteEscaped);
  EXPECT_EQ(empty.length, 0);
}

// Unlike the strict form, this keeps numeric references and a few named ones, and takes one level
// off a doubled escape: &amp;lt; becomes &lt;. Other names such as &copy; get their ampersand
// escaped. Latin-1 bytes from 160 up become named references, while 0x80 to 0x9F stay.
TEST(EscapeHtml, Table) {
  const std::vector<EscapeCase> cases = {
      {"&T", false, "&amp;T"},
      {"&amp;lt;", false, "&lt;"},
      {"&amp;amp;&amp;#39;&amp;QUOT;", false, "&amp;&#39;&QUOT;"},
      {"&amp;copy; &amp;", false, "&amp;copy; &amp;"},
      {"&copy; &bogus", false, "&amp;copy; &amp;bogus"},
      {"&#233; &nbsp; &GT; &apos; &quot;", false, "&#233; &nbsp; &GT; &apos; &quot;"},
      {"\"a\" <b>", false, "&quot;a&quot; &lt;b&gt;"},
      {"a b  c", true, "a&nbsp;b&nbsp;&nbsp;c"},
      {"a b", false, "a b"},
      {"caf\xE9 \xA0\xFF\xA3", false, "caf&eacute; &nbsp;&yuml;&pound;"},
      {"\x80\x9F", false, "\x80\x9F"},
      {"&", false, "&amp;"},
      {"x&", false, "x&amp;"},
  };
  for (const auto& c : cases) {
    CStrBuf out("=");
    EscapeHtml(out, int(c.in.size()), c.in.data(), c.nbsp);
    EXPECT_EQ(std::string(out.c_str()), "=" + c.out) << c.in;
    CStrBuf member;
    member.AppendHtmlEscaped(int(c.in.size()), c.in.data(), c.nbsp);
    EXPECT_EQ(std::string(member.c_str()), c.out) << c.in;
  }
  // A counted text stops at its length, even inside a reference.
  CStrBuf cut;
  // The first four bytes are &amp without its semicolon, so this is no reference and its ampersand
  // is escaped.
  EscapeHtml(cut, 4, "&amp;lt;", false);
  EXPECT_STREQ(cut.c_str(), "&amp;amp");
}

// References to markup characters stay, so decoding cannot create new tags. Hexadecimal,
// unfinished and unknown references stay as well, and names are case-sensitive. &#0; disappears,
// while a surrogate such as 55296 (0xD800) or a number too large becomes U+FFFD, the bytes EF BF
// BD.
TEST(EscapeHtml, EntitiesDecoded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf&#233;", "caf\xC3\xA9"},
      {"&eacute;&Eacute;&euro;&diams;", "\xC3\xA9\xC3\x89\xE2\x82\xAC\xE2\x99\xA6"},
      {"&EACUTE; &amp; &lt; &#233 &#; &#x41;", "&EACUTE; &amp; &lt; &#233 &#; &#x41;"},
      {"a&#0;b", "ab"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&#55296;", "\xEF\xBF\xBD"},
      {"end &", "end &"},
  };
  for (const auto& [in, out] : cases) {
    CStrBuf b;
    b.AppendEntitiesDecoded(in.data(), int(in.size()));
    EXPECT_EQ(std::string(b.c_str()), out) << in;
  }
}

TEST(EscapeHtml, EntityTableShape) {
  HtmlEntityTable table = HtmlEntities();
  ASSERT_EQ(table.count, 248);
  EXPECT_EQ(table.rows[0].codePoint, 160u);
  EXPECT_STREQ(table.rows[0].name, "nbsp");
  EXPECT_EQ(table.rows[247].codePoint, 9830u);
  EXPECT_STREQ(table.rows[247].name, "diams");
  // Strictly rising code points also rule out duplicates. As the first row is 160, the table holds
  // no markup characters such as the quote or the ampersand.
  for (int i = 1; i < table.count; ++i) EXPECT_LT(table.rows[i - 1].codePoint, table.rows[i].codePoint) << i;
  // Every Latin-1 byte from 160 up has a named reference.
  for (uint32_t c = 160; c < 256; ++c) EXPECT_NE(FindEntityByCodePoint(c), nullptr) << c;
}

// Without a declared charset the text is taken as Latin-1, so E9 becomes C3 A9. A declared utf-8
// leaves the bytes alone, even a lone E9 that is not valid UTF-8.
TEST(EscapeHtml, HtmlTextToUtf8) {
  CHtmlText latin("caf\xE9");
  latin.ToUtf8(nullptr);
  EXPECT_STREQ(latin.c_str(), "caf\xC3\xA9");
  CHtmlText declared("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\xE9");
  declared.ToUtf8(nullptr);
  EXPECT_EQ(std::string(declared.c_str()).back(), '\xE9');
}

}  // namespace
}  // namespace vireloft
