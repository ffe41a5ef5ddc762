// MIME part tree: parse and walk, then write, a 20 MB multipart message with
// five base64 attachments. With VIRELOFT_MIME_BENCH_MESSAGE set, the message
// is also written to that path so that mime_bench.py can time Python's email
// package on the very same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shared/base/io/streams.h"
#include "shared/mail/mime/mime_multipart.h"

namespace vireloft {
namespace {

const std::string& Message() {
  static const std::string message = [] {
    CMimeMultipart built;
    built.SetMimeVersion("1.0");
    built.SetContentType(kMimePlainText);
    built.SetBodyText(CStrBuf("Five attachments follow."));
    for (int i = 0; i < 5; ++i) {
      std::string bytes(3 << 20, '\0');
      for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = char((j * 131 + size_t(i) * 17) >> 3);
      CStrBuf data(int(bytes.size()), bytes.data());
      data.ToBase64(true);
      std::string name = "attachment" + std::to_string(i) + ".bin";
      built.AddAttachment("application/octet-stream", "base64", name.c_str(), &data, nullptr, nullptr);
    }
    built.ResetWriter();
    CStrBuf out;
    while (built.WriteNextChunk(nullptr, out) > 0) {
    }
    std::string text(out.c_str(), size_t(out.length));
    if (const char* path = std::getenv("VIRELOFT_MIME_BENCH_MESSAGE")) {
      if (FILE* f = std::fopen(path, "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
      }
    }
    return text;
  }();
  return message;
}

// The message sits one byte into the stream so that it counts as stored.
std::unique_ptr<CMemoryStream> StreamOf(const std::string& message) {
  std::string text = "\n" + message;
  return std::make_unique<CMemoryStream>(CStrBuf(int(text.size()), text.data()));
}

void BM_ParseAndWalk(benchmark::State& state) {
  const std::string& message = Message();
  auto stream = StreamOf(message);
  for (auto _ : state) {
    CMimeMultipart root;
    root.SetSourceRange(stream.get(), 1, int64_t(message.size()));
    int parts = 0;
    for (CMimePart* p = root.FirstDescendant(true); p != nullptr; p = root.NextDescendant(p, true)) {
      benchmark::DoNotOptimize(p->GetBodyLength());
      ++parts;
    }
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}
BENCHMARK(BM_ParseAndWalk)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  const std::string& message = Message();
  auto stream = StreamOf(message);
  CMimeMultipart root;
  root.SetSourceRange(stream.get(), 1, int64_t(message.size()));
  for (CMimePart* p = root.FirstDescendant(true); p != nullptr; p = root.NextDescendant(p, true))
    p->GetBodyLength();
  for (auto _ : state) {
    root.ResetWriter();
    CStrBuf out;
    int64_t written = 0;
    while (root.WriteNextChunk(nullptr, out) > 0) {
      written += out.length;
      out.Empty();
    }
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vireloft
