#pragma once

#include "shared/base/words/word_dictionary.h"

namespace vireloft {

// Counts the words of texts in a CWordDictionary with its word lengths:
// CWordDictionary::Tokenize without flags, stop lists, markup or chunks.
class CWordTokenizer {
 public:
  CWordTokenizer(CWordDictionary& dictionary, const char* separators)
      : dictionary_(dictionary), separators_(separators != nullptr ? separators : "") {}

  // Counts the words of length bytes of text, each adding n; the number of
  // words counted.
  int Tokenize(const char* text, int length, int n);

 private:
  CWordDictionary& dictionary_;
  const char* separators_;
};

}  // namespace vireloft
