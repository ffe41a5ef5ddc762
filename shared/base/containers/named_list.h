#pragma once

#include "shared/base/containers/bucket_table.h"

namespace vireloft {

// The typed ordered hash list: entries of type T (a CNamedItem) are found by
// name through the buckets and kept on a doubly linked list in the order
// they were appended or prepended. Find answers the newest entry of a name
// and Remove takes the oldest; names are compared ignoring case, and a
// case-insensitive list folds an entry's name to lower case in place when it
// is added. The list owns its entries (Remove hands one back, Clear lets go
// of all without deleting them). Not thread-safe.
template <class T>
class CNamedList : protected CNamedItemTable {
 public:
  CNamedList(bool caseSensitiveNames, int buckets) : CNamedItemTable(buckets) {
    caseSensitive = caseSensitiveNames ? 1 : 0;
  }

  T* Find(const char* itemName) { return static_cast<T*>(CNamedItemTable::Find(itemName)); }
  void Append(T* entry) { AddItem(entry, true, true); }
  void Prepend(T* entry) { AddItemFirst(entry, true, true); }
  // Takes the oldest entry of that name out of its bucket and the list.
  T* Remove(const char* itemName) { return static_cast<T*>(RemoveItem(itemName)); }
  bool Delete(const char* itemName) { return RemoveAndDelete(itemName); }
  void DeleteAll() { DeleteItems(); }
  void Clear() { ClearItems(); }
  T* First() const { return static_cast<T*>(head); }
  T* Last() const { return static_cast<T*>(tail); }
  int Count() const { return itemCount; }
  bool IsCaseSensitive() const { return caseSensitive != 0; }

  using CNamedItemTable::bucketCount;
  using CNamedItemTable::MemoryUsed;
};

}  // namespace vireloft
