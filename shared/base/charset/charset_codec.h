#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "shared/base/charset/charset_table.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

// A byte <-> UCS-2 mapping of one charset. ForwardCell gives the UCS-2 code
// of a byte (or of a code, for the code-point set), 0 when unmapped;
// ReverseCell gives the byte of a UCS-2 code, 0 when unmapped. Codecs are
// built once and read-only afterwards, so any thread may read them.
class CAbstractCharsetCodec {
 public:
  virtual ~CAbstractCharsetCodec() = default;
  virtual uint32_t ForwardCell(uint32_t code) const = 0;
  virtual uint32_t ReverseCell(uint32_t code) const = 0;
  // The 256-entry table the codec reads bytes with, or null.
  virtual const CodePageTable* Table() const { return nullptr; }
};

// Codec of a built-in single-byte table (not owned). Without a table every
// lookup gives 0.
class CCharsetCodec : public CAbstractCharsetCodec {
 public:
  explicit CCharsetCodec(const CodePageTable* table);
  uint32_t ForwardCell(uint32_t code) const override { return code < 256 ? forward_[code] : 0; }
  uint32_t ReverseCell(uint32_t code) const override { return code < 65536 ? reverse_[code] : 0; }
  const CodePageTable* Table() const override { return table_; }

 protected:
  CCharsetCodec() = default;
  std::vector<uint8_t> reverse_ = std::vector<uint8_t>(65536, 0);  // UCS-2 code -> byte
  std::array<uint16_t, 256> forward_{};                            // byte -> UCS-2 code
  const CodePageTable* table_ = nullptr;
};

// An ISO codec: a copy of its Windows row's codec with a list of changed
// positions; owns its patched table. A replaced code point keeps its reverse
// entry, so both the old and the new code point give the byte.
class CPatchedCharsetCodec : public CCharsetCodec {
 public:
  CPatchedCharsetCodec(const CCharsetCodec& base, const CharsetPatchList& patches);

 private:
  std::unique_ptr<CodePageTable> ownTable_;
};

// Identity map over the code points whose numeric references single-byte
// text may carry; 0 for every other code. Has no reverse direction.
class CCodePointSetCodec : public CAbstractCharsetCodec {
 public:
  CCodePointSetCodec();
  uint32_t ForwardCell(uint32_t code) const override { return code < 65536 ? forward_[code] : 0; }
  uint32_t ReverseCell(uint32_t) const override { return 0; }

 private:
  std::vector<uint16_t> forward_ = std::vector<uint16_t>(65536, 0);
  CodePointList list_;
};

// The process-wide codecs, one slot per charset row, created on first use
// and kept until exit. Creation takes a lock; a codec once handed out is
// never changed.
class CCharsetCodecRegistry {
 public:
  static CCharsetCodecRegistry& Instance();

  // The row's codec, created on first use; null for rows without one
  // (2, 3, 17-22, 29) and for indexes outside 0-31.
  const CAbstractCharsetCodec* GetCodec(int index);
  const CCodePointSetCodec* GetCodePointSet();

 private:
  CCharsetCodecRegistry() = default;
  const CAbstractCharsetCodec* Create(int index) REQUIRES(lock_);

  CMutex lock_;  // guards creation of the slots below
  std::array<std::atomic<const CAbstractCharsetCodec*>, kCharsetCount> published_{};
  std::array<std::unique_ptr<CAbstractCharsetCodec>, kCharsetCount> codecs_ GUARDED_BY(lock_);
  std::atomic<const CCodePointSetCodec*> publishedSet_{nullptr};
  std::unique_ptr<CCodePointSetCodec> codePointSet_ GUARDED_BY(lock_);
};

}  // namespace vireloft
