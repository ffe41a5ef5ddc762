#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "app/stories/story.h"
#include "shared/base/text/str_buf.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

class CPageStory;

// A page's raw descriptions as the sanitiser writes them, for the texts it
// must parse: made at a story's first print and kept while the story stays
// on the page, so that neither the page's second output nor its next
// publish parses the same text again. Markup already in the sanitiser's
// written form is checked by one scan at each print and not kept.
// One page's. The threads of one render write different stories at once;
// the texts are parsed outside the lock.
class CPrintedRawTexts {
 public:
  // Sets out to the story's raw description as the sanitiser writes it.
  void Write(const CPageStory& story, CStrBuf& out) EXCLUDES(lock_);
  // Ends a render of the whole page (after its writes): the texts of
  // stories it did not print are dropped.
  void EndRender() EXCLUDES(lock_);

  size_t KeptCount() const EXCLUDES(lock_);
  // Texts parsed since the page was made.
  size_t ParsedCount() const EXCLUDES(lock_);

 private:
  struct Kept {
    CStoryRef story;  // holds the key's story while its text is kept
    std::string text;
    bool printed = true;
  };
  mutable CMutex lock_;
  std::unordered_map<const CStory*, Kept> kept_ GUARDED_BY(lock_);
  size_t parsed_ GUARDED_BY(lock_) = 0;
};

}  // namespace vireloft
