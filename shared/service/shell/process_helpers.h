#pragma once

namespace vireloft {

class CStrBuf;
class CStringList;

// Child processes started from argument vectors, never through a shell with
// outside text: each argument reaches the program as it was given. A ".bat"
// or ".sh" command (any case) runs as /bin/sh with the file and the
// arguments. A bare program name is looked up on PATH. Run on the caller's
// thread.

// Starts the command, waits for it and stores its exit code (0 until then).
// The process id, 0 when it could not start.
int RunAndWait(const char* command, const CStringList* arguments, int* exitCode, int newConsole);

// Starts the command, appends all its standard output to output (when
// given) until end of file, then waits and stores the exit code. 0 ok; -2
// program not found, -1 other start failure with capture; -4 null command;
// -17 start failure without capture.
int RunCaptured(const char* command, const CStringList* arguments, int* exitCode, int visible,
                CStrBuf* output);

// 1 when another process holds the program's instance lock; 0 otherwise (a
// lock taken here is released at once).
int IsProgramRunning(const char* name);

}  // namespace vireloft
