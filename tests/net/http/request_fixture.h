#pragma once

#include <memory>
#include <string>

#include "shared/net/http/http_request.h"

namespace vireloft::testing {

// A request text as the connection hands it on: the head up to its blank
// line, the body after it, from the given client address. The text
// outlives the request.
struct ParsedRequest {
  explicit ParsedRequest(const std::string& raw, const char* address = "127.0.0.1") : text(raw.c_str()) {
    const size_t body = raw.find("\r\n\r\n");
    std::unique_ptr<CSpoolFile> none;
    request.Init(0, address, body == std::string::npos ? int(raw.size()) : int(body + 4), &text, none);
  }
  CStrBuf text;
  CHttpRequest request;
};

}  // namespace vireloft::testing
