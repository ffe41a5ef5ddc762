#pragma once

// Byte scans of the parsers' inner loops, each a named operation in two
// versions that answer the same for every input: a plain one, byte by byte
// (...Scalar), and a fast one (...Vector), sixteen bytes at a time with
// SSE2 or eight at a time in a 64-bit word. tests/base/text/byte_scan_test.cpp
// holds each pair equal over every byte value at every offset.
//
// Callers use the unsuffixed name: the fast version, or the plain one when
// the build defines VIRELOFT_SCALAR_SCANS (cmake -DVIRELOFT_SCALAR_SCANS=ON),
// which is how the callers' tests run over the plain versions too. Every
// operation is inline (they run once or more a byte of every feed),
// reentrant, and reads no byte outside the range it is given; where one
// writes, its comment says how far.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vireloft {

namespace byte_scan_detail {

constexpr uint64_t kEachByte = 0x0101010101010101ull;

inline uint64_t LoadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The first n (< 8) bytes at p, the rest zero.
inline uint64_t LoadPart(const char* p, size_t n) {
  uint64_t word = 0;
  std::memcpy(&word, p, n);
  return word;
}

// The high bit of each byte of x that is zero, exactly for every byte.
inline uint64_t ExactZeroBytes(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7F * kEachByte;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The high bit of bytes of x that are zero; only the flag that comes first
// in memory is sure (borrows run towards later bytes), which is all the
// callers use.
inline uint64_t FirstZeroBytes(uint64_t x) { return (x - kEachByte) & ~x & (0x80 * kEachByte); }

// The flag of the byte that comes last in memory.
constexpr uint64_t kLastByte = std::endian::native == std::endian::little ? 0x8000000000000000ull : 0x80ull;

// Index in memory of the first byte flagged in a non-zero mask.
inline int FirstFlaggedByte(uint64_t flags) {
  return std::endian::native == std::endian::little ? std::countr_zero(flags) / 8
                                                    : std::countl_zero(flags) / 8;
}

// The flags of a word moved one byte towards the start of memory.
inline uint64_t FlagsOfNextByte(uint64_t flags) {
  return std::endian::native == std::endian::little ? flags >> 8 : flags << 8;
}

#if defined(__SSE2__)
// The count bytes at p (at most 32) into out, and NULs after them to out's
// sixty-fourth byte.
inline void CopyWithNuls(const char* p, size_t count, char* out) {
  for (int i = 0; i < 64; i += 16) _mm_store_si128(reinterpret_cast<__m128i*>(out + i), _mm_setzero_si128());
  // Two overlapping pieces of a fixed size, which compile to plain moves.
  if (count >= 16) {
    std::memcpy(out, p, 16);
    std::memcpy(out + count - 16, p + count - 16, 16);
  } else if (count >= 8) {
    std::memcpy(out, p, 8);
    std::memcpy(out + count - 8, p + count - 8, 8);
  } else if (count >= 4) {
    std::memcpy(out, p, 4);
    std::memcpy(out + count - 4, p + count - 4, 4);
  } else {
    for (size_t i = 0; i < count; ++i) out[i] = p[i];
  }
}

// All ones in each byte of the block that equals c.
inline __m128i BytesEqual(__m128i block, char c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(c)); }

// All ones in each byte of the block that is at most top (unsigned).
inline __m128i BytesAtMost(__m128i block, unsigned char top) {
  return _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(char(top))), block);
}

// One bit a byte of the block: its high bit.
inline uint32_t Bits(__m128i flags) { return uint32_t(_mm_movemask_epi8(flags)); }
#endif

}  // namespace byte_scan_detail

// ---------------------------------------------------------------------------
// FindByteAtLeast: the first byte of [p, end) at or above floor (unsigned);
// end when there is none.

inline const char* FindByteAtLeastScalar(const char* p, const char* end, unsigned char floor) {
  while (p < end && static_cast<unsigned char>(*p) < floor) ++p;
  return p;
}

inline const char* FindByteAtLeastVector(const char* p, const char* end, unsigned char floor) {
#if defined(__SSE2__)
  const __m128i limit = _mm_set1_epi8(char(floor));
  // Four blocks at a time while none holds such a byte: most bodies are
  // mostly ASCII.
  for (; end - p >= 64; p += 64) {
    const auto* blocks = reinterpret_cast<const __m128i*>(p);
    __m128i top = _mm_max_epu8(_mm_max_epu8(_mm_loadu_si128(blocks), _mm_loadu_si128(blocks + 1)),
                               _mm_max_epu8(_mm_loadu_si128(blocks + 2), _mm_loadu_si128(blocks + 3)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(top, limit), top)) != 0) break;
  }
  for (; end - p >= 16; p += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned hits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(block, limit), block)));
    if (hits != 0) return p + std::countr_zero(hits);
  }
#endif
  return FindByteAtLeastScalar(p, end, floor);
}

// ---------------------------------------------------------------------------
// FindAnyOf3: the first byte of [p, end) that is a, b or c; end when none.

inline const char* FindAnyOf3Scalar(const char* p, const char* end, char a, char b, char c) {
  while (p < end && *p != a && *p != b && *p != c) ++p;
  return p;
}

inline const char* FindAnyOf3Vector(const char* p, const char* end, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  alignas(16) char last[64];
  for (; p < end; p += 16) {
    const char* from = p;
    if (end - p < 16) {
      // The last bytes from a copy: NULs past the end, which may match
      // only past the end.
      byte_scan_detail::CopyWithNuls(p, size_t(end - p), last);
      from = last;
    }
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(block, va),
                                _mm_or_si128(_mm_cmpeq_epi8(block, vb), _mm_cmpeq_epi8(block, vc)));
    unsigned mask = unsigned(_mm_movemask_epi8(hits));
    if (mask != 0) return p + std::countr_zero(mask) < end ? p + std::countr_zero(mask) : end;
  }
  return end;
#else
  return FindAnyOf3Scalar(p, end, a, b, c);
#endif
}

// ---------------------------------------------------------------------------
// CopyFeedTextRun: copies from [p, end) to out the bytes that the feed text
// cleaner keeps as they are, up to the first that it does not: a byte up to
// 0x20 (controls, NUL, blank), '<' or '&', except a blank whose next byte
// is none of those (the end counts as one). Answers the bytes copied. The
// fast version stores whole blocks: out must have room for the run and
// kFeedTextRunSlack bytes more.

constexpr int kFeedTextRunSlack = 32;

inline bool IsFeedTextStop(unsigned char c) { return c <= 0x20 || c == '<' || c == '&'; }

inline size_t CopyFeedTextRunScalar(const char* p, const char* end, char* out) {
  const size_t n = size_t(end - p);
  size_t i = 0;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (IsFeedTextStop(c) && (c != ' ' || i + 1 == n || IsFeedTextStop(static_cast<unsigned char>(p[i + 1]))))
      break;
    out[i] = p[i];
  }
  return i;
}

inline size_t CopyFeedTextRunVector(const char* p, const char* end, char* out) {
#if defined(__SSE2__)
  using namespace byte_scan_detail;
  constexpr size_t kBlock = 32;
  // One bit a byte of the block: IsFeedTextStop.
  auto stopBytes = [](__m128i block) {
    return Bits(
        _mm_or_si128(BytesAtMost(block, 0x20), _mm_or_si128(BytesEqual(block, '<'), BytesEqual(block, '&'))));
  };
  // The last bytes are read from a copy followed by NULs, which stop a run
  // as the end does.
  alignas(16) char last[64];
  size_t done = 0;
  for (;;) {
    const char* from = p + done;
    if (size_t(end - from) <= kBlock) {
      CopyWithNuls(from, size_t(end - from), last);
      from = last;
    }
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    uint32_t specials = stopBytes(low) | stopBytes(high) << 16;
    uint32_t blanks = Bits(BytesEqual(low, ' ')) | Bits(BytesEqual(high, ' ')) << 16;
    // The byte after the block decides for its last one.
    uint32_t beforeSpecial =
        specials >> 1 | uint32_t(IsFeedTextStop(static_cast<unsigned char>(from[kBlock]))) << 31;
    uint32_t stops = (specials & ~blanks) | (blanks & beforeSpecial);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 16), high);
    if (stops != 0) return done + size_t(std::countr_zero(stops));
    done += kBlock;
  }
#else
  return CopyFeedTextRunScalar(p, end, out);
#endif
}

// ---------------------------------------------------------------------------
// CollapsePlainRun: moves from from[0..n) to `to` the bytes that whitespace
// collapsing keeps as they are, up to the first that it does not: a byte
// below 0x20 (TAB, LF, CR, NUL and other controls), or a blank followed by
// a blank, such a byte, or the end. to may equal from or lie before it (the
// ranges may overlap: collapsing works in place). Answers the bytes moved;
// writes only to[0..n).

inline size_t CollapsePlainRunScalar(const char* from, size_t n, char* to) {
  size_t i = 0;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(from[i]);
    if (c < 0x20 || (c == ' ' && (i + 1 == n || static_cast<unsigned char>(from[i + 1]) <= 0x20))) break;
  }
  if (to != from) std::memmove(to, from, i);
  return i;
}

inline size_t CollapsePlainRunVector(const char* from, size_t n, char* to) {
  using namespace byte_scan_detail;
  size_t done = 0;
  // A blank in the last byte of a block is left for the next block, which
  // shows what follows it.
#if defined(__SSE2__)
  while (n - done >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + done));
    unsigned controls = Bits(BytesAtMost(block, 0x1F));
    unsigned blanks = Bits(BytesEqual(block, ' '));
    unsigned stops = controls | (blanks & ((blanks | controls) >> 1));
    size_t plain = stops == 0 ? ((blanks & 0x8000u) != 0 ? 15 : 16) : size_t(std::countr_zero(stops));
    if (to != from) {
      if (plain == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + done), block);
      } else {
        std::memmove(to + done, from + done, plain);
      }
    }
    done += plain;
    if (stops != 0) return done;
  }
#endif
  while (n - done >= 8) {
    uint64_t word = LoadWord(from + done);
    uint64_t controls = ExactZeroBytes(word & (0xE0 * kEachByte));
    uint64_t blanks = ExactZeroBytes(word ^ (0x20 * kEachByte));
    uint64_t stops = controls | (blanks & FlagsOfNextByte(blanks | controls));
    size_t plain = stops == 0 ? ((blanks & kLastByte) != 0 ? 7 : 8) : size_t(FirstFlaggedByte(stops));
    if (to != from) {
      if (plain == 8) {
        std::memcpy(to + done, &word, 8);
      } else {
        std::memmove(to + done, from + done, plain);
      }
    }
    done += plain;
    if (stops != 0) return done;
  }
  return done + CollapsePlainRunScalar(from + done, n - done, to + done);
}

// ---------------------------------------------------------------------------
// CopyToXmlDecodeStop: copies from in[0..n) to out the bytes that XML text
// decoding (references and UTF-8 characters below 255) passes unchanged, up
// to the first that may start a change: '&', the UTF-8 leads C0 to C3, E0
// and F0 (whose overlong forms may hide such a character) and F8 and up.
// Answers the bytes copied; writes only out[0..n).

constexpr std::array<bool, 256> kXmlDecodeStops = [] {
  std::array<bool, 256> stops{};
  stops['&'] = true;
  for (int c = 0xC0; c <= 0xC3; ++c) stops[size_t(c)] = true;
  stops[0xE0] = true;
  stops[0xF0] = true;
  for (int c = 0xF8; c <= 0xFF; ++c) stops[size_t(c)] = true;
  return stops;
}();

inline size_t CopyToXmlDecodeStopScalar(const char* in, size_t n, char* out) {
  size_t i = 0;
  for (; i < n && !kXmlDecodeStops[static_cast<unsigned char>(in[i])]; ++i) out[i] = in[i];
  return i;
}

inline size_t CopyToXmlDecodeStopVector(const char* in, size_t n, char* out) {
  using namespace byte_scan_detail;
  size_t done = 0;
#if defined(__SSE2__)
  while (n - done >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), block);
    // The leads by their fixed high bits: C0 to C3, E0 and F0, F8 and up.
    auto leads = [&block](char mask, char lead) {
      return _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(mask)), _mm_set1_epi8(lead));
    };
    __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('&')), leads(char(0xFC), char(0xC0))),
                     _mm_or_si128(leads(char(0xEF), char(0xE0)), leads(char(0xF8), char(0xF8))));
    unsigned mask = unsigned(_mm_movemask_epi8(hits));
    if (mask != 0) return done + size_t(std::countr_zero(mask));
    done += 16;
  }
#endif
  while (n - done >= 8) {
    uint64_t word = LoadWord(in + done);
    std::memcpy(out + done, &word, 8);
    uint64_t hits = FirstZeroBytes(word ^ ('&' * kEachByte)) |
                    FirstZeroBytes((word & (0xFC * kEachByte)) ^ (0xC0 * kEachByte)) |
                    FirstZeroBytes((word & (0xEF * kEachByte)) ^ (0xE0 * kEachByte)) |
                    FirstZeroBytes((word & (0xF8 * kEachByte)) ^ (0xF8 * kEachByte));
    if (hits != 0) return done + size_t(FirstFlaggedByte(hits));
    done += 8;
  }
  return done + CopyToXmlDecodeStopScalar(in + done, n - done, out + done);
}

// ---------------------------------------------------------------------------
// CopyAscii: copies from in[0..n) to out the bytes below 0x80, up to the
// first that is not. Answers the bytes copied; writes only out[0..n).

inline size_t CopyAsciiScalar(const char* in, size_t n, char* out) {
  size_t i = 0;
  for (; i < n && static_cast<unsigned char>(in[i]) < 0x80; ++i) out[i] = in[i];
  return i;
}

inline size_t CopyAsciiVector(const char* in, size_t n, char* out) {
  size_t done = 0;
#if defined(__SSE2__)
  while (n - done >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), block);
    unsigned high = unsigned(_mm_movemask_epi8(block));
    if (high != 0) return done + size_t(std::countr_zero(high));
    done += 16;
  }
#endif
  return done + CopyAsciiScalar(in + done, n - done, out + done);
}

// ---------------------------------------------------------------------------
// SkipXmlCleanPlain: the count of leading bytes of in[0..n) that XML text
// clean-up passes without a look: all but controls (below 0x20), '&', '`'
// and the four high bytes it may change (0x91, 0x92, 0xA3, 0xB0).

inline bool IsXmlCleanLook(unsigned char c) {
  return c < 0x20 || c == '&' || c == '`' || c == 0x91 || c == 0x92 || c == 0xA3 || c == 0xB0;
}

inline size_t SkipXmlCleanPlainScalar(const unsigned char* in, size_t n) {
  size_t i = 0;
  while (i < n && !IsXmlCleanLook(in[i])) ++i;
  return i;
}

inline size_t SkipXmlCleanPlainVector(const unsigned char* in, size_t n) {
  size_t done = 0;
#if defined(__SSE2__)
  using namespace byte_scan_detail;
  while (n - done >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    __m128i high = _mm_or_si128(_mm_or_si128(BytesEqual(block, char(0x91)), BytesEqual(block, char(0x92))),
                                _mm_or_si128(BytesEqual(block, char(0xA3)), BytesEqual(block, char(0xB0))));
    uint32_t look = Bits(_mm_or_si128(_mm_or_si128(BytesAtMost(block, 0x1F), high),
                                      _mm_or_si128(BytesEqual(block, '&'), BytesEqual(block, '`'))));
    if (look != 0) return done + size_t(std::countr_zero(look));
    done += 16;
  }
#endif
  return done + SkipXmlCleanPlainScalar(in + done, n - done);
}

// ---------------------------------------------------------------------------
// Keys compared without ASCII case: FoldedKeyHash hashes key[0..length) as
// lower case; SameFoldedKey tells whether folded (lower case, NUL-ended)
// is key[0..length) in lower case; CopyFolded writes key[0..length) to to
// in lower case. Only A to Z fold; other bytes stay as they are.

inline char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

namespace byte_scan_detail {

// FoldAscii on each byte of a word.
inline uint64_t FoldWord(uint64_t word) {
  const uint64_t low = word & (0x7F * kEachByte);
  const uint64_t aboveZ = low + (0x7F - 'Z') * kEachByte;
  const uint64_t fromA = low + (0x80 - 'A') * kEachByte;
  const uint64_t upper = ~word & fromA & ~aboveZ & (0x80 * kEachByte);
  return word | (upper >> 2);
}

// One step of FoldedKeyHash over eight folded bytes (in memory order).
inline uint64_t MixWord(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
  return hash ^ hash >> 32;
}

inline uint64_t HashStart(size_t length) { return 0x9E3779B97F4A7C15ull ^ length; }
inline uint32_t HashEnd(uint64_t hash) { return uint32_t(hash * 0xC4CEB9FE1A85EC53ull >> 32); }

}  // namespace byte_scan_detail

inline uint32_t FoldedKeyHashScalar(const char* key, size_t length) {
  using namespace byte_scan_detail;
  uint64_t hash = HashStart(length);
  for (size_t i = 0; i < length; i += 8) {
    char folded[8] = {};
    for (size_t j = 0; j < 8 && i + j < length; ++j) folded[j] = FoldAscii(key[i + j]);
    hash = MixWord(hash, LoadWord(folded));
  }
  return HashEnd(hash);
}

inline uint32_t FoldedKeyHashVector(const char* key, size_t length) {
  using namespace byte_scan_detail;
  uint64_t hash = HashStart(length);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) hash = MixWord(hash, FoldWord(LoadWord(key + i)));
  if (i < length) hash = MixWord(hash, FoldWord(LoadPart(key + i, length - i)));
  return HashEnd(hash);
}

inline bool SameFoldedKeyScalar(const char* folded, const char* key, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (folded[i] != FoldAscii(key[i])) return false;
  return folded[length] == '\0';
}

inline bool SameFoldedKeyVector(const char* folded, const char* key, size_t length) {
  using namespace byte_scan_detail;
  size_t i = 0;
  for (; i + 8 <= length; i += 8)
    if (LoadWord(folded + i) != FoldWord(LoadWord(key + i))) return false;
  for (; i < length; ++i)
    if (folded[i] != FoldAscii(key[i])) return false;
  return folded[length] == '\0';
}

inline void CopyFoldedScalar(char* to, const char* key, size_t length) {
  for (size_t i = 0; i < length; ++i) to[i] = FoldAscii(key[i]);
}

inline void CopyFoldedVector(char* to, const char* key, size_t length) {
  using namespace byte_scan_detail;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint64_t word = FoldWord(LoadWord(key + i));
    std::memcpy(to + i, &word, sizeof word);
  }
  for (; i < length; ++i) to[i] = FoldAscii(key[i]);
}

// ---------------------------------------------------------------------------
// The names callers use. The inline namespace tells the two kinds of build
// apart in the symbols, so that objects of both cannot meet in one program.

#if defined(VIRELOFT_SCALAR_SCANS)
inline namespace scalar_scans {
#define VIRELOFT_SCAN_VERSION(name) name##Scalar
#else
inline namespace vector_scans {
#define VIRELOFT_SCAN_VERSION(name) name##Vector
#endif

inline const char* FindByteAtLeast(const char* p, const char* end, unsigned char floor) {
  return VIRELOFT_SCAN_VERSION(FindByteAtLeast)(p, end, floor);
}
// True when every byte of [p, end) is ASCII (below 0x80).
inline bool AllAscii(const char* p, const char* end) { return FindByteAtLeast(p, end, 0x80) == end; }
inline const char* FindAnyOf3(const char* p, const char* end, char a, char b, char c) {
  return VIRELOFT_SCAN_VERSION(FindAnyOf3)(p, end, a, b, c);
}
inline size_t CopyFeedTextRun(const char* p, const char* end, char* out) {
  return VIRELOFT_SCAN_VERSION(CopyFeedTextRun)(p, end, out);
}
inline size_t CollapsePlainRun(const char* from, size_t n, char* to) {
  return VIRELOFT_SCAN_VERSION(CollapsePlainRun)(from, n, to);
}
inline size_t CopyToXmlDecodeStop(const char* in, size_t n, char* out) {
  return VIRELOFT_SCAN_VERSION(CopyToXmlDecodeStop)(in, n, out);
}
inline size_t CopyAscii(const char* in, size_t n, char* out) {
  return VIRELOFT_SCAN_VERSION(CopyAscii)(in, n, out);
}
inline size_t SkipXmlCleanPlain(const unsigned char* in, size_t n) {
  return VIRELOFT_SCAN_VERSION(SkipXmlCleanPlain)(in, n);
}
inline uint32_t FoldedKeyHash(const char* key, size_t length) {
  return VIRELOFT_SCAN_VERSION(FoldedKeyHash)(key, length);
}
inline bool SameFoldedKey(const char* folded, const char* key, size_t length) {
  return VIRELOFT_SCAN_VERSION(SameFoldedKey)(folded, key, length);
}
inline void CopyFolded(char* to, const char* key, size_t length) {
  VIRELOFT_SCAN_VERSION(CopyFolded)(to, key, length);
}

#undef VIRELOFT_SCAN_VERSION
}  // namespace scalar_scans or vector_scans

}  // namespace vireloft
