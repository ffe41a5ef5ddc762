/*
 * Matches words against option tables, picks operands and values out of the argument list, and
 * loads the configuration for command-line tools. The argument helpers go through CommandArgument
 * and CommandArgumentCount, which treat a missing list as an empty one. Searches start at index 1,
 * after the program name.
 */
#include "shared/service/cmdline/command_line.h"

#include <strings.h>

#include <cstring>

#include "shared/base/text/cstr.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/service/app/application.h"

namespace vireloft {

namespace {

bool Matches(const CommandLineOption& option, const char* word) {
  const size_t length = std::strlen(option.word);
  // The comparison stops at the length of the table word, so a prefix row "-action" also matches
  // "-actionGETSTATUS", which a whole-word row would refuse.
  if (option.match == CommandLineOption::kPrefix) {
    return option.caseSensitive ? std::strncmp(word, option.word, length) == 0
                                : strncasecmp(word, option.word, length) == 0;
  }
  return option.caseSensitive ? std::strcmp(word, option.word) == 0 : strcasecmp(word, option.word) == 0;
}

}  // namespace

const CommandLineOption* FindCommandLineOption(const CommandLineOption* table, int count, const char* word) {
  if (word == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (Matches(table[i], word)) return &table[i];
  }
  return nullptr;
}

int VersionIsNewer(const char* a, const char* b) { return CompareVersions(a, b) < 0 ? 1 : 0; }

const char* CommandArgument(CApplication& app, int index) {
  return app.arguments != nullptr ? app.arguments->GetAt(index) : nullptr;
}

int CommandArgumentCount(CApplication& app) { return app.arguments != nullptr ? app.arguments->count : 0; }

std::string OperandPath(CApplication& app, const char* operand) {
  if (operand == nullptr) return std::string();
  // With start folder "/srv/a", the operand "out.txt" becomes "/srv/a/out.txt", while
  // "/tmp/out.txt" stays as it is.
  if (*operand == '/' || app.startFolder.empty()) return operand;
  std::string path = app.startFolder;
  if (path.back() != '/') path += '/';
  return path + operand;
}

const char* ArgumentValue(CApplication& app, const char* word) {
  const size_t length = std::strlen(word);
  for (int i = 1; i < CommandArgumentCount(app); ++i) {
    const char* argument = CommandArgument(app, i);
    if (std::strncmp(argument, word, length) != 0) continue;
    // For "-host", the argument "-hostalpha" yields "alpha"; a bare "-host" takes the next
    // argument, even one that begins with a dash.
    if (argument[length] != '\0') return argument + length;
    const char* next = CommandArgument(app, i + 1);
    return next != nullptr ? next : "";
  }
  return nullptr;
}

const char* ArgumentAfter(CApplication& app, const char* word) {
  for (int i = 1; i < CommandArgumentCount(app); ++i) {
    const char* argument = CommandArgument(app, i);
    if (strncasecmp(argument, word, std::strlen(word)) != 0) continue;
    if (argument[std::strlen(word)] != '\0') return argument + std::strlen(word);
    const char* next = CommandArgument(app, i + 1);
    return next != nullptr ? next : "";
  }
  return nullptr;
}

int LoadCommandLineConfig(CApplication& app) {
  app.ReadDescriptor(app.programName.c_str());
  auto configuration = std::make_unique<CConfigFile>();
  const std::string path = app.programName + ".cfg";
  // The application's current configuration is replaced only after a successful load, so a failure
  // leaves it in place.
  if (configuration->LoadFrom(path.c_str()) != 0) return 0;
  app.configuration = std::move(configuration);
  ConfigureCipherKeyFolder(app.configuration.get(), app.descriptor.root.get());
  return 1;
}

}  // namespace vireloft
