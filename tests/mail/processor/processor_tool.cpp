// Drives an e-mail processor over three stores in a folder, for the crash
// test: "fill N" queues N messages in the source store; "run PACE_US" steps
// the processor (two plug-ins that change nothing) until every message is
// in the done store, sleeping PACE_US microseconds per step. "append" adds
// to the counts of a count index file "counts.dat" and appends them, for
// ever; "counts" prints the counts of that file, one "key count" a line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/mail/mime/mime_part.h"
#include "shared/mail/processor/count_index_file.h"
#include "shared/mail/processor/email_processor.h"
#include "shared/mail/queue/queued_email.h"
#include "shared/mail/store/email_store.h"
#include "shared/mail/store/item_store.h"

namespace vireloft {
namespace {

class PassThrough : public CEmailProcess {
 public:
  using CEmailProcess::CEmailProcess;
  // Returning the pointer it was given hands the same message on, so the steps of the processor
  // run with its content unchanged.
  CEmailMessage* Process(CEmailStore* /*store*/, CEmailMessage* email) override { return email; }
};

// Each message is built and saved in a scratch store, loaded back by its uid as a store item, and
// moved to the source store. The return codes 2 to 5 tell which step failed; messages moved before
// a failure stay in the source store.
int Fill(int count) {
  CItemStore scratch("Scratch", "scratch", 1);
  CEmailStore source("Source", 0);
  if (source.Setup("Source", "emailsource", 0) != 0) return 2;
  for (int i = 0; i < count; ++i) {
    CQueuedEmail message;
    if (message.CreateInStore(&scratch, "example.com", 1700000000 + i) != 0) return 3;
    std::string subject = "message " + std::to_string(i);
    message.SetSubject(subject.c_str());
    message.SetFrom("ann@example.com");
    message.SetSender("ann@example.com");
    message.AddRecipient("bob@example.org");
    CStrBuf text("Hello\r\n");
    message.SetBody(kMimePlainText, kMime8bit, text);
    if (message.Save() != 0) return 4;
    std::unique_ptr<CStoreItem> loaded(scratch.LoadItem(message.GetUidText()));
    if (!loaded || scratch.MoveItem(loaded.get(), &source.Items()) != 0) return 5;
    // The uid is printed only after the move succeeded, so the output lists just the messages that
    // reached the source store.
    std::printf("%s\n", message.GetUidText());
  }
  return 0;
}

// Opens the same "emailsource" folder that Fill wrote to and steps the state machine by hand, one
// state per turn of the loop.
int Run(long paceUs) {
  CEmailStore source("Source", 0);
  CEmailStore processing("Processing", 0);
  CEmailStore done("Done", 0);
  // The delay is set on all three stores before the first Setup call.
  for (CEmailStore* store : {&source, &processing, &done}) store->startDelayMs = 1000000;
  if (source.Setup("Source", "emailsource", 0) != 0 ||
      processing.Setup("Processing", "emailprocessing", 0) != 0 || done.Setup("Done", "emaildone", 0) != 0)
    return 2;
  PassThrough first("First", "first");
  PassThrough second("Second", "second");
  second.priority = 7;
  CEmailProcessor processor;
  for (CEmailProcess* process : {static_cast<CEmailProcess*>(&first), static_cast<CEmailProcess*>(&second)}) {
    CEmailProcess* handed = process;
    processor.AddProcess(handed);
  }
  processor.SetStores(&source, &processing, &done);
  int idle = 0;
  // One empty look is not taken as the end: 20 steps in a row must find no current message in the
  // load state. After 19 idle steps, a step that holds a message sets the count back to 0.
  while (idle < 20) {
    int next = processor.ProcessEmail(processor.GetRecord(processor.currentState));
    // ProcessEmail returns the state to go to next; SetState is called only on a real change, so
    // staying in a state does not enter it again.
    if (next != processor.currentState) processor.SetState(next);
    bool empty = processor.CurrentEmail() == nullptr && processor.currentState == CEmailProcessor::kLoadEmail;
    idle = empty ? idle + 1 : 0;
    if (paceUs > 0) ::usleep(useconds_t(paceUs));
  }
  std::printf("done\n");
  return 0;
}

// Has no normal end: it runs until the process is stopped from outside, which can happen during an
// append or a rewrite.
int AppendForever() {
  CCountIndexFile index("counts.dat", 61);
  index.Rewrite();
  for (long round = 0;; ++round) {
    for (int i = 0; i < 20; ++i) {
      std::string key = "user" + std::to_string(i) + "@example.org";
      // A key not found is added with the round number, and a key already there has its count
      // raised by 1, so no round adds a second entry for a key that is present.
      if (index.FindEntry(key.c_str()) != nullptr)
        index.AddCount(key.c_str(), 1);
      else
        index.AddKey(key.c_str(), round);
    }
    index.AppendSave();
    // Rewrites after rounds 49, 99, 149 and so on, so 50 appends lie between two rewrites.
    if (round % 50 == 49) index.Rewrite();
  }
}

// Opens the index with the same name and second argument as AppendForever; the two must be changed
// together.
int PrintCounts() {
  CCountIndexFile index("counts.dat", 61);
  index.Rewrite();
  for (int i = 0; i < index.EntryCount(); ++i) {
    CWordEntry* entry = index.GetEntryAt(i);
    if (entry != nullptr) std::printf("%s %d\n", index.KeyOf(*entry), entry->Count());
  }
  return 0;
}

}  // namespace
}  // namespace vireloft

int main(int argc, char** argv) {
  // The count is tested first, so chdir never sees a missing argument. Every file and store name
  // used later is relative to DIR.
  if (argc < 3 || ::chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: processor_tool DIR fill N | DIR run PACE_US | DIR append | DIR counts\n");
    return 1;
  }
  if (std::strcmp(argv[2], "append") == 0) return vireloft::AppendForever();
  if (std::strcmp(argv[2], "counts") == 0) return vireloft::PrintCounts();
  // "append" and "counts" are handled above because they take no further argument; the modes below
  // read argv[3].
  if (argc < 4) return 1;
  if (std::strcmp(argv[2], "fill") == 0) return vireloft::Fill(std::atoi(argv[3]));
  if (std::strcmp(argv[2], "run") == 0) return vireloft::Run(std::atol(argv[3]));
  return 1;
}
