/*
 * Checks the HTML entity lookup by code point and the in-place conversion of ISO-8859-1 text to
 * UTF-8, which depends on the charset name passed with the text.
 */
#include "shared/base/charset/entities.h"

#include <gtest/gtest.h>

#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

TEST(HtmlEntities, FindByCodePoint) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {{160, "nbsp"},  {233, "eacute"}, {338, "OElig"},
               {8364, "euro"}, {9830, "diams"}, {977, "thetasym"}};
  for (const Case& c : cases) {
    const HtmlEntity* e = FindEntityByCodePoint(c.code);
    ASSERT_NE(e, nullptr) << c.code;
    EXPECT_STREQ(e->name, c.name);
    EXPECT_NE(e->description[0], '\0');
  }
  // 34, 38, 60 and 62 are the markup characters, which the table leaves out, so null does not mean
  // that HTML has no name for them.
  for (uint32_t code : {0u, 34u, 38u, 60u, 62u, 159u, 9831u, 0x4E2Du, 0xFFFFFFFFu}) {
    EXPECT_EQ(FindEntityByCodePoint(code), nullptr) << code;
  }
  HtmlEntityTable table = HtmlEntities();
  EXPECT_EQ(table.count, 248);
  for (int i = 0; i < table.count; ++i)
    EXPECT_EQ(FindEntityByCodePoint(table.rows[i].codePoint), &table.rows[i]);
}

TEST(HtmlEntities, Latin1ToUtf8) {
  struct Case {
    const char* charset;
    const char* out;
  } cases[] = {
      {"iso-8859-1", "Caf\xC3\xA9 \xC2\xA0"},
      {"ISO-8859-15", "Caf\xC3\xA9 \xC2\xA0"},
      {"iso88591", "Caf\xC3\xA9 \xC2\xA0"},
      {"utf-8", "Caf\xE9 \xA0"},
      {nullptr, "Caf\xE9 \xA0"},
      {"iso-8859", "Caf\xE9 \xA0"},
  };
  for (const Case& c : cases) {
    // Without an accepted charset name the bytes stay as they are; with one, E9 becomes C3 A9. The
    // cut name iso-8859 is not accepted.
    CStrBuf text("Caf\xE9 \xA0");
    Latin1ToUtf8(text, c.charset);
    EXPECT_STREQ(text.c_str(), c.out) << (c.charset != nullptr ? c.charset : "null");
  }
}

}  // namespace
}  // namespace vireloft
