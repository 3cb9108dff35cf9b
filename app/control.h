// Service control: the stop steps that stop, restart and uninstall open with, and the checks on
// the PID file's first line that decide whom they may signal. The actions themselves are
// declared in app/actions.h.
#ifndef CORVANE_APP_CONTROL_H
#define CORVANE_APP_CONTROL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

/// Which action runs the stop steps: stop ends quietly without a pid value, the others go on.
enum class StopCaller { Stop, Restart, Uninstall };

/// How the stop steps ended; each has printed its own lines.
enum class StopOutcome {
  Stopped,     ///< The supervisor was sent SIGTERM and is gone (plus one second).
  NotRunning,  ///< No pid value or no PID file: nothing was signalled; the caller decides.
  Failed,      ///< No live supervisor to signal, or SIGTERM failed: the caller ends with 1.
};

/// Reads the PID file named by the service's pid value and stops the supervisor it names.
StopOutcome RunStopSteps(StopCaller caller);

/// The process ID on a PID file line: blanks skipped, a sign, digits; 0 when there are none or
/// the number does not fit 32 bits.
std::int32_t ParsePidLine(const char* line);

/// True when the NUL-separated command line is a supervisor of serviceName: argument 0 is
/// ownExecutable or names a file beginning with "corvane", and after any options come run (any
/// letter case) and the service name.
bool IsSupervisorCommandLine(const char* commandLine, std::size_t length, const char* ownExecutable,
                             const char* serviceName);

/// True when pid is positive, alive (EPERM counts) and, where its command line can be read,
/// this program's supervisor of serviceName.
bool IsLiveSupervisor(pid_t pid, const char* serviceName);

#endif
