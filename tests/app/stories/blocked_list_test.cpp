#include "app/stories/blocked_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vireloft {
namespace {

// Random insertions, removals from the back, halvings and re-sorts against a
// plain vector, over enough items for blocks to split and empty.
TEST(BlockedList, KeepsTheOrderOfAPlainVector) {
  std::vector<int> values(5000);
  for (int i = 0; i < int(values.size()); ++i) values[size_t(i)] = i;
  std::mt19937 random(20261216);
  // Where items go: at the front, at the back, or anywhere.
  for (int placement = 0; placement < 3; ++placement) {
    CBlockedList<int> list;
    std::vector<int*> model;
    for (int step = 0; step < 6000; ++step) {
      const unsigned roll = random() % 10;
      if (roll == 0 && !model.empty()) {
        const int popped = *list.PopBack();
        ASSERT_EQ(popped, *model.back());
        model.pop_back();
        continue;
      }
      const size_t at = placement == 0   ? 0
                        : placement == 1 ? model.size()
                                         : size_t(random() % (model.size() + 1));
      int* item = &values[random() % values.size()];
      list.Insert(at, item);
      model.insert(model.begin() + std::ptrdiff_t(at), item);
      if (step % 500 == 0) {
        // A re-sort, as a stream sorts by source.
        std::stable_sort(model.begin(), model.end(), [](int* a, int* b) { return *a < *b; });
        list.Assign(model);
      }
    }
    ASSERT_EQ(list.size(), model.size());
    EXPECT_EQ(list.Flat(), model) << "placement " << placement;
    for (size_t i = 0; i < model.size(); i += 37) EXPECT_EQ(list.At(i), model[i]);
    EXPECT_EQ(list.Back(), model.back());

    // The halving on a sorted list, at every threshold and past both ends.
    std::stable_sort(model.begin(), model.end(), [](int* a, int* b) { return *a < *b; });
    list.Assign(model);
    for (int threshold : {-1, 0, 1, 77, 2500, 4999, 5000, 9999}) {
      const auto below = [threshold](const int* item) { return *item < threshold; };
      EXPECT_EQ(list.PartitionPoint(below),
                size_t(std::partition_point(model.begin(), model.end(), below) - model.begin()))
          << "threshold " << threshold;
    }
    while (!model.empty()) {
      ASSERT_EQ(list.PopBack(), model.back());
      model.pop_back();
    }
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.PartitionPoint([](const int*) { return true; }), 0u);
  }
}

}  // namespace
}  // namespace vireloft
