// The developer check of a folder of configuration files.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/base/io/dir_iterator.h"
#include "shared/base/log/log_codes.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/service/app/application.h"

namespace vireloft {

// Returns -1 when the check can't begin (no folder, or no descriptor) and otherwise the number of
// files that failed. A result of 0 also covers a folder in which no file matched the pattern. A
// null or empty folder selects the path built from startFolder and programName.
int CServiceApp::TestConfigFiles(const char* folder, const char* pattern) {
  const std::string where = folder != nullptr && *folder != '\0'
                                ? std::string(folder)
                                : startFolder + "/../../../TestData/cfg/" + programName;
  CDirIterator iterator(where.c_str());
  if (!iterator.Exists()) {
    if (log != nullptr)
      log->LogF(kLogConfig, kLogCritical, "Configuration test folder %s not found", where.c_str());
    return -1;
  }
  LoadStatistics();
  CreateStandardComponents();
  CreateComponents();
  if (ReadDescriptor(programName.c_str()) == 0) {
    if (log != nullptr)
      log->Log(kLogConfig, kLogCritical, "Error initializing configuration descriptor file");
    return -1;
  }

  iterator.SetPattern(pattern != nullptr && *pattern != '\0' ? pattern : "*.cfg");
  iterator.SetKindMask(CDirIterator::kWantFiles);
  std::vector<std::string> paths;
  for (CDiskItem* entry = iterator.First(); entry != nullptr; entry = iterator.Next()) {
    // The path is copied into a string of its own before the entry goes back to the iterator.
    if (entry->GetPath() != nullptr) paths.emplace_back(entry->GetPath());
    iterator.RecycleEntry(entry);
  }
  // Sorting gives the same test and report order on each run, whatever order the iterator yields.
  std::sort(paths.begin(), paths.end());

  int failed = 0;
  for (const std::string& path : paths) {
    // A new object per file keeps one file's settings out of the next test. The last one stays in
    // the member afterwards.
    configuration = std::make_unique<CConfigFile>();
    const char* failure = nullptr;
    if (configuration->LoadFrom(path.c_str()) != 0) {
      failure = "did not load";
    } else if (InitializeFromConfig() == 0) {
      failure = "did not initialise";
    }
    if (failure == nullptr) continue;
    ++failed;
    // Each configuration reconfigures the log too, so the report also goes
    // to standard error, where the developer running the check reads it.
    std::fprintf(stderr, "Configuration test: %s %s\n", path.c_str(), failure);
    if (log != nullptr)
      log->LogF(kLogConfig, kLogCritical, "Configuration test: %s %s", path.c_str(), failure);
  }
  return failed;
}

}  // namespace vireloft
