/*
 * Exercises writing MIME trees, both ones loaded from stored text and ones assembled in code.
 * Stored trees have to come back byte for byte unless a part was edited, and an edit may change
 * just the part it was made on. Assembled trees are checked for header folding, boundary choice,
 * line length and the container type that results from adding parts. Most tests build a tree,
 * change it, collect the output through WriteAll and compare text; two drive the chunk calls
 * themselves to watch piece sizes and failure reporting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "shared/base/text/encodings.h"
#include "shared/mail/mime/header_output.h"
#include "shared/mail/mime/mime_limits.h"
#include "shared/mail/mime/mime_multipart.h"
#include "tests/mail/mime/mime_test_support.h"

namespace vireloft {
namespace {

using mimetest::MakeStoredTree;
using mimetest::WalkAll;
using mimetest::WriteAll;

// Holds what a rewrite could easily lose: a preamble, an epilogue after the closing delimiter, a
// part with a disposition and a third part without a content type.
const char kStored[] =
    "From: a@example.test\r\nContent-Type: multipart/mixed; boundary=\"s\"\r\n\r\npre\r\n"
    "--s\r\nContent-Type: text/plain\r\n\r\nfirst body\r\n"
    "--s\r\nContent-Type: text/html\r\nContent-Disposition: inline\r\n\r\n<p>x</p>\r\n"
    "--s\r\nX-Plain: y\r\n\r\nthird\r\n--s--\r\nafter\r\n";

TEST(MimeWriter, UntouchedStoredTreeIsCopiedUnchanged) {
  auto tree = MakeStoredTree(kStored);
  EXPECT_EQ(WriteAll(tree.root.get()), kStored);  // nothing parsed: one remainder
  // Walking the tree parses the parts, so the next write goes through them one by one and must
  // still give the same bytes.
  WalkAll(tree.root.get());
  EXPECT_EQ(WriteAll(tree.root.get()), kStored);
  // partly walked: the unparsed rest is copied, closing delimiter included
  auto partly = MakeStoredTree(kStored);
  // One call parses the first child and leaves its siblings unread, so the writer has to join
  // parsed and unparsed text without a gap or a repeat.
  partly.root->GetFirstChild(false, false);
  EXPECT_EQ(WriteAll(partly.root.get()), kStored);
}

TEST(MimeWriter, EditsChangeExactlyWhatWasAsked) {
  auto tree = MakeStoredTree(kStored);
  WalkAll(tree.root.get());
  CMimePart* first = tree.root->ChildAt(0);
  CMimePart* second = tree.root->ChildAt(1);
  CMimePart* third = tree.root->ChildAt(2);
  second->SetContentTypeString("text/x-changed; charset=utf-8");
  third->SetDisposition(1, "t.txt");
  // An inactive part disappears from the output together with its delimiter line, as the expected
  // text shows.
  first->SetActive(0);
  // The third argument is the position in the body: 0 puts the text before "third", and the body
  // length puts it after. The expected output has END behind the line break, so that length counts
  // the CR LF, 7 for "third" and its break.
  auto* atStart = new CMimeContentEdit("START ", -1, 0, 0);
  auto* atEnd = new CMimeContentEdit("END\r\n", -1, third->GetBodyLength(), 0);
  // The edits are added end first, yet the output follows their positions and not the order of the
  // calls.
  third->AddContentEdit(&atEnd);
  third->AddContentEdit(&atStart);
  // AddContentEdit takes the pointer's address and clears it, so the caller has nothing left to
  // delete.
  EXPECT_EQ(atStart, nullptr);
  std::string expected =
      "From: a@example.test\r\nContent-Type: multipart/mixed; boundary=\"s\"\r\n\r\npre\r\n"
      "--s\r\nContent-Type: text/x-changed; charset=utf-8\r\nContent-Disposition: inline\r\n\r\n<p>x</p>\r\n"
      "--s\r\nX-Plain: y\r\nContent-Disposition: attachment;\r\n\tfilename=\"t.txt\"\r\n\r\nSTART "
      "third\r\nEND\r\n"
      "--s--\r\nafter\r\n";
  EXPECT_EQ(WriteAll(tree.root.get()), expected);
  // a second write after ResetWriter gives the same bytes
  EXPECT_EQ(WriteAll(tree.root.get()), expected);
}

TEST(MimeWriter, ShortStreamIsReportedNotTruncated) {
  std::string text = "A: b\r\n\r\n" + std::string(300000, 'x');
  auto tree = MakeStoredTree(text);
  // The declared range is 5000 bytes longer than the text: the text has 8 header bytes and 300000
  // body bytes, 300008 together, against 305008 claimed.
  tree.root->SetSourceRange(tree.stream.get(), mimetest::kLead, int64_t(text.size()) + 5000);
  bool failed = false;
  WriteAll(tree.root.get(), &failed);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(tree.root->WriteFailed());
  // Starting over does not hide the problem. The second pass still hands out the pieces that can
  // be read and then reports failure again.
  tree.root->ResetWriter();
  int pieces = 0;
  while (auto piece = tree.root->NextChunk(nullptr)) ++pieces;
  EXPECT_GT(pieces, 0);
  EXPECT_TRUE(tree.root->WriteFailed());
}

TEST(MimeWriter, BodyPiecesStayWithinTheWindow) {
  // a part at offset 0 is not stored: its body is read in pieces and ends with CR LF
  std::string text = "A: b\r\n\r\n" + std::string(1 << 20, 'y');
  mimetest::CCountingStream stream(CStrBuf(int(text.size()), text.data()));
  // Offset 0 is what marks the part as not stored, and this is why the comparison at the end
  // expects one CR LF more than the source text.
  CMimeMultipart part;
  part.SetSourceRange(&stream, 0, int64_t(text.size()));
  part.GetBodyLength();
  part.ResetWriter();
  CStrBuf out;
  CStrBuf piece;
  int64_t largest = 0;
  // The piece is emptied after each round so that its length measures one call. If it were left to
  // grow, the largest value would be the size of the whole message.
  while (part.WriteNextChunk(nullptr, piece) > 0) {
    largest = std::max<int64_t>(largest, piece.length);
    out.Append(piece);
    piece.Empty();
  }
  // The text is 1048584 bytes long, so a writer that handed the body over in one go would fail
  // this bound.
  EXPECT_LE(largest, kMimeWindowBytes);
  // the body is never mapped whole
  EXPECT_LE(stream.largestRead, kMimeWindowBytes + 4096);
  EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), text + "\r\n");
}

struct InjectionCase {
  const char* where;
};

// Each pass hides a line break and a Bcc field in one of four inputs and leaves the other three
// plain, so a failure names the input that let it through.
TEST(MimeWriter, ValuesSetByCodeStayInTheirField) {
  const std::string payload = "\r\nBcc: x@evil";
  for (const char* where : {"filename", "xheader", "contentid", "type"}) {
    SCOPED_TRACE(where);
    CMimeMultipart message;
    message.SetContentType(kMimePlainText);
    message.SetBodyText(CStrBuf("Body."));
    std::string w = where;
    std::string value = "v" + payload;
    if (w == "xheader") message.SetXHeader("X-Note:", value.c_str());
    if (w == "type") message.SetContentTypeString(("text/plain" + payload).c_str());
    CStrBuf data("YQ==");
    // The name also holds a double quote in each pass, which would end the quoted file name early
    // if it were not escaped.
    std::string name = "n" + (w == "filename" ? payload : std::string()) + "\".txt";
    std::string id = "i" + (w == "contentid" ? payload : std::string());
    message.AddAttachment("text/plain", "base64", name.c_str(), &data,
                          w == "contentid" ? id.c_str() : nullptr, nullptr);
    std::string out = WriteAll(&message);
    // The payload's text may still appear, but not at the start of a line. A folded line begins
    // with a tab or a space, so it does not match this search.
    EXPECT_EQ(out.find("\nBcc:"), std::string::npos) << out;
    // Two blank lines in a row would mean that the payload had closed a header block early.
    EXPECT_EQ(out.find("\r\n\r\n\r\n"), std::string::npos);
  }
}

TEST(MimeWriter, HeaderValueHelper) {
  // CR LF, a lone CR and a lone LF each become CR LF and a tab, while breaks that are already
  // followed by a tab or a space stay as they are. Zero bytes and breaks at the end are dropped.
  // The row with the zero byte passes its length of 3, because a plain literal would stop after
  // the a.
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\r\nb", "a\r\n\tb"},
      {"a\nb", "a\r\n\tb"},
      {"a\rb", "a\r\n\tb"},
      {"a;\r\n\tb", "a;\r\n\tb"},
      {"a\r\n b", "a\r\n b"},
      {std::string("a\0b", 3), "ab"},
      {"a\r\n\r\n", "a"},
  };
  for (const auto& c : cases) {
    CStrBuf out;
    AppendHeaderValue(out, int(c.in.size()), c.in.data());
    EXPECT_EQ(std::string(out.c_str()), c.out) << c.in;
  }
  CStrBuf longLine;
  std::string words;
  // 400 words of five characters make 2000 characters without a break, so folding has to come from
  // the helper.
  for (int i = 0; i < 400; ++i) words += "word ";
  AppendHeaderValue(longLine, int(words.size()), words.data());
  for (const char* line = longLine.c_str(); *line != '\0';) {
    const char* end = std::strstr(line, "\r\n");
    size_t n = end != nullptr ? size_t(end - line) : std::strlen(line);
    EXPECT_LE(n, size_t(kMaxMimeLineBytes));
    // Steps over the CR LF, or to the terminator when the last line has none, which ends the loop.
    line = end != nullptr ? end + 2 : line + n;
  }
  CStrBuf name;
  // Quotes and backslashes get a backslash in front, and the control bytes 01 and 7F are each
  // replaced by an underscore.
  AppendQuotedFileName(name, "a\"b\\c\x01\x7f.txt");
  EXPECT_STREQ(name.c_str(), "a\\\"b\\\\c__.txt");
  // A valid name ends in its one colon. The rejected ones lack it, have a second one, contain a
  // space, a line break or a non-ASCII letter, or have nothing before it.
  EXPECT_TRUE(IsValidXHeaderName("X-Ok:"));
  for (const char* bad : {"X-No", "X:No:", "X No:", "X\r\n:", ":", "X-\xc3\xa4:"})
    EXPECT_FALSE(IsValidXHeaderName(bad));
  CMimeMultipart part;
  // A bad name is dropped without an error, so the lookup below finds nothing. The line form
  // splits at the colon and keeps the blank after it in the value.
  part.SetXHeader("Bad Name:", "x");
  part.SetXHeaderLine("Good: value");
  EXPECT_EQ(part.GetXHeader("Bad Name:"), nullptr);
  EXPECT_STREQ(part.GetXHeader("Good:"), " value");
}

TEST(MimeWriter, BoundariesAreRandomAndFreshOnClash) {
  CMimeMultipart a;
  CMimeMultipart b;
  a.MakeMultipart("multipart/mixed");
  b.MakeMultipart("multipart/mixed");
  std::regex form("----=_NextPart_000_[0-9A-F]+\\.[0-9]+");
  EXPECT_TRUE(std::regex_match(a.GetBoundary(), form)) << a.GetBoundary();
  EXPECT_STRNE(a.GetBoundary(), b.GetBoundary());
  CMimeMultipart report;
  report.SetContentType(kMimeDeliveryReport);
  EXPECT_TRUE(std::regex_match(report.GetBoundary(), std::regex("reportboundary_[0-9A-F]{8}")));
  // a carried text holding the boundary at a line start makes the writer draw another
  CMimeMultipart message;
  message.SetContentType(kMimePlainText);
  message.SetBodyText(CStrBuf("text"));
  message.MakeMultipart("multipart/mixed");
  // Copied into a string, because writing replaces the message's boundary and the old text is
  // still needed for the comparison.
  std::string old = message.GetBoundary();
  std::string hostile = "line\r\n--" + old + "\r\nContent-Type: text/html\r\n\r\nforged\r\n";
  message.AddPart("message/rfc822", "7bit", CStrBuf(hostile.c_str()), nullptr, 3);
  std::string out = WriteAll(&message);
  EXPECT_STRNE(message.GetBoundary(), old.c_str());
  auto again = MakeStoredTree(out);
  // If the old boundary had been kept, the forged delimiter would have split the carried message
  // and changed this count.
  EXPECT_EQ(WalkAll(again.root.get()), 4);  // container, text, message and its body
}

TEST(MimeAssembly, EdgeCases) {
  {  // text then an HTML alternative
    // The text that was the message's own body moves into child 0, and the new HTML part becomes
    // child 1.
    CMimeMultipart m;
    m.SetContentType(kMimePlainText);
    m.SetBodyText(CStrBuf("plain"));
    CMimeMultipart* html = nullptr;
    m.AddPart("text/html", "7bit", CStrBuf("<p>h</p>"), &html, 2);
    EXPECT_TRUE(m.IsAlternative());
    ASSERT_EQ(m.ChildCount(), 2);
    EXPECT_EQ(m.ChildAt(1), html);
    std::string b = m.GetBoundary();
    std::string out = WriteAll(&m);
    EXPECT_NE(out.find("--" + b + "\r\nContent-Type: text/plain\r\n"), std::string::npos);
    EXPECT_NE(out.find("plain\r\n--" + b + "\r\n"), std::string::npos);
    // The closing delimiter is two dashes, the boundary, two dashes and CR LF, which makes the
    // boundary length plus 6. Nothing may follow it.
    EXPECT_EQ(out.substr(out.size() - b.size() - 6), "--" + b + "--\r\n");
  }
  {  // a content id turns mixed into related with the same boundary
    CMimeMultipart m;
    m.SetContentType(kMimePlainText);
    m.SetBodyText(CStrBuf("x"));
    m.MakeMultipart("multipart/mixed");
    std::string b = m.GetBoundary();
    CStrBuf data("AAAA");
    CMimeMultipart* image = nullptr;
    // The caller gives the bare id. The part stores it in angle brackets and becomes inline, so
    // that HTML can refer to it.
    m.AddAttachment("image/png", "base64", "i.png", &data, "cid1", &image);
    EXPECT_TRUE(m.IsRelated());
    EXPECT_EQ(b, m.GetBoundary());
    EXPECT_STREQ(image->GetXHeader("Content-ID:"), "<cid1>");
    EXPECT_STREQ(image->GetDisposition(), "inline;\r\n\tfilename=\"i.png\"");
  }
  {  // long lines are broken, empty attachments add nothing
    CMimeMultipart m;
    std::string words;
    // 1500 characters with no line break, enough to go past the limit of 1000 checked below. The
    // measured length leaves out the CR LF.
    for (int i = 0; i < 300; ++i) words += "abcd ";
    m.SetBodyText(CStrBuf(words.c_str()));
    std::string out = WriteAll(&m);
    size_t longest = 0;
    size_t start = 0;
    for (size_t nl; (nl = out.find("\r\n", start)) != std::string::npos; start = nl + 2) {
      longest = std::max(longest, nl - start);
    }
    EXPECT_LE(longest, size_t(1000));
    CStrBuf empty;
    m.AddAttachment("a/b", "base64", "f", &empty, nullptr, nullptr);
    EXPECT_EQ(m.ChildCount(), 0);
  }
  {  // a body without a type is kept as the first child
    CMimeMultipart m;
    m.SetBodyText(CStrBuf("keep me"));
    // Returns the child that took over the old body. It gets text/plain because the message had no
    // type, and its length of 7 is "keep me" unchanged.
    CMimeMultipart* first = m.MakeMultipart("multipart/mixed");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->GetContentType(), "text/plain");
    EXPECT_EQ(first->GetBodyLength(), 7);
  }
}

TEST(MimeAssembly, AppendToStoredQuotedPrintableBodyEncodesTheText) {
  auto tree = MakeStoredTree(
      "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nprice=3D5\r\n");
  // The stored body is encoded, so the "=" in the added text has to be encoded too. Added raw, it
  // would be read as the start of an escape and "total = 10" would not survive decoding.
  tree.root->AppendBodyText(CStrBuf("\r\ntotal = 10"), false);
  std::string out = WriteAll(tree.root.get());
  size_t body = out.find("\r\n\r\n") + 4;
  std::string encoded = out.substr(body);
  std::string decoded = encoded;
  // Decodes in place and returns the shorter length, hence the resize that follows.
  int n = QuotedPrintableDecode(int(decoded.size()), decoded.data(), true);
  decoded.resize(size_t(n));
  EXPECT_NE(decoded.find("price=5"), std::string::npos) << encoded;
  EXPECT_NE(decoded.find("total = 10"), std::string::npos) << encoded;
}

TEST(MimeAssembly, AppendAndPrependToHtmlAndText) {
  CMimeMultipart html;
  html.SetContentType(kMimeHtml);
  html.SetBodyText(CStrBuf("<html><body>Hi</body></html>"));
  // Appended text goes before the closing body tag and prepended text right after the opening one.
  // With true, the inner line break becomes a BR tag and a CR LF follows the text.
  html.AppendBodyText(CStrBuf("A\r\nB"), true);
  html.PrependBodyText(CStrBuf("P"), false);
  auto body = html.GetBody(0, 1000);
  EXPECT_STREQ(body->c_str(), "<html><body>PHiA<BR>B\r\n</body></html>");
  auto tree = MakeStoredTree("Content-Type: text/plain\r\n\r\nline\r\n\r\n");
  // In plain text the addition goes before the trailing line breaks, so "line" becomes "line sig"
  // and both breaks stay at the end.
  tree.root->AppendBodyText(CStrBuf(" sig"), false);
  EXPECT_EQ(WriteAll(tree.root.get()), "Content-Type: text/plain\r\n\r\nline sig\r\n\r\n");
}

}  // namespace
}  // namespace vireloft
