/*
 * Checks a list that keeps its entries in order and also finds them by name. Random operations run
 * on the list and on two standard containers, one holding the order and one the names, and results
 * are compared after each step. A second test covers letting entries go without deleting them.
 */
#include "shared/base/containers/named_list.h"

#include <gtest/gtest.h>

#include <cctype>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vireloft {
namespace {

class Entry : public CNamedItem {
 public:
  Entry(const char* itemName, int entryId) : CNamedItem(itemName, 0), id(entryId) {}
  // Tells apart entries that share a name; the base item's value is left at 0.
  int id;
};

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<int> ListIds(CNamedList<Entry>& list) {
  std::vector<int> ids;
  for (Entry* e = list.First(); e != nullptr; e = static_cast<Entry*>(e->Next())) ids.push_back(e->id);
  return ids;
}

std::vector<int> ListIdsBackwards(CNamedList<Entry>& list) {
  std::vector<int> ids;
  // Inserting at the front restores list order, so the result can be compared with the same
  // expected vector as the forward walk.
  for (Entry* e = list.Last(); e != nullptr; e = static_cast<Entry*>(e->Previous()))
    ids.insert(ids.begin(), e->id);
  return ids;
}

// The list against a model: order of the list, and for each folded name the
// entries in the order they were added (Find answers the newest, Remove
// takes the oldest).
TEST(NamedList, BehavesLikeItsModelOverRandomOperations) {
  const char* names[] = {"Alpha", "alpha", "BETA", "gamma", "Delta", "epsilon", "ZETA", "eta"};
  std::mt19937 random(1234);
  CNamedList<Entry> list(false, 7);
  std::multimap<std::string, int> byName;  // folded name -> id, in insertion order
  std::list<int> order;
  int nextId = 0;
  for (int step = 0; step < 5000; ++step) {
    std::string name = names[random() % 8];
    std::string folded = Lower(name);
    switch (random() % 6) {
      case 0:
      case 1: {
        auto* entry = new Entry(name.c_str(), nextId);
        list.Append(entry);
        EXPECT_STREQ(entry->name, folded.c_str());  // folded in place
        byName.emplace(folded, nextId);
        order.push_back(nextId++);
        break;
      }
      case 2: {
        // Prepending separates position from age: the entry is first in the list yet the newest
        // under its name, so Find must return it.
        list.Prepend(new Entry(name.c_str(), nextId));
        byName.emplace(folded, nextId);
        order.push_front(nextId++);
        break;
      }
      case 3: {
        Entry* found = list.Find(name.c_str());
        auto range = byName.equal_range(folded);
        if (range.first == range.second) {
          EXPECT_EQ(found, nullptr);
        } else {
          ASSERT_NE(found, nullptr);
          // A multimap puts equal keys at the end of their range, so the last one is the newest.
          EXPECT_EQ(found->id, std::prev(range.second)->second);
        }
        break;
      }
      case 4: {
        Entry* removed = list.Remove(name.c_str());
        auto it = byName.find(folded);
        if (it == byName.end()) {
          EXPECT_EQ(removed, nullptr);
        } else {
          ASSERT_NE(removed, nullptr);
          EXPECT_EQ(removed->id, it->second);
          EXPECT_EQ(removed->next, nullptr);
          EXPECT_EQ(removed->previous, nullptr);
          order.remove(it->second);
          byName.erase(it);
          delete removed;
        }
        break;
      }
      case 5: {
        auto it = byName.find(folded);
        EXPECT_EQ(list.Delete(name.c_str()), it != byName.end());
        if (it != byName.end()) {
          order.remove(it->second);
          byName.erase(it);
        }
        break;
      }
    }
    ASSERT_EQ(list.Count(), int(order.size()));
    // Both walks cost time in proportion to the list, so they run on every 97th step while the
    // count is checked on each.
    if (step % 97 == 0) {
      std::vector<int> expected(order.begin(), order.end());
      ASSERT_EQ(ListIds(list), expected);
      ASSERT_EQ(ListIdsBackwards(list), expected);
    }
    // Emptying halfway makes the remaining steps build on a list that has been used before, which
    // would expose stale links or index entries.
    if (step == 2500) {
      list.DeleteAll();
      byName.clear();
      order.clear();
      EXPECT_EQ(list.First(), nullptr);
      EXPECT_EQ(list.Last(), nullptr);
    }
  }
}

TEST(NamedList, ClearLetsGoWithoutDeleting) {
  CNamedList<Entry> list(true, 16);
  Entry a("Name", 1);
  Entry b("other", 2);
  list.Append(&a);
  list.Append(&b);
  EXPECT_STREQ(a.name, "Name");  // a case-sensitive list keeps the case
  EXPECT_EQ(list.Find("Name"), &a);
  // The entries are locals declared after the list, so they are destroyed before it. Clearing
  // leaves the list holding no pointers to them by then.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Find("Name"), nullptr);
  EXPECT_EQ(a.next, nullptr);
}

}  // namespace
}  // namespace vireloft
