/*
 * Gathers socket handles into one poll array and answers readiness questions from the results of
 * the last wait. slotOf_ maps a handle to its array position, so lookups need no search. Handles
 * are added first, then a wait fills revents, which the queries read and MarkReady can extend by
 * hand.
 */
#include "shared/net/socket/select_set.h"

#include <new>

#include "shared/platform/net/sockets.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {

void CSelectSet::Clear() {
  // Resets only the slots in use, which needs polls_ intact; hence it comes before the clear.
  for (const pollfd& entry : polls_) slotOf_[size_t(entry.fd)] = -1;
  polls_.clear();
  handles_.clear();
  width_ = 0;
  waitLimit_ = -1;
}

int CSelectSet::AddEvents(int handle, short events) {
  if (handle < 0) return -1;
  try {
    if (size_t(handle) >= slotOf_.size()) slotOf_.resize(size_t(handle) + 1, -1);
    // A handle added twice shares one entry. On an empty set, Add(7, true) takes slot 0 and
    // AddWrite(7) then adds POLLOUT to it; the width is 8 both times.
    int& slot = slotOf_[size_t(handle)];
    if (slot < 0) {
      polls_.push_back(pollfd{handle, 0, 0});
      slot = int(polls_.size()) - 1;
    }
    polls_[size_t(slot)].events |= events;
    handles_.push_back(handle);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (handle + 1 > width_) width_ = handle + 1;
  return width_;
}

int CSelectSet::Add(int handle, bool readOnly) {
  return AddEvents(handle, short(readOnly ? POLLIN : POLLIN | POLLOUT));
}

int CSelectSet::AddWrite(int handle) { return AddEvents(handle, POLLOUT); }

int CSelectSet::Select(int milliseconds) {
  timeoutSeconds = milliseconds / 1000;
  timeoutMicroseconds = (milliseconds % 1000) * 1000L;
  for (pollfd& entry : polls_) entry.revents = 0;
  return platform::SocketPoll(polls_.data(), polls_.size(), milliseconds);
}

const pollfd* CSelectSet::EntryOf(int handle) const {
  if (handle < 0 || size_t(handle) >= slotOf_.size()) return nullptr;
  int slot = slotOf_[size_t(handle)];
  return slot < 0 ? nullptr : &polls_[size_t(slot)];
}

bool CSelectSet::IsReadable(int handle) const {
  const pollfd* entry = EntryOf(handle);
  // A hang-up counts as readable, so the reader gets to see the end of the stream.
  return entry != nullptr && (entry->events & POLLIN) != 0 && (entry->revents & (POLLIN | POLLHUP)) != 0;
}

bool CSelectSet::IsWritable(int handle) const {
  const pollfd* entry = EntryOf(handle);
  return entry != nullptr && (entry->events & POLLOUT) != 0 && (entry->revents & POLLOUT) != 0;
}

bool CSelectSet::HasException(int handle) const {
  const pollfd* entry = EntryOf(handle);
  return entry != nullptr && (entry->revents & (POLLERR | POLLNVAL)) != 0;
}

bool CSelectSet::WaitAny(int milliseconds) {
  // An empty set returns at once instead of sleeping for the time-out.
  if (handles_.empty()) return false;
  if (Select(milliseconds) <= 0) return false;
  for (const pollfd& entry : polls_) {
    if (IsReady(entry.fd) && !HasException(entry.fd)) return true;
  }
  return false;
}

bool CSelectSet::WaitForOthers(int milliseconds) {
  std::vector<pollfd> others;
  for (const pollfd& entry : polls_) {
    // Entries that already have results are left out, since they could end the new wait
    // immediately.
    if (entry.revents == 0) others.push_back(pollfd{entry.fd, entry.events, 0});
  }
  if (others.empty()) {
    SleepMs(uint32_t(milliseconds));
    return false;
  }
  if (platform::SocketPoll(others.data(), others.size(), milliseconds) <= 0) return false;
  bool ready = false;
  for (const pollfd& entry : others) {
    if (entry.revents == 0) continue;
    // Merged into the main array, so the usual queries see late arrivals beside the earlier
    // results.
    polls_[size_t(slotOf_[size_t(entry.fd)])].revents |= entry.revents;
    if ((entry.revents & (POLLERR | POLLNVAL)) == 0) ready = true;
  }
  return ready;
}

void CSelectSet::MarkReady(int handle) {
  if (handle < 0 || size_t(handle) >= slotOf_.size() || slotOf_[size_t(handle)] < 0) return;
  pollfd& entry = polls_[size_t(slotOf_[size_t(handle)])];
  // Marks only the events the handle was added for; the mark lasts until the next Select clears
  // it.
  entry.revents |= short(entry.events & (POLLIN | POLLOUT));
}

void CSelectSet::LimitWait(int milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  // The shortest limit wins, and -1 means none yet: 500, then 200, then 800 leaves 200.
  if (waitLimit_ < 0 || milliseconds < waitLimit_) waitLimit_ = milliseconds;
}

int FdSetCapacity() { return 8192; }

}  // namespace vireloft
