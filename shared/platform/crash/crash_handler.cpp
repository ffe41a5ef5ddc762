#include "shared/platform/crash/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vireloft::platform {
namespace {

constexpr int kMaxFrames = 20;

// Everything the handler needs is prepared at installation, so the handler
// itself only formats into fixed buffers and calls write().
struct HandlerState {
  char logsFolder[1024] = {};
  char namePrefix[512] = {};  // "<prefix><suffix>.<extension>."
  char exePath[1024] = {};
  int kernel[3] = {};
};
HandlerState g_state;
volatile CrashCallback g_callback = nullptr;
char g_report[kCrashReportSize];

// Appends into a fixed buffer, always leaving room for the NUL.
class Writer {
 public:
  Writer(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    if (size_ > 0) buffer_[0] = '\0';
  }
  void Text(const char* s) {
    while (s != nullptr && *s != '\0') Char(*s++);
  }
  void Char(char c) {
    if (length_ + 1 < size_) {
      buffer_[length_++] = c;
      buffer_[length_] = '\0';
    }
  }
  void Hex(uint64_t value, int minDigits) {
    char digits[17];
    int n = 0;
    do {
      digits[n++] = "0123456789ABCDEF"[value & 15];
      value >>= 4;
    } while (value != 0);
    for (int i = n; i < minDigits; ++i) Char('0');
    while (n > 0) Char(digits[--n]);
  }
  void Dec(int64_t value) {
    if (value < 0) {
      Char('-');
      value = -value;
    }
    char digits[24];
    int n = 0;
    do {
      digits[n++] = char('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) Char(digits[--n]);
  }
  size_t length() const { return length_; }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
};

void ReadKernelVersion(int out[3]) {
  struct utsname u {};
  if (::uname(&u) != 0) return;
  const char* p = u.release;
  for (int i = 0; i < 3 && *p != '\0'; ++i) {
    out[i] = int(std::strtol(p, const_cast<char**>(&p), 10));
    if (*p == '.') ++p;
  }
}

void EnsureStaticState() {
  if (g_state.exePath[0] == '\0') {
    ssize_t n = ::readlink("/proc/self/exe", g_state.exePath, sizeof(g_state.exePath) - 1);
    g_state.exePath[n > 0 ? n : 0] = '\0';
    ReadKernelVersion(g_state.kernel);
  }
}

void WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n <= 0) return;
    bytes += n;
    count -= size_t(n);
  }
}

constexpr size_t kSignalStackSize = 64 * 1024;

// The saved frame pointer and return address of the frame at fp, read
// through the kernel so a broken chain ends the walk instead of faulting.
bool ReadFrame(uintptr_t fp, uintptr_t out[2]) {
  struct iovec local = {out, 2 * sizeof(uintptr_t)};
  struct iovec remote = {reinterpret_cast<void*>(fp), 2 * sizeof(uintptr_t)};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == ssize_t(2 * sizeof(uintptr_t));
}

// The call stack of a fault, from the faulting instruction outwards. The
// unwinder passes the signal frame, so its frames from the one at the
// faulting address on are taken; when it could not, the frame-pointer chain
// of the faulting context is walked instead.
int FaultStack(const CrashContext* crash, void** frames, int max) {
  uintptr_t pc = 0, fp = 0;
#if defined(__x86_64__)
  if (crash->context != nullptr) {
    pc = uintptr_t(crash->context->uc_mcontext.gregs[REG_RIP]);
    fp = uintptr_t(crash->context->uc_mcontext.gregs[REG_RBP]);
  }
#endif
  void* all[kMaxFrames * 4];
  int count = ::backtrace(all, kMaxFrames * 4);
  for (int i = 0; i < count && pc != 0; ++i) {
    if (uintptr_t(all[i]) != pc) continue;
    int n = 0;
    while (i < count && n < max) frames[n++] = all[i++];
    return n;
  }
  if (pc == 0) return 0;
  int n = 0;
  frames[n++] = reinterpret_cast<void*>(pc);
  uintptr_t frame[2];
  while (n < max && fp != 0 && (fp & (sizeof(uintptr_t) - 1)) == 0 && ReadFrame(fp, frame) && frame[1] != 0) {
    frames[n++] = reinterpret_cast<void*>(frame[1]);
    if (frame[0] <= fp) break;  // the chain runs towards older frames only
    fp = frame[0];
  }
  return n;
}

// The call stack for the report: from the fault, or from the caller of the
// report's writer.
__attribute__((noinline)) int ReportStack(const CrashContext* crash, void** frames, int max) {
  if (crash != nullptr && crash->signal != 0) return FaultStack(crash, frames, max);
  void* all[kMaxFrames + 2];
  int count = ::backtrace(all, kMaxFrames + 2);
  int n = 0;
  for (int i = 2; i < count && n < max; ++i) frames[n++] = all[i];  // past the writer and its helper
  return n;
}

void OnFault(int signal, siginfo_t* info, void* context) {
  CrashContext crash;
  crash.signal = signal;
  crash.info = info;
  crash.context = static_cast<const ucontext_t*>(context);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char name[700];
  Writer w(name, sizeof(name));
  w.Text(g_state.namePrefix);
  w.Dec(now.tv_sec);
  w.Text(".dmz");
  WriteCrashReportFile(g_state.logsFolder, name, &crash);
  CrashCallback callback = g_callback;
  if (callback != nullptr) callback(signal);
  // SA_RESETHAND restored the default action: returning re-runs the faulting
  // instruction (or abort() raises again) and the process ends by the signal.
}

}  // namespace

void SetCrashCallback(CrashCallback callback) { g_callback = callback; }

void* SetUpThreadSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return nullptr;
  void* memory =
      ::mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  stack_t ss{};
  ss.ss_sp = memory;
  ss.ss_size = kSignalStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(memory, kSignalStackSize);
    return nullptr;
  }
  return memory;
}

void ReleaseThreadSignalStack(void* stack) {
  if (stack == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(stack, kSignalStackSize);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

size_t FormatCrashReport(char* buffer, size_t size, const CrashContext* crash) {
  EnsureStaticState();
  Writer w(buffer, size);
  w.Text("Windows:  ");
  w.Dec(g_state.kernel[0]);
  w.Char('.');
  w.Dec(g_state.kernel[1]);
  w.Char('.');
  w.Dec(g_state.kernel[2]);
  w.Text(", SP 0.0\n");
  w.Text("Process:  ");
  w.Text(g_state.exePath);
  w.Char('\n');
  uint64_t faultPc = 0;
  if (crash != nullptr && crash->signal != 0) {
#if defined(__x86_64__)
    const greg_t* r = crash->context != nullptr ? crash->context->uc_mcontext.gregs : nullptr;
    if (r != nullptr) faultPc = uint64_t(r[REG_RIP]);
#else
    const void* r = nullptr;
#endif
    w.Text("Exception Addr:  ");
    w.Hex(faultPc, 8);
    w.Text("\nException Code:  ");
    w.Hex(uint64_t(crash->signal), 8);
    w.Char(' ');
    w.Text(SignalName(crash->signal));
    w.Char('\n');
    if ((crash->signal == SIGSEGV || crash->signal == SIGBUS) && crash->info != nullptr) {
      bool write = false;
#if defined(__x86_64__)
      write = r != nullptr && (r[REG_ERR] & 2) != 0;  // page-fault error code: bit 1 = write
#endif
      w.Text(write ? "Write" : "Read");
      w.Text(" Address:  ");
      w.Hex(reinterpret_cast<uintptr_t>(crash->info->si_addr), 8);
      w.Char('\n');
    }
    if (faultPc != 0) {
      unsigned char code[16];
      struct iovec local = {code, sizeof(code)};
      struct iovec remote = {reinterpret_cast<void*>(faultPc), sizeof(code)};
      // Reads through the kernel, so an unreadable address fails instead of faulting.
      ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
      w.Text("Instruction: ");
      for (ssize_t i = 0; i < got; ++i) {
        w.Char(' ');
        w.Hex(code[i], 2);
      }
      w.Char('\n');
    }
#if defined(__x86_64__)
    if (r != nullptr) {
      struct Reg {
        const char* name;
        int index;
      };
      static const Reg kLines[3][4] = {
          {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}},
          {{"RSI", REG_RSI}, {"RDI", REG_RDI}, {"RSP", REG_RSP}, {"RBP", REG_RBP}},
          {{"RIP", REG_RIP}, {"EFlags", REG_EFL}, {nullptr, 0}, {nullptr, 0}},
      };
      w.Text("Registers:\n");
      for (const auto& line : kLines) {
        for (int i = 0; i < 4 && line[i].name != nullptr; ++i) {
          if (i > 0) w.Text("  ");
          w.Text(line[i].name);
          w.Text(": ");
          w.Hex(uint64_t(r[line[i].index]), 8);
        }
        w.Char('\n');
      }
    }
#endif
  }
  void* frames[kMaxFrames];
  int count = ReportStack(crash, frames, kMaxFrames);
  w.Text("Call Stack:\n");
  for (int i = 0; i < count; ++i) {
    w.Hex(reinterpret_cast<uintptr_t>(frames[i]), 8);
    w.Char('\n');
  }
  return w.length();
}

bool WriteCrashReportFile(const char* folder, const char* name, const CrashContext* crash) {
  char path[2048];
  Writer p(path, sizeof(path));
  p.Text(folder);
  if (folder != nullptr && folder[0] != '\0') p.Char('/');
  p.Text(name);
  ::mkdir(folder, 0700);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t length = FormatCrashReport(g_report, sizeof(g_report), crash);
  WriteAll(fd, g_report, length);
  void* frames[kMaxFrames];
  int count = ReportStack(crash, frames, kMaxFrames);
  WriteAll(fd, "Symbols:\n", 9);
  ::backtrace_symbols_fd(frames, count, fd);
  WriteAll(fd, "", 1);  // the report ends with its terminating zero byte
  ::close(fd);
  return true;
}

bool InstallCrashHandler(const CrashReportTarget& target) {
  EnsureStaticState();
  Writer folder(g_state.logsFolder, sizeof(g_state.logsFolder));
  folder.Text(target.logsFolder.c_str());
  Writer prefix(g_state.namePrefix, sizeof(g_state.namePrefix));
  prefix.Text(target.prefix.empty() ? "app" : target.prefix.c_str());
  prefix.Text(target.suffix.c_str());
  prefix.Char('.');
  prefix.Text(target.extension.c_str());
  prefix.Char('.');
  // The folder chain is made now; the handler only makes the last folder.
  std::string chain;
  for (size_t i = 0; i <= target.logsFolder.size(); ++i) {
    if (i == target.logsFolder.size() || (target.logsFolder[i] == '/' && i > 0)) ::mkdir(chain.c_str(), 0700);
    if (i < target.logsFolder.size()) chain += target.logsFolder[i];
  }
  // backtrace() loads the unwinder on first use; do that now, not in the handler.
  void* warm[2];
  ::backtrace(warm, 2);

  // The installing thread keeps its stack for the life of the process.
  SetUpThreadSignalStack();
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return false;
  struct sigaction sa {};
  sa.sa_sigaction = OnFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  bool ok = true;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ok = ::sigaction(s, &sa, nullptr) == 0 && ok;
  return ok;
}

}  // namespace vireloft::platform
