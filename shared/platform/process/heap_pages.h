#pragma once

#include <string>

namespace vireloft::platform {

// The heap in transparent huge pages. Every 4 KiB page the heap grows by
// costs a page fault, and a virtual machine makes each fault expensive; a
// feed cycle grows the heap by hundreds of megabytes. Where the kernel gives
// huge pages only to mappings that ask ("[madvise]"), glibc's malloc asks
// when its tunable glibc.malloc.hugetlb is 1, which glibc reads once, at
// program start.

// The GLIBC_TUNABLES value that adds glibc.malloc.hugetlb=1 to current
// (null when unset), for the kernel's mode text (the content of
// /sys/kernel/mm/transparent_hugepage/enabled); empty when nothing is to
// change: the mode is not "[madvise]", or current already sets the tunable.
std::string HugePageTunables(const char* current, const std::string& kernelMode);

// Called first in main, before any thread: when HugePageTunables asks for a
// change, sets it and executes the program again (same process id,
// arguments, environment otherwise and signal mask). Returns when it did
// not, or when the exec failed (the environment then restored). Builds with
// a sanitizer keep their own allocator and never execute again.
void PreferHugePageHeap(char** argv);

}  // namespace vireloft::platform
