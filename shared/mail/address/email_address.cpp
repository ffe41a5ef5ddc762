/*
 * Parses, formats and checks mail addresses, and keeps lists of them and of local domains. Parse
 * splits free text into a bare address, held in the object's own buffer, and a display name, with
 * a decoded copy when the name holds encoded words; UpdateOffsets then records where the at sign
 * and the last dot lie, which the domain methods read. WriteTo and FormatFull turn the parts back
 * into header text. The address list owns its entries and mirrors their addresses in a
 * case-insensitive count index, so entries must come and go through its own methods to keep both
 * in step.
 */
#include "shared/mail/address/email_address.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/cstr.h"

namespace vireloft {

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

void StripSet(std::string& text, const char* set) {
  // strchr also finds the terminating zero of the set, so the extra test keeps a zero byte in the
  // text from being stripped as if it were listed.
  size_t begin = 0;
  while (begin < text.size() && std::strchr(set, text[begin]) != nullptr && text[begin] != '\0') ++begin;
  size_t end = text.size();
  while (end > begin && std::strchr(set, text[end - 1]) != nullptr && text[end - 1] != '\0') --end;
  text = text.substr(begin, end - begin);
}

// Keeps what stands before the second quote: "Ann" (office) becomes "Ann with its opening quote,
// which the caller then strips.
void CutBeforeSecondQuote(std::string& text) {
  size_t first = text.find('"');
  if (first == std::string::npos) return;
  size_t second = text.find('"', first + 1);
  if (second != std::string::npos) text.resize(second);
}

// Makes the key of the list index. It folds ASCII letters only, so the result does not depend on
// the locale, and null becomes the empty key.
std::string Lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool HasLineBreakOrTab(int count, const char* text) {
  for (int i = 0; i < count; ++i) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\t') return true;
  }
  return false;
}

// Plain printable ASCII (blank included) and none of the bytes in extra.
bool IsPlainAscii(int count, const char* text, const char* extra) {
  for (int i = 0; i < count; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x7F) return false;
    // c is at least 0x20 here, so strchr cannot match the terminating zero of extra.
    if (extra != nullptr && std::strchr(extra, c) != nullptr) return false;
  }
  return true;
}

void AppendEncodedWords(CStrBuf& out, int count, const char* text) {
  // Bytes that are not valid UTF-8 are labelled windows-1252 as they stand; nothing is converted.
  bool utf8 = IsValidUtf8(count, text);
  const char* prefix = utf8 ? "=?UTF-8?B?" : "=?windows-1252?B?";
  // At most 45 bytes per word keep every word within 75 characters; UTF-8
  // sequences are never split across words.
  int start = 0;
  bool first = true;
  while (start < count) {
    int end = std::min(count, start + 45);
    // Steps back while the next word would open with a continuation byte: if a three-byte
    // character starts at 44, end moves from 45 to 44 and the whole character goes into the next
    // word. A character has at most four bytes, so the word never becomes empty.
    if (utf8) {
      while (end < count && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    CStrBuf chunk(end - start, text + start);
    chunk.ToBase64(false);
    // Decoders drop the blank between two adjacent encoded words, so it does not show up in the
    // decoded text.
    if (!first) out.AppendChar(' ');
    out.Append(prefix);
    out.AppendBytes(chunk.length, chunk.data);
    out.Append("?=");
    first = false;
    start = end;
  }
}

}  // namespace

// Answers true when the text had to be encoded and false when it went out as it is or there was
// nothing to write.
bool AppendHeaderText(CStrBuf& out, int count, const char* text) {
  if (count <= 0 || text == nullptr) return false;
  // Plain text that contains "=?" is encoded too, since a reader could otherwise take it for an
  // encoded word.
  if (IsPlainAscii(count, text, nullptr) &&
      std::string_view(text, size_t(count)).find("=?") == std::string_view::npos) {
    out.AppendBytes(count, text);
    return false;
  }
  AppendEncodedWords(out, count, text);
  return true;
}

void AppendDisplayNameText(CStrBuf& out, int count, const char* name) {
  // The quoted form does no escaping, so a name with a quote or backslash inside takes the encoded
  // form instead.
  if (IsPlainAscii(count, name, "\"\\")) {
    out.AppendChar('"');
    out.AppendBytes(count, name);
    out.AppendChar('"');
    return;
  }
  AppendEncodedWords(out, count, name);
}

// --- CEmailAddress ---

CEmailAddress::CEmailAddress(const char* text, const char* targetCharset) { Parse(text, targetCharset); }

CEmailAddress::CEmailAddress(char** text) { ParseTake(text, nullptr); }

// Takes both parts as given, without parsing, so brackets or quotes in them would stay.
CEmailAddress::CEmailAddress(int addressLength, const char* address, int displayLength, const char* display) {
  Assign(addressLength, address);
  if (displayLength > 0 && display != nullptr)
    displayName = std::make_unique<CStrBuf>(displayLength, display);
  UpdateOffsets();
}

CEmailAddress::CEmailAddress(const CEmailAddress& other) : CStrBuf() { CopyFrom(other); }

void CEmailAddress::CopyFrom(const CEmailAddress& other) {
  // Parse resets both names and may set its own, so the names of the other object have to be
  // copied after it.
  Parse(other.data, nullptr);
  if (other.displayName != nullptr) displayName = std::make_unique<CStrBuf>(*other.displayName);
  if (other.decodedDisplayName != nullptr) {
    decodedDisplayName = std::make_unique<CCharsetText>();
    decodedDisplayName->Assign(other.decodedDisplayName->length, other.decodedDisplayName->data);
  }
}

void CEmailAddress::ParseTake(char** text, const char* targetCharset) {
  if (text == nullptr) return;
  // Parse works on its own copy of the text, so the block can be freed straight away. It must come
  // from malloc, and the caller's pointer ends up null.
  Parse(*text, targetCharset);
  std::free(*text);
  *text = nullptr;
}

void CEmailAddress::ParseListEntry(const char* entry) {
  std::string text = entry != nullptr ? entry : "";
  StripSet(text, " \t\r\n");
  if (text.find('<') != std::string::npos || text.find('>') != std::string::npos) {
    Parse(text.c_str(), nullptr);
    return;
  }
  // Brackets keep an entry with blanks in one piece: ann lee becomes the address and the name "ann
  // lee", while Parse alone would take "ann" as the address.
  const std::string bare = "<" + text + "> \"" + text + "\"";
  Parse(bare.c_str(), nullptr);
}

// Works in three stages: it takes off a leading quoted name, finds the address in the rest by its
// quotes, brackets and blanks, and then cleans both parts. Null or blank text leaves the object
// empty, since the old content is dropped first.
void CEmailAddress::Parse(const char* text, const char* targetCharset) {
  displayName.reset();
  decodedDisplayName.reset();
  Assign(0, nullptr);
  atOffset = 0;
  dotOffset = 0;
  if (text == nullptr || *text == '\0') return;
  std::string input(text);
  size_t pos = 0;
  while (pos < input.size() && IsWhite(input[pos])) ++pos;
  if (pos == input.size()) return;

  bool nameSet = false;
  std::string name;
  std::string address;
  // The first name found wins: in "Ann" <a@b> "Bob" the leading Ann stays, although the bracket
  // branch offers Bob later.
  auto setName = [&](const std::string& value) {
    if (!nameSet) {
      name = value;
      nameSet = true;
    }
  };

  if (input[pos] == '"') {
    size_t close = input.find('"', pos + 1);
    if (close != std::string::npos) {
      setName(input.substr(pos + 1, close - pos - 1));
      pos = close + 1;
      while (pos < input.size() && IsWhite(input[pos])) ++pos;
    }
  }
  const std::string r = input.substr(pos);
  const size_t n = r.size();
  const auto quotes = std::count(r.begin(), r.end(), '"');
  const size_t npos = std::string::npos;

  // A single quote character has no partner, so the at sign decides. In a@b "Ann the address
  // stands before the quote; in "Ann a@b the search walks back from the at sign to the blank and
  // takes what follows it.
  if (quotes == 1) {
    size_t q = r.find('"');
    size_t a = r.find('@');
    if (a == npos || a < q) {
      address = r.substr(0, q);
      setName(r.substr(q + 1));
    } else {
      size_t b = a;
      while (b > q && std::strchr(" '\"<>", r[b]) == nullptr) --b;
      address = r.substr(b + 1);
      setName(r.substr(0, b));
    }
  } else {
    // s and e become the start and end of the address. lastBlank remembers the last blank outside
    // quotes, for texts in which no bracket marks the address.
    bool inQuotes = false;
    size_t lastBlank = npos;
    size_t s = npos;
    size_t e = npos;
    bool atSeen = false;
    for (size_t i = 0; i < n; ++i) {
      char c = r[i];
      if (c == ' ' && !inQuotes) {
        // Once both ends are known, the first blank outside quotes ends the scan, so later
        // brackets cannot move them.
        if (s != npos && e != npos) break;
        lastBlank = i;
      } else if (c == '"') {
        if (i > 0 && r[i - 1] == '\\') continue;
        if (atSeen && s != npos && e == npos) {
          e = i;
          if (r[s] == '"') ++s;
        } else {
          inQuotes = !inQuotes;
        }
      } else if (c == '<') {
        // With exactly two quotes, a "<" between them belongs to the name. With more, the pairing
        // is not relied on and the bracket opens the address.
        if (inQuotes && quotes == 2) continue;
        if (s == npos) s = i + 1;
      } else if (c == '>') {
        if (s != npos && e == npos) {
          e = i;
        } else if (s == npos && !inQuotes) {
          // A ">" without its "<" still ends an address, which then starts after the last blank:
          // Ann a@b> gives s = 4 and e = 7, so the address is a@b and the name Ann.
          s = lastBlank == npos ? 0 : lastBlank + 1;
          e = i;
        }
      } else if (c == '@') {
        atSeen = true;
      }
    }
    if (s != npos && e != npos) {
      address = e > s ? r.substr(s, e - s) : std::string();
      // s is one past the "<", so s - 1 leaves the bracket out of the name. With s of 1 or 2 there
      // is no real name in front, and the text behind the address is used, as in <a@b> Ann.
      if (s > 2) {
        setName(r.substr(0, s - 1));
      } else {
        setName(e + 1 < n ? r.substr(e + 1) : std::string());
      }
    } else if (s != npos) {
      // The "<" was never closed, so everything after it is the address.
      address = s < n ? r.substr(s) : std::string();
      if (s > 0) setName(r.substr(0, s - 1));
    } else {
      size_t wordStart = lastBlank;
      if (wordStart != npos) {
        while (wordStart < n && IsWhite(r[wordStart])) ++wordStart;
      }
      // Quotes but no brackets: the last word outside quotes is set against the text before it. In
      // a@b "Ann Lee" the blank inside the quotes does not count, so the last word is "Ann Lee";
      // it has no at sign, and the front part becomes the address.
      if (lastBlank != npos && wordStart < n && quotes >= 2) {
        std::string w = r.substr(wordStart);
        std::string p = r.substr(0, lastBlank);
        if (w[0] == '<') {
          address = w;
          setName(p);
        } else if (r.find('@') != npos && w.find('@') == npos) {
          address = p;
          setName(w);
        } else {
          address = w;
          setName(p);
        }
      } else {
        size_t gap = r.find_first_of(" \t");
        if (gap != npos) {
          // Here the first word is the address, without commas at its ends, and the rest is the
          // name: a@b, Ann Lee gives a@b and Ann Lee.
          address = r.substr(0, gap);
          StripSet(address, ",");
          size_t rest = gap;
          while (rest < n && (r[rest] == ' ' || r[rest] == '\t')) ++rest;
          setName(r.substr(rest));
        } else {
          address = r;
          // A lone address serves as its own display name.
          setName(r);
        }
      }
    }
  }

  if (nameSet && !name.empty()) {
    // Double quotes stay for now, because CutBeforeSecondQuote needs them to find where the name
    // ends.
    StripSet(name, " \r\n\t'");
    // The decoded text is kept beside the raw name, so that WriteTo can offer either. It is
    // cleaned separately, as quotes may appear only once the words are decoded.
    if (name.find("=?") != npos) {
      decodedDisplayName = std::make_unique<CCharsetText>();
      decodedDisplayName->Assign(int(name.size()), name.data());
      decodedDisplayName->ConvertEncodedWords(targetCharset);
      std::string decoded(decodedDisplayName->c_str(), size_t(decodedDisplayName->length));
      CutBeforeSecondQuote(decoded);
      StripSet(decoded, " \r\n\t\"");
      decodedDisplayName->Assign(int(decoded.size()), decoded.data());
    }
    CutBeforeSecondQuote(name);
    StripSet(name, " \r\n\t\"'");
  }
  if (nameSet) displayName = std::make_unique<CStrBuf>(int(name.size()), name.data());

  // White space goes first; otherwise it would shield the brackets from the next call, which
  // strips at the ends only.
  StripSet(address, " \r\n\t");
  StripSet(address, "<>");
  while (!address.empty() && address.front() == '"' && address.back() == '"') StripSet(address, "\"<>");
  Assign(int(address.size()), address.data());
  // The offsets describe the buffer, so they must be refreshed after each change of the address.
  UpdateOffsets();
}

// A null or empty argument leaves its part as it was, so this cannot clear anything. The address
// is stored as given, without parsing.
void CEmailAddress::SetParts(const char* address, const char* display) {
  if (display != nullptr && *display != '\0') {
    if (displayName == nullptr) displayName = std::make_unique<CStrBuf>();
    displayName->Set(display);
  }
  if (address != nullptr && *address != '\0') {
    Set(address);
    UpdateOffsets();
  }
}

const char* CEmailAddress::GetDomain() const { return HasDomain() ? data + atOffset + 1 : nullptr; }

std::string CEmailAddress::GetLocalPart() const {
  if (data == nullptr) return std::string();
  // Without a recorded at sign the whole text counts as the local part.
  if (atOffset > 0) return std::string(data, size_t(atOffset));
  return std::string(data, size_t(length));
}

std::string CEmailAddress::GetDomainStem() const {
  if (!HasDomain()) return std::string();
  const char* domain = data + atOffset + 1;
  if (dotOffset > atOffset) return std::string(domain, size_t(dotOffset - atOffset - 1));
  return std::string(domain);
}

const char* CEmailAddress::GetTopLevel() const {
  return dotOffset > 0 && data != nullptr ? data + dotOffset : nullptr;
}

const char* CEmailAddress::GetDisplayName() const {
  if (decodedDisplayName != nullptr) return decodedDisplayName->c_str();
  if (displayName != nullptr) return displayName->c_str();
  return nullptr;
}

void CEmailAddress::AppendDisplayName(CStrBuf& out) const {
  const char* name = GetDisplayName();
  if (name != nullptr) out.Append(name);
}

void CEmailAddress::UpdateOffsets() {
  atOffset = 0;
  dotOffset = 0;
  if (data == nullptr || length == 0) return;
  const char* at = static_cast<const char*>(std::memchr(data, '@', size_t(length)));
  // The offset is an int8_t in which 0 means none, so an at sign at position 0 or beyond 127 is
  // recorded as if there were none.
  if (at != nullptr && at - data >= 1 && at - data <= 127) atOffset = int8_t(at - data);
  for (int i = length - 1; i >= 0; --i) {
    if (data[i] == '.') {
      if (i >= 1 && i <= 127) dotOffset = int8_t(i);
      // Stops at the last dot even if its position does not fit, so an earlier dot is never taken
      // for it.
      break;
    }
  }
}

void CEmailAddress::Clear() {
  Assign(0, nullptr);
  atOffset = 0;
  dotOffset = 0;
  displayName.reset();
  decodedDisplayName.reset();
}

// The caller becomes the owner of the buffer. Clearing the fields makes this object forget it,
// while the display names stay.
char* CEmailAddress::Detach() {
  char* block = data;
  data = nullptr;
  length = 0;
  capacity = 0;
  atOffset = 0;
  dotOffset = 0;
  return block;
}

// Uses the decoded name if it is asked for and not empty, and otherwise the raw one. Without a
// name, just the bracketed address is written.
void CEmailAddress::WriteTo(CStrBuf& out, bool useDecoded) const {
  const char* name = nullptr;
  int nameLength = 0;
  if (useDecoded && decodedDisplayName != nullptr && decodedDisplayName->length > 0) {
    name = decodedDisplayName->data;
    nameLength = decodedDisplayName->length;
  } else if (displayName != nullptr && (!useDecoded || decodedDisplayName == nullptr)) {
    name = displayName->data;
    nameLength = displayName->length;
  } else if (useDecoded && displayName != nullptr) {
    name = displayName->data;
    nameLength = displayName->length;
  }
  if (nameLength > 0) {
    AppendDisplayNameText(out, nameLength, name);
    out.AppendChar(' ');
  }
  out.AppendChar('<');
  // An address never carries a line break into the header.
  for (int i = 0; i < length; ++i) {
    if (data[i] != '\r' && data[i] != '\n') out.AppendChar(data[i]);
  }
  out.AppendChar('>');
}

// Uses the raw display name. The caller owns the returned copy, and null means that there is
// neither a name nor an address.
char* CEmailAddress::FormatFull() const {
  bool hasName = displayName != nullptr;
  if (!hasName && data == nullptr) return nullptr;
  CStrBuf out;
  if (hasName) {
    AppendDisplayNameText(out, displayName->length, displayName->c_str());
    if (data == nullptr) return out.Duplicate();
    out.AppendChar(' ');
  }
  out.AppendChar('<');
  for (int i = 0; i < length; ++i) {
    if (data[i] != '\r' && data[i] != '\n') out.AppendChar(data[i]);
  }
  out.AppendChar('>');
  return out.Duplicate();
}

bool CEmailAddress::IsValid(bool allowEmpty) const {
  if (allowEmpty) {
    // Accepts an empty address and its bracketed forms, which SMTP uses for a message without a
    // return path.
    if (data == nullptr || length == 0 || std::strcmp(data, "<>") == 0 || std::strcmp(data, "< >") == 0)
      return true;
  }
  if (data == nullptr || length < 3 || HasLineBreakOrTab(length, data)) return false;
  const char* domain = GetDomain();
  if (domain == nullptr || std::strlen(domain) <= 3) return false;
  if (data[0] == '.' || data[atOffset - 1] == '.') return false;
  return IsValidDomainText(domain);
}

// --- free validators ---

bool IsValidDomainText(const char* text) {
  // An empty domain passes, so a caller that needs one has to check the length itself, as IsValid
  // does.
  if (text == nullptr || *text == '\0') return true;
  size_t n = std::strlen(text);
  // A bracketed literal may hold digits and dots up to its closing bracket. The numbers are not
  // range-checked, and letters or colons fail.
  if (text[0] == '[') {
    for (size_t i = 1; i < n; ++i) {
      if (!((text[i] >= '0' && text[i] <= '9') || text[i] == '.' || text[i] == ']')) return false;
    }
    return n > 1 && text[n - 1] == ']';
  }
  if (text[0] == '-' || text[n - 1] == '-') return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The asterisk is allowed, so wildcard domains pass; an underscore or a byte outside ASCII
    // does not.
    if (!IsAsciiAlnum(c) && c != '*' && c != '.' && c != '-') return false;
  }
  return true;
}

bool LooksLikeEmailAddress(const char* text, bool allowEmpty) {
  if (allowEmpty &&
      (text == nullptr || *text == '\0' || std::strcmp(text, "<>") == 0 || std::strcmp(text, "< >") == 0))
    return true;
  if (text == nullptr) return false;
  int n = int(std::strlen(text));
  if (n < 3 || HasLineBreakOrTab(n, text)) return false;
  const char* at = std::strchr(text, '@');
  if (at == nullptr || std::strlen(at + 1) < 3) return false;
  // The test at > text prevents a read before the buffer when the at sign is the first character.
  if (text[0] == '.' || (at > text && at[-1] == '.')) return false;
  return IsValidDomainText(at + 1);
}

bool IsValidEmailAddressText(const CStrBuf& text, bool allowEmpty) {
  if (allowEmpty &&
      (text.length == 0 || std::strcmp(text.c_str(), "<>") == 0 || std::strcmp(text.c_str(), "< >") == 0))
    return true;
  if (text.length < 3 || HasLineBreakOrTab(text.length, text.data)) return false;
  // Searches by length rather than up to a zero byte, because the buffer may hold zeros.
  const char* at = static_cast<const char*>(std::memchr(text.data, '@', size_t(text.length)));
  if (at == nullptr || std::memchr(at + 1, '@', size_t(text.data + text.length - at - 1)) != nullptr)
    return false;
  if (text.data[0] == '.' || (at > text.data && at[-1] == '.')) return false;
  std::string domain(at + 1, size_t(text.data + text.length - at - 1));
  // IsValidDomainText stops at a zero byte, so the bytes behind one would go unchecked if it were
  // let through.
  if (domain.find('\0') != std::string::npos) return false;
  return IsValidDomainText(domain.c_str());
}

void TestEmailAddress() {}

// --- CEmailAddressList ---

CEmailAddressList::CEmailAddressList() = default;

CEmailAddressList::~CEmailAddressList() { DeleteAll(); }

// Keeps a count rather than a flag, because Append allows duplicates: with two equal addresses,
// removing one leaves 1 and the address is still found.
void CEmailAddressList::IndexAdd(const char* address) { ++index_[Lower(address)]; }

void CEmailAddressList::IndexRemove(const char* address) {
  auto it = index_.find(Lower(address));
  if (it != index_.end() && --it->second <= 0) index_.erase(it);
}

int CEmailAddressList::IndexCount(const char* address) const {
  auto it = index_.find(Lower(address));
  return it != index_.end() ? it->second : 0;
}

void CEmailAddressList::Append(CEmailAddress* address) {
  if (address == nullptr) return;
  // The list takes ownership in any case, so an address that cannot be inserted is deleted here
  // and must not be used by the caller afterwards.
  if (CPtrArray<CEmailAddress>::InsertAt(-1, address) < 0) {
    delete address;
    return;
  }
  IndexAdd(address->GetAddress());
}

// On true the list owns the address; on false it still belongs to the caller.
bool CEmailAddressList::AddIfValid(CEmailAddress* address) {
  if (address == nullptr || !address->IsValid(false)) return false;
  Append(address);
  return true;
}

bool CEmailAddressList::AddText(const char* text) {
  auto address = std::make_unique<CEmailAddress>(text, nullptr);
  if (!AddIfValid(address.get())) return false;
  // Follows the successful add because the list is now the owner. On the failure path above, the
  // unique_ptr frees the object.
  address.release();
  return true;
}

// Sameness is judged by address without regard to case, so a second entry that differs only in its
// display name is refused and the first name stays.
bool CEmailAddressList::AddUniqueIfValid(CEmailAddress* address) {
  if (address == nullptr || !address->IsValid(false) || Contains(address)) return false;
  Append(address);
  return true;
}

bool CEmailAddressList::AddUniqueText(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  auto address = std::make_unique<CEmailAddress>(text, nullptr);
  if (!AddUniqueIfValid(address.get())) return false;
  address.release();
  return true;
}

bool CEmailAddressList::AddTexts(const CStringList& texts) {
  bool any = false;
  // The call stands before "|| any", since the other order would skip the remaining texts after
  // the first success.
  for (int i = 0; i < texts.count; ++i) any = AddText(texts.GetAt(i)) || any;
  return any;
}

bool CEmailAddressList::AddUniqueTexts(const CStringList& texts) {
  bool any = false;
  for (int i = 0; i < texts.count; ++i) any = AddUniqueText(texts.GetAt(i)) || any;
  return any;
}

bool CEmailAddressList::SetFromHeaderText(const char* text) {
  // The old entries are freed before the text is read, so text must not point into one of them.
  DeleteAll();
  if (text == nullptr) return false;
  const size_t n = std::strlen(text);
  bool inQuotes = false;
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '"') {
      inQuotes = !inQuotes;
    } else if (c == '\\' && inQuotes) {
      // Escapes the next byte, never the end of the text.
      if (i + 1 < n) ++i;
    } else if (c == ',' && !inQuotes) {
      AddUniqueText(std::string(text + start, i - start).c_str());
      size_t next = i + 1;
      while (next < n && (text[next] == ',' || text[next] == ' ')) ++next;
      start = next;
      // The loop's own ++i then lands on next, the first character of the new piece.
      i = next - 1;
    }
  }
  return AddUniqueText(std::string(text + std::min(start, n), n - std::min(start, n)).c_str());
}

bool CEmailAddressList::Contains(const CEmailAddress* address) const {
  return address != nullptr && address->GetAddress() != nullptr && IndexCount(address->GetAddress()) > 0;
}

bool CEmailAddressList::ContainsText(const char* text) const {
  if (text == nullptr || *text == '\0') return false;
  // Looks the text up as it stands, unlike IndexOf, which parses it first. A display name or
  // brackets around the address would prevent a match.
  return IndexCount(text) > 0;
}

int CEmailAddressList::IndexOf(const char* text) const {
  if (text == nullptr || *text == '\0') return -1;
  CEmailAddress parsed(text, nullptr);
  // The index answers for absent addresses, so the linear scan runs only when there is an entry to
  // find.
  if (parsed.GetAddress() == nullptr || IndexCount(parsed.GetAddress()) == 0) return -1;
  for (int i = 0; i < count; ++i) {
    if (strcasecmp(GetAt(i)->c_str(), parsed.c_str()) == 0) return i;
  }
  return -1;
}

const char* CEmailAddressList::GetAddressAt(int index) const {
  CEmailAddress* entry = GetAt(index);
  return entry != nullptr ? entry->GetAddress() : nullptr;
}

const char* CEmailAddressList::GetDisplayNameAt(int index) const {
  CEmailAddress* entry = GetAt(index);
  return entry != nullptr && entry->displayName != nullptr ? entry->displayName->c_str() : nullptr;
}

const char* CEmailAddressList::GetNameAt(int index) const {
  CEmailAddress* entry = GetAt(index);
  return entry != nullptr ? entry->GetDisplayName() : nullptr;
}

void CEmailAddressList::RemoveAt(int index) { delete DetachAt(index); }

// The entry leaves the list and the index, and the caller becomes its owner.
CEmailAddress* CEmailAddressList::DetachAt(int index) {
  CEmailAddress* entry = CPtrArray<CEmailAddress>::RemoveAt(index);
  // The count is found through the entry's current address, so an address must not be changed
  // while its entry is in the list.
  if (entry != nullptr) IndexRemove(entry->GetAddress());
  return entry;
}

void CEmailAddressList::DeleteAll() {
  CPtrArray<CEmailAddress>::DeleteAll();
  index_.clear();
}

int CEmailAddressList::RemoveAll(const CEmailAddressList& other) {
  int removed = 0;
  // Runs backwards so that a removal does not shift entries still to be checked.
  for (int i = count - 1; i >= 0; --i) {
    if (other.Contains(GetAt(i))) {
      RemoveAt(i);
      ++removed;
    }
  }
  return removed;
}

bool CEmailAddressList::AppendCopies(const CEmailAddressList* other) {
  if (other == nullptr) return false;
  // other->count is read afresh on each pass, so other must be a different list, or it would grow
  // as fast as the loop runs.
  for (int i = 0; i < other->count; ++i) Append(new CEmailAddress(*other->GetAt(i)));
  return true;
}

bool CEmailAddressList::AppendUniqueCopies(const CEmailAddressList* other) {
  if (other == nullptr) return false;
  for (int i = 0; i < other->count; ++i) {
    // Contains is asked after each append, so duplicates within the other list collapse into one
    // entry too.
    if (!Contains(other->GetAt(i))) Append(new CEmailAddress(*other->GetAt(i)));
  }
  return true;
}

int CEmailAddressList::WriteTo(CStrBuf& out, bool useDecoded) const {
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.Append(", ");
    GetAt(i)->WriteTo(out, useDecoded);
  }
  return count;
}

// --- CLocalDomainList ---

void CLocalDomainList::Load(const char* text) {
  domains.FreeItems();
  if (text != nullptr) {
    const char* p = text;
    while (*p != '\0') {
      // The at sign is a separator as well, so "@x.org, y.org" gives x.org and y.org. Empty runs
      // between separators add nothing.
      size_t run = std::strcspn(p, "@, \r\n");
      if (run > 0) domains.AddCopy(std::string(p, run).c_str());
      p += run;
      // Steps over one separator, but never past the terminating zero, where the loop has to stop.
      if (*p != '\0') ++p;
    }
  }
  // Entries with an asterisk move to wildcards, so that IsLocal can compare the rest literally.
  // Going backwards keeps the positions still to be visited valid as entries are taken out.
  for (int i = domains.count - 1; i >= 0; --i) {
    if (std::strchr(domains.GetAt(i), '*') != nullptr) {
      char* entry = domains.TakeAt(i);
      wildcards.AddTake(&entry);
    }
  }
}

int CLocalDomainList::SetPrimary(const char* domain) {
  int found = domain != nullptr ? domains.Find(domain, strcasecmp) : -1;
  // An unknown or null domain falls back to 0, so the result does not tell whether it was found,
  // and with an empty list 0 names no entry.
  primaryIndex = found >= 0 ? found : 0;
  return primaryIndex;
}

// Exact names are compared first, without regard to case, and the patterns are tried only when
// none fits.
bool CLocalDomainList::IsLocal(const char* domain) {
  if (domain == nullptr) return false;
  for (int i = 0; i < domains.count; ++i) {
    if (strcasecmp(domains.GetAt(i), domain) == 0) return true;
  }
  return wildcards.Match(domain) >= 0;
}

}  // namespace vireloft
