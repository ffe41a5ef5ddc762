#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/io/streams.h"
#include "shared/core/model/log_target.h"
#include "shared/mail/spool/store_codes.h"

namespace vireloft {

// Limits on what a spool or item file may make the reader do.
// The writer refuses what the reader would not read back: both use these.
struct SpoolLimits {
  static constexpr int64_t kHeaderBytes = 26;
  static constexpr int kLengthFieldBytes = 10;
  // The metadata block as written and as parsed; messages built in code
  // carry their body in it.
  static constexpr int64_t kMaxBlockBytes = 64LL << 20;
  // One attribute value of the block ("meta" values such as "error"), as
  // the parser reads it back after decoding.
  static constexpr int kMaxValueBytes = 1 << 20;
  // A plain text item.
  static constexpr int64_t kMaxTextItemBytes = 16LL << 20;
  // Chunks of content copied between streams that have no descriptor.
  static constexpr int kCopyChunk = 0x20000;
};

// Results of the store items and the item store, besides kStoreOk and
// kStoreFull (store_codes.h).
constexpr int kStoreNoFolder = -1;
constexpr int kStoreNoItem = -2;
constexpr int kStoreWriteFailed = -3;
constexpr int kStoreReopenFailed = -4;
constexpr int kStoreNotSpool = -5;
constexpr int kStoreUnnamed = -6;
constexpr int kStoreUnreadable = -7;
constexpr int kStoreTooLarge = -13;
const char* StoreResultText(int result);

// Where the spool and store code log; null (the default) logs nothing. Set
// once at start-up, before the stores are used.
void SetSpoolLog(CLogTarget* log);
void SpoolLog(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The spool header up to the length field: "QVTML", "100" and the type text
// (its own length), then "LLLLLLLLLL" in place of the length.
void WriteSpoolHeader(CStream* stream, const char* type);

// A file stream on a new file with a unique hidden name (".spool-<hex>.tmp",
// created exclusively with mode 0600) in a folder. Until Commit renames it
// to its target, the file is private work in progress: no item name names
// it, the item store's walk passes over it, and a stream destroyed without
// Commit removes it. Names of live temporary files of this process are
// registered, so that a rescan never removes a file that is still in use.
class CSpoolFileStream : public CFileStream {
 public:
  // The stream on a fresh temporary file in folder, to become target; null
  // when the file cannot be created.
  static std::unique_ptr<CSpoolFileStream> Create(const std::string& folder, const std::string& target);
  ~CSpoolFileStream() override;

  // The item name this file takes on Commit; empty once committed.
  const std::string& Target() const { return target_; }
  bool IsPending() const { return !target_.empty(); }
  // Flushes and syncs the file, renames it to the target (refusing an
  // existing target unless replace), and syncs the folder. Only then true;
  // on failure the temporary file stays pending. The stream stays open.
  bool Commit(bool replace);

 private:
  CSpoolFileStream() = default;
  std::string tempPath_;
  std::string target_;
};

// True for the name (last component) of a spool temporary file.
bool IsSpoolTempName(const char* name);
// True while this process holds the temporary file at path.
bool IsSpoolTempInUse(const std::string& path);
// The folder part of a path ("." when there is none).
std::string FolderOf(const std::string& path);

}  // namespace vireloft
