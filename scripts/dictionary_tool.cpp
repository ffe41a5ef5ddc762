// Builds the preset dictionary of compressed buffers from a folder of sample
// mail: counts the words of every ".eml" file below it, writes the word list
// and the dictionary source into the work folder. scripts/build-dictionary
// runs it with the project's samples and thresholds.
//
//   dictionary_tool [--header-min N] [--body-min N] SAMPLES WORK
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/files.h"
#include "shared/base/storage/dictionary_builder.h"

namespace {

struct Walk {
  vireloft::CDictionaryBuilder* builder;
  int files = 0;
  int failures = 0;
};

void CountMail(vireloft::CDiskItem* entry, void* data) {
  auto* walk = static_cast<Walk*>(data);
  int result = walk->builder->AddMailFile(entry->GetPath());
  if (result > 0) ++walk->files;
  if (result < 0) ++walk->failures;
}

int Usage() {
  std::fprintf(stderr, "usage: dictionary_tool [--header-min N] [--body-min N] SAMPLES WORK\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vireloft::CDictionaryBuilder builder;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (std::strcmp(argv[i], "--header-min") == 0)
      builder.headerMinimum = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--body-min") == 0)
      builder.bodyMinimum = std::atoi(argv[i + 1]);
    else
      return Usage();
  }
  if (argc - i != 2) return Usage();
  std::string work = argv[i + 1];

  Walk walk{&builder};
  vireloft::CDirIterator samples(argv[i]);
  samples.ForEachFile(CountMail, &walk, true);
  if (walk.failures > 0 || walk.files == 0) {
    std::fprintf(stderr, "dictionary_tool: %d sample files read, %d unreadable\n", walk.files, walk.failures);
    return 1;
  }
  std::string list = work + "/rawhtmldict.dat";
  std::string dictionary = work + "/dictmime.dat";
  if (builder.SaveWordList(list.c_str()) != 0 ||
      builder.BuildDictionary(list.c_str(), dictionary.c_str()) != 0) {
    std::fprintf(stderr, "dictionary_tool: cannot write %s\n", dictionary.c_str());
    return 1;
  }
  std::printf("%d sample files, dictionary source %lld bytes in %s\n", walk.files,
              static_cast<long long>(vireloft::GetFileLength(dictionary.c_str())), dictionary.c_str());
  return 0;
}
