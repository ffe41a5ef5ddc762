/*
 * Translates between service results and HTTP: result codes become status numbers, and a relative
 * time in a request becomes an absolute one.
 */
#include "shared/service/control/control_reply.h"

#include <cerrno>
#include <cstdlib>

#include "shared/core/model/service_result.h"
#include "shared/net/http/http_request.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

int ServiceResultHttpStatus(int code) {
  switch (code) {
    case kServiceSuccess:
      return 200;
    case kServiceBadParameter:
      return 400;
    case kServiceNoContent:
      return 204;
    case kServiceFileNotFound:
      return 404;
    case kServiceMethodNotFound:
      return 501;
    case kServiceNotModified:
      return 304;
    case kServiceNotAuthorized:
      return 401;
    default:
      return 500;
  }
}

int64_t GetIfModifiedSince(CHttpRequest& request) {
  static const char kName[] = "ifmodifiedsince";
  const char* text = request.GetQueryParam(int(sizeof(kName) - 1), kName, true);
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  // Overflow shows only in errno, hence the reset above. Input without digits, or with text after
  // them such as "-60x", is refused. With the clock at 1000, "-60" gives 940.
  if (errno != 0 || end == text || *end != '\0' || value >= 0) return -1;
  return platform::WallClockNow() + value;
}

}  // namespace vireloft
