#pragma once

#include "shared/mail/mime/mime_part.h"

namespace vireloft {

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
// Writes the decoded body to a new file at path, through a temporary file
// beside it that is synced and renamed; 1, or 0 (and no file) when the path
// is empty, the body cannot be read or any write fails.
int DecodeBodyToFile(CMimePart& part, const char* path);

}  // namespace vireloft
