#pragma once

namespace vireloft {

// The result codes that the spool's item stores and the block store share,
// with one meaning in both.
constexpr int kStoreOk = 0;
constexpr int kStoreFull = -11;

}  // namespace vireloft
