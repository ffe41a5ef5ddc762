// Runs our compressed buffers and zip archives for the Python differential
// test (storage_diff.py). Each call does one thing and prints its result code:
//   compress TYPE LEVEL IN OUT [DICTIONARY]   decompress IN OUT [DICTIONARY]
//   gunzip IN OUT                             preset OUT
//   zip ARCHIVE FOLDER                        unzip ARCHIVE FOLDER
// OUT is written only on success. With --batch it takes many calls on stdin
// (batch_requests.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/base/storage/compressed_buffer.h"
#include "shared/base/storage/zip_archive.h"
#include "tests/testutil/batch_requests.h"

namespace {

namespace fs = std::filesystem;
using vireloft::CCompressedBuffer;
using vireloft::CZipArchive;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const char* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(data, std::streamsize(size));
  return bool(out);
}

// Every file and folder below folder as zip entries, folders ending in '/'.
int ZipFolder(const std::string& archivePath, const std::string& folder) {
  std::vector<fs::path> items;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) items.push_back(entry.path());
  std::sort(items.begin(), items.end());
  CZipArchive archive;
  int result = archive.Open(archivePath.c_str(), CZipArchive::kCreate);
  for (const fs::path& item : items) {
    if (result != 0) break;
    std::string name = fs::relative(item, folder).generic_string();
    if (fs::is_directory(item)) {
      result = archive.AddBuffer((name + "/").c_str(), vireloft::CStrBuf(), nullptr, false);
    } else {
      // small files stored, the rest deflated: both methods get read back
      bool store = fs::file_size(item) < 64;
      result = archive.AddFile(name.c_str(), item.c_str(), nullptr, store);
    }
  }
  if (!archive.Close() && result == 0) result = vireloft::kZipShortWrite;
  return result;
}

int Run(const std::vector<std::string>& args) {
  const std::string& op = args[0];
  if (op == "compress" && (args.size() == 5 || args.size() == 6)) {
    std::string text = ReadFile(args[3]);
    std::string dictionary = args.size() == 6 ? ReadFile(args[5]) : std::string();
    CCompressedBuffer buffer(int(text.size()), text.data());
    int result = buffer.Compress(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()),
                                 int(dictionary.size()), dictionary.empty() ? nullptr : dictionary.data());
    if (result == 0 && !WriteFile(args[4], buffer.data, size_t(buffer.length))) return 99;
    return result;
  }
  if ((op == "decompress" && (args.size() == 3 || args.size() == 4)) ||
      (op == "gunzip" && args.size() == 3)) {
    std::string blob = ReadFile(args[1]);
    std::string dictionary = args.size() == 4 ? ReadFile(args[3]) : std::string();
    CCompressedBuffer buffer(int(blob.size()), blob.data());
    int result = op == "gunzip" ? buffer.GunzipInPlace()
                                : buffer.Decompress(int(dictionary.size()),
                                                    dictionary.empty() ? nullptr : dictionary.data());
    if (result == 0 && !WriteFile(args[2], buffer.data, size_t(buffer.length))) return 99;
    return result;
  }
  if (op == "preset" && args.size() == 2) {
    return WriteFile(args[1], vireloft::PresetDictionary(), size_t(vireloft::PresetDictionaryLength())) ? 0
                                                                                                        : 99;
  }
  if (op == "zip" && args.size() == 3) return ZipFolder(args[1], args[2]);
  if (op == "unzip" && args.size() == 3) {
    CZipArchive archive;
    int result = archive.Open(args[1].c_str(), CZipArchive::kRead);
    return result != 0 ? result : archive.ExtractAll(args[2].c_str());
  }
  return 98;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: storage_diff_helper OPERATION ARGUMENTS...\n");
    return 2;
  }
  std::printf("%d\n", Run(std::vector<std::string>(argv + 1, argv + argc)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--batch") return vireloft::testing::ServeBatch(argv[0], Main);
  return Main(argc, argv);
}
