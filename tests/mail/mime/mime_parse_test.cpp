/*
 * Checks how a stored message is split into headers, bodies and child parts, and that writing the
 * tree gives back the original text. MakeStoredTree puts each message one byte into a counting
 * stream; asking for headers, children or bodies then drives the parsing, and the stream's byte
 * count shows how much was read for it. Cases at and beyond the limits expect parsing to stop
 * while the text it did not split is still written. Further tests set values on parts that have no
 * stream, and check reply detection and content edits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/mail/mime/mime_limits.h"
#include "shared/mail/mime/mime_multipart.h"
#include "tests/mail/mime/mime_test_support.h"

namespace vireloft {
namespace {

using mimetest::kLead;
using mimetest::MakeStoredTree;
using mimetest::WalkAll;
using mimetest::WriteAll;

// The length is asked first and passed on as the range. A null result becomes a marker string, so
// that a part without a body differs from one whose body is empty.
std::string Body(CMimePart* part) {
  auto bytes = part->GetBody(0, part->GetBodyLength());
  return bytes != nullptr ? std::string(bytes->data, size_t(bytes->length)) : std::string("<null>");
}

// ParseHeaders has to run before the block is read. A missing block and a block without data both
// give an empty string.
std::string HeaderText(CMimePart* part) {
  part->ParseHeaders();
  CMimeHeaderBlock* h = part->HeaderBlock();
  return h != nullptr && h->data != nullptr ? std::string(h->data, size_t(h->length)) : std::string();
}

struct HeaderCase {
  const char* name;
  std::string text;
  int fields;
  std::string body;  // "<null>": no body
  int64_t parse;     // parse position relative to the part, -1 none
};

// The blank line belongs to neither side: in the first case two fields of 6 bytes and a 2-byte
// blank line put the body at 14. Without a blank line the outcome depends on the first line: with
// a colon the whole text is header, without one it is body.
TEST(MimeHeaderParse, SplitsHeaderAndBody) {
  const HeaderCase cases[] = {
      {"crlf blank line", "A: 1\r\nB: 2\r\n\r\nbody\r\n", 2, "body\r\n", 14},
      {"lf blank line", "A: 1\nB: 2\n\nbody\n", 2, "body\n", 11},
      {"extra blank lines stay body", "A: 1\r\n\r\n\r\nbody", 1, "\r\nbody", 8},
      {"starts with a blank line", "\r\nbody", 0, "body", 2},
      {"first line no colon, no blank line: all body", "no field here\r\nmore", 0, "no field here\r\nmore",
       0},
      {"header to the end: no body", "A: 1\r\nB: 2\r\n", 2, "<null>", -1},
      // the earliest blank line counts, whichever form it has
      {"lf blank before crlf blank", "A: 1\n\nbody\r\n\r\nmore", 1, "body\r\n\r\nmore", 6},
      {"folded field", "A: 1\r\n\tcontinued\r\nB: 2\r\n\r\nx", 2, "x", 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = MakeStoredTree(c.text);
    tree.root->ParseHeaders();
    ASSERT_NE(tree.root->HeaderBlock(), nullptr);
    EXPECT_EQ(tree.root->HeaderBlock()->fieldCount, c.fields);
    int64_t parse = tree.root->ParsePosition();
    // Positions count from the start of the stream, so the lead byte is taken off. The -1 for no
    // position is passed through, or it would turn into -2.
    EXPECT_EQ(parse == -1 ? -1 : parse - kLead, c.parse);
    EXPECT_EQ(Body(tree.root.get()), c.body);
    EXPECT_EQ(WriteAll(tree.root.get()), c.text);
  }
}

// The two texts lie on either side of the limit. The second has 8 + (kMaxHeaderBytes - 20) + 4
// bytes up to the end of its blank line, which is 8 below the limit.
TEST(MimeHeaderParse, ScanStopsAtTheLimitAndKeepsEverythingAsBody) {
  // a part longer than the limit without a blank line is all body
  std::string longHeader = "X-Long: " + std::string(size_t(kMaxHeaderBytes), 'a') + "\r\n\r\nbody";
  auto tree = MakeStoredTree(longHeader);
  tree.root->ParseHeaders();
  EXPECT_EQ(tree.root->HeaderBlock()->fieldCount, 0);
  // The body starts at the first byte of the part, so the text that looked like a header is not
  // lost.
  EXPECT_EQ(tree.root->ParsePosition(), kLead);
  EXPECT_LT(tree.stream->bytesRead, 2 * kMaxHeaderBytes);
  EXPECT_EQ(WriteAll(tree.root.get()), longHeader);
  // just inside the limit the header is found
  std::string fits = "X-Long: " + std::string(size_t(kMaxHeaderBytes - 20), 'a') + "\r\n\r\nbody";
  auto inside = MakeStoredTree(fits);
  inside.root->ParseHeaders();
  EXPECT_EQ(inside.root->HeaderBlock()->fieldCount, 1);
  EXPECT_EQ(Body(inside.root.get()), "body");
}

// The scan gives up at the limit instead of reading 50 MB in search of a blank line. The body
// length must then include the 6 bytes of the first line, though it looks like a field.
TEST(MimeHeaderParse, FiftyMegabytePartWithoutBlankLineReadsOnlyTheLimit) {
  std::string big = "X: y\r\n" + std::string(50 << 20, 'z');
  auto tree = MakeStoredTree(big);
  tree.root->ParseHeaders();
  EXPECT_EQ(tree.root->ParsePosition(), kLead);
  EXPECT_LT(tree.stream->bytesRead, 2 * kMaxHeaderBytes);
  EXPECT_EQ(tree.root->GetBodyLength(), int64_t(big.size()));
}

struct TypeCase {
  const char* contentType;
  int code;
};

// Types compare without regard to case, and a missing field counts as plain text. Both text/htm
// and text/htmlx give the HTML code, so that subtype is not matched as a whole word.
TEST(MimeContentType, TypeCodes) {
  const TypeCase cases[] = {
      {nullptr, kMimePlainText},
      {"text/plain; charset=x", kMimePlainText},
      {"TEXT/TEXT", kMimePlainText},
      {"text/htmlx", kMimeHtml},
      {"text/htm", kMimeHtml},
      {"multipart/report; report-type=x", kMimeReport},
      {"multipart/mixed", kMimeMultipartCode},
      {"message/rfc822", kMimeRfc822},
      {"message/delivery-status", kMimeDeliveryStatus},
      {"application/ms-tnef", kMimeTnef},
      {"image/png", kMimeOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType != nullptr ? c.contentType : "none");
    std::string text = c.contentType != nullptr ? std::string("Content-Type: ") + c.contentType + "\r\n\r\nx"
                                                : "A: b\r\n\r\nx";
    auto tree = MakeStoredTree(text);
    EXPECT_EQ(tree.root->GetTypeCode(), c.code);
  }
}

struct BoundaryCase {
  const char* field;
  const char* value;
  const char* boundary;
};

// For multipart types the value is cut after the first semicolon and the boundary is kept apart,
// while text/plain keeps its parameters and has no boundary. A semicolon inside quotes does not
// end the boundary, the extended form is percent-decoded, so a%20b gives "a b", and an empty
// boundary counts as none.
TEST(MimeContentType, BoundaryAndValue) {
  const BoundaryCase cases[] = {
      {"multipart/mixed; boundary=\"abc\"; charset=x", "multipart/mixed;", "abc"},
      {"multipart/mixed; boundary=\"a;b c\"", "multipart/mixed;", "a;b c"},
      {"multipart/mixed;\r\n\tboundary=plain", "multipart/mixed;", "plain"},
      {"multipart/mixed; boundary*=us-ascii''a%20b", "multipart/mixed;", "a b"},
      {"text/plain; boundary=x", "text/plain; boundary=x", nullptr},
      {"multipart/mixed; boundary=", "multipart/mixed;", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto tree = MakeStoredTree(std::string("Content-Type: ") + c.field + "\r\n\r\nx");
    EXPECT_STREQ(tree.root->GetContentType(), c.value);
    if (c.boundary == nullptr) {
      EXPECT_EQ(tree.root->GetBoundary(), nullptr);
    } else {
      EXPECT_STREQ(tree.root->GetBoundary(), c.boundary);
    }
  }
}

// With repeated fields the type comes from the last one, whereas GetHeader returns the first. For
// a stored part it returns the whole line with the name; 13 is the length of the name with its
// colon.
TEST(MimeContentType, LastFieldCountsAndGetHeaderTakesTheFirst) {
  auto tree = MakeStoredTree("Content-Type: text/html\r\nContent-Type: text/plain\r\n\r\nx");
  EXPECT_TRUE(tree.root->IsPlainText());
  EXPECT_STREQ(tree.root->GetHeader(13, "Content-Type:"), "Content-Type: text/html");
}

// Quotes around the charset are removed, and so are the spaces and the semicolon around the
// encoding. The disposition keeps its parameters.
TEST(MimeContentType, CharsetEncodingAndDisposition) {
  auto tree = MakeStoredTree(
      "Content-Type: text/plain; charset=\"UTF-8\"; format=flowed\r\n"
      "Content-Transfer-Encoding:  Base64 ;\r\nContent-Disposition: attachment; filename=a\r\n\r\nx");
  EXPECT_STREQ(tree.root->GetCharset(), "UTF-8");
  EXPECT_STREQ(tree.root->GetTransferEncoding(), "Base64");
  EXPECT_TRUE(tree.root->IsBase64());
  EXPECT_STREQ(tree.root->GetDisposition(), "attachment; filename=a");
}

// Needs multipart/report and the report type directly after the equals sign, so a space there
// makes it false. Values that end within or right after the parameter name check that the search
// stops at the end of the string.
TEST(MimeContentType, DeliveryReportTestStaysInsideTheValue) {
  struct {
    const char* text;
    bool report;
  } cases[] = {
      {"multipart/report; report-type=delivery-status", true},
      {"multipart/report; report-type= delivery-status", false},
      {"multipart/report; report-type", false},  // the word ends the value
      {"multipart/report; report-type=", false},
      {"multipart/mixed; report-type=delivery-status", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CMimeMultipart part;
    part.SetContentTypeString(c.text);
    EXPECT_EQ(part.IsDeliveryReport(), c.report);
  }
  // setting a value that ends right after "boundary" reads nothing past it
  CMimeMultipart cut;
  cut.SetContentTypeString("multipart/mixed; boundary");
  EXPECT_STREQ(cut.GetContentType(), "multipart/mixed;");
  EXPECT_EQ(cut.GetBoundary(), nullptr);
}

// Builds a message with two children, "one" with a type header and "two" with none, using the
// given line break throughout, so the same text can be tested with LF and CRLF.
std::string Multipart(const std::string& boundary, const std::string& lineBreak) {
  const std::string& n = lineBreak;
  return "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"" + n + n + "--" + boundary + n +
         "Content-Type: text/plain" + n + n + "one" + n + "--" + boundary + n + n + "two" + n + "--" +
         boundary + "--" + n;
}

// The line break before a delimiter is counted as part of the child's body, so "one" comes back
// with it. The children are fetched in order, each call taking the previous child.
TEST(MimeChildren, LfOnlyChildrenStartAfterTheirDelimiterLine) {
  for (const char* lineBreak : {"\n", "\r\n"}) {
    // Traces the length, 1 or 2, because the line break itself would not be readable in a failure
    // message.
    SCOPED_TRACE(std::strlen(lineBreak));
    std::string text = Multipart("b", lineBreak);
    auto tree = MakeStoredTree(text);
    CMimePart* first = tree.root->GetFirstChild(false, false);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->GetContentType(), "text/plain");
    EXPECT_EQ(Body(first), std::string("one") + lineBreak);
    CMimePart* second = tree.root->GetNextChild(first, false, false);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(HeaderText(second), "");
    EXPECT_EQ(Body(second), std::string("two") + lineBreak);
    EXPECT_EQ(tree.root->GetNextChild(second, false, false), nullptr);
    EXPECT_EQ(WriteAll(tree.root.get()), text);
  }
}

// A delimiter must start its line and be followed by the line end, a semicolon or the closing
// dashes. So "--b;x" opens the first child, while "--b" inside a line, "--bx" and "--b" with a
// trailing space are plain text.
TEST(MimeChildren, DelimiterRules) {
  std::string text =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\npreamble --b inside\r\n--bx no\r\n--b;x\r\n\r\n"
      "first\r\n--b \r\npadded is no delimiter\r\n--b\r\n\r\nsecond\r\n--b--\r\nepilogue\r\n";
  auto tree = MakeStoredTree(text);
  CMimePart* first = tree.root->GetFirstChild(false, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Body(first), "first\r\n--b \r\npadded is no delimiter\r\n");
  CMimePart* second = tree.root->GetNextChild(first, false, false);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Body(second), "second\r\n");
  EXPECT_EQ(tree.root->GetNextChild(second, false, false), nullptr);
  EXPECT_EQ(tree.root->ChildCount(), 2);
  // A multipart that has children reports no body of its own, even with a preamble and an epilogue
  // around them.
  EXPECT_EQ(tree.root->GetBodyLength(), 0);
  // delimiter lines of stored children go out as they came in
  EXPECT_EQ(WriteAll(tree.root.get()), text);
}

// The pieces with NUL bytes are built with explicit lengths, since a plain literal would stop at
// the first NUL. The walk counts 3 parts, the root and two children, so the search must go on past
// such bytes.
TEST(MimeChildren, NulBytesInBodiesHideNothing) {
  std::string text = std::string("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n") +
                     std::string("\0body\0", 6) + "\r\n--b\r\nContent-Type: text/plain\r\n\r\n" +
                     std::string("\0", 1) + "\r\n--b--\r\n";
  auto tree = MakeStoredTree(text);
  EXPECT_EQ(WalkAll(tree.root.get()), 3);
  CMimePart* second = tree.root->ChildAt(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Body(second), std::string("\0\r\n", 3));
  EXPECT_EQ(WriteAll(tree.root.get()), text);
}

TEST(MimeChildren, BoundaryStraddlingTheWindowEdgeIsFound) {
  // The filler is sized so that the line break before the second delimiter starts at
  // kMimeWindowBytes plus shift within the message. At -6, for example, 6 of the 8 characters of
  // the break and "--edge" come before that offset and 2 after it.
  for (int shift = -6; shift <= 6; shift += 3) {
    SCOPED_TRACE(shift);
    std::string head = "Content-Type: multipart/mixed; boundary=edge\r\n\r\n--edge\r\n\r\n";
    std::string filler(size_t(kMimeWindowBytes - int(head.size()) + shift), 'f');
    std::string text =
        head + filler + "\r\n--edge\r\n\r\n" + std::string(400 * 1024, 'g') + "\r\n--edge--\r\n";
    auto tree = MakeStoredTree(text);
    EXPECT_EQ(WalkAll(tree.root.get()), 3);
    // The 2 extra bytes are the line break before the delimiter.
    EXPECT_EQ(tree.root->ChildAt(0)->GetBodyLength(), int64_t(filler.size() + 2));
    EXPECT_EQ(WriteAll(tree.root.get()), text);
  }
}

// A boundary longer than the limit yields no children, but the message must still be written
// unchanged. The bound on bytes read keeps the cost in proportion to the text, even with a
// boundary of 200 KB.
TEST(MimeChildren, BoundaryLengthLimitBothSides) {
  for (int length : {kMaxBoundaryLength, kMaxBoundaryLength + 1, 131064, 200 * 1024}) {
    SCOPED_TRACE(length);
    std::string b(size_t(length), 'q');
    std::string text = Multipart(b, "\r\n");
    auto tree = MakeStoredTree(text);
    CMimePart* first = tree.root->GetFirstChild(false, false);
    EXPECT_EQ(first != nullptr, length <= kMaxBoundaryLength);
    EXPECT_EQ(WriteAll(tree.root.get()), text);
    EXPECT_LT(tree.stream->bytesRead, 8 * int64_t(text.size()) + 4 * kMimeWindowBytes);
  }
}

// A message part holds the message inside it as its one child, a level deeper. So the walk goes
// from the message at depth 1 to its multipart at 2, to A and B at 3, and only then back to C at
// 1. A dash stands for a part without a media type.
TEST(MimeChildren, RfcMessageHasOneChildAndDescendantWalkIsDepthFirst) {
  auto tree = MakeStoredTree(
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n"
      "Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n\r\nA\r\n--i\r\n\r\nB\r\n--i--\r\n"
      "--o\r\n\r\nC\r\n--o--\r\n");
  std::string order;
  for (CMimePart* p = tree.root->FirstDescendant(true); p != nullptr;
       p = tree.root->NextDescendant(p, true)) {
    CStrBuf media;
    p->GetMediaType(media);
    order += std::to_string(p->Depth()) + (media.length > 0 ? media.c_str() : "-") + " ";
  }
  EXPECT_EQ(order, "1message/rfc822 2multipart/alternative 3- 3- 1- ");
}

// Opens depth multiparts inside one another and closes them from the inside out, so the innermost
// text sits at depth levels below the root. The line break before that text is the blank line
// ending its empty header. Boundaries such as n1 and n10 share a beginning, so they also need the
// whole-name match that DelimiterRules checks.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\r\n\r\n--n" +
            std::to_string(i) + "\r\n";
  }
  text += "\r\ninnermost\r\n";
  for (int i = depth - 1; i >= 0; --i) text += "--n" + std::to_string(i) + "--\r\n";
  return text;
}

TEST(MimeLimits, DepthLimitBothSides) {
  auto atLimit = MakeStoredTree(Nested(kMaxMimeDepth - 1));
  int deepest = 0;
  for (CMimePart* p = atLimit.root->FirstDescendant(true); p != nullptr;
       p = atLimit.root->NextDescendant(p, true)) {
    deepest = std::max(deepest, p->Depth());
  }
  // With kMaxMimeDepth - 1 multiparts the innermost text is the deepest part allowed.
  EXPECT_EQ(deepest, kMaxMimeDepth - 1);
  std::string text = Nested(kMaxMimeDepth + 5);
  auto over = MakeStoredTree(text);
  deepest = 0;
  for (CMimePart* p = over.root->FirstDescendant(true); p != nullptr;
       p = over.root->NextDescendant(p, true)) {
    deepest = std::max(deepest, p->Depth());
  }
  // Six more levels do not make the tree deeper. The levels left unparsed remain as text, which
  // the write below must return.
  EXPECT_EQ(deepest, kMaxMimeDepth - 1);
  EXPECT_EQ(WriteAll(over.root.get()), text);
}

// Covers input nested far beyond the limit: neither the walk nor the write may fail on it or drop
// text.
TEST(MimeLimits, HundredThousandLevelsAreLinearAndLoseNothing) {
  std::string text = Nested(100000);
  auto tree = MakeStoredTree(text);
  WalkAll(tree.root.get());
  EXPECT_EQ(WriteAll(tree.root.get()), text);
  // each parsed level searches the rest once: bounded by the depth limit
  EXPECT_LT(tree.stream->bytesRead, int64_t(3 * kMaxMimeDepth) * int64_t(text.size()));
}

TEST(MimeLimits, PartCountLimitBothSides) {
  // Delimiter lines directly after one another give empty parts, which makes this the shortest
  // text for a given number of children.
  auto build = [](int parts) {
    std::string text = "Content-Type: multipart/mixed; boundary=e\r\n\r\n";
    for (int i = 0; i < parts; ++i) text += "--e\r\n";
    return text + "--e--\r\n";
  };
  std::string under = build(kMaxMimeParts - 1);
  auto small = MakeStoredTree(under);
  // The root counts too, so kMaxMimeParts - 1 children reach the limit exactly.
  EXPECT_EQ(WalkAll(small.root.get()), kMaxMimeParts);
  std::string text = build(1000000);
  auto tree = MakeStoredTree(text);
  // A million children stop at the same total. The text of those beyond it still has to be
  // written, with reading bounded by 8 times the message size.
  EXPECT_EQ(WalkAll(tree.root.get()), kMaxMimeParts);
  EXPECT_EQ(WriteAll(tree.root.get()), text);
  EXPECT_LT(tree.stream->bytesRead, 8 * int64_t(text.size()));
}

// The body has 10 bytes. A range that runs over the end is shortened, so 100 bytes from 8 give 2,
// while a start at the end or below zero gives null.
TEST(MimeBody, GetBodyRangesAndSetBodyRange) {
  auto tree = MakeStoredTree("A: b\r\n\r\n0123456789");
  auto middle = tree.root->GetBody(2, 3);
  ASSERT_NE(middle, nullptr);
  EXPECT_STREQ(middle->c_str(), "234");
  EXPECT_EQ(tree.root->GetBody(8, 100)->length, 2);
  EXPECT_EQ(tree.root->GetBody(10, 1), nullptr);
  EXPECT_EQ(tree.root->GetBody(-1, 1), nullptr);
  const char* data = tree.root->GetBodyData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data, 10), "0123456789");
}

// The flag picks the header to test: 1 for Auto-Submitted, 2 for Precedence and 4 for
// X-Auto-Response-Suppress. A header outside the flag is ignored, as the second case shows. If
// Auto-Submitted is repeated the last one decides, and case does not matter.
TEST(MimeHeaderFields, AutoReplyTests) {
  struct {
    const char* header;
    int flags;
    bool reply;
  } cases[] = {
      {"Auto-Submitted: auto-replied", 1, true},
      {"Auto-Submitted: auto-replied", 2, false},
      {"Auto-Submitted: no\r\nAuto-Submitted: Auto-Replied", 1, true},
      {"Auto-Submitted: auto-replied\r\nAuto-Submitted: no", 1, false},
      {"Precedence: bulk", 2, true},
      {"Precedence: junk", 2, false},
      {"X-Auto-Response-Suppress: OOF", 4, true},
      {"X-Auto-Response-Suppress: All", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto tree = MakeStoredTree(std::string(c.header) + "\r\n\r\nx");
    EXPECT_EQ(tree.root->IsAutoReply(c.flags), c.reply);
  }
  auto generated = MakeStoredTree("Auto-Submitted: auto-generated\r\nPrecedence: list\r\n\r\nx");
  EXPECT_TRUE(generated.root->IsAutoGenerated());
  EXPECT_STREQ(generated.root->GetPrecedence(), "Precedence: list");
  CMimeMultipart built;
  built.AddAutoReplyHeaders();
  EXPECT_STREQ(built.GetXHeader("Precedence:"), "bulk");
  // On a part built by hand GetHeader returns the value alone, unlike the stored part above, where
  // the precedence comes with its field name.
  EXPECT_STREQ(built.GetHeader(15, "Auto-Submitted:"), "auto-replied");
}

// A line holding just a dot ends the message in SMTP, so the edit puts a space after it. The
// second text is 500 words of 5 characters, 2500 in a row without a break, and must come out split
// into lines.
TEST(MimeBody, ContentEditsAreSafeForSmtp) {
  CMimeContentEdit dot("a\r\n.\r\nb", -1, 0, 0);
  EXPECT_STREQ(dot.text.c_str(), "a\r\n. \r\nb");
  std::string words;
  for (int i = 0; i < 500; ++i) words += "word ";
  CMimeContentEdit longLine(words.c_str(), -1, 0, 0);
  const char* text = longLine.text.c_str();
  // Measures each line without its CRLF. The step goes past the break, or to the terminating NUL
  // on the last line, which ends the loop.
  for (const char* line = text; *line != '\0';) {
    const char* end = std::strstr(line, "\r\n");
    size_t n = end != nullptr ? size_t(end - line) : std::strlen(line);
    EXPECT_LE(n, size_t(1000));
    line = end != nullptr ? end + 2 : line + n;
  }
}

}  // namespace
}  // namespace vireloft
