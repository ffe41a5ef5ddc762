/*
 * Tests the conversion of RTF to plain text in three ways: a table of small inputs, limits on
 * nesting and reuse, and a comparison with the unrtf program. Convert replaces the RTF in the
 * buffer by its text, and ParseResult then tells how the parse ended. The tests therefore read the
 * buffer and the result only after Convert.
 */
#include "shared/mail/rtf/rtf_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vireloft {
namespace {

struct RtfCase {
  const char* name;
  // A std::string with its own length, so a case can hold a NUL byte inside the RTF.
  std::string rtf;
  std::string text;
  // In the cases below 0 is a clean parse, 1 an extra closing brace, 3 a group left open, 4 a bad
  // hex escape and 7 input that ends inside a control word.
  int result;
};

class RtfReaderTest : public ::testing::TestWithParam<RtfCase> {};

TEST_P(RtfReaderTest, Converts) {
  const RtfCase& c = GetParam();
  CStrBuf text;
  text.AppendRaw(int(c.rtf.size()), c.rtf.data());
  CRtfReader reader;
  // Convert returns 0 for malformed input too; only ParseResult tells the cases apart.
  EXPECT_EQ(reader.Convert(text), 0);
  // Compares by length, so a NUL in the output would not cut the check short, and allows for a
  // null data pointer when the text is empty.
  EXPECT_EQ(std::string(text.data != nullptr ? text.data : "", size_t(text.length)), c.text);
  EXPECT_EQ(reader.ParseResult(), c.result);
}

// The head a mail client writes before the body text.
const std::string kHead =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
    "{\\*\\generator Mailer 1.0;}{\\info{\\author Someone}}\r\n\\pard\\plain\\f0\\fs20 ";

// Where a parse fails, the text gathered so far is kept, as "before" in BadHexDigit. In
// BinaryPassesThrough, \bin5 takes the five bytes {, }, two backslashes and a space as plain text,
// so those braces open and close no group. In HugeBinaryCountEndsWithInput the count runs past the
// end and swallows the last brace, so "ab}" comes out and the group stays open, result 3.
// NulSymbolIsLineFeed passes the length 12 because the literal would otherwise end at its NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtfReaderTest,
    ::testing::Values(
        RtfCase{"PlainWords", "{\\rtf1 Hello world}", "Hello world", 0},
        RtfCase{"DestinationsSkipped", "{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}Body}", "Body", 0},
        RtfCase{"MailHead", kHead + "plain words here\\par }", "plain words here\n", 0},
        RtfCase{"ParAndTab", "{\\rtf1 a\\par b\\tab c}", "a\nb\tc", 0},
        RtfCase{"EscapedBraces", "{\\rtf1 \\{x\\}\\\\}", "{x}\\", 0},
        RtfCase{"Quotes", "{\\rtf1 \\ldblquote q\\rdblquote }", "\"q\"", 0},
        RtfCase{"HexEscape", "{\\rtf1 caf\\'e9!}", "caf\xE9!", 0},
        RtfCase{"StarUnknownSkipped", "{\\rtf1 a{\\*\\unknownthing gone}b}", "ab", 0},
        RtfCase{"UnknownKept", "{\\rtf1 a{\\unknownthing kept}b}", "akeptb", 0},
        RtfCase{"BadHexDigit", "{\\rtf1 before\\'zq after}", "before", 4},
        RtfCase{"HexEscapeLineBreakBetweenDigits", "{\\rtf1 caf\\'e\r\n9!}", "caf\xE9!", 0},
        RtfCase{"GroupInsideHexEscape", "{\\rtf1 a\\'e{\\'ed b}c}", "a", 4},
        RtfCase{"GroupEndInsideHexEscape", "{\\rtf1 a{\\'e}b}", "a", 4},
        RtfCase{"BinaryPassesThrough", "{\\rtf1 x\\bin5 {}\\\\ y}", "x{}\\\\ y", 0},
        RtfCase{"BinaryNegativeIsNone", "{\\rtf1 \\bin-5 x}", "x", 0},
        RtfCase{"BinaryWithoutCount", "{\\rtf1 \\bin x}", "x", 0},
        RtfCase{"ExtraCloseBrace", "{\\rtf1 kept}} lost", "kept", 1},
        RtfCase{"MissingCloseBrace", "{\\rtf1 kept", "kept", 3},
        RtfCase{"EndInsideControlWord", "{\\rtf1 kept\\", "kept", 7},
        RtfCase{"EndAfterMinus", "{\\rtf1 kept\\li-", "kept", 7},
        RtfCase{"LineBreaksIgnored", "{\\rtf1 a\r\nb}", "ab", 0},
        RtfCase{"NulSymbolIsLineFeed", std::string("{\\rtf1 a\\\0b}", 12), "a\nb", 0},
        RtfCase{"LongControlWordUnknown", "{\\rtf1 {\\*\\" + std::string(100, 'p') + " x}y}", "y", 0},
        RtfCase{"LongControlWordNotAPrefixMatch", "{\\rtf1 \\" + std::string(40, 'b') + " y}", "y", 0},
        RtfCase{"HugeParameterClamped", "{\\rtf1 \\li123456789012345678901234567890 y}", "y", 0},
        RtfCase{"HugeBinaryCountEndsWithInput", "{\\rtf1 \\bin999999999999 ab}", "ab}", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RtfReaderLimits, DeepNestingStopsAtTheDepthLimit) {
  // Tries the limit itself, one more, and a depth far beyond it, where a reader that recursed per
  // group could exhaust the call stack.
  for (int depth : {CRtfReader::kMaxGroupDepth, CRtfReader::kMaxGroupDepth + 1, 1000000}) {
    std::string rtf(size_t(depth), '{');
    rtf += "x";
    rtf += std::string(size_t(depth), '}');
    CStrBuf text;
    text.AppendRaw(int(rtf.size()), rtf.data());
    CRtfReader reader;
    reader.Convert(text);
    bool fits = depth <= CRtfReader::kMaxGroupDepth;
    EXPECT_EQ(reader.ParseResult(), fits ? 0 : CRtfReader::kStackOverflow) << depth;
    // The "x" stands in the innermost group, so it appears only if every opening brace was
    // accepted; past the limit the parse stops before reaching it.
    EXPECT_STREQ(text.c_str(), fits ? "x" : "") << depth;
  }
}

TEST(RtfReaderLimits, ReaderIsReusable) {
  CRtfReader reader;
  // Ends with two groups open, one of them a skipped font table. If that state survived into the
  // next Convert, "fresh" would be swallowed or the result would not be 0.
  CStrBuf first("{\\rtf1{\\fonttbl x");
  reader.Convert(first);
  EXPECT_EQ(reader.ParseResult(), 3);
  CStrBuf second("{\\rtf1 fresh}");
  reader.Convert(second);
  EXPECT_EQ(reader.ParseResult(), 0);
  EXPECT_STREQ(second.c_str(), "fresh");
}

}  // namespace
}  // namespace vireloft

namespace vireloft {
namespace {

// Runs of letters and digits, in order.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // The cast matters: isalnum is undefined for a negative char, which bytes above 127 are where
    // char is signed.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to store it.
  if (!word.empty()) words.push_back(word);
  return words;
}

// Compares words only, since the two converters may lay out spaces, line breaks and punctuation
// differently.
TEST(RtfReaderDifferential, SameWordsAsUnrtf) {
  if (access("/usr/bin/unrtf", X_OK) != 0) GTEST_SKIP() << "unrtf not installed";
  std::string path = std::string(VIRELOFT_FIXTURES) + "/rtf/letter.rtf";
  std::ifstream in(path, std::ios::binary);
  std::string rtf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing fixture also reads as empty and stops the test here, before unrtf is run.
  ASSERT_FALSE(rtf.empty());
  CStrBuf text;
  text.AppendRaw(int(rtf.size()), rtf.data());
  CRtfReader reader;
  reader.Convert(text);
  EXPECT_EQ(reader.ParseResult(), 0);

  std::string theirs;
  FILE* pipe = popen(("/usr/bin/unrtf --text '" + path + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) theirs.append(buffer, n);
  pclose(pipe);
  // the document text follows unrtf's line of dashes
  size_t dashes = theirs.find("-----------------\n");
  ASSERT_NE(dashes, std::string::npos);
  // The part taken from unrtf still starts with the dashes, but Words treats them as separators,
  // so they add nothing to the list.
  EXPECT_EQ(Words(text.c_str()), Words(theirs.substr(dashes)));
}

}  // namespace
}  // namespace vireloft
