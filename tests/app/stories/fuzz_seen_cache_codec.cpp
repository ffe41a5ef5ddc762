// Fuzz target for the seen-story cache file's codec: any bytes read as
// lines into an index, written back, read again and written again: each
// line written reads back as one entry, the text read and written again
// stays the same, and the index settled as its file reads back writes what
// a load of that file writes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/stories/seen_story_codec.h"

using namespace vireloft;

namespace {

std::string TextOf(const CSeenStoryIndex& index, int64_t cutOff, bool markAll) {
  std::string text;
  AppendSeenLines(SeenEntriesToWrite(index, cutOff), markAll, text);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const bool onlyNew = size > 0 && (data[0] & 1) != 0;
  for (const int64_t cutOff : {int64_t(-1), int64_t(1000000)}) {
    CStrBuf body(int(size), reinterpret_cast<const char*>(data));
    CSeenStoryIndex index;
    const int added = ReadSeenLines(body, onlyNew, index);
    if (added != index.Count()) std::abort();
    const std::string first = TextOf(index, cutOff, false);
    size_t lines = 0;
    for (char c : first) lines += c == '\n' ? 1 : 0;
    // Every line written reads back as one entry. An entry last seen at 0
    // (a time before 1970 read) reads back last seen when first seen; from
    // then on the text stays the same.
    CStrBuf again(int(first.size()), first.data());
    CSeenStoryIndex loaded;
    if (ReadSeenLines(again, false, loaded) != int(lines)) std::abort();
    const std::string second = TextOf(loaded, -1, false);
    if (std::count(second.begin(), second.end(), '\n') != long(lines)) std::abort();
    CStrBuf third(int(second.size()), second.data());
    CSeenStoryIndex reloaded;
    ReadSeenLines(third, false, reloaded);
    if (TextOf(reloaded, -1, false) != second) std::abort();
    // The index settled as the file reads back writes what a load of it
    // writes.
    CStrBuf text(int(first.size()), first.data());
    CSeenStoryIndex reread;
    ReadSeenLines(text, true, reread);
    KeepAsWritten(index, SeenEntriesToWrite(index, cutOff), cutOff, false);
    const std::string expected =
        first.empty() ? std::string(kEmptySeenFile) + ":0:0:0\n" : TextOf(reread, -1, false);
    if (TextOf(index, -1, false) != expected) std::abort();
  }
  return 0;
}
