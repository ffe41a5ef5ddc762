// Expands a TNEF file the way a message's winmail.dat is expanded, for the
// comparison with Debian's tnef:
//   tnef_helper --expand FILE DIR   writes each file into DIR
//   tnef_helper --list FILE         prints each file's name and content type
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "shared/base/io/paths.h"
#include "shared/base/io/streams.h"
#include "shared/base/text/encodings.h"
#include "shared/mail/mime/mime_text.h"

namespace {

using namespace vireloft;

std::string Base64Lines(const std::string& bytes) {
  char* encoded = nullptr;
  int length = Base64Encode(bytes.data(), int(bytes.size()), &encoded, true);
  std::string out(encoded, size_t(length));
  std::free(encoded);
  return out;
}

int Run(const char* mode, const char* file, const char* dir) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file);
    return 2;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string message =
      "\nContent-Type: multipart/mixed; boundary=\"tb\"\r\n\r\n--tb\r\n"
      "Content-Type: application/ms-tnef; name=\"winmail.dat\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      Base64Lines(bytes) + "\r\n--tb--\r\n";
  CMemoryStream stream(CStrBuf(int(message.size()), message.data()));
  CMimeMultipart root;
  root.SetSourceRange(&stream, 1, int64_t(message.size()) - 1);
  int failures = 0;
  for (CMimePart* part = FindFirstAttachment(&root, false, false, true, false); part != nullptr;
       part = FindNextAttachment(&root, part, false, false, true, false)) {
    if (part->IsTnef()) continue;  // nothing was expanded
    auto* attachment = static_cast<CMimeMultipart*>(part);
    CStrBuf name(GetDecodedFileName(*attachment));
    if (std::strcmp(mode, "--list") == 0) {
      const char* type = part->GetContentType();
      std::printf("%s\t%.*s\n", name.c_str(), int(std::strcspn(type, ";")), type);
      continue;
    }
    // the name is outside text: only a safe form becomes a path
    MakeSafeFileNameBuf(name, false, false);
    if (name.length == 0) continue;
    std::string path = std::string(dir) + "/" + name.c_str();
    if (DecodeBodyToFile(*part, path.c_str()) != 1) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--expand") == 0) return Run(argv[1], argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--list") == 0) return Run(argv[1], argv[2], nullptr);
  std::fprintf(stderr, "usage: tnef_helper --expand FILE DIR | --list FILE\n");
  return 2;
}
