#pragma once

#include <string>
#include <string_view>

namespace vireloft {

// Which bytes of a name stand in its file names as they are: those the
// file system takes (feed caches: all but ; * : / \ < " ' ? ! > | ` and
// byte 0xA6), or only letters, digits, '_' and '.' (pages), or without the
// '.' too (OPML lists). The sets of the names made before (LegacyFileStem).
enum class StemBytes { kFileSystem, kStrict, kStrictNoDots };

// A plain name (every byte in its set, no control byte) of at most this
// many bytes is its own stem.
inline constexpr size_t kPlainStemBytes = 120;
// Any other name's stem starts with at most this many bytes of it (whole
// UTF-8 characters, other bytes as '_').
inline constexpr size_t kReadableStemBytes = 96;
// Hex digits of the name's hash that end such a stem.
inline constexpr size_t kStemHashDigits = 16;

// The stem of the state files made from a page's, feed's or list's name:
// the name itself when it is plain; otherwise its readable start, '-' and
// kStemHashDigits hex digits of the SHA-256 of the whole name. Two names
// never share a stem (a plain stem of the strict sets holds no '-'; two
// hashed ones would need a hash collision), and every stem leaves room in
// a file name (255 bytes) for its suffixes. Thread-safe.
std::string StateFileStem(std::string_view name, StemBytes bytes);
// StateFileStem, and LegacyFileStem's stem of the same name in legacy: the
// name's bytes are looked at once for both.
std::string StateFileStem(std::string_view name, StemBytes bytes, std::string& legacy);

// The stem earlier versions made: every byte outside the set (or above 127,
// or a control byte, for the strict sets) as '_' (control bytes as '0'),
// the length unbounded. Different names may share one.
std::string LegacyFileStem(std::string_view name, StemBytes bytes);

}  // namespace vireloft
