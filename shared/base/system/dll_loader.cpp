/*
 * Keeps at most one library loaded through the platform's Env, giving back the old handle before
 * taking a new one.
 */
#include "shared/base/system/dll_loader.h"

#include "shared/platform/env/env.h"

namespace vireloft {

CDllLoader::~CDllLoader() { Free(); }

bool CDllLoader::Load(const char* name) {
  // Runs before the name check, so Load with an empty name still unloads.
  Free();
  if (name == nullptr || *name == '\0') return false;
  module_ = platform::Env::Current()->LoadLibrary(name);
  return module_ != nullptr;
}

void* CDllLoader::GetProc(const char* name) const {
  if (module_ == nullptr || name == nullptr) return nullptr;
  return platform::Env::Current()->FindSymbol(module_, name);
}

void CDllLoader::Free() {
  if (module_ != nullptr) platform::Env::Current()->FreeLibrary(module_);
  module_ = nullptr;
}

}  // namespace vireloft
