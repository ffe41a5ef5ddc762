#pragma once

#include "shared/net/connection/multiplexer.h"
#include "shared/net/server/listener.h"

namespace vireloft {

// The longest input a server connection keeps waiting for.
inline constexpr int kDefaultMaxRequestSize = 1048576;

// A server: a listener whose accepted peers go into the idle connections of
// a multiplexer pool (through the listening socket's IP filter). A full pool
// stops accepting and new peers wait in the backlog, unless a connection is
// reclaimable: then it is closed for the waiting peer. Owns its connections.
// Main-loop thread only, no locks.
class CServerMultiplexer : public CListener, public CMultiplexer {
 public:
  CServerMultiplexer(const char* serverName, int connectionCount, int listenPort);
  ~CServerMultiplexer() override;

  virtual bool IsListenerReadable(CSelectSet& set);
  // True at once while a connection is active, else a wait on the
  // multiplexer's own sockets.
  virtual bool WaitForActivity(int milliseconds);

  bool HasWork(CSelectSet* set) override;
  // Stops listening; open connections keep being served.
  void Stop() override { StopListening(); }
  void Start() override { running = 1; }
  bool OnConnectionError(CConnection* connection, int code, const char* text) override;
  void PrepareSelect(CSelectSet& set) override;
  int StopConnections(const CStringList& names) override;
  bool ActivateConnection(CConnection* connection, CSelectSet* set) override {
    return AcceptInto(connection, set);
  }
  // Gives one waiting peer to the idle connection; true when it did.
  bool AcceptInto(CConnection* connection, CSelectSet* set);
  // A busy connection that may be closed when the pool is full and a peer
  // waits (a client that has not sent a request yet), or null.
  virtual CConnection* ReclaimableConnection() { return nullptr; }
  virtual void OnReclaim(CConnection* /*connection*/) {}

  int maxRequestSize = kDefaultMaxRequestSize;

 protected:
  // The status of the plain ("standard") and TLS ("ssl") ports, and the
  // peer address of each connection as its client attribute.
  void AppendPortStatusXml(bool paused, bool stopped, CXmlString& output) override;
  void AppendConnectionAttributes(CConnection& connection, CXmlString& output) override;

 private:
  // Full pool: closes reclaimable connections (up to half the pool) when a
  // peer waits.
  bool ReclaimForWaitingPeer();
};

}  // namespace vireloft
