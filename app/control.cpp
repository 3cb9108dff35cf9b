// start, stop, restart, reload, waitfor and status: the short-lived actions that reach a
// supervisor only through its PID file, the notify files and SIGTERM.
#include "app/control.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/actions.h"
#include "app/process.h"
#include "app/service_config.h"
#include "app/settings.h"
#include "support/errno_retry.h"
#include "support/static_mixed_var.h"
#include "support/utf8_file_dir.h"

namespace {

using Text = Lintara::StaticMixedVar<char[8192]>;
using Lintara::UTF8::File;

void SleepMilliseconds(long milliseconds) {
  timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void PrintNow(const char* text) {
  std::printf("%s", text);
  std::fflush(stdout);
}

// A process the caller may not signal still exists.
bool ProcessExists(pid_t pid) {
  return kill(pid, 0) == 0 || errno == EPERM;
}

// The first two lines of a PID file, without their line ends; false when it does not open.
// A line the file does not have comes back empty.
bool ReadPidFileLines(const char* path, Text& first, Text* second) {
  File file;
  file.Open(path, O_RDONLY, File::ShareBoth, 0);
  if (!file.IsOpen())
    return false;
  Text* lines[] = {&first, second};
  for (Text* line : lines) {
    if (line == nullptr)
      continue;
    char* text = file.LineInput();
    line->SetText(text != nullptr ? text : "");
    delete[] text;
  }
  file.Close();
  return true;
}

// The supervisor's process ID from line 1; false when the PID file does not open.
bool ReadSupervisorPid(const char* path, std::int32_t& pid) {
  Text first;
  if (!ReadPidFileLines(path, first, nullptr))
    return false;
  pid = ParsePidLine(first.Data);
  return true;
}

// The PID file exists and names a live supervisor of this service.
bool PidFileNamesSupervisor(const char* path) {
  std::int32_t pid = 0;
  return File::Exists(path) && ReadSupervisorPid(path, pid) &&
         IsLiveSupervisor(pid, GxApp.ServiceName);
}

[[noreturn]] void ForkFailed() {
  std::printf("An error occurred while attempting to fork() the process to start the service.\n");
  EndChildProcess(1);
}

// The detached supervisor: its own executable with exactly run and the service name.
[[noreturn]] void ExecSupervisor(Text& self) {
  char run[] = "run";
  char* const argv[] = {self.Data, run, const_cast<char*>(GxApp.ServiceName), nullptr};
  execv(self.Data, argv);
  std::printf("An error occurred while attempting to start the process '%s'.\n", self.Data);
  EndChildProcess(1);
}

// The first child: a new session in the service's start directory, from which the supervisor
// is forked so that it is not a session leader and can never regain a terminal.
[[noreturn]] void DetachSupervisor(const char* argv0) {
  // The caller's descriptors (a package script's pipe, a root-only file it had open) must not
  // live on in the supervisor and its service. Closed here, before the supervisor is forked, so
  // that they are gone once start returns and a reader of such a pipe sees its end.
  CloseInheritedDescriptors();
  if (setsid() < 0) {
    std::printf("An error occurred while attempting to setsid() to become a session leader.\n");
    EndChildProcess(1);
  }
  Text self;
  if (!GetOwnExecutable(self, argv0)) {
    std::printf("Unable to retrieve executable filename.\n");
    EndChildProcess(1);
  }
  if (!EnterStartDirectory())
    EndChildProcess(1);
  const pid_t pid = fork();
  if (pid < 0)
    ForkFailed();
  if (pid == 0)
    ExecSupervisor(self);
  EndChildProcess(0);
}

int StartSteps(const char* argv0) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false))
    return 1;
  std::int32_t pid = 0;
  if (ReadSupervisorPid(path.Data, pid) && IsLiveSupervisor(pid, GxApp.ServiceName)) {
    std::printf("Service is already running via corvane process %d.\n", static_cast<int>(pid));
    return 0;
  }
  PrintNow("Starting service...\n");
  const pid_t child = fork();
  if (child < 0) {
    std::printf("An error occurred while attempting to fork() the process to start the service.\n");
    return 1;
  }
  if (child == 0)
    DetachSupervisor(argv0);
  int status = 0;
  int result = 0;
  if (WaitForChild(child, &status, 0) == child && WIFEXITED(status))
    result = WEXITSTATUS(status);
  GxApp.ExitCode = result;
  if (result == 0) {
    std::printf("Service successfully started.\n");
  } else {
    std::printf("Process exited with exit code %d.\n", result);
  }
  return result;
}

// A new, empty file for writing at path: whatever stood there is removed first (a link itself,
// not its target), and O_EXCL with O_NOFOLLOW refuses anything planted in between.
int CreateFresh(const char* path, mode_t mode) {
  // The descriptor is opened here directly, so the file object's name check is made here too.
  if (!File::IsValidFilenameFormat(path))
    return -1;
  File::Delete(path);
  return Lintara::RetryAfterSignal(-1, open, path,
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The reload request, made so that nothing the service's user planted at the path is followed:
// the file is new (O_EXCL, O_NOFOLLOW) and its mode and owner are set on the descriptor.
// Prints the failing step's line and removes the file on failure.
bool CreateReloadFile(const char* path) {
  const int fd = CreateFresh(path, 0664);
  if (fd < 0) {
    std::printf("Unable to create '%s'.\n", path);
    return false;
  }
  bool ok = true;
  if (fchmod(fd, 0664) != 0) {
    std::printf("Unable to set '%s' to 0664.\n", path);
    ok = false;
  }
  Text userName;
  if (ok && GetServiceInfoStr("nix_user", userName, true) && userName.Length > 0) {
    const passwd* user = getpwnam(userName.Data);
    if (user == nullptr || fchown(fd, user->pw_uid, static_cast<gid_t>(-1)) != 0) {
      std::printf("Unable to set '%s' to user '%s'.\n", path, userName.Data);
      ok = false;
    }
  }
  Text groupName;
  if (ok && GetServiceInfoStr("nix_group", groupName, true) && groupName.Length > 0) {
    const group* entry = getgrnam(groupName.Data);
    if (entry == nullptr || fchown(fd, static_cast<uid_t>(-1), entry->gr_gid) != 0) {
      std::printf("Unable to set '%s' to group '%s'.\n", path, groupName.Data);
      ok = false;
    }
  }
  close(fd);
  if (!ok)
    File::Delete(path);
  return ok;
}

// The reload file is gone (the service reloaded) or written to (the service answered).
bool ReloadAcknowledged(const char* path) {
  struct stat st;
  return !File::Stat(st, path, false) || st.st_size != 0;
}

// SIGTERM to pid only while it is this service's supervisor. A pidfd pins the process that
// was checked, so a number freed and reused in between cannot turn the signal on a stranger.
bool SignalSupervisor(pid_t pid) {
  if (pid <= 0)
    return false;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno != ENOSYS)
    return false;
  bool sent = false;
  if (IsLiveSupervisor(pid, GxApp.ServiceName)) {
    sent = fd >= 0 ? syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0
                   : kill(pid, SIGTERM) == 0;
  }
  if (fd >= 0)
    close(fd);
  return sent;
}

}  // namespace

std::int32_t ParsePidLine(const char* line) {
  if (line == nullptr)
    return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line);
  while (std::isspace(*p))
    ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;
  long long value = 0;
  for (; std::isdigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > 2147483648LL)
      return 0;
  }
  if (negative)
    value = -value;
  if (value > 2147483647LL)
    return 0;
  return static_cast<std::int32_t>(value);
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
  const std::size_t size = static_cast<std::size_t>(length);
  // The name rule settles the usual case without resolving this program's own path.
  if (IsSupervisorCommandLine(commandLine, size, nullptr, serviceName))
    return true;
  Text self;
  return GetOwnExecutable(self, nullptr) &&
         IsSupervisorCommandLine(commandLine, size, self.Data, serviceName);
}

StopOutcome RunStopSteps(StopCaller caller) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false)) {
    if (caller == StopCaller::Stop)
      return StopOutcome::NotRunning;
    path.Clear();
  }
  std::int32_t pid = 0;
  if (!ReadSupervisorPid(path.Data, pid)) {
    std::printf("Unable to open '%s' for reading.  Corvane is not running.\n", path.Data);
    return StopOutcome::NotRunning;
  }
  PrintNow("Stopping service...");
  // A PID file can outlive its supervisor and its number be reused: never signal a stranger.
  if (!SignalSupervisor(pid)) {
    std::printf("\nError sending SIGTERM to corvane process %d.\n", static_cast<int>(pid));
    return StopOutcome::Failed;
  }
  while (IsLiveSupervisor(pid, GxApp.ServiceName)) {
    SleepMilliseconds(1000);
    PrintNow(".");
  }
  SleepMilliseconds(1000);
  std::printf("\n");
  std::printf("Service successfully stopped.\n");
  return StopOutcome::Stopped;
}

int ActionStart(int, char** argv) {
  return StartSteps(argv[0]);
}

int ActionStop(int, char**) {
  return RunStopSteps(StopCaller::Stop) == StopOutcome::Stopped ? GxApp.ExitCode : 1;
}

int ActionRestart(int, char** argv) {
  if (RunStopSteps(StopCaller::Restart) == StopOutcome::Failed)
    return 1;
  return StartSteps(argv[0]);
}

int ActionReload(int, char**) {
  Text path;
  if (!GetServiceInfoStr("notify", path, false))
    return 1;
  path.AppendText(".reload");
  if (!CreateReloadFile(path.Data))
    return 1;
  PrintNow("Service reloading...");
  while (!ReloadAcknowledged(path.Data)) {
    SleepMilliseconds(1000);
    PrintNow(".");
  }
  std::printf("\n");
  File::Delete(path.Data);
  std::printf("Service successfully reloaded.\n");
  return GxApp.ExitCode;
}

int ActionWaitfor(int, char**) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false))
    return 1;
  while (!PidFileNamesSupervisor(path.Data))
    SleepMilliseconds(500);
  SleepMilliseconds(2000);
  return GxApp.ExitCode;
}

int ActionStatus(int, char**) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false))
    return 1;
  struct stat st;
  if (!File::Stat(st, path.Data, false)) {
    std::printf("Unable to retrieve information for '%s'.\n", path.Data);
    return 1;
  }
  Text first;
  Text second;
  if (!ReadPidFileLines(path.Data, first, &second)) {
    std::printf("Unable to open '%s' for reading.\n", path.Data);
    return 1;
  }
  if (!IsLiveSupervisor(ParsePidLine(first.Data), GxApp.ServiceName)) {
    std::printf("Corvane is not running; the PID file '%s' is stale.\n", path.Data);
    return 1;
  }
  char started[8192] = "";
  const time_t modified = st.st_mtime;
  tm local;
  if (localtime_r(&modified, &local) != nullptr) {
    strftime(started, sizeof started, "%c", &local);
  }
  std::printf("Corvane is running.\n");
  std::printf("Service was started %s.\n", started);
  std::printf("Corvane PID:  %s\n", first.Data);
  std::printf("Service PID:  %s\n", second.Data);
  return GxApp.ExitCode;
}
