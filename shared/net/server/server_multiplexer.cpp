#include "shared/net/server/server_multiplexer.h"

#include <strings.h>

#include <cstring>

#include "shared/base/xml/xml_string.h"
#include "shared/net/connection/connection.h"
#include "shared/net/socket/select_set.h"

namespace vireloft {

CServerMultiplexer::CServerMultiplexer(const char* serverName, int connectionCount, int listenPort)
    : CListener(listenPort), CMultiplexer(serverName, connectionCount) {
  server = 1;
  displayName.Set(serverName != nullptr ? serverName : "");
}

CServerMultiplexer::~CServerMultiplexer() = default;

bool CServerMultiplexer::IsListenerReadable(CSelectSet& set) {
  if (listening != 0 && set.IsReady(socket.handle)) return true;
  return sslSocket != nullptr && sslListening != 0 && set.IsReady(sslSocket->handle);
}

bool CServerMultiplexer::WaitForActivity(int milliseconds) {
  for (int i = 0; i < pool.count; ++i)
    if (pool.GetAt(i)->IsActive() != 0) return true;
  CSelectSet set;
  PrepareSelect(set);
  return set.WaitAny(milliseconds);
}

bool CServerMultiplexer::HasWork(CSelectSet* set) {
  if (set == nullptr) return false;
  if (listening != 0 && set->IsReadable(socket.handle)) return true;
  return sslSocket != nullptr && sslListening != 0 && set->IsReadable(sslSocket->handle);
}

bool CServerMultiplexer::OnConnectionError(CConnection* connection, int, const char*) {
  connection->SetIdle();
  return true;
}

bool CServerMultiplexer::PoolFull() const {
  int active = 0;
  for (int i = 0; i < pool.count; ++i)
    if (pool.GetAt(i)->IsActive() != 0) ++active;
  return active >= pool.count && pool.count > 0;
}

void CServerMultiplexer::PrepareSelect(CSelectSet& set) {
  justAccepted_.clear();
  if (PoolFull()) MakeRoomForWaitingPeers();
  // A full pool still wakes the loop for a waiting peer while a connection
  // could make room for it: the backlog drains pass after pass.
  const bool closed = PoolFull() && ReclaimableConnection(true) == nullptr && YieldingConnection() == nullptr;
  CMultiplexer::PrepareSelect(set);
  if (closed) return;
  if (listening != 0) set.Add(socket.handle, true);
  if (sslSocket != nullptr && sslListening != 0) set.Add(sslSocket->handle, true);
}

bool CServerMultiplexer::PeerWaiting() {
  CSelectSet probe;
  if (listening != 0) probe.Add(socket.handle, true);
  if (sslSocket != nullptr && sslListening != 0) probe.Add(sslSocket->handle, true);
  return probe.WaitAny(0);
}

bool CServerMultiplexer::JustAccepted(const CConnection* connection) const {
  for (const CConnection* accepted : justAccepted_)
    if (accepted == connection) return true;
  return false;
}

void CServerMultiplexer::MakeRoomForWaitingPeers() {
  // One peer for each connection that makes room: slow clients reconnect at
  // once and queue up in the backlog, and a peer behind them must not wait
  // one pass for each of them.
  const int most = pool.count > 1 ? pool.count / 2 : 1;
  bool yielded = false;
  for (int made = 0; made < most && PeerWaiting(); ++made) {
    CConnection* room = ReclaimableConnection(false);
    if (room != nullptr) {
      OnReclaim(room);
    } else if ((room = YieldingConnection()) != nullptr) {
      // A body yields once a pass at most; a newcomer's head never before it.
      if (yielded) return;
      yielded = true;
      OnYield(room);
    } else {
      room = ReclaimableConnection(true);
      if (room == nullptr) return;
      OnReclaim(room);
    }
    room->Close();
    // A close still under way frees the connection in a later pass.
    if (room->IsActive() != 0) continue;
    if (!AcceptInto(room, nullptr)) return;
    justAccepted_.push_back(room);
  }
}

int CServerMultiplexer::StopConnections(const CStringList& names) {
  int stopped = 0;
  for (int i = 0; i < pool.count; ++i) {
    CConnection* connection = pool.GetAt(i);
    if (connection->IsActive() == 0) continue;
    for (int n = 0; n < names.count; ++n) {
      if (strcasecmp(names.GetAt(n), connection->name.c_str()) == 0) {
        connection->Stop(0);
        ++stopped;
        break;
      }
    }
  }
  return stopped;
}

bool CServerMultiplexer::AcceptInto(CConnection* connection, CSelectSet* set) {
  CServerSocket* accepted = nullptr;
  CStrBuf peer;
  int rc = kSocketOk;
  if (listening != 0) rc = socket.Accept(&accepted, &peer, set);
  if (rc == kSocketRefused) OnPeerRefused(peer.c_str());
  if (accepted == nullptr && rc != kSocketRefused && sslSocket != nullptr && sslListening != 0) {
    rc = sslSocket->Accept(&accepted, &peer, set);
    if (rc == kSocketRefused) OnPeerRefused(peer.c_str());
  }
  if (accepted == nullptr) return false;
  connection->AttachSocket(accepted);
  if (logAddresses != nullptr && logAddresses->Find(peer.c_str()) >= 0)
    connection->OpenProtocolLog(peer.c_str());
  connection->SetState(0);
  acceptOrder_[connection] = ++acceptCount_;
  if (set != nullptr) {
    // The request usually came with the connection: read it in this pass.
    set->Add(accepted->handle, false);
    set->MarkReady(accepted->handle);
    connection->Step();
  }
  ApplyAddressCap(connection, peer.c_str());
  return true;
}

int CServerMultiplexer::AddressCap() const {
  if (perAddressCap > 0) return perAddressCap;
  return wantedCount - wantedCount / 8;
}

namespace {

const char* PeerOf(const CConnection& connection) {
  auto* accepted = dynamic_cast<CServerSocket*>(connection.GetSocket());
  return accepted != nullptr && accepted->peerAddress != nullptr ? accepted->peerAddress : nullptr;
}

}  // namespace

int CServerMultiplexer::CountAddress(const char* address) const {
  int count = 0;
  for (int i = 0; i < pool.count; ++i) {
    const CConnection* connection = pool.GetAt(i);
    if (connection->IsActive() == 0) continue;
    const char* peer = PeerOf(*connection);
    if (peer != nullptr && std::strcmp(peer, address) == 0) ++count;
  }
  return count;
}

void CServerMultiplexer::ApplyAddressCap(CConnection* accepted, const char* address) {
  if (address == nullptr || *address == '\0' || accepted->IsActive() == 0) return;
  if (CountAddress(address) <= AddressCap()) return;
  // The oldest unfinished request of that address makes room, never the
  // new one: a client that shares its address with slow ones still gets
  // the request it sends with its connection read and answered.
  CConnection* oldest = nullptr;
  uint64_t oldestOrder = 0;
  for (int i = 0; i < pool.count; ++i) {
    CConnection* connection = pool.GetAt(i);
    if (connection == accepted || connection->IsActive() == 0 || !IsReadingRequest(connection)) continue;
    const char* peer = PeerOf(*connection);
    if (peer == nullptr || std::strcmp(peer, address) != 0) continue;
    const uint64_t order = acceptOrder_[connection];
    if (oldest == nullptr || order < oldestOrder) {
      oldest = connection;
      oldestOrder = order;
    }
  }
  if (oldest == nullptr) return;
  OnAddressCapped(oldest, address);
  oldest->Close();
}

namespace {

void AppendText(CXmlString& out, const char* attribute, const char* value) {
  out.AppendAttribute(int(std::strlen(attribute)), attribute, int(std::strlen(value)), value);
}

// One empty port element: a port of 0 has only its type and "disabled".
void AppendPortElement(CXmlString& out, const char* type, int number, const CStrBuf& host, int listeningNow,
                       bool paused, bool stopped) {
  out.Append("<port");
  AppendText(out, "type", type);
  if (number == 0) {
    AppendText(out, "status", "disabled");
  } else {
    CStrBuf text;
    text.Format("%ld", long(number));
    AppendText(out, "number", text.c_str());
    AppendText(out, "host", host.c_str());
    AppendText(out, "status",
               stopped             ? "stopped"
               : paused            ? "paused"
               : listeningNow != 0 ? "listen"
                                   : "error");
  }
  out.Append("/>\r\n");
}

}  // namespace

void CServerMultiplexer::AppendPortStatusXml(bool paused, bool stopped, CXmlString& output) {
  AppendPortElement(output, "standard", port, bindHost, listening, paused, stopped);
  AppendPortElement(output, "ssl", sslPort, sslBindHost, sslListening, paused, stopped);
}

void CServerMultiplexer::AppendConnectionAttributes(CConnection& connection, CXmlString& output) {
  // Accepted sockets are server sockets; they keep the peer's dotted address.
  auto* accepted = dynamic_cast<CServerSocket*>(connection.GetSocket());
  const char* client = accepted != nullptr && accepted->peerAddress != nullptr ? accepted->peerAddress : "";
  AppendText(output, "client", client);
}

}  // namespace vireloft
