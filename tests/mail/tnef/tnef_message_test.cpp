/*
 * Checks that TNEF data is parsed into the right attachments, texts and message kind, and that
 * compressed RTF is decoded within its limits. Fixture files go through Parse into a CTnefMessage
 * whose getters are compared with known values, with the output of the tnef tool when it is
 * installed, and with libytnef's own decoder. Two tables work below that level: one hands
 * GetStringProperty a property list built by hand, the other hands DecompressRtf a header and body
 * built byte by byte.
 */
#include "shared/mail/tnef/tnef_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/testutil/temp_dir.h"

// clang-format off
extern "C" {
#include <ytnef.h>
}
// clang-format on

namespace vireloft {
namespace {

// This is RTF source, compared byte for byte: the escapes for braces and for the accented letter
// stay undecoded. Two fixtures must both give exactly this text.
const std::string kRtfBody =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n"
    "{\\colortbl;\\red0\\green0\\blue0;}\\pard\\plain\\f0\\fs20 Hello from the rich body.\\par\r\n"
    "Second line with \\{braces\\} and caf\\'e9.\\par\r\n}";

// A file that cannot be opened gives an empty string and no error, which is why Parse checks for
// empty bytes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The result may
// therefore be null, and a caller that must not go on has to assert on it.
std::unique_ptr<CTnefMessage> Parse(const char* fixture) {
  std::string bytes = ReadFile(std::string(VIRELOFT_FIXTURES) + "/tnef/" + fixture);
  EXPECT_FALSE(bytes.empty()) << fixture;
  CStrBuf buffer;
  buffer.AppendRaw(int(bytes.size()), bytes.data());
  std::unique_ptr<CTnefMessage> message;
  EXPECT_EQ(TnefParse(&buffer, &message), 0);
  return message;
}

// Keeps a missing text ("<null>") apart from an empty one, and takes the stored length so that
// bytes after a NUL are compared too.
std::string Text(const std::unique_ptr<CStrBuf>& text) {
  return text == nullptr ? "<null>"
                         : std::string(text->data != nullptr ? text->data : "", size_t(text->length));
}

TEST(TnefMessageTest, AttachmentsSubjectAndBodies) {
  auto message = Parse("two_files.tnef");
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(message->GetAttachmentCount(), 2);
  CStrBuf name;
  EXPECT_EQ(message->GetAttachmentName(0, name), 0);
  EXPECT_STREQ(name.c_str(), "report.txt");
  EXPECT_EQ(message->GetAttachmentName(1, name), 0);
  EXPECT_STREQ(name.c_str(), "chart.bin");
  // The count itself is the first index out of range; it and -1 both give -2.
  EXPECT_EQ(message->GetAttachmentName(2, name), -2);
  EXPECT_EQ(message->GetAttachmentName(-1, name), -2);

  std::string first;
  for (int i = 0; i < 20; ++i) first += "first attachment\n";
  // 20 lines of 17 bytes make 340. This has to be an ASSERT, because the next line reads that many
  // bytes from the returned pointer.
  ASSERT_EQ(message->GetAttachmentSize(0), long(first.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->GetAttachmentData(0)), first.size()), first);
  EXPECT_EQ(message->GetAttachmentSize(1), 768);
  EXPECT_EQ(message->GetAttachmentData(1)[255], 255);
  EXPECT_EQ(message->GetAttachmentSize(2), 0);
  EXPECT_EQ(message->GetAttachmentData(2), nullptr);

  testing::TempDir dir;
  std::string path = dir.path() + "/saved.bin";
  EXPECT_EQ(message->SaveAttachment(1, path.c_str()), 0);
  EXPECT_EQ(ReadFile(path).size(), 768u);
  // A bad index gives -2, as it does for names, while a path in a folder that does not exist gives
  // -3.
  EXPECT_EQ(message->SaveAttachment(5, path.c_str()), -2);
  EXPECT_EQ(message->SaveAttachment(0, (dir.path() + "/missing/x").c_str()), -3);

  EXPECT_EQ(Text(message->GetSubject()), "Quarterly report");
  EXPECT_EQ(Text(message->GetBody()), "Plain body text");
  EXPECT_EQ(Text(message->GetRtfBody()), kRtfBody);
  EXPECT_EQ(message->GetMessageKind(), CTnefMessage::kNote);
  EXPECT_EQ(message->GetLocation(), nullptr);
}

TEST(TnefMessageTest, EmptyTitleEndsTheAttachments) {
  auto message = Parse("empty_title.tnef");
  EXPECT_EQ(message->GetAttachmentCount(), 1);
  EXPECT_EQ(message->GetRtfBody(), nullptr);
}

TEST(TnefMessageTest, MeetingWithUnicodeSubjectAndStoredRtf) {
  auto message = Parse("meeting.tnef");
  EXPECT_EQ(message->GetAttachmentCount(), 0);
  // The subject comes back in Windows-1252 with one byte for a character: E9 is the accented e and
  // 96 the en dash. The space after each escape also ends it, as a hex escape takes in all hex
  // digits that follow.
  EXPECT_EQ(Text(message->GetSubject()), "Caf\xE9 planning \x96 week");
  EXPECT_EQ(Text(message->GetLocation()), "Room 4");
  EXPECT_EQ(Text(message->GetAttendees()), "ann@example.test; bob@example.test");
  EXPECT_EQ(message->GetMessageKind(), CTnefMessage::kMeeting);
  EXPECT_EQ(Text(message->GetRtfBody()), kRtfBody);
}

TEST(TnefMessageTest, OddLengthUnicodeIsEightBitText) {
  // libytnef turns the 13 bytes into as many bytes of cut-off UTF-8: they
  // come back as they are, never read past
  auto message = Parse("odd_unicode.tnef");
  auto subject = message->GetSubject();
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(subject->length, 13);
  EXPECT_EQ(message->GetMessageKind(), CTnefMessage::kCancelledMeeting);
}

TEST(TnefMessageTest, MissingArgumentsAndOversizedData) {
  std::unique_ptr<CTnefMessage> message;
  // The return code is 0 here as well, so a caller learns from the null message, not from the
  // code, that nothing was parsed.
  EXPECT_EQ(TnefParse(nullptr, &message), 0);
  EXPECT_EQ(message, nullptr);
  CStrBuf junk("not tnef at all");
  EXPECT_EQ(TnefParse(&junk, nullptr), 0);
  // Bytes that are not TNEF still give a message object, one with no attachments and a null
  // subject.
  EXPECT_EQ(TnefParse(&junk, &message), 0);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetAttachmentCount(), 0);
  EXPECT_EQ(message->GetSubject(), nullptr);
}

TEST(TnefMessageTest, RtfBodyAgreesWithTnefTool) {
  // The comparison needs an outside program, so a machine without it skips the test instead of
  // failing.
  if (access("/usr/bin/tnef", X_OK) != 0) GTEST_SKIP() << "tnef not installed";
  testing::TempDir dir;
  std::string command = "/usr/bin/tnef -C '" + dir.path() + "' --save-body --overwrite '" +
                        std::string(VIRELOFT_FIXTURES) + "/tnef/two_files.tnef' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto message = Parse("two_files.tnef");
  EXPECT_EQ(Text(message->GetRtfBody()), ReadFile(dir.path() + "/message.rtf"));
  // Files are matched by name, so the order in which the tool writes them does not matter.
  for (int i = 0; i < message->GetAttachmentCount(); ++i) {
    CStrBuf name;
    message->GetAttachmentName(i, name);
    std::string theirs = ReadFile(dir.path() + "/" + name.c_str());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message->GetAttachmentData(i)),
                          size_t(message->GetAttachmentSize(i))),
              theirs)
        << name.c_str();
  }
}

// One property in the list and one question about it. The upper 16 bits of tag are the identifier
// and the lower 16 the type: 0x0037001E is identifier 0x0037 with type 0x001E, 8-bit text, and
// 0x001F in the lower half is Unicode text. askId holds an identifier alone, and askNamed has to
// agree with custom for a match.
struct PropertyCase {
  const char* name;
  unsigned tag;
  bool custom;
  std::string value;
  unsigned askId;
  bool askNamed;
  const char* expected;  // null: no text
};

class StringPropertyTest : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(StringPropertyTest, Reads) {
  const PropertyCase& c = GetParam();
  // A copy, because variableLength takes a pointer to writable bytes. The list points to entry,
  // value and these bytes, so all of them must live until the call is done.
  std::string bytes = c.value;
  variableLength value{reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())};
  MAPIProperty entry{};
  entry.custom = c.custom ? 1 : 0;
  entry.id = c.tag;
  entry.count = 1;
  entry.data = &value;
  MAPIProps list{1, &entry};
  auto text = GetStringProperty(&list, c.askId, c.askNamed);
  if (c.expected == nullptr) {
    EXPECT_EQ(text, nullptr);
  } else {
    EXPECT_EQ(Text(text), c.expected);
  }
}

// Values with a NUL inside pass their length, since a plain literal would stop at the first one:
// "Hello", NUL and "junk" are 10 bytes, and the read ends at the NUL. The UTF-8 pair C3 A9 becomes
// the single byte E9. E6 would open a three-byte sequence, but a NUL follows it, so that text is
// returned as it stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringPropertyTest,
    ::testing::Values(
        PropertyCase{"EightBit", 0x0037001E, false, std::string("Hello\0junk", 10), 0x0037, false, "Hello"},
        PropertyCase{"UnicodeToAnsi", 0x0037001F, false, std::string("Caf\xC3\xA9\0", 6), 0x0037, false,
                     "Caf\xE9"},
        PropertyCase{"MalformedUnicodeAsBytes", 0x0037001F, false, std::string("Ab\xE6\0z", 5), 0x0037, false,
                     "Ab\xE6"},
        PropertyCase{"OtherType", 0x00370003, false, "1234", 0x0037, false, nullptr},
        PropertyCase{"NamedFlagMustMatch", 0x0002001E, true, std::string("x\0", 2), 0x0002, false, nullptr},
        PropertyCase{"NamedFound", 0x0002001E, true, std::string("Room\0", 5), 0x0002, true, "Room"},
        PropertyCase{"OtherIdentifier", 0x0037001E, false, std::string("x\0", 2), 0x0070, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TnefMessageTest, RtfBodyAgreesWithLibytnef) {
  std::string bytes = ReadFile(std::string(VIRELOFT_FIXTURES) + "/tnef/two_files.tnef");
  TNEFStruct tnef;
  TNEFInitialize(&tnef);
  tnef.Debug = 0;
  TNEFParseMemory(reinterpret_cast<unsigned char*>(bytes.data()), long(bytes.size()), &tnef);
  // Identifier 0x1009 with the binary type 0x0102 is the compressed RTF body.
  variableLength* body = MAPIFindProperty(&tnef.MapiProperties, 0x10090102);
  ASSERT_NE(body, nullptr);
  // libytnef reports a property it did not find with this marker and not with null, so both are
  // ruled out before body is used.
  ASSERT_NE(body, MAPI_UNDEFINED);
  int size = 0;
  unsigned char* theirs = DecompressRTF(body, &size);
  ASSERT_NE(theirs, nullptr);
  CStrBuf ours;
  EXPECT_TRUE(DecompressRtf(body->size, body->data, ours));
  // libytnef's copy of the prefix holds LF CR where the format's holds CR LF:
  // copies of that pair differ in order and nowhere else
  std::string expected(reinterpret_cast<char*>(theirs), size_t(size));
  // Stepping over both characters keeps the LF just written from pairing with a CR that follows
  // it.
  for (size_t at = 0; (at = expected.find("\n\r", at)) != std::string::npos; at += 2)
    expected.replace(at, 2, "\r\n");
  EXPECT_EQ(std::string(ours.c_str()), expected);
  free(theirs);
  // Comes last because body points into data that tnef owns.
  TNEFFree(&tnef);
}

// Builds the 16-byte header as four little-endian words, the last one zero. The word 0x75465A4C
// goes out as 4C 5A 46 75, which reads "LZFu".
std::vector<unsigned char> Header(uint32_t compressed, uint32_t raw, uint32_t magic) {
  std::vector<unsigned char> out;
  for (uint32_t word : {compressed, raw, magic, 0u}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(word >> (8 * i)));
  }
  return out;
}

// A case gives the body and what the header claims about it. sizeAdjust is added to the correct
// size field, so any value but 0 makes that field wrong.
struct RtfCase {
  const char* name;
  std::vector<unsigned char> body;  // after the header
  uint32_t raw;
  uint32_t magic;
  int sizeAdjust;
  bool ok;
  std::string text;
};

class DecompressRtfTest : public ::testing::TestWithParam<RtfCase> {};

TEST_P(DecompressRtfTest, Decodes) {
  const RtfCase& c = GetParam();
  // The size field counts what follows it: the other 12 header bytes and the body. Three body
  // bytes give 15, in data of 19 bytes.
  auto data = Header(uint32_t(c.body.size() + 12 + c.sizeAdjust), c.raw, c.magic);
  data.insert(data.end(), c.body.begin(), c.body.end());
  // Starts with old text, so a failure that left it in place would show against the expected empty
  // text.
  CStrBuf out("stale");
  EXPECT_EQ(DecompressRtf(long(data.size()), data.data(), out), c.ok);
  EXPECT_EQ(std::string(out.data != nullptr ? out.data : "", size_t(out.length)), c.text);
}

constexpr uint32_t kLzfu = 0x75465A4C;
constexpr uint32_t kMela = 0x414C454D;

// In LZFu data a flag byte covers the next eight items, lowest bit first: 0 is a literal and 1 a
// two-byte reference with 12 bits of offset and 4 bits of length less 2. OverlappingCopy has flags
// 0x02, so x is a literal and 0CF3 a reference to offset 0x0CF = 207 of length 3 + 2 = 5. The
// prefix fills 0 to 206, so x lies at 207 and is repeated five times, giving six. Truncated input
// ends the text without an error, while a wrong size field or an excessive raw size is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecompressRtfTest,
    ::testing::Values(RtfCase{"Stored", {'a', 'b', 'c'}, 3, kMela, 0, true, "abc"},
                      RtfCase{"StoredShortOfRawSize", {'a', 'b'}, 10, kMela, 0, true, "ab"},
                      RtfCase{"Literals", {0x00, 'h', 'i'}, 2, kLzfu, 0, true, "hi"},
                      // offset 0 length 6 copies the start of the prefix
                      RtfCase{"ReferenceIntoPrefix", {0x01, 0x00, 0x04}, 6, kLzfu, 0, true, "{\\rtf1"},
                      // a reference to the byte just written repeats it: an overlapping copy
                      RtfCase{"OverlappingCopy", {0x02, 'x', 0x0C, 0xF3}, 6, kLzfu, 0, true, "xxxxxx"},
                      // offset 4095 in the first block: outside the output, inside the zeroed window
                      RtfCase{
                          "FirstBlockReferencePastOutput", {0x01, 0xFF, 0xF2, 'a'}, 4, kLzfu, 0, true, ""},
                      RtfCase{"RawSizeTooLarge", {0x00, 'h', 'i'}, 0xFFFFFFFFu, kLzfu, 0, false, ""},
                      RtfCase{"RawSizeAboveExpansion", std::vector<unsigned char>(20, 0), 20 * 8 + 1000,
                              kLzfu, 0, false, ""},
                      RtfCase{"Truncated", {0x01, 0x00}, 6, kLzfu, 0, true, ""},
                      RtfCase{"WrongSizeField", {0x00, 'h', 'i'}, 2, kLzfu, 5, false, ""},
                      RtfCase{"UnknownMagic", {0x00, 'h', 'i'}, 2, 0x12345678, 0, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vireloft
