#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/webui/filestore/file_store_item.h"

namespace vireloft {

class CFileStore;

// An entry a search delivered, with the indexes of its selected instances.
class CFileQueryResult : public CFileStoreItem {
 public:
  std::vector<int> selected;
};

// One search of a store: criteria (0 or empty = not used), paging and the
// delivered results, which the query owns. The store is not owned. One
// thread at a time.
class CFileQuery {
 public:
  explicit CFileQuery(CFileStore* fileStore) : store(fileStore) {}

  // Empties the results, zeroes the counter and searches.
  int Run();

  std::string namePattern;  // instance name (case ignored)
  std::string pathPattern;  // full .meta path with '/' separators
  int64_t minSize = 0;      // bounds are inclusive
  int64_t maxSize = 0;
  int64_t earliest = 0;  // instance modification time
  int64_t latest = 0;
  std::string dataPattern;
  uint32_t requiredFlags = 0;  // entry and instance must each share a bit
  uint32_t excludedFlags = 0;  // entry and instance must each share none
  int offset = 0;
  int maximum = 0;
  int counter = 0;
  std::vector<std::unique_ptr<CFileQueryResult>> results;
  CFileStore* store = nullptr;
};

}  // namespace vireloft
