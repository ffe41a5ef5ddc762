/*
 * Counts the words of sample mails and turns the counts into the source text of a preset
 * dictionary. A word list file joins the two halves: AddMailFile fills three tables and
 * SaveWordList writes their sums, then BuildDictionary reads such a list, has SelectWords choose
 * and order the words and ToSourceText escape them. SelectWords loads the list into the first two
 * of the same tables, so save the counts before selecting with the same object.
 */
#include "shared/base/storage/dictionary_builder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/words/word_tokenizer.h"

namespace vireloft {

namespace {

constexpr int kHeaderTable = 0;
constexpr int kPlainTable = 1;
constexpr int kHtmlTable = 2;

// Word lengths of the tables: longer than the usual ones, so that header
// names such as "Content-Transfer-Encoding:" stay whole.
constexpr int kMinWordLength = 2;
constexpr int kMaxWordLength = 40;

// '=' and the newline stand in all three sets because the word list stores word=count lines. The
// HTML set leaves out '<', '>' and '/', so a tag such as </td> stays in one piece.
constexpr char kHeaderSeparators[] = ".@#>[]{}=;?,!' \"\r\n\t";
constexpr char kPlainSeparators[] = ".@#()/><;[]{}=?,!' \"\r\n\t";
constexpr char kHtmlSeparators[] = ".@#[]{}=?,!' \"\r\n\t";

void SetUpTable(CWordDictionary& table) {
  table.caseSensitive = 1;
  table.countSeparator = '=';
  table.entrySeparator.Set("\n");
  table.minWordLength = kMinWordLength;
  table.maxWordLength = kMaxWordLength;
}

// The body part after marker, up to the next "Content-Type"; empty when the
// marker does not occur.
std::string_view PartAfter(std::string_view mail, std::string_view marker) {
  // The result is a view into mail and starts right behind the marker, so it includes the rest of
  // that header line. Without a further "Content-Type" it runs to the end.
  size_t at = mail.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = mail.substr(at + marker.size());
  return rest.substr(0, rest.find("Content-Type"));
}

struct Candidate {
  std::string word;
  int score;
};

}  // namespace

CDictionaryBuilder::CDictionaryBuilder() {
  for (auto& table : tables_) {
    table = std::make_unique<CWordDictionary>(kTableBuckets);
    SetUpTable(*table);
  }
}

int CDictionaryBuilder::AddMailFile(const char* path) {
  if (path == nullptr || std::strstr(path, ".eml") == nullptr) return 0;
  CDiskFile file(path);
  std::unique_ptr<CStrBuf> text = file.ReadAll(OpenRead);
  if (text == nullptr) return -3;
  std::string_view mail(text->c_str(), size_t(text->length));

  // A form that is missing gives npos, the largest size_t, so min picks the blank line that comes
  // first. With neither, the whole mail counts as header.
  size_t blank = mail.find("\n\n");
  size_t crlfBlank = mail.find("\n\r\n");
  std::string_view header = mail.substr(0, std::min(blank, crlfBlank));
  CWordTokenizer(*tables_[kHeaderTable], kHeaderSeparators).Tokenize(header.data(), int(header.size()), 1);

  std::string_view plain = PartAfter(mail, "text/plain");
  CWordTokenizer(*tables_[kPlainTable], kPlainSeparators).Tokenize(plain.data(), int(plain.size()), 1);
  std::string_view html = PartAfter(mail, "text/html");
  CWordTokenizer(*tables_[kHtmlTable], kHtmlSeparators).Tokenize(html.data(), int(html.size()), 1);
  return 1;
}

int CDictionaryBuilder::SaveWordList(const char* path) {
  CWordDictionary all(kTableBuckets);
  SetUpTable(all);
  for (auto& table : tables_) {
    for (int i = 0; i < table->EntryCount(); ++i) {
      CWordEntry* entry = table->GetEntryAt(i);
      all.AddCount(table->KeyOf(*entry), entry->Count());
    }
  }
  CStrBuf out;
  all.Save(out, -1, true);
  if (out.length == 0) return -3;
  return WriteWholeFile(path, out.length, out.data, "wb", 1, 0) == out.length ? 0 : -3;
}

// Both rounds read the same list, so a word can become a candidate twice: at the default
// thresholds a count of 9000 scores 9000 for the header and 4500 for the body.
CStrBuf CDictionaryBuilder::SelectWords(const CStrBuf& wordList) {
  std::vector<Candidate> candidates;
  // the header table scores a word by its count, the body table by half of it
  const int minimums[2] = {headerMinimum, bodyMinimum};
  for (int t = 0; t < 2; ++t) {
    CWordDictionary& table = *tables_[t];
    auto text = std::make_unique<CStrBuf>(wordList);
    table.Load(&text, false, -1, -1);
    for (int i = 0; i < table.EntryCount(); ++i) {
      CWordEntry* entry = table.GetEntryAt(i);
      // The halving drops the remainder: 8001 gives 4000, which is not above the default body
      // minimum, so 8002 is the lowest count that passes.
      int score = t == 0 ? entry->Count() : entry->Count() / 2;
      if (score > minimums[t]) candidates.push_back({table.KeyOf(*entry), score});
    }
  }
  // best first; equal scores in byte order, so the result depends on the list alone
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.word < b.word;
  });
  size_t taken = 0;
  int bytes = 0;
  // A word costs its length plus one blank. Taking stops at the first word that does not fit, even
  // if a shorter one follows.
  while (taken < candidates.size() && bytes + int(candidates[taken].word.size()) + 1 <= kMaxDictionaryBytes) {
    bytes += int(candidates[taken].word.size()) + 1;
    ++taken;
  }
  CStrBuf dictionary(kMaxDictionaryBytes + 1);
  // Lowest score first. A word already found inside the text is left out, which drops second
  // candidates and also "Content" once "Content-Type:" is there.
  for (size_t i = taken; i-- > 0;) {
    const std::string& word = candidates[i].word;
    if (std::string_view(dictionary.c_str(), size_t(dictionary.length)).find(word) != std::string_view::npos)
      continue;
    dictionary.AppendBytes(int(word.size()), word.data());
    dictionary.AppendChar(' ');
  }
  return dictionary;
}

CStrBuf CDictionaryBuilder::ToSourceText(const CStrBuf& dictionary) {
  CStrBuf out;
  for (int i = 0; i < dictionary.length; ++i) {
    // Positions count dictionary bytes, not output characters: line breaks come at 200 to 1000, a
    // string break at 1024, the next line break at 1200.
    if (i > 0 && i % kStringBreakEvery == 0)
      out.Append("\" \"");
    else if (i > 0 && i % kLineBreakEvery == 0)
      out.Append(" \\\n");
    auto byte = static_cast<unsigned char>(dictionary.data[i]);
    if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x7F) {
      // three octal digits: an escape never swallows the byte after it
      out.AppendFormat("\\%03o", unsigned(byte));
    } else {
      out.AppendChar(char(byte));
    }
  }
  return out;
}

int CDictionaryBuilder::BuildDictionary(const char* wordListPath, const char* outputPath) {
  long major = 1;
  long minor = 0;
  std::unique_ptr<CStrBuf> list = ReadWholeFile(wordListPath, &major, &minor, "rb");
  if (list == nullptr || list->length == 0) return -3;
  CStrBuf source = ToSourceText(SelectWords(*list));
  // When no word passes the thresholds, this returns before the output file is touched.
  if (source.length == 0) return -3;
  return WriteWholeFile(outputPath, source.length, source.data, "wb", 1, 0) == source.length ? 0 : -3;
}

}  // namespace vireloft
