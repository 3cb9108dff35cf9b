// Finding a service's supervisor, and the checks on the PID file's first line that decide whom
// an action may signal.
#ifndef CORVANE_APP_SUPERVISOR_PROBE_H
#define CORVANE_APP_SUPERVISOR_PROBE_H

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "support/static_mixed_var.h"

/// Where the service's supervisor was found.
struct Supervision {
  pid_t pid = 0;  ///< 0: running, but no number is known (the lock's holder is not one)
  pid_t child = 0;
  Lintara::Text
      childLine;  ///< line 2 as the PID file has it, when the PID file named the supervisor
  time_t started = 0;
  bool fromLock = false;      ///< the lock named it, rather than the PID file
  bool olderVersion = false;  ///< by the record of a lock an older version's supervisor holds
  /// With pid 0: the lock's holder as the kernel names it, which is no live supervisor of the
  /// service; 0 when it is hidden in another PID namespace.
  pid_t holder = 0;
};

/// The service's lock is the truth where root can look at it: its holder is the supervisor. A
/// holder that is no live supervisor of the service (or one in another PID namespace) leaves the
/// service running with its pid unknown: true with pid 0. The PID file's first line, with the
/// identity check, serves a caller that cannot look (not root, or a supervisor that holds no
/// lock file of this kind) and an older version's supervisor that records nothing in its lock.
/// False when no supervisor of GxApp.ServiceName runs.
bool FindSupervisor(const char* pidPath, Supervision& found);

/// Why the service runs with its pid unknown (found.pid is 0), for the actions' messages:
/// "process N holds the service's lock ..." or the other PID namespace.
void DescribeUnknownSupervisor(const Supervision& found, Lintara::Text& reason);

/// The supervisor found before is still the one running the service.
bool StillRunning(const Supervision& found);

/// The first two lines of a PID file, without their line ends; false when it does not open.
/// A line the file does not have comes back empty; only its first kRecordReadLimit bytes are
/// read, however large it is. The file may sit in a directory the service's user controls:
/// opened through the safe-path rules, never blocking.
bool ReadPidFileLines(const char* path, Lintara::Text& first, Lintara::Text* second);

/// The first two lines of text[0..length) as ReadPidFileLines gives them: each ends at CR, LF
/// or CR LF, a zero byte reads as a blank.
void SplitRecordLines(const char* text, std::size_t length, Lintara::Text& first,
                      Lintara::Text* second);

/// A PID file that is not a regular file (a FIFO would hang the open) counts as none; said once.
void WarnNotRegular(const char* path);

/// A process the caller may not signal still exists.
bool ProcessExists(pid_t pid);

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
