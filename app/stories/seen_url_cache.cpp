#include "app/stories/seen_url_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/cleanup.h"
#include "shared/base/text/hashes.h"
#include "shared/base/text/tokenize.h"
#include "shared/base/time/date.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/fs/file_system.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

namespace {

// Bytes of a key that become blanks.
constexpr char kKeyBlanks[] = ".?!\"'`\x92\xA3\x80$;:,(){}[]<>\xAC%^*+=@~#/|\\\r\n";

// kKeyBlanks as a table by byte value.
struct KeyBlankTable {
  KeyBlankTable() {
    for (const char* p = kKeyBlanks; *p != '\0'; ++p) blank[static_cast<unsigned char>(*p)] = true;
  }
  bool blank[256] = {};
};

constexpr char kEmptyCache[] = "emptycache";
constexpr int kLowTimeBits = kSeenUrlMark - 1;

}  // namespace

CSeenUrlEntry::CSeenUrlEntry(const char* key, int markBits, int64_t firstSeenTime, int64_t lastSeenTime)
    : CNamedItem(key, 0), firstSeen(firstSeenTime), lastSeen(lastSeenTime), mark(markBits) {
  value = reinterpret_cast<intptr_t>(this);
}

CSeenUrlCache::CSeenUrlCache(const char* path, int maximumAgeSeconds) : maxAge(maximumAgeSeconds) {
  filePath.Set(path != nullptr ? path : "");
}

CSeenUrlCache::~CSeenUrlCache() { entries_.DeleteItems(); }

int CSeenUrlCache::MakeKey(const char* text, CStrBuf& out) {
  const char* from = text != nullptr ? text : "";
  if (const char* scheme = std::strstr(from, "://")) from = scheme;
  out.Set(from);
  if (out.data == nullptr) return 0;
  static const KeyBlankTable kBlank;
  for (int i = 0; i < out.length; ++i) {
    if (kBlank.blank[static_cast<unsigned char>(out.data[i])]) out.data[i] = ' ';
  }
  out.length = CollapseWhitespaceN(out.length, out.data);
  out.data[out.length] = '\0';
  return out.length;
}

CSeenUrlEntry* CSeenUrlCache::Add(const char* key, int markBits, int64_t firstSeenTime, int spareNumber,
                                  int64_t lastSeenTime) {
  (void)spareNumber;
  CStrBuf normalised;
  MakeKey(key, normalised);
  auto* entry = new CSeenUrlEntry(normalised.c_str(), markBits & kSeenUrlMark, firstSeenTime, lastSeenTime);
  entries_.AddItem(entry, true, true);
  added_ = true;
  return entry;
}

CSeenUrlEntry* CSeenUrlCache::Find(const char* key) {
  CStrBuf normalised;
  if (MakeKey(key, normalised) == 0) return nullptr;
  return static_cast<CSeenUrlEntry*>(entries_.Find(normalised.c_str()));
}

CSeenUrlEntry* CSeenUrlCache::FindAndTouch(const char* key) {
  CSeenUrlEntry* entry = Find(key);
  if (entry != nullptr) entry->lastSeen = platform::WallClockNow();
  return entry;
}

int CSeenUrlCache::LoadText(CStrBuf& text, bool onlyNew) {
  entries_.DeleteItems();
  int added = 0;
  char* state = nullptr;
  for (char* line = NextToken(text.data, "\n", &state); line != nullptr;
       line = NextToken(nullptr, "\n", &state)) {
    long markBits = 0;
    long first = 0;
    long last = 0;
    char* colon = std::strchr(line, ':');
    if (colon != nullptr) {
      *colon = '\0';
      const char* field = colon + 1;
      markBits = std::atol(field);
      const char* next = std::strchr(field, ':');
      if (next != nullptr) {
        first = std::atol(next + 1);
        next = std::strchr(next + 1, ':');
        if (next != nullptr) last = std::atol(next + 1);
      }
      if (last == 0) last = first;
    }
    if (*line == '\0') continue;
    if (onlyNew && Find(line) != nullptr) continue;
    Add(line, int(markBits), first, 0, last);
    ++added;
  }
  text.Empty();
  return added;
}

std::vector<CSeenUrlEntry*> CSeenUrlCache::EntriesToWrite(int64_t cutOff) {
  std::vector<CSeenUrlEntry*> written;
  if (cutOff < -1) return written;
  // The lines go out in the order of the file's buckets, each in the order
  // its entries came, whatever buckets the table has now.
  std::vector<std::pair<uint32_t, CSeenUrlEntry*>> ordered;
  ordered.reserve(size_t(entries_.itemCount));
  for (CNamedItem* item = entries_.First(); item != nullptr; item = item->Next()) {
    auto* entry = static_cast<CSeenUrlEntry*>(item);
    if (entry->name == nullptr || entry->name[0] == '\0') continue;
    if (cutOff >= 0 && entry->lastSeen < cutOff) continue;
    ordered.emplace_back(HashString(entry->name, false, kFileBuckets), entry);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  written.reserve(ordered.size());
  for (const auto& item : ordered) written.push_back(item.second);
  return written;
}

void CSeenUrlCache::AppendLines(const std::vector<CSeenUrlEntry*>& written, bool markAllEntries,
                                CStrBuf& out) {
  // "key:mark:first:last\n" as "%s:%ld:%ld:%ld\n" writes it.
  std::string line;
  for (const CSeenUrlEntry* entry : written) {
    long markField = long(entry->lastSeen & kLowTimeBits);
    if (entry->mark != 0 || markAllEntries) markField |= kSeenUrlMark;
    line.assign(entry->name);
    char number[24];
    for (const long value : {markField, long(entry->firstSeen), long(entry->lastSeen)}) {
      line.push_back(':');
      const std::to_chars_result end = std::to_chars(number, number + sizeof number, value);
      line.append(number, end.ptr);
    }
    line.push_back('\n');
    out.AppendBytes(int(line.size()), line.data());
  }
}

int CSeenUrlCache::WriteText(CStrBuf& out, int64_t cutOff, bool markAllEntries) {
  const std::vector<CSeenUrlEntry*> written = EntriesToWrite(cutOff);
  AppendLines(written, markAllEntries, out);
  return int(written.size());
}

bool CSeenUrlCache::Load() {
  entries_.DeleteItems();
  added_ = false;
  std::unique_ptr<CStrBuf> text = ReadWholeFile(filePath.c_str(), nullptr, nullptr, "rb");
  if (text == nullptr || text->length < 1) return false;
  LoadText(*text, true);
  added_ = false;
  return true;
}

bool CSeenUrlCache::Save() { return Write(false); }

bool CSeenUrlCache::Refresh() { return Write(true); }

bool CSeenUrlCache::Write(bool keep) {
  // The same clock as the last-seen times it is compared with.
  const std::vector<CSeenUrlEntry*> written = EntriesToWrite(platform::WallClockNow() - maxAge);
  CStrBuf text;
  AppendLines(written, markAll, text);
  if (text.IsEmpty()) text.Set(kEmptyCache);

  std::string path(filePath.c_str());
  for (char& c : path)
    if (c == '\\') c = '/';
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string folder = path.substr(0, slash);
    if (!IsFolder(folder.c_str())) CreateFolderPath(folder.c_str(), 0700);
  }
  const bool sync = saveSync_ == SaveSync::kEverySave || added_;
  if (!platform::ReplaceFileAtomically(
          path.c_str(), text.data, size_t(text.length), platform::kKeepMode,
          sync ? platform::Durability::kSynced : platform::Durability::kUnsynced)) {
    int failure = errno;
    if (log_ != nullptr) {
      log_->LogF(kLogError, kLogGeneral,
                 "Could not save the seen-story cache %s: %s; %d entries kept in memory", path.c_str(),
                 std::strerror(failure), entries_.itemCount);
    }
    return false;
  }
  added_ = false;
  if (keep) {
    text.Release();  // its bytes are on disk; the table is remade next
    KeepWritten(written);
  } else {
    entries_.DeleteItems();
  }
  return true;
}

void CSeenUrlCache::KeepWritten(const std::vector<CSeenUrlEntry*>& written) {
  // The table becomes what loading the file just written would give: the
  // entries written, a key written twice only once (its first line), marks
  // reduced to bit 28, a zero last-seen time taken from the first-seen one,
  // and for an empty file the one entry "emptycache".
  // A key written twice has one full hash: only lines of equal hashes are
  // compared.
  std::vector<std::pair<uint32_t, size_t>> hashes;
  hashes.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i)
    hashes.emplace_back(HashString(written[i]->name, false, 0xFFFFFFFFu), i);
  std::sort(hashes.begin(), hashes.end());
  std::vector<bool> repeated(written.size(), false);
  for (size_t i = 0; i < hashes.size(); ++i) {
    for (size_t j = i + 1; j < hashes.size() && hashes[j].first == hashes[i].first; ++j) {
      // pairs sort by line, so i's line comes first
      if (!repeated[hashes[i].second] &&
          std::strcmp(written[hashes[i].second]->name, written[hashes[j].second]->name) == 0)
        repeated[hashes[j].second] = true;
    }
  }
  std::vector<std::pair<uint32_t, size_t>>().swap(hashes);
  // The entries are then made anew in the order of their lines, as a load
  // makes them: the heap then holds them together, not among the stories
  // of the parses that added them one by one.
  struct Line {
    size_t name;  // offset in names
    int mark;
    int64_t firstSeen;
    int64_t lastSeen;
  };
  size_t bytes = 0;
  for (const CSeenUrlEntry* entry : written) bytes += std::strlen(entry->name) + 1;
  std::string names;
  names.reserve(bytes);
  std::vector<Line> lines;
  lines.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    if (repeated[i]) continue;
    const CSeenUrlEntry* entry = written[i];
    lines.push_back(Line{names.size(), entry->mark != 0 || markAll ? kSeenUrlMark : 0, entry->firstSeen,
                         entry->lastSeen != 0 ? entry->lastSeen : entry->firstSeen});
    names.append(entry->name);
    names.push_back('\0');
  }
  entries_.DeleteItems();
  for (const Line& line : lines)
    entries_.AddItem(new CSeenUrlEntry(names.c_str() + line.name, line.mark, line.firstSeen, line.lastSeen),
                     true, true);
  if (written.empty()) {
    // An empty cache is stored as one word, which reads back as a key.
    entries_.AddItem(new CSeenUrlEntry(kEmptyCache, 0, 0, 0), true, true);
  }
}

bool CSeenUrlCache::Clear() {
  entries_.DeleteItems();
  return Save();
}

bool TestSeenUrlCache(const char* folder, const std::function<void(int seconds)>& wait) {
  std::string path = std::string(folder != nullptr ? folder : ".") + "/testurl.cache";
  CSeenUrlCache cache(path.c_str(), 60);
  const char* keys[] = {"http://www.example.com/one", "http://www.example.com/two",
                        "http://www.example.com/three", "http://www.example.com/four"};
  for (const char* key : keys) {
    int64_t now = platform::WallClockNow();
    cache.Add(key, 0, now, 0, now);
  }
  if (cache.FindAndTouch(keys[1]) == nullptr) return false;
  if (wait) {
    wait(70);
  } else {
    ::sleep(70);
  }
  if (cache.FindAndTouch(keys[3]) == nullptr) return false;
  if (!cache.Save()) return false;
  cache.Load();
  return cache.Count() == 1 && cache.Find(keys[3]) != nullptr;
}

}  // namespace vireloft
