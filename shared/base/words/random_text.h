#pragma once

#include <cstdint>
#include <vector>

#include "shared/base/containers/bucket_table.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// A seedable generator of values 0 to 32767 (the C standard's example
// generator). For test filler only: it is neither secure nor glibc's rand().
class CFillerRandom {
 public:
  explicit CFillerRandom(uint32_t seed = 1) : state_(seed) {}
  int Next() {
    state_ = state_ * 1103515245u + 12345u;
    return int((state_ / 65536u) % 32768u);
  }

 private:
  uint32_t state_;
};

// Random text whose word frequencies fall off like those of natural text:
// words are drawn by rank from a harmonic distribution over the 7000 most
// frequent ranks, the rest uniformly. The text is the object's own.
class CRandomText : public CStrBuf {
 public:
  static constexpr int kRankedWords = 7000;

  explicit CRandomText(uint32_t seed = 1);
  CRandomText(const CRandomText&) = delete;
  CRandomText& operator=(const CRandomText&) = delete;
  ~CRandomText() override;

  // Loads up to count words (the table is sized by the first call): the
  // file's lines first when path names a readable file, then random words.
  void LoadWords(int count, const char* path);
  // Appends words in sentences of about sentenceLength words, a blank, then
  // extraWords new random words each followed by a blank. Loads 50,000
  // random words first when none are loaded.
  void Generate(int words, int sentenceLength, int extraWords);

  int WordCount() const { return int(table_.size()); }
  const char* WordAt(int rank) const { return table_[size_t(rank)]->name; }
  // The rank a draw of f (0 < f < 1) falls on before the tail and jitter.
  int RankOf(double f) const;
  // The next value of the generator, 0 to 32767.
  int Random() { return random_.Next(); }

 private:
  int Random30() {
    int high = Random();
    return (high << 15) | Random();
  }
  void MakeRandomWord(CStrBuf& word);

  CFillerRandom random_;
  std::vector<CNamedObject*> table_;
  size_t tableCapacity_ = 0;
  CNamedNumberTable index_{1024};
  std::vector<double> distribution_;
  double sum_ = 0;
};

}  // namespace vireloft
