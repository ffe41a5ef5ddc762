// Prints the stories ParseFeed makes of a feed file as JSON, for the
// comparison with python3-feedparser: feed_dump <content time> <file>
// [<feed URL>], the URL relative links resolve against.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/stories/feed_parser.h"
#include "shared/base/charset/charset_table.h"
#include "shared/base/charset/code_tables.h"
#include "shared/base/io/files.h"
#include "shared/base/time/date.h"

namespace {

// Writes one JSON object to stdout: main reads the file, loads the double-byte tables, has
// ParseFeed fill a CStoryList, then builds the whole text in one string before writing it. The
// tables are loaded ahead of the parse so that they are there when a feed is decoded. Json quotes
// the texts and UtcText formats the dates. A failed parse still prints its result and error and
// exits with 0; exit code 2 means wrong arguments or an unreadable file.
std::string Json(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the 0x20
    // test below, so the comparison is made on the unsigned value.
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string UtcText(int64_t time) {
  struct tm fields {};
  vireloft::GmTimeCopy(time, &fields);
  // The format gives 20 characters for a four-digit year, such as 2026-12-12T12:00:00Z, plus the
  // terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: feed_dump <content time> <file> [<feed URL>]\n");
    return 2;
  }
  std::unique_ptr<vireloft::CStrBuf> body = vireloft::ReadWholeFile(argv[2], nullptr, nullptr, "rb");
  if (body == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  // The double-byte tables of the source tree, where an installation has
  // them beside the executable.
  for (int charset : {vireloft::kCharsetGb2312, vireloft::kCharsetBig5, vireloft::kCharsetKorean,
                      vireloft::kCharsetShiftJis})
    vireloft::LoadCodeTable(charset, VIRELOFT_CODETABLES);
  vireloft::CStoryList list;
  vireloft::CStrBuf error;
  int result = vireloft::ParseFeed(list, *body, std::atoll(argv[1]), error, nullptr,
                                   argc == 4 ? argv[3] : nullptr, nullptr, nullptr, nullptr);
  std::string out = "{\"result\": " + std::to_string(result) + ", \"error\": " + Json(error.c_str()) +
                    ", \"utf8\": " + (list.utf8 ? "true" : "false") + ", \"stories\": [";
  for (int i = 0; i < list.Count(); ++i) {
    const vireloft::CStory* story = list.At(i);
    if (i > 0) out += ", ";
    out += "{\"title\": " + Json(story->title.c_str()) + ", \"link\": " + Json(story->link.c_str()) +
           ", \"guid\": " + Json(story->guid.c_str()) + ", \"date\": " + Json(UtcText(story->date).c_str()) +
           ", \"time\": " + std::to_string(story->date) +
           ", \"description\": " + Json(story->Description().c_str()) +
           ", \"image\": " + Json(story->imageUrl.c_str()) + "}";
  }
  out += "]}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
