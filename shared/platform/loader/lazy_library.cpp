#include "shared/platform/loader/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace vireloft::platform {

CLazyLibrary::CLazyLibrary(const char* soname, std::vector<LazySymbol> symbols)
    : soname_(soname), symbols_(std::move(symbols)) {}

bool CLazyLibrary::Load() {
  if (!done_.load(std::memory_order_acquire)) {
    CMutexLock lock(mutex_);
    if (!done_.load(std::memory_order_relaxed)) {
      LoadLocked();
      // Said once, where an operator sees it: the callers only see a failure.
      if (!loaded_) std::fprintf(stderr, "%s\n", error_.c_str());
      done_.store(true, std::memory_order_release);
    }
  }
  // loaded_ is written only before done_ is released.
  return loaded_;
}

void CLazyLibrary::LoadLocked() {
  static_assert(sizeof(void*) == sizeof(void (*)()), "function pointers fit a data pointer");
  loaded_ = false;
  error_.clear();
  void* clear = nullptr;
  for (const LazySymbol& symbol : symbols_) std::memcpy(symbol.slot, &clear, sizeof clear);

  void* handle = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    // The loader's text starts with the name it tried.
    error_ = std::string("cannot load ") + (text != nullptr ? text : soname_);
    return;
  }
  std::vector<void*> addresses;
  addresses.reserve(symbols_.size());
  for (const LazySymbol& symbol : symbols_) {
    dlerror();
    void* address = dlsym(handle, symbol.name);
    if (address == nullptr) {
      error_ = std::string("cannot find ") + symbol.name + " in " + soname_;
      dlclose(handle);
      return;
    }
    addresses.push_back(address);
  }
  for (size_t i = 0; i < symbols_.size(); ++i) {
    std::memcpy(symbols_[i].slot, &addresses[i], sizeof addresses[i]);
  }
  // The handle stays open for the life of the process: the slots point into it.
  loaded_ = true;
}

std::string CLazyLibrary::Error() const {
  CMutexLock lock(mutex_);
  return error_;
}

const char* CLazyLibrary::Name() const {
  CMutexLock lock(mutex_);
  return soname_;
}

void CLazyLibrary::SetNameForTest(const char* soname) {
  CMutexLock lock(mutex_);
  soname_ = soname;
  loaded_ = false;
  error_.clear();
  done_.store(false, std::memory_order_release);
}

}  // namespace vireloft::platform
