#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "shared/net/connection/multiplexer.h"
#include "shared/net/server/listener.h"

namespace vireloft {

// The longest input a server connection keeps waiting for.
inline constexpr int kDefaultMaxRequestSize = 1048576;

// A server: a listener whose accepted peers go into the idle connections of
// a multiplexer pool (through the listening socket's IP filter). With the
// pool full, each waiting peer (up to half the pool a pass) is accepted in
// place of a reclaimable connection, the one that has made the least
// progress, so the backlog drains as fast as peers arrive and a client
// behind many slow ones is not left waiting in it; without a reclaimable
// connection new peers wait in the backlog. One client address holds at
// most its share of the pool: a peer accepted past it closes the oldest
// connection of its address that is still reading a request.
// Owns its connections. Main-loop thread only, no locks.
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
  // waits (a client that has not sent a request yet), or null; a new
  // connection still within its grace only when newcomers is set. Never one
  // accepted in this pass (JustAccepted): its first bytes are not read yet.
  virtual CConnection* ReclaimableConnection(bool /*newcomers*/) { return nullptr; }
  virtual void OnReclaim(CConnection* /*connection*/) {}
  // When none is reclaimable: a busy connection that may still yield to a
  // waiting peer (one a turn), or null.
  virtual CConnection* YieldingConnection() { return nullptr; }
  virtual void OnYield(CConnection* /*connection*/) {}
  // A connection still reading its peer's request, which the address cap
  // may close; servers that cannot tell answer false and are not capped.
  virtual bool IsReadingRequest(CConnection* /*connection*/) { return false; }
  virtual void OnAddressCapped(CConnection* /*connection*/, const char* /*address*/) {}
  // The connections one address may hold: perAddressCap when set, else all
  // but an eighth of the pool's size, so that other addresses always find
  // one free in a pool of 8 or more.
  int AddressCap() const;
  // Active connections whose peer has the address.
  int CountAddress(const char* address) const;
  // Accepted for a waiting peer in this pass's preparation.
  bool JustAccepted(const CConnection* connection) const;

  int maxRequestSize = kDefaultMaxRequestSize;
  int perAddressCap = 0;

 protected:
  // The status of the plain ("standard") and TLS ("ssl") ports, and the
  // peer address of each connection as its client attribute.
  void AppendPortStatusXml(bool paused, bool stopped, CXmlString& output) override;
  void AppendConnectionAttributes(CConnection& connection, CXmlString& output) override;

 private:
  // Full pool: while a peer waits (up to half the pool), closes the
  // reclaimable connection past its grace, else once a pass a yielding one,
  // else a reclaimable newcomer, and accepts the peer into it.
  void MakeRoomForWaitingPeers();
  bool PeerWaiting();
  bool PoolFull() const;
  // After an accept: keeps the new peer's address within its cap.
  void ApplyAddressCap(CConnection* accepted, const char* address);

  uint64_t acceptCount_ = 0;
  std::unordered_map<const CConnection*, uint64_t> acceptOrder_;  // older first
  std::vector<const CConnection*> justAccepted_;
};

}  // namespace vireloft
