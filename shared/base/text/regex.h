#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Regular expressions of the pattern rules: a two-pass compiler into a byte
// program of linked nodes and a backtracking matcher, in the classic
// Spencer dialect (| * + ? . ^ $ [] () and \ escapes, up to nine groups),
// with an optional case-insensitive mode for literal runs.
//
// Program nodes are one opcode byte, a 16-bit little-endian next offset and
// the operand; a pattern whose program would not fit 16-bit offsets does not
// compile. The object owns its program and the copy of the last match; group
// pointers point into the subject given to Find, so they stay valid only as
// long as that text does. One thread at a time.
class CRegex {
 public:
  static constexpr int kGroups = 10;              // group 0 is the whole match
  static constexpr int kMaxProgramSize = 0xFFFF;  // every next offset fits 16 bits
  // Limits of one Find; reaching one gives "no match" instead of exhausting
  // the stack or backtracking without end: the matcher's recursion depth, and
  // its steps per byte of subject (with a floor for short subjects).
  static constexpr int kMaxMatchDepth = 8000;
  static constexpr int64_t kMatchStepsPerByte = 10000;
  static constexpr int64_t kMinMatchSteps = 1000000;

  // Opcodes of the program.
  enum : uint8_t {
    kEnd = 0,
    kBol = 1,
    kEol = 2,
    kAny = 3,
    kAnyOf = 4,
    kAnyBut = 5,
    kBranch = 6,
    kBack = 7,
    kExactly = 8,
    kNothing = 9,
    kStar = 10,
    kPlus = 11,
    kOpen = 20,   // kOpen + n, n = 1..9
    kClose = 30,  // kClose + n, n = 1..9
  };

  CRegex();
  virtual ~CRegex();
  CRegex(const CRegex&) = delete;
  CRegex& operator=(const CRegex&) = delete;

  // Compiles the pattern; returns this object, or null on a syntax error
  // (or a program too large for 16-bit offsets), after which Find gives -1.
  CRegex* Compile(const char* pattern);

  // Offset of the first match in subject, -1 when there is none, when subject
  // is null or nothing is compiled.
  int Find(const char* subject);

  // Like Find, but starts looking at text + from while '^' still means the
  // start of text. Returns the offset from text.
  int FindFrom(const char* text, int from);

  // Expands "&", "\0".."\9", "\\" and "\&" against the last match into a new
  // malloc'ed text the caller frees; null when there was no match or the
  // replacement is null.
  char* Substitute(const char* replacement) const;

  // Length of the last match (group 0), 0 when there was none.
  int MatchLength() const;
  const char* MatchText() const { return matchCopy_; }

  // Fields; the owner sets caseSensitive between Compile and Find.
  CStrBuf patternText;
  int32_t caseSensitive = 1;
  int32_t emitPass = 0;
  int32_t compiled = 0;
  const char* groupStart[kGroups] = {};
  const char* groupEnd[kGroups] = {};
  uint8_t startByte = 0;
  uint8_t anchored = 0;
  const char* mustString = nullptr;
  int mustLength = 0;

 private:
  struct Compiler;
  struct Matcher;

  void Reset();
  bool TryAt(Matcher& m, const char* position);
  void ComputeFirstBytes();
  void BuildSetMaps(int programSize);
  bool AddFirstBytes(int node, int& budget);

  char* matchCopy_ = nullptr;         // malloc'ed copy of group 0
  unsigned char* program_ = nullptr;  // malloc'ed nodes
  // compile state
  const char* parsePos_ = nullptr;
  int nextGroup_ = 1;
  int emitPos_ = 0;
  int programSize_ = 0;
  // Byte maps of the program's sets (ANYOF, ANYBUT), found by node offset.
  std::vector<std::array<uint8_t, 32>> setMaps_;
  std::vector<uint16_t> setOfNode_;
  // Bytes a match can begin with, when known: attempts elsewhere cannot succeed.
  bool hasFirstBytes_ = false;
  uint8_t firstBytes_[32] = {};
};

}  // namespace vireloft
