#include "app/stories/description_pack.h"

#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "shared/platform/thread_annotations.h"
#include "shared/platform/threads/native_thread.h"

namespace vireloft {

namespace {

// The first byte of a pack: both texts, the raw text equal to the
// description (stored once), or the raw text alone with the description
// its cleaned form. None is an escape byte.
constexpr unsigned char kMarkBoth = 0x02;
constexpr unsigned char kMarkSame = 0x03;
constexpr unsigned char kMarkCleaned = 0x04;
// Added to the texts' mark: a group's entry, whose frame text lies in its
// group (at the offset after the lengths).
constexpr unsigned char kMarkGrouped = 0x40;
constexpr unsigned char kEscape = 0x01;
// zstd's level 1: on descriptions it packs as small as deflate's best and
// three times as fast as deflate's fastest, and each parse packs them all.
constexpr int kPackLevel = 1;
// A pack's texts are stories' texts: each below 2 GB.
constexpr size_t kMaxPackedText = size_t(INT_MAX) - 64;
// Bytes of unescaped pack a thread keeps between packs and reads.
constexpr size_t kKeptScratch = 64 * 1024;
// Plain bytes of the last group a thread read that it keeps for the next
// read (a group of one long story's texts goes after its read).
constexpr size_t kKeptGroupBytes = 2 * kGroupPlainBytes;

// One compression and one decompression context a thread, used again for
// each pack: making one allocates its tables.
class CPackContexts {
 public:
  CPackContexts() : compress_(ZSTD_createCCtx()), decompress_(ZSTD_createDCtx()) {
    if (compress_ == nullptr || decompress_ == nullptr) {
      Free();
      throw std::bad_alloc();
    }
    // The pack holds the lengths: no size or checksum in the frame.
    ZSTD_CCtx_setParameter(compress_, ZSTD_c_compressionLevel, kPackLevel);
    ZSTD_CCtx_setParameter(compress_, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(compress_, ZSTD_c_checksumFlag, 0);
    // A group names its dictionary itself.
    ZSTD_CCtx_setParameter(compress_, ZSTD_c_dictIDFlag, 0);
  }
  ~CPackContexts() { Free(); }
  CPackContexts(const CPackContexts&) = delete;
  CPackContexts& operator=(const CPackContexts&) = delete;

  ZSTD_CCtx* Compressor() { return compress_; }
  ZSTD_DCtx* Decompressor() { return decompress_; }

 private:
  void Free() {
    ZSTD_freeCCtx(compress_);
    ZSTD_freeDCtx(decompress_);
  }
  ZSTD_CCtx* compress_;
  ZSTD_DCtx* decompress_;
};

CPackContexts& Contexts() {
  thread_local CPackContexts contexts;
  return contexts;
}

// A thread's scratch bytes, given back when a long text made them large.
std::string& Scratch() {
  thread_local std::string scratch;
  return scratch;
}

void ReleaseLargeScratch(std::string& scratch) {
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
}

void AppendLength(std::string& out, size_t value) {
  do {
    const unsigned char low = value & 0x7F;
    value >>= 7;
    out.push_back(char(value != 0 ? (low | 0x80) : low));
  } while (value != 0);
}

// Reads a pack's bytes through its escapes.
class CPackReader {
 public:
  CPackReader(const char* pack, size_t length)
      : at_(reinterpret_cast<const unsigned char*>(pack)), end_(at_ + length) {}
  bool Next(unsigned char& byte) {
    if (at_ == end_) return false;
    byte = *at_++;
    if (byte != kEscape) return true;
    if (at_ == end_ || (*at_ != 0x02 && *at_ != 0x03)) return false;
    byte = *at_++ == 0x02 ? 0x00 : 0x01;
    return true;
  }
  // The rest of the pack, unescaped, into out; false at a bad escape.
  bool Unescape(std::string& out) {
    out.clear();
    while (at_ != end_) {
      const auto* escape = static_cast<const unsigned char*>(std::memchr(at_, kEscape, size_t(end_ - at_)));
      if (escape == nullptr) escape = end_;
      out.append(reinterpret_cast<const char*>(at_), size_t(escape - at_));
      at_ = escape;
      unsigned char byte = 0;
      if (at_ != end_ && !Next(byte)) return false;
      if (escape != end_) out.push_back(char(byte));
    }
    return true;
  }
  bool Length(size_t& value) {
    value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      unsigned char byte = 0;
      if (!Next(byte)) return false;
      value |= size_t(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value <= kMaxPackedText;
    }
    return false;
  }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

struct PackHeader {
  bool same = false;     // the frame holds the description, also the raw text
  bool cleaned = false;  // the frame holds the raw text; the description is made from it
  bool grouped = false;  // the frame text lies in a group, at offset
  size_t descriptionLength = 0;
  size_t rawLength = 0;
  size_t offset = 0;
};

bool ReadHeader(CPackReader& reader, PackHeader& header) {
  unsigned char mark = 0;
  if (!reader.Next(mark)) return false;
  header.grouped = (mark & kMarkGrouped) != 0;
  mark = mark & ~kMarkGrouped;
  if (mark != kMarkBoth && mark != kMarkSame && mark != kMarkCleaned) return false;
  header.same = mark == kMarkSame;
  header.cleaned = mark == kMarkCleaned;
  if (!reader.Length(header.descriptionLength)) return false;
  header.rawLength = header.descriptionLength;
  if (!header.same && !reader.Length(header.rawLength)) return false;
  return !header.grouped || reader.Length(header.offset);
}

// The header's mark: which texts the frame holds.
unsigned char MarkOf(bool same, bool cleaned) {
  return same ? kMarkSame : cleaned ? kMarkCleaned : kMarkBoth;
}

// Appends bytes with 0x00 and 0x01 escaped.
void AppendEscaped(const std::string& bytes, std::string& out) {
  const size_t start = out.size();
  // At most two bytes a byte; cut to what was written.
  out.resize(start + 2 * bytes.size());
  char* to = out.data() + start;
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= kEscape) {
      *to++ = char(kEscape);
      *to++ = char(byte == 0 ? 0x02 : 0x03);
    } else {
      *to++ = c;
    }
  }
  out.resize(size_t(to - out.data()));
}

// The description from the raw text in out, made as when it was packed;
// false (out empty) when it does not come out as long as it did.
bool CleanRawText(const PackHeader& header, DescriptionCleaner cleaner, CStrBuf& out) {
  const CStrBuf rawText(out);
  cleaner(rawText.length, rawText.c_str(), out);
  if (size_t(out.length) == header.descriptionLength) return true;
  out.Empty();
  return false;
}

// Sets out to what the frame text of header (already inflated, at plain)
// gives: the description or the raw text (raw), cleaning the raw text
// for a description when the frame keeps only that.
bool TextFromFrame(const PackHeader& header, const char* plain, bool raw, DescriptionCleaner cleaner,
                   CStrBuf& out) {
  size_t from = 0;
  size_t length = header.descriptionLength;
  if (header.cleaned) {
    length = header.rawLength;
  } else if (raw && !header.same) {
    from = header.descriptionLength;
    length = header.rawLength;
  }
  out.Empty();
  out.Reserve(int(length), false);
  if (out.data == nullptr || size_t(out.capacity) <= length) throw std::bad_alloc();
  if (length > 0) std::memcpy(out.data, plain + from, length);
  out.data[length] = '\0';
  out.length = int(length);
  return !header.cleaned || raw || CleanRawText(header, cleaner, out);
}

std::atomic<uint64_t> nextGroupSerial{1};

// zstd's level with the group dictionary.
constexpr int kDictionaryLevel = 3;

}  // namespace

// A trained dictionary, ready to compress and to read frames with. Made
// once, never changed or freed: groups made with it keep its address.
class CGroupDictionary {
 public:
  // Null when the samples train none.
  static CGroupDictionary* Train(const std::string& samples, const std::vector<size_t>& sizes);

  ZSTD_CDict* compress = nullptr;
  ZSTD_DDict* decompress = nullptr;
  // The one it took the place of, which older groups still read with.
  const CGroupDictionary* replaced = nullptr;
};

CGroupDictionary* CGroupDictionary::Train(const std::string& samples, const std::vector<size_t>& sizes) {
  if (sizes.empty()) return nullptr;
  std::string trained(kGroupDictionaryBytes, '\0');
  const size_t length = ZDICT_trainFromBuffer(trained.data(), trained.size(), samples.data(), sizes.data(),
                                              unsigned(sizes.size()));
  if (ZDICT_isError(length)) return nullptr;
  ZSTD_CDict* compress = ZSTD_createCDict(trained.data(), length, kDictionaryLevel);
  ZSTD_DDict* decompress = ZSTD_createDDict(trained.data(), length);
  if (compress == nullptr || decompress == nullptr) {
    ZSTD_freeCDict(compress);
    ZSTD_freeDDict(decompress);
    return nullptr;
  }
  auto* dictionary = new CGroupDictionary;
  dictionary->compress = compress;
  dictionary->decompress = decompress;
  return dictionary;
}

namespace {

// The dictionary groups are made with, and its training: the samples
// gathered from the first groups, then one thread that trains it.
class CDictionaryTrainer {
 public:
  CDictionaryTrainer() = default;
  CDictionaryTrainer(const CDictionaryTrainer&) = delete;
  CDictionaryTrainer& operator=(const CDictionaryTrainer&) = delete;
  // Joined without the lock, which the training takes.
  ~CDictionaryTrainer() { thread_.Join(); }

  const CGroupDictionary* Current() const { return current_.load(std::memory_order_acquire); }
  // Makes a dictionary made by Train the current one.
  void Use(CGroupDictionary* dictionary) {
    CMutexLock lock(lock_);
    dictionary->replaced = current_.load(std::memory_order_relaxed);
    current_.store(dictionary, std::memory_order_release);
  }

  // Keeps a group's plain text as a sample until there are enough; they
  // then wait for Start.
  void Offer(const std::string& plain) {
    if (!sampling_.load(std::memory_order_relaxed)) return;
    CMutexLock lock(lock_);
    if (!sampling_.load(std::memory_order_relaxed)) return;
    const size_t length = std::min(plain.size(), kDictionarySampleMost);
    samples_.append(plain, 0, length);
    sizes_.push_back(length);
    if (samples_.size() < kDictionarySampleBytes) return;
    sampling_.store(false, std::memory_order_relaxed);
    samplesReady_.store(true, std::memory_order_relaxed);
  }

  // Starts the training once the samples are there, at most once; without
  // a thread for it, groups go on without a dictionary.
  void Start() {
    if (!samplesReady_.load(std::memory_order_relaxed)) return;
    CMutexLock lock(lock_);
    if (!samplesReady_.exchange(false, std::memory_order_relaxed)) return;
    if (thread_.Create(kTrainerStackBytes, &CDictionaryTrainer::TrainMain, this)) return;
    samples_ = std::string();
    sizes_ = std::vector<size_t>();
  }

 private:
  static constexpr size_t kTrainerStackBytes = 1 << 20;

  static void TrainMain(void* argument) {
    platform::SetCurrentThreadName("group-dict");
    auto* trainer = static_cast<CDictionaryTrainer*>(argument);
    std::string samples;
    std::vector<size_t> sizes;
    {
      CMutexLock lock(trainer->lock_);
      samples.swap(trainer->samples_);
      sizes.swap(trainer->sizes_);
    }
    CGroupDictionary* dictionary = CGroupDictionary::Train(samples, sizes);
    if (dictionary != nullptr) trainer->Use(dictionary);
  }

  std::atomic<const CGroupDictionary*> current_{nullptr};
  std::atomic<bool> sampling_{true};
  // The samples are all there and wait for Start.
  std::atomic<bool> samplesReady_{false};
  CMutex lock_;
  std::string samples_ GUARDED_BY(lock_);
  std::vector<size_t> sizes_ GUARDED_BY(lock_);
  // Created once, under lock_ by Start; joined by the destructor.
  platform::CNativeThread thread_;
};

CDictionaryTrainer& Trainer() {
  static CDictionaryTrainer trainer;
  return trainer;
}

// The plain bytes of the group this thread read last (serial 0: none).
struct LastGroup {
  uint64_t serial = 0;
  std::string plain;
};

LastGroup& ThreadLastGroup() {
  thread_local LastGroup last;
  return last;
}

// Bytes of the frame's plain content.
size_t FrameLength(const PackHeader& header) {
  return GroupTextLength(header.descriptionLength, header.rawLength, header.same, header.cleaned);
}

}  // namespace

bool PackDescriptions(const char* description, size_t descriptionLength, const char* raw, size_t rawLength,
                      bool cleaned, size_t plainBytes, std::string& out) {
  const bool same = descriptionLength == rawLength &&
                    (descriptionLength == 0 || std::memcmp(description, raw, descriptionLength) == 0);
  cleaned = cleaned && !same;
  // Texts plain, as they would be kept (the limit for a pack).
  const size_t plainLength = same ? descriptionLength : descriptionLength + rawLength;
  if (plainLength < kPackMinBytes || descriptionLength > kMaxPackedText || rawLength > kMaxPackedText ||
      plainLength > kMaxPackedText)
    return false;
  // The pack may take up to 7/8 of the plain bytes.
  const size_t limit = plainBytes - plainBytes / 8;
  // The texts one after the other: the raw text compresses against the
  // description before it.
  std::string& packed = Scratch();
  packed.clear();
  packed.push_back(char(MarkOf(same, cleaned)));
  AppendLength(packed, descriptionLength);
  if (!same) AppendLength(packed, rawLength);
  const size_t headerLength = packed.size();
  const size_t frameLength = same ? descriptionLength : cleaned ? rawLength : plainLength;
  const size_t bound = ZSTD_compressBound(frameLength);
  std::string plain;
  const char* source = same ? description : raw;
  if (!same && !cleaned) {
    plain.reserve(plainLength);
    if (descriptionLength > 0) plain.append(description, descriptionLength);
    plain.append(raw, rawLength);
    source = plain.data();
  }
  packed.resize(headerLength + bound);
  const size_t written =
      ZSTD_compress2(Contexts().Compressor(), packed.data() + headerLength, bound, source, frameLength);
  if (ZSTD_isError(written)) {
    ReleaseLargeScratch(packed);
    return false;
  }
  packed.resize(headerLength + written);
  bool smaller = packed.size() < limit;
  if (smaller) {
    out.clear();
    AppendEscaped(packed, out);
    smaller = out.size() < limit;
  }
  ReleaseLargeScratch(packed);
  return smaller;
}

size_t PackedTextLength(const char* pack, bool raw) {
  CPackReader reader(pack, std::strlen(pack));
  PackHeader header;
  if (!ReadHeader(reader, header)) return 0;
  return raw ? header.rawLength : header.descriptionLength;
}

bool UnpackDescription(const char* pack, size_t packLength, bool raw, DescriptionCleaner cleaner,
                       CStrBuf& out, const CDescriptionGroup* group) {
  out.Empty();
  CPackReader reader(pack, packLength);
  PackHeader header;
  if (!ReadHeader(reader, header)) return false;
  const size_t plainLength = FrameLength(header);
  if (plainLength > kMaxPackedText) return false;
  if (header.grouped) {
    // The entry ends with its offset; the text lies in the group.
    unsigned char rest = 0;
    if (group == nullptr || reader.Next(rest)) return false;
    const std::string* plain = group->Inflated();
    if (plain == nullptr || header.offset > plain->size() || plainLength > plain->size() - header.offset)
      return false;
    const bool done = TextFromFrame(header, plain->data() + header.offset, raw, cleaner, out);
    // A group of one long story's texts is not kept for the next read.
    LastGroup& last = ThreadLastGroup();
    if (last.plain.capacity() > kKeptGroupBytes) {
      last.serial = 0;
      std::string().swap(last.plain);
    }
    return done;
  }
  // The compressed frame without its escapes.
  std::string& frame = Scratch();
  if (!reader.Unescape(frame)) {
    ReleaseLargeScratch(frame);
    return false;
  }
  // Inflated into out, then cut to the text asked for (in place).
  out.Reserve(int(plainLength), false);
  if (out.data == nullptr || size_t(out.capacity) <= plainLength) throw std::bad_alloc();
  const size_t read =
      ZSTD_decompressDCtx(Contexts().Decompressor(), out.data, plainLength, frame.data(), frame.size());
  ReleaseLargeScratch(frame);
  if (ZSTD_isError(read) || read != plainLength) {
    out.Empty();
    return false;
  }
  out.data[plainLength] = '\0';
  out.length = int(plainLength);
  if (header.cleaned) return raw || CleanRawText(header, cleaner, out);
  size_t length = header.descriptionLength;
  if (raw && !header.same) {
    std::memmove(out.data, out.data + header.descriptionLength, header.rawLength);
    length = header.rawLength;
  }
  out.data[length] = '\0';
  out.length = int(length);
  return true;
}

size_t GroupTextLength(size_t descriptionLength, size_t rawLength, bool same, bool cleaned) {
  if (same) return descriptionLength;
  if (cleaned) return rawLength;
  return descriptionLength + rawLength;
}

void AppendGroupTexts(const char* description, size_t descriptionLength, const char* raw, size_t rawLength,
                      bool cleaned, std::string& plain, std::string& entry) {
  const bool same = descriptionLength == rawLength &&
                    (descriptionLength == 0 || std::memcmp(description, raw, descriptionLength) == 0);
  cleaned = cleaned && !same;
  std::string& header = Scratch();
  header.clear();
  header.push_back(char(MarkOf(same, cleaned) | kMarkGrouped));
  AppendLength(header, descriptionLength);
  if (!same) AppendLength(header, rawLength);
  AppendLength(header, plain.size());
  entry.clear();
  AppendEscaped(header, entry);
  if (!cleaned && descriptionLength > 0) plain.append(description, descriptionLength);
  if (!same && rawLength > 0) plain.append(raw, rawLength);
}

CDescriptionGroup* CDescriptionGroup::Make(const std::string& plain, size_t roomBytes) {
  CDictionaryTrainer& trainer = Trainer();
  const CGroupDictionary* dictionary = trainer.Current();
  if (dictionary == nullptr) trainer.Offer(plain);
  // The lengths are kept in 32 bits; the bound is the larger of the two.
  const size_t bound = ZSTD_compressBound(plain.size());
  if (bound > UINT32_MAX) return nullptr;
  std::string& frame = Scratch();
  frame.resize(bound);
  ZSTD_CCtx* compressor = Contexts().Compressor();
  // The dictionary brings its level; without it the context's own holds.
  if (dictionary != nullptr) ZSTD_CCtx_refCDict(compressor, dictionary->compress);
  const size_t written = ZSTD_compress2(compressor, frame.data(), bound, plain.data(), plain.size());
  if (dictionary != nullptr) ZSTD_CCtx_refCDict(compressor, nullptr);
  if (ZSTD_isError(written)) {
    ReleaseLargeScratch(frame);
    return nullptr;
  }
  const size_t roomOffset = RoomOffset(written);
  if (roomBytes > SIZE_MAX - sizeof(CDescriptionGroup) - roomOffset) throw std::bad_alloc();
  void* memory = std::malloc(sizeof(CDescriptionGroup) + roomOffset + roomBytes);
  if (memory == nullptr) throw std::bad_alloc();
  auto* group = new (memory) CDescriptionGroup(nextGroupSerial.fetch_add(1, std::memory_order_relaxed),
                                               uint32_t(plain.size()), uint32_t(written), dictionary);
  std::memcpy(const_cast<char*>(group->Frame()), frame.data(), written);
  ReleaseLargeScratch(frame);
  return group;
}

void CDescriptionGroup::Release() const {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~CDescriptionGroup();
  std::free(const_cast<CDescriptionGroup*>(this));
}

const std::string* CDescriptionGroup::Inflated() const {
  if (CSharedInflations* shared = CSharedInflations::Current())
    if (const std::string* plain = shared->Find(*this)) return plain;
  LastGroup& last = ThreadLastGroup();
  if (last.serial == serial_) return &last.plain;
  last.serial = 0;
  if (!InflateInto(last.plain)) return nullptr;
  last.serial = serial_;
  return &last.plain;
}

bool CDescriptionGroup::InflateInto(std::string& plain) const {
  plain.resize(plainLength_);
  ZSTD_DCtx* decompressor = Contexts().Decompressor();
  const size_t read =
      dictionary_ != nullptr
          ? ZSTD_decompress_usingDDict(decompressor, plain.data(), plainLength_, Frame(), frameLength_,
                                       dictionary_->decompress)
          : ZSTD_decompressDCtx(decompressor, plain.data(), plainLength_, Frame(), frameLength_);
  return !ZSTD_isError(read) && read == plainLength_;
}

namespace {

thread_local CSharedInflations* t_currentInflations = nullptr;

}  // namespace

CSharedInflations::CSharedInflations(size_t stories) {
  // A slot for every two stories (feeds give a group to several), up to
  // the groups that fit in the table's bytes: made on the loop, half a
  // million slots took 60 ms there.
  const size_t room = std::bit_ceil(std::clamp<size_t>(stories / 2, 16, kSharedInflationSlotsMost));
  slots_ = std::make_unique<Slot[]>(room);
  mask_ = room - 1;
}

CSharedInflations::Scope::Scope(CSharedInflations& table) : outer_(t_currentInflations) {
  t_currentInflations = &table;
}

CSharedInflations::Scope::~Scope() { t_currentInflations = outer_; }

CSharedInflations* CSharedInflations::Current() { return t_currentInflations; }

const std::string* CSharedInflations::Find(const CDescriptionGroup& group) {
  // Probes a few slots from the group's own; a full stretch reads as before.
  constexpr size_t kProbes = 16;
  size_t at = size_t(std::hash<const void*>()(&group) * 0x9E3779B97F4A7C15ull >> 20) & mask_;
  for (size_t probe = 0; probe < kProbes; ++probe, at = (at + 1) & mask_) {
    Slot& slot = slots_[at];
    const CDescriptionGroup* held = slot.group.load(std::memory_order_acquire);
    if (held == nullptr) {
      if (bytes_.load(std::memory_order_relaxed) + group.PlainLength() > kSharedInflationBytes)
        return nullptr;
      if (!slot.group.compare_exchange_strong(held, &group, std::memory_order_acq_rel)) {
        if (held != &group) continue;
      } else {
        bytes_.fetch_add(group.PlainLength(), std::memory_order_relaxed);
        const bool inflated = group.InflateInto(slot.plain);
        slot.state.store(inflated ? kReady : kDamaged, std::memory_order_release);
        slot.state.notify_all();
        inflated_.fetch_add(1, std::memory_order_relaxed);
        return inflated ? &slot.plain : nullptr;
      }
    } else if (held != &group) {
      continue;
    }
    // Another read inflates it.
    int state = slot.state.load(std::memory_order_acquire);
    while (state == kEmpty) {
      slot.state.wait(state, std::memory_order_acquire);
      state = slot.state.load(std::memory_order_acquire);
    }
    return state == kReady ? &slot.plain : nullptr;
  }
  return nullptr;
}

bool TrainGroupDictionary(const std::vector<std::string>& samples) {
  std::string joined;
  std::vector<size_t> sizes;
  for (const std::string& sample : samples) {
    joined += sample;
    sizes.push_back(sample.size());
  }
  CGroupDictionary* dictionary = CGroupDictionary::Train(joined, sizes);
  if (dictionary == nullptr) return false;
  Trainer().Use(dictionary);
  return true;
}

bool GroupDictionaryReady() { return Trainer().Current() != nullptr; }

void StartGroupDictionaryTraining() { Trainer().Start(); }

}  // namespace vireloft
