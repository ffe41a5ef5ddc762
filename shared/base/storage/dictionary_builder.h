#pragma once

#include <memory>

#include "shared/base/text/str_buf.h"
#include "shared/base/words/word_dictionary.h"

namespace vireloft {

// Builds the preset dictionary of compressed buffers of type 3 from sample
// mail. AddMailFile counts the words of one ".eml" file in three tables
// (header words, text/plain words, text/html words); SaveWordList writes the
// counts of all three as "word=count" lines (the word list); BuildDictionary
// reads a word list into the header and body tables, keeps the words whose
// score passes the thresholds and writes the best of them, at most
// kMaxDictionaryBytes, as the body of a quoted C++ string, the most valuable
// words last, nearest to the data. scripts/build-dictionary runs the whole
// chain over the project's samples. A tool: the service never calls it.
class CDictionaryBuilder {
 public:
  static constexpr int kTableBuckets = 10000;
  static constexpr int kMaxDictionaryBytes = 16384;  // half of zlib's window
  static constexpr int kLineBreakEvery = 200;        // " \\\n" after this many bytes
  static constexpr int kStringBreakEvery = 1024;     // "\" \"" after this many bytes
  // Default thresholds, fitted to a large corpus; a small sample needs lower ones.
  static constexpr int kDefaultHeaderMinimum = 3000;
  static constexpr int kDefaultBodyMinimum = 4000;

  CDictionaryBuilder();
  virtual ~CDictionaryBuilder() = default;
  CDictionaryBuilder(const CDictionaryBuilder&) = delete;
  CDictionaryBuilder& operator=(const CDictionaryBuilder&) = delete;

  // Words of the word list scored by their count above headerMinimum, and
  // by half their count above bodyMinimum.
  int headerMinimum = kDefaultHeaderMinimum;
  int bodyMinimum = kDefaultBodyMinimum;

  // Counts the words of one sample mail; a file whose name holds no ".eml"
  // is skipped. 1 when counted, 0 when skipped, -3 when unreadable.
  int AddMailFile(const char* path);
  // Writes the counts of the three tables, added up, to path. 0, or -3 when
  // the file cannot be written.
  int SaveWordList(const char* path);
  // Reads the word list and writes the dictionary source text to
  // outputPath. 0, -3 when the list cannot be read or the output written.
  int BuildDictionary(const char* wordListPath, const char* outputPath);
  // The dictionary text the source form stands for, from a word list's text;
  // empty when no word passes the thresholds.
  CStrBuf SelectWords(const CStrBuf& wordList);
  // The dictionary text as the body of a C++ string literal: quotes,
  // backslashes and bytes outside printable ASCII as octal escapes, a line
  // continuation (which adds one blank to the compiled text) every
  // kLineBreakEvery bytes and a string break every kStringBreakEvery bytes.
  static CStrBuf ToSourceText(const CStrBuf& dictionary);

  CWordDictionary& Table(int index) { return *tables_[index]; }

 private:
  std::unique_ptr<CWordDictionary> tables_[3];
};

}  // namespace vireloft
