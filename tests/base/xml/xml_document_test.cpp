#include "shared/base/xml/xml_document.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "shared/base/charset/charset_converter.h"
#include "shared/base/charset/charset_table.h"
#include "shared/base/text/cleanup.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using testing::TempDir;
using testing::WriteText;

int Parse(CXmlDocument& doc, const std::string& text, CStrBuf* error = nullptr) {
  return doc.Parse(int(text.size()), text.data(), error);
}

TEST(XmlDocument, ParsesTextAttributesAndStructure) {
  CXmlDocument doc;
  ASSERT_EQ(
      Parse(doc, "<rss version=\"2.0\" empty=\"\"><channel>\n <title>A &amp; B</title>\n</channel></rss>"),
      0);
  CXmlNode* rss = doc.root.get();
  ASSERT_NE(rss, nullptr);
  EXPECT_STREQ(rss->name, "rss");
  EXPECT_EQ(rss->AttributeCount(), 1);  // the empty attribute is dropped
  EXPECT_STREQ(rss->GetAttribute("version"), "2.0");
  CXmlNode* channel = rss->FindChild("channel");
  EXPECT_STREQ(channel->c_str(), "\n \n");  // whitespace between children is kept
  EXPECT_STREQ(channel->GetChildText("title"), "A & B");
  EXPECT_EQ(doc.current, nullptr);
}

TEST(XmlDocument, ByteOrderMarkIsSkipped) {
  const std::string body = "<a x=\"1\">t</a>";
  CXmlDocument plain, marked;
  ASSERT_EQ(Parse(plain, body), 0);
  ASSERT_EQ(Parse(marked, "\xEF\xBB\xBF" + body), 0);
  CStrBuf a, b;
  plain.Write(a);
  marked.Write(b);
  EXPECT_STREQ(a.c_str(), b.c_str());
}

TEST(XmlDocument, EmptyTextKeepsTheOldRoot) {
  CXmlDocument doc;
  ASSERT_EQ(Parse(doc, "<a/>"), 0);
  EXPECT_EQ(doc.Parse(0, "", nullptr), kXmlNoText);
  EXPECT_EQ(doc.Parse(5, nullptr, nullptr), kXmlNoText);
  ASSERT_NE(doc.root, nullptr);
  EXPECT_STREQ(doc.root->name, "a");
}

TEST(XmlDocument, RawTextModeKeepsUtf8AndDecodedModeMakesLatin1) {
  const std::string text = "<a t=\"caf\xC3\xA9\">caf\xC3\xA9 &#8212;</a>";
  CXmlDocument decoded(0), raw(1);
  ASSERT_EQ(Parse(decoded, text), 0);
  ASSERT_EQ(Parse(raw, text), 0);
  EXPECT_STREQ(decoded.root->c_str(), "caf\xE9 \xE2\x80\x94");  // beyond Latin-1 stays UTF-8
  EXPECT_STREQ(decoded.root->GetAttribute("t"), "caf\xE9");
  EXPECT_STREQ(raw.root->c_str(), "caf\xC3\xA9 \xE2\x80\x94");
  EXPECT_STREQ(raw.root->GetAttribute("t"), "caf\xC3\xA9");
  EXPECT_EQ(raw.root->rawTextMode, 1);
}

// Decoded text is AppendEncoded mode 2 of each piece the parser delivers; a
// CDATA section without line breaks arrives as one piece, references and all.
TEST(XmlDocument, DecodedTextIsModeTwoOfTheRawText) {
  const char* fragments[] = {"&amp;",
                             "&lt;",
                             "&gt;x",
                             "&apos;",
                             "&quot;",
                             "&",
                             "&a",
                             "&#",
                             "&#1",
                             "&#65;",
                             "&#256",
                             "&#9999;",
                             "&#0;",
                             "\xC3\xA9",
                             "\xC3\xBF",
                             "\xC2\x80",
                             "\xC4\x80",
                             "\xE2\x80\x94",
                             "\xF0\x9F\x98\x80",
                             "\xE0\xA0\x80",
                             "a",
                             " ",
                             ";",
                             "#1"};
  uint32_t seed = 12345;
  for (int round = 0; round < 300; ++round) {
    std::string body;
    int n = 1 + round % 40;
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      body += fragments[(seed >> 16) % (sizeof(fragments) / sizeof(fragments[0]))];
    }
    std::string text = "<a><![CDATA[" + body + "]]></a>";
    CXmlDocument decoded(0), raw(1);
    ASSERT_EQ(Parse(decoded, text), 0) << body;
    ASSERT_EQ(Parse(raw, text), 0) << body;
    CStrBuf expected;
    expected.AppendEncoded(raw.root->length, raw.root->data, 2);
    ASSERT_EQ(std::string(decoded.root->data, size_t(decoded.root->length)),
              std::string(expected.data, size_t(expected.length)))
        << body;
  }
}

// An attribute value is AppendEncoded mode 2 of the value the parser
// delivers, kept up to the first NUL a "&#0;" makes; a value that decodes
// to nothing adds no attribute. Values of every length run through the
// decoder's block and byte paths alike.
TEST(XmlDocument, DecodedAttributeIsModeTwoOfTheRawValue) {
  const char* fragments[] = {"&amp;",
                             "&lt;",
                             "&amp;lt;",
                             "&amp;#65;",
                             "&amp;#0;",
                             "&amp;#256",
                             "&amp;",
                             "&amp;#",
                             "\xC3\xA9",
                             "\xC3\xBF",
                             "\xC2\x80",
                             "\xC4\x80",
                             "\xE2\x80\x94",
                             "\xE0\xA4\xB9",
                             "\xF0\x9F\x98\x80",
                             "\xEF\xBF\xBD",
                             "a",
                             " ",
                             ";",
                             "#1",
                             "&#233;",
                             "&#x10000;"};
  uint32_t seed = 777;
  for (int round = 0; round < 400; ++round) {
    std::string value;
    int n = 1 + round % 40;
    for (int i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      value += fragments[(seed >> 16) % (sizeof(fragments) / sizeof(fragments[0]))];
    }
    std::string text = "<a v=\"" + value + "\" w=\"x\"/>";
    CXmlDocument decoded(0), raw(1);
    ASSERT_EQ(Parse(decoded, text), 0) << value;
    ASSERT_EQ(Parse(raw, text), 0) << value;
    const char* rawValue = raw.root->GetAttribute("v");
    ASSERT_NE(rawValue, nullptr) << value;
    CStrBuf expected;
    expected.AppendEncoded(int(std::strlen(rawValue)), rawValue, 2);
    const char* got = decoded.root->GetAttribute("v");
    if (expected.c_str()[0] == '\0') {
      EXPECT_EQ(got, nullptr) << value;
      EXPECT_EQ(decoded.root->AttributeCount(), 1) << value;
    } else {
      ASSERT_NE(got, nullptr) << value;
      EXPECT_STREQ(got, expected.c_str()) << value;
      EXPECT_EQ(decoded.root->AttributeCount(), 2) << value;
    }
    EXPECT_STREQ(decoded.root->GetAttribute("w"), "x");
  }
}

TEST(XmlDocument, CdataFlagOnlyWhenKept) {
  const std::string text = "<a><b><![CDATA[<p>x</p>]]></b><c>y</c></a>";
  CXmlDocument keep(1, true), drop(1, false);
  ASSERT_EQ(Parse(keep, text), 0);
  ASSERT_EQ(Parse(drop, text), 0);
  EXPECT_EQ(keep.root->FindChild("b")->cdata, 1);
  EXPECT_EQ(keep.root->FindChild("c")->cdata, 0);
  EXPECT_EQ(drop.root->FindChild("b")->cdata, 0);
  EXPECT_STREQ(keep.root->GetChildText("b"), "<p>x</p>");
}

TEST(XmlDocument, ErrorMessageQuotesTheContext) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // An '<' at index 100 followed by a blank fails at 101: the context is
  // the 32 bytes from 85.
  std::string long100 = "<a>" + std::string(97, 'x') + "< " + std::string(20, 'y');
  const Case cases[] = {
      {"<a><</a>", "error 'not well-formed (invalid token)' at line 1, byte index 4 [< 0x60] in [<a><</a>]"},
      {long100,
       "error 'not well-formed (invalid token)' at line 1, byte index 101 [  0x32] in "
       "[xxxxxxxxxxxxxxx< yyyyyyyyyyyyyyy]"},
      // A truncated document fails at its very end: nothing is read past it.
      {"<a><b>", "error 'no element found' at line 1, byte index 6 [  0x0] in [<a><b>]"},
  };
  for (const Case& c : cases) {
    CXmlDocument doc;
    CStrBuf error("old text");
    EXPECT_EQ(Parse(doc, c.text, &error), kXmlParseError);
    EXPECT_STREQ(error.c_str(), c.expected);
  }
}

TEST(XmlDocument, PartialTreeStaysAfterAnError) {
  CXmlDocument doc;
  ASSERT_EQ(Parse(doc, "<a><b>1</b><c>"), kXmlParseError);
  ASSERT_NE(doc.root, nullptr);
  EXPECT_STREQ(doc.root->GetChildText("b"), "1");
}

// An element's text gathers every piece around its children, and the text
// of the elements still open when an error stops the parse is kept.
TEST(XmlDocument, TextAroundChildrenAndBeforeAnError) {
  const std::string mixed = "<a>x &amp; y\n<b>&lt;1&gt;</b>\nz\xC3\xA9<c/>w&#38;</a>";
  CXmlDocument decoded(0), raw(1);
  ASSERT_EQ(Parse(decoded, mixed), 0);
  ASSERT_EQ(Parse(raw, mixed), 0);
  EXPECT_STREQ(decoded.root->c_str(), "x & y\n\nz\xE9w&");
  EXPECT_STREQ(raw.root->c_str(), "x & y\n\nz\xC3\xA9w&");
  EXPECT_STREQ(decoded.root->GetChildText("b"), "<1>");
  EXPECT_EQ(decoded.root->FindChild("c")->length, 0);

  CXmlDocument broken(0);
  ASSERT_EQ(Parse(broken, "<a>one &amp; two<b>three\xC3\xA9</c>"), kXmlParseError);
  ASSERT_NE(broken.root, nullptr);
  EXPECT_STREQ(broken.root->c_str(), "one & two");
  EXPECT_STREQ(broken.root->GetChildText("b"), "three\xE9");
}

// The texts of the <i> elements of a recovered tree that were complete:
// those outside the chain of elements left open at the fault, joined by '|'.
std::string CompleteItems(const CXmlDocument& doc) {
  std::string out;
  if (doc.root == nullptr) return "(no root)";
  for (CXmlNode* i = doc.root->firstChild; i != nullptr; i = i->next) {
    bool open = false;
    for (const CXmlNode* n = doc.repair.unfinished; n != nullptr; n = n->parent) open = open || n == i;
    if (open || std::strcmp(i->Name(), "i") != 0) continue;
    if (!out.empty()) out += '|';
    out += i->c_str();
  }
  return out;
}

TEST(XmlDocument, RecoverReadsPastFaultsOnlyWhenAsked) {
  const std::string head = "<?xml version=\"1.0\"?>\n<r>\n";
  struct Case {
    const char* what;
    std::string text;
    int result;         // with recover
    const char* items;  // complete <i> texts after the recovering parse
    int ampersands;     // bare '&' and cut references
    bool trailing, cut, endedEarly;
    long line;  // of the first '&', else of the fault
  } cases[] = {
      {"bare & at the start", head + "<i>a?x=1&y=2</i>\n<i>b</i>\n<i>c</i>\n</r>", kXmlRepaired,
       "a?x=1&y=2|b|c", 1, false, false, false, 3},
      {"bare & in the middle, in an attribute too",
       head + "<i>a</i>\n<i u=\"?p&q\">b & c</i>\n<i>c</i>\n</r>", kXmlRepaired, "a|b & c|c", 2, false, false,
       false, 4},
      {"bare & at the end", head + "<i>a</i>\n<i>b</i>\n<i>c&</i>\n</r>", kXmlRepaired, "a|b|c&", 1, false,
       false, false, 5},
      {"cut reference at the start", head + "<i>&#2...</i>\n<i>b</i>\n<i>c</i>\n</r>", kXmlRepaired,
       "&#2...|b|c", 1, false, false, false, 3},
      {"cut reference in the middle", head + "<i>a</i>\n<i>b &#x2</i>\n<i>c</i>\n</r>", kXmlRepaired,
       "a|b &#x2|c", 1, false, false, false, 4},
      {"cut reference at the end", head + "<i>a</i>\n<i>b</i>\n<i>c &#</i>\n</r>", kXmlRepaired, "a|b|c &#",
       1, false, false, false, 5},
      {"text right after the root", head + "<i>a</i><i>b</i></r>Warning: x.php", kXmlRepaired, "a|b", 0, true,
       false, false, 3},
      {"markup after the root", head + "<i>a</i><i>b</i></r>\n<br />\n<b>Warning</b>: in x.php\n",
       kXmlRepaired, "a|b", 0, true, false, false, 4},
      {"bare & after the root", head + "<i>a</i></r>\nx.php?a=1&b=2", kXmlRepaired, "a", 0, true, false,
       false, 4},
      {"a second root", head + "<i>a</i></r>\n\n<r><i>b</i></r>", kXmlRepaired, "a", 0, true, false, false,
       5},
      {"cut in the first element", head + "<i>a</i", kXmlRepaired, "", 0, false, true, true, 3},
      {"cut in the middle", head + "<i>a</i>\n<i>b</i>\n<i>c", kXmlRepaired, "a|b", 0, false, true, true, 5},
      {"cut in the root's end tag", head + "<i>a</i>\n<i>b</i>\n<i>c</i>\n</r", kXmlRepaired, "a|b|c", 0,
       false, true, true, 6},
      {"broken in the middle", head + "<i>a</i>\n<i>b</j>\n<i>c</i>\n</r>", kXmlRepaired, "a", 0, false, true,
       false, 4},
      {"unknown entity in the middle", head + "<i>a</i>\n<i>&bogus;</i>\n<i>c</i>\n</r>", kXmlRepaired, "a",
       0, false, true, false, 4},
      {"bare & and cut", head + "<i>a&b</i>\n<i>b</i>\n<i>c", kXmlRepaired, "a&b|b", 1, false, true, true, 3},
      // References, CDATA sections and comments keep their ampersands.
      {"& in CDATA and comments stays",
       head + "<i><![CDATA[a&b]]></i><!-- & --><i>&amp;&#38;&#x26;</i>\n<i>x", kXmlRepaired, "a&b|&&&", 0,
       false, true, true, 4},
      {"cut before the root", "<?xml version=\"1.0\"?>\n<", kXmlParseError, "(no root)", 0, false, false,
       false, 0},
      {"broken before the root", "junk <r><i>a</i></r>", kXmlParseError, "(no root)", 0, false, false, false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CXmlDocument strict(0);
    CStrBuf strictError;
    ASSERT_EQ(Parse(strict, c.text, &strictError), kXmlParseError);
    EXPECT_FALSE(strict.repair.Any());

    CXmlDocument doc(0);
    doc.recover = true;
    CStrBuf error;
    ASSERT_EQ(Parse(doc, c.text, &error), c.result);
    // The error is the strict parse's, whatever was read past.
    EXPECT_STREQ(error.c_str(), strictError.c_str());
    EXPECT_EQ(CompleteItems(doc), c.items);
    EXPECT_EQ(doc.repair.bareAmpersands + doc.repair.cutReferences, c.ampersands);
    EXPECT_EQ(doc.repair.trailingIgnored, c.trailing);
    EXPECT_EQ(doc.repair.cut, c.cut);
    EXPECT_EQ(doc.repair.endedEarly, c.endedEarly);
    EXPECT_EQ(doc.repair.cut, doc.repair.unfinished != nullptr);
    if (c.result == kXmlRepaired) {
      EXPECT_EQ(c.ampersands > 0 ? doc.repair.ampersandLine : doc.repair.faultLine, c.line);
      CStrBuf said;
      doc.repair.Describe(said);
      EXPECT_FALSE(said.IsEmpty());
    }
  }
}

TEST(XmlDocument, RecoverNamesEachRepairWithItsLine) {
  CXmlDocument doc(0);
  doc.recover = true;
  const std::string text = "<r>\n<i>a&b &#2</i>\n<i>c</i>\n<i>d";
  ASSERT_EQ(Parse(doc, text), kXmlRepaired);
  CStrBuf said;
  doc.repair.Describe(said);
  EXPECT_STREQ(said.c_str(),
               "1 bare '&' read as text, 1 cut character reference read as text (first at line 2), "
               "the document ends early at line 4 (no element found)");
  ASSERT_EQ(Parse(doc, std::string("<r><i>a</i></r>\nPHP Warning")), kXmlRepaired);
  doc.repair.Describe(said);
  EXPECT_STREQ(said.c_str(), "text after the root element ignored from line 2 (junk after document element)");
  // A good document after a repaired one leaves nothing repaired.
  ASSERT_EQ(Parse(doc, std::string("<r/>")), kXmlOk);
  EXPECT_FALSE(doc.repair.Any());
}

// Ampersands are written out only while the document stays within its
// limit; past it the document is cut at the first of them.
TEST(XmlDocument, RecoverWritesAmpersandsOutOnlyWithinTheDocumentLimit) {
  const std::string text = "<r><i>a</i><i>&&&&&&</i><i>c</i></r>";
  for (int limit : {int(text.size()) + 24, int(text.size()) + 23}) {
    CXmlDocument doc(0);
    doc.recover = true;
    doc.limits.maxDocumentBytes = limit;
    ASSERT_EQ(Parse(doc, text), kXmlRepaired) << limit;
    const bool within = limit == int(text.size()) + 24;
    EXPECT_EQ(CompleteItems(doc), within ? "a|&&&&&&|c" : "a") << limit;
    EXPECT_EQ(doc.repair.bareAmpersands, within ? 6 : 0) << limit;
    EXPECT_EQ(doc.repair.cut, !within) << limit;
  }
}

TEST(XmlDocument, RecoverLeavesLimitsRefusing) {
  std::string deep = "<r>";
  for (int i = 0; i < 40; ++i) deep += "<i>";
  for (const std::string& text : {deep, "<r>" + std::string(200, 'x') + "&"}) {
    CXmlDocument doc(0);
    doc.recover = true;
    doc.limits.maxDepth = 20;
    doc.limits.maxTextBytes = 100;
    CStrBuf error;
    EXPECT_EQ(Parse(doc, text, &error), kXmlParseError) << error.c_str();
    EXPECT_FALSE(doc.repair.Any());
  }
}

TEST(XmlDocument, HostileInputsAreRefused) {
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"lollollollollollollollollollol\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">"
      "]><l>&i;</l>";
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  std::string manyAttributes = "<a";
  for (int i = 0; i < 300; ++i) manyAttributes += " a" + std::to_string(i) + "=\"v\"";
  manyAttributes += "/>";
  std::string hugeAttribute = "<a v=\"" + std::string(2 << 20, 'x') + "\"/>";

  struct Case {
    const char* what;
    const std::string& text;
    const char* reason;
  };
  const Case cases[] = {
      {"billion laughs", laughs, "amplification"},
      {"deep nesting", deep, "nested deeper than 256"},
      {"many attributes", manyAttributes, "more than 256 attributes"},
      {"huge attribute", hugeAttribute, "attribute value longer than"},
  };
  for (const Case& c : cases) {
    CXmlDocument doc;
    CStrBuf error;
    EXPECT_EQ(Parse(doc, c.text, &error), kXmlParseError) << c.what;
    EXPECT_NE(error.Find(c.reason), nullptr) << c.what << ": " << error.c_str();
  }
}

TEST(XmlDocument, ExternalEntitiesAreNeverLoaded) {
  CXmlDocument doc(1);
  const std::string text =
      "<!DOCTYPE a SYSTEM \"/etc/passwd\" [<!ENTITY ext SYSTEM \"/etc/passwd\">]><a>&ext;|&other;</a>";
  ASSERT_EQ(Parse(doc, text), 0);
  EXPECT_STREQ(doc.root->c_str(), "|");
}

TEST(XmlDocument, SizeLimitsCanBeLowered) {
  CXmlDocument doc;
  doc.limits.maxDocumentBytes = 10;
  CStrBuf error;
  EXPECT_EQ(Parse(doc, "<a>0123456789</a>", &error), kXmlParseError);
  EXPECT_NE(error.Find("longer than 10 bytes"), nullptr) << error.c_str();

  CXmlDocument text;
  text.limits.maxTextBytes = 8;
  EXPECT_EQ(Parse(text, "<a>0123456789</a>", &error), kXmlParseError);
  EXPECT_NE(error.Find("text longer than 8"), nullptr) << error.c_str();

  // Elements count whatever their size; the root is one of them.
  for (bool arena : {false, true}) {
    CXmlDocument nodes;
    nodes.useArena = arena;
    nodes.limits.maxNodes = 3;
    EXPECT_EQ(Parse(nodes, "<a><b/><c/></a>"), 0) << arena;
    EXPECT_EQ(Parse(nodes, "<a><b/><c/><d/></a>", &error), kXmlParseError) << arena;
    EXPECT_NE(error.Find("more than 3 elements"), nullptr) << error.c_str();
  }
}

TEST(XmlDocument, EncodingModeOverridesTheDeclaration) {
  const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xE9</a>";
  CXmlDocument utf8(1), latin1(1);
  EXPECT_EQ(Parse(utf8, text), kXmlParseError);
  latin1.encodingMode = kXmlEncodingLatin1;
  ASSERT_EQ(Parse(latin1, text), 0);
  EXPECT_STREQ(latin1.root->c_str(), "\xC3\xA9");
}

TEST(XmlDocument, CharsetTableServesEncodingsExpatDoesNotKnow) {
  CXmlDocument cp1252(1);
  ASSERT_EQ(Parse(cp1252, "<?xml version=\"1.0\" encoding=\"Windows-1252\"?><a>\x93\x80\x93</a>"), 0);
  EXPECT_STREQ(cp1252.root->c_str(), "\xE2\x80\x9C\xE2\x82\xAC\xE2\x80\x9C");

  CXmlDocument unknown;
  CStrBuf error;
  EXPECT_EQ(Parse(unknown, "<?xml version=\"1.0\" encoding=\"x-none\"?><a/>", &error), kXmlParseError);
  EXPECT_NE(error.Find("unknown encoding"), nullptr) << error.c_str();
}

// Every single-byte charset of the charset table that expat does not know
// reads as the converter's table for it, with expat's own conversion (a
// document type) and handed to expat as UTF-8 alike.
TEST(XmlDocument, SingleByteCharsetsReadAsTheConverterTables) {
  auto utf8 = [](uint32_t c) {
    std::string out;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
    return out;
  };
  int checked = 0;
  for (int index = 0; index < kCharsetCount; ++index) {
    const char* name = CharsetNameOfIndex(index);
    if (!IsSingleByteCharset(index) || CharsetIndexByMimeName(name) != index) continue;
    if (strcasecmp(name, "ISO-8859-1") == 0 || strcasecmp(name, "US-ASCII") == 0) continue;  // expat's own
    CCharsetConverter converter;
    CStrBuf probe(" ");
    converter.ConvertString(index, kCharsetUtf8, probe);
    uint32_t table[256];
    if (converter.CopySingleByteTable(table) == 0) {
      // No table (UTF-7): refused as an encoding expat does not know.
      CXmlDocument doc(1);
      CStrBuf error;
      const std::string text = std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?><a/>";
      EXPECT_EQ(Parse(doc, text, &error), kXmlParseError) << name;
      EXPECT_NE(error.Find("unknown encoding"), nullptr) << name << ": " << error.c_str();
      continue;
    }
    std::string bytes, expected;
    for (int b = 0x80; b < 0x100; ++b) {
      uint32_t c = table[b];
      if (c < 0x80 || c > 0xFFFD || (c >= 0xD800 && c <= 0xDFFF)) continue;
      bytes += char(b);
      expected += utf8(c);
    }
    for (const char* prolog : {"", "<!DOCTYPE a>"}) {
      CXmlDocument doc(1);
      doc.useArena = true;
      const std::string text =
          std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?>" + prolog + "<a>" + bytes + "</a>";
      CStrBuf error;
      ASSERT_EQ(Parse(doc, text, &error), 0) << name << " " << prolog << ": " << error.c_str();
      EXPECT_EQ(std::string(doc.root->c_str(), size_t(doc.root->length)), expected) << name << " " << prolog;
    }
    ++checked;
  }
  EXPECT_GE(checked, 8);  // the Windows and ISO rows, KOI8-R, ...
}

TEST(XmlDocument, CleanText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"junk\n<a>x</a>", "<a>x</a>"},
      {"no element", ""},
      {"<a>it`s it\x92s</a>", "<a>it's it's</a>"},
      {"<a>\x01\x08\x0B\x0C\x0E\x13\x18\x19\x91|\t\n\r\x14\x1A</a>", "<a>         |\t\n\r\x14\x1A</a>"},
      {"<a>A & B &amp; C &nbsp;</a>", "<a>A &amp; B &amp; C &amp;nbsp;</a>"},
      {"<a>\xA3"
       "5 at 20\xB0</a>",
       "<a>&#163;5 at 20&#176;</a>"},
      // Blanks made from stray bytes count around a bare ampersand.
      {"<a>x\x01& y z &\x91w</a>", "<a>x &amp; y z &amp; w</a>"},
      {"<a>x\x01&y</a>", "<a>x &y</a>"},
  };
  for (const Case& c : cases) {
    CStrBuf text(int(c.in.size()), c.in.data());
    CXmlDocument::CleanText(text);
    EXPECT_EQ(std::string(text.data != nullptr ? text.data : "", size_t(text.length)), c.out) << c.in;
  }
}

// The byte-at-a-time reading of CleanText's rule after the first '<', as a
// model: stray bytes cleaned, '&' between blanks and "&nbsp;" escaped, '\xA3'
// and '\xB0' as references.
std::string CleanModel(const std::string& text) {
  auto cleaned = [](unsigned char c) -> char {
    if (c == 0x60 || c == 0x92) return '\'';
    if ((c >= 0x01 && c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x13) || c == 0x18 ||
        c == 0x19 || c == 0x91)
      return ' ';
    return char(c);
  };
  size_t lt = text.find('<');
  if (lt == std::string::npos) return "";
  std::string in = text.substr(lt), out;
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '&' && i > 0 && cleaned(in[i - 1]) == ' ' && i + 1 < in.size() && cleaned(in[i + 1]) == ' ') {
      out += "&amp;";
    } else if (c == '&' && in.compare(i, 6, "&nbsp;") == 0) {
      out += "&amp;nbsp;";
      i += 5;
    } else if (c == 0xA3) {
      out += "&#163;";
    } else if (c == 0xB0) {
      out += "&#176;";
    } else {
      out += cleaned(c);
    }
  }
  return out;
}

TEST(XmlDocument, CleanTextMatchesTheModelOnRandomTexts) {
  std::mt19937 rng(3);
  const char* pieces[] = {"<a>",  "x",    " ", "&",    "&nbsp;", "&amp;", "\x01",
                          "\x91", "\x92", "`", "\xA3", "\xB0",   "\xE9"};
  for (int round = 0; round < 1000; round++) {
    std::string text;
    size_t target = rng() % 40;
    while (text.size() < target) text += pieces[rng() % std::size(pieces)];
    CStrBuf buffer(int(text.size()), text.data());
    CXmlDocument::CleanText(buffer);
    ASSERT_EQ(std::string(buffer.c_str(), size_t(buffer.length)), CleanModel(text)) << round;
  }
}

// Long texts of plain words and letters of the upper half, with the bytes
// CleanText changes strewn among them: the blocks it passes whole and the
// bytes it stops at read as the model reads them.
TEST(XmlDocument, CleanTextOfLongLatinTextsMatchesTheModel) {
  std::mt19937 rng(11);
  const char* plain[] = {"plain words ", "caf\xE9 ", "\xC0\xFF\x80\xA0", "na\xEFve ", "\n", "\t", "<p>"};
  const char* changed[] = {"&", " & ", "&nbsp;", "\x01", "\x19", "\x91", "\x92", "`", "\xA3", "\xB0"};
  for (int round = 0; round < 500; round++) {
    std::string text = "<a>";
    size_t target = 16 + rng() % 400;
    while (text.size() < target)
      text += rng() % 8 == 0 ? changed[rng() % std::size(changed)] : plain[rng() % std::size(plain)];
    CStrBuf buffer(int(text.size()), text.data());
    CXmlDocument::CleanText(buffer);
    ASSERT_EQ(std::string(buffer.c_str(), size_t(buffer.length)), CleanModel(text)) << round;
  }
}

// --- The arena ---

// Names, texts, text offsets and attributes of a subtree, as one text.
std::string Dump(const CXmlNode& node) {
  std::string out = std::string("<") + node.Name() + " @" + std::to_string(node.textOffset);
  for (int i = 0; i < node.AttributeCount(); ++i)
    out += std::string(" ") + node.GetAttributeNames()->GetAt(i) + "=" + node.GetAttributeValues()->GetAt(i);
  out += " [" + std::string(node.c_str(), size_t(node.length)) + "]";
  for (const CXmlNode* child = node.firstChild; child != nullptr; child = child->next) out += Dump(*child);
  return out + ">";
}

std::string ManyChildren() {
  std::string text = "<list>";
  for (int i = 0; i < 2000; ++i)
    text += "\n  <i n=\"" + std::to_string(i) + "\">v" + std::to_string(i) + "</i> tail";
  return text + "\n</list>";
}

// A tree built in the arena is the tree built on the heap, in both text
// modes, with mixed content that resumes after many children, and for the
// partial tree an error leaves.
TEST(XmlDocument, ArenaTreeIsTheHeapTree) {
  const std::string documents[] = {
      "<rss version=\"2.0\"><channel>\n <title>A &amp; B \xC3\xA9</title>\n<x/></channel></rss>",
      "<p>one <b>two</b> three <i>four <u>five</u></i> six<![CDATA[ <seven> ]]></p>",
      ManyChildren(),
      "<a><b>text<c>more</c></b><d>unclosed",
      // Several attributes: empty values and values that decode to nothing
      // are left out between kept ones; names and values of every length.
      "<e a=\"1\" empty=\"\" z=\"&amp;#0;gone\" long-attribute-name=\"x &lt; y &amp;amp; \xC3\xA9\" "
      "b=\"&#233;\"><f only=\"\"/><g n=\"v\" m=\"w\"/></e>",
  };
  for (const std::string& text : documents) {
    for (int rawMode : {0, 1}) {
      CXmlDocument heap(rawMode), arena(rawMode);
      arena.useArena = true;
      int heapResult = heap.Parse(int(text.size()), text.data());
      EXPECT_EQ(arena.Parse(int(text.size()), text.data()), heapResult);
      ASSERT_NE(heap.root, nullptr);
      ASSERT_NE(arena.root, nullptr);
      EXPECT_TRUE(arena.root->InArena());
      EXPECT_FALSE(heap.root->InArena());
      EXPECT_EQ(Dump(*arena.root), Dump(*heap.root)) << text.substr(0, 40);
    }
  }
}

// Attributes of an arena node read back, and stay whole when one of them
// is changed or another added (they move to the heap then).
TEST(XmlDocument, ArenaAttributesChangeLikeHeapOnes) {
  const std::string text = "<e a=\"1\" empty=\"\" b=\"two\" c=\"three\"><f d=\"4\"/></e>";
  CXmlDocument doc(1);
  doc.useArena = true;
  ASSERT_EQ(doc.Parse(int(text.size()), text.data()), 0);
  CXmlNode* root = doc.root.get();
  ASSERT_EQ(root->AttributeCount(), 3);
  EXPECT_STREQ(root->GetAttribute("a"), "1");
  EXPECT_EQ(root->GetAttribute("empty"), nullptr);
  EXPECT_STREQ(root->GetAttribute("c"), "three");
  root->SetAttribute("b", "changed");
  root->AddAttribute("new", "added");
  EXPECT_EQ(Dump(*root), "<e @0 a=1 b=changed c=three new=added []<f @0 d=4 []>>");
  EXPECT_STREQ(root->firstChild->GetAttribute("d"), "4");
}

// A node detached from an arena document and cloned outlives the document;
// the detached node itself is destroyed without freeing arena memory.
TEST(XmlDocument, ArenaNodeClonedOutlivesTheDocument) {
  std::unique_ptr<CXmlNode> kept;
  {
    CXmlDocument doc(1);
    doc.useArena = true;
    const std::string text =
        "<rss><channel><cloud domain=\"d\" port=\"80\">c<x>y</x></cloud></channel></rss>";
    ASSERT_EQ(doc.Parse(int(text.size()), text.data()), 0);
    CXmlNode* channel = doc.root->FindChild("channel");
    ASSERT_NE(channel, nullptr);
    std::unique_ptr<CXmlNode> detached = channel->DetachChild(channel->FindChild("cloud"));
    ASSERT_NE(detached, nullptr);
    kept = detached->Clone();
    EXPECT_EQ(Dump(*kept), Dump(*detached));
    EXPECT_FALSE(kept->InArena());
  }
  EXPECT_STREQ(kept->GetAttribute("port"), "80");
  EXPECT_STREQ(kept->GetChildText("x"), "y");
  EXPECT_EQ(kept->FindChild("x")->parent, kept.get());
  kept->SetText("grows on the heap as any node");
  kept->SetName("renamed");
  EXPECT_STREQ(kept->c_str(), "grows on the heap as any node");
}

// A second parse replaces the tree and reuses the arena; texts of arena
// nodes can be changed in place, and a renamed arena node keeps its new name.
TEST(XmlDocument, ArenaDocumentParsesAgain) {
  CXmlDocument doc(1);
  doc.useArena = true;
  const std::string first = ManyChildren();
  ASSERT_EQ(doc.Parse(int(first.size()), first.data()), 0);
  const std::string second = "<b><t>x <em>y</em>  z</t></b>";
  ASSERT_EQ(doc.Parse(int(second.size()), second.data()), 0);
  CXmlNode* t = doc.root->FindChild("t");
  ASSERT_NE(t, nullptr);
  t->RemoveBetweenMarkers(1, "<", 1, ">", ' ', true);
  t->length = CollapseWhitespaceN(t->length, t->data);
  EXPECT_STREQ(t->c_str(), "x z");
  t->SetName("title");
  EXPECT_STREQ(doc.root->FindChild("title")->Name(), "title");
}

// Attributes of an arena node are read in place and move to the heap when
// one is changed or added; the document then dies without freeing any of
// the arena's bytes.
TEST(XmlDocument, ArenaAttributesMoveToTheHeapWhenChanged) {
  for (int rawMode : {0, 1}) {
    CXmlDocument doc(rawMode);
    doc.useArena = true;
    const std::string text = "<a x=\"1\" y=\"&amp;2\" e=\"\"><b z=\"3\"/><c/></a>";
    ASSERT_EQ(Parse(doc, text), 0);
    CXmlNode* a = doc.root.get();
    EXPECT_EQ(a->AttributeCount(), 2);
    EXPECT_STREQ(a->GetAttribute("y"), "&2");
    EXPECT_EQ(a->GetAttribute("e"), nullptr);
    a->SetAttribute("x", "changed");
    a->AddAttribute("w", "added");
    EXPECT_STREQ(Dump(*a).c_str(), "<a @0 x=changed y=&2 w=added []<b @0 z=3 []><c @0 []>>");
    CXmlNode* b = a->FindChild("b");
    b->AddAttribute("n", "new");
    EXPECT_STREQ(b->GetAttribute("z"), "3");
    EXPECT_STREQ(b->GetAttribute("n"), "new");
    std::unique_ptr<CXmlNode> clone = b->Clone();
    EXPECT_EQ(Dump(*clone), Dump(*b));
  }
}

// What left the arena (heap nodes linked in, prefixes taught by lookups,
// new names, changed attributes) is freed with the tree, on a new parse
// and with the document; what stayed is left to the arena. The sanitizer's
// leak check sees the rest.
TEST(XmlDocument, ArenaTreeFreesWhatLeftTheArena) {
  CXmlDocument doc(1);
  doc.useArena = true;
  const std::string text = "<p:a xmlns:p=\"urn:x\"><p:b><p:c k=\"v\">t</p:c></p:b><p:d/></p:a>";
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(doc.Parse(int(text.size()), text.data()), 0);
    CXmlNode* a = doc.root.get();
    ASSERT_TRUE(a->SetPrefixFromNamespace("urn:x"));
    CXmlNode* c = a->FindChild("c", nullptr, true);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->GetPrefix().c_str(), "p:");
    c->SetAttribute("k", "changed");
    a->FindChild("d")->SetName("renamed");
    auto heap = std::make_unique<CXmlNode>("heap", "on the heap", 1, 0);
    heap->AppendChild(std::make_unique<CXmlNode>("inner", "below it", 1, 0));
    c->AppendChild(std::move(heap));
    EXPECT_STREQ(a->FindChild("*:heap", nullptr, true)->GetChildText("*:inner"), "below it");
  }
}

// --- Documents in single-byte charsets ---

// A document of random pieces in a single-byte charset: high bytes in text,
// attribute values and names, references, CDATA, comments, and now and then
// a fault. prolog goes between the declaration and the root element.
std::string SingleByteDocument(std::mt19937& rng, const char* encoding, const std::string& prolog) {
  const char* pieces[] = {"<b>",
                          "</b>",
                          "<c k=\"v\xE0\xC1\"/>",
                          "\xE9\xC0\xFF",
                          "plain text ",
                          "&amp;",
                          "&#233;",
                          "\n",
                          "\x93\x9F",
                          "<!-- \xF0 -->",
                          "<![CDATA[\xE1<\xE2]]>",
                          "<\xC0n>t</\xC0n>",
                          "<d a='\xA0'>\xA4</d>"};
  // Bytes some of the charsets leave unmapped or refuse in names, and faults.
  const char* rare[] = {"\x98", "\x80", "<\xB7x/>", "<\xAAy/>", "\x01", "</b>", "<e>"};
  std::string text = std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>" + prolog + "<a>";
  int open = 0;
  for (int n = int(rng() % 30); n > 0; --n) {
    std::string piece = rng() % 40 == 0 ? rare[rng() % std::size(rare)] : pieces[rng() % std::size(pieces)];
    if (piece == "<b>") ++open;
    if (piece == "</b>" && open-- == 0) piece = "";
    text += piece;
  }
  while (open-- > 0) text += "</b>";
  return text + "</a>";
}

std::string WithoutContext(const CStrBuf& error) {
  std::string text(error.c_str());
  return text.substr(0, text.find(" in ["));
}

// A single-byte document reads the same whether expat converts its bytes or
// it is handed to expat as UTF-8: the same tree, and on a fault the same
// error at the same line and byte of the document as given. A document type
// keeps a document with expat's own conversion; a comment of the same length
// does not.
TEST(XmlDocument, SingleByteDocumentsReadAsExpatReadsThem) {
  const std::string doctype = "<!DOCTYPE a>";
  const std::string comment = "<!-- note-->";
  ASSERT_EQ(doctype.size(), comment.size());
  std::mt19937 rng(7);
  struct Reading {
    const char* declared;
    int mode;
  };
  const Reading readings[] = {{"windows-1251", 0},           {"Windows-1252", 0}, {"ISO-8859-1", 0},
                              {"UTF-8", kXmlEncodingLatin1}, {"koi8-r", 0},       {"iso-8859-15", 0}};
  int failures = 0;
  for (int round = 0; round < 600; ++round) {
    const Reading& reading = readings[size_t(round) % std::size(readings)];
    std::mt19937 twin = rng;
    const std::string expat = SingleByteDocument(rng, reading.declared, doctype);
    const std::string transcoded = SingleByteDocument(twin, reading.declared, comment);
    for (int rawMode : {0, 1}) {
      CXmlDocument reference(rawMode), doc(rawMode);
      reference.encodingMode = doc.encodingMode = reading.mode;
      doc.useArena = rawMode == 1;
      CStrBuf referenceError, error;
      int expected = Parse(reference, expat, &referenceError);
      ASSERT_EQ(Parse(doc, transcoded, &error), expected) << round << ": " << transcoded;
      EXPECT_EQ(WithoutContext(error), WithoutContext(referenceError)) << round;
      ASSERT_EQ(doc.root != nullptr, reference.root != nullptr) << round;
      if (doc.root != nullptr) {
        EXPECT_EQ(Dump(*doc.root), Dump(*reference.root)) << round << ": " << transcoded;
      }
      failures += expected != 0 ? 1 : 0;
    }
  }
  // Both sides of the comparison occur often.
  EXPECT_GT(failures, 200) << failures;
  EXPECT_LT(failures, 1000) << failures;

  // A large document is measured before it is written for expat.
  std::string body = "<a>";
  for (int i = 0; i < 30000; ++i) body += "\xE0\xFF x<b k='\xC1'/>";
  body += "</a>";
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
  CXmlDocument reference(1), doc(1);
  doc.useArena = true;
  ASSERT_EQ(Parse(reference, declaration + doctype + body), 0);
  ASSERT_EQ(Parse(doc, declaration + comment + body), 0);
  EXPECT_EQ(Dump(*doc.root), Dump(*reference.root));
}

// Latin text in single-byte charsets: long ASCII runs with one high byte
// here and there, runs of high bytes, and now and then a fault (a control
// byte or a stray '<') after either: the same tree as expat's own
// conversion, and the same error at the same place.
TEST(XmlDocument, SingleByteLatinTextReadsAsExpatReadsIt) {
  std::mt19937 rng(23);
  const char* pieces[] = {"plain words and more words ",
                          "caf\xE9 ",
                          "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8 ",
                          "x\xE9y",
                          "<b>t\xF0</b>",
                          "\n"};
  const char* faults[] = {"\x01", "<", "\xE9\x02", "\xE9<"};
  const char* encodings[] = {"windows-1251", "windows-1252", "ISO-8859-1"};
  const std::string doctype = "<!DOCTYPE a>";
  const std::string comment = "<!-- note-->";
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    const char* encoding = encodings[size_t(round) % std::size(encodings)];
    std::string body = "<a>";
    for (int n = 4 + int(rng() % 40); n > 0; --n)
      body += rng() % 80 == 0 ? faults[rng() % std::size(faults)] : pieces[rng() % std::size(pieces)];
    body += "</a>";
    const std::string declaration = std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?>";
    CXmlDocument reference(1), doc(1);
    doc.useArena = true;
    CStrBuf referenceError, error;
    int expected = Parse(reference, declaration + doctype + body, &referenceError);
    ASSERT_EQ(Parse(doc, declaration + comment + body, &error), expected) << round << ": " << body;
    EXPECT_EQ(WithoutContext(error), WithoutContext(referenceError)) << round;
    if (expected == 0) {
      EXPECT_EQ(Dump(*doc.root), Dump(*reference.root)) << round << ": " << body;
    }
    failures += expected != 0 ? 1 : 0;
  }
  // Both sides of the comparison occur.
  EXPECT_GT(failures, 10) << failures;
  EXPECT_LT(failures, 250) << failures;
}

// Documents one after another on one thread, each after a parse that
// failed, was stopped by a limit or used another encoding, read as alone.
TEST(XmlDocument, ParsesOneDocumentAfterAnother) {
  struct Step {
    std::string text;
    int mode;
    int result;
    const char* rootText;  // or the start of the error
  };
  const Step steps[] = {
      {"<a>" + std::string(300, 'x') + "</a>", 0, kXmlParseError, "error 'text longer than 100 bytes'"},
      {"<a>\xE9</a>", kXmlEncodingLatin1, 0, "\xC3\xA9"},
      {"<a><</a>", 0, kXmlParseError, "error 'not well-formed (invalid token)' at line 1, byte index 4"},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>\xE0</a>", 0, 0, "\xD0\xB0"},
      {"<?xml version=\"1.0\" encoding=\"x-none\"?><a/>", 0, kXmlParseError, "error 'unknown encoding'"},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>\xE0<b></a>", 0, kXmlParseError,
       "error 'mismatched tag' at line 1, byte index 54 [a 0x97]"},
      {"<a>\xC3\xA9</a>", 0, 0, "\xC3\xA9"},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Step& step : steps) {
      CXmlDocument doc(1);
      doc.encodingMode = step.mode;
      doc.limits.maxTextBytes = 100;
      CStrBuf error;
      ASSERT_EQ(Parse(doc, step.text, &error), step.result) << step.text << ": " << error.c_str();
      if (step.result == 0) {
        EXPECT_STREQ(doc.root->c_str(), step.rootText);
      } else {
        EXPECT_EQ(std::strncmp(error.c_str(), step.rootText, std::strlen(step.rootText)), 0)
            << step.text << ": " << error.c_str();
      }
    }
  }
}

// --- xmlinclude ---

class XmlInclude : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_ / "parts.xml",
              "<parts><group name=\"g1\"><item>one</item><item>two</item></group>"
              "<group name=\"g2\"><item>three</item></group><file>F</file></parts>");
    WriteText(dir_ / "tpl.xml", "<tpl>Hello NAME</tpl>");
  }

  // Parses with includes expanded against the temporary folder.
  std::unique_ptr<CXmlDocument> ParseTrusted(const std::string& text) {
    auto doc = std::make_unique<CXmlDocument>();
    doc->expandIncludes = true;
    doc->baseFolder.Set(dir_.path().c_str());
    CStrBuf error;
    EXPECT_EQ(doc->Parse(int(text.size()), text.data(), &error), 0) << error.c_str();
    return doc;
  }

  std::string Written(const CXmlDocument& doc) {
    CStrBuf out;
    doc.Write(out);
    return out.c_str();
  }

  TempDir dir_;
};

TEST_F(XmlInclude, OffByDefault) {
  CXmlDocument doc;
  doc.baseFolder.Set(dir_.path().c_str());
  std::string text = "<r><xmlinclude file=\"parts.xml\" type=\"plain\"/></r>";
  ASSERT_EQ(Parse(doc, text), 0);
  CXmlNode* inc = doc.root->FindChild("xmlinclude");
  ASSERT_NE(inc, nullptr);
  EXPECT_EQ(inc->firstChild, nullptr);
  EXPECT_STREQ(inc->GetAttribute("file"), "parts.xml");
}

TEST_F(XmlInclude, OutsideFileInAFeedIncludesNothing) {
  CXmlDocument feed;
  std::string text = "<rss><xmlinclude file=\"/etc/passwd\" type=\"plain\"/></rss>";
  ASSERT_EQ(Parse(feed, text), 0);
  CStrBuf out;
  feed.Write(out);
  EXPECT_EQ(out.Find("root:"), nullptr);
  EXPECT_STREQ(out.c_str(), "<rss><xmlinclude file=\"/etc/passwd\" type=\"plain\"/>\n</rss>\n");
}

TEST_F(XmlInclude, WholeRootWithAttributes) {
  auto doc = ParseTrusted("<r><xmlinclude file=\"parts.xml\" type=\"plain\" extra=\"1\"/><after/></r>");
  CXmlNode* parts = doc->root->FindChild("parts");
  ASSERT_NE(parts, nullptr);
  EXPECT_STREQ(parts->GetAttribute("extra"), "1");
  EXPECT_STREQ(parts->GetAttribute("file"), "parts.xml");
  EXPECT_STREQ(parts->next->name, "after");
  EXPECT_EQ(parts->parent, doc->root.get());
}

TEST_F(XmlInclude, NodeMatchattAndFlatten) {
  struct Case {
    const char* include;
    const char* expected;
  };
  const Case cases[] = {
      {"node=\"group\"",
       "<r><group name=\"g1\" file=\"parts.xml\" type=\"plain\" node=\"group\">"
       "<item>\none</item>\n<item>\ntwo</item>\n</group>\n</r>\n"},
      {"node=\"group\" matchatt=\"name=g2\"",
       "<r><group name=\"g2\" file=\"parts.xml\" type=\"plain\" node=\"group\" matchatt=\"name=g2\">"
       "<item>\nthree</item>\n</group>\n</r>\n"},
      // An element without children has nothing to flatten: no include.
      {"node=\"group/item\" flatten=\"0\"",
       "<r><xmlinclude file=\"parts.xml\" type=\"plain\" node=\"group/item\" flatten=\"0\"/>\n</r>\n"},
      {"node=\"group\" flatten=\"0\"", "<r><item>\none</item>\n<item>\ntwo</item>\n</r>\n"},
      // The node value "file" names an element; the path still comes from the file attribute.
      {"node=\"file\"", "<r><file file=\"parts.xml\" type=\"plain\" node=\"file\">\nF</file>\n</r>\n"},
      {"node=\"missing/item\"",
       "<r><xmlinclude file=\"parts.xml\" type=\"plain\" node=\"missing/item\"/>\n</r>\n"},
      {"node=\"group\" matchatt=\"name=g9\"",
       "<r><xmlinclude file=\"parts.xml\" type=\"plain\" node=\"group\" matchatt=\"name=g9\"/>\n</r>\n"},
  };
  for (const Case& c : cases) {
    auto doc =
        ParseTrusted(std::string("<r><xmlinclude file=\"parts.xml\" type=\"plain\" ") + c.include + "/></r>");
    EXPECT_EQ(Written(*doc), c.expected) << c.include;
  }
}

TEST_F(XmlInclude, FlattenGraftsIntoTheCurrentElementAndKeepsNesting) {
  auto doc = ParseTrusted(
      "<r><a/><xmlinclude file=\"parts.xml\" type=\"plain\" node=\"group\" flatten=\"\"><inner/></xmlinclude>"
      "<z/></r>");
  CXmlNode* r = doc->root.get();
  const char* expected[] = {"a", "item", "item", "z"};
  int i = 0;
  for (CXmlNode* c = r->firstChild; c != nullptr; c = c->next, ++i) {
    ASSERT_LT(i, 4);
    EXPECT_STREQ(c->name, expected[i]);
    EXPECT_EQ(c->parent, r);
  }
  EXPECT_EQ(i, 4);
  // The include's own body went into the first grafted child.
  EXPECT_NE(r->GetNthChild("item", 0)->FindChild("inner"), nullptr);
}

TEST_F(XmlInclude, FlattenAsRootTakesTheFirstChild) {
  auto doc = ParseTrusted("<xmlinclude file=\"parts.xml\" type=\"plain\" flatten=\"1\"/>");
  ASSERT_NE(doc->root, nullptr);
  EXPECT_STREQ(doc->root->name, "group");
  EXPECT_EQ(doc->root->next, nullptr);
}

TEST_F(XmlInclude, ReplacementsAndBaseFolderResolution) {
  std::filesystem::create_directory(dir_ / "sub");
  auto doc = ParseTrusted(
      "<r><xmlinclude file=\"sub/../tpl.xml\" type=\"plain\" replace=\"NAME=World,=x,bad,Hello=Hi\"/></r>");
  EXPECT_STREQ(doc->root->GetChildText("tpl"), "Hi World");
}

TEST_F(XmlInclude, EncryptedWithoutReaderOrUnreadableIncludesNothing) {
  SetXmlEncryptedFileReader(nullptr);
  for (const char* attrs : {"file=\"parts.xml\"", "file=\"parts.xml\" type=\"encrypted\"",
                            "file=\"missing.xml\" type=\"plain\"", "file=\"\" type=\"plain\""}) {
    auto doc = ParseTrusted(std::string("<r><xmlinclude ") + attrs + "/></r>");
    EXPECT_NE(doc->root->FindChild("xmlinclude"), nullptr) << attrs;
    EXPECT_EQ(doc->root->FindChild("parts"), nullptr) << attrs;
  }
}

TEST_F(XmlInclude, SelfIncludeStopsAtTheDepthLimit) {
  WriteText(dir_ / "loop.xml",
            "<loop><xmlinclude file=\"" + (dir_ / "loop.xml") + "\" type=\"plain\"/></loop>");
  auto doc = ParseTrusted("<r><xmlinclude file=\"loop.xml\" type=\"plain\"/></r>");
  int depth = 0;
  for (CXmlNode* n = doc->root->FindChild("loop"); n != nullptr; n = n->FindChild("loop")) ++depth;
  EXPECT_EQ(depth, doc->limits.maxIncludeDepth);
}

}  // namespace
}  // namespace vireloft
