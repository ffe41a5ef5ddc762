/*
 * Checks what a message reports from its header fields: dates, addresses, trace fields,
 * recipients, the XML summary and stored routes. Load only reads the text, while Analyse also runs
 * AnalyseHeaders, which fills in the recipients, sender and uid that later calls return. Other
 * tests set values directly on a message and then check the text built from them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/mail/message/email_message.h"

namespace vireloft {
namespace {

// Adds nothing to the text, so the caller must supply the blank line that ends the header.
std::unique_ptr<CEmailMessage> Load(const std::string& raw) {
  auto message = std::make_unique<CEmailMessage>();
  CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  message->LoadStream(&stream, -1);
  return message;
}

// AnalyseHeaders must set the caller's pointer to null, which shows that the message has taken
// over the stream and that it must not be used or deleted here.
std::unique_ptr<CEmailMessage> Analyse(const std::string& raw) {
  auto message = std::make_unique<CEmailMessage>();
  CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  EXPECT_EQ(message->AnalyseHeaders(&stream), 1);
  EXPECT_EQ(stream, nullptr);
  return message;
}

// The date is in seconds since 1970 in UTC: 19:03 at +0200 is 17:03 UTC, or 1055869380. -1 means
// that no date could be looked for, 0 that a Date field was there but could not be read.
struct SDateCase {
  const char* header;
  int64_t date;
};

// Received fields are used only as a fallback for a Date field that does not parse, so the first
// row gives -1. When they are used the last one counts, even if folded: 18:00 and not 19:03 in the
// third row.
TEST(EmailHeaders, DateTable) {
  const SDateCase cases[] = {
      {"Received: from a by b; Tue, 17 Jun 2003 19:03:00 +0000\r\nSubject: x\r\n", -1},
      {"Date: Tue, 17 Jun 2003 19:03:00 +0200\r\n", 1055869380},
      {"Date: garbage\r\nReceived: from a by b; Tue, 17 Jun 2003 19:03:00 +0000\r\n"
       "Received: from c by d;\r\n Tue, 17 Jun 2003 18:00:00 +0000\r\n",
       1055872800},
      {"Date: xx\r\n", -1},      // too short to be looked at
      {"Date: garbage\r\n", 0},  // a Date field that does not parse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto message = Load(std::string(c.header) + "\r\nbody\r\n");
    EXPECT_EQ(message->GetDate(true), c.date);
  }
}

TEST(EmailHeaders, AccessorsReadTheFirstField) {
  auto message = Load(
      "Return-Path: <bounce@example.com>\r\nFrom: \"Ann\" <ann@example.com>\r\nReply-To:  r@example.com  \r\n"
      "Subject: =?iso-8859-1?q?caf=E9?=\r\nDelivered-To: a@example.com, 'x y'\r\nDelivered-To: "
      "b@example.com\r\n"
      "Received: one\r\nReceived: two by relay\r\nReceived: three\r\n\r\nbody\r\n");
  EXPECT_STREQ(message->GetFromAddress(), "ann@example.com");
  EXPECT_STREQ(message->GetReplyTo(), "r@example.com");
  EXPECT_STREQ(message->GetReturnPath(), "bounce@example.com");
  EXPECT_STREQ(message->GetSubjectDecoded(), "caf\xE9");
  CStringList* delivered = message->GetDeliveredTo();
  ASSERT_NE(delivered, nullptr);
  // Two fields give three entries, because the first one holds a comma-separated list. The quotes
  // around 'x y' are kept.
  ASSERT_EQ(delivered->count, 3);
  EXPECT_STREQ(delivered->GetAt(1), "'x y'");
  EXPECT_EQ(message->GetEnvelopeTo(), nullptr);
  EXPECT_EQ(message->CountReceived(), 3);
  // The pattern takes wildcards and the result is the number of fields removed. "*relay*" hits one
  // of three, and a null pattern then removes the remaining two.
  EXPECT_EQ(message->RemoveReceived("*relay*"), 1);
  EXPECT_EQ(message->CountReceived(), 2);
  EXPECT_EQ(message->RemoveReceived(nullptr), 2);
  EXPECT_EQ(message->CountReceived(), 0);
  // A message that was never loaded must answer with null, -1 or 0 rather than fail.
  CEmailMessage empty;
  EXPECT_EQ(empty.GetFrom(), nullptr);
  EXPECT_EQ(empty.GetDate(true), -1);
  EXPECT_EQ(empty.CountHeaderFields(), 0);
}

// Private addresses are passed over in favour of the next Received field, and null is returned if
// nothing else is found. In the last row neither the digit in "host9" nor the three-part "1.2.3"
// may be taken for an address.
TEST(EmailHeaders, OriginSkipsPrivateAddresses) {
  struct SCase {
    const char* header;
    const char* origin;
  } cases[] = {
      {"Received: from x (10.0.0.1) by y\r\nReceived: from z (203.0.113.9) by w\r\n", "203.0.113.9"},
      {"Received: from x ([172.20.1.1]) by y\r\nReceived: from z [198.51.100.7] by w\r\n", "198.51.100.7"},
      {"Received: from x (192.168.1.1) by y\r\n", nullptr},
      {"Received: from host9 (1.2.3) 198.51.100.8 by y\r\n", "198.51.100.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto message = Load(std::string(c.header) + "\r\n");
    const char* origin = message->GetOriginAddress();
    EXPECT_EQ(origin != nullptr ? std::string(origin) : "<none>", c.origin != nullptr ? c.origin : "<none>");
  }
  EXPECT_TRUE(IsPrivateAddress("localhost"));
  // These two lie on either side of the upper end of the private range, which runs from 172.16 to
  // 172.31.
  EXPECT_TRUE(IsPrivateAddress("172.31.0.1"));
  EXPECT_FALSE(IsPrivateAddress("172.32.0.1"));
}

// Both fields hold an address that fits the pattern, and the lower field wins. Within it "bad" is
// passed over because it is no address, and the next "for" is used. A null pattern accepts any
// address.
TEST(EmailHeaders, EnvelopeRecipientForPattern) {
  auto message = Load(
      "Received: from a by b for <x@example.com>; date\r\n"
      "Received: from c by d for bad for <y@example.org>; date\r\n\r\n");
  EXPECT_STREQ(message->GetEnvelopeRecipientFor("*@example.*"), "y@example.org");
  EXPECT_STREQ(message->GetEnvelopeRecipientFor(nullptr), "y@example.org");
  EXPECT_EQ(Load("Received: x\r\n\r\n")->GetEnvelopeRecipientFor("*"), nullptr);
}

TEST(EmailHeaders, AnalyseTakesCheckedEnvelopeRecipients) {
  auto message = Analyse(
      "Received: from a by b for r1@example.com; Tue, 17 Jun 2003 19:03:00 +0000\r\n"
      "X-Apparently-To: < rcpt-r2@example.com\r\n"
      "X-Apparently-To:\r\n"
      "Delivered-To:R1@EXAMPLE.COM\r\n"
      "Delivered-To: nodomain\r\n"
      "Delivered-To: =?x?q?a=0D=0Ab?=\r\n"
      "From: Ann <ann@example.com>\r\nTo: to@example.com\r\nMessage-ID: <abc@example.com>\r\n\r\nbody\r\n");
  // Only two of the envelope fields add a recipient: r1 from the Received field, and r2 once its
  // bracket and "rcpt-" are stripped. The empty value, the second r1 in capitals, the name without
  // a domain and the value that decodes to a line break are dropped. The To address is not used,
  // since envelope recipients were found.
  ASSERT_EQ(message->GetRecipientCount(), 2);
  EXPECT_STREQ(message->GetRecipientAt(0), "r1@example.com");
  EXPECT_STREQ(message->GetRecipientAt(1), "r2@example.com");
  EXPECT_STREQ(message->GetSenderAddress()->c_str(), "ann@example.com");
  EXPECT_STREQ(message->GetMeta("src"), "untrusted");
  const std::string uid = message->GetUidText();
  EXPECT_FALSE(uid.empty());
  // The uid must not contain path separators, line breaks or spaces.
  EXPECT_EQ(uid.find_first_of("/\\\r\n "), std::string::npos);
  // without envelope fields the To and Cc addresses are taken
  auto plain = Analyse(
      "From: a@example.com\r\nTo: \"O'Brien\" <o@example.com>, Pat <p@example.com>\r\n"
      "Cc: c@example.com\r\n\r\nbody\r\n");
  ASSERT_EQ(plain->GetRecipientCount(), 3);
  EXPECT_STREQ(plain->GetRecipientAt(1), "p@example.com");
  EXPECT_NE(plain->GetUidText(), nullptr);
  auto second = Analyse("From: a@example.com\r\n\r\nbody\r\n");
  // The same text analysed twice must get two different uids, so the uid cannot depend on the
  // content alone.
  EXPECT_STRNE(second->GetUidText(), Analyse("From: a@example.com\r\n\r\nbody\r\n")->GetUidText());
}

// Markup characters are escaped in attributes and elements, while quotes in the subject become
// spaces and line breaks in a value are dropped. "bad name" is left out because a space cannot
// stand in an element name, and "spf" is left out too. The size of 58 is the whole text: 31 + 19
// for the two fields, 2 for the blank line and 6 for the body.
TEST(EmailHeaders, SummaryEscapesValuesAndSkipsBadNames) {
  auto message = Load("From: \"A <b>\" <a@example.com>\r\nSubject: it's \"x\"\r\n\r\nbody\r\n");
  message->SetUid("u\"<1>");
  message->SetClientAddress("192.0.2.1");
  message->AddRecipient("r@example.com");
  message->SetMeta("ipcode", "\"><x");
  message->SetMeta("bad name", "v");
  message->SetMeta("note", "line\r\nbreak");
  message->SetMeta("spf", "skipped");
  message->GetSubjectDecoded();
  CStrBuf out;
  CStrBuf flat;
  EXPECT_EQ(message->WriteSummaryXml(out, &flat), 1);
  std::string xml = out.c_str();
  EXPECT_EQ(xml,
            "<eml uid=\"u&quot;&lt;1&gt;\" size=\"58\" ip=\"192.0.2.1\" rcpt=\"r@example.com\" "
            "ipcode=\"&quot;&gt;&lt;x\"><from value=\"a@example.com\">A &lt;b&gt;</from>"
            "<subj>it s  x </subj><note>linebreak</note></eml>\n");
  // The flat text holds the values unescaped, each followed by a comma, and leaves out the uid,
  // the size and ipcode.
  EXPECT_STREQ(flat.c_str(), "192.0.2.1,r@example.com,a@example.com,A <b>,it s  x ,linebreak,");
}

TEST(EmailHeaders, RoutesMatchByPrefix) {
  CEmailMessage message;
  message.SetMeta("rcptroutes", "bob@ex.com:mx1.ex.com:2525,alice@ex.com:mx2.ex.com");
  CStrBuf host;
  // Port and flag start with values other than the expected ones, so the checks prove that the
  // call wrote them. The route for alice names no port and must give 25.
  long port = 0;
  int flag = 1;
  EXPECT_TRUE(message.FindRecipientRoute("alice@ex.com", host, &port, &flag));
  EXPECT_STREQ(host.c_str(), "mx2.ex.com");
  EXPECT_EQ(port, 25);
  EXPECT_EQ(flag, 0);
  // kept as stored routes have always matched: by prefix
  EXPECT_TRUE(message.FindRecipientRoute("bob@ex.com.other", host, &port, &flag));
  EXPECT_EQ(port, 2525);
  EXPECT_FALSE(message.FindRecipientRoute("carol@ex.com", host, &port, &flag));
  // The new route is added after a comma at the end of the same stored text, and the earlier
  // entries stay as they were.
  message.AddRecipientRoute("carol@ex.com", "mx3.ex.com", 26);
  EXPECT_STREQ(message.GetMeta("rcptroutes"),
               "bob@ex.com:mx1.ex.com:2525,alice@ex.com:mx2.ex.com,carol@ex.com:mx3.ex.com:26");
}

}  // namespace
}  // namespace vireloft
