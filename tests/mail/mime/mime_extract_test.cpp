// Best text, text for indexing, word statistics, the attachment search, file
// names and TNEF expansion over stored trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/base/text/encodings.h"
#include "shared/base/words/word_dictionary.h"
#include "shared/mail/mime/mime_text.h"
#include "shared/mail/tnef/tnef_message.h"
#include "tests/mail/mime/mime_test_support.h"

namespace vireloft {
namespace {

// Null and empty results have to stay distinguishable in the tests, so null gets a visible marker.
// The length is used instead of the terminator, which keeps embedded NUL bytes.
std::string Str(const std::unique_ptr<CStrBuf>& text) {
  return text == nullptr ? "<null>" : std::string(text->c_str(), size_t(text->length));
}

// Encodes in one run and then cuts it into lines of 76 characters, each closed by CR LF, the last
// one included. 100 bytes become 136 characters, hence lines of 76 and 60, or 140 bytes with the
// breaks. The encoder's buffer is released with free once it has been copied.
std::string Base64Lines(const std::string& bytes) {
  char* encoded = nullptr;
  int length = Base64Encode(bytes.data(), int(bytes.size()), &encoded, false);
  std::string flat(encoded, size_t(length));
  std::free(encoded);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// A part: its header lines (each without CR LF) and body.
std::string Part(const std::vector<std::string>& headers, const std::string& body) {
  std::string out;
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n" + body;
}

// The result starts with its own Content-Type header, so it can serve as a part of another
// multipart. A nested one needs a different boundary, since the inner closing delimiter would
// otherwise end the outer multipart as well.
std::string Multipart(const std::string& type, const std::vector<std::string>& parts,
                      const char* boundary = "b1") {
  std::string out = "Content-Type: " + type + "; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const auto& p : parts) out += std::string("--") + boundary + "\r\n" + p + "\r\n";
  return out + "--" + boundary + "--\r\n";
}

// The tab and the line break are there for the conversion to HTML, which has to replace both. The
// charset differs from the one in kHtml, so a test can tell from the charset which of the two
// parts was chosen.
const std::string kText = Part({"Content-Type: text/plain; charset=utf-8"}, "plain\ttext\r\nline two");
const std::string kHtml = Part({"Content-Type: text/html; charset=iso-8859-1"}, "<p>Hello <b>world</b></p>");
const std::string kImage = Part({"Content-Type: image/png", "Content-Transfer-Encoding: base64"}, "iVBORw0K");

// The html flag picks GetBestHtml over GetBestText, and related is passed on to either. The
// expected text is a fragment that must occur in the result, except that an empty one demands an
// empty result.
struct BestCase {
  const char* name;
  std::string message;
  bool html;
  bool related;
  std::string expected;
};

class MimeTextBestTest : public ::testing::TestWithParam<BestCase> {};

TEST_P(MimeTextBestTest, Finds) {
  const BestCase& c = GetParam();
  auto tree = mimetest::MakeStoredTree(c.message);
  auto text =
      c.html ? tree.root->GetBestHtml(nullptr, c.related) : tree.root->GetBestText(nullptr, c.related);
  ASSERT_NE(text, nullptr);
  std::string got = Str(text);
  // Every string contains the empty string, so a search would pass whatever came back; this case
  // needs an exact comparison.
  if (c.expected.empty()) {
    EXPECT_EQ(got, "");
  } else {
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
}

std::vector<std::string> Images(int count) { return std::vector<std::string>(size_t(count), kImage); }

// Puts the interesting part at position count + 1: after four images the text is the fifth child.
std::vector<std::string> ImagesThen(int count, const std::string& last) {
  auto parts = Images(count);
  parts.push_back(last);
  return parts;
}

// The two mixed cases fix how far the search looks: text as the fifth child is found, as the sixth
// it is not. The two related cases use one message and differ only in the flag, which makes the
// text behind the images count or not. A tab turns into four &nbsp; and a line break into <BR>,
// but text that already starts with an HTML tag is left alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, MimeTextBestTest,
    ::testing::Values(
        BestCase{"AlternativeText", Multipart("multipart/alternative", {kText, kHtml}), false, false,
                 "plain\ttext"},
        BestCase{"AlternativeHtml", Multipart("multipart/alternative", {kText, kHtml}), true, false,
                 "<p>Hello <b>world</b></p>"},
        BestCase{"HtmlOnlyAsText", kHtml, false, false, "Hello world"},
        BestCase{"TextOnlyAsHtml", kText, true, false, "plain&nbsp;&nbsp;&nbsp;&nbsp;text<BR>line two"},
        BestCase{"HtmlMarkedTextStays", Part({}, "<HTML>a\r\nb"), true, false, "<HTML>a\r\nb"},
        BestCase{"MixedFifthChild", Multipart("multipart/mixed", ImagesThen(4, kText)), false, false,
                 "plain"},
        BestCase{"MixedSixthChild", Multipart("multipart/mixed", ImagesThen(5, kText)), false, false, ""},
        BestCase{"RelatedAsGroup", Multipart("multipart/related", ImagesThen(2, kText)), false, true, ""},
        BestCase{"RelatedInOrder", Multipart("multipart/related", ImagesThen(2, kText)), false, false,
                 "plain"},
        BestCase{
            "NestedAlternative",
            Multipart("multipart/mixed", {Multipart("multipart/alternative", {kText, kHtml}, "b2"), kImage}),
            true, false, "<b>world</b>"},
        BestCase{"FallbackFirstChild", Multipart("multipart/alternative", {kHtml, kImage}), false, false,
                 "Hello world"}),
    [](const auto& info) { return info.param.name; });

// The HTML sits one level down, beside a utf-8 text part. The charset must be that of the HTML
// part actually returned, and the counter goes from 0 to 1 for the one body used.
TEST(MimeTextBest, CharsetAndCounter) {
  auto tree = mimetest::MakeStoredTree(
      Multipart("multipart/mixed", {Multipart("multipart/alternative", {kText, kHtml}, "b2"), kImage}));
  CStrBuf charset;
  int counter = 0;
  auto text = tree.root->GetBestHtml(&charset, false, &counter);
  EXPECT_STREQ(charset.c_str(), "iso-8859-1");
  EXPECT_EQ(counter, 1);
}

// A fixed seed makes the text repeatable within one C library. Of 40 values, 26 give small
// letters, 6 a space, 2 a newline and 6 the capitals A to F.
std::string RandomText(size_t count, unsigned seed) {
  std::string out;
  srand(seed);
  while (out.size() < count) {
    int r = rand() % 40;
    out += r < 26 ? char('a' + r) : r < 32 ? ' ' : r < 34 ? '\n' : char('A' + r - 34);
  }
  return out;
}

TEST(MimeTextBest, LongBodiesDecodeWhole) {
  // with 76-character lines the third 131,072-byte piece ends inside a quantum
  std::string plain = RandomText(500 * 1000, 3);
  // A full line takes 78 bytes with its CR LF. Three pieces are 393,216 bytes, which is 5041 lines
  // and 18 characters; 18 is not a multiple of 4, so two characters must be carried into the next
  // piece. The first two piece ends leave 32 and 64 characters and would not show a lost carry.
  auto tree = mimetest::MakeStoredTree(
      Part({"Content-Type: text/plain", "Content-Transfer-Encoding: base64"}, Base64Lines(plain)));
  EXPECT_EQ(Str(tree.root->GetBestText()), plain);
  // a soft break straddling the 131,072-byte piece end
  std::string qp(131071, 'q');
  // The equals sign is byte 131,072, the last of the first piece, and its CR LF opens the second.
  // The decoder has to hold it back until it sees what follows; =41 then checks that ordinary
  // escapes still work after the join.
  qp += "=\r\nrest=41\r\n";
  auto qpTree = mimetest::MakeStoredTree(
      Part({"Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable"}, qp));
  EXPECT_EQ(Str(qpTree.root->GetBestText()), std::string(131071, 'q') + "restA\r\n");
}

TEST(MimeTextBest, OutputCapHoldsInsideAPart) {
  constexpr int kCap = MimeTextLimits::kMaxBestTextBytes;
  // One byte below the cap, exactly at it and well above it: the first two must come back whole
  // and the last must be cut to the cap, although it is a single part.
  for (int size : {kCap - 1, kCap, kCap + 1000}) {
    auto tree = mimetest::MakeStoredTree(Part({"Content-Type: text/plain"}, std::string(size_t(size), 'x')));
    EXPECT_EQ(tree.root->GetBestText()->length, std::min(size, kCap)) << size;
  }
  // a large message without text does not get a buffer of half its size
  auto empty = mimetest::MakeStoredTree(Multipart("multipart/mixed", {kImage}) +
                                        std::string(size_t(4 * MimeTextLimits::kBestTextInitialBytes), ' '));
  auto text = empty.root->GetBestText();
  EXPECT_EQ(text->length, 0);
  // The padding alone is four times the initial size, so a buffer of half the message would be at
  // least twice that size and fail here. The 64 leaves room for rounding by the buffer.
  EXPECT_LE(text->capacity, MimeTextLimits::kBestTextInitialBytes + 64);
}

// ---- attachments ----

const std::string kAppleDouble =
    Multipart("multipart/appledouble",
              {Part({"Content-Type: application/applefile"}, "hdr"),
               Part({"Content-Type: application/octet-stream; name=\"photo.jpg\""}, "jpg")},
              "b3");

// With all flags off, only the part marked as an attachment and the data half of the AppleDouble
// pair are found. The plain text body, the inline image, the applefile header and the delivery
// status are passed over.
TEST(MimeTextAttachments, SearchWalksChildrenAndAppleDouble) {
  auto tree = mimetest::MakeStoredTree(Multipart(
      "multipart/mixed",
      {kText, Part({"Content-Type: text/plain", "Content-Disposition: attachment; filename=notes.txt"}, "n"),
       kAppleDouble, kImage, Part({"Content-Type: message/delivery-status"}, "Status: 5.0.0")}));
  CMimePart* root = tree.root.get();
  std::vector<CMimePart*> found;
  for (CMimePart* p = FindFirstAttachment(root, false, false, false, false); p != nullptr;
       p = FindNextAttachment(root, p, false, false, false, false)) {
    found.push_back(p);
  }
  ASSERT_EQ(found.size(), 2u);
  EXPECT_STREQ(GetFileName(*static_cast<CMimeMultipart*>(found[0])), "notes.txt");
  auto* data = static_cast<CMimeMultipart*>(found[1]);
  EXPECT_STREQ(GetFileName(*data), "photo.jpg");
  // The file found is the inner data part, and its appleDouble field leads back to the enclosing
  // container, the third child of the root.
  EXPECT_EQ(data->appleDouble, root->ChildAt(2));
  EXPECT_EQ(data->found, 0);
  EXPECT_EQ(static_cast<CMimeMultipart*>(found[0])->found, 1);
  // inline images and delivery reports when asked for
  int all = 0;
  // The same flags must go to the first and the next call, as they decide which parts count. The
  // two files from before are joined by the image and the delivery status, which makes four; the
  // plain text body still does not count.
  for (CMimePart* p = FindFirstAttachment(root, true, true, false, true); p != nullptr;
       p = FindNextAttachment(root, p, true, true, false, true)) {
    ++all;
  }
  EXPECT_EQ(all, 4);
  // the part itself
  auto single = mimetest::MakeStoredTree(Part({"Content-Type: application/pdf; name=a.pdf"}, "%PDF"));
  // A message that is itself one file has no children to search, so the root is the answer. The
  // next call must then give null, or a loop over attachments would not end.
  EXPECT_EQ(FindFirstAttachment(single.root.get(), false, false, false, false), single.root.get());
  EXPECT_EQ(FindNextAttachment(single.root.get(), single.root.get(), false, false, false, false), nullptr);
}

// A null header value means that the header is left out altogether, not that it is sent empty.
struct NameCase {
  const char* contentType;
  const char* disposition;
  const char* name;
};

class MimeTextFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MimeTextFileNameTest, Names) {
  const NameCase& c = GetParam();
  std::vector<std::string> headers;
  if (c.contentType != nullptr) headers.push_back(std::string("Content-Type: ") + c.contentType);
  if (c.disposition != nullptr) headers.push_back(std::string("Content-Disposition: ") + c.disposition);
  auto tree = mimetest::MakeStoredTree(Part(headers, "body"));
  EXPECT_STREQ(GetFileName(*tree.root), c.name);
}

// A quoted name ends at its closing quote or, if that is missing, at the end of the value. An
// unquoted one runs to the end, so "a.pdf; x=1" is kept whole. A 3D left over from
// quoted-printable before the quote is skipped, a backslash stays in the name, and an encoded word
// is returned as written. Without any name the main type is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, MimeTextFileNameTest,
    ::testing::Values(NameCase{"application/pdf; name=\"a b.pdf\"; x=1", nullptr, "a b.pdf"},
                      NameCase{"application/pdf; name=a.pdf; x=1", nullptr, "a.pdf; x=1"},
                      NameCase{"application/pdf; NAME='q\\'s.pdf'", nullptr, "q\\'s.pdf"},
                      NameCase{"application/pdf; name=3D\"eq.pdf\"", nullptr, "eq.pdf"},
                      NameCase{"application/pdf", "attachment; filename=\"d.pdf\"", "d.pdf"},
                      NameCase{"application/pdf; name=\"open.pdf", nullptr, "open.pdf"},
                      NameCase{"application/pdf", "attachment", "application"},
                      NameCase{"text/plain; name==?utf-8?B?w6kudHh0?=", nullptr, "=?utf-8?B?w6kudHh0?="}));

// The encoded word declares utf-8, yet the accented letter comes back as the single byte E9, so
// callers must not treat the decoded name as UTF-8. A name without a dot has a null extension, not
// an empty one.
TEST(MimeTextFileName, DecodedNameAndExtension) {
  auto tree =
      mimetest::MakeStoredTree(Part({"Content-Type: text/plain; name=\"=?utf-8?B?w6kudHh0?=\""}, "x"));
  EXPECT_STREQ(GetDecodedFileName(*tree.root), "\xE9.txt");
  EXPECT_STREQ(GetFileExtension(*tree.root), ".txt");
  auto plain = mimetest::MakeStoredTree(Part({"Content-Type: text/plain; name=README"}, "x"));
  EXPECT_EQ(GetFileExtension(*plain.root), nullptr);
}

// The description wins over the subject of the embedded message, and "noname" is used when neither
// gives text; all get the ending .eml. The cases also cover blank lines ahead of the embedded
// headers, surrounding spaces, a subject cut off at the end of the data and an empty body.
TEST(MimeTextFileName, EmbeddedMessages) {
  struct Case {
    std::string headers;
    std::string body;
    const char* name;
  } cases[] = {
      {"Content-Description: Forwarded note  \r\n", "Subject: other\r\n\r\nx", "Forwarded note.eml"},
      {"", "\r\n\r\nFrom: a@b\r\nSubject:  Hello there\r\n\r\nbody", "Hello there.eml"},
      {"", "From: a@b\r\nSubject:\r\n\r\nbody", "noname.eml"},
      {"", "From: a@b\r\nSubject:", "noname.eml"},
      {"", "", "noname.eml"},
  };
  for (const Case& c : cases) {
    // Each header in the table brings its own CR LF, so the one added here forms the blank line
    // that ends the part's headers. With no extra headers it directly follows the Content-Type
    // line.
    auto tree = mimetest::MakeStoredTree(
        Multipart("multipart/mixed", {"Content-Type: message/rfc822\r\n" + c.headers + "\r\n" + c.body}));
    CMimePart* child = tree.root->GetFirstChild(true, false);
    ASSERT_NE(child, nullptr);
    EXPECT_STREQ(GetFileName(*static_cast<CMimeMultipart*>(child)), c.name) << c.body;
    // the same once the embedded message has been parsed
    auto walked = mimetest::MakeStoredTree(
        Multipart("multipart/mixed", {"Content-Type: message/rfc822\r\n" + c.headers + "\r\n" + c.body}));
    // Before the walk the subject has to be found in the raw body; afterwards the embedded message
    // is part of the tree. Both ways must lead to the same name.
    mimetest::WalkAll(walked.root.get());
    CMimePart* parsed = walked.root->ChildAt(0);
    EXPECT_STREQ(GetFileName(*static_cast<CMimeMultipart*>(parsed)), c.name) << c.body;
  }
}

// ---- text for indexing ----

constexpr int kAllTypes = kMimePlainText | kMimeHtml;
// The x-uue case below matches none of these encodings and still expects its text back unchanged.
constexpr int kAllEncodings = kMime7bit | kMime8bit | kMimeBase64 | kMimeQuotedPrintable;

// The window counts body bytes and is clipped at the end: start 8 with length 50 gives the last
// two of ten digits. A base64 body ignores it, so start 3 and length 1 still give "hello".
// Attachments and types that were not asked for give null, which the table writes as the marker
// from Str.
TEST(MimeTextIndex, TextOfPart) {
  struct Case {
    std::string part;
    int64_t start;
    int64_t length;
    const char* text;
  } cases[] = {
      {Part({"Content-Type: text/plain"}, "0123456789"), 2, 5, "23456"},
      {Part({"Content-Type: text/plain"}, "0123456789"), 8, 50, "89"},
      {Part({"Content-Type: text/plain", "Content-Disposition: Attachment"}, "0123456789"), 0, 50, "<null>"},
      {Part({"Content-Type: text/plain", "Content-Transfer-Encoding: base64"}, "aGVsbG8="), 3, 1, "hello"},
      {Part({"Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable"}, "a=3Db"), 0, 50,
       "a=b"},
      {Part({"Content-Type: text/html"}, "<style>p{}</style><p>one  two</p>"), 0, 100, "one two"},
      {Part({"Content-Type: image/png"}, "0123"), 0, 50, "<null>"},
      {Part({"Content-Type: text/plain", "Content-Transfer-Encoding: x-uue"}, "raw"), 0, 50, "raw"},
  };
  for (const Case& c : cases) {
    auto tree = mimetest::MakeStoredTree(c.part);
    auto text = GetTextOfPart(*tree.root, kAllTypes, kAllEncodings, c.start, c.length, true);
    // Trailing blanks and line breaks are dropped before comparing, so the table states only the
    // text and not how each conversion ends it.
    std::string got = Str(text);
    while (!got.empty() && (got.back() == '\r' || got.back() == '\n' || got.back() == ' ')) got.pop_back();
    EXPECT_EQ(got, c.text) << c.part;
  }
  // a base64 body of a full piece or more gives nothing
  auto big = mimetest::MakeStoredTree(Part({"Content-Type: text/plain", "Content-Transfer-Encoding: base64"},
                                           Base64Lines(std::string(100 * 1000, 'z'))));
  // 100,000 bytes encode to 133,336 characters, and 1755 line breaks bring the body to 136,846
  // bytes, above one piece of 131,072. The answer is null, not a shortened text.
  EXPECT_EQ(GetTextOfPart(*big.root, kAllTypes, kAllEncodings, 0, -1, false), nullptr);
}

// With their line breaks the three text bodies are 6, 8 and 6 bytes long, and the image adds
// nothing. Offset 8 therefore skips the first body and two bytes of the second; the third is then
// read from its start.
TEST(MimeTextIndex, TextOfSubtreeWithOffset) {
  auto tree = mimetest::MakeStoredTree(
      Multipart("multipart/mixed",
                {Part({"Content-Type: text/plain"}, "aaaa"), Part({"Content-Type: text/plain"}, "bbbbbb"),
                 kImage, Part({"Content-Type: text/plain"}, "cccc")}));
  // each body ends with the line break before its delimiter
  EXPECT_EQ(Str(GetText(*tree.root, kAllTypes, kAllEncodings, 0, -1, false)), "aaaa\r\nbbbbbb\r\ncccc\r\n");
  // the offset skips whole bodies and then counts into the next one only
  EXPECT_EQ(Str(GetText(*tree.root, kAllTypes, kAllEncodings, 8, -1, false)), "bbbb\r\ncccc\r\n");
  // An offset equal to the first body's length skips exactly that body and cuts nothing from the
  // second.
  EXPECT_EQ(Str(GetText(*tree.root, kAllTypes, kAllEncodings, 6, -1, false)), "bbbbbb\r\ncccc\r\n");
  // The length spans bodies: 6 bytes remain of the second, so only one byte of the third fits into
  // 7.
  EXPECT_EQ(Str(GetText(*tree.root, kAllTypes, kAllEncodings, 8, 7, false)), "bbbb\r\nc");
  // The text is 20 bytes long in total, and an offset past it gives null instead of an empty
  // buffer.
  EXPECT_EQ(GetText(*tree.root, kAllTypes, kAllEncodings, 100, -1, false), nullptr);
}

// Words are counted without regard to case or punctuation, so "Hello," and "hello" are one word
// seen twice. Decoding comes first: the soft line break joins "world" and "wide", and counting the
// raw lines would miss "worldwide".
TEST(MimeTextIndex, WordStatistics) {
  CWordDictionary dictionary(64);
  auto tree = mimetest::MakeStoredTree(
      Part({"Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable"},
           "Hello, hello world=\r\nwide (again) caf=E9!\r\n"));
  EXPECT_EQ(AddToWordStatistics(*tree.root, &dictionary, nullptr, nullptr, -1), 0);
  EXPECT_EQ(dictionary.GetCount("hello"), 2);
  EXPECT_EQ(dictionary.GetCount("worldwide"), 1);
  EXPECT_EQ(dictionary.GetCount("again"), 1);
  // A null dictionary is accepted and the answer is still 0.
  EXPECT_EQ(AddToWordStatistics(*tree.root, nullptr, nullptr, nullptr, -1), 0);
  // words straddling a piece end are counted whole
  std::string body;
  while (body.size() < 300000) body += "alpha beta gamma ";
  body += "\r\n";
  // The phrase is 17 characters long, which does not divide a power of two. A piece of 131,072
  // bytes, for instance, ends after 7710 phrases and the letters "al", in the middle of a word.
  CWordDictionary big(64);
  auto long_tree = mimetest::MakeStoredTree(Part({"Content-Type: text/plain"}, body));
  AddToWordStatistics(*long_tree.root, &big, nullptr, nullptr, -1);
  // The body is 17,648 phrases and a final CR LF; the integer division drops those two extra
  // bytes.
  int words = int(body.size() / 17);
  EXPECT_EQ(big.GetCount("alpha") + big.GetCount("beta") + big.GetCount("gamma"), 3 * words);
  // a large base64 body is skipped and its length answered
  std::string encoded = Base64Lines(std::string(100 * 1000, 'z'));
  auto skipped = mimetest::MakeStoredTree(
      Part({"Content-Type: text/plain", "Content-Transfer-Encoding: base64"}, encoded));
  // The answer is the encoded length, line breaks included: 136,846 and not the 100,000 bytes it
  // stands for. A caller can tell from a result above 0 that text was left out.
  EXPECT_EQ(AddToWordStatistics(*skipped.root, &big, nullptr, nullptr, -1), int64_t(encoded.size()));
}

// ---- TNEF ----

std::string ReadFixture(const char* name) {
  // The directory comes from a macro set by the build. A missing fixture reads as empty, so it
  // shows up as a failed expectation in the test that uses it.
  std::ifstream in(std::string(VIRELOFT_FIXTURES) + "/tnef/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text part comes first, so the TNEF part is the second child; the tests below rely on that
// position.
std::string TnefMessage(const char* fixture) {
  return Multipart("multipart/mixed", {kText, Part({"Content-Type: application/ms-tnef; name=\"winmail.dat\"",
                                                    "Content-Transfer-Encoding: base64"},
                                                   Base64Lines(ReadFixture(fixture)))});
}

// The third search flag turns the expansion on. It happens while the search runs and changes the
// tree itself: the root starts with two children and ends with three, the text followed by the two
// files in their order within the TNEF data.
TEST(MimeTextTnef, ExpansionReplacesTheTnefPart) {
  auto tree = mimetest::MakeStoredTree(TnefMessage("two_files.tnef"));
  std::vector<std::pair<std::string, std::string>> seen;
  for (CMimePart* p = FindFirstAttachment(tree.root.get(), false, false, true, false); p != nullptr;
       p = FindNextAttachment(tree.root.get(), p, false, false, true, false)) {
    CStrBuf bytes;
    // Decoded bytes are compared, so the test does not depend on the transfer encoding the new
    // parts were given.
    DecodeBodyTo(*p, &bytes);
    seen.emplace_back(GetFileName(*static_cast<CMimeMultipart*>(p)),
                      std::string(bytes.c_str(), size_t(bytes.length)));
    EXPECT_EQ(GetImageKind(*p), 5);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "report.txt");
  std::string report;
  for (int i = 0; i < 20; ++i) report += "first attachment\n";
  EXPECT_EQ(seen[0].second, report);
  EXPECT_EQ(seen[1].first, "chart.bin");
  EXPECT_EQ(seen[1].second.size(), 768u);
  ASSERT_EQ(tree.root->ChildCount(), 3);
  EXPECT_TRUE(tree.root->ChildAt(0)->IsPlainText());
  // The type follows from the file: report.txt becomes text/plain and chart.bin
  // application/octet-stream. The name stands on a folded line, so the CR LF and tab are part of
  // the stored value.
  EXPECT_STREQ(tree.root->ChildAt(1)->GetContentType(), "text/plain;\r\n\tname=\"report.txt\"");
  EXPECT_TRUE(std::string(tree.root->ChildAt(2)->GetContentType()).find("application/octet-stream") == 0);
  for (int i = 0; i < tree.root->ChildCount(); ++i) EXPECT_FALSE(tree.root->ChildAt(i)->IsTnef());
  // the written tree carries the files, not the TNEF data
  std::string written = mimetest::WriteAll(tree.root.get());
  // Writing must use the new children and not copy the old source range of the root, which still
  // holds the TNEF part.
  EXPECT_EQ(written.find("ms-tnef"), std::string::npos);
  EXPECT_NE(written.find("report.txt"), std::string::npos);
}

// Expansion only replaces a part when there are files to put in its place. The meeting fixture is
// valid but yields none, so the part must survive a child walk with expansion on; otherwise its
// content would vanish from the tree.
TEST(MimeTextTnef, PartsWithoutFilesStay) {
  for (const char* fixture : {"meeting.tnef"}) {
    auto tree = mimetest::MakeStoredTree(TnefMessage(fixture));
    CMimePart* first = tree.root->GetFirstChild(false, true);
    CMimePart* second = tree.root->GetNextChild(first, false, true);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->IsTnef());
  }
  // bytes that are no TNEF stay an ordinary child too
  auto junk = mimetest::MakeStoredTree(Multipart(
      "multipart/mixed", {Part({"Content-Type: application/ms-tnef; name=winmail.dat"}, "not tnef")}));
  CMimePart* child = junk.root->GetFirstChild(false, true);
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(child->IsTnef());
  // Called with a part that is not TNEF, the function hands the same part back, so a caller can go
  // on with the result either way.
  EXPECT_EQ(junk.root->ExpandTnef(junk.root.get()), junk.root.get());
}

// The children are fetched with both flags off, so the TNEF part is left as it is. Its text joins
// the rich body with the meeting's place and attendees, although kAllTypes does not contain the
// TNEF bit.
TEST(MimeTextTnef, TextOfATnefPart) {
  auto tree = mimetest::MakeStoredTree(TnefMessage("meeting.tnef"));
  CMimePart* tnef = tree.root->GetNextChild(tree.root->GetFirstChild(false, false), false, false);
  ASSERT_NE(tnef, nullptr);
  std::string text = Str(GetTextOfPart(*tnef, kAllTypes, kAllEncodings, 0, -1, false));
  EXPECT_NE(text.find("Hello from the rich body."), std::string::npos) << text;
  EXPECT_NE(text.find("Room 4\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ann@example.test; bob@example.test\r\n"), std::string::npos) << text;
  // The window applies to the finished text, not to the encoded body: starting six bytes before
  // the end with length 4 must give the same bytes as the matching piece of the full text.
  std::string tail = Str(GetTextOfPart(*tnef, kAllTypes, kAllEncodings, int64_t(text.size()) - 6, 4, false));
  EXPECT_EQ(tail, text.substr(text.size() - 6, 4));
  // A start one byte past the end gives null, as GetText does for an offset beyond its text.
  EXPECT_EQ(GetTextOfPart(*tnef, kAllTypes, kAllEncodings, int64_t(text.size()) + 1, 4, false), nullptr);
}

}  // namespace
}  // namespace vireloft

namespace vireloft {
namespace {

// The text is 11 bytes long. A limit of 11 is a complete decode and returns 1, so reaching the
// limit exactly is no failure. With 10 the result is -1, but the first ten bytes stay in the
// buffer; callers must check the result before they take the text as complete.
TEST(MimeTextLimitsTest, DecodeUpToStopsAtItsLimit) {
  std::string body = "aGVsbG8gd29ybGQ=\r\n";  // "hello world"
  auto tree = mimetest::MakeStoredTree(Part({"Content-Transfer-Encoding: base64"}, body));
  struct Case {
    int64_t limit;
    int result;
    const char* text;
  } cases[] = {{11, 1, "hello world"}, {12, 1, "hello world"}, {10, -1, "hello worl"}, {0, -1, ""}};
  for (const Case& c : cases) {
    CStrBuf out;
    EXPECT_EQ(DecodeBodyUpTo(*tree.root, &out, c.limit), c.result) << c.limit;
    EXPECT_STREQ(out.c_str(), c.text);
  }
}

// The same TNEF data is tried at its own size and padded to one byte above the limit. The first is
// expanded, so the first child is then a file; the second must stay a TNEF part.
TEST(MimeTextLimitsTest, OversizedTnefStaysAnOrdinaryChild) {
  std::string tnef = ReadFixture("two_files.tnef");
  for (int64_t size : {int64_t(tnef.size()), kMaxTnefBytes + 1}) {
    // The NUL bytes go after the real data, so the beginning is identical in both runs and only
    // the size can make the difference. For the unpadded run the count is zero.
    std::string body = tnef + std::string(size_t(size) - tnef.size(), '\0');
    auto tree = mimetest::MakeStoredTree(Multipart(
        "multipart/mixed",
        {Part({"Content-Type: application/ms-tnef; name=\"winmail.dat\"", "Content-Transfer-Encoding: 8bit"},
              body)}));
    // The second flag asks for expansion, so this call already returns the replacement if there is
    // one.
    CMimePart* first = tree.root->GetFirstChild(false, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->IsTnef(), size > kMaxTnefBytes) << size;
  }
}

}  // namespace
}  // namespace vireloft
