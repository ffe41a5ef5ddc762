// Cairo and fontconfig keep process-wide font caches; release them when the
// test binary ends so that the leak checker sees only our own allocations.

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

namespace vireloft {
namespace {

class CairoCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};

[[maybe_unused]] ::testing::Environment* const kCairoCleanup =
    ::testing::AddGlobalTestEnvironment(new CairoCleanup);

}  // namespace
}  // namespace vireloft
