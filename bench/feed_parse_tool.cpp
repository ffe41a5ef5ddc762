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
#include <cerrno>
#include <charconv>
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

#if defined(__SSE2__)
// A block of sixteen bytes with tabs and line breaks as blanks.
inline __m128i Blanked(__m128i block) {
  __m128i hits = _mm_or_si128(
      _mm_cmpeq_epi8(block, _mm_set1_epi8('\t')),
      _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\r'))));
  return _mm_or_si128(_mm_andnot_si128(hits, block), _mm_and_si128(hits, _mm_set1_epi8(' ')));
}
#endif

// Copies a field of length bytes to out, where tabs and line breaks become
// blanks, as sfeed escapes them away; answers the end of the copy. Blocks
// of sixteen are stored whole: out has sixteen bytes of room past the copy.
char* PutField(char* out, const char* text, size_t length) {
  const char* const end = text + length;
  char* const outEnd = out + length;
#if defined(__SSE2__)
  if (length >= 16) {
    for (; end - text >= 16; text += 16, out += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                       Blanked(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text))));
    // The rest as the last sixteen bytes of the field, again in part.
    if (text != end)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outEnd - 16),
                       Blanked(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16))));
    return outEnd;
  }
#endif
  for (; text != end; ++text, ++out) *out = *text == '\t' || *text == '\n' || *text == '\r' ? ' ' : *text;
  return outEnd;
}

// Standard output's buffer: lines are put into it and written out whole.
class COutput {
 public:
  // Room for bytes more, and sixteen of slack; the end of the filled part.
  char* Reserve(size_t bytes) {
    if (buffer_.size() - used_ < bytes + 16) {
      if (used_ >= kFlushBytes) Flush();
      if (buffer_.size() - used_ < bytes + 16)
        buffer_.resize(std::max(buffer_.size() * 2, used_ + bytes + 16));
    }
    return buffer_.data() + used_;
  }
  void Commit(char* end) {
    used_ = size_t(end - buffer_.data());
    if (used_ >= kFlushBytes) Flush();
  }
  // Whether every write so far went out whole. The buffer goes straight
  // to the descriptor: through stdio each flush took two writes.
  bool Flush() {
    for (size_t done = 0; done < used_ && written_;) {
      ssize_t n = write(STDOUT_FILENO, buffer_.data() + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      written_ = n > 0;
      done += written_ ? size_t(n) : 0;
    }
    used_ = 0;
    return written_;
  }

 private:
  static constexpr size_t kFlushBytes = 64 << 10;  // small enough to stay in the cache
  std::vector<char> buffer_ = std::vector<char>(kFlushBytes * 2);
  size_t used_ = 0;
  bool written_ = true;
};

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
  COutput out;
  vireloft::CStrBuf body;
  for (const std::string& name : names) {
    if (!ReadFeed(folder, name.c_str(), body)) {
      std::fprintf(stderr, "cannot read %s/%s\n", argv[1], name.c_str());
      return 2;
    }
    vireloft::CStoryList list;
    vireloft::CStrBuf error;
    if (vireloft::ParseFeed(list, body, kContentTime, error, nullptr, nullptr, nullptr, nullptr, nullptr) !=
        0) {
      std::fprintf(stderr, "%s/%s: %s\n", argv[1], name.c_str(), error.c_str());
      ++failed;
      continue;
    }
    for (int i = 0; i < list.Count(); ++i) {
      const vireloft::CStory* story = list.At(i);
      const size_t title = size_t(story->title.length);
      const size_t link = size_t(story->link.length);
      const vireloft::CStoryTextRead descriptionText = story->Description();
      const size_t description = size_t(descriptionText.length);
      const size_t guid = size_t(story->guid.length);
      char* line = out.Reserve(24 + title + link + description + guid + 5);
      line = std::to_chars(line, line + 24, story->date).ptr;
      *line++ = '\t';
      line = PutField(line, story->title.c_str(), title);
      *line++ = '\t';
      line = PutField(line, story->link.c_str(), link);
      *line++ = '\t';
      line = PutField(line, descriptionText.c_str(), description);
      *line++ = '\t';
      line = PutField(line, story->guid.c_str(), guid);
      *line++ = '\n';
      out.Commit(line);
    }
  }
  const bool written = out.Flush();
  close(folder);
  return failed == 0 && written && std::fflush(stdout) == 0 ? 0 : 1;
}
