#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vireloft {

// Operating-system services called from one place. No shared state apart
// from the event-log source name, which is set once at start-up.

// Starts a program without waiting, with its arguments as an argument
// vector (no shell, so blanks and quotes arrive as they are) and the
// environment (null: the process's own). The child's pid, -1 when it cannot
// be started or the path is empty. *processHandle is always set to 0.
long RunProgram(const char* program, const std::vector<std::string>* args, long* processHandle,
                char* const* environment);
// Starts a program without arguments and waits for it: its exit code, -1
// when it cannot be started.
int SpawnAndWait(const char* program);

// Version code and name; this platform answers 0, "Linux".
bool GetWindowsVersionId(int* code);
const char* OsNameOfId(int code);

// This is never a 32-bit process on 64-bit Windows: 0 and flag 0.
int IsWow64(int* flag);
int DisableWow64Redirection(void** state);
int RevertWow64Redirection(void* state);

// The last error number; with a string, its text (strerror) when non-zero.
template <class Str>
int FormatLastError(Str* text) {
  int code = errno;
  if (code != 0 && text != nullptr) text->Set(std::strerror(code));
  return code;
}

// The processor mask for count processors starting at index, chosen from
// the allowed ones (count 1: the first allowed at or above index, up to
// bit 16; count 2 or more: the lowest count allowed, at most 4).
uint64_t ChooseCpuAffinity(uint64_t allowed, int count, int index);
bool SetCpuAffinity(int count, int index);

void SetEventSourceName(const char* name);
const char* GetEventSourceName();

void* ZeroedAlloc(size_t size);
void* ZeroedCalloc(size_t count, size_t size);
void FreeStringArray(int* count, char*** array);
char** CopyStringArray(int count, const char* const* strings);
const char* FindBytes(const char* data, size_t length, const char* pattern, size_t patternLength);
const char* FindBytesLast(const char* data, size_t length, const char* pattern, size_t patternLength);

}  // namespace vireloft
