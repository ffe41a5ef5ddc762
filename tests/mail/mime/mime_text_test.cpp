#include "shared/mail/mime/mime_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vireloft {
namespace {

struct TypeCase {
  const char* type;
  const char* disposition;
  bool image;
  bool binary;
  bool isInline;
  int kind;
  bool attachment;          // no flags
  bool attachmentAllFlags;  // messages, inline images and delivery reports
};

class MimeTextTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(MimeTextTypeTest, Tests) {
  const TypeCase& c = GetParam();
  CMimePart part;
  if (c.type != nullptr) part.SetContentTypeString(c.type);
  if (c.disposition != nullptr) part.SetDispositionText(c.disposition);
  EXPECT_EQ(IsImage(part), c.image);
  EXPECT_EQ(IsBinaryType(part), c.binary);
  EXPECT_EQ(IsInline(part), c.isInline);
  EXPECT_EQ(GetImageKind(part), c.kind);
  EXPECT_EQ(IsAttachment(part, false, false, false), c.attachment);
  EXPECT_EQ(IsAttachment(part, true, true, true), c.attachmentAllFlags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MimeTextTypeTest,
    ::testing::Values(
        TypeCase{"image/GIF", nullptr, true, true, false, 0, false, true},
        TypeCase{"IMAGE/PNG", "inline; filename=a.png", true, false, true, 1, false, true},
        TypeCase{"image/jpeg", nullptr, true, true, false, 2, false, true},
        TypeCase{"image/bmp", nullptr, true, false, false, 3, false, true},
        TypeCase{"application/octet-stream; name=\"photo.JPG\"", nullptr, true, false, false, 2, true, true},
        TypeCase{"application/octet-stream", nullptr, false, false, false, 5, false, false},
        TypeCase{"application/pdf", "attachment", false, true, false, 5, true, true},
        TypeCase{"text/plain", "Attachment; filename=x.txt", false, false, false, 5, true, true},
        TypeCase{"text/plain", "inline", false, false, false, 5, false, true},
        TypeCase{"message/rfc822", nullptr, false, false, false, 5, false, true},
        TypeCase{"Message/RFC822", nullptr, false, false, false, 5, false, false},
        TypeCase{"message/delivery-status", nullptr, false, false, false, 5, false, true},
        TypeCase{"text/html", nullptr, false, false, false, 5, false, false}));

}  // namespace
}  // namespace vireloft
