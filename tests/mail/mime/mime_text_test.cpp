/*
 * Checks how a MIME part is classified from its type and disposition, and how its body is decoded
 * into memory or into a file. The classification half sets headers on a bare part, one table row
 * per case. The decoding half builds a message as text, loads it through the shared test support
 * and compares the decoder's output with the bytes the message was made from. Body sizes there are
 * chosen so that encoded units fall across the decoder's piece boundaries.
 */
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
  // A null table entry leaves the header unset, which is a different case from an empty header.
  if (c.type != nullptr) part.SetContentTypeString(c.type);
  if (c.disposition != nullptr) part.SetDispositionText(c.disposition);
  EXPECT_EQ(IsImage(part), c.image);
  EXPECT_EQ(IsBinaryType(part), c.binary);
  EXPECT_EQ(IsInline(part), c.isInline);
  EXPECT_EQ(GetImageKind(part), c.kind);
  EXPECT_EQ(IsAttachment(part, false, false, false), c.attachment);
  EXPECT_EQ(IsAttachment(part, true, true, true), c.attachmentAllFlags);
}

// Kinds 0 to 3 go with GIF, PNG, JPEG and BMP, and 5 with rows that are no image. A file name can
// decide: octet-stream named photo.JPG gets kind 2, while the same type without a name gets 5 and
// is no attachment under either flag set. Type matching differs in case handling: IMAGE/PNG is
// recognised, but Message/RFC822 is not treated like message/rfc822.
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

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "shared/base/text/encodings.h"
#include "tests/mail/mime/mime_test_support.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// Cuts the encoded text into 76-character lines ending in CR LF. One full line is 19 quanta of
// four characters and carries 57 bytes; the last line may be shorter.
std::string Base64Lines(const std::string& bytes) {
  char* encoded = nullptr;
  int length = Base64Encode(bytes.data(), int(bytes.size()), &encoded, false);
  std::string flat(encoded, size_t(length));
  // The encoder's buffer is released with free, so it has to be copied into flat first.
  std::free(encoded);
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// A fixed seed makes mt19937 give the same sequence on each run, so a mismatch can be reproduced.
// The cast keeps the low eight bits, which lets zero bytes and line-break bytes appear in the
// data.
std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(count, '\0');
  for (char& c : out) c = char(random());
  return out;
}

std::string Message(const char* encoding, const std::string& body) {
  return std::string("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: ") + encoding +
         "\r\n\r\n" + body;
}

std::string Decoded(const std::string& message) {
  auto tree = mimetest::MakeStoredTree(message);
  CStrBuf out;
  EXPECT_EQ(DecodeBodyTo(*tree.root, &out), 1);
  // The buffer may hold no data pointer when nothing was decoded. The explicit length keeps zero
  // bytes that a C string would cut off.
  return std::string(out.data != nullptr ? out.data : "", size_t(out.length));
}

TEST(MimeTextDecode, Base64AcrossPieceBoundaries) {
  // 76-character CR LF lines put piece ends inside base64 quanta
  std::string bytes = RandomBytes(1024 * 1024, 5);
  EXPECT_EQ(Decoded(Message("base64", Base64Lines(bytes))), bytes);
}

TEST(MimeTextDecode, QuotedPrintableSoftBreakOnPieceBoundary) {
  std::string body(size_t(kBodyPieceBytes - 1), 'a');
  // The first piece ends right after the "=", and its CR LF opens the next. Decoding gives b, then
  // =41 as A, a soft break that vanishes, =42 as B, and the final hard break: "bAB" plus CR LF.
  body += "=\r\nb=41=\r\n=42\r\n";  // the soft break straddles the first piece end
  std::string expected(size_t(kBodyPieceBytes - 1), 'a');
  expected += "bAB\r\n";
  EXPECT_EQ(Decoded(Message("quoted-printable", body)), expected);
  std::string escape(size_t(kBodyPieceBytes - 2), 'c');
  // Two bytes are left in the first piece, so it ends with "=E" and the 9 comes with the next one.
  escape += "=E9x\r\n";  // the escape straddles it
  // The encoding name is spelled with capitals here, so this also covers matching it without
  // regard to case.
  EXPECT_EQ(Decoded(Message("Quoted-Printable", escape)),
            std::string(size_t(kBodyPieceBytes - 2), 'c') + "\xE9x\r\n");
}

TEST(MimeTextDecode, OtherBodiesPassThrough) {
  EXPECT_EQ(Decoded(Message("8bit", "plain\r\nbytes\r\n")), "plain\r\nbytes\r\n");
  // A null target has to be refused with 0 instead of being written through.
  CStrBuf* none = nullptr;
  auto tree = mimetest::MakeStoredTree(Message("7bit", "x\r\n"));
  EXPECT_EQ(DecodeBodyTo(*tree.root, none), 0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MimeTextDecode, ToFileEqualsTheOriginal) {
  testing::TempDir dir;
  std::string bytes = RandomBytes(1000 * 1000, 9);
  auto tree = mimetest::MakeStoredTree(Message("base64", Base64Lines(bytes)));
  std::string path = dir.path() + "/out.bin";
  EXPECT_EQ(DecodeBodyToFile(*tree.root, path.c_str()), 1);
  EXPECT_EQ(ReadFile(path), bytes);
  // Empty, null and unreachable paths each give 0, and the file count below shows that they leave
  // nothing behind.
  EXPECT_EQ(DecodeBodyToFile(*tree.root, ""), 0);
  EXPECT_EQ(DecodeBodyToFile(*tree.root, nullptr), 0);
  EXPECT_EQ(DecodeBodyToFile(*tree.root, (dir.path() + "/missing/out.bin").c_str()), 0);
  // only the target remains
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(MimeTextDecode, FailedWritesLeaveNoFile) {
  testing::TempDir dir;
  std::string bytes = RandomBytes(200 * 1000, 11);
  auto tree = mimetest::MakeStoredTree(Message("base64", Base64Lines(bytes)));
  // a file-size limit below the body: writes fail part-way
  std::string path = dir.path() + "/limited.bin";
  struct rlimit previous {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  // SIGXFSZ ends the process by default. With the signal ignored, a write beyond the limit fails
  // with an error that the decoder can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = previous;
  // Lowering just the soft limit lets the process raise it again afterwards. 4096 bytes is far
  // below the 200000 that the body decodes to.
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  int result = DecodeBodyToFile(*tree.root, path.c_str());
  // Limit and handler are put back before the checks, so that later file output in this process is
  // not cut short.
  setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(result, 0);
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 0);
}

}  // namespace
}  // namespace vireloft
