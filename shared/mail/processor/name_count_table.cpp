/*
 * Keeps a reference count per name: Add creates an entry at count 1 or raises a known one, Release
 * lowers it and deletes the entry with its last reference, and names_ follows both so that
 * counting the names needs no walk.
 */
#include "shared/mail/processor/name_count_table.h"

namespace vireloft {

void CNameCountTable::Add(const char* name, int tag) {
  if (name == nullptr || *name == '\0') return;
  if (auto* known = static_cast<CNameCount*>(Find(name))) {
    // For an entry first added with tag 1, another add with 1 leaves the count at 1, and two adds
    // with 2 then make it 3.
    if (known->tag != tag) ++known->count;
    return;
  }
  auto entry = std::make_unique<CNameCount>(name, tag);
  if (entry->name == nullptr) return;
  CBucketTable::Add(entry.release());
  ++names_;
}

void CNameCountTable::Release(const char* name) {
  if (name == nullptr || *name == '\0') return;
  auto* known = static_cast<CNameCount*>(Find(name));
  if (known == nullptr) return;
  if (known->count > 1) {
    --known->count;
    return;
  }
  delete Remove(name);
  --names_;
}

void CNameCountTable::AppendNames(CStrBuf& out, const char* separator) {
  for (int i = 0; i < bucketCount; ++i) {
    if (buckets[i] == nullptr) continue;
    for (int j = 0; j < buckets[i]->count; ++j) {
      out.Append(buckets[i]->GetAt(j)->name);
      if (separator != nullptr) out.Append(separator);
    }
  }
  for (int j = 0; j < wildcards_.count; ++j) {
    out.Append(wildcards_.GetAt(j)->name);
    if (separator != nullptr) out.Append(separator);
  }
}

int CNameCountTable::CountOf(const char* name) {
  auto* known = static_cast<CNameCount*>(Find(name));
  return known != nullptr ? known->count : 0;
}

}  // namespace vireloft
