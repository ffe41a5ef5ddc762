/*
 * Checks the lookups that sort content by name or header text: extension to MIME type, content
 * type to XML, feed or binary class, the value behind a header name, and a mail subject without
 * its reply prefixes. Each test runs on literals, so the tests can run in any order. The expected
 * values also fix how the lookups treat letter case, parameters after ';', and null or empty
 * input.
 */
#include "shared/base/mime/mime_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vireloft {
namespace {

TEST(MimeTypeMap, LooksUpExtensionsInAnyCase) {
  const CMimeTypeMap& map = MimeTypeMap();
  EXPECT_EQ(map.Count(), 63);
  struct Case {
    const char* extension;
    const char* type;
  } cases[] = {
      {"jpg", "image/jpeg"},        {"JPG", "image/jpeg"}, {"Html", "text/html"},
      {"rar", "application/x-tar"}, {"xsl", "text/xml"},   {"css", "text/css"},
      {"js", "text/javascript"},    {"m1v", "video/mpeg"}, {"bin", "application/octet-stream"},
  };
  // The extension is passed without its dot, so ".jpg" further down finds nothing, just like an
  // unknown, empty or null one.
  for (const auto& c : cases) EXPECT_STREQ(map.Find(c.extension), c.type) << c.extension;
  EXPECT_EQ(map.Find("jfif"), nullptr);
  EXPECT_EQ(map.Find(".jpg"), nullptr);
  EXPECT_EQ(map.Find(""), nullptr);
  EXPECT_EQ(map.Find(nullptr), nullptr);
}

TEST(ContentTypes, XmlFeedAndBinary) {
  struct Case {
    const char* type;
    bool xml, feed, binary;
  } cases[] = {
      {"text/xml; charset=utf-8", true, true, false},
      {"application/xml", true, true, false},
      {"application/rss+xml", false, true, false},
      {"application/atom+xml", false, true, false},
      {"application/rdf+xml", false, true, false},
      {"text/html", false, false, false},
      {"Text/XML", false, true, false},
      {"application/x-rss+xml", false, true, false},
      {"application/x-atom+xml; charset=utf-8", false, true, false},
      {"APPLICATION/RSS+XML", false, true, false},
      {"Application/Atom+Xml", false, true, false},
      {"application/x-rdf+xml", false, false, false},
      {"text/html; charset=utf-8", false, false, false},
      {"application/json", false, false, false},
      {"text/plain", false, false, false},
      {"image/pjpeg", false, false, true},
      {"audio/mpegurl", false, false, true},
      {"application/mac-binhex40", false, false, true},
      {"image/svg+xml", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    // The XML check depends on case and the feed check does not: "Text/XML" is false here and true
    // on the next line.
    EXPECT_EQ(IsXmlContentType(c.type), c.xml) << c.type;
    EXPECT_EQ(IsFeedContentType(c.type), c.feed) << c.type;
    EXPECT_EQ(IsBinaryMediaType(c.type), c.binary) << c.type;
  }
  EXPECT_FALSE(IsFeedContentType(nullptr));
  EXPECT_FALSE(IsBinaryMediaType(nullptr));
}

TEST(GetHeaderValueAfter, FindsTheValueAfterTheName) {
  const char* headers = "Host: x\r\nContent-Type:   text/xml\r\n";
  // The 13 is the length of "Content-Type:", the distance skipped from where the name is found;
  // blanks and tabs after it are skipped as well.
  const char* value = GetHeaderValueAfter(headers, 13, "Content-Type:");
  ASSERT_NE(value, nullptr);
  // The pointer runs on through the rest of the headers, so just the 8 characters of the value are
  // compared.
  EXPECT_EQ(std::string(value, 8), "text/xml");
  EXPECT_STREQ(GetHeaderValueAfter("content-type:text/html", 13, "Content-Type:"), "text/html");
  EXPECT_STREQ(GetHeaderValueAfter("X-A:\t\t v", 4, "x-a:"), "v");
  EXPECT_EQ(GetHeaderValueAfter("Host: x", 13, "Content-Type:"), nullptr);
  // A skip longer than the rest stops at the end of the text.
  EXPECT_STREQ(GetHeaderValueAfter("Type:", 40, "type:"), "");
}

TEST(StripSubjectPrefixes, SkipsReplyAndForwardPrefixes) {
  struct Case {
    const char* subject;
    const char* rest;
  } cases[] = {
      {"RE: AW: Sv_ Report", "Report"},
      {"FW: RE: Report", "RE: Report"},
      {"Reply", "Reply"},
      {"RE:RE:RE: x", "x"},
      {"FWD: x", "x"},
      {"Fwd:\tRE: x", "RE: x"},
      {"REPORT", "REPORT"},
      {"re:\xA0wg: x", "x"},
      {"RE:", ""},
      {"", ""},
      {"FW", "FW"},
      {"RV\r\nx", "x"},
  };
  for (const auto& c : cases) {
    const char* cursor = c.subject;
    // Moves the cursor forward inside the subject. Reply prefixes are skipped in a row, but a
    // forward prefix ends the run, so "FW: RE: Report" keeps "RE: Report".
    StripSubjectPrefixes(&cursor);
    EXPECT_STREQ(cursor, c.rest) << c.subject;
  }
}

}  // namespace
}  // namespace vireloft
