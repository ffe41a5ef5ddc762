#include "shared/core/config/ini_file.h"

#include <strings.h>

#include <cctype>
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
  int begin = 0, end = out.length;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(out.data[begin])) ++begin;
  while (end > begin && blank(out.data[end - 1])) --end;
  if (begin > 0 || end < out.length) out.KeepMid(begin, end - begin);
}

// One body line: key=value, a text line, or nothing (empty, or "=" first).
CIniEntry* ParseEntry(std::string_view line) {
  if (line.empty()) return nullptr;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    std::string text(line);
    return new CIniEntry(nullptr, text.c_str(), nullptr);
  }
  if (eq == 0) return nullptr;
  std::string key(line.substr(0, eq));
  std::string value(line.substr(eq + 1));
  return new CIniEntry(key.c_str(), key.c_str(), value.empty() ? nullptr : value.c_str());
}

// A section from the text after its "[": the name up to the first "]", then
// lines split at CR and LF. Null when there is no "]".
CIniSection* ParseSection(std::string_view body) {
  size_t close = body.find(']');
  if (close == std::string_view::npos) return nullptr;
  std::string name(body.substr(0, close));
  auto* section = new CIniSection(name.c_str());
  std::string_view rest = body.substr(close + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = rest.size();
    if (CIniEntry* entry = ParseEntry(rest.substr(pos, end - pos))) section->AddEntry(entry);
    pos = end + 1;
  }
  return section;
}

// The longest key shape looked for; a longer key is looked for in the
// table at once.
constexpr size_t kMostShapeBytes = 128;

// A key's shape into out: folded to lower case, each run of ASCII digits
// one '#'. Keys that differ only in their numbers share it; keys equal but
// for letter case have the same. False when it would pass size bytes.
bool KeyShape(const char* key, char* out, size_t size, size_t* length) {
  size_t n = 0;
  for (const char* p = key; *p != '\0'; ++p) {
    const bool digit = *p >= '0' && *p <= '9';
    // The run's '#' is out already.
    if (digit && p != key && p[-1] >= '0' && p[-1] <= '9') continue;
    if (n == size) return false;
    out[n++] = digit ? '#' : char(std::tolower(static_cast<unsigned char>(*p)));
  }
  *length = n;
  return true;
}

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
  out = parse(entry->Value() != nullptr ? entry->Value() : "");
  return kIniOk;
}

}  // namespace

// --- CIniEntry ---

CIniEntry::CIniEntry(const char* key, const char* text, const char* value)
    : CNamedItem(key, 0), hasKey_(key != nullptr), text_(text != nullptr ? text : "") {
  SetValue(value);
}

void CIniEntry::SetValue(const char* value) {
  if (value != nullptr) {
    value_ = value;
  } else {
    value_.reset();
  }
}

// --- CIniSection ---

CIniSection::CIniSection(const char* displayName)
    : CNamedItem(displayName, 0), displayName_(displayName != nullptr ? displayName : "") {}

CIniEntry* CIniSection::FindEntry(const char* key) const {
  if (IsEmpty(key) || entries_ == nullptr) return nullptr;
  char shape[kMostShapeBytes];
  size_t length = 0;
  if (KeyShape(key, shape, sizeof(shape), &length) &&
      shapes_.find(std::string_view(shape, length)) == shapes_.end())
    return nullptr;
  return FindEntryPlain(key);
}

CIniEntry* CIniSection::FindEntryPlain(const char* key) const {
  if (IsEmpty(key) || entries_ == nullptr) return nullptr;
  return static_cast<CIniEntry*>(entries_->Find(key));
}

void CIniSection::CountShape(const char* key, int by) {
  char shape[kMostShapeBytes];
  size_t length = 0;
  if (!KeyShape(key, shape, sizeof(shape), &length)) return;
  auto found = shapes_.find(std::string_view(shape, length));
  if (found == shapes_.end()) {
    if (by > 0) shapes_.emplace(std::string(shape, length), by);
    return;
  }
  found->second += by;
  if (found->second <= 0) shapes_.erase(found);
}

void CIniSection::AddEntry(CIniEntry* entry) {
  if (entries_ == nullptr)
    entries_ = std::make_unique<CNamedItemTable>(kIniEntryBuckets, CNamedItemTable::Sizing::kGrowing);
  const bool indexed = !entry->IsTextLine();
  entries_->AddItem(entry, indexed, true);
  if (indexed && !IsEmpty(entry->name)) CountShape(entry->name, 1);
}

int CIniSection::RemoveKey(const char* key) {
  if (entries_ == nullptr) return kIniOk;
  if (IsEmpty(key) || !entries_->RemoveAndDelete(key)) return kIniBadArgument;
  CountShape(key, -1);
  return kIniOk;
}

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
  TrimValue(out);
  return entry != nullptr ? kIniOk : kIniDefaultUsed;
}

int CIniSection::GetInt(const char* key, int& out, const CIniSection* fallback, int defaultValue) const {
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
  if (CIniEntry* entry = FindEntry(key)) {
    entry->SetValue(text);
  } else {
    AddEntry(new CIniEntry(key, key, text));
  }
  return kIniOk;
}

int CIniSection::SetLong(const char* key, long value) {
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

void CIniFile::SetText(const char* bytes, int length) { text_ = std::string(bytes, size_t(length)); }

void CIniFile::DeleteSections() {
  DeleteItems();
  default_ = nullptr;
}

int CIniFile::LoadFrom(const char* path) {
  if (IsEmpty(path)) return kIniBadArgument;
  SetOwnPath(path);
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
  if (std::memchr(content.data, '\0', size_t(content.length)) != nullptr) {
    loadRefused_ = true;
    return kIniNoFile;
  }
  loadRefused_ = false;
  DeleteSections();
  return Parse(content.c_str());
}

bool CIniFile::SaveRefused(const char* target) const {
  return loadRefused_ && target != nullptr && path_ && *path_ == target;
}

int CIniFile::Parse(const char* text) {
  if (IsEmpty(text)) return kIniBadArgument;
  SetText(text, int(std::strlen(text)));
  std::string_view all(*text_);
  size_t start = all.find('[');
  if (start == std::string_view::npos) return kIniNoFile;
  while (start != std::string_view::npos) {
    // A "[" inside a line before the first section ends the parse.
    if (start > 0) {
      char before = all[start - 1];
      if (before != '\r' && before != '\n' && before != '\0') break;
    }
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
    if (section->Entries() == nullptr) continue;
    wrote = true;
    out.AppendChar('[');
    out.Append(section->DisplayName().c_str());
    out.Append("]\n");
    for (CNamedItem* e = section->Entries()->First(); e != nullptr; e = e->Next()) {
      auto* entry = static_cast<CIniEntry*>(e);
      out.AppendBytes(int(entry->Text().size()), entry->Text().data());
      if (!entry->IsTextLine()) {
        out.AppendChar('=');
        if (entry->Value() != nullptr) out.Append(entry->Value());
      }
      out.AppendChar('\n');
    }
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
  if (text.length < 2) return kIniNoFile;
  long written = WriteWholeFile(target, text.length, text.data, "wb", 1, 0, Permissions());
  if (written != text.length) return kIniNoFile;
  SetText(text.data, text.length);
  return kIniOk;
}

CIniSection* CIniFile::FindSection(const char* section) const {
  CIniSection* found =
      IsEmpty(section) ? nullptr : static_cast<CIniSection*>(const_cast<CIniFile*>(this)->Find(section));
  return found != nullptr ? found : default_;
}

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
  out = 0;
  std::string_view all(value.c_str(), size_t(value.length));
  static constexpr char kSeparators[] = "+,.-_|& ;:()\"";
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find_first_of(kSeparators, pos);
    if (end == std::string_view::npos) end = all.size();
    std::string word(all.substr(pos, end - pos));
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
  return GetOrCreateSection(section)->RemoveKey(key);
}

// --- CEncryptedIniFile ---

CEncryptedIniFile::CEncryptedIniFile(std::unique_ptr<CCipher> cipher) : cipher_(std::move(cipher)) {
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
  if (text == nullptr || text->length == 0) return kIniNoFile;
  return ParseLoaded(*text);
}

int CEncryptedIniFile::SaveEncrypted() {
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
