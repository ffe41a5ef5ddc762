/*
 * Checks hash tables of named items, from the bare bucket table up to the item table that also
 * links its items in a list. Small tests pin down name folding, duplicates, wildcard keys, list
 * links and who destroys an item. Longer ones run thousands of random operations beside a standard
 * container, or beside a second table with fixed buckets, and compare the answers as they go.
 * Items pass into a table by pointer, and what Remove or RemoveItem hands back is the test's to
 * delete. Destruction is counted in one global, so a test that reads it sets it to zero first.
 */
#include "shared/base/containers/bucket_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace vireloft {
namespace {

// Raised by the destructors of both tracked types below. It outlives a single test, so a count
// means nothing without a reset at the start.
int g_destroyed = 0;

struct Tracked : CNamedItem {
  Tracked(const char* n, intptr_t v) : CNamedItem(n, v) {}
  ~Tracked() override { ++g_destroyed; }
};

struct TrackedObject : CNamedObject {
  TrackedObject(const char* n, intptr_t v) : CNamedObject(n, v) {}
  ~TrackedObject() override { ++g_destroyed; }
};

TEST(NamedItemTest, NamesAreOwnedCopies) {
  char buffer[] = "alpha";
  CNamedObject item(buffer, 7);
  // Changing the buffer after construction tells a copy from a kept pointer: a kept pointer would
  // now read "Xlpha".
  buffer[0] = 'X';
  EXPECT_STREQ(item.name, "alpha");
  EXPECT_EQ(item.GetValue(), 7);
  item.SetName(nullptr);
  EXPECT_EQ(item.name, nullptr);
  item.SetName("beta");
  EXPECT_STREQ(item.name, "beta");
  CNamedNumber number("n", -5);
  EXPECT_EQ(number.Number(), -5);
  int target = 0;
  CNamedValue value("v", &target);
  EXPECT_EQ(value.Pointer(), &target);
}

TEST(BucketTableTest, CaseInsensitiveTableStoresLowerCase) {
  CBucketTable table(1024);
  auto* item = new CNamedObject("Feed.Example", 1);
  table.Add(item);
  EXPECT_STREQ(item->name, "feed.example");
  EXPECT_EQ(table.Find("FEED.EXAMPLE"), item);
  EXPECT_EQ(table.Find(""), nullptr);
  EXPECT_EQ(table.Find(nullptr), nullptr);
  // The result is the index within the bucket, so 0 means first in its bucket. The refused unnamed
  // item below gives 0 too, so the result alone does not tell whether an item was taken.
  EXPECT_EQ(table.Add(new CNamedObject("x", 0)), 0);
  auto* unnamed = new CNamedObject(nullptr, 0);
  EXPECT_EQ(table.Add(unnamed), 0);
  delete unnamed;  // not added, so still ours
}

TEST(BucketTableTest, DuplicatesFindNewestRemoveOldest) {
  CBucketTable table(16);
  auto* first = new CNamedObject("dup", 1);
  auto* second = new CNamedObject("dup", 2);
  table.Add(first);
  EXPECT_EQ(table.Add(second), 1);  // index in its bucket
  // Both items have the key "dup" and so share a bucket. The one at index 1 answers look-ups,
  // while the one at index 0 is the first to be removed.
  EXPECT_EQ(table.Find("dup"), second);
  EXPECT_EQ(table.Remove("DUP"), first);
  EXPECT_EQ(table.Find("dup"), second);
  EXPECT_EQ(table.Remove("absent"), nullptr);
  delete first;
}

TEST(BucketTableTest, CaseSensitiveTableHashesExactBytes) {
  CBucketTable table(1024);
  // Set before the first Add, because Add folds the stored name according to this flag.
  table.caseSensitive = 1;
  auto* item = new CNamedObject("Name", 1);
  table.Add(item);
  EXPECT_STREQ(item->name, "Name");
  EXPECT_EQ(table.Find("Name"), item);
  // another spelling lands in another bucket of this table
  EXPECT_EQ(table.Find("NAME"), nullptr);
}

TEST(BucketTableTest, DeleteItemsKeepsBucketsClearItemsKeepsItems) {
  CBucketTable table(8);
  g_destroyed = 0;
  table.Add(new TrackedObject("a", 1));
  table.Add(new TrackedObject("b*", 2));
  table.DeleteItems();
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_EQ(table.Find("a"), nullptr);
  // DeleteItems empties a bucket but leaves it allocated, so the slot used by "a" is still
  // non-null. The pattern "b*" has put no second bucket into this array, hence one and not two.
  uint32_t bucketsInUse = 0;
  for (int i = 0; i < table.bucketCount; ++i) bucketsInUse += table.buckets[i] != nullptr;
  EXPECT_EQ(bucketsInUse, 1u);
  auto* again = new TrackedObject("a", 3);
  table.Add(again);
  EXPECT_EQ(table.Find("a"), again);

  table.ClearItems();  // "a" is forgotten, not destroyed
  EXPECT_EQ(g_destroyed, 2);
  // The table has let go of the item, so the test must free it. The look-up comes after the delete
  // on purpose: a pointer left in the table would be found here.
  delete again;
  EXPECT_EQ(table.Find("a"), nullptr);
}

TEST(BucketTableTest, WildcardKeysAreSearchedAfterTheExactBucket) {
  CNamedNumberTable table(64);
  table.AddNamedInt("*.ck", 1);
  table.AddNamedInt("www.ck", 2);
  table.AddNamedInt("*.Example.*", 3);
  // Turns a look-up into a number, with -1 for no match; the values added above are positive, so
  // the two cannot be confused.
  auto value = [&table](const char* name) {
    CNamedObject* item = table.Find(name);
    return item != nullptr ? item->GetValue() : -1;
  };
  EXPECT_EQ(value("www.ck"), 2);  // exact key first
  EXPECT_EQ(value("any.ck"), 1);
  // The pattern was added with a capital E and the probe is in capitals, so this needs folding on
  // both sides: "a" and "org" then fill the two stars. The bare "example" below lacks the dots and
  // fits nothing.
  EXPECT_EQ(value("A.EXAMPLE.org"), 3);
  EXPECT_EQ(value("example"), -1);
  // patterns are removed by their own name
  CNamedObject* removed = table.Remove("*.CK");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->GetValue(), 1);
  delete removed;
  EXPECT_EQ(value("any.ck"), -1);
}

TEST(BucketTableTest, MemoryEstimates) {
  CBucketTable table(10);
  table.Add(new CNamedObject("abc", 0));
  // The name length is the 3 in each sum. The totals are 340 for the full estimate and 312 for the
  // small one.
  EXPECT_EQ(table.MemoryUsed(), 280 + 32 + 3 + 25);
  EXPECT_EQ(table.MemoryUsedSmall(), 280 + 16 + 3 + 13);
}

TEST(BucketTableTest, MemoryEstimatesCountTheTableOnce) {
  CBucketTable table(10);
  // An empty table already costs the fixed part, 312 or 296. Each item then adds its name length
  // plus 25 or 13, so "abc" and "de" bring the totals to 367 and 327.
  EXPECT_EQ(table.MemoryUsed(), 280 + 32);
  EXPECT_EQ(table.MemoryUsedSmall(), 280 + 16);
  table.Add(new CNamedObject("abc", 0));
  table.Add(new CNamedObject("de", 0));
  EXPECT_EQ(table.MemoryUsed(), 280 + 32 + (3 + 25) + (2 + 25));
  EXPECT_EQ(table.MemoryUsedSmall(), 280 + 16 + (3 + 13) + (2 + 13));
}

// Random adds, finds and removes against a multimap of lower-cased names to
// insertion serials: Find must give the newest, Remove the oldest.
TEST(BucketTableTest, AgreesWithMultimapModel) {
  // A fixed seed gives the same operations on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  // Fifteen spellings but thirteen keys, since "alpha" and "Beta" each occur in a second case.
  // That makes duplicates arise across spellings as well as within one.
  const char* names[] = {"alpha", "Beta",  "GAMMA", "delta", "eps", "zeta", "eta", "Theta",
                         "iota",  "kappa", "ALPHA", "beta",  "x",   "yy",   "zzz"};
  // With one bucket the names all share a chain, so order and comparison are tested without help
  // from the hash; 7 adds a count that is no power of two.
  for (int bucketCount : {1, 7, 1024}) {
    CBucketTable table(bucketCount);
    std::unordered_multimap<std::string, intptr_t> model;
    intptr_t serial = 0;
    auto lower = [](std::string s) {
      // The cast matters because tolower is undefined for negative values other than EOF, and char
      // may be signed.
      for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    for (int step = 0; step < 5000; ++step) {
      const char* name = names[rng() % std::size(names)];
      std::string key = lower(name);
      // Taken before the operation. The remove case walks it again, which is valid because nothing
      // has changed the model in between.
      auto range = model.equal_range(key);
      intptr_t newest = -1, oldest = -1;
      // Serials only grow, so the largest is the newest and the smallest the oldest: 4 and 9 under
      // one key give newest 9, oldest 4. Serials start at 1, which leaves -1 free to mean that the
      // key is absent.
      for (auto it = range.first; it != range.second; ++it) {
        newest = std::max(newest, it->second);
        oldest = oldest < 0 ? it->second : std::min(oldest, it->second);
      }
      switch (rng() % 3) {
        case 0:
          table.Add(new CNamedObject(name, ++serial));
          model.emplace(key, serial);
          break;
        case 1: {
          CNamedObject* found = table.Find(name);
          ASSERT_EQ(found != nullptr ? found->GetValue() : -1, newest) << name;
          break;
        }
        case 2: {
          CNamedObject* removed = table.Remove(name);
          ASSERT_EQ(removed != nullptr ? removed->GetValue() : -1, oldest) << name;
          if (removed != nullptr) {
            // Erasing by key would drop the duplicates too, so the one entry with this serial is
            // looked for. The loop must stop after the erase, as the iterator is then invalid.
            for (auto it = range.first; it != range.second; ++it) {
              if (it->second == oldest) {
                model.erase(it);
                break;
              }
            }
            delete removed;
          }
          break;
        }
      }
    }
  }
}

// --- item table ---

TEST(NamedItemTableTest, ListKeepsInsertionOrderAndCount) {
  CNamedItemMap map(32);
  int data = 0;
  map.AddNamed("one", &data);
  map.AddNamed("two", &data);
  // The first flag puts the item in the index, the second in the list, as the next two calls show
  // by setting one at a time.
  map.AddItemFirst(new CNamedValue("zero", &data), true, true);
  map.AddItem(new CNamedValue("hidden", &data), true, false);  // indexed, not listed
  map.AddItem(new CNamedValue("unindexed", &data), false, true);
  // The count covers items held either way: three that are both indexed and listed, one only
  // indexed and one only listed. Walking the list therefore meets four.
  EXPECT_EQ(map.itemCount, 5);
  std::vector<std::string> order;
  for (CNamedItem* item = map.First(); item != nullptr; item = item->Next()) order.push_back(item->name);
  EXPECT_EQ(order, (std::vector<std::string>{"zero", "one", "two", "unindexed"}));
  EXPECT_STREQ(map.Last()->name, "unindexed");
  EXPECT_NE(map.Find("HIDDEN"), nullptr);
  EXPECT_EQ(map.Find("unindexed"), nullptr);
  // names with '?' are plain keys here
  map.AddNamed("http://x/feed?id=1", &data);
  EXPECT_NE(map.Find("http://x/feed?id=1"), nullptr);
  EXPECT_EQ(map.Find("http://x/feedXid=1"), nullptr);
}

TEST(NamedItemTableTest, RemoveItemUnlinksEnds) {
  CNamedItemMap map(8);
  map.AddNamed("a", nullptr);
  map.AddNamed("b", nullptr);
  map.AddNamed("c", nullptr);
  CNamedItem* head = map.RemoveItem("a");
  ASSERT_NE(head, nullptr);
  // A removed item must not keep a link into the list, or it could lead a caller back to items it
  // no longer belongs with.
  EXPECT_EQ(head->next, nullptr);
  EXPECT_STREQ(map.First()->name, "b");
  delete head;
  EXPECT_TRUE(map.RemoveAndDelete("c"));
  EXPECT_STREQ(map.Last()->name, "b");
  // With one item left, both ends must point to it; removing the old tail has to move the tail
  // pointer back.
  EXPECT_EQ(map.First(), map.Last());
  EXPECT_FALSE(map.RemoveAndDelete("testnotfound"));
  EXPECT_EQ(map.itemCount, 1);
}

TEST(NamedItemTableTest, ClearAndDeleteItems) {
  g_destroyed = 0;
  {
    CNamedItemTable table(8);
    auto* a = new Tracked("a", 1);
    auto* b = new Tracked("b", 2);
    table.AddItem(a, true, true);
    table.AddItem(b, true, true);
    // Neither item is destroyed, so both belong to the test again: a is handed back to the table
    // below and b is deleted by hand.
    table.ClearItems();
    EXPECT_EQ(table.First(), nullptr);
    EXPECT_EQ(table.Last(), nullptr);
    EXPECT_EQ(table.itemCount, 0);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(g_destroyed, 0);
    table.AddItem(a, true, true);  // a fresh list
    EXPECT_EQ(table.First(), a);
    delete b;
    EXPECT_EQ(g_destroyed, 1);
    // This item is not in the list, so DeleteItems has to reach it through the index. With b
    // counted as 1, destroying a and this one gives 3.
    table.AddItem(new Tracked("indexed-only", 3), true, false);
    table.DeleteItems();
    EXPECT_EQ(g_destroyed, 3);
    EXPECT_EQ(table.Find("a"), nullptr);
    table.AddItem(new Tracked("c", 4), true, true);
  }
  EXPECT_EQ(g_destroyed, 4);  // the destructor destroyed c
}

// Random operations on an item map against a multimap (lookups) and a vector
// (list order).
TEST(NamedItemTableTest, AgreesWithModelOverRandomOperations) {
  std::mt19937 rng(7);
  // Twenty names in five buckets must share buckets, so removal from the middle of a chain gets
  // exercised.
  CNamedItemMap map(5);
  std::unordered_multimap<std::string, intptr_t> index;
  std::vector<std::pair<std::string, intptr_t>> order;
  intptr_t serial = 0;
  for (int step = 0; step < 4000; ++step) {
    std::string name = "n" + std::to_string(rng() % 20);
    switch (rng() % 4) {
      case 0: {
        ++serial;
        // The serial travels as a pointer value that is never dereferenced; GetValue reads it back
        // as a number.
        CNamedValue* item = map.AddNamed(name.c_str(), reinterpret_cast<void*>(serial));
        ASSERT_NE(item, nullptr);
        index.emplace(name, serial);
        order.emplace_back(name, serial);
        break;
      }
      case 1: {
        auto range = index.equal_range(name);
        intptr_t newest = -1;
        for (auto it = range.first; it != range.second; ++it) newest = std::max(newest, it->second);
        CNamedItem* found = map.Find(name.c_str());
        ASSERT_EQ(found != nullptr ? found->GetValue() : -1, newest);
        break;
      }
      // Two of the four cases remove, so removals are tried about twice as often as adds. The map
      // stays small and is often asked for a name it does not hold.
      case 2:
      case 3: {
        auto range = index.equal_range(name);
        intptr_t oldest = -1;
        auto hit = range.second;
        for (auto it = range.first; it != range.second; ++it) {
          if (oldest < 0 || it->second < oldest) {
            oldest = it->second;
            hit = it;
          }
        }
        CNamedItem* removed = map.RemoveItem(name.c_str());
        ASSERT_EQ(removed != nullptr ? removed->GetValue() : -1, oldest);
        if (removed != nullptr) {
          index.erase(hit);
          // The name and serial together pick out a single entry, because serials are not reused.
          order.erase(std::find(order.begin(), order.end(), std::make_pair(name, oldest)));
          delete removed;
        }
        break;
      }
    }
    ASSERT_EQ(map.itemCount, int(order.size()));
  }
  std::vector<std::pair<std::string, intptr_t>> walked;
  for (CNamedItem* item = map.First(); item != nullptr; item = item->Next())
    walked.emplace_back(item->name, item->GetValue());
  EXPECT_EQ(walked, order);
  // Walking from the tail checks the previous links, which the forward walk does not touch.
  std::vector<std::pair<std::string, intptr_t>> backwards;
  for (CNamedItem* item = map.Last(); item != nullptr; item = item->Previous())
    backwards.emplace_back(item->name, item->GetValue());
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, order);
}

// The buckets of an item table, walked in order, as (name, value) pairs.
class Walkable : public CNamedItemTable {
 public:
  Walkable(int count, bool sized) : CNamedItemTable(count, sized) {}
  using CBucketTable::buckets;
  std::vector<std::pair<std::string, intptr_t>> BucketOrder(bool byFullBucket) const {
    std::vector<std::pair<uint32_t, std::pair<std::string, intptr_t>>> items;
    for (int b = 0; b < bucketCount; ++b) {
      if (buckets[b] == nullptr) continue;
      for (int i = 0; i < buckets[b]->count; ++i) {
        CNamedObject* item = buckets[b]->GetAt(i);
        // With a zero key the sort below leaves the order as walked. Otherwise the key is the
        // bucket the name would have in the full-size table.
        items.push_back({byFullBucket ? FullBucketOf(item->name) : 0u, {item->name, item->GetValue()}});
      }
    }
    // Stability is essential: keys 9, 1, 9 become 1, 9, 9 with the two 9s in their walked order,
    // and that order is part of what is compared.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, intptr_t>> out;
    for (auto& item : items) out.push_back(item.second);
    return out;
  }
};

// A table sized to its contents holds few buckets for few items, finds and
// removes as the full table does, and, sorted by the full table's buckets,
// walks in the full table's order (the order files of entries are written in).
TEST(NamedItemTableTest, SizedToContentsAgreesWithTheFullTable) {
  std::mt19937 rng(11);
  Walkable sized(1024, true);
  Walkable full(1024, false);
  EXPECT_EQ(sized.bucketCount, 8);
  intptr_t serial = 0;
  for (int step = 0; step < 20000; ++step) {
    std::string name = "Key " + std::to_string(rng() % 3000);
    // Four steps in five add, so the tables grow steadily while removals still mix in.
    if (rng() % 5 != 0) {
      ++serial;
      // Each table gets its own object, because an item carries its own list links and can be in
      // one list at a time.
      sized.AddItem(new CNamedItem(name.c_str(), serial), true, true);
      full.AddItem(new CNamedItem(name.c_str(), serial), true, true);
    } else {
      std::unique_ptr<CNamedItem> a(sized.RemoveItem(name.c_str()));
      std::unique_ptr<CNamedItem> b(full.RemoveItem(name.c_str()));
      ASSERT_EQ(a != nullptr ? a->GetValue() : -1, b != nullptr ? b->GetValue() : -1);
    }
    // At most 41 items have been added by now, so the sized table must still be far from its limit
    // of 1024.
    if (step == 40) {
      EXPECT_LE(sized.bucketCount, 16);
    }
    std::string probe = "KEY " + std::to_string(rng() % 3000);
    CNamedItem* x = sized.Find(probe.c_str());
    CNamedItem* y = full.Find(probe.c_str());
    ASSERT_EQ(x != nullptr ? x->GetValue() : -1, y != nullptr ? y->GetValue() : -1) << probe;
  }
  EXPECT_EQ(sized.bucketCount, 1024);
  // The sized table needs sorting by full bucket; the full table already walks in that order and
  // is taken as it stands.
  EXPECT_EQ(sized.BucketOrder(true), full.BucketOrder(false));
  // Emptied, it starts small again and fills the same way.
  sized.DeleteItems();
  EXPECT_EQ(sized.bucketCount, 8);
  EXPECT_EQ(sized.Find("key 1"), nullptr);
  sized.AddItem(new CNamedItem("key 1", 5), true, true);
  EXPECT_EQ(sized.Find("KEY 1")->GetValue(), 5);
  // A count that is no power of two stays fixed.
  Walkable odd(1000, true);
  EXPECT_EQ(odd.bucketCount, 1000);
}

// The items of the longest bucket of a table.
class Chained : public CNamedItemTable {
 public:
  Chained(int count, Sizing sizing) : CNamedItemTable(count, sizing) {}
  // The longest chain bounds how many names one look-up may have to compare.
  int LongestBucket() const {
    int longest = 0;
    for (int b = 0; b < bucketCount; ++b)
      if (buckets[b] != nullptr) longest = std::max(longest, buckets[b]->count);
    return longest;
  }
};

// A growing table of a hundred thousand names (feed URLs, numbered keys)
// doubles its buckets with them, so that a look-up compares a few names
// whatever the count; it finds every one in any case, keeps its list in
// order, and starts at its first count again when emptied. A fixed table
// keeps its count.
TEST(NamedItemTableTest, AGrowingTableFindsEveryOneOfAHundredThousandNames) {
  constexpr int kNames = 100000;
  struct Case {
    const char* name;
    std::string (*make)(int);
  } cases[] = {
      {"feed URLs", [](int i) { return "http://127.0.0.1:8080/feeds/f" + std::to_string(i) + ".xml"; }},
      {"numbered keys", [](int i) { return "Feed" + std::to_string(i) + "Name"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chained table(1024, CNamedItemTable::Sizing::kGrowing);
    EXPECT_EQ(table.bucketCount, 1024);
    for (int i = 0; i < kNames; ++i) table.AddItem(new CNamedItem(c.make(i).c_str(), i), true, true);
    ASSERT_EQ(table.itemCount, kNames);
    // Integer division gives the fewest buckets that growth must have reached by this count.
    EXPECT_GE(table.bucketCount, kNames / CNamedItemTable::kItemsPerBucket);
    // A table stuck at 1024 buckets would hold about 98 names per bucket on average, so a limit of
    // 32 fails if growth stops.
    EXPECT_LE(table.LongestBucket(), 32);
    for (int i = 0; i < kNames; ++i) {
      std::string upper = c.make(i);
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      CNamedItem* found = table.Find(upper.c_str());
      ASSERT_NE(found, nullptr) << upper;
      ASSERT_EQ(found->GetValue(), i);
    }
    EXPECT_EQ(table.Find(c.make(kNames).c_str()), nullptr);
    int walked = 0;
    // The value is the index at which the item was added, so comparing it with the step number
    // checks the order of the list after all the growing.
    for (CNamedItem* item = table.First(); item != nullptr; item = item->Next(), ++walked)
      ASSERT_EQ(item->GetValue(), walked);
    EXPECT_EQ(walked, kNames);
    // Every other one out: the rest are still found.
    for (int i = 0; i < kNames; i += 2) ASSERT_TRUE(table.RemoveAndDelete(c.make(i).c_str()));
    // Even numbers were removed and odd ones must remain; a failed removal or a lost neighbour
    // shows up at its index.
    for (int i = 0; i < kNames; ++i) ASSERT_EQ(table.Find(c.make(i).c_str()) != nullptr, i % 2 == 1) << i;
    table.DeleteItems();
    EXPECT_EQ(table.bucketCount, 1024);
    table.AddItem(new CNamedItem("again", 7), true, true);
    EXPECT_EQ(table.Find("AGAIN")->GetValue(), 7);
  }
  Chained fixed(64, CNamedItemTable::Sizing::kFixed);
  for (int i = 0; i < 1000; ++i)
    fixed.AddItem(new CNamedItem(("n" + std::to_string(i)).c_str(), i), true, true);
  EXPECT_EQ(fixed.bucketCount, 64);
  EXPECT_EQ(fixed.Find("N999")->GetValue(), 999);
}

}  // namespace
}  // namespace vireloft
