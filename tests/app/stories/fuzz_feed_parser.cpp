// Fuzz target for ParseFeed: any bytes become stories (or an error with a
// message), which then pass through a story stream with rules in every
// order, and are trimmed and sorted by source.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/stories/feed_parser.h"
#include "app/stories/story_stream.h"
#include "shared/base/containers/string_list.h"

using namespace vireloft;

namespace {

std::unique_ptr<CPatternSet> Rules(const char* line) {
  auto rules = std::make_unique<CPatternSet>();
  CStringList lines(1);
  lines.AddCopy(line);
  CStrBuf errors;
  rules->Compile(';', lines, errors);
  return rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  constexpr int64_t kContentTime = 1797076800;
  CStoryList list;
  list.collectText = true;
  CStrBuf body(int(size), reinterpret_cast<const char*>(data));
  CStrBuf error;
  int result = ParseFeed(list, body, kContentTime, error, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (result != 0 && error.IsEmpty()) std::abort();
  // A repaired body keeps stories; a refused one none.
  if (result < 0 && list.Count() != 0) std::abort();
  if (IsRepairedFeedResult(result) && std::strncmp(error.c_str(), "XML repaired: ", 14) != 0) std::abort();
  for (int i = 0; i < list.Count(); ++i) {
    const CStory* story = list.At(i);
    if (story->title.IsEmpty() || story->link.IsEmpty() || story->key.IsEmpty()) std::abort();
  }

  for (int order = 0; order <= 7; ++order) {
    CStoryStream stream;
    stream.sortOrder = order;
    stream.maxStories = 3;
    stream.mustHave = Rules(order % 2 == 0 ? "sub(a)" : "WORD(the)");
    if (order == 3) stream.cantHave = Rules("REG(x+y)");
    stream.FeedMayMatch(list);
    for (int i = 0; i < list.Count(); ++i) {
      auto* story = new CPageStory(list.Share(i), 0, order != 4);
      stream.Add(story, kContentTime, nullptr, order != 7);
      if (story != nullptr) std::abort();
    }
    stream.Trim();
    stream.SortBy(order == 6 ? CompareSourceDown : CompareSourceUp);
    int count = 0;
    for (CPageStory* s = stream.First(); s != nullptr; s = stream.Next(s)) ++count;
    if (count != stream.Count()) std::abort();
  }
  list.Sort(1);
  list.Sort(3);
  return 0;
}
