#include "shared/base/text/regex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/search.h"

namespace vireloft {

namespace {

constexpr const char* kMeta = "^$.[()|?+*\\";
constexpr int kNodeSize = 3;  // opcode, 16-bit next offset

// Flags passed up the parse.
constexpr int kWorst = 0;
constexpr int kHasWidth = 1;  // never matches the empty string
constexpr int kSimple = 2;    // one byte wide, usable by STAR and PLUS
constexpr int kSpStart = 4;   // starts with * or +

bool IsQuantifier(char c) { return c == '*' || c == '+' || c == '?'; }

unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}  // namespace

// The two passes of the compiler: the first only counts bytes, the second
// writes the nodes. Nodes are addressed by offset; -1 is "no node".
struct CRegex::Compiler {
  CRegex& re;
  bool failed = false;

  explicit Compiler(CRegex& owner) : re(owner) {}

  bool Emitting() const { return re.emitPass != 0; }

  int Fail() {
    failed = true;
    return -1;
  }

  void Grow(int bytes) {
    re.programSize_ += bytes;
    if (re.programSize_ > kMaxProgramSize) failed = true;
  }

  int Node(uint8_t op) {
    if (!Emitting()) {
      Grow(kNodeSize);
      return 0;
    }
    int at = re.emitPos_;
    re.program_[at] = op;
    re.program_[at + 1] = 0;
    re.program_[at + 2] = 0;
    re.emitPos_ += kNodeSize;
    return at;
  }

  void Byte(char c) {
    if (!Emitting()) {
      Grow(1);
      return;
    }
    re.program_[re.emitPos_++] = static_cast<unsigned char>(c);
  }

  // Puts a node in front of the operand that starts at `operand`.
  void Insert(uint8_t op, int operand) {
    if (!Emitting()) {
      Grow(kNodeSize);
      return;
    }
    std::memmove(re.program_ + operand + kNodeSize, re.program_ + operand, size_t(re.emitPos_ - operand));
    re.emitPos_ += kNodeSize;
    re.program_[operand] = op;
    re.program_[operand + 1] = 0;
    re.program_[operand + 2] = 0;
  }

  int NextOf(int node) const {
    int offset = re.program_[node + 1] | (re.program_[node + 2] << 8);
    if (offset == 0) return -1;
    return re.program_[node] == kBack ? node - offset : node + offset;
  }

  // Sets the next pointer of the last node in the chain from p to val.
  void Tail(int p, int val) {
    if (!Emitting() || p < 0 || failed) return;
    int scan = p;
    for (int next; (next = NextOf(scan)) >= 0;) scan = next;
    int offset = re.program_[scan] == kBack ? scan - val : val - scan;
    if (offset <= 0 || offset > 0xFFFF) {  // cannot happen within kMaxProgramSize
      failed = true;
      return;
    }
    re.program_[scan + 1] = uint8_t(offset & 0xFF);
    re.program_[scan + 2] = uint8_t(offset >> 8);
  }

  // Tail on the operand of a BRANCH.
  void OpTail(int p, int val) {
    if (!Emitting() || p < 0 || re.program_[p] != kBranch) return;
    Tail(p + kNodeSize, val);
  }

  // Top level or parenthesised expression: branches separated by '|'.
  int Expression(bool paren, int* flags) {
    *flags = kHasWidth;
    int group = 0;
    int ret = -1;
    if (paren) {
      if (re.nextGroup_ >= kGroups) return Fail();
      group = re.nextGroup_++;
      ret = Node(uint8_t(kOpen + group));
    }
    int branchFlags = 0;
    int br = Branch(&branchFlags);
    if (failed) return -1;
    if (ret >= 0)
      Tail(ret, br);
    else
      ret = br;
    if (!(branchFlags & kHasWidth)) *flags &= ~kHasWidth;
    *flags |= branchFlags & kSpStart;
    while (*re.parsePos_ == '|') {
      re.parsePos_++;
      br = Branch(&branchFlags);
      if (failed) return -1;
      Tail(ret, br);
      if (!(branchFlags & kHasWidth)) *flags &= ~kHasWidth;
      *flags |= branchFlags & kSpStart;
    }
    int ender = Node(paren ? uint8_t(kClose + group) : uint8_t(kEnd));
    Tail(ret, ender);
    if (Emitting()) {
      for (int b = ret; b >= 0; b = NextOf(b)) OpTail(b, ender);
    }
    if (paren) {
      if (*re.parsePos_++ != ')') return Fail();
    } else if (*re.parsePos_ != '\0') {
      return Fail();  // an unmatched ')' or bytes left over
    }
    return ret;
  }

  // One alternative: a sequence of pieces.
  int Branch(int* flags) {
    *flags = kWorst;
    int ret = Node(kBranch);
    int chain = -1;
    while (*re.parsePos_ != '\0' && *re.parsePos_ != '|' && *re.parsePos_ != ')') {
      int pieceFlags = 0;
      int latest = Piece(&pieceFlags);
      if (failed) return -1;
      *flags |= pieceFlags & kHasWidth;
      if (chain < 0)
        *flags |= pieceFlags & kSpStart;
      else
        Tail(chain, latest);
      chain = latest;
    }
    if (chain < 0) Node(kNothing);
    return ret;
  }

  // An atom and its quantifier.
  int Piece(int* flags) {
    int atomFlags = 0;
    int ret = Atom(&atomFlags);
    if (failed) return -1;
    char op = *re.parsePos_;
    if (!IsQuantifier(op)) {
      *flags = atomFlags;
      return ret;
    }
    if (!(atomFlags & kHasWidth) && op != '?') return Fail();  // * or + on what may be empty
    *flags = op != '+' ? (kWorst | kSpStart) : (kWorst | kHasWidth);
    if (op == '*' && (atomFlags & kSimple)) {
      Insert(kStar, ret);
    } else if (op == '*') {
      // x* as (x&|): a loop back through x, or nothing
      Insert(kBranch, ret);
      OpTail(ret, Node(kBack));
      OpTail(ret, ret);
      Tail(ret, Node(kBranch));
      Tail(ret, Node(kNothing));
    } else if (op == '+' && (atomFlags & kSimple)) {
      Insert(kPlus, ret);
    } else if (op == '+') {
      // x+ as x(&|): after x, loop back or go on
      int next = Node(kBranch);
      Tail(ret, next);
      Tail(Node(kBack), ret);
      Tail(next, Node(kBranch));
      Tail(ret, Node(kNothing));
    } else {
      // x? as (x|)
      Insert(kBranch, ret);
      Tail(ret, Node(kBranch));
      int next = Node(kNothing);
      Tail(ret, next);
      OpTail(ret, next);
    }
    re.parsePos_++;
    if (IsQuantifier(*re.parsePos_)) return Fail();  // a quantifier after a quantifier
    return ret;
  }

  int Atom(int* flags) {
    *flags = kWorst;
    int ret = -1;
    char c = *re.parsePos_++;
    switch (c) {
      case '^':
        ret = Node(kBol);
        break;
      case '$':
        ret = Node(kEol);
        break;
      case '.':
        ret = Node(kAny);
        *flags |= kHasWidth | kSimple;
        break;
      case '[': {
        if (*re.parsePos_ == '^') {
          ret = Node(kAnyBut);
          re.parsePos_++;
        } else {
          ret = Node(kAnyOf);
        }
        if (*re.parsePos_ == ']' || *re.parsePos_ == '-') Byte(*re.parsePos_++);
        while (*re.parsePos_ != '\0' && *re.parsePos_ != ']') {
          if (*re.parsePos_ == '-') {
            re.parsePos_++;
            if (*re.parsePos_ == ']' || *re.parsePos_ == '\0') {
              Byte('-');
            } else {
              int from = static_cast<unsigned char>(re.parsePos_[-2]) + 1;
              int to = static_cast<unsigned char>(re.parsePos_[0]);
              if (from > to + 1) return Fail();  // a range that ends below its start
              for (; from <= to; from++) Byte(char(from));
              re.parsePos_++;
            }
          } else {
            Byte(*re.parsePos_++);
          }
        }
        Byte('\0');
        if (*re.parsePos_ != ']') return Fail();  // unterminated set
        re.parsePos_++;
        *flags |= kHasWidth | kSimple;
        break;
      }
      case '(': {
        int groupFlags = 0;
        ret = Expression(true, &groupFlags);
        if (failed) return -1;
        *flags |= groupFlags & (kHasWidth | kSpStart);
        break;
      }
      case '\0':
      case '|':
      case ')':
      case '?':
      case '+':
      case '*':
        return Fail();  // nothing to quantify, or an atom that cannot start here
      case '\\':
        if (*re.parsePos_ == '\0') return Fail();  // trailing backslash
        ret = Node(kExactly);
        Byte(*re.parsePos_++);
        Byte('\0');
        *flags |= kHasWidth | kSimple;
        break;
      default: {
        re.parsePos_--;
        int len = int(std::strcspn(re.parsePos_, kMeta));
        if (len <= 0) return Fail();
        // a quantifier applies to the last byte of the run alone
        if (len > 1 && IsQuantifier(re.parsePos_[len])) len--;
        *flags |= kHasWidth;
        if (len == 1) *flags |= kSimple;
        ret = Node(kExactly);
        while (len-- > 0) Byte(*re.parsePos_++);
        Byte('\0');
        break;
      }
    }
    return ret;
  }
};

// State of one Find: the subject's start for '^', the input position and
// the recursion depth.
struct CRegex::Matcher {
  const CRegex& re;
  const char* bol;
  const char* input = nullptr;
  const char** starts;
  const char** ends;
  int depth = 0;
  int64_t steps = 0;  // Match calls of the whole Find
  int64_t maxSteps = 0;
  const char* subject = nullptr;  // where the search started
  bool subjectMeasured = false;
  bool aborted = false;  // a limit was reached: the Find reports no match

  Matcher(const CRegex& owner, const char* subjectStart, const char** groupStarts, const char** groupEnds)
      : re(owner), bol(subjectStart), starts(groupStarts), ends(groupEnds) {}

  const unsigned char* Program() const { return re.program_; }
  uint8_t Op(int node) const { return re.program_[node]; }
  const char* Operand(int node) const {
    return reinterpret_cast<const char*>(re.program_ + node + kNodeSize);
  }

  int NextOf(int node) const {
    int offset = re.program_[node + 1] | (re.program_[node + 2] << 8);
    if (offset == 0) return -1;
    return Op(node) == kBack ? node - offset : node + offset;
  }

  // Whether c is a member of the set at node (ANYOF or ANYBUT).
  bool InSet(int node, char c) const {
    const auto& map = re.setMaps_[re.setOfNode_[size_t(node)]];
    unsigned char u = static_cast<unsigned char>(c);
    return (map[u >> 3] & (1u << (u & 7))) != 0;
  }

  bool SameByte(char a, char b) const {
    if (re.caseSensitive) return a == b;
    return Fold(static_cast<unsigned char>(a)) == Fold(static_cast<unsigned char>(b));
  }

  // Repetitions of a one-byte-wide operand at the input; bytes compare exactly.
  int Repeat(int node) {
    const char* scan = input;
    const char* operand = Operand(node);
    switch (Op(node)) {
      case kAny:
        scan += std::strlen(scan);
        break;
      case kExactly:
        while (*scan != '\0' && *operand == *scan) scan++;
        break;
      case kAnyOf:
        while (*scan != '\0' && InSet(node, *scan)) scan++;
        break;
      case kAnyBut:
        while (*scan != '\0' && !InSet(node, *scan)) scan++;
        break;
      default:
        break;
    }
    int count = int(scan - input);
    input = scan;
    return count;
  }

  bool Match(int node) {
    if (aborted) return false;
    if (++steps > maxSteps && !subjectMeasured) {
      // long subjects earn more steps; measured only when it matters
      subjectMeasured = true;
      maxSteps = std::max(maxSteps, kMatchStepsPerByte * (int64_t(std::strlen(subject)) + 1));
    }
    if (++depth > kMaxMatchDepth || steps > maxSteps) {
      aborted = true;
      return false;
    }
    bool result = Walk(node);
    --depth;
    return result;
  }

  bool Walk(int scan) {
    while (scan >= 0) {
      int next = NextOf(scan);
      uint8_t op = Op(scan);
      switch (op) {
        case kBol:
          if (input != bol) return false;
          break;
        case kEol:
          if (*input != '\0') return false;
          break;
        case kAny:
          if (*input == '\0') return false;
          input++;
          break;
        case kExactly: {
          const char* operand = Operand(scan);
          if (*input == '\0' || !SameByte(operand[0], *input)) return false;
          size_t len = std::strlen(operand);
          for (size_t i = 0; i < len; i++) {
            if (input[i] == '\0' || !SameByte(operand[i], input[i])) return false;
          }
          input += len;
          break;
        }
        case kAnyOf:
          if (*input == '\0' || !InSet(scan, *input)) return false;
          input++;
          break;
        case kAnyBut:
          if (*input == '\0' || InSet(scan, *input)) return false;
          input++;
          break;
        case kNothing:
        case kBack:
          break;
        case kBranch: {
          if (Op(next) != kBranch) {
            next = scan + kNodeSize;  // a single choice: no need to recurse
            break;
          }
          do {
            const char* save = input;
            if (Match(scan + kNodeSize)) return true;
            if (aborted) return false;
            input = save;
            scan = NextOf(scan);
          } while (scan >= 0 && Op(scan) == kBranch);
          return false;
        }
        case kStar:
        case kPlus: {
          char nextByte = Op(next) == kExactly ? *Operand(next) : '\0';
          int min = op == kStar ? 0 : 1;
          const char* save = input;
          int count = Repeat(scan + kNodeSize);
          while (count >= min) {
            if (nextByte == '\0' || SameByte(*input, nextByte)) {
              if (Match(next)) return true;
              if (aborted) return false;
            }
            count--;
            input = save + count;
          }
          return false;
        }
        case kEnd:
          return true;
        default:
          if (op > kOpen && op < kOpen + kGroups) {
            int n = op - kOpen;
            const char* save = input;
            if (!Match(next)) return false;
            // the deepest (latest) visit has set it already
            if (starts[n] == nullptr) starts[n] = save;
            return true;
          }
          if (op > kClose && op < kClose + kGroups) {
            int n = op - kClose;
            const char* save = input;
            if (!Match(next)) return false;
            if (ends[n] == nullptr) ends[n] = save;
            return true;
          }
          return false;  // not a node of ours
      }
      scan = next;
    }
    return false;
  }
};

CRegex::CRegex() = default;

CRegex::~CRegex() {
  std::free(matchCopy_);
  std::free(program_);
}

void CRegex::Reset() {
  std::free(program_);
  program_ = nullptr;
  compiled = 0;
  startByte = 0;
  anchored = 0;
  mustString = nullptr;
  mustLength = 0;
  hasFirstBytes_ = false;
  setMaps_.clear();
  setOfNode_.clear();
  for (int i = 0; i < kGroups; i++) groupStart[i] = groupEnd[i] = nullptr;
  std::free(matchCopy_);
  matchCopy_ = nullptr;
}

CRegex* CRegex::Compile(const char* pattern) {
  Reset();
  patternText.Set(pattern);
  if (pattern == nullptr) return nullptr;

  // First pass: syntax check and size.
  Compiler sizing(*this);
  emitPass = 0;
  parsePos_ = pattern;
  nextGroup_ = 1;
  programSize_ = 0;
  int flags = 0;
  sizing.Expression(false, &flags);
  if (sizing.failed) return nullptr;

  // Second pass: emit.
  program_ = static_cast<unsigned char*>(std::calloc(size_t(programSize_), 1));
  if (program_ == nullptr) return nullptr;
  Compiler emitting(*this);
  emitPass = 1;
  parsePos_ = pattern;
  nextGroup_ = 1;
  emitPos_ = 0;
  emitting.Expression(false, &flags);
  emitPass = 0;
  if (emitting.failed || emitPos_ != programSize_) {
    Reset();
    return nullptr;
  }

  // Hints, when there is a single top-level branch.
  int first = 0;
  if (emitting.NextOf(first) >= 0 && program_[emitting.NextOf(first)] == kEnd) {
    int scan = first + kNodeSize;
    if (program_[scan] == kExactly)
      startByte = program_[scan + kNodeSize];
    else if (program_[scan] == kBol)
      anchored = 1;
    if (flags & kSpStart) {
      const char* longest = nullptr;
      int len = 0;
      for (; scan >= 0; scan = emitting.NextOf(scan)) {
        if (program_[scan] != kExactly) continue;
        const char* operand = reinterpret_cast<const char*>(program_ + scan + kNodeSize);
        int n = int(std::strlen(operand));
        if (n >= len) {
          longest = operand;
          len = n;
        }
      }
      mustString = longest;
      mustLength = len;
    }
  }
  BuildSetMaps(programSize_);
  ComputeFirstBytes();
  compiled = 1;
  return this;
}

// Walks the program from `node` and adds every byte the first consuming node
// can take. False when that set is not bounded (a node that takes any byte,
// a path that can match the empty string, or a program too tangled to follow).
bool CRegex::AddFirstBytes(int node, int& budget) {
  auto add = [&](unsigned char c) { firstBytes_[c >> 3] |= uint8_t(1u << (c & 7)); };
  // literal runs in both cases: the owner may switch the case mode after
  // compiling; sets compare exactly in either mode
  auto addBothCases = [&](unsigned char c) {
    add(c);
    add((c >= 'a' && c <= 'z') ? c - 32 : (c >= 'A' && c <= 'Z') ? c + 32 : c);
  };
  Compiler walker(*this);
  while (node >= 0) {
    if (--budget < 0) return false;
    uint8_t op = program_[node];
    const unsigned char* operand = program_ + node + kNodeSize;
    switch (op) {
      case kExactly:
        addBothCases(operand[0]);
        return true;
      case kAnyOf:
        for (; *operand != 0; operand++) add(*operand);
        return true;
      case kBranch:
        for (int alt = node; alt >= 0 && program_[alt] == kBranch; alt = walker.NextOf(alt)) {
          if (!AddFirstBytes(alt + kNodeSize, budget)) return false;
        }
        return true;
      case kStar:
        if (!AddFirstBytes(node + kNodeSize, budget)) return false;
        break;  // zero repetitions: what follows may come first
      case kPlus:
        return AddFirstBytes(node + kNodeSize, budget);
      case kNothing:
        break;
      default:
        if ((op > kOpen && op < kOpen + kGroups) || (op > kClose && op < kClose + kGroups)) break;
        return false;  // END (empty match), BOL, EOL, ANY, ANYBUT, BACK
    }
    node = walker.NextOf(node);
  }
  return false;
}

// Gives every set node a byte map, so that the matcher tests membership in
// one step instead of scanning the operand.
void CRegex::BuildSetMaps(int programSize) {
  setMaps_.clear();
  setOfNode_.assign(size_t(programSize), 0);
  // nodes follow each other in the program; operands are NUL-terminated
  // except for the quantifiers, whose operand is the next node itself
  for (int node = 0; node < programSize;) {
    uint8_t op = program_[node];
    int operand = node + kNodeSize;
    if (op == kAnyOf || op == kAnyBut) {
      std::array<uint8_t, 32> map{};
      int k = operand;
      for (; program_[k] != 0; k++) map[program_[k] >> 3] |= uint8_t(1u << (program_[k] & 7));
      setOfNode_[size_t(node)] = uint16_t(setMaps_.size());
      setMaps_.push_back(map);
      node = k + 1;
    } else if (op == kExactly) {
      node = operand + int(std::strlen(reinterpret_cast<const char*>(program_ + operand))) + 1;
    } else {
      node = operand;
    }
  }
}

void CRegex::ComputeFirstBytes() {
  std::memset(firstBytes_, 0, sizeof(firstBytes_));
  hasFirstBytes_ = false;
  if (anchored || startByte != 0) return;
  int budget = 1024;  // node visits, shared by all paths
  hasFirstBytes_ = AddFirstBytes(0, budget);
  if (!hasFirstBytes_) std::memset(firstBytes_, 0, sizeof(firstBytes_));
}

bool CRegex::TryAt(Matcher& m, const char* position) {
  for (int i = 0; i < kGroups; i++) groupStart[i] = groupEnd[i] = nullptr;
  m.input = position;
  m.depth = 0;
  if (!m.Match(0)) return false;
  groupStart[0] = position;
  groupEnd[0] = m.input;
  return true;
}

int CRegex::Find(const char* subject) { return FindFrom(subject, 0); }

int CRegex::FindFrom(const char* text, int from) {
  std::free(matchCopy_);
  matchCopy_ = nullptr;
  for (int i = 0; i < kGroups; i++) groupStart[i] = groupEnd[i] = nullptr;
  if (text == nullptr || compiled == 0 || program_ == nullptr || from < 0) return -1;
  const char* subject = text + from;

  if (mustString != nullptr && mustLength > 0) {
    const char* found =
        caseSensitive ? std::strstr(subject, mustString) : StrFindNoCase(subject, mustString, mustLength);
    if (found == nullptr) return -1;
  }

  Matcher m(*this, text, groupStart, groupEnd);
  m.maxSteps = kMinMatchSteps;
  m.subject = subject;
  const char* hit = nullptr;
  if (anchored) {
    if (from == 0 && TryAt(m, subject)) hit = subject;
  } else if (startByte != 0) {
    for (const char* s = subject; !m.aborted; s++) {
      s = caseSensitive ? std::strchr(s, char(startByte)) : StrChrNoCase(s, char(startByte));
      if (s == nullptr) break;
      if (TryAt(m, s)) {
        hit = s;
        break;
      }
    }
  } else if (hasFirstBytes_) {
    for (const char* s = subject; *s != '\0' && !m.aborted; s++) {
      unsigned char c = static_cast<unsigned char>(*s);
      if ((firstBytes_[c >> 3] & (1u << (c & 7))) == 0) continue;
      if (TryAt(m, s)) {
        hit = s;
        break;
      }
    }
  } else {
    const char* s = subject;
    do {
      if (TryAt(m, s)) {
        hit = s;
        break;
      }
    } while (!m.aborted && *s++ != '\0');
  }
  if (hit == nullptr) {
    for (int i = 0; i < kGroups; i++) groupStart[i] = groupEnd[i] = nullptr;
    return -1;
  }
  size_t len = size_t(groupEnd[0] - groupStart[0]);
  matchCopy_ = static_cast<char*>(std::malloc(len + 1));
  if (matchCopy_ != nullptr) {
    std::memcpy(matchCopy_, groupStart[0], len);
    matchCopy_[len] = '\0';
  }
  return int(hit - text);
}

int CRegex::MatchLength() const {
  if (groupStart[0] == nullptr || groupEnd[0] == nullptr) return 0;
  return int(groupEnd[0] - groupStart[0]);
}

char* CRegex::Substitute(const char* replacement) const {
  if (replacement == nullptr || groupStart[0] == nullptr) return nullptr;
  char* out = nullptr;
  size_t size = 0;
  // pass 0 sizes, pass 1 writes
  for (int pass = 0; pass < 2; pass++) {
    size_t n = 0;
    for (const char* src = replacement; *src != '\0';) {
      char c = *src++;
      int group = -1;
      if (c == '&') {
        group = 0;
      } else if (c == '\\' && *src >= '0' && *src <= '9') {
        group = *src++ - '0';
      } else if (c == '\\' && (*src == '\\' || *src == '&')) {
        c = *src++;
      }
      if (group < 0) {
        if (pass == 1) out[n] = c;
        n++;
      } else if (groupStart[group] != nullptr && groupEnd[group] != nullptr &&
                 groupEnd[group] > groupStart[group]) {
        size_t len = size_t(groupEnd[group] - groupStart[group]);
        if (pass == 1) std::memcpy(out + n, groupStart[group], len);
        n += len;
      }
    }
    if (pass == 0) {
      size = n;
      out = static_cast<char*>(std::malloc(size + 1));
      if (out == nullptr) return nullptr;
    } else {
      out[n] = '\0';
    }
  }
  (void)size;
  return out;
}

}  // namespace vireloft
