#include "shared/base/xml/xml_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace vireloft {
namespace {

// Allocations are aligned, do not overlap and stay usable until Reset,
// through small ones, one larger than any block and a Reset that keeps
// the largest block for the next document.
TEST(XmlArena, AllocationsAreAlignedAndDistinct) {
  CXmlArena arena;
  struct Piece {
    unsigned char* bytes;
    size_t size;
    unsigned char fill;
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<Piece> pieces;
    const size_t sizes[] = {1, 7, 64, 3, 200000, 16, 5000, 1};
    const size_t aligns[] = {1, 8, 16, 2, 8, 16, 1, 8};
    for (int repeat = 0; repeat < 50; ++repeat) {
      for (size_t i = 0; i < std::size(sizes); ++i) {
        void* p = arena.Allocate(sizes[i], aligns[i]);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % aligns[i], 0u);
        auto fill = static_cast<unsigned char>(pieces.size());
        std::memset(p, fill, sizes[i]);
        pieces.push_back({static_cast<unsigned char*>(p), sizes[i], fill});
      }
    }
    for (const Piece& piece : pieces) {
      for (size_t k = 0; k < piece.size; ++k) ASSERT_EQ(piece.bytes[k], piece.fill);
    }
    EXPECT_GE(arena.HeldBytes(), size_t(50) * 200000);
    arena.Reset(64 << 10);
    EXPECT_LE(arena.HeldBytes(), size_t(4) << 20);
  }
}

}  // namespace
}  // namespace vireloft
