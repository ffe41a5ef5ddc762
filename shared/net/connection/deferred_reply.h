#pragma once

namespace vireloft {

class CSendBuffer;

// A producer of outgoing data that a send buffer asks for more once its
// text is sent: Poll may be called only while IsComplete answers 1. Owned
// by the send buffer that carries it. Main-loop thread only, no locks.
class CDeferredReply {
 public:
  CDeferredReply() = default;
  virtual ~CDeferredReply() = default;
  CDeferredReply(const CDeferredReply&) = delete;
  CDeferredReply& operator=(const CDeferredReply&) = delete;

  // 1 while it put bytes into the buffer or is still working, 0 when it has
  // nothing more.
  virtual int Poll(CSendBuffer& buffer) = 0;
  // 1 when Poll may be called.
  virtual int IsComplete() = 0;
};

}  // namespace vireloft
