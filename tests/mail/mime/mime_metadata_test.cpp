/*
 * Checks that a MIME tree, parsed from a stream or built by hand, can be saved as XML and loaded
 * into a new tree that writes the same text. For stored messages WalkAll parses the tree first,
 * Block saves it, and Load fills a fresh root set to the same range of the same stream, so the XML
 * can hold offsets while the bytes stay in the stream. The corrupt cases damage a good block and
 * expect the loader to count refusals while the written text stays intact.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "shared/base/xml/xml_document.h"
#include "shared/mail/mime/mime_limits.h"
#include "shared/mail/mime/mime_metadata.h"
#include "shared/mail/mime/mime_multipart.h"
#include "shared/mail/mime/xml_element.h"
#include "tests/mail/mime/mime_test_support.h"

namespace vireloft {
namespace {

using mimetest::kLead;
using mimetest::MakeStoredTree;
using mimetest::StoredTree;
using mimetest::WalkAll;
using mimetest::WriteAll;

// Holds a preamble, a plain part, an embedded message, a part with an empty header and an
// epilogue, 215 bytes in total. The first header line is 20 characters long, and the corrupt cases
// search for that length in the saved block, so changing the From line breaks them.
const char kMessage[] =
    "From: a@example.test\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\npreamble\r\n"
    "--m\r\nContent-Type: text/plain\r\n\r\none\r\n"
    "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n"
    "--m\r\n\r\nthree\r\n--m--\r\nepilogue\r\n";

// The content writer emits sibling elements, and an XML document needs a single root, hence the
// added wrapper. OlderOrderWithChildrenFirstLoadsToo relies on its exact spelling.
std::string Block(CMimePart* part) {
  CMemoryStream out;
  WriteContentXml(part, &out);
  return "<qvtml>" + std::string(out.Text().c_str(), size_t(out.Text().length)) + "</qvtml>";
}

// Loads block into a fresh tree over the same stream; the refused count.
int Load(StoredTree& tree, const std::string& block, std::unique_ptr<CMimeMultipart>* fresh) {
  // The document is gone when this function returns, while the tests go on using the loaded tree,
  // so that tree must keep no pointer into the XML. It does read from the stream in tree, which
  // has to outlive it.
  CXmlDocument document;
  EXPECT_EQ(document.Parse(int(block.size()), block.data()), kXmlOk) << block;
  *fresh = std::make_unique<CMimeMultipart>();
  (*fresh)->SetSourceRange(tree.stream.get(), kLead, tree.root->PartLength());
  // A missing root gives -1, which fails both the checks for zero refusals and those for more than
  // zero.
  return document.root != nullptr ? LoadContentXml(fresh->get(), document.root.get()) : -1;
}

// The changes made after parsing put quotes, ampersands and angle brackets into a disposition, an
// edit and a header name and value, so the block must escape them and the load must undo that.
TEST(MimeMetadata, SavedTreeReloadsWithoutParsingAndWritesTheSame) {
  auto tree = MakeStoredTree(kMessage);
  WalkAll(tree.root.get());
  CMimePart* one = tree.root->ChildAt(0);
  one->SetContentTypeString("text/x-new");
  tree.root->ChildAt(2)->SetDisposition(1, "a\"<&>.txt");
  tree.root->ChildAt(1)->SetActive(0);
  auto* edit = new CMimeContentEdit("<&edit>", -1, 1, 1);
  one->AddContentEdit(&edit);
  one->SetXHeader("X-Odd\"<&>:", "v<&\">");
  std::string expected = WriteAll(tree.root.get());
  std::string block = Block(tree.root.get());
  // Taken after WriteAll and Block, which may read the stream themselves, so that the difference
  // covers the load alone.
  int64_t before = tree.stream->bytesRead;
  std::unique_ptr<CMimeMultipart> fresh;
  EXPECT_EQ(Load(tree, block, &fresh), 0);
  // the load reads the saved header ranges only: no scan, no boundary search
  EXPECT_LT(tree.stream->bytesRead - before, 3 * (16384 + 4096));
  EXPECT_EQ(WriteAll(fresh.get()), expected);
  EXPECT_FALSE(fresh->ChildAt(1)->IsActive());
  EXPECT_STREQ(fresh->ChildAt(0)->GetXHeader("X-Odd\"<&>:"), "v<&\">");
  EXPECT_EQ(Block(fresh.get()), block);
}

// No source range is set on either tree, so here the XML has to carry the values and bodies
// themselves.
TEST(MimeMetadata, BuiltTreeReloadsItsValuesAsSet) {
  CMimeMultipart built;
  built.SetMimeVersion("1.0");
  built.SetContentType(kMimePlainText);
  built.SetBodyText(CStrBuf("hello"));
  built.AddPart("text/html", "7bit", CStrBuf("<b>h</b>"), nullptr, 2);
  auto* late = new CMimeContentEdit("late", -1, 3, 0);
  auto* early = new CMimeContentEdit("early", -1, 1, 0);
  built.ChildAt(1)->AddContentEdit(&late);
  built.ChildAt(1)->AddContentEdit(&early);
  std::string expected = WriteAll(&built);
  std::string block = Block(&built);
  CXmlDocument document;
  ASSERT_EQ(document.Parse(int(block.size()), block.data()), kXmlOk);
  CMimeMultipart fresh;
  EXPECT_EQ(LoadContentXml(&fresh, document.root.get()), 0);
  // The edit at offset 3 was added before the one at offset 1, yet index 0 holds offset 1 after
  // the load: edits are kept in offset order, not in the order of adding.
  EXPECT_EQ(fresh.ChildAt(1)->ContentEditAt(0)->offset, 1);
  EXPECT_EQ(WriteAll(&fresh), expected);
}

TEST(MimeMetadata, EveryByteValueReadsBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  for (const std::string& body :
       {all, std::string("plain <&> text\r\n\t"), std::string("\xff"), std::string("high \x80\xfe bytes")}) {
    CMimeMultipart part;
    part.SetBodyBytes(int(body.size()), body.data());
    // Only the body of all 256 values starts with NUL. Dropping that byte leaves 1 to 255, which
    // c_str() can pass without being cut short.
    std::string value = body.substr(body[0] == '\0' ? 1 : 0);  // a value is a C string
    part.SetXHeader("X-A:", value.c_str());
    std::string block = Block(&part);
    // True for the first and third bodies. Markup characters, tabs, line breaks and the bytes 0x80
    // and 0xFE are expected to go out without base64.
    EXPECT_EQ(block.find("encoding=\"base64\"") != std::string::npos,
              body.find('\xff') != std::string::npos || body.find('\x01') != std::string::npos);
    CXmlDocument document;
    ASSERT_EQ(document.Parse(int(block.size()), block.data()), kXmlOk);
    CMimeMultipart fresh;
    EXPECT_EQ(LoadContentXml(&fresh, document.root.get()), 0);
    auto bytes = fresh.GetBody(0, 1000);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(bytes->data, size_t(bytes->length)), body);
    ASSERT_NE(fresh.GetXHeader("X-A:"), nullptr);
    EXPECT_EQ(std::string(fresh.GetXHeader("X-A:")), value);
  }
}

// One way to damage a good block: the first match of from is replaced by to.
struct CorruptCase {
  const char* name;
  std::string from;
  std::string to;
};

TEST(MimeMetadata, CorruptBlocksAreRefusedAndTheTextStillWritten) {
  auto tree = MakeStoredTree(kMessage);
  WalkAll(tree.root.get());
  std::string good = Block(tree.root.get());
  std::string expected = WriteAll(tree.root.get());
  // Two levels more than the depth limit, with the tags balanced so that the XML itself still
  // parses and the refusal comes from the loader.
  std::string deep;
  for (int i = 0; i < kMaxMimeDepth + 2; ++i) deep += "<contentpart>";
  for (int i = 0; i < kMaxMimeDepth + 2; ++i) deep += "</contentpart>";
  // Offsets are judged against a 215-byte message: a field at 90 with length 500 would end at 590,
  // and a 9 put before a two-digit pointer makes it at least 910. The 20-digit number does not fit
  // in 64 bits. The last case would smuggle a line break into a header name.
  const CorruptCase cases[] = {
      {"header past the part", "<headers pointer=\"0\"", "<headers pointer=\"999999\""},
      {"field past the header", "<field pointer=\"0\" length=\"20\"/>",
       "<field pointer=\"90\" length=\"500\"/>"},
      {"negative number", "<field pointer=\"0\"", "<field pointer=\"-5\""},
      {"overflowing number", "<field pointer=\"0\"", "<field pointer=\"99999999999999999999\""},
      {"payload past the part", "<smtppayload pointer=\"", "<smtppayload pointer=\"9"},
      {"child past the part", "<contentpart pointer=\"", "<contentpart pointer=\"9"},
      {"edit past the body", "</qvtml>",
       "<contentedit offset=\"900000\" overwrite=\"5\" >x</contentedit></qvtml>"},
      {"nested past the limit", "</qvtml>", deep + "</qvtml>"},
      {"name with a line break", "</qvtml>", "<xheader name=\"Bcc&#13;&#10;x:\" value=\"v\" /></qvtml>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block = good;
    size_t at = block.find(c.from);
    // Without this check a change in the XML format would leave the block undamaged and the case
    // would test nothing.
    ASSERT_NE(at, std::string::npos);
    block.replace(at, c.from.size(), c.to);
    std::unique_ptr<CMimeMultipart> fresh;
    EXPECT_GT(Load(tree, block, &fresh), 0);
    // What the loader refused has to be found again by parsing the stream, so the text must equal
    // that of the undamaged tree.
    WalkAll(fresh.get());
    EXPECT_EQ(WriteAll(fresh.get()), expected);
  }
}

TEST(MimeMetadata, LongPreambleSurvivesWriteAndReload) {
  std::string text = "Content-Type: multipart/mixed; boundary=p\r\n\r\n" + std::string(70000, 'p') +
                     "\r\n--p\r\n\r\nchild\r\n--p--\r\n";
  auto tree = MakeStoredTree(text);
  WalkAll(tree.root.get());
  EXPECT_EQ(tree.root->ChildCount(), 1);
  EXPECT_EQ(WriteAll(tree.root.get()), text);
  std::unique_ptr<CMimeMultipart> fresh;
  EXPECT_EQ(Load(tree, Block(tree.root.get()), &fresh), 0);
  EXPECT_EQ(WriteAll(fresh.get()), text);
}

// Moves the span from the first child element to the closing wrapper tag in front of the root's
// own elements. The 7 is the length of the opening wrapper tag.
TEST(MimeMetadata, OlderOrderWithChildrenFirstLoadsToo) {
  auto tree = MakeStoredTree(kMessage);
  WalkAll(tree.root.get());
  std::string block = Block(tree.root.get());
  size_t children = block.find("<contentpart");
  size_t end = block.rfind("</qvtml>");
  std::string moved =
      "<qvtml>" + block.substr(children, end - children) + block.substr(7, children - 7) + "</qvtml>";
  std::unique_ptr<CMimeMultipart> fresh;
  EXPECT_EQ(Load(tree, moved, &fresh), 0);
  EXPECT_EQ(WriteAll(fresh.get()), WriteAll(tree.root.get()));
}

// The counts are whole elements: 5 for the opening tag, 3 for the text and 6 for the closing tag
// make 14. Empty or null text writes nothing and returns 0.
TEST(MimeMetadata, ElementWriter) {
  CMemoryStream out;
  EXPECT_EQ(WriteXmlElement(&out, 3, "uid", 3, "abc", 0), 14);
  EXPECT_STREQ(out.Text().c_str(), "<uid>abc</uid>");
  // Measuring returns the same 14 but adds nothing, which the length check below confirms, as it
  // still finds 14.
  EXPECT_EQ(WriteXmlElement(&out, 3, "uid", 3, "abc", kXmlElementMeasureOnly), 14);
  EXPECT_EQ(WriteXmlElement(&out, 3, "uid", 0, "", 0), 0);
  EXPECT_EQ(WriteXmlElementText(&out, 3, "uid", nullptr, 0), 0);
  EXPECT_EQ(out.Text().length, 14);
  // The count is that of the text before escaping, 5 + 3 + 6 = 14, although 18 characters reach
  // the stream.
  EXPECT_EQ(WriteXmlElementBuf(&out, 3, "uid", CStrBuf("a&b"), kXmlElementEscape), 14);
  EXPECT_STREQ(out.Text().c_str(), "<uid>abc</uid><uid>a&amp;b</uid>");
}

}  // namespace
}  // namespace vireloft
