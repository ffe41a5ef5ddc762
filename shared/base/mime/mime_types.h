#pragma once

namespace vireloft {

// The process-wide table from file extensions (without the dot, any case) to
// content types, used to label attachments and served files. Read-only after
// it is built; any thread may read it.
class CMimeTypeMap {
 public:
  // The content type of an extension, or null.
  const char* Find(const char* extension) const;
  int Count() const;
};

// The one instance.
const CMimeTypeMap& MimeTypeMap();

// "text/xml..." or "application/xml..." (exact case).
bool IsXmlContentType(const char* contentType);
// An XML type, or "application/rss...", "application/rdf...", "application/atom...".
bool IsFeedContentType(const char* contentType);
// Audio, video, image and archive types that are never text.
bool IsBinaryMediaType(const char* contentType);

// Finds name (any case) in a block of header lines, moves skip bytes past the
// start of the match (callers pass the name's length) and past blanks and
// tabs, and returns the value there; null when the name does not occur.
const char* GetHeaderValueAfter(const char* header, int skip, const char* name);

// Moves the cursor past reply and forward prefixes of a mail subject:
// "RE: AW: Sv_ Report" leaves "Report"; "FW: RE: x" leaves "RE: x".
void StripSubjectPrefixes(const char** cursor);

}  // namespace vireloft
