/*
 * Loads character maps from text files on first demand and shares them across the process.
 * LoadCodeTable fills a private map line by line, hands it to the static state under the lock,
 * then publishes a raw pointer to it. The getters read that pointer without the lock and give null
 * until a load has succeeded, so a load must come first.
 */
#include "shared/base/charset/code_tables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "shared/base/charset/charset_table.h"
#include "shared/base/io/paths.h"
#include "shared/platform/fs/stream.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {
namespace {

// Limits reads, not mappings: lines without a mapping count too, and a line over 99 characters
// takes several reads.
constexpr int kTableLineReads = 65536;
constexpr int kLineBufferSize = 100;
constexpr uint16_t kShiftJisMiddleDot = 0x30FB;
constexpr uint16_t kShiftJisMiddleDotBytes = 0x4581;  // 81 45

struct Tables {
  CMutex lock;  // guards loading; readers go through the published pointers
  std::unique_ptr<DoubleByteMap> maps[4] GUARDED_BY(lock);
  std::unique_ptr<uint16_t[]> tradToSimp GUARDED_BY(lock);
  std::atomic<const DoubleByteMap*> publishedMaps[4] = {};
  std::atomic<const uint16_t*> publishedTradToSimp{nullptr};
};

Tables& State() {
  static Tables tables;
  return tables;
}

// Slots 0-3 index the double-byte arrays; 4 stands for the separate traditional-to-simplified map
// and must never be used as an index.
int SlotOf(int charset) {
  switch (charset) {
    case kCharsetGb2312:
      return 0;
    case kCharsetBig5:
      return 1;
    case kCharsetKorean:
      return 2;
    case kCharsetShiftJis:
      return 3;
    case kCharsetTradToSimp:
      return 4;
    default:
      return -1;
  }
}

// One "left-right" line; false when the line holds no mapping in range.
bool ParseLine(const char* line, long* left, long* right) {
  const char* dash = std::strchr(line, '-');
  if (dash == nullptr) return false;
  char* end = nullptr;
  // strtol sets errno only on failure, so an old value would reject a good line.
  errno = 0;
  long a = std::strtol(line, &end, 0);
  // The first number must end right at the dash, so a space before it rejects the line; text after
  // the second number is ignored.
  if (end == line || end != dash || errno != 0) return false;
  const char* second = dash + 1;
  long b = std::strtol(second, &end, 0);
  if (end == second || errno != 0) return false;
  if (a < 0 || a > 0xFFFF || b < 0 || b > 0xFFFF) return false;
  *left = a;
  *right = b;
  return true;
}

// The reverse entry a double-byte line may leave: GB2312 and Big5 refuse a
// lead byte followed by a byte that cannot end their pairs.
bool KeepsReverse(int charset, unsigned first, unsigned second) {
  switch (charset) {
    case kCharsetGb2312:
      // A single byte such as 0x41 is no lead byte and passes; left 0x20B0 has lead 0xB0 with
      // second byte 0x20 and is refused.
      return !IsGbLeadByte(first) || (second >= 0xA1 && second <= 0xFE);
    case kCharsetBig5:
      return !IsBig5LeadByte(first) || (second >= 0x40 && second <= 0x7E) ||
             (second >= 0xA1 && second <= 0xFE);
    default:
      return true;
  }
}

void ReadLines(FILE* file, int charset, uint16_t* forward, uint16_t* reverse) {
  char line[kLineBufferSize];
  for (int i = 0; i < kTableLineReads; ++i) {
    if (std::fgets(line, sizeof line, file) == nullptr) break;
    long left = 0;
    long right = 0;
    if (!ParseLine(line, &left, &right)) continue;
    forward[left] = static_cast<uint16_t>(right);
    if (reverse == nullptr) continue;
    unsigned first = left & 0xFF;
    unsigned second = (left >> 8) & 0xFF;
    // For GB2312, "0xA1B0-0x554A" sets forward[0xA1B0] to 0x554A and, with first 0xB0 and second
    // 0xA1, reverse[0x554A] to 0xA1B0. A refused pair writes 0, which also clears an earlier entry
    // for that code.
    reverse[right] = KeepsReverse(charset, first, second) ? static_cast<uint16_t>(left) : 0;
  }
  // Set after the loop so that it overrides the file.
  if (charset == kCharsetShiftJis) reverse[kShiftJisMiddleDot] = kShiftJisMiddleDotBytes;
}

}  // namespace

// Must cover the same charsets as SlotOf, because LoadCodeTable uses the name without a null
// check.
const char* CodeTableFileName(int charset) {
  switch (charset) {
    case kCharsetGb2312:
      return "chsimplified_ucs2.tbl";
    case kCharsetBig5:
      return "chtraditional_ucs2.tbl";
    case kCharsetKorean:
      return "korean_ucs2.tbl";
    case kCharsetShiftJis:
      return "shiftjis_ucs2.tbl";
    case kCharsetTradToSimp:
      return "ucs2chtrad_ucs2chsimp.tbl";
    default:
      return nullptr;
  }
}

void CodeTablePath(const char* folder, const char* fileName, char* path, int size) {
  // The result is not checked here; if the folder is still missing, opening the file fails and the
  // load returns -3.
  if (access(folder, R_OK) != 0) CreateFolderPath(folder, 0700);
  size_t n = std::strlen(folder);
  const char* separator = (n > 0 && (folder[n - 1] == '/' || folder[n - 1] == '\\')) ? "" : "/";
  std::snprintf(path, size, "%s%s%s", folder, separator, fileName);
}

int LoadCodeTable(int charset, const char* folder) {
  int slot = SlotOf(charset);
  if (slot < 0) return -2;
  if (IsCodeTableLoaded(charset)) return 0;
  Tables& t = State();
  CMutexLock guard(t.lock);
  // Another thread may have loaded the table during the wait for the lock; loading again would
  // free a map that readers already hold.
  if (IsCodeTableLoaded(charset)) return 0;
  char path[4096];
  CodeTablePath(folder, CodeTableFileName(charset), path, sizeof path);
  FILE* file = platform::OpenStream(path, "rb");
  if (file == nullptr) return -3;
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
  if (slot == 4) {
    auto map = std::make_unique<uint16_t[]>(65536);
    ReadLines(file, charset, map.get(), nullptr);
    t.tradToSimp = std::move(map);
    // Published only once filled: this release pairs with the getter's acquire, so a reader that
    // sees the pointer sees the whole map.
    t.publishedTradToSimp.store(t.tradToSimp.get(), std::memory_order_release);
  } else {
    auto map = std::make_unique<DoubleByteMap>();
    std::memset(map.get(), 0, sizeof *map);
    ReadLines(file, charset, map->forward, map->reverse);
    t.maps[slot] = std::move(map);
    t.publishedMaps[slot].store(t.maps[slot].get(), std::memory_order_release);
  }
  return 0;
}

bool IsCodeTableLoaded(int charset) {
  int slot = SlotOf(charset);
  if (slot < 0) return false;
  if (slot == 4) return GetTraditionalToSimplifiedMap() != nullptr;
  return GetDoubleByteMap(charset) != nullptr;
}

const DoubleByteMap* GetDoubleByteMap(int charset) {
  int slot = SlotOf(charset);
  // Slot 4 lies past the end of the four-element array.
  if (slot < 0 || slot == 4) return nullptr;
  return State().publishedMaps[slot].load(std::memory_order_acquire);
}

const uint16_t* GetTraditionalToSimplifiedMap() {
  return State().publishedTradToSimp.load(std::memory_order_acquire);
}

// Map pointers fetched earlier dangle after this, so no conversion may be running.
void UnloadCodeTablesForTest() {
  Tables& t = State();
  CMutexLock guard(t.lock);
  for (int i = 0; i < 4; ++i) {
    t.publishedMaps[i].store(nullptr);
    t.maps[i].reset();
  }
  t.publishedTradToSimp.store(nullptr);
  t.tradToSimp.reset();
}

// Expects b as 0-255; a negative char would widen to a huge value and fail every range.
bool IsDoubleByteLead(int charset, unsigned b) {
  switch (charset) {
    case kCharsetGb2312:
      return IsGbLeadByte(b);
    case kCharsetBig5:
      return IsBig5LeadByte(b);
    case kCharsetKorean:
      return IsKoreanLeadByte(b);
    case kCharsetShiftJis:
      return IsShiftJisLeadByte(b);
    default:
      return false;
  }
}

}  // namespace vireloft
