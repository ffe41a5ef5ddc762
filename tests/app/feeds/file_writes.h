#pragma once

#include <fcntl.h>

#include <map>
#include <mutex>
#include <string>

#include "shared/platform/env/env.h"

namespace vireloft::testing {

// A platform seam that notes, per path, every open for writing (a new
// temporary file included; an unnamed one as its folder's path and "/"),
// every rename or link onto it and every change of its times. Install it with platform::ScopedEnv.
// Thread-safe.
class FileWrites : public platform::EnvWrapper {
 public:
  FileWrites() : EnvWrapper(platform::Env::Default()) {}

  int Open(const char* path, int flags, uint32_t mode) override {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      Note(opens_, (std::string(path) + "/").c_str());
    } else if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) {
      Note(opens_, path);
    }
    return EnvWrapper::Open(path, flags, mode);
  }
  int LinkDescriptor(int fd, const char* to) override {
    Note(links_, to);
    return EnvWrapper::LinkDescriptor(fd, to);
  }
  int Rename(const char* from, const char* to, bool replace) override {
    Note(renames_, to);
    return EnvWrapper::Rename(from, to, replace);
  }
  int Exchange(const char* first, const char* second) override {
    Note(renames_, first);
    Note(renames_, second);
    return EnvWrapper::Exchange(first, second);
  }
  int SetTimes(const char* path, int64_t accessTime, int64_t writeTime) override {
    Note(times_, path);
    return EnvWrapper::SetTimes(path, accessTime, writeTime);
  }

  // Opens for writing, renames and links of paths that contain part.
  int Writes(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Sum(opens_, part) + Sum(renames_, part) + Sum(links_, part);
  }
  // Unnamed files linked at the path that ends with suffix.
  int LinksOnto(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& [path, n] : links_)
      if (path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        count += n;
    return count;
  }
  // Renames onto the path that ends with suffix.
  int RenamesOnto(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& [path, n] : renames_)
      if (path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        count += n;
    return count;
  }
  int TimesSet(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Sum(times_, part);
  }
  // Every noted call, one "kind path count" line each, for a failure's text.
  std::string Describe() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& [name, calls] :
         {std::pair{"open", &opens_}, {"rename", &renames_}, {"link", &links_}, {"times", &times_}})
      for (const auto& [path, n] : *calls)
        out += std::string(name) + " " + path + " " + std::to_string(n) + "\n";
    return out;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    opens_.clear();
    renames_.clear();
    links_.clear();
    times_.clear();
  }

 private:
  void Note(std::map<std::string, int>& calls, const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls[path != nullptr ? path : ""];
  }
  static int Sum(const std::map<std::string, int>& calls, const std::string& part) {
    int count = 0;
    for (const auto& [path, n] : calls)
      if (path.find(part) != std::string::npos) count += n;
    return count;
  }

  std::mutex mutex_;
  std::map<std::string, int> opens_;
  std::map<std::string, int> renames_;
  std::map<std::string, int> links_;
  std::map<std::string, int> times_;
};

}  // namespace vireloft::testing
