#include "shared/mail/mime/mime_text.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "shared/base/text/encodings.h"

namespace vireloft {

namespace {

bool StartsNoCase(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool ContainsNoCase(const char* text, const char* part) {
  return text != nullptr && strcasestr(text, part) != nullptr;
}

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
constexpr const char* kImageNames[] = {".jpg", ".gif", ".bmp", ".jpe", ".png"};
constexpr const char* kBinaryTypes[] = {
    "image/jpeg",         "application/pdf", "application/zip",          "audio/x-mp3",
    "application/x-tar",  "image/x-png",     "application/x-gzip",       "application/x-gzip-compressed",
    "application/x-gtar", "video/mpeg",      "application/mac-binhex40", "application/x-stuffit",
    "image/gif"};

enum class BodyCoding { kNone, kBase64, kQuotedPrintable };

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
  if (coding == BodyCoding::kNone) {
    bool ok = pending.empty() || sink(pending.data(), pending.size());
    pending.clear();
    return ok;
  }
  if (coding == BodyCoding::kQuotedPrintable) {
    // whole lines only: a soft break or an escape may straddle pieces
    size_t end = final ? pending.size() : pending.rfind('\n');
    if (end == std::string::npos) return true;
    if (!final) ++end;
    std::string block = pending.substr(0, end);
    pending.erase(0, end);
    int length = QuotedPrintableDecode(int(block.size()), block.data(), true);
    return length <= 0 || sink(block.data(), size_t(length));
  }
  char* decoded = nullptr;
  int consumed = 0;
  int length = Base64DecodeEx(pending.c_str(), &decoded, &consumed);
  bool ok = length <= 0 || sink(decoded, size_t(length));
  std::free(decoded);
  pending.erase(0, final ? pending.size() : size_t(std::max(consumed, 0)));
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
  return DecodePending(coding, pending, true, sink);
}

}  // namespace

int DecodeBodyTo(CMimePart& part, CStrBuf* out) {
  if (out == nullptr) return 0;
  return DecodeBody(part,
                    [out](const char* bytes, size_t count) {
                      int before = out->length;
                      out->AppendRaw(int(count), bytes);
                      return out->length == before + int(count);
                    })
             ? 1
             : 0;
}

int DecodeBodyToFile(CMimePart& part, const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  std::string temporary = std::string(path) + ".XXXXXX";
  int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) return 0;
  bool ok = DecodeBody(part, [descriptor](const char* bytes, size_t count) {
    while (count > 0) {
      ssize_t written = write(descriptor, bytes, count);
      if (written <= 0) return false;
      bytes += written;
      count -= size_t(written);
    }
    return true;
  });
  ok = ok && fsync(descriptor) == 0;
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
  return StartsNoCase(type, "application/octet-stream") && ContainsAny(type, kImageNames);
}

bool IsBinaryType(CMimePart& part) { return StartsWithAny(part.GetContentType(), kBinaryTypes); }

bool IsInline(CMimePart& part) {
  const char* disposition = part.GetDisposition();
  return disposition != nullptr && std::strstr(disposition, "inline;") != nullptr;
}

int GetImageKind(CMimePart& part) {
  const char* type = part.GetContentType();
  if (ContainsNoCase(type, "gif")) return 0;
  if (ContainsNoCase(type, "png")) return 1;
  if (ContainsNoCase(type, "jpg") || ContainsNoCase(type, "jpeg")) return 2;
  if (ContainsNoCase(type, "bmp")) return 3;
  return 5;
}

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

}  // namespace vireloft
