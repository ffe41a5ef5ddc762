#include "shared/net/filter/ip_filter.h"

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

uint8_t Classify(const std::string& text, CIpPattern::Part& part) {
  size_t star = text.find('*');
  if (text.find('-') != std::string::npos) {
    part.first = std::atoi(text.c_str());
    part.second = std::atoi(text.c_str() + text.find('-') + 1);
    return CIpPattern::kRange;
  }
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

CIpPattern::CIpPattern(const char* pattern) : source(pattern != nullptr ? pattern : "") {
  std::string texts[4];
  if (!SplitFour(source.c_str(), texts)) return;
  uint32_t all = 0;
  for (int i = 0; i < 4; ++i) all |= uint32_t(Classify(texts[i], parts[i])) << (8 * i);
  kinds = all;
}

bool CIpPattern::IsPlainAddress() const {
  if (kinds == 0) return false;
  for (int i = 0; i < 4; ++i) {
    if (KindOf(i) != kNumber || !AllDigits(parts[i].text)) return false;
  }
  return true;
}

bool CIpPattern::CanMatchIpv4() const { return kinds != 0 && source.find(':') == std::string::npos; }

bool CIpPattern::Matches(const int numbers[4], const std::string texts[4]) const {
  if (kinds == 0) return false;
  for (int i = 0; i < 4; ++i) {
    if (!PartMatches(KindOf(i), parts[i], numbers[i], texts[i])) return false;
  }
  return true;
}

CIpPatternList::CIpPatternList(const CStringList& list) {
  patterns.reserve(size_t(list.count));
  for (int i = 0; i < list.count; ++i) {
    const char* text = list.GetAt(i);
    patterns.emplace_back(text != nullptr ? text : "");
    if (!patterns.back().IsPlainAddress()) octetMatching = 1;
  }
}

int CIpPatternList::Find(const char* address) const {
  if (address == nullptr) return -1;
  if (octetMatching == 0) {
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (patterns[i].source == address) return int(i);
    }
    return -1;
  }
  std::string texts[4];
  if (!SplitFour(address, texts)) return -1;
  int numbers[4];
  for (int i = 0; i < 4; ++i) numbers[i] = std::atoi(texts[i].c_str());
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].Matches(numbers, texts)) return int(i);
  }
  return -1;
}

void CIpFilter::Configure(CStringList** allow, CStringList** deny, CStringList** trusted) {
  struct Slot {
    CStringList** given;
    std::unique_ptr<CIpPatternList>* list;
  } slots[] = {{allow, &allowList}, {deny, &denyList}, {trusted, &trustedList}};
  for (Slot& slot : slots) {
    slot.list->reset();
    if (slot.given == nullptr || *slot.given == nullptr) continue;
    *slot.list = std::make_unique<CIpPatternList>(**slot.given);
    delete *slot.given;
    *slot.given = nullptr;
  }
}

bool CIpFilter::IsAllowed(const char* address, int* trusted) const {
  if (trusted != nullptr) *trusted = 0;
  bool denied = denyList != nullptr && denyList->Find(address) >= 0;
  if (allowList != nullptr) {
    if (denied || allowList->Find(address) < 0) return false;
    if (trusted != nullptr) *trusted = 1;
    return true;
  }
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

bool IsPrivate172Address(const char* address) {
  if (address == nullptr || std::strncmp(address, "172.", 4) != 0) return false;
  int second = std::atoi(address + 4);
  return second >= 16 && second <= 31;
}

}  // namespace vireloft
