#pragma once

#include <cstdint>
#include <memory>

#include "shared/base/io/streams.h"
#include "shared/net/connection/client_connection.h"
#include "shared/net/http/http_client_multiplexer.h"
#include "shared/net/http/http_response_reader.h"

namespace vireloft {

class CHttpClientMultiplexer;
class CHttpJob;
class CSelectSet;

// States of an HTTP client connection.
inline constexpr int kHttpStateConnect = 1;
inline constexpr int kHttpStateRequest = 2;
inline constexpr int kHttpStateRedirectCheck = 3;  // a redirect target's address is being resolved
inline constexpr int kHttpStateConnectTimeout = 5;
inline constexpr int kHttpStateFinished = 6;

// Folder of spool files of jobs without an explicit spool path.
inline constexpr char kHttpSpoolFolder[] = "temp/httpclient";

// One connection of the HTTP pool: runs one job from connect to the end of
// its response (states 1 to 6), spooling the body to a file as it arrives
// (or holding it, up to the job's held-body limit, see CHttpJob), following
// redirects and handing the outcome to the pool. The job belongs to the
// pool's queue; the connection owns its spool file or held body until it
// hands it to the job.
// A response that leaves the connection usable (read whole, nothing after
// it, no "Connection: close", HTTP/1.0 only with keep-alive) keeps the
// socket open and idle: the next GET to the very same target (host, port,
// TLS and its verification, the own-host rule) is sent on it from state 2.
// Main-loop thread only, no locks.
class CHttpClientConnection : public CClientConnection {
 public:
  explicit CHttpClientConnection(const HttpClientLimits& limits);
  ~CHttpClientConnection() override;

  int BuildStates() override;
  int GetProtocolId() override { return 4; }
  const char* GetStatusXml() override;
  const char* GetLogin() override { return ""; }
  int OnTick(int flag) override;
  const char* GetProtocolName() override { return "HTTP"; }
  int GetStateId(const CStateRecord* record) const { return record != nullptr ? record->id : -1; }
  int RunState() override { return 0; }
  bool ReadResponse(CStateRecord* record, int* number, CStrBuf& text) override;
  int HandleResponse(CStateRecord* record, int number, const CStrBuf& text) override;
  int SendCommand(CStateRecord* record) override { return SendRequest(record); }
  int SendRequest(CStateRecord* record);

  // Attaches the job for a new attempt and points the target at its server;
  // true when the attempt goes on the kept connection (state 2), false when
  // it connects anew (state 1; a kept connection elsewhere is closed).
  bool AssignJob(CHttpJob* newJob);
  // Idle with an open connection kept for the next request.
  bool IsKept() const;
  // Whether the job may go on this kept connection: the same target, proven
  // quiet, and a request that may be sent again (GET) on a connection the
  // server may have closed meanwhile.
  bool CanCarry(const CHttpJob& candidate) const;
  // As CanCarry, whatever the server's proof.
  bool CouldCarry(const CHttpJob& candidate) const;
  // Kept idle, carrying nothing, until it has idled out the keep-alive
  // proof of its unproven server (the pool's choice, HoldForProof); the
  // hold ends with the proof, a job on it or its close.
  void HoldForProof() { holdsForProof_ = true; }
  bool HoldsForProof(int64_t nowTicks) const;
  int64_t ProofMillisecondsLeft(int64_t nowTicks) const;
  // Closes a kept connection that idled past its time, whose peer closed or
  // sent anything unasked (readable in the set, when given, else now); true
  // when it did. Unasked bytes on a plain connection are noted in the pool
  // (NoteStrayBytes); one seen quiet past the keep-alive proof proves its
  // server (NoteQuietKept).
  bool DropKeptIfStale(const CSelectSet* set, int64_t nowTicks);
  // Milliseconds the connection has idled since it was kept, and may
  // still idle.
  int64_t KeptMilliseconds(int64_t nowTicks) const;
  int64_t KeptMillisecondsLeft(int64_t nowTicks) const;
  // The attempt ran on a kept connection and failed before any byte of the
  // response came (the server had closed it), or on bytes that do not open
  // an answer (the server's noise after its last one): a GET may go again.
  bool FailedOnStaleConnection() const;
  void CloseHook() override { kept_ = holdsForProof_ = false; }
  CLogTarget* TlsLog() override;
  void DetachJob();
  // Bytes of the response read so far, head and body.
  int64_t ReceivedBytes() const;
  // Forgets the response read so far; a spool file still held is removed.
  void ResetResponse();
  // A redirected job back to the queue, else the response to the job; then
  // detached.
  void FinishJob(bool redirected);
  // The peer closed the connection: true when that ended the response and
  // the job has been handed it.
  bool OnPeerClosed();
  // Why the peer's close failed the response: the reader's words for a
  // body cut short, else "Comms Error".
  const char* CloseFailureText() const;

  CHttpJob* job = nullptr;  // not owned
  int status = -4;

 private:
  enum class Redirect { kNo, kYes, kPending };

  CHttpClientMultiplexer* Pool() const;
  // The pool's word on the target's keep-alive.
  KeepAliveTrust KeepAlive() const;
  bool WriteSpool(const char* data, int length);
  // Room for a body about to be held, whose first piece is length bytes:
  // a block of the length the head gives, else the connection's block of
  // the job's held-body limit (see heldBlock_).
  void ReserveHeldBody(int length);
  // The held body's block back to the connection when it is that one.
  void ReleaseHeldBody();
  bool OpenSpoolFile();
  // The job lets its body be held in memory.
  bool MayHoldBody() const;
  // The body's store, held or a spool file, ready; false when it failed.
  bool OpenBody();
  void FeedReceived();
  // Whether the response asks to go elsewhere and may: a pending answer
  // waits for the target's address.
  Redirect DecideRedirect();
  void ApplyRedirect();
  // The job's current target is on this machine as the administrator wrote
  // it (not named by a remote): its redirects may stay on this machine.
  bool FromAdministratorsOwnHost() const;
  // The response leaves the connection able to carry the next request.
  bool ResponseLeavesOpen() const;
  void KeepIdle();

  const HttpClientLimits& limits_;
  CHttpResponseReader reader_;
  std::unique_ptr<CFileStream> spoolFile_;
  CStrBuf spoolFilePath_;
  CStrBuf heldBody_;
  bool bodyHeld_ = false;  // the body so far is in heldBody_, not a file
  // A body of no stated length (chunked, or up to the close) is held in a
  // block of the job's held-body limit, which the connection keeps for its
  // next one (kKeptHeldBlockBytes at most were written into it), so that
  // the body never grows by reallocation; the job gets a copy of its
  // length. inHeldBlock_: heldBody_ holds that block now.
  CStrBuf heldBlock_;
  bool inHeldBlock_ = false;
  int64_t attemptStart_ = 0;
  int64_t attemptStartTicks_ = 0;  // MonotonicTicks at AssignJob
  bool timedOut_ = false;
  bool readFailed_ = false;
  CStrBuf redirectUrl_;         // the absolute target of a redirect being decided
  bool kept_ = false;           // idle, the socket open for the next request
  bool reused_ = false;         // this attempt runs on a kept connection
  int64_t keptSinceTicks_ = 0;  // MonotonicTicks when it became idle
  bool holdsForProof_ = false;  // see HoldForProof
};

}  // namespace vireloft
