// Finding a service's supervisor: the lock, or the PID file with the identity check on the
// process it names. Used by every action that must know whether a supervisor runs.
#include "app/supervisor_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/process.h"
#include "app/service_lock.h"
#include "app/settings.h"
#include "support/convert_int.h"
#include "support/errno_retry.h"
#include "support/safe_path.h"
#include "support/utf8_file_dir.h"

using Lintara::Text;
using Lintara::UTF8::Creator;
using Lintara::UTF8::File;
using Lintara::UTF8::SafePath;

bool ProcessExists(pid_t pid) {
  return kill(pid, 0) == 0 || errno == EPERM;
}

void WarnNotRegular(const char* path) {
  static bool warned = false;
  if (!warned)
    std::printf("Warning:  '%s' is not a regular file; it is ignored.\n", path);
  warned = true;
}

void SplitRecordLines(const char* text, std::size_t length, Text& first, Text* second) {
  Text* lines[] = {&first, second};
  std::size_t at = 0;
  for (Text* line : lines) {
    if (line == nullptr)
      continue;
    line->Clear();
    for (; at < length && text[at] != '\n' && text[at] != '\r'; ++at)
      line->AppendChar(text[at] == '\0' ? ' ' : text[at]);
    if (at < length && text[at] == '\r' && at + 1 < length && text[at + 1] == '\n')
      ++at;
    if (at < length)
      ++at;
  }
}

bool ReadPidFileLines(const char* path, Text& first, Text* second) {
  // A name the file layer refuses names no file for it either.
  char checked[8192];
  if (!File::GetPlatformFilename(checked, path))
    return false;
  const int fd = SafePath::Open(checked, O_RDONLY, 0, Creator());
  if (fd < 0) {
    if (errno == ENXIO || errno == EISDIR)
      WarnNotRegular(path);
    return false;
  }
  // A PID file is a few bytes; one of gigabytes (sparse costs nothing to make) is read no
  // further than this. Read with pread, not the file object, which keeps the size in a size_t
  // and so cannot open a file past 4 GiB in the 32-bit build.
  char text[kRecordReadLimit];
  std::size_t length = 0;
  while (length < sizeof text) {
    const ssize_t n = Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), pread, fd,
                                                static_cast<void*>(text + length),
                                                sizeof text - length, static_cast<off_t>(length));
    if (n <= 0)
      break;
    length += static_cast<std::size_t>(n);
  }
  close(fd);
  SplitRecordLines(text, length, first, second);
  return true;
}

namespace {

// The child and the time the PID file gives, where its first line is pid.
void TakeChildFromPidFile(const char* pidPath, pid_t pid, Supervision& found) {
  Text first;
  Text second;
  if (pidPath[0] == '\0' || !ReadPidFileLines(pidPath, first, &second) ||
      ParsePidLine(first.Data) != pid) {
    return;
  }
  found.child = ParsePidLine(second.Data);
  struct stat status;
  if (File::StatSafe(status, pidPath))
    found.started = status.st_mtime;
}

// The lock of this version is held: the kernel names its holder, which is the supervisor when
// it passes the identity check. The record gives the child only when it is the holder's own:
// one the supervisor could not write yet is the last run's.
void TakeHolder(const char* pidPath, const LockRecord& record, Supervision& found) {
  found.fromLock = true;
  if (record.holder <= 0 || !IsLiveSupervisor(record.holder, GxApp.ServiceName)) {
    found.holder = record.holder;
    return;
  }
  found.pid = record.holder;
  if (record.supervisor == record.holder) {
    found.child = record.child;
    found.started = record.written;
  } else {
    TakeChildFromPidFile(pidPath, found.pid, found);
  }
}

}  // namespace

bool FindSupervisor(const char* pidPath, Supervision& found) {
  found = Supervision();
  LockRecord record;
  const LockState state = ProbeServiceLock(GxApp.ServiceName, record);
  if (state == LockState::Free)
    return false;
  if (state == LockState::Held && !record.olderVersion) {
    TakeHolder(pidPath, record, found);
    return true;
  }
  // An older version's supervisor: flock names no holder, so its record has to, and pass the
  // identity check.
  if (state == LockState::Held && record.supervisor > 0 &&
      IsLiveSupervisor(record.supervisor, GxApp.ServiceName)) {
    found.pid = record.supervisor;
    found.child = record.child;
    found.started = record.written;
    found.fromLock = true;
    found.olderVersion = true;
    return true;
  }
  Text first;
  Text second;
  if (pidPath[0] != '\0' && ReadPidFileLines(pidPath, first, &second)) {
    const pid_t pid = ParsePidLine(first.Data);
    if (IsLiveSupervisor(pid, GxApp.ServiceName)) {
      found.pid = pid;
      found.child = ParsePidLine(second.Data);
      found.childLine.SetText(second.Data);
      struct stat status;
      if (File::StatSafe(status, pidPath))
        found.started = status.st_mtime;
      return true;
    }
  }
  // Neither the lock nor the PID file names a supervisor of this service: nothing can be
  // signalled or reported, so it does not count as found. (A flock alone names nobody; a
  // stranger can hold one on a lock file an old version left readable.)
  return false;
}

void DescribeUnknownSupervisor(const Supervision& found, Text& reason) {
  if (found.holder > 0) {
    char number[24];
    Lintara::Convert::Int::ToString(number, sizeof number, found.holder, '\0', 10);
    reason.SetText("process ");
    reason.AppendText(number);
    reason.AppendText(" holds the service's lock '");
    char lock[320];
    ServiceLockPath(GxApp.ServiceName, lock, sizeof lock);
    reason.AppendText(lock);
    reason.AppendText("' but is not its supervisor");
  } else {
    reason.SetText("its supervisor holds the service's lock from another PID namespace");
  }
}

bool StillRunning(const Supervision& found) {
  if (!found.fromLock)
    return IsLiveSupervisor(found.pid, GxApp.ServiceName);
  LockRecord record;
  if (ProbeServiceLock(GxApp.ServiceName, record) != LockState::Held ||
      record.olderVersion != found.olderVersion) {
    return false;
  }
  return (found.olderVersion ? record.supervisor : record.holder) == found.pid;
}

std::int32_t ParsePidLine(const char* line) {
  if (line == nullptr)
    return 0;
  constexpr Lintara::Convert::NumberForm kDecimal = {true, true, false};
  const Lintara::Convert::ParsedNumber number = Lintara::Convert::Int::FromString(line, kDecimal);
  // What does not fit 32 bits names no process.
  if (number.Magnitude > (number.Negative ? 2147483648u : 2147483647u))
    return 0;
  const std::int64_t value = static_cast<std::int64_t>(number.Magnitude);
  return static_cast<std::int32_t>(number.Negative ? -value : value);
}

bool IsSupervisorCommandLine(const char* commandLine, std::size_t length, const char* ownExecutable,
                             const char* serviceName) {
  // The arguments as NUL-terminated texts; a last one that the read cut short has no NUL.
  const char* args[3] = {};
  std::size_t count = 0;
  std::size_t start = 0;
  bool inOptions = true;
  for (std::size_t i = 0; i < length && count < 3; ++i) {
    if (commandLine[i] != '\0')
      continue;
    const char* arg = commandLine + start;
    start = i + 1;
    // Options sit between argument 0 and the action word; only the first three others count.
    if (count > 0 && inOptions && arg[0] == '-')
      continue;
    if (count > 0)
      inOptions = false;
    args[count++] = arg;
  }
  if (count < 3)
    return false;
  const char* slash = std::strrchr(args[0], '/');
  const char* base = slash != nullptr ? slash + 1 : args[0];
  const bool ours = (ownExecutable != nullptr && ownExecutable[0] != '\0' &&
                     std::strcmp(args[0], ownExecutable) == 0) ||
                    std::strncmp(base, "corvane", 7) == 0;
  return ours && SameIgnoringCase(args[1], "run") && std::strcmp(args[2], serviceName) == 0;
}

namespace {

// Every uid of the process (real, effective, saved, file system) is root's. False also when the
// status cannot be read.
bool RunsAsRoot(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
  // Read by hand: the file reports a size of 0, which the file object takes for its end.
  const int fd = Lintara::RetryAfterSignal(-1, open, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[4096];
  const ssize_t n = Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, fd,
                                              static_cast<void*>(text), sizeof text - 1);
  close(fd);
  if (n <= 0)
    return false;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nUid:");
  unsigned long ids[4] = {1, 1, 1, 1};
  return line != nullptr &&
         std::sscanf(line + 5, "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) == 4 &&
         ids[0] == 0 && ids[1] == 0 && ids[2] == 0 && ids[3] == 0;
}

// The process's executable is this program, or a file whose name begins with "corvane" (an
// upgrade may have replaced or renamed this one). True when it cannot be read (another user's
// process seen by a caller that is not root): the other checks decide then.
bool RunsThisProgram(pid_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%ld/exe", static_cast<long>(pid));
  char target[8192];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0)
    return errno == EACCES || errno == EPERM;
  target[n] = '\0';
  const char* deleted = " (deleted)";
  const std::size_t suffix = std::strlen(deleted);
  if (static_cast<std::size_t>(n) > suffix && std::strcmp(target + n - suffix, deleted) == 0)
    target[n - suffix] = '\0';
  const char* slash = std::strrchr(target, '/');
  if (std::strncmp(slash != nullptr ? slash + 1 : target, "corvane", 7) == 0)
    return true;
  Text self;
  return GetOwnExecutable(self, nullptr) && std::strcmp(self.Data, target) == 0;
}

}  // namespace

bool IsLiveSupervisor(pid_t pid, const char* serviceName) {
  if (pid <= 0 || !ProcessExists(pid))
    return false;
  char commandLine[8192];
  const long length = ReadProcessCommandLine(pid, commandLine, sizeof commandLine);
  // Unreadable: either the process has just ended, or it is another user's under a hidepid
  // mount, which bars reading its entry or hides it altogether (ENOENT, as for an ended one).
  // The liveness test alone tells the two apart.
  if (length < 0)
    return ProcessExists(pid);
  // Installed supervisors always run as root: a process of anyone else that merely carries the
  // right arguments is not one.
  if (!RunsAsRoot(pid) || !RunsThisProgram(pid))
    return false;
  const std::size_t size = static_cast<std::size_t>(length);
  // The name rule settles the usual case without resolving this program's own path.
  if (IsSupervisorCommandLine(commandLine, size, nullptr, serviceName))
    return true;
  Text self;
  return GetOwnExecutable(self, nullptr) &&
         IsSupervisorCommandLine(commandLine, size, self.Data, serviceName);
}
