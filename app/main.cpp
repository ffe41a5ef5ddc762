#include <cstdio>

#include "shared/base/version.h"

int main() {
  std::printf("%s %s\n", vireloft::kProductName, vireloft::kProductVersion);
  return 0;
}
