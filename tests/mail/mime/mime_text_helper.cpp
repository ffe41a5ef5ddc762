// What the text extraction makes of a message file, for the comparison with
// Python's email package:
//   mime_text_helper --leaves FILE      one line per leaf part in tree order:
//                                       media type, base64 of the decoded body,
//                                       base64 of the raw and decoded file names
//   mime_text_helper --best FILE        the best plain text
//   mime_text_helper --tofile FILE OUT  the root's decoded body written to OUT
//   mime_text_helper --batch            any of these runs, read from stdin (batch_requests.h)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "shared/base/text/encodings.h"
#include "shared/mail/mime/mime_text.h"
#include "tests/mail/mime/mime_test_support.h"
#include "tests/testutil/batch_requests.h"

namespace vireloft {
namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Base64(const char* bytes, int length) {
  if (length <= 0) return "-";
  char* encoded = nullptr;
  int n = Base64Encode(bytes, length, &encoded, false);
  std::string out(encoded, size_t(n));
  std::free(encoded);
  return out;
}

void PrintLeaf(CMimePart* part) {
  CStrBuf media;
  part->GetMediaType(media);
  CStrBuf decoded;
  DecodeBodyTo(*part, &decoded);
  auto* multipart = static_cast<CMimeMultipart*>(part);
  std::string raw = GetFileName(*multipart);
  std::string name = GetDecodedFileName(*multipart);
  std::printf("%s %s %s %s\n", Base64(media.data, media.length).c_str(),
              Base64(decoded.data, decoded.length).c_str(), Base64(raw.data(), int(raw.size())).c_str(),
              Base64(name.data(), int(name.size())).c_str());
}

int Run(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  auto tree = mimetest::MakeStoredTree(ReadFile(argv[2]));
  CMimePart* root = tree.root.get();
  if (mode == "--leaves") {
    if (!root->IsContainer(true) || root->GetFirstChild(true, false) == nullptr) PrintLeaf(root);
    for (CMimePart* p = root->FirstDescendant(true); p != nullptr; p = root->NextDescendant(p, true)) {
      if (!p->IsContainer(true) || p->GetFirstChild(true, false) == nullptr) PrintLeaf(p);
    }
    return 0;
  }
  if (mode == "--best") {
    auto text = root->GetBestText();
    std::fwrite(text->c_str(), 1, size_t(text->length), stdout);
    return 0;
  }
  if (mode == "--tofile" && argc == 4) return DecodeBodyToFile(*root, argv[3]) == 1 ? 0 : 1;
  return 2;
}

}  // namespace
}  // namespace vireloft

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--batch") == 0)
    return vireloft::testing::ServeBatch(argv[0], vireloft::Run);
  return vireloft::Run(argc, argv);
}
