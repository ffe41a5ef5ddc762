// Runs our encoders and decoders for the Python differential test. Reads
// requests "<operation> <hex bytes>" from stdin, one a line, and answers each
// with "<hex bytes>" (for "words": "<hex charset> <hex text>").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "shared/base/text/encodings.h"
#include "shared/base/text/str_buf.h"

namespace {

using vireloft::CStrBuf;

// Turns each pair of digits into one byte, so "6162" gives "ab". The bound i + 1 leaves out a
// single digit at the end.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The loop variable is unsigned so that a byte such as 0xE9 indexes the table with 14 and 9
// instead of a negative number.
std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Takes over the block: the n bytes are copied before it is freed. Null gives an empty string.
std::string Owned(char* block, int n) {
  std::string s = block != nullptr ? std::string(block, size_t(n)) : std::string();
  std::free(block);
  return s;
}

// Returns false for an unknown operation.
bool Run(const std::string& op, std::string in, std::string* out) {
  char* block = nullptr;
  if (op == "b64enc" || op == "b64encl") {
    int n = vireloft::Base64Encode(in.data(), int(in.size()), &block, op == "b64encl");
    *out = Owned(block, n);
  } else if (op == "b64dec") {
    int n = vireloft::Base64Decode(in.c_str(), &block);
    *out = Owned(block, n);
  } else if (op == "urlenc") {
    // No length comes back, but a zero byte is written as "%00", so strlen finds the true end.
    block = vireloft::UrlEncode(int(in.size()), in.data(), 0);
    *out = Owned(block, int(std::strlen(block)));
  } else if (op == "urldec" || op == "urldecplus") {
    // Decodes inside in, which Run holds by value for this reason; the first n bytes are the
    // result.
    int n = vireloft::UrlDecodeN(int(in.size()), in.data(), op == "urldecplus");
    *out = in.substr(0, size_t(n));
  } else if (op == "qpenc") {
    CStrBuf s(in.c_str());
    s.ToQuotedPrintable(80);
    *out = std::string(s.c_str(), size_t(s.length));
  } else if (op == "qpdec") {
    int n = vireloft::QuotedPrintableDecode(int(in.size()), in.data(), false);
    *out = in.substr(0, size_t(n));
  } else if (op == "words") {
    CStrBuf s(int(in.size()), in.data());
    CStrBuf charset;
    s.DecodeEncodedWords(&charset);
    *out = ToHex(charset.c_str()) + " " + ToHex(std::string(s.c_str(), size_t(s.length)));
    // Both parts are hex already, and going on to the ToHex below would encode them twice.
    return true;
  } else if (op == "xml3") {
    CStrBuf s;
    s.AppendEncoded(int(in.size()), in.data(), 3);
    *out = std::string(s.c_str(), size_t(s.length));
  } else {
    return false;
  }
  *out = ToHex(*out);
  return true;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t blank = line.find(' ');
    std::string op = line.substr(0, blank);
    // An operation without a blank behind it runs on empty input.
    std::string in = blank == std::string::npos ? std::string() : FromHex(line.substr(blank + 1));
    std::string out;
    if (!Run(op, in, &out)) {
      std::cerr << "unknown operation " << op << "\n";
      return 2;
    }
    // Flushed for each request, so a caller that waits for one answer before sending its next line
    // does not hang.
    std::cout << out << "\n" << std::flush;
  }
  return 0;
}
