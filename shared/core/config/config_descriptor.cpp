// Typed access to the configuration through the descriptor: the getters and
// setters of CConfigFile, and the numbered groups.
#include "shared/core/config/config_descriptor.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "shared/base/containers/match_list.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/log/log_codes.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/cstr.h"
#include "shared/base/text/encodings.h"
#include "shared/base/time/date.h"
#include "shared/base/time/date_parse.h"
#include "shared/base/xml/xml_node.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/config/config_file.h"
#include "shared/core/config/config_keys.h"
#include "shared/core/model/log_target.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {
namespace {

// Guards the log pointer and the set of heard warnings together, so a warning is judged new or old
// against the very log that would receive it.
CMutex g_warningMutex;
CLogTarget* g_warningLog GUARDED_BY(g_warningMutex) = nullptr;
// Warnings the current log heard, by what they name.
std::set<std::string> g_warned GUARDED_BY(g_warningMutex);
// The innermost capture of the calling thread, or null.
thread_local CConfigWarningCapture* t_capture = nullptr;

// Logs the line once for the current log; `what` names the case. A capture
// on this thread hears it every time.
void WarnOnceLine(const std::string& what, const char* line) {
  // The capture comes before the duplicate test and needs no lock, being thread-local.
  // CheckConfigValues relies on this: it counts a problem even when the log heard of it long ago,
  // or when no log is set.
  if (t_capture != nullptr) t_capture->Add(line);
  CMutexLock lock(g_warningMutex);
  // The order of the two tests matters: without a log nothing is inserted, so a warning raised
  // before a log exists is not marked as heard and can still be logged later.
  if (g_warningLog == nullptr || !g_warned.insert(what).second) return;
  // Logged with the lock held, so SetConfigWarningLog cannot swap the log out during the call. For
  // the same reason the log's own code must not raise a configuration warning from here.
  g_warningLog->Log(kLogWarning, kLogGeneral, line);
}

void WarnOnce(const std::string& where, const char* text) {
  // Names the setting only; the value stays out of the log.
  CStrBuf line;
  // `text` is used as a format and must hold exactly one "%s", which receives the "section:key"
  // name.
  line.Format(text, where.c_str());
  WarnOnceLine(where, line.c_str());
}

std::string Trimmed(std::string_view text) {
  size_t b = 0, e = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// Cuts at any one of the separator characters, trims each piece and drops the empty ones: "a,
// b,,c" cut at "," gives a, b and c. The loop runs while pos <= size and ends because the last
// piece sets pos to size + 1; an empty text gives no words.
std::vector<std::string> SplitAny(std::string_view text, const char* separators) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(separators, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string word = Trimmed(text.substr(pos, end - pos));
    if (!word.empty()) out.push_back(std::move(word));
    pos = end + 1;
  }
  return out;
}

// The pointers borrow from `words`, so they are good only while that vector lives unchanged.
std::vector<const char*> Pointers(const std::vector<std::string>& words) {
  std::vector<const char*> out;
  for (const auto& w : words) out.push_back(w.c_str());
  return out;
}

// Splits a stored list at "," outside double quotes (a backslash escapes the
// next byte inside them); empty items are dropped, each item is unquoted.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  std::string current;
  bool quoted = false;
  auto finish = [&] {
    std::string item = Trimmed(current);
    current.clear();
    if (item.empty()) return;
    // UnquoteEscape works in place on a terminated buffer, so the item is copied to one of its
    // own. The length it returns counts, not the terminator; an item with nothing left after
    // unquoting, such as "", is dropped.
    std::vector<char> bytes(item.begin(), item.end());
    bytes.push_back('\0');
    int n = UnquoteEscape(int(item.size()), bytes.data());
    if (n > 0) items.emplace_back(bytes.data(), size_t(n));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Inside quotes the backslash and the byte after it are taken as a pair, so an escaped quote
    // does not end the quoted part. Both bytes stay in the item, since UnquoteEscape resolves them
    // later.
    if (quoted && c == '\\' && i + 1 < text.size()) {
      current += c;
      current += text[++i];
    } else if (c == '"') {
      // The quote is kept as well as counted, because finish() leaves the unquoting to
      // UnquoteEscape. So a,"b,c",d gives three items, the middle one b,c.
      quoted = !quoted;
      current += c;
    } else if (c == ',' && !quoted) {
      finish();
    } else {
      current += c;
    }
  }
  // The last item has no comma after it and would be lost without this call.
  finish();
  return items;
}

std::string RemoveLineBreaks(const char* text) {
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p)
    if (*p != '\r' && *p != '\n') out += *p;
  return out;
}

std::string QuoteEscaped(const char* text) {
  size_t n = text != nullptr ? std::strlen(text) : 0;
  // The block comes from malloc and is passed by address, so QuoteEscape can put a larger one in
  // its place. Text and free below therefore go through `block` again and not through an earlier
  // copy of the pointer.
  char* block = static_cast<char*>(std::malloc(n + 1));
  if (block == nullptr) return std::string();
  if (n > 0) std::memcpy(block, text, n);
  block[n] = '\0';
  int length = QuoteEscape(int(n), &block);
  std::string out(block, size_t(std::max(length, 0)));
  std::free(block);
  return out;
}

void UnquoteInPlace(CStrBuf& value) {
  if (value.data != nullptr) value.length = UnquoteEscape(value.length, value.data);
}

// The list form: items quote-escaped, an item holding "," in double quotes,
// joined by ",", empty items left out.
std::string ListText(const CStringListCore* list) {
  std::string out;
  if (list == nullptr) return out;
  for (int i = 0; i < list->count; ++i) {
    const char* item = list->GetAt(i);
    if (item == nullptr || *item == '\0') continue;
    std::string text = QuoteEscaped(item);
    // An item that holds a comma would be split in two by SplitList, so it gets quotes. One that
    // already starts with a quote after escaping is left alone, or it would be quoted twice.
    if (text.find(',') != std::string::npos && text[0] != '"') text = "\"" + text + "\"";
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

// Turns flag words into a bit mask. The order of `allowed` decides the bits, so reordering the
// descriptor's words changes the meaning of the mask for the callers.
int FlagValue(const char* text, const std::vector<std::string>& allowed) {
  CStrBuf value(text);
  std::vector<const char*> names = Pointers(allowed);
  return value.ParseFlagNames(int(names.size()), names.data());
}

// Answers 0 both for the first word and for a word that is not in the list, so callers that must
// tell these apart test for membership first, as GetEnum does. The result is a valid index
// whenever `allowed` is not empty.
int EnumIndex(const char* text, const std::vector<std::string>& allowed) {
  for (size_t i = 0; i < allowed.size(); ++i)
    if (strcasecmp(allowed[i].c_str(), text) == 0) return int(i);
  return 0;
}

// --- Warnings about values the getters cannot take as they stand ---

std::string LowerText(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The stored text as the getters read it (named section, then Default);
// false when the file holds none.
bool StoredText(const CIniFile& file, const CConfigParameter& p, const std::string& key, std::string& out) {
  if (key.empty()) return false;
  CStrBuf value;
  // The base class getter is named explicitly to get the raw text: CConfigFile::GetString would
  // unquote it and consult the descriptor. With no default given, only kIniOk means that the file
  // holds the key.
  if (file.CIniFile::GetString(p.IniSection(), key.c_str(), value, nullptr) != kIniOk) return false;
  out.assign(value.c_str(), size_t(value.length));
  return true;
}

// One warning per setting and stored value, naming the section, the key,
// the value and what the getter gives instead.
void WarnBadValue(const CConfigParameter& p, const std::string& key, const std::string& value,
                  const std::string& problem, const std::string& used) {
  std::string shown;
  // Control characters become "?" and the text is cut after 80 bytes, so that a damaged value can
  // neither break the log line nor flood the log.
  for (char c : value.substr(0, 80)) shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  if (value.size() > 80) shown += "...";
  const std::string section = p.IniSection();
  const std::string line =
      "Configuration [" + section + "] " + key + "=" + shown + ": " + problem + "; using " + used;
  // The whole value is part of the name of the case, not the shortened one. A setting changed from
  // one bad value to another is therefore warned about again, while repeated reads of the same
  // value stay quiet.
  WarnOnceLine(section + ":" + key + "=" + value, line.c_str());
}

// "-12", "1,000": what ParseIntWithCommas reads whole.
bool IsWholeNumberText(const std::string& text) {
  // Only a leading minus is accepted, no plus and no blanks. At least one digit is needed, so "-"
  // and "," are not numbers; the places of the commas are not checked.
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  bool digit = false;
  for (; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      digit = true;
    } else if (text[i] != ',') {
      return false;
    }
  }
  return digit;
}

bool IsBoolText(const std::string& text) {
  static constexpr const char* kWords[] = {"yes", "no", "y", "n", "true", "false", "on", "off"};
  const std::string lower = LowerText(text);
  for (const char* word : kWords)
    if (lower == word) return true;
  // Whole numbers with an optional sign also count as a truth value, which lets the 1 and 0 that
  // SetBool stores pass. An empty text or a lone sign stops at the next test.
  size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// "6:00", "18:30:15", "6.30", "7", "6:00 pm": hours, minutes and seconds
// within a day.
bool IsTimeOfDayText(const std::string& text) {
  std::string t = LowerText(text);
  long hourLimit = 23;
  long hourMin = 0;
  // With "am" or "pm" the hour must lie in 1 to 12, so "6:00 pm" passes while "18:00 pm" and "0:30
  // am" do not. Without a suffix the hour runs from 0 to 23. The suffix is cut off first, since
  // the loop below accepts digits and separators only.
  if (t.size() > 2 && (t.compare(t.size() - 2, 2, "am") == 0 || t.compare(t.size() - 2, 2, "pm") == 0)) {
    t = Trimmed(t.substr(0, t.size() - 2));
    hourLimit = 12;
    hourMin = 1;
  }
  long parts[3] = {0, 0, 0};
  int count = 0;
  for (size_t pos = 0;;) {
    size_t end = pos;
    while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
    // Each part needs one or two digits and there are at most three parts. This refuses "6:",
    // ":30", "123" and "1:2:3:4", and keeps the index into `parts` within its bounds.
    if (end == pos || end - pos > 2 || count == 3) return false;
    parts[count++] = std::strtol(t.substr(pos, end - pos).c_str(), nullptr, 10);
    if (end == t.size()) break;
    if (t[end] != ':' && t[end] != '.') return false;
    pos = end + 1;
  }
  return parts[0] >= hourMin && parts[0] <= hourLimit && parts[1] < 60 && parts[2] < 60;
}

// Takes seconds since midnight: 66600 gives "18:30:00". Hours carry no leading zero.
std::string ClockText(long seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  return text;
}

std::string JoinWords(const std::vector<std::string>& words, const char* separator) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// The value of a whole-number text (commas skipped), held within +-10^18
// so that a text past any int still compares as far out.
long long WideNumber(const std::string& text) {
  constexpr long long kCap = 1000000000000000000LL;
  const bool negative = !text.empty() && text[0] == '-';
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    // The test comes before the multiplication, so the value cannot overflow: once above 10^17 it
    // is set to the cap, and it stays there however many digits follow.
    value = value > kCap / 10 ? kCap : value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// What CheckNumber did with a number read from the file.
enum class NumberCheck { kKept, kClamped, kDefaulted };

// A whole number read from the file: one outside the allowed minimum and
// maximum the descriptor gives is replaced by the nearest of the two, one
// that is no number by the default; either is warned about.
template <typename Number>
NumberCheck CheckNumber(const CIniFile& file, const CConfigParameter& p, const std::string& key, Number& out,
                        Number fallback) {
  std::string text;
  // Nothing stored means that the caller's value is already the default, which is not checked
  // against the limits.
  if (!StoredText(file, p, key, text)) return NumberCheck::kKept;
  const char* min = p.GetChildAttribute("allowed", "min");
  const char* max = p.GetChildAttribute("allowed", "max");
  if (!IsWholeNumberText(text)) {
    out = fallback;
    WarnBadValue(p, key, text, "not a whole number", std::to_string(out) + " (the default)");
    return NumberCheck::kDefaulted;
  }
  // The limits are compared with the stored text and not with `out`, which may already have been
  // narrowed to int. With a largest value of 100, "99999999999" is thus seen as too large and
  // gives 100.
  const long long wide = WideNumber(text);
  std::string problem;
  // A missing or empty limit is no limit, so each side can be open by itself. The smallest value
  // is tested first.
  if (min != nullptr && *min != '\0' && wide < ParseIntWithCommas(min)) {
    problem = std::string("below the smallest allowed value ") + min;
    out = Number(ParseIntWithCommas(min));
  } else if (max != nullptr && *max != '\0' && wide > ParseIntWithCommas(max)) {
    problem = std::string("above the largest allowed value ") + max;
    out = Number(ParseIntWithCommas(max));
  } else {
    return NumberCheck::kKept;
  }
  WarnBadValue(p, key, text, problem, std::to_string(out) + " (the nearest allowed value)");
  return NumberCheck::kClamped;
}

// Flag words are the allowed words, "All" or "None"; false for any other.
bool FlagWordsKnown(const char* value, const std::vector<std::string>& allowed) {
  // "All" and "None" count only as the whole value; mixed with other words they must themselves be
  // allowed words. A blank value has no pieces and passes as known.
  const std::string text = Trimmed(value);
  if (strcasecmp(text.c_str(), "all") == 0 || strcasecmp(text.c_str(), "none") == 0) return true;
  for (const std::string& piece : SplitAny(text, "+,.-_|& ;:()\"")) {
    if (std::none_of(allowed.begin(), allowed.end(),
                     [&](const std::string& word) { return strcasecmp(word.c_str(), piece.c_str()) == 0; })) {
      return false;
    }
  }
  return true;
}

// The words of a flag value, "None" for none.
std::string FlagWordsText(int flags, const std::vector<std::string>& allowed) {
  // The mask 0xFFFFFF stands for "All" here and is tested first, since it would otherwise be
  // listed word by word.
  if (flags == 0xFFFFFF) return "All";
  std::vector<std::string> set;
  // Word i has bit i + 1, so bit 0 belongs to no word: the mask 6 names the first and second word.
  // The limit of 30 keeps the shift inside an int.
  for (size_t i = 0; i < allowed.size() && i < 30; ++i)
    if ((flags & (1 << (i + 1))) != 0) set.push_back(allowed[i]);
  return set.empty() ? "None" : JoinWords(set, "+");
}

// --- Reads of settings the descriptor does not declare ---

CMutex g_undeclaredMutex;
std::vector<std::string> g_undeclared GUARDED_BY(g_undeclaredMutex);
size_t g_undeclaredMore GUARDED_BY(g_undeclaredMutex) = 0;

// What a getter reads a stored text as, and the declared types it reads
// rightly (compared ignoring case).
enum class ReadKind { kString, kNumber, kBool, kEnum, kFlags, kPassword, kList };

struct ReadKindFacts {
  const char* getter;
  std::initializer_list<const char*> types;
};

// By ReadKind. Path, time and date getters read through GetString.
const ReadKindFacts kReadKinds[] = {
    {"text", {"text", "path", "time", "date", "list"}},
    {"number", {"int", "long"}},
    {"bool", {"bool"}},
    {"enum", {"enum"}},
    {"flags", {"flags", "flag"}},
    {"password", {"password"}},
    {"list", {"list", "text", "path"}},
};

// Notes a getter's read of a reference the descriptor does not declare, or
// declares as a type the getter does not read.
void NoteRead(const CConfigParameter& p, CXmlNode* root, const char* reference, const char* sectionUid,
              ReadKind kind) {
  // Reads without a descriptor or a reference cannot be judged and leave no note.
  if (root == nullptr || reference == nullptr || *reference == '\0') return;
  // A section's own parameter; for a section the descriptor lacks, the
  // types entry (stored in the Default section).
  const bool declared = p.parameterNode != nullptr || (!p.iniSection.has_value() && p.typesNode != nullptr);
  // The table is indexed by the enum's value, so its rows must stay in the order of ReadKind; a
  // new kind needs its row at the same place.
  const ReadKindFacts& facts = kReadKinds[size_t(kind)];
  const char* type = p.Type();
  std::string problem;
  if (!declared) {
    problem = "no descriptor entry";
  } else if (*type != '\0' && std::none_of(facts.types.begin(), facts.types.end(),
                                           [&](const char* t) { return strcasecmp(t, type) == 0; })) {
    problem = std::string("declared as ") + type;
  } else {
    return;
  }
  std::string line = sectionUid != nullptr ? std::string(sectionUid) + ":" : std::string();
  line += std::string(reference) + " (read as " + facts.getter + "): " + problem;
  CMutexLock lock(g_undeclaredMutex);
  // The section, the reference and the way of reading make up the line, so the same read is listed
  // once, but the same setting read as two types is listed twice.
  if (std::find(g_undeclared.begin(), g_undeclared.end(), line) != g_undeclared.end()) return;
  // The list stops growing at the limit and only a number is kept from then on, which bounds both
  // the memory and the linear search above.
  if (g_undeclared.size() < kMaxUndeclaredConfigReads) {
    g_undeclared.push_back(std::move(line));
  } else {
    ++g_undeclaredMore;
  }
}

}  // namespace

void SetConfigWarningLog(CLogTarget* log) {
  CMutexLock lock(g_warningMutex);
  // The log is not owned, so whoever destroys it must first set another one or null here.
  // Forgetting the heard warnings lets a new log receive every warning afresh.
  g_warningLog = log;
  g_warned.clear();
}

CLogTarget* GetConfigWarningLog() {
  CMutexLock lock(g_warningMutex);
  return g_warningLog;
}

std::vector<std::string> UndeclaredConfigReads() {
  CMutexLock lock(g_undeclaredMutex);
  // Works on a copy, so the line with the count is added to the answer only and not to the shared
  // list.
  std::vector<std::string> reads = g_undeclared;
  if (g_undeclaredMore != 0) reads.push_back("and " + std::to_string(g_undeclaredMore) + " more");
  return reads;
}

void ClearUndeclaredConfigReads() {
  CMutexLock lock(g_undeclaredMutex);
  g_undeclared.clear();
  g_undeclaredMore = 0;
}

bool GetConfigNumberRange(CXmlNode* root, const char* reference, int64_t& low, int64_t& high) {
  CConfigParameter p(root, reference, nullptr, 0);
  if (p.parameterNode == nullptr && p.typesNode == nullptr) return false;
  const char* min = p.GetChildAttribute("allowed", "min");
  const char* max = p.GetChildAttribute("allowed", "max");
  // Both limits are required, unlike in CheckNumber where one is enough. On false neither `low`
  // nor `high` has been touched.
  if (min == nullptr || *min == '\0' || max == nullptr || *max == '\0') return false;
  low = ParseIntWithCommas(min);
  high = ParseIntWithCommas(max);
  return true;
}

// Captures form a stack per thread, linked through previous_. They must end in reverse order on
// the thread that began them, as local variables do; otherwise t_capture would point to a dead
// object.
CConfigWarningCapture::CConfigWarningCapture() : previous_(t_capture) { t_capture = this; }

CConfigWarningCapture::~CConfigWarningCapture() { t_capture = previous_; }

void CConfigWarningCapture::Add(const char* line) {
  // Each capture keeps a line once, in the order of first arrival. The line still goes on to the
  // outer captures even if this one knew it, because an outer capture may not have it.
  if (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) lines_.emplace_back(line);
  if (previous_ != nullptr) previous_->Add(line);
}

namespace {

// Whether the key is the file form of the descriptor name: the same letters
// ignoring case, each "%d" or "%ld" of a numbered name standing for digits,
// whose values go to numbers (up to two, when given).
bool KeyMatchesName(const char* key, const std::string& name, bool numbered, long* numbers = nullptr) {
  size_t n = 0;
  int found = 0;
  const char* k = key;
  while (n < name.size()) {
    // Name and key are walked side by side. With the numbered name "host%d_port%d", the key
    // "HOST12_port3" matches and gives the numbers 12 and 3; "host_port3" fails because at least
    // one digit must stand at the first mark.
    const bool ld = name.compare(n, 3, "%ld") == 0;
    if (numbered && (ld || name.compare(n, 2, "%d") == 0)) {
      if (!std::isdigit(static_cast<unsigned char>(*k))) return false;
      long value = 0;
      // All digits at this place are consumed, and the value is held at 2^30, so callers can
      // convert it to int without loss however long the run is.
      for (; std::isdigit(static_cast<unsigned char>(*k)); ++k)
        value = std::min(value * 10 + (*k - '0'), 1L << 30);
      // Numbers are written before the match is complete, so after a false answer the array may
      // hold leftovers; FindParameterOfKey resets it for each candidate.
      if (numbers != nullptr && found < 2) numbers[found] = value;
      ++found;
      n += ld ? 3 : 2;
      continue;
    }
    if (*k == '\0' ||
        std::tolower(static_cast<unsigned char>(*k)) != std::tolower(static_cast<unsigned char>(name[n]))) {
      return false;
    }
    ++k;
    ++n;
  }
  // Characters left over in the key mean a different key: "hostname" is not "host".
  return *k == '\0';
}

struct KnownName {
  std::string name;
  bool numbered;
};

// Stands for a key's first run of digits in a shape (no name holds it).
constexpr char kDigitsMark = '\x01';

// The names of one section, for telling whether a key of the file is one
// of them. Most names are found by shape in a hash set: a numbered name
// with one number between texts without digits, or a name without digits,
// matches exactly the keys of its shape (lower case, the first run of
// digits marked). The rest are matched one by one, as the plain form
// (KnowsPlain) matches every name.
class KnownNames {
 public:
  void Add(KnownName known) {
    // Knows answers from the shapes and the odd names, while all_ keeps every name for KnowsPlain
    // and AddAll. The name is moved into all_ last because the steps before still read it.
    if (std::optional<std::string> shape = NameShape(known)) {
      shapes_.insert(std::move(*shape));
    } else {
      others_.push_back(known);
    }
    all_.push_back(std::move(known));
  }
  void AddAll(const KnownNames& other) {
    for (const KnownName& known : other.all_) Add(known);
  }
  bool Knows(const std::string& key) const {
    // A key holding the mark has no shape; no shaped name can match it.
    if (key.find(kDigitsMark) == std::string::npos && shapes_.count(KeyShape(key)) != 0) return true;
    // Names without a simple shape are compared here one after the other, so Knows gives the same
    // answer as KnowsPlain but scans only these few.
    return std::any_of(others_.begin(), others_.end(),
                       [&](const KnownName& n) { return KeyMatchesName(key.c_str(), n.name, n.numbered); });
  }
  bool KnowsPlain(const std::string& key) const {
    return std::any_of(all_.begin(), all_.end(),
                       [&](const KnownName& n) { return KeyMatchesName(key.c_str(), n.name, n.numbered); });
  }

 private:
  static bool HasDigitOrMark(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      return c == kDigitsMark || std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
  }
  static std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  // Lower case, the first run of digits as kDigitsMark.
  static std::string KeyShape(std::string_view key) {
    // The key "Host12Name" becomes "host", the mark, "name", which is the shape of the numbered
    // name "host%dName". Only the first run of digits is replaced; digits further on stay as they
    // are.
    const size_t first = key.find_first_of("0123456789");
    if (first == std::string_view::npos) return Lower(key);
    size_t end = first;
    while (end < key.size() && std::isdigit(static_cast<unsigned char>(key[end])) != 0) ++end;
    return Lower(key.substr(0, first)) + kDigitsMark + Lower(key.substr(end));
  }
  // The shape of the keys the name matches; none when it is not one of
  // the simple forms.
  static std::optional<std::string> NameShape(const KnownName& known) {
    const std::string_view name(known.name);
    if (!known.numbered || name.find('%') == std::string_view::npos) {
      // A plain name that holds a digit, such as "ipv6", cannot use a shape: the shape of its key
      // would have the digit replaced by the mark and never equal the name. It goes to the slow
      // list.
      if (HasDigitOrMark(name)) return std::nullopt;
      return Lower(name);
    }
    const size_t at = name.find('%');
    const size_t width = name.compare(at, 3, "%ld") == 0 ? 3 : name.compare(at, 2, "%d") == 0 ? 2 : 0;
    if (width == 0) return std::nullopt;
    const std::string_view before = name.substr(0, at);
    const std::string_view after = name.substr(at + width);
    // The text around the number must be free of digits too. For "a%d2" the key "a12" has a single
    // run of digits, so its shape could not equal the name's; such names, and those with a second
    // "%", are left to KeyMatchesName.
    if (HasDigitOrMark(before) || HasDigitOrMark(after) || after.find('%') != std::string_view::npos)
      return std::nullopt;
    return Lower(before) + kDigitsMark + Lower(after);
  }

  std::unordered_set<std::string> shapes_;
  std::vector<KnownName> others_;
  std::vector<KnownName> all_;
};

void AddSectionNames(CXmlNode* root, CXmlNode* section, KnownNames& names) {
  const char* sectionUid = section->GetAttribute("uid");
  for (CXmlNode* child = section->firstChild; child != nullptr; child = child->next) {
    if (std::strcmp(child->Name(), "parameter") != 0 || child->GetAttribute("uid") == nullptr) continue;
    // The attributes are read through CConfigParameter, as the getters do, so that the names known
    // here are the keys the getters look up.
    CConfigParameter p(root, child->GetAttribute("uid"), sectionUid != nullptr ? sectionUid : "", 0);
    const char* name = p.GetAttribute("name");
    const char* numbered = p.GetAttribute("numbered");
    if (name != nullptr && *name != '\0')
      names.Add({name, numbered != nullptr && std::strcmp(numbered, "true") == 0});
  }
}

int WarnUnknownKeys(const CConfigFile& configuration, CXmlNode* root, bool plain) {
  // No descriptor means nothing to compare with, so no key is called unknown.
  if (root == nullptr) return 0;
  CXmlNode* config = root->FindChild("config", nullptr, true);
  CXmlNode* types = root->FindChild("types", nullptr, true);
  // Names by INI section (lower case); the Default section serves every
  // section, so it knows every name.
  std::vector<std::pair<std::string, KnownNames>> sections;
  KnownNames every;
  for (CXmlNode* s = config != nullptr ? config->firstChild : nullptr; s != nullptr; s = s->next) {
    if (std::strcmp(s->Name(), "section") != 0 || s->GetAttribute("name") == nullptr) continue;
    KnownNames names;
    AddSectionNames(root, s, names);
    // Copied before `names` is moved into the list, since it is empty or unspecified afterwards.
    every.AddAll(names);
    sections.emplace_back(LowerText(s->GetAttribute("name")), std::move(names));
  }
  for (CXmlNode* t = types != nullptr ? types->firstChild : nullptr; t != nullptr; t = t->next) {
    const char* name = std::strcmp(t->Name(), "parameter") == 0 ? t->GetAttribute("name") : nullptr;
    const char* numbered = t->GetAttribute("numbered");
    if (name != nullptr && *name != '\0')
      every.Add({name, numbered != nullptr && std::strcmp(numbered, "true") == 0});
  }
  int unknown = 0;
  for (CNamedItem* item = configuration.First(); item != nullptr; item = item->Next()) {
    auto* section = static_cast<CIniSection*>(item);
    // A section that holds no lines is passed over.
    if (!section->HasLines()) continue;
    const std::string lower = LowerText(section->DisplayName());
    // For a section that is neither in the descriptor nor the Default section this stays null, and
    // every key in it is reported with the text about the missing section.
    const KnownNames* names = lower == "default" ? &every : nullptr;
    // The first descriptor section of that name is taken; a second one with the same name is not
    // looked at.
    for (const auto& [sectionName, sectionNames] : sections)
      if (names == nullptr && sectionName == lower) names = &sectionNames;
    section->ForEachEntry([&](const CIniEntry& entry) {
      if (entry.IsTextLine()) return;
      const std::string key = Trimmed(entry.Text());
      const bool known = names != nullptr && (plain ? names->KnowsPlain(key) : names->Knows(key));
      if (known) return;
      // Counts each unknown entry of the file on every call, also when its warning has been logged
      // before.
      ++unknown;
      const std::string line = "Configuration [" + section->DisplayName() + "] " + key +
                               (names == nullptr ? ": no such section; the key is ignored"
                                                 : ": no such setting; the key is ignored");
      WarnOnceLine("unknown:" + section->DisplayName() + ":" + key, line.c_str());
    });
  }
  return unknown;
}

}  // namespace

int WarnUnknownConfigKeys(const CConfigFile& configuration, CXmlNode* root) {
  return WarnUnknownKeys(configuration, root, false);
}

int WarnUnknownConfigKeysPlain(const CConfigFile& configuration, CXmlNode* root) {
  return WarnUnknownKeys(configuration, root, true);
}

namespace {

// Reads one stored value through the getter of its descriptor type, so that
// a value the getter cannot take is warned about.
void ReadAsItsType(CConfigFile& configuration, CXmlNode* root, const char* parameterUid,
                   const char* sectionUid, int index, int subIndex) {
  CConfigParameter p(root, parameterUid, sectionUid, 0);
  // The values read below are thrown away; the calls matter for the warnings the getters raise.
  // Texts, paths, lists and passwords have no branch, because their getters accept any stored text
  // or, for passwords, touch the cipher.
  const std::string type = LowerText(p.Type());
  int number = 0;
  long wide = 0;
  int64_t date = 0;
  if (type == "int") {
    configuration.GetInt(root, parameterUid, number, sectionUid, index, subIndex);
  } else if (type == "long") {
    configuration.GetLong(root, parameterUid, wide, sectionUid, index, subIndex);
  } else if (type == "bool") {
    configuration.GetBool(root, parameterUid, number, sectionUid, index, subIndex);
  } else if (type == "enum") {
    configuration.GetEnum(root, parameterUid, number, sectionUid, index, subIndex);
  } else if (type == "flags" || type == "flag") {
    configuration.GetFlags(root, parameterUid, number, sectionUid, index, subIndex);
  } else if (type == "time") {
    configuration.GetTimeOfDay(root, parameterUid, number, sectionUid, index, subIndex);
  } else if (type == "date") {
    configuration.GetDate(root, parameterUid, date, sectionUid, index, subIndex);
  }
}

// A descriptor parameter as the file names it.
struct NamedParameter {
  std::string name;  // the INI key, "%d" or "%ld" for numbers
  bool numbered = false;
  std::string sectionUid;
  std::string parameterUid;
};

// The parameters of the descriptor by INI section name (lower case), made
// once per check.
std::vector<std::pair<std::string, std::vector<NamedParameter>>> ParametersBySection(CXmlNode* root) {
  std::vector<std::pair<std::string, std::vector<NamedParameter>>> out;
  CXmlNode* config = root->FindChild("config", nullptr, true);
  for (CXmlNode* s = config != nullptr ? config->firstChild : nullptr; s != nullptr; s = s->next) {
    const char* name = s->GetAttribute("name");
    const char* uid = s->GetAttribute("uid");
    if (std::strcmp(s->Name(), "section") != 0 || name == nullptr || uid == nullptr) continue;
    std::vector<NamedParameter> parameters;
    for (CXmlNode* child = s->firstChild; child != nullptr; child = child->next) {
      const char* childUid = child->GetAttribute("uid");
      if (std::strcmp(child->Name(), "parameter") != 0 || childUid == nullptr) continue;
      CConfigParameter p(root, childUid, uid, 0);
      const char* keyName = p.GetAttribute("name");
      const char* numbered = p.GetAttribute("numbered");
      if (keyName == nullptr || *keyName == '\0') continue;
      parameters.push_back(
          {keyName, numbered != nullptr && std::strcmp(numbered, "true") == 0, uid, childUid});
    }
    out.emplace_back(LowerText(name), std::move(parameters));
  }
  return out;
}

// The parameter whose name the key of the INI section is, with its numbers;
// null when the descriptor has none. The Default section serves them all.
const NamedParameter* FindParameterOfKey(
    const std::vector<std::pair<std::string, std::vector<NamedParameter>>>& sections,
    const std::string& iniSection, const std::string& key, long numbers[2]) {
  const std::string lower = LowerText(iniSection);
  for (const auto& [sectionName, parameters] : sections) {
    // A key in the Default section may belong to any section, so all are searched and the first
    // parameter that matches is used, in the order of the descriptor.
    if (lower != "default" && sectionName != lower) continue;
    for (const NamedParameter& parameter : parameters) {
      // Reset for each candidate, because a failed match may have stored a number already. A plain
      // key therefore ends with -1 and -1, the values the getters take for "no number".
      numbers[0] = numbers[1] = -1;
      if (KeyMatchesName(key.c_str(), parameter.name, parameter.numbered, numbers)) return &parameter;
    }
  }
  return nullptr;
}

}  // namespace

int CheckConfigValues(CConfigFile& configuration, CXmlNode* root) {
  if (root == nullptr) return 0;
  // Must exist before the first check below, as it hears only the warnings raised while it lives.
  // The logged warnings are limited to one per case; this one also hears the repeated ones.
  CConfigWarningCapture capture;
  WarnUnknownConfigKeys(configuration, root);
  const auto sections = ParametersBySection(root);
  for (CNamedItem* item = configuration.First(); item != nullptr; item = item->Next()) {
    auto* section = static_cast<CIniSection*>(item);
    section->ForEachEntry([&](const CIniEntry& entry) {
      if (entry.IsTextLine()) return;
      long numbers[2] = {-1, -1};
      if (const NamedParameter* parameter =
              FindParameterOfKey(sections, section->DisplayName(), Trimmed(entry.Text()), numbers)) {
        // The key's own numbers are passed on, so the getter builds the same key again and reads
        // this very entry or, for a key of the Default section, the value that applies in the
        // parameter's own section.
        ReadAsItsType(configuration, root, parameter->parameterUid.c_str(), parameter->sectionUid.c_str(),
                      int(numbers[0]), int(numbers[1]));
      }
    });
  }
  // The capture keeps equal lines once, so this is the number of different problems, unknown keys
  // included.
  return int(capture.Lines().size());
}

void ConfigureCipherKeyFolder(CConfigFile* configuration, CXmlNode* descriptor) {
  if (configuration == nullptr) return;
  CStr folder;
  // A folder taken from the descriptor's default is set too. Only when the setting cannot be
  // resolved does the folder in force stay as it is.
  if (configuration->GetPath(descriptor, kKeyFolderSetting, folder, nullptr, -1, -1) != kIniBadArgument) {
    SetCipherKeyFolder(folder.c_str());
  }
}

const char* CConfigParameter::DefaultText() const {
  const char* text = GetValue("default");
  return text != nullptr ? text : "";
}

const char* CConfigParameter::Type() const {
  const char* text = GetValue("type");
  return text != nullptr ? text : "";
}

std::string CConfigParameter::FormatKey(int index, int subIndex) const {
  const char* name = GetAttribute("name");
  if (name == nullptr || *name == '\0') return std::string();
  // A name that is not numbered is the key as it stands, whatever numbers the caller passes.
  if (!AttributeIsTrue("numbered")) return name;

  // The name holds one or two numbers as "%d" or "%ld"; nothing else of it
  // is a format, so it is expanded here rather than handed to a formatter.
  std::string_view text(name);
  if (text.find("%d") == std::string_view::npos && text.find("%ld") == std::string_view::npos)
    return std::string();
  const bool sub = AttributeIsTrue("subnumbered");
  // A negative index gives 0 for both numbers. With the name "srv%d_%d" and the numbers 3 and 2
  // the key is "srv3_2" when the parameter is subnumbered, and "srv3_0" when it is not.
  long numbers[2] = {0, 0};
  if (index >= 0) {
    numbers[0] = index;
    if (sub) numbers[1] = subIndex >= 0 ? subIndex : 0;
  }
  std::string out;
  int used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // At most two marks are expanded, which keeps the index into `numbers` valid; a third would be
    // copied as plain text.
    if (text[i] == '%' && used < 2 && text.compare(i, 2, "%d") == 0) {
      out += std::to_string(numbers[used++]);
      i += 1;
    } else if (text[i] == '%' && used < 2 && text.compare(i, 3, "%ld") == 0) {
      out += std::to_string(numbers[used++]);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// --- Getters ---

int CConfigFile::GetString(CXmlNode* root, const char* reference, CStrBuf& out, const char* sectionUid,
                           int index, int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  NoteRead(p, root, reference, sectionUid, ReadKind::kString);
  if (p.GetAttribute("name") == nullptr) return kIniBadArgument;
  std::string key = p.FormatKey(index, subIndex);
  int result = CIniFile::GetString(p.IniSection(), key.c_str(), out, p.DefaultText());
  // Runs for a default as well as for a stored value, so quotes and escapes mean the same in the
  // descriptor as in the file. Without a result `out` is left alone.
  if (result != kIniBadArgument) UnquoteInPlace(out);
  return result;
}

int CConfigFile::GetPath(CXmlNode* root, const char* reference, CStr& out, const char* sectionUid, int index,
                         int subIndex) {
  CStrBuf value;
  int result = GetString(root, reference, value, sectionUid, index, subIndex);
  // GetString has done the unquoting and the noting of the read; `out` keeps its old content when
  // the setting has no name.
  if (result != kIniBadArgument) out.Assign(value.length, value.data);
  return result;
}

int CConfigFile::GetInt(CXmlNode* root, const char* reference, int& out, const char* sectionUid, int index,
                        int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  NoteRead(p, root, reference, sectionUid, ReadKind::kNumber);
  std::string key = p.FormatKey(index, subIndex);
  const int fallback = int(ParseIntWithCommas(p.DefaultText()));
  const int result = CIniFile::GetInt(p.IniSection(), key.c_str(), out, fallback);
  // A number outside the limits is replaced by the nearest one and still answers kIniOk, whereas a
  // text that is no number answers kIniDefaultUsed. With limits 1 to 100, "500" gives 100 and
  // kIniOk; "abc" gives the default.
  if (result == kIniOk && CheckNumber(*this, p, key, out, fallback) == NumberCheck::kDefaulted)
    return kIniDefaultUsed;
  return result;
}

int CConfigFile::GetLong(CXmlNode* root, const char* reference, long& out, const char* sectionUid, int index,
                         int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  NoteRead(p, root, reference, sectionUid, ReadKind::kNumber);
  std::string key = p.FormatKey(index, subIndex);
  // Follows the same steps as GetInt, with the default and the limits kept as long.
  const long fallback = long(ParseIntWithCommas(p.DefaultText()));
  const int result = CIniFile::GetLong(p.IniSection(), key.c_str(), out, fallback);
  if (result == kIniOk && CheckNumber(*this, p, key, out, fallback) == NumberCheck::kDefaulted)
    return kIniDefaultUsed;
  return result;
}

int CConfigFile::GetBool(CXmlNode* root, const char* reference, int& out, const char* sectionUid, int index,
                         int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  NoteRead(p, root, reference, sectionUid, ReadKind::kBool);
  std::string key = p.FormatKey(index, subIndex);
  const int fallback = ParseBool(p.DefaultText()) ? 1 : 0;
  const int result = CIniFile::GetBool(p.IniSection(), key.c_str(), out, fallback);
  std::string text;
  // The stored text is read a second time in its raw form, since the parsed 0 or 1 does not show
  // whether the word was understood. A word such as "maybe" gives the default instead of a silent
  // value.
  if (result == kIniOk && StoredText(*this, p, key, text) && !IsBoolText(text)) {
    out = fallback;
    WarnBadValue(p, key, text, "not Yes/No, On/Off, True/False or a number",
                 std::string(out != 0 ? "Yes" : "No") + " (the default)");
    return kIniDefaultUsed;
  }
  return result;
}

int CConfigFile::GetEnum(CXmlNode* root, const char* reference, int& out, const char* sectionUid, int index,
                         int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  NoteRead(p, root, reference, sectionUid, ReadKind::kEnum);
  const char* allowedText = p.GetValue("allowed");
  // A blank is no separator here, unlike in GetFlags, so an enum word may consist of several
  // words: "Off,Very High" gives two choices.
  std::vector<std::string> allowed = SplitAny(Trimmed(allowedText != nullptr ? allowedText : ""), ",+|\\/");
  if (allowed.empty()) return kIniBadArgument;
  std::string key = p.FormatKey(index, subIndex);
  CStrBuf value;
  // No default is handed over, so a word that reached the file is kept apart from the descriptor's
  // default, which is matched below.
  int result = CIniFile::GetString(p.IniSection(), key.c_str(), value, nullptr);
  if (result == kIniOk) {
    const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& word) {
      return strcasecmp(word.c_str(), value.c_str()) == 0;
    });
    if (known) {
      out = EnumIndex(value.c_str(), allowed);
      return result;
    }
    // The default is not checked against the list: one that is not an allowed word gives index 0,
    // the first word. That index is also valid for the warning, as the list was found not to be
    // empty.
    out = EnumIndex(Trimmed(p.DefaultText()).c_str(), allowed);
    WarnBadValue(p, key, value.c_str(), "not one of " + JoinWords(allowed, ", "),
                 allowed[size_t(out)] + " (the default)");
    return kIniDefaultUsed;
  }
  if (result == kIniDefaultUsed) out = EnumIndex(Trimmed(p.DefaultText()).c_str(), allowed);
  return result;
}

int CConfigFile::GetFlags(CXmlNode* root, const char* reference, int& out, const char* sectionUid, int index,
                          int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  NoteRead(p, root, reference, sectionUid, ReadKind::kFlags);
  const char* allowedText = p.GetValue("allowed");
  // Blanks separate words here, so "Read Write" in the descriptor declares two flags.
  std::vector<std::string> allowed = SplitAny(allowedText != nullptr ? allowedText : "", ", +|\\/");
  if (allowed.empty()) return kIniBadArgument;
  std::string key = p.FormatKey(index, subIndex);
  CStrBuf value;
  int result = CIniFile::GetString(p.IniSection(), key.c_str(), value, nullptr);
  if (result == kIniOk) {
    // A single unknown word rejects the whole value and the default applies, instead of a mask
    // with just the words that were recognised.
    if (FlagWordsKnown(value.c_str(), allowed)) {
      out = FlagValue(value.c_str(), allowed);
      return result;
    }
    out = FlagValue(Trimmed(p.DefaultText()).c_str(), allowed);
    WarnBadValue(p, key, Trimmed(value.c_str()),
                 "words other than " + JoinWords(allowed, ", ") + ", All or None",
                 FlagWordsText(out, allowed) + " (the default)");
    return kIniDefaultUsed;
  }
  if (result == kIniDefaultUsed) out = FlagValue(Trimmed(p.DefaultText()).c_str(), allowed);
  return result;
}

int CConfigFile::GetPassword(CXmlNode* root, const char* reference, CStrBuf& out, const char* sectionUid,
                             int index, int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  NoteRead(p, root, reference, sectionUid, ReadKind::kPassword);
  if (p.GetAttribute("name") == nullptr) {
    // Emptied so that a caller who ignores the result does not go on with an old password.
    out.Empty();
    return kIniBadArgument;
  }
  std::string key = p.FormatKey(index, subIndex);
  CStrBuf stored;
  int result = CIniFile::GetString(p.IniSection(), key.c_str(), stored, p.DefaultText());
  if (result == kIniBadArgument) {
    out.Empty();
    return result;
  }
  UnquoteInPlace(stored);
  // Only a text that the file holds is decrypted. A default from the descriptor is handed over as
  // it is, and an empty password needs no cipher.
  if (result != kIniOk || stored.length == 0) {
    out.TakeFrom(stored);
    return result;
  }
  CBuiltinRsaCipher cipher;
  int capacity = 0;
  int length = 0;
  unsigned char* plain = nullptr;
  int decrypted = cipher.Decrypt(stored.length, stored.data, &capacity, &length, &plain);
  if (decrypted == kCipherOk && plain != nullptr) {
    out.Assign(length, reinterpret_cast<const char*>(plain));
    // The decrypted bytes are wiped before the block is freed, so this copy does not linger in the
    // heap; from here on the only copy made by this method is the one in `out`.
    std::memset(plain, 0, size_t(length));
    std::free(plain);
    return result;
  }
  // A failed call may still have left a block; when it did not, freeing null does nothing.
  std::free(plain);
  // An administrator may type a password in plain text; it is used as it is
  // and the next save through SetPassword stores it encrypted.
  std::string where = std::string(p.IniSection()) + ":" + key;
  // The prefix tells text made by the cipher from a password typed by hand, and so picks the
  // warning. Neither message contains the password itself.
  if (std::strncmp(stored.c_str(), kRsaTextPrefix, kRsaTextPrefixLength) == 0) {
    WarnOnce(where, "The password %s could not be decrypted with the configured key files");
  } else {
    WarnOnce(where, "The password %s is stored in plain text in the configuration file");
  }
  out.TakeFrom(stored);
  return result;
}

namespace {

// The raw list text of a reference: 0 or -1 with the text, -2 without a key.
int ListSource(CConfigFile& file, CXmlNode* root, const char* reference, const char* sectionUid, int index,
               int subIndex, std::vector<std::string>& items) {
  CConfigParameter p(root, reference, sectionUid, 0);
  NoteRead(p, root, reference, sectionUid, ReadKind::kList);
  std::string key = p.FormatKey(index, subIndex);
  if (key.empty()) return kIniBadArgument;
  CStrBuf value;
  // Line breaks are taken out of the default, so that a list written over several lines in the
  // descriptor does not carry them into its items.
  std::string fallback = RemoveLineBreaks(p.DefaultText());
  int result = file.CIniFile::GetString(p.IniSection(), key.c_str(), value, fallback.c_str());
  if (result == kIniBadArgument) return result;
  // The raw text is split before unquoting, since a comma inside quotes could no longer be told
  // from a separator afterwards. This is why the list getters do not build on GetString.
  items = SplitList(std::string_view(value.c_str(), size_t(value.length)));
  return result;
}

// Fills a new list with copies of the items; gives the list.
template <typename List>
List* WithCopies(List* list, const std::vector<std::string>& items) {
  for (const auto& item : items) list->AddCopy(item.c_str());
  return list;
}

}  // namespace

int CConfigFile::GetStringList(CXmlNode* root, const char* reference, CStringList** out,
                               const char* sectionUid, int index, int subIndex) {
  // Gives the caller a new list to own, an empty one when there are no items. The old pointer in
  // *out is overwritten and not deleted, so it should own nothing on entry; on kIniBadArgument it
  // is left untouched.
  std::vector<std::string> items;
  int result = ListSource(*this, root, reference, sectionUid, index, subIndex, items);
  if (result == kIniBadArgument || out == nullptr) return result;
  *out = WithCopies(new CStringList(std::max(int(items.size()), 1)), items);
  return result;
}

int CConfigFile::GetPathList(CXmlNode* root, const char* reference, CStrList** out, const char* sectionUid,
                             int index, int subIndex) {
  std::vector<std::string> items;
  int result = ListSource(*this, root, reference, sectionUid, index, subIndex, items);
  if (result == kIniBadArgument || out == nullptr) return result;
  *out = WithCopies(new CStrList(std::max(int(items.size()), 1)), items);
  return result;
}

int CConfigFile::GetMatchList(CXmlNode* root, const char* reference, CMatchList** out, const char* sectionUid,
                              int index, int subIndex) {
  std::vector<std::string> items;
  int result = ListSource(*this, root, reference, sectionUid, index, subIndex, items);
  if (result == kIniBadArgument || out == nullptr) return result;
  // Unlike the other two list getters this one deletes the old list, so *out must be null or a
  // list made with new. Without items it ends as null, which lets callers test the pointer instead
  // of the count.
  delete *out;
  *out = nullptr;
  if (!items.empty()) *out = WithCopies(new CMatchList(1, false), items);
  return result;
}

int CConfigFile::GetDate(CXmlNode* root, const char* reference, int64_t& out, const char* sectionUid,
                         int index, int subIndex) {
  CStrBuf value;
  int result = GetString(root, reference, value, sectionUid, index, subIndex);
  if (result != kIniBadArgument) out = ParseDateText(value.c_str());
  // A parse result of 0 is taken as "no date". It matters only for a stored text; a default that
  // gives 0 is returned without a warning.
  if (result == kIniOk && out == 0) {
    CConfigParameter p(root, reference, sectionUid, 0);
    out = ParseDateText(p.DefaultText());
    WarnBadValue(p, p.FormatKey(index, subIndex), value.c_str(), "not a date",
                 std::to_string(out) + " (the default)");
    return kIniDefaultUsed;
  }
  return result;
}

int CConfigFile::GetTimeOfDay(CXmlNode* root, const char* reference, int& out, const char* sectionUid,
                              int index, int subIndex) {
  CStrBuf value;
  int result = GetString(root, reference, value, sectionUid, index, subIndex);
  if (result != kIniBadArgument) out = ParseTimeOfDay(value.c_str());
  // The form is checked apart from the parsing, because the number from ParseTimeOfDay does not
  // tell whether the text was a time. "25:00" is refused here and replaced by the default.
  if (result == kIniOk && !IsTimeOfDayText(value.c_str())) {
    // An empty value is no value: the default applies, without a warning.
    CConfigParameter p(root, reference, sectionUid, 0);
    out = ParseTimeOfDay(Trimmed(p.DefaultText()).c_str());
    if (value.length > 0) {
      WarnBadValue(p, p.FormatKey(index, subIndex), value.c_str(),
                   "not a time of day (such as 6:00 or 18:30)", ClockText(out) + " (the default)");
    }
    return kIniDefaultUsed;
  }
  return result;
}

// --- Setters ---

int CConfigFile::SetString(CXmlNode* root, const char* reference, const char* text, const char* sectionUid,
                           int index, int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  const char* section = p.IniSection();
  std::string key = p.FormatKey(index, subIndex);
  if (key.empty()) return kIniBadArgument;

  // The value that applies once the key is gone: the Default section's
  // entry when the parameter lives in another section and that entry
  // exists, else the descriptor's default.
  std::string effective = Trimmed(p.DefaultText());
  if (strcasecmp(section, "default") != 0 && DefaultSection() != nullptr) {
    // The entry is looked up in the Default section directly and not through a getter, so that the
    // value about to be replaced in the parameter's own section is not mistaken for the one that
    // would apply without it.
    if (const CIniEntry* entry = DefaultSection()->FindEntry(key.c_str())) {
      effective = Trimmed(entry->Value() != nullptr ? entry->Value() : "");
    }
  }
  std::string value = QuoteEscaped(text);
  bool remove;
  const char* type = p.Type();
  bool textType =
      strcasecmp(type, "text") == 0 || strcasecmp(type, "flag") == 0 || strcasecmp(type, "flags") == 0;
  if (textType) {
    // An empty text stored over a non-empty default overrides it.
    remove = effective.empty() ? value.empty() : value == effective;
  } else {
    // For the other types an empty text is no value and means a return to the default, so the key
    // is removed.
    remove = value.empty() || value == effective;
  }
  // A key that would only repeat what applies anyway is not kept, so later changes of the default
  // reach this setting. The answer is then kIniBadArgument, the same as for a reference without a
  // key, so callers cannot read that result as a failure alone.
  if (remove) {
    CIniFile::RemoveKey(section, key.c_str());
    return kIniBadArgument;
  }
  return CIniFile::SetString(section, key.c_str(), value.c_str());
}

int CConfigFile::SetPath(CXmlNode* root, const char* reference, const char* text, const char* sectionUid,
                         int index, int subIndex) {
  return SetString(root, reference, text, sectionUid, index, subIndex);
}

int CConfigFile::SetInt(CXmlNode* root, const char* reference, int value, const char* sectionUid, int index,
                        int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  std::string key = p.FormatKey(index, subIndex);
  // Stored as given: neither the limits of the descriptor nor its default are consulted. A value
  // outside the limits is brought to the nearest one when GetInt reads it back.
  return CIniFile::SetInt(p.IniSection(), key.c_str(), value);
}

int CConfigFile::SetBool(CXmlNode* root, const char* reference, int value, const char* sectionUid, int index,
                         int subIndex) {
  // Written as a number, which IsBoolText accepts when the value is read back.
  return SetInt(root, reference, value, sectionUid, index, subIndex);
}

int CConfigFile::SetPassword(CXmlNode* root, const char* reference, const char* password,
                             const char* sectionUid) {
  CConfigParameter p(root, reference, sectionUid, 0);
  // No numbers are taken, so a numbered password setting would be stored under number 0.
  std::string key = p.FormatKey(-1, -1);
  if (key.empty()) return kIniBadArgument;
  std::string stored;
  // An empty or null password skips the cipher and is stored as an empty text, which GetPassword
  // hands back as empty.
  if (password != nullptr && *password != '\0') {
    CBuiltinRsaCipher cipher;
    int length = 0;
    unsigned char* text = nullptr;
    int result = cipher.Encrypt(int(std::strlen(password)), password, &length, &text, nullptr);
    // Without a usable public key the password is not stored at all rather
    // than in the clear.
    if (result != kCipherOk || text == nullptr) {
      std::free(text);
      return kIniBadArgument;
    }
    std::string_view rsa(reinterpret_cast<const char*>(text), size_t(length));
    // Blanks and line breaks around the cipher's text are cut off and the rest is escaped, to
    // match the unquoting that GetPassword does before it decrypts.
    stored = QuoteEscaped(Trimmed(rsa).c_str());
    std::free(text);
  }
  return CIniFile::SetString(p.IniSection(), key.c_str(), stored.c_str());
}

int CConfigFile::SetStringList(CXmlNode* root, const char* reference, const CStringList* list,
                               const char* sectionUid, int index, int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  std::string key = p.FormatKey(index, subIndex);
  // An empty or null list is stored as an empty text and does not remove the key, so it overrides
  // a default list; Remove brings the default back.
  return CIniFile::SetString(p.IniSection(), key.c_str(), ListText(list).c_str());
}

int CConfigFile::SetPathList(CXmlNode* root, const char* reference, const CStrList* list,
                             const char* sectionUid, int index, int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  std::string key = p.FormatKey(index, subIndex);
  return CIniFile::SetString(p.IniSection(), key.c_str(), ListText(list).c_str());
}

int CConfigFile::Remove(CXmlNode* root, const char* reference, const char* sectionUid, int index,
                        int subIndex) {
  CConfigParameter p(root, reference, sectionUid, 0);
  std::string key = p.FormatKey(index, subIndex);
  if (!key.empty()) CIniFile::RemoveKey(p.IniSection(), key.c_str());
  // Answers the same value whether a key was there or not, so the result says nothing about
  // success.
  return kIniBadArgument;
}

int CConfigFile::SetListValue(const char* section, const char* key, const CStringList* list) {
  CStrBuf joined;
  if (list != nullptr) list->Join(joined, ",", false, false);
  // Section and key are the names in the file; the descriptor plays no part, so neither numbering
  // nor defaults apply.
  return CIniFile::SetString(section, key, joined.c_str());
}

// --- Numbered groups ---

namespace {

// Whether the reference has a non-empty value at the numbers.
bool HasValue(CConfigFile& file, CXmlNode* root, const char* reference, const char* sectionUid, int index,
              int subIndex) {
  CStrBuf value;
  // Only what the file holds counts: a default would never run out.
  int result = file.GetString(root, reference, value, sectionUid, index, subIndex);
  // An entry that is present but empty counts as missing and so ends a numbered run, in the same
  // way as a missing one.
  return result == kIniOk && value.length > 0;
}

// Copies the stored entry (or its absence) from one numbering to another.
void CopyKey(CConfigFile& file, CXmlNode* root, const char* reference, const char* sectionUid, int fromIndex,
             int fromSub, int toIndex, int toSub) {
  CConfigParameter p(root, reference, sectionUid, 0);
  std::string from = p.FormatKey(fromIndex, fromSub);
  std::string to = p.FormatKey(toIndex, toSub);
  if (from.empty() || to.empty()) return;
  CStrBuf value;
  // The entry is taken straight from its section, not through a getter, so its text is copied with
  // quotes and escapes intact. A value that merely applies through the Default section or the
  // descriptor is not turned into a stored one.
  CIniSection* section = file.FindSection(p.IniSection());
  const CIniEntry* entry = section != nullptr ? section->FindEntry(from.c_str()) : nullptr;
  if (entry != nullptr) {
    file.CIniFile::SetString(p.IniSection(), to.c_str(), entry->Value() != nullptr ? entry->Value() : "");
  } else {
    // Absence is copied too. If entry 3 has no port and moves to place 2, the port that the former
    // entry 2 had must go, or the moved entry would inherit it.
    file.CIniFile::RemoveKey(p.IniSection(), to.c_str());
  }
}

void RemoveKeys(CConfigFile& file, CXmlNode* root, const CStringList* refs, const char* sectionUid, int index,
                int subIndex) {
  for (int i = 0; refs != nullptr && i < refs->count; ++i)
    file.Remove(root, refs->GetAt(i), sectionUid, index, subIndex);
}

// Moves one entry (with the nested group's sub-entries when an index moves)
// from one number to another.
void MoveEntry(CConfigFile& file, CXmlNode* root, const CStringList* group, const CStringList* nested,
               const char* sectionUid, int index, int subIndex, int from, int to) {
  // A subIndex of 0 or more means that the second number moves under a fixed index; otherwise the
  // index itself moves, and only then does the nested group move along.
  bool bySub = subIndex >= 0;
  for (int i = 0; group != nullptr && i < group->count; ++i) {
    if (bySub) {
      CopyKey(file, root, group->GetAt(i), sectionUid, index, from, index, to);
    } else {
      CopyKey(file, root, group->GetAt(i), sectionUid, from, -1, to, -1);
    }
  }
  if (bySub || nested == nullptr || nested->count == 0) return;
  const char* probe = nested->GetAt(0);
  // Runs as long as either side has a sub-entry. When the source has one and the target has three,
  // the first is copied and the other two are removed through CopyKey, so no leftovers of the old
  // entry stay behind.
  for (int s = 0;
       HasValue(file, root, probe, sectionUid, from, s) || HasValue(file, root, probe, sectionUid, to, s);
       ++s) {
    for (int i = 0; i < nested->count; ++i) CopyKey(file, root, nested->GetAt(i), sectionUid, from, s, to, s);
  }
}

void RemoveEntry(CConfigFile& file, CXmlNode* root, const CStringList* group, const CStringList* nested,
                 const char* sectionUid, int index, int subIndex, int number) {
  bool bySub = subIndex >= 0;
  RemoveKeys(file, root, group, sectionUid, bySub ? index : number, bySub ? number : -1);
  if (bySub || nested == nullptr || nested->count == 0) return;
  // Each number is probed before its keys are removed and the loop only goes up, so the removal
  // does not end the search early.
  for (int s = 0; HasValue(file, root, nested->GetAt(0), sectionUid, number, s); ++s) {
    RemoveKeys(file, root, nested, sectionUid, number, s);
  }
}

}  // namespace

int CConfigFile::CountNumbered(CXmlNode* root, const char* probe, int& index, int& subIndex,
                               const char* sectionUid) {
  // The number that is counted is the second one when subIndex is 0 or more, else the first;
  // counting starts at the value passed in. The argument that is counted is overwritten with the
  // last number in use, not with a quantity: entries 0, 1 and 2 counted from 0 give 2, and none
  // gives -1.
  bool bySub = subIndex >= 0;
  int n = bySub ? subIndex : index;
  int start = n;
  while (HasValue(*this, root, probe, sectionUid, bySub ? index : n, bySub ? n : -1)) ++n;
  (bySub ? subIndex : index) = n > start ? n - 1 : start - 1;
  return 0;
}

int CConfigFile::FindNumbered(CXmlNode* root, const char* probe, const char* text, int& out,
                              const char* sectionUid, int index, int subIndex) {
  bool bySub = subIndex >= 0;
  int start = bySub ? subIndex : index;
  for (int n = start;; ++n) {
    CStrBuf value;
    int result = GetString(root, probe, value, sectionUid, bySub ? index : n, bySub ? n : -1);
    // The first missing or empty number ends the search, so an entry behind a gap is not found.
    if (result != kIniOk || value.length == 0) break;
    // The comparison is exact, including case, and is made with the unquoted value. A null text
    // matches nothing.
    if (text != nullptr && std::strcmp(value.c_str(), text) == 0) {
      out = n;
      return 0;
    }
  }
  // The number before the start marks "not found", along with the -1 answered.
  out = start - 1;
  return -1;
}

int CConfigFile::RemoveNumberedKeys(CXmlNode* root, const CStringList* references, const char* sectionUid,
                                    int index, int subIndex) {
  RemoveKeys(*this, root, references, sectionUid, index, subIndex);
  return 0;
}

int CConfigFile::CopyNumberedKeys(CXmlNode* root, const CStringList* references, const char* sectionUid,
                                  int fromIndex, int fromSubIndex, int toIndex, int toSubIndex) {
  for (int i = 0; references != nullptr && i < references->count; ++i) {
    CopyKey(*this, root, references->GetAt(i), sectionUid, fromIndex, fromSubIndex, toIndex, toSubIndex);
  }
  return 0;
}

int CConfigFile::DeleteNumberedEntry(CXmlNode* root, const char* probe, const CStringList* group,
                                     const CStringList* nested, const char* sectionUid, int index,
                                     int subIndex) {
  int number = subIndex >= 0 ? subIndex : index;
  // The one number to delete also serves as the fixed argument; with subIndex at 0 or more,
  // `index` names the group whose sub-entry goes.
  return DeleteNumberedEntries(root, probe, group, nested, 1, &number, sectionUid, index, subIndex);
}

int CConfigFile::DeleteNumberedEntries(CXmlNode* root, const char* probe, const CStringList* group,
                                       const CStringList* nested, int count, const int* numbers,
                                       const char* sectionUid, int index, int subIndex) {
  if (count <= 0 || numbers == nullptr) return 0;
  // The set sorts the numbers and drops repeated ones, so the caller may give them in any order;
  // entries below the smallest are not touched.
  std::set<int> doomed(numbers, numbers + count);
  bool bySub = subIndex >= 0;
  int first = *doomed.begin();
  if (first < 0) return kIniBadArgument;
  int write = first;
  int read = first;
  // Closes the gaps in one upward pass. With entries 0 to 4 and numbers 1 and 3 to delete, 2 moves
  // to 1 and 4 moves to 2. `write` never passes `read`, so an entry is always probed and copied
  // before anything is written over it. Numbers beyond the end of the run have no effect.
  for (; HasValue(*this, root, probe, sectionUid, bySub ? index : read, bySub ? read : -1); ++read) {
    if (doomed.count(read) != 0) continue;
    if (read != write) MoveEntry(*this, root, group, nested, sectionUid, index, subIndex, read, write);
    ++write;
  }
  // The places left over at the end still hold old copies: in the example 3 and 4 are cleared, and
  // 2 is answered as the number of deleted entries. The probe must be among the group's
  // references, or its old values would remain and the run would not get shorter.
  for (int n = write; n < read; ++n) RemoveEntry(*this, root, group, nested, sectionUid, index, subIndex, n);
  return read - write;
}

}  // namespace vireloft
