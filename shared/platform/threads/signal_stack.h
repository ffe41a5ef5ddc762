#pragma once

namespace vireloft::platform {

// Gives the calling thread an alternate signal stack of its own, so a fault
// handler still runs when the thread has overflowed its stack. Every thread
// the platform starts calls it first, and so does the thread that installs
// the crash handler. Returns the stack to hand to ReleaseThreadSignalStack
// when the thread ends, or null when the thread already had one (or none
// could be made).
void* SetUpThreadSignalStack();
void ReleaseThreadSignalStack(void* stack);

}  // namespace vireloft::platform
