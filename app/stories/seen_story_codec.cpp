#include "app/stories/seen_story_codec.h"

#include <cstdlib>
#include <cstring>

#include "shared/base/text/tokenize.h"

namespace vireloft {

int ReadSeenLines(CStrBuf& text, bool onlyNew, CSeenStoryIndex& index) {
  int added = 0;
  char* state = nullptr;
  for (char* line = NextToken(text.data, "\n", &state); line != nullptr;
       line = NextToken(nullptr, "\n", &state)) {
    long markBits = 0;
    long first = 0;
    long last = 0;
    char* colon = std::strchr(line, ':');
    if (colon != nullptr) {
      *colon = '\0';
      const char* field = colon + 1;
      markBits = std::atol(field);
      const char* next = std::strchr(field, ':');
      if (next != nullptr) {
        first = std::atol(next + 1);
        next = std::strchr(next + 1, ':');
        if (next != nullptr) last = std::atol(next + 1);
      }
      if (last == 0) last = first;
    }
    if (*line == '\0') continue;
    const int mark = int(markBits) & kSeenUrlMark;
    if (onlyNew) {
      bool found = false;
      index.FindOrAdd(line, mark, first, last, &found);
      if (found) continue;
    } else {
      index.Add(line, mark, first, last);
    }
    ++added;
  }
  text.Empty();
  return added;
}

std::vector<CSeenUrlEntry*> SeenEntriesToWrite(const CSeenStoryIndex& index, int64_t cutOff) {
  std::vector<CSeenUrlEntry*> written;
  if (cutOff < -1) return written;
  // The lines go out in the order of the file's buckets, each in the order
  // its entries came. After a refresh the entries already lie in that order.
  // The entries of each bucket are counted first and then placed at once:
  // no list in the order they lie and a second one sorted (a page's cache
  // holds hundreds of thousands, and a thread other than the loop's keeps
  // what it let go as room of its own).
  auto kept = [cutOff](const CSeenUrlEntry* entry) { return cutOff < 0 || entry->lastSeen >= cutOff; };
  auto bucketOf = [](const CSeenUrlEntry* entry) {
    return (CSeenStoryIndex::KeyHash(entry) + 1u) % kSeenFileBuckets;
  };
  std::vector<uint32_t> start(kSeenFileBuckets + 1, 0);
  size_t count = 0;
  bool ordered = true;
  uint32_t lastBucket = 0;
  index.ForEach([&](const CSeenUrlEntry* entry) {
    if (!kept(entry)) return;
    const uint32_t bucket = bucketOf(entry);
    ordered = ordered && bucket >= lastBucket;
    lastBucket = bucket;
    ++start[bucket + 1];
    ++count;
  });
  written.resize(count);
  if (ordered) {
    size_t next = 0;
    index.ForEach([&](CSeenUrlEntry* entry) {
      if (kept(entry)) written[next++] = entry;
    });
    return written;
  }
  // A stable counting sort by bucket.
  for (uint32_t i = 1; i <= kSeenFileBuckets; ++i) start[i] += start[i - 1];
  index.ForEach([&](CSeenUrlEntry* entry) {
    if (kept(entry)) written[start[bucketOf(entry)]++] = entry;
  });
  return written;
}

void KeepAsWritten(CSeenStoryIndex& index, const std::vector<CSeenUrlEntry*>& written, int64_t cutOff,
                   bool markAll) {
  index.KeepOnly(written, cutOff, markAll);
  // An empty cache is stored as one word, which reads back as a key.
  if (written.empty()) index.Add(kEmptySeenFile, 0, 0, 0);
}

}  // namespace vireloft
