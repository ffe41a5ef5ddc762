// Runs the help generator over a plain descriptor source in the current
// folder, for help_pages.py: help_tool DESCRIPTOR MODE [DOCFILE]. With the
// mode "keys" it prints instead every setting the descriptor declares, as the
// INI section and the key written in the file (numbered keys with 0), one a
// line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "shared/base/xml/xml_document.h"
#include "shared/base/xml/xml_node.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/config/config_keys.h"
#include "shared/service/help/help_generator.h"

int main(int argc, char** argv) {
  using namespace vireloft;
  if (argc < 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CXmlDocument descriptor;
  if (text.empty() || descriptor.Parse(int(text.size()), text.data()) != 0) return 3;
  if (std::string(argv[2]) == "keys") {
    auto print = [&](const char* reference, const char* section) {
      CConfigParameter parameter(descriptor.root.get(), reference, section, 0);
      std::printf("%s\t%s\n", parameter.IniSection(), parameter.FormatKey(0, 0).c_str());
    };
    for (const char* section : kLogSections)
      for (const ConfigKeyRead& key : kLogKeys) print(key.key, section);
    // Every setting the descriptor declares; the code reads no other.
    CXmlNode* config = descriptor.root->FindChild("config", nullptr, true);
    for (CXmlNode* s = config != nullptr ? config->firstChild : nullptr; s != nullptr; s = s->next) {
      const char* sectionUid = s->GetAttribute("uid");
      if (std::strcmp(s->Name(), "section") != 0 || sectionUid == nullptr) continue;
      for (CXmlNode* p = s->firstChild; p != nullptr; p = p->next) {
        if (std::strcmp(p->Name(), "parameter") == 0 && p->GetAttribute("uid") != nullptr)
          print(p->GetAttribute("uid"), sectionUid);
      }
    }
    return 0;
  }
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
