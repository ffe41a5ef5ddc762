#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/text/str_buf.h"
#include "shared/net/connection/protocol_log.h"
#include "shared/net/connection/send_buffer.h"
#include "shared/net/connection/state_machine.h"

namespace vireloft {

class CMultiplexer;
class CSelectSet;
class CSocket;

// Starting capacities of the buffers, also the floors of the shrinks.
inline constexpr int kReceiveBufferCapacity = 0x8000;
inline constexpr int kSendBufferCapacity = 0x4000;
// Rate limits of a new connection, bits per second.
inline constexpr int kDefaultRateLimit = 0x8000;
// Switching sending on restarts the send window only beyond this many bytes.
inline constexpr int64_t kSendWindowRestart = 0x20000;

// The base of every protocol connection: one socket, a receive buffer, a
// send buffer, the protocol's state machine and an optional protocol log;
// it counts the bytes moved and limits its own rates. The connection owns
// all of these; its multiplexer (not owned) moves the bytes and steps the
// machine. Counters are 64-bit; limits are bits per second.
// Main-loop thread only, no locks.
class CConnection {
 public:
  CConnection();
  virtual ~CConnection();
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  // The protocol builds its state table.
  virtual int BuildStates() = 0;
  // BuildStates, then the table's slot count.
  virtual int Initialise();
  // Idle, then Close; 0.
  virtual int Stop(int flag);
  // The owner multiplexer's OnConnectionError and its answer.
  virtual int ReportError(const char* caller, int code, const char* text);
  virtual int GetProtocolId() = 0;
  // An XML fragment about the current work; empty here.
  virtual const char* GetStatusXml() { return ""; }
  virtual const char* GetLogin() { return ""; }
  virtual long GetMemorySize();
  // Runs before a time-out closes the connection.
  virtual void TimeoutHook() {}
  virtual int OnTimeout();
  // One send from the send buffer: 0 or a negative code.
  virtual int Send(int* sent);
  // One receive into the receive buffer: 0 or the socket's code.
  virtual int Receive(int* received);
  virtual int Close();
  virtual void SetReceiving(int on);
  virtual void SetSending(int on);
  virtual void SetClosePending(int flag) { closePending = flag; }
  virtual bool CanReceiveNow();
  virtual bool CanSendNow();
  virtual void ResetReceive();
  virtual int ResetSend();
  virtual void ShrinkReceiveBuffer();
  virtual void ShrinkSendBuffer();
  // Masks one protocol-log line (without its line end) before it is
  // written: the whole line while maskNextInputLine is set (input only),
  // else the values of log-in and cookie lines.
  virtual void MaskLogLine(CStrBuf& line, bool input);

  // Takes the socket (deleting a previous one), resets both buffers and
  // counters, switches both directions off; the new start time.
  int64_t AttachSocket(CSocket* newSocket);
  // Retries a close whose TLS shutdown was pending: -2 while still pending.
  int ContinueClose();
  // Opens "logs/<prefix>.<name>.dat" (closing a previous log).
  void OpenProtocolLog(const char* prefix);
  void SetLimits(int receiveMax, int sendMax);
  void SetTimeouts(int stateTimeoutSeconds, int receiveWaitValue);
  bool WantsSend() const;
  bool WantsReceive() const;
  bool HasBufferedInput() const;
  bool SendSourceReady() const;
  bool AddToWriteSet(CSelectSet& set) const;
  bool ConsumeSkip();
  int64_t GetReceiveRate();
  int64_t GetSendRate();
  int64_t GetBytesReceived() const { return bytesReceived; }
  int64_t GetBytesSent() const { return bytesSent; }

  // The state machine and the protocol's means to drive it.
  CStateMachine* GetStateMachine() const { return stateMachine.get(); }
  int AddStateRecord(std::unique_ptr<CStateRecord>& record);
  int GetState() const;
  void SetStateIndex(int id);
  int SetState(int id);
  int IsActive() const;
  // One step: -2 when nothing could run, else 0 after a move or the
  // time-out check's result.
  int Step();
  int CheckTimeout(int64_t now);
  int64_t GetTime();
  void SetIdle();

  CSocket* GetSocket() const { return socket.get(); }
  // Where a search for a line end or delimiter should start; null after
  // receiving was switched on.
  const char* GetScanPosition() const;
  void SetScanPosition(const char* position);

  CStrBuf name;
  CStrBuf statusText;
  int closePending = 0;
  int receiving = 0;
  int sending = 0;
  int64_t bytesSent = 0;
  int64_t bytesReceived = 0;
  int64_t sendWindowBytes = 0;
  int64_t receiveWindowBytes = 0;
  int64_t startTime = 0;
  int64_t sendWindowStart;
  int64_t receiveWindowStart;
  int sendMaximum = kDefaultRateLimit;
  int currentSendRate = kDefaultRateLimit;
  int receiveMaximum = kDefaultRateLimit;
  int skipCount = 0;
  int receiveWait = 6000;
  // A protocol sets this when the next input line is a secret.
  int maskNextInputLine = 0;
  std::unique_ptr<CSocket> socket;
  std::unique_ptr<CStrBuf> receiveBuffer;
  std::unique_ptr<CSendBuffer> sendBuffer;
  CMultiplexer* owner = nullptr;
  std::unique_ptr<CProtocolLog> protocolLog;
  std::unique_ptr<CStateMachine> stateMachine;

 private:
  int scanOffset_ = -1;  // into the receive buffer; -1 for none
};

}  // namespace vireloft
