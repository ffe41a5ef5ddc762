#pragma once

#include <functional>
#include <memory>

#include "shared/core/component/service_object.h"
#include "shared/service/reports/report.h"

namespace vireloft {

class CStatisticBase;
class CStatistics;

// The component "Reports": loads the configured reports, publishes at most
// one due issue per call of PublishDue (the housekeeping tick), and answers
// the REPORT control actions. Owns its report list. Main-loop thread only.
class CReportsModule : public CServiceComponent {
 public:
  // Report templates must resolve inside this folder.
  static constexpr char kTemplateFolder[] = "reports/templates";

  CReportsModule();
  ~CReportsModule() override;

  // Makes the empty report list once.
  void CreateList();
  CLogFile* CreateLog() override;
  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  void RegisterStatistics() override;
  // 1 when an issue was published.
  int PublishDue();
  // REPORTLIST, REPORTGET, REPORTISSUELIST, REPORTISSUEGET and
  // REPORTISSUEDELETE answer their own codes (7 for a malformed uid, 20 for
  // a missing report or issue); other actions 11.
  int HandleCommand(const char* command, int flag, CHttpRequest* request, CSendBuffer* reply) override;
  long MemoryUsage(CStrBuf& detail) override;

  CReportList* List() const { return list_.get(); }

  // The application's statistics manager, or null when it has none; set by
  // the application that creates the module. Unset: the component's own.
  std::function<CStatistics*()> applicationStatistics;

 private:
  int WriteList(CStrBuf& out);
  int WriteReport(const char* uid, CStrBuf& out);
  int WriteAllIssues(CStrBuf& out);
  int GetIssue(const char* uid, CStrBuf& out);
  int DeleteIssues(const char* uids);

  std::unique_ptr<CReportList> list_;
  CStatisticBase* issued_ = nullptr;  // "ReportsIssued", owned by the statistics manager
};

}  // namespace vireloft
