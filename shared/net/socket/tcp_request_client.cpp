/*
 * Runs one request and reply over a TCP connection: the setters store host, port and request text,
 * and Execute connects, sends, reads and closes in a single blocking call. The socket object is
 * made by the first Execute and reused by later ones.
 */
#include "shared/net/socket/tcp_request_client.h"

#include <cstdlib>

namespace vireloft {

void CTcpRequestClient::SetServer(const char* hostName, int portNumber) {
  host = hostName != nullptr ? hostName : "";
  port = portNumber;
}

void CTcpRequestClient::SetRequest(const char* text) { request = text != nullptr ? text : ""; }

int CTcpRequestClient::Execute(std::unique_ptr<CStrBuf>* reply, int idleSeconds, int totalSeconds) {
  idleTimeout = idleSeconds;
  totalTimeout = totalSeconds;
  if (socket == nullptr) socket = std::make_unique<CSocket>();
  if (socket->Create(kSocketAllOptions, kSocketStream) != 0) return kSocketFailed;
  int result = kSocketFailed;
  // A non-blocking connect is still in progress here; SendAll waits for it.
  if (socket->Connect(host.c_str(), port, 1) == 0 &&
      socket->SendAll(idleTimeout, idleTimeout, request.data(), int(request.size())) == 0) {
    auto received = std::make_unique<CStrBuf>(256);
    char* bytes = nullptr;
    int length = 0;
    // Bytes that arrived are handed over even when this reports an error, so a partial reply can
    // come with a negative result.
    result = socket->ReceiveUntil(idleTimeout, totalTimeout, &bytes, &length, true, maxReplyBytes);
    if (bytes != nullptr && length > 0) received->AppendBytes(length, bytes);
    std::free(bytes);
    if (reply != nullptr) *reply = std::move(received);
  }
  socket->Close();
  return result;
}

}  // namespace vireloft
