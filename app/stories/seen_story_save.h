#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "shared/platform/fs/file_system.h"

namespace vireloft {

class CSeenUrlSaveBatch;

// Room for the texts of seen-cache saves, in blocks of their own. A text
// is made beside a parse and waits for the writer while the parse's
// lasting blocks pile up after it: freed among them, it would leave a hole
// too small for them to use. Each thread fills a block of its own
// (kSaveTextBlockBytes); a block goes with the last text in it. A text of
// more than kSaveTextAloneBytes is an allocation of its own. Any thread.
inline constexpr size_t kSaveTextBlockBytes = size_t(64) << 10;
inline constexpr size_t kSaveTextAloneBytes = kSaveTextBlockBytes / 8;
void* AllocateSaveText(size_t bytes);
void FreeSaveText(void* text, size_t bytes);

template <class T>
struct CSaveTextAllocator {
  using value_type = T;
  CSaveTextAllocator() = default;
  template <class U>
  CSaveTextAllocator(const CSaveTextAllocator<U>&) {}
  T* allocate(size_t count) { return static_cast<T*>(AllocateSaveText(count * sizeof(T))); }
  void deallocate(T* memory, size_t count) { FreeSaveText(memory, count * sizeof(T)); }
  friend bool operator==(const CSaveTextAllocator&, const CSaveTextAllocator&) { return true; }
};

// A save's text: the file's bytes.
using CSaveText = std::basic_string<char, std::char_traits<char>, CSaveTextAllocator<char>>;
using CSharedSaveText = std::shared_ptr<const CSaveText>;

// Where the saves of one seen-story cache's file stand: the newest save
// not known to be on disk (its text, whether it must be synced, the batch
// it waits in), how many pieces of work of the cache a batch's threads
// still hold (writes and a refresh), and a save whose new file waits
// beside the old one for its commit. Data only: the cache and its batch
// make each change through one of the members below, each of which checks
// the rules of AssertInvariants when it is done. Main-loop thread only.
class CSeenStorySave {
 public:
  // The newest save.
  enum class Stage {
    kNone,      // none: the file holds the last save (or its failure was reported)
    kQueued,    // its text waits in batch()
    kWriting,   // its text is with the writer of writer()
    kUnqueued,  // its text waits outside any batch (written by the cache itself, or queued again)
  };
  // A save whose new file is written and synced beside the old one, to be
  // put in place by the caller (after what must be durable first).
  enum class Commit {
    kNone,
    kPending,  // being made, waiting in the batch or being written
    kWritten,  // its new file is beside the old one: NewFile()
    kFailed,   // its writing failed (reported); it waits for the commit
  };
  // What the loop does after a write ended (WriteEnded).
  enum class AfterWrite {
    kNothing,
    kReport,       // the save failed: report it
    kRequeue,      // the save failed and waits again: report it, add it to the batch
    kDiscardFile,  // a new file no longer wanted: remove it
  };

  CSeenStorySave() = default;
  CSeenStorySave(const CSeenStorySave&) = delete;
  CSeenStorySave& operator=(const CSeenStorySave&) = delete;

  Stage stage() const { return stage_; }
  Commit commit() const { return commit_; }
  const CSharedSaveText& text() const { return text_; }
  // The text must be synced when written.
  bool sync() const { return sync_; }
  CSeenUrlSaveBatch* batch() const { return batch_; }
  CSeenUrlSaveBatch* writer() const { return writer_; }
  // Pieces of work a batch's threads hold: writes handed over and a
  // refresh handed to the writer.
  int inFlight() const { return inFlight_; }
  // The entries are with the batch's refresh thread.
  bool refreshing() const { return refreshing_; }
  // The newest save's failure was reported: said once; what waits for the
  // file waits no longer.
  bool failureReported() const { return failureReported_; }
  // No save waits or is being written.
  bool Settled() const { return text_ == nullptr && inFlight_ == 0; }
  // Nothing is being written and the last save is on disk, or its failure
  // was reported.
  bool Ended() const { return inFlight_ == 0 && (text_ == nullptr || failureReported_); }
  const platform::PendingReplacement* NewFile() const { return newFile_.get(); }

  // The newest save waits in batch, in place of one that waited before
  // (whose need of a sync carries over when it is not yet written).
  void Queue(CSharedSaveText text, bool sync, CSeenUrlSaveBatch* batch);
  // The save waiting outside a batch waits in batch again.
  void Requeue(CSeenUrlSaveBatch* batch);
  // The save waiting in the batch is handed to writer.
  void HandToWriter(CSeenUrlSaveBatch* writer);
  // The waiting save, its new file put in place, is handed to writer for
  // the sync of its folder.
  void HandFolderSyncToWriter(CSeenUrlSaveBatch* writer);
  // A write handed over ended (done: on disk, or for a new file beside the
  // old one, written and synced there). A failure not of the newest save
  // with sync passes the need of a sync to the newest.
  AfterWrite WriteEnded(const CSharedSaveText& text, bool besideOld, bool done, bool sync,
                        platform::PendingReplacement* file);
  // The batch the save waited in went: it waits outside.
  void LeaveBatch();
  // The newest save is on disk (written by the cache itself).
  void Written();
  // The newest save is dropped, unwritten; answers whether it had to be
  // synced (the next save then must be).
  bool Drop();
  // The failure of the newest save is reported.
  void NoteFailureReported();
  // A new save: its failure is to be reported again.
  void ForgetFailure();

  // The entries go to (and come back from) the refresh thread of writer.
  void BeginRefresh(CSeenUrlSaveBatch* writer);
  void EndRefresh();

  // A save to be committed is being made.
  void BeginCommit();
  // The save to be committed had nothing to write, or goes as any other.
  void ForgetCommit();
  // Takes the new file of a written commit (or none) out, ending the commit.
  platform::PendingReplacement TakeNewFile();

  // Every rule the members keep; a broken one ends the process (asserts).
  void AssertInvariants() const;

 private:
  void WriterDone();

  Stage stage_ = Stage::kNone;
  Commit commit_ = Commit::kNone;
  CSharedSaveText text_;
  bool sync_ = false;
  CSeenUrlSaveBatch* batch_ = nullptr;
  CSeenUrlSaveBatch* writer_ = nullptr;
  int inFlight_ = 0;
  bool refreshing_ = false;
  bool failureReported_ = false;
  std::unique_ptr<platform::PendingReplacement> newFile_;
};

}  // namespace vireloft
