/*
 * Runs one FTP session at a time for a job as a state machine. SendCommand writes a state's
 * command, ReadReply collects the reply and HandleReply picks the next state. Transfers differ:
 * RunTransfer moves data and reads replies side by side. A stored upload then has its size checked
 * and, if it has a temporary name, is renamed before Complete records success. After each
 * operation the session returns to the TYPE state, which quits when none is left. AssignJob must
 * come first and ReleaseJob hands the job back; flags such as listing_ and storingInPlace_ change
 * what the shared states do.
 */
#include "shared/net/ftp/ftp_control_connection.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/net/connection/client_state_machine.h"
#include "shared/net/connection/protocol_log.h"
#include "shared/net/ftp/ftp_client_multiplexer.h"
#include "shared/net/socket/listening_ports.h"
#include "shared/net/socket/select_set.h"
#include "shared/net/socket/socket.h"
#include "shared/platform/net/sockets.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Non-blocking, so that a slow data connection cannot stall the loop that also serves the other
// sessions.
constexpr int kDataSocketOptions = kSocketNonBlocking | kSocketKeepAlive;
constexpr int kListenBacklog = 16;
// The most of a LIST reply read for one file's size.
constexpr int kMaxListingBytes = 65536;

// BuildStates makes records from this list alone, so a state that a handler can return needs an
// entry here.
constexpr int kStates[] = {kFtpStateConnect,
                           kFtpStateGreeting,
                           3,
                           4,
                           5,
                           6,
                           7,
                           8,
                           kFtpStatePass,
                           11,
                           12,
                           kFtpStateAccount,
                           kFtpStateSite,
                           kFtpStateOpen,
                           kFtpStateType,
                           kFtpStatePasv,
                           kFtpStatePort,
                           kFtpStateCommand,
                           kFtpStateDataOpen,
                           kFtpStateDataStart,
                           kFtpStateDataEnd,
                           kFtpStateDelete,
                           kFtpStateRenameFrom,
                           kFtpStateRenameTo,
                           kFtpStateQuit,
                           kFtpStateClosing,
                           kFtpStateSize,
                           kFtpStateMlst,
                           kFtpStateList,
                           kFtpStateFinished};

// The usual successor of a state. HandleReply mostly chooses for itself, but AfterProbe uses this
// table to step from SIZE to MLST to LIST, so those three must keep their order. States without a
// case lead to the finished state.
int NextOf(int id) {
  switch (id) {
    case kFtpStateConnect:
      return kFtpStateGreeting;
    case kFtpStateGreeting:
      return kFtpStateUser;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      return kFtpStatePass;
    case 10:
    case 11:
    case 12:
      return kFtpStateAccount;
    case kFtpStateAccount:
    case kFtpStateSite:
    case kFtpStateOpen:
      return kFtpStateType;
    case kFtpStateType:
    case kFtpStatePasv:
    case kFtpStatePort:
      return kFtpStateCommand;
    case kFtpStateCommand:
      return kFtpStateDataOpen;
    case kFtpStateDataOpen:
      return kFtpStateDataStart;
    case kFtpStateDataStart:
      return kFtpStateDataEnd;
    case kFtpStateDataEnd:
      return kFtpStateType;
    case kFtpStateDelete:
      return kFtpStateRenameFrom;
    case kFtpStateSize:
      return kFtpStateMlst;
    case kFtpStateMlst:
      return kFtpStateList;
    case kFtpStateList:
      return kFtpStateType;
    case kFtpStateRenameFrom:
      return kFtpStateRenameTo;
    case kFtpStateRenameTo:
      return kFtpStateType;
    case kFtpStateQuit:
      return kFtpStateClosing;
    default:
      return kFtpStateFinished;
  }
}

// The first digit decides: 1 means more replies follow, 2 success, 3 another command expected, 4 a
// passing failure and 5 a lasting one. An empty text matches none.
bool Starts(const CStrBuf& text, char digit) { return text.length > 0 && text.data[0] == digit; }

// The reply up to its first line break, trimmed.
std::string FirstLine(const CStrBuf& text) {
  // For example, " 226 Done \r\nmore" gives "226 Done"; a blank line gives an empty string.
  std::string line(text.c_str(), strcspn(text.c_str(), "\r\n"));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  size_t start = line.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : line.substr(start);
}

}  // namespace

CFtpControlConnection::CFtpControlConnection() = default;

// The job is not deleted here: it belongs to the pool's queue, and this object only points at it.
CFtpControlConnection::~CFtpControlConnection() {
  transferBuffer.reset();
  dataSocket.reset();
  listenSocket.reset();
  localFile.Close();
}

// The owner is assumed to be an FTP pool. Callers test for null, so a connection without a pool
// falls back to the default reply deadline and remembers no folders.
CFtpClientMultiplexer* CFtpControlConnection::Pool() const {
  return static_cast<CFtpClientMultiplexer*>(owner);
}

int CFtpControlConnection::BuildStates() {
  auto machine = std::make_unique<CClientStateMachine>();
  machine->initialState = kFtpStateConnect;
  machine->finishedState = kFtpStateFinished;
  machine->errorState = kFtpStateFinished;
  // This limits how long a state may last. SendFileData and ReceiveFileData move the entry time
  // forward whenever bytes flow, so a long transfer is limited by silence and not by its total
  // length.
  machine->stateTimeout = 60;
  SetStateMachine(std::move(machine));
  for (int id : kStates) {
    auto record = std::make_unique<CStateRecord>(id, NextOf(id), kFtpStateFinished, nullptr);
    AddStateRecord(record);
  }
  return 0;
}

// The job must not be null and stays owned by the queue. Everything an earlier session left, from
// half-read replies to probe flags, is cleared so that it cannot steer this one.
void CFtpControlConnection::AssignJob(CFtpJob* newJob) {
  job = newJob;
  loginStep = 0;
  CloseData();
  dataHost.Empty();
  dataPort = 0;
  input_.Empty();
  finalReply_.Empty();
  reader_.Reset();
  replyTooLong_ = false;
  replyLate_ = false;
  listing_ = false;
  probingTarget_ = false;
  replacedByDelete_ = false;
  replyStart_ = platform::WallClockNow();
  // This needs job to be set already. On a retried job it passes over the operations that were
  // finished in an earlier attempt.
  AdvanceOperation(true);
  // With a firewall the connection goes to the firewall's host; the server itself is then named
  // through serverLabel in the log-in commands.
  if (job->firewallLoginType != 0)
    SetTarget(job->firewallHost.c_str(), job->firewallPort, nullptr);
  else
    SetTarget(job->host.c_str(), job->port, nullptr);
  SetState(kFtpStateConnect);
}

// The data sockets and the local file are closed before the job is given back. operation points
// into the job, so it is cleared too. The result is null when no job was held, which EndJob
// accepts.
CFtpJob* CFtpControlConnection::ReleaseJob() {
  CloseData();
  CFtpJob* held = job;
  job = nullptr;
  operation = nullptr;
  return held;
}

bool CFtpControlConnection::IsQuitting() const {
  int state = GetState();
  return state == kFtpStateQuit || state == kFtpStateClosing;
}

void CFtpControlConnection::CloseHook() { CloseData(); }

// May be called at any time and more than once. It leaves dataDone_, dataFailed_, dataError_ and
// finalReply_ alone, because FinishTransfer needs them after the sockets have gone.
void CFtpControlConnection::CloseData() {
  if (dataSocket != nullptr) dataSocket->Close();
  dataSocket.reset();
  listenSocket.reset();
  localFile.Close();
  transferBuffer.reset();
  transferOffset_ = 0;
}

void CFtpControlConnection::MaskLogLine(CStrBuf& line, bool input) {
  // "ACCT secret" is logged as "ACCT ***": the first 5 characters, space included, are kept. Other
  // lines are left to the base class.
  if (!input && line.length >= 5 && strncasecmp(line.c_str(), "ACCT ", 5) == 0) {
    line.KeepMid(0, 5);
    line.Append("***");
    return;
  }
  CClientConnection::MaskLogLine(line, input);
}

void CFtpControlConnection::FailJob(int code, const char* text) {
  if (job != nullptr) job->FailAll(code, text, kJobFinished);
}

// --- operations ---

void CFtpControlConnection::AdvanceOperation(bool first) {
  if (job == nullptr) {
    operation = nullptr;
    return;
  }
  // Storing in place belongs to a single upload; if the flag stayed set, the next upload would be
  // written straight to its published name.
  storingInPlace_ = false;
  // If operation 0 is done, 1 has a line break in its path and 2 is fine, a first call skips 0,
  // fails 1 with -1 and stops at 2.
  int index = first ? 0 : job->currentOperation + 1;
  for (;; ++index) {
    operation = static_cast<CFtpOperation*>(job->SetCurrentOperation(index));
    // Past the last operation this is null, which the TYPE state takes as the sign to send QUIT.
    if (operation == nullptr) return;
    // Done before this attempt (a retried job), or taken over by a newer
    // upload.
    if (operation->status == kJobFinished) continue;
    if (IsSafeFtpArgument(operation->remotePath) && IsSafeFtpArgument(operation->temporaryName)) break;
    // A line break would end the command and start one of the path's own.
    operation->SetResult(-1, "Remote path holds CR, LF or NUL; nothing sent", kJobFinished);
  }
}

// The finished status makes AdvanceOperation skip this operation from now on. An upload may be
// completed with code 0 only after its size check and any rename, because the local source can be
// deleted here.
void CFtpControlConnection::Complete(int code, const char* text) {
  if (operation == nullptr) return;
  operation->SetResult(code, text, kJobFinished);
  // The source goes only once it is safely on the server.
  if (code == 0 && operation->deleteLocal != 0 && operation->type == kFtpStore)
    DeleteFileIfExists(operation->localPath.c_str());
}

// Each operation starts again at TYPE, even a CWD or MKD, and so passes through PASV or PORT as
// well.
int CFtpControlConnection::AfterOperation() {
  AdvanceOperation(false);
  return kFtpStateType;
}

// --- replies ---

void CFtpControlConnection::TakeInput() {
  // Received bytes gather in input_, which lasts between calls, so a reply may arrive in several
  // pieces.
  if (receiveBuffer->length == 0) return;
  input_.Append(*receiveBuffer);
  receiveBuffer->Empty();
  SetScanPosition(nullptr);
}

void CFtpControlConnection::ReceiveOn() {
  TakeInput();
  SetReceiving(1);
}

// Gives 1 with one whole reply in line, 0 when more bytes are needed and a negative value when the
// reader gives up on the input.
int CFtpControlConnection::NextReply(CStrBuf& line) {
  TakeInput();
  if (input_.length == 0) return 0;
  CStrBuf earlier;
  int rc = reader_.Read(input_, &earlier);
  if (rc <= 0) {
    // After a reader failure there is no telling where the next reply starts, so everything
    // gathered is dropped.
    if (rc < 0) {
      input_.Empty();
      reader_.Reset();
    }
    return rc;
  }
  // Just one reply is cut off and the rest is kept for the next call. From "150 Open\r\n226
  // Done\r\n" the first 10 bytes go, line gets the 8 without the line end, and "226 Done\r\n"
  // stays in input_.
  const char* lineFeed = static_cast<const char*>(memchr(input_.data, '\n', size_t(input_.length)));
  int end = lineFeed != nullptr ? int(lineFeed - input_.data) + 1 : input_.length;
  int keep = end;
  while (keep > 0 && (input_.data[keep - 1] == '\n' || input_.data[keep - 1] == '\r')) --keep;
  line.Assign(keep, input_.data);
  input_.KeepMid(end, input_.length - end);
  // The lines before the last one of a multi-line reply are kept apart; the size in an MLST answer
  // is read from them.
  replyLines_ = earlier;
  return 1;
}

int CFtpControlConnection::ReplyDeadline() const {
  CFtpClientMultiplexer* pool = Pool();
  return pool != nullptr && pool->replyDeadline > 0 ? pool->replyDeadline : kFtpReplyDeadline;
}

// The time runs from replyStart_, which is set when a job is assigned, a command is sent, the
// greeting is awaited or the data ends. With a deadline of 30 seconds a reply is late after more
// than 30, not at 30.
bool CFtpControlConnection::ReplyLate() const {
  return platform::WallClockNow() - replyStart_ > ReplyDeadline();
}

// False means keep waiting. A late or overlong reply is passed on as if one had arrived, with code
// -1 and a flag that HandleReply tests and clears before it looks at the text.
bool CFtpControlConnection::ReadReply(CStateRecord*, int* code, CStrBuf& text) {
  int rc = NextReply(text);
  if (rc == 0) {
    if (!ReplyLate()) return false;
    replyLate_ = true;
    text.Format("No complete reply within %d s", ReplyDeadline());
    *code = -1;
    return true;
  }
  if (rc < 0) {
    replyTooLong_ = true;
    text.Set("Reply too long");
    *code = -1;
    return true;
  }
  *code = std::atoi(std::string(text.c_str(), size_t(text.length < 3 ? text.length : 3)).c_str());
  return true;
}

// Picks the next state from the first digit of the reply; the numeric code is not used.
int CFtpControlConnection::HandleReply(CStateRecord* record, int, const CStrBuf& text) {
  const int id = record->id;
  // While quitting, whatever arrives ends the session. This comes before the job test, as the
  // job's results are settled by now.
  if (id == kFtpStateQuit || id == kFtpStateClosing) {
    SetReceiving(0);
    Disconnect(0);
    return kFtpStateClosing;
  }
  if (job == nullptr) return kFtpStateQuit;
  if (replyTooLong_) {
    replyTooLong_ = false;
    FailJob(-1, "Reply too long");
    return kFtpStateQuit;
  }
  if (replyLate_) {
    // A server that missed one deadline gets no second one for QUIT.
    replyLate_ = false;
    FailJob(-4, text.c_str());
    return kFtpStateClosing;
  }
  const std::string line = FirstLine(text);
  const bool ok = Starts(text, '2');
  switch (id) {
    case kFtpStateGreeting: {
      if (!ok) return kFtpStateQuit;
      // A provisional failure is put in before log-in, with the waiting status so that the
      // operations can still run; their own results replace it later.
      job->FailAll(-3, "Communications error", kJobWaiting);
      loginStep = 0;
      int length = 0;
      // The row lists the log-in states for this firewall type and its first entry is the first
      // command. loginStep is the position that FtpLoginReply moves on from.
      const int* row = FtpLoginRow(job->firewallLoginType, &length);
      return row != nullptr ? row[0] : kFtpStateQuit;
    }
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case kFtpStateSite:
    case kFtpStateOpen: {
      int failCode = 0;
      CStrBuf failText;
      int next = FtpLoginReply(job->firewallLoginType, &loginStep, text.c_str(), &failCode, failText);
      // A failure with its own code and text is used as it is. When the answer is just to quit,
      // the server's line becomes the reason, so the job does not end without one.
      if (failCode != 0) {
        FailJob(failCode, failText.c_str());
      } else if (next == kFtpStateQuit) {
        CStrBuf refused;
        refused.Format("Log-in refused (%s)", line.c_str());
        FailJob(-1, refused.c_str());
      }
      return next;
    }
    case kFtpStateAccount:
      return kFtpStateType;
    case kFtpStateType:
      if (ok) return job->passive != 0 ? kFtpStatePasv : kFtpStatePort;
      if (Starts(text, '5')) {
        FailJob(-1, "Couldn't set transfer type to binary");
        return kFtpStateQuit;
      }
      // Any other answer goes on without a data address. CWD and MKD need none, while a passive
      // transfer stops in RunTransfer because dataHost is empty.
      return kFtpStateCommand;
    case kFtpStatePasv:
      if (ok) {
        // The port comes as two numbers: a reply ending in 19,137 means 19 * 256 + 137 = 5001,
        // which passes the range test below, while one ending in 0,80 means port 80 and is
        // refused.
        if (ParsePasvReply(text.c_str(), dataHost, &dataPort) != 0) {
          dataHost.Empty();
          dataPort = 0;
          FailJob(-1, line.c_str());
          return kFtpStateQuit;
        }
        // The data connection goes to the control peer; a privileged port
        // there, or one of our own listeners, is never a data port.
        if (dataPort < 1024 || IsOwnListeningPort(dataPort)) {
          CStrBuf refused;
          refused.Format("Data port %d refused (%s)", dataPort, line.c_str());
          dataHost.Empty();
          dataPort = 0;
          FailJob(-1, refused.c_str());
          return kFtpStateQuit;
        }
        return kFtpStateCommand;
      }
      if (Starts(text, '5')) {
        FailJob(-1, "Passive mode (PASV) not supported");
        return kFtpStateQuit;
      }
      return kFtpStateCommand;
    case kFtpStatePort:
      if (ok) return kFtpStateCommand;
      if (Starts(text, '5')) {
        FailJob(-1, "Non passive mode (PORT command) not supported");
        return kFtpStateQuit;
      }
      return kFtpStateCommand;
    case kFtpStateCommand:
      if (operation != nullptr) {
        // A folder is remembered only when the server has confirmed MKD, since IsNewFolder answers
        // 0 for it from then on.
        if (ok && operation->type == kFtpMakeDir && Pool() != nullptr)
          Pool()->RememberFolder(operation->remotePath.c_str());
        // A refused CWD or MKD fails this operation alone; the session goes on to the next one.
        Complete(ok ? 0 : -6, line.c_str());
      }
      return AfterOperation();
    case kFtpStateDelete:
      if (!ok) {
        CStrBuf failed;
        failed.Format(
            "%s (the server would neither rename over the published file nor delete it: %s; the new one is "
            "left as '%s')",
            refusedRename_.c_str(), line.c_str(),
            operation != nullptr ? operation->temporaryName.c_str() : "");
        Complete(-6, failed.c_str());
        return AfterOperation();
      }
      // From here on the published file is gone, so a rename that fails again leads to
      // StoreInPlace and no longer to RenameFailed.
      replacedByDelete_ = true;
      return kFtpStateRenameFrom;
    case kFtpStateSize:
      return AfterProbe(id, ok, FtpSizeReplyValue(text.c_str()));
    case kFtpStateMlst:
      // A multi-line MLST answer carries its facts between the first and last lines, so the size
      // is taken from replyLines_ and not from text.
      return AfterProbe(id, ok, ok ? FtpMlstSizeOf(replyLines_.c_str()) : -1);
    case kFtpStateRenameFrom:
      // The normal answer to RNFR is in the 3xx group, as RNTO must follow; a 2xx is accepted as
      // well.
      if (ok || Starts(text, '3')) return kFtpStateRenameTo;
      if (replacedByDelete_) return StoreInPlace(line);
      return RenameFailed(line);
    case kFtpStateRenameTo:
      if (ok) {
        if (operation != nullptr && replacedByDelete_) operation->replacedByDelete = 1;
        Complete(0, line.c_str());
        return AfterOperation();
      }
      // Both flags must be clear, so this detour is taken at most once per upload. It runs SIZE,
      // MLST and LIST as needed on the published name, then DELE, RNFR and RNTO again.
      if (Starts(text, '5') && !replacedByDelete_ && !probingTarget_ && operation != nullptr &&
          FtpRefusedForExistingTarget(line.c_str())) {
        // Some servers will not rename over an existing file: when the
        // published file is there, it is deleted and the rename tried
        // again, so the page is missing only between the two. Any other
        // refusal leaves the published file alone.
        refusedRename_ = line;
        probingTarget_ = true;
        return kFtpStateSize;
      }
      if (replacedByDelete_) return StoreInPlace(line);
      return RenameFailed(line);
    default:
      return record->nextState;
  }
}

// --- commands ---

int CFtpControlConnection::Command(CStateRecord* record, const CStrBuf& command) {
  // Every value was checked before the job started; this is the last line
  // of defence against a command that smuggles in another one.
  if (!IsSafeFtpArgument(command)) {
    FailJob(-1, "Command holds CR, LF or NUL; nothing sent");
    // A refused QUIT goes straight to closing; returning the quit state there would build the same
    // command again.
    return record->id == kFtpStateQuit ? kFtpStateClosing : kFtpStateQuit;
  }
  sendBuffer->Empty();
  sendBuffer->Append(command);
  sendBuffer->Append("\r\n");
  SetSending(1);
  // This makes the state machine read a reply for this state before it moves on. SendDataCommand
  // clears it again for transfers.
  GetStateMachine()->waitingForReply = 1;
  replyStart_ = platform::WallClockNow();
  return record->id;
}

// Returning the state's own id means that a reply is now awaited; another id moves on to that
// state without one. QUIT is handled before the job test, so a session without a job can still end
// properly.
int CFtpControlConnection::SendCommand(CStateRecord* record) {
  const int id = record->id;
  if (id == kFtpStateQuit) {
    dataSocket.reset();
    listenSocket.reset();
    CStrBuf quit("QUIT");
    return Command(record, quit);
  }
  if (id == kFtpStateClosing) return kFtpStateFinished;
  if (job == nullptr) return kFtpStateQuit;
  CStrBuf command;
  const char* label = job->serverLabel.c_str();
  switch (id) {
    case kFtpStateGreeting:
      // The server speaks first, so nothing is sent; the reply's deadline starts now.
      GetStateMachine()->waitingForReply = 1;
      replyStart_ = platform::WallClockNow();
      return id;
    // Cases 3 to 8 are forms of USER and 10 to 12 forms of PASS; the firewall log-in type decides
    // which are sent. With user u, firewall user f and label s, case 7 sends "USER u@s f" and case
    // 8 "USER u@f@s".
    case 3:
      command.Format("USER %s", job->user.c_str());
      break;
    case 4:
      command.Format("USER %s", job->firewallUser.c_str());
      break;
    case 5:
      command.Format("USER %s@%s", job->user.c_str(), label);
      break;
    case 6:
      command.Format("USER %s@%s", job->firewallUser.c_str(), label);
      break;
    case 7:
      command.Format("USER %s@%s %s", job->user.c_str(), label, job->firewallUser.c_str());
      break;
    case 8:
      command.Format("USER %s@%s@%s", job->user.c_str(), job->firewallUser.c_str(), label);
      break;
    case 10:
      command.Format("PASS %s", job->password.c_str());
      break;
    case 11:
      command.Format("PASS %s", job->firewallPassword.c_str());
      break;
    case 12:
      command.Format("PASS %s@%s", job->password.c_str(), job->firewallPassword.c_str());
      break;
    case kFtpStateAccount:
      command.Format("ACCT %s", job->account.c_str());
      break;
    case kFtpStateSite:
      command.Format("SITE %s", label);
      break;
    case kFtpStateOpen:
      command.Format("OPEN %s", label);
      break;
    case kFtpStateType:
      if (operation == nullptr) {
        // Every operation has run and holds its own result.
        job->SetResult(0, "", kJobResultSet);
        return kFtpStateQuit;
      }
      // The last transfer's data address is dropped, so that if PASV gives none this time the
      // transfer stops instead of connecting to an old port.
      dataHost.Empty();
      dataPort = 0;
      command.Set("TYPE I");
      break;
    case kFtpStatePasv:
      command.Set("PASV");
      break;
    case kFtpStatePort:
      return OpenPort(record);
    case kFtpStateCommand:
      return StartTransfer(record);
    case kFtpStateDataOpen:
    case kFtpStateDataStart:
    case kFtpStateDataEnd:
      return RunTransfer(record);
    case kFtpStateDelete:
      if (operation == nullptr) return kFtpStateType;
      command.Format("DELE %s", operation->remotePath.c_str());
      break;
    case kFtpStateSize:
    case kFtpStateMlst:
      if (operation == nullptr) return kFtpStateType;
      command.Format("%s %s", id == kFtpStateSize ? "SIZE" : "MLST", ProbeName());
      break;
    case kFtpStateList:
      // TYPE I, PASV or PORT, then LIST in place of the operation's command.
      listing_ = true;
      return kFtpStateType;
    case kFtpStateRenameFrom:
      command.Format("RNFR %s", operation != nullptr ? operation->temporaryName.c_str() : "");
      break;
    case kFtpStateRenameTo:
      command.Format("RNTO %s", operation != nullptr ? operation->remotePath.c_str() : "");
      break;
    default:
      return record->nextState;
  }
  return Command(record, command);
}

// The server's IPv4 address as the control connection sees it; text may be null. Passive mode
// connects to it, and active mode accepts a data connection from it alone.
bool CFtpControlConnection::PeerAddress(sockaddr_in* address, CStrBuf* text) {
  if (socket == nullptr || socket->GetPeerSockaddr(address) != 0) return false;
  char dotted[INET_ADDRSTRLEN] = "";
  if (inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof(dotted)) == nullptr) return false;
  if (text != nullptr) text->Set(dotted);
  return true;
}

int CFtpControlConnection::OpenPort(CStateRecord* record) {
  // Each transfer gets a new listener, and the old one is closed first so that a fixed local data
  // port can be bound again.
  listenSocket.reset();
  dataSocket.reset();
  sockaddr_in local{};
  auto listener = std::make_unique<CServerSocket>();
  int port = 0;
  char text[INET_ADDRSTRLEN] = "";
  // Multi-homed hosts listen on the address the control connection uses.
  if (socket == nullptr || socket->GetLocalSockaddr(&local) != 0 ||
      listener->Create(kSocketAllOptions, kSocketStream) != 0 ||
      listener->BindAddress(local, job->localDataPort) != 0 || listener->Listen(kListenBacklog) != 0 ||
      listener->GetLocalAddress(sizeof(text), text, &port) != 0) {
    SetReceiving(0);
    SetSending(0);
    FailJob(-1, "Couldn't listen for the data connection");
    return kFtpStateQuit;
  }
  // The listener is ready before PORT goes out, because the server may connect at any moment after
  // that.
  listenSocket = std::move(listener);
  CStrBuf argument;
  // A configured address replaces the local one, for hosts that the server reaches under another
  // address. The port is the one the socket is really bound to.
  const char* address = job->portAddress.IsEmpty() ? text : job->portAddress.c_str();
  if (BuildPortArgument(address, port, argument) != 0) {
    FailJob(-1, "Invalid PORT address");
    return kFtpStateQuit;
  }
  CStrBuf command;
  command.Format("PORT %s", argument.c_str());
  return Command(record, command);
}

bool CFtpControlConnection::OpenLocalFile() {
  // An open file is kept and not opened again, which would start it from the beginning.
  if (localFile.IsOpen()) return true;
  return localFile.OpenPath(operation->localPath.c_str(),
                            operation->type == kFtpStore ? OpenRead : OpenCreate);
}

int CFtpControlConnection::SendDataCommand(CStateRecord* record, const CStrBuf& command) {
  // What the last transfer left is cleared: an old dataDone_ would stop MoveData and an old
  // finalReply_ would end this transfer at once. CloseData would be wrong here, as it also closes
  // the local file just opened and the listener just announced.
  dataDone_ = false;
  dataFailed_ = false;
  dataError_.Empty();
  finalReply_.Empty();
  transferBuffer.reset();
  transferOffset_ = 0;
  Command(record, command);
  // The replies to a transfer are read while its data moves.
  GetStateMachine()->waitingForReply = 0;
  return kFtpStateDataOpen;
}

int CFtpControlConnection::StartTransfer(CStateRecord* record) {
  if (operation == nullptr) return kFtpStateQuit;
  CStrBuf command;
  // During a listing the current operation is still the upload being checked, so this test has to
  // come before the operation's type.
  if (listing_) {
    command.Format("LIST %s", ProbeName());
    listingText_.Empty();
    return SendDataCommand(record, command);
  }
  switch (operation->type) {
    case kFtpStore:
    case kFtpRetrieve: {
      // The file is opened before the command goes out: a file that cannot
      // be read leaves no transfer waiting on the server.
      if (!OpenLocalFile()) {
        CStrBuf failed;
        failed.Format("Couldn't open file '%s' for %s", operation->localPath.c_str(),
                      operation->type == kFtpStore ? "read" : "write");
        // Nothing has been sent for this transfer yet, so the same session can go on with the next
        // operation.
        Complete(-5, failed.c_str());
        return AfterOperation();
      }
      // The temporary name is used when there is one, unless the upload is being stored in place
      // after the published file was deleted.
      const CStrBuf& name = operation->temporaryName.IsEmpty() || storingInPlace_ ? operation->remotePath
                                                                                  : operation->temporaryName;
      command.Format("%s %s", operation->type == kFtpStore ? "STOR" : "RETR", name.c_str());
      transferReply_.Empty();
      // Counts the bytes the data socket takes; ShortUpload compares the server's size with it, so
      // a repeated store has to start from zero.
      uploaded_ = 0;
      return SendDataCommand(record, command);
    }
    case kFtpChangeDir:
    case kFtpMakeDir:
      command.Format("%s %s", operation->type == kFtpChangeDir ? "CWD" : "MKD",
                     operation->remotePath.c_str());
      // These use the control connection alone, so the reply comes back through HandleReply.
      return Command(record, command);
    default:
      return kFtpStateQuit;
  }
}

// --- data connection ---

int CFtpControlConnection::RunState() {
  // Steps the current state through RunTransfer. With a job and an operation set, a state other
  // than the three data states just gets its own id back.
  auto* machine = GetStateMachine();
  return machine != nullptr ? RunTransfer(machine->GetRecord(machine->currentState)) : -1;
}

// One call is one step that does not wait for data or replies: returning the same id means there
// is more to do later.
int CFtpControlConnection::RunTransfer(CStateRecord* record) {
  if (record == nullptr) return -1;
  const int id = record->id;
  if (job == nullptr || operation == nullptr) return kFtpStateQuit;
  if (id == kFtpStateDataOpen) {
    // A reply that came early is kept in input_. Reading resumes through ReceiveOn in the next
    // state.
    TakeInput();
    SetReceiving(0);
    // In active mode the server makes the connection, and MoveData accepts it once it arrives.
    if (job->passive == 0) return kFtpStateDataStart;
    sockaddr_in peer{};
    CStrBuf peerText;
    if (dataHost.IsEmpty() || dataPort <= 0) {
      FailJob(-1, "No data address from the server");
      return kFtpStateQuit;
    }
    // The reply's host is ignored: data goes only to the server we talk to.
    if (!PeerAddress(&peer, &peerText)) {
      FailJob(-1, "Couldn't open the data connection");
      return kFtpStateQuit;
    }
    auto data = std::make_unique<CSocket>();
    int rc = data->Create(kDataSocketOptions, kSocketStream);
    if (rc == 0) rc = data->Connect(peerText.c_str(), dataPort, 0);
    if (rc == kSocketPending) return id;
    if (rc != 0) {
      FailJob(-1, "Couldn't open the data connection");
      return kFtpStateQuit;
    }
    dataSocket = std::move(data);
    return kFtpStateDataStart;
  }
  if (id != kFtpStateDataStart && id != kFtpStateDataEnd) return id;
  ReceiveOn();
  MoveData();
  // The final reply is read once and then kept, since a download may need further calls to drain
  // its data.
  if (finalReply_.IsEmpty()) {
    CStrBuf reply;
    int rc = NextReply(reply);
    if (rc < 0) {
      CloseData();
      FailJob(-1, "Reply too long");
      return kFtpStateQuit;
    }
    if (rc == 0) {
      // While no data connection is open (before the server's, or after
      // the data ended) the reply's deadline runs.
      if (dataSocket == nullptr && ReplyLate()) {
        CloseData();
        CStrBuf late;
        late.Format("No complete reply within %d s", ReplyDeadline());
        FailJob(-4, late.c_str());
        return kFtpStateClosing;
      }
      return id;
    }
    // The 1xx reply shows that the server accepted the command. From then on a 4xx or 5xx is the
    // result of the transfer and no longer a refusal to start it.
    if (Starts(reply, '1')) return kFtpStateDataEnd;
    if (listing_ && id == kFtpStateDataStart && (Starts(reply, '4') || Starts(reply, '5'))) {
      // No listing: the size stays unknown.
      CloseData();
      return FinishListing(-1);
    }
    // A 5xx before any 1xx ends the whole job. A 4xx at this point goes to FinishTransfer, which
    // fails only this operation with -3 and goes on to the next.
    if (id == kFtpStateDataStart && Starts(reply, '5')) {
      CloseData();
      FailJob(-1, FirstLine(reply).c_str());
      return kFtpStateQuit;
    }
    if (!Starts(reply, '2') && !Starts(reply, '4') && !Starts(reply, '5')) return id;
    finalReply_ = reply;
  }
  // A download's last bytes may still be on their way after the reply.
  if (Starts(finalReply_, '2') && (operation->type == kFtpRetrieve || listing_) && !dataDone_ &&
      dataSocket != nullptr)
    return id;
  // A copy is taken because the member is emptied before use, so the next transfer does not find
  // this reply.
  CStrBuf reply(finalReply_);
  finalReply_.Empty();
  return FinishTransfer(reply);
}

void CFtpControlConnection::MoveData() {
  if (dataDone_) return;
  if (dataSocket == nullptr) {
    if (job->passive != 0 || listenSocket == nullptr) return;
    CServerSocket* accepted = nullptr;
    CStrBuf from;
    listenSocket->Accept(&accepted, &from, nullptr);
    if (accepted == nullptr) return;
    // Held by a unique_ptr from the start, so that the early return below closes a connection from
    // a stranger.
    std::unique_ptr<CServerSocket> taken(accepted);
    sockaddr_in peer{};
    CStrBuf peerText;
    // Only the server may connect; anyone else is closed and listening
    // goes on until the state's time-out.
    if (!PeerAddress(&peer, &peerText) || strcmp(peerText.c_str(), from.c_str()) != 0) return;
    dataSocket = std::move(taken);
    return;
  }
  if (dataSocket->handle < 0) {
    EndData(true, "The data connection is closed");
    return;
  }
  // A LIST run to check an upload reads from the data socket although the operation's type is a
  // store.
  const bool sending = operation->type == kFtpStore && !listing_;
  CSelectSet set;
  if (sending)
    set.AddWrite(dataSocket->handle);
  else
    set.Add(dataSocket->handle, true);
  // A wait of 0 only asks for the present state, so this never blocks the loop.
  if (set.Select(0) < 0) return;
  if (set.HasException(dataSocket->handle)) {
    int error = dataSocket->GetError();
    char* text = WinsockErrorText(error);
    CStrBuf why;
    why.Format("An error on the data socket: %s", text != nullptr ? text : "");
    std::free(text);
    EndData(true, why.c_str());
    return;
  }
  if (sending) {
    if (set.IsWritable(dataSocket->handle)) SendFileData();
  } else if (set.IsReadable(dataSocket->handle)) {
    ReceiveFileData();
  }
}

// The pool waits for writing when this is true and for reading otherwise. Once all is sent it is
// false, or a writable socket would keep waking the loop for nothing.
bool CFtpControlConnection::DataToSend() const {
  return dataSocket != nullptr && !dataDone_ && !listing_ && operation != nullptr &&
         operation->type == kFtpStore;
}

// Reading the flag clears it, so one movement of data is reported to the pool once.
bool CFtpControlConnection::TakeDataMoved() {
  const bool moved = dataMoved_;
  dataMoved_ = false;
  return moved;
}

void CFtpControlConnection::SendFileData() {
  // The data connection sends whatever its socket takes: the send rate of
  // the control connection is its commands', and counting a page's bytes
  // into it held the upload (a pool's share is a few KB a second) and the
  // commands after it.
  if (!localFile.IsOpen()) return;
  // The next block is read only when the last one has been sent completely, so a partly sent block
  // is never lost.
  if (transferBuffer == nullptr || transferOffset_ >= transferBuffer->length) {
    transferBuffer = std::make_unique<CStrBuf>();
    transferOffset_ = 0;
    int read = localFile.ReadAppend(kFtpFileReadSize, transferBuffer.get());
    if (read <= 0) {
      // A read of nothing means either the end of the file or an error, and ferror tells them
      // apart. At the end, closing the data connection is what tells the server that the file is
      // complete.
      if (std::ferror(localFile.Stream()) != 0)
        EndData(true, "Couldn't read the local file");
      else
        EndData(false, nullptr);
      return;
    }
  }
  int sent = 0;
  int rc = dataSocket->Send(transferBuffer->data + transferOffset_, transferBuffer->length - transferOffset_,
                            &sent);
  // A full socket is no failure: sent stays 0 and the same bytes are offered on the next call.
  if (rc != 0 && rc != kSocketWouldBlock) {
    char* text = WinsockErrorText(platform::LastSocketError());
    CStrBuf why;
    why.Format("An error on the data socket: %s", text != nullptr ? text : "");
    std::free(text);
    EndData(true, why.c_str());
    return;
  }
  if (sent <= 0) return;
  // If the socket takes 600 of 1000 bytes, the offset becomes 600 and the next call sends the
  // remaining 400.
  transferOffset_ += sent;
  uploaded_ += sent;
  bytesSent += sent;
  dataMoved_ = true;
  // Progress restarts the state's time-out, so a large file may take longer than the 60 seconds
  // set in BuildStates.
  if (stateMachine != nullptr) stateMachine->entryTime = stateMachine->cachedClock = GetTime();
  if (transferOffset_ >= transferBuffer->length) {
    transferBuffer.reset();
    transferOffset_ = 0;
  }
}

void CFtpControlConnection::ReceiveFileData() {
  if (transferBuffer == nullptr) transferBuffer = std::make_unique<CStrBuf>();
  transferBuffer->Empty();
  int rc = dataSocket->Receive(*transferBuffer);
  if (rc == kSocketWouldBlock) return;
  // In a download the sender closes the connection to mark the end, so this is the normal finish.
  // Whether the file is whole is judged with the final reply.
  if (rc == kSocketPeerClosed) {
    EndData(false, nullptr);
    return;
  }
  if (rc != 0) {
    EndData(true, "An error on the data socket");
    return;
  }
  if (transferBuffer->length == 0) return;
  bytesReceived += transferBuffer->length;
  dataMoved_ = true;
  if (stateMachine != nullptr) stateMachine->entryTime = stateMachine->cachedClock = GetTime();
  // EndData frees the buffer.
  if (listing_) {
    // The limit is tested before the bytes are added: 65000 held and 1000 new make 66000, which is
    // over 65536 and fails the listing.
    if (listingText_.length + transferBuffer->length > kMaxListingBytes) {
      EndData(true, "Listing too long");
      return;
    }
    listingText_.Append(*transferBuffer);
  } else if (!localFile.Write(transferBuffer->length, transferBuffer->data, false)) {
    EndData(true, "Couldn't write the local file");
    return;
  }
  transferBuffer->Empty();
}

void CFtpControlConnection::EndData(bool failed, const char* why) {
  bool closed = true;
  // A download's file is closed here first because closing can report a write error; CloseData
  // would close it too but ignore the result.
  if (localFile.IsOpen() && operation != nullptr && operation->type == kFtpRetrieve)
    closed = localFile.Close();
  CloseData();
  dataDone_ = true;
  // The wait for the final reply gets its own full deadline, however long the data took.
  replyStart_ = platform::WallClockNow();
  if (failed || !closed) {
    dataFailed_ = true;
    dataError_.Set(why != nullptr ? why : "Couldn't write the local file");
  }
  ReceiveOn();
}

int CFtpControlConnection::FinishTransfer(const CStrBuf& reply) {
  const std::string line = FirstLine(reply);
  // So 226 gives 0, 426 gives -3 and 550 gives -1.
  int code = Starts(reply, '2') ? 0 : Starts(reply, '4') ? -3 : -1;
  if (listing_) {
    CloseData();
    input_.Empty();
    reader_.Reset();
    SetReceiving(0);
    return FinishListing(code == 0 && !dataFailed_ ? 0 : -1);
  }
  CStrBuf text(line.c_str());
  // A 2xx that arrives before the local file was sent to its end counts as a failure too, with
  // "Transfer incomplete" put before the server's line.
  if (code == 0 && (dataFailed_ || !dataDone_)) {
    // The server counted what arrived; the file did not arrive whole.
    code = -1;
    text.Format("%s (%s)", dataFailed_ ? dataError_.c_str() : "Transfer incomplete", line.c_str());
  }
  // Closed before CloseData, which would hide a failed close. For a download that is the last
  // chance to notice lost bytes.
  bool closed = !localFile.IsOpen() || localFile.Close();
  CloseData();
  if (!closed && code == 0) {
    code = -1;
    text.Set("Couldn't write the local file");
  }
  input_.Empty();
  reader_.Reset();
  SetReceiving(0);
  if (code == 0 && operation->type == kFtpStore) {
    // The whole reply is kept, as AfterProbe may look for a byte count in it and AfterSizeCheck
    // puts its first line in the result.
    transferReply_ = reply;
    probingTarget_ = false;
    // An upload stored in place keeps the earlier refusal and the fact of the deletion, which its
    // result text and a later failure still need.
    if (!storingInPlace_) {
      replacedByDelete_ = false;
      refusedRename_.clear();
    }
    return kFtpStateSize;
  }
  if (storingInPlace_) {
    CStrBuf lost;
    lost.Format(
        "%s (the published file was deleted and the new one would not move into its place; storing it "
        "under its name failed too: %s; the new one is left as '%s')",
        refusedRename_.c_str(), text.c_str(), operation->temporaryName.c_str());
    text = lost;
  }
  Complete(code, text.c_str());
  return AfterOperation();
}

// Compares in both directions, so a file that is too large fails as well. With 5000 bytes sent and
// 4096 on the server, the operation ends with -1 and true tells the caller to go on to the next
// one.
bool CFtpControlConnection::ShortUpload(long long size) {
  if (operation == nullptr || size == uploaded_) return false;
  CStrBuf failed;
  failed.Format("Upload incomplete: the server holds %lld of %lld bytes%s", size, uploaded_,
                operation->temporaryName.IsEmpty() ? "" : "; the published file is kept");
  Complete(-1, failed.c_str());
  return true;
}

const char* CFtpControlConnection::ProbeName() const {
  if (operation == nullptr) return "";
  // The published name is asked for while looking for an existing target, and also when the upload
  // went straight there; otherwise the new file is under its temporary name.
  if (probingTarget_ || storingInPlace_ || operation->temporaryName.IsEmpty())
    return operation->remotePath.c_str();
  return operation->temporaryName.c_str();
}

int CFtpControlConnection::FinishListing(int code) {
  // Cleared before AfterProbe, since that may lead back to TYPE, where a flag still set would send
  // another LIST in place of the next command.
  listing_ = false;
  long long size = -1;
  if (code == 0) size = FtpListingSizeOf(listingText_.c_str(), ProbeName());
  listingText_.Empty();
  return AfterProbe(kFtpStateList, code == 0, size);
}

int CFtpControlConnection::AfterProbe(int id, bool answered, long long size) {
  if (operation == nullptr) return AfterOperation();
  // In this mode the question is whether the published file exists, not how long it is. The first
  // probe that finds it leads to DELE; if none does, the refused rename is reported.
  if (probingTarget_) {
    // An MLST answer without a size still says the file is there.
    if (size >= 0 || (id == kFtpStateMlst && answered)) return kFtpStateDelete;
    if (id != kFtpStateList) return NextOf(id);
    // The published file is not known to be there: the refusal stands.
    return RenameFailed(refusedRename_);
  }
  // Without SIZE the server's own count in its final reply comes next; one
  // in groups parted by plain spaces that disagrees may be two numbers side
  // by side ("5 234 bytes"), so MLST or LIST decide.
  if (id == kFtpStateSize && size < 0) {
    bool spaced = false;
    size = FtpByteCountOf(transferReply_.c_str(), &spaced);
    // "5 234 bytes" reads as 5234. If 5234 bytes were sent, that settles it; if 234 were sent, the
    // size becomes unknown and MLST is asked next.
    if (spaced && size != uploaded_) size = -1;
  }
  // The first known size decides and later probes are not sent. A wrong one fails the upload
  // before any rename, so the published file is not replaced by a partial one.
  if (size >= 0) return ShortUpload(size) ? AfterOperation() : AfterSizeCheck();
  if (id != kFtpStateList) return NextOf(id);
  // With this setting a job accepts an upload whose size no probe could tell; a size that is known
  // and wrong has already failed above.
  if (job != nullptr && job->acceptUnverifiedSize != 0) return AfterSizeCheck();
  CStrBuf failed;
  if (operation->temporaryName.IsEmpty())
    failed.Set(
        "Upload not verified: the server told its size neither by SIZE, its final reply, MLST nor LIST");
  else
    failed.Format(
        "Upload not verified: the server told its size neither by SIZE, its final reply, MLST nor LIST; the "
        "published file is kept, the new one is left as '%s'",
        operation->temporaryName.c_str());
  Complete(-1, failed.c_str());
  return AfterOperation();
}

int CFtpControlConnection::StoreInPlace(const std::string& line) {
  if (operation == nullptr) return AfterOperation();
  // The published file is gone and the new one will not move into its
  // place: the page is stored again, under its own name.
  refusedRename_ = line;
  // Steers StartTransfer and ProbeName to the published name. The local file can be read again
  // because Complete, which may delete it, has not been called for this upload.
  storingInPlace_ = true;
  // A new data connection is needed, so the sequence starts again at TYPE and not at STOR.
  return kFtpStateType;
}

int CFtpControlConnection::RenameFailed(const std::string& line) {
  CStrBuf failed;
  const char* name = operation != nullptr ? operation->temporaryName.c_str() : "";
  if (replacedByDelete_)
    failed.Format(
        "%s (the server would not rename over the published file, which was deleted; the new one is left "
        "as '%s')",
        line.c_str(), name);
  else
    failed.Format("%s (the published file is kept; the new one is left as '%s')", line.c_str(), name);
  // Code -6 counts as retriable in the pool, so a job with retryUploads can store and rename the
  // file again.
  Complete(-6, failed.c_str());
  return AfterOperation();
}

int CFtpControlConnection::AfterSizeCheck() {
  if (operation != nullptr && storingInPlace_) {
    // The owner can see from this that the published file was deleted along the way, although the
    // upload succeeded.
    operation->replacedByDelete = 1;
    CStrBuf done;
    done.Format("%s (the server would not rename the new file into place: %s; it was stored under its name)",
                FirstLine(transferReply_).c_str(), refusedRename_.c_str());
    Complete(0, done.c_str());
    return AfterOperation();
  }
  // With a temporary name the upload is not finished yet: Complete is called after RNTO has been
  // accepted.
  if (operation != nullptr && !operation->temporaryName.IsEmpty()) return kFtpStateRenameFrom;
  Complete(0, FirstLine(transferReply_).c_str());
  return AfterOperation();
}

// --- time-out ---

int CFtpControlConnection::OnTimeout() {
  if (job != nullptr) {
    CStrBuf text;
    // The state and the job's settings choose the wording; the code is -4 in each case.
    const int state = GetState();
    if (state == kFtpStateConnect || state == kFtpStateGreeting)
      // No session was had: the data connection is not what failed.
      text.Set("Communications Error (time-out)");
    else if (job->passive != 0)
      text.Set(
          "Passive FTP: Timeout error, remote server/firewall may not allow connections on required port");
    else if (!job->portAddress.IsEmpty())
      text.Format(
          "Timeout while listening for data connection: perhaps your firewall does not allow connections in "
          "to "
          "%s:%ld",
          job->portAddress.c_str(), long(job->localDataPort));
    else
      text.Format(
          "Timeout while listening for data connection: perhaps your firewall does not allow connections in "
          "to "
          "port %ld",
          long(job->localDataPort));
    FailJob(-4, text.c_str());
  }
  // The job stays assigned, with its failure recorded; the pool takes it back through ReleaseJob
  // and decides about another attempt in EndJob.
  CloseData();
  Disconnect(0);
  return 0;
}

}  // namespace vireloft
