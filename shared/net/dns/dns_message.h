#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vireloft {

// Sizes and limits of the DNS wire format as this resolver reads and writes
// it (no EDNS). Every length read from a reply is checked against them.
struct DnsLimits {
  static constexpr int kHeaderSize = 12;
  static constexpr int kQuestionRoom = 512;
  static constexpr int kQueryPacketSize = kHeaderSize + kQuestionRoom;  // 524
  static constexpr int kUdpBufferSize = 1024;                           // a larger datagram is a bad reply
  static constexpr int kMaxLabel = 63;
  static constexpr int kMaxName = 255;     // encoded bytes, final zero included
  static constexpr int kMaxPointers = 64;  // compression pointers per name
  static constexpr int kRecordDataCopy = 2048;
  static constexpr int kMinTcpAnswer = 12;
  static constexpr int kMaxTcpAnswer = 65535;
  static constexpr int kMaxQuestions = 16;
  static constexpr int kTxtPacketSize = 516;  // 4-byte length, then the message
  static constexpr int kTxtAnswerSize = 2049;
  static constexpr int kTxtTextSize = 1024;
};

// Record types.
enum DnsType : int {
  kDnsTypeA = 1,
  kDnsTypeNs = 2,
  kDnsTypeCname = 5,
  kDnsTypePtr = 12,
  kDnsTypeMx = 15,
  kDnsTypeTxt = 16
};

// Request kinds of the resolver's cache.
enum DnsKind : int {
  kDnsKindMx = 1,
  kDnsKindDkim = 2,
  kDnsKindPtr = 3,
  kDnsKindA = 4,
  kDnsKindSpf = 5,
  kDnsKindTxt = 6
};

// The resolver's status codes (DnsStatusText gives their texts).
enum DnsStatus : int {
  kDnsSuccess = 0,
  kDnsUnknownError = -1,
  kDnsWaiting = -3,
  kDnsFailure = -4,
  kDnsInvalid = -5,
  kDnsBadResponse = -6,
  kDnsEmptyResponse = -7,
  kDnsNoMx = -8,
  kDnsNsNotFound = -9,
  kDnsFileCreate = -10,
  kDnsFileOpen = -11,
  kDnsServerFailure = -12,
  kDnsNameError = -13,
  kDnsNoText = -14,
};

// One resource record read from a reply: the owner as dotted text, the
// fixed fields, and where its data lies in the message (names inside the
// data may point anywhere before it, so they are read from the message).
struct DnsRecord {
  std::string name;
  int type = 0;
  int recordClass = 0;
  uint32_t ttl = 0;
  int dataLength = 0;
  int dataOffset = 0;
};

// A reply as received.
using DnsReply = std::vector<uint8_t>;

// The TXT path's own query: a 4-byte length, then the message (ID 0 here;
// the sender stamps its own). -1 when the name cannot be encoded.
int BuildTxtQuery(uint8_t* packet, const char* name, int queryClass, int type);
// Reads the name at position between start and end, escaped for text and
// without its final dot; the bytes it occupies, or -1.
int ExpandTxtName(const uint8_t* start, const uint8_t* end, const uint8_t* position, std::string& text);
// The first TXT record's strings of a TXT-path reply: 0, -4 bad or failed,
// -5 name error, -7 no TXT record.
int ReadTxtReply(const uint8_t* reply, int length, std::string& text);

// True when reply answers query: same ID, QR set, one question with the
// same name (ignoring case), type and class.
bool ReplyMatchesQuery(const uint8_t* reply, int replyLength, const uint8_t* query, int queryLength);

// Owner names and zones compared as DNS names: ignoring case and a final dot.
bool SameDnsName(const std::string& a, const std::string& b);
// True when name equals zone or lies below it.
bool IsNameAtOrBelow(const std::string& name, const std::string& zone);

}  // namespace vireloft
