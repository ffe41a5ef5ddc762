#include "shared/base/xml/xml_document.h"

// Debian's expat is built with DTD support, which brings the entity
// amplification limits; the header declares them only under XML_DTD.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/charset/charset_codec.h"
#include "shared/base/charset/charset_table.h"
#include "shared/base/charset/code_tables.h"
#include "shared/base/charset/entities.h"
#include "shared/base/charset/japanese.h"
#include "shared/base/charset/utf8_chars.h"
#include "shared/base/io/files.h"
#include "shared/base/io/paths.h"
#include "shared/base/text/byte_scan.h"
#include "shared/base/text/encodings.h"
#include "shared/platform/random/random_bytes.h"

namespace vireloft {

namespace {

std::atomic<XmlEncryptedFileReader> g_encryptedReader{nullptr};

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

const char* EncodingName(int mode) {
  switch (mode) {
    case kXmlEncodingUtf8:
      return "UTF-8";
    case kXmlEncodingUtf16:
      return "UTF-16";
    case kXmlEncodingLatin1:
      return "ISO-8859-1";
    default:
      return nullptr;
  }
}

const char* FindAttribute(const XML_Char** atts, const char* attrName) {
  for (int i = 0; atts[i] != nullptr; i += 2) {
    if (std::strcmp(atts[i], attrName) == 0) return atts[i + 1];
  }
  return nullptr;
}

// Applies "find=replacement,find=replacement" to the bytes of an included file.
void ApplyReplacements(const char* list, CStrBuf& content) {
  std::string all(list);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    if (comma == std::string::npos) comma = all.size();
    std::string pair = all.substr(pos, comma - pos);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && eq > 0) {
      std::string find = pair.substr(0, eq);
      std::string replacement = pair.substr(eq + 1);
      content.ReplaceAllN(int(find.size()), find.c_str(), int(replacement.size()), replacement.c_str(),
                          std::strstr);
    }
    pos = comma + 1;
  }
}

// AppendEncoded mode 2 changes text only where a reference starts ('&')
// or where a UTF-8 sequence of a code point below 255 starts: lead bytes
// C0 to C3, the overlong forms of E0 and F0, and F8 and up. Every other byte,
// the continuation bytes and other leads of longer characters among them,
// is copied as it is; no change reaches into a longer character, since none
// starts at a continuation byte. CopyToXmlDecodeStop finds these bytes.
inline bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes text[0..length) into dst as AppendEncoded mode 2 does for the
// common cases: references decoded, two-byte characters below 255 turned
// into their byte, everything else copied. Stops at the first sequence it
// leaves to the decoder itself (overlong forms of E0 and F0, leads of F8 and
// up) and returns the bytes consumed; *written gets the bytes written.
// Stores only within dst[0..length): whole words are copied ahead of the
// output, but never past what was read.
int DecodeCommon(char* dst, int length, const char* text, int* written) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  char* const start = dst;
  int i = 0;
  while (i < length) {
    // Bytes copied as they are, up to the first that may start a change.
    const int plain = int(CopyToXmlDecodeStop(text + i, size_t(length - i), dst));
    dst += plain;
    i += plain;
    if (i >= length) break;
    unsigned char c = in[i];
    int avail = length - i;
    if (c == '&') {
      // The shortest reference takes four bytes; a lone '&' stays.
      int span = avail > 3 ? DecodeXmlReference(text + i, avail, dst) : 0;
      if (span == 0) {
        *dst = '&';
        span = 1;
      }
      ++dst;
      i += span;
      continue;
    }
    if (c <= 0xC3) {
      // C0 to C3: a two-byte sequence becomes its byte below 255; C3 BF, or
      // a lead without its continuation, stays and is copied on.
      if (avail > 1 && IsContinuationByte(in[i + 1])) {
        unsigned cp = ((c & 0x1Fu) << 6) | (in[i + 1] & 0x3Fu);
        if (cp < 255) {
          *dst++ = char(cp);
          i += 2;
          continue;
        }
      }
      *dst++ = char(c);
      ++i;
      continue;
    }
    // E0 and F0 start long characters unless their second byte makes the
    // form overlong; a lead without a continuation byte stays as it is.
    if (c == 0xE0 || c == 0xF0) {
      unsigned char floor = c == 0xE0 ? 0xA0 : 0x90;
      if (avail == 1 || !IsContinuationByte(in[i + 1]) || in[i + 1] >= floor) {
        *dst++ = char(c);
        ++i;
        continue;
      }
    }
    break;
  }
  *written = int(dst - start);
  return i;
}

// AppendEncoded mode 2 over parser output: the common cases straight into
// the buffer, the rest (from the first unusual sequence on) through the
// decoder itself, so the result is always AppendEncoded's. Decoding never
// lengthens the text, so one reservation covers the output.
void AppendDecoded(CStrBuf& out, int length, const char* text) {
  int64_t needed = int64_t(out.length) + length + 8;
  if (needed > out.capacity) {
    int64_t grown = std::max<int64_t>(needed + 16, int64_t(out.capacity) * 2);
    if (grown > INT32_MAX || out.SetCapacity(int(grown)) < needed) {
      out.AppendEncoded(length, text, 2);
      return;
    }
  }
  int written = 0;
  int used = DecodeCommon(out.data + out.length, length, text, &written);
  out.length += written;
  out.data[out.length] = '\0';
  if (used < length) out.AppendEncoded(length - used, text + used, 2);
}

// Decodes value[0..length) as AppendEncoded mode 2 into out, which holds
// length + 1 bytes (decoding never lengthens it), and ends it with a NUL, so
// that an attribute value is decoded straight into the storage its list
// keeps. scratch takes the rare rest the common cases leave to AppendEncoded.
void DecodeInto(char* out, int length, const char* value, CStrBuf& scratch) {
  int written = 0;
  int used = DecodeCommon(out, length, value, &written);
  if (used < length) {
    scratch.Empty();
    scratch.AppendEncoded(length - used, value + used, 2);
    int rest = std::min(scratch.length, length - written);
    std::memcpy(out + written, scratch.data, size_t(rest));
    written += rest;
  }
  out[written] = '\0';
}

// DecodeInto a malloc'ed string; null when out of memory.
char* DecodeToHeap(int length, const char* value, CStrBuf& scratch) {
  auto* out = static_cast<char*>(std::malloc(size_t(length) + 1));
  if (out != nullptr) DecodeInto(out, length, value, scratch);
  return out;
}

// The byte CleanText puts in place of c: quotes straightened, stray control
// bytes blanked; any other byte stays.
constexpr unsigned char CleanedByte(unsigned char c) {
  switch (c) {
    case 0x60:
    case 0x92:
      return '\'';
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x18:
    case 0x19:
    case 0x91:
      return ' ';
    default:
      return c;
  }
}

// What CleanText does with a byte: keeps it, puts CleanedByte in its place,
// or looks at it more closely ('&', '\xA3' and '\xB0', which may be escaped).
constexpr unsigned char kKeep = 0;
constexpr unsigned char kReplace = 1;
constexpr unsigned char kSpecial = 2;

constexpr std::array<unsigned char, 256> MakeCleanKinds() {
  std::array<unsigned char, 256> kinds{};
  for (int c = 0; c < 256; ++c) kinds[size_t(c)] = CleanedByte((unsigned char)(c)) != c ? kReplace : kKeep;
  kinds['&'] = kSpecial;
  kinds[0xA3] = kSpecial;
  kinds[0xB0] = kSpecial;
  return kinds;
}
constexpr std::array<unsigned char, 256> kCleanKind = MakeCleanKinds();

// An escape CleanText writes in place of the bytes it replaces.
struct CleanEscape {
  const char* text;
  int length;
  int replaced;
};
constexpr CleanEscape kAmpersand{"&amp;", 5, 1};    // '&' between blanks
constexpr CleanEscape kSpace{"&amp;nbsp;", 10, 6};  // "&nbsp;", which XML does not define
constexpr CleanEscape kPound{"&#163;", 6, 1};       // '\xA3'
constexpr CleanEscape kDegree{"&#176;", 6, 1};      // '\xB0'

}  // namespace

namespace {

// A secret salt for expat's hash tables from the system's generator, as
// expat takes one itself, but read 64 at a time instead of once per parser;
// 0 (expat then draws its own) when the generator fails.
unsigned long NextHashSalt() {
  struct Salts {
    unsigned long values[64];
    size_t next = 64;
  };
  thread_local Salts salts;
  if (salts.next == std::size(salts.values)) {
    if (!platform::RandomBytes(salts.values, sizeof salts.values)) return 0;
    salts.next = 0;
  }
  return salts.values[salts.next++];
}

}  // namespace

void SetXmlEncryptedFileReader(XmlEncryptedFileReader reader) { g_encryptedReader.store(reader); }

XmlEncryptedFileReader GetXmlEncryptedFileReader() { return g_encryptedReader.load(); }

// The state of one running parse, handed to expat's handlers.
struct XmlParseState {
  struct Open {
    CXmlNode* node;
    CXmlNode* tail;  // last child, so appending stays constant time
  };

  // Attribute values whose strlen is kept for the start tag being handled.
  static constexpr int kKeptLengths = 32;

  CXmlDocument* doc = nullptr;
  XML_Parser parser = nullptr;
  std::vector<Open> open;  // open[0, depth): the open elements; the last is doc->current
  int depth = 0;
  int64_t textRoom = 0;  // bytes of text and values the limit still allows
  int64_t nodeRoom = 0;  // elements the limit still allows
  CStrBuf limitError;    // why a handler stopped the parser
  bool refused = false;  // a limit (or memory) stopped it
  CStrBuf decoded;       // scratch for decoded attribute values
  // strlen of the first kKeptLengths attribute values of the start tag being
  // handled, measured once for the limits and used again for storing them.
  int valueLengths[kKeptLengths];
  // Text of one node not yet stored in it: the pieces the parser delivers
  // up to the next tag are gathered here, so that a node gets its text in
  // one allocation instead of growing with every piece.
  CStrBuf pending;
  CXmlNode* pendingNode = nullptr;
  // A resumed run: its first start tags open these elements of the tree
  // again instead of new ones.
  const std::vector<CXmlNode*>* reopen = nullptr;
  size_t reopened = 0;
  long rootIndex = -1;         // byte index of the root's start tag
  long stopIndex = -1;         // byte index where a handler stopped the parser
  bool skippedEntity = false;  // stopped at a reference to an entity nothing declares

  Open& Top() { return open[size_t(depth - 1)]; }
  void OpenElement(CXmlNode* node, CXmlNode* tail) {
    if (size_t(depth) == open.size()) open.resize(std::max<size_t>(32, open.size() * 2));
    open[size_t(depth++)] = {node, tail};
  }

  // Moves the pending text into its node. more: the node is getting a
  // child, so further text may follow and it gets room to grow; otherwise
  // a node without text gets exactly its size.
  void StoreText(bool more) {
    if (pending.length != 0) StorePending(more);
  }

  void StorePending(bool more) {
    int n = pending.length;
    CXmlNode* node = pendingNode;
    if (node->inArena_ && (node->data == nullptr || node->textInArena_)) {
      StoreArenaText(node, more);
      return;
    }
    int64_t needed = int64_t(node->length) + n + 1;
    if (needed > node->capacity) {
      int64_t grown = needed;
      if (more || node->capacity > 0) grown = std::max<int64_t>(needed * 2 + 16, int64_t(node->capacity) * 2);
      if (grown > INT32_MAX || node->SetCapacity(int(grown)) < needed) grown = 0;
      if (grown == 0) {
        node->AppendBytes(n, pending.data);
        pending.Empty();
        return;
      }
    }
    std::memcpy(node->data + node->length, pending.data, size_t(n));
    node->length += n;
    node->data[node->length] = '\0';
    pending.length = 0;
    pending.data[0] = '\0';
  }

  // StoreText for a node of the arena: the text moves to a larger arena
  // block when it outgrows its own, which doubles so that text resumed
  // after many children is not copied over and over.
  void StoreArenaText(CXmlNode* node, bool more) {
    int n = pending.length;
    int64_t needed = int64_t(node->length) + n + 1;
    if (needed > node->capacity) {
      int64_t grown = needed;
      if (more || node->capacity > 0) grown = std::max<int64_t>(needed * 2 + 16, int64_t(node->capacity) * 2);
      void* block = grown <= INT32_MAX ? doc->arena_.Allocate(size_t(grown), 1) : nullptr;
      if (block == nullptr) {
        Fail("out of memory for %ld bytes of text", long(needed));
        pending.Empty();
        return;
      }
      auto* bytes = static_cast<char*>(block);
      if (node->length > 0) std::memcpy(bytes, node->data, size_t(node->length));
      node->data = bytes;
      node->capacity = int(grown);
      node->textInArena_ = true;
    }
    std::memcpy(node->data + node->length, pending.data, size_t(n));
    node->length += n;
    node->data[node->length] = '\0';
    pending.length = 0;
    pending.data[0] = '\0';
  }

  // Whether the text of node is kept as delivered in its arena text.
  static bool TextGoesToArena(const CXmlNode* node) {
    return node->rawTextMode == 1 && node->inArena_ && (node->data == nullptr || node->textInArena_);
  }

  // Appends parser text to a node of the arena in raw mode, straight into
  // its arena text: a first piece gets exactly its size; the text grows
  // where it stands while it is the arena's last allocation, else moves to
  // a block twice its size.
  void AppendArenaText(CXmlNode* node, const char* text, int n) {
    int64_t needed = int64_t(node->length) + n + 1;
    if (needed > node->capacity) {
      if (node->capacity == 0 && needed <= INT32_MAX) {
        // The first piece, most often the whole text.
        auto* bytes = static_cast<char*>(doc->arena_.Allocate(size_t(needed), 1));
        if (bytes == nullptr) {
          Fail("out of memory for %ld bytes of text", long(needed));
          return;
        }
        node->data = bytes;
        node->capacity = int(needed);
        node->textInArena_ = true;
      } else if (!GrowArenaText(node, needed)) {
        return;
      }
    }
    char* at = node->data + node->length;
    std::memcpy(at, text, size_t(n));
    at[n] = '\0';
    node->length += n;
  }

  // Gives the arena text of node room for needed bytes; false (the parser
  // stopped) when the arena is exhausted.
  [[gnu::noinline]] bool GrowArenaText(CXmlNode* node, int64_t needed) {
    CXmlArena& arena = doc->arena_;
    if (node->textInArena_ && arena.Extend(node->data, size_t(node->capacity), size_t(needed))) {
      node->capacity = int(needed);
      return true;
    }
    int64_t grown =
        node->capacity > 0 ? std::max<int64_t>(needed * 2 + 16, int64_t(node->capacity) * 2) : needed;
    void* block = grown <= INT32_MAX ? arena.Allocate(size_t(grown), 1) : nullptr;
    if (block == nullptr) {
      Fail("out of memory for %ld bytes of text", long(needed));
      return false;
    }
    auto* bytes = static_cast<char*>(block);
    if (node->length > 0) std::memcpy(bytes, node->data, size_t(node->length));
    node->data = bytes;
    node->capacity = int(grown);
    node->textInArena_ = true;
    return true;
  }

  // Gathers text of a node outside the arena, or decoded, in pending.
  [[gnu::noinline]] void AppendPending(CXmlNode* node, const char* text, int length) {
    if (node != pendingNode) {
      StoreText(false);
      pendingNode = node;
    }
    if (length == 1 && static_cast<unsigned char>(text[0]) < 0x80) {
      // Line breaks and the characters of references arrive one at a time and
      // decode to themselves.
      pending.AppendChar(text[0]);
    } else if (node->rawTextMode == 1) {
      pending.AppendBytes(length, text);
    } else {
      AppendDecoded(pending, length, text);
    }
  }

  // A new element for Push: in the arena when the document uses one (null
  // when it is exhausted), else on the heap.
  CXmlNode* NewNode(const char* name) {
    if (!doc->useArena) return std::make_unique<CXmlNode>(name, doc->rawTextMode, 0).release();
    // The name right after the node, in one allocation.
    size_t nameBytes = std::strlen(name) + 1;
    void* memory = doc->arena_.Allocate(sizeof(CXmlNode) + nameBytes, alignof(CXmlNode));
    if (memory == nullptr) return nullptr;
    char* nameCopy = static_cast<char*>(memory) + sizeof(CXmlNode);
    std::memcpy(nameCopy, name, nameBytes);
    return new (memory) CXmlNode(CXmlNode::ArenaTag{}, nameCopy, doc->rawTextMode);
  }

  [[gnu::noinline, gnu::cold]] void Fail(const char* format, long value) {
    if (limitError.IsEmpty()) limitError.Format(format, value);
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }

  bool CountText(int64_t count) {
    textRoom -= count;
    if (textRoom >= 0) return true;
    Fail("text longer than %ld bytes", long(doc->limits.maxTextBytes));
    return false;
  }

  // Takes node, links it after the current node's last child (or makes it
  // the root) and opens it.
  void Push(CXmlNode* node) {
    if (depth == 0) {
      doc->root.reset(node);
    } else {
      Open& top = Top();
      node->parent = top.node;
      node->next = nullptr;
      node->textOffset = top.node->length;
      if (top.tail == nullptr) {
        top.node->firstChild = node;
      } else {
        top.tail->next = node;
      }
      top.tail = node;
    }
    // A new node has no children; one an include grafted may have.
    OpenElement(node, node->firstChild != nullptr ? node->LastChild() : nullptr);
    doc->current = node;
  }

  // Bytes of the arena, or null (the parser stopped) when it is exhausted.
  char* ArenaBytes(size_t size) {
    auto* bytes = static_cast<char*>(doc->arena_.Allocate(size, 1));
    if (bytes == nullptr) Fail("out of memory for %ld bytes of attributes", long(size));
    return bytes;
  }

  // AddAttributes for a node of the arena: lists, arrays and texts in the
  // arena too, the same pairs as on the heap. The two lists and their
  // arrays take one allocation, and each pair one more (value, then name).
  void AddArenaAttributes(CXmlNode* node, const XML_Char** atts) {
    int pairs = 0;
    for (int i = 0; atts[i] != nullptr; i += 2)
      if (atts[i + 1] != nullptr && atts[i + 1][0] != '\0') ++pairs;
    if (pairs == 0) return;
    static_assert(sizeof(CStringList) % alignof(char*) == 0, "the arrays follow the lists aligned");
    const size_t listBytes = 2 * sizeof(CStringList) + 2 * sizeof(char*) * size_t(pairs);
    auto* lists = static_cast<char*>(doc->arena_.Allocate(listBytes, alignof(CStringList)));
    if (lists == nullptr) {
      Fail("out of memory for %ld attributes", long(pairs));
      return;
    }
    auto** nameSlots = reinterpret_cast<char**>(lists + 2 * sizeof(CStringList));
    char** valueSlots = nameSlots + pairs;
    int count = 0;
    for (int i = 0; atts[i] != nullptr; i += 2) {
      const char* value = atts[i + 1];
      if (value == nullptr || *value == '\0') continue;
      size_t index = size_t(i / 2);
      int length = index < size_t(kKeptLengths) ? valueLengths[index] : int(std::strlen(value));
      size_t nameBytes = std::strlen(atts[i]) + 1;
      char* kept = ArenaBytes(size_t(length) + 1 + nameBytes);
      if (kept == nullptr) return;
      if (node->rawTextMode == 1) {
        std::memcpy(kept, value, size_t(length) + 1);
      } else {
        DecodeInto(kept, length, value, decoded);
        if (kept[0] == '\0') continue;  // decoded to nothing (a leading "&#0;"): no attribute
      }
      char* name = kept + length + 1;
      std::memcpy(name, atts[i], nameBytes);
      nameSlots[count] = name;
      valueSlots[count] = kept;
      ++count;
    }
    if (count == 0) return;
    auto* names = new (lists) CStringList(0);
    auto* values = new (lists + sizeof(CStringList)) CStringList(0);
    names->items = nameSlots;
    values->items = valueSlots;
    names->count = values->count = count;
    names->capacity = values->capacity = pairs;
    node->attributeNames.reset(names);
    node->attributeValues.reset(values);
    node->attributesInArena_ = true;
  }

  void AddAttributes(CXmlNode* node, const XML_Char** atts) {
    if (node->inArena_ && node->attributeNames == nullptr) {
      AddArenaAttributes(node, atts);
      return;
    }
    for (int i = 0; atts[i] != nullptr; i += 2) {
      const char* value = atts[i + 1];
      if (value == nullptr || *value == '\0') continue;
      if (node->rawTextMode == 1) {
        node->AddAttribute(atts[i], value);
        continue;
      }
      size_t index = size_t(i / 2);
      int length = index < size_t(kKeptLengths) ? valueLengths[index] : int(std::strlen(value));
      char* owned = DecodeToHeap(length, value, decoded);
      if (owned == nullptr) {
        decoded.Empty();
        AppendDecoded(decoded, length, value);
        node->AddAttribute(atts[i], decoded.c_str());
        continue;
      }
      if (owned[0] == '\0') {
        // Decoded to nothing (a leading "&#0;"): no attribute, as AddAttribute has it.
        std::free(owned);
        continue;
      }
      if (node->attributeNames == nullptr) {
        node->attributeNames = std::make_unique<CStringList>(4);
        node->attributeValues = std::make_unique<CStringList>(4);
      }
      node->attributeNames->AddCopy(atts[i]);
      node->attributeValues->AddTake(&owned);
    }
  }

  bool ExpandInclude(const XML_Char** atts);
};

bool XmlParseState::ExpandInclude(const XML_Char** atts) {
  if (doc->includeDepth_ >= doc->limits.maxIncludeDepth) return false;
  const char* file = FindAttribute(atts, "file");
  if (file == nullptr || *file == '\0') return false;
  CStrBuf path;
  if (!doc->baseFolder.IsEmpty()) {
    path.Set(doc->baseFolder.c_str());
    path.AppendChar('/');
    path.Append(file);
    CollapseDotSegments(path);
  } else {
    path.Set(file);
  }

  const char* type = FindAttribute(atts, "type");
  std::unique_ptr<CStrBuf> content;
  if (type != nullptr && std::strncmp(type, "encrypted", 9) != 0) {
    content = ReadWholeFile(path.c_str(), nullptr, nullptr, "rb");
  } else if (XmlEncryptedFileReader reader = GetXmlEncryptedFileReader()) {
    content = reader(path.c_str());
  }
  if (content == nullptr || content->IsEmpty()) return false;
  if (const char* replace = FindAttribute(atts, "replace")) ApplyReplacements(replace, *content);

  CXmlDocument included(0, false);
  included.includeFlag = doc->includeFlag;
  included.expandIncludes = true;
  included.limits = doc->limits;
  included.includeDepth_ = doc->includeDepth_ + 1;
  included.Parse(*content, nullptr);
  if (included.root == nullptr) return false;

  // The element named by node (and matchatt) is taken out of the included tree.
  std::unique_ptr<CXmlNode> taken;
  const char* nodeName = FindAttribute(atts, "node");
  if (nodeName == nullptr || std::strcmp(nodeName, included.root->Name()) == 0) {
    taken = std::move(included.root);
  } else {
    CXmlNode* scope = included.root.get();
    std::string wanted(nodeName);
    size_t slash = wanted.find('/');
    if (slash != std::string::npos) {
      scope = scope->FindChild(wanted.substr(0, slash).c_str(), nullptr, true, std::strcmp);
      if (scope == nullptr) return false;
      wanted = wanted.substr(slash + 1);
    }
    CXmlNode* found = nullptr;
    const char* matchAtt = FindAttribute(atts, "matchatt");
    const char* eq = matchAtt != nullptr ? std::strchr(matchAtt, '=') : nullptr;
    if (eq != nullptr) {
      std::string attrName(matchAtt, size_t(eq - matchAtt));
      found =
          scope->FindChildByAttribute(wanted.c_str(), attrName.c_str(), eq + 1, nullptr, true, std::strcmp);
    } else {
      found = scope->FindChild(wanted.c_str(), nullptr, true, std::strcmp);
    }
    if (found == nullptr) return false;
    taken = found->parent != nullptr ? found->parent->DetachChild(found) : std::move(included.root);
  }

  if (FindAttribute(atts, "flatten") == nullptr) {
    CXmlNode* node = taken.release();
    Push(node);
    AddAttributes(node, atts);
    return true;
  }

  // Flatten: the taken element's children are grafted in its place; with
  // nothing to graft the include counts as failed, so that the end tag still
  // closes exactly the element this start tag opened.
  CXmlNode* first = taken->firstChild;
  if (first == nullptr) return false;
  if (depth == 0) {
    // No element to graft into: the first child alone becomes the root.
    Push(taken->DetachChild(first).release());
    return true;
  }
  Open& top = Top();
  while (taken->firstChild != nullptr) {
    CXmlNode* child = taken->firstChild;
    std::unique_ptr<CXmlNode> owned = taken->DetachChild(child);
    child->parent = top.node;
    if (top.tail == nullptr) {
      top.node->firstChild = owned.release();
    } else {
      top.tail->next = owned.release();
    }
    top.tail = child;
  }
  OpenElement(first, first->LastChild());
  doc->current = first;
  // Later elements of this include's body go into the first grafted child;
  // the parent's tail stays at the last grafted one.
  return true;
}

namespace {

void XMLCALL OnStartElement(void* userData, const XML_Char* name, const XML_Char** atts) {
  auto* s = static_cast<XmlParseState*>(userData);
  s->StoreText(true);
  if (name == nullptr || *name == '\0') return;
  if (s->reopen != nullptr && s->reopened < s->reopen->size()) {
    CXmlNode* node = (*s->reopen)[s->reopened++];
    s->OpenElement(node, node->LastChild());
    s->doc->current = node;
    return;
  }
  if (s->depth == 0 && s->rootIndex < 0) s->rootIndex = long(XML_GetCurrentByteIndex(s->parser));
  const XmlParseLimits& limits = s->doc->limits;
  if (s->depth >= limits.maxDepth) {
    s->Fail("elements nested deeper than %ld levels", long(limits.maxDepth));
    return;
  }
  int count = 0;
  for (; atts[2 * count] != nullptr; ++count) {
    size_t valueLength = std::strlen(atts[2 * count + 1]);
    if (valueLength > size_t(limits.maxAttributeBytes)) {
      s->Fail("attribute value longer than %ld bytes", long(limits.maxAttributeBytes));
      return;
    }
    if (!s->CountText(int64_t(valueLength))) return;
    if (count < XmlParseState::kKeptLengths) s->valueLengths[count] = int(valueLength);
  }
  if (count > limits.maxAttributes) {
    s->Fail("more than %ld attributes on one element", long(limits.maxAttributes));
    return;
  }
  if (s->doc->expandIncludes && std::strcmp(name, "xmlinclude") == 0 && s->ExpandInclude(atts)) return;
  if (--s->nodeRoom < 0) {
    s->Fail("more than %ld elements", long(limits.maxNodes));
    return;
  }
  CXmlNode* node = s->NewNode(name);
  if (node == nullptr) {
    s->Fail("out of memory at depth %ld", long(s->depth));
    return;
  }
  s->Push(node);
  if (count > 0) s->AddAttributes(node, atts);
}

void XMLCALL OnEndElement(void* userData, const XML_Char* name) {
  auto* s = static_cast<XmlParseState*>(userData);
  s->StoreText(false);
  if (name == nullptr || *name == '\0' || s->depth == 0) return;
  --s->depth;
  CXmlNode* up = s->doc->current != nullptr ? s->doc->current->parent : nullptr;
  s->doc->current = up;
}

void XMLCALL OnCharacterData(void* userData, const XML_Char* text, int length) {
  auto* s = static_cast<XmlParseState*>(userData);
  CXmlNode* node = s->doc->current;
  if (node == nullptr || length <= 0) return;
  if (!s->CountText(length)) return;
  if (XmlParseState::TextGoesToArena(node)) {
    s->AppendArenaText(node, text, length);
  } else {
    s->AppendPending(node, text, length);
  }
}

void XMLCALL OnStartCdata(void* userData) {
  auto* s = static_cast<XmlParseState*>(userData);
  s->doc->inCdata = 1;
  if (s->doc->keepCdata != 0 && s->doc->current != nullptr) s->doc->current->cdata = 1;
}

void XMLCALL OnEndCdata(void* userData) { static_cast<XmlParseState*>(userData)->doc->inCdata = 0; }

// expat's byte-to-Unicode map of a single-byte charset of the charset
// table, for the encodings expat does not know itself; false when the name
// has no such table.
bool SingleByteMap(const char* name, int map[256]) {
  int index = CharsetIndexByMimeName(name);
  if (index < 0 || !IsSingleByteCharset(index)) return false;
  const CAbstractCharsetCodec* codec = CCharsetCodecRegistry::Instance().GetCodec(index);
  const CodePageTable* table = codec != nullptr ? codec->Table() : nullptr;
  if (table == nullptr) return false;
  for (int i = 0; i < 256; ++i) map[i] = (*table)[size_t(i)] <= 0xFFFF ? int((*table)[size_t(i)]) : -1;
  return true;
}

// The folder of the double-byte code tables, beside the executable.
constexpr char kCodeTableFolder[] = "./codetables";

// The charsets expat reads through ConvertMultiByte; its data points at one.
constexpr int kMultiByteCharsets[] = {kCharsetGb2312, kCharsetBig5, kCharsetKorean, kCharsetShiftJis,
                                      kCharsetEucJp};

// The character of one multibyte sequence for expat; U+FFFD for a sequence
// the table has no character for. EUC-JP is read through the Shift_JIS map.
int XMLCALL ConvertMultiByte(void* data, const char* sequence) {
  const int charset = *static_cast<const int*>(data);
  const DoubleByteMap* map = GetDoubleByteMap(charset == kCharsetEucJp ? kCharsetShiftJis : charset);
  const auto* p = reinterpret_cast<const unsigned char*>(sequence);
  unsigned code = 0;
  if (map == nullptr) {
    code = 0;
  } else if (charset != kCharsetEucJp) {
    code = map->forward[p[0] | (unsigned(p[1]) << 8)];
  } else if (p[0] == 0x8E) {
    // Half-width katakana: the Shift_JIS byte itself.
    if (p[1] >= 0xA1 && p[1] <= 0xDF) code = map->forward[p[1]];
  } else if (p[0] != 0x8F && p[1] >= 0xA1 && p[1] <= 0xFE) {
    // JIS X 0208 (the JIS X 0212 sequences after 8F have no table).
    uint8_t pair[2];
    JisToSjisPair(uint8_t(p[0] & 0x7F), uint8_t(p[1] & 0x7F), pair);
    code = map->forward[pair[0] | (unsigned(pair[1]) << 8)];
  }
  return code != 0 ? int(code) : 0xFFFD;
}

// expat's map of a double-byte charset (17-20) or EUC-JP (22): ASCII as
// itself, lead bytes marking sequences of two (three for EUC-JP's 8F), other
// bytes their character of the table, U+FFFD when it has none. Every byte
// that may start a sequence in the wider code page (GBK, CP949, CP950) counts
// as a lead, so that no trail byte is ever read as markup. False when the
// table cannot be loaded.
bool MultiByteMap(int charset, XML_Encoding* info) {
  const int* data = nullptr;
  for (const int& candidate : kMultiByteCharsets)
    if (candidate == charset) data = &candidate;
  const int tableCharset = charset == kCharsetEucJp ? kCharsetShiftJis : charset;
  if (data == nullptr || LoadCodeTable(tableCharset, kCodeTableFolder) != 0) return false;
  const DoubleByteMap* map = GetDoubleByteMap(tableCharset);
  if (map == nullptr) return false;
  for (int b = 0; b < 256; ++b) {
    int value = 0;
    if (b < 0x80) {
      value = b;
    } else if (charset == kCharsetEucJp) {
      value = b == 0x8F ? -3 : (b == 0x8E || (b >= 0xA1 && b <= 0xFE)) ? -2 : 0xFFFD;
    } else if (charset == kCharsetShiftJis ? IsShiftJisLeadByte(unsigned(b)) : (b >= 0x81 && b <= 0xFE)) {
      value = -2;
    } else {
      value = map->forward[b] != 0 ? map->forward[b] : 0xFFFD;
    }
    info->map[b] = value;
  }
  info->data = const_cast<int*>(data);
  info->convert = ConvertMultiByte;
  info->release = nullptr;
  return true;
}

// Encodings expat does not know itself: a single-byte charset of the charset
// table gives expat its byte-to-Unicode map, a double-byte one (and EUC-JP)
// its map of lead bytes and a converter of sequences; anything else fails
// the parse with expat's unknown-encoding error.
int XMLCALL OnUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  int charset = CharsetIndexByEncodingName(name);
  if ((charset >= kCharsetGb2312 && charset <= kCharsetShiftJis) || charset == kCharsetEucJp)
    return MultiByteMap(charset, info) ? XML_STATUS_OK : XML_STATUS_ERROR;
  if (!SingleByteMap(name, info->map)) return XML_STATUS_ERROR;
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

// The HTML 4.01 named references as a document type's entity declarations,
// each its character reference; made once.
const std::string& HtmlEntityDeclarations() {
  static const std::string declarations = [] {
    std::string text;
    HtmlEntityTable table = HtmlEntities();
    for (int i = 0; i < table.count; ++i) {
      text += "<!ENTITY ";
      text += table.rows[i].name;
      text += " \"&#";
      text += std::to_string(table.rows[i].codePoint);
      text += ";\">\n";
    }
    return text;
  }();
  return declarations;
}

// Outside entities are never opened. The outside document type (the one
// given by XML_UseForeignDTD, or the one a DOCTYPE names, such as Netscape's
// RSS 0.91 DTD) is read as the built-in HTML entity declarations.
int XMLCALL OnExternalEntityRef(XML_Parser parser, const XML_Char* context, const XML_Char*, const XML_Char*,
                                const XML_Char*) {
  // An outside general entity (a context names where it is referenced).
  if (context != nullptr) return XML_STATUS_OK;
  XML_Parser declarations = XML_ExternalEntityParserCreate(parser, context, "US-ASCII");
  if (declarations == nullptr) return XML_STATUS_ERROR;
  const std::string& text = HtmlEntityDeclarations();
  bool parsed = XML_Parse(declarations, text.data(), int(text.size()), XML_TRUE) != XML_STATUS_ERROR;
  XML_ParserFree(declarations);
  return parsed ? XML_STATUS_OK : XML_STATUS_ERROR;
}

// With a document type in place, expat skips a reference to an entity no
// declaration names instead of refusing it; in content it stays the error
// it is without one.
void XMLCALL OnSkippedEntity(void* userData, const XML_Char*, int isParameterEntity) {
  if (isParameterEntity) return;
  auto* s = static_cast<XmlParseState*>(userData);
  if (s->limitError.IsEmpty()) s->limitError.Set(XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY));
  if (!s->skippedEntity) s->stopIndex = long(XML_GetCurrentByteIndex(s->parser));
  s->skippedEntity = true;
  XML_StopParser(s->parser, XML_FALSE);
}

// The UTF-8 form of each byte of a single-byte document, where it reads
// exactly as expat reads that byte in the document's own encoding: ASCII
// as itself, every other byte as the character its map gives. A byte expat
// would refuse (unmapped, a surrogate, U+FFFE, U+FFFF) has length 0.
// The fourth byte of each form repeats its length, so that one load gives
// both.
struct Utf8ByteMap {
  uint8_t length[256] = {};
  char bytes[256][4] = {};
};

// The map for expat's map of an encoding; false when expat would refuse the
// encoding, or read an ASCII byte as something else, so that the document
// is left to expat.
bool MakeUtf8ByteMap(const int map[256], Utf8ByteMap& out) {
  for (int i = 0; i < 256; ++i) {
    int c = map[i];
    if (i < 0x80) {
      if (c != i) return false;
      out.length[i] = 1;
      out.bytes[i][0] = char(i);
      continue;
    }
    if (c == -1 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) continue;  // a byte expat refuses
    if (c < 0x80) return false;
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) continue;
    auto* b = reinterpret_cast<unsigned char*>(out.bytes[i]);
    if (c < 0x800) {
      b[0] = (unsigned char)(0xC0 | (c >> 6));
      b[1] = (unsigned char)(0x80 | (c & 0x3F));
      out.length[i] = 2;
    } else {
      b[0] = (unsigned char)(0xE0 | (c >> 12));
      b[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
      b[2] = (unsigned char)(0x80 | (c & 0x3F));
      out.length[i] = 3;
    }
  }
  for (int i = 0; i < 256; ++i) out.bytes[i][3] = char(out.length[i]);
  return true;
}

const Utf8ByteMap& Latin1Map() {
  static const Utf8ByteMap map = [] {
    int identity[256];
    for (int i = 0; i < 256; ++i) identity[i] = i;
    Utf8ByteMap m;
    MakeUtf8ByteMap(identity, m);
    return m;
  }();
  return map;
}

// The map of a single-byte charset expat does not know, kept per thread;
// null when there is none.
const Utf8ByteMap* UnknownEncodingMap(const char* name) {
  struct Entry {
    int index;
    std::unique_ptr<Utf8ByteMap> map;  // null: left to expat
  };
  thread_local std::vector<Entry> known;
  int index = CharsetIndexByMimeName(name);
  if (index < 0) return nullptr;
  for (const Entry& entry : known)
    if (entry.index == index) return entry.map.get();
  int map[256];
  if (!SingleByteMap(name, map)) return nullptr;  // not kept: the tables may appear later
  auto made = std::make_unique<Utf8ByteMap>();
  if (!MakeUtf8ByteMap(map, *made)) made.reset();
  known.push_back({index, std::move(made)});
  return known.back().map.get();
}

inline bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoding named by the XML declaration at the start of text, read as
// expat reads its pseudo-attributes; false when there is none.
bool DeclaredEncoding(const char* text, int length, std::string& name) {
  constexpr int kMaxDeclaration = 512;
  const char* end = text + std::min(length, kMaxDeclaration);
  if (end - text < 6 || std::memcmp(text, "<?xml", 5) != 0 || !IsXmlBlank(text[5])) return false;
  const char* p = text + 5;
  for (;;) {
    while (p < end && IsXmlBlank(*p)) ++p;
    const char* key = p;
    while (p < end && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) ++p;
    if (p == key) return false;
    std::string_view keyName(key, size_t(p - key));
    while (p < end && IsXmlBlank(*p)) ++p;
    if (p >= end || *p != '=') return false;
    ++p;
    while (p < end && IsXmlBlank(*p)) ++p;
    if (p >= end || (*p != '"' && *p != '\'')) return false;
    char quote = *p++;
    const char* value = p;
    while (p < end && *p != quote) ++p;
    if (p >= end) return false;
    if (keyName == "encoding") {
      name.assign(value, size_t(p - value));
      return true;
    }
    ++p;
  }
}

// Whether the prolog (up to the first element) holds "<!DOCTYPE": comments
// and processing instructions are skipped whole; whatever else is not an
// element counts as a document type.
bool MayHaveDocumentType(const char* text, int length) {
  const char* end = text + length;
  const char* p = text;
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
    if (p == nullptr || end - p < 2) return false;
    const char* close = nullptr;
    if (p[1] == '?') {
      close = static_cast<const char*>(memmem(p + 2, size_t(end - p - 2), "?>", 2));
    } else if (end - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
      close = static_cast<const char*>(memmem(p + 4, size_t(end - p - 4), "-->", 3));
    } else {
      return p[1] == '!';
    }
    if (close == nullptr) return false;  // unterminated: expat refuses the document
    p = close + 2;
  }
}

// The map to turn a document into UTF-8 before the parse, where expat would
// otherwise convert it character by character: ISO-8859-1 and the
// single-byte charsets expat does not know. Documents with a document type
// are left alone, since their entities' amplification is measured over
// the bytes as they are.
const Utf8ByteMap* TranscodingMap(const char* encoding, const char* text, int length) {
  // UTF-16 text is read as UTF-16 by expat, whatever the encoding asked for.
  int markBytes = 0;
  if (DetectUtf16(text, length, &markBytes) != Utf16Order::kNone) return nullptr;
  if (MayHaveDocumentType(text, length)) return nullptr;
  if (encoding != nullptr) return std::strcmp(encoding, "ISO-8859-1") == 0 ? &Latin1Map() : nullptr;
  std::string name;
  if (!DeclaredEncoding(text, length, name)) return nullptr;
  static constexpr const char* kExpatOwn[] = {"UTF-8", "UTF-16", "UTF-16BE", "UTF-16LE", "US-ASCII"};
  for (const char* own : kExpatOwn)
    if (strcasecmp(name.c_str(), own) == 0) return nullptr;
  if (strcasecmp(name.c_str(), "ISO-8859-1") == 0) return &Latin1Map();
  return UnknownEncodingMap(name.c_str());
}

// A copy of text whose declaration says standalone="no" (same length) where
// it said yes; false when it does not say yes.
bool WithoutStandalone(const char* text, int length, std::string& copy) {
  constexpr int kMaxDeclaration = 512;
  if (length < 6 || std::memcmp(text, "<?xml", 5) != 0) return false;
  std::string_view declaration(text, size_t(std::min(length, kMaxDeclaration)));
  size_t close = declaration.find("?>");
  if (close == std::string_view::npos) return false;
  declaration = declaration.substr(0, close);
  size_t at = declaration.find("standalone=\"yes\"");
  if (at == std::string_view::npos) at = declaration.find("standalone='yes'");
  if (at == std::string_view::npos) return false;
  copy.assign(text, size_t(length));
  copy.replace(at + 11, 5, copy[at + 11] == '"' ? "\"no\" " : "'no' ");
  return true;
}

// Whether the document declares JIS (ISO-2022-JP); an encoding asked for
// (UTF-8, UTF-16 or ISO-8859-1) outweighs the declaration.
bool IsJisDocument(const char* encoding, const char* text, int length) {
  std::string name;
  if (encoding != nullptr || !DeclaredEncoding(text, length, name)) return false;
  if (strcasestr(name.c_str(), "JIS") == nullptr && name.find("2022") == std::string::npos) return false;
  return CharsetIndexByEncodingName(name.c_str()) == kCharsetJis;
}

// Bytes of text in UTF-8 by map, and the three spare bytes ToUtf8's last
// store needs; -1 when a byte has no UTF-8 form there.
int64_t Utf8Room(const Utf8ByteMap& map, const char* text, int length) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  int64_t total = int64_t(length) + 3;
  for (int i = 0; i < length; ++i) {
    if (in[i] < 0x80) continue;
    if (map.length[in[i]] == 0) return -1;
    total += map.length[in[i]] - 1;
  }
  return total;
}

// Writes text in UTF-8 by map to out, which holds 3 * length + 1 bytes or
// Utf8Room's count; the bytes written, or -1 at the first byte without a
// UTF-8 form there.
int64_t ToUtf8(const Utf8ByteMap& map, const char* text, int length, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  char* const start = out;
  int i = 0;
  // One byte through the map: four bytes stored always, the last is spare room.
  auto mapOne = [&](unsigned char c) {
    uint32_t form;
    std::memcpy(&form, map.bytes[c], 4);
    std::memcpy(out, &form, 4);
    int n = std::endian::native == std::endian::little ? int(form >> 24) : int(form & 0xFF);
    out += n;
    return n != 0;
  };
  while (i < length) {
    const int plain = int(CopyAscii(text + i, size_t(length - i), out));
    out += plain;
    i += plain;
    if (i >= length) break;
    // A lone high byte among ASCII (accented letters of Latin text): mapped
    // alone, and the next run starts after it.
    if (i + 1 < length && in[i + 1] < 0x80) {
      if (!mapOne(in[i])) return -1;
      ++i;
      continue;
    }
    // A run of bytes (text in another script), high ones through the map.
    for (int stop = std::min(length, i + 16); i < stop; ++i)
      if (!mapOne(in[i])) return -1;
  }
  return out - start;
}

// Parsers for reuse: each thread keeps one spare, reset between documents,
// so that a document costs no parser set-up, and its buffer is kept unless
// it grew past kMaxKeptDocument.
class ParserLease {
 public:
  static constexpr int kMaxKeptDocument = 1 << 20;

  ParserLease() : parser_(std::move(Spare())) {}
  ~ParserLease() {
    if (parser_ != nullptr && largest_ <= kMaxKeptDocument && Spare() == nullptr)
      Spare() = std::move(parser_);
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  // A parser ready for a new document in encoding (null: the document's
  // own); null when out of memory. length: the document's size.
  XML_Parser Begin(const char* encoding, int length) {
    largest_ = std::max(largest_, length);
    if (parser_ != nullptr && XML_ParserReset(parser_.get(), encoding) == XML_TRUE) return parser_.get();
    parser_.reset(XML_ParserCreate(encoding));
    return parser_.get();
  }

 private:
  static ParserPtr& Spare() {
    thread_local ParserPtr spare;
    return spare;
  }

  ParserPtr parser_;
  int largest_ = 0;
};

// Errors of a text that ends before its document does.
bool IsCutShortError(int code) {
  switch (code) {
    case XML_ERROR_NO_ELEMENTS:
    case XML_ERROR_UNCLOSED_TOKEN:
    case XML_ERROR_PARTIAL_CHAR:
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
      return true;
    default:
      return false;
  }
}

inline bool IsNameStartByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

inline bool IsNameByte(unsigned char c) {
  return IsNameStartByte(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The length of the reference that starts at text[i] ('&'): "&name;",
// "&#digits;" or "&#xhex;"; 0 when none starts there.
size_t ReferenceLength(const unsigned char* text, size_t length, size_t i) {
  size_t j = i + 1;
  if (j < length && text[j] == '#') {
    ++j;
    bool hex = j < length && text[j] == 'x';
    if (hex) ++j;
    size_t digits = j;
    while (j < length && (hex ? std::isxdigit(text[j]) != 0 : (text[j] >= '0' && text[j] <= '9'))) ++j;
    return j > digits && j < length && text[j] == ';' ? j + 1 - i : 0;
  }
  if (j >= length || !IsNameStartByte(text[j])) return 0;
  while (j < length && IsNameByte(text[j])) ++j;
  return j < length && text[j] == ';' ? j + 1 - i : 0;
}

// Where the markup opened at text[i] ('<') ends when it is a comment, a
// CDATA section, a processing instruction or a document type, whose
// ampersands are not references (the end of the text when it does not
// close); i itself for other markup.
size_t SkipLiteralMarkup(const char* text, size_t length, size_t i) {
  auto after = [&](const char* close, size_t from) {
    const void* at = memmem(text + from, length - from, close, std::strlen(close));
    return at == nullptr ? length : size_t(static_cast<const char*>(at) - text) + std::strlen(close);
  };
  std::string_view rest(text + i, length - i);
  if (rest.starts_with("<!--")) return after("-->", i + 4);
  if (rest.starts_with("<![CDATA[")) return after("]]>", i + 9);
  if (rest.starts_with("<?")) return after("?>", i + 2);
  if (!rest.starts_with("<!DOCTYPE")) return i;
  // The document type ends at the first '>' outside its internal subset
  // and outside quotes.
  bool subset = false;
  char quote = 0;
  for (size_t j = i + 9; j < length; ++j) {
    char c = text[j];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      subset = true;
    } else if (c == ']') {
      subset = false;
    } else if (c == '>' && !subset) {
      return j + 1;
    }
  }
  return length;
}

// A copy of text with every '&' that starts no reference written "&amp;",
// counted in repair; false (nothing counted) when there is none, or when
// the copy would be longer than maxBytes. UTF-16 is left as it is.
bool EscapeBareAmpersands(const char* text, int length, int maxBytes, std::string& out, XmlRepair& repair) {
  int markBytes = 0;
  if (DetectUtf16(text, length, &markBytes) != Utf16Order::kNone) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const size_t n = size_t(length);
  auto find = [&](char c, size_t from) {
    const void* at = from < n ? std::memchr(text + from, c, n - from) : nullptr;
    return at == nullptr ? n : size_t(static_cast<const char*>(at) - text);
  };
  // Calls visit with the place of each '&' that starts no reference.
  auto scan = [&](auto&& visit) {
    size_t amp = find('&', 0);
    size_t lt = find('<', 0);
    while (amp < n) {
      if (lt < amp) {
        const size_t end = SkipLiteralMarkup(text, n, lt);
        if (end > lt && amp < end) amp = find('&', end);
        lt = find('<', std::max(end, lt + 1));
        continue;
      }
      const size_t i = amp;
      amp = find('&', i + 1);
      if (ReferenceLength(bytes, n, i) == 0) visit(i);
    }
  };
  size_t count = 0;
  size_t first = 0;
  scan([&](size_t i) {
    if (count++ == 0) first = i;
  });
  // Each becomes five bytes: the copy stays within the document limit.
  if (count == 0 || int64_t(n) + int64_t(count) * 4 > maxBytes) return false;
  repair.ampersandLine = 1 + long(std::count(text, text + first, '\n'));
  out.reserve(n + count * 4);
  size_t copied = 0;
  scan([&](size_t i) {
    if (i + 1 < n && text[i + 1] == '#') {
      ++repair.cutReferences;
    } else {
      ++repair.bareAmpersands;
    }
    out.append(text + copied, i - copied);
    out.append("&amp;");
    copied = i + 1;
  });
  out.append(text + copied, n - copied);
  return true;
}

}  // namespace

void XmlRepair::Clear() {
  bareAmpersands = 0;
  cutReferences = 0;
  ampersandLine = 0;
  trailingIgnored = false;
  cut = false;
  endedEarly = false;
  resyncs = 0;
  resyncLine = 0;
  resyncFault.Empty();
  closedOpen = 0;
  closedOpenLine = 0;
  closedOpenName.Empty();
  strayEndTags = 0;
  strayEndLine = 0;
  faultLine = 0;
  fault.Empty();
  unfinished = nullptr;
}

void XmlRepair::Describe(CStrBuf& out) const {
  out.Empty();
  auto separate = [&out] {
    if (!out.IsEmpty()) out.Append(", ");
  };
  if (bareAmpersands > 0 || cutReferences > 0) {
    if (bareAmpersands > 0) out.AppendFormat("%d bare '&' read as text", bareAmpersands);
    if (cutReferences > 0) {
      separate();
      out.AppendFormat("%d cut character reference%s read as text", cutReferences,
                       cutReferences > 1 ? "s" : "");
    }
    out.AppendFormat(" (first at line %ld)", ampersandLine);
  }
  if (resyncs > 0) {
    separate();
    out.AppendFormat("%d fault%s read past to the next story (first at line %ld: %s)", resyncs,
                     resyncs > 1 ? "s" : "", resyncLine, resyncFault.c_str());
  }
  if (closedOpen > 0) {
    separate();
    out.AppendFormat("%d element%s left open closed at the end of %s parent (first <%s>, closed at line %ld)",
                     closedOpen, closedOpen > 1 ? "s" : "", closedOpen > 1 ? "their" : "its",
                     closedOpenName.c_str(), closedOpenLine);
  }
  if (strayEndTags > 0) {
    separate();
    out.AppendFormat("%d end tag%s of no open element ignored (first at line %ld)", strayEndTags,
                     strayEndTags > 1 ? "s" : "", strayEndLine);
  }
  if (trailingIgnored) {
    separate();
    out.AppendFormat("text after the root element ignored from line %ld (%s)", faultLine, fault.c_str());
  }
  if (cut) {
    separate();
    if (endedEarly) {
      out.AppendFormat("the document ends early at line %ld (%s)", faultLine, fault.c_str());
    } else {
      out.AppendFormat("the document breaks at line %ld (%s)", faultLine, fault.c_str());
    }
  }
}

CXmlDocument::CXmlDocument(int rawMode, bool keepCdataFlag)
    : rawTextMode(rawMode), keepCdata(keepCdataFlag ? 1 : 0) {}

CXmlDocument::~CXmlDocument() {
  // The tree first: its nodes may live in the arena.
  DropRoot();
}

void CXmlDocument::DropRoot() {
  if (root != nullptr && root->InArena()) {
    CXmlNode::DestroyArenaTree(root.release());
  } else {
    root.reset();
  }
}

int CXmlDocument::Parse(int length, const char* text, CStrBuf* error) {
  repair.Clear();
  refused_ = false;
  faultNode_ = nullptr;
  if (text == nullptr || length <= 0) return kXmlNoText;
  const char* encoding = EncodingName(encodingMode);
  ParserLease lease;
  DropRoot();
  current = nullptr;
  inCdata = 0;

  if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    length -= 3;
  }
  if (length > limits.maxDocumentBytes) {
    if (error != nullptr) error->Format("error 'document longer than %d bytes'", limits.maxDocumentBytes);
    return kXmlParseError;
  }

  // JIS switches its character sets with escapes, which expat's map of an
  // encoding cannot follow: it is read as the Shift_JIS it converts to.
  std::string shiftJis;
  if (IsJisDocument(encoding, text, length)) {
    std::string jis(text, size_t(length));
    shiftJis.resize(JapaneseOutputSize(jis.size()));
    JisToSjis(shiftJis.data(), shiftJis.size(), jis.c_str());
    shiftJis.resize(std::strlen(shiftJis.c_str()));
    text = shiftJis.data();
    length = int(shiftJis.size());
    encoding = "Shift_JIS";
  }

  int result = ParseDocument(&lease, encoding, text, length, error);
  if (result == kXmlOk || !recover || refused_) return result;
  return Recover(&lease, encoding, text, length, error);
}

int CXmlDocument::ParseDocument(void* parserLease, const char* encoding, const char* text, int length,
                                CStrBuf* error) {
  auto& lease = *static_cast<ParserLease*>(parserLease);
  if (!htmlEntities) return ParseText(&lease, encoding, text, length, error, false);
  // A reference to an entity no declaration names may be one of HTML's: the
  // text is read again with their declarations.
  CStrBuf firstError;
  int result = ParseText(&lease, encoding, text, length, &firstError, false);
  if (result != kXmlOk && lastError_ == XML_ERROR_UNDEFINED_ENTITY) {
    // The built-in declarations stand for the document's own, also in a
    // document that says it needs no outside ones.
    std::string copy;
    if (WithoutStandalone(text, length, copy)) {
      text = copy.data();
      length = int(copy.size());
    }
    return ParseText(&lease, encoding, text, length, error, true);
  }
  if (result != kXmlOk && error != nullptr) error->TakeFrom(firstError);
  return result;
}

int CXmlDocument::Recover(void* parserLease, const char* encoding, const char* text, int length,
                          CStrBuf* error) {
  // A fault after the root element's end leaves the document before it
  // whole; else bare ampersands first: the text is read again with each as
  // "&amp;".
  const bool trailing = faultDepth_ == 0 && root != nullptr;
  std::string escaped;
  if (!trailing && EscapeBareAmpersands(text, length, limits.maxDocumentBytes, escaped, repair)) {
    CStrBuf again;
    int result = ParseDocument(parserLease, encoding, escaped.data(), int(escaped.size()), &again);
    if (result == kXmlOk) return kXmlRepaired;
    if (refused_) {
      // The longer text met a limit: refused as the limit reads.
      repair.Clear();
      if (error != nullptr) error->TakeFrom(again);
      return result;
    }
  }
  if (!escaped.empty()) {
    // The faults left are the escaped text's.
    text = escaped.data();
    length = int(escaped.size());
  }
  // The last run's fault: after the root element's end, or inside it.
  if (root == nullptr) {
    repair.Clear();
    return kXmlParseError;
  }
  int markBytes = 0;
  if (!storyNames.empty() && DetectUtf16(text, length, &markBytes) == Utf16Order::kNone)
    return Resynchronise(parserLease, encoding, text, length, error);
  repair.faultLine = faultLine_;
  repair.fault.Set(faultText_.c_str());
  repair.endedEarly = IsCutShortError(lastError_);
  if (faultDepth_ == 0) {
    repair.trailingIgnored = true;
  } else {
    repair.cut = true;
    repair.unfinished = faultNode_;
  }
  return kXmlRepaired;
}

namespace {

// Faults one document is read past at most; the fault after them ends it.
constexpr int kMaxResyncs = 1000;
// The prolog a resumed run reads again (declaration, document type) at
// most; a longer one is given as its declaration alone.
constexpr long kMaxResumeProlog = 16 << 10;

long LineAt(const char* text, long offset) { return 1 + long(std::count(text, text + offset, '\n')); }

bool IsStoryElement(const std::vector<std::string>& names, const CXmlNode* node) {
  for (const std::string& name : names)
    if (name == node->Name()) return true;
  return false;
}

bool IsContainerElement(const std::vector<std::string>& names, const CXmlNode* node) {
  const char* colon = std::strchr(node->Name(), ':');
  const char* local = colon != nullptr ? colon + 1 : node->Name();
  for (const std::string& name : names)
    if (name == local) return true;
  return false;
}

// The offset of the first start tag of a story at or after from; -1 when
// there is none. One pass, whatever the number of names.
long NextStoryStart(const char* text, long length, long from, const std::vector<std::string>& names) {
  for (long p = from; p < length; ++p) {
    const void* lt = std::memchr(text + p, '<', size_t(length - p));
    if (lt == nullptr) return -1;
    p = long(static_cast<const char*>(lt) - text);
    for (const std::string& name : names) {
      const long n = long(name.size());
      if (length - p <= n + 1 || std::memcmp(text + p + 1, name.data(), size_t(n)) != 0) continue;
      const char after = text[p + 1 + n];
      if (IsXmlBlank(after) || after == '>' || after == '/') return p;
    }
  }
  return -1;
}

// Moves the first story among element's children, and every child after
// it, out of element to follow it: an element left open holds no stories
// of its own.
void MoveStoriesOut(CXmlNode* element, const std::vector<std::string>& names) {
  CXmlNode* parent = element->parent;
  if (parent == nullptr) return;
  CXmlNode* before = nullptr;
  CXmlNode* first = element->firstChild;
  while (first != nullptr && !IsStoryElement(names, first)) {
    before = first;
    first = first->next;
  }
  if (first == nullptr) return;
  if (before != nullptr) {
    before->next = nullptr;
  } else {
    element->firstChild = nullptr;
  }
  CXmlNode* last = first;
  for (CXmlNode* child = first; child != nullptr; child = child->next) {
    child->parent = parent;
    child->textOffset = element->textOffset;
    last = child;
  }
  last->next = element->next;
  element->next = first;
}

// The end tag at text[offset] ("</name>", blanks allowed before '>'; expat
// places a mismatch at the name): its name and the offset after it; false
// when none is there.
bool EndTagAt(const char* text, long length, long offset, std::string_view& name, long& after) {
  if (offset >= 2 && offset <= length && text[offset - 2] == '<' && text[offset - 1] == '/') offset -= 2;
  if (offset < 0 || length - offset < 4 || text[offset] != '<' || text[offset + 1] != '/') return false;
  long p = offset + 2;
  while (p < length && !IsXmlBlank(text[p]) && text[p] != '>' && text[p] != '<') ++p;
  name = std::string_view(text + offset + 2, size_t(p - offset - 2));
  while (p < length && IsXmlBlank(text[p])) ++p;
  if (name.empty() || p >= length || text[p] != '>') return false;
  after = p + 1;
  return true;
}

}  // namespace

int CXmlDocument::Resynchronise(void* parserLease, const char* encoding, const char* text, int length,
                                CStrBuf* error) {
  auto& lease = *static_cast<ParserLease*>(parserLease);
  // What each resumed run reads before the tags that open the elements
  // again: the document's prolog, so that it reads the bytes and entities
  // as the first run did.
  std::string prolog;
  if (rootIndex_ > 0 && rootIndex_ <= kMaxResumeProlog && rootIndex_ <= length) {
    prolog.assign(text, size_t(rootIndex_));
  } else if (length > 5 && std::memcmp(text, "<?xml", 5) == 0) {
    const void* close = memmem(text, size_t(std::min(length, 512)), "?>", 2);
    if (close != nullptr) prolog.assign(text, size_t(static_cast<const char*>(close) - text + 2));
  }
  if (htmlEntities) {
    std::string copy;
    if (WithoutStandalone(prolog.data(), int(prolog.size()), copy)) prolog = copy;
  }

  long resumedAt = -1;  // where the last resumed run took up the text; -1: the first run
  long headBytes = 0;   // the bytes that run read before text[resumedAt]
  for (int round = 0;; ++round) {
    if (refused_) {
      // A limit holds for the whole document, resumed runs and all.
      repair.Clear();
      if (error != nullptr) error->Format("error '%s'", faultText_.c_str());
      return kXmlParseError;
    }
    long offset = resumedAt < 0 ? faultIndex_ : resumedAt + (faultIndex_ - headBytes);
    const bool inHead = resumedAt >= 0 && faultIndex_ < headBytes;
    if (offset < 0 || offset > length || inHead) offset = std::clamp<long>(offset, 0, length);
    auto line = [&] { return resumedAt < 0 ? faultLine_ : LineAt(text, offset); };
    if (faultDepth_ == 0) {
      // The root element ended before the fault: the rest is ignored.
      repair.trailingIgnored = true;
      repair.faultLine = line();
      repair.fault.Set(faultText_.c_str());
      return kXmlRepaired;
    }
    std::vector<CXmlNode*> chain;  // the open elements, the root first
    for (CXmlNode* node = faultNode_; node != nullptr; node = node->parent) chain.push_back(node);
    std::reverse(chain.begin(), chain.end());

    // Where the text is taken up again, and the open elements around it.
    std::vector<CXmlNode*> reopen;
    long resumeAt = -1;
    const bool cutShort = IsCutShortError(lastError_);
    std::string_view endName;
    long afterEnd = 0;
    if (!cutShort && !inHead && round < kMaxResyncs && lastError_ == XML_ERROR_TAG_MISMATCH &&
        EndTagAt(text, length, offset, endName, afterEnd)) {
      size_t closes = chain.size();  // the open element this end tag closes
      for (size_t k = chain.size() - 1; k-- > 0;) {
        if (endName == chain[k]->Name()) {
          closes = k;
          break;
        }
      }
      if (closes < chain.size()) {
        for (size_t k = chain.size() - 1; k > closes; --k) MoveStoriesOut(chain[k], storyNames);
        if (repair.closedOpen++ == 0) {
          repair.closedOpenLine = line();
          repair.closedOpenName.Set(chain.back()->Name());
        }
        if (closes == 0) return kXmlRepaired;  // the root's end: the document is complete
        reopen.assign(chain.begin(), chain.begin() + long(closes));
      } else {
        if (repair.strayEndTags++ == 0) repair.strayEndLine = line();
        reopen = chain;
      }
      resumeAt = afterEnd;
    } else if (!cutShort && !inHead && round < kMaxResyncs) {
      const long story = NextStoryStart(text, length, offset + 1, storyNames);
      size_t open = chain.size();  // the story at the fault
      for (size_t k = chain.size(); k-- > 1;) {
        if (IsStoryElement(storyNames, chain[k])) {
          open = k;
          break;
        }
      }
      if (story >= 0) {
        if (open < chain.size()) {
          reopen.assign(chain.begin(), chain.begin() + long(open));
          chain[open]->parent->DeleteChild(chain[open]);
        } else {
          size_t container = 0;
          for (size_t k = chain.size(); k-- > 0;) {
            if (IsContainerElement(storyContainers, chain[k])) {
              container = k;
              break;
            }
          }
          reopen.assign(chain.begin(), chain.begin() + long(container) + 1);
        }
        if (repair.resyncs++ == 0) {
          repair.resyncLine = line();
          repair.resyncFault.Set(faultText_.c_str());
        }
        resumeAt = story;
      }
    }
    XML_Parser parser = nullptr;
    if (resumeAt > resumedAt) {
      std::string head = prolog;
      for (const CXmlNode* node : reopen) {
        head += '<';
        head += node->Name();
        head += '>';
      }
      parser =
          lease.Begin(encoding, int(std::min<int64_t>(INT_MAX, int64_t(head.size()) + length - resumeAt)));
      if (parser != nullptr) {
        resumedAt = resumeAt;
        headBytes = long(head.size());
        if (ResumeParser(parser, head, reopen, text + resumeAt, length - int(resumeAt), htmlEntities) ==
            kXmlOk)
          return kXmlRepaired;
        continue;
      }
    }
    // Nothing more is read: the story open at the fault goes, and the
    // stories inside the other open elements move out beside them.
    repair.cut = true;
    repair.endedEarly = cutShort;
    repair.faultLine = line();
    repair.fault.Set(faultText_.c_str());
    size_t kept = chain.size();
    for (size_t k = chain.size(); k-- > 1;) {
      if (IsStoryElement(storyNames, chain[k])) {
        chain[k]->parent->DeleteChild(chain[k]);
        kept = k;
        break;
      }
    }
    chain.resize(kept);
    for (size_t k = chain.size(); k-- > 1;) MoveStoriesOut(chain[k], storyNames);
    repair.unfinished = chain.back();
    return kXmlRepaired;
  }
}

int CXmlDocument::ParseText(void* parserLease, const char* encoding, const char* text, int length,
                            CStrBuf* error, bool entities) {
  auto& lease = *static_cast<ParserLease*>(parserLease);
  // Single-byte text goes to expat as UTF-8, written straight into its
  // buffer: it reads the same and spares expat converting every piece of
  // text. Should that parse fail, the text is parsed again as it is, so
  // that the error and its position are expat's own.
  if (const Utf8ByteMap* map = TranscodingMap(encoding, text, length)) {
    // Room for the worst case, but a large document is measured first, so
    // that expat's buffer is no larger than its text.
    constexpr int kMeasuredFrom = 64 << 10;
    int64_t room = length < kMeasuredFrom ? int64_t(length) * 3 + 1 : Utf8Room(*map, text, length);
    XML_Parser parser = room > 0 && room <= INT_MAX ? lease.Begin("UTF-8", int(room)) : nullptr;
    void* buffer = parser != nullptr ? XML_GetBuffer(parser, int(room)) : nullptr;
    int64_t utf8Length = buffer != nullptr ? ToUtf8(*map, text, length, static_cast<char*>(buffer)) : -1;
    if (utf8Length >= 0) {
      if (RunParser(parser, nullptr, int(utf8Length), nullptr, entities) == kXmlOk) return kXmlOk;
      // Parsed again with the HTML entities, where the error is reported.
      if (!entities && htmlEntities && lastError_ == XML_ERROR_UNDEFINED_ENTITY) return kXmlParseError;
    }
  }
  XML_Parser parser = lease.Begin(encoding, length);
  if (parser == nullptr) {
    lastError_ = XML_ERROR_NO_MEMORY;
    if (error != nullptr) error->Set("error 'out of memory' creating the XML parser");
    return kXmlParseError;
  }
  return RunParser(parser, text, length, error, entities);
}

void CXmlDocument::StartRun(XML_ParserStruct* parser, XmlParseState& state, bool entities) {
  state.doc = this;
  state.parser = parser;
  // Room for the depth of most documents, taken once.
  state.open.resize(32);
  if (unsigned long salt = NextHashSalt(); salt != 0) XML_SetHashSalt(parser, salt);
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, OnStartElement, OnEndElement);
  XML_SetCharacterDataHandler(parser, OnCharacterData);
  XML_SetCdataSectionHandler(parser, OnStartCdata, OnEndCdata);
  XML_SetUnknownEncodingHandler(parser, OnUnknownEncoding, nullptr);
  // Entity expansion is bounded by expat's amplification limit (its
  // defaults, stated here so that a change of defaults is visible); external
  // entities and DTDs are never loaded.
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 100.0f);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 8u << 20);
  if (entities) {
    // The HTML entities as the document type of a document without its
    // own, and in place of the outside one a document names (which is never
    // opened); its internal subset, when it has one, is read before them.
    XML_UseForeignDTD(parser, XML_TRUE);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_ALWAYS);
    XML_SetExternalEntityRefHandler(parser, OnExternalEntityRef);
    XML_SetSkippedEntityHandler(parser, OnSkippedEntity);
  } else {
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // A document naming an outside document type has its undeclared
    // references skipped, not refused: with the HTML entities on offer it is
    // read again with them, as one without a document type is.
    if (htmlEntities) XML_SetSkippedEntityHandler(parser, OnSkippedEntity);
  }
}

void CXmlDocument::NoteFault(XML_ParserStruct* parser, XmlParseState& state) {
  refused_ = state.refused;
  faultDepth_ = state.depth;
  faultNode_ = state.depth > 0 ? state.Top().node : nullptr;
  faultLine_ = long(XML_GetCurrentLineNumber(parser));
  faultIndex_ = state.stopIndex >= 0 ? state.stopIndex : long(XML_GetCurrentByteIndex(parser));
  if (state.skippedEntity) lastError_ = XML_ERROR_UNDEFINED_ENTITY;
  faultText_.Set(!state.limitError.IsEmpty() ? state.limitError.c_str()
                                             : XML_ErrorString(XML_GetErrorCode(parser)));
}

int CXmlDocument::RunParser(XML_ParserStruct* parser, const char* text, int length, CStrBuf* error,
                            bool entities) {
  DropRoot();
  current = nullptr;
  inCdata = 0;
  // Room for the whole tree in one block for most documents: the text kept
  // is at most the document's size (twice that from ISO-8859-1).
  if (useArena) arena_.Reset(std::min<size_t>(size_t(length) * 2 + 4096, 4u << 20));

  XmlParseState state;
  state.textRoom = limits.maxTextBytes;
  state.nodeRoom = limits.maxNodes;
  StartRun(parser, state, entities);

  int result = kXmlOk;
  bool parsed = (text != nullptr ? XML_Parse(parser, text, length, XML_TRUE)
                                 : XML_ParseBuffer(parser, length, XML_TRUE)) != XML_STATUS_ERROR;
  state.StoreText(false);  // text after the last tag, or before an error
  lastError_ = parsed ? XML_ERROR_NONE : XML_GetErrorCode(parser);
  rootIndex_ = state.rootIndex;
  textRoom_ = state.textRoom;
  nodeRoom_ = state.nodeRoom;
  if (!parsed) {
    result = kXmlParseError;
    NoteFault(parser, state);
    if (error != nullptr && text != nullptr) {
      const char* reason = faultText_.c_str();
      long line = long(XML_GetCurrentLineNumber(parser));
      long index = long(XML_GetCurrentByteIndex(parser));
      if (index < 0) index = 0;
      // The byte at the index and up to 32 bytes around it, never past the
      // end of the text (a truncated document fails at its very end).
      signed char byte = index < length ? static_cast<signed char>(text[index]) : 0;
      long from = index < 17 ? 0 : index - 16;
      if (from > length) from = length;
      long count = length - from < 32 ? length - from : 32;
      CStrBuf context(int(count), text + from);
      error->Format("error '%s' at line %ld, byte index %ld [%c 0x%d] in [%s]", reason, line, index,
                    byte != 0 ? char(byte) : ' ', int(byte), context.c_str());
    }
  }
  current = nullptr;
  return result;
}

int CXmlDocument::ResumeParser(XML_ParserStruct* parser, const std::string& head,
                               const std::vector<CXmlNode*>& reopen, const char* text, int length,
                               bool entities) {
  current = nullptr;
  inCdata = 0;
  XmlParseState state;
  state.textRoom = textRoom_;
  state.nodeRoom = nodeRoom_;
  state.reopen = &reopen;
  StartRun(parser, state, entities);
  bool parsed = XML_Parse(parser, head.data(), int(head.size()), XML_FALSE) != XML_STATUS_ERROR &&
                XML_Parse(parser, text, length, XML_TRUE) != XML_STATUS_ERROR;
  state.StoreText(false);
  lastError_ = parsed ? XML_ERROR_NONE : XML_GetErrorCode(parser);
  textRoom_ = state.textRoom;
  nodeRoom_ = state.nodeRoom;
  if (!parsed) NoteFault(parser, state);
  current = nullptr;
  return parsed ? kXmlOk : kXmlParseError;
}

int CXmlDocument::Write(CStrBuf& out) const {
  if (root != nullptr) root->Write(out, 1);
  return 0;
}

void CXmlDocument::CleanText(CStrBuf& text, const std::vector<int>* keptNbsp) {
  if (text.data == nullptr) return;
  const char* lt = static_cast<const char*>(std::memchr(text.data, '<', size_t(text.length)));
  if (lt == nullptr) {
    text.Empty();
    return;
  }
  const int dropped = int(lt - text.data);
  if (dropped > 0) text.KeepMid(dropped, text.length - dropped);
  size_t nextKept = 0;  // the first kept "&nbsp;" not behind i

  // Bytes are cleaned in place; only the escapes lengthen the text, and
  // where there are any, the first pass notes them and a second one writes
  // the longer copy around them.
  auto* in = reinterpret_cast<unsigned char*>(text.data);
  const int n = text.length;
  struct Escape {
    const CleanEscape* form;
    int at;
  };
  std::vector<Escape> escapes;
  int extra = 0;
  for (int i = 0; i < n; ++i) {
    // Plain text at once: a control byte, '&', '`' and the four high bytes
    // CleanText changes (0x91, 0x92, 0xA3, 0xB0) need a look; other letters
    // of the upper half pass.
    i += int(SkipXmlCleanPlain(in + i, size_t(n - i)));
    if (i >= n) break;
    switch (kCleanKind[in[i]]) {
      case kKeep:
        continue;
      case kReplace:
        in[i] = CleanedByte(in[i]);
        continue;
      default:
        break;
    }
    const CleanEscape* escape = nullptr;
    if (in[i] == '&') {
      // A blank made from a stray byte counts as a blank around the '&'.
      if (i > 0 && CleanedByte(in[i - 1]) == ' ' && i + 1 < n && CleanedByte(in[i + 1]) == ' ') {
        escape = &kAmpersand;
      } else if (n - i >= 6 && std::memcmp(in + i, "&nbsp;", 6) == 0) {
        while (keptNbsp != nullptr && nextKept < keptNbsp->size() && (*keptNbsp)[nextKept] - dropped < i)
          ++nextKept;
        if (keptNbsp != nullptr && nextKept < keptNbsp->size() && (*keptNbsp)[nextKept] - dropped == i) {
          i += 5;  // kept as written
          continue;
        }
        escape = &kSpace;
      }
    } else {
      escape = in[i] == 0xA3 ? &kPound : &kDegree;
    }
    if (escape == nullptr) continue;
    escapes.push_back({escape, i});
    extra += escape->length - escape->replaced;
    i += escape->replaced - 1;
  }
  if (extra == 0) return;

  CStrBuf out(n + extra + 1);
  if (out.data == nullptr) {
    text.Release();  // out of memory: no half-prepared text is parsed
    return;
  }
  char* to = out.data;
  int from = 0;
  for (const Escape& escape : escapes) {
    std::memcpy(to, in + from, size_t(escape.at - from));
    to += escape.at - from;
    std::memcpy(to, escape.form->text, size_t(escape.form->length));
    to += escape.form->length;
    from = escape.at + escape.form->replaced;
  }
  std::memcpy(to, in + from, size_t(n - from));
  out.length = n + extra;
  out.data[out.length] = '\0';
  text.TakeFrom(out);
}

}  // namespace vireloft
