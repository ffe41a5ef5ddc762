/*
 * Moves bytes between a socket and two buffers, measures and limits the rates, and steps the
 * connection's state machine. Traffic and throttling both refresh the machine's entryTime, so the
 * state time-out measures silence and not the length of a transfer. SetSending and SetReceiving
 * open and end each direction and prepare its buffer. A close that cannot finish at once sets
 * closePending and is carried on by ContinueClose.
 */
#include "shared/net/connection/connection.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "shared/net/connection/multiplexer.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Gives each new connection its name in hex, counting from 0: the 27th is "1a".
std::atomic<unsigned> g_connectionCounter{0};

// Bits per second of bytes moved since start, as of t.
int64_t RateOf(int64_t bytes, int64_t start, int64_t t) {
  // The first second counts as a whole one, which also avoids dividing by zero: 1000 bytes give
  // 8000 at once and 2000 after four seconds.
  return t == start ? bytes * 8 : bytes * 8 / (t - start);
}

}  // namespace

// Members are initialised in declaration order, so sendWindowStart must stay declared before
// receiveWindowStart, which copies it.
CConnection::CConnection()
    : sendWindowStart(platform::WallClockNow()),
      receiveWindowStart(sendWindowStart),
      receiveBuffer(std::make_unique<CStrBuf>(kReceiveBufferCapacity)),
      sendBuffer(std::make_unique<CSendBuffer>(kSendBufferCapacity)) {
  name.Format("%x", g_connectionCounter.fetch_add(1));
}

CConnection::~CConnection() {
  stateMachine.reset();
  // The log's masking callback holds a pointer to this connection, so the log must not outlive it.
  protocolLog.reset();
  socket.reset();
}

int CConnection::Initialise() {
  BuildStates();
  return stateMachine != nullptr ? stateMachine->GetRecordCount() : 0;
}

int CConnection::Stop(int) {
  // Needed before Close because an override may leave the machine active, as the client
  // connection's does.
  SetIdle();
  Close();
  return 0;
}

int CConnection::ReportError(const char*, int code, const char* text) {
  return owner != nullptr && owner->OnConnectionError(this, code, text) ? 1 : 0;
}

long CConnection::GetMemorySize() { return long(sendBuffer->capacity) + receiveBuffer->capacity + 128; }

int CConnection::OnTimeout() {
  TimeoutHook();
  return Close();
}

int CConnection::Send(int* sent) {
  if (sent != nullptr) *sent = 0;
  if (socket == nullptr) {
    SetSending(0);
    return kSocketFailed;
  }
  // SendTo is also called with an empty buffer when the TLS layer has output of its own waiting.
  if (sendBuffer->HasUnsent() || socket->TlsWantsWrite()) {
    int n = 0;
    int rc = sendBuffer->SendTo(*socket, &n);
    // With a maximum of 60000, a blocked send lowers a rate of 60000 to 54000, and repeated ones
    // no further than 10000. A later successful send lifts 54000 to 54054.
    if (rc == kSocketWouldBlock) {
      // back off by a tenth, down to a sixth of the maximum
      currentSendRate = int(std::max<int64_t>(int64_t(currentSendRate) * 9 / 10, sendMaximum / 6));
      return 0;
    }
    if (rc != 0) return rc;
    // Nothing moved, so entryTime is left alone and the state time-out keeps running.
    if (n == 0) return 0;
    bytesSent += n;
    sendWindowBytes += n;
    int64_t t = GetTime();
    if (stateMachine != nullptr) stateMachine->entryTime = stateMachine->cachedClock = t;
    // recover by a thousandth, up to the maximum
    currentSendRate = int(std::min<int64_t>(int64_t(currentSendRate) * 1001 / 1000, sendMaximum));
    // The bytes just sent end at readPosition, so they are logged from n bytes before it, and
    // before Refill is asked for the next piece.
    if (protocolLog != nullptr) {
      protocolLog->LogSend(t, name.c_str(), sendBuffer->data + sendBuffer->readPosition - n, n,
                           sendBuffer->readPosition >= kLogSendCutPosition);
    }
    if (sent != nullptr) *sent = n;
    // All of it gone: the next piece now, or sending ends here, so that the
    // socket is not polled for writing with nothing to write.
    if (sendBuffer->HasUnsent() || socket->TlsWantsWrite() || sendBuffer->Refill() == 0) return 0;
    // closeAfterSend is read before SetSending(0), which clears the buffer.
    if (sendBuffer->closeAfterSend != 0) closePending = 1;
    SetSending(0);
    return 0;
  }
  if (sendBuffer->Refill() == 0) return 0;
  if (sendBuffer->closeAfterSend != 0) closePending = 1;
  SetSending(0);
  return 0;
}

int CConnection::Receive(int* received) {
  if (received != nullptr) *received = 0;
  if (socket == nullptr) return kSocketFailed;
  const int before = receiveBuffer->length;
  int rc = socket->Receive(*receiveBuffer);
  if (rc != 0) return rc;
  const int d = receiveBuffer->length - before;
  if (d <= 0) return 0;
  bytesReceived += d;
  receiveWindowBytes += d;
  if (received != nullptr) *received = d;
  // The overlap lets a short delimiter split between two reads still be found. With 5000 bytes
  // held, 100 new ones start the search at 4744 and 1000 new ones at 3968; below 1025 bytes it
  // starts at 0.
  const int length = receiveBuffer->length;
  // a delimiter search covers the new bytes and the 32 before them (at
  // least the last 256)
  scanOffset_ = length < 1025 ? 0 : length - std::min(std::max(d + 32, 256), length);
  int64_t now = platform::WallClockNow();
  if (stateMachine != nullptr) stateMachine->entryTime = stateMachine->cachedClock = now;
  if (protocolLog != nullptr) protocolLog->LogReceive(now, name.c_str(), receiveBuffer->data + before, d);
  return 0;
}

int CConnection::Close() {
  int rc = socket != nullptr ? socket->Close() : 0;
  // A pending close leaves the machine active for ContinueClose to finish. Any other result, an
  // error included, makes it idle.
  if (rc == kSocketPending) {
    closePending = 1;
  } else {
    SetIdle();
    closePending = 0;
  }
  SetReceiving(0);
  SetSending(0);
  if (protocolLog != nullptr) {
    protocolLog->LogClose(name.c_str());
    protocolLog.reset();
  }
  return rc;
}

void CConnection::SetReceiving(int on) {
  // Only a real change acts, so asking again while receiving does not discard a partly read reply.
  // Switching off keeps the received bytes.
  if ((on != 0) == (receiving != 0)) return;
  receiving = on != 0 ? 1 : 0;
  if (receiving == 0) return;
  receiveBuffer->Empty();
  scanOffset_ = -1;
  receiveWindowBytes = 0;
  receiveWindowStart = GetTime();
}

void CConnection::SetSending(int on) {
  if ((on != 0) == (sending != 0)) return;
  sending = on != 0 ? 1 : 0;
  if (sending == 0) {
    sendBuffer->Clear();
    return;
  }
  // Short sends share one rate window; it restarts here only after enough bytes have gone through
  // it.
  if (sendWindowBytes > kSendWindowRestart) {
    sendWindowBytes = 0;
    sendWindowStart = GetTime();
  }
  sendBuffer->readPosition = 0;
}

bool CConnection::CanReceiveNow() {
  // With a maximum of 8000, 3000 bytes received after two seconds make 12000 and hold reading
  // back; after three seconds the rate equals the limit and still waits.
  if (RateOf(receiveWindowBytes, receiveWindowStart, GetTime()) < receiveMaximum) return true;
  // a throttled connection does not time out
  if (stateMachine != nullptr) stateMachine->entryTime = stateMachine->cachedClock = platform::WallClockNow();
  return false;
}

bool CConnection::CanSendNow() {
  int64_t t = GetTime();
  // Divides before multiplying by 8, so 1999 bytes in two seconds count as 7992 bits, not 7996.
  // GetSendRate rounds the same way.
  int64_t perSecond = t == sendWindowStart ? sendWindowBytes : sendWindowBytes / (t - sendWindowStart);
  if (perSecond * 8 < currentSendRate) return true;
  if (stateMachine != nullptr) stateMachine->entryTime = stateMachine->cachedClock = platform::WallClockNow();
  return false;
}

int64_t CConnection::GetReceiveRate() { return RateOf(receiveWindowBytes, receiveWindowStart, GetTime()); }

int64_t CConnection::GetSendRate() {
  int64_t t = GetTime();
  return (t == sendWindowStart ? sendWindowBytes : sendWindowBytes / (t - sendWindowStart)) * 8;
}

void CConnection::ResetReceive() {
  receiveWindowBytes = 0;
  int64_t t = GetTime();
  receiveWindowStart = t;
  if (stateMachine != nullptr) stateMachine->entryTime = stateMachine->cachedClock = t;
  receiveBuffer->Empty();
  // Offset 0 gives a usable scan position at once, while SetReceiving(1) leaves none until bytes
  // arrive.
  scanOffset_ = 0;
}

int CConnection::ResetSend() {
  bytesSent = 0;
  sendWindowBytes = 0;
  sendBuffer->Empty();
  return 0;
}

void CConnection::ShrinkReceiveBuffer() {
  // Unread input is dropped before the capacity is halved, and the capacity never goes below the
  // initial one.
  ResetReceive();
  receiveBuffer->SetCapacity(std::max(receiveBuffer->capacity / 2, kReceiveBufferCapacity));
}

void CConnection::ShrinkSendBuffer() {
  sendBuffer->Empty();
  sendBuffer->readPosition = 0;
  sendBuffer->SetCapacity(std::max(sendBuffer->capacity / 2, kSendBufferCapacity));
}

void CConnection::MaskLogLine(CStrBuf& line, bool input) {
  // Hides one whole input line and then resets itself; output lines do not use it up.
  if (input && maskNextInputLine != 0) {
    maskNextInputLine = 0;
    line.Set("***");
    return;
  }
  MaskSecretLogLine(line);
}

int64_t CConnection::AttachSocket(CSocket* newSocket) {
  // Takes ownership and deletes the previous socket, then clears the counters and buffers so that
  // nothing from the last connection is sent or counted.
  socket.reset(newSocket);
  ResetReceive();
  ResetSend();
  bytesReceived = 0;
  SetSending(0);
  SetReceiving(0);
  startTime = GetTime();
  return startTime;
}

int CConnection::ContinueClose() {
  int rc = 0;
  if (socket != nullptr) {
    rc = socket->Close();
    if (rc == kSocketPending) return rc;
  }
  SetIdle();
  closePending = 0;
  return rc;
}

void CConnection::OpenProtocolLog(const char* prefix) {
  protocolLog.reset();
  std::string path = std::string("logs/") + (prefix != nullptr ? prefix : "") + "." + name.c_str() + ".dat";
  auto log = std::make_unique<CProtocolLog>([this](CStrBuf& line, bool input) { MaskLogLine(line, input); });
  // The log is kept only if it opened, so a null protocolLog means no logging. Prefix "smtp" and
  // name "1a" give "logs/smtp.1a.dat".
  if (log->Open(path.c_str(), platform::WallClockNow())) protocolLog = std::move(log);
}

void CConnection::SetLimits(int receiveMax, int sendMax) {
  receiveMaximum = receiveMax;
  // Setting the same maximum again keeps a rate that Send has lowered.
  if (sendMax != sendMaximum) {
    sendMaximum = sendMax;
    currentSendRate = sendMax;
  }
}

void CConnection::SetTimeouts(int stateTimeoutSeconds, int receiveWaitValue) {
  if (stateMachine != nullptr) stateMachine->stateTimeout = stateTimeoutSeconds;
  receiveWait = receiveWaitValue;
}

bool CConnection::WantsSend() const {
  // TLS may have to write while sending is off, and read while receiving is off, for example
  // during a handshake.
  return socket != nullptr && (sending != 0 || socket->TlsWantsWrite()) && SendSourceReady();
}

bool CConnection::WantsReceive() const {
  return socket != nullptr && (receiving != 0 || socket->TlsWantsRead());
}

// Input already held by the TLS layer does not make the socket readable, so polling alone would
// miss it.
bool CConnection::HasBufferedInput() const { return socket != nullptr && socket->HasBufferedTlsInput(); }

bool CConnection::SendSourceReady() const {
  return sendBuffer->producer == nullptr || sendBuffer->producer->IsComplete() == 1;
}

bool CConnection::AddToWriteSet(CSelectSet& set) const {
  return socket != nullptr && set.AddWrite(socket->handle) >= 0;
}

bool CConnection::ConsumeSkip() {
  // A skipCount of 2 gives true twice, then false.
  if (skipCount <= 0) return false;
  --skipCount;
  return true;
}

int CConnection::AddStateRecord(std::unique_ptr<CStateRecord>& record) {
  // Without a machine the record stays with the caller.
  return stateMachine != nullptr ? stateMachine->AddRecord(record) : -3;
}

int CConnection::GetState() const { return stateMachine != nullptr ? stateMachine->currentState : -1; }

void CConnection::SetStateIndex(int id) {
  // Only the id changes; entryTime and the machine's own SetState are bypassed.
  if (stateMachine != nullptr) stateMachine->currentState = id;
}

int CConnection::SetState(int id) { return stateMachine != nullptr ? stateMachine->SetState(id) : -1; }

int CConnection::IsActive() const { return stateMachine != nullptr ? stateMachine->IsActive() : 0; }

int CConnection::Step() {
  CStateMachine* machine = stateMachine.get();
  if (machine == nullptr || machine->GetRecordCount() == 0 || machine->IsActive() == 0) return kSocketPending;
  const int current = machine->currentState;
  CStateRecord* record = machine->GetRecord(current);
  // A state without a record cannot step; its time-out ends the work.
  if (record == nullptr) return machine->CheckTimeout(machine->GetTime());
  // Read before the step, so time spent inside it counts towards the new state's time-out.
  const int64_t now = platform::WallClockNow();
  // The machine and record pointers are used again below, so a hook run by this step must not
  // replace or delete either.
  int next = machine->Step(record);
  if (next == current) return machine->CheckTimeout(now);
  // A result of -1 in a state whose failureState is 9 moves the machine to 9.
  if (next < 0) next = record->failureState;
  machine->currentState = next;
  machine->entryTime = now;
  return 0;
}

int CConnection::CheckTimeout(int64_t now) {
  return stateMachine != nullptr ? stateMachine->CheckTimeout(now) : kStateWithinTimeout;
}

int64_t CConnection::GetTime() {
  return stateMachine != nullptr ? stateMachine->GetTime() : platform::WallClockNow();
}

void CConnection::SetIdle() {
  if (stateMachine == nullptr) return;
  stateMachine->active = 0;
  // Cleared so that a reused connection does not begin by waiting for the previous job's reply.
  stateMachine->waitingForReply = 0;
  stateMachine->cachedClock = platform::WallClockNow();
}

const char* CConnection::GetScanPosition() const {
  if (scanOffset_ < 0 || receiveBuffer->data == nullptr) return nullptr;
  // An offset is stored, not a pointer, because the buffer can move as it grows; the limit covers
  // a buffer shortened since.
  return receiveBuffer->data + std::min(scanOffset_, receiveBuffer->length);
}

void CConnection::SetScanPosition(const char* position) {
  if (position == nullptr || receiveBuffer->data == nullptr) {
    scanOffset_ = -1;
    return;
  }
  scanOffset_ = int(std::clamp<int64_t>(position - receiveBuffer->data, 0, receiveBuffer->length));
}

}  // namespace vireloft
