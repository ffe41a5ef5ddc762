#include "shared/net/ftp/ftp_reply.h"

#include <cstring>
#include <iterator>
#include <string>

namespace vireloft {

int CFtpReplyReader::Read(CStrBuf& buffer) {
  if (buffer.length > FtpReplyLimits::kMaxReply) return -1;
  const char* data = buffer.c_str();
  int start = 0;
  while (start < buffer.length) {
    const char* lineFeed =
        static_cast<const char*>(memchr(data + start, '\n', size_t(buffer.length - start)));
    int lineLength = lineFeed != nullptr ? int(lineFeed - (data + start)) + 1 : buffer.length - start;
    if (lineLength > FtpReplyLimits::kMaxLine) return -1;
    if (lineFeed == nullptr) return 0;
    const char* line = data + start;
    if (marker_.IsEmpty()) {
      if (lineLength >= 4 && line[3] == '-') {
        marker_.Assign(3, line);
        marker_.AppendChar(' ');
      } else {
        return 1;
      }
    } else if (lineLength >= 4 && memcmp(line, marker_.data, 4) == 0) {
      buffer.KeepMid(start, buffer.length - start);
      marker_.Empty();
      return 1;
    }
    start += lineLength;
  }
  return 0;
}

namespace {

// Parses "a,b,c,..." of count decimal numbers 0 to 255 (separators in
// seps); false on anything else.
bool ParseNumbers(const std::string& text, const char* seps, int count, int* out) {
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    size_t digits = 0;
    int value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++digits > 3) return false;
      value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (digits == 0 || value > 255) return false;
    out[i] = value;
    if (i + 1 < count) {
      if (at >= text.size() || strchr(seps, text[at]) == nullptr) return false;
      ++at;
    }
  }
  return at == text.size();
}

}  // namespace

int ParsePasvReply(const char* reply, CStrBuf& host, int* port) {
  if (reply == nullptr) return -1;
  const char* open = strchr(reply, '(');
  const char* close = strrchr(reply, ')');
  if (open == nullptr || close == nullptr || close < open) return -1;
  std::string inner(open + 1, size_t(close - open - 1));
  int n[6];
  if (!ParseNumbers(inner, ",", 6, n)) return -1;
  int value = n[4] * 256 + n[5];
  if (value < 1 || value > 65535) return -1;
  host.Format("%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
  if (port != nullptr) *port = value;
  return 0;
}

int BuildPortArgument(const char* address, int port, CStrBuf& out) {
  if (address == nullptr || port < 1 || port > 65535) return -1;
  int n[4];
  if (!ParseNumbers(address, ".,", 4, n)) return -1;
  out.Format("%d,%d,%d,%d,%d,%d", n[0], n[1], n[2], n[3], port / 256, port % 256);
  return 0;
}

bool IsSafeFtpArgument(const CStrBuf& text) {
  for (int i = 0; i < text.length; ++i) {
    char c = text.data[i];
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool IsSafeFtpArgument(const char* text) { return text == nullptr || strpbrk(text, "\r\n") == nullptr; }

namespace {

const int kRow0[] = {3, -2, 3, 10, -2, 6, 14, -2, -1};
const int kRow1[] = {4, 6, 3, 11, 6, -1, 16, -1, 9, 3, -2, 12, 10, -2, 15, 14, -2, -1};
const int kRow2[] = {4, 6, 3, 11, 6, -1, 5, -2, 9, 10, -2, 12, 14, -2, -1};
const int kRow3[] = {18, 3, 3, 3, -2, 6, 10, -2, 9, 14, -2, -1};
const int kRow4[] = {4, 6, 3, 11, 6, -1, 3, -2, 9, 10, -2, 12, 14, -2, -1};
const int kRow5[] = {5, -2, 3, 10, -2, 6, 14, -2, -1};
const int kRow6[] = {6, 6, 3, 11, 6, -1, 3, -2, 9, 10, -2, 12, 14, -2, -1};
const int kRow7[] = {7, -1, 3, 10, -2, 6, 14, -2, -1};
const int kRow8[] = {8, -2, 3, 12, -2, 6, 14, -2, -1};

struct Row {
  const int* values;
  int length;
};
const Row kRows[kFtpFirewallTypes] = {
    {kRow0, int(std::size(kRow0))}, {kRow1, int(std::size(kRow1))}, {kRow2, int(std::size(kRow2))},
    {kRow3, int(std::size(kRow3))}, {kRow4, int(std::size(kRow4))}, {kRow5, int(std::size(kRow5))},
    {kRow6, int(std::size(kRow6))}, {kRow7, int(std::size(kRow7))}, {kRow8, int(std::size(kRow8))}};

constexpr int kStateLoggedIn = 20;
constexpr int kStateQuit = 33;

}  // namespace

const int* FtpLoginRow(int type, int* length) {
  if (type < 0 || type >= kFtpFirewallTypes) return nullptr;
  if (length != nullptr) *length = kRows[type].length;
  return kRows[type].values;
}

int FtpLoginReply(int type, int* step, const char* reply, int* failCode, CStrBuf& failText) {
  *failCode = 0;
  failText.Empty();
  int length = 0;
  const int* row = FtpLoginRow(type, &length);
  if (row == nullptr || *step < 0 || *step + 2 >= length || *step % 3 != 0) {
    *step = kFtpRefused;
    *failCode = -1;
    return kStateQuit;
  }
  const char* text = reply != nullptr ? reply : "";
  std::string line(text, strcspn(text, "\r\n"));
  int state = row[*step];
  int next;
  if (text[0] == '2') {
    next = row[*step + 1];
  } else if (text[0] == '3') {
    next = row[*step + 2];
  } else if (text[0] == '5') {
    const char* what = "";
    *failCode = -1;
    if (state == 3) {
      *failCode = -8;
      what = "Invalid user";
    } else if (state == 10) {
      *failCode = -9;
      what = "Invalid password";
    } else if (state == 16) {
      *failCode = -11;
      what = "Invalid site";
    } else if (state == 18) {
      *failCode = -12;
      what = "Invalid open";
    }
    failText.Format("%s (%s)", what, line.c_str());
    *step = kFtpRefused;
    return kStateQuit;
  } else {
    // Sending the command again could loop for ever on a 4xx.
    *failCode = -3;
    failText.Format("Log-in refused for now (%s)", line.c_str());
    *step = kFtpRefused;
    return kStateQuit;
  }
  *step = next;
  if (next == kFtpLoggedIn) return kStateLoggedIn;
  if (next == kFtpRefused) return kStateQuit;
  return row[next];
}

}  // namespace vireloft
