// Draws one verification image for the Python model check:
//   verification_image_tool OUT.png WIDTH HEIGHT CODE [DRAW ...]
// With draws, the image takes its random numbers from them in order (and the
// tool fails when the drawing asks for more or leaves some unused); without,
// from the kernel's generator. Prints Draw's result.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shared/base/text/str_buf.h"
#include "shared/webui/ui/verification_image.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s OUT.png WIDTH HEIGHT CODE [DRAW ...]\n", argv[0]);
    return 2;
  }
  std::vector<int> draws;
  for (int i = 5; i < argc; ++i) draws.push_back(std::atoi(argv[i]));
  size_t used = 0;
  bool overrun = false;
  vireloft::CVerificationImage image;
  if (!draws.empty()) {
    image.SetRandomSource([&]() {
      if (used >= draws.size()) {
        overrun = true;
        return 0;
      }
      return draws[used++];
    });
  }
  vireloft::CStrBuf png;
  std::string code = argv[4];
  int result =
      image.Draw(static_cast<int>(code.size()), code.c_str(), std::atoi(argv[2]), std::atoi(argv[3]), png);
  std::printf("%d\n", result);
  if (overrun || (!draws.empty() && used != draws.size())) {
    std::fprintf(stderr, "draws given %zu, used %zu%s\n", draws.size(), used, overrun ? " (ran out)" : "");
    return 1;
  }
  FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) return 1;
  bool written = png.length == 0 || std::fwrite(png.data, 1, static_cast<size_t>(png.length), file) ==
                                        static_cast<size_t>(png.length);
  return (std::fclose(file) == 0 && written) ? 0 : 1;
}
