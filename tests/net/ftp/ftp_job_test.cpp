/*
 * Checks how a job turns requests into a queue of operations, without running them or opening a
 * connection. Each test fills its own CFtpJob and reads back the queued operations or the job's
 * own fields. Steps flattens the queue into strings, so a whole sequence can be compared at once.
 * The folder upload test writes real files first, because its operations come from what is on
 * disk.
 */
#include "shared/net/ftp/ftp_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

std::vector<std::string> Steps(const CFtpJob& job) {
  std::vector<std::string> steps;
  // The operation type indexes this table directly, so its order must follow the numeric values of
  // the types.
  static const char* const kVerbs[] = {"STOR", "RETR", "CWD", "MKD"};
  for (int i = 0; i < job.OperationCount(); ++i) {
    CFtpOperation* op = job.Operation(i);
    std::string step = std::string(kVerbs[op->type]) + " " + op->remotePath.c_str();
    if (!op->temporaryName.IsEmpty()) step += std::string(" via ") + op->temporaryName.c_str();
    steps.push_back(step);
  }
  return steps;
}

TEST(FtpJobTest, MakeDirsWalksFolders) {
  // Each level enters the parent and then makes the folder by its full path. Backslashes become
  // slashes, a trailing slash adds no level, and an empty base or path queues nothing.
  struct Case {
    const char* base;
    const char* path;
    std::vector<std::string> steps;
  } cases[] = {
      {"/www", "a/b", {"CWD /www/", "MKD /www/a", "CWD /www/a/", "MKD /www/a/b"}},
      {"\\www\\", "a\\b/", {"CWD /www/", "MKD /www/a", "CWD /www/a/", "MKD /www/a/b"}},
      {"/", "x", {"CWD /", "MKD /x"}},
      {"", "a", {}},
      {"/www", "", {}},
  };
  for (const Case& c : cases) {
    CFtpJob job;
    job.AddMakeDirs(c.base, c.path);
    EXPECT_EQ(Steps(job), c.steps) << c.base << " " << c.path;
  }
}

TEST(FtpJobTest, AddOperationNeedsBothPaths) {
  CFtpJob job;
  job.AddOperation(kFtpStore, "", "/r", 1, 1);
  job.AddOperation(kFtpStore, "/l", "", 1, 1);
  job.AddOperation(kFtpStore, nullptr, "/r", 1, 1);
  EXPECT_EQ(job.OperationCount(), 0);
  job.AddOperation(kFtpStore, "/l", "/r/page.html", 1, 1);
  job.AddOperation(kFtpRetrieve, "/l2", "/r2", 0, 0);
  ASSERT_EQ(job.OperationCount(), 2);
  // A store gets the remote path plus an underscore as its temporary name; the retrieve below gets
  // none.
  EXPECT_STREQ(job.Operation(0)->temporaryName.c_str(), "/r/page.html_");
  EXPECT_EQ(job.Operation(0)->deleteLocal, 1);
  EXPECT_STREQ(job.Operation(0)->localPath.c_str(), "/l");
  EXPECT_TRUE(job.Operation(1)->temporaryName.IsEmpty());
  // Never run: the preset result.
  EXPECT_EQ(job.Operation(1)->resultCode, -2);
  EXPECT_STREQ(job.Operation(1)->resultText.c_str(), "Couldn't connect");
  EXPECT_EQ(job.Operation(1)->kind, 1);
}

TEST(FtpJobTest, ServerLabelAndDefaults) {
  CFtpJob job;
  EXPECT_EQ(job.port, 21);
  EXPECT_EQ(job.passive, 1);
  // Set beforehand so that the check below shows SetServer clearing it.
  job.tls = 1;
  job.SetServer("ftp.example.org", 2121, 0);
  EXPECT_STREQ(job.serverLabel.c_str(), "ftp.example.org:2121");
  EXPECT_EQ(job.tls, 0);
  EXPECT_EQ(job.passive, 0);
  job.SetServer("ftp.example.org", 21, 1);
  EXPECT_STREQ(job.serverLabel.c_str(), "ftp.example.org");
}

TEST(FtpJobTest, FailAllSkipsFinishedOperations) {
  CFtpJob job;
  job.AddOperation(kFtpStore, "/a", "/ra", 0, 0);
  job.AddOperation(kFtpStore, "/b", "/rb", 0, 0);
  // Already finished with result 0, which FailAll must keep while the job and the waiting
  // operation take -3.
  job.Operation(0)->SetResult(0, "", kJobFinished);
  job.FailAll(-3, "Communications Error", kJobFinished);
  EXPECT_EQ(job.resultCode, -3);
  EXPECT_EQ(job.Operation(0)->resultCode, 0);
  EXPECT_EQ(job.Operation(1)->resultCode, -3);
  EXPECT_STREQ(job.Operation(1)->resultText.c_str(), "Communications Error");
}

TEST(FtpJobTest, DescribeHoldsNoPassword) {
  CFtpJob job;
  job.SetServer("127.0.0.1", 21, 1);
  job.SetLogin("alice", "s3cr3t-pw", "acct-secret");
  job.AddOperation(kFtpStore, "/a", "/ra", 0, 1);
  CStrBuf text;
  job.Describe(&text, true);
  // Finding the user name proves the log-in was described, so the two absence checks cannot pass
  // on empty text.
  EXPECT_NE(strstr(text.c_str(), "alice"), nullptr);
  EXPECT_EQ(strstr(text.c_str(), "s3cr3t-pw"), nullptr);
  EXPECT_EQ(strstr(text.c_str(), "acct-secret"), nullptr);
}

TEST(FtpJobTest, FolderUploadMakesFoldersAndStores) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/site/sub");
  std::ofstream(dir.path() + "/site/index.html") << "x";
  std::ofstream(dir.path() + "/site/sub/a.html") << "y";
  CFtpJob job;
  job.AddFolderUpload((dir.path() + "/site").c_str(), "/www", "s");
  std::vector<std::string> steps = Steps(job);
  std::vector<std::string> expected = {"CWD /www/",
                                       "MKD /www/s",
                                       "STOR /www/s/index.html via /www/s/index.html_",
                                       "CWD /www/",
                                       "MKD /www/s",
                                       "CWD /www/s/",
                                       "MKD /www/s/sub",
                                       "STOR /www/s/sub/a.html via /www/s/sub/a.html_"};
  // Sorting makes the comparison independent of the order in which files are visited, yet still
  // counts duplicates: the file in sub repeats the folder steps from /www/ down.
  std::sort(steps.begin(), steps.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(steps, expected);
}

}  // namespace
}  // namespace vireloft
