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
  if (feed->changeNumber != 0) changes_.erase(feed->changeNumber);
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
  if (feed->changeNumber != 0) changes_.erase(feed->changeNumber);
  feed->changeNumber = ++lastChange_;
  changes_.emplace(feed->changeNumber, feed);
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
