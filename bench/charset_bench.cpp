// Conversion throughput of the charset converter against iconv on the same
// text: UTF-8 to windows-1252, windows-1252 to UTF-8 and UTF-8 to Shift_JIS.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <string>

#include "shared/base/charset/charset_converter.h"

namespace {

using vireloft::CCharsetConverter;

// Feed-like text: mostly ASCII with accented letters and punctuation.
std::string LatinText() {
  // The size is tested before a whole phrase is appended, so the text ends at or just past 1 MiB
  // and no multi-byte character is cut at the end.
  std::string s;
  while (s.size() < (1 << 20))
    s += "Caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x9Cquoted\xE2\x80\x9D news item, 2024 \xE2\x82\xAC 5. ";
  return s;
}
std::string JapaneseText() {
  std::string s;
  while (s.size() < (1 << 20))
    s += "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x8B\xE3\x83\xA5\xE3\x83\xBC\xE3\x82\xB9 "
         "abc ";
  return s;
}

// Charsets are the converter's own numbers; the benchmarks below pair 2 with UTF-8, 28 with CP1252
// and 20 with CP932. Setup stays outside the timed loop, while the output's allocation and release
// are part of each pass.
void RunOurs(benchmark::State& state, int from, int to, const std::string& input) {
  CCharsetConverter converter;
  converter.SetEntityFlag(false);
  converter.SetTableFolder(VIRELOFT_CODETABLES_DIR);
  for (auto _ : state) {
    char* out = nullptr;
    int n = 0;
    converter.Convert(from, to, input.data(), static_cast<int>(input.size()), &out, &n);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  // Input bytes are counted, as in RunIconv, so the rates compare even where the output has
  // another length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

void RunIconv(benchmark::State& state, const char* from, const char* to, const std::string& input) {
  iconv_t cd = iconv_open(to, from);
  // Four output bytes for each input byte plus 16, about 4 MiB for these texts, allocated once and
  // reused by every pass.
  std::string out(input.size() * 4 + 16, '\0');
  for (auto _ : state) {
    // The all-null call puts the descriptor back into its initial state. iconv also advances both
    // pointers and lowers both counters, so they are set anew each pass.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char* o = out.data();
    size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &o, &outLeft);
    benchmark::DoNotOptimize(o);
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

const std::string kLatin = LatinText();
const std::string kJapanese = JapaneseText();

std::string Cp1252() {
  CCharsetConverter converter;
  char* out = nullptr;
  int n = 0;
  converter.SetEntityFlag(false);
  converter.Convert(2, 28, kLatin.data(), static_cast<int>(kLatin.size()), &out, &n);
  std::string s(out, n);
  std::free(out);
  return s;
}
// Must stay below kLatin: constants of one file are initialized in order of definition, and Cp1252
// reads kLatin.
const std::string kCp1252 = Cp1252();

void BM_Utf8To1252_Ours(benchmark::State& s) { RunOurs(s, 2, 28, kLatin); }
void BM_Utf8To1252_Iconv(benchmark::State& s) { RunIconv(s, "UTF-8", "CP1252//IGNORE", kLatin); }
void BM_1252ToUtf8_Ours(benchmark::State& s) { RunOurs(s, 28, 2, kCp1252); }
void BM_1252ToUtf8_Iconv(benchmark::State& s) { RunIconv(s, "CP1252", "UTF-8", kCp1252); }
void BM_Utf8ToSjis_Ours(benchmark::State& s) { RunOurs(s, 2, 20, kJapanese); }
void BM_Utf8ToSjis_Iconv(benchmark::State& s) { RunIconv(s, "UTF-8", "CP932", kJapanese); }

BENCHMARK(BM_Utf8To1252_Ours);
BENCHMARK(BM_Utf8To1252_Iconv);
BENCHMARK(BM_1252ToUtf8_Ours);
BENCHMARK(BM_1252ToUtf8_Iconv);
BENCHMARK(BM_Utf8ToSjis_Ours);
BENCHMARK(BM_Utf8ToSjis_Iconv);

}  // namespace
