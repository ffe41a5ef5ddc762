/*
 * Exercises the parsing side of an FTP control connection on fixed text, with no network involved.
 * The reader tests feed bytes in pieces and check when a reply counts as complete and what stays
 * in the buffer. Other tests take single reply lines or listings and extract byte counts, sizes
 * and passive-mode addresses, or check arguments before they are sent. The log-in tests drive a
 * state table in which a step variable, kept by the caller, carries the position from one reply to
 * the next.
 */
#include "shared/net/ftp/ftp_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vireloft {
namespace {

// Feeds text in pieces of the given size; the reader's first non-zero
// answer and the buffer then.
int Feed(const std::string& text, size_t piece, CStrBuf& buffer) {
  // One reader serves the whole text because a reply may span many calls, while the buffer keeps
  // growing between them. Feeding stops at the first non-zero answer, so 0 means the text ran out
  // before a reply was complete.
  CFtpReplyReader reader;
  for (size_t at = 0; at < text.size(); at += piece) {
    // The last piece may be shorter: 11 bytes in pieces of 3 end with one of 2.
    buffer.AppendBytes(int(std::min(piece, text.size() - at)), text.data() + at);
    int rc = reader.Read(buffer);
    if (rc != 0) return rc;
  }
  return 0;
}

TEST(FtpReplyReaderTest, CompleteRepliesInAnyPieces) {
  struct Case {
    std::string text;
    int result;
    const char* rest;
  } cases[] = {
      {"220 ready\r\n", 1, "220 ready\r\n"},
      {"220-welcome\r\n220-more\r\n220 ready\r\n", 1, "220 ready\r\n"},
      // "230 " inside a continuation line does not end the reply.
      {"230-hello\r\n  230 not the end\r\nx 230 y\r\n230 done\r\n", 1, "230 done\r\n"},
      {"230-hello\r\n  230 not the end\r\n", 0, nullptr},
      {"220 no line end", 0, nullptr},
      {"", 0, nullptr},
      {"331\r\n", 1, "331\r\n"},
  };
  for (const Case& c : cases) {
    // With pieces of one byte, CR and LF arrive in separate calls, so a line end must be
    // recognised across reads; 1000 delivers each of these texts whole.
    for (size_t piece : {size_t(1), size_t(3), size_t(1000)}) {
      CStrBuf buffer;
      EXPECT_EQ(Feed(c.text, piece, buffer), c.result) << c.text << " piece " << piece;
      if (c.rest != nullptr) {
        // On success only the final line is left in the buffer, the continuation lines having been
        // removed.
        EXPECT_STREQ(buffer.c_str(), c.rest) << c.text;
      }
    }
  }
}

TEST(FtpReplyReaderTest, LimitsStopEndlessReplies) {
  // Three ways to go over a limit: one finished line that is too long, many short lines whose
  // total is too long, and a line that never ends. The last must fail without waiting for a line
  // end, or the buffer could grow without bound.
  std::string longLine = "220 " + std::string(FtpReplyLimits::kMaxLine, 'x') + "\r\n";
  std::string endless = "220-start\r\n";
  while (endless.size() <= size_t(FtpReplyLimits::kMaxReply)) endless += "220-more and more\r\n";
  std::string openLine = "220-" + std::string(FtpReplyLimits::kMaxLine + 1, 'y');
  for (const std::string& text : {longLine, endless, openLine}) {
    CStrBuf buffer;
    EXPECT_EQ(Feed(text, 512, buffer), -1) << text.substr(0, 20);
  }
}

TEST(FtpReplyReaderTest, LinesBeforeTheLastAreHandedOut) {
  CFtpReplyReader reader;
  CStrBuf buffer("250-Listing /p.html_\r\n size=5000;type=file; /p.html_\r\n250 End\r\n");
  // Preset so the test shows that Read replaces the old content instead of appending to it.
  CStrBuf earlier("stale");
  ASSERT_EQ(reader.Read(buffer, &earlier), 1);
  EXPECT_STREQ(buffer.c_str(), "250 End\r\n");
  EXPECT_STREQ(earlier.c_str(), "250-Listing /p.html_\r\n size=5000;type=file; /p.html_\r\n");
}

// Final replies to STOR as servers word them; the count is the whole
// number before " bytes", thousands separators and all.
TEST(FtpReplyTest, ByteCountsOfFinalReplies) {
  // Groups after a separator need exactly three digits, so 15.302 gives 15302 while 1.5 and 15,30
  // give -1. Mixed separators, a first group longer than three digits and a value beyond long long
  // also give -1. The reply code itself is no count, as "226 bytes" shows. The UTF-8 literals are
  // split before 302 because a hex escape would otherwise swallow those digits.
  struct Case {
    const char* reply;
    long long count;
  } cases[] = {
      {"226 Transfer complete, 15,302 bytes transferred", 15302},
      {"226 Transfer complete (15302 bytes)", 15302},
      {"226 Transfer complete. 15.302 bytes received", 15302},
      {"226 Closing data connection, 1'234'567 bytes", 1234567},
      {"226 Transfer complete, 15\xe2\x80\x89"
       "302 bytes transferred",
       15302},
      {"226 Transfer complete, 15\xe2\x80\xaf"
       "302 bytes transferred",
       15302},
      {"226 Transfer complete, 15\xc2\xa0"
       "302 bytes transferred",
       15302},
      {"226 OK, 1,234,567,890 Bytes sent", 1234567890},
      {"226 Sent 999 bytes", 999},
      {"226 Sent 0 bytes", 0},
      {"226 Transfer complete", -1},
      {"226 bytes: 15302", -1},
      {"226 File of 1.5 bytes", -1},
      {"226 Got 15,30 bytes", -1},
      {"226 Got 1,234.567 bytes", -1},
      {"226 Got 1234,567 bytes", -1},
      {"226 Got 12345678901234567890 bytes", -1},
      {"226 Transfer complete.15302 bytes", 15302},
      {"226 bytes", -1},
      // The first count that is one.
      {"226 Header of 12 bytes, body of 3,000 bytes", 12},
      // Plain spaces between the groups.
      {"226 Transfer complete. 21 234 bytes", 21234},
      {"226 Closing, 1 234 567 bytes sent", 1234567},
      {"226 Got 1 21 234 bytes", -1},
      {"226 Got 1234 567 bytes", -1},
      {"226 Got 21 234,567 bytes", -1},
  };
  for (const Case& c : cases) {
    // Starts as true so that a false afterwards proves the function wrote it.
    bool spaced = true;
    EXPECT_EQ(FtpByteCountOf(c.reply, &spaced), c.count) << c.reply;
    // Only a count read from groups parted by plain spaces is marked so.
    if (c.count >= 0) {
      // Among the rows with a count, " 234 " occurs only in the two grouped by plain spaces, so it
      // serves as the expected mark.
      EXPECT_EQ(spaced, std::string(c.reply).find(" 234 ") != std::string::npos) << c.reply;
    }
  }
  EXPECT_EQ(FtpByteCountOf(nullptr), -1);
}

TEST(FtpReplyTest, RefusedRenameSaysWhetherTheTargetExists) {
  // Looking for "exist" alone is not enough: "does not exist" and "doesn't exist" must give false,
  // while a refused overwrite gives true without that word.
  struct Case {
    const char* reply;
    bool exists;
  } cases[] = {
      {"550 Cannot create a file when that file already exists.", true},
      {"553 Will not overwrite an existing file.", true},
      {"550 Rename over an existing file refused", true},
      {"550 page.html: Overwrite permission denied", true},
      {"550 File exists", true},
      {"550 Rename not allowed.", false},
      {"550 Permission denied.", false},
      {"550 page.html_: No such file or directory", false},
      {"550 The file does not exist", false},
      {"550 Target doesn't exist", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FtpRefusedForExistingTarget(c.reply), c.exists) << c.reply;
  EXPECT_FALSE(FtpRefusedForExistingTarget(nullptr));
}

TEST(FtpReplyTest, SizesOfSizeMlstAndListingReplies) {
  EXPECT_EQ(FtpSizeReplyValue("213 5000"), 5000);
  // Unlike the counts in final replies, a SIZE value may hold no separators.
  EXPECT_EQ(FtpSizeReplyValue("213 5,000"), -1);
  EXPECT_EQ(FtpSizeReplyValue("550 No such file"), -1);
  // Facts are matched whatever their case or order. A directory gives -1 even with a size, and so
  // does a missing or partly numeric one.
  struct Mlst {
    const char* lines;
    long long size;
  } mlst[] = {
      {"250-Listing /www/p.html_\r\n size=5000;type=file;modify=20261216083000; /www/p.html_\r\n", 5000},
      {"250-Start\r\n Type=file;Size=77;Perm=r; p.html_\r\n", 77},
      {"250-Start\r\n type=dir;size=4096; www\r\n", -1},
      {"250-Start\r\n type=file;modify=20261216083000; p.html_\r\n", -1},
      {"250-Start\r\n type=file;size=12x; p.html_\r\n", -1},
      {"", -1},
  };
  for (const Mlst& c : mlst) EXPECT_EQ(FtpMlstSizeOf(c.lines), c.size) << c.lines;
  // Both Unix and DOS style rows are read, and a row may name the file with or without its path.
  // Names may contain spaces, directories are refused in either style, and another file's row is
  // not taken.
  struct Listing {
    const char* lines;
    const char* name;
    long long size;
  } listings[] = {
      {"213-Status of \"/www/p.html_\":\r\n-rw-r--r--   1 user  group     5000 Dec 16 08:00 p.html_\r\n",
       "/www/p.html_", 5000},
      {"211-status\r\n -rw-r--r--+ 1 u g 1234567 Jan  2  2025 /www/p.html_\r\n", "/www/p.html_", 1234567},
      {"213-status\r\n-rw-r--r-- 1 u g 42 Dec 16 08:00 my page.html_\r\n", "my page.html_", 42},
      {"213-status\r\n12-16-26  08:00AM                 5000 p.html_\r\n", "/www/p.html_", 5000},
      {"213-status\r\n-rw-r--r-- 1 u g 5000 Dec 16 08:00 other.html\r\n", "/www/p.html_", -1},
      {"213-status\r\ndrwxr-xr-x 2 u g 4096 Dec 16 08:00 p.html_\r\n", "/www/p.html_", -1},
      {"213-status\r\n12-16-26  08:00AM       <DIR>          p.html_\r\n", "/www/p.html_", -1},
      {"213-status\r\n", "/www/p.html_", -1},
  };
  for (const Listing& c : listings) EXPECT_EQ(FtpListingSizeOf(c.lines, c.name), c.size) << c.lines;
}

TEST(FtpReplyTest, PasvReplies) {
  // The last two numbers form the port as high * 256 + low, so 4,1 is 4 * 256 + 1 = 1025. Exactly
  // six numbers from 0 to 255 are needed, and port 0 is refused.
  struct Case {
    const char* reply;
    int result;
    const char* host;
    int port;
  } cases[] = {
      {"227 Entering Passive Mode (10,0,0,5,4,1).", 0, "10.0.0.5", 1025},
      {"227 ok (127,0,0,1,255,255)", 0, "127.0.0.1", 65535},
      {"227 (999,0,0,1,4,1)", -1, nullptr, 0},
      {"227 (127,0,0,1,0,0)", -1, nullptr, 0},
      {"227 (127,0,0,1,4)", -1, nullptr, 0},
      {"227 (127,0,0,1,4,1,7)", -1, nullptr, 0},
      {"227 (127,0,0,1,4,256)", -1, nullptr, 0},
      {"227 (a,b,c,d,e,f)", -1, nullptr, 0},
      {"227 no parentheses", -1, nullptr, 0},
      {"227 )127,0,0,1,4,1(", -1, nullptr, 0},
      {"227 (-1,0,0,1,4,1)", -1, nullptr, 0},
  };
  for (const Case& c : cases) {
    CStrBuf host;
    int port = 0;
    EXPECT_EQ(ParsePasvReply(c.reply, host, &port), c.result) << c.reply;
    if (c.result == 0) {
      EXPECT_STREQ(host.c_str(), c.host) << c.reply;
      EXPECT_EQ(port, c.port) << c.reply;
    }
  }
}

TEST(FtpReplyTest, PortArguments) {
  // The reverse of the passive reply: 1025 splits into 4 and 1, and 21 into 0 and 21. Anything
  // after the fourth number fails, since a line break there would start a second command.
  struct Case {
    const char* address;
    int port;
    const char* out;
  } cases[] = {
      {"127.0.0.1", 1025, "127,0,0,1,4,1"},   {"10,1,2,3", 21, "10,1,2,3,0,21"},
      {"256.0.0.1", 1025, nullptr},           {"127.0.0", 1025, nullptr},
      {"127.0.0.1\r\nDELE x", 1025, nullptr}, {"127.0.0.1", 0, nullptr},
      {"1.2.3.4.5", 1025, nullptr},           {"", 1025, nullptr},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    EXPECT_EQ(BuildPortArgument(c.address, c.port, out), c.out != nullptr ? 0 : -1) << c.address;
    if (c.out != nullptr) {
      EXPECT_STREQ(out.c_str(), c.out) << c.address;
    }
  }
}

TEST(FtpReplyTest, UnsafeArguments) {
  for (const char* text : {"a\r\nDELE b", "a\nb", "a\rb"}) EXPECT_FALSE(IsSafeFtpArgument(text)) << text;
  EXPECT_TRUE(IsSafeFtpArgument("/www/a b.html"));
  // The explicit length keeps the NUL and the byte after it; as a plain C string the text would
  // end at "a".
  CStrBuf withNul(3, "a\0b");
  EXPECT_FALSE(IsSafeFtpArgument(withNul));
  EXPECT_TRUE(IsSafeFtpArgument(CStrBuf("plain")));
}

TEST(FtpLoginTest, ReplyStepsThroughDirectLogin) {
  // Which code a 5xx yields depends on the step: -8 for the user name, -9 once the password was
  // asked for. An empty reply is handled like a 4xx and gives -3. Only the first line of the
  // server's text is quoted.
  struct Case {
    std::vector<const char*> replies;
    std::vector<int> states;  // the state after each reply
    int failCode;
    const char* failText;
  } cases[] = {
      {{"331 need password", "230 in"}, {10, 20}, 0, ""},
      {{"230 no password needed"}, {20}, 0, ""},
      {{"331 pw", "332 account", "230 ok"}, {10, 14, 20}, 0, ""},
      {{"331 pw", "530 Login incorrect.\r\nmore"}, {10, 33}, -9, "Invalid password (530 Login incorrect.)"},
      {{"530 no such user"}, {33}, -8, "Invalid user (530 no such user)"},
      // A 4xx ends the log-in instead of sending the command again.
      {{"331 pw", "421 busy"}, {10, 33}, -3, "Log-in refused for now (421 busy)"},
      {{"331 pw", ""}, {10, 33}, -3, "Log-in refused for now ()"},
      {{"331 pw", "332 acct", "332 again"}, {10, 14, 33}, 0, ""},
  };
  for (const Case& c : cases) {
    // Must start at 0 for each log-in and then be left to FtpLoginReply, which moves it along the
    // row.
    int step = 0;
    int failCode = 0;
    CStrBuf failText;
    for (size_t i = 0; i < c.replies.size(); ++i)
      EXPECT_EQ(FtpLoginReply(0, &step, c.replies[i], &failCode, failText), c.states[i]) << c.replies[i];
    EXPECT_EQ(failCode, c.failCode) << c.replies.back();
    EXPECT_STREQ(failText.c_str(), c.failText) << c.replies.back();
  }
}

TEST(FtpLoginTest, FirewallRowsStartAndStepWithinThemselves) {
  const int firstStates[kFtpFirewallTypes] = {3, 4, 4, 18, 4, 5, 6, 7, 8};
  for (int type = 0; type < kFtpFirewallTypes; ++type) {
    int length = 0;
    const int* row = FtpLoginRow(type, &length);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(length % 3, 0) << type;
    EXPECT_EQ(row[0], firstStates[type]) << type;
    // A row is a run of triples: a state followed by two possible next positions. Each position
    // must be an end marker or the start of a later or earlier triple inside the same row, but
    // never 0, so no log-in returns to its first step.
    for (int i = 0; i < length; i += 3)
      for (int k = 1; k <= 2; ++k) {
        int next = row[i + k];
        EXPECT_TRUE(next == kFtpLoggedIn || next == kFtpRefused ||
                    (next % 3 == 0 && next < length && next > 0))
            << type << " at " << i;
      }
  }
  EXPECT_EQ(FtpLoginRow(9, nullptr), nullptr);
  // SITE firewall: USER fw (331) -> PASS fw (230) -> SITE (331) -> USER.
  int step = 0;
  int failCode = 0;
  CStrBuf failText;
  EXPECT_EQ(FtpLoginReply(1, &step, "331", &failCode, failText), 11);
  EXPECT_EQ(FtpLoginReply(1, &step, "230", &failCode, failText), 16);
  EXPECT_EQ(FtpLoginReply(1, &step, "331", &failCode, failText), 3);
  // A 230 in answer to USER finishes at once, with no password step, just as in the direct log-in.
  EXPECT_EQ(FtpLoginReply(1, &step, "230", &failCode, failText), 20);
}

}  // namespace
}  // namespace vireloft
