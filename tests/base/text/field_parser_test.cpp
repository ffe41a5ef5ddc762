/*
 * Tests how a parser cuts a text into fields and then finds, adds, removes and sorts them. The
 * fields are pointers into the parser's own text, which is cut by writing NULs into it, so parsing
 * uses the text up and a new text makes the old fields void. The usual order is to set, attach or
 * lend a text, parse or split it, and only then look up fields. The last tests follow the
 * ownership of that text: copied, adopted from malloc, or lent by a caller who keeps it.
 */
#include "shared/base/text/field_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vireloft {
namespace {

using Fields = std::vector<std::string>;

// Copies the fields into strings, so they can be compared after the parser has gone. A field
// removed by name leaves a null pointer in its place, which shows up as "<null>".
Fields FieldsOf(const CFieldParser& parser) {
  Fields out;
  for (int i = 0; i < parser.fieldCount; ++i)
    out.emplace_back(parser.fields[i] != nullptr ? parser.fields[i] : "<null>");
  return out;
}

Fields ParseText(const std::string& text, const char* nameValue, const char* separators,
                 const char* continuation) {
  CFieldParser parser(4);
  parser.SetText(int(text.size()), text.data());
  parser.Parse(nameValue, separators, continuation);
  // every field points into the parser's own text
  for (int i = 0; i < parser.fieldCount; ++i) {
    EXPECT_GE(parser.fields[i], parser.data);
    EXPECT_LT(parser.fields[i], parser.data + parser.length + 1);
  }
  return FieldsOf(parser);
}

// Empty pieces between separators give no field, and neither do pieces without '='. Only the
// presence of '=' matters, so "=" alone and "d==" are whole fields.
TEST(FieldParser, ParsesQueryStrings) {
  struct Case {
    const char* text;
    Fields fields;
  };
  const Case cases[] = {
      {"This=test&a=nother&more=some", {"This=test", "a=nother", "more=some"}},
      {"This=test&a=nother&more=some&wierd=more&", {"This=test", "a=nother", "more=some", "wierd=more"}},
      {"a=1&&&b=2&&", {"a=1", "b=2"}},
      {"&&a=1", {"a=1"}},
      {"a=&b=", {"a=", "b="}},
      {"novalue&a=1&alone", {"a=1"}},  // pieces without '=' give no field
      {"a=b=c&d==", {"a=b=c", "d=="}},
      {"=x&y=", {"=x", "y="}},
      {"a=1", {"a=1"}},
      {"", {}},
      {"&&&", {}},
      {"x", {}},
      {"=", {"="}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseText(c.text, "=", "&", nullptr), c.fields) << c.text;
  }
}

// A line that starts with a continuation byte belongs to the field before it, and the line end
// between them stays in the field. CR and LF each separate on their own, so blank lines vanish and
// bare LF works.
TEST(FieldParser, ParsesHeaderBlocks) {
  struct Case {
    const char* text;
    Fields fields;
  };
  const Case cases[] = {
      {"Subject: a\r\n\tb\r\n", {"Subject: a\r\n\tb"}},
      {"A: 1\r\nB: 2\r\n\r\n", {"A: 1", "B: 2"}},
      {"A: 1\r\n folded\r\n  twice\r\nB: 2", {"A: 1\r\n folded\r\n  twice", "B: 2"}},
      {"A: 1\r\nno colon here\r\nB: 2\r\n", {"A: 1", "B: 2"}},
      {"A:\r\nB: x:y\r\n", {"A:", "B: x:y"}},
      {"A: trailing blanks  \r\n", {"A: trailing blanks  "}},
      {"\r\n\r\nA: 1", {"A: 1"}},
      {"A: 1\nB: 2\n", {"A: 1", "B: 2"}},  // bare LF lines
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseText(c.text, ":", "\r\n", " \t"), c.fields) << c.text;
  }
  // without continuation bytes a folded line ends its field
  EXPECT_EQ(ParseText("A: 1\r\n\tb: 2\r\n", ":", "\r\n", nullptr), (Fields{"A: 1", "\tb: 2"}));
}

TEST(FieldParser, OddArgumentsGiveNoOrWholeFields) {
  // Without a name/value separator no piece can qualify, so there are no fields. Without field
  // separators the whole text is a single piece.
  EXPECT_EQ(ParseText("a=1&b=2", "", "&", nullptr), Fields{});
  EXPECT_EQ(ParseText("a=1&b=2", nullptr, "&", nullptr), Fields{});
  EXPECT_EQ(ParseText("a=1&b=2", "=", nullptr, nullptr), Fields{"a=1&b=2"});
  // a longer name/value separator is found as a whole
  EXPECT_EQ(ParseText("k := v;x:y;m := n", ":=", ";", nullptr), (Fields{"k := v", "m := n"}));
  // the text's own NUL bytes do not end the search
  std::string binary("a=1\0x&b=2", 9);
  // The text is 9 bytes long and the search runs on past the NUL to '&'. The first field still
  // reads as "a=1", because it is compared as a C string.
  EXPECT_EQ(ParseText(binary, "=", "&", nullptr), (Fields{"a=1", "b=2"}));

  // Parsing a parser that never got a text, and has no room for fields yet, must simply find none.
  CFieldParser empty(0);
  empty.Parse("=", "&", nullptr);
  EXPECT_EQ(empty.fieldCount, 0);
}

// The first Parse overwrites each '&' with a NUL, so the second finds one piece with no separator
// left. Setting a new text clears the fields at once, before the next Parse.
TEST(FieldParser, ParseReplacesEarlierFields) {
  CFieldParser parser(2);
  parser.SetTextStr("a=1&b=2&c=3");
  parser.Parse("=", "&", nullptr);
  parser.Parse("=", "&", nullptr);  // the text now holds NULs: parsing again sees only the first field
  EXPECT_EQ(FieldsOf(parser), Fields{"a=1"});
  parser.SetTextStr("x=9");
  EXPECT_EQ(parser.fieldCount, 0);
  parser.Parse("=", "&", nullptr);
  EXPECT_EQ(FieldsOf(parser), Fields{"x=9"});
}

// Parses into five fields: the folded Received line is one, at index 0, and the second Received is
// at index 3.
const char kHeaders[] =
    "Received: from a.example by b.example\r\n"
    "\tfor <x@example.org>; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "Content-Length: 42\r\n"
    "Content-Length-Extra: 7\r\n"
    "Received: from c.example\r\n"
    "Subject: Hello\r\n"
    "\r\n";

// Direction 0 searches from the front and 1 from the back; other values find nothing. Names match
// as a prefix of the field, ignoring case, so the caller includes the ':' to keep longer names
// out. A length of -1 means the length is computed.
TEST(FieldParser, FindsFieldsByName) {
  CFieldParser parser(2);
  parser.SetTextStr(kHeaders);
  parser.Parse(":", "\r\n", " \t");
  ASSERT_EQ(parser.fieldCount, 5);

  struct Case {
    const char* name;
    int nameLength;
    int direction;
    const char* value;
    int valueLength;
    int index;
  };
  const Case cases[] = {
      {"Received:", 9, 1, nullptr, 0, 3},
      {"Received:", 9, 0, nullptr, 0, 0},
      {"received:", -1, 0, nullptr, 0, 0},        // case and a computed length
      {"Content-Length:", 15, 0, nullptr, 0, 1},  // the separator keeps the longer name out
      {"Content-Length:", 15, 1, nullptr, 0, 1},
      {"Content-Length", 14, 1, nullptr, 0, 2},  // without it the longer name matches first
      {"Received:", 9, 0, " FROM C", -1, 3},     // value right behind the name, ignoring case
      {"Received:", 9, 0, " from", 5, 0},
      {"Received:", 9, 0, " from x", -1, -1},
      {"Received:", 9, 1, " from x", -1, 3},  // direction 1 does not look at the value
      {"Subject:", 8, 2, nullptr, 0, -1},
      {"Subject:", 8, -1, nullptr, 0, -1},
      {"Missing:", 8, 0, nullptr, 0, -1},
      {"Subject: Hello and more", -1, 0, nullptr, 0, -1},  // longer than the field
      {nullptr, 0, 0, nullptr, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parser.FindField(c.name, c.nameLength, c.direction, c.value, c.valueLength), c.index)
        << (c.name ? c.name : "null") << " " << c.direction << " " << (c.value ? c.value : "");
  }
  // GetField returns the whole field with its name, in the case of the text and not of the search.
  EXPECT_STREQ(parser.GetField("content-length:", 15, 0), "Content-Length: 42");
  EXPECT_STREQ(parser.GetField("Received:", 9, 0),
               "Received: from a.example by b.example\r\n"
               "\tfor <x@example.org>; Mon, 1 Jan 2024 10:00:00 +0000");
  EXPECT_EQ(parser.GetField("X:", 2, 0), nullptr);

  // a name that holds a NUL never matches a shorter field
  CFieldParser shortFields(2);
  shortFields.SetTextStr("a=1");
  shortFields.Parse("=", "&", nullptr);
  // Six bytes are asked for but the field ends after three. The comparison must stop at the
  // field's own NUL and not go on into the bytes behind it.
  EXPECT_EQ(shortFields.FindField("a=1\0zz", 6, 0, nullptr, 0), -1);
  EXPECT_EQ(shortFields.FindField("a=", 2, 0, "1\0zz", 4), -1);
  EXPECT_EQ(shortFields.FindField("a=", 2, 0, "1", 1), 0);
}

// Removing by name puts null in the slot and keeps the count, so the other indexes stay valid.
// Searches pass over the null slot and reach the next field of that name.
TEST(FieldParser, RemoveNamedExposesTheNextField) {
  CFieldParser parser(2);
  parser.SetTextStr(kHeaders);
  parser.Parse(":", "\r\n", " \t");
  EXPECT_EQ(parser.RemoveNamed("Received:", 9, 0), 0);
  EXPECT_EQ(parser.fields[0], nullptr);
  EXPECT_EQ(parser.fieldCount, 5);
  EXPECT_STREQ(parser.GetField("Received:", 9, 0), "Received: from c.example");
  EXPECT_EQ(parser.RemoveNamed("Received:", 9, 0), 3);
  EXPECT_EQ(parser.GetField("Received:", 9, 0), nullptr);
  EXPECT_EQ(parser.GetField("Received:", 9, 1), nullptr);
  EXPECT_EQ(parser.RemoveNamed("Received:", 9, 1), -1);
  EXPECT_STREQ(parser.GetField("Subject:", 8, 1), "Subject: Hello");
}

TEST(FieldParser, AddAndRemoveFieldsGrowAndShift) {
  CFieldParser parser(1);
  parser.SetTextStr("zero one two three four five six seven eight nine");
  parser.SplitTokens(" ");
  ASSERT_EQ(parser.fieldCount, 10);
  EXPECT_GE(parser.fieldCapacity, 10);
  EXPECT_EQ(FieldsOf(parser),
            (Fields{"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"}));
  // RemoveField closes the gap, so each index refers to the list as it is by then. Ten fields lose
  // "zero", then "nine" at index 8, then "four" at index 3. Seven are left, so -1 and 7 are out of
  // range and do nothing.
  parser.RemoveField(0);
  parser.RemoveField(8);  // the last
  parser.RemoveField(3);
  parser.RemoveField(-1);
  parser.RemoveField(7);  // past the end now
  EXPECT_EQ(FieldsOf(parser), (Fields{"one", "two", "three", "five", "six", "seven", "eight"}));
  char extra[] = "extra";
  EXPECT_EQ(parser.AddField(extra), 7);

  CFieldParser none(0);
  EXPECT_EQ(none.fieldCapacity, 0);
  char a[] = "a";
  // Adding has to grow an array of capacity 0. It must work again after FreeFields, which gives
  // the array up and resets the capacity.
  EXPECT_EQ(none.AddField(a), 0);
  EXPECT_GT(none.fieldCapacity, 0);
  none.FreeFields();
  EXPECT_EQ(none.fieldCapacity, 0);
  EXPECT_EQ(none.fields, nullptr);
  EXPECT_EQ(none.AddField(a), 0);
}

TEST(FieldParser, SplitTokensSkipsEmptyTokens) {
  CFieldParser parser(4);
  parser.SetTextStr(",,alpha, beta,,gamma ,");
  // The string is a set of separator characters: a comma or a blank ends a token by itself, and
  // several in a row give no empty token.
  parser.SplitTokens(", ");
  EXPECT_EQ(FieldsOf(parser), (Fields{"alpha", "beta", "gamma"}));
  parser.SetTextStr("");
  parser.SplitTokens(",");
  EXPECT_EQ(parser.fieldCount, 0);
}

TEST(FieldParser, SortsByTextWithRemovedFieldsLast) {
  CFieldParser parser(4);
  parser.SetTextStr("b=2&A=1&c=3&a=0");
  parser.Parse("=", "&", nullptr);
  // Leaves a null slot, which both sorts must move to the end without reading through it.
  parser.RemoveNamed("c=", 2, 0);
  // With true, case counts and "A=1" comes before "a=0", since 'A' is the smaller byte. With false
  // the names are equal and the values decide.
  parser.Sort(true);
  EXPECT_EQ(FieldsOf(parser), (Fields{"A=1", "a=0", "b=2", "<null>"}));
  parser.Sort(false);
  EXPECT_EQ(FieldsOf(parser), (Fields{"a=0", "A=1", "b=2", "<null>"}));
}

TEST(FieldParser, MemoryUsedCountsTextAndPointerArray) {
  CFieldParser parser(8);
  parser.SetCapacity(100);
  // The text counts with its capacity, not its length, and the pointers with the room for 8
  // although no field is stored. With 8-byte pointers that makes 100 + 64 + 32 = 196.
  EXPECT_EQ(parser.MemoryUsed(), 100 + long(sizeof(char*)) * 8 + 32);
}

TEST(FieldParser, AttachAdoptsMallocedText) {
  CFieldParser parser(2);
  char* block = static_cast<char*>(std::malloc(16));
  std::strcpy(block, "k=v&w=x");
  // The parser takes the block over and sets the caller's pointer to null, so this test must not
  // free it.
  parser.AttachText(&block);
  EXPECT_EQ(block, nullptr);
  parser.Parse("=", "&", nullptr);
  EXPECT_EQ(FieldsOf(parser), (Fields{"k=v", "w=x"}));

  char* buffer = static_cast<char*>(std::malloc(32));
  // Copies 8 bytes to bring the NUL along, while the length passed on below is 7 without it.
  std::memcpy(buffer, "p=1&q=2", 8);
  parser.AttachBuffer(32, 7, &buffer);
  // The old fields pointed into the text that was just replaced, so attaching has to drop them.
  EXPECT_EQ(parser.fieldCount, 0);
  EXPECT_EQ(parser.capacity, 32);
  parser.Parse("=", "&", nullptr);
  EXPECT_EQ(FieldsOf(parser), (Fields{"p=1", "q=2"}));
}

TEST(FieldParser, LentBufferIsNeverFreedAndCopiedOnRequest) {
  char lent[64] = "From: a@example.org\r\nTo: b@example.org\r\n\r\n";
  {
    CFieldParser parser(1);
    parser.LendBuffer(sizeof lent, int(std::strlen(lent)), lent);
    EXPECT_EQ(parser.ownsText, 0);
    parser.Parse(":", "\r\n", " \t");
    ASSERT_EQ(parser.fieldCount, 2);
    EXPECT_EQ(parser.fields[1], lent + 21);

    ASSERT_EQ(parser.MakeOwnCopy(), 0);
    EXPECT_EQ(parser.ownsText, 1);
    EXPECT_NE(parser.data, lent);
    EXPECT_EQ(parser.capacity, int(sizeof lent));
    // Overwrites all but the last byte. Fields still pointing into the lent buffer would now read
    // as X, so the next checks prove that they were moved to the copy at the same offsets.
    std::memset(lent, 'X', sizeof lent - 1);  // the owner reuses its buffer
    EXPECT_EQ(FieldsOf(parser), (Fields{"From: a@example.org", "To: b@example.org"}));
    EXPECT_EQ(parser.fields[1], parser.data + 21);
    EXPECT_EQ(parser.MakeOwnCopy(), 0);  // already own
  }
  {
    // a lent buffer is dropped, not freed or resized, when a text replaces it
    char small[8] = "a=1";
    CFieldParser parser(1);
    parser.LendBuffer(sizeof small, 3, small);
    parser.SetTextStr("a much longer text=than the lent buffer holds");
    EXPECT_EQ(parser.ownsText, 1);
    EXPECT_STREQ(small, "a=1");
    parser.LendBuffer(sizeof small, 3, small);
    // the destructor leaves the lent buffer alone (ASan reports a bad free)
  }
  {
    // Four bytes without a terminator, lent with a claimed length of 10. Only 4 - 1 = 3 characters
    // are kept and the 'c' gives way to the NUL, so the field is "a=b".
    char tooLong[4] = {'a', '=', 'b', 'c'};
    CFieldParser parser(1);
    parser.LendBuffer(sizeof tooLong, 10, tooLong);  // the text is cut to leave room for the NUL
    EXPECT_EQ(parser.length, 3);
    parser.Parse("=", "&", nullptr);
    EXPECT_EQ(FieldsOf(parser), Fields{"a=b"});
  }
}

}  // namespace
}  // namespace vireloft
