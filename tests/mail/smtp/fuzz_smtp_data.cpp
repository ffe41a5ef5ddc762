// Fuzz target for the DATA writer: random text written in random pieces.
// Removing the stuffing gives the text back with each bare LF made CR LF
// (and a CR LF before the end line when the text did not end with one), and
// no line before the end line is a lone ".".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/mail/smtp/smtp_data_writer.h"

using namespace vireloft;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Leading bytes up to the first 0xFF are piece lengths; the rest is text.
  std::vector<size_t> lengths;
  size_t position = 0;
  while (position < size && data[position] != 0xFF && lengths.size() < 64)
    lengths.push_back(data[position++]);
  if (position < size) ++position;
  const std::string text(reinterpret_cast<const char*>(data) + position, size - position);

  CSmtpDataWriter writer;
  writer.Reset();
  std::string sent;
  size_t start = 0;
  size_t piece = 0;
  while (start < text.size()) {
    size_t length = piece < lengths.size() ? lengths[piece] : text.size() - start;
    ++piece;
    if (length > text.size() - start) length = text.size() - start;
    CStrBuf out;
    writer.Write(text.data() + start, int(length), out);
    sent.append(out.c_str(), size_t(out.length));
    start += length;
  }
  CStrBuf end;
  writer.End(end);
  sent.append(end.c_str(), size_t(end.length));
  Require(long(sent.size()) == writer.BytesWritten());

  std::string expected;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) expected.push_back('\r');
    expected.push_back(text[i]);
  }
  if (expected.size() < 2 || expected.compare(expected.size() - 2, 2, "\r\n") != 0) expected += "\r\n";

  // The receiver's view: lines end at CR LF; the first lone "." ends the
  // data; a leading "." of any other line is removed.
  std::string received;
  size_t p = 0;
  bool ended = false;
  while (p < sent.size()) {
    size_t crlf = sent.find("\r\n", p);
    Require(crlf != std::string::npos);
    std::string line = sent.substr(p, crlf - p);
    p = crlf + 2;
    if (line == ".") {
      ended = true;
      break;
    }
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    received += line + "\r\n";
  }
  Require(ended && p == sent.size());
  Require(received == expected);
  return 0;
}
