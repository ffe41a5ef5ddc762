/*
 * Makes the names under which files are stored and the references that stand for one instance of
 * them. MakeFileReference adds the index and a keyed check value to a stored name, XORs each byte
 * and encodes the result in Base64. DecodeFileReference undoes these steps in reverse and fills
 * its output only when the shape, the check value and the ranges all hold. Both need the same key
 * of kReferenceKeyBytes bytes.
 */
#include "shared/webui/filestore/file_reference.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shared/base/text/encodings.h"

namespace vireloft {
namespace {

constexpr int kCheckHexDigits = 16;
// 16 hex digits fill 64 bits and 8 fill 32, so the conversions in DecodeFileReference cannot
// overflow.
constexpr size_t kMaxSizeDigits = 16;
constexpr size_t kMaxChecksumDigits = 8;
constexpr size_t kMaxIndexDigits = 5;

// Keeps the first 8 bytes of the HMAC-SHA-256 as 16 hex digits. An empty result means the HMAC
// failed, and both callers refuse it.
std::string CheckValue(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), mac, &macLength) == nullptr) {
    return std::string();
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < kCheckHexDigits / 2; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

// Numbers in the one form the store writes: no sign, no leading zeros.
bool IsLowerHex(std::string_view s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsDecimal(std::string_view s, size_t maxDigits) {
  // "0" and "42" pass, "042" does not, so a number has just one accepted spelling.
  if (s.empty() || s.size() > maxDigits || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "a__b" gives "a", "" and "b", so a doubled separator changes the count and cannot pass unseen.
// The pieces point into the text, which must outlive them unchanged.
std::vector<std::string_view> SplitKeepingEmpty(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (;;) {
    size_t at = text.find('_', from);
    pieces.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + 1;
  }
}

// XOR with the same byte is its own inverse, so this serves both encoding and decoding.
void XorKeyByte(std::string& text) {
  for (char& c : text) c = char(static_cast<unsigned char>(c) ^ kReferenceKeyByte);
}

}  // namespace

bool IsStorableExtension(std::string_view extension) {
  if (extension.empty() || extension.size() > kMaxExtensionBytes) return false;
  for (char c : extension) {
    // Letters and digits only: an underscore in the extension would add a piece and upset the
    // count when a reference is decoded.
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

std::string MakeStoredName(int64_t size, int32_t checksum, std::string_view extension) {
  char buffer[64];
  // Size 4096, checksum 255 and "txt" give "1000_ff_txt". A negative checksum prints as its
  // unsigned bits, -1 as "ffffffff".
  std::snprintf(buffer, sizeof buffer, "%llx_%x", static_cast<unsigned long long>(size), uint32_t(checksum));
  std::string name(buffer);
  if (!extension.empty()) {
    name += '_';
    name += extension;
  }
  return name;
}

std::string MakeEntryFolder(const std::string& root, int64_t size, int32_t checksum) {
  char buffer[64];
  // The remainder keeps the checksum's sign: size 5000 and checksum -1 give "388/ffffffff/".
  // Changing this would send existing entries to other folders.
  std::snprintf(buffer, sizeof buffer, "%x/%x/", uint32_t(int32_t(size % 1024)), uint32_t(checksum % 1024));
  return root + buffer;
}

// The index must be from 0 to kMaxInstances - 1, or DecodeFileReference will refuse the result.
std::string MakeFileReference(std::string_view key, std::string_view storedName, int index) {
  if (key.size() != kReferenceKeyBytes) return std::string();
  std::string text(storedName);
  text += '_';
  text += std::to_string(index);
  // Covers the stored name and index without the underscore that follows; decoding computes it
  // over the same span.
  std::string check = CheckValue(key, text);
  if (check.empty()) return std::string();
  text += '_';
  text += check;
  XorKeyByte(text);
  char* encoded = nullptr;
  int n = Base64Encode(text.data(), int(text.size()), &encoded, false);
  std::string out(encoded != nullptr ? encoded : "", encoded != nullptr ? size_t(n) : 0);
  std::free(encoded);
  return out;
}

int DecodeFileReference(std::string_view key, std::string_view reference, FileReferenceParts* out) {
  constexpr int kMalformed = -6;
  if (key.size() != kReferenceKeyBytes || reference.empty() || reference.size() > kMaxReferenceBytes)
    return kMalformed;
  for (char c : reference) {
    if (Base64CharValue(c) == -2) return kMalformed;
  }
  std::string encoded(reference);
  char* decoded = nullptr;
  int n = Base64Decode(encoded.c_str(), &decoded);
  std::string text(decoded != nullptr ? decoded : "", decoded != nullptr && n > 0 ? size_t(n) : 0);
  std::free(decoded);
  XorKeyByte(text);
  size_t lastCut = text.rfind('_');
  if (lastCut == std::string::npos) return kMalformed;
  std::vector<std::string_view> pieces = SplitKeepingEmpty(text);
  // Four pieces mean no extension, five mean one, as in "1000_ff_txt_0_" plus the check value.
  // Index and check are therefore counted from the end.
  if (pieces.size() != 4 && pieces.size() != 5) return kMalformed;
  std::string_view size = pieces[0];
  std::string_view checksum = pieces[1];
  std::string_view extension = pieces.size() == 5 ? pieces[2] : std::string_view();
  std::string_view index = pieces[pieces.size() - 2];
  std::string_view check = pieces.back();
  if (!IsLowerHex(size, kMaxSizeDigits) || !IsLowerHex(checksum, kMaxChecksumDigits) ||
      !IsDecimal(index, kMaxIndexDigits) || check.size() != size_t(kCheckHexDigits)) {
    return kMalformed;
  }
  if (pieces.size() == 5 && !IsStorableExtension(extension)) return kMalformed;
  std::string expected = CheckValue(key, std::string_view(text).substr(0, lastCut));
  // CRYPTO_memcmp takes the same time wherever the bytes differ. It reads equal lengths from both
  // sides, so the sizes are compared first, which also stops an empty expected value.
  if (expected.size() != check.size() || CRYPTO_memcmp(expected.data(), check.data(), check.size()) != 0)
    return kMalformed;
  uint64_t sizeValue = std::strtoull(std::string(size).c_str(), nullptr, 16);
  long indexValue = std::strtol(std::string(index).c_str(), nullptr, 10);
  // Sixteen hex digits can exceed a signed 64-bit size: "8000000000000000" is refused here.
  if (sizeValue > uint64_t(INT64_MAX) || indexValue >= kMaxInstances) return kMalformed;
  // With a null out the reference is only checked.
  if (out != nullptr) {
    out->size = int64_t(sizeValue);
    // Going through uint32_t turns "ffffffff" back into -1.
    out->checksum = int32_t(uint32_t(std::strtoul(std::string(checksum).c_str(), nullptr, 16)));
    out->extension = std::string(extension);
    out->index = int(indexValue);
  }
  return 0;
}

}  // namespace vireloft
