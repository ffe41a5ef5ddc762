/*
 * Checks when a visit writes the user's last log-in time and address back to the user database. A
 * fake wall clock replaces the platform's, so the test can step across the one-minute limit
 * without waiting. The fixture stores one active user and sets up a root page that demands a
 * log-in. The test logs in with a POST, then visits by session id and reads the record back after
 * the clock or the address has moved.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/mail/users/user_database.h"
#include "shared/mail/users/user_record.h"
#include "shared/net/http/http_request.h"
#include "shared/net/http/web_session.h"
#include "shared/platform/time/clock.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/web_ui_node.h"
#include "tests/net/http/request_fixture.h"
#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

// Seconds, moved forward by the test. The fixture does not reset it, so a test takes its start
// time from here.
int64_t fakeNow = 1'800'000'000;
int64_t FakeNow() { return fakeNow; }

using ClientRequest = testing::ParsedRequest;

class SessionSaveTest : public ::testing::Test {
 protected:
  SessionSaveTest() : server_(4, 0), root_(&server_, "root") {
    platform::SetWallClockSource(&FakeNow);
    EXPECT_EQ(db_.Open(dir_.path().c_str(), "users"), 0);
    CUserRecord record(&db_);
    record.SetName("tester");
    record.SetEmail("tester@example.test");
    record.SetPassword("pw");
    record.flags = kUserActive;
    db_.WriteUser(0, &record);
    server_.SetUserDatabase(&db_);
    root_.loginMode = kLoginRequired;
    server_.SetRootPage(&root_);
  }
  ~SessionSaveTest() override {
    // root_ is destroyed before server_, so the sessions are dropped and the root page is detached
    // while both still exist. The clock source is global and must be put back for other tests.
    server_.DeleteAllSessions();
    server_.SetRootPage(nullptr);
    platform::SetWallClockSource(nullptr);
  }

  // The stored last log-in time and address of "tester".
  std::pair<int64_t, std::string> Stored() {
    CUserRecord* found = nullptr;
    EXPECT_EQ(db_.FindUser("tester", &found, true), 0);
    if (found == nullptr) return {0, ""};
    CStr address;
    found->GetIpText(&address);
    std::pair<int64_t, std::string> result{found->lastLogin, address.c_str()};
    // The record goes back to the database here, so its values are copied into result first.
    db_.ReleaseUser(&found);
    return result;
  }

  // A page request naming the session by variable, from the address.
  int Visit(const std::string& id, const char* address) {
    ClientRequest visit("GET /?secureid=" + id + " HTTP/1.1\r\n\r\n", address);
    CWebSession* session = nullptr;
    return root_.CheckSession(address, &visit.request, &session);
  }

  // Declared first, so the folder exists before the database and server are made and outlives
  // them.
  testing::TempDir dir_{true};  // the server spools under temp/ here
  CUserDatabase db_;
  CHttpInterface server_;
  CWebUiNode root_;
};

TEST_F(SessionSaveTest, UserIsSavedOnlyWhenTheAddressChangesOrAMinuteHasPassed) {
  const int64_t start = fakeNow;
  const std::string body = "QVT_USER=tester&QVT_PASS=pw";
  ClientRequest login(
      "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body,
      "127.0.0.1");
  CWebSession* session = nullptr;
  ASSERT_EQ(root_.CheckSession("127.0.0.1", &login.request, &session), kSessionOk);
  ASSERT_NE(session, nullptr);
  const std::string id = session->identifier.c_str();
  EXPECT_EQ(Stored(), std::make_pair(start, std::string("127.0.0.1")));

  // Pages within the minute from the same address write nothing.
  fakeNow = start + 30;
  EXPECT_EQ(Visit(id, "127.0.0.1"), kSessionOk);
  // 59 seconds is the last moment inside the limit; at 60 the time is saved again.
  fakeNow = start + 59;
  EXPECT_EQ(Visit(id, "127.0.0.1"), kSessionOk);
  EXPECT_EQ(Stored().first, start);

  // A minute on, the time is saved again.
  fakeNow = start + 60;
  EXPECT_EQ(Visit(id, "127.0.0.1"), kSessionOk);
  EXPECT_EQ(Stored().first, start + 60);

  // A new address is saved at once.
  fakeNow = start + 61;
  // One second after the last save the minute cannot be the reason, so the new address alone
  // causes this write.
  EXPECT_EQ(Visit(id, "127.0.0.2"), kSessionOk);
  EXPECT_EQ(Stored(), std::make_pair(start + 61, std::string("127.0.0.2")));
}

}  // namespace
}  // namespace vireloft
