// Runs CFieldParser for the Python differential test. Reads requests
// "<mode> <hex text>" from stdin, one a line, where mode is "header"
// (":" between name and value, CR LF lines, blank and TAB continuations) or
// "query" ("=" and "&"), and answers each with the hex texts of the fields
// found, separated by blanks, on one line.
#include <cstdio>
#include <iostream>
#include <string>

#include "shared/base/text/field_parser.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const char* text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    out += kDigits[(unsigned char)*p >> 4];
    out += kDigits[(unsigned char)*p & 15];
  }
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t blank = line.find(' ');
    std::string mode = line.substr(0, blank);
    std::string text = blank == std::string::npos ? std::string() : FromHex(line.substr(blank + 1));
    vireloft::CFieldParser parser(4);
    parser.SetText(int(text.size()), text.data());
    if (mode == "header") {
      parser.Parse(":", "\r\n", " \t");
    } else if (mode == "query") {
      parser.Parse("=", "&", nullptr);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    std::string answer;
    for (int i = 0; i < parser.fieldCount; ++i) {
      if (i > 0) answer += ' ';
      answer += parser.fields[i] != nullptr ? ToHex(parser.fields[i]) : std::string();
    }
    std::cout << answer << '\n' << std::flush;
  }
  return 0;
}
