#pragma once

#include <cstdint>

namespace vireloft {

class CHttpRequest;

// The HTTP status a control reply carries for a service result code: 200,
// 400 (7), 204 (9), 404 (10), 501 (11), 304 (15), 401 (16), else 500.
int ServiceResultHttpStatus(int code);

// The request parameter "ifmodifiedsince": a negative value v gives now + v;
// missing, zero, positive or not a number gives -1 (no condition).
int64_t GetIfModifiedSince(CHttpRequest& request);

}  // namespace vireloft
