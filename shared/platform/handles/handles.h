#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vireloft::platform {

// Owning handles for the C resources the layers pass around. Each closes or
// frees what it holds when it goes out of scope; none is copyable.

// An open file descriptor, closed through the platform seam.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its result is lost) and holds fd.
  void Reset(int fd = -1);
  // Closes and reports the result: a failed close can mean lost data.
  bool Close();

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
// A C stream; fclose's result is lost, so writers call CloseFile instead.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Closes the stream and reports whether everything reached the file.
bool CloseFile(UniqueFile& file);

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
// A block from malloc, released with free.
template <class T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

}  // namespace vireloft::platform
