// Runs the help generator over a plain descriptor source in the current
// folder, for help_pages.py: help_tool DESCRIPTOR MODE [DOCFILE].
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "shared/base/xml/xml_document.h"
#include "shared/service/help/help_generator.h"

int main(int argc, char** argv) {
  using namespace vireloft;
  if (argc < 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CXmlDocument descriptor;
  if (text.empty() || descriptor.Parse(int(text.size()), text.data()) != 0) return 3;
  CHelpGenerator generator;
  generator.maker = "Vireloft Makers";
  generator.productName = "Vireloft";
  generator.SetDescriptor(descriptor.root.get(), 1);
  const int mode = std::atoi(argv[2]);
  generator.Generate("https://vireloft.example", "vireloft", "Vireloft", argc > 3 ? argv[3] : "product.piml",
                     mode);
  if (mode == 1) generator.BuildChm("vireloft");
  return 0;
}
