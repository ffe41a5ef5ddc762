/*
 * Files named objects by hashed name into arrays made on first use, and layers an ordered list
 * over the same items for tables that need to be walked. Look-ups try the bucket first and then
 * the wildcard list. The count of bucketed items decides when an add doubles the buckets, and
 * emptying the table resets it. In the listed tables an item may sit in a bucket, on the list, or
 * in both, so removal and destruction must first work out which holds it.
 */
#include "shared/base/containers/bucket_table.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/hashes.h"
#include "shared/base/text/tokenize.h"

namespace vireloft {

namespace {

// A table sized to its contents starts with this many buckets and doubles
// them once it holds this many items a bucket.
constexpr int kFirstBuckets = 8;

// A null name matches nothing, not even another null.
bool SameName(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// The cast matters: tolower is undefined for the negative values a plain char may hold.
void LowerInPlace(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p)
    *p = char(std::tolower(static_cast<unsigned char>(*p)));
}

}  // namespace

CBucketTable::CBucketTable(int count) : CBucketTable(count, true) {}

CBucketTable::CBucketTable(int count, bool wildcardKeys, Sizing sizing) : wildcardKeys_(wildcardKeys) {
  bucketCount = count > 0 ? count : 1;
  // Only a power of two above the start keeps the full table's order.
  if (sizing == Sizing::kToContents && bucketCount > kFirstBuckets &&
      (bucketCount & (bucketCount - 1)) == 0) {
    // With 64, 64 & 63 is 0, so the table starts at 8 buckets and may reach 64. With 48, 48 & 47
    // is 32, so it stays fixed at 48, as does a count of 8 or less.
    fullCount_ = bucketCount;
    bucketCount = kFirstBuckets;
  }
  if (sizing == Sizing::kGrowing) firstCount_ = bucketCount;
  buckets = static_cast<CPtrArray<CNamedObject>**>(std::calloc(size_t(bucketCount), sizeof(*buckets)));
  // Zero buckets marks a table without storage: Find, Add and Remove test for it before they index
  // the array.
  if (buckets == nullptr) bucketCount = 0;
}

uint32_t CBucketTable::FullBucketOf(const char* itemName) const {
  return HashString(itemName, caseSensitive != 0, uint32_t(fullCount_ > 0 ? fullCount_ : bucketCount));
}

void CBucketTable::Rehash(int count) {
  auto* fresh = static_cast<CPtrArray<CNamedObject>**>(std::calloc(size_t(count), sizeof(*buckets)));
  if (fresh == nullptr) return;  // the table keeps working at its size
  for (int i = 0; i < bucketCount; ++i) {
    CPtrArray<CNamedObject>* bucket = buckets[i];
    if (bucket == nullptr) continue;
    for (int j = 0; j < bucket->count; ++j) {
      CNamedObject* item = bucket->GetAt(j);
      // The hash is taken again at the new count; going from 8 to 16, an item of bucket 3 lands in
      // 3 or 11. Appending from the oldest on keeps duplicates in their order of age.
      uint32_t index = HashString(item->name, caseSensitive != 0, uint32_t(count));
      if (fresh[index] == nullptr) fresh[index] = new CPtrArray<CNamedObject>();
      fresh[index]->InsertAt(-1, item);
    }
    // Only the array goes; its items now hang in the new buckets.
    delete bucket;
  }
  std::free(buckets);
  buckets = fresh;
  bucketCount = count;
}

CBucketTable::~CBucketTable() {
  for (int i = 0; i < bucketCount; ++i) {
    if (buckets[i] != nullptr) {
      buckets[i]->DeleteAll();
      delete buckets[i];
    }
  }
  std::free(buckets);
  wildcards_.DeleteAll();
}

bool CBucketTable::IsWildcardKey(const char* itemName) const {
  return wildcardKeys_ && itemName != nullptr && std::strpbrk(itemName, "*?") != nullptr;
}

// The result holds for the present bucket count only, so it must be taken again after a rehash.
uint32_t CBucketTable::BucketOf(const char* itemName) const {
  return HashString(itemName, caseSensitive != 0, uint32_t(bucketCount));
}

template <typename F>
void CBucketTable::ForEachItem(F visit) const {
  for (int i = 0; i < bucketCount; ++i) {
    if (buckets[i] == nullptr) continue;
    for (int j = 0; j < buckets[i]->count; ++j) visit(buckets[i]->GetAt(j));
  }
  for (int j = 0; j < wildcards_.count; ++j) visit(wildcards_.GetAt(j));
}

CNamedObject* CBucketTable::Find(const char* itemName) {
  if (itemName == nullptr || *itemName == '\0' || bucketCount == 0) return nullptr;
  CPtrArray<CNamedObject>* bucket = buckets[BucketOf(itemName)];
  if (bucket != nullptr) {
    // Walking backwards makes the newest of several equal names win.
    for (int j = bucket->count - 1; j >= 0; --j) {
      CNamedObject* item = bucket->GetAt(j);
      if (item != nullptr && SameName(item->name, itemName)) return item;
    }
  }
  for (int j = 0; j < wildcards_.count; ++j) {
    CNamedObject* item = wildcards_.GetAt(j);
    if (item != nullptr && WildcardMatch(item->name, itemName, caseSensitive) != 0) return item;
  }
  return nullptr;
}

int CBucketTable::Add(CNamedObject* item) {
  if (item == nullptr || item->name == nullptr || bucketCount == 0) return 0;
  // Folding comes before hashing and changes the caller's item, wildcard keys included.
  if (caseSensitive == 0) LowerInPlace(item->name);
  if (IsWildcardKey(item->name)) return wildcards_.InsertAt(-1, item);
  // At 8 buckets the 33rd item triggers the doubling, as 32 >= 4 * 8. This must precede BucketOf,
  // whose result depends on the count. If the rehash fails, the item still goes in at the old
  // size.
  if (indexed_ >= kItemsPerBucket * bucketCount && MayGrow()) Rehash(bucketCount * 2);
  uint32_t index = BucketOf(item->name);
  if (buckets[index] == nullptr) buckets[index] = new CPtrArray<CNamedObject>();
  int slot = buckets[index]->InsertAt(-1, item);
  if (slot >= 0) ++indexed_;
  return slot;
}

CNamedObject* CBucketTable::Remove(const char* itemName) {
  if (itemName == nullptr || bucketCount == 0) return nullptr;
  CPtrArray<CNamedObject>* bucket = buckets[BucketOf(itemName)];
  CPtrArray<CNamedObject>* lists[] = {bucket, &wildcards_};
  for (CPtrArray<CNamedObject>* list : lists) {
    if (list == nullptr) continue;
    for (int j = 0; j < list->count; ++j) {
      CNamedObject* item = list->GetAt(j);
      if (item != nullptr && SameName(item->name, itemName)) {
        // Wildcard items were never counted, so only a bucket's item lowers the count.
        if (list != &wildcards_) --indexed_;
        return list->RemoveAt(j);
      }
    }
  }
  return nullptr;
}

void CBucketTable::DeleteItems() {
  for (int i = 0; i < bucketCount; ++i) {
    if (buckets[i] != nullptr) buckets[i]->DeleteAll();
  }
  wildcards_.DeleteAll();
  StartSmall();
}

void CBucketTable::ClearItems() {
  for (int i = 0; i < bucketCount; ++i) {
    if (buckets[i] != nullptr) buckets[i]->Clear();
  }
  wildcards_.Clear();
  StartSmall();
}

bool CBucketTable::MayGrow() const {
  // The last doubling allowed starts at half of kMostBuckets and so ends exactly on it.
  if (firstCount_ > 0) return bucketCount <= kMostBuckets / 2;
  return fullCount_ > 0 && bucketCount < fullCount_;
}

// Call this only after emptying the buckets: it deletes the arrays without looking at their items,
// which would be lost. A fixed table just has its count reset.
void CBucketTable::StartSmall() {
  indexed_ = 0;
  const int first = firstCount_ > 0 ? firstCount_ : kFirstBuckets;
  if ((fullCount_ == 0 && firstCount_ == 0) || bucketCount == first) return;
  // Every bucket is empty: the few first ones are enough again.
  for (int i = 0; i < bucketCount; ++i) delete buckets[i];
  std::free(buckets);
  buckets = static_cast<CPtrArray<CNamedObject>**>(std::calloc(size_t(first), sizeof(*buckets)));
  // After a failed allocation the table refuses items until a later emptying tries again.
  bucketCount = buckets != nullptr ? first : 0;
}

// The fixed part (32, or 16 for the small estimate) is the table itself,
// counted once; each item adds its name and its own overhead.
long CBucketTable::MemoryUsed() const {
  // Eight buckets and one item "abc" give 28 * 8 + 32 + 3 + 25 = 284.
  long total = 28L * bucketCount + 32;
  ForEachItem([&total](const CNamedObject* item) {
    total += (item != nullptr && item->name != nullptr ? long(std::strlen(item->name)) : 0) + 25;
  });
  return total;
}

long CBucketTable::MemoryUsedSmall() const {
  long total = 28L * bucketCount + 16;
  ForEachItem([&total](const CNamedObject* item) {
    total += (item != nullptr && item->name != nullptr ? long(std::strlen(item->name)) : 0) + 13;
  });
  return total;
}

// --- CNamedNumberTable ---

int CNamedNumberTable::AddNamedInt(const char* itemName, int32_t number) {
  // The item has its own copy of the name, so the folding in Add leaves the caller's text alone.
  auto* item = new CNamedNumber(itemName, number);
  if (item->name == nullptr) {  // nothing to file it under
    delete item;
    return 0;
  }
  return Add(item);
}

// --- CNamedItemTable ---

CNamedItemTable::CNamedItemTable(int count, bool sizedToContents)
    : CBucketTable(count, false, sizedToContents ? Sizing::kToContents : Sizing::kFixed) {}

CNamedItemTable::CNamedItemTable(int count, Sizing sizing) : CBucketTable(count, false, sizing) {}

// Must run before the base destructor, which knows only the buckets and would miss items that are
// merely listed.
CNamedItemTable::~CNamedItemTable() { DeleteItems(); }

void CNamedItemTable::Unlist(CNamedItem* item) {
  // Both ends move while the item's links still lead to its neighbours; Unlink comes last.
  if (item == head) head = item->Next();
  if (item == tail) tail = item->Previous();
  item->Unlink();
}

// Sends calls through the base interface to RemoveItem too, so that list and count follow the
// bucket.
CNamedObject* CNamedItemTable::Remove(const char* itemName) { return RemoveItem(itemName); }

CNamedItem* CNamedItemTable::RemoveItem(const char* itemName) {
  auto* item = static_cast<CNamedItem*>(CBucketTable::Remove(itemName));
  if (item == nullptr) return nullptr;
  // The first listed item has no previous one, hence the test against head; an item that is only
  // indexed fails both tests.
  bool listed = item == head || item->previous != nullptr;
  if (listed) Unlist(item);
  --itemCount;
  return item;
}

void CNamedItemTable::DeleteItems() {
  // Items indexed but never listed are destroyed from their buckets; listed
  // ones from the list, so none is destroyed twice.
  for (int i = 0; i < bucketCount; ++i) {
    CPtrArray<CNamedObject>* bucket = buckets[i];
    if (bucket == nullptr) continue;
    for (int j = 0; j < bucket->count; ++j) {
      auto* item = static_cast<CNamedItem*>(bucket->GetAt(j));
      // This reads the links of listed items, so it has to finish before the list walk below
      // destroys them.
      if (item != nullptr && item != head && item->previous == nullptr) delete item;
    }
    bucket->Clear();
  }
  CNamedItem* item = head;
  while (item != nullptr) {
    // Fetched first, since the item's links are cleared and the item destroyed before the step
    // onward.
    CNamedItem* following = item->Next();
    item->next = nullptr;
    item->previous = nullptr;
    delete item;
    item = following;
  }
  head = tail = nullptr;
  itemCount = 0;
  StartSmall();
}

// The items survive and are the caller's from here on. Their links are cleared so that none points
// to a former neighbour.
void CNamedItemTable::ClearItems() {
  CBucketTable::ClearItems();
  CNamedItem* item = head;
  while (item != nullptr) {
    CNamedItem* following = item->Next();
    item->next = nullptr;
    item->previous = nullptr;
    item = following;
  }
  head = tail = nullptr;
  itemCount = 0;
}

// The item must not be on a list yet, as its links are overwritten. One without a name can be
// listed but not found by name. With both flags off only the count changes, and the table keeps no
// pointer to the item.
void CNamedItemTable::AddItem(CNamedItem* item, bool index, bool list) {
  if (item == nullptr) return;
  if (index && item->name != nullptr) Add(item);
  if (list) {
    item->previous = tail;
    item->next = nullptr;
    if (tail != nullptr)
      tail->next = item;
    else
      head = item;
    tail = item;
  }
  ++itemCount;
}

// Only the list order differs: in its bucket the item still goes last, so Find treats it as the
// newest of its name.
void CNamedItemTable::AddItemFirst(CNamedItem* item, bool index, bool list) {
  if (item == nullptr) return;
  if (index && item->name != nullptr) Add(item);
  if (list) {
    item->next = head;
    item->previous = nullptr;
    if (head != nullptr)
      head->previous = item;
    else
      tail = item;
    head = item;
  }
  ++itemCount;
}

bool CNamedItemTable::RemoveAndDelete(const char* itemName) {
  CNamedItem* item = RemoveItem(itemName);
  // Deleting null does nothing, so a name that was not found needs no branch.
  delete item;
  return item != nullptr;
}

// --- CNamedItemMap ---

CNamedValue* CNamedItemMap::AddNamed(const char* itemName, void* pointer) {
  // The table owns the item returned; it lives until it is removed and deleted, or the table is
  // emptied by DeleteItems or destroyed.
  auto* item = new CNamedValue(itemName, pointer);
  AddItem(item, true, true);
  return item;
}

}  // namespace vireloft
