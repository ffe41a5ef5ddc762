/*
 * Turns the text of FTP replies into values and log-in steps. CFtpReplyReader finds where a reply
 * ends in a growing buffer; the parsing functions then take sizes, addresses or the reason of a
 * refusal out of finished text, and FtpLoginReply walks a table row chosen by firewall type. Only
 * the reader keeps state between calls, the marker of an open multi-line reply, while the log-in
 * position lives with the caller. The size functions answer -1 when the text is malformed.
 */
#include "shared/net/ftp/ftp_reply.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace vireloft {

// Scans from the start of buffer on each call, so the caller must leave the bytes in place while
// the answer is 0 and take the finished line out after a 1. Later replies may follow that line in
// the buffer. A single-line reply leaves earlier unchanged.
int CFtpReplyReader::Read(CStrBuf& buffer, CStrBuf* earlier) {
  if (buffer.length > FtpReplyLimits::kMaxReply) return -1;
  const char* data = buffer.c_str();
  int start = 0;
  while (start < buffer.length) {
    const char* lineFeed =
        static_cast<const char*>(memchr(data + start, '\n', size_t(buffer.length - start)));
    int lineLength = lineFeed != nullptr ? int(lineFeed - (data + start)) + 1 : buffer.length - start;
    // An unfinished line is measured too, so input without a line feed fails at the limit instead
    // of waiting for more.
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
      // The earlier lines are copied before KeepMid cuts them from the same buffer.
      if (earlier != nullptr) earlier->Assign(start, data);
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
      // Three digits at most keep value below 1000, so it cannot overflow before the check against
      // 255.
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

// Any 18-digit number fits in a long long, so strtoll cannot overflow.
constexpr int kMaxSizeDigits = 18;

// Length of the thousands separator ending just before end (at or after
// begin), else 0. A plain space is one too ("21 234 bytes").
int SeparatorBefore(const char* begin, const char* end) {
  static const char* const kSeparators[] = {",", ".", "'", "\xe2\x80\x89", "\xe2\x80\xaf", "\xc2\xa0", " "};
  for (const char* separator : kSeparators) {
    const int length = int(strlen(separator));
    if (end - begin >= length && memcmp(end - length, separator, size_t(length)) == 0) return length;
  }
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number whose last digit is just before end: plain digits, or groups
// of three digits behind one kind of separator after a first group of one
// to three; -1 when there is none or it is malformed. spaced tells whether
// the groups were parted by plain spaces.
long long NumberEndingAt(const char* begin, const char* end, bool* spaced) {
  std::string digits;
  std::string separator;
  // Reads backwards: 21,234 first yields 234, then 21 in front of the comma, which together make
  // 21234.
  const char* at = end;
  int group = 0;
  for (;;) {
    group = 0;
    while (at > begin && IsDigit(at[-1])) {
      --at;
      ++group;
    }
    // Only the first round can end here, because a separator is stepped over only when a digit
    // stands before it.
    if (group == 0) return -1;
    digits.insert(0, at, size_t(group));
    const int length = SeparatorBefore(begin, at);
    // A separator counts only between digits, so the blank in "sent 500" ends the number. The test
    // against begin comes first and keeps the read inside the text.
    if (length == 0 || at - length <= begin || !IsDigit(at[-length - 1])) break;
    const std::string kind(at - length, size_t(length));
    // "1.5" or "1,024.5" is no count of bytes.
    if (group != 3 || (!separator.empty() && kind != separator)) return -1;
    separator = kind;
    at -= length;
  }
  // The leading group may be shorter than three digits but not longer, so 1234,567 is refused.
  if (!separator.empty() && group > 3) return -1;
  if (digits.size() > size_t(kMaxSizeDigits)) return -1;
  if (spaced != nullptr) *spaced = separator == " ";
  return std::strtoll(digits.c_str(), nullptr, 10);
}

std::string Lower(std::string text) {
  // The cast is needed because tolower is undefined for negative char values other than EOF.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

long long Digits(const std::string& text) {
  if (text.empty() || text.size() > size_t(kMaxSizeDigits)) return -1;
  for (char c : text)
    if (!IsDigit(c)) return -1;
  return std::strtoll(text.c_str(), nullptr, 10);
}

std::vector<std::string> Lines(const char* text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char* at = text != nullptr ? text : ""; *at != '\0'; ++at) {
    if (*at == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (*at != '\r') {
      line += *at;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& line, size_t most) {
  std::vector<std::string> words;
  size_t at = 0;
  while (words.size() < most) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) return words;
    size_t end = line.find_first_of(" \t", at);
    // The last word takes the rest of the line, so a file name with blanks stays whole: as the
    // fourth of 4, "my page.html" is one word.
    if (words.size() + 1 == most || end == std::string::npos) end = line.size();
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace

long long FtpSizeReplyValue(const char* reply) {
  if (reply == nullptr || strncmp(reply, "213 ", 4) != 0) return -1;
  const char* digits = reply + 4;
  size_t count = strspn(digits, "0123456789");
  // Only the end, a blank or CR may follow the digits: "213 5000" gives 5000, "213 5000x" gives
  // -1.
  if (count == 0 || count > size_t(kMaxSizeDigits) ||
      (digits[count] != '\0' && digits[count] != ' ' && digits[count] != '\r'))
    return -1;
  return std::strtoll(digits, nullptr, 10);
}

long long FtpByteCountOf(const char* reply, bool* spaced) {
  if (spaced != nullptr) *spaced = false;
  if (reply == nullptr) return -1;
  const std::string lower = Lower(std::string(reply, strcspn(reply, "\r\n")));
  // The reply code is never the count.
  const size_t text =
      lower.size() >= 4 && IsDigit(lower[0]) && IsDigit(lower[1]) && IsDigit(lower[2]) ? 4 : 0;
  for (size_t at = lower.find(" bytes", text); at != std::string::npos; at = lower.find(" bytes", at + 1)) {
    // Passes over wording such as "total bytes"; the first " bytes" right after a digit decides.
    // Testing at against text first avoids reading before the text.
    if (at == text || !IsDigit(lower[at - 1])) continue;
    // Lower keeps the byte length, so offsets found in lower fit reply. Beginning at text keeps
    // the code out of the number: "226 123 bytes" is 123, not 226123.
    return NumberEndingAt(reply + text, reply + at, spaced);
  }
  return -1;
}

long long FtpMlstSizeOf(const char* lines) {
  for (const std::string& line : Lines(lines)) {
    // Fact lines start with a blank; the facts end at the next one.
    if (line.empty() || line[0] != ' ') continue;
    // The name lies after the blank, so "size=" inside a name is not taken for a fact. Without a
    // second blank the rest of the line is used.
    const std::string facts = Lower(line.substr(1, line.find(' ', 1) - 1));
    long long size = -1;
    // A line without a type fact counts as a file, while type=dir makes its size ignored.
    bool file = true;
    size_t at = 0;
    while (at < facts.size()) {
      size_t end = facts.find(';', at);
      if (end == std::string::npos) end = facts.size();
      const std::string fact = facts.substr(at, end - at);
      if (fact.rfind("size=", 0) == 0) size = Digits(fact.substr(5));
      if (fact.rfind("type=", 0) == 0) file = fact == "type=file";
      at = end + 1;
    }
    if (file && size >= 0) return size;
  }
  return -1;
}

long long FtpListingSizeOf(const char* lines, const char* name) {
  if (name == nullptr) return -1;
  const char* slash = strrchr(name, '/');
  const std::string base = slash != nullptr ? slash + 1 : name;
  if (base.empty()) return -1;
  for (const std::string& line : Lines(lines)) {
    const std::string trimmed = line.substr(
        line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '));
    // Unix: mode, links, owner, group, size, month, day, time or year, name.
    std::vector<std::string> unix = Words(trimmed, 9);
    // A mode starting with "-" marks a plain file, so directories and links are passed over.
    if (unix.size() == 9 && unix[0].size() >= 10 && unix[0][0] == '-') {
      const std::string& shown = unix[8];
      const size_t cut = shown.rfind('/');
      if ((cut == std::string::npos ? shown : shown.substr(cut + 1)) == base) {
        const long long size = Digits(unix[4]);
        if (size >= 0) return size;
      }
    }
    // DOS: date, time, size (or <DIR>), name.
    std::vector<std::string> dos = Words(trimmed, 4);
    // The name must match whole here, with no folder cut off. For <DIR> Digits gives -1 and the
    // search goes on.
    if (dos.size() == 4 && dos[0].size() >= 8 && IsDigit(dos[0][0]) && dos[0][2] == '-' && dos[3] == base) {
      const long long size = Digits(dos[2]);
      if (size >= 0) return size;
    }
  }
  return -1;
}

bool FtpRefusedForExistingTarget(const char* reply) {
  if (reply == nullptr) return false;
  const std::string lower = Lower(std::string(reply, strcspn(reply, "\r\n")));
  // These are tested first because "does not exist" also contains "exist".
  for (const char* absent : {"not exist", "n't exist", "no such", "nonexist", "non-exist", "not found"})
    if (lower.find(absent) != std::string::npos) return false;
  return lower.find("exist") != std::string::npos || lower.find("overwrit") != std::string::npos;
}

int ParsePasvReply(const char* reply, CStrBuf& host, int* port) {
  if (reply == nullptr) return -1;
  const char* open = strchr(reply, '(');
  const char* close = strrchr(reply, ')');
  // Also guards the length below, which would wrap if the last ")" stood before the first "(".
  if (open == nullptr || close == nullptr || close < open) return -1;
  std::string inner(open + 1, size_t(close - open - 1));
  int n[6];
  if (!ParseNumbers(inner, ",", 6, n)) return -1;
  // The port comes as high and low byte: 19,137 is 19 * 256 + 137 = 5001. A refused reply leaves
  // host and port unchanged.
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
  // Splits the port the way PASV replies do: 5001 becomes 19,137.
  out.Format("%d,%d,%d,%d,%d,%d", n[0], n[1], n[2], n[3], port / 256, port % 256);
  return 0;
}

bool IsSafeFtpArgument(const CStrBuf& text) {
  // Runs over length rather than to a terminator, so a NUL inside the text is found.
  for (int i = 0; i < text.length; ++i) {
    char c = text.data[i];
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool IsSafeFtpArgument(const char* text) { return text == nullptr || strpbrk(text, "\r\n") == nullptr; }

namespace {

// In this row state 3 answered by 3xx moves to step 3, which is state 10; another 3xx moves to
// step 6, state 14, where 3xx is refused. A 2xx at any of them logs in. In all rows steps are
// multiples of 3 and lead only forward, so a log-in ends after at most one reply per triple.
const int kRow0[] = {3, -2, 3, 10, -2, 6, 14, -2, -1};
const int kRow1[] = {4, 6, 3, 11, 6, -1, 16, -1, 9, 3, -2, 12, 10, -2, 15, 14, -2, -1};
const int kRow2[] = {4, 6, 3, 11, 6, -1, 5, -2, 9, 10, -2, 12, 14, -2, -1};
// The first triple goes to step 3 after 2xx and 3xx alike, so state 18 never completes the log-in
// by itself.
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
// Indexed by firewall type, so the order of the rows matters. Lengths follow from the arrays and
// need no upkeep.
const Row kRows[kFtpFirewallTypes] = {
    {kRow0, int(std::size(kRow0))}, {kRow1, int(std::size(kRow1))}, {kRow2, int(std::size(kRow2))},
    {kRow3, int(std::size(kRow3))}, {kRow4, int(std::size(kRow4))}, {kRow5, int(std::size(kRow5))},
    {kRow6, int(std::size(kRow6))}, {kRow7, int(std::size(kRow7))}, {kRow8, int(std::size(kRow8))}};

// These two must keep the values of kFtpStateType and kFtpStateQuit in ftp_control_connection.h,
// since they are returned as connection states.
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
  // Checked before the row is read. A step left at kFtpLoggedIn or kFtpRefused is negative, so a
  // further call after the log-in has ended quits here with an empty failText.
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
    // States without a text of their own, such as 14, keep code -1. At state 10, "530 Login
    // incorrect" gives -9 and "Invalid password (530 Login incorrect)".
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
  // A refusal that comes from the table leaves *failCode at 0, so the caller must go by the
  // returned state or *step.
  if (next == kFtpRefused) return kStateQuit;
  // For type 0 at step 0, a 331 reply sets *step to 3 and returns row[3], state 10. The index is
  // not checked here, so table steps must stay inside their row.
  return row[next];
}

}  // namespace vireloft
