// Fuzz target for the MIME part tree: the bytes become a stored tree, which
// is walked to its limits (every value and body read) and written out. The
// written text, parsed and written again, must come out the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/mail/mime/mime_multipart.h"
#include "tests/mail/mime/mime_test_support.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void ReadEverything(CMimePart* part) {
  CStrBuf media;
  part->GetMediaType(media);
  part->GetCharset();
  part->GetBoundary();
  part->GetTransferEncoding();
  part->GetDisposition();
  part->IsDeliveryReport();
  part->IsAutoReply(7);
  int64_t length = part->GetBodyLength();
  auto body = part->GetBody(0, length);
  Require(length >= 0 && (body == nullptr || body->length <= length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto tree = mimetest::MakeStoredTree(text);
  ReadEverything(tree.root.get());
  for (CMimePart* p = tree.root->FirstDescendant(true); p != nullptr;
       p = tree.root->NextDescendant(p, true)) {
    ReadEverything(p);
  }
  bool failed = false;
  std::string once = mimetest::WriteAll(tree.root.get(), &failed);
  Require(!failed);
  auto again = mimetest::MakeStoredTree(once);
  mimetest::WalkAll(again.root.get());
  std::string twice = mimetest::WriteAll(again.root.get(), &failed);
  Require(!failed && twice == once);
  return 0;
}
