#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vireloft {

class CStringList;

// One IPv4 address pattern: four dot-separated parts, each a number, a range
// "n-m", "*", a suffix "*5", a prefix "2*", or a text with '*' or '?' inside
// (matched as a wildcard). A pattern without three dots never matches.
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

  uint8_t KindOf(int part) const { return uint8_t(kinds >> (8 * part)); }
  // True when every part is a plain number.
  bool IsPlainAddress() const;
  // False for a pattern no IPv4 address can match: not four parts, or an
  // IPv6 form.
  bool CanMatchIpv4() const;
  // The four parts of an address (numbers and texts) against this pattern.
  bool Matches(const int numbers[4], const std::string texts[4]) const;
};

// Patterns tried in order. When every pattern is a plain address the list
// compares whole texts; otherwise it matches part by part.
class CIpPatternList {
 public:
  explicit CIpPatternList(const CStringList& patterns);
  virtual ~CIpPatternList() = default;

  // Index of the first pattern matching the dotted address, or -1.
  int Find(const char* address) const;

  int octetMatching = 0;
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
// trusted), not a second deny list. Not thread-safe.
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

// True for "172.16." up to "172.31." addresses.
bool IsPrivate172Address(const char* address);

}  // namespace vireloft
