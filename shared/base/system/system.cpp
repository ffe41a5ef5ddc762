/*
 * Starts processes, picks processors, answers Windows-only queries with fixed values and offers
 * small helpers for zeroed memory, string arrays and byte search. The functions stand mostly
 * alone. SetCpuAffinity applies the mask that ChooseCpuAffinity computes, and FreeStringArray
 * releases what CopyStringArray builds. The event source name is the one piece of shared state,
 * guarded by its lock.
 */
#include "shared/base/system/system.h"

#include <cstdlib>

#include "shared/platform/process/spawn.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

long RunProgram(const char* program, const std::vector<std::string>* args, long* processHandle,
                char* const* environment) {
  if (processHandle != nullptr) *processHandle = 0;
  if (program == nullptr || *program == '\0') return -1;
  // The program's own path goes in as argument 0, ahead of the caller's arguments.
  std::vector<std::string> argv{program};
  if (args != nullptr) argv.insert(argv.end(), args->begin(), args->end());
  return long(platform::SpawnProcess(program, argv, environment));
}

int SpawnAndWait(const char* program) {
  if (program == nullptr || *program == '\0') return -1;
  pid_t pid = platform::SpawnProcess(program, {program}, nullptr);
  return pid < 0 ? -1 : platform::WaitProcess(pid);
}

bool GetWindowsVersionId(int* code) {
  if (code != nullptr) *code = 0;
  return true;
}

const char* OsNameOfId(int code) {
  static const char* const kLow[] = {"Linux",     "Other", "Apple", "Apple IIG", "Apple II SI", "Apple 86",
                                     "Apple OSX", "BeOS",  "SunOS", "Irix",      "Risc OS",     "FreeBSD"};
  static const char* const kWindows[] = {"Windows CE", "Windows",        "Windows 95",    "Windows 98",
                                         "Windows ME", "Windows NT3.51", "Windows NT4.0", "Windows 2000",
                                         "Windows XP", "Windows 2003",   "Windows .net"};
  // Codes 12 to 19 belong to neither table and fall through to "Unknown"; 20 is the first Windows
  // entry, hence the subtraction.
  if (code >= 0 && code <= 11) return kLow[code];
  if (code >= 20 && code <= 30) return kWindows[code - 20];
  return "Unknown";
}

int IsWow64(int* flag) {
  if (flag != nullptr) *flag = 0;
  return 0;
}

int DisableWow64Redirection(void** state) {
  if (state != nullptr) *state = nullptr;
  return 0;
}

int RevertWow64Redirection(void*) { return 0; }

// With allowed 0x16 (bits 1, 2 and 4), count 2 gives 0x6, the two lowest, and index plays no part.
// Count 1 with index 3 gives 0x10, as bit 4 is the first allowed from 3 on.
uint64_t ChooseCpuAffinity(uint64_t allowed, int count, int index) {
  if (count <= 0) return 0;
  if (count > 3) count = 4;
  if (count == 1) {
    for (int bit = index < 0 ? 0 : index; bit < 16; ++bit)
      if ((allowed >> bit) & 1) return uint64_t(1) << bit;
    return 0;
  }
  uint64_t mask = 0;
  int taken = 0;
  for (int bit = 0; bit < 64 && taken < count; ++bit) {
    if (bit >= 16) {
      mask |= allowed & ~uint64_t(0xFFFF);  // past bit 15 every further one is taken
      break;
    }
    if ((allowed >> bit) & 1) {
      mask |= uint64_t(1) << bit;
      ++taken;
    }
  }
  return mask;
}

bool SetCpuAffinity(int count, int index) {
  uint64_t allowed = 0;
  if (!platform::GetProcessAffinity(&allowed)) return false;
  uint64_t mask = ChooseCpuAffinity(allowed, count, index);
  // An empty mask means no processor fitted the request; it is reported as failure without
  // reaching the platform.
  return mask != 0 && platform::SetProcessAffinity(mask);
}

namespace {
CMutex g_sourceLock;
std::string g_sourceName GUARDED_BY(g_sourceLock) = "Application";
}  // namespace

void SetEventSourceName(const char* name) {
  CMutexLock lock(g_sourceLock);
  g_sourceName = name != nullptr ? name : "Application";
}

const char* GetEventSourceName() {
  CMutexLock lock(g_sourceLock);
  return g_sourceName.c_str();
}

void* ZeroedAlloc(size_t size) { return size == 0 ? nullptr : std::calloc(1, size); }

// calloc multiplies count and size itself, so an overflowing product comes back as null instead of
// a short block.
void* ZeroedCalloc(size_t count, size_t size) {
  return count == 0 || size == 0 ? nullptr : std::calloc(count, size);
}

void FreeStringArray(int* count, char*** array) {
  if (count == nullptr || array == nullptr) return;
  if (*array != nullptr) {
    // Null entries need no test, since free accepts null. Resetting array and count afterwards
    // makes a second call harmless.
    for (int i = 0; i < *count; ++i) std::free((*array)[i]);
    std::free(*array);
  }
  *array = nullptr;
  *count = 0;
}

char** CopyStringArray(int count, const char* const* strings) {
  if (count <= 0 || strings == nullptr) return nullptr;
  auto** out = static_cast<char**>(std::calloc(size_t(count), sizeof(char*)));
  if (out == nullptr) return nullptr;
  // Null strings stay null in the copy, so positions match the source.
  for (int i = 0; i < count; ++i) out[i] = strings[i] != nullptr ? ::strdup(strings[i]) : nullptr;
  return out;
}

const char* FindBytes(const char* data, size_t length, const char* pattern, size_t patternLength) {
  if (data == nullptr) return nullptr;
  if (patternLength == 0) return data;
  if (pattern == nullptr || patternLength > length) return nullptr;
  for (size_t i = 0; i + patternLength <= length; ++i)
    if (std::memcmp(data + i, pattern, patternLength) == 0) return data + i;
  return nullptr;
}

const char* FindBytesLast(const char* data, size_t length, const char* pattern, size_t patternLength) {
  if (data == nullptr) return nullptr;
  if (patternLength == 0) return data;
  if (pattern == nullptr || patternLength > length) return nullptr;
  // The decrement happens inside the test, so the unsigned index cannot wrap below zero. For
  // length 5 and a pattern of 2, i starts at 4 and the offsets tried are 3, 2, 1, 0.
  for (size_t i = length - patternLength + 1; i-- > 0;)
    if (std::memcmp(data + i, pattern, patternLength) == 0) return data + i;
  return nullptr;
}

}  // namespace vireloft
