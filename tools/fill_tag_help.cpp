// Build step: writes the descriptor's source with the page tag help filled
// in from the tag table. Usage: fill_tag_help <source.xml> <target.xml>.
#include <cstdio>
#include <memory>
#include <string>

#include "app/pages/page_tag_table.h"
#include "shared/base/io/files.h"

int main(int argc, char** argv) {
  using namespace vireloft;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <source.xml> <target.xml>\n", argv[0]);
    return 2;
  }
  std::unique_ptr<CStrBuf> text = ReadWholeFile(argv[1], nullptr, nullptr, "rb");
  if (text == nullptr || text->length == 0) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  std::string descriptor(text->data, size_t(text->length));
  if (FillPageTagHelp(descriptor) != 0) {
    std::fprintf(stderr, "%s: %s holds %s not exactly once\n", argv[0], argv[1], kPageTagHelpMarker);
    return 1;
  }
  if (WriteWholeFile(argv[2], long(descriptor.size()), descriptor.data(), "wb", 1, 0) !=
      long(descriptor.size())) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
