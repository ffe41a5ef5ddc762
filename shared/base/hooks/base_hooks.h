#pragma once

#include <string>
#include <vector>

#include "shared/base/sql/sql_database.h"
#include "shared/base/template/template.h"
#include "shared/base/xml/xml_document.h"

namespace vireloft {

// The hooks of the foundation that the service layers fill (the cipher, the
// logs and the application live above it): one structure, installed once at
// start-up before any thread starts.
struct BaseHooks {
  XmlEncryptedFileReader xmlEncryptedFileReader = nullptr;  // type-3 files of xmlinclude
  TemplateLogWriter templateLogWriter = nullptr;            // template messages into a log
  CTemplateHandler* templateApplicationHandler = nullptr;   // not owned
  SqlTraceLogFactory sqlTraceLogFactory = nullptr;          // the SQL trace logs
};

// Installs every hook. Call before any thread starts.
void InstallBaseHooks(const BaseHooks& hooks);
// The names of the hooks left empty; none when every hook is filled.
std::vector<std::string> EmptyBaseHooks(const BaseHooks& hooks);

}  // namespace vireloft
