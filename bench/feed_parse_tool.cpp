// Parses every file of a folder (in name order) with ParseFeed and prints
// one tab-separated line per story (time, title, link, description, guid),
// as sfeed prints its items: the whole-process side of feed_parse_bench.
// Usage: feed_parse_tool <folder>. Exit 1 when a feed fails to parse.
#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/stories/feed_parser.h"

namespace {

constexpr int64_t kContentTime = 1797076800;

// Tabs and line breaks of a field become blanks, as sfeed escapes them away.
void PutField(std::string& out, const char* text) {
  size_t start = out.size();
  out.append(text, std::strlen(text));
  char* p = out.data() + start;
  char* const end = out.data() + out.size();
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_or_si128(
        _mm_cmpeq_epi8(block, _mm_set1_epi8('\t')),
        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
    for (unsigned mask = unsigned(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1)
      p[std::countr_zero(mask)] = ' ';
  }
#endif
  for (; p != end; ++p)
    if (*p == '\t' || *p == '\n' || *p == '\r') *p = ' ';
}

// Reads a whole file of the folder into body, whose buffer serves one file
// after another. No fstat: the buffer holds the largest file read so far,
// and a regular file gives a short read only at its end, so that most
// files take one read.
bool ReadFeed(int folder, const char* name, vireloft::CStrBuf& body) {
  int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  body.Empty();
  int got = 0;
  bool ok = true;
  for (;;) {
    if (body.capacity - 1 - got < (64 << 10)) {
      int64_t grown = std::max<int64_t>(int64_t(body.capacity) * 2, int64_t(got) + (256 << 10));
      if (grown >= (1 << 30) || body.SetCapacity(int(grown)) < grown) {
        ok = false;
        break;
      }
    }
    size_t room = size_t(body.capacity - 1 - got);
    ssize_t n = read(fd, body.data + got, room);
    if (n < 0) {
      ok = false;
      break;
    }
    got += int(n);
    if (size_t(n) < room) break;
  }
  close(fd);
  if (!ok) return false;
  body.length = got;
  body.data[got] = '\0';
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: feed_parse_tool <folder>\n");
    return 2;
  }
  std::vector<std::string> names;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1], failure))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (failure || folder < 0) {
    std::fprintf(stderr, "cannot list %s\n", argv[1]);
    return 2;
  }
  std::sort(names.begin(), names.end());

  int failed = 0;
  std::string out;
  vireloft::CStrBuf body;
  for (const std::string& name : names) {
    const std::string path = std::string(argv[1]) + "/" + name;
    if (!ReadFeed(folder, name.c_str(), body)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    vireloft::CStoryList list;
    vireloft::CStrBuf error;
    if (vireloft::ParseFeed(list, body, kContentTime, error, nullptr, nullptr, nullptr, nullptr, nullptr) !=
        0) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      ++failed;
      continue;
    }
    for (int i = 0; i < list.Count(); ++i) {
      const vireloft::CStory* story = list.At(i);
      out += std::to_string(story->date);
      out += '\t';
      PutField(out, story->title.c_str());
      out += '\t';
      PutField(out, story->link.c_str());
      out += '\t';
      PutField(out, story->description.c_str());
      out += '\t';
      PutField(out, story->guid.c_str());
      out += '\n';
    }
    if (out.size() >= (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  close(folder);
  return failed == 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
