#pragma once

#include <memory>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/net/connection/deferred_reply.h"

namespace vireloft {

class CSocket;

// The outgoing data of one connection: the text, how much of it is sent,
// an optional producer that refills it, and whether the connection closes
// once everything is sent. Owned by its connection. Main-loop thread only,
// no locks.
class CSendBuffer : public CStrBuf {
 public:
  explicit CSendBuffer(int initialCapacity);
  ~CSendBuffer() override;

  // One send of the unsent part (a call of length 0 for an empty text);
  // 0 without a call when a non-empty text is all sent. The socket's result.
  int SendTo(CSocket& socket, int* sent);
  // 1 when nothing is left to send, 0 when there is (or the producer is not
  // ready yet).
  int Refill();
  // Drops the producer and the text; close-after-send and the refusal flag off.
  void Clear();
  // Replaces the producer (deleting the previous one) and takes it.
  void SetDeferred(std::unique_ptr<CDeferredReply> newProducer) { producer = std::move(newProducer); }
  bool HasUnsent() const { return readPosition < length; }

  int readPosition = 0;
  std::unique_ptr<CDeferredReply> producer;
  int closeAfterSend = 0;
  // Set by a handler that refuses a request as a bad parameter: the text is
  // the reason, sent as the error reply's body.
  int textIsRefusalReason = 0;
  // The content type of the reply this text becomes the body of; empty for
  // none. Set by whoever writes the body, read by whoever writes the head.
  std::string contentType;
};

}  // namespace vireloft
