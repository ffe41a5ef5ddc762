// Documents in the encodings the web publishes them in, and HTML's named
// references, compared with iconv's reading of the same bytes.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <string>

#include "shared/base/charset/charset_table.h"
#include "shared/base/charset/code_tables.h"
#include "shared/base/xml/xml_document.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// text converted by the C library's iconv; fails the test when it cannot.
std::string ConvertByIconv(const char* from, const char* to, const std::string& text) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, iconv_t(-1)) << from << " -> " << to;
  if (cd == iconv_t(-1)) return "";
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* to_ = out.data();
  size_t outLeft = out.size();
  size_t done = iconv(cd, &in, &inLeft, &to_, &outLeft);
  EXPECT_NE(done, size_t(-1)) << from << " -> " << to << " errno " << errno;
  iconv(cd, nullptr, nullptr, &to_, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// The double-byte tables from the source tree, loaded before any parse
// asks for them beside the executable.
class XmlEncoding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string folder = std::string(VIRELOFT_SOURCE_DIR) + "/codetables";
    for (int charset : {kCharsetGb2312, kCharsetBig5, kCharsetKorean, kCharsetShiftJis})
      ASSERT_EQ(LoadCodeTable(charset, folder.c_str()), 0) << charset;
  }
};

int ParseEncoded(CXmlDocument& doc, const std::string& text, CStrBuf* error = nullptr) {
  return doc.Parse(int(text.size()), text.data(), error);
}

struct CharsetCase {
  const char* declared;  // the document's declaration
  const char* iconvName;
  const char* title;  // UTF-8
};

// Titles with characters whose second byte is ASCII in the charset (Shift_JIS
// "ソ" 83 5C, "表" 95 5C; Big5 "功" A5 5C), which must never read as markup.
const CharsetCase kCharsets[] = {
    {"GB2312", "GB2312", "中文新闻标题：经济"},
    {"GBK", "GBK", "中文新闻标题 — 镕"},
    {"gb2312", "GBK", "简体中文"},
    {"Big5", "BIG5", "中文新聞標題 功夫"},
    {"Shift_JIS", "SHIFT_JIS", "日本語のニュース ソフト 表示 ｶﾀｶﾅ"},
    {"SJIS", "SHIFT_JIS", "東京の天気"},
    {"EUC-JP", "EUC-JP", "日本語のニュース ソフト 表示 ｶﾀｶﾅ"},
    {"EUC-KR", "EUC-KR", "한국어 뉴스 제목 2024년"},
    {"KS_C_5601-1987", "CP949", "서울 날씨 똠방각하"},
    {"ISO-2022-JP", "ISO-2022-JP", "日本語のニュース 表示"},
};

TEST_F(XmlEncoding, EachMultibyteCharsetReadsAsIconvReadsIt) {
  for (const CharsetCase& c : kCharsets) {
    SCOPED_TRACE(c.declared);
    const std::string encoded = ConvertByIconv("UTF-8", c.iconvName, c.title);
    const std::string expected = ConvertByIconv(c.iconvName, "UTF-8", encoded);
    ASSERT_EQ(expected, c.title);
    const std::string text = std::string("<?xml version=\"1.0\" encoding=\"") + c.declared +
                             "\"?>\n<rss><channel><title t=\"" + encoded + "\">" + encoded +
                             "</title><x>&lt;&#x4E2D;</x></channel></rss>";
    CXmlDocument doc(1);
    CStrBuf error;
    ASSERT_EQ(ParseEncoded(doc, text, &error), 0) << error.c_str();
    CXmlNode* title = doc.root->FindChild("title", nullptr, true);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(std::string(title->c_str()), expected);
    EXPECT_STREQ(title->GetAttribute("t"), expected.c_str());
    EXPECT_STREQ(doc.root->FindChild("x", nullptr, true)->c_str(), "<\xE4\xB8\xAD");
  }
}

TEST_F(XmlEncoding, BytesWithoutCharacterReadAsReplacement) {
  // Shift_JIS: a lead byte with a trail the table has no character for; EUC-KR:
  // a byte that starts no sequence (0xFF).
  CXmlDocument sjis(1);
  ASSERT_EQ(ParseEncoded(sjis, "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a>x\x85\x40y</a>"), 0);
  EXPECT_STREQ(sjis.root->c_str(), "x\xEF\xBF\xBDy");
  CXmlDocument korean(1);
  ASSERT_EQ(ParseEncoded(korean, "<?xml version=\"1.0\" encoding=\"EUC-KR\"?><a>x\xFFy</a>"), 0);
  EXPECT_STREQ(korean.root->c_str(), "x\xEF\xBF\xBDy");
}

TEST_F(XmlEncoding, UnknownCharsetStaysAnError) {
  CXmlDocument doc(1);
  CStrBuf error;
  EXPECT_EQ(ParseEncoded(doc, "<?xml version=\"1.0\" encoding=\"x-no-such\"?><a>t</a>", &error),
            kXmlParseError);
  EXPECT_NE(std::string(error.c_str()).find("unknown encoding"), std::string::npos) << error.c_str();
}

struct Utf16Case {
  const char* name;
  const char* iconvName;  // the body's bytes, mark included where the case has one
  bool mark;
  int encodingMode;  // what the caller asks for
};

TEST_F(XmlEncoding, Utf16WithAndWithoutMarkReadsAsUtf16) {
  const std::string utf8 =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a t=\"\xC3\xA9t\xC3\xA9\">\xED\x95\x9C\xEA\xB5\xAD "
      "caf\xC3\xA9 \xF0\x9F\x98\x80</a>";
  const Utf16Case cases[] = {
      {"LE with mark", "UTF-16LE", true, 0},
      {"BE with mark", "UTF-16BE", true, 0},
      {"LE without mark", "UTF-16LE", false, 0},
      {"BE without mark", "UTF-16BE", false, 0},
      // The encoding a caller gives for text it takes for ISO-8859-1: expat
      // still reads the text's own UTF-16.
      {"LE, Latin-1 asked", "UTF-16LE", true, kXmlEncodingLatin1},
      {"BE, Latin-1 asked", "UTF-16BE", true, kXmlEncodingLatin1},
      {"LE without mark, Latin-1 asked", "UTF-16LE", false, kXmlEncodingLatin1},
  };
  for (const Utf16Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = ConvertByIconv("UTF-8", c.iconvName, utf8);
    if (c.mark) body = ConvertByIconv("UTF-8", c.iconvName, "\xEF\xBB\xBF") + body;
    CXmlDocument doc(1);
    doc.encodingMode = c.encodingMode;
    CStrBuf error;
    ASSERT_EQ(ParseEncoded(doc, body, &error), 0) << error.c_str();
    EXPECT_STREQ(doc.root->c_str(), "\xED\x95\x9C\xEA\xB5\xAD caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_STREQ(doc.root->GetAttribute("t"), "\xC3\xA9t\xC3\xA9");
  }
}

// HTML's named references, in text and attributes, as the characters
// iconv gives for their code points.
TEST(XmlHtmlEntities, NamedReferencesReadAsTheirCharacters) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"caf&eacute;", "caf\xC3\xA9"},
      {"a&nbsp;b",
       "a\xC2\xA0"
       "b"},
      {"x &mdash; y&hellip;", "x \xE2\x80\x94 y\xE2\x80\xA6"},
      {"&copy; &euro; &diams;", "\xC2\xA9 \xE2\x82\xAC \xE2\x99\xA6"},
      {"&amp;eacute; &lt;&apos;", "&eacute; <'"},
      {"<![CDATA[&eacute;]]>", "&eacute;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (const char* declaration :
         {"", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
          "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"}) {
      SCOPED_TRACE(declaration);
      CXmlDocument doc(1);
      doc.htmlEntities = true;
      CStrBuf error;
      ASSERT_EQ(ParseEncoded(doc,
                             std::string(declaration) + "<a t=\"" + (c.text[0] == '<' ? "" : c.text) + "\">" +
                                 c.text + "</a>",
                             &error),
                0)
          << error.c_str();
      EXPECT_STREQ(error.c_str(), "");  // nothing of the first reading's error is left
      EXPECT_STREQ(doc.root->c_str(), c.expected);
      if (c.text[0] != '<') {
        EXPECT_STREQ(doc.root->GetAttribute("t"), c.expected);
      }
    }
  }
}

TEST(XmlHtmlEntities, WithoutTheOptionNamedReferencesStayUndefined) {
  CXmlDocument doc(1);
  CStrBuf error;
  EXPECT_EQ(ParseEncoded(doc, "<a>caf&eacute;</a>", &error), kXmlParseError);
  EXPECT_NE(std::string(error.c_str()).find("undefined entity"), std::string::npos) << error.c_str();
}

TEST(XmlHtmlEntities, UnknownNamesStayAnError) {
  for (const char* text : {"<a>&foo;</a>", "<a>&eacute; &foo;</a>", "<a>&foo; &eacute;</a>",
                           "<!DOCTYPE a [<!ENTITY mine \"m\">]><a>&mine; &eacute; &foo;</a>"}) {
    SCOPED_TRACE(text);
    CXmlDocument doc(1);
    doc.htmlEntities = true;
    CStrBuf error;
    EXPECT_EQ(ParseEncoded(doc, text, &error), kXmlParseError);
    EXPECT_NE(std::string(error.c_str()).find("undefined entity"), std::string::npos) << error.c_str();
  }
}

TEST(XmlHtmlEntities, ADocumentsOwnDeclarationsComeFirst) {
  CXmlDocument doc(1);
  doc.htmlEntities = true;
  CStrBuf error;
  ASSERT_EQ(ParseEncoded(
                doc, "<!DOCTYPE a [<!ENTITY eacute \"E\"><!ENTITY mine \"m\">]><a>&eacute;&mine;&ouml;</a>",
                &error),
            0)
      << error.c_str();
  EXPECT_STREQ(doc.root->c_str(), "Em\xC3\xB6");
}

// The built-in declarations never open an outside entity, and the
// entities a document names outside are not opened either.
TEST(XmlHtmlEntities, NoOutsideEntityIsOpened) {
  testing::TempDir dir;
  const std::string secret = dir.path() + "/secret.txt";
  const std::string dtd = dir.path() + "/own.dtd";
  testing::WriteText(secret, "SECRET");
  testing::WriteText(dtd, "<!ENTITY eacute \"SECRET\"><!ENTITY leak \"SECRET\">");
  const std::string documents[] = {
      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret + "\">]><a>&eacute;&x;</a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + dtd + "\">%p;]><a>&eacute;</a>",
      "<!DOCTYPE a SYSTEM \"file://" + dtd + "\"><a>&eacute;&leak;</a>",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    CXmlDocument doc(1);
    doc.htmlEntities = true;
    CStrBuf error;
    ParseEncoded(doc, text, &error);
    if (doc.root != nullptr) {
      EXPECT_EQ(std::string(doc.root->c_str()).find("SECRET"), std::string::npos);
    }
  }
}

TEST(XmlHtmlEntities, EntityExpansionStaysBounded) {
  std::string laughs = "<!DOCTYPE a [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><a>&eacute;&l9;</a>";
  CXmlDocument doc(1);
  doc.htmlEntities = true;
  CStrBuf error;
  EXPECT_EQ(ParseEncoded(doc, laughs, &error), kXmlParseError);
}

}  // namespace
}  // namespace vireloft
