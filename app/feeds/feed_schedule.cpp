#include "app/feeds/feed_schedule.h"

#include <algorithm>

#include "app/feeds/feed.h"

namespace vireloft {

void CFeedSchedule::Add(CFeed* feed) {
  if (feed == nullptr || feed->scheduleSerial != 0) return;
  feed->scheduleSerial = ++lastSerial_;
  feed->scheduledDue = kNotDue;
  feed->changeNumber = 0;
}

void CFeedSchedule::Remove(CFeed* feed) {
  if (!Holds(feed)) return;
  if (feed->scheduledDue != kNotDue) due_.erase({feed->scheduledDue, feed->scheduleSerial});
  busy_.erase(feed->scheduleSerial);
  DropChange(feed);
  feed->scheduleSerial = 0;
  feed->scheduledDue = kNotDue;
  feed->changeNumber = 0;
}

bool CFeedSchedule::Holds(const CFeed* feed) const { return feed != nullptr && feed->scheduleSerial != 0; }

void CFeedSchedule::Place(CFeed* feed, int64_t due, bool busy) {
  if (!Holds(feed)) return;
  if (feed->scheduledDue != due) {
    if (feed->scheduledDue != kNotDue) due_.erase({feed->scheduledDue, feed->scheduleSerial});
    if (due != kNotDue) due_.emplace(std::make_pair(due, feed->scheduleSerial), feed);
    feed->scheduledDue = due;
  }
  if (busy) {
    busy_.emplace(feed->scheduleSerial, feed);
  } else {
    busy_.erase(feed->scheduleSerial);
  }
}

void CFeedSchedule::NoteChange(CFeed* feed) {
  if (!Holds(feed)) return;
  DropChange(feed);
  feed->changeNumber = ++lastChange_;
  changes_.push_back({feed->changeNumber, feed});
}

void CFeedSchedule::DropChange(CFeed* feed) {
  if (feed->changeNumber == 0) return;
  auto found = std::lower_bound(changes_.begin(), changes_.end(), feed->changeNumber,
                                [](const Change& change, uint64_t number) { return change.number < number; });
  if (found == changes_.end() || found->number != feed->changeNumber) return;
  found->feed = nullptr;
  feed->changeNumber = 0;
  if (++overtaken_ * 2 < changes_.size()) return;
  std::erase_if(changes_, [](const Change& change) { return change.feed == nullptr; });
  overtaken_ = 0;
}

std::span<const CFeedSchedule::Change> CFeedSchedule::ChangesAfter(uint64_t number) const {
  auto first = std::upper_bound(changes_.begin(), changes_.end(), number,
                                [](uint64_t after, const Change& change) { return after < change.number; });
  return {first, changes_.end()};
}

int64_t CFeedSchedule::NextDue() const { return due_.empty() ? kNotDue : due_.begin()->first.first; }

std::vector<CFeed*> CFeedSchedule::DueBy(int64_t now) {
  std::vector<CFeed*> feeds;
  for (auto it = due_.begin(); it != due_.end() && it->first.first <= now; ++it) {
    ++looks;
    feeds.push_back(it->second);
  }
  std::sort(feeds.begin(), feeds.end(),
            [](const CFeed* a, const CFeed* b) { return a->scheduleSerial < b->scheduleSerial; });
  return feeds;
}

}  // namespace vireloft
