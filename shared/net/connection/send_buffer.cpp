#include "shared/net/connection/send_buffer.h"

#include "shared/net/socket/socket.h"

namespace vireloft {

CSendBuffer::CSendBuffer(int initialCapacity) : CStrBuf(initialCapacity) {}

CSendBuffer::~CSendBuffer() = default;

int CSendBuffer::SendTo(CSocket& socket, int* sent) {
  if (sent != nullptr) *sent = 0;
  // Ciphertext a TLS session still holds goes out even when the text is done.
  if (length > 0 && readPosition >= length && !socket.TlsWantsWrite()) return 0;
  // A text emptied by Clear leaves the position behind it until the next fill.
  const int from = readPosition < length ? readPosition : length;
  int taken = 0;
  int rc = socket.Send(data != nullptr ? data + from : "", length - from, &taken);
  readPosition = from;
  readPosition += taken;
  if (sent != nullptr) *sent = taken;
  return rc;
}

int CSendBuffer::Refill() {
  if (readPosition < length) return 0;
  if (producer == nullptr) return 1;
  if (producer->IsComplete() == 0) return 0;
  Empty();
  readPosition = 0;
  if (producer->Poll(*this) != 0) return 0;
  producer.reset();
  return 1;
}

void CSendBuffer::Clear() {
  producer.reset();
  Empty();
  closeAfterSend = 0;
  textIsRefusalReason = 0;
  contentType.clear();
}

}  // namespace vireloft
