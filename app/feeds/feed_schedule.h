#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <vector>

namespace vireloft {

class CFeed;

// Numbers of content changes, from one sequence for the whole process:
// each call answers a number above every one answered before. Whether a
// feed changed since an event is the comparison of its number with the
// last one answered at that event, never of wall-clock times (the clock
// steps and repeats hours). Thread-safe.
uint64_t NextChangeNumber();
// The last number answered (0 before the first).
uint64_t LastChangeNumber();

// The configured feeds in three orders the main loop asks about on every
// turn: when each waiting feed falls due, which feeds are in a download,
// and in which order their content last changed. Each answer costs what is
// due, busy or changed, never a look at every configured feed. A feed is
// in it from Add to Remove under a serial that gives the table's order;
// the feed carries its places (see CFeed), the schedule keeps the orders.
// Does not own the feeds: whoever deletes one removes it first.
// Main-loop thread only.
class CFeedSchedule {
 public:
  // The due time of a feed that is not waiting to be due.
  static constexpr int64_t kNotDue = std::numeric_limits<int64_t>::max();

  CFeedSchedule() = default;
  CFeedSchedule(const CFeedSchedule&) = delete;
  CFeedSchedule& operator=(const CFeedSchedule&) = delete;

  // Takes the feed in after the feeds already in it, in no order yet.
  void Add(CFeed* feed);
  // Takes the feed out of every order; later calls for it change nothing.
  void Remove(CFeed* feed);
  bool Holds(const CFeed* feed) const;
  // The feed falls due at the second due (kNotDue: it is not waiting) and
  // is, or is not, in a download.
  void Place(CFeed* feed, int64_t due, bool busy);
  // The feeds stop waiting to be due (each as Place with kNotDue, their
  // busy mark unchanged).
  void LeaveDue(std::span<CFeed* const> feeds);
  // The feed's content changed: it goes to the end of the change order
  // under a new change number (NextChangeNumber).
  void NoteChange(CFeed* feed);

  // The first second at which a feed is due; kNotDue with none.
  int64_t NextDue() const;
  // The feeds due by now, in table order.
  std::vector<CFeed*> DueBy(int64_t now);
  // Feeds in a download, by serial (table order).
  const std::map<uint64_t, CFeed*>& Busy() const { return busy_; }
  // A content change: its number and its feed, null once the feed changed
  // again (a later entry holds it) or left the schedule.
  struct Change {
    uint64_t number;
    CFeed* feed;
  };
  // The changes numbered after number, oldest first.
  std::span<const Change> ChangesAfter(uint64_t number) const;
  // Feeds whose content changed, by the number of their last change.
  size_t ChangedCount() const { return changes_.size() - overtaken_; }
  size_t WaitingCount() const { return due_.size(); }

  // Feeds the due and change look-ups have looked at, for tests that hold
  // a turn's cost to what is due.
  uint64_t looks = 0;

 private:
  // Takes the feed's last change out of the change order.
  void DropChange(CFeed* feed);
  // The due heap: the feed goes in or out, or an entry moves to its place.
  void PushDue(CFeed* feed);
  void EraseDue(CFeed* feed);
  void SiftUp(size_t slot);
  void SiftDown(size_t slot);
  void Put(size_t slot, CFeed* feed);

  // The waiting feeds as a binary heap, the earliest (due second, serial)
  // on top; each feed keeps its slot (CFeed::dueSlot).
  std::vector<CFeed*> due_;
  std::map<uint64_t, CFeed*> busy_;
  // By number, appended as changes come: numbers only grow. Entries whose
  // feed changed again or left are nulled, and dropped once they are half.
  std::vector<Change> changes_;
  size_t overtaken_ = 0;
  uint64_t lastSerial_ = 0;
};

}  // namespace vireloft
