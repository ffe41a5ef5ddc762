/*
 * Fills a table of libgd function pointers through one loader object, which loading, error text
 * and the test override all share.
 */
#include "shared/base/draw/gd_library.h"

#include "shared/platform/loader/lazy_library.h"

namespace vireloft {

namespace {

constexpr const char* kGdLibrary = "libgd.so.3";

GdFunctions gdFunctions;

// Built once, on first use; the macro pairs each function's name with the address of its member in
// gdFunctions.
platform::CLazyLibrary& GdLibrary() {
  static platform::CLazyLibrary library(kGdLibrary, {
#define VIRELOFT_GD_SYMBOL(name) {#name, &gdFunctions.name},
                                                        VIRELOFT_GD_FUNCTIONS(VIRELOFT_GD_SYMBOL)
#undef VIRELOFT_GD_SYMBOL
                                                    });
  return library;
}

}  // namespace

const GdFunctions* Gd() { return GdLibrary().Load() ? &gdFunctions : nullptr; }

std::string GdLoadError() { return GdLibrary().Error(); }

void SetGdLibraryForTest(const char* soname) {
  GdLibrary().SetNameForTest(soname != nullptr ? soname : kGdLibrary);
}

}  // namespace vireloft
