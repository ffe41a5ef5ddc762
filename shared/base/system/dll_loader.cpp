#include "shared/base/system/dll_loader.h"

#include <dlfcn.h>

namespace vireloft {

CDllLoader::~CDllLoader() { Free(); }

bool CDllLoader::Load(const char* name) {
  Free();
  if (name == nullptr || *name == '\0') return false;
  module_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  return module_ != nullptr;
}

void* CDllLoader::GetProc(const char* name) const {
  if (module_ == nullptr || name == nullptr) return nullptr;
  return ::dlsym(module_, name);
}

void CDllLoader::Free() {
  if (module_ != nullptr) ::dlclose(module_);
  module_ = nullptr;
}

}  // namespace vireloft
