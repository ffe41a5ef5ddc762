#include "shared/net/connection/multiplexer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "shared/base/xml/xml_string.h"
#include "shared/net/connection/connection.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/net/sockets.h"

namespace vireloft {
namespace {

// How soon a throttled or closing connection that is not in the set is
// looked at again.
constexpr int kBusyRecheckMs = 100;

// (total / n) * 1024 bits per second, the division first.
int ShareOf(int totalKbit, int divisor) {
  if (divisor <= 0) divisor = 1;
  int64_t bits = int64_t(totalKbit / divisor) * 1024;
  return bits > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(bits);
}

void AppendText(CXmlString& out, const char* attribute, const char* value) {
  out.AppendAttribute(int(std::strlen(attribute)), attribute, int(std::strlen(value)), value);
}

void AppendNumber(CXmlString& out, const char* attribute, int64_t value) {
  CStrBuf text;
  text.Format("%ld", long(value));
  out.AppendAttribute(int(std::strlen(attribute)), attribute, text.length, text.c_str());
}

// A step left bytes to send (a request queued) in the state it is in.
bool QueuedToSend(CConnection& connection) {
  return connection.WantsSend() && connection.sendBuffer->HasUnsent();
}

}  // namespace

CMultiplexer::CMultiplexer(const char* multiplexerName, int connectionCount)
    : name(multiplexerName != nullptr ? multiplexerName : ""), wantedCount(connectionCount) {}

CMultiplexer::~CMultiplexer() { pool.DeleteAll(); }

bool CMultiplexer::HasWork(CSelectSet*) { return true; }

void CMultiplexer::SetBandwidth(int receiveTotalKbit, int sendTotalKbit) {
  receiveTotal = receiveTotalKbit;
  sendTotal = sendTotalKbit;
}

void CMultiplexer::ApplyLimits(CConnection& connection, int divisor) {
  if (sendOverride != -1)
    connection.SetLimits(receiveOverride, sendOverride);
  else
    connection.SetLimits(ShareOf(receiveTotal, divisor), ShareOf(sendTotal, divisor));
}

void CMultiplexer::AdjustConnections(int target) {
  if (pool.count == target) return;
  if (pool.count < target) {
    for (int missing = target - pool.count; missing > 0; --missing) {
      std::unique_ptr<CConnection> connection(CreateConnection());
      if (connection == nullptr) continue;
      connection->Initialise();
      ApplyLimits(*connection, target);
      connection->owner = this;
      connection->SetTimeouts(stateTimeout, receiveWait);
      if (pool.InsertAt(-1, connection.get()) >= 0) connection.release();
    }
    return;
  }
  for (int i = pool.count - 1; i >= 0 && pool.count > target; --i) {
    if (pool.GetAt(i)->IsActive() == 0) delete pool.RemoveAt(i);
  }
  for (int i = 0; i < pool.count; ++i) {
    CConnection* connection = pool.GetAt(i);
    ApplyLimits(*connection, pool.count);
    connection->SetTimeouts(stateTimeout, receiveWait);
    connection->owner = this;
  }
}

void CMultiplexer::RefuseUnselectable(CConnection& connection, int code) {
  // The code tells callers which side failed; the text says what happened:
  // the connection has no handle to wait on.
  connection.Close();
  char* text = WinsockErrorText(platform::kWsaEnotsock);
  OnConnectionError(&connection, code, text != nullptr ? text : "");
  std::free(text);
}

void CMultiplexer::PrepareSelect(CSelectSet& set) {
  if (pool.count == 0) return;
  const int divisor = activeCount != 0 ? activeCount : pool.count;
  activeCount = 0;
  for (int i = 0; i < pool.count; ++i) {
    CConnection& connection = *pool.GetAt(i);
    if (connection.IsActive() == 0) continue;
    ApplyLimits(connection, divisor);
    ++activeCount;
    bool busy = false;
    if (connection.closePending != 0 && connection.ContinueClose() != 0) {
      busy = true;
      set.LimitWait(kBusyRecheckMs);
    }
    if (connection.WantsSend()) {
      if (connection.CanSendNow()) {
        if (connection.AddToWriteSet(set))
          busy = true;
        else
          RefuseUnselectable(connection, kSocketTimedOut);
      } else {
        busy = true;
        set.LimitWait(kBusyRecheckMs);
      }
    }
    if (connection.WantsReceive()) {
      if (connection.CanReceiveNow()) {
        if (set.Add(connection.GetSocket()->handle, true) < 0) RefuseUnselectable(connection, kSocketFailed);
      } else {
        busy = true;
        set.LimitWait(kBusyRecheckMs);
      }
    }
    if (!busy && connection.SendSourceReady() && !connection.ConsumeSkip()) {
      const int before = connection.GetState();
      connection.Step();
      AddStarted(connection, set);
      // A step that moved the connection to a state waiting on no socket
      // (filing after a reply, a QUIT after a message) takes its next step
      // at once, not after the loop's wait; an unchanged state cannot spin.
      if (connection.IsActive() != 0 && connection.GetState() != before && !connection.WantsSend() &&
          !connection.WantsReceive() && connection.closePending == 0)
        set.LimitWait(0);
    }
  }
}

void CMultiplexer::AddStarted(CConnection& connection, CSelectSet& set) {
  // A socket the step just opened, or a request it just queued, waits in
  // this pass's set rather than the next one's.
  CSocket* socket = connection.GetSocket();
  if (connection.IsActive() == 0 || socket == nullptr || socket->handle < 0) return;
  if (connection.WantsSend() && connection.CanSendNow()) {
    if (!connection.AddToWriteSet(set)) RefuseUnselectable(connection, kSocketTimedOut);
  } else if (connection.WantsReceive() && connection.CanReceiveNow()) {
    if (set.Add(socket->handle, true) < 0) RefuseUnselectable(connection, kSocketFailed);
  }
}

bool CMultiplexer::Poll(CSelectSet* set) {
  if (pool.count == 0) AdjustConnections();
  std::unique_ptr<CSelectSet> own;
  if (set == nullptr) {
    own = std::make_unique<CSelectSet>();
    PrepareSelect(*own);
    own->Select(0);
    set = own.get();
  }
  bool work = false;
  bool started = false;
  for (int i = 0; i < pool.count; ++i) {
    CConnection* connection = pool.GetAt(i);
    if (connection->IsActive() != 0) {
      work = true;
    } else if (HasWork(set) && TakeNextJob(*connection, set)) {
      work = true;
      started = true;
    }
  }
  const bool ownMoves = TakeOwnSocketMoves();
  if (!work) return ownMoves;
  // A connection given work steps in the next preparation: work for the
  // next pass, as much as moved bytes are.
  const bool moved = ServiceSockets(*set);
  return moved || started || ownMoves;
}

bool CMultiplexer::TakeNextJob(CConnection& connection, CSelectSet* set) {
  if (!ActivateConnection(&connection, set)) return false;
  connection.SetClosePending(0);
  return true;
}

bool CMultiplexer::RestartFreed(CConnection& connection) {
  // The pass's set still shows the answer just read: the connection is
  // looked at afresh.
  if (!TakeNextJob(connection, nullptr)) return false;
  if (!connection.SendSourceReady() || connection.ConsumeSkip()) return true;
  connection.Step();
  // A request on a kept connection goes out now; a new connection's
  // connect waits for the next pass's write set.
  if (connection.IsActive() != 0 && QueuedToSend(connection) && connection.closePending == 0 &&
      connection.CanSendNow()) {
    int sent = 0;
    ReportFailure(connection, connection.Send(&sent), 0);
  }
  return true;
}

bool CMultiplexer::ServiceSockets(CSelectSet& set) {
  bool moved = false;
  for (int i = 0; i < pool.count; ++i) {
    CConnection& connection = *pool.GetAt(i);
    CSocket* socket = connection.GetSocket();
    if (socket == nullptr || socket->handle < 0) continue;
    if (connection.ConsumeSkip()) continue;
    if (connection.IsActive() == 0) continue;
    if (!connection.WantsReceive() && !connection.WantsSend() && connection.closePending == 0) continue;
    const int handle = socket->handle;
    int code = 0;
    int error = 0;
    if (set.HasException(handle)) {
      moved = true;
      error = socket->GetError();
      if (error == platform::kWsaEwouldblock) error = 0;
    } else {
      // A close finished by the write side leaves nothing to read.
      const bool closing = connection.closePending != 0;
      if (set.IsWritable(handle)) {
        if (closing) {
          code = connection.ContinueClose();
        } else {
          int sent = 0;
          code = connection.Send(&sent);
          if (sent > 0) moved = true;
        }
      }
      if (set.IsReadable(handle) || connection.HasBufferedInput()) {
        if (closing) {
          code = connection.ContinueClose();
        } else {
          int received = 0;
          code = connection.Receive(&received);
          if (received > 0) moved = true;
        }
      }
    }
    ReportFailure(connection, code, error);
    if (connection.WantsSend()) {
      connection.CheckTimeout(-1);
    } else {
      // A step into a new state (a connect that completed), or one that
      // queued bytes to send in the state it is in (a request once the
      // connect completed), is work for the next pass, as much as moved
      // bytes are.
      CStateMachine* machine = connection.GetStateMachine();
      const int before = machine != nullptr ? machine->currentState : -1;
      connection.Step();
      if (machine != nullptr && connection.GetStateMachine() == machine &&
          (machine->currentState != before || QueuedToSend(connection)))
        moved = true;
    }
    // A connection its job's end freed in this pass takes the next job now.
    if (connection.IsActive() == 0 && RestartsFreedConnections() && RestartFreed(connection)) moved = true;
  }
  return moved;
}

void CMultiplexer::ReportFailure(CConnection& connection, int code, int error) {
  if (code == kSocketTlsClosed) {
    connection.Close();
    error = 0;
  } else if (error == 0 && code != 0 && code != kSocketWouldBlock) {
    error = platform::LastSocketError();
  }
  if (code == kSocketTlsFailed) {
    // The session's own text says why; the socket error is unrelated.
    const CSocket* socket = connection.GetSocket();
    std::string text(socket == nullptr || socket->tlsError.IsEmpty() ? "SSPI error"
                                                                     : socket->tlsError.c_str());
    if (OnConnectionError(&connection, code, text.c_str())) connection.Close();
  } else if (error != 0 || (code != 0 && code != kSocketWouldBlock)) {
    char* text = WinsockErrorText(error);
    if (error == platform::kWsaEconnaborted) code = -8;
    if (error == platform::kWsaEconnrefused) code = kSocketRefused;
    if (OnConnectionError(&connection, code, text != nullptr ? text : "")) connection.Close();
    std::free(text);
  }
}

long CMultiplexer::GetMemorySize() {
  long total = 0;
  for (int i = 0; i < pool.count; ++i) total += pool.GetAt(i)->GetMemorySize();
  return total;
}

void CMultiplexer::AppendPortStatusXml(bool, bool, CXmlString&) {}

void CMultiplexer::AppendConnectionAttributes(CConnection&, CXmlString&) {}

void CMultiplexer::WriteStatusXml(bool paused, bool stopped, CStrBuf& output, bool withWrapper) {
  CXmlString xml;
  if (withWrapper) {
    xml.Append("<multiplexer");
    AppendText(xml, "type", server != 0 ? "server" : "client");
    AppendText(xml, "name", name.c_str());
    AppendNumber(xml, "mem", GetMemorySize() / 1024);
    xml.Append("><connections");
    AppendNumber(xml, "sockets", wantedCount);
    AppendNumber(xml, "created", pool.count);
    AppendNumber(xml, "active", activeCount);
    xml.Append(">\r\n");
  }
  AppendPortStatusXml(paused, stopped, xml);
  for (int i = 0; i < pool.count; ++i) {
    CConnection& connection = *pool.GetAt(i);
    if (connection.IsActive() == 0) continue;
    xml.Append("<connect");
    AppendText(xml, "active", "true");
    AppendText(xml, "uid", connection.name.c_str());
    AppendConnectionAttributes(connection, xml);
    AppendNumber(xml, "recvkbps", connection.GetReceiveRate());
    AppendNumber(xml, "sendkbps", connection.GetSendRate());
    AppendNumber(xml, "recv", connection.GetBytesReceived());
    AppendNumber(xml, "send", connection.GetBytesSent());
    AppendNumber(xml, "at", connection.startTime);
    AppendNumber(xml, "time", connection.GetTime() - connection.startTime);
    xml.Append(">");
    xml.Append(connection.GetStatusXml());
    xml.Append("</connect>\r\n");
  }
  if (withWrapper) xml.Append("</connections>\r\n</multiplexer>\r\n");
  output.Append(xml);
}

}  // namespace vireloft
