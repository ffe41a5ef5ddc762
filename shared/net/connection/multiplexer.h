#pragma once

#include <cstdint>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

class CConnection;
class CSelectSet;
class CStringList;
class CXmlString;

// Bandwidth totals of a new multiplexer, kbit/s.
inline constexpr int kDefaultSendTotal = 128;
inline constexpr int kDefaultReceiveTotal = 102400;

// A pool of connections of one protocol whose bytes it moves with the
// process's select set: the main loop lets every running multiplexer add
// its sockets (PrepareSelect), waits on the set, then calls Poll with it.
// The multiplexer owns its connections and shares its bandwidth totals
// among the active ones. Main-loop thread only, no locks.
class CMultiplexer {
 public:
  CMultiplexer(const char* multiplexerName, int connectionCount);
  virtual ~CMultiplexer();
  CMultiplexer(const CMultiplexer&) = delete;
  CMultiplexer& operator=(const CMultiplexer&) = delete;

  // Whether idle connections should be offered work; true here.
  virtual bool HasWork(CSelectSet* set);
  virtual void Stop() { running = 0; }
  virtual void Start() { running = 1; }
  // A socket error or failed connect of a connection; true to close it.
  virtual bool OnConnectionError(CConnection* connection, int code, const char* text) = 0;
  virtual void PrepareSelect(CSelectSet& set);
  // Stops the connections named in the list; how many.
  virtual int StopConnections(const CStringList& names) = 0;
  // The protocol's factory; null when no connection can be made.
  virtual CConnection* CreateConnection() = 0;
  // Gives an idle connection work; true when it did.
  virtual bool ActivateConnection(CConnection* connection, CSelectSet* set) = 0;

  void SetConnectionCount(int count) { wantedCount = count; }
  // Totals in kbit/s.
  void SetBandwidth(int receiveTotalKbit, int sendTotalKbit);
  void AdjustConnections() { AdjustConnections(wantedCount); }
  // Grows or shrinks the pool toward target; wantedCount stays.
  void AdjustConnections(int target);
  // One pass; true when any connection moved bytes or was given work.
  // Without a set a private one is prepared and polled at once.
  bool Poll(CSelectSet* set);
  bool ServiceSockets(CSelectSet& set);
  long GetMemorySize();
  // The status element of the multiplexer and its active connections.
  // recvkbps and sendkbps hold bits per second, whatever their names say.
  void WriteStatusXml(bool paused, bool stopped, CStrBuf& output, bool withWrapper);

  int ConnectionCount() const { return pool.count; }
  CConnection* ConnectionAt(int index) const { return pool.GetAt(index); }

  CStrBuf name;
  int wantedCount;
  int server = 0;
  int running = 1;
  CPtrArray<CConnection> pool;  // owned
  int sendTotal = kDefaultSendTotal;
  int receiveTotal = kDefaultReceiveTotal;
  int sendOverride = -1;
  int receiveOverride = -1;
  int stateTimeout = 60;
  int receiveWait = 6000;
  int activeCount = 0;

 protected:
  // Whether a connection its step freed in a pass (its job ended) takes the
  // next job in that same pass, its request sent at once, rather than in
  // the next pass. Its ActivateConnection is then given no set (the pass's
  // set shows the ended job's socket as it was) and must look at the
  // connection afresh.
  virtual bool RestartsFreedConnections() const { return false; }
  // Whether the connections moved bytes on sockets of their own beside
  // their connection's (an FTP data connection) since the last call: Poll
  // counts that as work, so the loop's next wait does not hold the rest.
  virtual bool TakeOwnSocketMoves() { return false; }
  // Status parts that differ by kind: the port elements of a server, and the
  // attributes between uid and recvkbps of one connection.
  virtual void AppendPortStatusXml(bool paused, bool stopped, CXmlString& output);
  virtual void AppendConnectionAttributes(CConnection& connection, CXmlString& output);

 private:
  void ApplyLimits(CConnection& connection, int divisor);
  // Gives an idle connection its next job (ActivateConnection, with set or
  // none) and clears any close left from its last; true when it took one.
  bool TakeNextJob(CConnection& connection, CSelectSet* set);
  // Gives a connection that its service freed in this pass its next job
  // and sends the request that job queued (see RestartsFreedConnections);
  // true when it took a job.
  bool RestartFreed(CConnection& connection);
  // Ends a send or receive that answered code (or a socket exception,
  // error): a TLS close closes the connection; a failure, with the socket's
  // error read right after it, goes to OnConnectionError, which may close
  // the connection too.
  void ReportFailure(CConnection& connection, int code, int error);
  // Puts a connection that its step just started into the set.
  void AddStarted(CConnection& connection, CSelectSet& set);
  // Closes a connection that cannot enter the select set and reports it.
  void RefuseUnselectable(CConnection& connection, int code);
};

}  // namespace vireloft
