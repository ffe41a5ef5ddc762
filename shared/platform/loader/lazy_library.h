#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "shared/platform/thread_annotations.h"

namespace vireloft::platform {

// One symbol to resolve: its name and the function pointer it fills. The
// slot is the address of a function-pointer variable; it stays null until a
// load succeeds.
struct LazySymbol {
  const char* name;
  void* slot;
};

// A shared library opened with dlopen at its first use, so that a program
// that never needs it neither maps nor relocates it at start-up. Every
// symbol is resolved at that first load; the load happens once, and its
// result (loaded, or the error) holds for the life of the object. Any thread
// may call Load; the slots are filled before Load first answers true.
class CLazyLibrary {
 public:
  // soname and every symbol name must outlive the object (string literals).
  CLazyLibrary(const char* soname, std::vector<LazySymbol> symbols);
  CLazyLibrary(const CLazyLibrary&) = delete;
  CLazyLibrary& operator=(const CLazyLibrary&) = delete;

  // True when the library and every symbol were found. A failure leaves
  // every slot null and keeps its reason for Error.
  bool Load();
  // Why the load failed (the loader's text, with the library's or the
  // symbol's name); empty before the first load and after a good one.
  std::string Error() const;
  const char* Name() const;

  // Tests only, while no other thread uses the library: forgets the load
  // and opens soname at the next use instead. The library loaded before
  // stays mapped.
  void SetNameForTest(const char* soname);

 private:
  void LoadLocked() REQUIRES(mutex_);

  mutable CMutex mutex_;  // also taken around the slots while loading
  const char* soname_ GUARDED_BY(mutex_);
  std::vector<LazySymbol> symbols_;
  bool loaded_ = false;  // written under mutex_, read once done_ is seen
  std::string error_ GUARDED_BY(mutex_);
  std::atomic<bool> done_{false};  // set, with release, once a load has run
};

}  // namespace vireloft::platform
