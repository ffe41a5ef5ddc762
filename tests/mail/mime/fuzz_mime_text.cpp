// Fuzz target for the text extraction: the bytes become a stored tree, which
// goes through the best text and HTML, the text for indexing, the attachment
// search with TNEF expansion, the file names and the word feed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/base/words/word_dictionary.h"
#include "shared/mail/mime/mime_text.h"
#include "tests/mail/mime/mime_test_support.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

constexpr int kAllTypes = kMimePlainText | kMimeHtml | kMimeTnef;
constexpr int kAllEncodings = kMime7bit | kMime8bit | kMimeBase64 | kMimeQuotedPrintable;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto tree = mimetest::MakeStoredTree(text);
  CMimePart* root = tree.root.get();
  CStrBuf charset;
  int counter = 0;
  auto best = root->GetBestText(&charset, true, &counter);
  Require(best != nullptr && best->length <= MimeTextLimits::kMaxBestTextBytes);
  auto html = root->GetBestHtml(nullptr, false, nullptr);
  Require(html != nullptr && html->length <= MimeTextLimits::kMaxBestTextBytes);
  auto all = GetText(*root, kAllTypes, kAllEncodings, 0, -1, true);
  // base64 bodies come whole, whatever the window
  GetText(*root, kAllTypes, kAllEncodings, int64_t(size % 97), 64, false);
  CWordDictionary words(64);
  AddToWordStatistics(*root, &words, nullptr, nullptr, int(size % 20) - 1);
  for (CMimePart* p = FindFirstAttachment(root, true, true, true, true); p != nullptr;
       p = FindNextAttachment(root, p, true, true, true, true)) {
    auto* part = static_cast<CMimeMultipart*>(p);
    GetFileName(*part);
    GetDecodedFileName(*part);
    GetFileExtension(*part);
    AddToWordStatistics(*p, &words, nullptr, nullptr, -1);
    GetTextOfPart(*p, kAllTypes, kAllEncodings, 0, 4096, true);
  }
  for (CMimePart* p = root->FirstDescendant(true); p != nullptr; p = root->NextDescendant(p, true)) {
    GetFileName(*static_cast<CMimeMultipart*>(p));
  }
  bool failed = false;
  mimetest::WriteAll(root, &failed);
  Require(!failed);
  return 0;
}
