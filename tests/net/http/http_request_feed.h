// Feeds fuzz input to an HTTP server connection's request reader in pieces:
// data[0] picks how many cuts (1 + data[0] % maxCuts), the next bytes their
// sizes, the rest is the traffic. Every request read whole goes to
// onRequest before the reader moves on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "shared/net/connection/state_machine.h"
#include "shared/net/http/http_server_connection.h"

namespace vireloft::testing {

// The traffic part of the input (after the cut sizes); false when the input
// is too short to hold any.
inline bool SplitHttpFeedInput(const uint8_t* data, size_t size, size_t maxCuts, const char** traffic,
                               size_t* length) {
  if (size < 1) return false;
  const size_t cuts = 1 + data[0] % maxCuts;
  if (size < 1 + cuts) return false;
  *traffic = reinterpret_cast<const char*>(data + 1 + cuts);
  *length = size - 1 - cuts;
  return true;
}

template <typename OnRequest>
void FeedHttpRequests(const uint8_t* data, size_t size, size_t maxCuts, OnRequest onRequest) {
  const char* traffic = nullptr;
  size_t left = 0;
  if (!SplitHttpFeedInput(data, size, maxCuts, &traffic, &left)) return;
  const size_t cuts = 1 + data[0] % maxCuts;
  const uint8_t* sizes = data + 1;
  CHttpServerConnection connection;
  connection.Initialise();
  connection.SetState(kHttpWaitCommand);
  connection.ReadRequest(connection.GetStateMachine()->GetRecord(kHttpWaitCommand));
  for (size_t cut = 0; cut < cuts && left > 0; ++cut) {
    const size_t piece = cut + 1 == cuts ? left : std::min<size_t>(left, 1 + sizes[cut] * 16);
    connection.receiveBuffer->AppendBytes(int(piece), traffic);
    traffic += piece;
    left -= piece;
    for (int round = 0; round < 16; ++round) {
      const int state = connection.GetState();
      if (state == kHttpFinished || state == kHttpAwaitFurther || state == kHttpSendBadRequest) break;
      const int next = connection.ReadRequest(connection.GetStateMachine()->GetRecord(state));
      connection.SetStateIndex(next);
      if (next == kHttpResponse) {
        onRequest(connection.request);
        connection.SetStateIndex(
            connection.ReadRequest(connection.GetStateMachine()->GetRecord(kHttpResponse)));
        continue;
      }
      if (next == state) break;
    }
  }
}

}  // namespace vireloft::testing
