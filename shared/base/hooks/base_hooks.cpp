/*
 * Passes the four hooks of one structure to the setters of the lower layers, and separately lists
 * which of them are null. Installing does not look for null: an empty hook is handed on like a
 * filled one.
 */
#include "shared/base/hooks/base_hooks.h"

namespace vireloft {

void InstallBaseHooks(const BaseHooks& hooks) {
  SetXmlEncryptedFileReader(hooks.xmlEncryptedFileReader);
  SetTemplateLogWriter(hooks.templateLogWriter);
  CTemplate::SetApplicationHandler(hooks.templateApplicationHandler);
  SetSqlTraceLogFactory(hooks.sqlTraceLogFactory);
}

// Names come in member order; a structure left at its defaults gives four.
std::vector<std::string> EmptyBaseHooks(const BaseHooks& hooks) {
  std::vector<std::string> empty;
  if (hooks.xmlEncryptedFileReader == nullptr) empty.emplace_back("xmlEncryptedFileReader");
  if (hooks.templateLogWriter == nullptr) empty.emplace_back("templateLogWriter");
  if (hooks.templateApplicationHandler == nullptr) empty.emplace_back("templateApplicationHandler");
  if (hooks.sqlTraceLogFactory == nullptr) empty.emplace_back("sqlTraceLogFactory");
  return empty;
}

}  // namespace vireloft
