// The few process helpers the actions need.
#ifndef CORVANE_APP_PROCESS_H
#define CORVANE_APP_PROCESS_H

#include <sys/types.h>

#include "support/static_mixed_var.h"

/// waitpid retried on EINTR; returns its result.
pid_t WaitForChild(pid_t pid, int* status, int options);

/// The exit code a wait status reports: the process's own exit status, or whenSignalled when a
/// signal ended it.
int ExitCodeOf(int status, int whenSignalled);

/// Runs argv[0] (looked up on PATH) with argv as its arguments, without a shell, its standard
/// streams on /dev/null; returns its exit status (127 when it could not be started), or -1 when
/// it could not be forked or was killed.
int RunTool(const char* const argv[]);

/// RunTool, with the tool's standard output read into out (cut to capacity - 1 bytes, ended by
/// a NUL; what does not fit is read and dropped); the same result.
int RunToolReading(const char* const argv[], char* out, unsigned long capacity);

/// Closes every descriptor above 2: what a caller left open must not live on here, nor reach a
/// program started from here.
void CloseInheritedDescriptors();
/// The same, but keep (when not negative) stays open.
void CloseInheritedDescriptorsExcept(int keep);

/// Marks every descriptor above 2 close-on-exec, in a child right before it runs another program.
void MarkDescriptorsCloseOnExec();

/// In a forked child: a session of its own, so no controlling terminal; standard input on
/// /dev/null, standard output and error that are terminals reopened write-only. False when
/// that cannot all be done.
bool LeaveControllingTerminal();

/// Points descriptors 0, 1 and 2 at /dev/null (one that was closed included); false when
/// /dev/null cannot be opened.
bool RedirectStandardStreamsToNull();

/// Sleeps for milliseconds, resumed after a signal.
void SleepMilliseconds(long milliseconds);

/// Prints text and flushes it at once: a line of dots that grows while an action waits.
void PrintNow(const char* text);

/// Writes out what printf left in stdout's buffer, and does nothing when it holds nothing, so a
/// supervisor that never prints never maps stdio's flush code.
void FlushPendingOutput();

/// Ends a forked child with code, its buffered output written first and none of the parent's
/// exit handlers run.
[[noreturn]] void EndChildProcess(int code);

/// This program's executable, absolute with links resolved, into path; fallback (argv[0], or
/// null) is resolved instead where the system cannot tell. False when it is not known.
bool GetOwnExecutable(Lintara::StaticMixedVar<char[8192]>& path, const char* fallback);

/// Reads NAME/stat under proc (a descriptor of /proc) into text and returns where its fields after
/// the command begin (the state), or null when it cannot be read or is not of that form. The
/// command may hold anything, a ')' included, so they are taken after the last ')'.
const char* ReadProcessStatFields(int proc, const char* name, char* text, unsigned long capacity);

/// Reads /proc/PID/cmdline into buffer (NUL-separated arguments); returns the byte count, or -1
/// when it cannot be read (process gone, or hidden from this user).
long ReadProcessCommandLine(pid_t pid, char* buffer, unsigned long capacity);

#endif
