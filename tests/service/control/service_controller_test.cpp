/*
 * Drives the service controller against a real control server on a loopback port, with an
 * application behind it that answers from fields the tests set. A call goes from the controller
 * over HTTP to the server, which checks the password and hands the action to the application; the
 * reply comes back as a state, a text or a result code. The application and the test body share
 * those fields under a mutex. The table tests at the end need no server and check code mappings,
 * argument limits and a refused connection.
 */
#include "shared/service/control/service_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "shared/base/storage/compressed_buffer.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/model/service_result.h"
#include "shared/platform/service/scm_manager.h"
#include "shared/platform/time/clock.h"
#include "tests/core/service_testutil.h"
#include "tests/net/http/http_testutil.h"
#include "tests/net/net_testutil.h"
#include "tests/service/control/control_testutil.h"

namespace vireloft {
namespace {

constexpr char kPassword[] = "CONTROLLERPASSWORD";

// A service whose actions keep a configuration text and a paused flag; the
// configuration time is set by the test, and GETCONFIG answers 15 when the
// configuration is older than the request's ifmodifiedsince.
class ControlledApp : public CServiceApp {
 public:
  explicit ControlledApp(int port)
      : CServiceApp(port, "Maker", "https://example.invalid", "Vireloft", "News pages", "2.4.1", nullptr) {}

  int HandleAction(const char* action, int, CHttpRequest* request, CSendBuffer* reply) override {
    // Held for the whole action, because the server handles requests on another thread while a
    // test may be changing the replies.
    std::lock_guard<std::mutex> guard(mutex);
    const std::string name = action;
    // Kept so that a test can see which parameters the controller put in the query.
    lastQuery = request->GetQueryString() != nullptr ? request->GetQueryString() : "";
    if (name == "GETSTATUS") {
      reply->Append(statusReply.c_str());
      return kServiceSuccess;
    }
    if (name == "PAUSE" || name == "CONTINUE") {
      pausedFlag = name == "PAUSE";
      reply->Append(pausedFlag ? "<STATUS>PAUSED</STATUS>" : "<STATUS>RUNNING</STATUS>");
      return kServiceSuccess;
    }
    if (name == "GETCONFIG") {
      const char* since = request->GetQueryParam(15, "ifmodifiedsince", true);
      if (since != nullptr) {
        // The value is an offset in seconds from now, normally negative. With -100 and a
        // configuration set 1000 seconds ago, now - 1000 <= now - 100 holds and the answer is not
        // modified.
        const long delta = std::atol(since);
        if (configTime <= platform::WallClockNow() + delta) return kServiceNotModified;
      }
      reply->Append("<CONFIG>");
      reply->Append(config.c_str());
      reply->Append("</CONFIG>");
      return kServiceSuccess;
    }
    if (name == "SETCONFIG") {
      std::string body(request->GetBody(), size_t(request->GetBodyLength()));
      const size_t start = body.find("<CONFIG>");
      const size_t end = body.rfind("</CONFIG>");
      if (start == std::string::npos || end == std::string::npos) return kServiceBadParameter;
      // 8 is the length of the opening marker. For "<CONFIG>a</CONFIG>" start is 0 and end is 9,
      // so one character is kept. The closing marker is searched from the back, so one inside the
      // text does not cut it short.
      config = body.substr(start + 8, end - start - 8);
      configTime = platform::WallClockNow();
      return kServiceSuccess;
    }
    if (name == "GETSTATISTICS") {
      reply->Append(statisticsReply.c_str());
      return kServiceSuccess;
    }
    return kServiceMethodNotFound;
  }

  std::mutex mutex;
  std::string statusReply = "<STATUS>RUNNING</STATUS>";
  std::string statisticsReply;
  std::string config = "[Service]\r\nPort=1\r\n";
  // Zero lies before any realistic offset, so a conditional GETCONFIG gets not modified until a
  // test or SETCONFIG sets a time.
  int64_t configTime = 0;
  bool pausedFlag = false;
  std::string lastQuery;
};

class ServiceControllerTest : public testing::InTempFolder {
 protected:
  // The order matters: the temporary folder comes first because the logs folder is made relative
  // to it, and the key folder must be set before the server is configured, since the password is
  // stored encrypted. The controller gets the same port and password as the server.
  void SetUp() override {
    InTempFolder::SetUp();
    std::filesystem::create_directories("logs");
    SetCipherKeyFolder((std::string(VIRELOFT_SOURCE_DIR) + "/data/keys").c_str());
    ASSERT_TRUE(testing::LoadShippedDescriptor(VIRELOFT_SOURCE_DIR, descriptor_));
    port_ = testing::FreeLoopbackPort();
    app_ = std::make_unique<ControlledApp>(port_);
    ASSERT_NE(app_->controlServer, nullptr);
    testing::ControlSettings settings;
    settings.port = port_;
    settings.password = kPassword;
    testing::ConfigureControlServer(*app_->controlServer, descriptor_, settings);
    running_ = std::make_unique<testing::RunningServer>(app_->controlServer.get());
    ASSERT_TRUE(running_->Start());
    ASSERT_EQ(controller_.Connect(nullptr, "127.0.0.1", port_, 0), 0);
    controller_.SetPassword(kPassword);
  }
  void TearDown() override {
    // The running server holds a plain pointer to the application's control server, so it must go
    // before the application. Both resets also work on null, as when SetUp stopped early.
    running_.reset();
    app_.reset();
    // The key folder is set for the whole process, so it is cleared for the tests that follow.
    SetCipherKeyFolder(nullptr);
    InTempFolder::TearDown();
  }
  void SetStatus(const char* reply) {
    std::lock_guard<std::mutex> guard(app_->mutex);
    app_->statusReply = reply;
  }

  CXmlDocument descriptor_;
  int port_ = 0;
  // Declared before running_, so that even without TearDown the application would be destroyed
  // after the server that uses it.
  std::unique_ptr<ControlledApp> app_;
  std::unique_ptr<testing::RunningServer> running_;
  CServiceController controller_;
};

TEST_F(ServiceControllerTest, StatusPauseAndContinueOverTheControlServer) {
  // Starts at -1 so that the check for 0 proves the call wrote it.
  int error = -1;
  EXPECT_EQ(controller_.GetStatus(&error), platform::kScmRunning);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(controller_.Pause(&error), platform::kScmPaused);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(app_->pausedFlag);
  // Continue reports starting although the application's reply already says RUNNING.
  EXPECT_EQ(controller_.Continue(&error), platform::kScmStarting);
  EXPECT_FALSE(app_->pausedFlag);
  // Start needs the service manager: without a service it cannot.
  EXPECT_EQ(controller_.Start(&error), platform::kScmStopped);
}

TEST_F(ServiceControllerTest, StatusRepliesAsStates) {
  // A reply naming both PAUSED and RUNNING must read as paused. An unrecognised word gives the
  // unknown state, but the error stays 0 because the request itself succeeded.
  struct Case {
    const char* reply;
    int state;
  } cases[] = {
      {"<STATUS>PAUSED</STATUS><STATUS>RUNNING</STATUS>", platform::kScmPaused},
      {"<STATUS>RUNNING</STATUS>", platform::kScmRunning},
      {"<STATUS>STOPPING</STATUS>", platform::kScmStopping},
      {"<STATUS>ELSEWHERE</STATUS>", platform::kScmUnknown},
  };
  for (const Case& c : cases) {
    SetStatus(c.reply);
    int error = -1;
    EXPECT_EQ(controller_.GetStatus(&error), c.state) << c.reply;
    EXPECT_EQ(error, 0);
  }
}

TEST_F(ServiceControllerTest, ConfigRoundTripAndIfModifiedSince) {
  app_->configTime = platform::WallClockNow() - 1000;
  CStrBuf text;
  EXPECT_EQ(controller_.GetConfig(text, platform::WallClockNow() - 100), 15);
  EXPECT_NE(app_->lastQuery.find("&ifmodifiedsince=-100"), std::string::npos) << app_->lastQuery;
  // -1 asks without a condition, so the text comes back however old it is.
  EXPECT_EQ(controller_.GetConfig(text, -1), 0);
  EXPECT_STREQ(text.c_str(), "[Service]\r\nPort=1\r\n");
  EXPECT_EQ(controller_.SetConfig("[Service]\r\nPort=2\r\n"), 0);
  // An empty configuration is refused with 7, and the read below shows that the stored text is
  // still the one with Port=2.
  EXPECT_EQ(controller_.SetConfig(""), 7);
  text.Empty();
  // The same condition that gave 15 above now yields the text, because SETCONFIG moved the
  // configuration time to the present.
  EXPECT_EQ(controller_.GetConfig(text, platform::WallClockNow() - 100), 0);
  EXPECT_STREQ(text.c_str(), "[Service]\r\nPort=2\r\n");
}

TEST_F(ServiceControllerTest, StatisticsElementIsFoundInAnyCase) {
  // The XML declaration before the element and the line break after it must both be dropped, and
  // the lower-case tag must still be found.
  app_->statisticsReply =
      "<?xml version=\"1.0\"?>\r\n<statistics time=\"1\"><item name=\"a\"/></statistics>\r\n";
  CStrBuf out;
  EXPECT_EQ(controller_.GetStatistics(out), 0);
  EXPECT_STREQ(out.c_str(), "<statistics time=\"1\"><item name=\"a\"/></statistics>");
  // Without a statistics element the result is 7, even though the request succeeded.
  app_->statisticsReply = "";
  EXPECT_EQ(controller_.GetStatistics(out), 7);
}

TEST_F(ServiceControllerTest, WrongPasswordGives16) {
  controller_.SetPassword("wrong");
  int error = 0;
  // GetStatus returns a state, so the refusal shows only in error; the calls below return 16
  // directly.
  EXPECT_EQ(controller_.GetStatus(&error), platform::kScmUnknown);
  EXPECT_EQ(error, 16);
  CStrBuf text;
  EXPECT_EQ(controller_.GetConfig(text, -1), 16);
  EXPECT_EQ(controller_.SetConfig("x"), 16);
  EXPECT_EQ(controller_.SendCommand("GETSTATUS", -1, nullptr, nullptr, &text, 0, nullptr), 16);
}

TEST_F(ServiceControllerTest, CompressedRepliesAreInflated) {
  CStrBuf reply;
  // The 1 asks for compression, which adds compress=true to the query; the caller still receives
  // plain text.
  EXPECT_EQ(controller_.SendCommand("GETSTATUS", -1, nullptr, nullptr, &reply, 1, nullptr), 0);
  EXPECT_NE(app_->lastQuery.find("&compress=true"), std::string::npos);
  EXPECT_STREQ(reply.c_str(), "<STATUS>RUNNING</STATUS>");
}

TEST(ServiceControllerTables, HttpStatusToResultCode) {
  // For 0, 7, 9, 10, 11, 15 and 16 this reverses ServiceResultHttpStatus. 500 gives 20 whichever
  // code the server had, 429 shares 16 with 401, and 302 and the negative values give 8.
  const int table[][2] = {{200, 0},  {204, 9},  {304, 15}, {400, 7}, {401, 16}, {429, 16},
                          {404, 10}, {500, 20}, {501, 11}, {302, 8}, {-1, 8},   {-3, 8}};
  for (const auto& row : table) EXPECT_EQ(CServiceController::ResultOfHttpStatus(row[0]), row[1]) << row[0];
}

TEST(ServiceControllerTables, WindowsErrorToResultCode) {
  // Several errors share a result, such as 1051 and 1075 with 22. Even 0 gives 17, so the mapping
  // cannot tell success from failure.
  const int table[][2] = {{2, 10},    {5, 16},    {6, 7},     {87, 7},    {1051, 22}, {1075, 22}, {1052, 11},
                          {1053, 23}, {1058, 21}, {1061, 24}, {1115, 24}, {1072, 2},  {1060, 17}, {0, 17}};
  for (const auto& row : table) {
    EXPECT_EQ(platform::ServiceResultOfWindowsError(uint32_t(row[0])), row[1]) << row[0];
  }
}

TEST(ServiceControllerTables, ConnectChecksHostAndPort) {
  CServiceController controller;
  // 17 is the lowest port accepted. A refused Connect returns 7 and leaves the controller without
  // a client.
  EXPECT_EQ(controller.Connect(nullptr, "127.0.0.1", 16, 0), 7);
  EXPECT_FALSE(controller.HasClient());
  EXPECT_EQ(controller.Connect(nullptr, "127.0.0.1", 17, 0), 0);
  EXPECT_TRUE(controller.HasClient());
  EXPECT_EQ(controller.SetServer("", 80, 0), 7);
  EXPECT_EQ(controller.SetServer("127.0.0.1", 16, 0), 7);
  EXPECT_EQ(controller.SetServer("127.0.0.1", 17, 0), 0);
  EXPECT_FALSE(controller.HasService());
  CStrBuf reply;
  CServiceController empty;
  // A controller that was never connected answers -1, which is not a service result code.
  EXPECT_EQ(empty.SendAction("GETSTATUS", nullptr, nullptr, nullptr, &reply), -1);
}

TEST(ServiceControllerTables, RefusedConnectionGives8) {
  const int port = testing::FreeLoopbackPort();
  CServiceController controller;
  // Connect succeeds with nothing listening on the port; the failure appears only with the first
  // request.
  ASSERT_EQ(controller.Connect(nullptr, "127.0.0.1", port, 0), 0);
  int error = 0;
  EXPECT_EQ(controller.GetStatus(&error), platform::kScmUnknown);
  EXPECT_EQ(error, 8);
  // A Stop that cannot be delivered reports running, whereas GetStatus reports unknown; both set
  // error to 8.
  EXPECT_EQ(controller.Stop(&error), platform::kScmRunning);
  EXPECT_EQ(error, 8);
}

}  // namespace
}  // namespace vireloft
