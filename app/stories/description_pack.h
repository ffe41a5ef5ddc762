#pragma once

#include <cstddef>
#include <string>

#include "shared/base/text/str_buf.h"

namespace vireloft {

// A story's description and raw description compressed together into one
// text without NUL bytes (a pack), so that the story stores it like any of
// its texts. Every feed keeps its stories between cycles and long
// descriptions are most of their bytes; a page reads them back when it
// filters or prints a story. Layout before escaping: a mark byte (both
// texts; the raw text equal to the description; or the description made
// from the raw text by the caller's cleaner, kept as the raw text only),
// the description's length and (unless equal) the raw text's as LEB128,
// then one zstd frame of the description followed by the raw text (which
// mostly repeats it), or of the raw text alone. Escaping turns 0x00 into
// 0x01 0x02 and 0x01 into 0x01 0x03. Any thread; each keeps its own zstd
// contexts.

// Descriptions shorter than this together stay plain: compression gains
// little on them.
inline constexpr size_t kPackMinBytes = 256;

// Makes a description from a raw one (lengths in bytes); see
// CleanDescriptionText.
using DescriptionCleaner = void (*)(int length, const char* raw, CStrBuf& out);

// Packs the two texts into out when the pack is smaller than plainBytes
// (what keeping them plain costs, NULs included) by an eighth at least.
// cleaned: the description is what the reader's cleaner makes of the raw
// text, so only the raw text is kept. False, out unspecified, when it is
// not smaller, or for texts under kPackMinBytes.
bool PackDescriptions(const char* description, size_t descriptionLength, const char* raw, size_t rawLength,
                      bool cleaned, size_t plainBytes, std::string& out);

// The plain length of the description (raw false) or the raw description
// (raw true) of a pack.
size_t PackedTextLength(const char* pack, bool raw);

// Sets out to the description or the raw description of a pack made by
// PackDescriptions; cleaner makes the description of a pack that keeps
// only the raw text, as it did when the pack was made. False (out empty)
// when the pack is damaged, which only a fault of our own can cause.
bool UnpackDescription(const char* pack, size_t packLength, bool raw, DescriptionCleaner cleaner,
                       CStrBuf& out);

}  // namespace vireloft
