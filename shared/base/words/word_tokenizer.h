#pragma once

#include "shared/base/words/word_dictionary.h"

namespace vireloft {

// Splits text into words at a set of separator bytes and counts each word in
// a CWordDictionary, with the dictionary's word lengths: a word is counted
// when it is longer than the minimum, and only its first maximum bytes are.
// Runs of '_' or '-' collapse to one, and a run at a word's end is dropped.
// Words of digits only, or of letters and digits, or of digits and other
// bytes, are not counted; bytes of 0x80 and above count as letters
// ('A' + byte mod 26). A final word that no separator follows is not counted
// unless the text holds no separator at all (it may be cut off).
// Stateless apart from its settings; one thread per dictionary.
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
