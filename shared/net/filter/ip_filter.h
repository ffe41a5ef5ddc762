#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vireloft {

class CStringList;

// One address pattern, either of two forms:
// - four dot-separated IPv4 parts, each a number, a range "n-m", "*", a
//   suffix "*5", a prefix "2*", or a text with '*' or '?' inside (matched as
//   a wildcard);
// - an address range: an IPv4 or IPv6 address, optionally with "/bits"
//   (10.99.0.0/24, fd00::/8, ::ffff:10.99.0.2). IPv4 addresses are compared
//   as their IPv4-mapped IPv6 form, so a mapped rule matches the IPv4 peer.
// A text that is neither (two dots, a part over 255, "/33", a letter) is
// unreadable and never matches; the filter decides what that means.
class CIpPattern {
 public:
  enum PartKind : uint8_t {
    kNever = 0,
    kWildcard = 1,  // '*' inside the text
    kAny = 2,       // '*' alone
    kSuffix = 4,    // '*' followed by text
    kPrefix = 8,    // text followed by '*'
    kSingle = 16,   // text with '?'
    kRange = 32,    // n-m
    kNumber = 64,   // a plain number
  };
  struct Part {
    int first = 0;
    int second = 0;
    std::string text;
  };

  CIpPattern() = default;
  explicit CIpPattern(const char* pattern);
  virtual ~CIpPattern() = default;

  // The kind of the first part in the lowest byte, of the fourth in the
  // highest; 0 when the pattern never matches.
  uint32_t kinds = 0;
  Part parts[4];
  std::string source;
  // The address-range form: the network (IPv4 mapped) and its prefix bits.
  bool isRange = false;
  unsigned char network[16] = {};
  int prefixBits = 0;
  bool readable = false;

  uint8_t KindOf(int part) const { return uint8_t(kinds >> (8 * part)); }
  // True when every part is a plain number.
  bool IsPlainAddress() const;
  // False for a pattern no IPv4 address can match: unreadable, or an IPv6
  // range outside the IPv4-mapped addresses.
  bool CanMatchIpv4() const;
  // The four parts of an address (numbers and texts) against this pattern.
  bool Matches(const int numbers[4], const std::string texts[4]) const;
  // An address (16 bytes, IPv4 mapped) against the range form.
  bool RangeMatches(const unsigned char address[16]) const;
};

// The address as 16 bytes, an IPv4 text as its IPv4-mapped form; false
// when the text is neither form.
bool ParseIpAddress(const char* text, unsigned char out[16]);
// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool IsLoopbackAddress(const char* text);

// Patterns tried in order. When every pattern is a plain address the list
// compares whole texts; otherwise it matches part by part.
class CIpPatternList {
 public:
  explicit CIpPatternList(const CStringList& patterns);
  virtual ~CIpPatternList() = default;

  // Index of the first pattern matching the address, or -1. A mapped IPv6
  // address is matched as its IPv4 address.
  int Find(const char* address) const;
  int octetMatching = 0;
  int unreadable = 0;  // patterns that could not be read
  std::vector<CIpPattern> patterns;
};

// The access decision of a listening socket, made at accept time from an
// allow list, a deny list and a trusted list (each optional).
//
// With an allow list a peer must match it and must not match the deny list:
// a deny match refuses even when the allow list matches too, so a single
// host can be shut out of an allowed range. Without an allow list a trusted
// match accepts, else a deny match refuses, else the peer is accepted. The
// third list is the trusted list (its match accepts and marks the peer
// trusted), not a second deny list. Unreadable patterns never match, except
// in the deny list: there the addresses they were meant to keep out are
// unknown, so one of them refuses every peer but loopback ones. Not
// thread-safe.
class CIpFilter {
 public:
  CIpFilter() = default;
  ~CIpFilter() = default;
  CIpFilter(const CIpFilter&) = delete;
  CIpFilter& operator=(const CIpFilter&) = delete;

  // Replaces the three lists; each given list is compiled, deleted and the
  // caller's pointer cleared; null leaves that list empty.
  void Configure(CStringList** allow, CStringList** deny, CStringList** trusted);
  // True to accept; *trusted (may be null) tells whether the peer matched
  // the allow or trusted list.
  bool IsAllowed(const char* address, int* trusted) const;
  long GetMemorySize() const;

  std::unique_ptr<CIpPatternList> allowList;
  std::unique_ptr<CIpPatternList> denyList;
  std::unique_ptr<CIpPatternList> trustedList;
};

// An address list as configured: items split at any of ", +|\/", except a
// '/' before a prefix length ("10.0.0.0/24" stays one item). Null when it
// holds no item.
std::unique_ptr<CStringList> SplitIpPatternList(const char* text);

// True for "172.16." up to "172.31." addresses.
bool IsPrivate172Address(const char* address);

}  // namespace vireloft
