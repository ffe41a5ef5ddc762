/*
 * Writes a program's help as HTML pages from its XML descriptor, together with the project,
 * contents and index files of HTML Help Workshop. Generate drives the run: it copies pictures,
 * writes the guide's sheets and pages and then, for an administration guide, the configuration
 * reference. On the way the page writers append to contents_ and keywords_, which are therefore
 * written out last. Most pages are built in a buffer between WriteFrameStart and WriteFrameEnd and
 * saved by WriteOutput. Files that cannot be found, copied or written are gathered by NoteMissing
 * and reported at the end without stopping the run.
 */
#include "shared/service/help/help_generator.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/html/html_text.h"
#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/xml/xml_document.h"
#include "shared/base/xml/xml_node.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/platform/threads/sync.h"
#include "shared/platform/time/clock.h"
#include "shared/service/shell/message_box.h"

namespace vireloft {

namespace {

// Words that AddIndexKeywords keeps out of the keyword index; the constructor adds them to
// stopWords_.
constexpr const char* kExtraStopWords[] = {
    "any",   "all",  "being", "consider", "completely", "entire",  "entirely", "get",  "how",
    "large", "grow", "lots",  "set",      "provide",    "trouble", "use",      "wish", "wishing",
    "sets",  "just", "using", "usually",  "will",       "etc",     "making",   "more", "than"};

// The names must be in lower case, because IsMarkupTag lowers a tag's name before it compares. A
// tag that is not listed here is shown to the reader as text.
constexpr const char* kMarkupTags[] = {
    "a",      "b",   "br",  "blockquote", "center", "code", "dd",  "div", "dl", "dt", "em",  "font",
    "h1",     "h2",  "h3",  "h4",         "hr",     "i",    "img", "li",  "ol", "p",  "pre", "span",
    "strong", "sub", "sup", "table",      "td",     "th",   "tr",  "tt",  "u",  "ul"};

constexpr int kFolderMode = 0700;
// Digits separate words too, so "Feed0Name" is indexed as "feed" and "name". The hyphen is not in
// the list, so "read-only" stays one word.
constexpr char kWordSeparators[] = " \r\n\t0123456789!$%^*()_+={}[]:@~;'#?><,./|\\\"`\xA3\xAC";

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// The direct children of that name, in document order.
std::vector<CXmlNode*> Children(CXmlNode* node, const char* name) {
  std::vector<CXmlNode*> out;
  // A null node gives an empty list, which lets callers pass the result of a failed lookup
  // straight into a loop.
  if (node == nullptr) return out;
  for (CXmlNode* child = node->firstChild; child != nullptr; child = child->next) {
    if (strcmp(child->Name(), name) == 0) out.push_back(child);
  }
  return out;
}

// Attribute and child lookups may give null, which a std::string must not be built from; here null
// becomes the empty text.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string text) {
  // tolower is defined only for unsigned char values and EOF, so a byte from 0x80 up must be cast
  // first where char is signed.
  for (char& c : text) c = char(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Replace(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// Length of a well-formed UTF-8 sequence at p with its code point, or 0.
int Utf8Sequence(const unsigned char* p, unsigned* codePoint) {
  int length = 0;
  unsigned value = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, and bytes from 0xF5 up would lie beyond the
  // last code point, so none of them counts as a lead byte.
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2;
    value = p[0] & 0x1F;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3;
    value = p[0] & 0x0F;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4;
    value = p[0] & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    // The closing zero of the string is not a continuation byte, so a sequence cut off at the end
    // stops here and nothing behind the text is read.
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits. For C3 A9 the value starts as 3 and becomes 3 * 64 + 0x29 =
    // 233.
    value = (value << 6) | (p[i] & 0x3F);
  }
  // Surrogates are no characters, and a lead byte of 0xF4 can still reach values above 0x10FFFF.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

// Appends a non-ASCII character at p as a reference; the bytes used.
int AppendNonAscii(std::string& out, const unsigned char* p) {
  unsigned codePoint = 0;
  int length = Utf8Sequence(p, &codePoint);
  // A byte that starts no valid sequence is taken as a code point of its own, so a lone E9 gives
  // 233 just as C3 A9 does. The length of 1 keeps the caller moving forward.
  if (length == 0) {
    codePoint = p[0];
    length = 1;
  }
  out += "&#" + std::to_string(codePoint) + ";";
  return length;
}

// Tells a reference that is already written from a bare ampersand, which HelpMarkup has to escape.
// In "R&D costs" the letters end at a blank instead of a semicolon, so the answer is false.
bool StartsReference(const char* p) {
  // "&name;" or "&#123;" or "&#x1F;"
  const char* q = p + 1;
  if (*q == '#') {
    ++q;
    if (*q == 'x' || *q == 'X') ++q;
    const char* digits = q;
    while (isxdigit(static_cast<unsigned char>(*q))) ++q;
    return q > digits && *q == ';';
  }
  const char* letters = q;
  while (isalnum(static_cast<unsigned char>(*q))) ++q;
  return q > letters && *q == ';';
}

bool IsMarkupTag(const char* p) {
  const char* q = p + 1;
  if (*q == '/') ++q;
  const char* nameStart = q;
  while (isalnum(static_cast<unsigned char>(*q))) ++q;
  // The name must not be empty and must end like a tag name. In "a < b" a blank follows the
  // bracket, so the name is empty and the bracket stays text.
  if (q == nameStart || (*q != '>' && *q != ' ' && *q != '/' && *q != '\t' && *q != '\r' && *q != '\n')) {
    return false;
  }
  const std::string tagName = Lower(std::string(nameStart, q));
  if (std::find_if(std::begin(kMarkupTags), std::end(kMarkupTags),
                   [&](const char* t) { return tagName == t; }) == std::end(kMarkupTags)) {
    return false;
  }
  // HelpMarkup copies up to the closing bracket and relies on this test having found one.
  return strchr(q, '>') != nullptr;
}

std::string FormatGmtDate(int64_t now) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = time_t(now);
  struct tm fields {};
  // The broken-down time is UTC, so the date does not depend on the machine's time zone. A time of
  // 0 gives "Thu, 1 Jan 1970", with the day unpadded.
  gmtime_r(&t, &fields);
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%s, %ld %s %ld", kDays[fields.tm_wday % 7], long(fields.tm_mday),
           kMonths[fields.tm_mon % 12], long(fields.tm_year) + 1900);
  return buffer;
}

// The parameter's name for a term line: "%ld"/"%d" as an italic x, a second
// one as an italic y.
std::string TermName(const std::string& name) {
  std::string out;
  int numbers = 0;
  for (size_t i = 0; i < name.size();) {
    const bool ld = name.compare(i, 3, "%ld") == 0;
    if (ld || name.compare(i, 2, "%d") == 0) {
      // The caller puts the whole name in bold, so the bold is closed before the italic letter and
      // opened again behind it. "Feed%ldItem%d" reads as Feed x Item y, and a third number would
      // be shown as y as well.
      out += numbers == 0 ? "</B><I>x</I><B>" : "</B><I>y</I><B>";
      ++numbers;
      i += ld ? 3 : 2;
      continue;
    }
    out += HelpEscape(name.substr(i, 1).c_str());
    ++i;
  }
  return out;
}

// The name without its number placeholders.
std::string PlainName(const std::string& name) {
  // "Feed%ldName" becomes "FeedName". This form serves the example lines and the link texts, where
  // TermName's markup would be out of place.
  std::string out;
  for (size_t i = 0; i < name.size();) {
    if (name.compare(i, 3, "%ld") == 0) {
      i += 3;
    } else if (name.compare(i, 2, "%d") == 0) {
      i += 2;
    } else {
      out += name[i++];
    }
  }
  return out;
}

// Text, else description, else hint of a node, trimmed.
std::string NodeText(CXmlNode* node) {
  std::string text = Trim(Text(node->c_str()));
  if (text.empty()) text = Trim(Text(node->GetChildText("description")));
  if (text.empty()) text = Trim(Text(node->GetChildText("hint")));
  return text;
}

// Names from the descriptor become parts of file names. Replacing the slashes keeps such a name
// from adding a folder level: "in/out" gives "in_out", and ".." on its own gives "_".
std::string FileSafe(const std::string& name) {
  std::string out = Replace(Replace(name, '/', '_'), '\\', '_');
  if (out == "." || out == "..") out = "_";
  return out;
}

}  // namespace

std::string HelpEscape(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  // Each turn handles a run of ASCII in one call and then a single non-ASCII character. Writing
  // that character as a number makes it independent of the charset the page declares.
  for (const char* p = text; *p != '\0';) {
    const char* ascii = p;
    while (*p != '\0' && static_cast<unsigned char>(*p) < 0x80) ++p;
    EscapeMarkup(out, std::string_view(ascii, size_t(p - ascii)), kQuoteEscaped);
    if (*p != '\0') p += AppendNonAscii(out, reinterpret_cast<const unsigned char*>(p));
  }
  return out;
}

// Not EscapeMarkup: the help's own tags and references pass through.
std::string HelpMarkup(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0';) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      p += AppendNonAscii(out, reinterpret_cast<const unsigned char*>(p));
      continue;
    }
    if (c == '<' && IsMarkupTag(p)) {
      // Not null, since IsMarkupTag has just found a closing bracket from the end of the name on.
      // The tag is copied with its attributes as they stand.
      const char* close = strchr(p, '>');
      for (; p <= close; ++p) {
        const unsigned char b = static_cast<unsigned char>(*p);
        if (b >= 0x80) {
          // The loop adds one itself, hence the minus one. A sequence has no byte below 0x80 after
          // its lead byte, so this step cannot jump over the closing bracket.
          p += AppendNonAscii(out, reinterpret_cast<const unsigned char*>(p)) - 1;
        } else {
          out += char(b);
        }
      }
      continue;
    }
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&' && !StartsReference(p)) {
      // Only an ampersand that begins no reference is escaped; otherwise references written in the
      // descriptor would show up as their own source text.
      out += "&amp;";
    } else {
      out += char(c);
    }
    ++p;
  }
  return out;
}

CHelpGenerator::CHelpGenerator() : stopWords_(kStopWordBuckets) {
  for (const char* word : kExtraStopWords) stopWords_.AddWord(word);
}

CHelpGenerator::~CHelpGenerator() = default;

void CHelpGenerator::SetDescriptor(CXmlNode* root, int guideFlag) {
  // The flag changes even when root is null, so a caller can switch between the two guides and
  // keep the descriptor. Only the pointer is stored, so the tree must live as long as the
  // generator works with it.
  guideFlag_ = guideFlag;
  if (root != nullptr) root_ = root;
}

bool CHelpGenerator::IsVisible(const char* hide, const char* program) {
  // "puid==news" hides an item from the program "news" alone, and "puid!=news" shows it to that
  // program alone. The length test makes sure that both characters of the operator exist before op
  // and name point past them. Any other text hides nothing.
  if (hide == nullptr || strncasecmp(hide, "puid", 4) != 0 || strlen(hide) < 6) return true;
  const char* op = hide + 4;
  const char* name = op + 2;
  const bool same = program != nullptr && strcasecmp(name, program) == 0;
  if (strncmp(op, "==", 2) == 0) return !same;
  if (strncmp(op, "!=", 2) == 0) return same;
  return true;
}

void CHelpGenerator::AddIndexKeywords(const char* title, const char* file, const char* text) {
  if (text == nullptr) return;
  std::string cleaned(text);
  for (const char* placeholder : {"%ld", "%d"}) {
    // The placeholders go before the text is split, otherwise "%ld" would leave "ld" behind as a
    // word. The search goes on at the place of the cut, where another placeholder may have moved
    // up.
    for (size_t at = cleaned.find(placeholder); at != std::string::npos; at = cleaned.find(placeholder, at)) {
      cleaned.erase(at, strlen(placeholder));
    }
  }
  size_t start = 0;
  while (start < cleaned.size()) {
    const size_t end = cleaned.find_first_of(kWordSeparators, start);
    const std::string word =
        cleaned.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!word.empty() && stopWords_.Find(word.c_str()) == nullptr) {
      // The key is lowered, so "Feed" and "feed" share one index entry. Each occurrence adds a
      // topic, so a word used twice in a text lists its page twice.
      keywords_[Lower(word)].emplace_back(Text(title), Text(file));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::string CHelpGenerator::GuideTitle() const {
  return title_ + (guideFlag_ != 0 ? " Administration Guide" : " User Guide");
}

void CHelpGenerator::NoteMissing(const std::string& what) {
  // The set answers whether the entry is new, and the list keeps the order in which the problems
  // came up. A picture missing from many pages is thus reported once.
  if (missingSeen_.insert(what).second) missing_.push_back(what);
}

bool CHelpGenerator::InsideOutput(const std::string& path) const {
  return PathHasPrefix(path.c_str(), kOutputFolder, int(strlen(kOutputFolder)));
}

bool CHelpGenerator::InsideDocs(const std::string& path) const {
  return PathHasPrefix(path.c_str(), docsRoot.c_str(), int(docsRoot.size()));
}

bool CHelpGenerator::CopyWithRetry(const std::string& source, const std::string& target,
                                   const std::string& what) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The existence test is repeated on the second try, so a file that was put in place while the
    // message box was open is found.
    if (FileExists(source.c_str()) &&
        CopyFileWithOptions(source.c_str(), target.c_str(), "wb", true, true, true, kFolderMode)) {
      return true;
    }
    // The user is asked once, after the first try. A second failure goes straight to the list of
    // missing files.
    if (attempt == 1) break;
    const std::string message = FileExists(source.c_str())
                                    ? "COULD NOT COPY HLP FILE '" + source + "' to '" + target + "'"
                                    : "MISSING HLP FILE '" + what + "'";
    // Retry is tried once more; Cancel goes on without the file.
    if (ShowMessage(nullptr, kMessageErrorRetry, "Help", message.c_str(), nullptr) != kAnswerRetry) break;
  }
  NoteMissing(what);
  return false;
}

// Gives the link to write into a page and copies the file behind it. The link is returned even
// when the copy fails, so the page is still written and the file appears in the missing list.
std::string CHelpGenerator::ResourceLink(const char* file) {
  const std::string name = Text(file);
  const std::string local = std::string(kOutputFolder) + "/" + name;
  const std::string first = docsRoot + "/hlp/" + name;
  // A file directly in the output folder is used as it is unless the one in the documentation is
  // newer.
  if (FileExists(local.c_str()) && GetPathModifiedTime(local.c_str()) >= GetPathModifiedTime(first.c_str())) {
    return name;
  }
  const std::string target = std::string(kOutputFolder) + "/shared/" + name;
  if (!InsideOutput(target)) {
    NoteMissing(name);
    return "shared/" + name;
  }
  std::string source = first;
  if (!FileExists(source.c_str())) {
    // The second place differs only for names that contain "icons": these are looked up next to
    // "hlp" instead of inside it.
    source = docsRoot + "/" + (name.find("icons") == std::string::npos ? "hlp/" : "") + name;
  }
  if (!InsideDocs(source)) {
    NoteMissing(name);
  } else {
    CopyWithRetry(source, target, name);
  }
  return "shared/" + name;
}

// Takes a page's path relative to the output folder, reads the page back and copies each local
// picture it names to the place where the page will look for it. A page that is unreadable or
// empty is passed over.
void CHelpGenerator::CopyReferencedImages(const char* htmlFile) {
  const std::string page = std::string(kOutputFolder) + "/" + Text(htmlFile);
  std::unique_ptr<CStrBuf> text = ReadWholeFile(page.c_str(), nullptr, nullptr, "rb");
  if (text == nullptr || text->length <= 0) return;
  std::string folder = Text(htmlFile);
  const size_t slash = folder.find_last_of("/\\");
  // Picture links are relative to the page, so its folder is kept with the slash:
  // "shared/mailserver/a.html" gives "shared/mailserver/", and a page at the top gives an empty
  // text.
  folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
  const char* cursor = text->data;
  const char* limit = text->data + text->length;
  const char* start = nullptr;
  const char* end = nullptr;
  while (cursor < limit && FindHtmlTag(cursor, int(limit - cursor), 4, "<IMG", ">", &start, &end)) {
    char* source = FindHtmlAttribute(start, int(end - start), 3, "SRC", "=", "\"'", " \r\n\t");
    // The cursor moves on before any of the skips below, so a tag without SRC cannot be found
    // again and hold up the loop.
    cursor = end;
    if (source == nullptr) continue;
    std::string src = Replace(source, '\\', '/');
    // The attribute text is an allocation handed to this function; it is freed as soon as the
    // string holds its copy.
    free(source);
    // A source with a scheme lives elsewhere and needs no local file.
    if (src.empty() || src.find("://") != std::string::npos) continue;
    CStrBuf targetPath((std::string(kOutputFolder) + "/" + folder + src).c_str());
    CollapseDotSegments(targetPath);
    const std::string target = targetPath.c_str();
    // The source file is looked for from "hlp" down, so leading steps upward are dropped. In the
    // page "shared/mailserver/a.html" the picture "../pic.gif" has the target "shared/pic.gif"
    // below the output folder and is copied from "hlp/pic.gif".
    std::string relative = src;
    while (relative.compare(0, 3, "../") == 0) relative.erase(0, 3);
    const std::string from = docsRoot + "/hlp/" + relative;
    // Both ends of the copy are checked. A step upward in the middle of the path survives the loop
    // above and is refused here.
    if (!InsideOutput(target) || !InsideDocs(from) || relative.find("..") != std::string::npos) {
      NoteMissing("Missing image " + src + " from file " + Text(htmlFile) + " (outside the help folders)");
      continue;
    }
    // A picture that is already there is left alone, so pages that share one copy it once.
    if (FileExists(target.c_str())) continue;
    CopyWithRetry(from, target, "Missing image " + target + " from file " + Text(htmlFile));
  }
}

// The title is plain text and is escaped here. The header, the heading and extraHead are inserted
// as markup, so callers must escape any name they put into them. An empty heading leaves out the
// heading line.
void CHelpGenerator::WriteFrameStart(CStrBuf& out, const std::string& title, const std::string& header,
                                     const std::string& heading, const char* extraHead) {
  out.Append("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\"><html>\n");
  out.Append("<head>\n");
  out.Append("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Windows-1252\">\n");
  if (extraHead != nullptr) out.Append(extraHead);
  out.Append("<title>");
  out.Append(HelpEscape(title.c_str()).c_str());
  out.Append("</title>\n");
  out.Append("<link rel=\"stylesheet\" type=\"text/css\" href=\"");
  // ResourceLink also copies the style sheet, so beginning a page is enough to have it in place.
  out.Append(HelpEscape(ResourceLink("style.css").c_str()).c_str());
  out.Append("\">\n</head>\n");
  out.Append("<body TOPMARGIN=\"0\">\n");
  out.Append("<table class=\"buttonbarshade\" cellspacing=\"0\"><tr><td>&nbsp;</td></tr></table>\n");
  out.Append("<table class=\"buttonbartable\" cellspacing=\"0\"><tr id=\"hdr\"><td class=\"runninghead\">");
  out.Append(header.c_str());
  out.Append("</td></tr></table>\n");
  if (!heading.empty()) {
    out.Append("<H1>");
    out.Append(heading.c_str());
    out.Append("</H1>\n");
  }
}

void CHelpGenerator::WriteFrameEnd(CStrBuf& out) {
  out.Append("<DIV class=\"footer\">");
  out.Append(HelpEscape(maker.c_str()).c_str());
  out.Append(" ");
  // A configured siteAddress goes before the address passed to Generate.
  out.Append(HelpEscape((siteAddress.empty() ? webAddress_ : siteAddress).c_str()).c_str());
  out.Append(".<BR>This content last built on ");
  out.Append(FormatGmtDate(platform::WallClockNow()).c_str());
  out.Append(".<BR>&nbsp;</DIV>\n");
  out.Append("</body>\n");
  out.Append("</html>\n");
}

bool CHelpGenerator::WriteOutput(const std::string& file, const CStrBuf& text) {
  const std::string path = std::string(kOutputFolder) + "/" + file;
  if (WriteWholeFile(path.c_str(), text.length, text.data, "wb", 1, 0) > 0) return true;
  // The page writers go on after a failed write, so this note is what tells of the lost page.
  NoteMissing("could not write " + path);
  return false;
}

void CHelpGenerator::ContentsEntry(const std::string& name, const std::string& file, int image) {
  // Only mode 1 builds a contents file. The test sits in these helpers, which lets the page
  // writers call them in any mode.
  if (mode_ != 1) return;
  contents_.Append("<LI> <OBJECT type=\"text/sitemap\">\r\n");
  contents_.Append(("<param name=\"Name\" value=\"" + HelpEscape(name.c_str()) + "\">\r\n").c_str());
  // An empty file gives an entry without a target, as for the licence folder, and an image of 0
  // leaves the choice of picture to the viewer.
  if (!file.empty())
    contents_.Append(("<param name=\"Local\" value=\"" + HelpEscape(file.c_str()) + "\">\r\n").c_str());
  if (image > 0)
    contents_.Append(("<param name=\"ImageNumber\" value=\"" + std::to_string(image) + "\">\r\n").c_str());
  contents_.Append("</OBJECT>\r\n");
}

// Opens a nested list under its own entry; what is added next lands inside it. Each call needs its
// ContentsFolderEnd, otherwise the rest of the contents stays nested.
void CHelpGenerator::ContentsFolderStart(const std::string& name, const std::string& file, int image) {
  if (mode_ != 1) return;
  ContentsEntry(name, file, image);
  contents_.Append("<UL>\r\n");
}

void CHelpGenerator::ContentsFolderEnd() {
  if (mode_ == 1) contents_.Append("</UL>\r\n");
}

void CHelpGenerator::WriteSubsections(CStrBuf& out, CXmlNode* node) {
  for (CXmlNode* sub : Children(node, "subsection")) {
    out.Append("<P>");
    if (const char* title = sub->GetAttribute("title")) {
      out.Append("<B>");
      out.Append(HelpEscape(title).c_str());
      out.Append("</B><BR>");
    }
    out.Append(HelpMarkup(Trim(Text(sub->c_str())).c_str()).c_str());
    out.Append("</P>\n");
    for (CXmlNode* step : Children(sub, "imgstep")) {
      out.Append("<TABLE><TR><TD VALIGN=top><IMG SRC=\"");
      // The image name is written as it stands. It does not pass through ResourceLink, so nothing
      // is copied for it here.
      out.Append(HelpEscape(Text(step->GetAttribute("image")).c_str()).c_str());
      out.Append("\" ALT=\"\"></TD><TD VALIGN=top>");
      out.Append(HelpMarkup(Trim(Text(step->c_str())).c_str()).c_str());
      out.Append("</TD></TR></TABLE>\n");
    }
  }
}

void CHelpGenerator::WriteDescriptionBlock(CStrBuf& out, CXmlNode* node, const std::string& title,
                                           const std::string& file) {
  const std::string text = NodeText(node);
  if (!text.empty()) {
    out.Append("<P>");
    out.Append(HelpMarkup(text.c_str()).c_str());
    out.Append("</P>\n");
    // title and file are what the index shows and opens for the words of this text, so they must
    // belong to the page that out will be saved as.
    AddIndexKeywords(title.c_str(), file.c_str(), text.c_str());
  }
  if (CXmlNode* description = node->FindChild("description")) WriteSubsections(out, description);
}

// Writes one parameter as a term and its definition: name, description, definition blocks,
// property table, import notes and subsections. configMode selects the view of the configuration
// file instead of the windows, which changes the type, example and option rows. count goes up only
// when an entry is really written.
void CHelpGenerator::WriteParameterEntry(CStrBuf& out, CXmlNode* element, bool configMode,
                                         const char* sectionUid, int* count) {
  const char* uid = element->GetAttribute("uid");
  CConfigParameter parameter(root_, uid, configMode ? sectionUid : nullptr, 1);
  parameter.pageNode = element;
  const std::string name = Text(parameter.GetAttribute("name"));
  const std::string control = Text(parameter.GetAttribute("control"));
  // Parameters without a name, hidden from this program or of these two control kinds leave before
  // the count changes. A group that holds nothing else can then be dropped by its caller.
  if (name.empty() || !IsVisible(parameter.GetAttribute("hide"), programName.c_str())) return;
  if (control == "statictext" || control == "flagswitch") return;
  ++*count;
  // The uid is the target that "See Also" links jump to, so it must be written exactly as those
  // links write it.
  const std::string anchor = Text(uid);
  out.Append(("<DT><A NAME=\"" + HelpEscape(anchor.c_str()) + "\"></A><FONT CLASS=data><B>" + TermName(name) +
              "</B></FONT></DT>\n")
                 .c_str());
  AddIndexKeywords(currentSheetName_.c_str(), currentFile_.c_str(), name.c_str());
  out.Append("<DD>");
  std::string description = Trim(Text(parameter.GetValue("description")));
  if (description.empty()) description = Trim(Text(parameter.GetValue("hint")));
  if (!description.empty()) out.Append(HelpMarkup(description.c_str()).c_str());

  // Definition blocks: the definition, or the left list's and the right list.
  CXmlNode* definitionOwner = nullptr;
  // The page's own element comes first, then the parameter and then its type, so a page can
  // override a shared definition. The first node that has either kind of child is used alone;
  // nothing is merged.
  for (CXmlNode* node : {element, parameter.parameterNode, parameter.typesNode}) {
    if (node != nullptr &&
        (node->FindChild("definition") != nullptr || node->FindChild("rightlist") != nullptr)) {
      definitionOwner = node;
      break;
    }
  }
  if (definitionOwner != nullptr) {
    // A pair of lists is described from left to right: the left one's definition, the label and
    // description of the right one, and then the right node itself as a block.
    if (CXmlNode* right = definitionOwner->FindChild("rightlist")) {
      if (CXmlNode* left = definitionOwner->FindChild("leftlist")) {
        if (CXmlNode* definition = left->FindChild("definition"))
          WriteDefinitionBlock(out, definition, control);
      }
      const std::string label = Trim(Text(right->GetChildText("label")));
      out.Append(("<DL><DT><A NAME=\"" + HelpEscape(label.c_str()) + "\"></A><FONT CLASS=data><B>" +
                  HelpEscape(label.c_str()) + "</B></FONT></DT><DD>" +
                  HelpMarkup(Trim(Text(right->GetChildText("description"))).c_str()) + "</DD></DL>\n")
                     .c_str());
      WriteDefinitionBlock(out, right, control);
    } else {
      WriteDefinitionBlock(out, definitionOwner->FindChild("definition"), control);
    }
  }

  // One property table.
  std::string rows;
  // Label and value go in as markup, so text from the descriptor must be escaped before it is
  // passed. The table is written later, and only if there are rows.
  auto row = [&rows](const std::string& label, const std::string& value) {
    rows += "<TR><TD VALIGN=top WIDTH=200>" + label + "</TD><TD VALIGN=top>" + value + "</TD></TR>\r\n";
  };
  if (control == "htmleditor") {
    static const char* const kButtons[][3] = {
        {"Bold", "htmlbold.gif", "Makes the selected text bold."},
        {"Italic", "htmlitalic.gif", "Makes the selected text italic."},
        {"Underline", "htmlunderline.gif", "Underlines the selected text."},
        {"Strike Thru", "htmlstrike.gif", "Strikes through the selected text."},
        {"Image", "htmlimage.gif", "Inserts a picture."},
        {"Undo", "htmlundo.gif", "Undoes the last change."},
        {"Redo", "htmlredo.gif", "Redoes the last undone change."},
        {"Hyperlink", "htmllink.gif", "Makes the selected text a link."},
        {"Font", "htmlfont.gif", "Chooses the font of the selected text."},
        {"Horizontal Rule", "htmlhr.gif", "Inserts a horizontal line."}};
    std::string buttons = "<TABLE>";
    for (const auto& button : kButtons) {
      buttons += "<TR><TD><IMG SRC=\"" + HelpEscape(ResourceLink(button[1]).c_str()) +
                 "\" ALT=\"\"></TD><TD>" + button[0] + "</TD><TD>" + button[2] + "</TD></TR>";
    }
    row("HTML controls:", buttons + "</TABLE>");
  }
  const std::string type = Text(parameter.Type());
  if (!type.empty()) {
    if (configMode) {
      row("Type:", HelpEscape(type.c_str()));
    } else if (!control.empty()) {
      // The picture is expected under the uid with its colons replaced: "server:port" looks for
      // "server_port.gif".
      row("Example interface:",
          "<IMG SRC=\"" + HelpEscape((Replace(anchor, ':', '_') + ".gif").c_str()) + "\" ALT=\"\">");
    }
    const char* max = parameter.GetChildAttribute("allowed", "max");
    const char* min = parameter.GetChildAttribute("allowed", "min");
    if (control == "list" && !IsEmpty(max)) row("Max Entries:", HelpEscape(max));
    const bool numberType = type == "number" || type == "int" || type == "long";
    // A range needs both ends; a parameter with only a minimum or only a maximum gets no row.
    if (numberType && !IsEmpty(min) && !IsEmpty(max)) {
      std::string range = HelpEscape(min) + " - " + HelpEscape(max);
      if (control == "unitnumber") range += " " + HelpEscape(parameter.GetValue("unit"));
      row("Range:", range);
    }
    if (type == "bool") row("Options:", configMode ? "On/Off, True/False, Yes/No, 1/0" : "On/Off");
    const std::string allowed = Trim(Text(parameter.GetValue("allowed")));
    // A key of a fixed list (select, enum) or of a set of words (flags)
    // lists the words it allows.
    if ((type == "select" || type == "enum" || type == "flags") && !allowed.empty()) {
      std::string words;
      const char* link = parameter.GetChildAttribute("allowed", "helplink");
      if (!IsEmpty(link)) words += "<A HREF=\"" + HelpEscape(link) + "\">(More Info)</A> ";
      size_t start = 0;
      bool first = true;
      while (start <= allowed.size()) {
        const size_t comma = allowed.find(',', start);
        std::string word =
            allowed.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Each item may carry a display text behind a bar, which is cut off: "all|All mail,none|No
        // mail" lists "all, none". Without a bar the search gives npos and the whole word stays.
        word = word.substr(0, word.find('|'));
        if (!first) words += ", ";
        words += HelpEscape(word.c_str());
        first = false;
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      row("Options:", words);
    }
  }
  // The default has a row of its own unless its showinhelp is "false"; then
  // it stands as the example when there is no other.
  const char* defaultText = parameter.GetValue("default");
  const bool defaultShown =
      !IsEmpty(defaultText) && Text(parameter.GetChildAttribute("default", "showinhelp")) != "false";
  // A numbered key keeps it as the example too, which shows the key's
  // written form (Feed0Name=...).
  const bool numbered = Text(parameter.GetAttribute("numbered")) == "true";
  const char* exampleText = parameter.GetValue("example");
  // An example of its own wins. Otherwise the default steps in, either because it has no row or
  // because a numbered key should show its written form.
  if (IsEmpty(exampleText) && (!defaultShown || (configMode && numbered))) exampleText = defaultText;
  const std::string example = Trim(Text(exampleText));
  if (!example.empty()) {
    std::string value;
    if (configMode && numbered) {
      size_t start = 0;
      int item = 0;
      // Each part of a numbered key gets a line with the next number: "a,b" gives one line for
      // item 0 with a and one for item 1 with b. A text without a comma runs through once.
      while (true) {
        const size_t comma = example.find(',', start);
        const std::string part =
            Trim(example.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!value.empty()) value += "<BR>";
        value += HelpEscape((parameter.FormatKey(item, 0) + "=" + part).c_str());
        ++item;
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      value = HelpEscape((PlainName(name) + "=" + example).c_str());
    }
    row("Example:", value);
  }
  if (defaultShown) {
    // defaultShown implies that the text is not null, which Trim needs.
    std::string value = HelpEscape(Trim(defaultText).c_str());
    if (const char* unit = parameter.GetValue("unit")) value += " " + HelpEscape(unit);
    row("Default:", value);
  }
  const std::string seeAlso = Text(parameter.GetValue("seealso"));
  if (!seeAlso.empty()) {
    std::string links;
    size_t start = 0;
    while (start < seeAlso.size()) {
      // Comma, plus and blank all separate, so "a, b" yields an empty piece between comma and
      // blank. The test below skips it.
      const size_t end = seeAlso.find_first_of(",+ ", start);
      const std::string reference =
          seeAlso.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!reference.empty()) {
        CConfigParameter other(root_, reference.c_str(), nullptr, 0);
        // Keeps what follows the first colon: "server:port" gives "port". Without a colon find
        // returns npos, and adding one wraps it to 0, so the whole reference is used.
        const std::string otherUid = reference.substr(reference.find(':') + 1);
        if (!links.empty()) links += ", ";
        // The file name is put together just as in WriteConfigurationReference. A change to one
        // must be made in the other, or these links lead nowhere.
        links += "<A HREF=\"config-" + HelpEscape(FileSafe(other.IniSection()).c_str()) + ".html#" +
                 HelpEscape(otherUid.c_str()) + "\">" +
                 HelpEscape(PlainName(Text(other.GetAttribute("name"))).c_str()) + "</A>";
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (!links.empty()) row("See Also:", links);
  }
  if (!rows.empty()) {
    out.Append("<TABLE>\r\n");
    out.Append(rows.c_str());
    out.Append("</TABLE>\r\n");
  }
  if (!configMode) {
    if (CXmlNode* import = element->FindChild("import")) {
      out.Append("<P><B>Importing data</B><BR><BR>The following file types are supported:<BR><BR>");
      const std::string files = Text(import->GetAttribute("files"));
      size_t start = 0;
      int position = 0;
      while (start <= files.size()) {
        const size_t bar = files.find('|', start);
        // The attribute alternates between a description and a pattern, and only the descriptions
        // are printed: "Text files|*.txt|All files|*.*" gives "Text files" and "All files".
        if (position % 2 == 0) {
          out.Append(
              HelpEscape(
                  files.substr(start, bar == std::string::npos ? std::string::npos : bar - start).c_str())
                  .c_str());
          out.Append("<BR>");
        }
        ++position;
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      out.Append("<BR>The data should be separated by commas, tab characters or newlines. <BR>");
      const std::string validation = Text(import->GetAttribute("validation"));
      if (!validation.empty() && validation != "*") {
        out.Append(("Each data entry must match the validation wildcard '" + HelpEscape(validation.c_str()) +
                    "'. Entries that do not match will be discarded. <BR>")
                       .c_str());
      }
      out.Append("Duplicate entries are not imported more than once.</P>\n");
    }
  }
  if (CXmlNode* descriptionNode = element->FindChild("description")) WriteSubsections(out, descriptionNode);
  out.Append("</DD>\n");
}

void CHelpGenerator::WriteMenuOption(std::string& out, CXmlNode* option) {
  std::string text = HelpEscape(Trim(Text(option->GetAttribute("menu"))).c_str());
  // Keeps a menu name on one line. This must follow the escaping, which would otherwise turn the
  // ampersand of the inserted reference into text.
  for (size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at))
    text.replace(at, 1, "&nbsp;");
  out += "<TR><TD VALIGN=top WIDTH=200>" + text + "</TD><TD VALIGN=top>";
  out += HelpMarkup(Trim(Text(option->GetChildText("description"))).c_str());
  const std::vector<CXmlNode*> subOptions = Children(option, "option");
  if (!subOptions.empty()) {
    out += "<BR>.&nbsp;Submenu options:<TABLE>\r\n";
    // Submenus are written by the same method, each level as a table inside the cell of its
    // parent.
    for (CXmlNode* sub : subOptions) WriteMenuOption(out, sub);
    out += "</TABLE>\r\n";
  }
  if (const char* viewer = option->GetAttribute("entryviewer")) {
    CXmlNode* entry = root_->FindChildByAttribute("entryviewer", "uid", viewer, nullptr, true);
    CXmlNode* sheet = entry != nullptr ? entry->FindChild("sheet") : nullptr;
    if (sheet != nullptr) {
      CStrBuf table;
      for (CXmlNode* page : Children(sheet, "page")) {
        // WritePage does two things here: it adds a link to the table and writes the page's own
        // file. A page that is reached only through a menu is documented this way.
        if (IsVisible(page->GetAttribute("hide"), programName.c_str())) WritePage(table, sheet, page);
      }
      if (table.length > 0) {
        out += "<BR>Clicking this opens the page(s):<TABLE>\r\n";
        out += table.c_str();
        out += "</TABLE>\r\n";
      }
    }
  }
  out += "</TD></TR>\r\n";
}

// Describes a control from its definition: the pages it opens, then a table of icons, column
// headings, buttons and context menu. A null block writes nothing, so callers can pass a lookup
// unchecked.
void CHelpGenerator::WriteDefinitionBlock(CStrBuf& out, CXmlNode* block, const std::string& control) {
  if (block == nullptr) return;
  if (control == "popupbutton") {
    if (CXmlNode* sheet = block->FindChild("sheet")) {
      CStrBuf table;
      for (CXmlNode* page : Children(sheet, "page")) {
        if (IsVisible(page->GetAttribute("hide"), programName.c_str())) WritePage(table, sheet, page);
      }
      // Without a visible page the frame of the table is left out as well.
      if (table.length > 0) {
        out.Append("<TABLE>\r\n");
        out.Append(table);
        out.Append("</TABLE>\r\n");
      }
    }
  }
  std::string rows;
  auto row = [&rows](const std::string& label, const std::string& value) {
    rows += "<TR><TD VALIGN=top WIDTH=200>" + label + "</TD><TD VALIGN=top>" + value + "</TD></TR>\r\n";
  };
  auto name = [](CXmlNode* node) {
    const char* text = node->GetAttribute("name");
    // A name attribute wins even when it is empty; the node's own text is used only when there is
    // no such attribute.
    return HelpEscape(Trim(text != nullptr ? text : Text(node->c_str())).c_str());
  };
  auto picture = [this](CXmlNode* node, const char* attribute) {
    const char* image = node->GetAttribute(attribute);
    // Falls back to the general "image" attribute. With neither, the result is empty and the name
    // stands without a picture.
    if (IsEmpty(image)) image = node->GetAttribute("image");
    return IsEmpty(image) ? std::string()
                          : "<IMG SRC=\"" + HelpEscape(ResourceLink(image).c_str()) + "\" ALT=\"\"> ";
  };
  if (control == "expeditor") {
    static const char* const kRules[][4] = {
        {"sub", "Case insensitive substring", "sub:text", "sub:news matches Vireloft News"},
        {"SUB", "Case sensitive substring", "SUB:text", "SUB:News matches Vireloft News"},
        {"cmp", "Case insensitive exact match", "cmp:text", "cmp:vireloft news matches Vireloft News"},
        {"CMP", "Case sensitive exact match", "CMP:text", "CMP:Vireloft News matches Vireloft News"},
        {"word", "Case insensitive word match", "word:text", "word:news matches Vireloft News"},
        {"WORD", "Case sensitive word match", "WORD:text", "WORD:News matches Vireloft News"},
        {"wild", "Case insensitive wild match", "wild:pattern", "wild:*news matches Vireloft News"},
        {"WILD", "Case sensitive wild match", "WILD:pattern", "WILD:*News matches Vireloft News"},
        {"reg", "Regular expression", "reg:expression", "reg:^vire.*s$ matches Vireloft News"},
        {"REG", "Case sensitive regular expression", "REG:expression", "REG:^Vire.*s$ matches Vireloft News"},
        {"BOOL", "Boolean expression", "BOOL:expression", "BOOL:(news AND vireloft) matches Vireloft News"}};
    std::string table = "<TABLE>";
    for (const auto& rule : kRules) {
      // The first two columns go in as they are and must stay free of markup characters; the last
      // two are escaped.
      table += std::string("<TR><TD VALIGN=top><B>") + rule[0] + "</B></TD><TD VALIGN=top>" + rule[1] +
               "<BR>Specify as " + HelpEscape(rule[2]) + "<BR>Example: " + HelpEscape(rule[3]) + "</TD></TR>";
    }
    row("Expression types:", table + "</TABLE>");
  }
  if (CXmlNode* icons = block->FindChild("icons")) {
    std::string list;
    for (CXmlNode* icon : Children(icons, "icon")) list += picture(icon, "src") + name(icon) + "<BR>";
    if (!list.empty()) row("Icon key:", list);
  }
  if (CXmlNode* headings = block->FindChild("headings")) {
    std::string list;
    for (CXmlNode* title : Children(headings, "title")) {
      list += "<B>" + name(title) + "</B> " +
              HelpMarkup(Trim(Text(title->GetAttribute("description"))).c_str()) +
              HelpMarkup(Trim(Text(title->GetChildText("description"))).c_str()) + "<BR>";
    }
    if (!list.empty()) row("Column Headings:<BR>(Click the heading to sort by the column)", list);
  }
  // Collects from two places, the options below "actions" and those directly in the block, so that
  // both end up in one context menu table.
  std::string menu;
  if (CXmlNode* actions = block->FindChild("actions")) {
    std::string list;
    for (CXmlNode* option : Children(actions, "option")) {
      list += picture(option, "button") + name(option) + "<BR>";
      // An option with a menu name is listed twice on purpose of the layout: in the button row
      // above and in the context menu.
      if (option->GetAttribute("menu") != nullptr) WriteMenuOption(menu, option);
    }
    for (CXmlNode* button : Children(actions, "button"))
      list += picture(button, "button") + name(button) + "<BR>";
    if (!list.empty()) row("Buttons:<BR>(Underneath control)", list);
  }
  for (CXmlNode* option : Children(block, "option")) {
    if (option->GetAttribute("menu") != nullptr) WriteMenuOption(menu, option);
  }
  if (!menu.empty())
    row("Context Menu:<BR>(Right click selected items)", "<TABLE>\r\n" + menu + "</TABLE>\r\n");
  if (control == "emailstorelist" || control == "junkstorelist") {
    row("List controls:",
        "Use the page buttons to move through the list a page at a time.<BR>"
        "Refresh reads the list again.<BR>"
        "Show All lists every entry; Active and Deleted list the active or the deleted mail only.<BR>"
        "The custom filter lists the entries that match the text you give.<BR>"
        "Click a column heading to sort the list by that column.");
  }
  if (!rows.empty()) {
    out.Append("<TABLE>\r\n");
    out.Append(rows.c_str());
    out.Append("</TABLE>\r\n");
  }
}

// Returns how many entries were written. Callers that fill a separate buffer use this to leave out
// the list around it when there are none.
int CHelpGenerator::WriteParameterEntries(CStrBuf& out, CXmlNode* container, bool configMode,
                                          const char* sectionUid) {
  int count = 0;
  if (container == nullptr) return 0;
  for (CXmlNode* element : Children(container, "parameter")) {
    WriteParameterEntry(out, element, configMode, sectionUid, &count);
  }
  return count;
}

// Adds a row with the link to table and writes the page itself to its own file, so the caller only
// has to place the table.
void CHelpGenerator::WritePage(CStrBuf& table, CXmlNode* sheet, CXmlNode* page) {
  const std::string sheetName = Text(sheet->GetAttribute("name"));
  const std::string pageName = Text(page->GetAttribute("name"));
  const std::string pageUid = Text(page->GetAttribute("uid"));
  // The sheet "Main" with the page uid "mail:list" gives "admin-Main-mail:list.html". Only slashes
  // are replaced here, while the screenshot's name below replaces the colon too.
  const std::string file = "admin-" + FileSafe(sheetName) + "-" + FileSafe(pageUid) + ".html";
  const std::string entryName = sheetName + " - " + pageName;
  // The same page can be reached from its sheet, a menu or a popup button. Its contents entry is
  // made the first time only; names that differ just in case count as the same file.
  if (listedPages_.insert(Lower(file)).second) ContentsEntry(entryName, file, 11);
  table.Append(("<TR><TD><IMG SRC=\"" + HelpEscape(ResourceLink("bullet.gif").c_str()) +
                "\" ALT=\"\"></TD><TD><A HREF=\"" + HelpEscape(file.c_str()) + "\">" +
                HelpEscape(entryName.c_str()) + "</A></TD></TR>\n")
                   .c_str());

  const std::string title = GuideTitle() + " - " + sheetName + " - " + pageName;
  CStrBuf out;
  WriteFrameStart(out, title, HelpEscape(GuideTitle().c_str()), HelpEscape(pageName.c_str()), nullptr);
  out.Append("<DL>\n");
  const std::string text = NodeText(page);
  // Pages nest: a parameter's definition block can call WritePage again while this page is still
  // being written. Restoring both values at the end makes later keywords of the outer page point
  // to that page again.
  const std::string saved = currentSheetName_;
  const std::string savedFile = currentFile_;
  currentSheetName_ = title;
  currentFile_ = file;
  if (!text.empty()) {
    out.Append("<DT></DT><DD>");
    out.Append(HelpMarkup(text.c_str()).c_str());
    out.Append("</DD>\n");
    AddIndexKeywords(title.c_str(), file.c_str(), text.c_str());
  }
  if (CXmlNode* description = page->FindChild("description")) {
    CStrBuf subsections;
    WriteSubsections(subsections, description);
    if (subsections.length > 0) {
      out.Append("<DT></DT><DD>");
      out.Append(subsections);
      out.Append("</DD>\n");
    }
  }
  // Only the screenshot depends on the uid, so after the message the page is still written without
  // it.
  if (pageUid.empty()) {
    ShowMessage(nullptr, kMessageError, "Help",
                ("Page " + pageName + " missing UID required for screenshot").c_str(), nullptr);
  } else {
    out.Append(("<DT></DT><DD><IMG SRC=\"" + HelpEscape((Replace(pageUid, ':', '_') + ".gif").c_str()) +
                "\" ALT=\"\"></DD>\n")
                   .c_str());
  }
  WriteParameterEntries(out, page, false, nullptr);
  out.Append("</DL><BR>\n");
  for (CXmlNode* group : Children(page, "group")) {
    if (!IsVisible(group->GetAttribute("hide"), programName.c_str())) continue;
    // The entries are built apart from the page, because the group's heading must come before them
    // but is wanted only if at least one was written.
    CStrBuf entries;
    if (WriteParameterEntries(entries, group, false, nullptr) == 0) continue;
    const std::string groupName = Text(group->GetAttribute("name"));
    AddIndexKeywords(title.c_str(), file.c_str(), groupName.c_str());
    out.Append(
        ("<H4><FONT SIZE=+1>&nbsp;&nbsp;&nbsp;" + HelpEscape(groupName.c_str()) + "</FONT></H4>\n").c_str());
    out.Append("<DL>\n");
    const std::string groupText = Trim(Text(group->GetChildText("description")));
    if (!groupText.empty()) {
      out.Append("<DT></DT><DD>");
      out.Append(HelpMarkup(groupText.c_str()).c_str());
      out.Append("</DD>\n");
    }
    out.Append(entries);
    out.Append("</DL><BR>\n");
  }
  currentSheetName_ = saved;
  currentFile_ = savedFile;
  WriteFrameEnd(out);
  WriteOutput(file, out);
}

void CHelpGenerator::WriteSheetPages(CStrBuf& index, CXmlNode* sheet) {
  const std::string name = Text(sheet->GetAttribute("name"));
  const std::string file = "admin-" + FileSafe(name) + ".html";
  // Opened before the pages are written and closed after the last one, so the entries that
  // WritePage adds are nested under this sheet.
  ContentsFolderStart(name, file, 1);
  index.Append(("<LI><A HREF=\"" + HelpEscape(file.c_str()) + "\">" + HelpEscape((name + " Pages").c_str()) +
                "</A></LI>\n")
                   .c_str());
  const std::string title = GuideTitle() + " - " + name + " Pages";
  CStrBuf out;
  WriteFrameStart(out, title, HelpEscape(GuideTitle().c_str()), HelpEscape(name.c_str()), nullptr);
  const std::string saved = currentSheetName_;
  const std::string savedFile = currentFile_;
  // Parameters that lie directly in the sheet index their names under these two values.
  currentSheetName_ = title;
  currentFile_ = file;
  WriteDescriptionBlock(out, sheet, title, file);
  CStrBuf entries;
  if (WriteParameterEntries(entries, sheet, false, nullptr) > 0) {
    out.Append("<DL>\n");
    out.Append(entries);
    out.Append("</DL>\n");
  }
  CStrBuf table;
  for (CXmlNode* page : Children(sheet, "page")) {
    if (!IsVisible(page->GetAttribute("hide"), programName.c_str())) continue;
    WritePage(table, sheet, page);
  }
  if (table.length > 0) {
    out.Append("<P>The following pages are found in this section:</P>\n<CENTER><TABLE>\n");
    out.Append(table);
    out.Append("</TABLE></CENTER>\n");
  }
  currentSheetName_ = saved;
  currentFile_ = savedFile;
  ContentsFolderEnd();
  WriteFrameEnd(out);
  WriteOutput(file, out);
}

void CHelpGenerator::CopyPictures(const char* project) {
  const std::string shared = std::string(kOutputFolder) + "/shared/";
  CreateFolderPath(shared.c_str(), kFolderMode);
  auto copyFolder = [&](const std::string& from, const std::string& to, const char* filter) {
    if (!IsFolder(from.c_str())) return;
    CDirIterator folder(from.c_str());
    CreateFolderPath(to.c_str(), kFolderMode);
    folder.CopyFilesTo(filter, to.c_str());
  };
  copyFolder(docsRoot + "/hlp/", shared, "*.gif");
  // The "mailserver" folder is copied whole further down and needs no pass of its own. The empty
  // test must come before the project is joined to the path, and a name with ".." is refused so
  // that it cannot lead out of "hlp".
  if (strcasecmp(Text(project).c_str(), "mailserver") != 0 && !IsEmpty(project) &&
      Text(project).find("..") == std::string::npos) {
    copyFolder(docsRoot + "/hlp/" + project + "/", shared, "*.gif");
  }
  copyFolder(docsRoot + "/hlp/webui/", shared + "webui/", "*.*");
  const std::string mailFolder = docsRoot + "/hlp/mailserver";
  if (IsFolder(mailFolder.c_str())) {
    CDirIterator folder(mailFolder.c_str());
    folder.CopyTree((shared + "mailserver").c_str(), true, true, true, kFolderMode);
    CDirIterator copied((shared + "mailserver").c_str());
    copied.SetKindMask(CDirIterator::kWantFiles);
    // The paths are gathered before any page is handled, because copying pictures can add files to
    // the very folder being walked.
    std::vector<std::string> pages;
    for (CDiskItem* entry = copied.First(); entry != nullptr; entry = copied.Next()) {
      // The path belongs to the entry, so it is copied before the entry goes back to the iterator.
      if (const char* path = entry->GetPath()) pages.emplace_back(path);
      copied.RecycleEntry(entry);
    }
    const std::string prefix = std::string(kOutputFolder) + "/";
    for (const std::string& page : pages) {
      // CopyReferencedImages expects a path below the output folder, so the prefix is cut off.
      if (page.compare(0, prefix.size(), prefix) == 0)
        CopyReferencedImages(page.substr(prefix.size()).c_str());
    }
  }
}

// Writes the start page and the contents entries of the five chapters. The chapters themselves are
// not made here: they must already lie in the output folder, or they are noted as missing.
void CHelpGenerator::WriteWelcome(const char* webAddress, const char* project) {
  ContentsEntry("Welcome", "default.htm", 0);
  CStrBuf out;
  WriteFrameStart(out, title_ + " Help", "<CENTER>Welcome</CENTER>", "", nullptr);
  out.Append(
      ("<CENTER><IMG SRC=\"" + HelpEscape(ResourceLink("logo.gif").c_str()) + "\" ALT=\"\"></CENTER>\n")
          .c_str());
  out.Append(
      "<CENTER><P>Please select the area for which you need assistance:</P></CENTER>\n<CENTER><TABLE>\n");
  const std::string bullet = HelpEscape(ResourceLink("bullet.gif").c_str());
  const std::string escapedTitle = HelpEscape(title_.c_str());
  // The labels are inserted as markup, which is why the product title is escaped before it becomes
  // part of them.
  const std::pair<std::string, const char*> links[] = {
      {"Getting Started", "gettingstarted.html"},
      {"Downloading the product or product updates", "downloading.html"},
      {"Installing the product or product updates", "installing.html"},
      {"Running " + escapedTitle, "running.html"},
      {"Configuring " + escapedTitle, "configuring.html"},
      {guideFlag_ != 0 ? "Administration using the Windows Graphical User Interface" : "The User Interface",
       "admin-index.html"},
      {"Configuration by directly editing the " + escapedTitle + " configuration file", "config-index.html"}};
  for (const auto& link : links) {
    out.Append(("<TR><TD><IMG SRC=\"" + bullet + "\" ALT=\"\"></TD><TD><A HREF=\"" + link.second + "\">" +
                link.first + "</A></TD></TR>\n")
                   .c_str());
  }
  out.Append("</TABLE></CENTER>\n");
  out.Append(("<BR><BR><CENTER><P><A HREF=\"" + HelpEscape(Text(webAddress).c_str()) + "/" +
              HelpEscape(Text(project).c_str()) + "/\">" + escapedTitle + " on the web</A></P></CENTER>\n")
                 .c_str());
  WriteFrameEnd(out);
  WriteOutput("default.htm", out);
  for (const char* chapter :
       {"gettingstarted.html", "downloading.html", "installing.html", "running.html", "configuring.html"}) {
    const std::string path = std::string(kOutputFolder) + "/" + chapter;
    if (FileExists(path.c_str())) {
      // The chapters were written by hand or by other tools, so their pictures are found by
      // reading them.
      CopyReferencedImages(chapter);
    } else {
      NoteMissing(path);
    }
  }
  ContentsEntry("Getting Started", "gettingstarted.html", 0);
  ContentsEntry("Downloading", "downloading.html", 0);
  ContentsEntry("Installing", "installing.html", 0);
  ContentsEntry("General Configuration", "configuring.html", 0);
  ContentsEntry("Running", "running.html", 0);
}

// Adds pages that already exist to the contents, in the groups and the order of the document file.
// A document that cannot be read or parsed is noted, while one without "pages" adds nothing.
void CHelpGenerator::WriteContentsFromDocFile(const char* docFile) {
  CXmlDocument document;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(docFile, nullptr, nullptr, "rb");
  if (text == nullptr || text->length <= 0 || document.Parse(*text) != 0 || document.root == nullptr) {
    NoteMissing(Text(docFile));
    return;
  }
  CXmlNode* pages = document.root->FindPath("pages");
  if (pages == nullptr) return;
  for (CXmlNode* group : Children(pages, "group")) {
    CXmlNode* first = group->FindChild("page");
    ContentsFolderStart(Text(group->GetAttribute("name")),
                        first != nullptr ? Text(first->GetAttribute("file")) : "", 0);
    for (CXmlNode* page : Children(group, "page")) {
      // Backslashes become slashes so that the path works on this platform and as a link.
      const std::string file = Replace(Text(page->GetAttribute("file")), '\\', '/');
      const std::string direct = std::string(kOutputFolder) + "/" + file;
      const std::string shared = std::string(kOutputFolder) + "/shared/" + file;
      // The name comes from the document, so both possible places are checked before either is
      // touched.
      if (file.empty() || !InsideOutput(direct) || !InsideOutput(shared)) {
        NoteMissing("Page " + file + " refused: outside the help folder");
        continue;
      }
      std::string link;
      // A page directly in the output folder goes before one of the same name in "shared".
      if (FileExists(direct.c_str())) {
        link = file;
      } else if (FileExists(shared.c_str())) {
        link = "shared/" + file;
      } else {
        ShowMessage(nullptr, kMessageError, "Help", ("Page " + file + " missing ").c_str(), nullptr);
        NoteMissing("Page " + file + " missing");
        continue;
      }
      ContentsEntry(Text(page->GetAttribute("name")), link, 0);
      CopyReferencedImages(link.c_str());
    }
    ContentsFolderEnd();
  }
}

// Writes one page for each named section of the "config" node and an index that links them.
// Without that node the section list is empty and only the index is written.
void CHelpGenerator::WriteConfigurationReference(int mode) {
  ContentsFolderStart("Configuration", "config-index.html", 0);
  CStrBuf index;
  WriteFrameStart(index, title_ + " Configuration Reference Index", "&nbsp;Configuration&nbsp;Reference",
                  "Index", nullptr);
  index.Append("<UL>\n");
  CXmlNode* config = root_->FindChild("config", nullptr, true);
  for (CXmlNode* section : Children(config, "section")) {
    const std::string name = Text(section->GetAttribute("name"));
    if (name.empty()) continue;
    // WriteParameterEntry builds the same name for its "See Also" links, so the two must stay
    // alike.
    const std::string file = "config-" + FileSafe(name) + ".html";
    index.Append(
        ("<LI><A HREF=\"" + HelpEscape(file.c_str()) + "\">[" + HelpEscape(name.c_str()) + "]</A></LI>\n")
            .c_str());
    if (mode == 1) ContentsEntry("[" + name + "]", file, 41);
    const std::string title = title_ + " Configuration Reference - " + name + " Section";
    CStrBuf page;
    WriteFrameStart(page, title, "&nbsp;Configuration&nbsp;Reference [" + HelpEscape(name.c_str()) + "]", "",
                    nullptr);
    const std::string text = NodeText(section);
    if (!text.empty()) {
      page.Append("<P>");
      page.Append(HelpMarkup(text.c_str()).c_str());
      page.Append("</P>\n");
      AddIndexKeywords(title.c_str(), file.c_str(), text.c_str());
    }
    if (section->FindChild("parameter") != nullptr) {
      // The parameters below index their names under this page. Both values are cleared
      // afterwards, as no page is open between two sections.
      currentSheetName_ = title;
      currentFile_ = file;
      CStrBuf entries;
      // The section's uid goes along so that each parameter is looked up within this section.
      WriteParameterEntries(entries, section, true, section->GetAttribute("uid"));
      currentSheetName_.clear();
      currentFile_.clear();
      page.Append("<P>The following settings can be used in this section:</p>\n<DL>\n");
      page.Append(entries);
      page.Append("</DL><BR>\n");
    }
    WriteFrameEnd(page);
    WriteOutput(file, page);
  }
  index.Append("</UL>\n");
  WriteFrameEnd(index);
  WriteOutput("config-index.html", index);
  ContentsFolderEnd();
}

void CHelpGenerator::WriteLicences() {
  const std::string folder = docsRoot + "/licenses";
  ContentsFolderStart("Third Party Licenses", "", 0);
  if (IsFolder(folder.c_str())) {
    CDirIterator licences(folder.c_str());
    licences.SetKindMask(CDirIterator::kWantFiles);
    std::vector<std::string> names;
    for (CDiskItem* entry = licences.First(); entry != nullptr; entry = licences.Next()) {
      if (const char* path = entry->GetPath()) {
        CStrBuf name;
        GetFileNameOfPath(path, name);
        names.emplace_back(name.c_str());
      }
      licences.RecycleEntry(entry);
    }
    // A folder walk promises no order, so the names are sorted to give the same contents on every
    // run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // Only a licence that was really copied gets an entry, so the contents do not link to a file
      // that is absent.
      if (CopyWithRetry(folder + "/" + name, std::string(kOutputFolder) + "/" + name, name)) {
        // Cuts the last extension: "notice.txt" is listed as "notice". Without a dot rfind gives
        // npos and the whole name is kept.
        ContentsEntry(name.substr(0, name.rfind('.')), name, 17);
      }
    }
  } else {
    NoteMissing(folder);
  }
  ContentsFolderEnd();
}

// Writes one object for each keyword. Its first name is the word itself, and each pair of title
// and file behind it is a topic that the word opens.
void CHelpGenerator::WriteIndexFile() {
  CStrBuf out;
  out.Append("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">\r\n<HTML>\r\n<HEAD>\r\n");
  out.Append("<meta name=\"GENERATOR\" content=\"Microsoft&reg; HTML Help Workshop 4.1\">\r\n");
  out.Append("</HEAD><BODY>\r\n<UL>\r\n");
  for (const auto& [word, pages] : keywords_) {
    out.Append("<LI> <OBJECT type=\"text/sitemap\">\r\n");
    out.Append(("<param name=\"Name\" value=\"" + HelpEscape(word.c_str()) + "\">\r\n").c_str());
    for (const auto& [title, file] : pages) {
      out.Append(("<param name=\"Name\" value=\"" + HelpEscape(title.c_str()) + "\">\r\n").c_str());
      out.Append(("<param name=\"Local\" value=\"" + HelpEscape(file.c_str()) + "\">\r\n").c_str());
    }
    out.Append("</OBJECT>\r\n");
  }
  out.Append("</UL>\r\n</BODY></HTML>\r\n");
  WriteOutput("Index.hhk", out);
}

// Runs the whole build. Mode 1 also writes the project, contents and index files and the welcome
// and licence parts; other modes write the guide and, if the flag is set, the configuration
// reference. Without a descriptor nothing happens.
int CHelpGenerator::Generate(const char* webAddress, const char* project, const char* title,
                             const char* docFile, int mode) {
  if (root_ == nullptr) return 0;
  mode_ = mode;
  title_ = Text(title);
  webAddress_ = Text(webAddress);
  // What an earlier run collected is dropped, so a second call does not repeat its keywords and
  // contents entries.
  keywords_.clear();
  listedPages_.clear();
  contents_.Empty();
  // Only the unchanged default gives way to the installed folder; a root that the caller has set
  // is kept even if it does not exist.
  if (docsRoot == kDefaultDocsRoot && !IsFolder(docsRoot.c_str()) && IsFolder(kInstalledDocsRoot))
    docsRoot = kInstalledDocsRoot;
  // The folder and the pictures come first, since later steps look at what is there:
  // WriteContentsFromDocFile searches "shared", which CopyPictures fills.
  CreateFolderPath(kOutputFolder, kFolderMode);

  // chm2web, which turns a compiled help file into web pages, does not
  // exist on this platform: no project of its is written.
  CopyPictures(project);

  if (mode == 1) {
    std::string hhp;
    for (const std::string& line :
         {std::string("[OPTIONS]"), std::string("Compatibility=1.1 or later"),
          "Compiled file=" + Text(project) + ".chm", std::string("Contents file=Table of Contents.hhc"),
          std::string("Default topic=default.htm"), std::string("Display compile progress=No"),
          std::string("Full-text search=Yes"), std::string("Index file=Index.hhk"),
          std::string("Language=0x409 English (United States)"), "Title=" + title_ + " Help", std::string(""),
          std::string("[INFOTYPES]")}) {
      hhp += line + "\r\n";
    }
    CStrBuf buffer(hhp.c_str());
    // The project name becomes a file name here and goes through FileSafe, while the text inside
    // the file keeps it unchanged.
    WriteOutput(FileSafe(Text(project)) + ".hhp", buffer);
    contents_.Append("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">\r\n<HTML>\r\n<HEAD>\r\n");
    contents_.Append("<meta name=\"GENERATOR\" content=\"Microsoft&reg; HTML Help Workshop 4.1\">\r\n");
    contents_.Append("</HEAD><BODY>\r\n");
    contents_.Append(
        "<OBJECT type=\"text/site properties\"><param name=\"ImageType\" value=\"Folder\"></OBJECT>\r\n");
    // Opens the outermost contents list, which is closed after the licences. Entries appear in the
    // order of the calls in between, so moving a step moves its place in the contents.
    contents_.Append("<UL>\r\n");
    WriteWelcome(webAddress, project);
    WriteContentsFromDocFile(docFile);
  }

  // The administration guide.
  const std::string indexTitle =
      title_ + (guideFlag_ != 0 ? " Administration Guide Index" : " User Guide Index");
  CStrBuf index;
  WriteFrameStart(index, indexTitle,
                  guideFlag_ != 0 ? "&nbsp;Administration&nbsp;Guide" : "&nbsp;User&nbsp;Guide", "Index",
                  nullptr);
  index.Append("<UL>\n");
  if (CXmlNode* wizard = root_->FindChild("wizard", nullptr, true)) {
    // The wizard's sheets are written before the guide's folder is opened, so in the contents they
    // stand beside it and not inside it.
    for (CXmlNode* sheet : Children(wizard, "sheet")) {
      WriteSheetPages(index, sheet);
    }
  }
  ContentsFolderStart(guideFlag_ != 0 ? "Administration" : "User Guide", "admin-index.html", 0);
  bool anySheet = false;
  for (CXmlNode* sheet : Children(root_, "sheet")) {
    WriteSheetPages(index, sheet);
    anySheet = true;
  }
  ContentsFolderEnd();
  index.Append("</UL>\n");
  // Without windows to document, the guide points at the settings instead of
  // staying empty.
  if (!anySheet && root_->FindChild("wizard", nullptr, true) == nullptr && guideFlag_ != 0) {
    index.Append(
        "<P>This program has no administration windows: it is set up through its configuration file.</P>\n"
        "<UL>\n<LI><A HREF=\"config-index.html\">Configuration Reference</A></LI>\n</UL>\n");
  }
  WriteFrameEnd(index);
  WriteOutput("admin-index.html", index);

  // Only the administration guide has a configuration reference; the user guide ends with its
  // pages.
  if (guideFlag_ != 0) WriteConfigurationReference(mode);

  if (mode == 1) {
    WriteLicences();
    contents_.Append("</UL>\r\n</BODY></HTML>\r\n");
    // Every earlier step may have appended to the contents and the keywords, so both files are
    // written after all pages.
    WriteOutput("Table of Contents.hhc", contents_);
    WriteIndexFile();
  }

  // The list goes to stderr and does not change the result, so whoever runs the build has to read
  // it to learn of gaps.
  if (!missing_.empty()) {
    fprintf(stderr, "Help files missing or refused (%zu):\n", missing_.size());
    for (const std::string& what : missing_) fprintf(stderr, "  %s\n", what.c_str());
    fflush(stderr);
  }
  return 0;
}

int CHelpGenerator::BuildChm(const char* project) {
  const std::string chm = std::string(kOutputFolder) + "/" + FileSafe(Text(project)) + ".chm";
  // Removes the compiled file of an earlier build, so that it cannot be taken for the result of
  // this one.
  DeleteFileIfExists(chm.c_str());
  SleepMs(50);
  // HTML Help Workshop's compiler, hh.exe and chm2web do not exist on this
  // platform: their steps are skipped.
  return 1;
}

}  // namespace vireloft
