// Request bytes cut into receive pieces (sizes from the first bytes of the
// input) through the server connection's reader; every complete request is
// read through each accessor and its multipart body parsed.
#include <cstdint>
#include <cstring>
#include <memory>

#include "shared/net/http/http_server_connection.h"
#include "shared/net/http/user_agent.h"
#include "tests/net/http/http_request_feed.h"

namespace {

void Exercise(vireloft::CHttpRequest& request) {
  request.GetPath();
  request.GetTarget();
  request.GetQueryString();
  request.GetQueryParam(1, "a", true);
  request.GetQueryParam(1, "a", true);
  request.QueryParamCount();
  request.GetQueryParamAt(0);
  request.GetHeader(13, "Content-Type:");
  request.GetFormField(1, "x", true);
  auto values = request.GetFormFieldValues(1, "x");
  request.FindFormFieldValue(1, "x");
  request.IsImageButton(1, "b");
  request.FormFieldCount();
  for (const auto& upload : request.GetUploadedFiles())
    if (upload->path.length == 0) __builtin_trap();
  request.GetUserAgentInfo();
  request.GetBrowser();
  if (request.GetBodyLength() < 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vireloft;
  if (size < 1 || size > 262144) return 0;
  testing::FeedHttpRequests(data, size, 8, [](CHttpRequest& request) { Exercise(request); });
  return 0;
}
