#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "shared/base/charset/charset_converter.h"
#include "shared/base/charset/utf8_chars.h"
#include "shared/base/containers/match_list.h"
#include "shared/base/containers/ptr_array.h"
#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// One e-mail address as the mail code keeps it: the bare address is the
// string's own text; beside it the offsets of its first '@' and last '.'
// (recorded only in 1..127, else 0) and a display name with an optional
// decoded form, both owned. Built by parsing the free text of a header
// value, an envelope text or a configuration value. Reading never writes:
// the part accessors answer copies, so GetAddress is always the whole text.
// A plain object of its owner; not locked.
class CEmailAddress : public CStrBuf {
 public:
  int8_t atOffset = 0;
  int8_t dotOffset = 0;
  std::unique_ptr<CStrBuf> displayName;
  std::unique_ptr<CCharsetText> decodedDisplayName;

  CEmailAddress() = default;
  // Parses text; a null target charset means ISO-8859-1.
  CEmailAddress(const char* text, const char* targetCharset);
  // Parses a malloc'ed text and frees it; *text becomes null.
  explicit CEmailAddress(char** text);
  // Stores the parts unchanged, without parsing.
  CEmailAddress(int addressLength, const char* address, int displayLength, const char* display);
  // Parses the other address's bare text and copies both display names.
  CEmailAddress(const CEmailAddress& other);
  CEmailAddress& operator=(const CEmailAddress&) = delete;
  ~CEmailAddress() override = default;

  void CopyFrom(const CEmailAddress& other);
  void Parse(const char* text, const char* targetCharset);
  // An entry of a configured address list: a bare address, which is its
  // own display name, or a display-name form ("Name <address>",
  // "\"Name\" <address>", "<address>").
  void ParseListEntry(const char* entry);
  void ParseTake(char** text, const char* targetCharset);
  void SetParts(const char* address, const char* display);

  // The bare address, or null without a buffer.
  const char* GetAddress() const { return data; }
  // The text after the recorded '@', or null.
  const char* GetDomain() const;
  // The text before the recorded '@' (the whole text when none is recorded).
  std::string GetLocalPart() const;
  // The domain up to the recorded last '.' when that lies in the domain;
  // empty when no '@' is recorded (HasDomain tells the two apart).
  std::string GetDomainStem() const;
  bool HasDomain() const { return atOffset > 0 && data != nullptr; }
  // The recorded last '.' and the label after it, or null.
  const char* GetTopLevel() const;
  // Decoded display name when present, else the raw one, else null.
  const char* GetDisplayName() const;
  void AppendDisplayName(CStrBuf& out) const;

  void UpdateOffsets();
  void Clear();
  // Hands the buffer to the caller (free it); the object is left without one.
  char* Detach();

  // Appends the name and the address in angle brackets ("<>" for an empty
  // address). The name is a quoted string when it is plain ASCII without
  // '"' or '\', else RFC 2047 encoded words; never a line break.
  void WriteTo(CStrBuf& out, bool useDecoded) const;
  // The same form as a malloc'ed text (free it); null without name or address.
  char* FormatFull() const;

  bool IsValid(bool allowEmpty) const;
};

// An owning list of addresses (the To and Cc lists of a message). Every
// comparison is on bare addresses ignoring case, through a hashed index of
// the lower-cased addresses kept beside the entries, so that adding unique
// entries stays linear for long headers.
class CEmailAddressList : public CPtrArray<CEmailAddress> {
 public:
  CEmailAddressList();
  CEmailAddressList(const CEmailAddressList&) = delete;
  CEmailAddressList& operator=(const CEmailAddressList&) = delete;
  ~CEmailAddressList() override;

  // Appends the entry unconditionally (the list owns it from now on).
  void Append(CEmailAddress* address);
  bool AddText(const char* text);
  bool AddIfValid(CEmailAddress* address);
  bool AddUniqueText(const char* text);
  bool AddUniqueIfValid(CEmailAddress* address);
  bool AddTexts(const CStringList& texts);
  bool AddUniqueTexts(const CStringList& texts);
  bool SetFromHeaderText(const char* text);

  bool Contains(const CEmailAddress* address) const;
  bool ContainsText(const char* text) const;
  int IndexOf(const char* text) const;

  const char* GetAddressAt(int index) const;
  const char* GetDisplayNameAt(int index) const;
  const char* GetNameAt(int index) const;

  void RemoveAt(int index);
  // Takes the entry out without deleting it; null outside the list.
  CEmailAddress* DetachAt(int index);
  void DeleteAll();
  int RemoveAll(const CEmailAddressList& other);
  bool AppendCopies(const CEmailAddressList* other);
  bool AppendUniqueCopies(const CEmailAddressList* other);

  // Every entry's form, separated by ", "; the number of entries.
  int WriteTo(CStrBuf& out, bool useDecoded) const;

 private:
  void IndexAdd(const char* address);
  void IndexRemove(const char* address);
  int IndexCount(const char* address) const;
  std::unordered_map<std::string, int> index_;
};

// The relay's local domains: plain entries compared ignoring case and
// wildcard patterns. Owned by the SMTP sender; not locked.
class CLocalDomainList {
 public:
  int primaryIndex = 0;
  CStringList domains;
  CMatchList wildcards{4, false};

  // Splits text at '@', ',', blank, CR and LF; entries holding '*' become
  // wildcard patterns.
  void Load(const char* text);
  int SetPrimary(const char* domain);
  bool IsLocal(const char* domain);
  const char* GetPrimary() const { return domains.GetAt(primaryIndex); }
};

bool IsValidDomainText(const char* text);
bool LooksLikeEmailAddress(const char* text, bool allowEmpty);
bool IsValidEmailAddressText(const CStrBuf& text, bool allowEmpty);
// The self-test of the tool option; it does nothing.
void TestEmailAddress();

// Appends text for a header as it is when it is plain printable ASCII, else
// as RFC 2047 base64 encoded words, UTF-8 when the bytes are valid UTF-8,
// otherwise windows-1252. True when encoded words were written.
bool AppendHeaderText(CStrBuf& out, int count, const char* text);
// Appends a display name: a quoted string when plain ASCII without '"' or
// '\', otherwise encoded words.
void AppendDisplayNameText(CStrBuf& out, int count, const char* name);

}  // namespace vireloft
