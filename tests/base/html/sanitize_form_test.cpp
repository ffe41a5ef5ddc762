// The sanitiser's quick check for markup already in its written form: what
// it takes, the parser would give back unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shared/base/html/sanitize.h"

namespace vireloft {
namespace {

// The public entry, which must give the same answer as Parsed below for every input. Lengths are
// explicit because some inputs contain a zero byte.
std::string Sanitized(const std::string& in) {
  CStrBuf out;
  SanitizeFeedHtml(int(in.size()), in.data(), out);
  return std::string(out.c_str(), size_t(out.length));
}

// The reference answer, produced by way of the parser, against which the quick check and the
// public entry are measured.
std::string Parsed(const std::string& in) {
  CStrBuf out;
  SanitizeFeedHtmlParsed(int(in.size()), in.data(), out);
  return std::string(out.c_str(), size_t(out.length));
}

TEST(SanitizedForm, TakesWrittenMarkupAndLeavesTheRestToTheParser) {
  // A false here does not claim that the sanitiser would change the text, only that the check
  // declines it. Declining costs a parser run, while taking something wrongly would change the
  // output.
  struct Case {
    std::string html;
    bool taken;
  };
  // The accepted forms are narrow: attributes in double quotes, lower-case names, no repeated
  // attribute, and one spelling for each escape. Place matters too: a double quote stands raw in
  // text but must be "&quot;" in a value, so "&quot;" in text is refused. Elements are refused
  // where the parser would move or close them, such as a div inside a paragraph, and a lone "li"
  // is refused although it can stand in the output.
  const Case cases[] = {
      {"Plain text, \"quoted\" &amp; caf\xC3\xA9 \xF0\x9F\x98\x80", true},
      {"<p>Words here. <a href=\"http://example.org/1/more\">Read more</a></p>", true},
      {"<p>a &lt;b&gt; &#39;c&#39;</p>\n<ul>\n<li>one</li>\n<li><b>two</b></li>\n</ul>", true},
      {"<div><blockquote cite=\"https://x/\"><p>q</p></blockquote><hr><img src=\"/i.png\" alt=\"A "
       "&quot;B&quot;\"></div>",
       true},
      {"<dl><dt>t</dt><dd>d</dd></dl><h1><b>h</b></h1><span title=\"t\" lang=\"en\" dir=\"ltr\">s</span><br>",
       true},
      {"<a href=\"http://x/?a=1&amp;b=2\">k</a>", true},
      {"<b><b><b><b><b>deep</b></b></b></b></b>", true},
      // Escapes the writer makes differently, or not at all.
      {"a > b", false},
      {"it's", false},
      {"&quot;", false},
      {"&nbsp;", false},
      {"&amp", false},
      {"&#x27;", false},
      {"1 < 2", false},
      {"<img alt='x'>", false},
      {"<img alt=x>", false},
      {"<img alt=\"it's\">", false},
      {"<br/>", false},
      {"<br >", false},
      {"<P>x</P>", false},
      {"<p class=\"c\">x</p>", false},
      {"<a href=\"http://x\" href=\"http://y\">x</a>", false},
      // Bytes the parser reads otherwise.
      {"a\r\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x0C"
       "b",
       false},
      {"\xEF\xBB\xBFx", false},
      {"\xC2\x85", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xC3", false},
      {"\x7F", false},
      // The parser replaces noncharacters; a byte order mark inside the
      // text, the last code point before them and the first after stay.
      {"\xEF\xBF\xBE", false},
      {"\xEF\xB7\x90", false},
      {"\xEF\xB7\xAF", false},
      {"\xF0\x9F\xBF\xBF", false},
      {"\xF4\x8F\xBF\xBE", false},
      {"<img alt=\"\xEF\xBF\xBF\">", false},
      {"a\xEF\xBB\xBF \xEF\xBF\xBD \xEF\xB7\x8F \xEF\xB7\xB0 \xF0\x9F\xBF\xBD \xF4\x8F\xBF\xBD", true},
      // Trees the parser builds otherwise.
      {"<p>a<div>b</div></p>", false},
      {"<p>a<p>b</p></p>", false},
      {"<p><span><ul><li>x</li></ul></span></p>", false},
      {"<a href=\"/a\"><span><a href=\"/b\">x</a></span></a>", false},
      {"<li>x</li>", false},
      {"<div><li>x</li></div>", false},
      {"<ul><li><div><li>x</li></div></li></ul>", false},
      {"<dd>x</dd>", false},
      {"<h1><h2>x</h2></h1>", false},
      {"<b><i>x</b></i>", false},
      {"<p>open", false},
      {"</p>", false},
      {"<br></br>", false},
      {"<pre>\nx</pre>", false},
      {"<table><tr><td>x</td></tr></table>", false},
      {"<a href=\"javascript:x\">x</a>", false},
      {"<a href=\"java&#39;script:x\">x</a>", false},
      {"<a href=\"ja&amp;va:x\">x</a>", false},
      {"<script>x</script>", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInSanitizedForm(c.html), c.taken) << c.html;
    if (c.taken) {
      // Asked only of taken texts, since this is the promise a yes makes: the parser would have
      // returned the same bytes.
      EXPECT_EQ(Parsed(c.html), c.html) << c.html;
    }
    EXPECT_EQ(Sanitized(c.html), Parsed(c.html)) << c.html;
  }
}

// Random markup, mostly well formed with a few flaws: whatever the check
// takes, the parser gives back unchanged, and the sanitiser's answer is
// always the parser's.
TEST(SanitizedForm, AgreesWithTheParserOnRandomMarkup) {
  // Includes names that are dropped or never taken, such as "script", "font" and "table", so that
  // refusals are exercised as well.
  const std::vector<std::string> elements = {
      "a",    "abbr",  "b",     "big",    "blockquote", "br",     "cite", "code", "dd", "del",
      "div",  "dl",    "dt",    "em",     "figcaption", "figure", "h1",   "h2",   "h6", "hr",
      "i",    "img",   "ins",   "kbd",    "li",         "mark",   "ol",   "p",    "q",  "s",
      "samp", "small", "span",  "strike", "strong",     "sub",    "sup",  "tt",   "u",  "ul",
      "var",  "pre",   "table", "td",     "font",       "script"};
  // The order matters: the draw below favours the first twelve entries, up to datetime. These are
  // correctly written, though one has a refused scheme. Flawed spellings belong after them, or too
  // few texts would be taken.
  const std::vector<std::string> attributes = {" href=\"http://example.org/a?b=1&amp;c=2\"",
                                               " href=\"/rel\"",
                                               " href=\"javascript:x\"",
                                               " href=\"mailto:a@b\"",
                                               " src=\"https://x/i.png\"",
                                               " alt=\"A &quot;B&quot; &#39;C&#39;\"",
                                               " title=\"t\"",
                                               " lang=\"en\"",
                                               " cite=\"ftp://x/\"",
                                               " width=\"10\"",
                                               " start=\"3\"",
                                               " datetime=\"2026\"",
                                               " class=\"c\"",
                                               " title='t'",
                                               " title=t",
                                               " TITLE=\"t\"",
                                               " href=\"\"",
                                               " href=\" java&#9;script:x\""};
  // The first ten entries, up to the accented word, are in written form and are drawn most often.
  // Those after them mix harmless characters with ones the writer spells differently or the parser
  // replaces.
  const std::vector<std::string> texts = {"words",
                                          " ",
                                          "\n",
                                          "\t",
                                          "&amp;",
                                          "&lt;",
                                          "&gt;",
                                          "&#39;",
                                          "\"",
                                          "caf\xC3\xA9",
                                          "\xE2\x82\xAC",
                                          "&quot;",
                                          "'",
                                          ">",
                                          "\r\n",
                                          "&nbsp;",
                                          "\xC2\x85",
                                          "\xED\xA0\x80",
                                          std::string("\0", 1),
                                          "<",
                                          "&",
                                          "\xEF\xBF\xBE",
                                          "\xEF\xB7\x90",
                                          "\x7F",
                                          "\x0C"};
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 random(97);
  auto pick = [&](const auto& list, size_t first) { return list[first + random() % (list.size() - first)]; };
  // Counts the rounds the check accepted. Without it the test could pass by refusing everything,
  // so the end demands more than one in ten.
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string html;
    std::vector<std::string> open;
    const int steps = 1 + int(random() % 12);
    for (int step = 0; step < steps; ++step) {
      // About 30 in 100 steps open an element and 25 close one. With nothing open, the closing
      // share falls through to text.
      const unsigned roll = random() % 100;
      if (roll < 30) {
        const std::string name = pick(elements, 0);
        html += "<" + name;
        const int count = int(random() % 3);
        for (int k = 0; k < count; ++k) {
          // Three draws in four come from the first twelve attributes. Nothing prevents drawing
          // the same one twice, which yields the repeated attributes the check must refuse.
          html += random() % 4 == 0 ? pick(attributes, 0) : attributes[random() % 12];
        }
        html += ">";
        // These three have no closing tag, so they are not remembered as open. A "</br>" would
        // spoil otherwise good markup.
        if (name != "br" && name != "hr" && name != "img") open.push_back(name);
      } else if (roll < 55 && !open.empty()) {
        // Mostly the innermost, now and then another.
        const size_t which = random() % 8 == 0 ? random() % open.size() : open.size() - 1;
        html += "</" + open[which] + ">";
        // Removing an entry from the middle leaves the inner elements open, which produces wrongly
        // nested markup on purpose.
        open.erase(open.begin() + long(which));
      } else {
        // Mostly the clean texts at the head of the list.
        html += random() % 10 == 0 ? pick(texts, 0) : texts[random() % 10];
      }
    }
    // Three rounds in four close what is left, innermost first. The rest leave elements open,
    // which the parser has to close itself.
    if (random() % 4 != 0) {
      while (!open.empty()) {
        html += "</" + open.back() + ">";
        open.pop_back();
      }
    }
    const bool inForm = IsInSanitizedForm(html);
    const std::string parsed = Parsed(html);
    if (inForm) {
      ++taken;
      // An assert stops at the first mismatch, so one fault does not flood the output with
      // thousands of failures.
      ASSERT_EQ(parsed, html);
    }
    // Holds whether or not the text was taken, so the shortcut can never be seen in the result.
    ASSERT_EQ(Sanitized(html), parsed) << html;
  }
  // The property above only holds weight if many texts are taken.
  EXPECT_GT(taken, 2000);
}

}  // namespace
}  // namespace vireloft
