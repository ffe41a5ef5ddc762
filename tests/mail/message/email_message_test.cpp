/*
 * Builds messages with setters or loads them from raw text, generates them, and compares the
 * result with literal text or with single fields. Generate yields the whole message, HeaderBlock
 * cuts it at the blank line, and FieldNames and FieldValue read the block that is left. Tests that
 * compare whole header blocks set a Message-ID or load one, because a message built without an id
 * gets a new one on each generation. CMemoryItemStore stands behind CreateInStore and Clone where
 * names and store failures matter.
 */
#include "shared/mail/message/email_message.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace vireloft {
namespace {

// A store double: memory items, names created exclusively, and failures on demand.
class CMemoryItemStore : public CItemCollection {
 public:
  // Names only accumulate, since DeleteItem and RemoveItem do nothing here; a uid once used stays
  // refused for the life of the store.
  std::set<std::string> names;
  int refuseNext = 0;   // refuse this many creations as if the name existed
  bool broken = false;  // refuse every creation

  CStoreItem* FirstItem(int) override { return nullptr; }
  CStoreItem* NextItem(int) override { return nullptr; }
  int SkipItems(int) override { return 0; }
  int SkipOlderThan(int64_t) override { return 0; }
  CStream* OpenItem(const char*) override { return nullptr; }
  // A new item starts with 26 bytes: an 8-byte mark, 8 bytes copied from type, and 10 filler
  // bytes, so type must have at least 8 readable bytes. The store records the name but keeps no
  // pointer to the stream, which leaves its release to the caller.
  CStream* CreateItem(const char* type, const char* uid) override {
    // Tested before refuseNext, so a duplicate name does not use up one of the refusals a test
    // asked for.
    if (broken || names.count(uid) != 0) return nullptr;
    if (refuseNext > 0) {
      --refuseNext;
      return nullptr;
    }
    names.insert(uid);
    auto* stream = new CMemoryStream();
    stream->Write(8, "QVTML100");
    stream->Write(8, type);
    stream->Write(10, "LLLLLLLLLL");
    return stream;
  }
  int AddItem(CStoreItem*) override { return 0; }
  int DeleteItem(const char*) override { return 0; }
  int RemoveItem(CStoreItem*) override { return 0; }
  int ResetCounters() override { return 0; }
  int MoveItem(CStoreItem*, CItemCollection*) override { return -2; }
  CStoreItem* LoadItem(const char*) override { return nullptr; }
  int IsFileBased() override { return 0; }
  int GetItemCount() override { return 0; }
  int AddItemCount(int n) override { return n; }
  int AddByteCount(int n) override { return n; }
};

// A failed generation is recorded but does not stop the test, because gtest's ASSERT macros need a
// function returning void. The string is built from pointer and length, so a NUL byte in the
// message does not shorten it.
std::string Generate(CEmailMessage& message) {
  CStrBuf out;
  EXPECT_TRUE(message.GenerateAll(out));
  return std::string(out.c_str(), size_t(out.length));
}

// The + 2 keeps the CR LF of the last field and drops the blank line: in "A: b\r\n\r\nx" the match
// is at 4, so 6 characters remain. The text must contain a blank line; without one, npos + 2 wraps
// to 1 and a single character comes back.
std::string HeaderBlock(const std::string& text) { return text.substr(0, text.find("\r\n\r\n") + 2); }

// The field names at line starts of a header block, in order.
std::vector<std::string> FieldNames(const std::string& header) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find("\r\n", pos);
    if (end == std::string::npos) end = header.size();
    std::string line = header.substr(pos, end - pos);
    // A line starting with a space or tab continues the field above and gives no name. A line
    // without a colon is returned whole, so stray text at a line start still shows up in the list.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    pos = end + 2;
  }
  return names;
}

// The value of the first field of that name, unfolded.
std::string FieldValue(const std::string& header, const std::string& name) {
  // Searching with the preceding CR LF ties the name to a line start, so looking for "To" does not
  // match inside "Reply-To: ".
  size_t pos = header.find("\r\n" + name + ": ");
  if (pos == std::string::npos) {
    // The first field of the block has no CR LF before it, so it needs this separate check at
    // offset 0.
    if (header.compare(0, name.size() + 2, name + ": ") != 0) return "<none>";
    pos = 0;
  } else {
    pos += 2;
  }
  pos += name.size() + 2;
  std::string value;
  while (true) {
    size_t end = header.find("\r\n", pos);
    value += header.substr(pos, end - pos);
    // Unfolding drops the CR LF but keeps the white space that follows, so "a,\r\n\tb" reads as
    // "a,\tb". That is why the To checks expect ",\t" between addresses.
    if (end + 2 < header.size() && (header[end + 2] == ' ' || header[end + 2] == '\t')) {
      pos = end + 2;
    } else {
      break;
    }
  }
  return value;
}

std::unique_ptr<CEmailMessage> StoredMessage(const std::string& raw) {
  auto message = std::make_unique<CEmailMessage>();
  CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  EXPECT_EQ(message->LoadStream(&stream, -1), 0);
  return message;
}

TEST(EmailMessage, PageMailHasItsFieldsAndStableId) {
  CEmailMessage message;
  // A null store and a null domain are accepted: the call still succeeds and leaves the message
  // with an id, which the two generations below must share.
  ASSERT_EQ(message.CreateInStore(nullptr, nullptr, 1055876580), 0);
  message.SetSubject("Your pages");
  message.SetFrom("<pages@example.com> \"Page Service\"");
  message.SetSender("<pages@example.com> \"Page Service\"");
  message.SetClientAddress("127.0.0.1");
  // The literal is split after \x9F because a hex escape takes in every hex digit that follows it,
  // and the "e" would be read as part of the number.
  message.SetBody(kMimeHtml, kMimeQuotedPrintable,
                  CStrBuf("<p>Gr\xC3\xBC\xC3\x9F"
                          "e</p>\r\n"));
  message.SetContentTypeString("text/html; charset=UTF-8");
  for (int i = 0; i < 10; ++i) {
    // With no display name given, the address itself is written as the quoted name, as the To
    // check below expects.
    CEmailAddress to(("reader" + std::to_string(i) + "@example.org").c_str(), nullptr);
    message.AddRecipientAndTo(&to, true);
  }
  EXPECT_EQ(message.GetRecipientCount(), 10);
  std::string first = Generate(message);
  std::string second = Generate(message);
  EXPECT_EQ(first, second);  // the stored Message-ID is kept
  std::string header = HeaderBlock(first);
  EXPECT_EQ(FieldValue(header, "From"), "\"Page Service\" <pages@example.com>");
  EXPECT_EQ(FieldValue(header, "Subject"), "Your pages");
  EXPECT_EQ(FieldValue(header, "Message-ID"), std::string("<") + message.GetMessageId() + ">");
  std::string to = FieldValue(header, "To");
  EXPECT_EQ(to.rfind("\"reader0@example.org\" <reader0@example.org>,\t\"reader1", 0), 0u) << to;
  EXPECT_NE(FieldValue(header, "Date").find(" +"), std::string::npos);  // a zone is written
  // Looks at the byte before each line feed in the whole message, body included. The ASSERT comes
  // first because a line feed at offset 0 would make pos - 1 wrap around.
  for (size_t pos = 0; (pos = first.find('\n', pos)) != std::string::npos; ++pos) {
    ASSERT_GT(pos, 0u);
    EXPECT_EQ(first[pos - 1], '\r');
  }
}

// Neither CreateInStore nor SetMessageId is called, so no id is stored and each generation makes
// another. The domain after the @ comes from the sender address.
TEST(EmailMessage, BuiltMessageGetsAFreshIdEachTime) {
  CEmailMessage message;
  message.SetSubject("x");
  message.SetSender("a@example.com");
  std::string one = FieldValue(HeaderBlock(Generate(message)), "Message-ID");
  std::string two = FieldValue(HeaderBlock(Generate(message)), "Message-ID");
  EXPECT_NE(one, two);
  EXPECT_NE(one.find("@example.com>"), std::string::npos);
}

// Compares the full text to show that an edit touches just its own field: Received, From,
// Message-ID, X-Keep and the body come out as loaded, in the old order. The To line is rebuilt
// from the parsed list, which is why Pat gains quotes.
TEST(EmailMessage, StoredHeadersAreRewrittenInPlace) {
  auto message = StoredMessage(
      "Received: from x\r\nFrom: old@example.com\r\nTo: O'Brien <a@example.com>, Pat <b@example.com>\r\n"
      "Subject: old\r\nMessage-ID: <id1@example.com>\r\nX-Keep: yes\r\n\r\nbody line\r\n");
  EXPECT_STREQ(message->GetMessageId(), "id1@example.com");
  ASSERT_EQ(message->GetToCount(), 2);  // the apostrophe opens no quote
  EXPECT_STREQ(message->GetToAt(1)->GetAddress(), "b@example.com");
  message->SetSubject("new");
  // The address is given with a capital A while the stored one is lower case, so removal has to
  // ignore case.
  EXPECT_TRUE(message->RemoveTo("A@example.com"));
  std::string text = Generate(*message);
  EXPECT_EQ(text,
            "Received: from x\r\nFrom: old@example.com\r\nTo: \"Pat\" <b@example.com>\r\nSubject: new\r\n"
            "Message-ID: <id1@example.com>\r\nX-Keep: yes\r\n\r\nbody line\r\n");
}

// The fold in Subject uses a bare line feed and must gain a CR, while the correct fold in X-A
// keeps its tab. Of the two fields missing from the stored header, Message-ID goes to the front
// and Reply-To to the end.
TEST(EmailMessage, StoredLoneLineFeedsGoOutAsCrLf) {
  auto message = StoredMessage("Subject: a\n b\r\nX-A: c\r\n\td\r\n\r\nbody\r\n");
  message->SetMessageId("fixed@example.com");
  message->SetReplyTo("r@example.com");
  EXPECT_EQ(
      HeaderBlock(Generate(*message)),
      "Message-ID: <fixed@example.com>\r\nSubject: a\r\n b\r\nX-A: c\r\n\td\r\nReply-To: r@example.com\r\n");
}

TEST(EmailMessage, StoredContinuationsNeverEndTheHeaderOrStartAField) {
  struct Case {
    const char* stored;
    const char* header;
  };
  const Case cases[] = {
      // a lone CR starting a continuation line made an empty line
      {"From: :\r\n\r\"Ann\" <a@example.com>\r\nX-B: b\r\n\r\nbody\r\n",
       "From: :\r\n \"Ann\" <a@example.com>\r\nX-B: b\r\n"},
      // a quote continues a field; it goes out folded
      {"X-A: a\r\n\"b\"\r\nX-B: b\r\n\r\nbody\r\n", "X-A: a\r\n \"b\"\r\nX-B: b\r\n"},
      // a run of breaks inside a field is one fold
      {"X-A: a\n\r\r\n c\r\nX-B: b\r\n\r\nbody\r\n", "X-A: a\r\n c\r\nX-B: b\r\n"},
  };
  for (const Case& c : cases) {
    auto message = StoredMessage(c.stored);
    // Fixes the id so the expected text can be a literal; it is written first, and X-Set last,
    // around the repaired stored fields.
    message->SetMessageId("fixed@example.com");
    message->SetXHeader("X-Set:", "v");
    EXPECT_EQ(HeaderBlock(Generate(*message)),
              std::string("Message-ID: <fixed@example.com>\r\n") + c.header + "X-Set: v\r\n")
        << c.stored;
  }
}

TEST(EmailMessage, FromFallsBackToSenderAndMissingFieldsAreAppended) {
  CEmailMessage message;
  message.SetMessageId("fixed@example.com");
  // Both From and Sender are set here, and From wins: Ann's address appears nowhere in the header,
  // and no Sender field is written.
  message.SetFrom("Nobody");
  message.SetSender("\"Ann\" <ann@example.com>");
  message.SetSubject("hello");
  message.SetReplyTo("r@example.com");
  std::string header = HeaderBlock(Generate(message));
  // The fields come out in the generator's own order, not the order of the setter calls: Reply-To
  // was set last but stands before Subject.
  EXPECT_EQ(FieldNames(header), (std::vector<std::string>{"Message-ID", "Reply-To", "Subject", "From"}));
  EXPECT_EQ(FieldValue(header, "From"), "\"Nobody\" <Nobody>");  // a bare word is its own address
  // With an empty From and no sender there is nothing to write, so the From field is left out
  // altogether rather than written empty.
  CEmailMessage neither;
  neither.SetMessageId("fixed@example.com");
  neither.SetFrom("");
  EXPECT_EQ(FieldNames(HeaderBlock(Generate(neither))), (std::vector<std::string>{"Message-ID"}));
}

TEST(EmailMessage, RecipientsKeepTheirDisplayNames) {
  // A page's list entries: a name outside ASCII goes out RFC 2047-encoded,
  // an ASCII name quoted, a bare address as it was.
  struct Case {
    const char* entry;
    const char* written;
  };
  const Case cases[] = {
      {"J\xC3\xBCrgen M\xC3\xBCller <juergen@example.test>",
       "=?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <juergen@example.test>"},
      {"Ann Example <ann@example.test>", "\"Ann Example\" <ann@example.test>"},
      {"bare@example.test", "\"bare@example.test\" <bare@example.test>"},
  };
  CEmailMessage message;
  message.SetMessageId("fixed@example.com");
  for (const Case& c : cases) {
    CEmailAddress to;
    to.ParseListEntry(c.entry);
    message.AddRecipientAndTo(&to, true);
  }
  const std::string to = FieldValue(HeaderBlock(Generate(message)), "To");
  // Joins the written forms with ",\t", which is how FieldValue returns a folded address list, so
  // the order of the recipients is checked as well.
  std::string expected;
  for (const Case& c : cases) expected += std::string(expected.empty() ? "" : ",\t") + c.written;
  EXPECT_EQ(to, expected);
  ASSERT_EQ(message.GetRecipientCount(), 3);
  // The envelope entry holds the bare address; the display name belongs to the To field alone.
  EXPECT_STREQ(message.GetRecipientAt(0), "juergen@example.test");
}

// Puts the same line break into the subject, a From name, Reply-To, Return-Path, an X-header and
// two To names. The To names take different routes, AddRecipientAndTo and TakeTo, so both ways of
// filling the list are covered.
TEST(EmailMessage, InjectedLineBreaksNeverMakeNewFields) {
  const char* payload = "x\r\nBcc: x@evil.example";
  const std::string name = std::string("\"") + payload + "\" <a@example.com>";
  CEmailMessage message;
  message.SetMessageId("fixed@example.com");
  message.SetSubject(payload);
  message.SetFrom(name.c_str());
  message.SetReplyTo(payload);
  message.SetReturnPath(payload);
  message.SetXHeader("X-Note:", payload);
  CEmailAddress to(10, "b@example.com", int(std::strlen(payload)), payload);
  message.AddRecipientAndTo(&to, true);
  CEmailAddress* taken = new CEmailAddress(13, "c@example.com", int(std::strlen(payload)), payload);
  message.TakeTo(&taken);
  std::string header = HeaderBlock(Generate(message));
  for (const auto& field : FieldNames(header)) EXPECT_NE(field, "Bcc") << header;
  // The break survives as data inside the encoded word: "eA0K" is Base64 for x, CR, LF. No raw
  // line break reaches the header.
  EXPECT_EQ(FieldValue(header, "Subject"), "=?UTF-8?B?eA0KQmNjOiB4QGV2aWwuZXhhbXBsZQ==?=");
  // An exact list catches any extra line start, not just Bcc, and shows that the two To entries
  // share one field.
  EXPECT_EQ(FieldNames(header), (std::vector<std::string>{"Message-ID", "Reply-To", "Subject", "From", "To",
                                                          "Return-Path", "X-Note"}));
}

TEST(EmailMessage, StoreFailureIsReportedAndNamesAreRetried) {
  CMemoryItemStore store;
  CEmailMessage broken;
  store.broken = true;
  EXPECT_LT(broken.CreateInStore(&store, "example.com", 1000), 0);
  store.broken = false;
  // Three creations are refused as if the name were taken, so success has to come on a later try.
  // The single recorded name must then equal the message's uid, not one of the refused names.
  store.refuseNext = 3;
  CEmailMessage message;
  ASSERT_EQ(message.CreateInStore(&store, "example.com", 1000), 0);
  ASSERT_EQ(store.names.size(), 1u);
  EXPECT_EQ(*store.names.begin(), message.GetUidText());
  // The Message-ID starts with the time in hex: 1000 is 0x3e8.
  EXPECT_EQ(std::string(message.GetMessageId()).rfind("3e8", 0), 0u);
  EXPECT_NE(std::string(message.GetMessageId()).find("@example.com"), std::string::npos);
  EXPECT_EQ(message.GetDateValue(), 1000);
  EXPECT_EQ(message.ContentFlag(), 1);
  // uids of the same second differ
  std::set<std::string> uids;
  for (int i = 0; i < 200; ++i) {
    CEmailMessage other;
    ASSERT_EQ(other.CreateInStore(&store, nullptr, 1000), 0);
    uids.insert(other.GetUidText());
  }
  EXPECT_EQ(uids.size(), 200u);
}

TEST(EmailMessage, CutStreamIsReportedNotSentAsWhole) {
  std::string raw = "Subject: s\r\n\r\n" + std::string(300000, 'b') + "\r\n";
  auto* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  // A second pointer to the same stream lets the test shorten it after the message has received
  // it. The test relies on the message reading its body from this stream later rather than copying
  // it on load.
  CMemoryStream* view = stream;
  CEmailMessage message;
  CStream* taken = stream;
  ASSERT_EQ(message.LoadStream(&taken, -1), 0);
  message.SetSubject("t");
  CStrBuf out;
  ASSERT_GT(message.AppendNextPiece(out), 0);  // the header block
  // The header and blank line take 14 bytes, so 986 bytes of the 300002-byte body remain and the
  // body must end early.
  view->Truncate(1000);
  int rc = 0;
  // A positive result means another piece was appended, and the loop stops on zero or below. A
  // caller has to tell the normal end from -1, or ask WriteFailed, before treating the output as
  // complete.
  while ((rc = message.AppendNextPiece(out)) > 0) {
  }
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(message.WriteFailed());
}

TEST(EmailMessage, RecipientsAreUniqueIgnoringCaseAndSortByDomain) {
  CEmailMessage message;
  message.AddRecipient("b@zeta.example");
  message.AddRecipient("B@ZETA.example");
  message.AddRecipient("a@alpha.example");
  message.AddRecipient("local");
  message.AddRecipient("");
  // The call takes over the malloc'd string even when the address is a duplicate: it returns false
  // but still clears the pointer, so the caller must not free it.
  char* taken = strdup("a@ALPHA.example");
  EXPECT_FALSE(message.AddRecipientTake(&taken));
  EXPECT_EQ(taken, nullptr);
  ASSERT_EQ(message.GetRecipientCount(), 3);
  message.SortRecipientsByDomain();
  EXPECT_STREQ(message.GetRecipientAt(0), "local");
  EXPECT_STREQ(message.GetRecipientAt(1), "a@alpha.example");
  EXPECT_EQ(message.IndexOfRecipient("B@zeta.EXAMPLE"), 2);
  message.RemoveRecipient("b@zeta.example");
  EXPECT_EQ(message.IndexOfRecipient("b@zeta.example"), -1);
  // Adding the address again after its removal must work, which shows that the duplicate check
  // forgets removed entries.
  message.AddRecipient("b@zeta.example");
  EXPECT_EQ(message.GetRecipientCount(), 3);
  // removing a To address that is not listed still drops the envelope entry
  auto stored = StoredMessage("To: x@example.com\r\n\r\n");
  stored->AddRecipient("y@example.com");
  EXPECT_FALSE(stored->RemoveTo("y@example.com"));
  EXPECT_EQ(stored->GetRecipientCount(), 0);
}

TEST(EmailMessage, LargeAttachedMessageKeepsOnlyItsHeader) {
  CEmailMessage big;
  big.SetMessageId("big@example.com");
  big.SetSubject("large");
  // The body is 1000 bytes over the limit for an attached message. The temporary string lives
  // until the end of the full expression, so its c_str() stays valid while CStrBuf is built.
  big.SetBody(kMimePlainText, kMime7bit,
              CStrBuf(int(EmailMessageLimits::kMaxAttachedMessageBytes + 1000),
                      std::string(size_t(EmailMessageLimits::kMaxAttachedMessageBytes + 1000), 'x').c_str()));
  CEmailMessage report;
  report.SetMessageId("report@example.com");
  report.AttachMessage(&big);
  ASSERT_EQ(report.ChildCount(), 1);
  EXPECT_NE(std::string(report.ChildAt(0)->GetContentType()).find("text/rfc822-headers"), std::string::npos);
  EXPECT_LT(report.ChildAt(0)->GetBodyLength(), 1000);
  CEmailMessage small;
  small.SetMessageId("small@example.com");
  small.SetSubject("small");
  CEmailMessage wrapper;
  wrapper.AttachMessage(&small);
  ASSERT_EQ(wrapper.ChildCount(), 1);
  EXPECT_NE(std::string(wrapper.ChildAt(0)->GetContentType()).find("message/rfc822"), std::string::npos);
}

TEST(EmailMessage, CloneAndSaveAsEmlKeepTheText) {
  CMemoryItemStore store;
  CEmailMessage message;
  ASSERT_EQ(message.CreateInStore(&store, "example.com", 5000), 0);
  message.SetSubject("copy me");
  message.SetSender("a@example.com");
  message.AddRecipient("r@example.com");
  message.SetBody(kMimePlainText, kMime7bit, CStrBuf("text\r\n"));
  std::string text = Generate(message);
  // The copy gets its own store item, whose uid begins with the original uid, but keeps the same
  // Message-ID. The generated texts could not be equal otherwise.
  std::unique_ptr<CEmailMessage> copy(message.Clone(&store, true, true));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(store.names.size(), 2u);
  EXPECT_EQ(std::string(copy->GetUidText()).rfind(message.GetUidText(), 0), 0u);
  EXPECT_STREQ(copy->GetMessageId(), message.GetMessageId());
  EXPECT_EQ(copy->GetRecipientCount(), 1);
  EXPECT_STREQ(copy->GetSenderAddress()->c_str(), "a@example.com");
  EXPECT_EQ(Generate(*copy), text);
  store.broken = true;
  EXPECT_EQ(message.Clone(&store, false, false), nullptr);

  // mkdtemp writes the real name over the X characters, so this must be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/eml_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/m.eml";
  ASSERT_EQ(message.SaveAsEml(path.c_str()), 0);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string saved;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) saved.append(buffer, n);
  std::fclose(f);
  EXPECT_EQ(saved, text);
  // SaveAsEml does not create a missing folder; it reports -1.
  EXPECT_EQ(message.SaveAsEml((std::string(folder) + "/missing/m.eml").c_str()), -1);
  // The file has to go first, as rmdir removes only an empty folder.
  std::remove(path.c_str());
  rmdir(folder);
}

TEST(EmailMessage, MakeContentMessageIdAndReceived) {
  CStrBuf id;
  MakeContentMessageId("a@example.com", nullptr, nullptr, 16, 255, id);
  // The numbers 16 and 255 appear in hex, run together as "10ff".
  EXPECT_NE(std::string(id.c_str()).find(".10ff@example.com"), std::string::npos) << id.c_str();
  auto stored = StoredMessage("From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\n\r\nbody\r\n");
  // Copied into a std::string so that the next call's result is compared with the text and not
  // with a pointer the message may reuse.
  std::string made = stored->EnsureMessageId();
  EXPECT_NE(made.find("@example.com"), std::string::npos);
  EXPECT_EQ(stored->EnsureMessageId(), made);
  EXPECT_STREQ(StoredMessage("Message-ID: <k@x.test>\r\n\r\n")->EnsureMessageId(), "k@x.test");
  CEmailMessage message;
  message.BuildReceived("mx.example.com", "10.0.0.1");
  EXPECT_EQ(message.GetReceivedText().length, 0);  // no client address yet
  message.SetClientAddress("192.0.2.1");
  message.SetHelo("client.example", 1055876580);
  message.BuildReceived("mx.example.com", "10.0.0.1");
  std::string received = message.GetReceivedText().c_str();
  // The date goes on an indented second line. The time given to SetHelo falls in June, so the year
  // checked below is 2003 in any time zone.
  EXPECT_EQ(received.rfind("from client.example (192.0.2.1) by mx.example.com (10.0.0.1);\r\n          ", 0),
            0u);
  EXPECT_NE(received.find("2003 "), std::string::npos);
}

}  // namespace
}  // namespace vireloft
