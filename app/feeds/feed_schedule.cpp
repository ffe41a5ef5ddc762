/*
 * Keeps feeds in a binary heap by due second, a map of busy feeds by serial and a list of changes
 * by number. The feed itself carries its keys and heap slot (scheduleSerial, scheduledDue,
 * dueSlot, changeNumber), so its place is found without a search through the feeds, and these
 * fields must change together with the containers. Add comes first, as the other calls ignore a
 * feed whose serial is 0. Place and LeaveDue move feeds in and out of the heap, and NoteChange
 * appends to the list.
 */
#include "app/feeds/feed_schedule.h"

#include <algorithm>
#include <atomic>

#include "app/feeds/feed.h"

namespace vireloft {

namespace {

// The first number answered is 1, which leaves 0 free to mean "no change" in a feed's
// changeNumber.
std::atomic<uint64_t> g_lastChange{0};

// The heap's order: the earlier due second, then the earlier serial.
bool DueBefore(const CFeed* a, const CFeed* b) {
  return a->scheduledDue != b->scheduledDue ? a->scheduledDue < b->scheduledDue
                                            : a->scheduleSerial < b->scheduleSerial;
}

}  // namespace

// The atomic addition alone makes each number unique; relaxed order publishes no other data to the
// reading thread.
uint64_t NextChangeNumber() { return g_lastChange.fetch_add(1, std::memory_order_relaxed) + 1; }

uint64_t LastChangeNumber() { return g_lastChange.load(std::memory_order_relaxed); }

void CFeedSchedule::Add(CFeed* feed) {
  if (feed == nullptr || feed->scheduleSerial != 0) return;
  // Serials are not reused: a feed removed and added again goes behind the others.
  feed->scheduleSerial = ++lastSerial_;
  feed->scheduledDue = kNotDue;
  feed->changeNumber = 0;
}

void CFeedSchedule::Remove(CFeed* feed) {
  if (!Holds(feed)) return;
  // The heap, the busy map and the change list are cleared while the feed still holds the slot,
  // serial and number that find its entries; the fields are reset afterwards.
  if (feed->scheduledDue != kNotDue) EraseDue(feed);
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
    if (feed->scheduledDue != kNotDue) EraseDue(feed);
    // Must be set before PushDue, which sifts the feed by this value.
    feed->scheduledDue = due;
    if (due != kNotDue) PushDue(feed);
  }
  if (busy) {
    busy_.emplace(feed->scheduleSerial, feed);
  } else {
    busy_.erase(feed->scheduleSerial);
  }
}

void CFeedSchedule::LeaveDue(std::span<CFeed* const> feeds) {
  for (CFeed* feed : feeds) {
    if (!Holds(feed) || feed->scheduledDue == kNotDue) continue;
    EraseDue(feed);
    feed->scheduledDue = kNotDue;
  }
}

void CFeedSchedule::NoteChange(CFeed* feed) {
  if (!Holds(feed)) return;
  // Runs first because it finds the old entry by the old number, which the next line overwrites.
  DropChange(feed);
  feed->changeNumber = NextChangeNumber();
  changes_.push_back({feed->changeNumber, feed});
}

void CFeedSchedule::DropChange(CFeed* feed) {
  if (feed->changeNumber == 0) return;
  auto found = std::lower_bound(changes_.begin(), changes_.end(), feed->changeNumber,
                                [](const Change& change, uint64_t number) { return change.number < number; });
  if (found == changes_.end() || found->number != feed->changeNumber) return;
  // The entry is nulled but keeps its number, so the list stays sorted for the binary searches.
  found->feed = nullptr;
  feed->changeNumber = 0;
  // Sweeps once at least half the entries are null, which spreads the cost over many changes. With
  // 5 entries the second drop gives 4 < 5 and waits; the third gives 6 and sweeps, leaving 2.
  if (++overtaken_ * 2 < changes_.size()) return;
  std::erase_if(changes_, [](const Change& change) { return change.feed == nullptr; });
  overtaken_ = 0;
}

// For numbers 3, 5 and 9, asking after 5 gives just 9. The span points into changes_, so a later
// NoteChange or Remove can invalidate it, and its entries may have a null feed.
std::span<const CFeedSchedule::Change> CFeedSchedule::ChangesAfter(uint64_t number) const {
  auto first = std::upper_bound(changes_.begin(), changes_.end(), number,
                                [](uint64_t after, const Change& change) { return after < change.number; });
  return {first, changes_.end()};
}

int64_t CFeedSchedule::NextDue() const { return due_.empty() ? kNotDue : due_.front()->scheduledDue; }

// The feeds stay in the heap; they are answered again until Place or LeaveDue moves them.
std::vector<CFeed*> CFeedSchedule::DueBy(int64_t now) {
  // A slot that is not due has no due slot below it: the walk stops there.
  std::vector<CFeed*> feeds;
  std::vector<size_t> slots;
  if (!due_.empty()) slots.push_back(0);
  while (!slots.empty()) {
    const size_t slot = slots.back();
    slots.pop_back();
    if (due_[slot]->scheduledDue > now) continue;
    ++looks;
    feeds.push_back(due_[slot]);
    for (size_t child = 2 * slot + 1; child <= 2 * slot + 2 && child < due_.size(); ++child)
      slots.push_back(child);
  }
  // The walk meets feeds in heap order, which is neither by time nor by serial.
  std::sort(feeds.begin(), feeds.end(),
            [](const CFeed* a, const CFeed* b) { return a->scheduleSerial < b->scheduleSerial; });
  return feeds;
}

void CFeedSchedule::Put(size_t slot, CFeed* feed) {
  due_[slot] = feed;
  feed->dueSlot = uint32_t(slot);
}

void CFeedSchedule::PushDue(CFeed* feed) {
  due_.push_back(feed);
  Put(due_.size() - 1, feed);
  SiftUp(due_.size() - 1);
}

void CFeedSchedule::EraseDue(CFeed* feed) {
  const size_t slot = feed->dueSlot;
  CFeed* last = due_.back();
  due_.pop_back();
  // The feed was itself the last entry: with 5 feeds and slot 4, the size is now 4 and no hole is
  // left.
  if (slot == due_.size()) return;
  Put(slot, last);
  // The last entry may come from another branch, so it can be earlier than its new parent or later
  // than its new children. SiftDown starts from dueSlot because SiftUp may have moved it.
  SiftUp(slot);
  SiftDown(last->dueSlot);
}

void CFeedSchedule::SiftUp(size_t slot) {
  CFeed* feed = due_[slot];
  while (slot > 0 && DueBefore(feed, due_[(slot - 1) / 2])) {
    Put(slot, due_[(slot - 1) / 2]);
    slot = (slot - 1) / 2;
  }
  Put(slot, feed);
}

void CFeedSchedule::SiftDown(size_t slot) {
  CFeed* feed = due_[slot];
  for (;;) {
    size_t child = 2 * slot + 1;
    if (child >= due_.size()) break;
    // The earlier child must rise, or it would end up below a later sibling.
    if (child + 1 < due_.size() && DueBefore(due_[child + 1], due_[child])) ++child;
    if (!DueBefore(due_[child], feed)) break;
    Put(slot, due_[child]);
    slot = child;
  }
  Put(slot, feed);
}

}  // namespace vireloft
