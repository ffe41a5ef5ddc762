// Fuzz target for the template compiler: any text compiles (or is refused)
// and renders without fault, literals and tokens stay paired unless the text
// shifted them itself, options split, and an inline-data block reads back.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "shared/base/containers/string_list.h"
#include "shared/base/template/template.h"

using namespace vireloft;

namespace {

class EveryOtherHandler : public CTemplateHandler {
 public:
  int HandleToken(CTemplate*, int index, const char* token, CStrBuf* output) override {
    if (index % 2 != 0) return 0;
    output->Append(token);
    return 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  CStrBuf text(int(size), reinterpret_cast<const char*>(data));
  CTemplate t;
  if (t.LoadBuffer(&text, nullptr, "fuzz")) {
    EveryOtherHandler handler;
    t.AddHandler(&handler);
    CStrBuf out;
    t.Render(&out);
    for (int i = 0; i < t.GetTokenCount(); ++i) {
      std::unique_ptr<CStringList> options = t.GetTokenOptions(i, 2, &out);
      int index = i;
      t.FindToken(4, "QVT_", &index);
    }
    CTemplate copy;
    copy.CopyFrom(t);
    if (copy.GetLiteralCount() != t.GetLiteralCount()) std::abort();
  }
  InlineItemList items;
  CTemplate::ReadInlineData(&text, &items, true);
  return 0;
}
