/*
 * Decodes mail bodies, picks a message's best plain text or HTML, tells attachments and images
 * apart, and gathers text for indexing and word counts. DecodeBody serves plain buffers, capped
 * buffers and files alike: it reads the body in pieces, DecodePending decodes what is complete,
 * and a sink stores the bytes. The best-text search walks alternative and related groups and hands
 * the part it picks to UseTextPart, which converts between plain text and HTML. Indexing walks the
 * part tree with an offset and a length budget that carry over from child to child.
 */
#include "shared/mail/mime/mime_text.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "shared/base/html/html_text.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/encodings.h"
#include "shared/base/words/word_dictionary.h"
#include "shared/mail/mime/mime_limits.h"
#include "shared/mail/rtf/rtf_reader.h"
#include "shared/mail/tnef/tnef_message.h"

namespace vireloft {

namespace {

// Compares just the length of prefix, so parameters after a type do not matter: "image/png;
// name=a" matches "image/png". A null text matches nothing.
bool StartsNoCase(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool ContainsNoCase(const char* text, const char* part) {
  return text != nullptr && strcasestr(text, part) != nullptr;
}

// N is deduced from the array, so a table can grow without a count to keep in step.
template <size_t N>
bool StartsWithAny(const char* text, const char* const (&prefixes)[N]) {
  for (const char* prefix : prefixes) {
    if (StartsNoCase(text, prefix)) return true;
  }
  return false;
}

template <size_t N>
bool ContainsAny(const char* text, const char* const (&parts)[N]) {
  for (const char* part : parts) {
    if (ContainsNoCase(text, part)) return true;
  }
  return false;
}

constexpr const char* kImageTypes[] = {"image/jpeg", "image/pjpeg", "image/x-png", "image/bmp",
                                       "image/gif",  "image/png",   "image/jpg"};
// Looked for anywhere in the type text, so ".jpe" also catches ".jpeg".
constexpr const char* kImageNames[] = {".jpg", ".gif", ".bmp", ".jpe", ".png"};
constexpr const char* kBinaryTypes[] = {
    "image/jpeg",         "application/pdf", "application/zip",          "audio/x-mp3",
    "application/x-tar",  "image/x-png",     "application/x-gzip",       "application/x-gzip-compressed",
    "application/x-gtar", "video/mpeg",      "application/mac-binhex40", "application/x-stuffit",
    "image/gif"};

enum class BodyCoding { kNone, kBase64, kQuotedPrintable };

// Skips leading blanks and compares the name as a prefix, so " Base64" still counts. A missing or
// different encoding gives kNone, and the body then passes through unchanged.
BodyCoding CodingOf(CMimePart& part) {
  const char* encoding = part.GetTransferEncoding();
  if (encoding == nullptr) return BodyCoding::kNone;
  while (*encoding == ' ' || *encoding == '\t') ++encoding;
  if (StartsNoCase(encoding, "base64")) return BodyCoding::kBase64;
  if (StartsNoCase(encoding, "quoted-printable")) return BodyCoding::kQuotedPrintable;
  return BodyCoding::kNone;
}

// Decodes what the pending input holds completely and hands it to sink; the
// rest stays pending. final decodes everything left.
bool DecodePending(BodyCoding coding, std::string& pending, bool final,
                   const std::function<bool(const char*, size_t)>& sink) {
  // With nothing to decode the bytes go out at once, and pending is empty again before the next
  // piece.
  if (coding == BodyCoding::kNone) {
    bool ok = pending.empty() || sink(pending.data(), pending.size());
    pending.clear();
    return ok;
  }
  if (coding == BodyCoding::kQuotedPrintable) {
    // whole lines only: a soft break or an escape may straddle pieces
    size_t end = final ? pending.size() : pending.rfind('\n');
    if (end == std::string::npos) return true;
    // Steps past the line feed so that it leaves with its line. With "a=\r\nb=3" pending, rfind
    // gives 3, the block is "a=\r\n", and "b=3" waits for the rest of its escape.
    if (!final) ++end;
    std::string block = pending.substr(0, end);
    pending.erase(0, end);
    // Decodes inside block itself. A block may yield no bytes, as a lone soft break does; that
    // skips the sink and still counts as success.
    int length = QuotedPrintableDecode(int(block.size()), block.data(), true);
    return length <= 0 || sink(block.data(), size_t(length));
  }
  char* decoded = nullptr;
  int consumed = 0;
  int length = Base64DecodeEx(pending.c_str(), &decoded, &consumed);
  bool ok = length <= 0 || sink(decoded, size_t(length));
  // The decoded buffer belongs to this function, so sink has to copy what it wants to keep before
  // it returns.
  std::free(decoded);
  // Input the decoder did not consume stays in front of the next piece. On the final call no piece
  // follows, so the remainder is dropped.
  pending.erase(0, final ? pending.size() : size_t(std::max(consumed, 0)));
  // Line breaks at either end of the rest carry no data; without them the rest joins the next
  // piece directly.
  size_t first = pending.find_first_not_of("\r\n");
  pending.erase(0, first == std::string::npos ? pending.size() : first);
  while (!pending.empty() && (pending.back() == '\r' || pending.back() == '\n')) pending.pop_back();
  return ok;
}

// Streams the decoded body into sink; false when it cannot be read or sink fails.
bool DecodeBody(CMimePart& part, const std::function<bool(const char*, size_t)>& sink) {
  BodyCoding coding = CodingOf(part);
  std::string pending;
  bool any = false;
  // The offset counts stored bytes, not decoded ones. A short piece marks the end of the body. If
  // even the first piece is null or empty, any stays false and the body counts as unreadable.
  for (int64_t offset = 0;; offset += kBodyPieceBytes) {
    auto piece = part.GetBody(offset, kBodyPieceBytes);
    if (piece == nullptr || piece->length <= 0) break;
    any = true;
    if (coding == BodyCoding::kBase64) {
      // a NUL would end the decoder's text early: it is no base64 byte anyway
      for (int i = 0; i < piece->length; ++i) {
        if (piece->data[i] != '\0') pending += piece->data[i];
      }
    } else {
      pending.append(piece->data, size_t(piece->length));
    }
    if (!DecodePending(coding, pending, false, sink)) return false;
    if (piece->length < kBodyPieceBytes) break;
  }
  if (!any) return false;
  // Flushes what the earlier calls held back, such as a last quoted-printable line without a line
  // feed.
  return DecodePending(coding, pending, true, sink);
}

// Appends bytes to out while it stays within limit; false (and *full set)
// once more would not fit.
bool AppendWithin(CStrBuf& out, const char* bytes, size_t count, int64_t limit, bool* full) {
  // With 8 bytes held and a limit of 10, five new bytes find room for 2: two are appended and full
  // is set. Bytes that exactly fill the room still succeed, and an out already at the limit has
  // room 0.
  size_t room = out.length < limit ? size_t(limit - out.length) : 0;
  size_t take = std::min(count, room);
  if (take > 0) out.AppendRaw(int(take), bytes);
  if (take < count) {
    *full = true;
    return false;
  }
  return true;
}

// "\r\n" becomes "<BR>", TAB four "&nbsp;", unless the text holds "<html".
void PlainToHtmlBreaks(std::string& text) {
  if (strcasestr(text.c_str(), "<html") != nullptr) return;
  std::string html;
  html.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    // Just the pair counts as a line break; a lone CR or LF is copied as it is. "a\tb\r\n" becomes
    // "a&nbsp;&nbsp;&nbsp;&nbsp;b<BR>".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      html += "<BR>";
      ++i;
    } else if (text[i] == '\t') {
      html += "&nbsp;&nbsp;&nbsp;&nbsp;";
    } else {
      html += text[i];
    }
  }
  text.swap(html);
}

// Appends the text of a plain-text or HTML part in the wanted form, the
// whole part decoded before it is converted, and never past the best-text cap.
void UseTextPart(CMimePart& part, CStrBuf& out, bool wantHtml, CStrBuf* charset) {
  // A part without a charset name sets "", so no name from an earlier use stays behind.
  if (charset != nullptr) {
    const char* name = part.GetCharset();
    charset->Set(name != nullptr ? name : "");
  }
  constexpr int64_t kCap = MimeTextLimits::kMaxBestTextBytes;
  CStrBuf body;
  // The result is not needed: a body over the cap still gives its first kCap bytes, and one that
  // breaks off gives what was decoded until then. The appends below apply the cap again, to out as
  // a whole, because conversion can lengthen the text and out may already hold some.
  DecodeBodyUpTo(part, &body, kCap);
  bool full = false;
  if (wantHtml == part.IsHtml()) {
    AppendWithin(out, body.c_str(), size_t(body.length), kCap, &full);
    return;
  }
  if (wantHtml) {
    std::string text(body.c_str(), size_t(body.length));
    PlainToHtmlBreaks(text);
    AppendWithin(out, text.data(), text.size(), kCap, &full);
    return;
  }
  HtmlToText(body);
  AppendWithin(out, body.c_str(), size_t(body.length), kCap, &full);
}

// A group is judged by its first two children, while other containers are walked child by child.
// Related parts count as groups just when the caller asks for it.
bool IsSearchGroup(CMimePart* part, bool related) {
  return part->IsAlternative() || (related && part->IsRelated());
}

bool IsForm(CMimePart* part, bool html) { return html ? part->IsHtml() : part->IsPlainText(); }

}  // namespace

int DecodeBodyUpTo(CMimePart& part, CStrBuf* out, int64_t maxBytes) {
  if (out == nullptr) return 0;
  bool full = false;
  bool ok = DecodeBody(part, [out, maxBytes, &full](const char* bytes, size_t count) {
    return AppendWithin(*out, bytes, count, maxBytes, &full);
  });
  // Tested before ok, because reaching the limit also makes the sink fail and DecodeBody return
  // false; that case must give -1, not 0.
  if (full) return -1;
  return ok ? 1 : 0;
}

// Goes down into a nested group by looping, with part replaced, and recurses for the children of
// other containers; depth bounds both ways. If counter is given, it goes up by one for each child
// entered by either way.
int FindMimeTextPart(int depth, CStrBuf& out, CMimePart* part, bool wantHtml, CStrBuf* charset, bool related,
                     int* counter) {
  for (;;) {
    if (depth > MimeTextLimits::kMaxBestTextDepth || out.length > MimeTextLimits::kMaxBestTextBytes ||
        part == nullptr) {
      return 0;
    }
    if (part->IsPlainText() || part->IsHtml()) {
      UseTextPart(*part, out, wantHtml, charset);
      return 1;
    }
    if (!IsSearchGroup(part, related)) {
      if (!part->IsContainer(true)) return 0;
      // Child n is searched at depth + n: from depth 0 the first five children get depths 1 to 5,
      // and a sixth is turned away at 6. Growth of out, not the return value, shows that a child
      // gave text. Related parts below are walked as ordinary containers, since false is passed
      // on.
      int n = 0;
      for (CMimePart* child = part->GetFirstChild(true, false); child != nullptr;
           child = part->GetNextChild(child, true, false)) {
        ++n;
        if (counter != nullptr) ++*counter;
        int before = out.length;
        FindMimeTextPart(depth + n, out, child, wantHtml, charset, false, counter);
        // later children lie deeper still: stop parsing them
        if (out.length != before || depth + n > MimeTextLimits::kMaxBestTextDepth) break;
      }
      return 0;
    }
    CMimePart* first = part->GetFirstChild(true, false);
    if (first == nullptr) return 0;
    if (IsForm(first, wantHtml)) {
      UseTextPart(*first, out, wantHtml, charset);
      return 1;
    }
    // The nested group takes the place of part, so the search continues inside it and does not
    // come back to the second child.
    if (IsSearchGroup(first, related)) {
      part = first;
      ++depth;
      if (counter != nullptr) ++*counter;
      continue;
    }
    CMimePart* second = part->GetNextChild(first, true, false);
    if (second == nullptr) {
      // A single child in the other form is still better than no text; UseTextPart converts it.
      if (!IsForm(first, !wantHtml)) return 0;
      UseTextPart(*first, out, wantHtml, charset);
      return 1;
    }
    // In an alternative with plain text first and HTML second, this is where the HTML is found. A
    // second child in the unwanted form is accepted too and converted.
    if (second->IsPlainText() || second->IsHtml()) {
      UseTextPart(*second, out, wantHtml, charset);
      return 1;
    }
    if (IsSearchGroup(second, related)) {
      part = second;
      ++depth;
      if (counter != nullptr) ++*counter;
      continue;
    }
    if (IsForm(first, !wantHtml)) UseTextPart(*first, out, wantHtml, charset);
    return 0;
  }
}

namespace {

std::unique_ptr<CStrBuf> BestText(CMimePart* part, bool wantHtml, CStrBuf* charset, bool related,
                                  int* counter) {
  // Half the part's length is the first guess, held between 0 and 1 MiB: a part of 100000 bytes
  // reserves 50000, one of 3000000 reserves 1048576. The buffer is returned even when the search
  // finds nothing, and is empty then.
  int64_t initial =
      std::min<int64_t>(std::max<int64_t>(part->PartLength() / 2, 0), MimeTextLimits::kBestTextInitialBytes);
  auto out = std::make_unique<CStrBuf>(int(initial));
  FindMimeTextPart(0, *out, part, wantHtml, charset, related, counter);
  return out;
}

}  // namespace

std::unique_ptr<CStrBuf> CMimePart::GetBestText(CStrBuf* charset, bool related, int* counter) {
  return BestText(this, false, charset, related, counter);
}

std::unique_ptr<CStrBuf> CMimePart::GetBestHtml(CStrBuf* charset, bool related, int* counter) {
  return BestText(this, true, charset, related, counter);
}

int DecodeBodyTo(CMimePart& part, CStrBuf* out) {
  if (out == nullptr) return 0;
  return DecodeBody(part,
                    [out](const char* bytes, size_t count) {
                      // Success of the append is read from the length: unless it grew by exactly
                      // count, decoding stops and the result is 0.
                      int before = out->length;
                      out->AppendRaw(int(count), bytes);
                      return out->length == before + int(count);
                    })
             ? 1
             : 0;
}

int DecodeBodyToFile(CMimePart& part, const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  // The temporary file lies in the target's directory, so rename stays on one file system and
  // replaces path in one step. mkstemp writes the name it chose into this string.
  std::string temporary = std::string(path) + ".XXXXXX";
  int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) return 0;
  bool ok = DecodeBody(part, [descriptor](const char* bytes, size_t count) {
    while (count > 0) {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped.
      ssize_t written = write(descriptor, bytes, count);
      if (written <= 0) return false;
      bytes += written;
      count -= size_t(written);
    }
    return true;
  });
  // Syncing before the rename keeps the final name from appearing ahead of its data if the system
  // goes down in between.
  ok = ok && fsync(descriptor) == 0;
  // close stands on the left of && so that the descriptor is closed even after an earlier failure.
  ok = close(descriptor) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    return 0;
  }
  return 1;
}

bool IsImage(CMimePart& part) {
  const char* type = part.GetContentType();
  if (StartsWithAny(type, kImageTypes)) return true;
  // Octet-stream says nothing about the content, so a file ending in the type text decides:
  // "application/octet-stream; name=a.png" is an image.
  return StartsNoCase(type, "application/octet-stream") && ContainsAny(type, kImageNames);
}

bool IsBinaryType(CMimePart& part) { return StartsWithAny(part.GetContentType(), kBinaryTypes); }

bool IsInline(CMimePart& part) {
  const char* disposition = part.GetDisposition();
  return disposition != nullptr && std::strstr(disposition, "inline;") != nullptr;
}

int GetImageKind(CMimePart& part) {
  const char* type = part.GetContentType();
  // The search covers the whole type text, so "application/octet-stream; name=photo.bmp" gives 3.
  if (ContainsNoCase(type, "gif")) return 0;
  if (ContainsNoCase(type, "png")) return 1;
  if (ContainsNoCase(type, "jpg") || ContainsNoCase(type, "jpeg")) return 2;
  if (ContainsNoCase(type, "bmp")) return 3;
  return 5;
}

// The disposition is asked first, so a part without a Content-Type can still be an attachment. The
// options can only add parts to the answer, not take any away.
bool IsAttachment(CMimePart& part, bool includeMessages, bool includeInlineImages,
                  bool includeDeliveryStatus) {
  const char* disposition = part.GetDisposition();
  if (StartsNoCase(disposition, "attachment")) return true;
  if (includeInlineImages && StartsNoCase(disposition, "inline")) return true;
  const char* type = part.GetContentType();
  if (type == nullptr || *type == '\0') return false;
  if (ContainsNoCase(type, "name=")) return true;
  if (includeMessages && std::strncmp(type, "message/rfc822", 14) == 0) return true;
  if (includeInlineImages && IsImage(part)) return true;
  return includeDeliveryStatus && StartsNoCase(type, "message/delivery-status");
}

// ---- Text for indexing and word statistics ----

const char kMailWordDelimiters[] = " \r\n\t.?!\"'`$;:,(){}[]<>%^*+=@~#/|\\\x92\xA3\x80\xAC\xA0";

namespace {

// Subject, RTF body as text, plain body, location and attendees of a TNEF
// part, each followed by CR LF.
std::unique_ptr<CStrBuf> TnefText(CMimePart& part) {
  CStrBuf bytes;
  // Just a complete body is parsed: one larger than kMaxTnefBytes returns -1 here and gives no
  // text, like an unreadable one.
  if (DecodeBodyUpTo(part, &bytes, kMaxTnefBytes) != 1) return nullptr;
  std::unique_ptr<CTnefMessage> message;
  TnefParse(&bytes, &message);
  if (message == nullptr) return nullptr;
  auto text = std::make_unique<CStrBuf>();
  // Takes over the piece. A null or empty one adds nothing, not even the CR LF, so a message
  // without these fields leaves text empty.
  auto add = [&text](std::unique_ptr<CStrBuf> piece) {
    if (piece == nullptr || piece->length == 0) return;
    text->Append(*piece);
    text->Append("\r\n");
  };
  add(message->GetSubject());
  std::unique_ptr<CStrBuf> rtf = message->GetRtfBody();
  if (rtf != nullptr && rtf->length > 0) {
    CRtfReader reader;
    // Converts in place, so it has to run before rtf is moved into add.
    reader.Convert(*rtf);
    add(std::move(rtf));
  }
  add(message->GetBody());
  add(message->GetLocation());
  add(message->GetAttendees());
  return text;
}

bool EncodingAdmitted(int code, int mask) {
  if ((code & mask) != 0) return true;
  return code == kMimeUnknownEncoding && (mask & kMime7bit) != 0;
}

// Removes every region from "<style" to "</style>" (ignoring case).
void RemoveStyles(CStrBuf& html) {
  for (;;) {
    const char* open = strcasestr(html.c_str(), "<style");
    if (open == nullptr) return;
    const char* close = strcasestr(open, "</style>");
    int from = int(open - html.data);
    // 8 is the length of "</style>". In "a<style>x</style>b" from is 1 and to is 9 + 8 = 17, which
    // leaves "ab". Without a closing tag the rest of the text is removed.
    int to = close != nullptr ? int(close - html.data) + 8 : html.length;
    html.ReplaceRange(to - from, from, 0, nullptr);
  }
}

}  // namespace

std::unique_ptr<CStrBuf> GetTextOfPart(CMimePart& part, int typeMask, int encodingMask, int64_t start,
                                       int64_t length, bool htmlToText) {
  if (StartsNoCase(part.GetDisposition(), "attachment")) return nullptr;
  if (start < 0) start = 0;
  if (length < 0 || length > MimeTextLimits::kMaxPartTextBytes) length = MimeTextLimits::kMaxPartTextBytes;
  if (part.GetTypeCode() == kMimeTnef) {
    // An "attachment" disposition has already returned above, so with the options off this passes
    // just a part whose type carries "name=".
    if (!IsAttachment(part, false, false, false)) return nullptr;
    std::unique_ptr<CStrBuf> text = TnefText(part);
    if (text == nullptr || text->length == 0 || text->length < start) return nullptr;
    // Here start and length count in the extracted text. With 60 bytes of text, start 10 and
    // length 100 keep 50 bytes.
    text->KeepMid(int(start), int(std::min<int64_t>(length, text->length - start)));
    if (text->length == 0) return nullptr;
    return text;
  }
  if ((part.GetTypeCode() & typeMask) == 0 ||
      !EncodingAdmitted(part.GetTransferEncodingCode(), encodingMask)) {
    return nullptr;
  }
  auto text = std::make_unique<CStrBuf>();
  if (part.IsBase64()) {
    // A base64 body is decoded in one go, so its size is checked before any of it is read.
    if (part.GetBodyLength() >= MimeTextLimits::kTextPieceBytes) return nullptr;
    DecodeBodyTo(part, text.get());
  } else {
    std::unique_ptr<CStrBuf> body = part.GetBody(start, length);
    if (body == nullptr) return nullptr;
    text->TakeFrom(*body);
    if (part.IsQuotedPrintable())
      text->length = std::max(0, QuotedPrintableDecode(text->length, text->data, true));
    // Quoted-printable decoding shortens the text in place, and the searches below stop at a NUL,
    // so the terminator has to stand at the new end.
    if (text->data != nullptr) text->data[text->length] = '\0';
  }
  // Styles go first, while the tags that enclose them are still there to be found.
  if (htmlToText && part.IsHtml()) {
    RemoveStyles(*text);
    HtmlToText(*text);
    if (text->data != nullptr) text->length = CollapseWhitespace(text->data);
  }
  if (text->length == 0) return nullptr;
  return text;
}

namespace {

std::unique_ptr<CStrBuf> GetTextAt(CMimePart& part, int typeMask, int encodingMask, int64_t start,
                                   int64_t length, bool htmlToText, int depth) {
  // At the depth limit a container is handled like a single part, which ends the recursion.
  if (!part.IsContainer(true) || depth >= kMaxMimeDepth) {
    return GetTextOfPart(part, typeMask, encodingMask, start, length, htmlToText);
  }
  CMimePart* child = part.GetFirstChild(true, false);
  if (child == nullptr) {
    // Adding the multipart code to the mask lets a container without children give its own body as
    // text.
    return GetTextOfPart(part, typeMask | kMimeMultipartCode, encodingMask, start, length, htmlToText);
  }
  // Noted before the loop, because converted text can be longer than the budget and push length
  // below zero; that must end the loop, not read as "to the end".
  bool toEnd = length < 0;
  auto text = std::make_unique<CStrBuf>();
  for (; child != nullptr && (toEnd || length > 0); child = part.GetNextChild(child, true, false)) {
    int64_t bodyLength = child->GetBodyLength();
    // Skips leaves that lie wholly before start. With start 500 and leaves of 200 and 400 bytes,
    // the first is passed over and the second is read from 300.
    if (!child->IsContainer(true) && bodyLength < start) {
      start -= bodyLength;
      continue;
    }
    std::unique_ptr<CStrBuf> piece =
        GetTextAt(*child, typeMask, encodingMask, start, length, htmlToText, depth + 1);
    // the offset counts into the first child that gives text; later ones start at 0
    start = piece != nullptr ? 0 : std::max<int64_t>(0, start - bodyLength);
    if (piece == nullptr) continue;
    text->Append(*piece);
    if (!toEnd) length -= piece->length;
    if (text->length >= MimeTextLimits::kMaxPartTextBytes) break;
  }
  if (text->length == 0) return nullptr;
  return text;
}

}  // namespace

std::unique_ptr<CStrBuf> GetText(CMimePart& part, int typeMask, int encodingMask, int64_t start,
                                 int64_t length, bool htmlToText) {
  return GetTextAt(part, typeMask, encodingMask, start, length, htmlToText, 0);
}

int64_t AddToWordStatistics(CMimePart& part, CWordDictionary* dictionary, CWordList* stopList1,
                            CWordList* stopList2, int chunkLength) {
  if (dictionary == nullptr) return 0;
  constexpr int kFlags = CWordDictionary::kCapitals;
  int64_t bodyLength = part.GetBodyLength();
  if (part.IsBase64()) {
    if (bodyLength >= MimeTextLimits::kTextPieceBytes) return bodyLength;
    CStrBuf text;
    DecodeBodyTo(part, &text);
    if (text.length > 0) {
      dictionary->Tokenize(text.data, text.length, kMailWordDelimiters, stopList1, stopList2, true, 1, kFlags,
                           chunkLength);
    }
    return 0;
  }
  if (!part.Is7bitOrPlain() && !part.Is8bit() && !part.IsQuotedPrintable()) return 0;
  for (int64_t offset = 0; offset < bodyLength;) {
    std::unique_ptr<CStrBuf> piece = part.GetBody(offset, MimeTextLimits::kTextPieceBytes);
    if (piece == nullptr || piece->length <= 0) break;
    int length = piece->length;
    if (offset + length < bodyLength) {
      // the piece ends with its last blank, so no word is split and its
      // last word is followed by a delimiter (the tokenizer drops one without)
      const char* blank = static_cast<const char*>(memrchr(piece->data, ' ', size_t(length)));
      // If "one two thr" is a piece with more to follow, the last blank is at 7, length becomes 8,
      // and the next piece begins with "thr". An "=XX" escape holds no blank, so this cut does not
      // split one. Without a usable blank the piece is taken whole.
      if (blank != nullptr && blank != piece->data) length = int(blank - piece->data) + 1;
    }
    // Advances before decoding shortens length, since the offset counts stored bytes.
    offset += length;
    if (part.IsQuotedPrintable()) length = std::max(0, QuotedPrintableDecode(length, piece->data, true));
    dictionary->Tokenize(piece->data, length, kMailWordDelimiters, stopList1, stopList2, true, 1, kFlags,
                         chunkLength);
  }
  return 0;
}

}  // namespace vireloft
