/*
 * Loads the configured reports, publishes their due issues and answers the REPORT control actions
 * as XML or as the stored issue itself. Configure fills the report list that CreateList made, so
 * CreateList has to run first; without a list, Configure loads nothing and PublishDue returns 0.
 * PublishDue asks the list for one due report and lets that report render and store its issue.
 * HandleCommand picks the action, collects the answer in a local buffer and copies it to the reply
 * on success. Issues are addressed from outside as report uid, underscore and issue name, which
 * SplitIssueUid takes apart again.
 */
#include "shared/service/reports/reports_module.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/base/io/paths.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/xml/xml_string.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/core/stats/statistics.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "shared/platform/threads/sync.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

constexpr int kFolderMode = 0700;
constexpr char kReportsFolder[] = "reports";

// Lengths are taken with strlen, so neither name nor value may be null.
void AppendAttribute(CXmlString& out, const char* name, const char* value) {
  out.AppendAttribute(int(strlen(name)), name, int(strlen(value)), value);
}

void AppendNumber(CXmlString& out, const char* name, long value) {
  // The temporary string lives until the call returns, so its c_str() is valid for the whole
  // append.
  AppendAttribute(out, name, std::to_string(value).c_str());
}

// The attributes a report shows in REPORTLIST and REPORTGET.
void AppendReportAttributes(CXmlString& out, CReport& report) {
  AppendAttribute(out, "name", report.name.c_str());
  AppendAttribute(out, "uid", report.uid.c_str());
  AppendNumber(out, "lastissue", long(report.lastIssueTime));
  AppendNumber(out, "issues", report.IssueCount());
  AppendNumber(out, "expiry", long(report.expiry));
  AppendNumber(out, "period", long(report.period));
  // A report without a template shows an empty attribute; passing null here would end in strlen.
  AppendAttribute(out, "template", report.tmpl != nullptr ? report.tmpl->GetPath().c_str() : "");
}

// Reads the hexadecimal issue name back into the issue time: "3e8" gives 1000. The name should
// have passed IsIssueName, since strtoull stops silently at the first character that is not a
// digit.
long IssueTimeOf(const std::string& issueName) { return long(strtoull(issueName.c_str(), nullptr, 16)); }

// "<report uid>_<issue name>" split at the last "_"; false unless both parts
// are there and the issue name is one.
bool SplitIssueUid(const std::string& text, std::string* reportUid, std::string* issueName) {
  // The last underscore is the right one because a report uid may contain underscores while an
  // issue name is made of hexadecimal digits: "daily_web_3e8" gives "daily_web" and "3e8". The
  // outputs may already be filled when the result is false.
  const size_t cut = text.rfind('_');
  if (cut == std::string::npos || cut == 0) return false;
  *reportUid = text.substr(0, cut);
  *issueName = text.substr(cut + 1);
  return IsIssueName(issueName->data(), issueName->size());
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
// DeleteIssues relies on this to reject a list with a stray comma.
std::vector<std::string> SplitAtComma(const char* text) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* p = text;; ++p) {
    // The terminator counts as a separator too, so the last part is stored before the loop ends.
    if (*p == ',' || *p == '\0') {
      parts.push_back(part);
      part.clear();
      if (*p == '\0') break;
    } else {
      part.push_back(*p);
    }
  }
  return parts;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, hence the cast for characters above 127.
  for (char& c : text) c = char(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

CReportsModule::CReportsModule() : CServiceComponent("Reports", "reports") {}

CReportsModule::~CReportsModule() = default;

// Does nothing on later calls, so pointers to the list stay valid.
void CReportsModule::CreateList() {
  if (list_ == nullptr) list_ = std::make_unique<CReportList>();
}

CLogFile* CReportsModule::CreateLog() { return new CLockedLogFile(DisplayName(), 0, 1); }

// Returns 1 on both ways out, also when nothing could be loaded. The log is set up before the loop
// because each report keeps a plain pointer to it.
int CReportsModule::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* /*sectionUid*/) {
  // Emptied first, so that configuring again replaces the reports instead of adding them twice. An
  // early return below therefore leaves an empty list.
  if (list_ != nullptr) list_->Clear();
  if (!IsFolder(kReportsFolder)) CreateFolderPath(kReportsFolder, kFolderMode);
  if (log != nullptr) log->Configure(configuration, descriptor, Section());
  // The component's own pointer is set only after its first Configure; the
  // application's manager is there from the start.
  CStatistics* manager = applicationStatistics ? applicationStatistics() : statistics;
  if (manager == nullptr || list_ == nullptr || configuration == nullptr) return 1;

  // The first index without an enable key ends the loop: if entry 2 lacks it, entry 3 is not read
  // even when it is complete.
  for (int i = 0;; ++i) {
    int enabled = 0;
    // The enable key marks the end of the list; a report switched off is
    // not loaded.
    if (configuration->GetBool(descriptor, "reports:report:enable", enabled, nullptr, i, -1) != 0) break;
    CStr uid;
    configuration->GetPath(descriptor, "reports:report:uid", uid, nullptr, i, -1);
    if (uid.length == 0 || enabled == 0) continue;

    auto report = std::make_unique<CReport>();
    report->log = log.get();
    // The uid becomes part of the issue file names, so it is cleaned before it is stored. Find
    // compares with this cleaned form, which is also the one the list actions show.
    MakeSafeFileName(uid, false, true);
    report->uid.assign(uid.data, size_t(uid.length));
    CStrBuf name;
    configuration->GetString(descriptor, "reports:report:name", name, nullptr, i, -1);
    report->name = name.c_str();
    int index = 0;
    configuration->GetEnum(descriptor, "reports:report:period", index, nullptr, i, -1);
    report->period = ReportPeriodSeconds(index);
    // Reset so that the expiry lookup does not start from the index read for the period.
    index = 0;
    configuration->GetEnum(descriptor, "reports:report:expiry", index, nullptr, i, -1);
    report->expiry = ReportExpirySeconds(index);
    // The report still joins the list, so its existing issues can be listed and fetched.
    if (report->period <= 0 && log != nullptr) {
      log->LogF(kLogConfig, kLogGeneral, "Report '%s' has no period: its issues are not published",
                report->name.c_str());
    }

    CStr templateName;
    configuration->GetPath(descriptor, "reports:report:template", templateName, nullptr, i, -1);
    // The whole path is put in lower case: a template called "Daily" is looked for as
    // "reports/templates/daily.tmpl", so on a case-sensitive file system the file name must be
    // lower case.
    const std::string path =
        Lower(std::string(kTemplateFolder) + "/" + std::string(templateName.c_str()) + ".tmpl");
    // Checked before the file is opened. A report refused here keeps a null template and stays in
    // the list, but Render and PublishIssue then give -3.
    if (!PathHasPrefix(path.c_str(), kTemplateFolder, int(strlen(kTemplateFolder)))) {
      if (log != nullptr) {
        log->LogF(kLogConfig, kLogGeneral,
                  "Template '%s' of report '%s' lies outside %s: the report has none", path.c_str(),
                  report->name.c_str(), kTemplateFolder);
      }
    } else {
      auto tmpl = std::make_unique<CTemplate>(false);
      // Unlike the configuration getters, LoadFile reports success with a non-zero value. The
      // template joins the report after that, so a failed load leaves tmpl null.
      if (tmpl->LoadFile(path.c_str(), log.get()) != 0) {
        // The template is handed a plain pointer to the report. It stays valid when the report
        // moves into the list, since only the unique_ptr moves and not the object.
        tmpl->AddHandler(report.get());
        tmpl->AddHandler(manager);
        report->tmpl = std::move(tmpl);
      }
    }
    // Called for its side effect: it raises lastIssueTime to the newest issue already on disk, so
    // the report carries on from there after a restart.
    report->ListIssues(nullptr, -1, -1);
    list_->reports.push_back(std::move(report));
  }
  return 1;
}

void CReportsModule::RegisterStatistics() {
  if (statistics != nullptr) statistics->FindOrCreate(kStatWithHistory, "ReportsIssued", &issued_);
}

int CReportsModule::PublishDue() {
  if (list_ == nullptr) return 0;
  // Read once, so that the due check and the issue use the same time.
  const int64_t now = platform::WallClockNow();
  CReport* report = list_->NextDue(now);
  if (report == nullptr) return 0;
  if (statistics != nullptr) {
    // Held for this block alone, so the lock is free again before the issue is rendered. The span
    // is set first because the template also takes values from a statistics manager.
    CSingleLock lock(statistics->Lock(), true);
    statistics->span = int(report->period);
  }
  report->PublishIssue(now);
  if (log != nullptr)
    log->LogF(kLogMessage, kLogGeneral, "Publishing issue of report '%s'", report->name.c_str());
  if (issued_ != nullptr) issued_->Add(1);
  return 1;
}

int CReportsModule::WriteList(CStrBuf& out) {
  CXmlString xml;
  xml.Append("<reports>\r\n");
  for (const auto& report : list_->reports) {
    xml.Append("\t<report");
    AppendReportAttributes(xml, *report);
    xml.Append("/>\r\n");
  }
  xml.Append("</reports>\r\n");
  out.Append(xml);
  return kServiceSuccess;
}

int CReportsModule::WriteReport(const char* uid, CStrBuf& out) {
  CReport* report = list_->Find(uid);
  if (report == nullptr) return kServiceInternal;
  std::vector<std::string> issues;
  // Listed before the attributes are written, because ListIssues raises the lastIssueTime they
  // show.
  report->ListIssues(&issues, -1, -1);
  CXmlString xml;
  xml.Append("<report");
  AppendReportAttributes(xml, *report);
  xml.Append(">\r\n");
  for (const std::string& issue : issues) {
    xml.Append("\t<issue");
    // This is the bare issue name; REPORTISSUEGET and REPORTISSUEDELETE need it with the report
    // uid and an underscore in front.
    AppendAttribute(xml, "uid", issue.c_str());
    AppendNumber(xml, "date", IssueTimeOf(issue));
    xml.Append("/>\r\n");
  }
  xml.Append("</report>\r\n");
  out.Append(xml);
  return kServiceSuccess;
}

int CReportsModule::WriteAllIssues(CStrBuf& out) {
  CXmlString xml;
  xml.Append("<issues>\r\n");
  for (const auto& report : list_->reports) {
    std::vector<std::string> issues;
    report->ListIssues(&issues, -1, -1);
    for (const std::string& issue : issues) {
      xml.Append("\t<issue");
      AppendAttribute(xml, "name", report->name.c_str());
      AppendAttribute(xml, "uid", report->uid.c_str());
      // The complete form that GetIssue and DeleteIssues accept, such as "daily_3e8".
      AppendAttribute(xml, "issueuid", (report->uid + "_" + issue).c_str());
      AppendNumber(xml, "date", IssueTimeOf(issue));
      AppendNumber(xml, "time", IssueTimeOf(issue));
      xml.Append("/>\r\n");
    }
  }
  xml.Append("</issues>\r\n");
  out.Append(xml);
  return kServiceSuccess;
}

int CReportsModule::GetIssue(const char* uid, CStrBuf& out) {
  std::string reportUid;
  std::string issueName;
  if (!SplitIssueUid(uid, &reportUid, &issueName)) return kServiceBadParameter;
  CReport* report = list_->Find(reportUid.c_str());
  if (report == nullptr) return kServiceInternal;
  return report->GetIssue(issueName.c_str(), out) == kReportOk ? kServiceSuccess : kServiceInternal;
}

int CReportsModule::DeleteIssues(const char* uids) {
  struct Entry {
    std::string reportUid;
    std::string issueName;
  };
  std::vector<Entry> entries;
  // Every entry is checked before any file is touched.
  for (const std::string& text : SplitAtComma(uids)) {
    Entry entry;
    // One malformed entry refuses the whole request: "daily_3e8," ends in an empty part, so
    // nothing is deleted.
    if (!SplitIssueUid(text, &entry.reportUid, &entry.issueName)) return kServiceBadParameter;
    entries.push_back(std::move(entry));
  }
  bool lastFound = false;
  for (const Entry& entry : entries) {
    CReport* report = list_->Find(entry.reportUid.c_str());
    lastFound = report != nullptr;
    if (report != nullptr) report->DeleteIssue(entry.issueName.c_str());
  }
  return lastFound ? kServiceSuccess : kServiceInternal;
}

int CReportsModule::HandleCommand(const char* command, int /*flag*/, CHttpRequest* request,
                                  CSendBuffer* reply) {
  if (command == nullptr) return kServiceMethodNotFound;
  auto is = [command](const char* name) { return strcasecmp(command, name) == 0; };
  // Names are checked before the list, so an action meant for another component gets
  // kServiceMethodNotFound and is passed on even while this module has no list.
  const bool known = is("REPORTLIST") || is("REPORTGET") || is("REPORTISSUELIST") || is("REPORTISSUEGET") ||
                     is("REPORTISSUEDELETE");
  if (!known) return kServiceMethodNotFound;
  if (list_ == nullptr) return kServiceInternal;

  CStrBuf out;
  int result = kServiceSuccess;
  const char* uid = request != nullptr ? request->GetQueryParam(3, "uid", true) : nullptr;
  const bool hasUid = uid != nullptr && *uid != '\0';
  if (is("REPORTLIST")) {
    result = WriteList(out);
  } else if (!hasUid) {
    result = is("REPORTISSUELIST") ? WriteAllIssues(out) : int(kServiceBadParameter);
  } else if (is("REPORTGET") || is("REPORTISSUELIST")) {
    // With a uid, REPORTISSUELIST gives the same answer as REPORTGET.
    result = WriteReport(uid, out);
  } else if (is("REPORTISSUEGET")) {
    result = GetIssue(uid, out);
  } else {
    // REPORTISSUEDELETE is the one known action left at this point; its uid may be a
    // comma-separated list.
    result = DeleteIssues(uid);
  }
  if (result == kServiceSuccess && reply != nullptr) reply->Append(out);
  return result;
}

// An estimate from fixed amounts, string lengths and template sizes. The detail buffer stays
// untouched.
long CReportsModule::MemoryUsage(CStrBuf& /*detail*/) {
  long total = BaseMemoryUsage() + 120;
  if (list_ != nullptr) {
    total += 4 + 36;
    for (const auto& report : list_->reports) {
      total += 92 + long(report->uid.size() + report->name.size() + report->dataFolder.size() +
                         report->filePrefix.size());
      if (report->tmpl != nullptr) total += long(report->tmpl->MemoryUsage());
    }
  }
  return total;
}

}  // namespace vireloft
