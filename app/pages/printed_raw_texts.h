#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "app/stories/story.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CPageStory;

// A page's raw descriptions as the sanitiser writes them, for the texts it
// must parse: made at a story's first print and kept while the story stays
// on the page, so that neither the page's second output nor its next
// publish parses the same text again. Markup already in the sanitiser's
// written form is checked by one scan at each print and not kept.
// One page's, used by the thread that renders it.
class CPrintedRawTexts {
 public:
  // Sets out to the story's raw description as the sanitiser writes it.
  void Write(const CPageStory& story, CStrBuf& out);
  // Ends a render of the whole page: the texts of stories it did not
  // print are dropped.
  void EndRender();

  size_t KeptCount() const { return kept_.size(); }
  // Texts parsed since the page was made.
  size_t ParsedCount() const { return parsed_; }

 private:
  struct Kept {
    CStoryRef story;  // holds the key's story while its text is kept
    std::string text;
    bool printed = true;
  };
  std::unordered_map<const CStory*, Kept> kept_;
  size_t parsed_ = 0;
};

}  // namespace vireloft
