// Parses arbitrary text as INI, looks a value up, writes it and parses the
// written form again.
#include <cstdint>
#include <string>

#include "shared/core/config/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  vireloft::CIniFile ini;
  ini.Parse(text.c_str());
  vireloft::CStrBuf first;
  ini.Write(first);
  vireloft::CIniFile again;
  again.Parse(first.c_str());
  vireloft::CStrBuf second;
  again.Write(second);
  vireloft::CStrBuf value;
  again.GetString("Main", "key", value, "x");
  return 0;
}
