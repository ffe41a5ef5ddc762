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

// RunAndWait without a console of its own.
int RunCommandForwarder(const char* commandLine, const CStringList* arguments, int* exitCode);

// 1 when another process holds the program's instance lock; 0 otherwise (a
// lock taken here is released at once).
int IsProgramRunning(const char* name);

// Opening files with their associated program goes through xdg-open, and
// only when it is installed and a graphical session is there; otherwise the
// application log gets a "not available" line and the answer is 0. Started
// programs are not waited for.

// Opens the file with its associated program; 1 when started.
int ShellOpen(const char* file);
// Starts the program with the parameter as its one argument, in the folder
// (null: the current one); 1 when started, and for a null program.
int ShellOpenWith(const char* program, const char* parameter, const char* folder, int visible);
// As ShellOpenWith with each item of the list as an argument.
int ShellOpenWithList(const char* program, const CStringList* arguments, const char* folder, int visible);
// Opens the file with its associated program; when none can be started,
// the message is shown (warning) with the caption. 1 when started.
int OpenWithAssociatedProgram(const char* file, const char* caption, const char* message);

}  // namespace vireloft
