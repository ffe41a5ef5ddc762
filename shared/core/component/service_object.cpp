/*
 * Gives service objects their base behaviour: hooks that do nothing unless overridden, log
 * opening, and the switch placed before Configure. ConfigureWithMainSwitch settles the active flag
 * first and then goes on to either Configure or OnDisabled, answering 1 for an object that is
 * switched off. Components add a set of optional folder strings and a list of disabled files,
 * which BaseMemoryUsage adds up.
 */
#include "shared/core/component/service_object.h"

#include <algorithm>
#include <cstring>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/core/config/config_file.h"
#include "shared/core/log/log_file.h"
#include "shared/core/model/service_result.h"

namespace vireloft {

CServiceObject::CServiceObject(const char* displayName, const char* section)
    : displayName_(displayName != nullptr ? displayName : ""), section_(section != nullptr ? section : "") {}

CServiceObject::~CServiceObject() = default;

int CServiceObject::OnIdle(int /*idlePasses*/) { return 0; }

CLogFile* CServiceObject::CreateLog() { return new CLogFile(displayName_.c_str(), 0, 1, 1); }

CLogFile* CServiceObject::OpenLog() {
  // The old log is destroyed before its successor is made, so two logs of one name do not exist
  // together. Pointers from an earlier OpenLog end here.
  log.reset();
  log.reset(CreateLog());
  return log.get();
}

int CServiceObject::ConfigureWithMainSwitch(CConfigFile* configuration, CXmlNode* descriptor) {
  int on = 1;
  if (configuration != nullptr && descriptor != nullptr) {
    std::string reference = section_ + ":mainswitch";
    // The switch is read only when the descriptor declares it; otherwise `on` keeps its 1. A
    // section "smtp" gives the reference "smtp:mainswitch".
    CConfigParameter known(descriptor, reference.c_str(), nullptr, 0);
    if (known.parameterNode != nullptr || known.typesNode != nullptr) {
      configuration->GetBool(descriptor, reference.c_str(), on, nullptr, -1, -1);
    }
  }
  if (on) {
    // Set before Configure runs, and left at 1 even when Configure answers 0.
    active = 1;
    return Configure(configuration, descriptor, nullptr);
  }
  active = 0;
  OnDisabled();
  return 1;
}

CServiceComponent::CServiceComponent(const char* displayName, const char* section)
    : CServiceObject(displayName, section) {}

CServiceComponent::~CServiceComponent() = default;

void CServiceComponent::SetUpdater(CHTTPFileCacheUpdater* /*updater*/) {}

int CServiceComponent::HandleCommand(const char* /*command*/, int /*flag*/, CHttpRequest* /*request*/,
                                     CSendBuffer* /*reply*/) {
  return kServiceMethodNotFound;
}

CEmailStore* CServiceComponent::GetStore(int /*index*/) { return nullptr; }

long CServiceComponent::BaseMemoryUsage() const {
  long bytes = 0;
  for (const std::optional<std::string>* s :
       {&fileRoot, &customFolder, &folderPattern, &includePatterns, &excludePatterns}) {
    if (s->has_value()) bytes += long((*s)->size());
  }
  if (disabledList != nullptr) {
    // One pointer per item, then each text with its terminator: two items of 10 characters add 16
    // + 22 bytes with 8-byte pointers.
    bytes += long(sizeof(CStrList)) + long(disabledList->count) * long(sizeof(char*));
    for (int i = 0; i < disabledList->count; ++i) {
      const char* item = disabledList->GetAt(i);
      if (item != nullptr) bytes += long(strlen(item)) + 1;
    }
  }
  return bytes;
}

namespace {

std::optional<std::string> ForwardSlashes(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

void CServiceComponent::SetFileCommandFolders(const char* root, const char* custom, const char* folders,
                                              const char* includes, const char* excludes) {
  fileRoot = ForwardSlashes(root);
  customFolder = ForwardSlashes(custom);
  folderPattern = ForwardSlashes(folders);
  includePatterns = ForwardSlashes(includes);
  excludePatterns = ForwardSlashes(excludes);
}

}  // namespace vireloft
