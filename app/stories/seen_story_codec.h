#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/stories/seen_story_index.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// The text of a seen-story cache file: a line "key:mark:first:last" per
// entry, in the order of a table of kSeenFileBuckets buckets (HashString's:
// a key's bucket is (hash + 1) % buckets), each bucket keeping the order in
// which its entries came; "emptycache" for a cache without entries, which
// reads back as that key. The mark field holds the last-seen time's low 28
// bits, with kSeenUrlMark set for a marked entry.
inline constexpr uint32_t kSeenFileBuckets = 1024;
inline constexpr char kEmptySeenFile[] = "emptycache";

// Adds an entry per line of text (consumed) to index: a line without a key
// is skipped; missing fields read as 0, a last-seen time of 0 as the
// first-seen one, and of the mark bits only kSeenUrlMark is kept. With
// onlyNew a key the index holds already is skipped. Answers the number
// added.
int ReadSeenLines(CStrBuf& text, bool onlyNew, CSeenStoryIndex& index);

// The entries a save writes, in line order: those with a key last seen at
// or after cutOff (-1: every one; below -1: none).
std::vector<CSeenUrlEntry*> SeenEntriesToWrite(const CSeenStoryIndex& index, int64_t cutOff);

// Appends the lines of the entries (marked, every one with markAll), with
// the text reserved at its exact size first. Empty for no entries: the
// file's text is then kEmptySeenFile.
template <class Text>
void AppendSeenLines(const std::vector<CSeenUrlEntry*>& written, bool markAll, Text& out) {
  // "key:mark:first:last\n" as "%s:%ld:%ld:%ld\n" writes it.
  auto markFieldOf = [markAll](const CSeenUrlEntry* entry) {
    long markField = long(entry->lastSeen & (kSeenUrlMark - 1));
    if (entry->Marked() || markAll) markField |= kSeenUrlMark;
    return markField;
  };
  char number[24];
  auto digits = [&number](long value) {
    return size_t(std::to_chars(number, number + sizeof number, value).ptr - number);
  };
  size_t bytes = out.size();
  for (const CSeenUrlEntry* entry : written) {
    bytes += size_t(entry->KeyLength()) + 4 + digits(markFieldOf(entry)) + digits(long(entry->firstSeen)) +
             digits(long(entry->lastSeen));
  }
  out.reserve(bytes);
  for (const CSeenUrlEntry* entry : written) {
    entry->AppendKey(out);
    for (const long value : {markFieldOf(entry), long(entry->firstSeen), long(entry->lastSeen)}) {
      out.push_back(':');
      const std::to_chars_result end = std::to_chars(number, number + sizeof number, value);
      out.append(number, end.ptr);
    }
    out.push_back('\n');
  }
}

// The index becomes what reading the file of written (written with
// markAll, entries last seen before cutOff left out) gives: the entries
// written, a key written twice only once (its first line), marks reduced
// to kSeenUrlMark, a zero last-seen time taken from the first-seen one,
// and for no entries the one entry kEmptySeenFile.
void KeepAsWritten(CSeenStoryIndex& index, const std::vector<CSeenUrlEntry*>& written, int64_t cutOff,
                   bool markAll);

}  // namespace vireloft
