/*
 * Checks the conversions between HTML and plain text, the search for tags, attributes, charset and
 * title, the cutting of text to a number of units, the escaping and UTF-8 helpers, and the feed
 * sanitiser. Nearly all of it is table driven: a row holds an input and the exact bytes expected,
 * and a loop runs the call and names the failing input. Results mostly land in a CStrBuf, read
 * through its pointer and length. Expected bytes are spelled as hex escapes because the text
 * functions work in Latin-1 and the others in UTF-8.
 */
#include "shared/base/html/html_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/base/html/sanitize.h"
#include "shared/base/text/cstr.h"

namespace vireloft {
namespace {

// Owns its strings, so a row can carry bytes of any value and the input's size is known without a
// terminator.
struct TextCase {
  std::string in;
  std::string out;
};

// The conversion works in place on the buffer. Size goes in and length comes out explicitly, so
// the comparison covers the whole result and not just the part before a zero byte.
std::string ToText(const std::string& html) {
  CStrBuf b(int(html.size()), html.data());
  HtmlToText(b);
  return std::string(b.c_str(), size_t(b.length));
}

// References are decoded once, so "&amp;lt;" ends as "&lt;" and not as "<". Those without a place
// in the table, such as "&bogus;", stay as written. A script or style block leaves one blank
// behind, runs of blanks shrink to one, and text after the closing html tag is dropped. A '<' that
// starts no complete tag is kept as text.
TEST(HtmlToText, Table) {
  const std::vector<TextCase> cases = {
      {"a<br>b&amp;c", "a\r\nb&c"},
      {"a<BR>b<p>c", "a\r\nb\r\nc"},
      {"x&nbsp;&NBSP;y", "x y"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", "1 2\r\n\r\n"},
      {"<h1>Title</h1>Body", "Title\r\nBody"},
      {"&lt;b&gt; &quot;q&quot; &apos;s&apos; &amp;lt;", "<b> \"q\" 's' &lt;"},
      {"caf&eacute; &Agrave;&szlig;&THORN;&yuml;", "caf\xE9 \xC0\xDF\xDE\xFF"},
      {"keep &copy; and &bogus;", "keep &copy; and &bogus;"},
      {"a<script type=\"text/javascript\">if (a<b) alert('x')</script>b", "a b"},
      {"a<SCRIPT>x</script>b<Style>p{}</STYLE>c", "a b c"},
      {"<html><body>in</body></html>trailing junk", "in"},
      {"<div class=\"story\"><a href=\"http://x/\">Link</a></div><div>Next</div>", "Link\r\nNext\r\n"},
      {"broken <b tag and 1 < 2", "broken <b tag and 1 < 2"},
      {"  lead\t\t  and   runs  ", "lead and runs "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToText(c.in), c.out) << c.in;

  CStr s("a<SCRIPT>x</SCRIPT>b<script>y</script>c<br>d");
  HtmlToTextStr(s);
  // The CStr form matches the markers by case: the lower-case script stays
  // text once its tags are gone.
  EXPECT_STREQ(s.c_str(), "a byc\r\nd");
}

// The line feed is what triggers a break: "\r\n" and a lone "\n" both become "<br>\r\n", while a
// carriage return with no line feed after it, as at the end of "l3\r", is left alone. A tab turns
// into four non-breaking spaces.
TEST(HtmlToText, TextToHtml) {
  const std::vector<TextCase> cases = {
      {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
      {"l1\r\nl2\nl3\r", "l1<br>\r\nl2<br>\r\nl3\r"},
      {"\tx", "&nbsp;&nbsp;&nbsp;&nbsp;x"},
  };
  // The buffer form and the CStr form run on the same row and must give the same answer.
  for (const auto& c : cases) {
    CStrBuf b(c.in.c_str());
    TextToHtml(b);
    EXPECT_EQ(std::string(b.c_str()), c.out) << c.in;
    CStr s(c.in.c_str());
    TextToHtmlStr(s);
    EXPECT_EQ(std::string(s.c_str()), c.out) << c.in;
  }
}

TEST(HtmlTags, FindTagAndAttribute) {
  const std::string html =
      "<p>meta data</p><META\thttp-equiv='Content-Type' content=\"text/html; charset=x\">";
  const char* start = nullptr;
  const char* end = nullptr;
  ASSERT_TRUE(FindHtmlTag(html.data(), int(html.size()), 4, "meta", ">", &start, &end));
  // "meta data" does not count: no '>' ... it does have one; the byte after
  // the name decides, and a blank qualifies, so the first match is the text.
  EXPECT_EQ(std::string(start, end), " data</p");
  // The search resumes at the end of the first span, so the length must be worked out again as the
  // bytes left from there. Passing the full size would read past the string.
  ASSERT_TRUE(FindHtmlTag(end, int(html.data() + html.size() - end), 4, "meta", ">", &start, &end));
  EXPECT_EQ(std::string(start, end), "\thttp-equiv='Content-Type' content=\"text/html; charset=x\"");

  // A span is what follows the tag name, as FindHtmlTag delivers it, so it normally begins with a
  // blank.
  struct AttrCase {
    const char* span;
    const char* name;
    const char* value;  // null: none
  };
  // A name counts only after a blank and outside a quoted value: "datasrc" is not "src", and the
  // "src=" inside the title is passed over for the later one. A name without a value, or a quote
  // that never closes, gives null.
  const std::vector<AttrCase> cases = {
      {" src=\"a.png\" alt='x y'", "src", "a.png"},
      {" src=\"a.png\" alt='x y'", "alt", "x y"},
      {" SRC = a.png width=3", "src", "a.png"},
      {" datasrc=\"no\" src=yes", "src", "yes"},
      {" title=\"src=inner\" src=outer", "src", "outer"},
      {" src", "src", nullptr},
      {" src=\"unterminated", "src", nullptr},
      {"src=\"no blank before\"", "src", nullptr},
  };
  for (const auto& c : cases) {
    // The result is a separate heap string that the caller must release with free. Releasing null
    // is allowed, so the rows that expect no value need no branch.
    char* v = FindHtmlAttribute(c.span, int(std::strlen(c.span)), int(std::strlen(c.name)), c.name, "=",
                                "\"'", "\r\t\n ");
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr) << c.span;
    } else {
      ASSERT_NE(v, nullptr) << c.span;
      EXPECT_STREQ(v, c.value) << c.span;
    }
    std::free(v);
  }
  // The '>' is there but over 600 bytes away, and the tag is reported as not found, so the search
  // for the end of a tag has a bound.
  std::string far = "<meta " + std::string(600, 'x') + ">";
  EXPECT_FALSE(FindHtmlTag(far.data(), int(far.size()), 4, "meta", ">", &start, &end));
}

// A meta tag with another name or another http-equiv is passed over and the search goes on to the
// next one. Matching ignores case, and a page that declares no charset counts as iso-8859-1.
TEST(HtmlTags, GetCharset) {
  const std::vector<TextCase> cases = {
      {"<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"></head>",
       "windows-1251"},
      {"<meta name=\"x\" content=\"y\"><meta http-equiv=\"content-type\" "
       "content=\"TEXT/HTML;charset=utf-8\">",
       "utf-8"},
      {"<meta http-equiv=\"refresh\" content=\"5\">", "iso-8859-1"},
      {"<p>no head</p>", "iso-8859-1"},
  };
  for (const auto& c : cases) {
    CHtmlText h(c.in.c_str());
    EXPECT_STREQ(h.GetCharset(), c.out.c_str()) << c.in;
    EXPECT_STREQ(h.GetCharset(), c.out.c_str()) << c.in;  // cached
  }
}

// The pair C3 A9 carries the bits 00011 and 101001, which join to E9, a single Latin-1 byte. The
// euro sign lies above FF and becomes '?', and a lead byte with no continuation after it is copied
// as it is.
TEST(HtmlTags, Utf8ToLatin1AndTitle) {
  CStrBuf b("caf\xC3\xA9 \xE2\x82\xAC \xC3 x");
  Utf8ToLatin1(b, "UTF-8");
  EXPECT_EQ(std::string(b.c_str()), "caf\xE9 ? \xC3 x");
  CStrBuf same("caf\xC3\xA9");
  // With any charset other than UTF-8 named, the bytes must not be touched, or text already in
  // Latin-1 would be damaged.
  Utf8ToLatin1(same, "iso-8859-1");
  EXPECT_STREQ(same.c_str(), "caf\xC3\xA9");
  CHtmlText page("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf8\">\xC3\xA9");
  // No charset is passed here, yet the text is converted: the page's own meta tag names "utf8",
  // and that spelling without the hyphen is accepted.
  page.ToLatin1(nullptr);
  EXPECT_EQ(std::string(page.c_str()).back(), '\xE9');

  CStrBuf title;
  // Blanks and line breaks around the title are trimmed and the tag's case is ignored. An unclosed
  // title gives no result, and neither does a complete one when the flag is false.
  EXPECT_TRUE(GetHtmlTitle("<TITLE>  News of the day \r\n</Title>", true, title));
  EXPECT_STREQ(title.c_str(), "News of the day");
  EXPECT_FALSE(GetHtmlTitle("<title>open", true, title));
  EXPECT_FALSE(GetHtmlTitle("<title>x</title>", false, title));

  CStrBuf keeper("old");
  // Ownership passes with the call, so the argument must come from new and must not be used or
  // deleted afterwards.
  keeper.TakeAndDelete(new CStrBuf("taken"));  // the other object is freed (ASan checks)
  EXPECT_STREQ(keeper.c_str(), "taken");
}

// A spec is a count, a unit (word, sentence or char, in either case) and an optional "..." to be
// added when something was cut off.
struct TruncateCase {
  const char* text;
  const char* spec;
  const char* out;  // null: no result
};

// A char limit that falls inside a word backs up to the word before: ten characters of "Hello
// world foo" end in "worl", so "Hello" remains. A first word longer than the limit has nowhere to
// back up to and is cut hard. Eight characters of "Fish &amp; chips" would split the reference, so
// it goes entirely. Dots appear only if text was left out, and an empty text or spec gives null.
TEST(TruncateText, Table) {
  const std::string hundred =
      "Local council approves new budget for schools and roads after a long debate that ran into the night";
  const std::vector<TruncateCase> cases = {
      {"One two three", "2word...", "One two..."},
      {"One two", "2word...", "One two"},
      {"One, two; three", "2WORD", "One, two;"},
      {"Pi is 3.14 exactly. Next.", "1sentence", "Pi is 3.14 exactly."},
      {"Hi! \"Wait. Now.\" Done. More.", "2sentence", "Hi! \"Wait. Now.\" Done."},
      {"One. Two.", "2sentence...", "One. Two."},
      {"Hello world foo", "11char", "Hello world"},
      {"Hello world foo", "10char", "Hello"},
      {"Hello world foo", "12char", "Hello world"},
      {"Supercalifragilistic", "5char", "Super"},
      {"abc", "3char...", "abc"},
      {"Fish &amp; chips today", "8char", "Fish"},
      {"Fish &amp chips today", "13char", "Fish"},
      {"  \r\n lead   and\r\n\tinner  spaces here", "3word", "lead and inner"},
      {"caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9", "10char...", "caf\xC3\xA9..."},
      {"", "2word", nullptr},
      {"text", "", nullptr},
  };
  for (const auto& c : cases) {
    CStrBuf out;
    const char* r = TruncateText(c.text, c.spec, out);
    if (c.out == nullptr) {
      EXPECT_EQ(r, nullptr) << c.text;
    } else {
      ASSERT_NE(r, nullptr) << c.text;
      EXPECT_STREQ(r, c.out) << c.text << " / " << c.spec;
    }
  }
  CStrBuf out;
  // The dots count towards the limit: the words up to "for" take 37 characters and the dots 3,
  // exactly 40.
  std::string cut = TruncateText(hundred.c_str(), "40CHAR...", out);
  EXPECT_LE(cut.size(), 40u);
  EXPECT_EQ(cut, "Local council approves new budget for...");
  // Twenty characters fit within forty, so the text comes back without dots although it ends
  // inside a word.
  EXPECT_STREQ(TruncateText(hundred.substr(0, 20).c_str(), "40CHAR...", out), "Local council approv");
}

// The cut is text: a '<' stays as it is, and what looks like markup is
// left whole for the page writer to escape.
TEST(TruncateText, CutsTextNotMarkup) {
  // Words are split at blanks alone, so the bold row counts "<b", then the onclick part up to
  // "</b>", then "words". Ten characters of the "&#8211" row end right after an unclosed
  // reference, which is removed, while the bare '&' before "Jerry" stays.
  const std::vector<TruncateCase> cases = {
      {"x < y z", "2word", "x < y"},
      {"Why x <y holds for all numbers", "40CHAR", "Why x <y holds for all numbers"},
      {"Why x <y holds for all numbers", "5WORD", "Why x <y holds for"},
      {"Why x <y holds for all numbers", "1SENTENCE", "Why x <y holds for all numbers"},
      {"Fish < chips, a long story about the sea", "16char", "Fish < chips, a"},
      {"Fish < chips, a long story about the sea", "20CHAR...", "Fish < chips, a..."},
      {"<b onclick=\"steal()\">Bold</b> words here and more", "3word",
       "<b onclick=\"steal()\">Bold</b> words"},
      {"Escaped HTML &amp; a tricky &lt;title&gt;", "50CHAR", "Escaped HTML &amp; a tricky &lt;title&gt;"},
      {"a<b", "1word", "a<b"},
      // An '&' of the text is not a reference the cut left unfinished.
      {"Tom & Jerry are at it again today", "12char", "Tom & Jerry"},
      {"Tom &amp; Jerry are at it again", "10char", "Tom &amp;"},
      {"Tom &#8211 Jerry are at it again", "10char", "Tom"},
  };
  for (const auto& c : cases) {
    CStrBuf out;
    const char* r = TruncateText(c.text, c.spec, out);
    ASSERT_NE(r, nullptr) << c.text;
    EXPECT_STREQ(r, c.out) << c.text << " / " << c.spec;
  }
}

// The answer depends on what follows the mark. A letter or digit right after it, as in "3.14",
// means the text goes on, and the full-width forms count as letters and digits too. A quote, a
// blank or the end of the text lets the sentence end.
TEST(TruncateText, SentenceEnds) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {". ", true},
      {"!", true},
      {"?\"", true},
      {".5", false},
      {".a", false},
      {".\xEF\xBC\x91", false},  // full-width digit one
      {".\xEF\xBD\x81", false},  // full-width small a
      {".\xE3\x80\x82", true},   // ideographic full stop follows
      {",", false},
  };
  for (const auto& [text, end] : cases) EXPECT_EQ(IsSentenceEnd(text), end) << text;
}

// References that XML readers can take, by name or number, are left whole so they are not escaped
// twice. "&copy;" is not among them, so its '&' is escaped. Bytes from 80 up pass through
// unchecked, even a stray one.
TEST(HtmlEscape, XmlEscapedAndUtf8) {
  const std::vector<TextCase> cases = {
      {"a \"b\" <c> & d", "a &quot;b&quot; &lt;c&gt; &amp; d"},
      {"&amp; &lt; &#233; &NBSP; &Apos; &copy; &", "&amp; &lt; &#233; &NBSP; &Apos; &amp;copy; &amp;"},
      {"caf\xC3\xA9 \x80", "caf\xC3\xA9 \x80"},
  };
  for (const auto& c : cases) {
    // The buffer starts with "=" to show that the call appends and leaves earlier content in
    // place.
    CStrBuf b("=");
    b.AppendXmlEscaped(c.in.c_str());
    EXPECT_EQ(std::string(b.c_str()), "=" + c.out) << c.in;
  }
  // The rows sit at the edges of the encoded lengths: 7FF is the last code of two bytes and FFFF
  // the last of three. Surrogates and values above 10FFFF have no encoding and come out as EF BF
  // BD, the replacement character.
  const std::vector<std::pair<uint32_t, std::string>> codes = {
      {0x41, "A"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& [code, bytes] : codes) {
    CStrBuf b;
    b.AppendUtf8(code);
    EXPECT_EQ(std::string(b.c_str()), bytes) << code;
  }
}

// Unwanted elements go one of two ways. Script, style, iframe, object, form, svg and the like
// vanish with their content, while button, an unknown tag and similar ones lose the tag but keep
// the text. A URL is judged after its references are decoded and its control characters ignored,
// so "java&Tab;script:" loses its href while the link itself stays. Unclosed elements are closed
// in the output.
TEST(SanitizeFeedHtml, Table) {
  const std::vector<TextCase> cases = {
      {"<p>Plain <b>bold</b> &amp; <i>it</i></p>", "<p>Plain <b>bold</b> &amp; <i>it</i></p>"},
      {"a<script>alert(1)</script>b", "ab"},
      {"a<SCRIPT src=x.js></SCRIPT >b", "ab"},
      {"a<script>never closed", "a"},
      {"<style>body{}</style><iframe src=\"http://x\">fallback</iframe>t", "t"},
      {"<object data=\"x.swf\"><param name=a></object><embed src=\"y.swf\">z", "z"},
      {"<form action=\"/post\"><input name=q></form>after", "after"},
      {"<img src=\"a.png\" onerror=\"alert(1)\" ONLOAD=x alt='A \"q\"'>",
       "<img src=\"a.png\" alt=\"A &quot;q&quot;\">"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\" JaVa&#x53;cript&colon;alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"java&#9;script:x\">x</a><a href=\"vbscript:x\">y</a>", "<a>x</a><a>y</a>"},
      {"<img src=\"data:image/svg+xml;base64,PHN2Zz4=\"><a href=\"http://ok/?a=1&amp;b=2\">k</a>",
       "<img><a href=\"http://ok/?a=1&amp;b=2\">k</a>"},
      {"1 < 2 and <3 but <b", "1 &lt; 2 and &lt;3 but "},
      {"x<!-- <script>bad()</script> -->y<!-- open", "xy"},
      {"<!DOCTYPE html><?xml version=\"1.0\"?>t", "t"},
      {"<br/><hr />", "<br><hr>"},
      {"<a href=x title=\"un", ""},
      {"<a href=\"java&Tab;script:alert(1)\">t</a>", "<a>t</a>"},
      {"<a href=\"java&NewLine;script:alert(1)\">t</a>", "<a>t</a>"},
      {"<img src=\"JAVA&#x0A;SCRIPT&#58;x\" alt=a><q cite=\"&#1;vbscript:x\">q</q>",
       "<img alt=\"a\"><q>q</q>"},
      {"<p style=\"background:url(javascript:x)\">s</p><div style=\"width:expression(alert(1))\">d</div>",
       "<p>s</p><div>d</div>"},
      {"<meta http-equiv=\"refresh\" content=\"0;url=http://x/\"><base href=\"http://x/\"><link "
       "rel=stylesheet "
       "href=\"http://x/s.css\">t",
       "t"},
      {"<noscript><p>n</p></noscript><button>b</button><foo bar=1>u</foo>", "bu"},
      {"<svg><set attributeName=\"onload\" to=\"alert(1)\"/><a href=\"http://x\">s</a></svg>"
       "<math><maction actiontype=\"statusline\">m</maction></math>t",
       "t"},
      {"<template><p>x</p></template><textarea>y</textarea>t", "t"},
      {"<p>a<p>b</b><li>c", "<p>a</p><p>b</p><li>c</li>"},
      {"<a href=\"http://x/?a=1&b=2&amp;c=3\" title='T \"t\"'>&copy; caf\xC3\xA9 &lt;</a>",
       "<a href=\"http://x/?a=1&amp;b=2&amp;c=3\" title=\"T &quot;t&quot;\">\xC2\xA9 caf\xC3\xA9 &lt;</a>"},
      {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
  };
  for (const auto& c : cases) {
    CStrBuf out;
    SanitizeFeedHtml(int(c.in.size()), c.in.data(), out);
    EXPECT_EQ(std::string(out.c_str(), size_t(out.length)), c.out) << c.in;
    // What it writes comes back unchanged, also when given as input.
    CStrBuf again;
    SanitizeFeedHtml(out.length, out.c_str(), again);
    EXPECT_EQ(std::string(again.c_str(), size_t(again.length)), c.out) << c.in;
  }
}

// Hostile shapes where every '<' starts a tag that runs to the end of the
// text, or a dropped element whose close tag never comes: each must be
// looked at once, not once per '<'. The output is what the rules give.
TEST(SanitizeFeedHtml, UnterminatedTagsAndMissingCloseTagsAtScale) {
  auto repeat = [](const std::string& unit, size_t bytes) {
    // Whole units are added until the size is reached, so the result can run past it by less than
    // one unit. With a byte count that is a multiple of the unit, as in 500 * 5 for "<div>", the
    // number of units is exact.
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
  };
  const size_t kBytes = 1 << 20;
  struct Case {
    std::string in;
    std::string out;
  };
  std::string runs = repeat("<a", kBytes);
  std::string spaced = repeat("<a ", kBytes);
  std::string quoted = repeat("<a", kBytes) + " b='>";
  std::string iframes = repeat("<iframe>", kBytes);
  // Deep nesting, formatting elements the builder opens again and again,
  // and text that would hold more elements than the nesting limit if it were
  // markup are reduced to their text, escaped.
  auto escape = [](const std::string& text) {
    // Replacing '<' alone is enough because the strings given to this helper hold no other
    // character that needs escaping.
    std::string out;
    for (char c : text) out += c == '<' ? std::string("&lt;") : std::string(1, c);
    return out;
  };
  std::string deep = repeat("<div>", kBytes) + "x";
  // Closing the paragraph leaves the bold elements open, so the parser opens them all again in
  // each later paragraph. The ids differ because the HTML rules keep no more than three identical
  // entries on that list. With 100 of them and 32768 paragraphs, over three million elements would
  // be built.
  auto reopened = [&repeat, kBytes](int count) {
    std::string text = "<p>";
    for (int i = 0; i < count; ++i) text += "<b id=" + std::to_string(i) + ">";
    return text + "</p>" + repeat("<p>x</p>", kBytes / 4);
  };
  // One x for each short paragraph: kBytes / 4 bytes at 8 bytes a paragraph is kBytes / 32, or
  // 32768.
  std::string xs = repeat("x", kBytes / 32);
  // In the quoted row the last "<a" and its attribute do form a tag, which disappears, so the
  // expected text is two characters shorter than the run. The two div rows bracket the nesting
  // limit: 500 levels are kept and 600 are reduced to text.
  const Case cases[] = {
      {runs, escape(runs)},
      {spaced, escape(spaced)},
      {quoted + "t", escape(runs.substr(0, runs.size() - 2)) + "t"},
      {"<a" + std::string(kBytes, 'x'), ""},  // a tag the text ends inside is no tag
      {iframes, ""},
      {iframes + "</iframe>t", "t"},
      {deep, "x"},
      {repeat("<div>", 600 * 5) + "x", "x"},  // past the nesting limit
      {repeat("<div>", 500 * 5) + "x", repeat("<div>", 500 * 5) + "x" + repeat("</div>", 500 * 6)},
      {reopened(900), xs},
      {reopened(100), xs},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    SanitizeFeedHtml(int(c.in.size()), c.in.data(), out);
    std::string got(out.c_str(), size_t(out.length));
    // Only the two reopened rows expect this string. Where the line breaks fall is not fixed, so
    // blanks are removed before comparing, after a check that no markup is left.
    if (c.out == xs) {  // reduced to text: the x's, apart only by line breaks
      EXPECT_EQ(got.find('<'), std::string::npos);
      std::erase_if(got, [](char ch) { return ch == '\n' || ch == '\r' || ch == ' '; });
    }
    // Compared as a plain truth value so that a failure prints forty characters from each side and
    // not a megabyte.
    EXPECT_TRUE(got == c.out) << c.in.substr(0, 40) << " gave " << got.substr(0, 40);
  }
}

}  // namespace
}  // namespace vireloft
