#include "app/pages/printed_raw_texts.h"

#include <string_view>

#include "app/stories/story_stream.h"
#include "shared/base/html/sanitize.h"

namespace vireloft {

void CPrintedRawTexts::Write(const CPageStory& story, CStrBuf& out) {
  out.Empty();
  const CStoryTextRead raw = story.RawDescription();
  if (raw.length <= 0) return;
  if (IsInSanitizedForm(std::string_view(raw.c_str(), size_t(raw.length)))) {
    out.AppendBytes(raw.length, raw.c_str());
    return;
  }
  const CStory* key = &story.Story();
  auto found = kept_.find(key);
  if (found == kept_.end()) {
    CStrBuf made;
    SanitizeFeedHtmlParsed(raw.length, raw.c_str(), made);
    ++parsed_;
    Kept entry{story.ShareStory(), std::string(made.c_str(), size_t(made.length))};
    found = kept_.emplace(key, std::move(entry)).first;
  }
  found->second.printed = true;
  out.AppendBytes(int(found->second.text.size()), found->second.text.data());
}

void CPrintedRawTexts::EndRender() {
  std::erase_if(kept_, [](const auto& entry) { return !entry.second.printed; });
  for (auto& [story, entry] : kept_) entry.printed = false;
}

}  // namespace vireloft
