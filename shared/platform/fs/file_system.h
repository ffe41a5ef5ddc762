#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "shared/platform/env/env.h"
#include "shared/platform/handles/handles.h"

namespace vireloft::platform {

// The file operations the file layer needs, built on the calls of the
// platform seam (Env::Current()), so that a test's fault injection reaches
// them. Paths are passed as they are; callers turn backslashes into '/'
// before they get here. All functions are thread-safe and set errno on
// failure.

// stat(2) with the birth time; false when the path cannot be examined.
bool StatFile(const char* path, FsStat* out);
bool LstatExists(const char* path);

// Copies a regular file with its permission bits. Without replace an
// existing target fails with EEXIST and stays untouched; a failed copy
// leaves no partial target behind (it is written under a temporary name
// in the target folder and renamed into place).
bool CopyFile(const char* source, const char* target, bool replace);

// Moves a file or folder; across file systems a file is copied and the
// source removed. Without replace an existing target fails with EEXIST.
bool MoveFile(const char* source, const char* target, bool replace);

// fsync(2) of a file or a folder (a folder's sync makes the names created,
// renamed or removed in it durable); false when it cannot be opened or synced.
bool SyncPath(const char* path);

// Copies count bytes from descriptor in at inOffset to descriptor out at
// *outOffset (advanced by what was written) with copy_file_range(2); where
// the kernel cannot (another file system, a special file) it reads and writes
// through the seam instead. False with errno set on a failure or short source.
bool CopyFileRange(int in, int64_t inOffset, int out, int64_t* outOffset, int64_t count);

// Whole positioned transfers through the seam: false (errno set) unless
// every byte moved; a read that meets the end of the file sets errno to 0.
// Interrupted and partial calls are continued.
bool ReadFullyAt(int fd, void* buffer, size_t count, int64_t offset);
bool WriteFullyAt(int fd, const void* bytes, size_t count, int64_t offset);
// fsync(2) of an open descriptor.
bool SyncDescriptor(int fd);

// Swaps two existing paths (files or folders) in one atomic step; false with
// EINVAL where the file system cannot, with ENOENT when one is missing.
bool ExchangePaths(const char* first, const char* second);

// The folder part of path: what comes before its last '/' ("." for a bare
// name, "/" for a name in the root).
std::string ParentFolder(const std::string& path);
// Syncs the folder that holds path (the part before its last '/', "." for a
// bare name), so that a create, rename or removal in it is durable.
bool SyncParentFolder(const char* path);

// Sets the access and write times (seconds since 1970).
bool SetFileTimes(const char* path, int64_t accessTime, int64_t writeTime);

// Write permission bits: read-only means no one may write.
bool SetWritable(const char* path, bool writable);

// Opens for reading and reports whether another process holds the file
// open for writing (a read lease is refused then). 0 opened, else errno;
// EBUSY stands for "open for writing elsewhere".
int ProbeReadAccess(const char* path);

// Free space of the file system holding the path, in bytes.
bool DiskSpace(const char* path, uint64_t* total, uint64_t* availableToCaller, uint64_t* free);

// Permission bits for files that hold secrets: keys, passwords, the
// configuration.
inline constexpr uint32_t kOwnerOnlyMode = 0600;
// ReplaceFileAtomically's mode that keeps what the target has.
inline constexpr int kKeepMode = -1;

// Whether ReplaceFileAtomically syncs the new file before its rename.
// kSynced: the data is on disk before the rename, so after a power cut the
// target holds its old or its new content (a sync of the folder makes the
// rename itself durable). kUnsynced: for caches that can be fetched or
// built again; a crash of the process leaves the old or the new content,
// a power cut where the file system does not write a renamed file's data
// before the rename may leave it empty or cut short, which its reader must
// take for a missing cache. kStarted (WriteReplacement only; elsewhere as
// kSynced): the new file's writeback is started, not waited for, and
// SyncReplacement makes it durable later, so that many files written first
// and synced after cost about one sync.
enum class Durability { kSynced, kUnsynced, kStarted };

// Writes the whole buffer to a new file beside target, syncs it (see
// Durability) and renames it over target, so target holds either its old or
// its new content. A target that is a symbolic link stays one: the file it
// leads to is replaced, in that file's folder. With kKeepMode an existing
// target keeps its permission bits and a new one gets 0666 less the umask;
// any other mode sets exactly those bits, from the moment the new file
// exists.
bool ReplaceFileAtomically(const char* target, const void* bytes, size_t count, int mode = kKeepMode,
                           Durability durability = Durability::kSynced);

// ReplaceFileAtomically in steps, for a caller that makes many new files
// durable with one sync of their file system (SyncFileSystem) before it
// renames any of them: until CommitReplacement each target keeps its old
// content.
struct PendingReplacement {
  std::string temp;     // the new file beside the target
  std::string target;   // the file it replaces, symbolic links followed
  uint64_t device = 0;  // of the file system holding both
};
// Writes the whole buffer to a new file beside target, as
// ReplaceFileAtomically does (links, mode, the sync when durability asks
// for it); on failure nothing is left.
bool WriteReplacement(const char* target, const void* bytes, size_t count, int mode, Durability durability,
                      PendingReplacement* out);
// The same for a file of pieces, one after the other.
struct BytePiece {
  const void* bytes;
  size_t count;
};
bool WriteReplacement(const char* target, std::span<const BytePiece> pieces, int mode, Durability durability,
                      PendingReplacement* out);
// fsync(2) of a new file written with Durability::kStarted: its data is on
// disk when it answers true. The new file stays where it is on failure.
bool SyncReplacement(const PendingReplacement& file);
// Renames the new file over its target; on failure the new file is removed.
bool CommitReplacement(const PendingReplacement& file);
// Removes the new file of a replacement that is given up.
void DiscardReplacement(const PendingReplacement& file);
// The name of the new file in its folder, for a caller that records it to
// find the file again after a stop.
std::string PendingReplacementName(const PendingReplacement& file);
// The replacement of target whose new file has that recorded name: false
// for a name WriteReplacement does not give, or a target whose links
// cannot be followed. The new file may be gone.
bool PendingReplacementNamed(const char* target, const std::string& name, PendingReplacement* out);

// syncfs(2) of the file system that holds path: what was written to any of
// its files is on disk when it answers true.
bool SyncFileSystem(const char* path);

// A new file at target holding bytes, that appears under its name only
// whole, without a sync: written unnamed in target's folder (O_TMPFILE)
// and then linked there, one change of the folder where
// ReplaceFileAtomically makes two; a crash before the link leaves nothing
// behind. Refuses a target that exists (false, errno EEXIST, nothing
// changed) and does not follow a link at target. A new file's bits are
// 0666 less the umask, as ReplaceFileAtomically's with kKeepMode. Where
// the folder takes no unnamed file, a temporary name renamed without
// replacing.
bool CreateFileWhole(const char* target, const void* bytes, size_t count);

// CreateFileWhole in two steps, for a caller that writes the file away
// from a lock that only the change of the folder needs: WriteUnlinkedFile
// writes it unnamed (with no unnamed files, under a temporary name),
// LinkUnlinkedFile gives it target's name, as CreateFileWhole does (a
// taken name: false, errno EEXIST, nothing changed). A file not linked is
// given up when its UnlinkedFile goes (or by Discard), nothing left. The
// bytes stay the caller's, unchanged, until the link: a link that fails
// for another reason than EEXIST writes them again the named way.
class UnlinkedFile {
 public:
  UnlinkedFile() = default;
  ~UnlinkedFile();
  UnlinkedFile(const UnlinkedFile&) = delete;
  UnlinkedFile& operator=(const UnlinkedFile&) = delete;
  void Discard();

 private:
  friend bool WriteUnlinkedFile(const char* target, const void* bytes, size_t count, UnlinkedFile* out);
  friend bool LinkUnlinkedFile(UnlinkedFile& file);
  UniqueFd unnamed_;
  std::string temp_;  // the named way's file, when the folder takes no unnamed one
  std::string target_;
  const char* bytes_ = nullptr;
  size_t count_ = 0;
  int error_ = 0;  // the write's failure, for the link to report
};
// False (errno set, nothing left) when the write fails; its link then
// fails with the same errno.
bool WriteUnlinkedFile(const char* target, const void* bytes, size_t count, UnlinkedFile* out);
// The link of a written file (the file is spent either way).
bool LinkUnlinkedFile(UnlinkedFile& file);

// Creates a new file (refusing an existing one) with exactly mode as its
// permission bits from the start and writes bytes into it, synced. On
// failure no file is left behind.
bool CreateFileWithMode(const char* path, const void* bytes, size_t count, uint32_t mode);

// The process's current folder; empty on failure.
std::string CurrentFolder();

// The system's folder for temporary files ($TMPDIR or /tmp), no trailing '/'.
std::string TempFolder();

}  // namespace vireloft::platform
