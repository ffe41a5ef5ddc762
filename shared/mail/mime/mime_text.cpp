#include "shared/mail/mime/mime_text.h"

#include <strings.h>

#include <cstring>
#include <string>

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

}  // namespace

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
