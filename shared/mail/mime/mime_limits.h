#pragma once

#include <cstdint>

namespace vireloft {

// Limits of the MIME reader. Mail comes from outside, so every scan and
// every tree has a bound; at a bound nothing is lost: the text that is not
// parsed stays body or stored remainder and is written out unchanged.
constexpr int64_t kMaxHeaderBytes = 1 << 20;  // header scan of one part
constexpr int kMaxBoundaryLength = 998;       // the RFC 5322 line limit
constexpr int kMaxMimeDepth = 64;             // nesting of parts, root at depth 0
constexpr int kMaxMimeParts = 10000;          // parts of one tree

// Stream windows of the boundary search and the writer's pieces.
constexpr int kMimeWindowBytes = 131072;
// Header scan step.
constexpr int kMimeHeaderStep = 16384;
// Longest line the assembly writes (CR LF excluded).
constexpr int kMaxMimeLineBytes = 998;

}  // namespace vireloft
