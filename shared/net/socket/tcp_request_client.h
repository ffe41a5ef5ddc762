#pragma once

#include <memory>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/net/socket/socket.h"

namespace vireloft {

// A blocking one-shot exchange: connect, send the request, read the reply
// up to its first line feed, close. Blocks the calling thread for up to its
// time-outs; one thread at a time.
class CTcpRequestClient {
 public:
  CTcpRequestClient() = default;
  virtual ~CTcpRequestClient() = default;
  CTcpRequestClient(const CTcpRequestClient&) = delete;
  CTcpRequestClient& operator=(const CTcpRequestClient&) = delete;

  void SetServer(const char* hostName, int portNumber);
  void SetRequest(const char* text);
  // 0 or a negative socket code. On a failed connect or send the result is
  // -1 and *reply is left as it was; otherwise *reply is a new buffer with
  // what came back.
  int Execute(std::unique_ptr<CStrBuf>* reply, int idleSeconds, int totalSeconds);

  std::string host;
  std::string request;
  int port = 0;
  std::unique_ptr<CSocket> socket;
  int idleTimeout = 60;
  int totalTimeout = 60;
  // Most reply bytes read; 0 no maximum.
  int maxReplyBytes = 0;
};

}  // namespace vireloft
