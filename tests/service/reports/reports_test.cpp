// The reports module with an injected clock: publishing, expiry, the REPORT
// actions and the QVT_REPORT_ tags, in a temporary working folder.

#include "shared/service/reports/reports_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/storage/compressed_buffer.h"
#include "shared/base/xml/xml_document.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"
#include "shared/core/stats/statistics.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/http/http_request.h"
#include "tests/base/time/time_testutil.h"
#include "tests/service/control/control_testutil.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

namespace fs = std::filesystem;
using testing::ScopedClock;
using testing::UtcTime;

// Drives the reports module from configuration to files on disk and action replies, with the time
// held at a fixed moment. Each row of settings becomes one report element in a configuration, from
// which the fixture builds a fresh module. Tests then publish, purge or send actions as parsed
// HTTP requests, and compare results, replies and the files under reports/data. Paths are
// relative, so the temporary folder must be the working folder throughout. Tests that need
// existing issues write them before configuring the module.
struct ReportSetting {
  std::string enable = "Yes";
  std::string uid;
  std::string name;
  std::string tmpl;
  std::string period = "Hour";
  std::string expiry = "Week";
};

// Lower-case hex without padding, the form issue file names use: 1775473200 gives 69d39230.
std::string Hex(int64_t t) {
  char text[32];
  snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(t));
  return text;
}

// A failed assertion returns from this helper only; the calling test runs on, marked as failed.
void SetFileTime(const std::string& path, int64_t t) {
  struct utimbuf times {};
  times.actime = time_t(t);
  times.modtime = time_t(t);
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, descriptor_));
    fs::create_directories("reports/templates");
    fs::create_directories("reports/data");
    // PublishesWholePeriodsAfterTheLastIssue spells out this page with its tags filled in, final
    // newline included, so a change here must be made there too.
    testing::WriteText("reports/templates/weekly.tmpl",
                       "<html><head><title><?QVT_REPORT_NAME?></title></head><body>"
                       "<p><?QVT_REPORT_UID?> <?QVT_REPORT_TIMEUTC?> <?QVT_STAT_Plain?></p></body></html>\n");
    stats_.Load("stats", "reports");
    CStatisticBase* plain = nullptr;
    ASSERT_EQ(stats_.FindOrCreate(kStatSimple, "Plain", &plain), 0);
    // Shows up as the "5" that QVT_STAT_Plain puts into the published page.
    plain->Set(5);
  }

  // Row i is written to the report element with index i. A second call would replace both the
  // configuration and the module, so report pointers taken from the old list would dangle.
  void Configure(const std::vector<ReportSetting>& reports) {
    config_ = std::make_unique<CConfigFile>();
    CXmlNode* root = descriptor_.root.get();
    for (size_t i = 0; i < reports.size(); ++i) {
      const ReportSetting& r = reports[i];
      const int n = int(i);
      config_->SetString(root, "reports:report:enable", r.enable.c_str(), nullptr, n, -1);
      config_->SetString(root, "reports:report:uid", r.uid.c_str(), nullptr, n, -1);
      config_->SetString(root, "reports:report:name", r.name.c_str(), nullptr, n, -1);
      config_->SetString(root, "reports:report:template", r.tmpl.c_str(), nullptr, n, -1);
      config_->SetString(root, "reports:report:period", r.period.c_str(), nullptr, n, -1);
      config_->SetString(root, "reports:report:expiry", r.expiry.c_str(), nullptr, n, -1);
    }
    module_ = std::make_unique<CReportsModule>();
    module_->CreateList();
    // The registry is handed over before registration, so that ReportsIssued lands in stats_,
    // where the publishing test looks it up.
    module_->statistics = &stats_;
    module_->RegisterStatistics();
    EXPECT_EQ(module_->Configure(config_.get(), root, "reports"), 1);
  }

  // The reply and result of an action with the query text.
  int Action(const char* action, const std::string& query, std::string* body) {
    // The query is appended as it is, so it must be empty or start with "&", with its special
    // characters already escaped: %2C for a comma, %2F for a slash.
    const std::string head = "GET /service?action=" + std::string(action) + query + " HTTP/1.0\r\n\r\n";
    CStrBuf text;
    text.Assign(int(head.size()), head.data());
    CHttpRequest request;
    std::unique_ptr<CSpoolFile> none;
    request.Init(0, "127.0.0.1", int(head.size()), &text, none);
    CSendBuffer reply(256);
    const int result = module_->HandleCommand(action, 0, &request, &reply);
    // A null pointer must not reach assign, so a reply without data becomes an empty string.
    // Passing the length keeps bytes after a NUL.
    if (body != nullptr) body->assign(reply.data != nullptr ? reply.data : "", size_t(reply.length));
    return result;
  }

  // Stores the text compressed, as a published issue is, and gives the file name and the file's
  // modification time the same moment, so both agree on the issue's age.
  void WriteIssue(const std::string& uid, int64_t t, const std::string& text) {
    CCompressedBuffer buffer(text.c_str());
    ASSERT_EQ(buffer.Compress(1, -1, 0, nullptr), 0);
    const std::string path = "reports/data/report_" + uid + "_" + Hex(t) + ".dat";
    testing::WriteText(path, std::string(buffer.data, size_t(buffer.length)));
    SetFileTime(path, t);
  }

  // Relies on xmllint being installed: if the shell can't find it, the exit status is not zero and
  // the reply counts as malformed.
  static bool XmlWellFormed(const std::string& text) {
    testing::WriteText("reply.xml", text);
    return std::system("xmllint --noout reply.xml 2>/dev/null") == 0;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  testing::TempDir dir_{true};
  // Half past the hour on purpose: with an hourly period the latest whole period ends at 12:00,
  // not at the current time.
  ScopedClock clock_{UtcTime(2026, 4, 6, 12, 30, 0)};
  CXmlDocument descriptor_;
  CStatistics stats_;
  std::unique_ptr<CConfigFile> config_;
  // Declared after stats_ and config_, so the module is destroyed before the statistics it points
  // to.
  std::unique_ptr<CReportsModule> module_;
};

TEST_F(ReportsTest, PublishesWholePeriodsAfterTheLastIssue) {
  // The template is given as "Weekly" while the file is weekly.tmpl; the check for a loaded
  // template below covers that difference in case.
  Configure({{"Yes", "weekly", "Weekly", "Weekly", "Hour", "Week"}});
  ASSERT_EQ(module_->List()->reports.size(), 1u);
  CReport* report = module_->List()->reports[0].get();
  ASSERT_NE(report->tmpl, nullptr);
  EXPECT_EQ(report->period, 3600);
  // With the last issue at 10:00 and the clock at 12:30, the hours ending at 11:00 and 12:00 have
  // both passed. One issue is expected, stamped 12:00, not one for each missed hour.
  report->lastIssueTime = UtcTime(2026, 4, 6, 10, 0, 0);
  EXPECT_EQ(module_->PublishDue(), 1);
  const int64_t noon = UtcTime(2026, 4, 6, 12, 0, 0);
  const std::string path = "reports/data/report_weekly_" + Hex(noon) + ".dat";
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(report->lastIssueTime, noon);
  const std::string expected = "<html><head><title>Weekly</title></head><body><p>weekly " +
                               std::to_string(noon) + " 5</p></body></html>\n";
  // Python's zlib inflates the data after the compressed-buffer header.
  testing::WriteText("expected.txt", expected);
  // The layout checked is 8 bytes of marker, 10 digits with the uncompressed length, one byte that
  // is skipped, then the zlib stream from offset 19. A failed assert in the script also gives a
  // non-zero exit status.
  const std::string script =
      "/usr/bin/python3 -c \"import sys,zlib; d=open(sys.argv[1],'rb').read(); "
      "assert d[:8]==b'191605D2' and int(d[8:18])==len(open(sys.argv[2],'rb').read()); "
      "sys.exit(0 if zlib.decompress(d[19:])==open(sys.argv[2],'rb').read() else 1)\" " +
      path + " expected.txt";
  EXPECT_EQ(std::system(script.c_str()), 0);
  // Not due again within the period; the statistic counted the issue.
  EXPECT_EQ(module_->PublishDue(), 0);
  CStatisticBase* issued = stats_.Registry().Find("ReportsIssued");
  ASSERT_NE(issued, nullptr);
  EXPECT_EQ(issued->RawValue(), 1);
  std::string body;
  // An issue is addressed as report uid, underscore, hex time. The reply is the inflated page, not
  // the stored bytes.
  EXPECT_EQ(Action("REPORTISSUEGET", "&uid=weekly_" + Hex(noon), &body), kServiceSuccess);
  EXPECT_EQ(body, expected);
}

TEST_F(ReportsTest, ExpiryDeletesOnlyThisReportsOldIssues) {
  const int64_t now = UtcTime(2026, 4, 6, 12, 30, 0);
  // Thirty days is well past the one-week expiry of report "a", while the recent issue is only an
  // hour old.
  const int64_t old = now - 30 * 86400;
  const int64_t recent = now - 3600;
  WriteIssue("a", old, "old a");
  WriteIssue("a", recent, "recent a");
  // The name report_a_b_ plus the time also starts with report_a_, so a plain prefix match for "a"
  // would take this issue for its own.
  WriteIssue("a_b", old, "old a_b");
  testing::WriteText("reports/data/report_a_notes.dat", "not an issue");
  // Made as old as the expired issue, so that only its name, "notes" not being a hex time, can
  // keep it from being purged.
  SetFileTime("reports/data/report_a_notes.dat", old);
  Configure({{"Yes", "a", "A", "weekly", "Hour", "Week"}, {"Yes", "a_b", "AB", "weekly", "Hour", "Year"}});
  CReport* a = module_->List()->Find("a");
  ASSERT_NE(a, nullptr);
  std::vector<std::string> issues;
  a->ListIssues(&issues, -1, -1);
  // Oldest first, without the a_b issue or the notes file.
  EXPECT_EQ(issues, (std::vector<std::string>{Hex(old), Hex(recent)}));
  a->Purge(now);
  EXPECT_FALSE(fs::exists("reports/data/report_a_" + Hex(old) + ".dat"));
  EXPECT_TRUE(fs::exists("reports/data/report_a_" + Hex(recent) + ".dat"));
  EXPECT_TRUE(fs::exists("reports/data/report_a_b_" + Hex(old) + ".dat"));
  EXPECT_TRUE(fs::exists("reports/data/report_a_notes.dat"));
  EXPECT_EQ(a->IssueCount(), 1);
}

TEST_F(ReportsTest, NoPeriodNeverPublishesAndDisabledIsNotLoaded) {
  // Of these four rows the disabled one and the one with an empty uid are dropped. A rejected
  // template does not drop its report, so "last" stays in the list with a null template.
  Configure({{"Yes", "never", "Never", "weekly", "Never", "Week"},
             {"No", "off", "Off", "weekly", "Hour", "Week"},
             {"Yes", "", "Skipped", "weekly", "Hour", "Week"},
             {"Yes", "last", "Last", "../../escape", "Hour", "Week"}});
  ASSERT_EQ(module_->List()->reports.size(), 2u);
  CReport* never = module_->List()->Find("never");
  ASSERT_NE(never, nullptr);
  EXPECT_EQ(never->period, 0);
  EXPECT_EQ(module_->List()->Find("off"), nullptr);
  // A template outside reports/templates is not loaded.
  EXPECT_EQ(module_->List()->Find("last")->tmpl, nullptr);
  EXPECT_EQ(never->PublishIssue(UtcTime(2026, 4, 6, 12, 30, 0)), kReportNoIssue);
  int published = 0;
  for (int i = 0; i < 1000; ++i) published += module_->PublishDue();
  // Only the report with a period but no template came due, once.
  EXPECT_EQ(published, 1);
  // PublishDue counted a report that came due although no file was written, so its result is not a
  // count of issues on disk.
  EXPECT_TRUE(fs::is_empty("reports/data"));
}

TEST_F(ReportsTest, IssueThatCannotBeWrittenIsLogged) {
  // Created before OpenLog, since the log is later read from logs/Reports.log.
  fs::create_directories("logs");
  Configure({{"Yes", "weekly", "Weekly", "weekly", "Hour", "Week"}});
  module_->OpenLog();
  CReport* report = module_->List()->Find("weekly");
  ASSERT_NE(report, nullptr);
  // Set by hand, so that the failure is written to the log this test reads.
  report->log = module_->log.get();
  // The data folder's place is taken by a file: nothing can be written.
  testing::WriteText("blocked", "a file");
  // Opening a path below a regular file fails with "Not a directory" even for root, which a folder
  // made read-only would not ensure.
  report->dataFolder = "blocked/";
  EXPECT_EQ(report->PublishIssue(UtcTime(2026, 4, 6, 12, 30, 0)), kReportNotWritten);
  // Flushed before the file is read back, so that no text is still waiting in a buffer.
  module_->log->Flush(1);
  const std::string log = testing::ReadText("logs/Reports.log");
  EXPECT_NE(log.find("blocked/report_weekly_"), std::string::npos) << log;
  EXPECT_NE(log.find("Not a directory"), std::string::npos) << log;
}

// The two fallbacks differ. An unknown period gives 0, the same value as "Never", so nothing is
// published; an unknown expiry gives 2592000 seconds, which is 30 * 86400, or thirty days. Expiry
// index 8 is two years of 365 days.
TEST_F(ReportsTest, PeriodTablesAndUnknownIndexes) {
  EXPECT_EQ(ReportPeriodSeconds(1), 3600);
  EXPECT_EQ(ReportPeriodSeconds(7), 31536000);
  EXPECT_EQ(ReportPeriodSeconds(8), 0);
  EXPECT_EQ(ReportPeriodSeconds(-1), 0);
  EXPECT_EQ(ReportExpirySeconds(8), 63072000);
  EXPECT_EQ(ReportExpirySeconds(9), 2592000);
}

TEST_F(ReportsTest, ListsAreWellFormedForAnyName) {
  WriteIssue("weekly", UtcTime(2026, 4, 6, 11, 0, 0), "x");
  // The name holds the characters that break an XML attribute unless they are escaped.
  Configure({{"Yes", "weekly", "A & \"B\" <C>", "weekly", "Hour", "Week"}});
  std::string body;
  EXPECT_EQ(Action("REPORTLIST", "", &body), kServiceSuccess);
  EXPECT_TRUE(XmlWellFormed(body)) << body;
  EXPECT_NE(body.find("\t<report name="), std::string::npos);
  EXPECT_EQ(Action("REPORTGET", "&uid=weekly", &body), kServiceSuccess);
  EXPECT_TRUE(XmlWellFormed(body)) << body;
  EXPECT_NE(body.find("<issue uid=\"" + Hex(UtcTime(2026, 4, 6, 11, 0, 0)) + "\""), std::string::npos);
  // Unlike REPORTGET, this action accepts a missing uid. Its issueuid joins report uid and hex
  // time, the form REPORTISSUEGET expects, while REPORTGET lists the hex time alone.
  EXPECT_EQ(Action("REPORTISSUELIST", "", &body), kServiceSuccess);
  EXPECT_TRUE(XmlWellFormed(body)) << body;
  EXPECT_NE(body.find("issueuid=\"weekly_"), std::string::npos);
  EXPECT_EQ(Action("REPORTISSUELIST", "&uid=weekly", &body), kServiceSuccess);
  EXPECT_TRUE(XmlWellFormed(body)) << body;
}

TEST_F(ReportsTest, ActionResults) {
  const int64_t t = UtcTime(2026, 4, 6, 11, 0, 0);
  WriteIssue("weekly", t, "issue text");
  Configure({{"Yes", "weekly", "Weekly", "weekly", "Hour", "Week"}});
  // A folder that matches the bad list entry "weekly_x" apart from the .dat ending; it must still
  // be there at the end.
  fs::create_directories("reports/data/report_weekly_x");
  // Malformed values answer kServiceBadParameter, while well-formed ones naming an absent report
  // or issue answer kServiceInternal. The issue part must be lower-case hex, so 4F000000 is
  // refused, as are 17 digits, one more than 64 bits can need. Only the delete action takes a
  // comma-separated list, and one bad entry rejects the whole list before anything is deleted.
  // Action names match in either case.
  struct Case {
    const char* action;
    std::string query;
    int result;
  } cases[] = {
      {"REPORTNOSUCH", "&uid=weekly", kServiceMethodNotFound},
      {"GETSTATUS", "", kServiceMethodNotFound},
      {"REPORTGET", "&uid=nosuch", kServiceInternal},
      {"REPORTGET", "", kServiceBadParameter},
      {"REPORTISSUEGET", "&uid=weekly_..%2F..%2Fvireloft", kServiceBadParameter},
      {"REPORTISSUEGET", "&uid=weekly_", kServiceBadParameter},
      {"REPORTISSUEGET", "&uid=weekly_zz", kServiceBadParameter},
      {"REPORTISSUEGET", "&uid=weekly_4F000000", kServiceBadParameter},
      {"REPORTISSUEGET", "&uid=weekly_12345678901234567", kServiceBadParameter},
      {"REPORTISSUEGET", "&uid=x_4f000000", kServiceInternal},
      {"REPORTISSUEGET", "&uid=weekly_4f000000", kServiceInternal},
      {"REPORTISSUEGET", "&uid=weekly_4f000000%2C..%2Fx", kServiceBadParameter},
      {"REPORTISSUEDELETE", "&uid=weekly_" + Hex(t) + "%2C..%2Fx", kServiceBadParameter},
      {"REPORTISSUEDELETE", "&uid=weekly_" + Hex(t) + "%2Cweekly_x", kServiceBadParameter},
      {"reportissueget", "&uid=weekly_" + Hex(t), kServiceSuccess},
  };
  for (const Case& c : cases) EXPECT_EQ(Action(c.action, c.query, nullptr), c.result) << c.action << c.query;
  // Malformed lists touched nothing; a good entry beside a missing report
  // is deleted, and the missing last report answers 20.
  EXPECT_TRUE(fs::exists("reports/data/report_weekly_" + Hex(t) + ".dat"));
  EXPECT_EQ(Action("REPORTISSUEDELETE", "&uid=weekly_" + Hex(t) + "%2Cgone_1", nullptr), kServiceInternal);
  EXPECT_FALSE(fs::exists("reports/data/report_weekly_" + Hex(t) + ".dat"));
  // Deleting an issue that does not exist counts as success when its report is known, whereas
  // fetching one fails.
  EXPECT_EQ(Action("REPORTISSUEDELETE", "&uid=weekly_1", nullptr), kServiceSuccess);
  EXPECT_TRUE(fs::exists("reports/data/report_weekly_x"));
}

TEST_F(ReportsTest, ReportTags) {
  // A bare report without a module is enough here; the folder in the expected file name comes from
  // its own default.
  CReport report;
  report.uid = "weekly";
  report.name = "Weekly";
  report.period = 1800;
  report.currentIssueTime = UtcTime(2026, 4, 6, 11, 0, 0);
  // The brackets map the period in seconds to a text. The key must match as a whole: 180 is only
  // the start of 1800, so "Three" is not chosen. Without a match the tag still counts as handled
  // and yields nothing, while an unknown tag returns 0 and leaves the output empty.
  struct Case {
    const char* token;
    int handled;
    const char* expected;
  } cases[] = {
      {"QVT_REPORT_PERIOD[60=Minute,3600=Hourly]", 1, ""},
      {"QVT_REPORT_PERIOD[180=Three,1800=Half-hourly]", 1, "Half-hourly"},
      {"QVT_REPORT_PERIOD", 1, "1800"},
      {"QVT_REPORT_NAME", 1, "Weekly"},
      {"QVT_REPORT_UID", 1, "weekly"},
      {"QVT_REPORT_DATE", 1, "Mon, 06 Apr 2026"},
      {"QVT_REPORT_TIMEUTC", 1, "1775473200"},
      {"QVT_REPORT_TIME", 1, "11:00:00"},
      {"QVT_REPORT_DATETIME", 1, "Mon, 06 Apr 2026 11:00:00"},
      {"QVT_REPORT_FILENAME", 1, "reports/data/report_weekly_69d39230.dat"},
      {"QVT_REPORT_OTHER", 0, ""},
      {"QVT_STAT_X", 0, ""},
  };
  for (const Case& c : cases) {
    CStrBuf out;
    EXPECT_EQ(report.HandleToken(nullptr, 0, c.token, &out), c.handled) << c.token;
    EXPECT_STREQ(out.c_str(), c.expected) << c.token;
  }
}

}  // namespace
}  // namespace vireloft
