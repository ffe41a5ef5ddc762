// Prints the plain text CRtfReader makes of an RTF file; the parse result
// goes to standard error. Usage: rtf_text_helper FILE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "shared/mail/rtf/rtf_reader.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return 2;
  std::string rtf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  vireloft::CStrBuf text(int(rtf.size()), rtf.data());
  vireloft::CRtfReader reader;
  reader.Convert(text);
  std::fwrite(text.c_str(), 1, size_t(text.length), stdout);
  std::fprintf(stderr, "result %d\n", reader.ParseResult());
  return 0;
}
