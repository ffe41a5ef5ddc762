// Asks one question through ShowMessage (or ShowMessageWithInput with
// "input") and exits with the answer, for the terminal test.
//   message_prompt TYPE [input]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/base/text/str_buf.h"
#include "shared/service/shell/message_box.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TYPE [input]\n", argv[0]);
    return 100;
  }
  const int type = std::atoi(argv[1]);
  int answer = 0;
  if (argc > 2 && std::strcmp(argv[2], "input") == 0) {
    vireloft::CStrBuf value("typed before");
    answer = vireloft::ShowMessageWithInput(nullptr, type, "Setup", "Go on?", nullptr, value);
    std::printf("value [%s]\n", value.c_str());
  } else {
    answer = vireloft::ShowMessage(nullptr, type, "Setup", "Go on?", nullptr);
  }
  std::printf("answer %d\n", answer);
  return answer;
}
