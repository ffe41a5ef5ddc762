#include "shared/base/words/word_tokenizer.h"

#include <cstring>
#include <string>

namespace vireloft {

namespace {

constexpr int kLetters = 1;
constexpr int kDigits = 2;
constexpr int kOther = 4;

// Letters, digits and other bytes seen, stopping once letters and digits, or
// digits and other bytes, have both turned up.
int ClassifyChars(const std::string& word) {
  int kinds = 0;
  for (char c : word) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      kinds |= kLetters;
    else if (c >= '0' && c <= '9')
      kinds |= kDigits;
    else
      kinds |= kOther;
    if ((kinds & (kLetters | kDigits)) == (kLetters | kDigits) ||
        (kinds & (kDigits | kOther)) == (kDigits | kOther))
      break;
  }
  return kinds;
}

// Runs of '_' and of '-' become one byte; a run at the end goes.
void CollapseRuns(std::string& word) {
  std::string out;
  out.reserve(word.size());
  for (char c : word) {
    if ((c == '_' || c == '-') && !out.empty() && out.back() == c) continue;
    out += c;
  }
  while (!out.empty() && (out.back() == '_' || out.back() == '-')) out.pop_back();
  word.swap(out);
}

}  // namespace

int CWordTokenizer::Tokenize(const char* text, int length, int n) {
  if (text == nullptr || length <= 0) return 0;
  size_t separatorCount = std::strlen(separators_);
  // a NUL always ends a word: keys are C strings
  auto isSeparator = [&](char c) {
    return c == '\0' || std::memchr(separators_, c, separatorCount) != nullptr;
  };

  std::string copy(text, size_t(length));
  // a last word that no separator ends may be cut off: leave it out
  for (size_t i = copy.size(); i-- > 0;) {
    if (isSeparator(copy[i])) {
      copy.resize(i + 1);
      break;
    }
  }

  size_t minimum = size_t(std::max(dictionary_.minWordLength, 0));
  size_t maximum = size_t(std::max(dictionary_.maxWordLength, 0));
  int counted = 0;
  size_t position = 0;
  while (position < copy.size()) {
    while (position < copy.size() && isSeparator(copy[position])) ++position;
    if (position >= copy.size()) break;
    size_t end = position;
    while (end < copy.size() && !isSeparator(copy[end])) ++end;
    std::string word = copy.substr(position, end - position);
    position = end + 1;

    CollapseRuns(word);
    size_t looked = std::min(word.size(), maximum);
    for (size_t i = 0; i < looked; ++i) {
      auto byte = static_cast<unsigned char>(word[i]);
      if (byte >= 0x80) word[i] = char('A' + byte % 26);
    }
    if (looked <= minimum) continue;
    word.resize(looked);

    int kinds = ClassifyChars(word);
    if ((kinds & kDigits) != 0 && kinds != (kLetters | kDigits | kOther)) continue;
    dictionary_.AddCount(word.c_str(), n);
    ++counted;
  }
  return counted;
}

}  // namespace vireloft
