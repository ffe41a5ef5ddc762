// 10 KB messages created, saved and moved queue -> out -> sent through the
// item store, against a bare loop of the same durable steps (write, fsync,
// rename, folder fsync). The ratio is what our layers add over the disk.
// Runs in a folder "spool_bench.tmp" under the current folder, so that the
// syncs reach the disk the current folder is on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "shared/mail/queue/queued_email.h"
#include "shared/mail/store/item_store.h"

using namespace vireloft;

namespace {

const std::string kRoot = "spool_bench.tmp";
constexpr int kBodyBytes = 10 * 1024;

void FreshFolders() {
  std::filesystem::remove_all(kRoot);
  for (const char* f : {"q", "o", "s"}) std::filesystem::create_directories(kRoot + "/" + f);
}

void SyncFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(fd);
  ::close(fd);
}

void BM_SpoolStores(benchmark::State& state) {
  FreshFolders();
  CItemStore queue("Queue", (kRoot + "/q").c_str(), 1);
  CItemStore out("Out", (kRoot + "/o").c_str(), 1);
  CItemStore sent("Sent", (kRoot + "/s").c_str(), 1);
  queue.maxItems = out.maxItems = sent.maxItems = -1;
  std::string text(kBodyBytes, 'x');
  CStrBuf body(int(text.size()), text.data());
  for (auto _ : state) {
    CQueuedEmail message;
    message.CreateInStore(&queue, "example.com", 0);
    message.SetSubject("Benchmark message");
    message.SetFrom("ann@example.com");
    message.AddRecipient("bob@example.org");
    message.SetBody(kMimePlainText, kMime8bit, body);
    if (message.Save() != 0 || queue.MoveItem(&message, &out) != 0 || out.MoveItem(&message, &sent) != 0) {
      state.SkipWithError("a step failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(kRoot);
}
BENCHMARK(BM_SpoolStores)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_BareDurableSteps(benchmark::State& state) {
  FreshFolders();
  // about the size of the spool image of the message above
  std::string image = "QVTML100EMAIL            0" + std::string(kBodyBytes + 400, 'x');
  uint64_t n = 0;
  for (auto _ : state) {
    std::string name = std::to_string(++n) + ".qvtl";
    std::string temp = kRoot + "/q/." + name + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, image.data(), image.size()) != ssize_t(image.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    std::string queued = kRoot + "/q/" + name;
    std::string outbox = kRoot + "/o/" + name;
    std::string sentbox = kRoot + "/s/" + name;
    ::rename(temp.c_str(), queued.c_str());
    SyncFolder(kRoot + "/q");
    ::rename(queued.c_str(), outbox.c_str());
    SyncFolder(kRoot + "/o");
    SyncFolder(kRoot + "/q");
    ::rename(outbox.c_str(), sentbox.c_str());
    SyncFolder(kRoot + "/s");
    SyncFolder(kRoot + "/o");
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(kRoot);
}
BENCHMARK(BM_BareDurableSteps)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
