#pragma once

#include <memory>

#include "shared/base/containers/bucket_table.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// One name of a CNameCountTable: its reference count and the tag it was
// first added with.
class CNameCount : public CNamedObject {
 public:
  CNameCount(const char* itemName, int itemTag) : CNamedObject(itemName, 0), tag(itemTag) {}
  int count = 1;
  int tag;
};

// Names with reference counts, in memory; names are plain keys (no
// patterns) and compared ignoring case (stored lower-case). An add counts
// only when its tag differs from the entry's first tag. Owns its entries.
// Not thread-safe.
class CNameCountTable : private CBucketTable {
 public:
  explicit CNameCountTable(int bucketCount) : CBucketTable(bucketCount, false) {}
  ~CNameCountTable() override = default;

  void Add(const char* name, int tag);
  void Release(const char* name);
  // Every name followed by the separator, bucket by bucket.
  void AppendNames(CStrBuf& out, const char* separator);
  // The entry's count, 0 when absent.
  int CountOf(const char* name);
  int Names() const { return names_; }

 private:
  int names_ = 0;
};

}  // namespace vireloft
