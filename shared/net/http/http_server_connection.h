#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/net/http/http_request.h"
#include "shared/net/server/server_connection.h"

namespace vireloft {

class CHttpServer;

// States of a server connection.
enum HttpServerState : int {
  kHttpWaitCommand = 0,
  kHttpWaitBody = 1,
  kHttpResponse = 2,
  kHttpSendBadRequest = 34,
  kHttpFinished = 65,
  kHttpAwaitFurther = 66,
};

// Why a server closed a client that was too slow or held a connection idle.
enum HttpClosedClientKind : int {
  kHttpSlowHead = 0,     // no complete head within the head limit
  kHttpSlowBody = 1,     // no complete body within the body limit
  kHttpReclaimed = 2,    // idle or unfinished head, closed for a waiting peer
  kHttpAddressCap = 3,   // unfinished request of an address past its share
  kHttpBodyYielded = 4,  // the body expected to take longest, closed for a waiting peer
  kHttpClosedKinds = 5,
};

// What a request head says about its body, or why it is refused.
struct CHttpHeadInfo {
  int status = 0;  // 0, or the status that refuses the request
  int64_t contentLength = -1;
  bool chunked = false;
  std::string contentType;
};

// Checks a complete head (request line, header lines, the blank line):
// lines end at CRLF or LF; a bare CR or a NUL, a line without ':', blanks before ':',
// a folded line, a bad or doubled Content-Length, or Content-Length with
// Transfer-Encoding give 400, a transfer coding other than chunked 501.
CHttpHeadInfo CheckHttpHead(const char* head, int length);
// The text with the values of Authorization, Cookie and password= fields
// replaced by "***", and those of the named fields too (name=value in a
// query or form body, or a multipart part of that name).
std::string MaskHttpSecrets(const char* text, int length,
                            const std::vector<std::string>* secretFields = nullptr);

// Seconds a body may take from the end of its head: base plus the declared
// length at the floor rate, at most cap (also for a length below 0, unknown).
int64_t BodyDeadlineSeconds(int64_t declaredLength, int64_t base, int64_t floorRate, int64_t cap);

// How far a body being read has come.
struct CBodyProgress {
  int64_t declared = -1;  // bytes, -1 unknown
  int64_t received = 0;   // bytes
  int64_t elapsed = 0;    // seconds since the end of the head
  int64_t deadline = 0;   // seconds from the end of the head
};
// Seconds the body is expected to take still: the bytes left at the rate
// seen so far, never more than the time left to its deadline.
int64_t ExpectedBodySecondsLeft(const CBodyProgress& body);
// The index of the body expected to take longest still, if that is more
// than minSecondsLeft (the earliest of equals); else -1.
int ChooseYieldingBody(const std::vector<CBodyProgress>& bodies, int64_t minSecondsLeft);

// How far a connection waiting for a request head has come.
struct CHeadProgress {
  bool newcomer = false;  // waiting less than the grace for a new connection's head
  int64_t bytes = 0;      // bytes of the head received so far
  int64_t waitedMs = 0;   // since it began waiting for the head
};
// True when a has made less progress than b and yields first to a new
// peer: a head past its grace before a newcomer, then the fewer bytes for
// each second waited, then the one waiting longer.
bool HeadYieldsBefore(const CHeadProgress& a, const CHeadProgress& b);

// The server side of one accepted HTTP connection: reads each request
// within the server's limits and deadlines, hands it to the server, sends
// the reply, and keeps bytes after a request's end for the next one.
// Owned by its server. Main-loop thread only, no locks.
class CHttpServerConnection : public CServerConnection {
 public:
  CHttpServerConnection();
  ~CHttpServerConnection() override;

  int BuildStates() override;
  int GetProtocolId() override { return 4; }
  const char* GetStatusXml() override;
  int Close() override;
  int ExecuteCommand(CCommandStateRecord* command) override { return ReadRequest(command); }
  int HandleInput(CStateRecord* record) override { return ReadRequest(record); }
  virtual int ReadRequest(CStateRecord* record);
  virtual void Reset();
  // The peer closed its side: true when the connection should close now.
  bool OnPeerClosed();
  // Waiting for a request head (a new, idle or slow client).
  bool IsAwaitingHead() const;
  CHeadProgress HeadProgress(int64_t nowTicks, int graceMs) const;
  // Waiting for the next request of a client that authenticated on this
  // connection: it keeps its connection when the pool is full.
  bool KeepsItsSlot() const { return authenticated_ && IsAwaitingHead(); }
  // Still reading a request (its head or its body): nothing dispatched,
  // nothing refused.
  bool IsReadingRequest() const;
  // Reading a request body: its head is complete, nothing dispatched.
  bool IsReadingBody() const;
  CBodyProgress BodyProgress(int64_t now) const;
  // The peer's address, or "".
  const char* PeerAddress() const;

  CHttpServer* server = nullptr;
  int64_t expectedLength = -1;
  int boundaryGuard = 0;
  CStrBuf boundary;
  CStrBuf requestText;
  int bodyTimeout = 60;
  int64_t lastBodyActivity = 0;
  CHttpRequest request;
  int headLength = 0;
  std::unique_ptr<CSpoolFile> bodySpool;
  int chunked = 0;
  int64_t chunkLeft = -1;
  int chunkLineLength = -1;
  int64_t decodedCount = -1;
  int peerClosed = 0;
  int responseComplete = 0;

 private:
  int WaitCommand();
  int WaitBody();
  // 1 when the body ended, 0 for more, else the refusing status.
  int DecodeChunked();
  int Refuse(int status);
  // Closes a client past a limit and counts it with the server.
  int CloseSlow(int kind);
  // True when the body's current rate window is over and brought less than
  // the floor; else a window that is over starts the next one.
  bool BodyBelowFloor();
  int DispatchRequest();
  const CHttpLimits& Limits() const;

  int64_t headStart_ = 0;       // monotonic ticks of the head's first byte (of the accept)
  int64_t headWaitTicks_ = 0;   // when the connection began waiting for this head
  int64_t headBytesBase_ = 0;   // bytesReceived then
  bool newConnection_ = false;  // no head complete since the accept
  bool authenticated_ = false;  // a request on this connection was authenticated
  int64_t bodyStart_ = 0;
  int64_t bodyDeadline_ = 0;     // seconds from bodyStart_
  int64_t bodyBase_ = 0;         // bytesReceived when the body started
  int64_t rateWindowStart_ = 0;  // monotonic ticks
  int64_t rateWindowBase_ = 0;   // bytesReceived when the window started
  int scanned_ = -1;
  int refuseStatus_ = 0;
  int chunkPhase_ = 0;  // 0 size line, 1 data, 2 data end, 3 trailer, 4 done
  int trailerBytes_ = 0;
  bool dispatched_ = false;
  bool readingBody_ = false;  // from a complete head to the body's end
  CStrBuf carry_;             // bytes after the request's end
  CStrBuf statusXml_;
};

}  // namespace vireloft
