/*
 * Passes texts to the dictionary's own tokenizer, which counts the words there.
 */
#include "shared/base/words/word_tokenizer.h"

namespace vireloft {

int CWordTokenizer::Tokenize(const char* text, int length, int n) {
  return dictionary_.Tokenize(text, length, separators_, nullptr, nullptr, false, n, 0, -1);
}

}  // namespace vireloft
