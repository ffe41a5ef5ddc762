#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/base/text/str_buf.h"

namespace vireloft {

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
// once. Immutable once made; counted; any thread.
class CDescriptionGroup {
 public:
  // A group of plain bytes (the members' texts one after the other, as
  // AppendGroupTexts lays them), or null when compression fails.
  static CDescriptionGroup* Make(const std::string& plain);
  CDescriptionGroup(const CDescriptionGroup&) = delete;
  CDescriptionGroup& operator=(const CDescriptionGroup&) = delete;

  void AddRef() const { references_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const;

  size_t PlainLength() const { return plainLength_; }
  // Bytes the group keeps, its own fields included.
  size_t Bytes() const { return sizeof(*this) + frameLength_; }
  // The plain bytes, inflated into this thread's last group unless it is
  // this one already; valid until the thread reads another group. Null
  // when the frame is damaged, which only a fault of our own can cause.
  const std::string* Inflated() const;

 private:
  CDescriptionGroup(uint64_t serial, size_t plainLength, size_t frameLength)
      : serial_(serial), plainLength_(plainLength), frameLength_(frameLength) {}
  const char* Frame() const { return reinterpret_cast<const char*>(this + 1); }

  mutable std::atomic<int> references_{1};
  uint64_t serial_;  // tells the groups apart in the thread's last group
  size_t plainLength_;
  size_t frameLength_;  // the frame's bytes follow the fields
};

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
