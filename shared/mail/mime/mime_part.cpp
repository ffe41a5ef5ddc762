/*
 * Reads a MIME part from its stream on demand and keeps the values set on it. ParseHeaders finds
 * the header block and leaves parsePos_ at the first body byte; getters of stored values call it
 * before they look. The rest is then taken either whole, by LocateBody, or child by child, by
 * ParseNextChild, which moves parsePos_ on until it is -1 or a closing delimiter is met. Walking
 * the children therefore drives the parse, and taking the body first ends it. Parsed children
 * share the parent's tree_, whose count bounds the size of the tree.
 */
#include "shared/mail/mime/mime_part.h"

#include <algorithm>
#include <cstring>

#include "shared/base/text/encodings.h"
#include "shared/base/text/hashes.h"
#include "shared/base/text/search.h"
#include "shared/mail/mime/header_output.h"
#include "shared/mail/mime/mime_limits.h"
#include "shared/mail/mime/mime_multipart.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

bool StartsNoCase(const char* text, int64_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  return text != nullptr && length >= int64_t(n) && strncasecmp(text, prefix, n) == 0;
}

bool ContainsNoCase(const char* text, int64_t length, const char* word) {
  if (text == nullptr || length <= 0) return false;
  // The search takes an int length, hence the clamp.
  return MemFindNoCase(text, int(std::min<int64_t>(length, INT32_MAX)), word, int(std::strlen(word))) !=
         nullptr;
}

bool IsFoldByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Copies [begin, end) trimmed of the bytes of set at both ends into slot.
void SetTrimmed(CMimeBodyData& slot, const char* begin, const char* end, const char* set) {
  while (begin < end && std::strchr(set, *begin) != nullptr) ++begin;
  while (end > begin && std::strchr(set, end[-1]) != nullptr) --end;
  // When trimming eats everything, the slot holds an empty string and not null, so
  // ParseContentType sees the value as already parsed.
  slot.SetData(begin, end - begin);
}

}  // namespace

// A new part starts with a tree state of its own; the parser and the loader replace it with the
// parent's, so that parts are counted over the whole tree.
CMimePart::CMimePart() : tree_(std::make_shared<SMimeTreeState>()) {}

CMimePart::~CMimePart() {
  edits_.DeleteAll();
  children_.DeleteAll();
}

// ---- Source and header parse ----

void CMimePart::SetSource(CStream* stream, CMimeBodyRange** range) {
  if (stream_ != stream) {
    stream_ = stream;
    for (int i = 0; i < children_.count; ++i) {
      CMimePart* child = children_.GetAt(i);
      if (child->stream_ != stream) {
        // A null range tells the child to take the new stream but keep its own range.
        CMimeBodyRange* none = nullptr;
        child->SetSource(stream, &none);
      }
    }
  }
  if (range != nullptr && *range != nullptr) {
    // Ownership moves here and the caller's pointer becomes null; a null range leaves the present
    // one in place.
    partRange_.reset(*range);
    *range = nullptr;
  }
}

void CMimePart::SetSourceRange(CStream* stream, int64_t offset, int64_t length) {
  auto* range = new CMimeBodyRange;
  range->SetRange(offset, length);
  SetSource(stream, &range);
}

void CMimePart::ParseHeaders() {
  // A non-null headers_ marks the work as done, which is why even text without a header gets an
  // empty block below. An empty part or one without a stream leaves it null, so callers must check
  // it.
  if (headers_ != nullptr || partRange_ == nullptr || partRange_->length <= 0 || stream_ == nullptr) return;
  const int64_t start = partRange_->offset;
  const int64_t length = partRange_->length;
  const int64_t limit = std::min(length, kMaxHeaderBytes);
  // One pass over new bytes only: a line-start state finds the first blank
  // line of either form (LF or CR LF) and notes whether the first line is a
  // field.
  int state = 0;  // 0 line start, 1 CR at line start, 2 inside a line
  int64_t lineStart = 0;
  int64_t blankLine = -1;
  int64_t bodyStart = -1;
  bool firstLineDone = false;
  bool firstLineField = false;
  bool shortRead = false;
  int64_t pos = 0;
  // The state and lineStart live outside the loop, so a CR LF pair split between two windows is
  // still recognised.
  while (pos < limit && blankLine < 0) {
    int available = 0;
    int want = int(std::min<int64_t>(kMimeHeaderStep, limit - pos));
    const char* window = stream_->MapWindow(start + pos, want, &available);
    if (window == nullptr || available <= 0) {
      shortRead = true;
      break;
    }
    for (int i = 0; i < available; ++i) {
      char c = window[i];
      if (!firstLineDone) {
        // A colon anywhere in the first line makes it count as a field; this matters only when the
        // text ends without a blank line.
        if (c == ':') firstLineField = true;
        if (c == '\n') firstLineDone = true;
      }
      if (c == '\n') {
        // A line feed outside a line ends a blank line. In "A: b", CR LF, CR LF, "Hi" the second
        // line starts at 6, so blankLine is 6 and bodyStart 8.
        if (state != 2) {
          blankLine = lineStart;
          bodyStart = pos + i + 1;
          break;
        }
        state = 0;
        lineStart = pos + i + 1;
      } else if (c == '\r') {
        // A CR at line start waits for its LF; a second CR, or one inside a line, counts as line
        // content.
        state = state == 0 ? 1 : 2;
      } else {
        state = 2;
      }
    }
    pos += available;
    if (available < want) {
      // The stream ended early, so the text seen must not pass for a complete header unless its
      // blank line was found.
      shortRead = blankLine < 0;
      break;
    }
  }
  int64_t headerEnd;
  blankLine_ = blankLine >= 0 ? 1 : 0;
  if (blankLine >= 0) {
    headerEnd = blankLine;
    // A body that would start at the part's end leaves nothing to parse, hence -1.
    parsePos_ = bodyStart >= length ? -1 : start + bodyStart;
    headerRawLength_ = bodyStart;
  } else if (!shortRead && pos >= length && firstLineField) {
    // The text ended without a blank line. It counts as all header only because the whole part was
    // scanned and its first line holds a colon.
    headerEnd = length;
    parsePos_ = -1;
    headerRawLength_ = length;
  } else {
    // no header found within the limit: all of it is body
    headers_ = std::make_unique<CMimeHeaderBlock>();
    headerRange_.SetRange(start, 0);
    parsePos_ = start;
    headerRawLength_ = 0;
    return;
  }
  headers_ = std::make_unique<CMimeHeaderBlock>();
  int available = 0;
  // headerEnd is at most kMaxHeaderBytes, so it fits an int.
  const char* text = headerEnd > 0 ? stream_->MapWindow(start, int(headerEnd), &available) : nullptr;
  int count = text != nullptr ? available : 0;
  while (count > 0 && (text[count - 1] == '\r' || text[count - 1] == '\n')) --count;
  // The text is stored without its last line breaks, while headerRawLength_ still counts them and
  // the blank line: "A: b" gives 4 bytes of text and 8 raw.
  headers_->SetHeaderText(count, text, true);
  headerRange_.SetRange(start, count);
}

// ---- Field values ----

const char* CMimePart::LastFieldValue(int nameLength, const char* name, bool trimEnd, CMimeBodyData* slot) {
  ParseHeaders();
  if (headers_ == nullptr) return nullptr;
  const char* field = headers_->GetField(name, nameLength, 1);
  if (field == nullptr) return nullptr;
  // The name is passed with its colon, so the value starts right behind it; blanks and folds
  // before the value are skipped.
  const char* value = field + nameLength;
  while (IsFoldByte(*value)) ++value;
  const char* end = value + std::strlen(value);
  if (trimEnd) {
    while (value < end && *value == ';') ++value;
    const char* trimmed = end;
    while (trimmed > value && (IsFoldByte(trimmed[-1]) || trimmed[-1] == ';')) --trimmed;
    // A borrowed value has to end at the field's NUL to read as a C string. A trimmed one ends
    // earlier and is therefore copied: "base64;" gives an owned "base64".
    if (trimmed != end) {
      slot->SetData(value, trimmed - value);
      return slot->data;
    }
  }
  slot->SetReference(value, end - value);
  return slot->data;
}

void CMimePart::ParseContentType() {
  // A value already parsed or set is kept; without the flag test a set type could be replaced from
  // the stored header.
  if (contentType_.data != nullptr || contentTypeSet_ != 0) return;
  ParseHeaders();
  if (headers_ == nullptr) return;
  const char* field = headers_->GetField("Content-Type:", 13, 1);
  if (field == nullptr) return;
  const char* value = field + 13;
  while (IsFoldByte(*value)) ++value;
  int64_t length = int64_t(std::strlen(value));
  // Only a multipart type is split; for other types the value is borrowed whole.
  const char* mark = StartsNoCase(value, length, "multipart") ? StrFindNoCase(value, "boundary", 8) : nullptr;
  if (mark == nullptr) {
    contentType_.SetReference(value, length);
    return;
  }
  // The type ends where the word boundary starts: multipart/mixed; boundary="abc" leaves
  // "multipart/mixed;" here, semicolon included, and "abc" in boundary_.
  SetTrimmed(contentType_, value, mark, " \t\r\n");
  const char* p = mark + 8;
  // RFC 2231 form: boundary*=charset'language'value, percent-encoded
  const bool extended = *p == '*';
  if (extended) ++p;
  while (*p == ' ' || *p == '=') ++p;
  while (IsFoldByte(*p)) ++p;
  const char* end;
  // A quoted boundary runs to the next quote, or to the field's end if there is none. An unquoted
  // one stops at a semicolon, a tab or a line end but not at a space, since a boundary may hold
  // spaces inside.
  if (*p == '"') {
    ++p;
    end = std::strchr(p, '"');
    if (end == nullptr) end = p + std::strlen(p);
  } else {
    end = p;
    while (*end != '\0' && *end != '\r' && *end != '\n' && *end != '\t' && *end != ';') ++end;
  }
  SetTrimmed(boundary_, p, end, "\" \t\r\n");
  if (extended && boundary_.data != nullptr) {
    // The value utf-8'en'ab%3Dc loses everything up to its second quote and becomes "ab=c". With
    // fewer than two quotes the whole text is decoded.
    std::string text(boundary_.data, size_t(boundary_.length));
    size_t quote = text.find('\'');
    size_t second = quote == std::string::npos ? std::string::npos : text.find('\'', quote + 1);
    if (second != std::string::npos) text = text.substr(second + 1);
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
      // The index test keeps both digits inside the text. When the pair gives no value, the
      // percent sign is copied as it is.
      int value = i + 2 < text.size() && text[i] == '%' ? HexPairValue(text[i + 1], text[i + 2]) : -1;
      if (value >= 0) {
        decoded.push_back(char(value));
        i += 2;
      } else {
        decoded.push_back(text[i]);
      }
    }
    boundary_.SetData(decoded.data(), int64_t(decoded.size()));
  }
}

const char* CMimePart::GetContentType() {
  ParseContentType();
  return contentType_.data;
}

const char* CMimePart::GetMediaType(CStrBuf& out) {
  out.Empty();
  const char* value = GetContentType();
  if (value == nullptr) return out.c_str();
  // The scan ends at the first semicolon or line break, so "Text/HTML; charset=x" gives
  // "text/html". A part without a type gives an empty string.
  int64_t n = 0;
  while (n < contentType_.length && value[n] != '\r' && value[n] != '\n' && value[n] != ';') ++n;
  out.Assign(int(n), value);
  out.Trim();
  // tolower needs a value in the range of unsigned char, so bytes from 0x80 up must be cast first.
  for (int i = 0; i < out.length; ++i)
    out.data[i] = char(std::tolower(static_cast<unsigned char>(out.data[i])));
  return out.c_str();
}

const char* CMimePart::GetCharset() {
  // Only a non-empty charset is kept between calls; SetContentTypeString empties it when the type
  // changes.
  if (charset_.length > 0) return charset_.data;
  const char* value = GetContentType();
  if (value == nullptr) return nullptr;
  // For text/plain; charset="utf-8"; format=flowed the result is utf-8, without the quotes.
  const char* p = MemFindNoCase(value, int(std::min<int64_t>(contentType_.length, INT32_MAX)), "charset=", 8);
  if (p == nullptr) return nullptr;
  p += 8;
  const char* valueEnd = value + contentType_.length;
  const char* begin = p;
  while (begin < valueEnd && (*begin == '"' || IsFoldByte(*begin))) ++begin;
  const char* end = begin;
  // the charset ends at its parameter's end, not at the value's last ';'
  while (end < valueEnd && *end != ';' && *end != '"' && !IsFoldByte(*end)) ++end;
  charset_.Assign(int(end - begin), begin);
  return charset_.length > 0 ? charset_.data : nullptr;
}

const char* CMimePart::GetBoundary() {
  ParseContentType();
  // An empty boundary answers null, so that FindDelimiter never searches for a bare "--".
  return boundary_.length > 0 ? boundary_.data : nullptr;
}

const char* CMimePart::GetTransferEncoding() {
  // Once a value is set or cached, the stored field is not looked at again.
  if (encoding_.data != nullptr || encodingSet_ != 0) return encoding_.data;
  return LastFieldValue(26, "Content-Transfer-Encoding:", true, &encoding_);
}

const char* CMimePart::GetDisposition() {
  if (disposition_.data != nullptr || dispositionSet_ != 0) return disposition_.data;
  return LastFieldValue(20, "Content-Disposition:", false, &disposition_);
}

void CMimePart::ComputeTypeCode() {
  const char* v = GetContentType();
  int64_t n = v != nullptr ? contentType_.length : 0;
  signed_ = ContainsNoCase(v, n, "multipart/signed") || ContainsNoCase(v, n, "application/x-pkcs7-signature");
  encrypted_ =
      ContainsNoCase(v, n, "multipart/encrypted") || ContainsNoCase(v, n, "application/x-pkcs7-mime");
  // A part without a content type counts as plain text.
  if (n == 0 || StartsNoCase(v, n, "text/plain") || StartsNoCase(v, n, "text/text")) {
    typeCode_ = kMimePlainText;
  } else if (StartsNoCase(v, n, "text/htm")) {
    typeCode_ = kMimeHtml;
  } else if (StartsNoCase(v, n, "multipart/report")) {
    // This test stands before the general multipart one, whose prefix would match a report as
    // well.
    typeCode_ = kMimeReport;
  } else if (StartsNoCase(v, n, "multipart")) {
    typeCode_ = kMimeMultipartCode;
    alternative_ = StartsNoCase(v, n, "multipart/alternative");
    related_ = StartsNoCase(v, n, "multipart/related");
    mixed_ = StartsNoCase(v, n, "multipart/mixed");
  } else if (StartsNoCase(v, n, "message/rfc822")) {
    typeCode_ = kMimeRfc822;
  } else if (StartsNoCase(v, n, "message/delivery-status")) {
    typeCode_ = kMimeDeliveryStatus;
  } else if (StartsNoCase(v, n, "application/ms-tnef")) {
    typeCode_ = kMimeTnef;
  } else {
    typeCode_ = kMimeOther;
  }
}

int CMimePart::GetTypeCode() {
  // Zero means not computed yet; SetContentTypeString resets it whenever the type changes.
  if (typeCode_ == 0) ComputeTypeCode();
  return typeCode_;
}

int CMimePart::GetTransferEncodingCode() {
  if (encodingCode_ != 0) return encodingCode_;
  const char* v = GetTransferEncoding();
  int64_t n = v != nullptr ? encoding_.length : 0;
  // Only the start of the value is compared, so text behind the encoding's name does no harm.
  if (StartsNoCase(v, n, "7bit")) {
    encodingCode_ = kMime7bit;
  } else if (StartsNoCase(v, n, "8bit")) {
    encodingCode_ = kMime8bit;
  } else if (StartsNoCase(v, n, "base64")) {
    encodingCode_ = kMimeBase64;
  } else if (StartsNoCase(v, n, "quoted-printable")) {
    encodingCode_ = kMimeQuotedPrintable;
  } else {
    encodingCode_ = kMimeUnknownEncoding;
  }
  return encodingCode_;
}

bool CMimePart::IsContainer(bool includeMessages) {
  int code = GetTypeCode();
  if (code == kMimeMultipartCode || code == kMimeDeliveryReport) return true;
  // A report or an enclosed message counts as a container only on request, so a caller can choose
  // to treat it as a leaf.
  return includeMessages && (code == kMimeRfc822 || code == kMimeReport);
}

bool CMimePart::IsAlternative() {
  // The call is made for its side effect: ComputeTypeCode fills this flag and its siblings when no
  // type code is held yet.
  GetTypeCode();
  return alternative_ != 0;
}

bool CMimePart::IsRelated() {
  GetTypeCode();
  return related_ != 0;
}

bool CMimePart::IsMixed() {
  GetTypeCode();
  return mixed_ != 0;
}

bool CMimePart::IsSigned() {
  GetTypeCode();
  return signed_ != 0;
}

bool CMimePart::IsEncrypted() {
  GetTypeCode();
  return encrypted_ != 0;
}

bool CMimePart::IsSignature() {
  const char* v = GetContentType();
  int64_t n = v != nullptr ? contentType_.length : 0;
  return ContainsNoCase(v, n, "application/x-pkcs7-signature") ||
         ContainsNoCase(v, n, "application/pgp-signature");
}

bool CMimePart::Is7bitOrPlain() {
  int code = GetTransferEncodingCode();
  // A missing or unrecognised encoding ends as kMimeUnknownEncoding and is treated like 7bit.
  return code == kMime7bit || code == kMimeUnknownEncoding;
}

bool CMimePart::IsDeliveryReport() {
  if (GetTypeCode() != kMimeReport) return false;
  const char* v = contentType_.data;
  int64_t n = v != nullptr ? contentType_.length : 0;
  if (n == 0) return true;
  const char* word = MemFindNoCase(v, int(std::min<int64_t>(n, INT32_MAX)), "report-type", 11);
  if (word == nullptr) return false;
  // The 12 covers the 11 letters of report-type and the equals sign. In "multipart/report;
  // report-type=delivery-status" n is 45 and the word starts at 18, so rest is 15, just enough.
  int64_t rest = n - (word - v) - 12;
  return rest >= 15 && strncasecmp(word + 12, "delivery-status", 15) == 0;
}

// ---- Setting values ----

void CMimePart::SetValue(CMimeBodyData* slot, const char* bytes, int64_t count) {
  SetModified(1);
  if (slot == nullptr) return;
  // a borrowed value is simply replaced: the writer puts the new value in
  // place of the stored field
  slot->SetData(bytes, count);
}

void CMimePart::SetMimeVersion(const char* text) {
  // Null or empty text changes nothing, so an existing value cannot be cleared this way.
  if (text == nullptr || *text == '\0') return;
  SetValue(&mimeVersion_, text, -1);
}

void CMimePart::SetTransferEncoding(int code) {
  switch (code) {
    case kMime7bit:
      SetTransferEncodingText("7bit");
      break;
    case kMime8bit:
      SetTransferEncodingText("8bit");
      break;
    case kMimeBase64:
      SetTransferEncodingText("base64");
      break;
    case kMimeQuotedPrintable:
      SetTransferEncodingText("quoted-printable");
      break;
    default:
      // This word matches none of the prefixes that GetTransferEncodingCode tests.
      SetTransferEncodingText("UNKNOWN");
      break;
  }
}

void CMimePart::SetTransferEncodingText(const char* text) {
  if (text == nullptr || *text == '\0') return;
  SetValue(&encoding_, text, -1);
  encodingSet_ = 1;
}

void CMimePart::SetBoundary(const char* text) {
  if (text == nullptr) return;
  // a quote or line break would end the boundary parameter early
  std::string clean;
  // The copy stops at the length FindDelimiter accepts, so a longer boundary is cut rather than
  // becoming unusable.
  for (const char* p = text; *p != '\0' && clean.size() < size_t(kMaxBoundaryLength); ++p) {
    if (*p != '"' && *p != '\r' && *p != '\n') clean.push_back(*p);
  }
  SetValue(&boundary_, clean.c_str(), int64_t(clean.size()));
}

void CMimePart::SetContentType(int code) {
  const char* text = nullptr;
  std::string report;
  switch (code) {
    case kMimePlainText:
      text = "text/plain";
      break;
    case kMimeHtml:
      text = "text/html";
      break;
    case kMimeMultipartCode:
      text = "multipart";
      break;
    case kMimeRfc822:
      text = "message/rfc822";
      break;
    case kMimePlainUtf8:
      text = "text/plain; charset=UTF-8";
      break;
    case kMimePlainLatin1:
      text = "text/plain; charset=iso-8859-1";
      break;
    case kMimeReport:
      text = "multipart/report";
      break;
    case kMimeDeliveryReport: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08X", SecureRandom32());
      // SetContentTypeString splits this text again, so the random boundary ends in boundary_. The
      // string is declared before the switch because text points into it until that call.
      report = std::string("multipart/report;boundary=\"reportboundary_") + hex + "\"";
      text = report.c_str();
      break;
    }
    default:
      SetContentTypeString("UNDEFINED");
      typeCode_ = 0;
      return;
  }
  SetContentTypeString(text);
  // SetContentTypeString sets the code to 0, so it must be stored afterwards. Codes such as
  // kMimePlainUtf8 would be lost otherwise, since ComputeTypeCode gives plain text for them.
  typeCode_ = code;
}

void CMimePart::SetContentTypeString(const char* text) {
  if (text == nullptr || *text == '\0') return;
  // a stored part's boundary is read before its value is replaced
  if (contentTypeSet_ == 0) ParseContentType();
  // From here on ParseContentType leaves the type and the boundary alone.
  contentTypeSet_ = 1;
  size_t n = std::strlen(text);
  const char* mark =
      (n >= 9 && strncasecmp(text, "multipart", 9) == 0) ? StrFindNoCase(text, "boundary", 8) : nullptr;
  if (mark != nullptr) {
    // The equals sign, blanks and the opening quote are skipped, so multipart/mixed; boundary="b1"
    // stores "b1" in boundary_.
    const char* p = mark + 8;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '=') ++p;
    while (*p == '"' || *p == ' ' || *p == '\t') ++p;
    const char* end = p;
    while (*end != '\0' && *end != '"' && *end != ';' && !IsFoldByte(*end)) ++end;
    SetValue(&boundary_, p, end - p);
    // The trimmed copy goes through a local slot so that contentType_ changes only in SetValue,
    // which also marks the part as modified.
    CMimeBodyData value;
    SetTrimmed(value, text, mark, " \t\r\n");
    SetValue(&contentType_, value.data, value.length);
  } else {
    CMimeBodyData value;
    SetTrimmed(value, text, text + n, " \t\r\n");
    SetValue(&contentType_, value.data, value.length);
  }
  // The type code and the charset were derived from the old type and must be found again.
  typeCode_ = 0;
  charset_.Empty();
}

void CMimePart::SetDispositionText(const char* text) {
  if (text == nullptr || *text == '\0') return;
  SetValue(&disposition_, text, -1);
  dispositionSet_ = 1;
}

void CMimePart::SetDisposition(int kind, const char* fileName) {
  CStrBuf text;
  if (kind == 1) {
    text.Set("attachment");
  } else if (kind == 2) {
    text.Set("inline");
  } else {
    return;
  }
  if (fileName != nullptr && *fileName != '\0') {
    // The line break followed by a tab folds the field, so the file name stands on a continuation
    // line.
    text.Append(";\r\n\tfilename=\"");
    AppendQuotedFileName(text, fileName);
    text.AppendChar('"');
  }
  SetDispositionText(text.c_str());
}

// ---- Body ----

void CMimePart::AttachBody(int length, char** block) {
  if (body_ == nullptr) body_ = std::make_unique<CMimeBodyRange>();
  SetModified(1);
  body_->AttachData(block, length);
  // With the old range gone, Resolve cannot fall back to the stream when the attached block is
  // null.
  body_->offset = -1;
  bodyInMemory_ = 1;
}

void CMimePart::SetBodyBytes(int length, const char* bytes) {
  if (body_ == nullptr) body_ = std::make_unique<CMimeBodyRange>();
  SetModified(1);
  // Null bytes give an empty body in memory whatever length says.
  body_->SetData(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  body_->offset = -1;
  bodyInMemory_ = 1;
}

void CMimePart::SetBodyText(const CStrBuf& text) {
  // The line breaks go into a copy, because the caller's text is const.
  CStrBuf folded(text);
  folded.InsertLineBreaks(kMaxMimeLineBytes, " \r\n\t");
  SetBodyBytes(folded.length, folded.data);
}

void CMimePart::LocateBody() {
  if (body_ != nullptr) return;
  ParseHeaders();
  if (partRange_ == nullptr || parsePos_ == -1) return;
  int64_t end = partRange_->offset + partRange_->length;
  // Once a child was parsed, parsePos_ stands at a later delimiter; the preamble's start brings
  // the body back to the first byte behind the header.
  int64_t from = preambleOffset_ >= 0 ? preambleOffset_ : parsePos_;
  body_ = std::make_unique<CMimeBodyRange>();
  body_->SetRange(from, std::max<int64_t>(0, end - from));
  // The body now covers all the remaining text, so ParseNextChild finds nothing more.
  parsePos_ = -1;
}

int64_t CMimePart::GetBodyLength() {
  if (body_ == nullptr) {
    ParseHeaders();
    // The child must be looked for before LocateBody, which would end the parse. A container with
    // a child answers 0; one without any is measured as plain text.
    if (IsContainer(true) && (children_.count > 0 || GetFirstChild(true, false) != nullptr)) return 0;
    LocateBody();
  }
  return body_ != nullptr ? body_->length : 0;
}

const char* CMimePart::GetBodyData() {
  if (body_ == nullptr) {
    ParseHeaders();
    // A container with no body of its own answers null, and its text stays available for parsing
    // the children.
    if (IsContainer(true)) return nullptr;
    LocateBody();
  }
  return body_ != nullptr ? body_->Resolve(stream_) : nullptr;
}

std::unique_ptr<CStrBuf> CMimePart::GetBody(int64_t start, int64_t length) {
  if (start < 0 || length <= 0) return nullptr;
  int64_t bodyOffset = -1;
  int64_t bodyLength = 0;
  if (body_ == nullptr) {
    ParseHeaders();
    if (IsContainer(true)) {
      // the raw text of the children, read without disturbing the parse
      if (partRange_ == nullptr || parsePos_ == -1) return nullptr;
      // Unlike LocateBody, this leaves parsePos_ and body_ as they are, so the children can still
      // be parsed afterwards.
      bodyOffset = preambleOffset_ >= 0 ? preambleOffset_ : parsePos_;
      bodyLength = partRange_->offset + partRange_->length - bodyOffset;
    } else {
      LocateBody();
    }
  }
  if (body_ != nullptr) {
    if (body_->data != nullptr || body_->offset < 0) {
      if (start >= body_->length || body_->data == nullptr) return nullptr;
      // The length is cut to what the body holds: start 90 and length 50 in a body of 100 bytes
      // give 10 bytes.
      length = std::min(length, body_->length - start);
      return std::make_unique<CStrBuf>(int(std::min<int64_t>(length, INT32_MAX)), body_->data + start);
    }
    bodyOffset = body_->offset;
    bodyLength = body_->length;
  }
  if (bodyOffset < 0 || start >= bodyLength || stream_ == nullptr) return nullptr;
  length = std::min({length, bodyLength - start, int64_t(INT32_MAX - 16)});
  auto out = std::make_unique<CStrBuf>();
  int64_t done = 0;
  while (done < length) {
    int available = 0;
    int want = int(std::min<int64_t>(kMimeWindowBytes, length - done));
    const char* window = stream_->MapWindow(bodyOffset + start + done, want, &available);
    // When the stream ends early the loop stops, and the caller gets the bytes read so far,
    // perhaps none.
    if (window == nullptr || available <= 0) break;
    out->AppendBytes(available, window);
    done += available;
  }
  return out;
}

void CMimePart::SetBodyRange(int64_t length, int64_t offset) {
  if (body_ == nullptr) body_ = std::make_unique<CMimeBodyRange>();
  // This method takes the length first, the reverse of SetRange.
  body_->SetRange(offset, length);
  bodyInMemory_ = 0;
  int64_t end = partRange_ != nullptr ? partRange_->offset + partRange_->length : 0;
  // Text behind the body stays to be parsed. In a part from 1000 to 1500, a body at 1200 of length
  // 100 sets parsePos_ to 1300, and one of length 300 sets it to -1.
  parsePos_ = offset + length < end ? offset + length : -1;
}

void CMimePart::AddContentEdit(CMimeContentEdit** edit) {
  if (edit == nullptr || *edit == nullptr) return;
  // The list now owns the edit and the destructor deletes it; the caller's pointer becomes null so
  // that it is not deleted twice.
  edits_.InsertAt(-1, *edit);
  *edit = nullptr;
  SetModified(1);
}

// ---- Children ----

CMimePart::SDelimiter CMimePart::FindDelimiter(int64_t from, int64_t end) {
  SDelimiter result;
  const char* b = GetBoundary();
  if (b == nullptr || stream_ == nullptr) return result;
  std::string pattern = std::string("--") + b;
  const int n = int(pattern.size());
  if (boundary_.length > kMaxBoundaryLength) return result;
  char before = '\n';  // the search start counts as a line start
  int64_t windowStart = from;
  while (windowStart < end) {
    int want = int(std::min<int64_t>(kMimeWindowBytes, end - windowStart));
    int available = 0;
    const char* w = stream_->MapWindow(windowStart, want, &available);
    if (w == nullptr || available <= 0) return result;
    // In the last window no more bytes can follow, so a hit near its end is judged with what is
    // there.
    const bool last = windowStart + available >= end || available < want;
    const char* p = w;
    const char* windowEnd = w + available;
    bool moveOn = false;
    while (p < windowEnd && !moveOn) {
      const char* hit = MemFind(p, int(windowEnd - p), pattern.data(), n);
      if (hit == nullptr) break;
      int64_t i = hit - w;
      // A delimiter counts only at a line start. For a hit at the window's first byte, the byte
      // before it comes from the previous window.
      char previous = i == 0 ? before : w[i - 1];
      int64_t after = i + n;
      if (previous == '\n' || (windowStart + i == from)) {
        // Two bytes behind the pattern are needed to tell a closing delimiter from an opening one.
        if (after + 2 > available && !last) {
          moveOn = true;  // the overlap brings it into the next window whole
          break;
        }
        char c0 = after < available ? w[after] : '\0';
        char c1 = after + 1 < available ? w[after + 1] : '\0';
        bool inside = after < available;
        // Two dashes behind the boundary close the container; lineEnd then stands right after
        // them, not at the end of the line.
        if (inside && c0 == '-' && c1 == '-') {
          result.position = windowStart + i;
          result.lineEnd = windowStart + after + 2;
          result.closing = true;
          return result;
        }
        // The byte behind the boundary must end the line or start a parameter, so boundary "ab"
        // does not match a line "--abc".
        if (inside && (c0 == '\r' || c0 == '\n' || c0 == ';')) {
          int64_t lineEnd = after + 1;
          if (c0 == '\r' && c1 == '\n') {
            lineEnd = after + 2;
          } else if (c0 == ';') {
            const void* lf = std::memchr(w + after, '\n', size_t(available - after));
            lineEnd = lf != nullptr ? static_cast<const char*>(lf) - w + 1 : available;
          }
          result.position = windowStart + i;
          result.lineEnd = windowStart + lineEnd;
          return result;
        }
      }
      // A rejected hit moves the search on by a single byte, so an overlapping match is not
      // missed.
      p = hit + 1;
    }
    if (last) return result;
    // Windows overlap by the pattern and the two bytes behind it. A boundary of 10 gives n = 12,
    // so a full window of 131072 bytes moves on by 131058.
    int64_t step = available - (n + 2);
    // A window no longer than the overlap would not move forward and the loop would never end.
    if (step <= 0) return result;
    before = w[step - 1];
    windowStart += step;
  }
  return result;
}

void CMimePart::RemoveChild(CMimePart* child) {
  for (int i = 0; i < children_.count; ++i) {
    if (children_.GetAt(i) != child) continue;
    delete children_.RemoveAt(i);
    // The children behind the gap are renumbered, because GetNextChild starts from childIndex_.
    for (int j = i; j < children_.count; ++j) children_.GetAt(j)->childIndex_ = j;
    SetModified(1);
    return;
  }
}

void CMimePart::AdoptChild(CMimePart* child) {
  child->parent_ = this;
  // The index is taken before the insert, while count still equals the new child's place.
  child->childIndex_ = children_.count;
  child->depth_ = depth_ + 1;
  children_.InsertAt(-1, child);
}

CMimePart* CMimePart::ParseNextChild(bool includeMessages, bool expandTnef) {
  ParseHeaders();
  // Parsing ends when no text is left or the closing delimiter was seen.
  if (headers_ == nullptr || parsePos_ == -1 || closed_ != 0 || partRange_ == nullptr) return nullptr;
  if (GetContentType() == nullptr || !IsContainer(includeMessages)) return nullptr;
  // At either bound no child is made and parsePos_ stays, so the text remains as remainder.
  if (depth_ + 1 >= kMaxMimeDepth || tree_->parts >= kMaxMimeParts) return nullptr;
  const int64_t partEnd = partRange_->offset + partRange_->length;
  int64_t childStart;
  int64_t childLength;
  if (GetTypeCode() == kMimeRfc822) {
    // An enclosed message has a single child that takes all the remaining text, with no boundary
    // involved.
    childStart = parsePos_;
    childLength = partEnd - parsePos_;
    parsePos_ = -1;
  } else {
    const char* b = GetBoundary();
    if (b == nullptr || boundary_.length > kMaxBoundaryLength) return nullptr;
    SDelimiter first = FindDelimiter(parsePos_, partEnd);
    if (first.position < 0) return nullptr;
    // The text before the first delimiter is noted once, because parsePos_ moves past it on the
    // next line but one.
    if (children_.count == 0 && preambleOffset_ < 0) {
      preambleOffset_ = parsePos_;
      preambleLength_ = first.position - parsePos_;
    }
    parsePos_ = first.position;
    if (first.closing) {
      closed_ = 1;  // the rest, closing line included, stays remainder
      return nullptr;
    }
    // The child lies between the two delimiter lines. With lineEnd 1008 and the next delimiter at
    // 1400 it is 392 bytes long, the line break before the delimiter included.
    childStart = first.lineEnd;
    SDelimiter next = FindDelimiter(childStart, partEnd);
    int64_t childEnd = next.position >= 0 ? next.position : partEnd;
    childLength = childEnd - childStart;
    // The position stays on the next delimiter, which the following call finds again as its first.
    // Without one the child ran to the part's end and nothing is left.
    parsePos_ = next.position >= 0 ? next.position : -1;
  }
  auto* child = new CMimeMultipart;
  child->tree_ = tree_;
  ++tree_->parts;
  child->SetSourceRange(stream_, childStart, childLength);
  AdoptChild(child);
  if (expandTnef && child->GetTypeCode() == kMimeTnef) {
    CMimePart* first = ExpandTnef(child);
    if (first != nullptr && first != child) {
      // the files took the TNEF child's place
      RemoveChild(child);
      return first;
    }
  }
  return child;
}

CMimePart* CMimePart::GetFirstChild(bool includeMessages, bool expandTnef) {
  // Children already parsed or added are reused; the text is read only when there are none.
  if (children_.count > 0) return children_.GetAt(0);
  return ParseNextChild(includeMessages, expandTnef);
}

CMimePart* CMimePart::GetNextChild(CMimePart* child, bool includeMessages, bool expandTnef) {
  if (child == nullptr || child->parent_ != this) return nullptr;
  int index = child->childIndex_;
  // The stored index is only a hint: if the list does not hold the child there, it is searched
  // for.
  if (index < 0 || index >= children_.count || children_.GetAt(index) != child) {
    index = -1;
    for (int i = 0; i < children_.count; ++i) {
      if (children_.GetAt(i) == child) index = i;
    }
    if (index < 0) return nullptr;
  }
  if (index + 1 < children_.count) return children_.GetAt(index + 1);
  // Behind the last known child the parse goes on, so a loop over the children reads the text step
  // by step.
  return ParseNextChild(includeMessages, expandTnef);
}

CMimePart* CMimePart::FirstDescendant(bool includeMessages) { return GetFirstChild(includeMessages, false); }

CMimePart* CMimePart::NextDescendant(CMimePart* current, bool includeMessages) {
  if (current == nullptr || current == this) return nullptr;
  // The walk goes down before it goes sideways: for A holding A1, followed by B, the order is A,
  // A1, B.
  if (current->depth_ - depth_ < kMaxMimeDepth) {
    CMimePart* child = current->GetFirstChild(includeMessages, false);
    if (child != nullptr) return child;
  }
  // With no child to enter, the walk climbs until an ancestor has a next sibling; coming back to
  // this part ends it.
  while (current != nullptr && current != this) {
    CMimePart* parent = current->parent_;
    if (parent == nullptr) return nullptr;
    CMimePart* next = parent->GetNextChild(current, includeMessages, false);
    if (next != nullptr) return next;
    current = parent;
  }
  return nullptr;
}

void CMimePart::AddChild(CMimePart* part) {
  if (part == nullptr) return;
  // The part now belongs to this one, whose destructor deletes its children.
  AdoptChild(part);
  if (part->stream_ == nullptr && stream_ != nullptr) part->stream_ = stream_;
}

// ---- Header fields and X-headers ----

const char* CMimePart::GetHeader(int nameLength, const char* name) {
  ParseHeaders();
  if (headers_ != nullptr) {
    const char* field = headers_->GetField(name, nameLength, 0);
    if (field != nullptr) return field;
    // A stored header that has fields is the only source; X-headers are asked when there is none,
    // as in a part built in memory.
    if (headers_->fieldCount > 0) return nullptr;
  }
  std::string wanted(name, size_t(nameLength));
  return GetXHeader(wanted.c_str());
}

void CMimePart::SetXHeader(const char* name, const char* value) {
  if (!IsValidXHeaderName(name)) return;
  // The copy is made before the old value is replaced, so value may point into that old value. A
  // null value is kept as an entry without text.
  auto copy = value != nullptr ? std::make_unique<std::string>(value) : nullptr;
  for (auto& item : xheaders_) {
    if (item.first == name) {
      item.second = std::move(copy);
      SetModified(1);
      return;
    }
  }
  xheaders_.emplace_back(name, std::move(copy));
  SetModified(1);
}

void CMimePart::SetXHeaderLine(const char* line) {
  if (line == nullptr) return;
  const char* colon = std::strchr(line, ':');
  if (colon == nullptr) return;
  // The colon belongs to the name: "X-Tag: 5" gives the name "X-Tag:" and the value " 5" with its
  // blank.
  std::string name(line, size_t(colon - line + 1));
  SetXHeader(name.c_str(), colon + 1);
}

const char* CMimePart::GetXHeader(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const auto& item : xheaders_) {
    // Null can mean a missing name as well as an entry stored without a value.
    if (item.first == name) return item.second != nullptr ? item.second->c_str() : nullptr;
  }
  return nullptr;
}

void CMimePart::RemoveXHeader(const char* name) {
  if (name == nullptr) return;
  for (auto it = xheaders_.begin(); it != xheaders_.end(); ++it) {
    if (it->first == name) {
      xheaders_.erase(it);
      // SetXHeader adds no second entry for a name, so the first hit is enough; erase also makes
      // the iterator unusable.
      return;
    }
  }
}

namespace {

bool LastFieldContains(CMimeHeaderBlock* headers, const char* name,
                       std::initializer_list<const char*> words) {
  if (headers == nullptr) return false;
  const char* field = headers->GetField(name, int(std::strlen(name)), 1);
  if (field == nullptr) return false;
  for (const char* word : words) {
    // One word is enough, in any case of letters and anywhere in the field.
    if (StrFindNoCase(field, word, int(std::strlen(word))) != nullptr) return true;
  }
  return false;
}

}  // namespace

bool CMimePart::IsAutoReply(int flags) {
  ParseHeaders();
  CMimeHeaderBlock* h = headers_.get();
  // Each bit of flags turns on one test: 5 checks Auto-Submitted and X-Auto-Response-Suppress but
  // skips Precedence.
  if ((flags & 1) != 0 && LastFieldContains(h, "Auto-Submitted:", {"auto-replied"})) return true;
  if ((flags & 2) != 0 && LastFieldContains(h, "Precedence:", {"list", "bulk"})) return true;
  return (flags & 4) != 0 &&
         LastFieldContains(h, "X-Auto-Response-Suppress:", {"DR", "NDR", "RN", "NRN", "AutoReply", "OOF"});
}

bool CMimePart::IsAutoGenerated() {
  ParseHeaders();
  return LastFieldContains(headers_.get(), "Auto-Submitted:", {"auto-generated"});
}

const char* CMimePart::GetPrecedence() {
  ParseHeaders();
  // The answer points at the field itself, name included, inside the header block, so it is valid
  // only while that block lives.
  return headers_ != nullptr ? headers_->GetField("Precedence:", 11, 1) : nullptr;
}

void CMimePart::AddAutoReplyHeaders() {
  // These values hold the words IsAutoReply looks for, so a message sent with them is recognised
  // once its header is parsed.
  SetXHeader("Auto-Submitted:", "auto-replied");
  SetXHeader("Precedence:", "bulk");
  SetXHeader("X-Auto-Response-Suppress:", "DR, NDR, RN, NRN, OOF, AutoReply");
}

std::string CMimePart::MakeBoundary() {
  char text[96];
  // The time and a random number separate boundaries made in different runs; the counter separates
  // calls that fall on the same time.
  std::snprintf(text, sizeof text, "----=_NextPart_000_%X%X.%ld", unsigned(platform::WallClockNow()),
                SecureRandom32(), long(boundaryCounter_++));
  return text;
}

}  // namespace vireloft
