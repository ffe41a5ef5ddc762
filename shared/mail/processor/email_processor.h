#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/containers/ptr_array.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/component/service_object.h"
#include "shared/mail/processor/count_index_file.h"
#include "shared/mail/processor/email_process.h"
#include "shared/mail/store/email_store.h"
#include "shared/net/connection/state_machine.h"

namespace vireloft {

class CEmailMessage;
class CLocalDomainList;
class CStatisticBase;
class CStringList;
class CUserDatabase;

// Chooses what MoveOrCopyEmail moves: the e-mail itself or another one.
class CEmailMoveFilter {
 public:
  virtual ~CEmailMoveFilter() = default;
  virtual CEmailMessage* Filter(CEmailStore* from, CEmailMessage* email) = 0;
};

// Runs e-mails through plug-ins: LOAD EMAIL takes one from the source store
// (counting it in the statistics and the user database's route statistics)
// and moves it to the processing store, each plug-in (a state of its own,
// lowest priority first) may change, replace or take it, and STORE EMAIL
// files it in the done store. An e-mail that cannot be filed stays in the
// processing store with its object kept, and STORE EMAIL tries again; at
// the first LOAD EMAIL after SetStores every e-mail left in the processing
// store goes back to the source store (plug-ins its "processed" list names
// do not run again). Owns its three state records, the local-domain list,
// the administrator list and the two count indexes; the stores, the user
// database and the plug-ins belong to the owner and outlive the processor.
// Main-loop thread only (the step and the control commands); the stores
// lock themselves.
class CEmailProcessor : public CStateMachine, public CServiceComponent, public CEmailSubmitter {
 public:
  enum StateId { kLoadEmail = 0, kStoreEmail = 1, kProcessEmail = 2, kFirstProcess = 3 };
  // Saves of the count indexes, by "EmailProcessed".
  static constexpr uint32_t kRewriteEvery = 500;
  static constexpr uint32_t kAppendEvery = 25;
  // Tries of FetchNextEmail past e-mails a plug-in is not ready for.
  static constexpr int kFetchTries = 50;
  // Route flags: sender side local, recipient local, outbound mark.
  static constexpr int kRouteSenderLocal = 0x1;
  static constexpr int kRouteRecipientLocal = 0x2;
  static constexpr int kRouteOutbound = 0x100;
  // Limits of the control commands.
  static constexpr int64_t kMaxDomainIndexBytes = 16 << 20;
  static constexpr int kMaxOutboundItems = 10000;

  CEmailProcessor();
  ~CEmailProcessor() override;

  // Takes the plug-in into the chain (not its ownership) and clears process.
  void AddProcess(CEmailProcess*& process);
  void SetStores(CEmailStore* source, CEmailStore* processing, CEmailStore* done);
  void SetUserDatabase(CUserDatabase* database) { userDatabase_ = database; }
  void SetSubmissionStore(CEmailStore* store) { submissionStore_ = store; }
  void SetMoveFilter(CEmailMoveFilter* filter) { moveFilter_ = filter; }
  // The owner's indexes (taken); null removes one.
  void SetOutboundIndex(std::unique_ptr<CCountIndexFile> index) { outboundIndex_ = std::move(index); }
  void SetInternalIndex(std::unique_ptr<CCountIndexFile> index) { internalIndex_ = std::move(index); }
  CCountIndexFile* OutboundIndex() { return outboundIndex_.get(); }
  CCountIndexFile* InternalIndex() { return internalIndex_.get(); }
  // The working folder's "data" folder; tests point it elsewhere.
  void SetDataFolder(const char* folder) { dataFolder_ = folder != nullptr ? folder : "data"; }

  void BuildProcessStates();
  CEmailProcess* FindProcess(const char* name);
  int Step(CStateRecord* record) override { return ProcessEmail(record); }
  int OnTimeout() override { return 0; }
  virtual int ProcessEmail(CStateRecord* current);
  virtual void NotifyProcesses(int value);
  int SubmitEmail(CEmailStore* from, CEmailMessage*& email, int copy, int runInline) override;
  int AddInternalUser(const char* user);
  int GetProcessFlags();
  bool IsLocalAddress(const char* address);

  CLocalDomainList* GetLocalDomains() { return localDomains_.get(); }
  CStringList* GetAdministrators() { return administrators_.get(); }
  CEmailStore* GetProcessingStore() { return processingStore_; }
  const char* GetPrimaryDomain();
  CEmailMessage* CurrentEmail() { return email_; }
  int ProcessCount() const { return processes_.count; }
  CEmailProcess* ProcessAt(int index) const { return processes_.GetAt(index); }

  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  void RegisterStatistics() override;
  int HandleCommand(const char* command, int flag, CHttpRequest* request, CSendBuffer* reply) override;
  long MemoryUsage(CStrBuf& detail) override;

  // Full save (force) or the save "EmailProcessed" asks for.
  void FlushIndexes(bool force);
  int MoveOrCopyEmail(CEmailStore* from, CEmailMessage* email, CEmailStore* to, int copy);

 private:
  CEmailMessage* FetchNextEmail();
  bool AnalyseRecipients();
  void UpdateStatistics();
  void EnsureDirection(CEmailMessage* email);
  void RecoverProcessingStore();
  int RunProcess(int index);
  // Runs the plug-in's Process; false when it threw (logged).
  bool CallProcess(CEmailProcess* process, CEmailStore* store, CEmailMessage*& email);
  void CountOutbound(const std::string& address);
  int ListOutboundRecipients(CSendBuffer* reply);
  int SetOutboundRecipients(CHttpRequest* request);
  int GetDomainIndex(CHttpRequest* request, CSendBuffer* reply);
  void ImportOutboundRecipients();
  void Add(CStatisticBase* statistic, int n);
  std::string DataPath(const char* name) const;
  void Logf(int type, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void FlushLog();

  // The user database's route statistics (email_processor_routes.cpp).
  int RecordRoute(const char* sender, const char* recipient, int64_t size, int flags);
  int ClearRouteFlags(const char* sender, const char* recipient, int flags);
  int ListRouteRecipients(int flags, CStringList* recipients);
  void CommitRoutes();

  CUserDatabase* userDatabase_ = nullptr;   // not owned
  CEmailStore* submissionStore_ = nullptr;  // not owned
  CEmailMessage* email_ = nullptr;          // owned while processed
  CEmailStore* sourceStore_ = nullptr;      // not owned
  CEmailStore* processingStore_ = nullptr;  // not owned
  CEmailStore* doneStore_ = nullptr;        // not owned
  CPtrArray<CEmailProcess> processes_;      // not owned; sorted once built
  int statesBuilt_ = 0;
  CEmailMoveFilter* moveFilter_ = nullptr;  // not owned
  std::unique_ptr<CLocalDomainList> localDomains_;
  std::unique_ptr<CStringList> administrators_;
  int primaryIndex_ = 0;
  std::unique_ptr<CCountIndexFile> outboundIndex_;
  std::unique_ptr<CCountIndexFile> internalIndex_;
  CStatisticBase* processed_ = nullptr;
  CStatisticBase* in_ = nullptr;
  CStatisticBase* inKBytes_ = nullptr;
  CStatisticBase* internal_ = nullptr;
  CStatisticBase* internalKBytes_ = nullptr;
  CStatisticBase* out_ = nullptr;
  CStatisticBase* outKBytes_ = nullptr;
  CStatisticBase* relay_ = nullptr;
  uint32_t processedCount_ = 0;  // without a statistics manager
  bool recoverPending_ = false;
  int storeFailure_ = 0;  // the done store's code last logged
  std::string dataFolder_ = "data";
};

}  // namespace vireloft
