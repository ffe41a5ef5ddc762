/*
 * Labels content by file extension, sorts content types into XML, feed and binary ones, and picks
 * values out of mail or HTTP style headers and subjects. The functions keep no state between calls
 * and allocate nothing: results are string literals or pointers into the caller's own text, which
 * has to outlive them. The type tests compare prefixes, so parameters after the type do no harm.
 */
#include "shared/base/mime/mime_types.h"

#include <strings.h>
#include <cstring>
#include <iterator>

namespace vireloft {
namespace {

struct MimeEntry {
  const char* extension;
  const char* contentType;
};

// Extensions stand here without a dot. Find scans from the top and stops at the first match, so a
// second entry for the same extension would never be reached.
constexpr MimeEntry kMimeTypes[] = {
    {"bin", "application/octet-stream"},
    {"oda", "application/oda"},
    {"pdf", "application/pdf"},
    {"eps", "application/postscript"},
    {"ps", "application/postscript"},
    {"rtf", "application/rtf"},
    {"doc", "application/msword"},
    {"mif", "application/x-mif"},
    {"gtar", "application/x-gtar"},
    {"shar", "application/x-shar"},
    {"tar", "application/x-tar"},
    {"rar", "application/x-tar"},
    {"hqx", "application/mac-binhex40"},
    {"arc", "application/mac-binhex40"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"aifc", "audio/x-aiff"},
    {"ief", "image/ief"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"rgb", "image/x-rgb"},
    {"xbm", "image/x-xbitmap"},
    {"xpm", "image/x-xpixmap"},
    {"xwd", "image/x-xwindowdump"},
    {"rtx", "text/richtext"},
    {"tsv", "text/tab-separated-values"},
    {"etx", "text/x-set"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"m1v", "video/mpeg"},
    {"mp2", "video/mpeg"},
    {"mpa", "video/mpeg"},
    {"qt", "video/quicktime"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mid", "audio/mid"},
    {"pic", "image/pict"},
    {"pct", "image/pict"},
    {"pict", "image/pict"},
    {"qtl", "application/x-quicktimeplayer"},
    {"wav", "audio/wav"},
    {"xsl", "text/xml"},
    {"xml", "text/xml"},
    {"zip", "application/x-zip-compressed"},
    {"mp3", "audio/mpeg"},
    {"m3u", "audio/mpegurl"},
    {"wma", "audio/x-ms-wma"},
    {"wax", "audio/x-ms-wax"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"txt", "text/plain"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"bmp", "image/bmp"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"cab", "application/x-oleobject"},
    {"css", "text/css"},
    {"js", "text/javascript"},
};

// A text shorter than the prefix cannot match, since strncmp stops at its terminating zero.
// "text/xml; charset=utf-8" starts with "text/xml".
bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool StartsWithAny(const char* text, const char* const* prefixes, size_t count) {
  if (text == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    if (StartsWith(text, prefixes[i])) return true;
  }
  return false;
}

// The cast matters where char is signed: there the byte 0xA0, the no-break space of Latin-1, would
// compare as -96 and never match.
bool IsSubjectSeparator(char c) {
  return c == ':' || c == ' ' || c == '_' || c == '\r' || c == '\n' || c == '\t' ||
         static_cast<unsigned char>(c) == 0xA0;
}

const char* SkipSubjectSeparators(const char* p) {
  while (*p != '\0' && IsSubjectSeparator(*p)) ++p;
  return p;
}

}  // namespace

// "JPG" finds "image/jpeg", but ".jpg" finds nothing because the dot is not removed. The result is
// a literal that the caller must not free.
const char* CMimeTypeMap::Find(const char* extension) const {
  if (extension == nullptr || *extension == '\0') return nullptr;
  for (const MimeEntry& entry : kMimeTypes) {
    if (strcasecmp(entry.extension, extension) == 0) return entry.contentType;
  }
  return nullptr;
}

int CMimeTypeMap::Count() const { return static_cast<int>(std::size(kMimeTypes)); }

const CMimeTypeMap& MimeTypeMap() {
  // A local static is built on the first call, and C++ guarantees that threads arriving together
  // see it built once.
  static const CMimeTypeMap map;
  return map;
}

bool IsXmlContentType(const char* contentType) {
  static constexpr const char* kXml[] = {"text/xml", "application/xml"};
  return StartsWithAny(contentType, kXml, std::size(kXml));
}

bool IsFeedContentType(const char* contentType) {
  // Media types are case-insensitive; servers also send the unregistered
  // x- forms (Debian's MIME table and lighttpd give .rss the x-rss one).
  static constexpr const char* kFeeds[] = {"text/xml",          "application/xml",  "application/rss",
                                           "application/rdf",   "application/atom", "application/x-rss",
                                           "application/x-atom"};
  if (contentType == nullptr) return false;
  // StartsWithAny compares exact case, hence the separate loop. "Application/RSS+xml" passes
  // through the prefix "application/rss".
  for (const char* prefix : kFeeds)
    if (strncasecmp(contentType, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

// Only the listed prefixes count, in exact case: "image/png" gives true, while "image/bmp" and
// "IMAGE/PNG" give false.
bool IsBinaryMediaType(const char* contentType) {
  static constexpr const char* kBinary[] = {"video/mpeg",
                                            "application/x-zip-compressed",
                                            "audio/mpeg",
                                            "audio/mpegurl",
                                            "audio/x-ms-wma",
                                            "image/jpeg",
                                            "image/pjpeg",
                                            "image/gif",
                                            "image/png",
                                            "application/x-oleobject",
                                            "application/mac-binhex40"};
  return StartsWithAny(contentType, kBinary, std::size(kBinary));
}

// The first match counts wherever it stands, even inside another line, so a name with its colon is
// the more exact key. For "Subject: Hi", the name "Subject:" and skip 8, the result is "Hi". It
// points into header and runs on to the end of the whole block, not just of the line.
const char* GetHeaderValueAfter(const char* header, int skip, const char* name) {
  if (header == nullptr || name == nullptr || *name == '\0') return nullptr;
  const char* match = strcasestr(header, name);
  if (match == nullptr) return nullptr;
  // Never move past the end of the text, whatever skip says.
  const size_t rest = std::strlen(match);
  const char* p = match + (skip < 0 ? 0 : (static_cast<size_t>(skip) > rest ? rest : skip));
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// A null cursor or a null text is left alone. A subject made up of prefixes alone, such as "RE: ",
// ends as an empty string, not as null.
void StripSubjectPrefixes(const char** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return;
  static constexpr const char* kReplyPrefixes[] = {"RE", "AW", "SV", "WG", "VB", "VS", "FS", "RV"};
  const char* p = *cursor;
  bool goOn = true;
  while (goOn && *p != '\0') {
    goOn = false;
    bool reply = false;
    for (const char* prefix : kReplyPrefixes) {
      // The separator is required, so "Report" keeps its "Re". The two-letter match proves that
      // p[0] and p[1] are not the end of the text, which makes p[2] readable.
      if (strncasecmp(p, prefix, 2) == 0 && p[2] != '\0' && IsSubjectSeparator(p[2])) {
        reply = true;
        break;
      }
    }
    if (reply) {
      p = SkipSubjectSeparators(p + 3);
      // Only a reply prefix asks for another round. After a forward prefix goOn stays false, so
      // "AW: FWD: RE: x" stops at "RE: x".
      goOn = true;
    } else if (strncasecmp(p, "FW", 2) == 0) {
      if (p[2] != '\0' && IsSubjectSeparator(p[2])) {
        p = SkipSubjectSeparators(p + 3);
      } else if ((p[2] == 'd' || p[2] == 'D') && p[3] != '\0' && IsSubjectSeparator(p[3])) {
        p = SkipSubjectSeparators(p + 4);
      }
    }
  }
  *cursor = p;
}

}  // namespace vireloft
