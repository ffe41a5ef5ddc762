/*
 * Runs the message classifiers over small messages built in memory and compares each answer with a
 * table row. The table tests put header text through Load and ask one question of the result. The
 * setter, system type and direction checks also fill default-constructed messages directly. Most
 * checks use a fresh message, but the direction test keeps adding recipients to the same one, so
 * the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/mail/message/email_message.h"

namespace vireloft {
namespace {

// Each header string carries its own line breaks, so the extra one added here is the blank line
// that ends the header. The stream is handed over by the address of its pointer and is not deleted
// here.
std::unique_ptr<CEmailMessage> Load(const std::string& header, const std::string& body = "body\r\n") {
  auto message = std::make_unique<CEmailMessage>();
  std::string raw = header + "\r\n" + body;
  CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  message->LoadStream(&stream, -1);
  return message;
}

// The three modes are the arguments 0, 1 and 2 of IsBounce. In the table a row that matches in one
// mode also matches in the higher ones.
struct SBounceCase {
  const char* header;
  int mode0, mode1, mode2;
};

// Only the delivery-status report counts in mode 0. A bare "Delivery Notification" needs mode 2,
// while the longer "Delivery has failed" subject already matches in mode 1. Capitals make no
// difference to "RETURNED MAIL", and the encoded subject must match by its decoded text.
TEST(EmailClassifiers, BounceTable) {
  const SBounceCase cases[] = {
      {"Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n", 1, 1, 1},
      {"Subject: Delivery Notification\r\n", 0, 0, 1},
      {"Subject: Delivery Notification: Delivery has failed\r\n", 0, 1, 1},
      {"Subject: Returned mail: Too many hops 19 (17 max)\r\n", 0, 1, 1},
      {"Subject: RETURNED MAIL\r\n", 0, 1, 1},
      {"Subject: Not subscribed to list\r\n", 0, 1, 1},
      {"Subject: Not subscribed\r\n", 0, 0, 0},
      {"Subject: hello\r\nX-AIMC-MailType: System(FailNotify)\r\n", 0, 1, 1},
      {"Subject: hello\r\nX-lyris-type: POST-FAILED\r\n", 0, 0, 0},
      {"Subject: =?utf-8?q?Unzustellbar:_x?=\r\n", 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // A new message is loaded for each mode, so nothing one call leaves behind can change the next
    // answer.
    EXPECT_EQ(Load(c.header)->IsBounce(0), c.mode0);
    EXPECT_EQ(Load(c.header)->IsBounce(1), c.mode1);
    EXPECT_EQ(Load(c.header)->IsBounce(2), c.mode2);
  }
}

// The expected value is an int because the tables also hold graded answers: importance goes down
// to -1 and sensitivity up to 3.
struct SFlagCase {
  const char* header;
  int expected;
};

// Blanks between the words of the subject do not count, so "Out   of \t Office" and "OutofOffice"
// both match. The Auto-Submitted field needs the whole "auto-replied (vacation)", and even that
// gives 0 when the message has no subject.
TEST(EmailClassifiers, AutoReplyTable) {
  const SFlagCase cases[] = {
      {"Subject: Out   of \t Office: back monday\r\n", 1},
      {"Subject: OutofOffice\r\n", 1},
      {"Subject: I am away from  the office\r\n", 1},
      {"Subject: Abwesenheitsnotiz: Urlaub\r\n", 1},
      {"Subject: hello\r\nAuto-Submitted: auto-replied (vacation)\r\n", 1},
      {"Subject: hello\r\nAuto-Submitted: auto-generated (vacation)\r\n", 0},
      {"Subject: hello\r\nAuto-Submitted: auto-replied\r\n", 0},
      {"Auto-Submitted: auto-replied (vacation)\r\n", 0},  // no subject
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(Load(c.header)->IsAutoReply(), c.expected);
  }
  // the header test of the part is still reachable
  EXPECT_TRUE(Load("Precedence: bulk\r\n")->IsAutoReply(7));
}

// Three signs must come together: a mail system sender, a marker of automatic mail and a known
// subject. The last three rows each break one of them: a lower-case "warning", no Auto-Submitted
// field, and an ordinary sender.
TEST(EmailClassifiers, DelayWarningTable) {
  const SFlagCase cases[] = {
      {"From: MAILER-DAEMON@example.com\r\nAuto-Submitted: auto-generated\r\nSubject: Warning: message "
       "delayed\r\n",
       1},
      {"From: \"Mail Delivery System\" <x@example.com>\r\nPrecedence: bulk\r\n"
       "Subject: Delivery Notification: Delivery has been delayed\r\n",
       1},
      {"From: MAILER-DAEMON@example.com\r\nAuto-Submitted: auto-generated\r\nSubject: warning: message "
       "delayed\r\n",
       0},
      {"From: MAILER-DAEMON@example.com\r\nSubject: Warning: message delayed\r\n", 0},
      {"From: someone@example.com\r\nAuto-Submitted: auto-generated\r\nSubject: Warning: message delayed\r\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(Load(c.header)->IsDelayWarning(), c.expected);
  }
}

TEST(EmailClassifiers, VerificationReplyForward) {
  EXPECT_EQ(Load("Subject: Your email requires verification #12\r\n")->IsVerificationRequest(), 1);
  EXPECT_EQ(Load("Subject: please confirm (verification)\r\n")->IsVerificationRequest(), 1);
  EXPECT_EQ(Load("Subject: verification\r\n")->IsVerificationRequest(), 0);
  // The prefixes match in either case and may end in a colon or an underscore, and "FWD x" passes
  // with just a space. "Ref: x" shows that starting with the letters "Re" is not enough.
  struct {
    const char* subject;
    bool reply, forward;
  } cases[] = {{"Re: x", true, false},  {"AW_x", true, false},    {"sv: x", true, false},
               {"Fwd: x", false, true}, {"FWD x", false, true},   {"wg: x", false, true},
               {"Rv_x", false, true},   {"Ref: x", false, false}, {"", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(IsReplySubjectText(c.subject), c.reply);
    EXPECT_EQ(IsForwardSubjectText(c.subject), c.forward);
  }
}

// A value ends at its line break and is compared whole: the empty X-Priority does not take text
// from the next line, and "highest" is not read as "high". The space after the colon is optional.
TEST(EmailClassifiers, ImportanceAndSensitivityTable) {
  const SFlagCase importance[] = {
      {"Importance: high\r\n", 1},
      {"Importance:low\r\n", -1},
      {"X-MSMail-Priority: High\r\n", 1},
      {"X-Priority:\r\nImportance2: x\r\n", 0},
      {"X-Priority: low\r\n", -1},
      {"Importance: highest\r\n", 0},
      {"Subject: x\r\n", 0},
  };
  for (const auto& c : importance) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(Load(c.header)->GetImportance(), c.expected);
  }
  const SFlagCase sensitivity[] = {
      {"Sensitivity: Company-Confidential\r\n", 3},
      {"Sensitivity: private\r\n", 2},
      {"Sensitivity:Personal\r\n", 1},
      {"Sensitivity:\r\nX: private\r\n", 0},
  };
  for (const auto& c : sensitivity) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(Load(c.header)->GetSensitivity(), c.expected);
  }
  // The setter uses another scale than the getter: 2 is written as "Low", while a low header reads
  // back as -1 in the table above.
  CEmailMessage message;
  message.SetImportance(2);
  message.SetSensitivity(3);
  EXPECT_STREQ(message.GetXHeader("Importance:"), "Low");
  EXPECT_STREQ(message.GetXHeader("Sensitivity:"), "Confidential");
}

TEST(EmailClassifiers, SystemTypeAndDirection) {
  struct {
    const char* value;
    int type;
  } types[] = {{"sendalert", 1}, {"deliveryndr", 5}, {"archive", 9}, {"Archive", 0}, {nullptr, 0}};
  // A null value leaves the field unset, which must give 0 just like an unknown name. Names are
  // case-sensitive: "archive" is 9 but "Archive" is 0.
  for (const auto& c : types) {
    CEmailMessage message;
    if (c.value != nullptr) message.SetMeta("systype", c.value);
    EXPECT_EQ(message.GetSystemType(), c.type);
  }
  CLocalDomainList local;
  local.Load("example.com");
  auto message = Load("From: a@example.com\r\n");
  message->AddRecipient("b@example.com");
  message->AddRecipient("c@remote.test");
  message->AddRecipient("d@example.com");
  // The result is a set of bits, one for each kind of sender and recipient pair. Two local
  // recipients and one remote one give two bits, 8 + 2 = 10, so a repeated kind adds nothing.
  EXPECT_EQ(message->ClassifyDirection(&local), 10);
  EXPECT_EQ(message->direction, 10);
  // Each call works from the current recipient list and drops the earlier answer: no recipient
  // gives 1, a remote one gives 4, and "postmaster", which has no domain, adds 1 to make 5.
  auto inbound = Load("From: a@remote.test\r\n");
  EXPECT_EQ(inbound->ClassifyDirection(&local), 1);
  inbound->AddRecipient("x@other.test");
  EXPECT_EQ(inbound->ClassifyDirection(&local), 4);
  inbound->AddRecipient("postmaster");
  EXPECT_EQ(inbound->ClassifyDirection(&local), 5);
  // These are plain codes and not the bits used above: a remote pair is code 3 here but bit 4 in
  // the direction. Without a domain list, two equal domains give 1.
  EXPECT_EQ(ClassifyDomainPair(&local, "example.com", "remote.test"), 2);
  EXPECT_EQ(ClassifyDomainPair(&local, "remote.test", "remote.test"), 3);
  EXPECT_EQ(ClassifyDomainPair(nullptr, "example.com", "example.com"), 1);
  CEmailMessage bits;
  EXPECT_EQ(bits.AddDirection(3), 0);
  EXPECT_EQ(bits.AddDirection(7), 3);
  EXPECT_EQ(bits.direction, 4);
}

TEST(EmailClassifiers, FailedRecipientSources) {
  CStrBuf out;
  EXPECT_EQ(Load("Original-Recipient: rfc822;<a@example.com>\r\n")->GetFailedRecipient(out), 0);
  EXPECT_STREQ(out.c_str(), "a@example.com");
  const std::string report =
      "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n";
  // The delivery-status part holds two blocks split by a blank line, and the address is in the
  // second, so the search must go past the first. The "RFC822;" type and the angle brackets are
  // stripped from the result.
  const std::string body =
      "--b\r\nContent-Type: text/plain\r\n\r\nfailed\r\n"
      "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx\r\n\r\n"
      "Final-Recipient: RFC822; <b@example.com>\r\nAction: failed\r\n"
      "--b--\r\n";
  EXPECT_EQ(Load(report, body)->GetFailedRecipient(out), 0);
  EXPECT_STREQ(out.c_str(), "b@example.com");
  EXPECT_EQ(Load("Subject: x\r\n")->GetFailedRecipient(out), -4);
  struct {
    const char* text;
    const char* recipient;
  } texts[] = {
      {"Hi\r\nTo: \"Bob Smith\" <bob@example.com>\r\n", "bob@example.com"},
      {"The mail failed.\r\nRecipient: carol@example.com, reason\r\n", "carol@example.com"},
      {"Unable to deliver message to <dave@example.com>\r\n", "dave@example.com"},
      {"nothing useful here", nullptr},
  };
  // The output buffer is shared by all rows and may still hold an earlier address, so it is
  // compared only when a recipient is expected.
  for (const auto& c : texts) {
    SCOPED_TRACE(c.text);
    int rc = ParseBounceText(CStrBuf(c.text), out);
    EXPECT_EQ(rc, c.recipient != nullptr ? 0 : -4);
    if (c.recipient != nullptr) {
      EXPECT_STREQ(out.c_str(), c.recipient);
    }
  }
}

// The start is the end of the writer's own text, before the line breaks that lead to the
// separator: "Thanks!" is 7 characters, so the offset is 7, and "Danke" gives 5. The result points
// into the buffer, which must outlive it.
TEST(EmailClassifiers, QuotedMessageStart) {
  CStrBuf text("Thanks!\r\n\r\n----- Original Message -----\r\nFrom: x\r\n");
  const char* start = FindQuotedMessageStart(text);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start - text.data, 7);
  CStrBuf german("Danke\r\n-----Urspr\xFCngliche Nachricht-----\r\n");
  EXPECT_EQ(FindQuotedMessageStart(german) - german.data, 5);
  EXPECT_EQ(FindQuotedMessageStart(CStrBuf("plain")), nullptr);
}

}  // namespace
}  // namespace vireloft
