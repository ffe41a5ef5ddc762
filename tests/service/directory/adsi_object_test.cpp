/*
 * Checks the text and value conversions that directory attributes pass through, in both directions
 * where there are two. Each UTF-8 case goes to UTF-16 and back and has to return its own bytes;
 * separate cases cover empty, null and malformed text. The last test puts strings and lists into a
 * CAdsiValue and reads them out again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/service/directory/adsi_object.h"

namespace vireloft {
namespace {

TEST(AdsiConversionTest, Utf8AndUtf16RoundTrip) {
  struct Case {
    const char* utf8;
    std::u16string wide;
  } cases[] = {
      {"abc", u"abc"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC 5", u"\u20AC 5"},
      {"\xF0\x9D\x84\x9E", u"\U0001D11E"},  // a surrogate pair
  };
  for (const Case& c : cases) {
    auto wide = Utf8ToWide(c.utf8);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide.get()), c.wide) << c.utf8;
    CStrBuf back;
    WideToUtf8(wide.get(), back);
    EXPECT_STREQ(back.c_str(), c.utf8);
  }
  EXPECT_EQ(Utf8ToWide(""), nullptr);
  EXPECT_EQ(Utf8ToWide(nullptr), nullptr);
  // damaged input becomes U+FFFD, never more or fewer characters than it had
  auto damaged = Utf8ToWide("a\xC3(\xED\xA0\x80z");
  // 0xC3 needs a continuation byte, so it alone becomes one U+FFFD and the bracket after it
  // survives. The three bytes ED A0 80 encode a surrogate and count as one damaged character, not
  // three.
  EXPECT_EQ(std::u16string(damaged.get()), u"a\uFFFD(\uFFFDz");
  const WideChar lone[] = {u'x', 0xD800, u'y', 0};
  CStrBuf text;
  WideToUtf8(lone, text);
  EXPECT_STREQ(text.c_str(), "x\xEF\xBF\xBDy");
}

TEST(AdsiConversionTest, WideTextToAnsiUsesTheCodePage) {
  auto ansi = WideTextToAnsi(u"caf\u00E9 \u20AC \U0001D11E");
  ASSERT_NE(ansi, nullptr);
  // The code page has bytes for é (E9) and the euro sign (80). The surrogate pair has none and
  // gives one question mark, not two.
  EXPECT_STREQ(ansi.get(), "caf\xE9 \x80 ?");
  EXPECT_EQ(WideTextToAnsi(nullptr), nullptr);
  EXPECT_STREQ(WideTextToAnsi(u"").get(), "");
}

TEST(AdsiConversionTest, ValuesAndLists) {
  CAdsiValue value;
  TextToVariant("relay", &value);
  CStrBuf text;
  EXPECT_EQ(VariantToText(value, text), S_OK);
  EXPECT_STREQ(text.c_str(), "relay");
  EXPECT_EQ(VariantToText(CAdsiValue::Integer(5), text), E_ADS_CANT_CONVERT_DATATYPE);
  EXPECT_EQ(CAdsiValue::Integer(-2147453113).ToLdapValues(), std::vector<std::string>{"-2147453113"});
  EXPECT_EQ(CAdsiValue::Boolean(false).ToLdapValues(), std::vector<std::string>{"FALSE"});
  // an empty text clears: LDAP has no empty strings
  EXPECT_TRUE(CAdsiValue::Text("").ToLdapValues().empty());

  CStringList list;
  list.AddCopy(":25:");
  list.AddCopy("10.0.0.1:25:");
  StringListToVariantArray(list, &value);
  CStringList back;
  EXPECT_EQ(VariantArrayToStringList(value, back), 2);
  EXPECT_STREQ(back.GetAt(1), "10.0.0.1:25:");
}

}  // namespace
}  // namespace vireloft
