// When the program asks glibc for a huge-page heap: only where the kernel
// gives huge pages on request, and never over a value the user set.
#include "shared/platform/process/heap_pages.h"

#include <gtest/gtest.h>

namespace vireloft::platform {
namespace {

TEST(HeapPages, TheTunableIsAddedOnlyWhereTheKernelWaitsToBeAsked) {
  struct Case {
    const char* current;
    const char* mode;
    const char* wanted;
  };
  const Case cases[] = {
      {nullptr, "always [madvise] never", "glibc.malloc.hugetlb=1"},
      {"", "always [madvise] never", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.check=3", "always [madvise] never", "glibc.malloc.check=3:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", "always [madvise] never", ""},
      {"glibc.malloc.hugetlb=1", "always [madvise] never", ""},
      {nullptr, "[always] madvise never", ""},
      {nullptr, "always madvise [never]", ""},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HugePageTunables(c.current, c.mode), c.wanted)
        << (c.current != nullptr ? c.current : "(unset)") << " / " << c.mode;
  }
}

}  // namespace
}  // namespace vireloft::platform
