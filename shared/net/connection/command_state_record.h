#pragma once

#include "shared/base/text/str_buf.h"
#include "shared/net/connection/state_record.h"

namespace vireloft {

// A state that stands for a protocol command: its description, the reply
// it expects and the command text, which is also the record's name.
// Main-loop thread only, no locks.
class CCommandStateRecord : public CStateRecord {
 public:
  CCommandStateRecord(int code, int stateId, int nextStateId, int failureStateId, const char* commandText,
                      const char* replyText, const char* descriptionText);
  // The state id serves as the command code too.
  CCommandStateRecord(int stateId, int nextStateId, int failureStateId, const char* commandText,
                      const char* replyText, const char* descriptionText);
  ~CCommandStateRecord() override;

  CStrBuf description;
  CStrBuf reply;
  CStrBuf command;
};

}  // namespace vireloft
