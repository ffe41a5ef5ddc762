/*
 * Checks that the scalar and vector versions of byte scans, copies, folds and hashes agree, and
 * that their answers are the expected ones. Twins() wraps each pair in a closure that runs both
 * over one text and reports a difference through *why, with SameAnswer for numbers and SameCopy
 * for copied bytes. Three parameterized tests feed every closure systematic, paired and random
 * texts held in exact-size blocks. The closures share the output buffers of Scratch by slot
 * number, so buffers in use together need different slots. The last three tests compare both
 * versions with fixed values.
 */
#include "shared/base/text/byte_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace vireloft {
namespace {

// A text in a heap block of exactly its size, so that a read past either
// end is an error under AddressSanitizer.
class CExactText {
 public:
  explicit CExactText(size_t length) : length_(length), data_(new char[length == 0 ? 0 : length]) {}
  char* data() { return data_.get(); }
  size_t size() const { return length_; }

 private:
  size_t length_;
  std::unique_ptr<char[]> data_;
};

// Renders a text for a failure message: printable bytes as they are, the
// rest as \xNN.
std::string Shown(const char* text, size_t n) {
  std::string shown;
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, a byte such as 0x91 would otherwise reach %02X as a negative int and
    // print as FFFFFF91, too long for hex.
    auto c = static_cast<unsigned char>(text[i]);
    // A backslash is written as \x5C, so a "\x" in the message can only be the start of an escaped
    // byte.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += char(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    }
  }
  return shown;
}

// Exact-size output buffers, kept while their size stays the same, as it
// does over the many texts of one length.
CExactText& Scratch(int slot, size_t size) {
  static std::unique_ptr<CExactText> buffers[8];
  // A new size frees the slot's old buffer, which ends any reference taken from it earlier. A
  // reused buffer still holds the bytes of the previous check, so callers must fill what they
  // read.
  if (buffers[slot] == nullptr || buffers[slot]->size() != size)
    buffers[slot] = std::make_unique<CExactText>(size);
  return *buffers[slot];
}

// One operation's two versions run over the same text; a difference is
// described in *why.
using TwinCheck = std::function<bool(const char* text, size_t n, std::string* why)>;

// The place a result points at, as an offset or "end".
template <typename T>
bool SameAnswer(const char* what, T scalar, T vector, std::string* why) {
  // Both results must have the same type T, which std::to_string must accept; *why is left alone
  // when they agree.
  if (scalar == vector) return true;
  *why = std::string(what) + ": scalar " + std::to_string(scalar) + ", vector " + std::to_string(vector);
  return false;
}

// Copies of both versions into buffers of exactly their room, filled first
// with a byte that no copy makes.
template <typename Copy>
bool SameCopy(const char* text, size_t n, size_t slack, Copy scalar, Copy vector, std::string* why) {
  CExactText& outScalar = Scratch(0, n + slack);
  CExactText& outVector = Scratch(1, n + slack);
  std::memset(outScalar.data(), 0x5A, n + slack);
  std::memset(outVector.data(), 0x5A, n + slack);
  const size_t a = scalar(text, n, outScalar.data());
  const size_t b = vector(text, n, outVector.data());
  if (!SameAnswer("count", a, b, why)) return false;
  // a equals b by now, so this one test keeps both comparisons below from reading past the end of
  // the text.
  if (a > n) {
    *why = "count past the end";
    return false;
  }
  // Only the counted bytes are compared. What a version writes after them, within n + slack, does
  // not matter.
  if (std::memcmp(outScalar.data(), text, a) != 0 || std::memcmp(outVector.data(), text, a) != 0) {
    *why = "copy differs from the text";
    return false;
  }
  return true;
}

struct Twin {
  const char* name;
  TwinCheck check;
};

// The closures outlive this call: floor is captured by value, and set is a pointer to a string
// literal. An entry's position in the list becomes part of its test name, so inserting one renames
// those after it.
std::vector<Twin> Twins() {
  std::vector<Twin> twins;
  // Floor 0x00 accepts every byte, so the answer is offset 0, while 0xFF accepts a single value.
  // 0x80 is where a byte turns negative as a signed char, which a signed comparison would order
  // wrongly.
  for (unsigned char floor : {0x00, 0x01, 0x80, 0x82, 0xC0, 0xFF}) {
    twins.push_back({"FindByteAtLeast", [floor](const char* text, size_t n, std::string* why) {
                       return SameAnswer("offset", FindByteAtLeastScalar(text, text + n, floor) - text,
                                         FindByteAtLeastVector(text, text + n, floor) - text, why);
                     }});
  }
  // The sets are read by position and not as C strings, so "\0ab" looks for the zero byte, 'a' and
  // 'b'. "<>>" repeats a byte and so looks for only two values.
  for (const char* set : {"<>&", "<>>", "\0ab", "\x80\xFF "}) {
    twins.push_back({"FindAnyOf3", [set](const char* text, size_t n, std::string* why) {
                       return SameAnswer(
                           "offset", FindAnyOf3Scalar(text, text + n, set[0], set[1], set[2]) - text,
                           FindAnyOf3Vector(text, text + n, set[0], set[1], set[2]) - text, why);
                     }});
  }
  twins.push_back({"CopyFeedTextRun", [](const char* text, size_t n, std::string* why) {
                     auto scalar = [](const char* p, size_t count, char* out) {
                       return CopyFeedTextRunScalar(p, p + count, out);
                     };
                     auto vector = [](const char* p, size_t count, char* out) {
                       return CopyFeedTextRunVector(p, p + count, out);
                     };
                     // The unary plus turns each lambda into a plain function pointer. Two lambdas
                     // have different types, and SameCopy needs one type Copy for both.
                     return SameCopy(text, n, kFeedTextRunSlack, +scalar, +vector, why);
                   }});
  twins.push_back({"CollapsePlainRun", [](const char* text, size_t n, std::string* why) {
                     if (!SameCopy(text, n, 0, CollapsePlainRunScalar, CollapsePlainRunVector, why))
                       return false;
                     // In place, and three bytes back in one buffer, as collapsing moves text.
                     for (size_t back : {0, 3}) {
                       // The text lies back bytes into the buffer and is copied to its front, so
                       // source and target overlap. With back 3, source byte 3 goes to offset 0,
                       // and a store made too early would destroy bytes not yet read. Each
                       // distance has its own two slots, so the buffers are not reallocated at
                       // every switch between n and n + 3.
                       CExactText& a = Scratch(back == 0 ? 2 : 4, n + back);
                       CExactText& b = Scratch(back == 0 ? 3 : 5, n + back);
                       std::memcpy(a.data() + back, text, n);
                       std::memcpy(b.data() + back, text, n);
                       size_t ra = CollapsePlainRunScalar(a.data() + back, n, a.data());
                       size_t rb = CollapsePlainRunVector(b.data() + back, n, b.data());
                       if (!SameAnswer("moved count", ra, rb, why)) return false;
                       // The comparison is with text, because the move may have overwritten the
                       // source inside a and b.
                       if (std::memcmp(a.data(), text, ra) != 0 || std::memcmp(b.data(), text, rb) != 0) {
                         *why = "moved bytes differ from the text";
                         return false;
                       }
                     }
                     return true;
                   }});
  twins.push_back({"CopyToXmlDecodeStop", [](const char* text, size_t n, std::string* why) {
                     return SameCopy(text, n, 0, CopyToXmlDecodeStopScalar, CopyToXmlDecodeStopVector, why);
                   }});
  twins.push_back({"CopyAscii", [](const char* text, size_t n, std::string* why) {
                     return SameCopy(text, n, 0, CopyAsciiScalar, CopyAsciiVector, why);
                   }});
  twins.push_back({"SkipXmlCleanPlain", [](const char* text, size_t n, std::string* why) {
                     const auto* in = reinterpret_cast<const unsigned char*>(text);
                     // Nothing is written by this operation, so the count is the whole answer.
                     return SameAnswer("count", SkipXmlCleanPlainScalar(in, n),
                                       SkipXmlCleanPlainVector(in, n), why);
                   }});
  twins.push_back({"FoldedKeyHash", [](const char* text, size_t n, std::string* why) {
                     return SameAnswer("hash", FoldedKeyHashScalar(text, n), FoldedKeyHashVector(text, n),
                                       why);
                   }});
  twins.push_back({"CopyFolded", [](const char* text, size_t n, std::string* why) {
                     CExactText& a = Scratch(0, n);
                     CExactText& b = Scratch(1, n);
                     CopyFoldedScalar(a.data(), text, n);
                     CopyFoldedVector(b.data(), text, n);
                     // Folding keeps the length, so all n bytes are compared without a count.
                     if (n > 0 && std::memcmp(a.data(), b.data(), n) != 0) {
                       *why = "folded copies differ";
                       return false;
                     }
                     return true;
                   }});
  twins.push_back({"SameFoldedKey", [](const char* text, size_t n, std::string* why) {
                     // Against the text's own fold, a fold of the text with
                     // its first byte replaced, and a stored key one byte
                     // longer.
                     CExactText& folded = Scratch(6, n + 2);
                     // The scalar fold makes the stored key for both versions, so a difference can
                     // only come from the comparison under test. The n + 2 bytes hold the fold,
                     // then 'x' and a terminator for the longer key.
                     CopyFoldedScalar(folded.data(), text, n);
                     folded.data()[n] = '\0';
                     if (!SameAnswer("own fold", int(SameFoldedKeyScalar(folded.data(), text, n)),
                                     int(SameFoldedKeyVector(folded.data(), text, n)), why))
                       return false;
                     if (n > 0) {
                       // Flipping bit 0x20 changes the last byte whatever it is: 'b' becomes 'B',
                       // and a blank becomes zero, which ends the stored key one byte early. The
                       // same flip further down restores the fold for the next case.
                       folded.data()[n - 1] = char(folded.data()[n - 1] ^ 0x20);
                       if (!SameAnswer("changed last byte", int(SameFoldedKeyScalar(folded.data(), text, n)),
                                       int(SameFoldedKeyVector(folded.data(), text, n)), why))
                         return false;
                       folded.data()[n - 1] = char(folded.data()[n - 1] ^ 0x20);
                     }
                     // This overwrites the terminator, so for the text "ab" the stored key becomes
                     // "abx".
                     folded.data()[n] = 'x';
                     folded.data()[n + 1] = '\0';
                     return SameAnswer("longer key", int(SameFoldedKeyScalar(folded.data(), text, n)),
                                       int(SameFoldedKeyVector(folded.data(), text, n)), why);
                   }});
  return twins;
}

// Failure messages name the operation.
void PrintTo(const Twin& twin, std::ostream* out) { *out << twin.name; }

// Every TEST_P of this class runs once for each entry of Twins().
class ByteScanTwins : public ::testing::TestWithParam<Twin> {};

// Every byte value at every offset of texts of length 0 to 80, over
// a background of letters and one of blanks (plain bytes and stops).
TEST_P(ByteScanTwins, EveryByteAtEveryOffset) {
  const Twin& twin = GetParam();
  std::string why;
  for (char background : {'a', ' '}) {
    for (size_t length = 0; length <= 80; ++length) {
      CExactText text(length);
      std::memset(text.data(), background, length);
      // The plain background is checked first; for length 0 this is the only check, as there is no
      // offset to change.
      if (!twin.check(text.data(), length, &why)) {
        ADD_FAILURE() << twin.name << " over \"" << Shown(text.data(), length) << "\": " << why;
        return;
      }
      for (size_t at = 0; at < length; ++at) {
        // Lengths 0 to 80 have 3240 offsets together, so two backgrounds and 256 values give
        // 1,658,880 checks for each twin. Returning at the first failure keeps the log to one
        // message.
        for (int value = 0; value < 256; ++value) {
          text.data()[at] = char(value);
          if (!twin.check(text.data(), length, &why)) {
            ADD_FAILURE() << twin.name << " over \"" << Shown(text.data(), length) << "\": " << why;
            return;
          }
        }
        // Without this the next offset would be tested with two changed bytes.
        text.data()[at] = background;
      }
    }
  }
}

// Pairs of the bytes the operations tell apart, side by side at every
// offset, where one byte's answer depends on its neighbour's.
TEST_P(ByteScanTwins, NeighbouringStops) {
  const Twin& twin = GetParam();
  // The literal is split after \xFF because the 'A' would otherwise be read as another hex digit
  // of the escape. The count of 24 must match the bytes listed; the zero byte is added separately,
  // which makes 25 bytes and 625 pairs for each offset.
  const std::string kBytes = std::string(
                                 " \t\n\r<>&`\x1F!~\x7F\x80\x91\xA3\xC3\xE0\xF0\xF8\xFF"
                                 "AZ@[",
                                 24) +
                             '\0';
  std::string why;
  // The lengths lie on and around multiples of 16 and 32, so that pairs straddle such boundaries:
  // in length 17, at = 15 puts the two bytes at offsets 15 and 16.
  for (size_t length : {2, 15, 16, 17, 31, 32, 33, 34, 48, 65}) {
    CExactText text(length);
    for (size_t at = 0; at + 1 < length; ++at) {
      for (char first : kBytes) {
        for (char second : kBytes) {
          // Refilling the whole text removes the previous pair, including the one at the offset
          // before.
          std::memset(text.data(), 'b', length);
          text.data()[at] = first;
          text.data()[at + 1] = second;
          if (!twin.check(text.data(), length, &why)) {
            ADD_FAILURE() << twin.name << " over \"" << Shown(text.data(), length) << "\": " << why;
            return;
          }
        }
      }
    }
  }
}

// Random texts of the same bytes, of every length up to 300.
TEST_P(ByteScanTwins, RandomTexts) {
  const Twin& twin = GetParam();
  // Repeated bytes weight the draw: 'a' fills 5 of the 20 places and the blank 2, so runs of plain
  // text occur between stops. The split keeps 'a' out of the \xF8 escape, and 20 must match the
  // number of bytes.
  const std::string kBytes = std::string(
      "  \t\n<&`\x1F\x80\x91\xC3\xE0\xF8"
      "aaaaaAZ",
      20);
  // The fixed seed makes each run draw the same texts, so a failure can be repeated. Plain modulo
  // is used because the results of the standard distributions vary between libraries.
  std::mt19937 random(74);
  std::string why;
  for (int round = 0; round < 3000; ++round) {
    const size_t length = random() % 301;
    CExactText text(length);
    for (size_t i = 0; i < length; ++i) text.data()[i] = kBytes[random() % kBytes.size()];
    if (!twin.check(text.data(), length, &why)) {
      ADD_FAILURE() << twin.name << " over \"" << Shown(text.data(), length) << "\": " << why;
      return;
    }
  }
}

// The index keeps the names unique, which the test framework requires: six entries are called
// FindByteAtLeast and four FindAnyOf3. The first becomes FindByteAtLeast_0 and CopyFeedTextRun
// becomes CopyFeedTextRun_10.
INSTANTIATE_TEST_SUITE_P(Each, ByteScanTwins, ::testing::ValuesIn(Twins()),
                         [](const ::testing::TestParamInfo<Twin>& info) {
                           return std::string(info.param.name) + "_" + std::to_string(info.index);
                         });

// What each operation answers, for both versions: the twins agreeing on a
// wrong answer would pass the tests above.
TEST(ByteScan, AnswersTable) {
  struct Case {
    const char* text;
    size_t feedRun;      // CopyFeedTextRun
    size_t collapseRun;  // CollapsePlainRun
    size_t decodeStop;   // CopyToXmlDecodeStop
    size_t ascii;        // CopyAscii
    size_t cleanPlain;   // SkipXmlCleanPlain
  };
  // Each number is how many bytes are passed before the operation stops. In "two  blanks" the
  // first two columns stop at 3, before the first of the two blanks, while the others take all 11.
  // In "a <b> tag" the feed run is 1, because the blank before '<' is left out too. Lengths come
  // from strlen, so a text here cannot contain a zero byte.
  const Case kCases[] = {
      {"", 0, 0, 0, 0, 0},
      {"plain words here", 16, 16, 16, 16, 16},
      {"two  blanks", 3, 3, 11, 11, 11},
      {"ends with a blank ", 17, 17, 18, 18, 18},
      {"tab\there", 3, 3, 8, 8, 3},
      {"a <b> tag", 1, 9, 9, 9, 9},
      {"fish & chips", 4, 12, 5, 12, 5},
      {"caf\xC3\xA9 au lait", 13, 13, 3, 3, 13},
      {"quote`d", 7, 7, 7, 7, 5},
      {"smart \x91quote\x92", 13, 13, 13, 6, 6},
      {"\xE0\xA0\x80 long", 8, 8, 0, 0, 8},
      {"no\nbreak", 2, 2, 8, 8, 2},
      {"a blank before <", 14, 16, 16, 16, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Shown(c.text, std::strlen(c.text)));
    const size_t n = std::strlen(c.text);
    // One buffer serves all the copies, so it needs the feed run's slack; the extra byte keeps it
    // from being empty.
    std::vector<char> out(n + kFeedTextRunSlack + 1);
    for (bool vector : {false, true}) {
      SCOPED_TRACE(vector ? "vector" : "scalar");
      const char* end = c.text + n;
      EXPECT_EQ(vector ? CopyFeedTextRunVector(c.text, end, out.data())
                       : CopyFeedTextRunScalar(c.text, end, out.data()),
                c.feedRun);
      EXPECT_EQ(vector ? CollapsePlainRunVector(c.text, n, out.data())
                       : CollapsePlainRunScalar(c.text, n, out.data()),
                c.collapseRun);
      EXPECT_EQ(vector ? CopyToXmlDecodeStopVector(c.text, n, out.data())
                       : CopyToXmlDecodeStopScalar(c.text, n, out.data()),
                c.decodeStop);
      EXPECT_EQ(vector ? CopyAsciiVector(c.text, n, out.data()) : CopyAsciiScalar(c.text, n, out.data()),
                c.ascii);
      const auto* in = reinterpret_cast<const unsigned char*>(c.text);
      EXPECT_EQ(vector ? SkipXmlCleanPlainVector(in, n) : SkipXmlCleanPlainScalar(in, n), c.cleanPlain);
    }
  }
}

TEST(ByteScan, FindsTable) {
  // The offsets are '<' 40, 'y' 41, '>' 42, '&' 43, 'z' 44, 0xC3 45 and 0xA9 46; the 30 letters
  // after them bring the size to 77.
  const std::string text = std::string(40, 'x') + "<y>&z\xC3\xA9" + std::string(30, 'w');
  const char* p = text.data();
  const char* end = p + text.size();
  for (bool vector : {false, true}) {
    SCOPED_TRACE(vector ? "vector" : "scalar");
    auto atLeast = [&](const char* from, unsigned char floor) {
      // Results are counted from p and not from the starting point, so a search from p + 41 that
      // finds '>' gives 42.
      return (vector ? FindByteAtLeastVector(from, end, floor) : FindByteAtLeastScalar(from, end, floor)) - p;
    };
    auto anyOf = [&](const char* from, char a, char b, char c) {
      return (vector ? FindAnyOf3Vector(from, end, a, b, c) : FindAnyOf3Scalar(from, end, a, b, c)) - p;
    };
    EXPECT_EQ(atLeast(p, 0x80), 45);
    // No byte reaches 0xC4, and a search that finds nothing returns end, here 77.
    EXPECT_EQ(atLeast(p, 0xC4), long(text.size()));
    EXPECT_EQ(atLeast(p, 0xA9), 45);
    EXPECT_EQ(atLeast(p + 46, 0x80), 46);
    EXPECT_EQ(atLeast(p, 0), 0);
    EXPECT_EQ(anyOf(p, '<', '>', '&'), 40);
    EXPECT_EQ(anyOf(p + 41, '<', '>', '&'), 42);
    EXPECT_EQ(anyOf(p + 43, '<', '>', '>'), long(text.size()));
    // The starting byte itself is examined, so '&' is found at 43 without moving.
    EXPECT_EQ(anyOf(p + 43, '<', '>', '&'), 43);
    EXPECT_EQ(anyOf(end, '<', '>', '&'), long(text.size()));
  }
}

TEST(ByteScan, FoldedKeys) {
  // '@', '[', '`' and '{' are the neighbours of the ASCII letter ranges and must stay as they are.
  // 0xC1 and 0xE1 differ only in bit 0x20, so keeping both shows that the fold leaves bytes above
  // ASCII alone.
  const std::string key = "Hello World, THIS is a Key @[`{ \xC1\xE1";
  const std::string lower = "hello world, this is a key @[`{ \xC1\xE1";
  for (bool vector : {false, true}) {
    SCOPED_TRACE(vector ? "vector" : "scalar");
    std::string folded(key.size(), '?');
    (vector ? CopyFoldedVector : CopyFoldedScalar)(folded.data(), key.data(), key.size());
    EXPECT_EQ(folded, lower);
    auto same = vector ? SameFoldedKeyVector : SameFoldedKeyScalar;
    EXPECT_TRUE(same(lower.c_str(), key.data(), key.size()));
    EXPECT_FALSE(same(lower.c_str(), key.data(), key.size() - 1));  // the stored key is longer
    // Only the last byte differs once case is ignored, so a comparison that stopped early would
    // wrongly accept it.
    EXPECT_FALSE(same("hello", "HELLp", 5));
    auto hash = vector ? FoldedKeyHashVector : FoldedKeyHashScalar;
    // The hash folds its input itself, so a key can be looked up in any ASCII case without folding
    // it first.
    EXPECT_EQ(hash(key.data(), key.size()), hash(lower.data(), lower.size()));
    EXPECT_NE(hash(key.data(), key.size()), hash(key.data(), key.size() - 1));
    EXPECT_NE(hash("ab", 2), hash("ab\0", 3));  // the length counts, not only the bytes
  }
}

}  // namespace
}  // namespace vireloft
