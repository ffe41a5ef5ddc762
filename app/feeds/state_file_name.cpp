/*
 * Turns a name into the stem of its state files. One fold decides everything: a short name it
 * leaves unchanged is used as it stands, and any other gets a readable start and part of a hash,
 * which keeps names that fold alike apart.
 */
#include "app/feeds/state_file_name.h"

#include <openssl/sha.h>

#include <cstdio>

#include "shared/base/charset/utf8_chars.h"
#include "shared/base/io/paths.h"

namespace vireloft {
namespace {

std::string Fold(std::string_view name, StemBytes bytes) {
  switch (bytes) {
    case StemBytes::kFileSystem:
      return paths_detail::SafeFileName(name, false, false);
    case StemBytes::kStrict:
      return paths_detail::SafeFileName(name, false, true);
    case StemBytes::kStrictNoDots:
      return paths_detail::SafeFileName(name, true, true);
  }
  return std::string(name);
}

bool IsControl(unsigned char c) { return c < 32 || c == 127; }

// Whether the name is plain; folded, when given, takes Fold's answer.
bool IsPlain(std::string_view name, StemBytes bytes, std::string* folded = nullptr) {
  // Set before the checks below can return, so the caller gets the legacy stem of an empty or
  // overlong name too.
  if (folded != nullptr) *folded = Fold(name, bytes);
  if (name.empty() || name.size() > kPlainStemBytes) return false;
  for (char c : name)
    if (IsControl(static_cast<unsigned char>(c))) return false;
  return (folded != nullptr ? *folded : Fold(name, bytes)) == name;
}

// The name's start as it may stand in a file name: whole UTF-8 characters
// beyond ASCII, ASCII bytes of the set, '_' for any other byte.
std::string ReadableStart(std::string_view name, StemBytes bytes) {
  std::string out;
  size_t at = 0;
  while (at < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    size_t length = 1;
    std::string piece;
    if (c >= 0x80) {
      const int sequence = Utf8SequenceAt(name.data() + at, int(name.size() - at));
      // A result below 2 turns this single byte into '_', and the scan goes on at the next byte.
      if (sequence >= 2) {
        length = size_t(sequence);
        piece.assign(name.substr(at, length));
      } else {
        piece = "_";
      }
    } else if (IsControl(c) || Fold(name.substr(at, 1), bytes) != name.substr(at, 1)) {
      piece = "_";
    } else {
      piece.assign(1, char(c));
    }
    // Tested before appending, so no character is cut: with 95 bytes held, a two-byte one ends the
    // start at 95.
    if (out.size() + piece.size() > kReadableStemBytes) break;
    out += piece;
    at += length;
  }
  return out;
}

std::string HashedStem(std::string_view name, StemBytes bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  std::string stem = ReadableStart(name, bytes);
  stem += '-';
  char hex[3];
  // Each digest byte gives two digits, so 8 bytes make the 16; the longest hashed stem is 96 + 1 +
  // 16 = 113 bytes.
  for (size_t i = 0; i < kStemHashDigits / 2; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    stem += hex;
  }
  return stem;
}

}  // namespace

std::string StateFileStem(std::string_view name, StemBytes bytes) {
  if (IsPlain(name, bytes)) return std::string(name);
  return HashedStem(name, bytes);
}

std::string StateFileStem(std::string_view name, StemBytes bytes, std::string& legacy) {
  // A plain name equals its fold, so legacy already holds the name itself.
  if (IsPlain(name, bytes, &legacy)) return legacy;
  return HashedStem(name, bytes);
}

std::string LegacyFileStem(std::string_view name, StemBytes bytes) { return Fold(name, bytes); }

}  // namespace vireloft
