#pragma once

#include "shared/core/component/service_object.h"
#include "shared/net/connection/state_record.h"

namespace vireloft {

class CEmailMessage;
class CEmailProcessor;
class CEmailStore;
class CLocalDomainList;
class CStringList;

// A plug-in of the e-mail processor: one state of its machine (the record's
// id and next state are assigned by CEmailProcessor::BuildProcessStates)
// and a component with its own section, log and main switch. The section
// is the word written into an e-mail's "processed" list once the plug-in
// ran on it. Plug-ins are C++ classes an owner creates, adds with
// CEmailProcessor::AddProcess and keeps: the processor never deletes one.
// Main-loop thread only.
class CEmailProcess : public CStateRecord, public CServiceComponent {
 public:
  static constexpr int kDefaultPriority = 5;

  CEmailProcess(const char* name, const char* section);
  ~CEmailProcess() override;

  // False leaves the e-mail in the source store for a later attempt.
  virtual bool IsReady(CEmailMessage* email);
  // The e-mail the chain goes on with (the same, changed, or a replacement
  // the plug-in made; the processor owns it), or null: the plug-in disposed
  // of the e-mail and the chain ends. store is the processing store, or
  // the e-mail's own store for an inline run.
  virtual CEmailMessage* Process(CEmailStore* store, CEmailMessage* email) = 0;
  virtual void OnNotify(int value);

  // Reads processpriority of the plug-in's section; 1. The log is the
  // owner's to configure.
  int Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* sectionUid) override;
  long MemoryUsage(CStrBuf& detail) override;

  // Through the processor; GetLocalDomains answers null without one.
  const char* GetPrimaryDomain();
  CLocalDomainList* GetLocalDomains();
  CStringList* GetAdministrators();

  CEmailProcessor* processor = nullptr;  // set by AddProcess, not owned
  int inlineFlag = 0;                    // also runs inside SubmitEmail
  int processFlags = 0;                  // the plug-in's own bits
  int priority = kDefaultPriority;       // lowest runs first
};

// The label of a directory entry type: 2 "Group", 3 "Route", 4 "Responder",
// 5 "Challenge sender", any other "User".
const char* EntryTypeName(int type);

}  // namespace vireloft
