// Mail folder speed: appends (flush per message and per 100), reading back
// (fetch, NextPiece, GetBody) and flag changes, compression on and off.
// VIRELOFT_FOLDER_BENCH_DIR: where folders are made (tmpfs or a disk);
// VIRELOFT_FOLDER_BENCH_COUNT: messages (5000); VIRELOFT_FOLDER_BENCH_CORPUS:
// where the generated messages are written for the Python comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/io/streams.h"
#include "shared/mail/folder/mail_folder.h"
#include "shared/mail/message/email_message.h"

namespace {

using namespace vireloft;

// Times a CMailFolder taking in, giving back and re-flagging messages. BM_Append and BM_Read take
// generated texts from Corpus() and parse them with Load(), while BM_FlagChanges adds one small
// message many times over. Each works in a directory from Root() and removes it only after the
// folder is closed or destroyed. Reading and flag changes are timed on a folder filled beforehand,
// whereas appending also times making and removing the folder.
const char* const kWords[] = {"the",    "mail",     "folder",  "message", "report", "meeting",
                              "please", "attached", "regards", "thanks",  "update", "project",
                              "review", "monday",   "budget",  "team"};

// Messages of 1 KB to 300 KB (log-uniform), mail-like text.
const std::vector<std::string>& Corpus() {
  static std::vector<std::string> corpus = [] {
    const char* count = std::getenv("VIRELOFT_FOLDER_BENCH_COUNT");
    size_t n = count != nullptr ? size_t(std::atol(count)) : 5000;
    std::vector<std::string> out;
    // Fixed seed, so each run builds the same messages. It must not be zero, because xorshift maps
    // zero to zero.
    uint64_t state = 88172645463325252ULL;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (size_t i = 0; i < n; ++i) {
      // f lies in [0, 1), giving 1,024 bytes at 0, about 17,700 at 0.5 and just under 307,200 near
      // 1.
      double f = double(next() % 1000000) / 1e6;
      size_t size = size_t(1024.0 * std::pow(300.0, f));
      std::string text = "From: a@example.com\r\nTo: b@example.com\r\nSubject: bench " + std::to_string(i) +
                         "\r\nMessage-ID: <b" + std::to_string(i) + "@example.com>\r\n\r\n";
      std::string line;
      // Text grows by whole lines of 71 to 79 characters plus CRLF, so a message passes its target
      // by at most 80 bytes.
      while (text.size() < size) {
        line += kWords[next() % 16];
        line += ' ';
        if (line.size() > 70) {
          text += line + "\r\n";
          line.clear();
        }
      }
      out.push_back(std::move(text));
    }
    if (const char* path = std::getenv("VIRELOFT_FOLDER_BENCH_CORPUS")) {
      FILE* f = std::fopen(path, "wb");
      for (const std::string& text : out) {
        // Records are a four-byte length in the machine's byte order and then the text, with no
        // separator, so a reader must step by the lengths.
        uint32_t length = uint32_t(text.size());
        std::fwrite(&length, 4, 1, f);
        std::fwrite(text.data(), 1, text.size(), f);
      }
      std::fclose(f);
    }
    return out;
  }();
  return corpus;
}

std::string Root() {
  const char* dir = std::getenv("VIRELOFT_FOLDER_BENCH_DIR");
  std::string base = dir != nullptr ? dir : "/tmp";
  // mkdtemp replaces the X's in place, so pattern afterwards names the new, empty directory.
  std::string pattern = base + "/folder-bench-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : base;
}

std::unique_ptr<CEmailMessage> Load(const std::string& raw) {
  auto message = std::make_unique<CEmailMessage>();
  CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  message->LoadStream(&stream, -1);
  message->SetSender("s@example.com");
  return message;
}

// args: compression, messages per flush.
void BM_Append(benchmark::State& state) {
  const auto& corpus = Corpus();
  std::vector<std::unique_ptr<CEmailMessage>> messages;
  // Parsed ahead so that parsing is not timed; the vector keeps ownership and the folder gets
  // plain pointers.
  for (const std::string& text : corpus) messages.push_back(Load(text));
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string root = Root();
    {
      CMailFolder folder;
      folder.Init((root + "/box/").c_str(), "Bench", true, int(state.range(0)));
      for (size_t i = 0; i < messages.size(); ++i) {
        // With 100 per flush, 250 messages flush after 100, 200 and 250, since the last one always
        // flushes.
        bool flush = (i + 1) % size_t(state.range(1)) == 0 || i + 1 == messages.size();
        if (folder.AddMessage(0, messages[i].get(), 0, flush, false) != 0) state.SkipWithError("add failed");
        // Counts the raw text, not what reaches the disk, so rates with and without compression
        // compare directly.
        bytes += int64_t(corpus[i].size());
      }
    }
    std::filesystem::remove_all(root);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(messages.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Append)->Args({1, 1})->Args({1, 100})->Args({0, 1})->Args({0, 100})->Iterations(1)->Unit(
    benchmark::kMillisecond);

// args: compression. Reads every message: FetchByUid, NextPiece, GetBody.
void BM_Read(benchmark::State& state) {
  const auto& corpus = Corpus();
  std::string root = Root();
  CMailFolder folder;
  folder.Init((root + "/box/").c_str(), "Bench", true, int(state.range(0)));
  for (size_t i = 0; i < corpus.size(); ++i) {
    auto message = Load(corpus[i]);
    folder.AddMessage(0, message.get(), 0, (i + 1) % 100 == 0, false);
  }
  folder.Flush();
  int64_t bytes = 0;
  for (auto _ : state) {
    CCompressedBuffer piece;
    for (int seq = 1; seq <= folder.Count(); ++seq) {
      CMessageEntry* first = nullptr;
      if (folder.FetchByUid(folder.UidAt(uint32_t(seq)), &first) != 0) continue;
      first->GetBody(piece);
      bytes += piece.length;
      CMessageEntry* current = nullptr;
      // first stays the handle of the message, while current starts at null and moves on with each
      // call until the result is not 0.
      while (folder.NextPiece(first, &current, false) == 0) {
        current->GetBody(piece);
        bytes += piece.length;
      }
      // Pairs with the successful FetchByUid; a failed fetch skips it through continue.
      folder.Unpin(first);
    }
  }
  state.SetBytesProcessed(bytes);
  folder.Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Read)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// Flag changes on 100,000 messages: in memory with one save at the end, and
// durable ones (MarkSeen saves the index each time).
void BM_FlagChanges(benchmark::State& state) {
  std::string root = Root();
  CMailFolder folder;
  folder.Init((root + "/box/").c_str(), "Bench", true, 1);
  auto message = Load("Subject: x\r\n\r\nsmall\r\n");
  for (int i = 0; i < 100000; ++i) folder.AddMessage(0, message.get(), 0, false, true);
  folder.Flush();
  int64_t changes = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      // Uses uids 1 to 100,000 directly, which relies on a new folder numbering its messages from
      // 1.
      for (uint32_t uid = 1; uid <= 100000; ++uid) folder.AddFlagsByUid(uid, 0x10);
      folder.SaveIndex();
      changes += 100000;
    } else {
      // Uids 7, 14 and so on to 1,400, so each of the 200 calls names a different message.
      for (uint32_t uid = 1; uid <= 200; ++uid) folder.MarkSeen(uid * 7);
      changes += 200;
    }
  }
  state.SetItemsProcessed(changes);
  folder.Close();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FlagChanges)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
