// Mail text extraction: DecodeBodyToFile of a 50 MB base64 attachment,
// CRtfReader on about 20 MB of RTF, and CWordDictionary::Tokenize (flags 32,
// the mail word delimiters) on 10 MB of mail text. The inputs are the files
// attachment.b64, document.rtf and mail.txt in $VIRELOFT_MAIL_TEXT_BENCH_DIR,
// which mail_text_bench.py writes before it times base64 -d, unrtf --text
// and a Python Counter on the very same bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "shared/base/io/streams.h"
#include "shared/base/words/word_dictionary.h"
#include "shared/mail/mime/mime_multipart.h"
#include "shared/mail/mime/mime_text.h"
#include "shared/mail/rtf/rtf_reader.h"

namespace vireloft {
namespace {

std::string Input(const char* name) {
  const char* dir = std::getenv("VIRELOFT_MAIL_TEXT_BENCH_DIR");
  if (dir == nullptr) return std::string();
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_DecodeBodyToFile(benchmark::State& state) {
  static const std::string body = Input("attachment.b64");
  if (body.empty()) {
    state.SkipWithError("run through mail_text_bench.py");
    return;
  }
  std::string text =
      "\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body;
  CMemoryStream stream(CStrBuf(int(text.size()), text.data()));
  std::string out = std::string(std::getenv("VIRELOFT_MAIL_TEXT_BENCH_DIR")) + "/decoded.bin";
  for (auto _ : state) {
    CMimeMultipart part;
    part.SetSourceRange(&stream, 1, int64_t(text.size()) - 1);
    if (DecodeBodyToFile(part, out.c_str()) != 1) state.SkipWithError("decoding failed");
  }
  unlink(out.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_DecodeBodyToFile)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_RtfToText(benchmark::State& state) {
  static const std::string rtf = Input("document.rtf");
  if (rtf.empty()) {
    state.SkipWithError("run through mail_text_bench.py");
    return;
  }
  for (auto _ : state) {
    CStrBuf text(int(rtf.size()), rtf.data());
    CRtfReader reader;
    reader.Convert(text);
    benchmark::DoNotOptimize(text.length);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rtf.size()));
}
BENCHMARK(BM_RtfToText)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Tokenize(benchmark::State& state) {
  static const std::string mail = Input("mail.txt");
  if (mail.empty()) {
    state.SkipWithError("run through mail_text_bench.py");
    return;
  }
  for (auto _ : state) {
    CWordDictionary dictionary(65536);
    int words = dictionary.Tokenize(mail.data(), int(mail.size()), kMailWordDelimiters, nullptr, nullptr,
                                    false, 1, CWordDictionary::kCapitals, -1);
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mail.size()));
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace vireloft
