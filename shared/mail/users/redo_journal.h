#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace vireloft {

// Writes that must replace bytes in place, collected between flushes and
// made durable together: the journal file (every write and a CRC-32) is
// written and synced, then each write is made in place and synced, then
// the journal is deleted. A journal whose checksum holds is replayed on
// open; any other is discarded. Files are named relative to the journal's
// folder. One thread at a time.
class CRedoJournal {
 public:
  // Limits on a journal read back from disk.
  static constexpr uint64_t kMaxJournalBytes = 1ULL << 31;
  static constexpr uint32_t kMaxNameLength = 255;

  explicit CRedoJournal(std::string path);

  // A later write of the same file and offset replaces the earlier one.
  // False for a file outside the journal's folder.
  bool Stage(const std::string& path, uint64_t offset, std::string bytes);
  bool Empty() const { return writes_.empty(); }
  // False when a write failed; the staged writes are kept for the next
  // commit (and a synced journal stays for replay).
  bool Commit();
  // 0 when nothing was to do or the journal was replayed, 1 when a damaged
  // journal was discarded, -1 when the replay could not write.
  static int Replay(const std::string& path);

  // Called at named points of Commit (tests stop the process there).
  static void SetCrashPointHook(void (*hook)(const char* point)) { hook_ = hook; }

 private:
  static bool Apply(const std::string& folder,
                    const std::map<std::pair<std::string, uint64_t>, std::string>& writes);

  std::string path_;
  std::string folder_;
  std::map<std::pair<std::string, uint64_t>, std::string> writes_;
  static void (*hook_)(const char* point);
};

}  // namespace vireloft
