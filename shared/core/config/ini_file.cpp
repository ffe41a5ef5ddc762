/*
 * Keeps INI text in memory as sections of lines that can be looked up, changed and written back in
 * order. Loading refuses a text with a NUL byte, otherwise drops the old sections and parses new
 * ones, which copy their texts into blocks of their own. A lookup goes from the file to a section,
 * through that section's hash index, then to the Default section and last to the caller's default.
 * Changes append, overwrite or mark records and may repack the section, after which earlier entry
 * pointers no longer hold. The encrypted variant differs in how bytes reach and leave the disk and
 * shares the parsing and writing of text.
 */
#include "shared/core/config/ini_file.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "shared/base/io/files.h"
#include "shared/base/text/cleanup.h"
#include "shared/core/cipher/encrypted_file.h"

namespace vireloft {

namespace {

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// Blanks, CR, LF and TAB off both ends of a looked-up value.
void TrimValue(CStrBuf& out) {
  // For " News\r" begin stops at 1 and end at 5, so KeepMid(1, 4) leaves "News". In an all-blank
  // value begin runs up to end, the second loop does nothing and an empty text remains.
  int begin = 0, end = out.length;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(out.data[begin])) ++begin;
  while (end > begin && blank(out.data[end - 1])) --end;
  if (begin > 0 || end < out.length) out.KeepMid(begin, end - begin);
}

// One body line into the section: key=value, a text line, or nothing
// (empty, or "=" first).
void ParseLine(CIniSection& section, std::string_view line) {
  // Empty lines are dropped here, so the blank lines that Write puts between sections do not pile
  // up over repeated loads and saves.
  if (line.empty()) return;
  // A comment (";", "#" or "//" first) stays a text line whatever it holds:
  // "; Feed0Name=News" is no key.
  const size_t first = line.find_first_not_of(" \t");
  const bool comment = first != std::string_view::npos &&
                       (line[first] == ';' || line[first] == '#' || line.substr(first, 2) == "//");
  // The first "=" splits the line: "a=b=c" is key "a" with value "b=c".
  size_t eq = comment ? std::string_view::npos : line.find('=');
  if (eq == std::string_view::npos) {
    section.AddTextLine(line);
    return;
  }
  if (eq == 0) return;
  // AddEntry measures the value with strlen, and a view into the line has no NUL at its end, hence
  // the copy. Blanks around "=" are kept: "Name = x" is stored as key "Name " and value " x".
  std::string value(line.substr(eq + 1));
  section.AddEntry(line.substr(0, eq), value.empty() ? nullptr : value.c_str());
}

// A section from the text after its "[": the name up to the first "]", then
// lines split at CR and LF. Null when there is no "]".
CIniSection* ParseSection(std::string_view body) {
  // Text behind the "]" on the same line counts as the first body line, so "[A]x=1" holds the key
  // x. The caller owns the section returned.
  size_t close = body.find(']');
  if (close == std::string_view::npos) return nullptr;
  std::string name(body.substr(0, close));
  auto* section = new CIniSection(name.c_str());
  std::string_view rest = body.substr(close + 1);
  // Each line's texts take at most its own bytes and its line end.
  section->ReserveText(rest.size() + 1);
  // CR LF yields an empty line between the two characters, which ParseLine ignores. The loop runs
  // with pos equal to the size as well, which is harmless since that last line is empty; then pos
  // passes the size and it ends.
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = rest.size();
    ParseLine(*section, rest.substr(pos, end - pos));
    pos = end + 1;
  }
  section->Settle();
  return section;
}

// FNV-1a over the key with ASCII letters folded to lower case: keys equal
// but for letter case hash alike.
uint32_t KeyHash(std::string_view key) {
  uint32_t hash = 2166136261u;
  for (char c : key) {
    // The cast to uint8_t makes bytes above 127 hash the same whether char is signed or not.
    hash ^= uint8_t(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    hash *= 16777619u;
  }
  return hash;
}

// Sizes are compared first because strncasecmp looks at a.size() letters only: over 4 letters
// "Feed" and "Feed0" would be equal. It also keeps the call inside both views, which need not end
// in NUL.
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The first text block of a section holds at least this; later ones grow
// with the texts up to kMostBlockBytes (a longer text gets a block of its
// own size).
constexpr size_t kFirstBlockBytes = 256;
constexpr size_t kMostBlockBytes = 64 * 1024;
// Texts are packed again once replaced values take more than half of the
// blocks' bytes, and at least this many.
constexpr size_t kLeastWasteToCompact = 4096;

// Stores the caller's default for a value that was not found.
template <typename T>
int DefaultUsed(T& out, T defaultValue) {
  out = defaultValue;
  return kIniDefaultUsed;
}

// The entry's value through parse, or the default without an entry.
template <typename T, typename Parse>
int ParsedOrDefault(const CIniEntry* entry, T& out, T defaultValue, Parse parse) {
  if (entry == nullptr) return DefaultUsed(out, defaultValue);
  // An entry without a value ("key=") counts as found: parse gets an empty text and the default is
  // not used.
  out = parse(entry->Value() != nullptr ? entry->Value() : "");
  return kIniOk;
}

}  // namespace

// --- CIniSection ---

CIniSection::CIniSection(const char* displayName)
    : CNamedItem(displayName, 0), displayName_(displayName != nullptr ? displayName : "") {}

CIniSection::~CIniSection() = default;

// Starts a new block unless the last one still has the room. Whatever was left of the previous
// block stays unused, since only the last block is filled.
void CIniSection::ReserveText(size_t bytes) {
  if (blockSize_ - blockUsed_ >= bytes) return;
  blocks_.push_back(std::make_unique<char[]>(bytes));
  blockSize_ = bytes;
  blockUsed_ = 0;
  textBytes_ += bytes;
}

char* CIniSection::StoreTexts(std::string_view text, const char* value, int32_t valueLength) {
  // Key "Name" with value "News" needs 4 + 1 + 4 + 1 = 10 bytes. A negative valueLength (no value,
  // text line) stores the text and its NUL alone. need is thus at least 1, so a block exists by
  // the time blocks_.back() is used.
  const size_t need = text.size() + 1 + (valueLength >= 0 ? size_t(valueLength) + 1 : 0);
  // New blocks are as large as all earlier ones together: 256, 256, 512, 1024 bytes and so on up
  // to the cap, so the number of blocks stays small as a section grows.
  if (blockSize_ - blockUsed_ < need)
    ReserveText(std::max(need, std::min(kMostBlockBytes, std::max(kFirstBlockBytes, textBytes_))));
  char* at = blocks_.back().get() + blockUsed_;
  blockUsed_ += need;
  // The blocks never move and new room never overlaps a stored text, so
  // text and value may be texts of this section.
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  if (valueLength >= 0) {
    std::memcpy(at + text.size() + 1, value, size_t(valueLength));
    at[text.size() + 1 + size_t(valueLength)] = '\0';
  }
  return at;
}

// The one place where records are added. valueLength carries the kind of line into the record: a
// length, kNoValue or kTextLine.
void CIniSection::Append(std::string_view text, const char* value, int32_t valueLength, bool indexed) {
  CIniEntry entry;
  entry.text_ = StoreTexts(text, value, valueLength);
  entry.textLength_ = uint32_t(text.size());
  entry.valueLength_ = valueLength;
  entries_.push_back(entry);
  // Not cleared when lines are removed, so a section emptied by RemoveKey is still written with
  // its name.
  hasLines_ = true;
  ++liveCount_;
  // Comes last because Index sizes a new table from liveCount_ and re-reads entries_. A record's
  // number is its place in entries_, so file order and age are the same thing.
  if (indexed) Index(uint32_t(entries_.size() - 1), KeyHash(text));
}

void CIniSection::AddEntry(std::string_view key, const char* value) {
  if (key.empty()) return;
  Append(key, value, value != nullptr ? int32_t(std::strlen(value)) : CIniEntry::kNoValue, true);
}

void CIniSection::AddTextLine(std::string_view text) { Append(text, nullptr, CIniEntry::kTextLine, false); }

// Puts a record number into the first usable slot of its probe run. The three-quarters limit
// counts kGone slots too, because a probe stops only at a free slot: with 16 slots, 12 may be used
// and the 13th insertion calls Rehash first. An index still empty is made the same way, as 4 > 0.
void CIniSection::Index(uint32_t entry, uint32_t hash) {
  // Made anew before the entry is among the records it indexes.
  if ((indexUsed_ + 1) * 4 > index_.size() * 3) Rehash(size_t(liveCount_) + 1, entry);
  const size_t mask = index_.size() - 1;
  size_t slot = hash & mask;
  while (index_[slot].entry != 0 && index_[slot].entry != kGone) slot = (slot + 1) & mask;
  // A reused kGone slot was already counted when it was first taken.
  if (index_[slot].entry == 0) ++indexUsed_;
  // The number is stored plus one because 0 marks a free slot.
  index_[slot] = Slot{entry + 1, hash};
}

// Drops the kGone slots as well, so after many removals the new table may be no larger than the
// old. keys is an upper bound: callers pass liveCount_, which includes text lines.
void CIniSection::Rehash(size_t keys, size_t records) {
  // The count stays a power of two so that "hash & mask" can pick the slot. 10 keys fit 16 slots
  // (32 >= 30); 14 keys need 32 (32 < 42, then 64 >= 42). Starting at two thirds leaves room
  // before Index reaches three quarters.
  size_t slots = 16;
  while (slots * 2 < keys * 3) slots *= 2;  // at most two thirds used after
  index_.assign(slots, Slot{});
  indexUsed_ = 0;
  const size_t mask = slots - 1;
  for (size_t i = 0; i < records; ++i) {
    const CIniEntry& entry = entries_[i];
    if (entry.Removed() || entry.IsTextLine() || entry.textLength_ == 0) continue;
    const uint32_t hash = KeyHash(entry.Text());
    size_t slot = hash & mask;
    while (index_[slot].entry != 0) slot = (slot + 1) & mask;
    index_[slot] = Slot{uint32_t(i + 1), hash};
    ++indexUsed_;
  }
}

// Gathers both ends of a key's history in one walk: lookups want the newest line, RemoveKey the
// oldest. oldestSlot may be null and is left alone when nothing is found.
void CIniSection::Look(std::string_view key, uint32_t hash, int* newest, int* oldest,
                       size_t* oldestSlot) const {
  *newest = -1;
  *oldest = -1;
  if (index_.empty()) return;
  const size_t mask = index_.size() - 1;
  // Every line of the key lies in the probe run from its hash's slot to
  // the first free one (repeated keys included).
  for (size_t slot = hash & mask; index_[slot].entry != 0; slot = (slot + 1) & mask) {
    const Slot& s = index_[slot];
    // A kGone slot is stepped over, not treated as the end, since later lines of the same run may
    // lie behind it. Comparing hashes first spares most text comparisons.
    if (s.entry == kGone || s.hash != hash) continue;
    const int number = int(s.entry - 1);
    if (!SameKey(entries_[size_t(number)].Text(), key)) continue;
    // The order in the run says nothing about age, because a new record may take a kGone slot
    // ahead of older ones. So the whole run is walked and record numbers decide.
    if (*newest < number) *newest = number;
    if (*oldest < 0 || number < *oldest) {
      *oldest = number;
      if (oldestSlot != nullptr) *oldestSlot = slot;
    }
  }
}

// With "a=1" and then "a=2" the answer is the record of "a=2": a later line overrides an earlier
// one.
const CIniEntry* CIniSection::FindEntry(const char* key) const {
  if (IsEmpty(key)) return nullptr;
  const std::string_view text(key);
  int newest = -1, oldest = -1;
  Look(text, KeyHash(text), &newest, &oldest, nullptr);
  return newest >= 0 ? &entries_[size_t(newest)] : nullptr;
}

const CIniEntry* CIniSection::FindEntryPlain(const char* key) const {
  if (IsEmpty(key)) return nullptr;
  const std::string_view text(key);
  for (size_t i = entries_.size(); i-- > 0;) {
    const CIniEntry& entry = entries_[i];
    if (!entry.Removed() && !entry.IsTextLine() && SameKey(entry.Text(), text)) return &entry;
  }
  return nullptr;
}

// Takes away one line per call, the oldest. After "a=1", "a=2" the first call removes "a=1" and
// lookups still give 2; a second call removes the key altogether.
int CIniSection::RemoveKey(const char* key) {
  // Tested before the key, so a section that never held a line answers kIniOk even for an empty
  // key.
  if (!hasLines_) return kIniOk;
  if (IsEmpty(key)) return kIniBadArgument;
  const std::string_view text(key);
  int newest = -1, oldest = -1;
  size_t slot = 0;
  Look(text, KeyHash(text), &newest, &oldest, &slot);
  if (oldest < 0) return kIniBadArgument;
  CIniEntry& entry = entries_[size_t(oldest)];
  wastedBytes_ += entry.textLength_ + 1 + (entry.valueLength_ >= 0 ? size_t(entry.valueLength_) + 1 : 0);
  // The record stays in entries_ as a marked gap until the next compaction; erasing it would shift
  // the numbers the index holds.
  entry.valueLength_ = CIniEntry::kRemoved;
  // Marked kGone rather than free, because a free slot would cut the probe run and hide the lines
  // behind it.
  index_[slot].entry = kGone;
  --liveCount_;
  CompactIfWasteful();
  return kIniOk;
}

void CIniSection::CompactIfWasteful() {
  // 5000 wasted bytes of 8192 lead to packing (10000 >= 8192), 5000 of 16384 do not. The lower
  // limit keeps small sections from being repacked over and over.
  if (wastedBytes_ < kLeastWasteToCompact || wastedBytes_ * 2 < textBytes_) return;
  // Removed lines go, kept texts move into one block: record numbers and
  // text pointers change, so the index is made anew.
  std::vector<CIniEntry> kept;
  kept.reserve(size_t(liveCount_));
  size_t bytes = 0;
  for (const CIniEntry& entry : entries_) {
    if (entry.Removed()) continue;
    kept.push_back(entry);
    bytes += entry.textLength_ + 1 + (entry.valueLength_ >= 0 ? size_t(entry.valueLength_) + 1 : 0);
  }
  // The kept records still point into the old blocks while they are copied, so these must live
  // until the end of the method.
  std::vector<std::unique_ptr<char[]>> oldBlocks = std::move(blocks_);
  blocks_.clear();
  blockSize_ = blockUsed_ = textBytes_ = wastedBytes_ = 0;
  // Room for all kept texts at once: the StoreTexts calls below then fit this block and open no
  // other. The counters were zeroed first, so a fresh block is made.
  ReserveText(std::max(bytes, kFirstBlockBytes));
  for (CIniEntry& entry : kept)
    entry.text_ = StoreTexts(entry.Text(), entry.Value(), entry.valueLength_ >= 0 ? entry.valueLength_ : -1);
  entries_ = std::move(kept);
  Rehash(size_t(liveCount_), entries_.size());
}

// An entry found without a value still hides the fallback: "Title=" in the section wins over
// "Title=News" in Default. The test against this avoids a second search when the section is the
// Default section itself.
const CIniEntry* CIniSection::FindWithFallback(const char* key, const CIniSection* fallback) const {
  const CIniEntry* entry = FindEntry(key);
  if (entry == nullptr && fallback != nullptr && fallback != this) entry = fallback->FindEntry(key);
  return entry;
}

int CIniSection::GetString(const char* key, CStrBuf& out, const CIniSection* fallback,
                           const char* defaultText) const {
  if (IsEmpty(key)) return kIniBadArgument;
  const CIniEntry* entry = FindWithFallback(key, fallback);
  if (entry != nullptr) {
    out.Set(entry->Value() != nullptr ? entry->Value() : "");
  } else {
    out.Set(defaultText != nullptr ? defaultText : "");
  }
  // The default text is trimmed just as a stored value is.
  TrimValue(out);
  return entry != nullptr ? kIniOk : kIniDefaultUsed;
}

int CIniSection::GetInt(const char* key, int& out, const CIniSection* fallback, int defaultValue) const {
  // Here an empty key still stores the default in out, whereas GetLong and GetBool leave out
  // untouched.
  if (IsEmpty(key)) {
    out = defaultValue;
    return kIniBadArgument;
  }
  return ParsedOrDefault(FindWithFallback(key, fallback), out, defaultValue,
                         [](const char* v) { return int(ParseIntWithCommas(v)); });
}

int CIniSection::GetLong(const char* key, long& out, const CIniSection* fallback, long defaultValue) const {
  if (IsEmpty(key)) return kIniBadArgument;
  return ParsedOrDefault(FindWithFallback(key, fallback), out, defaultValue,
                         [](const char* v) { return long(ParseIntWithCommas(v)); });
}

int CIniSection::GetBool(const char* key, int& out, const CIniSection* fallback, int defaultValue) const {
  if (IsEmpty(key)) return kIniBadArgument;
  return ParsedOrDefault(FindWithFallback(key, fallback), out, defaultValue,
                         [](const char* v) { return ParseBool(v) ? 1 : 0; });
}

int CIniSection::SetString(const char* key, const char* text) {
  if (IsEmpty(key)) return kIniBadArgument;
  const CIniEntry* found = FindEntry(key);
  if (found == nullptr) {
    AddEntry(key, text);
    return kIniOk;
  }
  // FindEntry answers a const pointer; its distance from the start of the array gives the record
  // that may be changed. The key and record number stay the same in all three cases below, so the
  // index needs no update.
  CIniEntry& entry = entries_[size_t(found - entries_.data())];
  const int32_t length = text != nullptr ? int32_t(std::strlen(text)) : CIniEntry::kNoValue;
  // The key text stays in use; only the value and its NUL become waste.
  if (length < 0) {
    if (entry.valueLength_ >= 0) wastedBytes_ += size_t(entry.valueLength_) + 1;
    entry.valueLength_ = CIniEntry::kNoValue;
  } else if (length <= entry.valueLength_) {
    // Fits where the old value is (memmove: text may be that value).
    char* at = const_cast<char*>(entry.text_) + entry.textLength_ + 1;
    std::memmove(at, text, size_t(length));
    at[length] = '\0';
    wastedBytes_ += size_t(entry.valueLength_ - length);
    entry.valueLength_ = length;
  } else {
    // Value() is computed from text_, so key and value must lie side by side: a longer value means
    // storing the key again too. Replacing "abc" by "abcd" under key "key" wastes 4 + 4 = 8 bytes.
    // An entry that had no value (length -1) also comes here, even for an empty text.
    wastedBytes_ += entry.textLength_ + 1 + (entry.valueLength_ >= 0 ? size_t(entry.valueLength_) + 1 : 0);
    entry.text_ = StoreTexts(entry.Text(), text, length);
    entry.valueLength_ = length;
  }
  // Must be the last step: it may replace entries_ and free the old blocks, after which entry,
  // found and a text taken from this section point nowhere.
  CompactIfWasteful();
  return kIniOk;
}

int CIniSection::SetLong(const char* key, long value) {
  // A 64-bit long takes at most 20 characters with its sign, plus the NUL.
  char text[32];
  std::snprintf(text, sizeof(text), "%ld", value);
  return SetString(key, text);
}

int CIniSection::SetInt(const char* key, int value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d", value);
  return SetString(key, text);
}

// --- CIniFile ---

CIniFile::CIniFile() : CNamedItemTable(kIniBuckets, Sizing::kGrowing) {}

CIniFile::CIniFile(const char* path) : CNamedItemTable(kIniBuckets, Sizing::kGrowing) { SetOwnPath(path); }

CIniFile::~CIniFile() = default;

void CIniFile::SetOwnPath(const char* path) {
  if (path != nullptr) {
    path_ = path;
  } else {
    path_.reset();
  }
}

// The new string is complete before it replaces text_, so bytes may point into the old text, as in
// Parse(Text()).
void CIniFile::SetText(const char* bytes, int length) { text_ = std::string(bytes, size_t(length)); }

void CIniFile::DeleteSections() {
  DeleteItems();
  // The section it pointed to has just been deleted with the others.
  default_ = nullptr;
}

int CIniFile::LoadFrom(const char* path) {
  if (IsEmpty(path)) return kIniBadArgument;
  // The path is kept even if loading then fails, so a later Save(nullptr) goes to it.
  SetOwnPath(path);
  // Load is virtual: for a CEncryptedIniFile this call decrypts.
  return Load();
}

int CIniFile::Load() {
  if (!path_) return kIniNoFile;
  std::unique_ptr<CStrBuf> content = ReadWholeFile(path_->c_str(), nullptr, nullptr, "rb");
  if (content == nullptr) return kIniNoFile;
  return LoadText(*content);
}

int CIniFile::LoadText(const CStrBuf& content) {
  if (content.length < 2) return kIniNoFile;
  return ParseLoaded(content);
}

int CIniFile::ParseLoaded(const CStrBuf& content) {
  // Parse takes a C string and would stop at the first NUL, so the check has to be made here,
  // where the length is known, and before the old sections are deleted.
  if (std::memchr(content.data, '\0', size_t(content.length)) != nullptr) {
    loadRefused_ = true;
    return kIniNoFile;
  }
  loadRefused_ = false;
  // From here on the old content is gone: a text without any "[" leaves no sections and answers
  // kIniNoFile.
  DeleteSections();
  return Parse(content.c_str());
}

bool CIniFile::SaveRefused(const char* target) const {
  // Paths are compared as strings and only the own path is barred, so the content can still be
  // saved as a copy elsewhere.
  return loadRefused_ && target != nullptr && path_ && *path_ == target;
}

// Adds to the sections already there; ParseLoaded is what clears them first.
int CIniFile::Parse(const char* text) {
  if (IsEmpty(text)) return kIniBadArgument;
  SetText(text, int(std::strlen(text)));
  // A view into text_, which must not change until the loop ends.
  std::string_view all(*text_);
  size_t start = all.find('[');
  if (start == std::string_view::npos) return kIniNoFile;
  while (start != std::string_view::npos) {
    // A "[" inside a line before the first section ends the parse.
    if (start > 0) {
      char before = all[start - 1];
      if (before != '\r' && before != '\n' && before != '\0') break;
    }
    // A section reaches to the next "[" that starts a line, so a "[" within a value does no harm.
    // In "[A]\nx=1\n[B]" end is 7 and next is 8; ParseSection gets the 6 characters from index 1,
    // "A]\nx=1".
    size_t end = all.find("\n[", start);
    if (end == std::string_view::npos) end = all.find("\r[", start);
    size_t next = end == std::string_view::npos ? std::string_view::npos : end + 1;
    if (end == std::string_view::npos) end = all.size();
    if (CIniSection* section = ParseSection(all.substr(start + 1, end - start - 1))) {
      // The fallback section is named exactly "Default"; indexing folds the
      // name afterwards.
      if (section->DisplayName() == "Default") default_ = section;
      AddItem(section, true, true);
    }
    start = next;
  }
  return kIniOk;
}

int CIniFile::Write(CStrBuf& out) const {
  bool wrote = false;
  for (CNamedItem* item = First(); item != nullptr; item = item->Next()) {
    auto* section = static_cast<CIniSection*>(item);
    // A section that was merely created, for instance by a RemoveKey on an unknown name, leaves no
    // trace in the file.
    if (!section->HasLines()) continue;
    wrote = true;
    out.AppendChar('[');
    out.Append(section->DisplayName().c_str());
    out.Append("]\n");
    section->ForEachEntry([&out](const CIniEntry& entry) {
      out.AppendBytes(int(entry.Text().size()), entry.Text().data());
      if (!entry.IsTextLine()) {
        out.AppendChar('=');
        // A null value is written as "key=", which loads as a null value again.
        if (entry.Value() != nullptr) out.Append(entry.Value());
      }
      out.AppendChar('\n');
    });
    out.AppendChar('\n');
  }
  if (wrote) out.AppendChar('\n');
  return kIniOk;
}

int CIniFile::Save(const char* path) {
  const char* target = path != nullptr ? path : Path();
  if (IsEmpty(target) || SaveRefused(target)) return kIniNoFile;
  CStrBuf text;
  Write(text);
  // With no section to write the text is empty, and an existing file is left as it is.
  if (text.length < 2) return kIniNoFile;
  long written = WriteWholeFile(target, text.length, text.data, "wb", 1, 0, Permissions());
  if (written != text.length) return kIniNoFile;
  // Reached after a complete write, so a failed save does not alter what Text() answers.
  SetText(text.data, text.length);
  return kIniOk;
}

// An empty name goes straight to the Default section. default_ may itself be null, so callers must
// check the answer.
CIniSection* CIniFile::FindSection(const char* section) const {
  CIniSection* found =
      IsEmpty(section) ? nullptr : static_cast<CIniSection*>(const_cast<CIniFile*>(this)->Find(section));
  return found != nullptr ? found : default_;
}

// The setters use this and not FindSection: a write to an unknown section creates it instead of
// changing the Default section. Null is taken as the empty name.
CIniSection* CIniFile::GetOrCreateSection(const char* section) {
  const char* name = section != nullptr ? section : "";
  if (auto* found = static_cast<CIniSection*>(Find(name))) return found;
  auto* created = new CIniSection(name);
  AddItem(created, true, true);
  return created;
}

int CIniFile::GetString(const char* section, const char* key, CStrBuf& out, const char* defaultText) const {
  const CIniSection* found = FindSection(section);
  if (found == nullptr) {
    out.Set(defaultText != nullptr ? defaultText : "");
    return kIniDefaultUsed;
  }
  return found->GetString(key, out, default_, defaultText);
}

int CIniFile::GetPath(const char* section, const char* key, CStr& out, const char* defaultText) const {
  CStrBuf value;
  int result = GetString(section, key, value, defaultText);
  // On a bad argument value was never filled, so out keeps what the caller had.
  if (result != kIniBadArgument) out.Set(value.c_str());
  return result;
}

int CIniFile::GetInt(const char* section, const char* key, int& out, int defaultValue) const {
  const CIniSection* found = FindSection(section);
  if (found == nullptr) return DefaultUsed(out, defaultValue);
  return found->GetInt(key, out, default_, defaultValue);
}

int CIniFile::GetLong(const char* section, const char* key, long& out, long defaultValue) const {
  const CIniSection* found = FindSection(section);
  if (found == nullptr) return DefaultUsed(out, defaultValue);
  return found->GetLong(key, out, default_, defaultValue);
}

int CIniFile::GetBool(const char* section, const char* key, int& out, int defaultValue) const {
  const CIniSection* found = FindSection(section);
  if (found == nullptr) return DefaultUsed(out, defaultValue);
  return found->GetBool(key, out, default_, defaultValue);
}

int CIniFile::GetEnum(const char* section, const char* key, int count, const char* const* names, int& out,
                      int defaultValue) const {
  CStrBuf value;
  int result = GetString(section, key, value, nullptr);
  if (result != kIniOk) {
    if (result == kIniDefaultUsed) out = defaultValue;
    return result;
  }
  // The value is already trimmed, so " On " matches "on" and gives its place in names. A value
  // matching no name leaves out as the caller passed it, still with kIniOk; set out beforehand to
  // notice this.
  for (int i = 0; i < count && names != nullptr; ++i) {
    if (names[i] != nullptr && strcasecmp(names[i], value.c_str()) == 0) {
      out = i;
      break;
    }
  }
  return kIniOk;
}

int CIniFile::GetFlags(const char* section, const char* key, int count, const char* const* names, int& out,
                       int defaultValue) const {
  CStrBuf value;
  int result = GetString(section, key, value, nullptr);
  if (result != kIniOk) {
    if (result == kIniDefaultUsed) out = defaultValue;
    return result;
  }
  // With names "read", "write", "exec" the value "read+exec" gives 1 + 4 = 5. Words that match no
  // name add nothing, so out may end as 0 with kIniOk.
  out = 0;
  std::string_view all(value.c_str(), size_t(value.length));
  // A name containing one of these characters can never match, because the value is split there
  // before the comparison.
  static constexpr char kSeparators[] = "+,.-_|& ;:()\"";
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find_first_of(kSeparators, pos);
    if (end == std::string_view::npos) end = all.size();
    std::string word(all.substr(pos, end - pos));
    // The limit of 31 names keeps 1 << i within the positive range of int. Neighbouring
    // separators, as in "read, exec", give empty words, which are skipped.
    for (int i = 0; i < count && i < 31 && names != nullptr && !word.empty(); ++i) {
      if (names[i] != nullptr && strcasecmp(names[i], word.c_str()) == 0) {
        out += 1 << i;
        break;
      }
    }
    pos = end + 1;
  }
  return kIniOk;
}

int CIniFile::SetString(const char* section, const char* key, const char* text) {
  // Checked before the section is fetched, so a bad key does not create an empty section.
  if (IsEmpty(key)) return kIniBadArgument;
  return GetOrCreateSection(section)->SetString(key, text);
}

int CIniFile::SetLong(const char* section, const char* key, long value) {
  if (IsEmpty(key)) return kIniBadArgument;
  return GetOrCreateSection(section)->SetLong(key, value);
}

int CIniFile::SetInt(const char* section, const char* key, int value) {
  if (IsEmpty(key)) return kIniBadArgument;
  return GetOrCreateSection(section)->SetInt(key, value);
}

int CIniFile::RemoveKey(const char* section, const char* key) {
  // An unknown section is created empty and then answers kIniOk, as there is nothing to remove.
  return GetOrCreateSection(section)->RemoveKey(key);
}

// --- CEncryptedIniFile ---

CEncryptedIniFile::CEncryptedIniFile(std::unique_ptr<CCipher> cipher) : cipher_(std::move(cipher)) {
  // Done in both constructors so that Permissions() is owner-only before anything can be written.
  SetOwnerOnly();
}

CEncryptedIniFile::CEncryptedIniFile(std::unique_ptr<CCipher> cipher, const char* path)
    : CIniFile(path), cipher_(std::move(cipher)) {
  SetOwnerOnly();
}

CEncryptedIniFile::~CEncryptedIniFile() = default;

int CEncryptedIniFile::Load() {
  if (Path() == nullptr || cipher_ == nullptr) return kIniNoFile;
  CEncryptedFile file(Path(), cipher_->Clone());
  std::unique_ptr<CStrBuf> text = file.Read();
  // Returns before ParseLoaded, so the sections in memory survive a file that cannot be read or
  // decrypted.
  if (text == nullptr || text->length == 0) return kIniNoFile;
  return ParseLoaded(*text);
}

int CEncryptedIniFile::SaveEncrypted() {
  // The refusal after a NUL byte holds here too: ParseLoaded sets it for encrypted files in the
  // same way.
  if (Path() == nullptr || cipher_ == nullptr || SaveRefused(Path())) return kIniNoFile;
  CStrBuf text;
  Write(text);
  if (text.length < 2) return kIniNoFile;
  CEncryptedFile file(Path(), cipher_->Clone());
  if (file.Write(text, "wb", Permissions()) <= 0) return kIniNoFile;
  SetText(text.data, text.length);
  return kIniOk;
}

}  // namespace vireloft
