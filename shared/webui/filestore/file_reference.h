#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vireloft {

// File references: the opaque text that names one instance of a stored entry.
// The text "size_checksum_ext_index_check" (or "size_checksum_index_check"
// for an entry without extension) carries an HMAC-SHA-256 check value under
// the store's secret key, is XORed with kReferenceKeyByte and base64-encoded.
// Only references the store made pass the check, so the instance index cannot
// be changed by a client. All functions are reentrant.

constexpr size_t kReferenceKeyBytes = 32;
constexpr unsigned char kReferenceKeyByte = 0x5A;
// Limits on what outside input can make the store handle.
constexpr size_t kMaxReferenceBytes = 512;
constexpr int kMaxInstances = 65536;
constexpr size_t kMaxExtensionBytes = 16;

// What a valid reference names.
struct FileReferenceParts {
  int64_t size = 0;
  int32_t checksum = 0;
  std::string extension;  // empty, or 1-16 ASCII letters and digits
  int index = 0;
};

// True for an extension a stored name may carry: 1-16 ASCII letters or digits.
bool IsStorableExtension(std::string_view extension);

// "%x_%x_%s", or "%x_%x" without an extension (size and checksum in hex).
std::string MakeStoredName(int64_t size, int32_t checksum, std::string_view extension);

// "<root><size mod 1024 hex>/<checksum mod 1024 hex>/": signed remainders
// printed as 32-bit patterns, so a negative checksum gives eight digits.
std::string MakeEntryFolder(const std::string& root, int64_t size, int32_t checksum);

// The reference of an instance; empty for a key of the wrong length.
std::string MakeFileReference(std::string_view key, std::string_view storedName, int index);

// 0 and the parts when the reference is one the key made, else -6.
int DecodeFileReference(std::string_view key, std::string_view reference, FileReferenceParts* out);

}  // namespace vireloft
