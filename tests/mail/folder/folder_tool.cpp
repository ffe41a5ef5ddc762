// Drives mail folders for the checks against the Python reader and for the
// crash test:
//   folder_tool build DIR COMPRESS OUTDIR   a folder of four messages of 1 KB,
//                                           131064 B, 131065 B and 400 KB; each
//                                           input text goes to OUTDIR/<uid>.in
//   folder_tool dump DIR OUTDIR             every message read back by our code
//                                           into OUTDIR/<uid>.eml; prints
//                                           "uid flags size info" lines
//   folder_tool fulldisk DIR                 on a small file system of its own
//   folder_tool syncorder DIR                an add with flush and a compaction
//   folder_tool crash DIR LOG SEED          adds, copies, flag changes,
//                                           expunges, compactions and repairs
//                                           until killed; appends a line to LOG
//                                           after each acknowledged step
//   folder_tool --batch                     any of these runs, read from stdin
//                                           (batch_requests.h)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "shared/base/io/files.h"
#include "shared/base/io/streams.h"
#include "shared/core/model/log_target.h"
#include "shared/mail/folder/mail_folder.h"
#include "shared/mail/message/email_message.h"
#include "tests/testutil/batch_requests.h"

using namespace vireloft;

namespace {

// A message text of exactly size bytes.
std::string ExactText(size_t size, int seed) {
  std::string text = "From: a@example.com\r\nTo: b@example.com\r\nSubject: message " + std::to_string(seed) +
                     "\r\nMessage-ID: <x" + std::to_string(seed) + "@example.com>\r\n\r\n";
  uint32_t state = uint32_t(seed) * 2654435761u + 1;
  while (text.size() + 2 < size) {
    size_t room = size - text.size() - 2;
    size_t line = room < 76 ? room : 76;
    for (size_t i = 0; i < line; ++i) {
      state = state * 1103515245u + 12345u;
      text += char('!' + (state >> 16) % 90);
    }
    text += "\r\n";
  }
  while (text.size() < size) text += '\n';
  return text;
}

std::unique_ptr<CEmailMessage> Load(const std::string& raw) {
  auto message = std::make_unique<CEmailMessage>();
  CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  message->LoadStream(&stream, -1);
  message->SetSender("s@example.com");
  return message;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

int Build(const char* dir, int compress, const char* out) {
  CMailFolder folder;
  if (folder.Init(dir, "Build", true, compress) != 0) return 2;
  size_t sizes[] = {1024, 131064, 131065, 400 * 1024};
  int seed = 0;
  for (size_t size : sizes) {
    std::string raw = ExactText(size, ++seed);
    auto message = Load(raw);
    CStrBuf generated;
    message->GenerateAll(generated);
    if (std::string(generated.c_str(), size_t(generated.length)) != raw) {
      std::fprintf(stderr, "generated text differs from the input for %zu\n", size);
      return 2;
    }
    if (folder.AddMessage(1000, message.get(), 0, true, false) != 0) return 2;
    uint32_t uid = folder.NextUid() - 1;
    if (!WriteFile(std::string(out) + "/" + std::to_string(uid) + ".in", raw)) return 2;
  }
  std::printf("next free block %llu\n", static_cast<unsigned long long>(folder.Store()->NextFreeBlock()));
  return 0;
}

int Dump(const char* dir, const char* out) {
  CMailFolder folder;
  if (folder.Init(dir, "Dump", false, 1) != 0) return 2;
  int count = folder.Count();
  int result = 0;
  for (int seq = 1; seq <= count; ++seq) {
    uint32_t uid = folder.UidAt(uint32_t(seq));
    CStrBuf text;
    if (!folder.ReadMessage(uid, text, false)) {
      std::fprintf(stderr, "uid %u unreadable\n", uid);
      result = 1;
      continue;
    }
    if (out != nullptr && !WriteFile(std::string(out) + "/" + std::to_string(uid) + ".eml",
                                     std::string(text.c_str(), size_t(text.length))))
      return 2;
    std::printf("%u %d %lld %lld\n", uid, folder.FlagsBySeq(uint32_t(seq)),
                static_cast<long long>(folder.SizeBySeq(uint32_t(seq))),
                static_cast<long long>(folder.InfoBySeq(uint32_t(seq))));
  }
  return result;
}

// Appends one acknowledged step to the log, synced, before the next step.
void Acknowledge(FILE* log, const std::string& line) {
  std::fprintf(log, "%s\n", line.c_str());
  std::fflush(log);
  fsync(fileno(log));
}

int Crash(const char* dir, const char* logPath, unsigned seed) {
  std::string root = dir;
  std::string pathA = root + "/a/";
  std::string pathB = root + "/b/";
  FILE* log = std::fopen(logPath, "ab");
  if (log == nullptr) return 2;
  std::mt19937 random(seed);
  CMailFolder a;
  CMailFolder b;
  if (a.Init(pathA.c_str(), "A", true, 1) != 0 || b.Init(pathB.c_str(), "B", true, 1) != 0) return 2;
  a.SetPauses(MailFolderPauses{0, 1, 0, 0});
  b.SetPauses(MailFolderPauses{0, 1, 0, 0});
  a.GetAcl()->SetRights("anna", "lr");
  if (!a.Flush()) return 2;
  Acknowledge(log, "acl a");
  int serial = int(seed % 1000) * 100000;
  auto pick = [&]() { return a.UidAt(1 + uint32_t(random() % uint32_t(a.Count()))); };
  for (;;) {
    int op = int(random() % 20);
    if (a.Count() > 25 && op < 8) op = 12;
    if (op < 8) {
      size_t size = 200 + random() % 150000;
      std::string raw = ExactText(size, ++serial);
      auto message = Load(raw);
      Acknowledge(log, "try-add " + std::to_string(serial) + " " + std::to_string(size));
      if (a.AddMessage(0, message.get(), 0, true, true) == 0)
        Acknowledge(log, "add " + std::to_string(a.NextUid() - 1) + " " + std::to_string(serial) + " " +
                             std::to_string(size));
    } else if (op < 11 && a.Count() > 0) {
      // A move: a copy, then the source expunged.
      uint32_t uid = pick();
      Acknowledge(log, "try-move " + std::to_string(uid));
      if (a.CopyMessageTo(uid, &b, true, false) != 0) continue;
      Acknowledge(log, "copied " + std::to_string(uid));
      if (a.AddFlagsByUid(uid, kMailDeleted) == 0 && a.Expunge(nullptr, nullptr) == 0)
        Acknowledge(log, "moved " + std::to_string(uid));
    } else if (op < 13 && a.Count() > 0) {
      uint32_t uid = pick();
      Acknowledge(log, "try-expunge " + std::to_string(uid));
      if (a.MarkDeleted(uid) == 0 && a.Expunge(nullptr, nullptr) == 0)
        Acknowledge(log, "expunged " + std::to_string(uid));
    } else if (op < 16 && a.Count() > 0) {
      uint32_t uid = pick();
      if (a.MarkSeen(uid) == 0) Acknowledge(log, "seen " + std::to_string(uid));
    } else if (op < 18) {
      std::thread worker([&a] { a.Compact(nullptr, true); });
      worker.join();
    } else if (op < 19 && b.Count() > 0) {
      b.Repair();
    }
  }
}

// Prints the lines of the log: the test looks for the system's text.
class PrintLog : public CLogTarget {
 public:
  void Log(int, int, const char* text) override { std::printf("log: %s\n", text); }
};

bool SameMessages(CMailFolder& folder, const std::vector<std::string>& texts) {
  if (folder.Count() != int(texts.size())) return false;
  for (int seq = 1; seq <= folder.Count(); ++seq) {
    CStrBuf text;
    if (!folder.ReadMessage(folder.UidAt(uint32_t(seq)), text, false) ||
        std::string(text.c_str(), size_t(text.length)) != texts[size_t(seq - 1)])
      return false;
  }
  return true;
}

#define CHECK(condition)                                           \
  do {                                                             \
    if (!(condition)) {                                            \
      std::fprintf(stderr, "line %d: %s\n", __LINE__, #condition); \
      return 1;                                                    \
    }                                                              \
  } while (0)

// DIR is a small file system of its own: a message and a compaction that do
// not fit fail without a trace, and succeed once there is room.
int FullDisk(const char* dir) {
  std::string path = std::string(dir) + "/box/";
  PrintLog log;
  std::vector<std::string> texts;
  {
    CMailFolder folder;
    folder.SetLog(&log);
    CHECK(folder.Init(path.c_str(), "Full", true, 1) == 0);
    folder.SetPauses(MailFolderPauses{0, 0, 0, 0});
    for (int i = 0; i < 3; ++i) {
      std::string raw = ExactText(90000, 50 + i);
      auto message = Load(raw);
      CHECK(folder.AddMessage(0, message.get(), 0, true, true) == 0);
      texts.push_back(raw);
    }
    CHECK(folder.RemoveByUid(1) == 0);
    texts.erase(texts.begin());
  }
  // Fill the file system, then leave about 24 KB free.
  std::string filler = std::string(dir) + "/filler";
  FILE* f = std::fopen(filler.c_str(), "wb");
  CHECK(f != nullptr);
  std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
  int64_t size = GetFileLength(filler.c_str());
  CHECK(truncate(filler.c_str(), size - 24 * 1024) == 0);

  std::string raw = ExactText(90000, 99);
  {
    CMailFolder folder;
    folder.SetLog(&log);
    CHECK(folder.Init(path.c_str(), "Full", false, 1) == 0);
    folder.SetPauses(MailFolderPauses{0, 0, 0, 0});
    auto message = Load(raw);
    CHECK(folder.AddMessage(0, message.get(), 0, true, true) == -1);
    CHECK(folder.Compact(nullptr, true) == 0);
  }
  {
    CMailFolder folder;
    CHECK(folder.Init(path.c_str(), "Full", false, 1) == 0);
    CHECK(SameMessages(folder, texts));
    CHECK(folder.RemovedCount() == 1);
  }
  CHECK(unlink(filler.c_str()) == 0);
  {
    CMailFolder folder;
    folder.SetLog(&log);
    CHECK(folder.Init(path.c_str(), "Full", false, 1) == 0);
    folder.SetPauses(MailFolderPauses{0, 0, 0, 0});
    auto message = Load(raw);
    CHECK(folder.AddMessage(0, message.get(), 0, true, true) == 0);
    texts.push_back(raw);
    CHECK(folder.Compact(nullptr, true) > 0);
    CHECK(SameMessages(folder, texts));
    CHECK(folder.RemovedCount() == 0);
  }
  std::printf("ok\n");
  return 0;
}

// One add with flush, then a compaction, with a marker written between
// them, for the check of the order of writes, syncs and renames.
int SyncOrder(const char* dir) {
  std::string path = std::string(dir) + "/box/";
  CMailFolder folder;
  CHECK(folder.Init(path.c_str(), "Order", true, 1) == 0);
  folder.SetPauses(MailFolderPauses{0, 0, 0, 0});
  folder.Count();
  CHECK(write(1, "PHASE add\n", 10) == 10);
  auto message = Load(ExactText(150000, 7));
  CHECK(folder.AddMessage(0, message.get(), 0, true, false) == 0);
  auto second = Load(ExactText(3000, 8));
  CHECK(folder.AddMessage(0, second.get(), 0, true, false) == 0);
  CHECK(folder.RemoveByUid(2) == 0);
  CHECK(write(1, "PHASE compact\n", 14) == 14);
  CHECK(folder.Compact(nullptr, true) > 0);
  CHECK(write(1, "PHASE end\n", 10) == 10);
  return 0;
}

int Run(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "build") == 0) return Build(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc >= 3 && std::strcmp(argv[1], "dump") == 0) return Dump(argv[2], argc >= 4 ? argv[3] : nullptr);
  if (argc >= 5 && std::strcmp(argv[1], "crash") == 0)
    return Crash(argv[2], argv[3], unsigned(std::strtoul(argv[4], nullptr, 10)));
  if (argc >= 3 && std::strcmp(argv[1], "fulldisk") == 0) return FullDisk(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "syncorder") == 0) return SyncOrder(argv[2]);
  std::fprintf(stderr, "usage: folder_tool build|dump|crash|fulldisk ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--batch") == 0) return vireloft::testing::ServeBatch(argv[0], Run);
  return Run(argc, argv);
}
