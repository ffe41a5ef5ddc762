/*
 * Decides whether an address is allowed, using allow, deny and trusted lists of patterns.
 * SplitIpPatternList cuts a text into items, Configure parses the given lists into CIpPatternList
 * objects, and IsAllowed combines the results of their Find. A pattern with ':' or '/' is a bit
 * range over 16-byte addresses; others are four dotted parts compared one by one. IPv4 addresses
 * are held in the IPv4-mapped IPv6 form, so that one range comparison serves both families.
 */
#include "shared/net/filter/ip_filter.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/tokenize.h"

namespace vireloft {
namespace {

// Cuts text at its first three dots; false when it has fewer. The rest after
// the third dot belongs to the fourth part.
bool SplitFour(const char* text, std::string parts[4]) {
  const char* start = text;
  for (int i = 0; i < 3; ++i) {
    const char* dot = std::strchr(start, '.');
    if (dot == nullptr) return false;
    parts[i].assign(start, dot);
    start = dot + 1;
  }
  parts[3] = start;
  return true;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int NumberOrMinus(const std::string& text) {
  // The limit of three digits keeps std::atoi far from overflow; -1 stands for text that is not a
  // number.
  if (!AllDigits(text) || text.size() > 3) return -1;
  return std::atoi(text.c_str());
}

// A part the classification below reads as the administrator wrote it:
// digits, '*' and '?' only, numbers up to 255, a range low-high, and no
// more than the three characters a stored suffix or prefix keeps.
bool PartReadable(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789*?-") != std::string::npos) return false;
  const size_t minus = text.find('-');
  if (minus != std::string::npos) {
    const int low = NumberOrMinus(text.substr(0, minus));
    const int high = NumberOrMinus(text.substr(minus + 1));
    // "10-20" passes. "20-10" fails on the order, "-5" on its empty low end, and "1-2-3" because
    // "2-3" is not a number.
    return low >= 0 && high >= 0 && low <= 255 && high <= 255 && low <= high;
  }
  if (text.find_first_of("*?") == std::string::npos) {
    const int number = NumberOrMinus(text);
    return number >= 0 && number <= 255;
  }
  // Four characters leave room for a star and three digits, as in "*123", which is as much as
  // Classify keeps of a suffix or prefix.
  return text.size() <= 4;
}

const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const unsigned char bytes[16]) { return std::memcmp(bytes, kMappedPrefix, 12) == 0; }

// "address" or "address/bits" into the pattern's range; false when unreadable.
bool ReadRange(const std::string& text, CIpPattern& pattern) {
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  const bool ipv4 = address.find(':') == std::string::npos;
  if (!ParseIpAddress(address.c_str(), pattern.network)) return false;
  const int width = ipv4 ? 32 : 128;
  int bits = width;
  if (slash != std::string::npos) {
    const std::string given = text.substr(slash + 1);
    if (given.empty() || given.size() > 3 || !AllDigits(given)) return false;
    bits = std::atoi(given.c_str());
    if (bits > width) return false;
  }
  pattern.prefixBits = ipv4 ? 96 + bits : bits;
  // Host bits are ignored: 10.99.0.5/24 is the network of 10.99.0.5.
  for (int bit = pattern.prefixBits; bit < 128; ++bit)
    pattern.network[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  return true;
}

uint8_t Classify(const std::string& text, CIpPattern::Part& part) {
  size_t star = text.find('*');
  if (text.find('-') != std::string::npos) {
    // std::atoi stops at the minus sign, so "10-20" gives first 10 and second 20.
    part.first = std::atoi(text.c_str());
    part.second = std::atoi(text.c_str() + text.find('-') + 1);
    return CIpPattern::kRange;
  }
  // The lone star must be tested before the suffix case, which would also take it because its star
  // is at position 0.
  if (text == "*") return CIpPattern::kAny;
  if (star == 0) {
    part.text = text.substr(1, 3);
    part.first = int(part.text.size());
    return CIpPattern::kSuffix;
  }
  if (!text.empty() && text.back() == '*' && star == text.size() - 1) {
    part.text = text.substr(0, text.size() - 1).substr(0, 3);
    part.first = int(part.text.size());
    return CIpPattern::kPrefix;
  }
  part.text = text;
  if (star != std::string::npos) return CIpPattern::kWildcard;
  if (text.find('?') != std::string::npos) return CIpPattern::kSingle;
  part.first = std::atoi(text.c_str());
  return CIpPattern::kNumber;
}

bool PartMatches(uint8_t kind, const CIpPattern::Part& part, int number, const std::string& text) {
  switch (kind) {
    case CIpPattern::kRange:
      return part.first <= number && number <= part.second;
    case CIpPattern::kAny:
      return true;
    case CIpPattern::kSuffix:
      // The number must be longer than the suffix: "*5" matches 15 and 205 but not 5. The prefix
      // case has no such test, so "1*" matches 1 as well as 10 and 199.
      return text.size() > part.text.size() &&
             text.compare(text.size() - part.text.size(), part.text.size(), part.text) == 0;
    case CIpPattern::kPrefix:
      return text.compare(0, part.text.size(), part.text) == 0;
    case CIpPattern::kWildcard:
    case CIpPattern::kSingle:
      return WildcardMatchAll(part.text.c_str(), text.c_str(), 1) != 0;
    case CIpPattern::kNumber:
      return number == part.first;
    default:
      return false;
  }
}

}  // namespace

bool ParseIpAddress(const char* text, unsigned char out[16]) {
  if (text == nullptr) return false;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text, v4) == 1) {
    std::memcpy(out, kMappedPrefix, 12);
    std::memcpy(out + 12, v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text, out) == 1;
}

bool IsLoopbackAddress(const char* text) {
  unsigned char bytes[16];
  if (!ParseIpAddress(text, bytes)) return false;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes, kLoopback6, 16) == 0 || (IsMapped(bytes) && bytes[12] == 127);
}

CIpPattern::CIpPattern(const char* pattern) : source(pattern != nullptr ? pattern : "") {
  if (source.find_first_of(":/") != std::string::npos) {
    isRange = true;
    readable = ReadRange(source, *this);
    return;
  }
  std::string texts[4];
  if (!SplitFour(source.c_str(), texts)) return;
  uint32_t all = 0;
  // Packs the four part kinds into one integer, eight bits each, with the first part in the lowest
  // byte.
  for (int i = 0; i < 4; ++i) all |= uint32_t(Classify(texts[i], parts[i])) << (8 * i);
  kinds = all;
  // "1.2.3.4.5" leaves "4.5" as the fourth part, which makes the pattern unreadable.
  readable = texts[3].find('.') == std::string::npos;
  for (const std::string& text : texts) readable = readable && PartReadable(text);
}

bool CIpPattern::IsPlainAddress() const {
  if (kinds == 0 || isRange) return false;
  for (int i = 0; i < 4; ++i) {
    // kNumber is also what Classify returns for text such as "abc", so the digits are tested
    // separately.
    if (KindOf(i) != kNumber || !AllDigits(parts[i].text)) return false;
  }
  return true;
}

bool CIpPattern::CanMatchIpv4() const {
  if (!readable) return false;
  if (!isRange) return true;
  // The range holds mapped addresses when its prefix agrees with theirs.
  const int bits = prefixBits < 96 ? prefixBits : 96;
  // Compares at most the first 96 bits: ::/0 has none to compare and gives true, while
  // 2001:db8::/32 differs from the mapped prefix and gives false.
  for (int bit = 0; bit < bits; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((network[bit / 8] & mask) != (kMappedPrefix[bit / 8] & mask)) return false;
  }
  return true;
}

bool CIpPattern::RangeMatches(const unsigned char address[16]) const {
  if (!readable || !isRange) return false;
  const int whole = prefixBits / 8;
  if (std::memcmp(address, network, size_t(whole)) != 0) return false;
  const int rest = prefixBits % 8;
  // A prefix of whole bytes is settled here. This also keeps a 128-bit prefix, where whole is 16,
  // from reading past the arrays below.
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xffu << (8 - rest));
  // The network side needs no mask, because ReadRange cleared its host bits. For 116 bits, 14
  // bytes are compared whole and the next one under the mask 0xf0.
  return (address[whole] & mask) == network[whole];
}

bool CIpPattern::Matches(const int numbers[4], const std::string texts[4]) const {
  if (kinds == 0 || !readable || isRange) return false;
  for (int i = 0; i < 4; ++i) {
    if (!PartMatches(KindOf(i), parts[i], numbers[i], texts[i])) return false;
  }
  return true;
}

CIpPatternList::CIpPatternList(const CStringList& list) {
  patterns.reserve(size_t(list.count));
  for (int i = 0; i < list.count; ++i) {
    const char* text = list.GetAt(i);
    // A null item still becomes a pattern, so the index that Find returns is also the position in
    // the source list.
    patterns.emplace_back(text != nullptr ? text : "");
    // One pattern that is not a plain address switches the whole list from text comparison to
    // matching by parts and ranges.
    if (!patterns.back().IsPlainAddress()) octetMatching = 1;
    if (!patterns.back().readable) ++unreadable;
  }
}

int CIpPatternList::Find(const char* address) const {
  if (address == nullptr) return -1;
  unsigned char bytes[16];
  const bool parsed = ParseIpAddress(address, bytes);
  // A mapped IPv6 peer is its IPv4 address.
  std::string dotted = address;
  if (parsed && IsMapped(bytes) && dotted.find(':') != std::string::npos) {
    char text[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, bytes + 12, text, sizeof(text)) != nullptr) dotted = text;
  }
  if (octetMatching == 0) {
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (patterns[i].source == dotted) return int(i);
    }
    return -1;
  }
  std::string texts[4];
  const bool split = SplitFour(dotted.c_str(), texts);
  int numbers[4] = {};
  for (int i = 0; split && i < 4; ++i) numbers[i] = std::atoi(texts[i].c_str());
  for (size_t i = 0; i < patterns.size(); ++i) {
    const CIpPattern& pattern = patterns[i];
    // Ranges need the parsed bytes and dotted patterns need the four parts, so an address that
    // yields neither matches nothing. The first match in list order is returned.
    if (pattern.isRange ? parsed && pattern.RangeMatches(bytes) : split && pattern.Matches(numbers, texts))
      return int(i);
  }
  return -1;
}

void CIpFilter::Configure(CStringList** allow, CStringList** deny, CStringList** trusted) {
  struct Slot {
    CStringList** given;
    std::unique_ptr<CIpPatternList>* list;
  } slots[] = {{allow, &allowList}, {deny, &denyList}, {trusted, &trustedList}};
  for (Slot& slot : slots) {
    // The old list goes even when no new one is given, so a call replaces all three lists and a
    // null argument switches its list off.
    slot.list->reset();
    if (slot.given == nullptr || *slot.given == nullptr) continue;
    *slot.list = std::make_unique<CIpPatternList>(**slot.given);
    // The patterns hold their own copies of the text, so the caller's list can be deleted; its
    // pointer is then cleared.
    delete *slot.given;
    *slot.given = nullptr;
  }
}

bool CIpFilter::IsAllowed(const char* address, int* trusted) const {
  if (trusted != nullptr) *trusted = 0;
  bool denied = denyList != nullptr &&
                (denyList->Find(address) >= 0 || (denyList->unreadable > 0 && !IsLoopbackAddress(address)));
  if (allowList != nullptr) {
    // With an allow list, an address must be on it and not denied, and the trusted list is not
    // consulted.
    if (denied || allowList->Find(address) < 0) return false;
    if (trusted != nullptr) *trusted = 1;
    return true;
  }
  // Without an allow list, a trusted match wins over a deny match.
  if (trustedList != nullptr && trustedList->Find(address) >= 0) {
    if (trusted != nullptr) *trusted = 1;
    return true;
  }
  return !denied;
}

long CIpFilter::GetMemorySize() const {
  long total = long(sizeof(CIpFilter));
  for (const auto* list : {&allowList, &denyList, &trustedList}) {
    if (*list == nullptr) continue;
    total += long(sizeof(CIpPatternList));
    for (const CIpPattern& pattern : (*list)->patterns)
      total += long(sizeof(CIpPattern) + pattern.source.size());
  }
  return total;
}

namespace {

// True when the '/' at text starts a prefix length ("/24"), not the next
// item: digits that do not go on into an address.
bool StartsPrefixLength(const char* text) {
  if (*text != '/' || !std::isdigit(static_cast<unsigned char>(text[1]))) return false;
  const char* p = text + 1;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  return *p != '.' && *p != ':';
}

}  // namespace

std::unique_ptr<CStringList> SplitIpPatternList(const char* text) {
  static const char kSeparators[] = ", +|\\/";
  auto list = std::make_unique<CStringList>();
  std::string item;
  for (const char* p = text != nullptr ? text : "";; ++p) {
    const bool separator =
        *p != '\0' && std::strchr(kSeparators, *p) != nullptr && !(!item.empty() && StartsPrefixLength(p));
    if (*p == '\0' || separator) {
      if (!item.empty()) list->AddCopy(item.c_str());
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  // Null matters to IsAllowed: a missing allow list restricts nothing, while an empty one would
  // refuse every address.
  if (list->count == 0) return nullptr;
  return list;
}

bool IsPrivate172Address(const char* address) {
  if (address == nullptr || std::strncmp(address, "172.", 4) != 0) return false;
  int second = std::atoi(address + 4);
  return second >= 16 && second <= 31;
}

}  // namespace vireloft
