/*
 * Checks a list of name and value pairs built by splitting header-like lines, searched with a
 * caller's compare function and written out again as text. The separator stays in the name, so
 * writing needs only to join the two parts.
 */
#include "shared/base/containers/name_value_list.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace vireloft {
namespace {

TEST(NameValueList, SplitKeepsTheSeparatorWithTheName) {
  const struct {
    const char* text;
    char separator;
    int added;
    const char* name;
    const char* value;
  } cases[] = {{"Subject: hi: there", ':', 1, "Subject:", " hi: there"},
               {"a=", '=', 1, "a=", ""},
               {"=b", '=', 1, "=", "b"},
               {"plain", ':', 0, nullptr, nullptr},
               {"", ':', 0, nullptr, nullptr}};
  for (const auto& c : cases) {
    CNameValueList list;
    EXPECT_EQ(list.AddSplit(c.text, c.separator), c.added) << c.text;
    ASSERT_EQ(list.GetCount(), c.added) << c.text;
    if (c.added == 0) continue;
    EXPECT_STREQ(list.GetAt(0)->name.c_str(), c.name);
    EXPECT_STREQ(list.GetAt(0)->value.c_str(), c.value);
  }
  CNameValueList list;
  EXPECT_EQ(list.AddSplitTaking(strdup("To: a@b"), ':'), 1);
  // The list takes over the allocated string even when it finds no separator and adds nothing, so
  // the test does not free it.
  EXPECT_EQ(list.AddSplitTaking(strdup("none"), ':'), 0);
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.FindIndex("to:", 3, strncasecmp), 0);
  EXPECT_EQ(list.Find("To:", std::strcmp), list.GetAt(0));
  EXPECT_EQ(list.Find("From:", std::strcmp), nullptr);
}

TEST(NameValueList, WriteGivesHeaderLines) {
  CNameValueList list;
  list.Add("From: ", "a@b");
  // An empty value leaves the line out unless the last flag of Write asks for it, as the third
  // case does.
  list.Add("Cc: ", "");
  list.Add("To: ", "c@d");
  const struct {
    bool leading;
    bool trailing;
    bool all;
    const char* text;
  } cases[] = {{false, false, false, "From: a@b\r\nTo: c@d\r\n"},
               {false, true, false, "From: a@b\r\nTo: c@d\r\n\r\n"},
               {true, false, true, "\r\nFrom: a@b\r\nCc: \r\nTo: c@d\r\n"}};
  for (const auto& c : cases) {
    CStrBuf out;
    list.Write(out, 2, "\r\n", c.leading, c.trailing, c.all);
    EXPECT_STREQ(out.c_str(), c.text);
  }
}

}  // namespace
}  // namespace vireloft
