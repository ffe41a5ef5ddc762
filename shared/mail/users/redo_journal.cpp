/*
 * Makes a batch of in-place file writes survive a crash partway through. Staged writes wait in a
 * map sorted by file name and offset; Commit saves them as one checksummed journal, then hands the
 * same map to Apply. Replay parses a leftover journal back into such a map and runs the same
 * Apply. Each record holds absolute bytes for an absolute offset, so applying a batch twice gives
 * the same result, and that is what lets Replay finish a half-done Commit.
 */
#include "shared/mail/users/redo_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "shared/base/text/hashes.h"
#include "shared/platform/fs/file_system.h"

namespace vireloft {

void (*CRedoJournal::hook_)(const char* point) = nullptr;

namespace {

constexpr char kMagic[4] = {'V', 'R', 'J', '1'};

void Put32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void Put64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Reads a little-endian number of the given byte count. It checks no bounds, so callers must know
// that at + bytes lies within the text. The unsigned char cast stops a byte such as 0x80 from
// being sign-extended over the higher bits.
uint64_t Get(const std::string& in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= uint64_t(static_cast<unsigned char>(in[at + size_t(i)])) << (8 * i);
  return value;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool ReadWhole(const std::string& path, std::string& out, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return false;
  }
  platform::FsStat stat{};
  bool ok = platform::StatFile(path.c_str(), &stat) && stat.size <= int64_t(CRedoJournal::kMaxJournalBytes);
  if (ok) {
    out.resize(size_t(stat.size));
    ok = out.empty() || platform::ReadFullyAt(fd, out.data(), out.size(), 0);
  }
  ::close(fd);
  return ok;
}

void Hook(void (*hook)(const char*), const char* point) {
  if (hook != nullptr) hook(point);
}

}  // namespace

CRedoJournal::CRedoJournal(std::string path) : path_(std::move(path)), folder_(FolderOf(path_)) {}

bool CRedoJournal::Stage(const std::string& path, uint64_t offset, std::string bytes) {
  if (FolderOf(path) != folder_) return false;
  std::string name = path.substr(folder_.size() + 1);
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // Overlapping writes at different offsets stay separate and are applied in offset order,
  // whatever order they were staged in.
  writes_[{name, offset}] = std::move(bytes);
  return true;
}

bool CRedoJournal::Apply(const std::string& folder,
                         const std::map<std::pair<std::string, uint64_t>, std::string>& writes) {
  std::string openName;
  int fd = -1;
  bool ok = true;
  auto closeCurrent = [&] {
    if (fd < 0) return;
    // The sync stands left of && so that it still runs after an earlier failure; the write in the
    // loop below is ordered the same way.
    ok = platform::SyncDescriptor(fd) && ok;
    ::close(fd);
    fd = -1;
  };
  size_t left = writes.size();
  for (const auto& [where, bytes] : writes) {
    if (--left == 0) Hook(hook_, "apply-last");
    // The map sorts by name, so each file is opened and synced once. Names are never empty, so the
    // first write always differs from the initial openName.
    if (where.first != openName) {
      closeCurrent();
      openName = where.first;
      fd = ::open((folder + "/" + openName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        ok = false;
        // openName is already set, so the other writes to this file are skipped while later files
        // are still tried.
        continue;
      }
    }
    if (fd < 0) continue;
    ok = platform::WriteFullyAt(fd, bytes.data(), bytes.size(), int64_t(where.second)) && ok;
    Hook(hook_, "apply");
  }
  closeCurrent();
  return ok;
}

bool CRedoJournal::Commit() {
  if (writes_.empty()) return true;
  // Layout: magic (4), record count (4), then per record name length (4), name, offset (8), data
  // length (4) and data, closed by a CRC (4) over all bytes before it.
  std::string text(kMagic, 4);
  Put32(text, uint32_t(writes_.size()));
  for (const auto& [where, bytes] : writes_) {
    Put32(text, uint32_t(where.first.size()));
    text += where.first;
    Put64(text, where.second);
    Put32(text, uint32_t(bytes.size()));
    text += bytes;
  }
  Put32(text, Crc32(int(text.size()), text.data()));
  std::string temporary = path_ + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Written in two halves so that the "journal" hook fires while the temporary file is incomplete.
  size_t half = text.size() / 2;
  bool ok = platform::WriteFullyAt(fd, text.data(), half, 0);
  Hook(hook_, "journal");
  ok = ok && platform::WriteFullyAt(fd, text.data() + half, text.size() - half, int64_t(half));
  ok = ok && platform::SyncDescriptor(fd);
  ::close(fd);
  // The journal counts only once it is whole under its own name.
  ok = ok && ::rename(temporary.c_str(), path_.c_str()) == 0 && platform::SyncParentFolder(path_.c_str());
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  Hook(hook_, "journaled");
  if (!Apply(folder_, writes_)) return false;
  Hook(hook_, "applied");
  if (::unlink(path_.c_str()) != 0) return false;
  writes_.clear();
  return true;
}

int CRedoJournal::Replay(const std::string& path) {
  ::unlink((path + ".tmp").c_str());
  std::string text;
  bool missing = false;
  if (!ReadWhole(path, text, missing)) {
    if (missing) return 0;
    return ::unlink(path.c_str()) == 0 ? 1 : -1;
  }
  std::map<std::pair<std::string, uint64_t>, std::string> writes;
  // 12 bytes is the smallest journal: magic, count and CRC. Testing the size first keeps the reads
  // below inside the text.
  bool sound = text.size() >= 12 && std::memcmp(text.data(), kMagic, 4) == 0 &&
               Get(text, text.size() - 4, 4) == Crc32(int(text.size() - 4), text.data());
  if (sound) {
    size_t end = text.size() - 4;
    size_t at = 8;
    uint64_t count = Get(text, 4, 4);
    for (uint64_t i = 0; sound && i < count; ++i) {
      // at never passes end, so end - at cannot wrap around.
      if (end - at < 4) {
        sound = false;
        break;
      }
      uint64_t nameLength = Get(text, at, 4);
      at += 4;
      if (nameLength == 0 || nameLength > kMaxNameLength || end - at < nameLength + 12) {
        sound = false;
        break;
      }
      std::string name = text.substr(at, size_t(nameLength));
      at += size_t(nameLength);
      // Only files beside the journal are written.
      if (name.find('/') != std::string::npos || name == "." || name == "..") {
        sound = false;
        break;
      }
      uint64_t offset = Get(text, at, 8);
      uint64_t length = Get(text, at + 8, 4);
      at += 12;
      if (end - at < length || offset > (1ULL << 40)) {
        sound = false;
        break;
      }
      writes[{name, offset}] = text.substr(at, size_t(length));
      at += size_t(length);
    }
    sound = sound && at == end;
  }
  // Nothing has been written yet: the whole journal is parsed before Apply, so a bad last record
  // cannot leave the earlier ones applied.
  if (!sound) return ::unlink(path.c_str()) == 0 ? 1 : -1;
  if (!Apply(FolderOf(path), writes)) return -1;
  return ::unlink(path.c_str()) == 0 ? 0 : -1;
}

}  // namespace vireloft
