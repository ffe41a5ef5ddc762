// 10 KB e-mails per second through the e-mail processor (LOAD EMAIL, three
// plug-ins that change nothing, STORE EMAIL) over real stores, against a
// bare loop of the same two MoveEmail calls per e-mail. The ratio is the
// processor's own cost. Runs in "processor_bench.tmp" under the current
// folder, so that the syncs reach that folder's disk.
// VIRELOFT_PROCESSOR_BENCH_COUNT: e-mails per run (1000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "shared/mail/mime/mime_part.h"
#include "shared/mail/processor/email_processor.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/store/email_store.h"
#include "shared/mail/store/item_store.h"

using namespace vireloft;

namespace {

// A relative path that Stores deletes with all its contents, both before and after use. Nothing
// worth keeping may have this name in the current folder, and two runs must not share that folder.
const std::string kRoot = "processor_bench.tmp";

// atoi turns text that is not a number into 0; the run then has no e-mails to move.
int Count() {
  const char* text = std::getenv("VIRELOFT_PROCESSOR_BENCH_COUNT");
  return text != nullptr ? std::atoi(text) : 1000;
}

// Hands back the same e-mail it was given, so a plug-in adds no work of its own to the measured
// time.
class NoOp : public CEmailProcess {
 public:
  using CEmailProcess::CEmailProcess;
  CEmailMessage* Process(CEmailStore* /*store*/, CEmailMessage* email) override { return email; }
};

// Three stores in folders of their own under kRoot, emptied first so that files left by an
// interrupted run are not counted. The destructor body runs before the members are destroyed, so
// the folder is removed while the store objects still exist.
struct Stores {
  Stores() {
    std::filesystem::remove_all(kRoot);
    for (CEmailStore* store : {&source, &processing, &done}) store->startDelayMs = 100000000;
    source.Setup("Source", (kRoot + "/source").c_str(), 0);
    processing.Setup("Processing", (kRoot + "/processing").c_str(), 0);
    done.Setup("Done", (kRoot + "/done").c_str(), 0);
    for (CEmailStore* store : {&source, &processing, &done}) store->Items().maxItems = -1;
  }
  ~Stores() { std::filesystem::remove_all(kRoot); }

  // Each e-mail is composed and saved in a scratch store, loaded again by its UID and moved into
  // the source store. Returns false at the first failure, which leaves the source partly filled,
  // so callers must give up the run.
  bool Fill(int count) {
    CItemStore scratch("Scratch", (kRoot + "/scratch").c_str(), 1);
    scratch.maxItems = -1;
    std::string text(10 * 1024, 'x');
    CStrBuf body(int(text.size()), text.data());
    for (int i = 0; i < count; ++i) {
      CQueuedEmail message;
      message.CreateInStore(&scratch, "example.com", 0);
      message.SetSubject("Benchmark message");
      message.SetFrom("ann@example.com");
      message.SetSender("ann@example.com");
      message.AddRecipient("bob@example.org");
      message.SetBody(kMimePlainText, kMime8bit, body);
      if (message.Save() != 0) return false;
      std::unique_ptr<CStoreItem> loaded(scratch.LoadItem(message.GetUidText()));
      // The null check comes first because MoveItem is handed the loaded item.
      if (!loaded || scratch.MoveItem(loaded.get(), &source.Items()) != 0) return false;
    }
    return true;
  }

  CEmailStore source{"Source", 0};
  CEmailStore processing{"Processing", 0};
  CEmailStore done{"Done", 0};
};

void BM_Processor(benchmark::State& state) {
  int count = Count();
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh set of stores for each pass, filled while the timer is paused.
    Stores stores;
    if (!stores.Fill(count)) {
      state.SkipWithError("fill failed");
      break;
    }
    // Declared before the processor, so the plug-ins are destroyed after it.
    NoOp first("First", "first"), second("Second", "second"), third("Third", "third");
    CEmailProcessor processor;
    for (CEmailProcess* process : {static_cast<CEmailProcess*>(&first), static_cast<CEmailProcess*>(&second),
                                   static_cast<CEmailProcess*>(&third)}) {
      CEmailProcess* handed = process;
      processor.AddProcess(handed);
    }
    processor.SetStores(&stores.source, &stores.processing, &stores.done);
    state.ResumeTiming();
    int idle = 0;
    // Each turn runs the record of the current state and then switches to the state it returned.
    // The loop ends after three turns in a row that hold no e-mail and lead to the load state; any
    // other turn sets the count back, as in 1, 2, 0, 1, 2, 3.
    while (idle < 3) {
      int next = processor.ProcessEmail(processor.GetRecord(processor.currentState));
      if (next != processor.currentState) processor.SetState(next);
      idle = processor.CurrentEmail() == nullptr && next == CEmailProcessor::kLoadEmail ? idle + 1 : 0;
    }
    state.PauseTiming();
    // Checked off the clock: a loop that ended early would otherwise pass for a fast one.
    if (stores.done.Items().GetItemCount() != count) state.SkipWithError("not every e-mail was filed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// One iteration already moves the whole batch. Real time is used because waiting for the disk does
// not show up as CPU time.
BENCHMARK(BM_Processor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same stores and the same fill as BM_Processor, with each e-mail going from
// source to processing to done.
void BM_BareMoves(benchmark::State& state) {
  int count = Count();
  for (auto _ : state) {
    state.PauseTiming();
    Stores stores;
    if (!stores.Fill(count)) {
      state.SkipWithError("fill failed");
      break;
    }
    state.ResumeTiming();
    for (;;) {
      // The caller owns the e-mail it gets; null means the source is empty and ends the loop.
      std::unique_ptr<CQueuedEmail> email(stores.source.NextQueued());
      if (!email) break;
      // The second move uses the same e-mail object and is tried only if the first succeeded. The
      // break leaves just the inner loop.
      if (stores.source.MoveEmail(email.get(), &stores.processing, 0) != 0 ||
          stores.processing.MoveEmail(email.get(), &stores.done, 1) != 0) {
        state.SkipWithError("a move failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BareMoves)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
