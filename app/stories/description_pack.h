#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

class CGroupDictionary;

// A story's description and raw description compressed together into one
// text without NUL bytes (a pack), so that the story stores it like any of
// its texts. Every feed keeps its stories between cycles and long
// descriptions are most of their bytes; a page reads them back when it
// filters or prints a story. Layout before escaping: a mark byte (both
// texts; the raw text equal to the description; or the description made
// from the raw text by the caller's cleaner, kept as the raw text only),
// the description's length and (unless equal) the raw text's as LEB128,
// then one zstd frame of the description followed by the raw text (which
// mostly repeats it), or of the raw text alone. Escaping turns 0x00 into
// 0x01 0x02 and 0x01 into 0x01 0x03. Any thread; each keeps its own zstd
// contexts.

// Descriptions shorter than this together stay plain: compression gains
// little on them.
inline constexpr size_t kPackMinBytes = 256;

// The descriptions of several stories of one feed compressed as one zstd
// frame (a group): the stories of a feed share their words, markup and
// links, which a frame a story cannot use (at 12 KB feeds of 14 stories a
// group holds their texts in about half the bytes the stories' own packs
// take). Each story keeps a short entry in place of a pack, read with
// the group (UnpackDescription); PackedTextLength reads both kinds alike.
// Reading an entry inflates its group once into the reading thread's last
// group, so the stories of one feed read one after the other inflate it
// once. Groups are compressed with the process's group dictionary once it
// is trained (see Make): feeds share their language and markup with each
// other too, which a frame of one feed's texts cannot use. Immutable once
// made; counted; any thread.
class CDescriptionGroup {
 public:
  // A group of plain bytes (the members' texts one after the other, as
  // AppendGroupTexts lays them), or null when compression fails. Until the
  // group dictionary is trained, the plain texts of the first groups are
  // kept as its samples (kDictionarySampleBytes of them), and a thread of
  // its own trains it from them once they are there and the process is
  // idle (StartGroupDictionaryTraining); should zstd train none from them,
  // groups go on without one.
  // roomBytes: room in the group's block for the caller's objects (Room),
  // which live no longer than the group.
  static CDescriptionGroup* Make(const std::string& plain, size_t roomBytes = 0);
  CDescriptionGroup(const CDescriptionGroup&) = delete;
  CDescriptionGroup& operator=(const CDescriptionGroup&) = delete;

  void AddRef() const { references_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const;

  size_t PlainLength() const { return plainLength_; }
  // Bytes the group keeps for its texts, its own fields included (the
  // room is the caller's).
  size_t Bytes() const { return sizeof(*this) + frameLength_; }
  // The plain bytes, inflated into this thread's last group unless it is
  // this one already; valid until the thread reads another group. Null
  // when the frame is damaged, which only a fault of our own can cause.
  const std::string* Inflated() const;
  // The room asked of Make, after the frame, aligned for any object.
  char* Room() { return const_cast<char*>(Frame()) + RoomOffset(frameLength_); }

 private:
  friend class CSharedInflations;
  // Inflates the frame into plain; false when it is damaged.
  bool InflateInto(std::string& plain) const;

  CDescriptionGroup(uint64_t serial, uint32_t plainLength, uint32_t frameLength,
                    const CGroupDictionary* dictionary)
      : serial_(serial), plainLength_(plainLength), frameLength_(frameLength), dictionary_(dictionary) {}
  const char* Frame() const { return reinterpret_cast<const char*>(this + 1); }
  static size_t RoomOffset(size_t frameLength) {
    return (frameLength + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
           alignof(std::max_align_t);
  }

  mutable std::atomic<int> references_{1};
  uint64_t serial_;  // tells the groups apart in the thread's last group
  uint32_t plainLength_;
  uint32_t frameLength_;  // the frame's bytes follow the fields
  // The dictionary the frame was made with, or null; dictionaries live as
  // long as the process.
  const CGroupDictionary* dictionary_;
};

// The groups one render of many stories reads on several threads, each
// inflated once: a page's stories in date order take turns between feeds,
// so that each thread's last group (see Inflated) is rarely the one read
// next. While a table is current on a thread (Scope), a read there of a
// group takes its text from the table, inflated by the first read of it
// (the others wait for it). The texts are kept until the table goes; a
// group beyond its room or its bytes is read as before.
class CSharedInflations {
 public:
  // Room for the groups of this many stories (each feed's stories share a
  // group), and for texts of kSharedInflationBytes.
  explicit CSharedInflations(size_t stories);
  CSharedInflations(const CSharedInflations&) = delete;
  CSharedInflations& operator=(const CSharedInflations&) = delete;

  // Makes the table current on this thread while it lasts.
  class Scope {
   public:
    explicit Scope(CSharedInflations& table);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CSharedInflations* outer_;
  };

  // The table current on this thread, or null.
  static CSharedInflations* Current();
  // The group's plain bytes from the table (inflated now when this is its
  // first read); null when it has no room for it, or the frame is damaged.
  const std::string* Find(const CDescriptionGroup& group);
  // Groups inflated into the table.
  size_t InflatedCount() const { return inflated_.load(std::memory_order_relaxed); }

 private:
  enum State : int { kEmpty, kReady, kDamaged };
  struct Slot {
    std::atomic<const CDescriptionGroup*> group{nullptr};
    std::atomic<int> state{kEmpty};
    std::string plain;
  };
  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  std::atomic<size_t> bytes_{0};
  std::atomic<size_t> inflated_{0};
};
inline constexpr size_t kSharedInflationBytes = 64 << 20;
// Slots a table has at most: groups of 512 bytes on average fill its bytes.
inline constexpr size_t kSharedInflationSlotsMost = kSharedInflationBytes / 512;

// Plain bytes of the first groups a process makes that train its group
// dictionary (each group's text counted up to kDictionarySampleMost), and
// the dictionary's size. zstd's trainer does best with many times the
// dictionary's size in samples: 1 MB, the first hundred feeds of a large
// installation, trains in about a tenth of a second and gives nearly what
// ten times as much does. Over 12 KB feeds of 14 stories a feed's group
// took 2,300 bytes with a dictionary trained from 1 MB (2,283 from 9 MB)
// at zstd's level 3, against 2,742 without one at level 1 (the level of a
// group without the dictionary: level 3 alone makes them no smaller).
inline constexpr size_t kDictionarySampleBytes = 1 << 20;
inline constexpr size_t kDictionarySampleMost = 64 * 1024;
inline constexpr size_t kGroupDictionaryBytes = 110 * 1024;

// Trains a group dictionary from samples (each the plain text of a group)
// on this thread and makes it the one groups are made with from now on,
// in place of any made before (which the groups made with it keep): for
// tests, which cannot wait for the first groups' samples. False, with
// nothing changed, when zstd cannot train one from them.
bool TrainGroupDictionary(const std::vector<std::string>& samples);
// Groups are made with a dictionary now.
bool GroupDictionaryReady();
// The process is idle: when the first groups' samples are all there and
// no dictionary is being trained from them, a thread of its own trains it
// now. Until then groups are made without one, so that the training does
// not take a processor from the first cycle's parses. Any thread; does
// nothing after its first start.
void StartGroupDictionaryTraining();

// A group holds at least this many bytes of plain text before the next
// story starts a new one; reading a story inflates at most its group.
inline constexpr size_t kGroupPlainBytes = 64 * 1024;
// A story's descriptions take part in a group when they hold this many
// bytes or more together and their frame text at most kGroupStoryBytes (a
// longer one keeps a pack of its own, which a read inflates alone). Below
// it the copy a story is replaced by costs more time than the bytes it
// saves are worth: over 1,000 feeds of 65 stories of 80-byte descriptions,
// grouping them took a quarter longer to parse for 2 KB a feed.
inline constexpr size_t kGroupMinBytes = 128;
inline constexpr size_t kGroupStoryBytes = 16 * 1024;

// The bytes a story's descriptions put into a group's plain text: the
// description, the raw text after it unless equal (same), or the raw text
// alone when cleaned (as PackDescriptions decides).
size_t GroupTextLength(size_t descriptionLength, size_t rawLength, bool same, bool cleaned);
// Appends the story's frame text to plain and sets entry to what the story
// keeps (without NUL bytes): a mark, the lengths and where the text starts
// in plain. cleaned as PackDescriptions's.
void AppendGroupTexts(const char* description, size_t descriptionLength, const char* raw, size_t rawLength,
                      bool cleaned, std::string& plain, std::string& entry);

// Makes a description from a raw one (lengths in bytes); see
// CleanDescriptionText.
using DescriptionCleaner = void (*)(int length, const char* raw, CStrBuf& out);

// Packs the two texts into out when the pack is smaller than plainBytes
// (what keeping them plain costs, NULs included) by an eighth at least.
// cleaned: the description is what the reader's cleaner makes of the raw
// text, so only the raw text is kept. False, out unspecified, when it is
// not smaller, or for texts under kPackMinBytes.
bool PackDescriptions(const char* description, size_t descriptionLength, const char* raw, size_t rawLength,
                      bool cleaned, size_t plainBytes, std::string& out);

// The plain length of the description (raw false) or the raw description
// (raw true) of a pack or a group's entry.
size_t PackedTextLength(const char* pack, bool raw);

// Sets out to the description or the raw description of a pack made by
// PackDescriptions, or of a group's entry made by AppendGroupTexts with
// its group; cleaner makes the description of one that keeps only the raw
// text, as it did when it was made. False (out empty) when the pack or
// the group is damaged or an entry comes without its group, which only a
// fault of our own can cause.
bool UnpackDescription(const char* pack, size_t packLength, bool raw, DescriptionCleaner cleaner,
                       CStrBuf& out, const CDescriptionGroup* group = nullptr);

}  // namespace vireloft
