/*
 * Turns 256-entry charset tables into two-way lookups between bytes and UCS-2 codes and keeps the
 * results in a process-wide registry. A plain codec is filled from its table, while a patched one
 * starts as a copy of another codec and overlays a list of changed positions. GetCodec first tries
 * an atomic pointer without the lock, then falls back to Create, which builds the missing codec
 * and publishes it.
 */
#include "shared/base/charset/charset_codec.h"

namespace vireloft {

CCharsetCodec::CCharsetCodec(const CodePageTable* table) : table_(table) {
  if (table == nullptr) return;
  // Ascending byte order: a later byte wins the reverse entry of a shared code.
  for (int b = 0; b < 256; ++b) {
    uint32_t code = (*table)[b] & 0xFFFF;
    reverse_[code] = static_cast<uint8_t>(b);
    forward_[b] = static_cast<uint16_t>(code);
  }
}

CPatchedCharsetCodec::CPatchedCharsetCodec(const CCharsetCodec& base, const CharsetPatchList& patches)
    : CCharsetCodec(base) {
  ownTable_ = std::make_unique<CodePageTable>();
  if (base.Table() != nullptr) *ownTable_ = *base.Table();
  for (int i = 0; i < patches.count; ++i) {
    const CharsetPatch& pair = patches.pairs[i];
    // A zero byte or a zero code ends the list early, so neither can be patched.
    if (pair.byte == 0 || pair.code == 0) break;
    reverse_[pair.code] = pair.byte;
    forward_[pair.byte] = pair.code;
    (*ownTable_)[pair.byte] = pair.code;
  }
  // The copied base still points at the unpatched table, so the pointer moves to the owned one.
  table_ = ownTable_.get();
}

CCodePointSetCodec::CCodePointSetCodec() : list_(NumericReferenceSet()) {
  for (int i = 0; i < list_.count; ++i) forward_[list_.codes[i]] = list_.codes[i];
}

CCharsetCodecRegistry& CCharsetCodecRegistry::Instance() {
  static CCharsetCodecRegistry registry;
  return registry;
}

const CAbstractCharsetCodec* CCharsetCodecRegistry::GetCodec(int index) {
  if (index < 0 || index >= kCharsetCount) return nullptr;
  // The acquire load pairs with the release store in Create, so a non-null pointer leads to a
  // fully built codec.
  if (const CAbstractCharsetCodec* codec = published_[index].load(std::memory_order_acquire)) return codec;
  CMutexLock guard(lock_);
  return Create(index);
}

const CAbstractCharsetCodec* CCharsetCodecRegistry::Create(int index) {
  // Another thread may have built the row between the unlocked test and the lock.
  if (codecs_[index]) return codecs_[index].get();
  switch (index) {
    case kCharsetUtf8:
    case kCharsetUcs2:
    case kCharsetTradToSimp:
      return nullptr;
    default:
      if (index >= kCharsetGb2312 && index <= kCharsetEucJp) return nullptr;
  }
  auto publish = [this](int row, std::unique_ptr<CAbstractCharsetCodec> codec) REQUIRES(lock_) {
    codecs_[row] = std::move(codec);
    published_[row].store(codecs_[row].get(), std::memory_order_release);
  };
  int paired = PairedCharsetRow(index);
  if (paired >= 0) {
    // Asking for either member of a Windows/ISO pair creates both.
    const CharsetPatchList* patches = PatchListOfRow(index);
    // A patch list marks index as the ISO row; without one, index is the Windows row.
    int windowsRow = patches != nullptr ? paired : index;
    int isoRow = patches != nullptr ? index : paired;
    // The Windows row comes first because the ISO codec is copied from it.
    if (!codecs_[windowsRow])
      publish(windowsRow, std::make_unique<CCharsetCodec>(CharsetTable[windowsRow].table));
    if (!codecs_[isoRow]) {
      const auto& base = static_cast<const CCharsetCodec&>(*codecs_[windowsRow]);
      publish(isoRow, std::make_unique<CPatchedCharsetCodec>(base, *PatchListOfRow(isoRow)));
    }
    return codecs_[index].get();
  }
  publish(index, std::make_unique<CCharsetCodec>(CharsetTable[index].table));
  return codecs_[index].get();
}

const CCodePointSetCodec* CCharsetCodecRegistry::GetCodePointSet() {
  if (const CCodePointSetCodec* set = publishedSet_.load(std::memory_order_acquire)) return set;
  CMutexLock guard(lock_);
  if (!codePointSet_) {
    codePointSet_ = std::make_unique<CCodePointSetCodec>();
    publishedSet_.store(codePointSet_.get(), std::memory_order_release);
  }
  return codePointSet_.get();
}

}  // namespace vireloft
