/*
 * Default behaviour that plug-ins of the e-mail processor inherit: ready for any e-mail, deaf to
 * notifications, and configured with nothing but a priority. The domain and administrator lookups
 * go through the processor pointer and fall back to an empty string or null while it is unset.
 */
#include "shared/mail/processor/email_process.h"

#include <string>

#include "shared/core/config/config_file.h"
#include "shared/mail/processor/email_processor.h"

namespace vireloft {

CEmailProcess::CEmailProcess(const char* name, const char* section)
    : CStateRecord(-1, -1, -1, name), CServiceComponent(name, section) {}

CEmailProcess::~CEmailProcess() = default;

bool CEmailProcess::IsReady(CEmailMessage* /*email*/) { return true; }

void CEmailProcess::OnNotify(int /*value*/) {}

int CEmailProcess::Configure(CConfigFile* configuration, CXmlNode* descriptor, const char* /*sectionUid*/) {
  if (configuration != nullptr) {
    std::string key = std::string(Section()) + ":processpriority";
    int value = priority;
    // value starts as the current priority and is copied back only for a result of -1 or more, so
    // a lower result leaves the field as it was.
    if (configuration->GetInt(descriptor, key.c_str(), value, nullptr, -1, -1) >= -1) priority = value;
  }
  return 1;
}

long CEmailProcess::MemoryUsage(CStrBuf& /*detail*/) { return BaseMemoryUsage(); }

const char* CEmailProcess::GetPrimaryDomain() {
  return processor != nullptr ? processor->GetPrimaryDomain() : "";
}

CLocalDomainList* CEmailProcess::GetLocalDomains() {
  return processor != nullptr ? processor->GetLocalDomains() : nullptr;
}

CStringList* CEmailProcess::GetAdministrators() {
  return processor != nullptr ? processor->GetAdministrators() : nullptr;
}

const char* EntryTypeName(int type) {
  switch (type) {
    case 2:
      return "Group";
    case 3:
      return "Route";
    case 4:
      return "Responder";
    case 5:
      return "Challenge sender";
    default:
      return "User";
  }
}

}  // namespace vireloft
