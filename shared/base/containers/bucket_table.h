#pragma once

#include <cstdint>

#include "shared/base/containers/named_item.h"
#include "shared/base/containers/ptr_array.h"

namespace vireloft {

// The string-keyed hash table of named objects. A name's bucket is
// HashString of it (folded to lower case unless the table is
// case-sensitive); each bucket is a CPtrArray created on the first add into
// it. Within a bucket names are compared ignoring ASCII case, also in a
// case-sensitive table, where a name differing only in case is found only
// when it falls into the same bucket. A case-insensitive table stores names
// in lower case (Add folds the item's name in place).
// Keys holding '*' or '?' go to a separate list of wildcard keys, searched
// in insertion order with WildcardMatch after the exact bucket found
// nothing, so a table can hold patterns such as "*.example".
// Duplicate names are allowed: Find returns the newest, Remove the oldest.
// A table sized to its contents starts with a few buckets and doubles them
// as items come, up to its bucket count (a power of two), and starts small
// again when emptied: a name's bucket in the full table is its bucket in
// the small one plus a multiple of the small count, and a bucket keeps the
// order in which its items came, so the order of the full table is the
// small table's order sorted by BucketOf at the full count (stable).
// A growing table starts with its bucket count and doubles it whenever it
// holds kItemsPerBucket items a bucket, without a cap, so look-ups stay a
// few comparisons however many items come; its bucket order follows the
// count it has reached (for tables walked by their list, not their
// buckets).
// The table owns its items and destroys them in its destructor; Remove
// hands an item back without destroying it. Not thread-safe.
class CBucketTable {
 public:
  // How the buckets follow the items: a fixed count; sized to contents up
  // to the count; growing from the count without a cap.
  enum class Sizing { kFixed, kToContents, kGrowing };
  // Items a bucket holds on average before a table that grows doubles it.
  static constexpr int kItemsPerBucket = 4;

  int caseSensitive = 0;
  int bucketCount = 0;
  CPtrArray<CNamedObject>** buckets = nullptr;

  explicit CBucketTable(int count);
  CBucketTable(const CBucketTable&) = delete;
  CBucketTable& operator=(const CBucketTable&) = delete;
  virtual ~CBucketTable();

  // The item named name, or null; null or empty names give null.
  virtual CNamedObject* Find(const char* itemName);
  // Files the item under its name; returns its index in its bucket (or in the
  // wildcard list); an item without a name is not added (result 0).
  virtual int Add(CNamedObject* item);
  // Takes the oldest item of that name out and returns it; null when none.
  virtual CNamedObject* Remove(const char* itemName);
  // Destroys every item; the bucket arrays stay, empty.
  virtual void DeleteItems();
  // Empties every bucket without destroying the items.
  virtual void ClearItems();

  // Estimates in bytes for status reports.
  long MemoryUsed() const;
  long MemoryUsedSmall() const;

  // The bucket of a name at the full bucket count of a table sized to its
  // contents (the order its items are written in).
  uint32_t FullBucketOf(const char* itemName) const;

 protected:
  // Tables whose names are plain keys (URLs hold '?') switch the wildcard
  // list off.
  CBucketTable(int count, bool wildcardKeys, Sizing sizing = Sizing::kFixed);
  bool IsWildcardKey(const char* itemName) const;
  uint32_t BucketOf(const char* itemName) const;
  // Every item of every bucket and of the wildcard list.
  template <typename F>
  void ForEachItem(F visit) const;
  // Every bucket empty: a table sized to its contents starts small again,
  // a growing one at its first count.
  void StartSmall();

  bool wildcardKeys_ = true;
  CPtrArray<CNamedObject> wildcards_;  // patterns, in insertion order

 private:
  // Reallocates the (empty or filled) buckets to count, keeping each
  // bucket's order.
  void Rehash(int count);
  // Whether doubling the buckets is allowed: up to the full count when
  // sized to contents, up to kMostBuckets when growing.
  bool MayGrow() const;
  static constexpr int kMostBuckets = 1 << 26;
  // Sized to contents: the bucket count when full; 0 for a fixed table.
  int fullCount_ = 0;
  // Growing: the count it starts with (and again when emptied); else 0.
  int firstCount_ = 0;
  int indexed_ = 0;  // items in buckets
};

// A case-insensitive table of named numbers.
class CNamedNumberTable : public CBucketTable {
 public:
  explicit CNamedNumberTable(int count) : CBucketTable(count) {}
  // Adds a CNamedNumber (copy of name, number); returns its index as Add.
  virtual int AddNamedInt(const char* itemName, int32_t number);
};

// A table of named items that also keeps every item on an ordered list (for
// walking in insertion order) and counts them. Names are plain keys here:
// there is no wildcard list. An item may be listed without being indexed
// (AddItem's flags). Owns its items.
class CNamedItemTable : protected CBucketTable {
 public:
  int itemCount = 0;
  CNamedItem* head = nullptr;
  CNamedItem* tail = nullptr;

  // sizedToContents: the buckets grow with the items up to count (a power
  // of two), see CBucketTable.
  explicit CNamedItemTable(int count, bool sizedToContents = false);
  CNamedItemTable(int count, Sizing sizing);
  ~CNamedItemTable() override;

  using CBucketTable::bucketCount;
  using CBucketTable::caseSensitive;
  using CBucketTable::FullBucketOf;
  using CBucketTable::kItemsPerBucket;
  using CBucketTable::MemoryUsed;
  using CBucketTable::MemoryUsedSmall;
  using CBucketTable::Sizing;

  CNamedItem* Find(const char* itemName) override {
    return static_cast<CNamedItem*>(CBucketTable::Find(itemName));
  }
  int Add(CNamedItem* item) { return CBucketTable::Add(item); }
  // Takes the oldest item of that name out of its bucket and the list.
  CNamedItem* RemoveItem(const char* itemName);
  // Destroys every listed item; buckets empty, count 0.
  void DeleteItems() override;
  // Unlinks every item without destroying it; buckets empty, count 0.
  void ClearItems() override;
  // Indexes the item (when it has a name and index is set) and links it at
  // the tail (when list is set); the count rises in every case.
  void AddItem(CNamedItem* item, bool index, bool list);
  // As AddItem, linking at the head.
  void AddItemFirst(CNamedItem* item, bool index, bool list);
  // RemoveItem, then destroys the item; true when one was found.
  bool RemoveAndDelete(const char* itemName);
  CNamedItem* First() const { return head; }
  CNamedItem* Last() const { return tail; }

 private:
  CNamedObject* Remove(const char* itemName) override;
  void Unlist(CNamedItem* item);
};

// The owning map in which users hold named values.
class CNamedItemMap : public CNamedItemTable {
 public:
  explicit CNamedItemMap(int count) : CNamedItemTable(count) {}
  // Creates a CNamedValue (copy of name, pointer), indexes it when the name
  // is not null, appends it to the list; returns the item.
  CNamedValue* AddNamed(const char* itemName, void* pointer);
};

}  // namespace vireloft
