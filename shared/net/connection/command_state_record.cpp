/*
 * Builds state records that carry a command, its expected reply and a description, copying each
 * text into its own buffer.
 */
#include "shared/net/connection/command_state_record.h"

namespace vireloft {

CCommandStateRecord::CCommandStateRecord(int code, int stateId, int nextStateId, int failureStateId,
                                         const char* commandText, const char* replyText,
                                         const char* descriptionText)
    : CStateRecord(stateId, nextStateId, failureStateId, commandText) {
  commandCode = code;
  // A null text skips Set and leaves that buffer as constructed.
  if (descriptionText != nullptr) description.Set(descriptionText);
  if (replyText != nullptr) reply.Set(replyText);
  if (commandText != nullptr) command.Set(commandText);
}

// Delegates with the state id passed twice, so a record for state 5 also gets command code 5.
CCommandStateRecord::CCommandStateRecord(int stateId, int nextStateId, int failureStateId,
                                         const char* commandText, const char* replyText,
                                         const char* descriptionText)
    : CCommandStateRecord(stateId, stateId, nextStateId, failureStateId, commandText, replyText,
                          descriptionText) {}

CCommandStateRecord::~CCommandStateRecord() = default;

}  // namespace vireloft
