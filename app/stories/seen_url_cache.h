#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "shared/base/containers/bucket_table.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CLogFile;

// The mark bit that survives a save and a load.
inline constexpr int kSeenUrlMark = 1 << 28;

// One seen key: its normalised text is the item name.
class CSeenUrlEntry : public CNamedItem {
 public:
  CSeenUrlEntry(const char* key, int markBits, int64_t firstSeenTime, int64_t lastSeenTime);

  int spare = 0;  // always 0
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
  int mark = 0;  // 0 or kSeenUrlMark after a load; any non-zero value counts as marked
};

// Which stories (or URLs) were seen and when: normalised keys with their
// first-seen and last-seen times and a mark, kept in a text file between
// runs ("key:mark:first:last" lines, or "emptycache"). Entries not seen for
// longer than the maximum age are dropped when the cache is saved. A save
// replaces the file atomically (synced as its SaveSync says); after a good
// save the entries are discarded, after a failed one they are kept. Owned
// by one feed or page; main-loop thread only.
class CSeenUrlCache {
 public:
  // When a save is synced. kEverySave: always (a page's marks). kNewEntries:
  // only when an entry was added since the file was last loaded or saved,
  // for an owner that never sets marks (a feed): first-seen times cannot
  // be read again, while a save that only moved last-seen times forward or
  // dropped aged entries is repeated by the owner's next refresh. Such an
  // unsynced save keeps what an earlier one synced where the file system
  // writes a renamed file's data before the rename (ext4 by default).
  enum class SaveSync { kEverySave, kNewEntries };

  CSeenUrlCache(const char* path, int maximumAgeSeconds);
  CSeenUrlCache(const CSeenUrlCache&) = delete;
  CSeenUrlCache& operator=(const CSeenUrlCache&) = delete;
  virtual ~CSeenUrlCache();

  // The key of a text: everything before "://" dropped, punctuation turned
  // into blanks, whitespace collapsed. Answers the key's length.
  static int MakeKey(const char* text, CStrBuf& out);

  // A new entry for MakeKey(key), keeping only bit 28 of the mark bits.
  virtual CSeenUrlEntry* Add(const char* key, int markBits, int64_t firstSeenTime, int spareNumber,
                             int64_t lastSeenTime);
  // Replaces the entries by the lines of text (consumed); with onlyNew a key
  // already read is skipped. Answers the number added.
  virtual int LoadText(CStrBuf& text, bool onlyNew);
  // Appends a line per entry last seen at or after the cut-off (-1: every
  // entry; below -1: none). Answers the number written.
  virtual int WriteText(CStrBuf& out, int64_t cutOff, bool markAllEntries);

  // The entry of MakeKey(key), its last-seen time set to now; null when absent.
  CSeenUrlEntry* FindAndTouch(const char* key);
  // The entry of MakeKey(key), or null; nothing changes.
  CSeenUrlEntry* Find(const char* key);
  // Empties the cache and reads the file; true when it had content.
  bool Load();
  // Writes the entries seen within the maximum age; true when the file was
  // replaced, after which the entries are discarded. On failure the old file
  // and the entries stay and the failure is logged.
  bool Save();
  // Save, then what Load would read back: the entries written stay (their
  // marks and times as read back from the file), without reading the file.
  // A failed save keeps the entries, as Save does.
  bool Refresh();
  // Discards the entries and saves.
  bool Clear();

  int Count() const { return entries_.itemCount; }
  // Failures of Save are written here when set (not owned).
  void SetLog(CLogFile* log) { log_ = log; }
  void SetSaveSync(SaveSync sync) { saveSync_ = sync; }

  // Fields in their documented order.
  CStr filePath;
  int maxAge = 0;
  bool markAll = false;

 private:
  // The item table: as many buckets as its entries need, up to
  // kLookupBuckets (more would cost more memory than their look-ups save).
  // The file lists its entries in the order of a table of kFileBuckets
  // buckets, each keeping the order in which its entries came (the order of
  // the table's list).
  static constexpr int kLookupBuckets = 1024;
  static constexpr uint32_t kFileBuckets = 1024;
  class Table : public CNamedItemTable {
   public:
    Table() : CNamedItemTable(kLookupBuckets, true) {}
  };
  // The entries a save writes (last seen at or after cutOff), in line order.
  std::vector<CSeenUrlEntry*> EntriesToWrite(int64_t cutOff);
  static void AppendLines(const std::vector<CSeenUrlEntry*>& written, bool markAllEntries, CStrBuf& out);
  // Save; with keep the table becomes what a load of the file would give.
  bool Write(bool keep);
  void KeepWritten(const std::vector<CSeenUrlEntry*>& written);

  Table entries_;
  CLogFile* log_ = nullptr;
  SaveSync saveSync_ = SaveSync::kEverySave;
  // Add was called since the last Load or good Save.
  bool added_ = false;
};

// The self-test: a cache "testurl.cache" in folder with a maximum age of 60
// seconds, four keys, two touched (the second after wait(70)), saved,
// emptied and loaded again; true when exactly the late-touched key remains.
// wait defaults to sleeping.
bool TestSeenUrlCache(const char* folder, const std::function<void(int seconds)>& wait = {});

}  // namespace vireloft
