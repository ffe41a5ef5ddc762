/*
 * Fills word sets from tables compiled into the program, and blanks listed words out of a text.
 * The constructors do the filling: the HTML and mail lists first get the stop words through their
 * base class, then add their own tables. Abbreviations and brand names go into a list only when a
 * caller asks for them. BlankListedWords changes the text but just looks words up in the lists, so
 * one filled list can serve many texts.
 */
#include "shared/base/words/word_list.h"

#include <string>

#include "shared/base/time/date.h"

namespace vireloft {

namespace {

// Upper case here is only a spelling, since lookups ignore case. Contractions stand without their
// apostrophe, and some also cut off where it was, as COULDNT and COULDN.
constexpr const char* kStopWords[] = {
    "A",         "ABOUT",  "AFTER",   "ALL",      "ALSO",    "AM",    "AN",      "AND",    "ANY",  "ARE",
    "AS",        "AT",     "BE",      "BECAME",   "BECAUSE", "BEEN",  "BUT",     "BY",     "CAN",  "CANNOT",
    "CANT",      "COULD",  "COULDN",  "COULDNT",  "DID",     "DIDN",  "DIDNT",   "DO",     "DONT", "DOES",
    "DOESNT",    "DOESN",  "EACH",    "EVERY",    "FOR",     "FROM",  "GET",     "GETS",   "GIVE", "GO",
    "GOING",     "GOOD",   "GOT",     "HAD",      "HADN",    "HADNT", "HAS",     "HAVE",   "HAVN", "HAVNT",
    "HE",        "HER",    "HERS",    "HERSELF",  "HERE",    "HIM",   "HIMSELF", "HIS",    "HOW",  "I",
    "IF",        "IN",     "INTO",    "IS",       "ISNT",    "ISN",   "IT",      "ITSELF", "ITS",  "INCLUDE",
    "INCLUDING", "MANY",   "MAY",     "ME",       "MORE",    "MOST",  "MY",      "NO",     "NOT",  "NOW",
    "OF",        "ON",     "ONLY",    "OR",       "OTHER",   "OUR",   "OUT",     "SAY",    "SAYS", "SHE",
    "SAID",      "SHOULD", "SHOULDN", "SHOULDNT", "SO",      "SOME",  "SUCH",    "THAN",   "THAT", "THE",
    "THEIR",     "THEIRS", "THEM",    "THEN",     "THERE",   "THESE", "THEY",    "THEYRE", "THIS", "TO",
    "TOO",       "UP",     "VERY",    "WAS",      "WE",      "WENT",  "WERE",    "WHAT",   "WHEN", "WHERE",
    "WHICH",     "WHO",    "WHY",     "WILL",     "WITH",    "WOULD", "YES",     "YOU",    "YOUR", "YOURE",
    "10TH",      "11TH",   "12TH",    "13TH",     "14TH",    "15TH",  "16TH",    "17TH",   "18TH", "19TH",
    "1ST",       "20TH",   "21ST",    "22ND",     "23RD",    "24TH",  "25TH",    "26TH",   "27TH", "28TH",
    "29TH",      "2ND",    "30TH",    "31ST",     "3RD",     "4TH",   "5TH",     "6TH",    "7TH",  "8TH",
    "9TH",
};

constexpr const char* kHtmlWords[] = {
    "!DOCTYPE",
    "a",
    "active",
    "align",
    "alink",
    "alt",
    "area",
    "arial",
    "asp",
    "atd",
    "b",
    "background",
    "banner",
    "BASE",
    "bgcolor",
    "big",
    "BLOCKQUOTE",
    "body",
    "border",
    "bordercolor",
    "bottom",
    "br",
    "browser",
    "cellpadding",
    "cellspacing",
    "center",
    "class",
    "collapse",
    "color",
    "com",
    "div",
    "em",
    "email",
    "family",
    "file",
    "font",
    "form",
    "function",
    "gif",
    "H1",
    "h2",
    "h3",
    "h5",
    "head",
    "height",
    "helvetica",
    "hover",
    "hr",
    "href",
    "htm",
    "html",
    "http",
    "https:",
    "i",
    "img",
    "javascript",
    "jpg",
    "jsp",
    "LABEL",
    "left",
    "leftmargin",
    "li",
    "link",
    "mailto",
    "map",
    "margin",
    "marginheight",
    "marginwidth",
    "marquee",
    "meta",
    "o",
    "open",
    "p",
    "php",
    "sansserif",
    "script",
    "size",
    "small",
    "span",
    "st1",
    "strong",
    "style",
    "subject",
    "sup",
    "table",
    "target",
    "tbody",
    "td",
    "TH",
    "title",
    "top",
    "topmargin",
    "tr",
    "u",
    "ul",
    "verdana",
    "visited",
    "vlink",
    "width",
    "window",
    "www",
};

constexpr const char* kMailWords[] = {
    "REGARDS", "HI", "SINCERELY", "FAITHFULLY", "DEAR", "FROM", "TO",       "SENT",    "SUBJECT", "COM", "RE",
    "FWD",     "FW", "SMTP",      "MAILTO",     "INT",  "EXT",  "ORIGINAL", "MESSAGE", "CC",      "BCC",
};

constexpr const char* kAbbreviations[] = {
    "ascii", "dhcp", "imap", "ldap", "mime", "smtp", "xhtml", "html", "http", "https", "ftp", "pop",
    "tcp",   "udp",  "dns",  "ssl",  "tls",  "url",  "uri",   "xml",  "css",  "json",  "api", "sql",
    "pdf",   "jpeg", "png",  "gif",  "usb",  "cpu",  "ram",   "lan",  "wan",  "vpn",   "isp", "ceo",
    "cfo",   "hr",   "llc",  "inc",  "ltd",  "plc",  "nato",  "un",   "eu",
};

constexpr const char* kBrandNames[] = {
    "microsoft", "apple",   "google", "amazon",  "ibm",   "oracle", "intel", "cisco",   "adobe", "yahoo",
    "facebook",  "twitter", "sony",   "samsung", "nokia", "paypal", "ebay",  "netflix", "linux",
};

// N is deduced from the array, so the tables need neither an end marker nor a separate count, and
// a word can be added by editing the table alone.
template <size_t N>
void AddAll(CWordList& list, const char* const (&words)[N]) {
  for (const char* word : words) list.AddWord(word);
}

// Adds one word per line of a NUL-terminated text. Empty lines are skipped, and a last line
// without a newline still counts: "ann\nbob" gives both words.
void AddLines(CWordList& list, const char* text) {
  std::string word;
  for (const char* p = text; *p != '\0';) {
    const char* end = p;
    while (*end != '\0' && *end != '\n') ++end;
    word.assign(p, size_t(end - p));
    if (!word.empty()) list.AddWord(word.c_str());
    // Steps over a newline but stays on the NUL, which is what ends the loop.
    p = *end == '\n' ? end + 1 : end;
  }
}

// Tests ASCII ranges directly, so the result does not depend on the locale; bytes of accented
// UTF-8 letters end a word.
bool IsWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

void CWordList::AddAbbreviations() { AddAll(*this, kAbbreviations); }

void CWordList::AddBrandNames() { AddAll(*this, kBrandNames); }

CStopWordList::CStopWordList(int bucketCount) : CWordList(bucketCount) { AddAll(*this, kStopWords); }

// Words such as "a" and "i" are in the stop words too and are then stored twice, which a lookup
// does not notice.
CHtmlWordList::CHtmlWordList() : CStopWordList(512) { AddAll(*this, kHtmlWords); }

CMailWordList::CMailWordList() : CStopWordList(512) {
  AddAll(*this, kMailWords);
  // Norwegian, English, then German
  for (int block : {1, 0, 2}) {
    // One index runs over a block's day names and both of its sets of month names.
    for (int i = 0; i < kDayNameCount + 2 * kMonthNameCount; ++i) AddWord(kDateNames[block][i]);
  }
}

CNameWordList::CNameWordList() : CWordList(1200) { AddLines(*this, NameWordData()); }

CShortWordList::CShortWordList() : CWordList(3192) { AddLines(*this, ShortWordData()); }

// Works in place and keeps the length, so offsets into the text stay valid. Either list may be
// null. With the mail words, "Dear Bob" becomes four spaces followed by " Bob".
void BlankListedWords(CStrBuf& text, CWordList* list1, CWordList* list2) {
  std::string word;
  int position = 0;
  while (position < text.length) {
    while (position < text.length && !IsWordByte(text.data[position])) ++position;
    int start = position;
    while (position < text.length && IsWordByte(text.data[position])) ++position;
    // Nothing but separators was left, so there is no last word to look up.
    if (position == start) break;
    // Copied because the lookup needs a NUL-terminated key, while the word in the text is followed
    // by more text.
    word.assign(text.data + start, size_t(position - start));
    if ((list1 != nullptr && list1->Find(word.c_str()) != nullptr) ||
        (list2 != nullptr && list2->Find(word.c_str()) != nullptr)) {
      // One space per byte keeps the neighbouring words apart and in their places.
      for (int i = start; i < position; ++i) text.data[i] = ' ';
    }
  }
}

}  // namespace vireloft
