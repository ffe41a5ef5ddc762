#pragma once

#include <cstdint>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Splits a text into named fields without copying them: the text is the
// parser's own CStrBuf, separators are overwritten with NUL in place and the
// parser keeps pointers to the start of each field. It reads query strings
// (a=b&c=d), header blocks (Name: value lines with folded continuations),
// token lists and separator-delimited lists. A field's text begins with its
// name and the name/value separator ("Content-Length: 12"); look-ups take the
// name with its separator ("Content-Length:") so a longer name does not match.
//
// The text normally belongs to the parser. An owner may lend it a buffer
// (LendBuffer, a received request for example), which the parser never frees
// or resizes; MakeOwnCopy copies it when the fields must outlive the loan.
// While the text is lent, change it only through this class's members.
// Field pointers stay valid until the text is replaced or changed.
// Not thread-safe: one thread at a time per parser.
class CFieldParser : public CStrBuf {
 public:
  int32_t fieldCount = 0;     // field pointers in use
  int32_t fieldCapacity = 0;  // slots of fields
  char** fields = nullptr;    // pointers into the text; a removed field's slot is null
  int ownsText = 1;           // 0 while the text buffer is lent by its owner

  // An empty text and a zero-filled pointer array of initialCapacity slots.
  explicit CFieldParser(int initialCapacity = 16);
  CFieldParser(const CFieldParser&) = delete;
  CFieldParser& operator=(const CFieldParser&) = delete;
  ~CFieldParser() override;

  // Text capacity, the pointer array and a fixed overhead, for memory reports.
  long MemoryUsed() const;

  void ResetFields() { fieldCount = 0; }
  // Field count 0 and the pointer array released.
  void FreeFields();

  // Each resets the fields first. A lent buffer is forgotten, never freed.
  void SetText(int count, const char* bytes);
  void SetTextStr(const char* text);
  // Adopt a malloc'ed C string / block (*block is set to null).
  void AttachText(char** block);
  void AttachBuffer(int newCapacity, int newLength, char** block);
  // Lends buffer (capacity bytes, text of length bytes followed by room for a
  // NUL): the parser works on it in place and never frees it.
  void LendBuffer(int bufferCapacity, int textLength, char* buffer);
  // Replaces a lent buffer by an own copy of the same capacity, moving every
  // field pointer with it. Returns 0, or -1 when memory runs out (nothing changes).
  int MakeOwnCopy();

  // Appends a field pointer, doubling the array when it is full; the new
  // field's index, or -1 when memory runs out.
  int AddField(char* field);
  // Removes the field at index, moving the later ones down.
  void RemoveField(int index);

  // Splits the text at field separators into fields that contain the
  // name/value separator. A field ends at a field-separator byte that is
  // followed by a byte that is neither a field separator nor a continuation
  // byte (continuation may be null), so folded header lines stay inside their
  // field; separator bytes at a field's end are cut off. Lines without the
  // name/value separator give no field. Replaces the fields found before.
  void Parse(const char* nameValueSeparator, const char* fieldSeparators, const char* continuation);
  // Every non-empty token between delimiter bytes becomes a field.
  void SplitTokens(const char* delimiters);

  // Index of the field whose first nameLength bytes equal name ignoring case
  // (a length of -1 is strlen). Direction 1 searches from the last field and
  // ignores value; direction 0 searches from the first and, when value is
  // given, also requires the valueLength bytes right behind the name (-1:
  // strlen of value) to equal value ignoring case. Any other direction or no
  // match: -1. Removed fields are skipped.
  int FindField(const char* name, int nameLength, int direction, const char* value, int valueLength) const;
  // The matching field's text, beginning with the name; null when none.
  char* GetField(const char* name, int nameLength, int direction) const;
  // Clears the matching field's slot; its index, or -1.
  int RemoveNamed(const char* name, int nameLength, int direction);
  // Orders the fields by their texts, byte order or ignoring case; removed
  // fields go last.
  virtual void Sort(bool caseSensitive);

 private:
  void ForgetLentText();
};

}  // namespace vireloft
