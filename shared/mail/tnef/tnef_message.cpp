/*
 * Reads mail packed as TNEF: TnefParse copies the bytes into a message and has libytnef parse the
 * copy, and the getters then pull texts, the message class and attachments out of the structure
 * the library filled. String properties pass through GetStringProperty, which turns them into
 * 8-bit text, while the RTF body is found by its full tag and unpacked by DecompressRtf.
 * Attachments are reached by index through AttachmentAt, with GetAttachmentCount as the bound. The
 * structure lives as long as the message, so pointers to attachment data must not outlive it.
 */
#include "shared/mail/tnef/tnef_message.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/text/wide_str.h"

// clang-format off
extern "C" {
#include <ytnef.h>
}
// clang-format on

namespace vireloft {

// Defined here because the header only declares it, which keeps the macros of ytnef.h away from
// users of the class.
struct CTnefMessage::Library {
  TNEFStruct tnef;
  std::vector<BYTE> bytes;  // the parsed copy: the library takes a writable pointer
};

namespace {

// These identifiers are the upper 16 bits of a property tag; the lower 16 bits hold the type, such
// as kString8.
constexpr unsigned kSubjectTopic = 0x0070;
constexpr unsigned kSubject = 0x0037;
constexpr unsigned kBody = 0x1000;
constexpr unsigned kMessageClass = 0x001A;
// A whole tag, identifier 0x1009 with type 0x0102, because MAPIFindProperty compares both halves
// at once.
constexpr unsigned kCompressedRtfTag = 0x10090102;
constexpr unsigned kLocation = 0x0002;
constexpr unsigned kLocationAlternative = 0x8208;
constexpr unsigned kAttendees = 0x8238;
constexpr unsigned kString8 = 0x001E;
constexpr unsigned kUnicode = 0x001F;

constexpr uint32_t kMagicStored = 0x414C454D;      // "MELA"
constexpr uint32_t kMagicCompressed = 0x75465A4C;  // "LZFu"
// References carry a 12-bit offset, which addresses exactly this many bytes.
constexpr int kRingSize = 4096;
constexpr char kRtfPrefix[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// The closing NUL is not part of the window, so the first output byte lands at index 207.
constexpr int kRtfPrefixLength = int(sizeof(kRtfPrefix) - 1);
static_assert(kRtfPrefixLength == 207);

uint32_t ReadLittle32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Takes the bytes unconverted up to the first NUL, or all of them when there is none. The size
// must not be negative, since memchr would take it as a huge one.
std::unique_ptr<CStrBuf> EightBitText(const BYTE* data, int size) {
  auto text = std::make_unique<CStrBuf>();
  const void* nul = std::memchr(data, 0, size_t(size));
  int length = nul != nullptr ? int(static_cast<const BYTE*>(nul) - data) : size;
  text->AppendRaw(length, reinterpret_cast<const char*>(data));
  return text;
}

// Strict UTF-8 to UTF-16; false for a malformed sequence.
bool Utf8ToUtf16(const BYTE* data, size_t size, std::vector<WideChar>& wide) {
  for (size_t i = 0; i < size;) {
    unsigned lead = data[i];
    unsigned code = 0;
    size_t extra = 0;
    if (lead < 0x80) {
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // Leads C0 and C1 fall through to the failure below, as they could only start overlong forms
      // of ASCII.
      code = lead & 0x1F, extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      code = lead & 0x0F, extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      code = lead & 0x07, extra = 3;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      // The bound is tested before the byte is read, so a sequence cut off by the end counts as
      // malformed.
      if (i + k >= size || (data[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (data[i + k] & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 passes the loop but yields 0, an
    // overlong form.
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    if (code >= 0x10000) {
      // Above the 16-bit range a code becomes a surrogate pair: 0x1F600 leaves 0xF600, which gives
      // D83D and DE00.
      code -= 0x10000;
      wide.push_back(WideChar(0xD800 + (code >> 10)));
      wide.push_back(WideChar(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(WideChar(code));
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

// The first match decides: if it has no data or another type, the result is null even when a later
// property would fit. An empty value gives an empty text instead of null, so a caller with a
// second choice does not move on to it.
std::unique_ptr<CStrBuf> GetStringProperty(MAPIProps* properties, unsigned identifier, bool named) {
  if (properties == nullptr || properties->properties == nullptr) return nullptr;
  for (DWORD i = 0; i < properties->count; ++i) {
    const MAPIProperty& property = properties->properties[i];
    if ((property.id >> 16) != identifier || (property.custom != 0) != named) continue;
    if (property.count == 0 || property.data == nullptr || property.data[0].data == nullptr ||
        property.data[0].size < 0)
      return nullptr;
    const BYTE* data = property.data[0].data;
    int size = property.data[0].size;
    unsigned type = property.id & 0xFFFF;
    if (type == kString8) return EightBitText(data, size);
    if (type != kUnicode) return nullptr;
    // libytnef hands Unicode values out as UTF-8 (with their NUL)
    size_t units = 0;
    while (units < size_t(size) && data[units] != 0) ++units;
    std::vector<WideChar> wide;
    // Bytes that are not valid UTF-8 are kept as they stand instead of being dropped.
    if (!Utf8ToUtf16(data, units, wide)) return EightBitText(data, size);
    units = wide.size();
    auto text = std::make_unique<CStrBuf>();
    if (units == 0) return text;
    // The call without a buffer only asks for the size that the second call then fills.
    int needed = WideToAnsi(wide.data(), int(units), nullptr, 0);
    if (needed <= 0) return nullptr;
    std::vector<char> narrow(static_cast<size_t>(needed));
    int written = WideToAnsi(wide.data(), int(units), narrow.data(), needed);
    if (written <= 0) return nullptr;
    text->AppendRaw(written, narrow.data());
    return text;
  }
  return nullptr;
}

// The 16-byte header holds little-endian words: compressed size, raw size, magic and a fourth that
// is not looked at. Compressed input that ends early still succeeds with what was decoded up to
// there.
bool DecompressRtf(long size, const unsigned char* data, CStrBuf& out) {
  out.Empty();
  if (data == nullptr || size <= 15) return false;
  uint32_t compressedSize = ReadLittle32(data);
  uint32_t rawSize = ReadLittle32(data + 4);
  uint32_t magic = ReadLittle32(data + 8);
  // The compressed size leaves out its own four bytes: with 100 stored, size must be 104.
  if (uint64_t(size) != uint64_t(compressedSize) + 4) return false;
  if (rawSize > uint64_t(kMaxRtfBytes)) return false;
  if (magic == kMagicStored) {
    long available = size - 16;
    long length = std::min<long>(long(rawSize), available);
    out.AppendRaw(int(length), reinterpret_cast<const char*>(data + 16));
  } else if (magic == kMagicCompressed) {
    // One control byte and eight references take 17 bytes and give at most 8 * 17 = 136, so a raw
    // size beyond eight times the input can never be reached.
    if (uint64_t(rawSize) > uint64_t(compressedSize) * uint64_t(kMaxRtfExpansion)) return false;
    // the 4 KiB window of the format, preloaded with its RTF prefix
    unsigned char ring[kRingSize] = {};
    std::memcpy(ring, kRtfPrefix, size_t(kRtfPrefixLength));
    int write = kRtfPrefixLength;
    long produced = 0;
    long position = 16;
    unsigned control = 0;
    int bits = 0;
    auto emit = [&](unsigned char byte) {
      out.AppendChar(char(byte));
      ring[write] = byte;
      write = (write + 1) % kRingSize;
      ++produced;
    };
    while (produced < long(rawSize) && position < size) {
      // One control byte describes the next eight items, lowest bit first: 0 is a literal byte, 1
      // a two-byte reference.
      if (bits == 0) {
        control = data[position++];
        bits = 8;
        if (position >= size) break;
      }
      bool reference = (control & 1) != 0;
      control >>= 1;
      --bits;
      if (!reference) {
        emit(data[position++]);
        continue;
      }
      if (position + 1 >= size) break;
      // Twelve bits of window position and four bits of length, to which 2 is added: the bytes 0C
      // F3 mean position 207 and length 5.
      int offset = (data[position] << 4) | (data[position + 1] >> 4);
      int length = (data[position + 1] & 0x0F) + 2;
      position += 2;
      if (produced + length > long(rawSize)) break;
      // Copied byte by byte because the source may run into bytes this same reference has just
      // written, which is how short runs repeat.
      for (int i = 0; i < length; ++i) emit(ring[(offset + i) % kRingSize]);
    }
    if (out.length != produced) {  // memory ran out
      out.Empty();
      return false;
    }
  } else {
    return false;
  }
  // the body is text: it ends at its first NUL
  if (out.data != nullptr) {
    if (const void* nul = std::memchr(out.data, 0, size_t(out.length)); nul != nullptr) {
      out.length = int(static_cast<const char*>(nul) - out.data);
    }
  }
  return true;
}

// The structure is initialised before any parsing, so the destructor can free it even when
// TnefParse never reached the library.
CTnefMessage::CTnefMessage() : library_(std::make_unique<Library>()) {
  TNEFInitialize(&library_->tnef);
  library_->tnef.Debug = 0;
}

CTnefMessage::~CTnefMessage() { TNEFFree(&library_->tnef); }

// The return value is 0 in every case and the library's own result is not passed on. Callers learn
// what was read only from the getters.
int TnefParse(const CStrBuf* bytes, std::unique_ptr<CTnefMessage>* message) {
  if (bytes == nullptr || message == nullptr) return 0;
  *message = std::make_unique<CTnefMessage>();
  if (bytes->data == nullptr || bytes->length <= 0 || bytes->length > kMaxTnefBytes) return 0;
  CTnefMessage::Library& library = *(*message)->library_;
  library.bytes.assign(bytes->data, bytes->data + bytes->length);
  TNEFParseMemory(library.bytes.data(), long(library.bytes.size()), &library.tnef);
  return 0;
}

std::unique_ptr<CStrBuf> CTnefMessage::GetSubject() {
  auto subject = GetStringProperty(&library_->tnef.MapiProperties, kSubjectTopic, false);
  if (subject == nullptr) subject = GetStringProperty(&library_->tnef.MapiProperties, kSubject, false);
  return subject;
}

std::unique_ptr<CStrBuf> CTnefMessage::GetBody() {
  return GetStringProperty(&library_->tnef.MapiProperties, kBody, false);
}

std::unique_ptr<CStrBuf> CTnefMessage::GetLocation() {
  auto location = GetStringProperty(&library_->tnef.MapiProperties, kLocation, true);
  if (location == nullptr)
    location = GetStringProperty(&library_->tnef.MapiProperties, kLocationAlternative, true);
  return location;
}

std::unique_ptr<CStrBuf> CTnefMessage::GetAttendees() {
  return GetStringProperty(&library_->tnef.MapiProperties, kAttendees, true);
}

// The result of DecompressRtf is not needed: on failure it leaves the text empty, which callers
// can tell from the null of a missing body.
std::unique_ptr<CStrBuf> CTnefMessage::GetRtfBody() {
  variableLength* body = MAPIFindProperty(&library_->tnef.MapiProperties, kCompressedRtfTag);
  if (body == nullptr || body == MAPI_UNDEFINED) return nullptr;
  auto text = std::make_unique<CStrBuf>();
  DecompressRtf(body->size, body->data, *text);
  return text;
}

// The class is matched by substring, so "IPM.Note.Custom" still counts as kNote.
int CTnefMessage::GetMessageKind() {
  auto type = GetStringProperty(&library_->tnef.MapiProperties, kMessageClass, false);
  if (type == nullptr || type->data == nullptr) return kOther;
  const char* text = type->data;
  if (std::strstr(text, "IPM.Meeting") != nullptr)
    return std::strstr(text, ".Cancelled") != nullptr ? kCancelledMeeting : kMeeting;
  if (std::strstr(text, "IPM.Note") != nullptr) return kNote;
  if (std::strstr(text, "IPM.Task") != nullptr) return kTask;
  return kOther;
}

// Counting stops at the first attachment without a title, even if titled ones follow, so the valid
// indexes have no gaps. The list starts behind starting_attach, which is only its head.
int CTnefMessage::GetAttachmentCount() {
  if (attachmentCount_ >= 0) return attachmentCount_;
  int count = 0;
  for (Attachment* attachment = library_->tnef.starting_attach.next;
       attachment != nullptr && count < kMaxTnefAttachments; attachment = attachment->next) {
    if (attachment->Title.data == nullptr || attachment->Title.size <= 0 || attachment->Title.data[0] == 0)
      break;
    ++count;
  }
  attachmentCount_ = count;
  return count;
}

// Returns an untyped pointer because the header cannot name the library's Attachment type; callers
// cast it back.
const void* CTnefMessage::AttachmentAt(int index) {
  if (index < 0 || index >= GetAttachmentCount()) return nullptr;
  Attachment* attachment = library_->tnef.starting_attach.next;
  for (int i = 0; i < index && attachment != nullptr; ++i) attachment = attachment->next;
  return attachment;
}

int CTnefMessage::GetAttachmentName(int index, CStrBuf& name) {
  const auto* attachment = static_cast<const Attachment*>(AttachmentAt(index));
  if (attachment == nullptr) return -2;
  name.Empty();
  auto title = EightBitText(attachment->Title.data, attachment->Title.size);
  name.TakeFrom(*title);
  return 0;
}

// Gives 0 for a bad index and for missing data alike; a negative size from the library also
// becomes 0.
long CTnefMessage::GetAttachmentSize(int index) {
  const auto* attachment = static_cast<const Attachment*>(AttachmentAt(index));
  if (attachment == nullptr || attachment->FileData.data == nullptr) return 0;
  return std::max(attachment->FileData.size, 0);
}

// The pointer belongs to the message and must not be freed by the caller.
const unsigned char* CTnefMessage::GetAttachmentData(int index) {
  const auto* attachment = static_cast<const Attachment*>(AttachmentAt(index));
  return attachment != nullptr ? attachment->FileData.data : nullptr;
}

// The index is checked before the path, so a bad index gives -2 even when the path is missing too.
int CTnefMessage::SaveAttachment(int index, const char* path) {
  if (AttachmentAt(index) == nullptr) return -2;
  long size = GetAttachmentSize(index);
  const unsigned char* data = GetAttachmentData(index);
  if (path == nullptr || *path == '\0') return -3;
  if (size == 0) {
    // an empty file: WriteWholeFile writes content only
    FILE* file = std::fopen(path, "wb");
    return file != nullptr && std::fclose(file) == 0 ? 0 : -3;
  }
  return WriteWholeFile(path, size, reinterpret_cast<const char*>(data), "wb", 1, 0) == size ? 0 : -3;
}

}  // namespace vireloft
