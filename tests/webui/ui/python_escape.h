#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "tests/testutil/temp_dir.h"

namespace vireloft::testing {

// A value that leaves an attribute or a text run unless it is escaped.
inline constexpr char kHostileValue[] = "\"><script>x</script>'&amp;";

// Python's html.escape(text, quote=True), the reference of the strict
// escape; each text is asked once.
inline std::string PythonHtmlEscape(const std::string& text) {
  static std::map<std::string, std::string> answers;
  auto found = answers.find(text);
  if (found != answers.end()) return found->second;
  TempDir folder;
  std::string input = folder.path() + "/in";
  std::ofstream(input, std::ios::binary) << text;
  std::string command =
      "/usr/bin/python3 -c 'import html,sys; sys.stdout.write(html.escape(open(sys.argv[1], "
      "encoding=\"latin-1\").read(), quote=True))' " +
      input;
  std::string result;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.append(buffer, got);
    ::pclose(pipe);
  }
  answers.emplace(text, result);
  return result;
}

}  // namespace vireloft::testing
