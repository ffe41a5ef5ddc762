#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/template/template.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CLogFile;

// Result codes of a report's issue operations.
inline constexpr int kReportOk = 0;
inline constexpr int kReportNoIssue = -2;     // missing issue, or a report without a period
inline constexpr int kReportNotWritten = -3;  // no template, or the issue file was not written

// Issue names are the issue time as lower-case hexadecimal: 1 to 16 digits.
inline constexpr size_t kMaxIssueNameLength = 16;
bool IsIssueName(const char* text, size_t length);

// A periodic report: a template rendered once per period into an issue,
// kept compressed as "<data folder><prefix>_<uid>_<issue name>.dat" until it
// expires. Answers the QVT_REPORT_ tags of its own template. Owned by the
// report list; main-loop thread only.
class CReport : public CTemplateHandler {
 public:
  CReport() = default;
  CReport(const CReport&) = delete;
  CReport& operator=(const CReport&) = delete;
  ~CReport() override = default;

  int HandleToken(CTemplate* tmpl, int index, const char* token, CStrBuf* output) override;
  // Renders the template for the issue time into out; -3 without a template.
  virtual int Render(int64_t issueTime, CStrBuf& out);

  // Renders and writes the issue due by now: 0, -2 without a period, -3
  // when nothing was written.
  int PublishIssue(int64_t now);
  // Deletes this report's issues older than now minus the expiry (every
  // issue for -1).
  void Purge(int64_t now);
  // This report's issue names whose file times lie within from and to (-1:
  // open), sorted; raises the last issue time. list may be null.
  void ListIssues(std::vector<std::string>* list, int64_t from, int64_t to);
  int IssueCount();
  // The decompressed issue: 0, or -2 when the name is not an issue name or
  // its file is missing, empty or damaged.
  int GetIssue(const char* issueName, CStrBuf& out);
  int GetLatestIssue(CStrBuf& out);
  // Removes the issue file; 0 (also when there was none), -2 for a name
  // that is not an issue name.
  int DeleteIssue(const char* issueName);
  std::string IssuePath(const char* issueName) const;
  // The issue name of a file name of this report, or "" for other files.
  std::string IssueNameOf(const char* fileName) const;

  std::unique_ptr<CTemplate> tmpl;  // null when the template could not be loaded
  int64_t period = 86400;
  int64_t lastIssueTime = -1;
  int64_t currentIssueTime = 0;
  int64_t expiry = 2678400;
  int64_t oldestKeptIssue = -1;
  std::string uid;
  std::string name;
  std::string dataFolder = "reports/data/";
  std::string filePrefix = "report";
  CLogFile* log = nullptr;  // the module's, not owned
};

// The configured reports, examined round robin for the next due issue.
class CReportList {
 public:
  // Purges each report from the round-robin position on and answers the
  // first that is due (the position stays on it); null at the end of the
  // list, which moves the position back to the start. Reports without a
  // period are never due.
  CReport* NextDue(int64_t now);
  // The first report whose uid equals the text exactly.
  CReport* Find(const char* uid) const;
  void Clear();

  size_t position = 0;
  std::vector<std::unique_ptr<CReport>> reports;
};

// Seconds of a report's period and expiry by the configured index; 0 and
// 2592000 for indexes outside the tables.
int64_t ReportPeriodSeconds(int index);
int64_t ReportExpirySeconds(int index);

}  // namespace vireloft
