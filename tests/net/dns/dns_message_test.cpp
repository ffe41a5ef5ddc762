/*
 * Builds DNS messages byte by byte and gives them to the query builders, the reply parsers and the
 * reply matcher, with no network involved. The helpers turn names, records and headers into wire
 * bytes, and the parsers' texts, TTLs and status codes are then compared with exact values. Reply
 * writes its header with the record counts the test states, and adding a record only appends
 * bytes. A test must therefore keep counts and records in step itself, or let them differ on
 * purpose to make a broken message.
 */
#include "shared/net/dns/dns_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/net/dns/dns_resolver.h"

namespace vireloft {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the high byte first, as DNS does: 300 becomes 0x01, 0x2C. Bits above the low 16 are
// dropped.
void Put16(Bytes& out, int value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

// Encodes each label behind its length byte and closes with a zero: "a.test" gives 1 a 4 t e s t
// 0. A final dot adds no label, because start then equals the size and the loop ends. Label and
// name lengths are not checked here.
Bytes Name(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(uint8_t(dot - start));
    out.insert(out.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A reply to one question of qname/qtype with the given sections.
struct Reply {
  Bytes bytes;
  Reply(const std::string& qname, int qtype, int rcode, int answers, int authorities) {
    // ID 0x1234, then the flags for a response with recursion desired and available. The code
    // shares its byte with the recursion-available bit, so rcode 3 gives 0x83, and it must stay
    // within 0 to 15.
    bytes = {0x12, 0x34, 0x81, uint8_t(0x80 | rcode)};
    Put16(bytes, 1);
    Put16(bytes, answers);
    Put16(bytes, authorities);
    Put16(bytes, 0);
    Bytes name = Name(qname);
    bytes.insert(bytes.end(), name.begin(), name.end());
    Put16(bytes, qtype);
    Put16(bytes, 1);
  }
  // A record with its owner given as wire bytes.
  Reply& Record(const Bytes& owner, int type, uint32_t ttl, const Bytes& data) {
    // After the owner come type, class 1, the 32-bit TTL in two halves and the data length. The
    // header counts stay as the constructor set them, and returning the object lets calls be
    // chained.
    bytes.insert(bytes.end(), owner.begin(), owner.end());
    Put16(bytes, type);
    Put16(bytes, 1);
    Put16(bytes, int(ttl >> 16));
    Put16(bytes, int(ttl & 0xFFFF));
    Put16(bytes, int(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  // Writes the owner out in full without compression, for records whose owner is not the
  // question's name.
  Reply& Record(const std::string& owner, int type, uint32_t ttl, const Bytes& data) {
    return Record(Name(owner), type, ttl, data);
  }
};

// The host arrives as wire bytes, not as text, so that a test can end it with a compression
// pointer or a broken one.
Bytes Mx(int preference, const Bytes& host) {
  Bytes data;
  Put16(data, preference);
  data.insert(data.end(), host.begin(), host.end());
  return data;
}

// Each string has a single length byte, so it may hold at most 255 characters.
Bytes Txt(const std::vector<std::string>& strings) {
  Bytes data;
  for (const std::string& s : strings) {
    data.push_back(uint8_t(s.size()));
    data.insert(data.end(), s.begin(), s.end());
  }
  return data;
}

// The two top bits of 0xC0 mark a compression pointer and the other 14 bits are the offset. The
// header is 12 bytes long, so the question's name starts at 12.
const Bytes kQuestionPointer = {0xC0, 12};  // the question's name

int Parse(int kind, const Bytes& reply, std::string& text, int* ttl) {
  return CDnsResolver::ParseAnswers(kind, reply.data(), int(reply.size()), text, ttl);
}

TEST(DnsMessage, QueriesCarryRandomIdsAndTheEncodedQuestion) {
  uint8_t a[DnsLimits::kQueryPacketSize];
  uint8_t b[DnsLimits::kQueryPacketSize];
  int lengthA = 0, lengthB = 0;
  ASSERT_EQ(CDnsResolver::BuildQuery(a, 0, kDnsTypeMx, "mail.example.test.", &lengthA, true), 0);
  ASSERT_EQ(CDnsResolver::BuildQuery(b, 0, kDnsTypeMx, "mail.example.test", &lengthB, true), 0);
  // 12 bytes of header, 19 of name and 4 of type and class. "mail.example.test" has 17 characters;
  // the first length byte and the closing zero make 19. The final dot of the first query adds
  // nothing, hence the equal lengths.
  EXPECT_EQ(lengthA, 12 + 19 + 4);
  EXPECT_EQ(lengthA, lengthB);
  EXPECT_EQ(std::memcmp(a + 2, b + 2, size_t(lengthA - 2)), 0);  // the same apart from the ID
  // The flags ask for recursion, the counts say one question and no records, and the name begins
  // with its 4-byte label.
  const uint8_t expected[] = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'm', 'a', 'i', 'l'};
  EXPECT_EQ(std::memcmp(a + 2, expected, sizeof(expected)), 0);
  // Type and class fill the last four bytes, high byte first, so their low bytes lie 3 and 1
  // before the end.
  EXPECT_EQ(a[lengthA - 3], kDnsTypeMx);
  EXPECT_EQ(a[lengthA - 1], 1);
  // Fresh IDs: 64 queries with one ID would be a 1 in 2^1000 chance.
  bool differs = false;
  for (int i = 0; i < 64 && !differs; ++i) {
    CDnsResolver::BuildQuery(b, 0, kDnsTypeMx, "x.test", &lengthB, false);
    differs = std::memcmp(a, b, 2) != 0;
  }
  EXPECT_TRUE(differs);
  EXPECT_EQ(b[2], 0x00);  // no recursion asked

  const std::string label64(64, 'a');
  // Four labels of 63 and three dots make 255 characters, or 257 bytes on the wire, over the limit
  // of 255. Cutting two characters below gives 253 characters and exactly 255 bytes, the longest
  // name allowed.
  const std::string long255 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                              "." + std::string(63, 'd');
  EXPECT_EQ(CDnsResolver::BuildQuery(a, 0, kDnsTypeA, (label64 + ".test").c_str(), &lengthA, true), -1);
  EXPECT_EQ(CDnsResolver::BuildQuery(a, 0, kDnsTypeA, long255.c_str(), &lengthA, true), -1);
  EXPECT_EQ(CDnsResolver::BuildQuery(a, 0, kDnsTypeA, long255.substr(2).c_str(), &lengthA, true), 0);
}

TEST(DnsMessage, MxAnswersWithCompressedNamesAndTheSmallestTtl) {
  Reply reply("example.test", kDnsTypeMx, 0, 3, 0);
  reply.Record(kQuestionPointer, kDnsTypeMx, 300, Mx(20, Name("mx1.example.test")));
  // The label mx2 followed by a pointer to the question's name reads as mx2.example.test.
  reply.Record(kQuestionPointer, kDnsTypeMx, 120, Mx(10, {3, 'm', 'x', '2', 0xC0, 12}));
  reply.Record(kQuestionPointer, kDnsTypeA, 5, {127, 0, 0, 1});  // skipped, its TTL too
  std::string text;
  int ttl = 0;
  ASSERT_EQ(Parse(kDnsKindMx, reply.bytes, text, &ttl), 0);
  // The records keep the order of the message. ParseAnswers does not sort, so preference 20 stays
  // in front of 10.
  EXPECT_EQ(text, "20:mx1.example.test.,10:mx2.example.test.");
  EXPECT_EQ(ttl, 120);
  // The text still holds the MX answer here and has to be replaced, not added to.
  ASSERT_EQ(Parse(kDnsKindA, reply.bytes, text, &ttl), 0);
  EXPECT_EQ(text, "127.0.0.1");
  EXPECT_EQ(ttl, 5);
}

TEST(DnsMessage, AddressesPointersAndTextsByKind) {
  Reply a("h.test", kDnsTypeA, 0, 2, 0);
  a.Record(kQuestionPointer, kDnsTypeA, 60, {10, 0, 0, 1})
      .Record(kQuestionPointer, kDnsTypeA, 60, {10, 0, 0, 2});
  // The longest addresses, after the first: each whole after its comma.
  Reply wide("w.test", kDnsTypeA, 0, 3, 0);
  wide.Record(kQuestionPointer, kDnsTypeA, 60, {192, 168, 100, 200})
      .Record(kQuestionPointer, kDnsTypeA, 60, {255, 255, 255, 255})
      .Record(kQuestionPointer, kDnsTypeA, 60, {100, 200, 100, 200});
  Reply ptr("1.0.0.10.in-addr.arpa", kDnsTypePtr, 0, 1, 0);
  ptr.Record(kQuestionPointer, kDnsTypePtr, 60, Name("h.test"));
  Reply txt("t.test", kDnsTypeTxt, 0, 2, 0);
  // The TXT and DKIM kinds join the strings of both records with nothing between them, not even at
  // the record boundary.
  txt.Record(kQuestionPointer, kDnsTypeTxt, 60, Txt({"v=spf1 ", "-all"}));
  txt.Record(kQuestionPointer, kDnsTypeTxt, 60, Txt({"hello", "v=spf1x"}));
  struct Case {
    int kind;
    const Bytes* reply;
    const char* text;
  } cases[] = {
      {kDnsKindA, &a.bytes, "10.0.0.1,10.0.0.2"},
      {kDnsKindA, &wide.bytes, "192.168.100.200,255.255.255.255,100.200.100.200"},
      {kDnsKindPtr, &ptr.bytes, "h.test."},
      {kDnsKindTxt, &txt.bytes, "v=spf1 -allhellov=spf1x"},
      {kDnsKindDkim, &txt.bytes, "v=spf1 -allhellov=spf1x"},
      {kDnsKindSpf, &txt.bytes, "v=spf1 "},
      {kDnsKindMx, &a.bytes, ""},
  };
  // The last case asks for MX in a reply that holds only addresses. That returns 0 with an empty
  // text, unlike a reply with no answers at all, which is kDnsEmptyResponse.
  for (const Case& c : cases) {
    std::string text;
    int ttl = 0;
    EXPECT_EQ(Parse(c.kind, *c.reply, text, &ttl), 0) << c.kind;
    EXPECT_EQ(text, c.text) << c.kind;
  }
}

TEST(DnsMessage, ResponseCodesAndEmptyAnswers) {
  struct Case {
    int rcode;
    int answers;
    int status;
  } cases[] = {{3, 0, kDnsNameError},   {2, 0, kDnsServerFailure}, {5, 0, kDnsServerFailure},
               {1, 0, kDnsBadResponse}, {9, 0, kDnsBadResponse},   {0, 0, kDnsEmptyResponse}};
  // Code 0 with no answers has a status of its own, so a caller can tell an empty reply from a
  // refused or unknown name. Codes 2 and 5 share one status, as do 1 and 9.
  for (const Case& c : cases) {
    Reply reply("x.test", kDnsTypeA, c.rcode, c.answers, 0);
    std::string text;
    int ttl = 0;
    EXPECT_EQ(Parse(kDnsKindA, reply.bytes, text, &ttl), c.status) << c.rcode;
  }
}

// Broken replies: each is a bad response, never a read outside the bytes.
TEST(DnsMessage, BrokenRepliesAreBadResponses) {
  std::vector<std::pair<const char*, Bytes>> cases;
  {
    Reply r("x.test", kDnsTypeMx, 0, 1, 0);
    // The size is read before Record appends, so it is the offset where this owner begins: 12 of
    // header, 8 of name and 4 of type and class make 24. The pointer at 24 thus leads back to 24.
    r.Record(Bytes{0xC0, uint8_t(r.bytes.size())}, kDnsTypeMx, 1, Mx(1, Name("a")));  // points at itself
    cases.push_back({"pointer to itself", r.bytes});
  }
  {
    Reply r("x.test", kDnsTypeMx, 0, 1, 0);
    size_t at = r.bytes.size();
    // Following this owner would give a.a.a. without end, with a label gained on each turn.
    r.Record(Bytes{1, 'a', 0xC0, uint8_t(at)}, kDnsTypeMx, 1, Mx(1, Name("a")));  // loops through a label
    cases.push_back({"compression loop", r.bytes});
  }
  {
    Reply r("x.test", kDnsTypeMx, 0, 1, 0);
    size_t at = r.bytes.size();
    // The owner starts at 24 and points to 28, where the name "a" lies, after the pointer and not
    // before it.
    r.Record(Bytes{0xC0, uint8_t(at + 4), 0, 0, 1, 'a', 0}, kDnsTypeMx, 1, Mx(1, Name("a")));
    cases.push_back({"forward pointer", r.bytes});
  }
  {
    Reply r("x.test", kDnsTypeMx, 0, 1, 0);
    // Offset 255 lies outside this message, which is only 40 bytes long.
    r.Record(kQuestionPointer, kDnsTypeMx, 1, Mx(1, {0xC0, 0xFF}));
    cases.push_back({"pointer past the end", r.bytes});
  }
  {
    Reply r("x.test", kDnsTypeMx, 0, 1, 0);
    r.Record(kQuestionPointer, kDnsTypeMx, 1, Mx(1, Name("a")));
    // The MX data is 5 bytes long, 2 of preference and 3 of name, so the low byte of the length
    // field is the sixth from the end. It changes from 5 to 64.
    r.bytes[r.bytes.size() - 6] = 0x40;  // record length far past the end
    cases.push_back({"record length past the end", r.bytes});
  }
  {
    Reply r("x.test", kDnsTypeMx, 0, 1, 0);
    // Only the preference is there, with no host name after it.
    r.Record(kQuestionPointer, kDnsTypeMx, 1, {0, 5});
    cases.push_back({"MX data too short", r.bytes});
  }
  {
    Reply r("x.test", kDnsTypeA, 0, 1, 0);
    r.Record(kQuestionPointer, kDnsTypeA, 1, {1, 2, 3});
    cases.push_back({"A data of 3 bytes", r.bytes});
  }
  {
    Reply r("x.test", kDnsTypeA, 0, 1, 0);
    Bytes name;
    for (int i = 0; i < 5; ++i) {
      Bytes label = Name(std::string(60, char('a' + i)));
      // Each label goes in without its closing zero as 61 bytes. Five of them and one zero make
      // the 306, over the limit of 255.
      name.insert(name.end(), label.begin(), label.end() - 1);
    }
    name.push_back(0);  // 306 bytes
    r.Record(name, kDnsTypeA, 1, {1, 2, 3, 4});
    cases.push_back({"300-byte name", r.bytes});
  }
  {
    Reply r("x.test", kDnsTypeA, 0, 1, 0);
    // A label length must fit in six bits. 64 sets one of the two top bits, which makes it neither
    // a label nor a pointer.
    Bytes name = {64};
    name.insert(name.end(), 64, 'a');
    name.push_back(0);
    r.Record(name, kDnsTypeA, 1, {1, 2, 3, 4});
    cases.push_back({"64-byte label", r.bytes});
  }
  {
    Reply r("x.test", kDnsTypeMx, 0, 2, 0);
    // The header counts two answers, so the parser reaches the end of the bytes while one is still
    // due.
    r.Record(kQuestionPointer, kDnsTypeMx, 1, Mx(1, Name("a")));
    cases.push_back({"fewer records than counted", r.bytes});
  }
  {
    Reply r("x.test", kDnsTypeTxt, 0, 1, 0);
    // The string claims 9 characters while its record has 2 left.
    r.Record(kQuestionPointer, kDnsTypeTxt, 1, {9, 'a', 'b'});
    cases.push_back({"TXT string past its record", r.bytes});
  }
  // Six of the twelve header bytes.
  cases.push_back({"header only in part", Bytes{0x12, 0x34, 0x81, 0x80, 0, 1}});
  for (auto& [what, bytes] : cases) {
    std::string text;
    int ttl = 0;
    bool bad = false;
    for (int kind : {kDnsKindMx, kDnsKindA, kDnsKindTxt, kDnsKindPtr}) {
      int rc = Parse(kind, bytes, text, &ttl);
      bad = bad || rc == kDnsBadResponse;
      // A kind that skips the damaged record as another type may return 0, but then with an empty
      // text. The 3-byte address, for example, matters only to the A kind. The flag makes sure
      // that at least one kind sees the damage.
      EXPECT_TRUE(rc == kDnsBadResponse || (rc == 0 && text.empty())) << what << " kind " << kind;
    }
    EXPECT_TRUE(bad) << what;
    std::string lines;
    int answered = 0;
    // The other parsers need only refuse the message. Which status they give is left open, since
    // to some of them a case may just be a reply without the records they look for.
    EXPECT_NE(CDnsResolver::ParseNsRecords(bytes.data(), int(bytes.size()), "x.test", lines, &answered, &ttl),
              0);
    std::vector<std::string> servers;
    EXPECT_NE(CDnsResolver::ParseMxReferral(bytes.data(), int(bytes.size()), "x.test", text, &ttl, servers),
              0)
        << what;
    EXPECT_NE(ReadTxtReply(bytes.data(), int(bytes.size()), text), 0) << what;
  }
}

TEST(DnsMessage, NameServersAndReferralsTakeOnlyRecordsOfTheirZone) {
  Reply answer("zone.test", kDnsTypeNs, 0, 3, 0);
  answer.Record(kQuestionPointer, kDnsTypeNs, 300, Name("ns1.zone.test"));
  // This record has the right owner but the wrong type, and the next one the right type but a
  // foreign owner. Neither reaches the lines or the count.
  answer.Record(kQuestionPointer, kDnsTypeCname, 300, Name("garbage.test"));
  answer.Record("other.test", kDnsTypeNs, 300, Name("ns.other.test"));
  std::string lines;
  int answered = 0, ttl = 0;
  ASSERT_EQ(CDnsResolver::ParseNsRecords(answer.bytes.data(), int(answer.bytes.size()), "zone.test.", lines,
                                         &answered, &ttl),
            0);
  EXPECT_EQ(lines, "ns1.zone.test.\n");
  EXPECT_EQ(answered, 1);

  // One answer and two authorities: the order of the Record calls decides the section, so the
  // CNAME is the answer and both NS records are authorities.
  Reply referral("mail.zone.test", kDnsTypeMx, 0, 1, 2);
  referral.Record(kQuestionPointer, kDnsTypeCname, 60, Name("elsewhere.test"));
  referral.Record("zone.test", kDnsTypeNs, 60, Name("ns2.zone.test"));
  referral.Record("unrelated.test", kDnsTypeNs, 60, Name("evil.test"));
  std::string text;
  std::vector<std::string> servers;
  // A return of 1 means no MX answer but servers to ask next; 0 below means that the text holds
  // the answer. The server of zone.test is taken because that zone contains mail.zone.test, which
  // unrelated.test does not.
  EXPECT_EQ(CDnsResolver::ParseMxReferral(referral.bytes.data(), int(referral.bytes.size()), "mail.zone.test",
                                          text, &ttl, servers),
            1);
  EXPECT_EQ(text, "");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], "ns2.zone.test.");

  Reply mx("mail.zone.test", kDnsTypeMx, 0, 2, 0);
  // The owner matches in spite of its letter case. Its TTL of 4000 comes out as 1800, and the
  // foreign record adds neither its host nor its TTL of 10.
  mx.Record("Mail.Zone.Test", kDnsTypeMx, 4000, Mx(5, Name("mx.zone.test")));
  mx.Record("other.test", kDnsTypeMx, 10, Mx(1, Name("evil.test")));
  EXPECT_EQ(CDnsResolver::ParseMxReferral(mx.bytes.data(), int(mx.bytes.size()), "mail.zone.test", text, &ttl,
                                          servers),
            0);
  EXPECT_EQ(text, "5:mx.zone.test.");
  EXPECT_EQ(ttl, 1800);
}

TEST(DnsMessage, RepliesMatchOnlyTheirQuestion) {
  uint8_t query[DnsLimits::kQueryPacketSize];
  int length = 0;
  ASSERT_EQ(CDnsResolver::BuildQuery(query, 0, kDnsTypeA, "Host.Test", &length, true), 0);
  Reply good("host.TEST", kDnsTypeA, 0, 0, 0);
  // Reply writes a fixed ID, so the random ID of the query has to be copied in before a match is
  // possible. The names differ in case on purpose.
  good.bytes[0] = query[0];
  good.bytes[1] = query[1];
  EXPECT_TRUE(ReplyMatchesQuery(good.bytes.data(), int(good.bytes.size()), query, length));
  Bytes otherId = good.bytes;
  otherId[1] ^= 1;
  Bytes notReply = good.bytes;
  // Clears the response bit, so that 0x81 becomes 0x01 and the message reads as a query.
  notReply[2] &= 0x7F;
  Reply otherName("hostx.test", kDnsTypeA, 0, 0, 0);
  otherName.bytes[0] = query[0];
  otherName.bytes[1] = query[1];
  Reply otherType("host.test", kDnsTypeMx, 0, 0, 0);
  otherType.bytes[0] = query[0];
  otherType.bytes[1] = query[1];
  Bytes twoQuestions = good.bytes;
  // Byte 5 is the low byte of the question count. Each of the five bad messages departs from the
  // good one in a single respect.
  twoQuestions[5] = 2;
  for (const Bytes* bad : {&otherId, &notReply, &otherName.bytes, &otherType.bytes, &twoQuestions})
    EXPECT_FALSE(ReplyMatchesQuery(bad->data(), int(bad->size()), query, length));
}

TEST(DnsMessage, TxtPathQueriesAndReplies) {
  uint8_t packet[DnsLimits::kTxtPacketSize];
  // An escaped dot stays inside its label and \065 is the decimal code of 'A', so the labels are
  // "a.b" and "cA".
  int length = BuildTxtQuery(packet, "a\\.b.c\\065.", 1, kDnsTypeTxt);
  ASSERT_GT(length, 0);
  const uint8_t name[] = {3, 'a', '.', 'b', 2, 'c', 'A', 0};
  // The name starts at 16, because four bytes stand before the 12-byte header in this packet.
  EXPECT_EQ(std::memcmp(packet + 4 + 12, name, sizeof(name)), 0);
  EXPECT_EQ(BuildTxtQuery(packet, (std::string(64, 'x') + ".test").c_str(), 1, kDnsTypeTxt), -1);
  // An escape that starts with a digit needs three digits, and \1x has one.
  EXPECT_EQ(BuildTxtQuery(packet, "bad\\1x.test", 1, kDnsTypeTxt), -1);

  Reply reply("t.test", kDnsTypeTxt, 0, 2, 0);
  reply.Record(kQuestionPointer, kDnsTypeA, 60, {1, 2, 3, 4});
  reply.Record(kQuestionPointer, kDnsTypeTxt, 60, Txt({"one", "two"}));
  std::string text;
  EXPECT_EQ(ReadTxtReply(reply.bytes.data(), int(reply.bytes.size()), text), 0);
  EXPECT_EQ(text, "onetwo");
  Reply none("t.test", kDnsTypeTxt, 0, 0, 0);
  EXPECT_EQ(ReadTxtReply(none.bytes.data(), int(none.bytes.size()), text), kDnsEmptyResponse);
  Reply missing("t.test", kDnsTypeTxt, 3, 0, 0);
  // This path reports response code 3 as kDnsInvalid, where ParseAnswers gives kDnsNameError.
  EXPECT_EQ(ReadTxtReply(missing.bytes.data(), int(missing.bytes.size()), text), kDnsInvalid);
  Reply big("t.test", kDnsTypeTxt, 0, 1, 0);
  // Each string is short enough for its length byte, but joined they make 1050 characters, and
  // that total is refused.
  big.Record(kQuestionPointer, kDnsTypeTxt, 60, Txt(std::vector<std::string>(5, std::string(210, 'x'))));
  EXPECT_EQ(ReadTxtReply(big.bytes.data(), int(big.bytes.size()), text), kDnsFailure);

  Bytes escaped = {4, 'a', ' ', '.', 0xFF, 0};
  // The result is the number of bytes read: one length byte, four characters and the closing zero.
  // The space and 0xFF become decimal escapes, while the dot only gets a backslash.
  EXPECT_EQ(ExpandTxtName(escaped.data(), escaped.data() + escaped.size(), escaped.data(), text), 6);
  EXPECT_EQ(text, "a\\032\\.\\255");
}

}  // namespace
}  // namespace vireloft
