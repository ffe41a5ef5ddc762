/*
 * Detects and converts Japanese text between JIS, Shift_JIS and EUC-JP by walking the bytes up to
 * the NUL. ConvertJapanese asks JapaneseEncodingOf for the source encoding, lets the hint settle
 * an undecided result, and calls one of the direct converters, or copies the text when there is
 * nothing to convert. The converters write through Output, which holds the size limit and the
 * cut-short flag, so their loops need no output checks of their own. Double-byte characters pass
 * between Shift_JIS and the other two through one pair of arithmetic functions working on 7-bit
 * row and cell bytes.
 */
#include "shared/base/charset/japanese.h"

namespace vireloft {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kSo = 0x0E;
constexpr uint8_t kSi = 0x0F;
constexpr uint8_t kSs2 = 0x8E;
constexpr uint8_t kSs3 = 0x8F;

bool IsSjisPairLead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF); }
// Leaves out 8E, which EUC-JP uses as SS2; the detector judges that byte by the one after it.
bool IsSjisOnlyLead(uint8_t b) { return (b >= 0x81 && b <= 0x8D) || (b >= 0x8F && b <= 0x9F); }
bool IsHalfwidthKana(uint8_t b) { return b >= 0xA1 && b <= 0xDF; }
bool IsEucByte(uint8_t b) { return b >= 0xA1 && b <= 0xFE; }

// Bounded output: writes while room is left for the terminator and notes
// when something did not fit.
class Output {
 public:
  Output(char* buffer, size_t size) : buffer_(buffer), size_(size) {}
  void Put(uint8_t b) {
    // The + 1 keeps the last byte free for Finish. With size_ 4, three bytes are stored and a
    // fourth sets full_. Nothing later is stored after that, so the buffer holds an unbroken
    // beginning of the result, though a pair or escape sequence may be cut in the middle.
    if (used_ + 1 < size_) {
      buffer_[used_++] = static_cast<char>(b);
    } else {
      full_ = true;
    }
  }
  void Put(uint8_t a, uint8_t b) {
    Put(a);
    Put(b);
  }
  void Put(uint8_t a, uint8_t b, uint8_t c) {
    Put(a);
    Put(b);
    Put(c);
  }
  int Finish() {
    if (size_ == 0) return -2;
    buffer_[used_] = '\0';
    return full_ ? -2 : 0;
  }

 private:
  char* buffer_;
  size_t size_;
  size_t used_ = 0;
  bool full_ = false;
};

enum class JisState { kNormal, kEsc, kEscParen, kEscDollar, kEscDollarParen, kKanji, kKanjiFirst, kKana };

// The JIS reader shared by both JIS decoders. toEuc selects the EUC-JP output
// (with JIS X 0212 through SS3); otherwise Shift_JIS, where ESC $ ( is text.
int ReadJis(char* output, size_t outputSize, const char* input, bool toEuc) {
  Output out(output, outputSize);
  JisState state = JisState::kNormal;
  bool jisX0212 = false;
  uint8_t first = 0;
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(input); *p != 0; ++p) {
    uint8_t b = *p;
    // Escape bytes are held back in the state and written out when the sequence turns out to be
    // unknown. ESC $ B 24 22 ESC ( B yields A4 A2 for EUC-JP and 82 A0 for Shift_JIS; the escapes
    // themselves vanish.
    switch (state) {
      case JisState::kNormal:
        if (b == kEsc) {
          state = JisState::kEsc;
        } else if (b == kSo) {
          state = JisState::kKana;
        } else {
          out.Put(b);
        }
        break;
      case JisState::kEsc:
        // SO or ESC interrupts a partial sequence: the held bytes go out as text and the new
        // control byte is acted on. The other escape states follow the same pattern with more held
        // bytes.
        if (b == kSo) {
          out.Put(kEsc);
          state = JisState::kKana;
        } else if (b == kEsc) {
          out.Put(kEsc);
        } else if (b == '$') {
          state = JisState::kEscDollar;
        } else if (b == '(') {
          state = JisState::kEscParen;
        } else {
          out.Put(kEsc, b);
          state = JisState::kNormal;
        }
        break;
      case JisState::kEscParen:
        if (b == kSo) {
          out.Put(kEsc, '(');
          state = JisState::kKana;
        } else if (b == kEsc) {
          out.Put(kEsc, '(');
          state = JisState::kEsc;
        } else if (b == 'B' || b == 'J') {
          state = JisState::kNormal;
        } else if (b == 'I') {
          state = JisState::kKana;
        } else {
          out.Put(kEsc, '(', b);
          state = JisState::kNormal;
        }
        break;
      case JisState::kEscDollar:
        if (b == kSo) {
          out.Put(kEsc, '$');
          state = JisState::kKana;
        } else if (b == kEsc) {
          out.Put(kEsc, '$');
          state = JisState::kEsc;
        } else if (b == '(' && toEuc) {
          state = JisState::kEscDollarParen;
        } else if (b == '@' || b == 'B') {
          // Clears what an earlier ESC $ ( D set; otherwise these pairs would get an SS3 in front.
          jisX0212 = false;
          state = JisState::kKanji;
        } else {
          out.Put(kEsc, '$', b);
          state = JisState::kNormal;
        }
        break;
      case JisState::kEscDollarParen:
        if (b == kSo) {
          out.Put(kEsc, '$', '(');
          state = JisState::kKana;
        } else if (b == kEsc) {
          out.Put(kEsc, '$', '(');
          state = JisState::kEsc;
        } else if (b == 'D') {
          jisX0212 = true;
          state = JisState::kKanji;
        } else {
          out.Put(kEsc, '$', '(');
          out.Put(b);
          state = JisState::kNormal;
        }
        break;
      case JisState::kKanji:
        if (b == kEsc) {
          state = JisState::kEsc;
        } else if (b != kSo) {
          first = b;
          state = JisState::kKanjiFirst;
        }
        break;
      case JisState::kKanjiFirst:
        if (toEuc) {
          if (jisX0212) out.Put(kSs3);
          out.Put(first | 0x80, b | 0x80);
        } else {
          uint8_t pair[2];
          JisToSjisPair(first, b, pair);
          out.Put(pair[0], pair[1]);
        }
        state = JisState::kKanji;
        break;
      case JisState::kKana:
        if (b == kSi) {
          state = JisState::kNormal;
        } else if (b == kEsc) {
          state = JisState::kEsc;
        } else if (b >= 0x21 && b <= 0x5F) {
          // Kana differ by the high bit and the prefix alone: 31 becomes B1 in Shift_JIS and 8E B1
          // in EUC-JP.
          if (toEuc) out.Put(kSs2);
          out.Put(b | 0x80);
        } else if (!toEuc && b != kSo) {
          out.Put(b);
        }
        break;
    }
  }
  return out.Finish();
}

int CopyText(char* output, size_t outputSize, const char* input) {
  Output out(output, outputSize);
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(input); *p != 0; ++p) out.Put(*p);
  return out.Finish();
}

}  // namespace

// In the JIS writers an input byte costs at most 4 bytes, and the extra 4 cover the closing ESC (
// B and the terminator. The lone Shift_JIS kana B1 uses it all: ESC ( I 31 ESC ( B and the NUL are
// 8 bytes, and 4 * 1 + 4 is 8.
size_t JapaneseOutputSize(size_t inputLength) { return 4 * inputLength + 4; }

// Scans until a byte settles the encoding; an undecided result keeps the scan going, since later
// bytes may still decide. The EUC-JP pair A4 A2 also reads as two Shift_JIS kana and gives 5,
// while 82 is no EUC-JP lead and gives 4 at once.
int JapaneseEncodingOf(const char* text) {
  int code = kJapaneseNone;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  // Reads the next byte without stepping over the terminator.
  auto next = [&p]() -> uint8_t { return *p != 0 ? *p++ : 0; };
  while ((code == kJapaneseNone || code == kJapaneseEucOrSjis) && *p != 0) {
    uint8_t b = *p++;
    if (b == kEsc) {
      if (next() == '$') {
        uint8_t c = next();
        if (c == 'B') {
          code = kJapaneseNewJis;
        } else if (c == 0x40) {
          code = kJapaneseOldJis;
        }
      }
    } else if (IsSjisOnlyLead(b)) {
      code = kJapaneseShiftJis;
    } else if (b == kSs2) {
      uint8_t c = next();
      if ((c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xA0) || (c >= 0xE0 && c <= 0xFC)) {
        code = kJapaneseShiftJis;
      } else if (IsHalfwidthKana(c)) {
        code = kJapaneseEucOrSjis;
      }
    } else if (IsHalfwidthKana(b)) {
      uint8_t c = next();
      if (c >= 0xF0 && c <= 0xFE) {
        code = kJapaneseEucJp;
      } else if (IsHalfwidthKana(c)) {
        code = kJapaneseEucOrSjis;
      } else if (c <= 0x9F) {
        // Also taken when the text ends after b: next returns 0, and a lone kana byte is complete
        // in Shift_JIS but half a pair in EUC-JP.
        code = kJapaneseShiftJis;
      } else if (c >= 0xE0 && c <= 0xEF) {
        code = kJapaneseEucOrSjis;
        --p;  // the scan starts with c itself
        // Looks for a deciding byte within the run of bytes from 40 up; the NUL is below 40, so
        // the run stops at the end of the text.
        while (code == kJapaneseEucOrSjis && *p >= 0x40) {
          uint8_t d = *p++;
          if (IsSjisOnlyLead(d)) {
            code = kJapaneseShiftJis;
          } else if (d == 0xFD || d == 0xFE) {
            code = kJapaneseEucJp;
          }
        }
      }
    } else if (b >= 0xF0 && b <= 0xFE) {
      code = kJapaneseEucJp;
    } else if (b >= 0xE0 && b <= 0xEF) {
      uint8_t c = next();
      if ((c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xA0)) {
        code = kJapaneseShiftJis;
      } else if (c == 0xFD || c == 0xFE) {
        code = kJapaneseEucJp;
      } else if (c >= 0xA1 && c <= 0xFC) {
        code = kJapaneseEucOrSjis;
      }
    }
  }
  return code;
}

int ConvertJapanese(int target, const char* input, char* output, size_t outputSize, int hint) {
  if (target < kJapaneseToEuc || target > kJapaneseToSjis) return -1;
  int detected = JapaneseEncodingOf(input);
  // A hint without a case below, such as 5 or 6, ends in a plain copy.
  if (detected == kJapaneseEucOrSjis) detected = hint;
  switch (detected) {
    case kJapaneseNewJis:
    case kJapaneseOldJis:
      if (target == kJapaneseToEuc) return JisToEuc(output, outputSize, input);
      if (target == kJapaneseToSjis) return JisToSjis(output, outputSize, input);
      break;
    case kJapaneseEucJp:
      if (target == kJapaneseToJis) return EucToJis(output, outputSize, input);
      if (target == kJapaneseToSjis) return EucToSjis(output, outputSize, input);
      break;
    case kJapaneseShiftJis:
      if (target == kJapaneseToEuc) return SjisToEuc(output, outputSize, input);
      if (target == kJapaneseToJis) return SjisToJis(output, outputSize, input);
      break;
    default:
      break;
  }
  // Reached when the text already is in the target encoding or nothing convertible was found; the
  // size limit and the -2 result apply to the copy too.
  return CopyText(output, outputSize, input);
}

int JisToEuc(char* output, size_t outputSize, const char* input) {
  return ReadJis(output, outputSize, input, true);
}

int JisToSjis(char* output, size_t outputSize, const char* input) {
  return ReadJis(output, outputSize, input, false);
}

int EucToJis(char* output, size_t outputSize, const char* input) {
  enum class Mode { kAscii, kKana, kX0208, kX0212 };
  Output out(output, outputSize);
  Mode mode = Mode::kAscii;
  int pending = 0;  // bytes still due after SS2 (1) or SS3 (2)
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(input); *p != 0; ++p) {
    uint8_t b = *p;
    if (b == kSs2) {
      if (mode != Mode::kKana) out.Put(kEsc, '(', 'I');
      mode = Mode::kKana;
      pending = 1;
    } else if (b == kSs3) {
      if (mode != Mode::kX0212) {
        out.Put(kEsc, '$', '(');
        out.Put('D');
      }
      mode = Mode::kX0212;
      pending = 2;
    } else if (IsEucByte(b)) {
      // A byte owed to SS2 or SS3 keeps its mode; without the count, the kana byte in 8E B1 would
      // switch to JIS X 0208. That pair gives ESC ( I 31.
      if (pending > 0) {
        --pending;
      } else if (mode != Mode::kX0208) {
        out.Put(kEsc, '$', 'B');
        mode = Mode::kX0208;
      }
      out.Put(b & 0x7F);
    } else {
      pending = 0;
      if (mode != Mode::kAscii) out.Put(kEsc, '(', 'B');
      mode = Mode::kAscii;
      out.Put(b);
    }
  }
  // Returns to ASCII at the end, so that text added behind the result isn't read as kanji or kana.
  if (mode != Mode::kAscii) out.Put(kEsc, '(', 'B');
  return out.Finish();
}

int EucToSjis(char* output, size_t outputSize, const char* input) {
  Output out(output, outputSize);
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(input); *p != 0; ++p) {
    uint8_t b = *p;
    // The look at p[1] keeps a lead byte at the very end from pairing with the NUL, which ++p
    // would then skip; such a byte is copied as it is.
    if (IsEucByte(b) && p[1] != 0) {
      uint8_t pair[2];
      JisToSjisPair(b & 0x7F, p[1] & 0x7F, pair);
      out.Put(pair[0], pair[1]);
      ++p;
    } else if (b == kSs2 && p[1] != 0) {
      out.Put(p[1]);
      ++p;
    } else {
      out.Put(b);
    }
  }
  return out.Finish();
}

int SjisToEuc(char* output, size_t outputSize, const char* input) {
  Output out(output, outputSize);
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(input); *p != 0; ++p) {
    uint8_t b = *p;
    if (IsSjisPairLead(b) && p[1] != 0) {
      // SjisToJisPair leaves pair unset for other leads, so the lead test above has to come first.
      uint8_t pair[2];
      SjisToJisPair(b, p[1], pair);
      out.Put(pair[0] | 0x80, pair[1] | 0x80);
      ++p;
    } else if (IsHalfwidthKana(b)) {
      out.Put(kSs2, b);
    } else {
      out.Put(b);
    }
  }
  return out.Finish();
}

int SjisToJis(char* output, size_t outputSize, const char* input) {
  enum class Mode { kAscii, kKana, kX0208 };
  Output out(output, outputSize);
  Mode mode = Mode::kAscii;
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(input); *p != 0; ++p) {
    uint8_t b = *p;
    if (IsHalfwidthKana(b)) {
      if (mode != Mode::kKana) out.Put(kEsc, '(', 'I');
      mode = Mode::kKana;
      out.Put(b & 0x7F);
    } else if (IsSjisPairLead(b) && p[1] != 0) {
      if (mode != Mode::kX0208) out.Put(kEsc, '$', 'B');
      mode = Mode::kX0208;
      uint8_t pair[2];
      SjisToJisPair(b, p[1], pair);
      out.Put(pair[0], pair[1]);
      ++p;
    } else {
      if (mode != Mode::kAscii) out.Put(kEsc, '(', 'B');
      mode = Mode::kAscii;
      out.Put(b);
    }
  }
  if (mode != Mode::kAscii) out.Put(kEsc, '(', 'B');
  return out.Finish();
}

// Packs two JIS rows into one Shift_JIS lead: odd rows take trails 40 to 9E, even rows 9F to FC.
// Row 25 cell 22 gives 83 41, row 24 cell 22 gives 82 A0. Rows above 5E add B0, jumping from lead
// 9F to E0 over the single-byte kana, and odd-row cells above 5F add one more to skip the trail
// 7F.
void JisToSjisPair(uint8_t row, uint8_t cell, uint8_t out[2]) {
  out[0] = static_cast<uint8_t>(((row + 1) >> 1) + (row <= 0x5E ? 0x70 : 0xB0));
  out[1] = static_cast<uint8_t>(cell + ((row & 1) != 0 ? (cell > 0x5F ? 0x20 : 0x1F) : 0x7E));
}

// Undoes JisToSjisPair: a trail below 9F means the odd row of the two. In hex, 83 41 gives 2 * 13
// - 1 = 25 and 41 - 1F = 22.
void SjisToJisPair(uint8_t lead, uint8_t trail, uint8_t out[2]) {
  if (!IsSjisPairLead(lead)) return;
  out[0] = static_cast<uint8_t>(2 * (lead - (lead <= 0x9F ? 0x70 : 0xB0)) - (trail < 0x9F ? 1 : 0));
  out[1] = static_cast<uint8_t>(trail - (trail < 0x9F ? (trail > 0x7F ? 0x20 : 0x1F) : 0x7E));
}

}  // namespace vireloft
