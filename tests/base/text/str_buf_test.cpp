/*
 * Checks CStrBuf, a string that keeps its text, length and capacity in public fields, through
 * construction, appending, editing, ownership transfer, formatting and file input and output.
 * Exact capacities are compared as well as text, so a changed growth rule fails here even when the
 * text is right. Helpers prepare a buffer of known size, read the text by its length, and check
 * for the terminator behind it. Several tests pass the string its own data, since growing or
 * shifting the buffer could invalidate the source. The file tests work on records of a four-byte
 * length followed by the bytes, and a refused record must leave the old text in place.
 */
#include "shared/base/text/str_buf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vireloft {
namespace {

// The length decides where the text ends, so inner NULs survive and comparisons see binary
// content; a missing buffer reads as empty.
std::string Text(const CStrBuf& s) { return s.data != nullptr ? std::string(s.data, size_t(s.length)) : ""; }

// Gives `s` a buffer of exactly `capacity` bytes holding `length` bytes 'a'.
void Fill(CStrBuf& s, int capacity, int length) {
  // The caller must pass a length below the capacity, because the terminator is written at
  // data[length].
  s.Empty();
  s.SetCapacity(capacity);
  std::memset(s.data, 'a', size_t(length));
  s.length = length;
  s.data[length] = '\0';
}

// Every operation must leave a NUL behind the text whenever a buffer exists.
void ExpectTerminated(const CStrBuf& s) {
  if (s.data != nullptr) {
    EXPECT_EQ(s.data[s.length], '\0');
  }
}

TEST(CStrBufTest, Constructors) {
  CStrBuf empty;
  EXPECT_EQ(empty.length, 0);
  EXPECT_EQ(empty.capacity, 0);
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_STREQ(empty.c_str(), "");

  // The int constructor only reserves room: the capacity is the argument itself, with the
  // terminator counted in it.
  CStrBuf sized(40);
  EXPECT_EQ(sized.capacity, 40);
  EXPECT_EQ(sized.length, 0);
  EXPECT_STREQ(sized.data, "");

  // Three bytes are copied past the inner NUL, and the capacity is the count plus one for the
  // terminator.
  CStrBuf counted(3, "a\0b");
  EXPECT_EQ(counted.capacity, 4);
  EXPECT_EQ(Text(counted), std::string("a\0b", 3));
  ExpectTerminated(counted);

  // A zero count still allocates one byte for the terminator, unlike the null and empty texts
  // below, which allocate nothing.
  CStrBuf countedEmpty(0, "xyz");
  EXPECT_EQ(countedEmpty.capacity, 1);
  EXPECT_STREQ(countedEmpty.data, "");

  CStrBuf fromNull(static_cast<const char*>(nullptr));
  CStrBuf fromEmpty("");
  EXPECT_EQ(fromNull.data, nullptr);
  EXPECT_EQ(fromEmpty.data, nullptr);

  CStrBuf text("hello");
  EXPECT_EQ(text.length, 5);
  EXPECT_EQ(text.capacity, 6);

  // strdup supplies a malloc block that the string takes over; the caller's pointer is nulled so
  // that only one owner is left to free it.
  char* block = strdup("adopted");
  char* original = block;
  CStrBuf adopted(CStrBuf::AdoptTag{}, &block);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(adopted.data, original);
  EXPECT_EQ(adopted.length, 7);
  EXPECT_EQ(adopted.capacity, 8);

  CStrBuf copy(counted);
  EXPECT_EQ(copy.capacity, 4);
  EXPECT_EQ(Text(copy), Text(counted));
  // A copy has a buffer of its own, otherwise both destructors would release the same block.
  EXPECT_NE(copy.data, counted.data);
}

TEST(CStrBufTest, AppendGrowthRule) {
  // Growth starts when length + count exceeds capacity - 4. The capacity then rises by 8 plus the
  // larger of twice the count and the old capacity, with 2 MiB standing in for the old capacity in
  // the large rows.
  struct Case {
    int capacity, length, count;
    int grownTo;  // capacity after the append
  } cases[] = {
      {0, 0, 10, 28},                  // max(20, 0) + 8
      {100, 86, 10, 100},              // reaches capacity - 4 exactly: no growth
      {100, 87, 10, 208},              // one byte more: 100 + max(20, 100) + 8
      {100, 0, 500, 1108},             // twice the appended amount wins
      {4000000, 3999996, 1, 6097160},  // large strings grow by 2 MiB
      {4000000, 3999995, 1, 4000000},
      {3000000, 2999999, 1500000, 6000008},  // 3e6 + max(3e6, 2 MiB) + 8
  };
  for (const Case& c : cases) {
    CStrBuf s;
    if (c.capacity > 0) Fill(s, c.capacity, c.length);
    std::vector<char> bytes(size_t(c.count), 'b');
    // The return value is the new total length, not the number of bytes added.
    EXPECT_EQ(s.AppendRaw(c.count, bytes.data()), c.length + c.count);
    EXPECT_EQ(s.capacity, c.grownTo) << c.capacity << "/" << c.length << "+" << c.count;
    EXPECT_EQ(s.data[c.length + c.count - 1], 'b');
    ExpectTerminated(s);
  }
}

TEST(CStrBufTest, AppendFamilyEntryPoints) {
  CStrBuf s;
  // The public entry points turn away null, empty and non-positive input before the growth rule
  // runs, which is why no buffer appears.
  EXPECT_EQ(s.Append(nullptr), 0);
  EXPECT_EQ(s.Append(""), 0);
  EXPECT_EQ(s.AppendBytes(0, "x"), 0);
  EXPECT_EQ(s.AppendBytes(-3, "x"), 0);
  EXPECT_EQ(s.data, nullptr);  // nothing appended, nothing allocated

  EXPECT_EQ(s.Append("ab"), 2);
  EXPECT_EQ(s.AppendChar('\0'), 3);  // binary content: an inner NUL
  // The count limits the copy, so only "cd" of the four bytes is taken.
  EXPECT_EQ(s.AppendBytes(2, "cdef"), 5);
  EXPECT_EQ(Text(s), std::string("ab\0cd", 5));
  ExpectTerminated(s);

  char* copy = s.Duplicate();
  // Six bytes are compared so that the terminator behind the five text bytes is covered too.
  EXPECT_EQ(std::memcmp(copy, "ab\0cd", 6), 0);
  // Duplicate hands over a block the caller must release with free.
  std::free(copy);

  CStrBuf other("XY");
  EXPECT_EQ(s.Append(other), 7);

  // the worker itself: zero bytes still obey the growth rule
  CStrBuf zero;
  EXPECT_EQ(zero.AppendRaw(0, ""), 0);
  // With nothing allocated, 0 + 0 already exceeds 0 - 4, so the buffer grows to 0 + max(0, 0) + 8.
  EXPECT_EQ(zero.capacity, 8);
  EXPECT_STREQ(zero.data, "");
  EXPECT_EQ(zero.AppendRaw(-1, "x"), 0);
  EXPECT_EQ(zero.AppendRaw(2, nullptr), 0);
  EXPECT_EQ(Text(s), std::string("ab\0cdXY", 7));
}

// An append of the string's own text must survive the realloc that grows it.
TEST(CStrBufTest, AppendOfOwnTextWhileGrowing) {
  CStrBuf s("abcdef");
  // The text doubles in each pass, from 6 to 384 bytes. Some passes grow the buffer (7 to 27, then
  // 27 to 62) and the third fits in 62, so both a moved and an unmoved source are tried.
  for (int i = 0; i < 6; ++i) s.AppendBytes(s.length, s.data);
  EXPECT_EQ(s.length, 6 * 64);
  for (int i = 0; i < s.length; ++i) ASSERT_EQ(s.data[i], "abcdef"[i % 6]) << i;
}

TEST(CStrBufTest, AppendUntilChar) {
  // Copying stops before the stop byte or at the terminator, and a NUL stop takes the whole text.
  // The bytes that fit are copied first, so growth is computed from the remaining ones and not
  // from the whole text.
  struct Case {
    int capacity;  // 0: no buffer
    const char* text;
    char stop;
    const char* expected;
    int grownTo;
  } cases[] = {
      {32, "abc,def", ',', "abc", 32},
      {32, "abc,def", '\0', "abc,def", 32},
      {32, "abcdef", 'x', "abcdef", 32},
      {32, ",abc", ',', "", 32},
      {10, "abcdefghijklmnop", 'x', "abcdefghijklmnop", 32},  // 9 fit, rest 7: 10 + max(14, 10) + 8
      {10, "abcdefghijklmnop,q", ',', "abcdefghijklmnop", 32},
      {0, "abcdef", '\0', "abcdef", 20},  // rest 6: max(12, 0) + 8
  };
  for (const Case& c : cases) {
    CStrBuf s;
    if (c.capacity > 0) s.SetCapacity(c.capacity);
    EXPECT_EQ(s.AppendUntilChar(c.text, c.stop), int(std::strlen(c.expected)));
    EXPECT_EQ(Text(s), c.expected) << c.text;
    EXPECT_EQ(s.capacity, c.grownTo) << c.text;
    ExpectTerminated(s);
  }
  CStrBuf s("x");
  // The result counts the "x" already there, and the stop byte itself is not appended.
  EXPECT_EQ(s.AppendUpTo("yz;w", ';'), 3);
  EXPECT_EQ(Text(s), "xyz");
}

TEST(CStrBufTest, AssignAndSet) {
  CStrBuf s(5);
  // Four bytes plus the terminator exactly fill the capacity of 5, so the buffer is not replaced.
  EXPECT_EQ(s.Assign(4, "abcd"), 4);
  EXPECT_EQ(s.capacity, 5);
  EXPECT_EQ(s.Assign(5, "abcde"), 5);
  EXPECT_EQ(s.capacity, 7);  // count >= capacity: count + 2
  EXPECT_EQ(Text(s), "abcde");

  char* buffer = s.data;
  // Assigning nothing empties the text but keeps the buffer for reuse; a null source below is
  // treated the same way.
  EXPECT_EQ(s.Assign(0, "xyz"), 0);
  EXPECT_EQ(s.data, buffer);
  EXPECT_STREQ(s.data, "");
  s.Set("abc");
  EXPECT_EQ(s.Assign(3, nullptr), 0);
  EXPECT_EQ(s.data, buffer);
  EXPECT_EQ(s.capacity, 7);

  EXPECT_EQ(s.Set("hello"), 5);
  EXPECT_EQ(s.Set(nullptr), 0);
  EXPECT_EQ(s.data, buffer);

  // assigning part of its own text
  s.Set("hello world");
  // Source and destination lie in the same buffer, so the copy must work when the string assigns
  // from itself.
  EXPECT_EQ(s.Assign(5, s.data + 6), 5);
  EXPECT_EQ(Text(s), "world");
  CStrBuf small("abc");
  EXPECT_EQ(small.Assign(3, small.data), 3);  // in place
  EXPECT_EQ(Text(small), "abc");
}

TEST(CStrBufTest, QuoteIfSpaced) {
  // A text is quoted only if it contains a space. A non-null text replaces the current one first,
  // so "" clears "old", while null works on what is already there.
  struct Case {
    const char* before;
    const char* text;  // nullptr: quote the current text
    const char* after;
  } cases[] = {
      {"old", "a b", "\"a b\""}, {"old", "ab", "ab"},
      {"old", "", ""},           {"a b", nullptr, "\"a b\""},
      {"ab", nullptr, "ab"},     {"\"a b\"", nullptr, "\"\"a b\"\""},  // no check for quotes already there
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    CStrBuf s(c.before);
    EXPECT_EQ(s.QuoteIfSpaced(c.text), int(std::strlen(c.after)));
    EXPECT_EQ(Text(s), c.after) << c.before << " / " << (c.text ? c.text : "null");
    ExpectTerminated(s);
  }
  CStrBuf self("x y");
  // The argument is the buffer that is about to be rewritten, so it must not be clobbered before
  // it has been read.
  self.QuoteIfSpaced(self.data);
  EXPECT_EQ(Text(self), "\"x y\"");
}

TEST(CStrBufTest, Prepend) {
  CStrBuf s("world");
  EXPECT_EQ(s.Prepend(6, "hello "), 11);
  EXPECT_EQ(Text(s), "hello world");
  EXPECT_EQ(s.capacity, 12);  // length + count + 1
  // Zero and negative counts change nothing and return the current length.
  EXPECT_EQ(s.Prepend(0, "x"), 11);
  EXPECT_EQ(s.Prepend(-1, "x"), 11);
  CStrBuf empty;
  EXPECT_EQ(empty.Prepend(2, "ab"), 2);
  EXPECT_EQ(Text(empty), "ab");
  CStrBuf self("ab");
  // The old text moves up to make room, and with it the very bytes that are to be inserted.
  self.Prepend(self.length, self.data);
  EXPECT_EQ(Text(self), "abab");
}

TEST(CStrBufTest, StorageManagement) {
  CStrBuf s("abc");
  // SetCapacity sets the size exactly, without the slack of the append rule, and keeps the text.
  EXPECT_EQ(s.SetCapacity(50), 50);
  EXPECT_EQ(Text(s), "abc");

  Fill(s, 20, 3);
  s.Reserve(16, false);
  EXPECT_EQ(s.capacity, 20);  // capacity - 4 == count: enough
  // 17 is one more than the 16 that fit, and the new capacity is 17 + 16. The flag zeroes what
  // lies behind the text and leaves the text alone.
  s.Reserve(17, true);
  EXPECT_EQ(s.capacity, 33);
  EXPECT_EQ(Text(s), "aaa");
  for (int i = s.length; i < s.capacity; ++i) ASSERT_EQ(s.data[i], '\0') << i;

  // Here the flag clears the whole buffer, the text included, yet the length stays 3; the capacity
  // is the argument plus one.
  s.Reallocate(9, true);
  EXPECT_EQ(s.capacity, 10);
  EXPECT_EQ(s.length, 3);
  for (int i = 0; i < s.capacity; ++i) ASSERT_EQ(s.data[i], '\0') << i;

  // shrinking below the text keeps the length inside the buffer
  Fill(s, 64, 40);
  s.Reallocate(10, false);
  EXPECT_EQ(s.capacity, 11);
  // The old length of 40 would point outside the 11-byte buffer, so it has to be cut to at most 10
  // to leave room for the terminator.
  EXPECT_LE(s.length, 10);
  ExpectTerminated(s);

  CStrBuf none;
  // Even without a buffer the result is an allocated empty string, which the caller must free like
  // any other.
  char* copy = none.Duplicate();
  EXPECT_STREQ(copy, "");
  std::free(copy);
}

TEST(CStrBufTest, KeepMid) {
  // A negative position counts as 0 and a count past the end is cut. Position 8, equal to the
  // length, is still valid and leaves an empty text, while 9 is refused.
  struct Case {
    int position, count;
    const char* expected;
  } cases[] = {
      {-5, 3, "abc"},  {0, 3, "abc"}, {2, 3, "cde"},
      {4, 10, "efgh"}, {8, 3, ""},    {9, 3, "abcdefgh"},  // beyond the length: unchanged
      {3, 0, ""},
  };
  for (const Case& c : cases) {
    CStrBuf s("abcdefgh");
    EXPECT_EQ(s.KeepMid(c.position, c.count), int(std::strlen(c.expected)));
    EXPECT_EQ(Text(s), c.expected) << c.position << "," << c.count;
    ExpectTerminated(s);
  }
  CStrBuf none;
  EXPECT_EQ(none.KeepMid(0, 3), 0);
}

TEST(CStrBufTest, ReplaceRange) {
  // The old range must lie inside the text: position 7 with 2 bytes ends at 9, past the length of
  // 8, and is refused. Null bytes are accepted only when nothing is to be inserted. A refusal
  // returns the unchanged length.
  struct Case {
    int oldCount, position, newCount;
    const char* bytes;
    const char* expected;
  } cases[] = {
      {3, 0, 2, "XY", "XYdefgh"},     {0, 8, 3, "XYZ", "abcdefghXYZ"},
      {2, 3, 0, "", "abcfgh"},        {1, 7, 4, "WXYZ", "abcdefgWXYZ"},
      {8, 0, 0, nullptr, ""},         {2, 7, 1, "X", "abcdefgh"},  // range past the end: refused
      {-1, 0, 1, "X", "abcdefgh"},    {1, -1, 1, "X", "abcdefgh"},
      {1, 0, 1, nullptr, "abcdefgh"},  // new bytes missing: refused
  };
  for (const Case& c : cases) {
    CStrBuf s("abcdefgh");
    EXPECT_EQ(s.ReplaceRange(c.oldCount, c.position, c.newCount, c.bytes), int(std::strlen(c.expected)));
    EXPECT_EQ(Text(s), c.expected) << c.oldCount << "@" << c.position << "+" << c.newCount;
    ExpectTerminated(s);
  }

  // growth: capacity - length < new - old + 4 gives capacity + new - old + 4
  CStrBuf s;
  Fill(s, 20, 15);
  // 20 - 15 leaves 5 bytes, just enough for a text that grows by one; the length becomes 16.
  s.ReplaceRange(1, 0, 2, "XY");  // 5 >= 1 + 4: room enough
  EXPECT_EQ(s.capacity, 20);
  s.ReplaceRange(1, 0, 3, "XYZ");  // 4 < 2 + 4
  // Only 4 bytes are left for a growth of 2, so the capacity becomes 20 + 2 + 4.
  EXPECT_EQ(s.capacity, 26);
  EXPECT_EQ(s.length, 18);

  CStrBuf self("abcdef");
  // The insertion has to grow the buffer and shift the text, and both affect the source bytes.
  self.ReplaceRange(0, 0, 6, self.data);
  EXPECT_EQ(Text(self), "abcdefabcdef");
}

TEST(CStrBufTest, KeepBetween) {
  // The first start marker and the last end marker bound the kept part. A marker that is missing,
  // or an empty start marker, leaves its side open, so "head:value" keeps everything behind the
  // colon.
  struct Case {
    const char* text;
    const char* start;
    const char* end;
    bool inclusive;
    const char* expected;
  } cases[] = {
      {"<a>text</a>", "<a>", "</a>", false, "text"},
      {"<a>text</a>", "<a>", "</a>", true, ">text</a>"},  // one byte of the start marker stays
      {"[x]", "[", "]", true, "[x]"},
      {"a(b)c(d)e", "(", ")", false, "b)c(d"},  // first start, last end
      {"no markers", "(", ")", false, "no markers"},
      {"head:value", ":", "]", false, "value"},
      {"]head", "(", "]", false, "]head"},  // end marker at the very start is ignored
      {"abc", "", "c", false, "ab"},
      {"x)y(z", "(", ")", false, "x)y(z"},  // reversed range: unchanged
  };
  for (const Case& c : cases) {
    CStrBuf s(c.text);
    s.KeepBetween(c.start, c.end, c.inclusive);
    EXPECT_EQ(Text(s), c.expected) << c.text << " " << c.start << " " << c.end << " " << c.inclusive;
    ExpectTerminated(s);
  }
  // The last '>' is at offset 5, so bytes 2 to 4 remain; the marker search must not stop at the
  // NUL at offset 2.
  CStrBuf binary(7, "a<\0>b>c");
  binary.KeepBetween("<", ">", false);
  EXPECT_EQ(Text(binary), std::string("\0>b", 3));
  CStrBuf none;
  none.KeepBetween("<", ">", false);
  EXPECT_EQ(none.data, nullptr);
}

TEST(CStrBufTest, SplitAtAndDetachTail) {
  CStrBuf s("abcdef");
  // The string keeps the first four bytes, and the rest comes back as a separate object owned by
  // the caller.
  std::unique_ptr<CStrBuf> tail = s.SplitAt(4);
  EXPECT_EQ(Text(*tail), "ef");
  EXPECT_EQ(Text(s), "abcd");
  ExpectTerminated(s);

  // Splitting at the very end is allowed and still returns an object, in contrast to DetachTail,
  // which returns null when nothing lies behind the position.
  std::unique_ptr<CStrBuf> empty = s.SplitAt(s.length);
  EXPECT_EQ(empty->length, 0);
  EXPECT_EQ(empty->capacity, 4);
  EXPECT_EQ(Text(s), "abcd");

  EXPECT_EQ(s.DetachTail(4), nullptr);
  EXPECT_EQ(s.DetachTail(9), nullptr);
  std::unique_ptr<CStrBuf> detached = s.DetachTail(1);
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(Text(*detached), "bcd");
  EXPECT_EQ(Text(s), "a");
  EXPECT_EQ(s.LastChar(), 'a');
  // A NUL stands for no last character, whether there is no buffer or only an empty one.
  EXPECT_EQ(CStrBuf().LastChar(), '\0');
  EXPECT_EQ(CStrBuf(4).LastChar(), '\0');
}

TEST(CStrBufTest, OwnershipTransfer) {
  CStrBuf source;
  source.SetCapacity(100);
  source.Set("moved");
  char* block = source.data;
  CStrBuf target("old");
  // The block itself changes hands and the source is reset, so that it no longer refers to memory
  // the target now owns.
  target.TakeFrom(source);
  EXPECT_EQ(target.data, block);
  EXPECT_EQ(target.length, 5);
  EXPECT_EQ(target.capacity, 5);  // understated, never overstated
  EXPECT_EQ(source.data, nullptr);
  EXPECT_EQ(source.length, 0);
  EXPECT_EQ(source.capacity, 0);
  // Length 5 plus 1 exceeds 5 - 4, so this append grows at once although the block really holds
  // 100 bytes.
  target.Append("!");  // grows from the understated capacity
  EXPECT_EQ(Text(target), "moved!");

  char* text = strdup("attached");
  target.Attach(&text);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(target.length, 8);
  // Attach records the bare text length as the capacity, whereas the adopting constructor adds one
  // for the terminator.
  EXPECT_EQ(target.capacity, 8);

  char* raw = static_cast<char*>(std::malloc(16));
  // No terminator is written here, so the "abcd" read back below proves that AttachBuffer puts one
  // at the given length.
  std::memcpy(raw, "abcdXXXX", 8);
  target.AttachBuffer(16, 4, &raw);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(target.capacity, 16);
  EXPECT_STREQ(target.data, "abcd");
}

TEST(CStrBufTest, FormatSizesTheBufferThenGrowsToTheResult) {
  CStrBuf s;
  EXPECT_EQ(s.Format("%d-%s", 42, "x"), 4);
  EXPECT_EQ(Text(s), "42-x");
  // The first buffer is sized from the format string alone: twice its 5 characters plus 256, or
  // 266.
  EXPECT_EQ(s.capacity, 2 * 5 + 256);

  std::string longText(1000, 'z');
  EXPECT_EQ(s.Format("%s", longText.c_str()), 1000);
  EXPECT_EQ(s.capacity, 1004);  // 260 >= 266 fails; the result needs 1000 + 4
  EXPECT_EQ(Text(s), longText);

  // The expected digits presume a 64-bit long. The larger buffer stays in use, since formatting
  // does not shrink it.
  EXPECT_EQ(s.Format("%ld", LONG_MIN), 20);
  EXPECT_EQ(Text(s), "-9223372036854775808");
  EXPECT_EQ(s.capacity, 1004);

  // A null format empties the text but keeps the buffer.
  EXPECT_EQ(s.Format(nullptr), 0);
  EXPECT_STREQ(s.data, "");

  // output too long to count in an int: the string is emptied, nothing allocated for it
  s.Set("old");
  volatile int widest = INT_MAX;  // kept from the compiler's own format check
  EXPECT_EQ(s.Format("%*d%*d", widest, 1, widest, 2), 0);
  EXPECT_STREQ(s.data, "");
  EXPECT_EQ(s.capacity, 1004);
}

TEST(CStrBufTest, FormatVGrowsToResultPlusFour) {
  CStrBuf s(1024);
  // FormatV takes a va_list, so a variadic lambda has to build one. A va_list that has been
  // consumed cannot be read again, so formatting twice would need a copy of it.
  auto call = [&s](const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = s.FormatV(format, args);
    va_end(args);
    return n;
  };
  // The result is 1999 spaces and a '1', too long for 1024 bytes, so the buffer grows to 2000 + 4.
  EXPECT_EQ(call("%2000d", 1), 2000);
  EXPECT_EQ(s.capacity, 2004);
  // The last character is the digit, which shows that the output was not cut at the old capacity.
  EXPECT_EQ(s.data[1999], '1');
  ExpectTerminated(s);

  CStrBuf none;  // without a buffer: one is made first
  auto callNone = [&none](const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = none.FormatV(format, args);
    va_end(args);
    return n;
  };
  EXPECT_EQ(callNone("%s", "abc"), 3);
  EXPECT_EQ(Text(none), "abc");
}

TEST(CStrBufTest, AppendFormat) {
  CStrBuf s("n=");
  EXPECT_EQ(s.AppendFormat("%d%%", 50), 5);
  EXPECT_EQ(Text(s), "n=50%");
  // On a null format the return value is 0 although the text stays, so it cannot be taken as the
  // current length here.
  EXPECT_EQ(s.AppendFormat(nullptr), 0);
  EXPECT_EQ(Text(s), "n=50%");
  std::string longText(3000, 'q');
  // The 5 existing characters plus 3002 formatted ones make 3007, so the prefix must survive the
  // growth.
  EXPECT_EQ(s.AppendFormat("[%s]", longText.c_str()), 3007);
  EXPECT_EQ(Text(s), "n=50%[" + longText + "]");
}

TEST(CStrBufTest, NumbersAndSmallValues) {
  // INT_MIN is in the list because its magnitude does not fit in an int, so plain negation would
  // overflow.
  struct IntCase {
    int value;
    const char* text;
  } ints[] = {{0, "0"}, {-1, "-1"}, {123, "123"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
  for (const IntCase& c : ints) {
    CStrBuf s("#");
    s.AppendInt(c.value);
    EXPECT_EQ(Text(s), std::string("#") + c.text);
  }

  // Groups of three are counted from the right, and the sign takes no separator. LONG_MIN has the
  // same magnitude problem as INT_MIN, and the digits presume a 64-bit long.
  struct GroupCase {
    long value;
    char separator;
    const char* text;
  } groups[] = {
      {0, ',', "0"},
      {999, ',', "999"},
      {1000, ',', "1,000"},
      {1234567, ',', "1,234,567"},
      {100000, '.', "100.000"},
      {-1234, ',', "-1,234"},
      {LONG_MAX, ',', "9,223,372,036,854,775,807"},
      {LONG_MIN, ',', "-9,223,372,036,854,775,808"},
  };
  for (const GroupCase& c : groups) {
    CStrBuf s;
    s.AppendGroupedInt(c.value, c.separator);
    EXPECT_EQ(Text(s), c.text);
  }

  // The lowest byte of the value is printed first: 0x0a01a8c0 holds c0, a8, 01, 0a from the bottom
  // up, which reads 192.168.1.10.
  struct IpCase {
    unsigned value;
    const char* text;
  } ips[] = {{16777343u, "127.0.0.1"},
             {0u, "0.0.0.0"},
             {0xffffffffu, "255.255.255.255"},
             {0x0a01a8c0u, "192.168.1.10"}};
  for (const IpCase& c : ips) {
    CStrBuf s("ip ");
    s.AppendIpAddress(c.value);
    EXPECT_EQ(Text(s), std::string("ip ") + c.text);
    ExpectTerminated(s);
  }

  CStrBuf onOff;
  // Any non-zero value, not just 1, counts as on, and no separator is added between calls.
  onOff.AppendOnOff(2);
  onOff.AppendOnOff(0);
  EXPECT_EQ(Text(onOff), "onoff");
}

TEST(CStrBufTest, AppendIpAddressGrowsByThirtyTwo) {
  // The longest address takes 15 characters and a terminator, so 16 free bytes are needed. With 40
  // - 24 = 16 nothing grows; with 40 - 25 = 15 the capacity rises by 32 to 72.
  struct Case {
    int capacity, length, grownTo;
  } cases[] = {{0, 0, 32}, {40, 24, 40}, {40, 25, 72}};
  for (const Case& c : cases) {
    CStrBuf s;
    if (c.capacity > 0) Fill(s, c.capacity, c.length);
    s.AppendIpAddress(0xffffffffu);
    EXPECT_EQ(s.capacity, c.grownTo) << c.capacity << "/" << c.length;
    EXPECT_EQ(s.length, c.length + 15);
  }
}

TEST(CStrBufTest, ByteSizes) {
  // The scale is the number of bytes one unit of the value stands for, and division truncates.
  // 1572864 bytes is 1.5 MB and prints as 1MB; 10000 bytes is 0 MB, so it falls back to KB and
  // prints 9KB. A KB result of 0 is raised to 1.
  struct Case {
    long value;
    const char* unit;
    long scale;
    const char* text;
  } cases[] = {
      {500, "KB", 1, "1KB"},
      {1572864, "MB", 1, "1MB"},
      {2048000, "KB", 1, "2,000KB"},
      {10000, "MB", 1, "9KB"},
      {1029120, "KB", 1, "1,005KB"},
      {5, "KB", 1024, "5KB"},
      {0, "KB", 1, "1KB"},
      {3, "B", 1, "1B"},
      {3221225472L, "GB", 1, "3GB"},
      {536870912L, "GB", 1, "512MB"},
      {2048, "MB", 1024, "2MB"},
      {512, "MB", 1024, "512KB"},  // below one MB: KB in the same scale
      {524288, "GB", 1024, "512MB"},
      {5000, "KB", 2048, "5,000KB"},  // divisor 0: the value itself
      {2199023255552L, "GB", 1, "2,048GB"},
  };
  for (const Case& c : cases) {
    CStrBuf s("size ");
    s.AppendByteSize(c.value, c.unit, c.scale);
    EXPECT_EQ(Text(s), std::string("size ") + c.text) << c.value << c.unit << "/" << c.scale;
    // SetByteSize must produce the same text but replace the old content instead of adding to it.
    CStrBuf set("old");
    set.SetByteSize(c.value, c.unit, c.scale);
    EXPECT_EQ(Text(set), c.text);
  }
}

// A temporary file holding the given bytes, positioned at its start.
class FileFixture : public ::testing::Test {
 protected:
  // Closing the stream also deletes the file, because tmpfile removes it then.
  void TearDown() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  // Each call replaces file_ without closing the previous stream, so a test that calls it
  // repeatedly must close the stream itself.
  FILE* Holding(const std::string& bytes) {
    file_ = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    // Switching a stream from writing to reading needs a repositioning call, and the reader has to
    // start at the length anyway.
    std::rewind(file_);
    return file_;
  }
  FILE* file_ = nullptr;
};

std::string LengthBytes(int32_t n) {
  // The unsigned conversion keeps the shifts well defined for negative lengths. Bytes go lowest
  // first: 5 becomes 05 00 00 00 and -1 becomes four ff bytes.
  auto u = uint32_t(n);
  return std::string{char(u), char(u >> 8), char(u >> 16), char(u >> 24)};
}

using CStrBufFileTest = FileFixture;

TEST_F(CStrBufFileTest, WriteThenReadBack) {
  FILE* file = Holding("");
  // The literal is split because a hex escape takes every hex digit that follows, so "\xffc" would
  // be read as one oversized escape.
  CStrBuf original(5,
                   "a\0b\xff"
                   "c");
  CStrBuf empty;
  ASSERT_EQ(original.WriteTo(file), 1);
  ASSERT_EQ(empty.WriteTo(file), 1);
  std::rewind(file);
  // Two records are expected: 4 + 5 bytes for the text and 4 for the empty string. No terminator
  // is stored.
  std::string bytes(13, '?');
  ASSERT_EQ(std::fread(bytes.data(), 1, 13, file), 13u);
  EXPECT_EQ(bytes, LengthBytes(5) +
                       std::string("a\0b\xff"
                                   "c",
                                   5) +
                       LengthBytes(0));

  std::rewind(file);
  CStrBuf read("old");
  EXPECT_EQ(read.ReadFrom(file), 1);
  EXPECT_EQ(Text(read), Text(original));
  // The buffer is sized to the stored length plus the terminator, with no growth slack.
  EXPECT_EQ(read.capacity, 6);
  ExpectTerminated(read);
  EXPECT_EQ(read.ReadFrom(file), 1);  // length 0 keeps the text
  EXPECT_EQ(Text(read), Text(original));
  EXPECT_EQ(read.ReadFrom(file), 0);  // end of file
}

// Lengths read from a file are checked before anything is allocated or kept.
TEST_F(CStrBufFileTest, ReadFromRefusesBadLengths) {
  // The 6 bytes behind each full length are fewer than it claims, or the length is negative.
  // INT32_MAX also checks that adding one for the terminator does not overflow.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated length", std::string("\x05\x00", 2)},
      {"negative length", LengthBytes(-1) + "abcdef"},
      {"most negative length", LengthBytes(INT32_MIN) + "abcdef"},
      {"longer than the file", LengthBytes(7) + "abcdef"},
      {"forged huge length", LengthBytes(0x7ffffff0) + "abcdef"},
      {"largest length", LengthBytes(INT32_MAX) + "abcdef"},
  };
  for (const Case& c : cases) {
    FILE* file = Holding(c.bytes);
    CStrBuf s("keep");
    EXPECT_EQ(s.ReadFrom(file), 0) << c.name;
    EXPECT_EQ(Text(s), "keep") << c.name;
    // refused on its length alone: no byte behind it was read
    if (c.bytes.size() > 4) {
      // Position 4 means just the length field was consumed, so the refusal came before any read
      // of the text.
      EXPECT_EQ(std::ftell(file), 4) << c.name;
    }
    std::fclose(file);
    // Without the reset TearDown would close the same stream a second time.
    file_ = nullptr;
  }
}

// A stream whose size is unknown (no descriptor behind it) is read in pieces,
// so a forged length fails at the end of the data instead of claiming memory.
TEST(CStrBufStreamTest, ReadFromStreamOfUnknownSize) {
  std::string big(200000, 'x');
  // Every seventh byte gets a value taken from its index, so pieces joined in the wrong order or
  // lost would show up in the comparison.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char(i);
  // The row that claims one byte more than the stream holds fails only after all 200000 bytes are
  // read, and even then the old text must still be there.
  struct Case {
    std::string bytes;
    int result;
    std::string text;
  } cases[] = {
      {LengthBytes(3) + "abc", 1, "abc"},
      {LengthBytes(int32_t(big.size())) + big, 1, big},
      {LengthBytes(0x7ffffff0) + "abcdef", 0, "keep"},
      {LengthBytes(int32_t(big.size()) + 1) + big, 0, "keep"},
      {LengthBytes(-5) + "abcdef", 0, "keep"},
  };
  for (const Case& c : cases) {
    // fmemopen needs a writable pointer, and the copy has to outlive the stream that reads from
    // it.
    std::string bytes = c.bytes;
    FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(file, nullptr);
    CStrBuf s("keep");
    EXPECT_EQ(s.ReadFrom(file), c.result) << c.bytes.size();
    EXPECT_EQ(Text(s), c.text) << c.bytes.size();
    ExpectTerminated(s);
    if (c.result == 1) {
      // Reading in pieces must not leave spare room behind: the final capacity is the same as when
      // the size is known up front.
      EXPECT_EQ(s.capacity, s.length + 1);
    }
    std::fclose(file);
  }
}

TEST(CStrBufStreamTest, WriteToReportsFailedWrites) {
  char memory[8];
  FILE* file = fmemopen(memory, sizeof(memory), "wb");
  ASSERT_NE(file, nullptr);
  // Without a stream buffer the failure appears in the write itself; otherwise it could stay
  // hidden until fclose, after WriteTo had returned.
  std::setvbuf(file, nullptr, _IONBF, 0);
  CStrBuf s("more than four bytes");
  EXPECT_EQ(s.WriteTo(file), 0);  // the length fits, the text does not
  std::fclose(file);

  // A stream opened for reading rejects the first write, so here the length field already fails.
  FILE* readOnly = std::fopen("/dev/null", "rb");
  ASSERT_NE(readOnly, nullptr);
  EXPECT_EQ(s.WriteTo(readOnly), 0);
  std::fclose(readOnly);
}

}  // namespace
}  // namespace vireloft
