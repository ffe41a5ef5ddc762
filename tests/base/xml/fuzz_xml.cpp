// Fuzz target for CXmlDocument::Parse: any bytes, in both text modes, and
// in raw mode once more with HTML's named references. A tree that parses is
// written back, and the written text must parse again.
#include <cstdint>
#include <cstdlib>

#include "shared/base/xml/xml_document.h"

using namespace vireloft;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  for (int mode = 0; mode <= 2; ++mode) {
    const int raw = mode == 0 ? 0 : 1;
    CXmlDocument doc(raw, raw == 1);
    doc.htmlEntities = mode == 2;
    CStrBuf error;
    int result = doc.Parse(int(size), bytes, &error);
    if (result == kXmlParseError && error.IsEmpty()) std::abort();
    if (result != kXmlOk) continue;
    CStrBuf written;
    doc.Write(written);
    CXmlDocument again(raw, false);
    if (again.Parse(written, &error) != kXmlOk) std::abort();
    CStrBuf queried;
    doc.root->Query("*/*|*/@*", queried, 1);
  }
  CStrBuf cleaned(int(size), bytes);
  CXmlDocument::CleanText(cleaned);
  return 0;
}
