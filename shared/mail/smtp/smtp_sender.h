#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "shared/base/containers/bucket_table.h"
#include "shared/base/containers/match_list.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/str_buf.h"
#include "shared/mail/address/email_address.h"
#include "shared/mail/store/item_store.h"
#include "shared/net/connection/client_multiplexer.h"
#include "shared/platform/fs/folder_watch.h"

namespace vireloft {

class CEmailStore;
class CLogFile;
class CNdrSettings;
class CQueuedEmail;
class CSmtpMessage;
class CSmtpSession;
class CStatisticBase;

// One entry of the sender-route file: mail from address goes to host:port,
// with credentials when a user is given. The address is the table key.
class CSenderRoute : public CNamedObject {
 public:
  CSenderRoute() = default;
  ~CSenderRoute() override = default;

  const char* Address() const { return name; }

  // Parses one line of the file: fields split at ',' and TAB, empty fields
  // skipped; address, host, port, then user, password and "PLAIN" or
  // anything else (LOGIN). Null for a line of fewer than 3 fields.
  static std::unique_ptr<CSenderRoute> Parse(const char* line);

  CStrBuf host;
  int port = 25;
  int authType = 0;
  CStrBuf user;
  CStrBuf password;
};

// Sender routes by envelope sender: 1024 buckets, keys compared ignoring
// case (stored in lower case); keys holding '*' or '?' are patterns tried in
// insertion order after the exact search. Owns its routes.
class CSenderRouteTable : public CBucketTable {
 public:
  CSenderRouteTable() : CBucketTable(1024) {}
  ~CSenderRouteTable() override { DeleteItems(); }
  CSenderRoute* FindRoute(const char* address) { return static_cast<CSenderRoute*>(Find(address)); }
};

// The outbound SMTP client: a client multiplexer ("SMTPSender", 4
// connections) whose connections are SMTP sessions. It holds the settings,
// routes and logs the sessions read, and the filing operations a session
// calls when it finishes a message. The relay configures it; the sessions
// are its own. Main-loop thread only, no locks; the two HELO lines are
// process-wide and written only by the relay's configuration on that thread.
class CSmtpSender : public CClientMultiplexer {
 public:
  CSmtpSender();
  ~CSmtpSender() override;

  // The process-wide greeting lines: to the configured mail server (local)
  // and to every other server (remote); both "HELO" until configured.
  static CStrBuf& RemoteHelo();
  static CStrBuf& LocalHelo();

  // --- Multiplexer slots ---
  // Syncs the folders that moves changed once no session is busy any
  // more, and watches an empty queue folder.
  void PrepareSelect(CSelectSet& set) override;
  void Stop() override;
  CConnection* CreateConnection() override;
  bool ActivateConnection(CConnection* connection, CSelectSet* set) override;
  bool OnConnectionError(CConnection* connection, int code, const char* text) override;

  // A new session aimed at the mail server (host, port, no TLS), owned by
  // the caller, with the ESMTP flag copied.
  virtual CSmtpSession* CreateSession();
  // Gives an idle session work: 1 when it was given some, else 0.
  virtual int SendQueued(CSmtpSession* session);
  // The next message for a session, or null: the retry scan when due, the
  // out-store recovery, then the next message of the queue store that
  // passes the hop check, moved into the out store.
  virtual std::unique_ptr<CSmtpMessage> TakeNextMessage();
  // A failed connection attempt, a broken connection or a time-out (code
  // -4) of the session; the session's next state is set. 1.
  virtual int OnConnectResult(CSmtpSession* session, int code, const char* text);

  // --- Filing, called by sessions; the message stays the session's ---
  // A message whose move into the retry or error store fails stays in the
  // out store, saved with its results; the recovery files it later.
  virtual void OnSent(CSmtpMessage* message);
  // The store's move result.
  virtual int QueueForRetry(CSmtpMessage* message);
  virtual void DeliveryFailed(CSmtpMessage* message, const char* systemType);
  // Files a failed message (error store or removal); the relay sends the
  // report first.
  virtual void OnDeliveryFailed(CSmtpMessage* message, const char* systemType);
  // The log of the sender and its sessions (not the protocol log).
  virtual CLogFile* GetLog() = 0;

  // --- Routing data ---
  void SetStores(CEmailStore* queue, CEmailStore* out, CEmailStore* retry, CEmailStore* error,
                 CEmailStore* sent, CEmailStore* extra);
  CSenderRoute* FindSenderRoute(const char* address);
  // The route text ("host[:port]") of the domain, or null.
  const char* FindDomainRoute(const char* domain);
  void AddDomainRoute(const char* domain, const char* route);
  void ClearDomainRoutes();
  // Rebuilds the domain routes from "domain:host[:port],..."; entries
  // without ':' are ignored.
  void ParseDomainRoutes(const char* text);
  // Loads the sender-route file when it is newer than the loaded one;
  // deletes the routes when it is missing or empty.
  void LoadSenderRoutes();
  bool IsSingleRecipientDomain(const char* domain);
  // Fills the own host name from the host resolver and the computer name
  // from the system where they are empty.
  void GetOwnHostNames();
  // The name a greeting without a domain carries: the own host name, else
  // the computer name, in brackets when it is an address.
  void GetHeloName(CStrBuf& out);

  // Files every out-store message that no session holds: one with "error"
  // metadata as failed (no new report), any other back to the queue. The
  // number filed.
  int RecoverOutStore();
  // Moves the retry store's messages that are due into the queue store.
  void ScanRetryStore();
  // Whether a session delivers the message of that uid.
  bool IsHeldBySession(const char* uid) const;
  // Syncs the folders that moves changed since the last flush; false when a
  // sync failed.
  bool FlushSyncs() { return pendingSyncs_.Flush(); }
  // Called by a session before it sends the end of a message's text, where
  // the server takes it over: the moves that brought the message to the
  // session are synced first, with every other move not yet synced.
  void BeforeEndOfData(CSmtpMessage* message);
  // Folder syncs done for the sender's moves so far.
  uint64_t FolderSyncCount() const { return pendingSyncs_.SyncCount(); }

  // --- Settings (the relay's configuration sets them) ---
  int addReceived = 0;      // headerreceivedfrom
  int scanFixOutbound = 0;  // scanfixoutbound
  int esmtp = 0;
  CEmailStore* queueStore = nullptr;
  CEmailStore* outStore = nullptr;
  CEmailStore* errorStore = nullptr;
  CEmailStore* retryStore = nullptr;
  int64_t lastRetryScan = 0;
  int keepSent = 0;  // storesent
  int sentSystemTypes = 0;
  CEmailStore* sentStore = nullptr;
  CEmailStore* extraStore = nullptr;
  int keepErrors = 0;  // storeerrors
  int errorSystemTypes = 0;
  CStrBuf mailServerHost;   // host
  int mailServerPort = 25;  // port
  int authType = 0;
  CStrBuf authId;
  CStrBuf authUser;
  CStrBuf authPass;
  int smartTls = 0;  // smartssl
  int smartAuthType = 0;
  CStrBuf smartAuthId;
  CStrBuf smartAuthUser;
  CStrBuf smartAuthPass;
  int maxRetry = 3;
  int maxRetryAction = 0;
  CStrBuf maxRetryForward;
  int retryPeriod = 3600;  // seconds
  std::unique_ptr<CStringList> administrators;
  int useSmartHost = 0;
  CStrBuf smartHost;
  int smartPort = 0;
  std::unique_ptr<CMatchList> singleRecipientDomains;
  std::unique_ptr<CLocalDomainList> localDomains;
  std::unique_ptr<CNamedItemMap> domainRoutes;  // values: malloc'ed route texts
  int maxHops = 100;
  int removeHops = 0;
  CStr senderRouteFile;
  int64_t senderRouteTime = 0;
  std::unique_ptr<CSenderRouteTable> senderRoutes;
  std::unique_ptr<CLogFile> protocolLog;  // "SMTPOut", while smtplogging is on
  int protocolLogging = 0;
  // AUTH over a connection without TLS only when this is on.
  int allowPlainAuth = 0;
  // The smart host's certificate is accepted unverified when this is on.
  int smartSslAllowUntrusted = 0;
  CStrBuf ownHostName;
  CStrBuf computerName;
  // The computer's full name (GetLocalFullHostName), empty when unknown.
  CStrBuf fullHostName;
  bool fullHostNameAsked = false;  // looked up, found or not (again at a configuration)
  std::unique_ptr<CNdrSettings> ndrSettings;
  // Counters of the statistics manager, not owned; null until registered.
  CStatisticBase* emailSent = nullptr;
  CStatisticBase* emailError = nullptr;
  CStatisticBase* emailSentKBytes = nullptr;
  // Bytes sent in DATA not yet counted in whole KiB.
  int64_t sentByteRemainder = 0;

 protected:
  // Files a failed message without a report: into the error store when the
  // settings keep it, else removed.
  void FileFailed(CQueuedEmail* email);
  // A move out of the out store failed: the message stays there, saved.
  void KeepInOutStore(CQueuedEmail* email, const char* storeName, CEmailStore* target, int code);

  // While one lives, renaming moves out of the sender's stores leave their
  // folder syncs to the sender's batch, flushed once for all of them before
  // the end of a message's text goes out (BeforeEndOfData), when no session
  // is busy any more, or when the sender stops.
  class BatchedSyncs {
   public:
    explicit BatchedSyncs(CSmtpSender& sender);
    ~BatchedSyncs();
    BatchedSyncs(const BatchedSyncs&) = delete;
    BatchedSyncs& operator=(const BatchedSyncs&) = delete;

   private:
    // One slot per store of the sender; taken on every pass, so no heap.
    std::array<std::pair<CItemStore*, CFolderSyncs*>, 6> previous_{};
    size_t count_ = 0;
  };

  CFolderSyncs pendingSyncs_;
  bool outRecovered_ = false;  // the first pick-up's recovery ran
  // Queued messages a store refused, passed over until the next retry scan.
  std::set<std::string> heldBack_;
  // The last listing of the queue folder: empty, when, and the store's
  // arrival count then.
  bool queueEmpty_ = false;
  int64_t queueScanMs_ = 0;
  uint64_t queueArrivals_ = 0;
  // New files in the queue folder (dropped in from outside) end the wait
  // of an empty queue at once; the interval stays for what it misses.
  platform::CFolderWatch queueWatch_;
  std::string watchedFolder_;
  bool queueTouched_ = false;  // a message was handed out since the last listing
  // The set this pass's preparation put the watch in (null when it did
  // not), and, while idle sessions are offered work, whether that set's
  // wait found the watch quiet: then nothing arrived and the watch is not
  // read.
  const CSelectSet* watchPolledIn_ = nullptr;
  bool watchQuiet_ = false;
};

}  // namespace vireloft
