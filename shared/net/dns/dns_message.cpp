/*
 * Builds DNS queries and turns the raw bytes of replies into text, TTLs and status codes. A reply
 * is read in wire order: header, question section, then record after record, where the size of one
 * gives the start of the next. Names may be compressed, so ReadName gets the start of the whole
 * message and a position rather than a slice. The TXT path has its own query builder, with a
 * length prefix and backslash escapes, and its own status mapping. Nothing is kept between calls;
 * results go into the caller's buffers and strings.
 */
#include "shared/net/dns/dns_message.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "shared/net/dns/dns_resolver.h"
#include "shared/platform/random/random_bytes.h"

namespace vireloft {
namespace {

// Network byte order: bytes 0x01 0x2C give 300. The caller must have checked that both bytes
// exist.
int Read16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
uint32_t Read32(const uint8_t* p) {
  // Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
  // int once shifted by 24.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void Write16(uint8_t* p, int value) {
  p[0] = uint8_t(value >> 8);
  p[1] = uint8_t(value);
}

std::string Canonical(const std::string& name) {
  std::string text = name;
  while (!text.empty() && text.back() == '.') text.pop_back();
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // have.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Skips the question section; the position after it, or -1.
int SkipQuestions(const uint8_t* message, int length) {
  // Reads the header unchecked, so callers must first make sure the message has kHeaderSize bytes.
  int count = Read16(message + 4);
  if (count > DnsLimits::kMaxQuestions) return -1;
  int position = DnsLimits::kHeaderSize;
  for (int i = 0; i < count; ++i) {
    int used = CDnsResolver::SkipQuestion(message, length, position);
    if (used < 0) return -1;
    position += used;
  }
  return position;
}

// RCODE to status: 0 fine, 3 name error, 2/4/5 server failure, else bad.
int RcodeStatus(const uint8_t* message) {
  switch (message[3] & 0x0F) {
    case 0:
      return kDnsSuccess;
    case 3:
      return kDnsNameError;
    case 2:
    case 4:
    case 5:
      return kDnsServerFailure;
    default:
      return kDnsBadResponse;
  }
}

void KeepSmallest(int* ttl, uint32_t value) {
  // TTLs are unsigned on the wire; the cap keeps large ones from turning negative as int. While
  // *ttl is 0 the next value is taken as it is, so 300, 120, 600 leave 120.
  int capped = value > 0x7FFFFFFF ? 0x7FFFFFFF : int(value);
  if (*ttl == 0 || capped < *ttl) *ttl = capped;
}

}  // namespace

bool SameDnsName(const std::string& a, const std::string& b) { return Canonical(a) == Canonical(b); }

bool IsNameAtOrBelow(const std::string& name, const std::string& zone) {
  std::string n = Canonical(name);
  std::string z = Canonical(zone);
  // An empty zone is the root, and every name lies below it.
  if (z.empty()) return true;
  if (n == z) return true;
  // The suffix must start right after a dot: mail.example.com is below example.com, badexample.com
  // is not.
  return n.size() > z.size() && n.compare(n.size() - z.size(), z.size(), z) == 0 &&
         n[n.size() - z.size() - 1] == '.';
}

// Writes each label as a length byte and its bytes, then a zero: "mx.example" becomes 2 m x 7 e x
// a m p l e 0, 12 bytes. Empty labels are skipped, so a final dot changes nothing and an empty
// text encodes the root. Returns the bytes written, or -1.
int CDnsResolver::EncodeName(const char* text, uint8_t* out, int room) {
  int used = 0;
  const char* p = text;
  while (*p != '\0') {
    const char* dot = std::strchr(p, '.');
    int label = dot != nullptr ? int(dot - p) : int(std::strlen(p));
    if (label > DnsLimits::kMaxLabel) return -1;
    if (label > 0) {
      // Counts the length byte, the label and the final zero still to come, so a name that passes
      // here can be ended within both limits.
      if (used + 1 + label + 1 > room || used + 1 + label + 1 > DnsLimits::kMaxName) return -1;
      out[used++] = uint8_t(label);
      std::memcpy(out + used, p, size_t(label));
      used += label;
    }
    p += label;
    if (*p == '.') ++p;
  }
  // Needed for a name without labels, which never reached the check in the loop.
  if (used + 1 > room) return -1;
  out[used++] = 0;
  return used;
}

int CDnsResolver::BuildQuery(uint8_t* packet, int opcode, int type, const char* name, int* length,
                             bool recursion) {
  std::memset(packet, 0, DnsLimits::kQueryPacketSize);
  if (name == nullptr) return -1;
  // The first two bytes are the message ID, which ReplyMatchesQuery later compares with the
  // reply's.
  if (!platform::RandomBytes(packet, 2)) return -1;
  packet[2] = uint8_t(((opcode & 0x0F) << 3) | (recursion ? 1 : 0));
  Write16(packet + 4, 1);
  // The 4 bytes held back are for the type and class written behind the name.
  int used = EncodeName(name, packet + DnsLimits::kHeaderSize, DnsLimits::kQuestionRoom - 4);
  if (used < 0) return -1;
  uint8_t* tail = packet + DnsLimits::kHeaderSize + used;
  Write16(tail, type);
  Write16(tail + 2, 1);
  *length = DnsLimits::kHeaderSize + used + 4;
  return 0;
}

// Gives the name as labels that each end in a dot ("example.com."), the root as an empty text. The
// result is the number of bytes the name takes at position, not the length of its expanded form,
// so callers can add it to reach the next field. After -1 the text may hold part of a name.
int CDnsResolver::ReadName(const uint8_t* message, int length, int position, std::string& text) {
  text.clear();
  if (position < 0 || position >= length) return -1;
  int consumed = -1;  // set when the first pointer is followed
  int segmentStart = position;
  int pointers = 0;
  int encoded = 1;  // the final zero
  int at = position;
  for (;;) {
    if (at >= length) return -1;
    int byte = message[at];
    if (byte == 0) {
      if (consumed < 0) consumed = at + 1 - position;
      return consumed;
    }
    if ((byte & 0xC0) == 0xC0) {
      if (at + 1 >= length) return -1;
      int target = ((byte & 0x3F) << 8) | message[at + 1];
      // Only backwards from where this part of the name began: no loops.
      if (target >= segmentStart || ++pointers > DnsLimits::kMaxPointers) return -1;
      // Only the first pointer ends the name at its original place: labels before it plus its two
      // bytes. A name that is just a pointer therefore counts as 2, however long its target is.
      if (consumed < 0) consumed = at + 2 - position;
      at = target;
      segmentStart = target;
      continue;
    }
    // Also rejects the length bytes 0x40 to 0xBF, which are neither plain labels nor pointers.
    if (byte > DnsLimits::kMaxLabel) return -1;
    if (at + 1 + byte > length) return -1;
    // The total runs on across pointers, so the limit applies to the whole expanded name.
    encoded += byte + 1;
    if (encoded > DnsLimits::kMaxName) return -1;
    text.append(reinterpret_cast<const char*>(message + at + 1), size_t(byte));
    text.push_back('.');
    at += byte + 1;
  }
}

int CDnsResolver::SkipQuestion(const uint8_t* message, int length, int position) {
  std::string name;
  int used = ReadName(message, length, position, name);
  if (used < 0 || position + used + 4 > length) return -1;
  // The 4 bytes are type and class: a question for example.com takes 13 + 4 = 17 bytes.
  return used + 4;
}

// Returns the size of the whole record, so that position plus the result is the next one. An A
// record whose owner is a pointer takes 2 + 10 + 4 = 16 bytes. dataOffset counts from the start of
// the message, as ReadName needs it.
int CDnsResolver::ReadRecord(const uint8_t* message, int length, int position, DnsRecord& record) {
  record = DnsRecord();
  int used = ReadName(message, length, position, record.name);
  if (used < 0) return -1;
  int fixed = position + used;
  if (fixed + 10 > length) return -1;
  record.type = Read16(message + fixed);
  record.recordClass = Read16(message + fixed + 2);
  record.ttl = Read32(message + fixed + 4);
  record.dataLength = Read16(message + fixed + 8);
  record.dataOffset = fixed + 10;
  // Callers rely on this check when they read data bytes directly.
  if (record.dataOffset + record.dataLength > length) return -1;
  return used + 10 + record.dataLength;
}

// Collects the answers that fit the kind into one text: "10:mx1.example.,20:mx2.example." for MX,
// comma-separated names or addresses for PTR and A, joined strings for the TXT kinds. The lowest
// TTL of the collected records goes to ttl. One malformed record fails the whole reply, though
// text may already hold earlier items.
int CDnsResolver::ParseAnswers(int kind, const uint8_t* reply, int length, std::string& text, int* ttl) {
  text.clear();
  *ttl = 0;
  if (reply == nullptr || length < DnsLimits::kHeaderSize) return kDnsBadResponse;
  int status = RcodeStatus(reply);
  if (status != kDnsSuccess) return status;
  int answers = Read16(reply + 6);
  if (answers == 0) return kDnsEmptyResponse;
  int position = SkipQuestions(reply, length);
  if (position < 0) return kDnsBadResponse;
  int found = 0;
  for (int i = 0; i < answers; ++i) {
    DnsRecord record;
    int used = ReadRecord(reply, length, position, record);
    if (used < 0) return kDnsBadResponse;
    position += used;
    const uint8_t* data = reply + record.dataOffset;
    char item[24];  // ",255.255.255.255" or ",65535:" and its end
    if (record.type == kDnsTypeMx && kind == kDnsKindMx) {
      // Two bytes of preference and at least one byte of host name.
      if (record.dataLength < 3) return kDnsBadResponse;
      std::string host;
      // The end of the record's data is passed as the message length, so the name cannot run past
      // its record but can still point back to earlier bytes.
      int hostLength = ReadName(reply, record.dataOffset + record.dataLength, record.dataOffset + 2, host);
      if (hostLength < 0) return kDnsBadResponse;
      std::snprintf(item, sizeof(item), found == 0 ? "%d:" : ",%d:", Read16(data));
      text += item;
      text += host;
    } else if (record.type == kDnsTypeTxt &&
               (kind == kDnsKindDkim || kind == kDnsKindSpf || kind == kDnsKindTxt)) {
      int at = 0;
      while (at < record.dataLength) {
        int size = data[at];
        // A zero length byte ends the strings of this record.
        if (size == 0) break;
        if (at + 1 + size > record.dataLength) return kDnsBadResponse;
        const char* piece = reinterpret_cast<const char*>(data + at + 1);
        if (kind != kDnsKindSpf || (size >= 7 && std::memcmp(piece, "v=spf1 ", 7) == 0))
          text.append(piece, size_t(size));
        at += 1 + size;
      }
    } else if (record.type == kDnsTypePtr && kind == kDnsKindPtr) {
      std::string host;
      if (ReadName(reply, record.dataOffset + record.dataLength, record.dataOffset, host) < 0)
        return kDnsBadResponse;
      if (!text.empty()) text += ",";
      text += host;
    } else if (record.type == kDnsTypeA && kind == kDnsKindA) {
      if (record.dataLength != 4) return kDnsBadResponse;
      std::snprintf(item, sizeof(item), "%s%d.%d.%d.%d", text.empty() ? "" : ",", data[0], data[1], data[2],
                    data[3]);
      text += item;
    } else {
      // Other types, such as a CNAME ahead of the address, are passed over without touching the
      // TTL. If nothing fits, the result is still kDnsSuccess with an empty text.
      continue;
    }
    ++found;
    KeepSmallest(ttl, record.ttl);
  }
  return kDnsSuccess;
}

// Looks for name servers of the zone, one per line, first among the answers and then in the
// authority section. answered tells which: 1 for the answers, 0 for the authority section, and
// also 0 on failure.
int CDnsResolver::ParseNsRecords(const uint8_t* reply, int length, const std::string& zone,
                                 std::string& lines, int* answered, int* ttl) {
  lines.clear();
  *answered = 0;
  *ttl = 0;
  if (reply == nullptr || length < DnsLimits::kHeaderSize || (reply[3] & 0x0F) != 0) return kDnsBadResponse;
  int position = SkipQuestions(reply, length);
  if (position < 0) return kDnsBadResponse;
  int counts[2] = {Read16(reply + 6), Read16(reply + 8)};
  for (int section = 0; section < 2; ++section) {
    int taken = 0;
    for (int i = 0; i < counts[section]; ++i) {
      DnsRecord record;
      int used = ReadRecord(reply, length, position, record);
      if (used < 0) return kDnsBadResponse;
      // Advances before any filtering, because skipped records must be stepped over too; the
      // authority section starts where the last answer ends.
      position += used;
      // The zone must be at or below the record's owner: for mail.example.com, records of
      // example.com or com count, those of example.org do not.
      if (record.type != kDnsTypeNs || !IsNameAtOrBelow(zone, record.name)) continue;
      std::string server;
      if (ReadName(reply, record.dataOffset + record.dataLength, record.dataOffset, server) < 0)
        return kDnsBadResponse;
      if (server.empty()) continue;
      lines += server;
      lines += "\n";
      KeepSmallest(ttl, record.ttl);
      ++taken;
    }
    if (taken > 0) {
      *answered = section == 0 ? 1 : 0;
      return kDnsSuccess;
    }
  }
  return kDnsBadResponse;
}

// Has three outcomes: kDnsSuccess with the MX list in text, 1 with the names of servers nearer to
// the domain in servers, or kDnsBadResponse when neither was found.
int CDnsResolver::ParseMxReferral(const uint8_t* reply, int length, const std::string& domain,
                                  std::string& text, int* ttl, std::vector<std::string>& servers) {
  text.clear();
  servers.clear();
  *ttl = 1800;
  if (reply == nullptr || length < DnsLimits::kHeaderSize || (reply[3] & 0x0F) != 0) return kDnsBadResponse;
  int position = SkipQuestions(reply, length);
  if (position < 0) return kDnsBadResponse;
  int answers = Read16(reply + 6);
  int authorities = Read16(reply + 8);
  for (int i = 0; i < answers; ++i) {
    DnsRecord record;
    int used = ReadRecord(reply, length, position, record);
    if (used < 0) return kDnsBadResponse;
    position += used;
    if (record.type != kDnsTypeMx || !SameDnsName(record.name, domain)) continue;
    if (record.dataLength < 3) return kDnsBadResponse;
    std::string host;
    if (ReadName(reply, record.dataOffset + record.dataLength, record.dataOffset + 2, host) < 0)
      return kDnsBadResponse;
    char item[24];
    std::snprintf(item, sizeof(item), text.empty() ? "%d:" : ",%d:", Read16(reply + record.dataOffset));
    text += item;
    text += host;
    // Starting from 1800, the TTL can only go down: 3600 leaves 1800, 300 gives 300. The unsigned
    // comparison also keeps values too large for int out of the cast.
    if (record.ttl < uint32_t(*ttl)) *ttl = int(record.ttl);
  }
  // Authority records matter only when no MX was found; by now position has passed all answers and
  // stands at the first of them.
  if (!text.empty()) return kDnsSuccess;
  for (int i = 0; i < authorities; ++i) {
    DnsRecord record;
    int used = ReadRecord(reply, length, position, record);
    if (used < 0) return kDnsBadResponse;
    position += used;
    if (record.type != kDnsTypeNs || !IsNameAtOrBelow(domain, record.name)) continue;
    std::string server;
    if (ReadName(reply, record.dataOffset + record.dataLength, record.dataOffset, server) < 0)
      return kDnsBadResponse;
    if (!server.empty()) servers.push_back(server);
  }
  return servers.empty() ? kDnsBadResponse : 1;
}

bool ReplyMatchesQuery(const uint8_t* reply, int replyLength, const uint8_t* query, int queryLength) {
  if (replyLength < DnsLimits::kHeaderSize || queryLength < DnsLimits::kHeaderSize) return false;
  // The top bit of the third byte marks a reply; without it the message is itself a query.
  if (reply[0] != query[0] || reply[1] != query[1] || (reply[2] & 0x80) == 0) return false;
  if (Read16(reply + 4) != 1) return false;
  std::string asked, answered;
  int askedLength = CDnsResolver::ReadName(query, queryLength, DnsLimits::kHeaderSize, asked);
  int answeredLength = CDnsResolver::ReadName(reply, replyLength, DnsLimits::kHeaderSize, answered);
  if (askedLength < 0 || answeredLength < 0) return false;
  int askedTail = DnsLimits::kHeaderSize + askedLength;
  int answeredTail = DnsLimits::kHeaderSize + answeredLength;
  // Keeps the 4-byte comparison of type and class inside both messages.
  if (askedTail + 4 > queryLength || answeredTail + 4 > replyLength) return false;
  return SameDnsName(asked, answered) && std::memcmp(query + askedTail, reply + answeredTail, 4) == 0;
}

// Splits the name into labels first and encodes them afterwards, so an escaped dot can be part of
// a label. A backslash takes three decimal digits as one byte ("\065" is A) or the next character
// as it stands. Unlike EncodeName it refuses empty labels. packet must have room for
// kTxtPacketSize bytes.
int BuildTxtQuery(uint8_t* packet, const char* name, int queryClass, int type) {
  std::memset(packet, 0, DnsLimits::kTxtPacketSize);
  if (name == nullptr) return -1;
  std::vector<std::string> labels(1);
  for (const char* p = name; *p != '\0';) {
    char byte;
    if (*p == '\\') {
      ++p;
      if (std::isdigit(static_cast<unsigned char>(*p))) {
        // The tests stop at the first non-digit, so a name that ends inside an escape is not read
        // past its final zero.
        if (!std::isdigit(static_cast<unsigned char>(p[1])) ||
            !std::isdigit(static_cast<unsigned char>(p[2])))
          return -1;
        int value = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
        if (value > 255) return -1;
        byte = char(value);
        p += 3;
      } else if (*p == '\0') {
        return -1;
      } else {
        byte = *p++;
      }
    } else if (*p == '.') {
      if (labels.back().empty()) return -1;  // an empty label
      ++p;
      // A final dot opens no new label, so "example.com." and "example.com" give the same query.
      if (*p != '\0') labels.emplace_back();
      continue;
    } else {
      byte = *p++;
    }
    if (int(labels.back().size()) >= DnsLimits::kMaxLabel) return -1;
    labels.back().push_back(byte);
  }
  // Catches the empty name, whose single starting label was never filled.
  if (labels.back().empty()) return -1;
  uint8_t* message = packet + 4;
  message[2] = 0x01;  // RD
  message[5] = 1;     // QDCOUNT
  uint8_t* out = message + DnsLimits::kHeaderSize;
  int used = 0;
  for (const std::string& label : labels) {
    if (used + 1 + int(label.size()) + 1 > DnsLimits::kMaxName) return -1;
    out[used++] = uint8_t(label.size());
    std::memcpy(out + used, label.data(), label.size());
    used += int(label.size());
  }
  out[used++] = 0;
  Write16(out + used, type);
  Write16(out + used + 2, queryClass);
  // The result and the prefix count the message without the 4 prefix bytes: for example.com 12 +
  // 13 + 4 = 29, stored as 0 0 0 29.
  int length = DnsLimits::kHeaderSize + used + 4;
  packet[0] = uint8_t(length >> 24);
  packet[1] = uint8_t(length >> 16);
  packet[2] = uint8_t(length >> 8);
  packet[3] = uint8_t(length);
  return length;
}

int ExpandTxtName(const uint8_t* start, const uint8_t* end, const uint8_t* position, std::string& text) {
  std::string raw;
  int length = int(end - start);
  // This pass checks all bounds and pointers of the name; the second walk reads label bytes
  // without checks of its own and depends on it.
  int used = CDnsResolver::ReadName(start, length, int(position - start), raw);
  if (used < 0) return -1;
  text.clear();
  if (!raw.empty()) raw.pop_back();
  // Label dots stay plain; bytes inside labels are escaped. ReadName gives
  // the labels joined, so walk the wire form again for the label bounds.
  const uint8_t* at = position;
  int pointers = 0;
  bool first = true;
  while (at < end && *at != 0) {
    if ((*at & 0xC0) == 0xC0) {
      if (++pointers > DnsLimits::kMaxPointers || at + 1 >= end) return -1;
      // Pointer offsets count from start, which must therefore be the first byte of the message.
      at = start + (((*at & 0x3F) << 8) | at[1]);
      continue;
    }
    int size = *at;
    if (!first) text.push_back('.');
    first = false;
    for (int i = 1; i <= size; ++i) {
      unsigned char c = at[i];
      // Bytes outside printable ASCII become three decimal digits, a space "\032". Zero is caught
      // here too, which matters because strchr below would match it as the end of its list.
      if (c <= 32 || c >= 127) {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\%03u", c);
        text += escaped;
      } else {
        if (std::strchr("\".;\\@$", c) != nullptr) text.push_back('\\');
        text.push_back(char(c));
      }
    }
    at += size + 1;
  }
  return used;
}

// Steps over records until the first TXT record and joins its strings without separators; later
// TXT records are not read.
int ReadTxtReply(const uint8_t* reply, int length, std::string& text) {
  text.clear();
  if (reply == nullptr || length < DnsLimits::kHeaderSize) return kDnsFailure;
  int rcode = reply[3] & 0x0F;
  if (rcode == 3) return kDnsInvalid;
  if (rcode != 0) return kDnsFailure;
  int position = SkipQuestions(reply, length);
  if (position < 0) return kDnsFailure;
  int answers = Read16(reply + 6);
  for (int i = 0; i < answers; ++i) {
    std::string owner;
    int used = ExpandTxtName(reply, reply + length, reply + position, owner);
    if (used < 0 || position + used + 10 > length) return kDnsFailure;
    const uint8_t* fixed = reply + position + used;
    int type = Read16(fixed);
    int dataLength = Read16(fixed + 8);
    int data = position + used + 10;
    if (data + dataLength > length) return kDnsFailure;
    if (type == kDnsTypeTxt) {
      int at = 0;
      while (at < dataLength) {
        int size = reply[data + at];
        if (at + 1 + size > dataLength) return kDnsFailure;
        // Keeps the text at 1023 bytes or less, one below kTxtTextSize.
        if (int(text.size()) + size >= DnsLimits::kTxtTextSize) return kDnsFailure;
        text.append(reinterpret_cast<const char*>(reply + data + at + 1), size_t(size));
        at += 1 + size;
      }
      return kDnsSuccess;
    }
    // Not a TXT record: the next one begins right after its data.
    position = data + dataLength;
  }
  return kDnsEmptyResponse;
}

}  // namespace vireloft
