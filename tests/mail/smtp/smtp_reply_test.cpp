/*
 * Checks three parts of the SMTP client without a network: the scanner that decides whether
 * received bytes form a whole reply, the writer that turns message text into DATA form, and the
 * test for addresses that may go into an envelope command. Most of the work is done by tables of
 * input and expected result. The writer is fed through Stuffed, which cuts a text into pieces,
 * because what it must do with a byte can depend on the piece before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/mail/smtp/smtp_data_writer.h"
#include "shared/mail/smtp/smtp_reply.h"
#include "shared/mail/smtp/smtp_session.h"

namespace vireloft {
namespace {

TEST(SmtpReply, RecognisesCompleteRepliesAndTheirClass) {
  struct Case {
    std::string bytes;
    int state;
    const char* prefix;  // the class the final line has, or null
  };
  const std::vector<Case> cases = {
      {"250-first\r\n250 second\r\n", kSmtpReplyComplete, "2"},
      {"250-first\r\n", kSmtpReplyIncomplete, nullptr},
      {"250 ok", kSmtpReplyIncomplete, nullptr},
      {"250 ok\r", kSmtpReplyIncomplete, nullptr},
      {"250-first\n250 second\r\n", kSmtpReplyIncomplete, nullptr},  // a continuation needs CR LF
      {"354 go ahead\r\n", kSmtpReplyComplete, "3"},
      {"421 closing\r\n", kSmtpReplyComplete, "4"},
      {"550-a\r\n550-b\r\n550 c\r\n", kSmtpReplyComplete, "5"},
      {"2\r\n", kSmtpReplyComplete, "2"},
      {"25x hello\r\n", kSmtpReplyComplete, "2"},
      {"abc hello\r\n", kSmtpReplyComplete, "a"},
      {"", kSmtpReplyIncomplete, nullptr},
  };
  for (const Case& c : cases) {
    SmtpReplyScan scan = ScanSmtpReply(c.bytes.data(), int(c.bytes.size()));
    EXPECT_EQ(scan.state, c.state) << c.bytes;
    for (const char* prefix : {"2", "3", "4", "5"}) {
      // A null prefix makes all four comparisons expect false, so an incomplete reply has no class
      // at all. The row with class "a" also expects false four times: its reply is complete but
      // belongs to none of the classes tried here.
      const bool expected = c.prefix != nullptr && std::string(c.prefix) == prefix;
      EXPECT_EQ(SmtpReplyIs(c.bytes.data(), int(c.bytes.size()), 1, prefix), expected) << c.bytes << prefix;
    }
  }
}

TEST(SmtpReply, LongRepliesAreCutAtTheirLimits) {
  std::string many;
  // Exactly the permitted number of lines, all of them continuations: the scan still waits for a
  // final line. One more line goes over the limit, even though it would have completed the reply.
  for (int i = 0; i < SmtpReplyLimits::kMaxReplyLines; ++i) many += "250-x\r\n";
  EXPECT_EQ(ScanSmtpReply(many.data(), int(many.size())).state, kSmtpReplyIncomplete);
  std::string tooMany = many + "250 last\r\n";
  EXPECT_EQ(ScanSmtpReply(tooMany.data(), int(tooMany.size())).state, kSmtpReplyTooLong);
  // Each continuation is 7 bytes, so substr(7) drops one whole line and the final line takes its
  // place: the count is back at kMaxReplyLines.
  std::string justFits = many.substr(7) + "250 last\r\n";
  EXPECT_EQ(ScanSmtpReply(justFits.data(), int(justFits.size())).state, kSmtpReplyComplete);
  // No line end at all, so only the byte limit can stop this one.
  std::string huge(SmtpReplyLimits::kMaxReplyBytes + 1, '2');
  EXPECT_EQ(ScanSmtpReply(huge.data(), int(huge.size())).state, kSmtpReplyTooLong);
}

TEST(SmtpReply, FindsExtensionKeywords) {
  const std::string ehlo = "250-mx.test\r\n250-SIZE 1000000\r\n250-8BITMIME\r\n250 AUTH PLAIN LOGIN\r\n";
  EXPECT_TRUE(SmtpReplyHasKeyword(ehlo.data(), int(ehlo.size()), "SIZE"));
  EXPECT_TRUE(SmtpReplyHasKeyword(ehlo.data(), int(ehlo.size()), "auth"));
  // A keyword has to match as a whole word: 8BITMIME is listed, its first four letters are not.
  EXPECT_FALSE(SmtpReplyHasKeyword(ehlo.data(), int(ehlo.size()), "8BIT"));
  const std::string last = "250-mx.test\r\n250 SIZE\r\n";
  EXPECT_TRUE(SmtpReplyHasKeyword(last.data(), int(last.size()), "SIZE"));
  // The first line of the reply names the server, so a word there does not count as an extension.
  const std::string helo = "250 mx.test SIZE\r\n";
  EXPECT_FALSE(SmtpReplyHasKeyword(helo.data(), int(helo.size()), "SIZE"));
}

// Writes the text in pieces cut at the given offsets.
std::string Stuffed(const std::string& text, const std::vector<size_t>& cuts) {
  // One writer serves all the pieces, since it carries the line state over each cut. The cuts must
  // ascend and stay within the text: "ab.c\r\n" with the cut 2 is written as "ab" and then
  // ".c\r\n".
  CSmtpDataWriter writer;
  writer.Reset();
  std::string all;
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(text.size());
  for (size_t end : ends) {
    CStrBuf out;  // each piece goes out on its own, as from the send buffer
    writer.Write(text.data() + start, int(end - start), out);
    all.append(out.c_str(), size_t(out.length));
    start = end;
  }
  CStrBuf out;
  // End adds the closing dot line, and a CR LF before it when the text did not finish with one;
  // that is why an empty text yields "\r\n.\r\n".
  writer.End(out);
  all.append(out.c_str(), size_t(out.length));
  return all;
}

TEST(SmtpData, StuffsDotsRepairsLineEndsAndKeepsStateAcrossPieces) {
  struct Case {
    std::string text;
    std::vector<size_t> cuts;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"a\r\n.b\r\n", {}, "a\r\n..b\r\n.\r\n"},
      {".\r\n", {}, "..\r\n.\r\n"},
      {"a\nb\n", {}, "a\r\nb\r\n.\r\n"},
      {"no end", {}, "no end\r\n.\r\n"},
      {"", {}, "\r\n.\r\n"},
      // a dot in mid-line at a piece start stays single
      {"ab.c\r\n", {2}, "ab.c\r\n.\r\n"},
      // a dot at a line start that begins a piece is doubled
      {"ab\r\n.c\r\n", {4}, "ab\r\n..c\r\n.\r\n"},
      // CR at the end of one piece, LF at the start of the next
      {"ab\r\ncd\r\n", {3}, "ab\r\ncd\r\n.\r\n"},
      // ... and the end line sees the CR LF across the cut
      {"ab\r\n", {3}, "ab\r\n.\r\n"},
      // a bare LF starting a piece is repaired
      {"ab\ncd", {2}, "ab\r\ncd\r\n.\r\n"},
      {"a\r\rb\n", {}, "a\r\rb\r\n.\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Stuffed(c.text, c.cuts), c.sent) << c.text;
}

TEST(SmtpData, ReportsTheFirstRepairedLine) {
  CSmtpDataWriter writer;
  writer.Reset();
  CStrBuf out;
  CStrBuf repaired;
  writer.Write("ok\r\n\n  second line \nthird\n", 27, out, &repaired);
  // The first bare LF ends an empty line, yet the text reported is that of the next repaired line,
  // trimmed of its outer spaces. The later repair of "third" does not replace it.
  EXPECT_STREQ(repaired.c_str(), "second line");
  EXPECT_EQ(writer.BytesWritten(), out.length);
}

TEST(SmtpSession, RefusesEnvelopeAddressesThatBreakTheCommand) {
  struct Case {
    std::string address;
    bool sendable;
  };
  // The empty address is valid because SMTP uses it as the sender of bounces. Line breaks and
  // angle brackets are refused since they would end the address or the command early.
  // "@example.com" is 12 bytes, so 242 letters make 254, the longest accepted, and 243 make 255.
  const std::vector<Case> cases = {
      {"user@example.com", true},
      {"", true},
      {"a@b\r\nRCPT TO:<c@d>", false},
      {"a@b\nx", false},
      {"a@b>", false},
      {"<a@b", false},
      {std::string(242, 'a') + "@example.com", true},  // 254 bytes
      {std::string(243, 'a') + "@example.com", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSendableEnvelopeAddress(c.address.c_str()), c.sendable) << c.address;
}

}  // namespace
}  // namespace vireloft
