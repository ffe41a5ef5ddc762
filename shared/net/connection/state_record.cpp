/*
 * Builds and frees one state record; the name is a strdup copy, so the destructor must release it
 * with free.
 */
#include "shared/net/connection/state_record.h"

#include <cstdlib>
#include <cstring>

namespace vireloft {

CStateRecord::CStateRecord(int stateId, int nextStateId, int failureStateId, const char* stateName)
    : id(stateId), nextState(nextStateId), failureState(failureStateId) {
  if (stateName != nullptr) name = strdup(stateName);
}

CStateRecord::~CStateRecord() { std::free(name); }

}  // namespace vireloft
