#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace vireloft::testing {

// Many runs of a command-line test helper in one process. A sanitized helper
// costs more to start than its work, so the differential scripts start it
// once with "--batch" and send it their runs on standard input:
//   request: "<argument count>\n", then each argument as "<length>\n<bytes>"
//   reply:   "<exit status> <length>\n", then what the run wrote to stdout
// Each run is the helper's own main with those arguments; its standard output
// goes to a memory file that is framed into the reply. Standard error is left
// alone. Ends at the end of input with 0, on a broken request with 2.
// tests/testutil/batch_requests.py is the other side.
template <typename Main>
int ServeBatch(const char* program, Main runOne) {
  std::fflush(stdout);
  std::cout.flush();
  const int reply = ::dup(STDOUT_FILENO);
  if (reply < 0) return 2;
  auto readNumber = [](long& value) { return std::scanf("%ld", &value) == 1 && std::getchar() == '\n'; };
  auto writeAll = [reply](const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(reply, data, size);
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  };
  for (;;) {
    long count = 0;
    if (std::scanf("%ld", &count) != 1) return std::feof(stdin) ? 0 : 2;
    if (std::getchar() != '\n' || count < 0 || count > 64) return 2;
    std::vector<std::string> args{program};
    for (long i = 0; i < count; ++i) {
      long length = 0;
      if (!readNumber(length) || length < 0 || length > (1L << 24)) return 2;
      std::string arg(size_t(length), '\0');
      if (length > 0 && std::fread(arg.data(), 1, arg.size(), stdin) != arg.size()) return 2;
      args.push_back(std::move(arg));
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const int capture = ::memfd_create("batch-reply", MFD_CLOEXEC);
    if (capture < 0 || ::dup2(capture, STDOUT_FILENO) < 0) return 2;
    const int status = runOne(int(args.size()), argv.data());
    std::fflush(stdout);
    std::cout.flush();
    ::dup2(reply, STDOUT_FILENO);
    const off_t size = ::lseek(capture, 0, SEEK_END);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (::pread(capture, out.data(), out.size(), 0) != ssize_t(out.size())) return 2;
    ::close(capture);
    const std::string head = std::to_string(status) + " " + std::to_string(out.size()) + "\n";
    if (!writeAll(head.data(), head.size()) || !writeAll(out.data(), out.size())) return 2;
  }
}

}  // namespace vireloft::testing
