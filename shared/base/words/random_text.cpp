/*
 * Builds filler text from a ranked word table. LoadWords fills the table from a file and then with
 * random words, adding up a weight per word; from that sum it derives the cumulative distribution
 * that RankOf searches. Generate draws ranks through RankOf and appends the words with punctuation
 * to the object's own buffer. Each random choice comes from the one seeded generator, so adding or
 * reordering a draw changes all text after it.
 */
#include "shared/base/words/random_text.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/text/cleanup.h"

namespace vireloft {

CRandomText::CRandomText(uint32_t seed) : random_(seed) {}

CRandomText::~CRandomText() = default;  // the index owns the words

void CRandomText::MakeRandomWord(CStrBuf& word) {
  int length = 2 + Random() % 10;
  word.Empty();
  for (int i = 0; i < length; ++i) word.AppendChar(char('a' + Random() % 26));
}

void CRandomText::LoadWords(int count, const char* path) {
  if (count <= 0) return;
  // The first call fixes the capacity: after a first count of 100, a later call for 500 still
  // stops at 100.
  if (tableCapacity_ == 0) {
    tableCapacity_ = size_t(count);
    table_.reserve(tableCapacity_);
  }
  size_t wanted = std::min(size_t(count), tableCapacity_);
  if (table_.size() >= wanted) return;
  auto add = [&](const char* word, double weight) {
    if (*word == '\0' || index_.Find(word) != nullptr) return;
    index_.AddNamedInt(word, 0);
    CNamedObject* item = index_.Find(word);
    if (item == nullptr) return;
    table_.push_back(item);
    sum_ += weight;
  };
  if (path != nullptr) {
    if (auto text = ReadWholeFile(path, nullptr, nullptr, "rb"); text != nullptr && text->length > 0) {
      std::string line;
      for (int start = 0; start < text->length && table_.size() < wanted;) {
        const void* feed = std::memchr(text->data + start, '\n', size_t(text->length - start));
        int end = feed != nullptr ? int(static_cast<const char*>(feed) - text->data) : text->length;
        int from = start;
        int to = end;
        while (from < to && std::strchr(" \t\r\n", text->data[from]) != nullptr) ++from;
        while (to > from && std::strchr(" \t\r\n", text->data[to - 1]) != nullptr) --to;
        line.assign(text->data + from, size_t(to - from));
        // strchr also matches the NUL ending its set, so NULs at the ends were trimmed above; a
        // line with one inside is skipped because c_str() would cut it short.
        if (line.find('\0') == std::string::npos) add(line.c_str(), 1.0 / double(table_.size() + 1));
        start = end + 1;
      }
    }
  }
  CStrBuf word;
  while (table_.size() < wanted) {
    MakeRandomWord(word);
    add(word.c_str(), 1.0 / double(table_.size() + 2));
  }
  // With 50,000 random words sum_ is about 10.4, so the running total reaches only about 0.907
  // before the last rank. Setting that rank to 1.0 gives it the remaining 9% or so, which Generate
  // spreads over the tail.
  distribution_.assign(kRankedWords, 1.0);
  double total = 0;
  for (int r = 1; r <= kRankedWords; ++r) {
    total += 1.0 / (double(r) * sum_);
    distribution_[size_t(r - 1)] = total;
  }
  distribution_[kRankedWords - 1] = 1.0;
}

int CRandomText::RankOf(double f) const {
  auto at = std::lower_bound(distribution_.begin(), distribution_.end(), f);
  return int(std::min<ptrdiff_t>(at - distribution_.begin(), kRankedWords - 1));
}

void CRandomText::Generate(int words, int sentenceLength, int extraWords) {
  if (table_.empty()) LoadWords(50000, nullptr);
  int n = int(table_.size());
  if (sentenceLength < 1) sentenceLength = 1;
  if (n <= kRankedWords) return;  // too few words to draw from
  bool capitalise = true;
  int sentence = Random() % sentenceLength + sentenceLength / 2;
  CStrBuf word;
  for (int i = 0; i < words;) {
    int x = Random30() % n;
    double f = double(x) / double(n);
    if (f <= 0.0 || f >= 1.0) continue;
    int g = RankOf(f);
    // The last rank stands for all rarer words: pick evenly from index 6999 to n - 1.
    if (g == kRankedWords - 1) g = Random30() % (n - (kRankedWords - 1)) + (kRankedWords - 1);
    g += Random() % 3 - 1;
    if (g < 0) g = 0;
    // Only g == n gets here, and it becomes n - 2.
    if (g >= n) g -= 2;
    word.Empty();
    word.Append(table_[size_t(g)]->name);
    if (Random() % 100 < 2) capitalise = true;
    if (capitalise) {
      Capitalise(word.data, true);
      capitalise = false;
    }
    Append(word);
    if (sentence < 1) sentence = 1;
    // The test uses the running word index, not the sentence's start: after an end at i = 7, a new
    // value of 6 ends the next sentence at i = 11.
    if (sentence == i % sentence + 1) {
      sentence = Random() % 10 + 6;
      static constexpr char kMarks[] = {',', '?', '!', ':', '\'', '"'};
      int mark = Random() % 13;
      AppendChar(mark >= 7 ? kMarks[mark - 7] : '.');
      if (Random() % 100 < 98) AppendChar(' ');
      capitalise = true;
    } else {
      AppendChar(' ');
    }
    ++i;
  }
  AppendChar(' ');
  for (int added = 0; added < extraWords;) {
    MakeRandomWord(word);
    // Extra words enter the index but not table_, so they are unique and later draws cannot pick
    // them.
    if (index_.Find(word.c_str()) != nullptr) continue;
    index_.AddNamedInt(word.c_str(), 0);
    Append(word);
    AppendChar(' ');
    ++added;
  }
}

}  // namespace vireloft
