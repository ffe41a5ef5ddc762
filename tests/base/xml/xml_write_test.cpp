/*
 * Compares the XML text made by nodes, documents, queries and the CXmlString helpers with exact
 * strings, line breaks included. Trees come from constructors or ParseOk, and WriteNode turns them
 * into text. One test also parses the written text again to show that the names survive the round
 * trip.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/base/xml/xml_document.h"
#include "shared/base/xml/xml_node.h"
#include "shared/base/xml/xml_string.h"
#include "tests/base/xml/xml_testutil.h"

namespace vireloft {
namespace {

// Uses EXPECT because the ASSERT macros only compile in functions that return void; a failed write
// is reported and the text is still returned.
std::string WriteNode(const CXmlNode& node, int mode = 1) {
  CStrBuf out;
  EXPECT_EQ(node.Write(out, mode), 0);
  return out.c_str();
}

using testing::ParseOk;

TEST(XmlWrite, NodeForms) {
  CXmlNode empty("e", 0, 0);
  EXPECT_EQ(WriteNode(empty), "<e/>\n");

  // The white space before b is the only text of its parent and is dropped, while the escaped
  // ampersand in the attribute is decoded on parsing and escaped again on writing.
  auto doc = ParseOk("<a x=\"1 &amp; 2\">  \n\t<b>text</b></a>");
  EXPECT_EQ(WriteNode(*doc->root), "<a x=\"1 &amp; 2\">\n<b>\ntext</b>\n</a>\n");

  // Outside raw mode one byte is one character, so 0xE9 becomes &#233;. Leading white space goes,
  // the control byte turns into a space, and the line break after the start tag is the writer's
  // own.
  CXmlNode text("t", " \r\n\t<\xE9>\x01", 0, 0);
  EXPECT_EQ(WriteNode(text), "<t>\n&lt;&#233;&gt; </t>\n");

  CXmlNode prefixed("item", "x", 0, 0);
  prefixed.prefix.Set("p:");
  EXPECT_EQ(WriteNode(prefixed), "<p:item>\nx</p:item>\n");
}

// After prefixed lookups every node knows the prefix; a name that already
// holds it is written once, and the text parses back to the same names.
TEST(XmlWrite, PrefixedNamesWrittenOnceAfterLookups) {
  const std::string text = "<p:r xmlns:p=\"u\"><p:i>1</p:i><p:j><p:k/></p:j></p:r>";
  auto doc = ParseOk(text);
  CXmlNode& root = *doc->root;
  EXPECT_STREQ(root.GetPrefix().c_str(), "p:");
  ASSERT_NE(root.FindChild("i"), nullptr);
  ASSERT_NE(root.FindChild("k", nullptr, true), nullptr);
  std::string written = WriteNode(root);
  EXPECT_EQ(written, "<p:r xmlns:p=\"u\"><p:i>\n1</p:i>\n<p:j><p:k/>\n</p:j>\n</p:r>\n");

  auto again = ParseOk(written);
  std::vector<std::string> names;
  // Children are pushed in document order but taken from the back, so later siblings come first.
  // That is why p:j and its child p:k are expected before p:i.
  std::vector<const CXmlNode*> todo{again->root.get()};
  while (!todo.empty()) {
    const CXmlNode* n = todo.back();
    todo.pop_back();
    names.push_back(n->Name());
    for (const CXmlNode* c = n->firstChild; c != nullptr; c = c->next) todo.push_back(c);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"p:r", "p:j", "p:k", "p:i"}));
}

TEST(XmlWrite, CdataNodeKeepsItsSection) {
  // The last argument keeps CDATA sections as such; the spaces at both ends survive and no line
  // break follows the start tag.
  auto doc = ParseOk("<a><![CDATA[ x & y ]]></a>", 0, true);
  EXPECT_EQ(WriteNode(*doc->root), "<a><![CDATA[ x &amp; y ]]></a>\n");
}

TEST(XmlWrite, RawTextIsWellFormedAndKeepsUtf8) {
  // Raw-mode text holds UTF-8 as the parser delivered it: one reference per
  // character, control bytes blanked, quotes and line breaks kept.
  CXmlNode raw("r", "\"caf\xC3\xA9\"\x01\x1F\t\n<&>", 1, 0);
  // The two bytes are read as one UTF-8 character here. The quote must be escaped in an attribute
  // value, which is itself enclosed in double quotes, but stays plain in element text.
  raw.AddAttribute("v", "\xC3\xA9\"");
  EXPECT_EQ(WriteNode(raw), "<r v=\"&#233;&quot;\">\n\"caf&#233;\"  \t\n&lt;&amp;&gt;</r>\n");
}

TEST(XmlWrite, DocumentWritesNothingWithoutRoot) {
  CXmlDocument doc;
  CStrBuf out;
  EXPECT_EQ(doc.Write(out), 0);
  EXPECT_TRUE(out.IsEmpty());
}

TEST(XmlWrite, Queries) {
  auto doc = ParseOk(
      "<rss version=\"2.0\"><channel version=\"a\"><title>T</title></channel>"
      "<channel><title>U</title></channel><channel version=\"b\" x=\"y\"/></rss>");
  const CXmlNode& rss = *doc->root;
  struct Case {
    const char* path;
    const char* expected;
  };
  // A path begins with the name of the queried node itself, so "channel/@version" finds nothing
  // from rss. Names must match in full, which rules out "rs" and "rssx". Each attribute found is
  // written as its own element, so a channel with two attributes appears twice. Alternatives
  // around "|" are written in the order of the path, not of the document, and a trailing slash
  // writes whole elements.
  const Case cases[] = {
      {"rss/channel/@version", "<channel version=\"a\" /><channel version=\"b\" />"},
      {"/rss/channel/@*", "<channel version=\"a\" /><channel version=\"b\" /><channel x=\"y\" />"},
      {"*/@version", "<rss version=\"2.0\" />"},
      {"channel/@version", ""},
      {"rs/channel", ""},
      {"rssx", ""},
      {"rss/channel/title", "<title>T</title><title>U</title>"},
      {"rss/channel/title|rss/@version", "<title>T</title><title>U</title><rss version=\"2.0\" />"},
      {"rss/channel/",
       "<channel version=\"a\"><title>\nT</title>\n</channel><channel><title>\nU</title>\n</channel>"
       "<channel version=\"b\" x=\"y\"></channel>"},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    // Finding nothing also returns 0, so a caller has to look at the output to tell.
    EXPECT_EQ(rss.Query(c.path, out, 1), 0);
    EXPECT_STREQ(out.c_str(), c.expected) << c.path;
  }
}

TEST(XmlString, AppendHelpers) {
  CXmlString s;
  s.AppendHeader(5, "UTF-8");
  EXPECT_STREQ(s.c_str(), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n");

  struct Case {
    // Lambdas without captures convert to plain function pointers, which lets one table hold calls
    // to different helpers.
    void (*build)(CXmlString&);
    const char* expected;
  };
  // The lengths decide, not the terminating zero: "dcX" with length 2 writes "dc". An element
  // without a name writes nothing, even when it has text. Tab and line break become numeric
  // references in element text, and the three bytes E2 82 AC become the one character 8364. In an
  // attribute, double quotes turn into apostrophes.
  const Case cases[] = {
      {[](CXmlString& x) { x.AppendNamespace("dc", "http://purl.org/dc/"); },
       " xmlns:dc=\"http://purl.org/dc/\""},
      {[](CXmlString& x) { x.AppendNamespace(2, "dcX", 3, "urnX"); }, " xmlns:dc=\"urn\""},
      {[](CXmlString& x) { x.AppendElement(4, "name", 0, ""); }, "<name/>"},
      {[](CXmlString& x) { x.AppendElement(0, "", 3, "abc"); }, ""},
      {[](CXmlString& x) { x.AppendElement(1, "n", 8, "a<b\tc\xC3\xA9\n"); },
       "<n>a&lt;b&#9;c&#233;&#10;</n>\r\n"},
      {[](CXmlString& x) { x.AppendText(0, "x"); }, ""},
      {[](CXmlString& x) { x.AppendText(5, "'\"\xE2\x82\xAC"); }, "&apos;&quot;&#8364;"},
      {[](CXmlString& x) { x.AppendAttribute(1, "a", 0, ""); }, " a=\"\""},
      {[](CXmlString& x) { x.AppendAttribute(1, "a", 7, "say \"&\""); }, " a=\"say '&amp;'\""},
      {[](CXmlString& x) { x.AppendAttributeValue(3, "\x01<>"); }, " &lt;&gt;"},
  };
  for (const Case& c : cases) {
    CXmlString x;
    c.build(x);
    EXPECT_STREQ(x.c_str(), c.expected);
  }
}

}  // namespace
}  // namespace vireloft
