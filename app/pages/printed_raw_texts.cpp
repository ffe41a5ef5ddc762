#include "app/pages/printed_raw_texts.h"

#include <string_view>

#include "app/stories/story_stream.h"
#include "shared/base/html/sanitize.h"

namespace vireloft {

void CPrintedRawTexts::Write(const CPageStory& story, CStrBuf& out) {
  out.Empty();
  // A kept text needs no read of the raw one.
  const CStory* key = &story.Story();
  if (auto found = kept_.find(key); found != kept_.end()) {
    found->second.printed = true;
    out.AppendBytes(int(found->second.text.size()), found->second.text.data());
    return;
  }
  const CStoryTextRead raw = story.RawDescription();
  if (raw.length <= 0) return;
  if (IsInSanitizedForm(std::string_view(raw.c_str(), size_t(raw.length)))) {
    out.AppendBytes(raw.length, raw.c_str());
    return;
  }
  SanitizeFeedHtmlParsed(raw.length, raw.c_str(), out);
  ++parsed_;
  kept_.emplace(key, Kept{story.ShareStory(), std::string(out.c_str(), size_t(out.length))});
}

void CPrintedRawTexts::EndRender() {
  std::erase_if(kept_, [](const auto& entry) { return !entry.second.printed; });
  for (auto& [story, entry] : kept_) entry.printed = false;
}

}  // namespace vireloft
