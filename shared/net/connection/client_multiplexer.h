#pragma once

#include "shared/net/connection/multiplexer.h"

namespace vireloft {

class CClientConnection;

// The base of the pools that run queued jobs over client connections: every
// poll offers each idle connection to ActivateConnection, which attaches the
// next job, sets the target and enters the first state. Owns its
// connections. Main-loop thread only, no locks.
class CClientMultiplexer : public CMultiplexer {
 public:
  CClientMultiplexer(const char* multiplexerName, int connectionCount);
  ~CClientMultiplexer() override;

  // Disconnects every active connection named in the list (ignoring case).
  int StopConnections(const CStringList& names) override;
  CConnection* CreateConnection() override { return nullptr; }
  // Called when a connection disconnects; nothing here.
  virtual int OnJobAssigned(CClientConnection* connection, int flag);

 protected:
  void AppendConnectionAttributes(CConnection& connection, CXmlString& output) override;
};

}  // namespace vireloft
