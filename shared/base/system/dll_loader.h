#pragma once

namespace vireloft {

// A shared object loaded at run time (dlopen); owns the handle and releases
// it on Free or destruction. One thread at a time.
class CDllLoader {
 public:
  CDllLoader() = default;
  virtual ~CDllLoader();
  CDllLoader(const CDllLoader&) = delete;
  CDllLoader& operator=(const CDllLoader&) = delete;

  // Loads the library by name or path, resolving its symbols now; true on success.
  bool Load(const char* name);
  // The exported symbol's address, null when missing or nothing is loaded.
  void* GetProc(const char* name) const;
  void Free();
  bool IsLoaded() const { return module_ != nullptr; }

 private:
  void* module_ = nullptr;
};

}  // namespace vireloft
