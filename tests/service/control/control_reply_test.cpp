/*
 * Checks two pure mappings behind control replies: service result code to HTTP status, and the
 * ifmodifiedsince query value to an absolute time.
 */
#include "shared/service/control/control_reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/core/model/service_result.h"
#include "shared/net/http/http_request.h"
#include "tests/base/time/time_testutil.h"

namespace vireloft {
namespace {

TEST(ControlServerReply, ResultCodesMapToTheirStatuses) {
  for (int code = -1; code <= 99; ++code) {
    // Every code without a case below must give 500, so mapping another code in the helper fails
    // here until it is listed.
    int expected = 500;
    switch (code) {
      case 0:
        expected = 200;
        break;
      case 7:
        expected = 400;
        break;
      case 9:
        expected = 204;
        break;
      case 10:
        expected = 404;
        break;
      case 11:
        expected = 501;
        break;
      case 15:
        expected = 304;
        break;
      case 16:
        expected = 401;
        break;
    }
    EXPECT_EQ(ServiceResultHttpStatus(code), expected) << code << " " << ServiceResultText(code);
  }
}

TEST(ControlServerReply, IfModifiedSinceIsRelativeToNow) {
  // The pinned clock makes the sums exact: -60 must give 1699999940.
  testing::ScopedClock clock(1700000000);
  struct Case {
    const char* target;
    // -1 means no usable time: the parameter is missing, empty, zero, positive or not wholly a
    // number.
    int64_t expected;
  } cases[] = {
      {"/service?action=GETCONFIG&ifmodifiedsince=-60", 1700000000 - 60},
      {"/service?IfModifiedSince=-1", 1700000000 - 1},
      {"/service?ifmodifiedsince=0", -1},
      {"/service?ifmodifiedsince=120", -1},
      {"/service?ifmodifiedsince=", -1},
      {"/service?ifmodifiedsince=-x", -1},
      {"/service?ifmodifiedsince=-5x", -1},
      {"/service?action=GETCONFIG", -1},
  };
  for (const Case& c : cases) {
    std::string raw = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    CStrBuf text(raw.c_str());
    std::unique_ptr<CSpoolFile> none;
    CHttpRequest request;
    // The body offset equals the text length, so the request has no body.
    request.Init(0, "127.0.0.1", int(raw.size()), &text, none);
    EXPECT_EQ(GetIfModifiedSince(request), c.expected) << c.target;
  }
}

}  // namespace
}  // namespace vireloft
