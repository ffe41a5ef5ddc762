/*
 * Serves a story's sanitised description from a map keyed by story address, from the raw text if
 * that is already in written form, or from a fresh parse that joins the map; EndRender then prunes
 * the map.
 */
#include "app/pages/printed_raw_texts.h"

#include <string_view>
#include <utility>

#include "app/stories/story_stream.h"
#include "shared/base/html/sanitize.h"

namespace vireloft {

void CPrintedRawTexts::Write(const CPageStory& story, CStrBuf& out) {
  out.Empty();
  // A kept text needs no read of the raw one.
  const CStory* key = &story.Story();
  {
    CMutexLock lock(lock_);
    if (auto found = kept_.find(key); found != kept_.end()) {
      found->second.printed = true;
      out.AppendBytes(int(found->second.text.size()), found->second.text.data());
      return;
    }
  }
  const CStoryTextRead raw = story.RawDescription();
  if (raw.length <= 0) return;
  if (IsInSanitizedForm(std::string_view(raw.c_str(), size_t(raw.length)))) {
    out.AppendBytes(raw.length, raw.c_str());
    return;
  }
  SanitizeFeedHtmlParsed(raw.length, raw.c_str(), out);
  // The shared reference keeps the story alive, so its address, the map key, cannot pass to
  // another story while the entry exists.
  Kept kept{story.ShareStory(), std::string(out.c_str(), size_t(out.length))};
  CMutexLock lock(lock_);
  ++parsed_;
  kept_.emplace(key, std::move(kept));
}

void CPrintedRawTexts::EndRender() {
  CMutexLock lock(lock_);
  // Entries start as printed, so a text made in render 1 survives its end with the flag cleared;
  // if render 2 doesn't write it, it goes here.
  std::erase_if(kept_, [](const auto& entry) { return !entry.second.printed; });
  for (auto& [story, entry] : kept_) entry.printed = false;
}

size_t CPrintedRawTexts::KeptCount() const {
  CMutexLock lock(lock_);
  return kept_.size();
}

size_t CPrintedRawTexts::ParsedCount() const {
  CMutexLock lock(lock_);
  return parsed_;
}

}  // namespace vireloft
