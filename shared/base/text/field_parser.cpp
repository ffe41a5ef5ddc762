/*
 * Cuts a text into fields in place: separators are overwritten with NUL and the array holds
 * pointers to the field starts, so no field text is copied. A text is first set, attached or lent,
 * then Parse or SplitTokens fills the array that the look-ups, removals and Sort work on. Because
 * the pointers lead into the text, replacing the text sets the field count to 0 first. ownsText
 * records whether the buffer may be freed, and a lent one is dropped before the base class gets to
 * work on it.
 */
#include "shared/base/text/field_parser.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/search.h"
#include "shared/base/text/tokenize.h"

namespace vireloft {

namespace {

// Fixed part of MemoryUsed: the object itself, roughly.
constexpr long kParserOverhead = 32;
// Slots allocated when a field is added to a parser without any.
constexpr int kFirstFieldCapacity = 8;

// strchr also finds the terminator of the set, so NUL is excluded first; a NUL inside the text
// never counts as a separator.
bool IsOneOf(char byte, const char* set) { return byte != '\0' && std::strchr(set, byte) != nullptr; }

// strncasecmp that also requires text to hold count bytes before its NUL,
// so a name holding a NUL never matches a shorter field.
bool PrefixEqualsNoCase(const char* text, const char* prefix, int count) {
  // An empty name or value matches any text.
  if (count <= 0) return true;
  return strnlen(text, size_t(count)) == size_t(count) && strncasecmp(text, prefix, size_t(count)) == 0;
}

}  // namespace

CFieldParser::CFieldParser(int initialCapacity) {
  if (initialCapacity > 0) {
    fields = static_cast<char**>(std::calloc(size_t(initialCapacity), sizeof(char*)));
    // When calloc fails the capacity stays 0, and AddField tries to allocate again later.
    if (fields != nullptr) fieldCapacity = initialCapacity;
  }
}

CFieldParser::~CFieldParser() {
  std::free(fields);
  ForgetLentText();  // the base frees only an own buffer
}

long CFieldParser::MemoryUsed() const {
  return long(capacity) + long(sizeof(char*)) * fieldCapacity + kParserOverhead;
}

void CFieldParser::FreeFields() {
  std::free(fields);
  fields = nullptr;
  fieldCount = 0;
  fieldCapacity = 0;
}

// Must run before the base class assigns, attaches or destroys, since data would otherwise still
// be the lender's buffer. With an own text it does nothing.
void CFieldParser::ForgetLentText() {
  if (ownsText) return;
  data = nullptr;
  capacity = 0;
  length = 0;
  ownsText = 1;
}

void CFieldParser::SetText(int count, const char* bytes) {
  ResetFields();
  ForgetLentText();
  Assign(count, bytes);
}

void CFieldParser::SetTextStr(const char* text) {
  SetText(text != nullptr ? int(std::strlen(text)) : 0, text);
}

// With a null block an own text stays as it was, only without fields, while a lent one is gone.
void CFieldParser::AttachText(char** block) {
  ResetFields();
  ForgetLentText();
  if (block == nullptr) return;
  Attach(block);
}

void CFieldParser::AttachBuffer(int newCapacity, int newLength, char** block) {
  ResetFields();
  ForgetLentText();
  if (block == nullptr) return;
  CStrBuf::AttachBuffer(newCapacity, newLength, block);
}

void CFieldParser::LendBuffer(int bufferCapacity, int textLength, char* buffer) {
  ResetFields();
  ForgetLentText();
  // After ForgetLentText data is either an own block or null, so this never frees an earlier loan.
  std::free(data);
  data = nullptr;
  capacity = 0;
  length = 0;
  if (buffer == nullptr || bufferCapacity <= 0) return;
  data = buffer;
  capacity = bufferCapacity;
  // Keeps one byte for the NUL: a capacity of 10 with a textLength of 25 gives length 9.
  length = std::clamp(textLength, 0, bufferCapacity - 1);
  data[length] = '\0';
  ownsText = 0;
}

int CFieldParser::MakeOwnCopy() {
  if (ownsText) return 0;
  char* copy = static_cast<char*>(std::malloc(size_t(capacity)));
  if (copy == nullptr) return -1;
  std::memcpy(copy, data, size_t(capacity));
  // Pointers are moved by their offset from the old start, so this has to happen before data
  // changes. Slots of removed fields stay null.
  for (int i = 0; i < fieldCount; ++i) {
    if (fields[i] != nullptr) fields[i] = copy + (fields[i] - data);
  }
  data = copy;
  ownsText = 1;
  return 0;
}

int CFieldParser::AddField(char* field) {
  if (fieldCount >= fieldCapacity) {
    int grown = fieldCapacity > 0 ? fieldCapacity * 2 : kFirstFieldCapacity;
    void* block = std::realloc(fields, size_t(grown) * sizeof(char*));
    // A failed realloc leaves the old array in place, so the fields added so far remain usable.
    if (block == nullptr) return -1;
    fields = static_cast<char**>(block);
    std::fill(fields + fieldCapacity, fields + grown, nullptr);
    fieldCapacity = grown;
  }
  fields[fieldCount] = field;
  return fieldCount++;
}

void CFieldParser::RemoveField(int index) {
  if (index < 0 || index >= fieldCount) return;
  std::copy(fields + index + 1, fields + fieldCount, fields + index);
  fields[--fieldCount] = nullptr;
}

// With "=" and "&", "a=b&c=d" becomes the fields "a=b" and "c=d": the '&' at offset 3 turns into
// NUL and the next field starts at offset 4.
void CFieldParser::Parse(const char* nameValueSeparator, const char* fieldSeparators,
                         const char* continuation) {
  ResetFields();
  if (data == nullptr || nameValueSeparator == nullptr || nameValueSeparator[0] == '\0') return;
  if (fieldSeparators == nullptr) fieldSeparators = "";
  if (continuation == nullptr) continuation = "";
  const int separatorLength = int(std::strlen(nameValueSeparator));
  const int separatorCount = int(std::strlen(fieldSeparators));
  char* const end = data + length;
  // The end search looks one byte ahead, so it stops short of the last
  // separatorCount bytes; a field reaching them runs to the end of the text.
  char* const searchLimit = end - std::min(separatorCount, length);

  char* q = data;
  while (q < end) {
    char* lineEnd = q;
    while (lineEnd < end && !IsOneOf(*lineEnd, fieldSeparators)) ++lineEnd;
    const char* separator = MemFind(q, int(lineEnd - q), nameValueSeparator, separatorLength);
    // Only the first line of a field is searched for the name/value separator; a line without it
    // is passed over, and so is an empty one.
    if (separator == nullptr) {
      q = lineEnd + 1;
      continue;
    }
    char* const valueStart = q + (separator - q) + 1;
    char* fieldEnd = end;
    // With CR LF as separators and blank as continuation, "A: x" CR LF " y" CR LF "B: z" is not
    // cut at the first LF, as a blank follows, but at the second, as 'B' follows. A CR before LF
    // never ends a field.
    for (char* p = valueStart; p < searchLimit; ++p) {
      if (IsOneOf(*p, fieldSeparators) && !IsOneOf(p[1], fieldSeparators) && !IsOneOf(p[1], continuation)) {
        fieldEnd = p;
        break;
      }
    }
    // Steps back over the whole separator run, so for CR LF the NUL lands on the CR and the field
    // keeps no line end.
    char* cut = fieldEnd;
    while (cut > valueStart && IsOneOf(cut[-1], fieldSeparators)) --cut;
    *cut = '\0';  // at end this is the text's own NUL
    if (AddField(q) < 0) return;
    q = cut + 1;
    while (q < end && IsOneOf(*q, fieldSeparators)) ++q;
  }
}

void CFieldParser::SplitTokens(const char* delimiters) {
  ResetFields();
  if (data == nullptr) return;
  char* state = nullptr;
  for (char* token = NextToken(data, delimiters, &state); token != nullptr;
       token = NextToken(nullptr, delimiters, &state)) {
    if (*token != '\0' && AddField(token) < 0) return;
  }
}

int CFieldParser::FindField(const char* name, int nameLength, int direction, const char* value,
                            int valueLength) const {
  if (name == nullptr) return -1;
  if (nameLength < 0) nameLength = int(std::strlen(name));
  if (direction == 1) {
    for (int i = fieldCount - 1; i >= 0; --i) {
      if (fields[i] != nullptr && PrefixEqualsNoCase(fields[i], name, nameLength)) return i;
    }
    return -1;
  }
  if (direction != 0) return -1;
  if (value != nullptr && valueLength < 0) valueLength = int(std::strlen(value));
  for (int i = 0; i < fieldCount; ++i) {
    if (fields[i] == nullptr || !PrefixEqualsNoCase(fields[i], name, nameLength)) continue;
    // The name has matched nameLength bytes before the NUL, so this offset stays inside the field.
    // The value is compared as a prefix too: "text" also matches "text/html".
    if (value == nullptr || PrefixEqualsNoCase(fields[i] + nameLength, value, valueLength)) return i;
  }
  return -1;
}

char* CFieldParser::GetField(const char* name, int nameLength, int direction) const {
  int index = FindField(name, nameLength, direction, nullptr, 0);
  return index >= 0 ? fields[index] : nullptr;
}

// Unlike RemoveField, this keeps fieldCount and the indexes of the other fields, so loops over the
// array must expect null slots.
int CFieldParser::RemoveNamed(const char* name, int nameLength, int direction) {
  int index = FindField(name, nameLength, direction, nullptr, 0);
  if (index >= 0) fields[index] = nullptr;
  return index;
}

void CFieldParser::Sort(bool caseSensitive) {
  std::stable_sort(fields, fields + fieldCount, [caseSensitive](const char* a, const char* b) {
    // Two null slots compare as equal, which keeps the ordering consistent as stable_sort
    // requires.
    if (a == nullptr || b == nullptr) return a != nullptr;
    return (caseSensitive ? std::strcmp(a, b) : strcasecmp(a, b)) < 0;
  });
}

}  // namespace vireloft
