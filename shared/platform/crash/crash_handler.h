#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <string>

namespace vireloft::platform {

// What the kernel tells a fault handler; all fields may be null or 0 for a
// report written outside a fault.
struct CrashContext {
  int signal = 0;
  const siginfo_t* info = nullptr;
  const ucontext_t* context = nullptr;
};

constexpr size_t kCrashReportSize = 8000;

// Writes the plain-text crash report into buffer (at most size bytes, NUL
// terminated) and returns its length. For a fault the call stack starts at
// the faulting instruction; without one, at the caller. Each part stands on a line of its own
// and the registers are the 64-bit ones, so the report reads without a tool. Async-signal-safe: fixed
// buffers, no allocation, no locks; it may run inside a fault handler.
size_t FormatCrashReport(char* buffer, size_t size, const CrashContext* crash);

// Writes report + symbolised call stack into a new file "<folder>/<name>";
// async-signal-safe. False when the file cannot be created.
bool WriteCrashReportFile(const char* folder, const char* name, const CrashContext* crash);

// Where a fault handler writes its report: "<logsFolder>/<prefix><suffix>.<extension>.<time>.dmz".
struct CrashReportTarget {
  std::string logsFolder;
  std::string prefix = "app";
  std::string suffix;
  std::string extension;
};

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that
// run on an alternate stack, write the crash report and then let the signal
// take its default course. Call once, early, from the main thread.
bool InstallCrashHandler(const CrashReportTarget& target);

// Called by the fault handler after the report is written, on the faulting
// thread with the signal: only async-signal-safe work belongs there. Null
// removes it.
using CrashCallback = void (*)(int signal);
void SetCrashCallback(CrashCallback callback);

// Gives the calling thread an alternate signal stack of its own, so the
// fault handler still runs when the thread has overflowed its stack. Every
// thread the platform starts calls it first. Returns the stack to hand to
// ReleaseThreadSignalStack when the thread ends, or null when the thread
// already had one (or none could be made).
void* SetUpThreadSignalStack();
void ReleaseThreadSignalStack(void* stack);

// The signal's name ("SIGSEGV"), or "signal" for others.
const char* SignalName(int signal);

}  // namespace vireloft::platform
