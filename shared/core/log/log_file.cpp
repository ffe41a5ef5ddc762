#include "shared/core/log/log_file.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string_view>
#include <vector>

#include "shared/base/text/tokenize.h"
#include "shared/base/time/date.h"
#include "shared/core/config/config_file.h"
#include "shared/core/config/config_keys.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/thread_annotations.h"
#include "shared/platform/threads/native_thread.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

struct LogRotation {
  CMutex mutex;
  CCondition finished;                  // done went up
  uint64_t done GUARDED_BY(mutex) = 0;  // rotations finished, failed moves included
};

namespace {

// One rotation of one log, with whole paths: the working folder of the
// moment it was handed over.
struct RotationJob {
  std::shared_ptr<LogRotation> rotation;
  std::string live;
  std::vector<std::string> history;  // history file n at n; at least one
};

void DoRotation(const RotationJob& job) {
  const size_t last = job.history.size() - 1;
  if (PathExists(job.history[last].c_str())) DeleteFileIfExists(job.history[last].c_str());
  for (size_t k = last; k-- > 0;) {
    if (PathExists(job.history[k].c_str()))
      MoveFileReplacing(job.history[k].c_str(), job.history[k + 1].c_str());
  }
  // A failed move leaves the live file in place; its writer finds it still
  // past the limit and hands over the next rotation.
  if (MoveFileReplacing(job.live.c_str(), job.history[0].c_str())) {
    // The writer's next open then finds the new live file made.
    CDiskFile fresh(job.live.c_str());
    if (fresh.Open(OpenAppend)) fresh.Close();
  }
  {
    CMutexLock lock(job.rotation->mutex);
    ++job.rotation->done;
  }
  job.rotation->finished.NotifyAll();
}

// The thread that rotates every log of the process, in the order the
// rotations were handed over. Started at the first rotation and never
// destroyed: logs that live until the process ends hand it theirs. Where
// no thread can be started, the caller rotates.
class LogRotator {
 public:
  static LogRotator& Instance() {
    static LogRotator* rotator = new LogRotator;
    return *rotator;
  }

  void Hand(RotationJob job) {
    {
      CMutexLock lock(mutex_);
      if (!started_) {
        started_ = true;
        running_ = thread_.Create(kStackSize, &LogRotator::Main, this);
        process_ = ::getpid();
      }
      // A child forked from the process has no rotation thread.
      if (running_ && process_ == ::getpid()) {
        jobs_.push_back(std::move(job));
        work_.NotifyOne();
        return;
      }
    }
    DoRotation(job);
  }

 private:
  static constexpr size_t kStackSize = 256 * 1024;

  static void Main(void* self) { static_cast<LogRotator*>(self)->Loop(); }

  void Loop() {
    platform::SetCurrentThreadName("LogRotation");
    CMutexLock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) work_.Wait(mutex_);
      RotationJob job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.Unlock();
      DoRotation(job);
      job.rotation.reset();
      lock.Lock();
    }
  }

  CMutex mutex_;
  CCondition work_;  // a job was queued
  std::deque<RotationJob> jobs_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  pid_t process_ GUARDED_BY(mutex_) = 0;  // the process that started the thread
  platform::CNativeThread thread_;
};

std::string WholePath(const std::string& path, const std::string& folder) {
  if (!path.empty() && path[0] == '/') return path;
  return folder + "/" + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
}

constexpr const char* kTypeNames[kLogTypeCount] = {"None",    "Error",  "Warning",
                                                   "Message", "Config", "Service"};
constexpr const char* kLevelNames[kLogLevelCount] = {"Off",     "Critical", "General",
                                                     "Verbose", "Full",     "Debug"};

std::atomic<bool> g_uncleanStart{false};

char* CopyOut(const char* bytes, size_t length) {
  char* out = static_cast<char*>(std::malloc(length + 1));
  if (out == nullptr) return nullptr;
  if (length > 0) std::memcpy(out, bytes, length);
  out[length] = '\0';
  return out;
}

// The last window of a file: up to kLogReadWindow bytes ending at its end.
struct Window {
  int64_t start = 0;
  std::string text;
};

bool ReadWindow(CDiskFile& file, int64_t end, Window& out) {
  int64_t length = std::min<int64_t>(end, kLogReadWindow);
  out.start = end - length;
  out.text.clear();
  if (length <= 0) return false;
  std::unique_ptr<CStrBuf> bytes = file.ReadAt(out.start, int(length));
  if (bytes == nullptr || bytes->length == 0) return false;
  out.text.assign(bytes->data, size_t(bytes->length));
  return true;
}

}  // namespace

const char* LogTypeName(int type) { return type >= 0 && type < kLogTypeCount ? kTypeNames[type] : ""; }
std::string LogSafeText(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  static const char kHex[] = "0123456789abcdef";
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

const char* LogLevelName(int level) { return level >= 0 && level < kLogLevelCount ? kLevelNames[level] : ""; }

void SetLogUncleanStart(bool unclean) { g_uncleanStart = unclean; }
bool LogUncleanStart() { return g_uncleanStart; }

CLogFile::CLogFile(const char* name, int currentFolderFlag, int bannerFlag, int typePrefixFlag)
    : currentFolder(currentFolderFlag),
      banner(bannerFlag),
      typePrefix(typePrefixFlag),
      lastWrite(platform::WallClockNow()),
      monthFirst(IsUsDateOrder() ? 1 : 0),
      name_(name != nullptr ? name : "") {
  if (banner) WriteBanner(" Log started.");
}

CLogFile::~CLogFile() {
  WaitForRotation();
  if (file_ != nullptr && banner) WriteBanner(" Log ended.");
  // A log that never had a line makes no file as it goes.
  if (file_ != nullptr || buffer_.length > 0 || droppedLines_ > 0) CLogFile::Flush(1);
  if (file_ != nullptr) file_->Close();
}

std::string CLogFile::LivePath() const { return currentFolder ? name_ + ".log" : "./logs/" + name_ + ".log"; }

std::string CLogFile::HistoryPath(long n) const {
  std::string number = std::to_string(n);
  return currentFolder ? name_ + number + ".log" : "./logs/" + name_ + number + ".log";
}

void CLogFile::Silence() {
  silenced_ = true;
  banner = 0;
  buffer_.Empty();
  droppedLines_ = 0;
}

bool CLogFile::Passes(int type, int lineLevel) const {
  if (silenced_) return false;
  if (lineLevel == kLogCritical) return true;
  return lineLevel <= level && (typeMask & (1 << (unsigned(type) % 32))) != 0;
}

void CLogFile::UpdateStamp() {
  int64_t now = platform::WallClockNow();
  if (now <= stampSecond_ && stamp_.length > 0) return;
  stampSecond_ = now;
  struct tm local {};
  if (!platform::LocalBrokenDown(now, &local)) local = tm{};
  int first = monthFirst ? local.tm_mon + 1 : local.tm_mday;
  int second = monthFirst ? local.tm_mday : local.tm_mon + 1;
  stamp_.Format("%02d/%02d/%4d %02d:%02d:%02d ", first, second, local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec);
}

void CLogFile::WriteBanner(const char* word) {
  if (buffer_.length == 0) pendingSince_ = platform::MonotonicTicks();
  UpdateStamp();
  buffer_.Append(stamp_);
  buffer_.Append(name_.c_str());
  buffer_.Append(word);
  buffer_.Append("\r\n");
}

void CLogFile::AddLine(int type, const char* text, int length, bool withPrefix) {
  // Lines wait in memory while the file cannot be opened or written; past
  // the cap they are only counted, so a missing folder or a full disk cannot
  // eat the process's memory.
  if ((file_ == nullptr || writeFailing_) && buffer_.length >= kLogMaxPendingBytes) {
    ++droppedLines_;
    return;
  }
  if (buffer_.length == 0) pendingSince_ = platform::MonotonicTicks();
  UpdateStamp();
  buffer_.Append(stamp_);
  if (withPrefix) {
    buffer_.Append(LogTypeName(type));
    buffer_.Append(": ");
  }
  if (length > 0) buffer_.AppendBytes(length, text);
  buffer_.Append("\r\n");
}

void CLogFile::Log(int type, int lineLevel, const char* text) {
  // A filtered line still runs the write test, so lines that waited for the
  // next second go out with the next call of any level.
  if (Passes(type, lineLevel))
    AddLine(type, text, text != nullptr ? int(std::strlen(text)) : 0, typePrefix != 0);
  Flush(lineLevel == kLogCritical);
}

void CLogFile::LogV(int type, int lineLevel, const char* format, va_list args, bool testWhenFiltered) {
  if (!Passes(type, lineLevel)) {
    if (testWhenFiltered) Flush(0);
    return;
  }
  CStrBuf text(1024);
  if (format != nullptr) text.FormatV(format, args);
  AddLine(type, text.c_str(), text.length, typePrefix != 0);
  Flush(lineLevel == kLogCritical);
}

void CLogFile::LogF(int type, int lineLevel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(type, lineLevel, format, args, false);
  va_end(args);
}

void CLogFile::LogBuffer(int type, int lineLevel, const char* format, const CStrBuf& value) {
  LogF(type, lineLevel, format, value.c_str());
}

bool CLogFile::OpenLive(int mode) {
  auto file = std::make_unique<CDiskFile>(LivePath().c_str());
  if (!file->Open(mode)) return false;
  file_ = std::move(file);
  fileWasOpened_ = true;
  return true;
}

void CLogFile::Flush(int force) {
  if (silenced_ || held_) return;
  if (file_ == nullptr && OpenLive(OpenAppend) && droppedLines_ > 0 && !writeFailing_) {
    long dropped = droppedLines_;
    droppedLines_ = 0;
    CStrBuf note;
    note.Format("%ld log lines were dropped while the log file could not be opened", dropped);
    AddLine(kLogWarning, note.c_str(), note.length, typePrefix != 0);
  }
  int64_t now = platform::WallClockNow();
  if (!force && now - lastWrite <= flushPeriod && buffer_.length / 1024 <= flushSize) return;
  if (file_ == nullptr || buffer_.length == 0) return;

  const bool rotating = TakeUpRotation();
  bool written = file_->Write(buffer_.length, buffer_.data, true);
  written = file_->Close() && written;
  if (!file_->Open(OpenAppend)) file_.reset();
  if (!written) {
    // The lines stay and go out with the next write; while writes fail, the
    // buffer is capped as for a file that cannot be opened.
    writeFailing_ = true;
    return;
  }

  currentSize += buffer_.length;
  if (currentSize / 1024 > maxSize && rotating) {
    // A whole limit written while the last rotation is being done: the live
    // file it made may be full already.
    WaitForRotation();
    TakeUpRotation();
  }
  if (currentSize / 1024 > maxSize) Rotate();
  buffer_.Empty();
  lastWrite = now;
  if (writeFailing_) {
    writeFailing_ = false;
    if (droppedLines_ > 0) {
      CStrBuf note;
      note.Format("%ld log lines were dropped while the log file could not be written", droppedLines_);
      droppedLines_ = 0;
      AddLine(kLogWarning, note.c_str(), note.length, typePrefix != 0);
      Flush(1);
    }
  }
}

bool CLogFile::FlushWaiting(int64_t maxWaitMs) {
  if (buffer_.length == 0) return false;
  const int64_t waited = (platform::MonotonicTicks() - pendingSince_) * 1000 /
                         std::max<int64_t>(platform::MonotonicTicksPerSecond(), 1);
  if (waited >= maxWaitMs) Flush(1);
  // Lines kept while the file cannot be written wait for a later line.
  return buffer_.length > 0 && file_ != nullptr && !writeFailing_;
}

void CLogFile::Rotate() {
  if (rotation_ == nullptr) rotation_ = std::make_shared<LogRotation>();
  const std::string folder = platform::CurrentFolder();
  RotationJob job{rotation_, WholePath(LivePath(), folder), {}};
  const long count = std::max(history, 1);
  job.history.reserve(size_t(count));
  for (long n = 0; n < count; ++n) job.history.push_back(WholePath(HistoryPath(n), folder));
  ++rotationsHanded_;
  currentSize = 0;
  LogRotator::Instance().Hand(std::move(job));
}

bool CLogFile::TakeUpRotation() {
  if (rotationsTaken_ == rotationsHanded_) return false;
  uint64_t done;
  {
    CMutexLock lock(rotation_->mutex);
    done = rotation_->done;
  }
  if (done == rotationsTaken_) return true;
  rotationsTaken_ = done;
  // The file open is the one moved into the history (or, after a failed
  // move, still the live one): open the live path again.
  if (file_ != nullptr) {
    file_->Close();
    if (!file_->Open(OpenAppend)) file_.reset();
  }
  currentSize = int(file_ != nullptr && file_->Stream() != nullptr ? GetStreamLength(file_->Stream())
                                                                   : GetFileLength(LivePath().c_str()));
  return done != rotationsHanded_;
}

void CLogFile::WaitForRotation() {
  if (rotation_ == nullptr) return;
  CMutexLock lock(rotation_->mutex);
  while (rotation_->done < rotationsHanded_) rotation_->finished.Wait(rotation_->mutex);
}

char* CLogFile::ReadLines(int count, const char* filter) {
  Flush(1);
  // The live file and the history under their numbers, none on its way.
  WaitForRotation();
  CDiskFile live(LivePath().c_str());
  if (!live.Open(OpenRead)) return nullptr;
  if (filter != nullptr && *filter != '\0') return ReadFiltered(count, filter, live);

  Window window;
  if (!ReadWindow(live, live.GetSize(), window)) return nullptr;
  const std::string& text = window.text;
  if (count < 0) return CopyOut(text.data(), text.size());

  // The last count lines; a final line without its line feed counts too.
  // When the window starts inside the file its first, cut-off line is never
  // returned; when it starts at the file's start, the first line is a line
  // like any other.
  size_t end = text.size();
  size_t scan = text[end - 1] == '\n' ? end - 1 : end;
  size_t start = 0;
  int found = 0;
  bool complete = false;
  while (scan > 0 && found < count) {
    size_t lf = text.rfind('\n', scan - 1);
    if (lf == std::string::npos) break;
    ++found;
    start = lf + 1;
    scan = lf;
    if (found == count) complete = true;
  }
  if (count == 0) {
    start = end;
  } else if (!complete) {
    if (window.start == 0) {
      start = 0;
    } else {
      size_t first = text.find('\n');
      start = first == std::string::npos ? end : first + 1;
    }
  }
  return CopyOut(text.data() + start, end - start);
}

char* CLogFile::ReadFiltered(int count, const char* filter, CDiskFile& live) {
  std::vector<std::string> matched;  // newest first
  auto enough = [&] { return count >= 0 && int(matched.size()) >= count; };

  std::unique_ptr<CDiskFile> historyFile;
  CDiskFile* current = &live;
  long nextHistory = 0;
  Window window;
  if (!ReadWindow(live, live.GetSize(), window)) return nullptr;

  while (!enough()) {
    std::string_view text(window.text);
    int64_t start = window.start;
    if (start > 0) {
      // The window's first line was cut by its edge; the next window ends
      // just before the part that is kept, so it reads that line whole.
      size_t lf = text.find('\n');
      size_t drop = lf == std::string_view::npos ? text.size() : lf + 1;
      text.remove_prefix(drop);
      start += int64_t(drop);
    }
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t stop = text.find_first_of("\r\n", pos);
      if (stop == std::string_view::npos) stop = text.size();
      if (stop > pos) lines.push_back(text.substr(pos, stop - pos));
      pos = stop + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend() && !enough(); ++it) {
      std::string line(*it);
      if (WildcardMatchAll(filter, line.c_str(), 0)) matched.push_back(std::move(line));
    }
    if (enough()) break;

    if (start > 0) {
      // Earlier in the same file; grow the window until it holds two line
      // feeds, so that at least one whole line is in it.
      Window earlier;
      if (!ReadWindow(*current, start, earlier)) break;
      while (earlier.start > 0 && std::count(earlier.text.begin(), earlier.text.end(), '\n') < 2) {
        Window before;
        if (!ReadWindow(*current, earlier.start, before)) break;
        earlier.text.insert(0, before.text);
        earlier.start = before.start;
      }
      window = std::move(earlier);
      continue;
    }
    historyFile = std::make_unique<CDiskFile>(HistoryPath(nextHistory++).c_str());
    if (!historyFile->Open(OpenRead)) break;
    current = historyFile.get();
    if (!ReadWindow(*current, current->GetSize(), window)) break;
  }

  if (matched.empty()) return CopyOut("No filter matches", 17);
  std::string out;
  for (auto it = matched.rbegin(); it != matched.rend(); ++it) {
    out += *it;
    out += "\r\n";
  }
  return CopyOut(out.data(), out.size());
}

void CLogFile::Clear() {
  Flush(1);
  // Not the file on its way into the history.
  WaitForRotation();
  TakeUpRotation();
  if (file_ == nullptr) return;
  file_->Close();
  file_.reset();
  OpenLive(OpenCreate);
  // The size count follows the file, so the next rotation comes when the
  // new content passes the limit.
  currentSize = 0;
}

long CLogFile::MemoryUsage() const {
  return long(name_.size()) + buffer_.capacity + 96 + (file_ != nullptr ? 65576 : 0) + stamp_.capacity;
}

int CLogFile::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) {
  return ConfigureKeys(configuration, descriptor, sectionUid, nullptr, true);
}

int CLogFile::ConfigurePrefixed(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid,
                                const char* prefix) {
  return ConfigureKeys(configuration, descriptor, sectionUid, prefix, banner != 0);
}

int CLogFile::ConfigureKeys(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid,
                            const char* prefix, bool logMessages) {
  if (configuration != nullptr) {
    // The keys in kLogKeys order, each behind the prefix.
    auto key = [&](int i) { return std::string(prefix != nullptr ? prefix : "") + kLogKeys[i].key; };
    // The filter is read by other threads: each field changes once, to its final value.
    int newLevel = level;
    configuration->GetEnum(descriptor, key(0).c_str(), newLevel, sectionUid, -1, -1);
    level = newLevel < 1 ? 1 : newLevel;
    int newMask = typeMask;
    configuration->GetFlags(descriptor, key(1).c_str(), newMask, sectionUid, -1, -1);
    typeMask = newMask;
    configuration->GetInt(descriptor, key(2).c_str(), maxSize, sectionUid, -1, -1);
    configuration->GetInt(descriptor, key(3).c_str(), history, sectionUid, -1, -1);
    configuration->GetInt(descriptor, key(4).c_str(), flushSize, sectionUid, -1, -1);
    long period = flushPeriod;
    configuration->GetLong(descriptor, key(5).c_str(), period, sectionUid, -1, -1);
    flushPeriod = int(period);
  }

  if (logMessages) {
    CStrBuf types;
    bool all = true;
    for (int t = 0; t < kLogTypeCount; ++t) all = all && (typeMask & (1 << t)) != 0;
    if (all) {
      types.Set("[*]");
    } else {
      // Each name is followed by "|" and no closing bracket follows, as
      // readers of older logs expect.
      types.Set("[");
      for (int t = 0; t < kLogTypeCount; ++t) {
        if ((typeMask & (1 << t)) == 0) continue;
        types.Append(LogTypeName(t));
        types.Append("|");
      }
    }
    LogF(kLogConfig, kLogVerbose,
         "Log configuration (Level %s, Types %s, MaxSizeKBytes %ld, History %ld, FlushSizeKBytes %ld, Flush "
         "Period %ld)",
         LogLevelName(level.load()), types.c_str(), long(maxSize), long(history), long(flushSize),
         long(flushPeriod));
  }

  if (file_ != nullptr && file_->Stream() != nullptr) {
    currentSize = int(GetStreamLength(file_->Stream()));
  } else if (file_ != nullptr) {
    currentSize = int(GetFileLength(LivePath().c_str()));
  } else {
    currentSize = 0;
  }
  if (LogUncleanStart() && logMessages) {
    level = kLogDebug;
    Log(kLogConfig, kLogDebug, "Resume log switched to debug");
  }
  return 1;
}

CLockedLogFile::CLockedLogFile(const char* name, int currentFolderFlag, int bannerFlag)
    : CLogFile(name, currentFolderFlag, bannerFlag, 1) {}

CLockedLogFile::~CLockedLogFile() = default;

int CLockedLogFile::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) {
  CSingleLock lock(GetLock(), true);
  return CLogFile::Configure(configuration, descriptor, sectionUid);
}

void CLockedLogFile::Log(int type, int lineLevel, const char* text) {
  CSingleLock lock(GetLock(), true);
  CLogFile::Log(type, lineLevel, text);
}

void CLockedLogFile::LogF(int type, int lineLevel, const char* format, ...) {
  CSingleLock lock(GetLock(), true);
  va_list args;
  va_start(args, format);
  LogV(type, lineLevel, format, args, true);
  va_end(args);
}

void CLockedLogFile::Flush(int force) {
  CSingleLock lock(GetLock(), true);
  CLogFile::Flush(force);
}

bool CLockedLogFile::FlushWaiting(int64_t maxWaitMs) {
  CSingleLock lock(GetLock(), true);
  return CLogFile::FlushWaiting(maxWaitMs);
}

char* CLockedLogFile::ReadLines(int count, const char* filter) {
  CSingleLock lock(GetLock(), true);
  return CLogFile::ReadLines(count, filter);
}

void CLockedLogFile::Clear() {
  CSingleLock lock(GetLock(), true);
  CLogFile::Clear();
}

void CLockedLogFile::Silence() {
  CSingleLock lock(GetLock(), true);
  CLogFile::Silence();
}

}  // namespace vireloft
