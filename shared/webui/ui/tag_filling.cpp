#include "shared/webui/ui/tag_filling.h"

namespace vireloft {

int FillWebUiTag(CWebUiNode*, CWebSession*, CUserRecord*, const char*, const char*, CTemplate*, int,
                 CHttpRequest*, CStrBuf*) {
  return 0;
}

}  // namespace vireloft
