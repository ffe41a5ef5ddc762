#include "shared/net/server/server_multiplexer.h"

#include <strings.h>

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

void CServerMultiplexer::PrepareSelect(CSelectSet& set) {
  CMultiplexer::PrepareSelect(set);
  int active = 0;
  for (int i = 0; i < pool.count; ++i)
    if (pool.GetAt(i)->IsActive() != 0) ++active;
  if (active >= pool.count && pool.count > 0) return;
  if (listening != 0) set.Add(socket.handle, true);
  if (sslSocket != nullptr && sslListening != 0) set.Add(sslSocket->handle, true);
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
  if (set != nullptr) {
    // The request usually came with the connection: read it in this pass.
    set->Add(accepted->handle, false);
    set->MarkReady(accepted->handle);
    connection->Step();
  }
  return true;
}

}  // namespace vireloft
