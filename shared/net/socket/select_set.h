#pragma once

#include <poll.h>

#include <vector>

namespace vireloft {

// The readiness set the multiplexers and the main loop share: every handle
// added is kept in order (duplicates too); each distinct handle has one poll
// entry. There is no fixed capacity: Add fails only for a handle of -1 or
// when memory runs out, and the caller then closes that connection.
// Readable means POLLIN or POLLHUP, writable POLLOUT, an exception POLLERR
// or POLLNVAL. Used by one thread.
class CSelectSet {
 public:
  CSelectSet() = default;
  virtual ~CSelectSet() = default;
  CSelectSet(const CSelectSet&) = delete;
  CSelectSet& operator=(const CSelectSet&) = delete;

  void Clear();
  // Adds the handle for reading and exceptions, and for writing unless
  // readOnly; returns the highest handle plus one, or -1.
  int Add(int handle, bool readOnly);
  // Adds the handle for writing and exceptions.
  int AddWrite(int handle);
  // Waits up to milliseconds (0 = poll): the count of ready handles, 0 on
  // time-out or interruption, -1 on error.
  int Select(int milliseconds);
  bool IsReadable(int handle) const;
  bool IsWritable(int handle) const;
  bool HasException(int handle) const;
  bool IsReady(int handle) const { return IsReadable(handle) || IsWritable(handle); }
  // Whether the handle was added since the last Clear.
  bool Contains(int handle) const { return EntryOf(handle) != nullptr; }
  // True when some listed handle is ready without an exception after a wait
  // of milliseconds; false at once for an empty set.
  bool WaitAny(int milliseconds);
  // Waits up to milliseconds on the handles that are not ready yet and adds
  // what they report to the result of the last wait; true when one became
  // ready. Paces a pass whose ready handles nobody took, without missing
  // the others.
  bool WaitForOthers(int milliseconds);
  // A handle added after the wait (a peer just accepted, a connection just
  // opened) counts as ready for what it was added for: its owner tries it
  // at once, without blocking, instead of waiting for the next pass.
  void MarkReady(int handle);
  // An owner with work due sooner than the next wait would end (a throttled
  // connection, a state machine's time-out) asks for a shorter one; the
  // smallest request since Clear wins, -1 when none.
  void LimitWait(int milliseconds);
  int WaitLimit() const { return waitLimit_; }

  int Count() const { return int(handles_.size()); }
  const std::vector<int>& Handles() const { return handles_; }
  int PollEntryCount() const { return int(polls_.size()); }

  long timeoutSeconds = 0;
  long timeoutMicroseconds = 0;

 private:
  int AddEvents(int handle, short events);
  const pollfd* EntryOf(int handle) const;

  std::vector<int> handles_;   // in order of addition, duplicates included
  std::vector<pollfd> polls_;  // one per distinct handle
  std::vector<int> slotOf_;    // handle -> index in polls_, -1 when absent
  int width_ = 0;              // highest handle plus one
  int waitLimit_ = -1;         // ms, -1 for none
};

// The number of handles one set of the original layout held.
int FdSetCapacity();

}  // namespace vireloft
