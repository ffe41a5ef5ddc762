#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/io/files.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/core/model/configurable.h"
#include "shared/core/model/log_target.h"

namespace vireloft {

// "None" ... "Service" and "Off" ... "Debug"; "" out of range.
const char* LogTypeName(int type);
const char* LogLevelName(int level);
// A text from a peer made safe for one log line: control bytes (CR, LF,
// NUL, ESC, DEL, ...) written as \r, \n, \t or \xHH.
std::string LogSafeText(const char* text);

// ReadLines reads the file in windows of this many bytes, walking backwards.
inline constexpr int kLogReadWindow = 262144;
// While the live file cannot be opened or written the buffer holds at most
// this many bytes; later lines are counted and reported once it works again.
inline constexpr int kLogMaxPendingBytes = 1 << 20;

// The application's unclean-start flag (the run-state file existed when the
// run began), set by the run sequence: logs configured while it is set switch
// themselves to level 5.
void SetLogUncleanStart(bool unclean);
bool LogUncleanStart();

// What a log shares with the thread that rotates its files.
struct LogRotation;

// A log: time-stamped lines filtered by level and type mask, collected in
// memory and written to "<name>.log" (in the working folder or in logs/) in
// batches, rotated into numbered history files past its size limit, read back
// and cleared for the control protocol. Owns its file. No lock: one thread at
// a time (CLockedLogFile is the shared form).
//
// Rotation: the thread that writes past the limit hands the renames (the
// oldest history file removed, each one moved a number up, the live file to
// history 0, an empty live file made) to one rotation thread of the process
// and goes on writing to the file it has open; every byte lands in the file
// that was live when it was written, so no line is lost, doubled or put out
// of order. Each write first takes up the new live file of a finished
// rotation. A rotation due while the last one is still being done waits for
// it, so the live file stays within the limit as before. ReadLines with a
// filter, Clear and the destructor wait for the rotations handed over, so
// readers see the history under its numbered names.
class CLogFile : public CConfigurable, public CLogTarget {
 public:
  CLogFile(const char* name, int currentFolder, int banner, int typePrefix);
  ~CLogFile() override;

  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  // As Configure with every key prefixed; result 1.
  virtual int ConfigurePrefixed(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid,
                                const char* prefix);
  void Log(int type, int level, const char* text) override;
  virtual void LogBuffer(int type, int level, const char* format, const CStrBuf& value);
  virtual void LogF(int type, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  virtual void Flush(int force);
  // Writes the buffered lines when the oldest of them has waited at least
  // maxWaitMs; whether lines still wait afterwards. The owner's loop calls
  // it so that a line is on disk soon even when no later line comes.
  virtual bool FlushWaiting(int64_t maxWaitMs);
  // The last count lines (negative: the whole last window), or with a filter
  // the last count matching lines across the history files; a new malloc'ed
  // text the caller frees, or null when the live file cannot be read or is
  // empty.
  virtual char* ReadLines(int count, const char* filter);
  // Empties the live file.
  virtual void Clear();
  // Waits until the rotations this log handed over are done: the history
  // files carry their numbers, history 0 the newest.
  void WaitForRotation();

  long MemoryUsage() const;

  // Whether a line of the type and level would be written.
  bool Passes(int type, int level) const;
  // Forgets the lines not yet written and writes nothing from now on, no
  // closing banner either: a run of the program as a client (an option
  // that does its work and ends) keeps out of the service's log.
  virtual void Silence();
  // While held, lines wait in memory and nothing reaches the file (until
  // Hold(false), or Silence drops them): what the command line decides
  // first is whether the run is the service's.
  void Hold(bool on) { held_ = on; }
  // Live path, and the path of history file n.
  std::string LivePath() const;
  std::string HistoryPath(long n) const;
  const char* Name() const { return name_.c_str(); }

  // Plain fields, the owner's. Only the filter, level and typeMask, may be
  // read and set from any thread: callers read it to skip costly lines.
  int currentFolder;
  int banner;
  int typePrefix;
  int currentSize = 0;  // bytes of the live file, counted by writes
  int maxSize = 1024;   // KB
  int history = 3;
  std::atomic<int> typeMask{0xffff};
  std::atomic<int> level{4};
  int flushSize = 0;    // KB
  int flushPeriod = 0;  // seconds
  int64_t lastWrite;
  int monthFirst;

 protected:
  int ConfigureKeys(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid,
                    const char* prefix, bool logMessage);
  void AddLine(int type, const char* text, int length, bool withPrefix);
  void LogV(int type, int level, const char* format, va_list args, bool testWhenFiltered);
  void WriteBanner(const char* word);
  void UpdateStamp();
  bool OpenLive(int mode);
  // Hands a rotation to the rotation thread.
  void Rotate();
  // Whether a rotation handed over is not done yet; when one finished since
  // the last call, takes up the new live file and its size.
  bool TakeUpRotation();
  char* ReadFiltered(int count, const char* filter, CDiskFile& live);

 private:
  std::string name_;
  CStrBuf buffer_;
  std::unique_ptr<CDiskFile> file_;
  bool fileWasOpened_ = false;
  CStrBuf stamp_;
  int64_t stampSecond_ = 0;
  std::atomic<bool> silenced_{false};      // Silence: nothing is written any more
  std::atomic<bool> held_{false};          // Hold: lines wait, nothing is written yet
  long droppedLines_ = 0;                  // lines not kept while the file could not be opened or written
  bool writeFailing_ = false;              // the last write of the buffer failed
  int64_t pendingSince_ = 0;               // monotonic ticks when the buffer last became non-empty
  std::shared_ptr<LogRotation> rotation_;  // made at the first rotation
  uint64_t rotationsHanded_ = 0;           // rotations handed to the rotation thread
  uint64_t rotationsTaken_ = 0;            // finished rotations whose live file is taken up
};

// The same log with every operation under its own lock, for logs shared by
// several threads. ConfigurePrefixed and the destructor run without it.
class CLockedLogFile : public CLogFile, public CLockable {
 public:
  CLockedLogFile(const char* name, int currentFolder, int banner);
  ~CLockedLogFile() override;

  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  void Log(int type, int level, const char* text) override;
  void LogF(int type, int level, const char* format, ...) override __attribute__((format(printf, 4, 5)));
  void Flush(int force) override;
  bool FlushWaiting(int64_t maxWaitMs) override;
  char* ReadLines(int count, const char* filter) override;
  void Clear() override;
  void Silence() override;
};

}  // namespace vireloft
