/*
 * Tests two lists that own their heap-allocated strings. Fixed examples cover growth, null slots,
 * lookups, sorting, transfers between lists and the making of unused names, and one test shows
 * where the second class behaves differently. A random run then drives both classes next to a
 * vector that serves as the model. Ownership runs through all of it: the "Take" calls null the
 * caller's pointer, and strings handed out must be freed by the caller.
 */
#include "shared/base/containers/string_list.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {
namespace {

// Makes a malloc-style copy that a list can take over and later release.
char* Heap(const char* text) { return strdup(text); }

// Copies the items for comparison and shows null slots as "<null>", since a std::string cannot be
// built from null.
template <typename List>
std::vector<std::string> Items(const List& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.count; ++i) out.push_back(list.items[i] != nullptr ? list.items[i] : "<null>");
  return out;
}

// The numbers fit capacity + capacity / 2 + 2 in whole numbers: 1 gives 3, 3 gives 6, and 0 gives
// 2.
TEST(StringListTest, AppendGrowthFromCapacityOne) {
  CStringList list(1);
  std::vector<int> capacities;
  for (const char* t : {"a", "b", "c", "d"}) {
    list.AddCopy(t);
    capacities.push_back(list.capacity);
  }
  EXPECT_EQ(capacities, (std::vector<int>{1, 3, 3, 6}));
  CStringList empty(0);
  empty.AddCopy("x");
  EXPECT_EQ(empty.capacity, 2);
}

// Storing past the count extends it and leaves null slots in between, so code that walks the items
// has to expect nulls.
TEST(StringListTest, SetAtTakePastCountLeavesNullSlots) {
  CStringList list(8);
  char* item = Heap("five");
  EXPECT_EQ(list.SetAtTake(5, &item), 5);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(list.count, 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list.items[i], nullptr);
  EXPECT_STREQ(list.items[5], "five");
  // Find, FindKey and the comparators skip null items
  EXPECT_EQ(list.Find("five"), 5);
  char* bad = Heap("bad");
  // A negative index stores nothing, but the pointer is nulled all the same: the caller gives up
  // the string whether or not the call succeeds.
  EXPECT_EQ(list.SetAtTake(-7, &bad), -1);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(list.count, 6);
}

TEST(StringListTest, TakeDetachDeleteAndRemove) {
  const char* texts[] = {"a", "b", "c", "b"};
  CStringList list(4, texts);
  // Detaching hands out the string and leaves a null slot, so the count stays at 4. TakeAt below
  // also closes the gap.
  char* detached = list.DetachAt(1);
  EXPECT_STREQ(detached, "b");
  EXPECT_EQ(list.items[1], nullptr);
  EXPECT_EQ(list.count, 4);
  std::free(detached);
  char* taken = list.TakeAt(0);
  EXPECT_STREQ(taken, "a");
  std::free(taken);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"<null>", "c", "b"}));
  // Three items remain, so index 3 is past the end and gives null. DeleteAt with such an index
  // does nothing.
  EXPECT_EQ(list.TakeAt(3), nullptr);
  list.DeleteAt(9);
  // Removes one match and returns 1, or 0 when nothing matched.
  EXPECT_EQ(list.Remove("b"), 1);
  EXPECT_EQ(list.Remove("b"), 0);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"<null>", "c"}));
}

TEST(StringListTest, UniqueAddsAndLookups) {
  CStringList list;
  // Without a comparator the match is exact, so "Name" and "name" can both be stored. With
  // strcasecmp, "NAME" counts as present.
  EXPECT_TRUE(list.AddUnique("Name", nullptr));
  EXPECT_FALSE(list.AddUnique("Name", nullptr));
  EXPECT_TRUE(list.AddUnique("name", nullptr));
  EXPECT_FALSE(list.AddUnique("NAME", strcasecmp));
  char* taken = Heap("name");
  // The text is refused as a duplicate, yet the list has still taken it over and nulled the
  // pointer.
  EXPECT_FALSE(list.AddUniqueTake(&taken, nullptr));
  EXPECT_EQ(taken, nullptr);
  EXPECT_EQ(list.Find(""), -1);
  // Compares just the first three characters; "Name" differs in case, so index 1 is the first
  // match.
  EXPECT_EQ(list.FindN("nam", [](const char* t, const char* i, size_t n) { return std::strncmp(t, i, n); }),
            1);

  CStringList headers;
  headers.AddCopy("Content-Type: text/plain");
  headers.AddCopy("Host: example");
  const char* value = nullptr;
  // The key matches without regard to case, and the value starts right after the separator with
  // its space kept.
  EXPECT_EQ(headers.FindKey(4, "HOST", &value, ':'), 1);
  EXPECT_STREQ(value, " example");
  // The key must end at the separator: "hos" is followed by "t" and not ":", so there is no match
  // and the value is reset to null.
  EXPECT_EQ(headers.FindKey(3, "hos", &value, ':'), -1);
  EXPECT_EQ(value, nullptr);

  const char* pairs[] = {"user", "joe", "mode", "x"};
  CStringList named(4, pairs);
  // Treats the item after the match as its value. "x" is the last item, so nothing follows it.
  EXPECT_STREQ(named.GetValueAfter("user", nullptr), "joe");
  EXPECT_EQ(named.GetValueAfter("x", nullptr), nullptr);
  EXPECT_TRUE(named.Contains("mode"));
  EXPECT_FALSE(named.Contains("MODE"));
}

TEST(StringListTest, SortUniqueAndEquality) {
  const char* texts[] = {"b", "A", "a"};
  CStringList list(3, texts);
  list.Unique(false);
  ASSERT_EQ(list.count, 2);
  // Ignoring case, either "A" or "a" may be the one that survives, so the check ignores case too.
  EXPECT_EQ(strcasecmp(list.items[0], "a"), 0);
  EXPECT_STREQ(list.items[1], "b");

  const char* mixed[] = {"Test3", "Test", "Test2", "test"};
  CStringList sorted(4, mixed);
  sorted.Unique(true);
  // With case respected the order goes by bytes: capital T comes before small t, which puts "test"
  // last.
  EXPECT_EQ(Items(sorted), (std::vector<std::string>{"Test", "Test2", "Test3", "test"}));
  CStrBuf joined;
  // The two flags put a separator before the first item and after the last.
  sorted.Join(joined, ",", true, true);
  EXPECT_STREQ(joined.c_str(), ",Test,Test2,Test3,test,");

  const char* one[] = {"x", "Y"};
  const char* other[] = {"y", "X"};
  CStringList a(2, one);
  CStringList b(2, other);
  // Returns 0 for equal, like a comparison function, and ignores both case and order. A null list
  // or a different count gives 1.
  EXPECT_EQ(a.EqualsUnordered(&b), 0);
  EXPECT_EQ(a.EqualsUnordered(nullptr), 1);
  b.AddCopy("z");
  EXPECT_EQ(a.EqualsUnordered(&b), 1);

  CStringList withNull;
  withNull.AddCopy("b");
  // A null text adds a null slot, which sorting must put first without comparing through it.
  withNull.AddCopy(nullptr);
  withNull.Sort(true);
  EXPECT_EQ(withNull.items[0], nullptr);
}

TEST(StringListTest, ListTransfersAndArrays) {
  auto* other = new CStringList;
  other->AddCopy("1");
  other->AddCopy("22");
  CStringList list;
  list.AddCopy("333");
  // Moves the items over and nulls the caller's pointer, so the other list must not be used or
  // deleted afterwards.
  list.AppendListTake(&other);
  EXPECT_EQ(other, nullptr);
  // Appending a list to itself must stop at the count it had at the start, which gives six items
  // from three.
  list.AppendList(list);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"333", "1", "22", "333", "1", "22"}));
  EXPECT_EQ(list.MinLength(), 1);
  EXPECT_EQ(list.MaxLength(), 3);
  // Twice 3 + 1 + 2 characters.
  EXPECT_EQ(list.TotalLength(), 12);
  int32_t* values = list.ToIntArray();
  EXPECT_EQ(values[0], 333);
  EXPECT_EQ(values[2], 22);
  std::free(values);
  CStringList empty;
  EXPECT_EQ(empty.MinLength(), -1);
  EXPECT_EQ(empty.MaxLength(), 0);

  char** array = static_cast<char**>(std::malloc(2 * sizeof(char*)));
  array[0] = Heap("p");
  array[1] = Heap("q");
  // The list adopts both the malloc'ed array and the strings in it, and nulls the pointer.
  CStringList adopted(2, &array);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(Items(adopted), (std::vector<std::string>{"p", "q"}));
  const char* values2[] = {"a", nullptr, "c"};
  // The null entry has to be skipped, because strcmp cannot take it.
  EXPECT_EQ(FindInArray(3, values2, "c", std::strcmp), 2);
  EXPECT_EQ(FindInArray(3, values2, "d", std::strcmp), -1);

  list.RemoveList(adopted);
  list.ReplaceText(0, "a much longer text than before");
  EXPECT_STREQ(list.items[0], "a much longer text than before");
  list.ReplaceText(0, nullptr);
  EXPECT_EQ(list.items[0], nullptr);
  list.Clear();
  EXPECT_EQ(list.count, 0);
  // Clear empties the list; FreeItems also gives back the slot storage. The list stays usable and
  // allocates again on the next add.
  list.FreeItems();
  EXPECT_EQ(list.capacity, 0);
  list.AddCopy("again");
  EXPECT_EQ(list.count, 1);
}

// An existing counter is stripped before a new one is tried from 0 upwards: "report(2).txt" gives
// "report(0).txt". A name that is not in the list gives null, as no new one is needed. The caller
// frees the result.
TEST(StringListTest, MakeUniqueName) {
  struct Case {
    bool underscore;
    bool keepExtension;
    const char* expected;
  };
  const Case cases[] = {
      {false, true, "report(0).txt"},
      {false, false, "report(0)"},
      {true, true, "report_0.txt"},
  };
  for (const Case& c : cases) {
    CStringList list;
    list.AddCopy("report(2).txt");
    char* name = list.MakeUniqueName("report(2).txt", c.underscore, c.keepExtension);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.expected);
    std::free(name);
  }
  CStringList taken;
  taken.AddCopy("a.txt");
  taken.AddCopy("a(0).txt");
  char* next = taken.MakeUniqueName("a.txt", false, true);
  EXPECT_STREQ(next, "a(1).txt");
  std::free(next);
  EXPECT_EQ(taken.MakeUniqueName("free.txt", false, true), nullptr);
}

// Here AddUnique returns an index instead of a bool, and ReplaceText past the count extends the
// list instead of needing an existing item.
TEST(StrListTest, DifferencesFromStringList) {
  CStrList list(8);
  EXPECT_EQ(list.AddUnique("one", nullptr), 0);
  EXPECT_EQ(list.AddUnique("two", nullptr), 1);
  EXPECT_EQ(list.AddUnique("one", nullptr), 0);  // the index of the match
  CStr text("three");
  EXPECT_EQ(list.AddStr(text), 2);
  int capacity = list.capacity;
  // The last allocated slot: the count jumps to the full capacity and the slots skipped over stay
  // null.
  list.ReplaceText(capacity - 1, "last");
  EXPECT_EQ(list.count, capacity);
  EXPECT_STREQ(list.items[capacity - 1], "last");
  EXPECT_EQ(list.items[capacity - 2], nullptr);
  list.Clear();
  EXPECT_EQ(list.capacity, capacity);

  const char* a[] = {"X", "y"};
  const char* b[] = {"x", "Y"};
  const char* c[] = {"y", "x"};
  CStrList la(2, a), lb(2, b), lc(2, c);
  // The ordered comparison ignores case but not position.
  EXPECT_TRUE(la.EqualsOrdered(lb));
  EXPECT_FALSE(la.EqualsOrdered(lc));
  EXPECT_EQ(la.EqualsUnordered(&lc), 0);

  auto* source = new CStrList(2, a);
  CStrList copied(&source);
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(Items(copied), (std::vector<std::string>{"X", "y"}));
  CStr joined;
  copied.Join(joined, "+", false, false);
  EXPECT_STREQ(joined.c_str(), "X+y");
}

// Random operations on both list classes against a vector model.
template <typename List>
void RunModel(unsigned seed) {
  std::mt19937 rng(seed);
  List list(1);
  std::vector<std::string> model;  // "" stands for a null slot
  // Six letters and three digits give 18 texts, so duplicates and successful lookups are common.
  // None is empty, which keeps "" free to mean a null slot.
  auto text = [&rng] { return std::string(1, char('a' + rng() % 6)) + std::to_string(rng() % 3); };
  for (int step = 0; step < 3000; ++step) {
    int n = int(model.size());
    // Two of the eight operations append and two remove.
    switch (rng() % 8) {
      case 0:
      case 1: {
        std::string t = text();
        list.AddCopy(t.c_str());
        model.push_back(t);
        break;
      }
      case 2: {
        // Goes up to two past the count, so both overwriting and leaving a gap are tried.
        int index = int(rng() % (n + 3));
        std::string t = text();
        char* item = strdup(t.c_str());
        list.SetAtTake(index, &item);
        if (index >= n) model.resize(size_t(index) + 1);
        model[size_t(index)] = t;
        break;
      }
      case 3: {
        // May lie past the end, where TakeAt must return null and change nothing.
        int index = int(rng() % (n + 2));
        char* item = list.TakeAt(index);
        if (index < n) {
          ASSERT_EQ(item != nullptr ? std::string(item) : std::string(), model[size_t(index)]);
          model.erase(model.begin() + index);
        } else {
          ASSERT_EQ(item, nullptr);
        }
        std::free(item);
        break;
      }
      case 4: {
        std::string t = text();
        int removed = list.Remove(t.c_str());
        // Finds the first match, the same one that Remove has to take out.
        auto it = std::find(model.begin(), model.end(), t);
        ASSERT_EQ(removed, it != model.end() ? 1 : 0);
        if (it != model.end()) model.erase(it);
        break;
      }
      case 5: {
        std::string t = text();
        auto it = std::find(model.begin(), model.end(), t);
        ASSERT_EQ(list.Find(t.c_str()), it != model.end() ? int(it - model.begin()) : -1);
        break;
      }
      case 6: {
        // An empty list offers no index, and the remainder by zero below would be undefined.
        if (n == 0) break;
        int index = int(rng() % n);
        // Twice the usual length, so the new text may not fit in the place of the old one.
        std::string t = text() + text();
        list.ReplaceText(index, t.c_str());
        model[size_t(index)] = t;
        break;
      }
      case 7: {
        list.Sort(true);
        std::sort(model.begin(), model.end());  // "" (null) first, as in the list
        break;
      }
    }
    ASSERT_EQ(list.count, int(model.size()));
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(list.items[i] != nullptr ? std::string(list.items[i]) : std::string(), model[i])
          << "step " << step;
    }
    // After each step, the slots beyond the count must be null.
    for (int i = list.count; i < list.capacity; ++i) ASSERT_EQ(list.items[i], nullptr);
  }
}

TEST(StringListTest, AgreesWithVectorModel) { RunModel<CStringList>(1); }
TEST(StrListTest, AgreesWithVectorModel) { RunModel<CStrList>(2); }

}  // namespace
}  // namespace vireloft
