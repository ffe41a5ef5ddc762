/*
 * Renders reports from templates at fixed periods and keeps the results as compressed issue files,
 * one file per issue time. A caller polls CReportList::NextDue, which expires old files and hands
 * back a report that is due; PublishIssue then picks the issue time, renders and writes. While the
 * template renders, HandleToken fills in the report's own tokens from currentIssueTime, so Render
 * sets that first. The issue time in lowercase hex is the issue's name, and IssuePath and
 * IssueNameOf convert between that name and the file. lastIssueTime links the steps: listing and
 * publishing move it, and the due check reads it.
 */
#include "shared/service/reports/report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "shared/base/containers/string_list.h"
#include "shared/base/io/dir_iterator.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/storage/compressed_buffer.h"
#include "shared/base/time/date.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {

namespace {

// Seconds, selected by position through ReportPeriodSeconds, so reordering or inserting entries
// changes what an existing index means. Index 1 gives 3600, one hour.
constexpr int64_t kPeriods[] = {1800, 3600, 86400, 172800, 604800, 1209600, 2628000, 31536000};
constexpr int64_t kExpiries[] = {172800,  604800,   1209600,  2628000, 5256000,
                                 7884000, 15768000, 31536000, 63072000};
// 30 days, used for an index outside kExpiries.
constexpr int64_t kDefaultExpiry = 2592000;
constexpr int kDataFolderMode = 0700;
constexpr char kTagPrefix[] = "QVT_REPORT_";

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The time of day without a zone ("19:03:00").
void AppendTimeOfDay(const CDate& date, CStrBuf* output) {
  char buffer[CDate::kBufferSize];
  date.FormatTime(buffer, sizeof buffer, false);
  if (char* blank = strchr(buffer, ' ')) *blank = '\0';
  output->Append(buffer);
}

std::string LastComponentOf(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Entries of the folder as name and file time.
template <class Visit>
void WalkFolder(const std::string& folder, Visit visit) {
  CDirIterator iterator(folder.c_str());
  iterator.SetKindMask(CDirIterator::kWantFiles);
  for (CDiskItem* entry = iterator.First(); entry != nullptr; entry = iterator.Next()) {
    const char* path = entry->GetPath();
    // The path belongs to the entry, which is recycled right after the visit, so a visitor must
    // copy what it wants to keep.
    if (path != nullptr) visit(LastComponentOf(path), path, entry->GetModifiedTime(false, nullptr));
    iterator.RecycleEntry(entry);
  }
}

}  // namespace

// Accepts only lowercase hex digits, the form "%lx" writes. A name that passes holds no slash or
// dot, so a path built from it stays in the data folder.
bool IsIssueName(const char* text, size_t length) {
  if (text == nullptr || length == 0 || length > kMaxIssueNameLength) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An index out of range gives 0, which PublishIssue and NextDue treat as a report without a
// schedule.
int64_t ReportPeriodSeconds(int index) {
  return index >= 0 && index < int(std::size(kPeriods)) ? kPeriods[index] : 0;
}

int64_t ReportExpirySeconds(int index) {
  return index >= 0 && index < int(std::size(kExpiries)) ? kExpiries[index] : kDefaultExpiry;
}

// Returns 1 when the token was dealt with, even if nothing was appended, and 0 when it is not one
// of the report's. Tokens match by prefix, so the longer word must be tested first: TIMEUTC before
// TIME, DATETIME before DATE.
int CReport::HandleToken(CTemplate* /*tmpl*/, int /*index*/, const char* token, CStrBuf* output) {
  if (token == nullptr) return 0;
  if (std::strcmp(token, " ") == 0) return 1;  // the engine's closing placeholder: nothing
  if (!StartsWith(token, kTagPrefix)) return 0;
  const char* rest = token + strlen(kTagPrefix);
  char buffer[CDate::kBufferSize];
  const CDate date(currentIssueTime, false);
  if (StartsWith(rest, "TIMEUTC")) {
    output->AppendFormat("%ld", long(currentIssueTime));
  } else if (StartsWith(rest, "DATETIME")) {
    date.FormatDate(buffer, sizeof buffer);
    output->Append(buffer);
    output->Append(" ");
    AppendTimeOfDay(date, output);
  } else if (StartsWith(rest, "DATE")) {
    date.FormatDate(buffer, sizeof buffer);
    output->Append(buffer);
  } else if (StartsWith(rest, "TIME")) {
    AppendTimeOfDay(date, output);
  } else if (StartsWith(rest, "NAME")) {
    output->Append(name.c_str());
  } else if (StartsWith(rest, "UID")) {
    output->Append(uid.c_str());
  } else if (StartsWith(rest, "TEMPLATE")) {
    if (tmpl != nullptr) output->Append(tmpl->GetPath().c_str());
  } else if (StartsWith(rest, "FILENAME")) {
    char issueName[24];
    // Same format as in PublishIssue, so the token names the file being published: time 4600 gives
    // a path ending in "_11f8.dat".
    snprintf(issueName, sizeof issueName, "%lx", static_cast<unsigned long>(currentIssueTime));
    output->Append(IssuePath(issueName).c_str());
  } else if (StartsWith(rest, "PERIOD")) {
    std::unique_ptr<CStringList> options = SplitTokenOptions(token);
    if (options == nullptr) {
      output->AppendFormat("%ld", long(period));
      return 1;
    }
    // The option "<period>=<text>": a longer number that merely starts with
    // the period's digits is another period.
    const std::string key = std::to_string(period) + "=";
    // With period 3600, the option "3600=hourly" appends "hourly". If no option matches, nothing
    // is appended.
    for (int i = 0; i < options->count; ++i) {
      const char* option = options->GetAt(i);
      if (option != nullptr && StartsWith(option, key.c_str())) {
        output->Append(option + key.size());
        break;
      }
    }
  } else {
    return 0;
  }
  return 1;
}

int CReport::Render(int64_t issueTime, CStrBuf& out) {
  if (tmpl == nullptr) return kReportNotWritten;
  currentIssueTime = issueTime;
  tmpl->ClearInlineItems();
  tmpl->Render(&out);
  return kReportOk;
}

int CReport::PublishIssue(int64_t now) {
  if (period <= 0) return kReportNoIssue;
  // -1 means no issue is known yet; listing the folder picks up the newest file time, so the
  // schedule continues from earlier issues.
  if (lastIssueTime == -1) ListIssues(nullptr, -1, -1);
  // Stays on the grid of the last issue and skips missed periods. With last 1000, period 1800 and
  // now 5000, two whole periods fit and the issue time is 4600, not 5000.
  const int64_t issueTime =
      lastIssueTime == -1 ? now : lastIssueTime + period * ((now - lastIssueTime) / period);
  // Set before rendering and writing, so a failed issue waits for the next period; otherwise
  // NextDue would keep returning this report.
  lastIssueTime = issueTime;

  CCompressedBuffer text;
  const int rendered = Render(issueTime, text);
  if (rendered != kReportOk) return rendered;
  text.Compress(1, -1, 0, nullptr);
  if (!IsFolder(dataFolder.c_str())) CreateFolderPath(dataFolder.c_str(), kDataFolderMode);
  char issueName[24];
  snprintf(issueName, sizeof issueName, "%lx", static_cast<unsigned long>(issueTime));
  const std::string path = IssuePath(issueName);
  // Cleared so that the log line below cannot report an error left over from an earlier call.
  errno = 0;
  if (WriteWholeFile(path.c_str(), text.length, text.data, "wb", 1, 0) <= 0) {
    if (log != nullptr) {
      log->LogF(kLogWarning, kLogGeneral, "Could not write the issue file '%s' of report '%s': %s",
                path.c_str(), name.c_str(), errno != 0 ? strerror(errno) : "nothing written");
    }
    return kReportNotWritten;
  }
  return kReportOk;
}

void CReport::Purge(int64_t now) {
  const int64_t cutoff = now == -1 ? -1 : now - expiry;
  // The oldest kept file time is remembered, so frequent polls skip the folder walk until that
  // file can have expired. With expiry 172800 and now 1000000 the cutoff is 827200; an oldest time
  // of 900000 returns here.
  if (oldestKeptIssue != -1 && oldestKeptIssue >= cutoff) return;
  oldestKeptIssue = now;
  WalkFolder(dataFolder, [&](const std::string& fileName, const char* path, int64_t time) {
    if (cutoff == -1 || time < cutoff) {
      // Only files that parse as this report's issues are deleted; others in the folder stay.
      if (!IssueNameOf(fileName.c_str()).empty()) DeleteFileIfExists(path);
    } else if (time < oldestKeptIssue) {
      oldestKeptIssue = time;
    }
  });
}

// Both bounds are inclusive, compare file times and are open when -1. Even with a null list the
// walk is useful, since it raises lastIssueTime to the newest matching file.
void CReport::ListIssues(std::vector<std::string>* list, int64_t from, int64_t to) {
  std::vector<std::string> found;
  WalkFolder(dataFolder, [&](const std::string& fileName, const char*, int64_t time) {
    if ((from != -1 && time < from) || (to != -1 && time > to)) return;
    std::string issueName = IssueNameOf(fileName.c_str());
    if (issueName.empty()) return;
    if (time > lastIssueTime) lastIssueTime = time;
    found.push_back(std::move(issueName));
  });
  // Text order equals time order only for names of equal length: "10" sorts before "9".
  std::sort(found.begin(), found.end());
  if (list != nullptr) *list = std::move(found);
}

int CReport::IssueCount() {
  std::vector<std::string> list;
  ListIssues(&list, -1, -1);
  return int(list.size());
}

// Appends to out, and only after decompression succeeded, so out is untouched on failure.
int CReport::GetIssue(const char* issueName, CStrBuf& out) {
  if (issueName == nullptr || !IsIssueName(issueName, strlen(issueName))) return kReportNoIssue;
  std::unique_ptr<CStrBuf> data = ReadWholeFile(IssuePath(issueName).c_str(), nullptr, nullptr, "rb");
  if (data == nullptr || data->length <= 0) return kReportNoIssue;
  CCompressedBuffer text;
  text.Assign(data->length, data->data);
  if (text.Decompress(0, nullptr) != kCompressOk) return kReportNoIssue;
  out.Append(text);
  return kReportOk;
}

int CReport::GetLatestIssue(CStrBuf& out) {
  if (lastIssueTime < 0) return kReportNoIssue;
  char issueName[24];
  snprintf(issueName, sizeof issueName, "%lx", static_cast<unsigned long>(lastIssueTime));
  return GetIssue(issueName, out);
}

int CReport::DeleteIssue(const char* issueName) {
  if (issueName == nullptr || !IsIssueName(issueName, strlen(issueName))) return kReportNoIssue;
  DeleteFileIfExists(IssuePath(issueName).c_str());
  return kReportOk;
}

// No separator is added after dataFolder, so it must already end in a slash.
std::string CReport::IssuePath(const char* issueName) const {
  return dataFolder + filePrefix + "_" + uid + "_" + issueName + ".dat";
}

// Inverse of IssuePath for a bare file name, empty when the file is not this report's. With prefix
// "r" and uid "7", "r_7_5f.dat" gives "5f", while "r_7_5f.dat.tmp" fails because everything from
// the first dot must be exactly ".dat".
std::string CReport::IssueNameOf(const char* fileName) const {
  const std::string head = filePrefix + "_" + uid + "_";
  if (strncmp(fileName, head.c_str(), head.size()) != 0) return std::string();
  const char* rest = fileName + head.size();
  const char* dot = strchr(rest, '.');
  if (dot == nullptr || strcmp(dot, ".dat") != 0) return std::string();
  if (!IsIssueName(rest, size_t(dot - rest))) return std::string();
  return std::string(rest, dot);
}

// One pass over the list, spread across calls; null ends it and rewinds. position stays on the
// returned report, so the caller must publish it before asking again, or the same one comes back.
// The comparison is strict: a report is due once more than a period has passed.
CReport* CReportList::NextDue(int64_t now) {
  for (; position < reports.size(); ++position) {
    CReport* report = reports[position].get();
    report->Purge(now);
    if (report->period > 0 && report->period < now - report->lastIssueTime) return report;
  }
  position = 0;
  return nullptr;
}

CReport* CReportList::Find(const char* uid) const {
  if (uid == nullptr) return nullptr;
  for (const auto& report : reports)
    if (report->uid == uid) return report.get();
  return nullptr;
}

// Destroys the reports, so pointers obtained from NextDue or Find must not be used afterwards.
void CReportList::Clear() {
  reports.clear();
  position = 0;
}

}  // namespace vireloft
