#pragma once

#include <string>

namespace vireloft {

class CApplication;

// One option of a command-line table. Tables hold one row per option, tried
// in order against argument 1; the first row that matches decides.
struct CommandLineOption {
  const char* word;
  // kWhole: the whole argument; kPrefix: the argument starts with the word.
  enum Match { kWhole, kPrefix } match;
  bool caseSensitive;
  // The run ends as handled after the row ran; otherwise the command line
  // goes on as though no option had matched.
  bool endsRun;
  // Runs the option; the exit status of the process (0 or 1).
  int (*run)(CApplication& app);
  // For the usage text: the operands after the word ("" for none) and one
  // line of what the option does.
  const char* operands;
  const char* meaning;
};

// The row of table (count rows) that word matches, or null.
const CommandLineOption* FindCommandLineOption(const CommandLineOption* table, int count, const char* word);

// The tool options of the application base, in the order they are tried.
const CommandLineOption* ToolOptions(int* count);

// 1 when dotted version a is newer than b: the first differing number
// decides, a missing number counts as 0.
int VersionIsNewer(const char* a, const char* b);

// Argument index of the application's command line, or null.
const char* CommandArgument(CApplication& app, int index);
int CommandArgumentCount(CApplication& app);
// A file operand resolved against the folder the user started in (the run
// sequence has moved to the working folder by then).
std::string OperandPath(CApplication& app, const char* operand);
// The value of option word, written joined to it ("-hostHOST") or as the
// next argument ("-host HOST"): the rest of the first argument that starts
// with word (case-sensitive prefix), the next argument when that rest is
// empty ("" when there is none), or null when no argument starts with word.
const char* ArgumentValue(CApplication& app, const char* word);
// The argument after the word (case-insensitive whole match), "" when the
// word is last; for an argument that starts with the word and goes on
// ("-urlhttp://..."), the rest of it; null when absent.
const char* ArgumentAfter(CApplication& app, const char* word);

// Loads "<program>.cfg" (and the descriptor once), and points the cipher at
// the key folder the configuration names, so that tools decrypt with the
// running service's keys. 1 when the configuration loaded.
int LoadCommandLineConfig(CApplication& app);

}  // namespace vireloft
