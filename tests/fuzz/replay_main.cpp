// Runs a libFuzzer target over every file of its seed corpus folder, so that
// the targets build and run in every test run without libFuzzer itself. The
// target starts in an empty folder of its own and must leave it as it found
// it: back in that folder, and nothing left there.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

int Replay(const std::vector<fs::path>& corpora) {
  int files = 0;
  for (const fs::path& corpus : corpora) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(corpus, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++files;
    }
    if (ec) {
      std::fprintf(stderr, "cannot read %s: %s\n", corpus.c_str(), ec.message().c_str());
      return -1;
    }
  }
  return files;
}

// What the target left in its start folder, or where it left the process.
bool StartFolderAsFound(const fs::path& start) {
  std::error_code ec;
  const fs::path now = fs::current_path(ec);
  bool clean = true;
  if (ec || !fs::equivalent(now, start, ec)) {
    std::fprintf(stderr, "the target left the working folder at %s, not %s\n", now.c_str(), start.c_str());
    clean = false;
  }
  int left = 0;
  for (const auto& entry : fs::directory_iterator(start, ec)) {
    if (left < 5) std::fprintf(stderr, "left in the start folder: %s\n", entry.path().filename().c_str());
    ++left;
  }
  if (left > 0) {
    std::fprintf(stderr, "%d files left in the start folder\n", left);
    clean = false;
  }
  return clean;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corpus-folder...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> corpora;
  for (int i = 1; i < argc; ++i) corpora.push_back(fs::absolute(argv[i]));
  std::string pattern = (fs::temp_directory_path() / "fuzz-replay-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
    std::perror("start folder");
    return 2;
  }
  const fs::path start = pattern;
  const int files = Replay(corpora);
  const bool clean = StartFolderAsFound(start);
  std::error_code ec;
  fs::current_path(start.parent_path(), ec);
  fs::remove_all(start, ec);
  if (files < 0) return 1;
  std::printf("replayed %d inputs\n", files);
  return files > 0 && clean ? 0 : 1;
}
