/*
 * Checks the rules for mail lines and their wrapping, the picking of leading words or sentences,
 * the shortening of HTML, and the round trip of images in a page. The text tests are tables of
 * input, settings and expected result. The image test follows one page through two steps that
 * depend on each other: embedding moves a local file into a data block and points the tag at a cid
 * name, and resolving writes the file out again and removes the block.
 */
#include "shared/base/html/mail_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shared/base/html/html_text.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The flag in the middle asks for short lines: 81 characters pass without it and fail with it,
// while 999 fail even without it. A bare carriage return is tolerated in the header but not in the
// body.
TEST(MailLines, Validity) {
  const std::string longLine(81, 'x');
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"Subject: x\r\n\r\nbody\r\n", false, true},
      {"Subject: x\r\n\r\nbody", false, false},        // last line open
      {"Subject: x\r\nbody\r\n", false, false},        // no blank line
      {"Subject: x\n\r\nbody\r\n", false, false},      // bare LF
      {"Sub\rject: x\r\n\r\nbody\r\n", false, true},   // bare CR before the blank line
      {"Subject: x\r\n\r\nbo\rdy\r\n", false, false},  // bare CR after it
      {"A: b\r\n\r\n" + longLine + "\r\n", false, true},
      {"A: b\r\n\r\n" + longLine + "\r\n", true, false},  // short lines only
      {"A: b\r\n\r\n" + std::string(999, 'y') + "\r\n", false, false},
  };
  for (const auto& [text, shortLines, valid] : cases) {
    EXPECT_EQ(HasValidMailLines(text.c_str(), shortLines), valid) << text;
  }
}

// The result is true when no line had to be split, even if a final line break was added. Breaks go
// after a blank or a '>', so "one two " fills its limit of 8 with the blank included. A run with
// neither is cut at the limit.
TEST(MailLines, Wrap) {
  const std::vector<std::tuple<std::string, int, std::string, bool>> cases = {
      {"short\r\nlines", 10, "short\r\nlines\r\n", true},
      {"one two three four", 8, "one two \r\nthree \r\nfour\r\n", false},
      {"<a><b><c>", 4, "<a>\r\n<b>\r\n<c>\r\n", false},
      {"abcdefghij", 4, "abcd\r\nefgh\r\nij\r\n", false},
  };
  for (const auto& [in, limit, out, untouched] : cases) {
    CStrBuf b(in.c_str());
    EXPECT_EQ(WrapLines(b, limit), untouched) << in;
    EXPECT_EQ(std::string(b.c_str()), out) << in;
    CMailText m(in.c_str());
    EXPECT_EQ(m.WrapLongLines(limit), untouched);
    // The length is used here, so this also checks that the object's count was brought up to date
    // after the text grew.
    EXPECT_EQ(std::string(m.text, size_t(m.length)), out);
    EXPECT_GE(m.capacity, m.length);
  }
}

TEST(TruncateUnits, TakeFirstUnitsAndUnitsEnd) {
  CStrBuf out;
  EXPECT_STREQ(TakeFirstUnits("...One two three...", "2word...", out), "One two");
  EXPECT_STREQ(TakeFirstUnits("Pi is 3.14. Next.", "1sentence", out), "Pi is 3.14");
  const char* text = "First words here. Then more";
  EXPECT_EQ(FindUnitsEnd(text, 2) - text, 11);
  // Five words would reach the end of the text, but the sentence closes after three, at offset 17,
  // and the search stops there.
  EXPECT_EQ(FindUnitsEnd(text, 5) - text, 17);  // stops after the sentence end
}

// A length of 0 means no cut. A limit that falls inside a link does not split it: the link is kept
// whole with its closing tag. The onclick attribute goes even when nothing is shortened.
TEST(TruncateUnits, TruncateHtml) {
  const std::vector<std::tuple<std::string, int, bool, std::string>> cases = {
      {"one two three four", 10, false, "one two..."},
      {"line1\r\nline2", 0, false, "line1\r\nline2"},
      {"line1\nline2", 0, true, "line1<br>line2"},
      {"see <a href=\"http://x/\">the very long link text</a> and more words", 8, true,
       "see <a href=\"http://x/\">the very long link text</a> and..."},
      {"<div onclick=\"x()\">kept whole</div> tail", 50, true, "<div>kept whole</div> tail"},
  };
  for (const auto& [in, length, html, out] : cases) {
    CStrBuf b(in.c_str());
    TruncateHtml(b, length, html);
    EXPECT_EQ(std::string(b.c_str()), out) << in;
  }
}

TEST(HtmlImages, EmbedAndResolve) {
  TempDir work(true);
  std::filesystem::create_directories("img");
  WriteText("img/logo.png", "PNG-BYTES");
  TempDir outside;
  WriteText(outside / "secret.txt", "secret");
  std::string escape = "../" + std::filesystem::path(outside.path()).filename().string() + "/secret.txt";

  // Of the four images just the first may be embedded: the others are remote, outside the working
  // directory, or absent, and their tags must stay as they were.
  CHtmlText page(("<p><IMG src=\"file:///img/logo.png\"> <img src=\"http://x/y.gif\"> <img src=\"" + escape +
                  "\"> <img src=\"img/none.png\"></p>")
                     .c_str());
  page.EmbedLocalImages();
  std::string text = page.c_str();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // encoded data after the block's opening tag is left out of it.
  EXPECT_EQ(text.rfind("<p><IMG src=\"cid:image1.png\"> <img src=\"http://x/y.gif\"> <img src=\"" + escape +
                           "\"> <img src=\"img/none.png\"></p><data id=\"QVT_INLINE_DATA\">",
                       0),
            0u)
      << text;

  TempDir target;
  EXPECT_EQ(page.ResolveCidImages(target.path().c_str()), 1);
  EXPECT_EQ(ReadText(target / "image1.png"), "PNG-BYTES");
  EXPECT_EQ(std::string(page.c_str()).rfind("<p><IMG src=\"file://" + target.path() + "/image1.png\">", 0),
            0u)
      << page.c_str();
  EXPECT_EQ(std::string(page.c_str()).find("QVT_INLINE_DATA"), std::string::npos);

  CHtmlText plain("<p>no block</p>");
  EXPECT_EQ(plain.ResolveCidImages(target.path().c_str()), 0);
}

}  // namespace
}  // namespace vireloft
