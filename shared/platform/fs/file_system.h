#pragma once

#include <cstdint>
#include <string>

namespace vireloft::platform {

// The file-system calls the file layer needs, in one place so that tests and
// other platforms can see every system call the layer makes. Paths are
// passed as they are; callers turn backslashes into '/' before they get here.
// All functions are thread-safe and set errno on failure.

struct FsStat {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  uint64_t links = 0;
  uint32_t user = 0;
  uint32_t group = 0;
  uint64_t rdev = 0;
  int64_t size = 0;
  int64_t accessTime = 0;    // seconds since 1970
  int64_t writeTime = 0;     // seconds since 1970
  int64_t creationTime = 0;  // birth time where the file system keeps one, else the change time
};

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

// Writes the whole buffer to a new file beside target, syncs it and renames
// it over target, so target holds either its old or its new content. The
// permission bits of an existing target are kept.
bool ReplaceFileAtomically(const char* target, const void* bytes, size_t count);

// The process's current folder; empty on failure.
std::string CurrentFolder();

// The system's folder for temporary files ($TMPDIR or /tmp), no trailing '/'.
std::string TempFolder();

}  // namespace vireloft::platform
