// Helper of the xml.etree comparison: parses a file and prints its tree in a
// canonical line form, or writes it back as XML.
//   xml_tree_dump raw|decoded FILE   one line per element, attribute and text
//   xml_tree_dump write FILE         the tree as written by CXmlDocument::Write
// Exit code 0, or 2 when the file does not parse (the message on stderr).
#include <cstdio>
#include <cstring>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/xml/xml_document.h"

using namespace vireloft;

namespace {

std::string Hex(const char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void Dump(const CXmlNode& node, int depth) {
  std::printf("E %d %s\n", depth, node.Name());
  for (int i = 0; i < node.AttributeCount(); ++i) {
    const char* n = node.GetAttributeNames()->GetAt(i);
    const char* v = node.GetAttributeValues()->GetAt(i);
    if (std::strcmp(n, "xmlns") == 0 || std::strncmp(n, "xmlns:", 6) == 0) continue;
    std::printf("A %s %s\n", n, Hex(v, std::strlen(v)).c_str());
  }
  std::printf("T %s\n", Hex(node.data != nullptr ? node.data : "", size_t(node.length)).c_str());
  for (const CXmlNode* c = node.firstChild; c != nullptr; c = c->next) Dump(*c, depth + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s raw|decoded|write FILE\n", argv[0]);
    return 1;
  }
  std::string how = argv[1];
  auto content = ReadWholeFile(argv[2], nullptr, nullptr, "rb");
  CXmlDocument doc(how == "decoded" ? 0 : 1, false);
  CStrBuf error;
  if (doc.Parse(*content, &error) != 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (how == "write") {
    CStrBuf out;
    doc.Write(out);
    std::fwrite(out.data, 1, size_t(out.length), stdout);
  } else {
    Dump(*doc.root, 0);
  }
  return 0;
}
