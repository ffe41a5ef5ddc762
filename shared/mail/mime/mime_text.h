#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/text/str_buf.h"
#include "shared/mail/mime/mime_multipart.h"
#include "shared/mail/mime/mime_part.h"

namespace vireloft {

class CWordDictionary;
class CWordList;

// Type tests of a part, from its Content-Type and Content-Disposition.
// An image type, or octet-stream data named like an image.
bool IsImage(CMimePart& part);
// A type whose body is binary data (images, archives, audio, video).
bool IsBinaryType(CMimePart& part);
// The disposition marks the part inline ("inline;").
bool IsInline(CMimePart& part);
// 0 gif, 1 png, 2 jpeg, 3 bmp, 5 anything else.
int GetImageKind(CMimePart& part);
// An attachment by its disposition, or by a name on its type; messages,
// inline images and delivery reports count when asked for.
bool IsAttachment(CMimePart& part, bool includeMessages, bool includeInlineImages,
                  bool includeDeliveryStatus);

// Bodies are read in pieces of this size.
inline constexpr int kBodyPieceBytes = 65535;

// Appends the part's decoded body (base64 and quoted-printable decoded
// across piece boundaries); 1, or 0 when out is missing or the body cannot
// be read.
int DecodeBodyTo(CMimePart& part, CStrBuf* out);
// DecodeBodyTo that stops once out holds maxBytes: -1 then (out holds the
// first maxBytes), 1 for the whole body, 0 when it cannot be read.
int DecodeBodyUpTo(CMimePart& part, CStrBuf* out, int64_t maxBytes);
// Writes the decoded body to a new file at path, through a temporary file
// beside it that is synced and renamed; 1, or 0 (and no file) when the path
// is empty, the body cannot be read or any write fails.
int DecodeBodyToFile(CMimePart& part, const char* path);

// Limits of the text extraction.
struct MimeTextLimits {
  // The best-text search looks no deeper than this below its start.
  static constexpr int kMaxBestTextDepth = 5;
  // The best text never holds more bytes than this.
  static constexpr int kMaxBestTextBytes = 10485759;
  // The best text's first buffer; it grows as text comes.
  static constexpr int kBestTextInitialBytes = 1 << 20;
  // Bodies read for text and word statistics come in pieces of this size;
  // base64 bodies this large or larger are not decoded for them.
  static constexpr int kTextPieceBytes = 131072;
  // One part's text for indexing is cut at this size.
  static constexpr int64_t kMaxPartTextBytes = 64L * 1024 * 1024;
  // Files taken out of one TNEF part, and their bytes together.
  static constexpr int kMaxTnefFiles = 1000;
  static constexpr int64_t kMaxTnefFileBytes = 64L * 1024 * 1024;
};

// Appends part's best plain text (wantHtml false) or HTML to out, searching
// from depth; 1 when a part's text was used, else 0.
int FindMimeTextPart(int depth, CStrBuf& out, CMimePart* part, bool wantHtml, CStrBuf* charset, bool related,
                     int* counter);

// Type masks are ORs of the type codes that may give text; encoding masks
// ORs of transfer-encoding codes, where kMime7bit also admits unknown ones.
// A negative length reads to the end. Null when there is no text.
// The text of one part for indexing.
std::unique_ptr<CStrBuf> GetTextOfPart(CMimePart& part, int typeMask, int encodingMask, int64_t start,
                                       int64_t length, bool htmlToText);
// The text of a part and its whole subtree.
std::unique_ptr<CStrBuf> GetText(CMimePart& part, int typeMask, int encodingMask, int64_t start,
                                 int64_t length, bool htmlToText);

// Feeds the decoded body's words to dictionary (stop lists may be null);
// 0, or the body length when a base64 body was too large to feed.
int64_t AddToWordStatistics(CMimePart& part, CWordDictionary* dictionary, CWordList* stopList1,
                            CWordList* stopList2, int chunkLength);
// The word delimiters of mail text.
extern const char kMailWordDelimiters[];

// The attachment search over part and its direct children (AppleDouble
// data parts included). The part returned gets its found flag set, except
// an AppleDouble data part, which remembers its container instead.
CMimePart* FindFirstAttachment(CMimePart* part, bool includeMessages, bool includeInlineImages,
                               bool expandTnef, bool includeDeliveryStatus);
CMimePart* FindNextAttachment(CMimePart* part, CMimePart* previous, bool includeMessages,
                              bool includeInlineImages, bool expandTnef, bool includeDeliveryStatus);

// The part's file name as its headers give it (computed once); outside
// text: it becomes a path only through MakeSafeFileName.
const char* GetFileName(CMimeMultipart& part);
// The file name with encoded words decoded, made again on every call.
const char* GetDecodedFileName(CMimeMultipart& part);
// The last "." of the decoded file name, or null.
const char* GetFileExtension(CMimeMultipart& part);

}  // namespace vireloft
