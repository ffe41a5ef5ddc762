#pragma once

#include <netinet/in.h>

#include <memory>

#include "shared/base/io/files.h"
#include "shared/base/text/str_buf.h"
#include "shared/net/connection/client_connection.h"
#include "shared/net/ftp/ftp_job.h"
#include "shared/net/ftp/ftp_reply.h"

namespace vireloft {

class CFtpClientMultiplexer;
class CServerSocket;
class CSocket;

// States of the FTP control connection.
inline constexpr int kFtpStateConnect = 0;
inline constexpr int kFtpStateGreeting = 2;
inline constexpr int kFtpStateUser = 3;   // 3 to 8: the USER forms
inline constexpr int kFtpStatePass = 10;  // 10 to 12: the PASS forms
inline constexpr int kFtpStateAccount = 14;
inline constexpr int kFtpStateSite = 16;
inline constexpr int kFtpStateOpen = 18;
inline constexpr int kFtpStateType = 20;
inline constexpr int kFtpStatePasv = 22;
inline constexpr int kFtpStatePort = 24;
inline constexpr int kFtpStateCommand = 26;
inline constexpr int kFtpStateDataOpen = 27;
inline constexpr int kFtpStateDataStart = 28;
inline constexpr int kFtpStateDataEnd = 29;
inline constexpr int kFtpStateDelete = 30;
inline constexpr int kFtpStateRenameFrom = 31;
inline constexpr int kFtpStateRenameTo = 32;
inline constexpr int kFtpStateQuit = 33;
inline constexpr int kFtpStateClosing = 34;
inline constexpr int kFtpStateSize = 35;  // checks an upload's size
inline constexpr int kFtpStateMlst = 36;  // the same where SIZE is missing
inline constexpr int kFtpStateList = 37;  // the same from a listing
inline constexpr int kFtpStateFinished = 64;

// Pieces of a transfer: one file read fills the transfer buffer, one
// receive takes at most a socket chunk.
inline constexpr int kFtpFileReadSize = 65536;

// Seconds from a command (or the connect) to its whole reply, continuation
// lines included; traffic does not extend it, so a server that trickles
// "230-" lines cannot hold a connection. The pool may set a shorter one.
inline constexpr int kFtpReplyDeadline = 120;

// Runs one CFtpJob against an FTP server: logs in (directly or through a
// firewall), then for every operation TYPE I, PASV or PORT and the
// command; STOR and RETR move their bytes over a data connection that goes
// only to (passive) or is taken only from (active) the control peer's own
// address, never to a port below 1024 or one this process listens on. An
// upload's size on the server is checked (SIZE, else the count in the
// final reply, else MLST, else LIST of the file) before an upload with a
// temporary name is renamed over the published file, which a failed, short
// or unverified transfer never touches (unless the job accepts unverified
// sizes). A server that refuses to rename because the target exists gets
// DELE of it, then the rename again; when that fails too, the page is
// stored straight under its name. Any other refusal keeps the published
// file. A reply that does not come within the
// deadline ends the session without QUIT. The job belongs to the
// pool's queue; the connection owns its data and listening sockets and the
// open local file. Main-loop thread only, no locks.
class CFtpControlConnection : public CClientConnection {
 public:
  CFtpControlConnection();
  ~CFtpControlConnection() override;

  int BuildStates() override;
  int GetProtocolId() override { return 5; }
  int OnTimeout() override;
  const char* GetProtocolName() override { return "FTP"; }
  int RunState() override;
  bool ReadResponse(CStateRecord* record, int* number, CStrBuf& text) override {
    return ReadReply(record, number, text);
  }
  int HandleResponse(CStateRecord* record, int number, const CStrBuf& text) override {
    return HandleReply(record, number, text);
  }
  int SendCommand(CStateRecord* record) override;
  void CloseHook() override;
  // Also masks the account ("ACCT ***").
  void MaskLogLine(CStrBuf& line, bool input) override;

  // True once a complete reply was read: its code and its last line
  // (without the line end). A reply beyond FtpReplyLimits is complete too,
  // with code -1, and fails the job.
  bool ReadReply(CStateRecord* record, int* code, CStrBuf& text);
  int HandleReply(CStateRecord* record, int code, const CStrBuf& text);
  // The data-connection states 27 to 29; other states stay.
  int RunTransfer(CStateRecord* record);

  // Takes the job (not owned), points the target at its server or
  // firewall and enters the first state.
  void AssignJob(CFtpJob* newJob);
  // Closes the data side and hands the job back; null when none.
  CFtpJob* ReleaseJob();
  bool IsQuitting() const;
  // Whether the data connection has an upload's bytes left to send.
  bool DataToSend() const;
  // Whether the data connection moved bytes since the last call.
  bool TakeDataMoved();

  CFtpJob* job = nullptr;
  int loginStep = 0;
  std::unique_ptr<CSocket> dataSocket;
  std::unique_ptr<CServerSocket> listenSocket;
  CStrBuf dataHost;
  int dataPort = 0;
  CDiskFile localFile;
  CFtpOperation* operation = nullptr;  // of the job's list
  std::unique_ptr<CStrBuf> transferBuffer;

 private:
  CFtpClientMultiplexer* Pool() const;
  int Command(CStateRecord* record, const CStrBuf& command);
  // Appends what the socket received to the replies not yet handled, so
  // nothing is lost when receiving is switched off and on again.
  void TakeInput();
  void ReceiveOn();
  // 1 with the first complete reply of the input taken out, 0 while
  // incomplete, -1 beyond the limits.
  int NextReply(CStrBuf& line);
  bool PeerAddress(sockaddr_in* address, CStrBuf* text);
  int OpenPort(CStateRecord* record);
  int StartTransfer(CStateRecord* record);
  // Sends a command whose answer comes over the data connection (STOR,
  // RETR, LIST), its transfer state made new.
  int SendDataCommand(CStateRecord* record, const CStrBuf& command);
  bool OpenLocalFile();
  void MoveData();
  void SendFileData();
  void ReceiveFileData();
  // The data connection is over: sockets and file closed; a failure is
  // kept for the final reply.
  void EndData(bool failed, const char* why);
  void CloseData();
  int FinishTransfer(const CStrBuf& reply);
  // After the size check: the rename, or the operation's success.
  int AfterSizeCheck();
  // Fails the operation when size differs from what was sent; true when it
  // did.
  bool ShortUpload(long long size);
  // The file SIZE, MLST and LIST ask about: the upload, or the published
  // file a refused rename may have to replace.
  const char* ProbeName() const;
  // The answer to SIZE, MLST or LIST (answered: a 2xx reply; size -1 when
  // it told none): the next probe, or what the size (or the published
  // file's presence) decides.
  int AfterProbe(int id, bool answered, long long size);
  // The listing's transfer is over with the final reply.
  int FinishListing(int code);
  // The operation fails with the refused rename's reply.
  int RenameFailed(const std::string& line);
  // After DELE of the published file the rename failed again: the page is
  // uploaded once more straight under its name, so a page is there.
  int StoreInPlace(const std::string& line);
  int ReplyDeadline() const;
  bool ReplyLate() const;
  // The operation's result (status finished); a success removes the local
  // file when asked.
  void Complete(int code, const char* text);
  // The next operation that can be sent, marking those that cannot.
  void AdvanceOperation(bool first);
  int AfterOperation();
  void FailJob(int code, const char* text);

  CFtpReplyReader reader_;
  CStrBuf input_;  // received, not yet handled
  bool replyTooLong_ = false;
  int transferOffset_ = 0;  // sent part of the transfer buffer
  bool dataDone_ = false;
  bool dataMoved_ = false;  // bytes sent or received on the data socket, for the pool
  bool dataFailed_ = false;
  CStrBuf dataError_;
  CStrBuf finalReply_;             // read before the download's data ended
  CStrBuf transferReply_;          // the upload's final reply, for its byte count
  CStrBuf replyLines_;             // the last reply's lines before its last one
  bool probingTarget_ = false;     // SIZE/MLST/LIST ask about the published file
  bool listing_ = false;           // the data connection carries LIST output
  CStrBuf listingText_;            // received of it
  bool replacedByDelete_ = false;  // DELE sent before a second rename
  std::string refusedRename_;      // the first refused RNTO's reply
  bool storingInPlace_ = false;    // the upload goes straight to the remote path
  long long uploaded_ = 0;         // bytes of the upload sent
  int64_t replyStart_ = 0;         // when the awaited reply's clock started
  bool replyLate_ = false;
};

}  // namespace vireloft
