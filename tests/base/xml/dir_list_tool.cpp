// Prints the directory listing of ROOT (merged with SECOND when given) as
// one XML document, for the tests against xmllint and find:
//   dir_list_tool ROOT [SECOND]
#include <cstdio>

#include "shared/base/xml/dir_lister.h"

using namespace vireloft;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: dir_list_tool ROOT [SECOND]\n");
    return 2;
  }
  CXmlDirLister lister;
  CDirWalker walker;
  CDirWalker& chosen = argc == 3 ? lister : walker;
  int code = chosen.Setup(argv[1], CDirWalker::kUsualFlags, "*", "*", nullptr, CDirWalker::kDefaultMaxDepth);
  if (code == 0 && argc == 3) code = lister.SetRoot(argv[2]);
  if (code != 0) {
    std::fprintf(stderr, "setup failed: %d\n", code);
    return 1;
  }
  CStrBuf out("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<items>");
  chosen.GetResult(out, true);
  out.Append("</items>\n");
  return std::fwrite(out.data, 1, size_t(out.length), stdout) == size_t(out.length) ? 0 : 1;
}
