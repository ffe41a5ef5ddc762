/*
 * Carves save texts out of blocks that each thread fills, and tracks one save from queueing to its
 * end. A text goes from Queue to a batch, through HandToWriter to a writer, and back through
 * WriteEnded, which clears it or tells the caller what is left to do. A newer text may be queued
 * while an older one is still being written, so the stage belongs to the current text while the
 * in-flight count covers the older writes and a refresh too. A commit adds a second state, whose
 * finished file or failure waits for TakeNewFile.
 */
#include "app/stories/seen_story_save.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <new>
#include <utility>

namespace vireloft {

namespace {

// A block of save texts: a header, then texts, each after the address of
// its block.
struct SaveTextBlock {
  // Texts in it, and one more while a thread fills it.
  std::atomic<size_t> holds{1};
  size_t used = 0;  // bytes from the block's start, header included
};
constexpr size_t kSaveTextAddressBytes = sizeof(SaveTextBlock*);
// The header and each text's room are whole numbers of addresses, so
// every address stored in a block is aligned.
static_assert(sizeof(SaveTextBlock) % kSaveTextAddressBytes == 0);

// Gives up one hold; fetch_sub answers the count before it, so 1 means this was the last. The
// acquire-release order makes what other threads did with their texts happen before the free.
void ReleaseSaveTextBlock(SaveTextBlock* block) {
  if (block->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~SaveTextBlock();
  std::free(block);
}

// The block this thread fills; let go with the thread.
struct FilledSaveTextBlock {
  SaveTextBlock* block = nullptr;
  // Texts outliving the thread keep the block until the last of them is freed.
  ~FilledSaveTextBlock() {
    if (block != nullptr) ReleaseSaveTextBlock(block);
  }
};
thread_local FilledSaveTextBlock filledSaveTextBlock;

// A text's bytes and its block's address, rounded up to whole addresses.
size_t SaveTextRoom(size_t bytes) {
  // With 8-byte addresses, 10 bytes take (10 + 15) / 8 * 8 = 24: 8 for the address, 16 for the
  // text.
  return (bytes + 2 * kSaveTextAddressBytes - 1) / kSaveTextAddressBytes * kSaveTextAddressBytes;
}

}  // namespace

// FreeSaveText repeats the size test below to tell the two kinds of memory apart, so it must be
// given the same bytes.
void* AllocateSaveText(size_t bytes) {
  const size_t room = SaveTextRoom(bytes);
  if (room > kSaveTextAloneBytes) return ::operator new(bytes);
  SaveTextBlock*& block = filledSaveTextBlock.block;
  if (block == nullptr || kSaveTextBlockBytes - block->used < room) {
    // Allocated before the old block is let go: on failure the thread keeps a usable block.
    void* memory = std::malloc(kSaveTextBlockBytes);
    if (memory == nullptr) throw std::bad_alloc();
    if (block != nullptr) ReleaseSaveTextBlock(block);
    block = new (memory) SaveTextBlock;
    block->used = sizeof(SaveTextBlock);
  }
  auto** at = reinterpret_cast<SaveTextBlock**>(reinterpret_cast<char*>(block) + block->used);
  block->used += room;
  // Relaxed is enough, as this thread's own hold keeps the block alive meanwhile.
  block->holds.fetch_add(1, std::memory_order_relaxed);
  *at = block;
  return at + 1;
}

void FreeSaveText(void* text, size_t bytes) {
  if (SaveTextRoom(bytes) > kSaveTextAloneBytes) {
    ::operator delete(text);
    return;
  }
  // The address before the text leads to its block, whichever thread filled it.
  ReleaseSaveTextBlock(static_cast<SaveTextBlock**>(text)[-1]);
}

void CSeenStorySave::AssertInvariants() const {
  switch (stage_) {
    case Stage::kNone:
      assert(text_ == nullptr && batch_ == nullptr);
      break;
    case Stage::kQueued:
      assert(text_ != nullptr && batch_ != nullptr);
      break;
    case Stage::kWriting:
      assert(text_ != nullptr && batch_ == nullptr && inFlight_ > 0);
      break;
    case Stage::kUnqueued:
      assert(text_ != nullptr && batch_ == nullptr);
      break;
  }
  assert(inFlight_ >= 0);
  // The writer is remembered exactly as long as something is in flight.
  assert((inFlight_ == 0) == (writer_ == nullptr));
  assert(!refreshing_ || inFlight_ > 0);
  assert(!sync_ || text_ != nullptr);
  switch (commit_) {
    case Commit::kNone:
      assert(newFile_ == nullptr);
      break;
    case Commit::kPending:
      assert(newFile_ == nullptr);
      // A pending commit needs something that can still settle it: a running refresh, or a text
      // queued or being written.
      assert(refreshing_ || stage_ == Stage::kQueued || stage_ == Stage::kWriting);
      break;
    case Commit::kWritten:
      assert(newFile_ != nullptr && stage_ == Stage::kUnqueued);
      break;
    case Commit::kFailed:
      assert(newFile_ == nullptr && stage_ == Stage::kUnqueued);
      break;
  }
}

// Replaces an earlier text even while that one is being written; its WriteEnded then sees another
// text here. The sync wish is overwritten, not merged.
void CSeenStorySave::Queue(CSharedSaveText text, bool sync, CSeenUrlSaveBatch* batch) {
  assert(text != nullptr && batch != nullptr);
  text_ = std::move(text);
  sync_ = sync;
  batch_ = batch;
  stage_ = Stage::kQueued;
  AssertInvariants();
}

// Text and sync wish stay as they were. A written or failed commit must be taken first, since
// those states hold only while unqueued.
void CSeenStorySave::Requeue(CSeenUrlSaveBatch* batch) {
  assert(stage_ == Stage::kUnqueued && batch != nullptr);
  batch_ = batch;
  stage_ = Stage::kQueued;
  AssertInvariants();
}

// The text stays here so that WriteEnded can compare it. If A is still being written when B is
// handed over, the count is 2, and the writer is forgotten only when both have ended.
void CSeenStorySave::HandToWriter(CSeenUrlSaveBatch* writer) {
  assert(stage_ == Stage::kQueued && writer != nullptr);
  batch_ = nullptr;
  writer_ = writer;
  ++inFlight_;
  stage_ = Stage::kWriting;
  AssertInvariants();
}

void CSeenStorySave::HandFolderSyncToWriter(CSeenUrlSaveBatch* writer) {
  assert(stage_ == Stage::kUnqueued && commit_ == Commit::kNone && writer != nullptr);
  writer_ = writer;
  ++inFlight_;
  stage_ = Stage::kWriting;
  AssertInvariants();
}

// Leaves the invariants to its callers: in WriteEnded the stage may still say writing when the
// count reaches 0.
void CSeenStorySave::WriterDone() {
  assert(inFlight_ > 0);
  if (--inFlight_ == 0) writer_ = nullptr;
}

CSeenStorySave::AfterWrite CSeenStorySave::WriteEnded(const CSharedSaveText& text, bool besideOld, bool done,
                                                      bool sync, platform::PendingReplacement* file) {
  WriterDone();
  // No later save came meanwhile.
  const bool last = text_ == text;
  if (last && stage_ == Stage::kWriting) stage_ = Stage::kUnqueued;
  AfterWrite after = AfterWrite::kNothing;
  if (besideOld) {
    if (!last || commit_ != Commit::kPending) {
      // Dropped meanwhile: its file goes.
      after = done ? AfterWrite::kDiscardFile : AfterWrite::kNothing;
    } else if (done) {
      // The file is taken over only here; otherwise it stays with the caller.
      newFile_ = std::make_unique<platform::PendingReplacement>(std::move(*file));
      commit_ = Commit::kWritten;
    } else {
      // Left for the commit, which queues it: never written before what it
      // waits for.
      commit_ = Commit::kFailed;
      after = AfterWrite::kReport;
    }
  } else if (done) {
    // An older text's success leaves the newer one's stage and sync wish alone.
    if (last) {
      text_.reset();
      sync_ = false;
      failureReported_ = false;
      stage_ = Stage::kNone;
    }
  } else if (last && stage_ == Stage::kUnqueued) {
    // Tried again at the next start: the caller adds it to the batch.
    after = AfterWrite::kRequeue;
  } else {
    after = AfterWrite::kReport;
    // The later save replaces it, and syncs what it would have synced.
    if (text_ != nullptr && sync) sync_ = true;
  }
  AssertInvariants();
  return after;
}

void CSeenStorySave::LeaveBatch() {
  assert(stage_ == Stage::kQueued);
  batch_ = nullptr;
  stage_ = Stage::kUnqueued;
  AssertInvariants();
}

// Older writes may still be in flight; when they end, their text no longer matches and nothing is
// cleared twice.
void CSeenStorySave::Written() {
  assert(stage_ != Stage::kWriting);
  text_.reset();
  sync_ = false;
  batch_ = nullptr;
  stage_ = Stage::kNone;
  AssertInvariants();
}

// Answers whether the dropped text still had a sync to do, read before the fields are cleared, so
// that the caller can pass it on.
bool CSeenStorySave::Drop() {
  assert(stage_ != Stage::kWriting);
  const bool hadSync = text_ != nullptr && sync_;
  text_.reset();
  sync_ = false;
  batch_ = nullptr;
  stage_ = Stage::kNone;
  AssertInvariants();
  return hadSync;
}

void CSeenStorySave::NoteFailureReported() {
  failureReported_ = true;
  AssertInvariants();
}

void CSeenStorySave::ForgetFailure() {
  failureReported_ = false;
  AssertInvariants();
}

// Counts as in flight, so the writer stays known even without a text.
void CSeenStorySave::BeginRefresh(CSeenUrlSaveBatch* writer) {
  assert(!refreshing_ && writer != nullptr);
  refreshing_ = true;
  writer_ = writer;
  ++inFlight_;
  AssertInvariants();
}

// A commit still pending must by now have its text queued or being written, or be forgotten.
void CSeenStorySave::EndRefresh() {
  assert(refreshing_);
  refreshing_ = false;
  WriterDone();
  AssertInvariants();
}

void CSeenStorySave::BeginCommit() {
  assert(commit_ == Commit::kNone);
  commit_ = Commit::kPending;
  AssertInvariants();
}

// A write beside the old file that ends after this gets kDiscardFile if it succeeded.
void CSeenStorySave::ForgetCommit() {
  assert(commit_ == Commit::kPending);
  commit_ = Commit::kNone;
  AssertInvariants();
}

// Answers an empty replacement for a failed commit. The text stays unqueued, ready for Requeue,
// HandFolderSyncToWriter, Written or Drop.
platform::PendingReplacement CSeenStorySave::TakeNewFile() {
  assert(commit_ == Commit::kWritten || commit_ == Commit::kFailed);
  platform::PendingReplacement file =
      newFile_ != nullptr ? std::move(*newFile_) : platform::PendingReplacement{};
  newFile_.reset();
  commit_ = Commit::kNone;
  AssertInvariants();
  return file;
}

}  // namespace vireloft
