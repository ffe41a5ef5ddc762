/*
 * Gives the store tests a fixture with an open store on a temporary folder, plus helpers that run
 * shell commands. Add writes a text to a source file, passes it to AddFile and gathers the outputs
 * in one value, whose reference PathOf then turns into a path. A failed lookup shows as an empty
 * path, not as a test failure.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "shared/webui/filestore/file_store.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft::testing {

// A store opened on a fresh folder, with helpers that add texts as files.
class FileStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // The assignment destroys the previous store before Open runs, so a restart sees what the old
  // one left on disk.
  void Reopen() {
    store_ = std::make_unique<CFileStore>();
    ASSERT_EQ(store_->Open(root_.c_str(), (dir_ / "temp").c_str()), 0);
  }

  std::string Source(const std::string& content, const std::string& file = "src.bin") {
    std::string path = dir_ / file;
    WriteText(path, content);
    return path;
  }

  struct Added {
    int result = 0;
    std::string reference;
    std::string name;
    int64_t size = -1;
  };

  Added Add(const std::string& name, const std::string& content, const char* data = "", bool pack = false,
            const char* ctype = "text/plain") {
    std::string source = Source(content);
    CStrBuf reference, outName;
    Added added;
    added.result =
        store_->AddFile(name.c_str(), source.c_str(), ctype, data, &reference, &outName, &added.size, pack);
    added.reference = reference.c_str();
    added.name = outName.c_str();
    return added;
  }

  std::string PathOf(const std::string& reference) {
    CStrBuf path;
    if (store_->GetFilePath(reference.c_str(), &path) != 0) return std::string();
    return path.c_str();
  }

  TempDir dir_;
  // Built from dir_, so dir_ must be declared first. Destruction runs in reverse, which closes
  // store_ while dir_ still exists.
  std::string root_ = dir_ / "store";
  std::unique_ptr<CFileStore> store_;
};

// Runs a shell command (programs of Debian's packages); its exit status.
inline int Shell(const std::string& command) { return std::system(command.c_str()); }

inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

}  // namespace vireloft::testing
