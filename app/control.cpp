// start, stop, restart, reload, waitfor and status: the short-lived actions that reach a
// supervisor only through its PID file, the notify files and SIGTERM.
#include "app/control.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/accounts.h"
#include "app/actions.h"
#include "app/process.h"
#include "app/service_config.h"
#include "app/service_lock.h"
#include "app/settings.h"
#include "support/convert_int.h"
#include "support/errno_retry.h"
#include "support/safe_path.h"
#include "support/static_mixed_var.h"
#include "support/utf8_file_dir.h"

namespace {

using Lintara::Text;

// How long start waits for a new supervisor to be up, in ticks.
constexpr long kStartTickMS = 20;
constexpr int kStartWaitTicks = 5000 / kStartTickMS;
using Lintara::UTF8::Creator;
using Lintara::UTF8::File;
using Lintara::UTF8::SafePath;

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

// A PID file that is not a regular file (a FIFO would hang the open) counts as none; said once.
void WarnNotRegular(const char* path) {
  static bool warned = false;
  if (!warned)
    std::printf("Warning:  '%s' is not a regular file; it is ignored.\n", path);
  warned = true;
}

// The first two lines of a PID file, without their line ends; false when it does not open.
// A line the file does not have comes back empty. The file may sit in a directory the
// service's user controls: opened through the safe-path rules, never blocking.
bool ReadPidFileLines(const char* path, Text& first, Text* second) {
  File file;
  if (!file.OpenSafe(path, O_RDONLY, File::ShareBoth, 0, Creator()) && !file.IsOpen()) {
    if (errno == ENXIO || errno == EISDIR)
      WarnNotRegular(path);
    return false;
  }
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

// Where the service's supervisor was found.
struct Supervision {
  pid_t pid = 0;  // 0: running, but no number is known
  pid_t child = 0;
  Text childLine;  // line 2 as the PID file has it, when the PID file named the supervisor
  time_t started = 0;
  bool fromLock = false;  // the lock named it, rather than the PID file
};

// The service's lock is the truth where root can look at it; the PID file's first line, with
// the identity check, serves a caller that cannot (not root, or a supervisor that holds no
// lock file of this kind) and a supervisor that records nothing in its lock.
bool FindSupervisor(const char* pidPath, Supervision& found) {
  found = Supervision();
  LockRecord record;
  const LockState state = ProbeServiceLock(GxApp.ServiceName, record);
  if (state == LockState::Free)
    return false;
  if (state == LockState::Held && record.supervisor > 0) {
    found.pid = record.supervisor;
    found.child = record.child;
    found.started = record.written;
    found.fromLock = true;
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
  // Held, but neither the lock nor the PID file names a supervisor of this service: nothing
  // can be signalled or reported, so it does not count as found.
  return false;
}

// The supervisor found before is still the one running the service.
bool StillRunning(const Supervision& found) {
  if (!found.fromLock)
    return IsLiveSupervisor(found.pid, GxApp.ServiceName);
  LockRecord record;
  return ProbeServiceLock(GxApp.ServiceName, record) == LockState::Held &&
         record.supervisor == found.pid;
}

// The PID file names pid on its first line.
bool PidFileNames(const char* path, pid_t pid) {
  Text first;
  return ReadPidFileLines(path, first, nullptr) && ParsePidLine(first.Data) == pid;
}

// Start reports what happened: success only once a supervisor holds the service's lock and its
// PID file names it, failure as soon as the new supervisor ends, and a time-out after 5 s.
int AwaitSupervisor(const char* pidPath) {
  LockRecord record;
  // Neither a lock nor a PID file to look at: nothing more can be known.
  if (pidPath[0] == '\0' && ProbeServiceLock(GxApp.ServiceName, record) == LockState::Unknown) {
    std::printf("Service successfully started.\n");
    return 0;
  }
  for (int tick = 0;; ++tick) {
    Supervision found;
    if (FindSupervisor(pidPath, found) && found.pid > 0 &&
        (pidPath[0] == '\0' || PidFileNames(pidPath, found.pid))) {
      std::printf("Service successfully started.\n");
      return 0;
    }
    int status = 0;
    if (WaitForChild(-1, &status, WNOHANG) > 0) {
      const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                       : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                             : 1;
      GxApp.ExitCode = code;
      std::printf("Process exited with exit code %d.\n", code);
      return 1;
    }
    if (tick == kStartWaitTicks) {
      std::printf("Service start timed out.\n");
      return 1;
    }
    SleepMilliseconds(kStartTickMS);
  }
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
  Supervision found;
  if (FindSupervisor(path.Data, found)) {
    std::printf("Service is already running via corvane process %d.\n",
                static_cast<int>(found.pid));
    return 0;
  }
  PrintNow("Starting service...\n");
  // The supervisor is orphaned when the detaching child ends; as a subreaper this process
  // inherits it, so that its end can be seen while start waits for it to be up.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const pid_t child = fork();
  if (child < 0) {
    std::printf("An error occurred while attempting to fork() the process to start the service.\n");
    return 1;
  }
  if (child == 0)
    DetachSupervisor(argv0);
  int status = 0;
  int result = 0;
  if (WaitForChild(child, &status, 0) == child)
    result = ExitCodeOf(status, 0);
  GxApp.ExitCode = result;
  if (result != 0) {
    std::printf("Process exited with exit code %d.\n", result);
    return result;
  }
  return AwaitSupervisor(path.Data);
}

// The account the reload file belongs to: the configuration's nix_user and nix_group, each read
// and looked up once (a lookup runs getent in a child process).
struct ReloadOwner {
  Text userName;  // empty: none configured
  bool userFound = false;
  AccountIds user;
  Text groupName;  // empty: none configured
  bool groupFound = false;
  gid_t gid = 0;
};

void FindReloadOwner(ReloadOwner& owner) {
  if (GetServiceInfoStr("nix_user", owner.userName, true) && owner.userName.Length > 0)
    owner.userFound = FindUserAccount(owner.userName.Data, owner.user);
  if (GetServiceInfoStr("nix_group", owner.groupName, true) && owner.groupName.Length > 0)
    owner.groupFound = FindGroupId(owner.groupName.Data, owner.gid);
}

// Who creates the reload file where the notify directory is not root's alone: the service's
// account; root when none is configured or it is unknown (the owner steps below then report it).
Creator CreatorOf(const ReloadOwner& owner) {
  Creator creator;
  if (owner.userFound) {
    creator.uid = owner.user.uid;
    creator.gid = owner.user.gid;
  }
  if (creator.uid != 0 && owner.groupFound)
    creator.gid = owner.gid;
  return creator;
}

// A new, empty file for writing at path: whatever stood there is removed first (a link itself,
// a FIFO, never what they name), and the create refuses anything planted in between.
int CreateFresh(const char* path, mode_t mode, const Creator& creator) {
  if (!File::IsValidFilenameFormat(path))
    return -1;
  File::DeleteSafe(path);
  return SafePath::Open(path, O_WRONLY | O_CREAT | O_EXCL, mode, creator);
}

// The reload request, made so that nothing the service's user planted at the path or in its
// directories is followed; its mode and owner are set on the descriptor. Prints the failing
// step's line and removes the file on failure.
bool CreateReloadFile(const char* path) {
  ReloadOwner owner;
  FindReloadOwner(owner);
  const int fd = CreateFresh(path, 0664, CreatorOf(owner));
  if (fd < 0) {
    std::printf("Unable to create '%s'.\n", path);
    return false;
  }
  bool ok = true;
  if (fchmod(fd, 0664) != 0) {
    std::printf("Unable to set '%s' to 0664.\n", path);
    ok = false;
  }
  if (ok && owner.userName.Length > 0 &&
      (!owner.userFound || fchown(fd, owner.user.uid, static_cast<gid_t>(-1)) != 0)) {
    std::printf("Unable to set '%s' to user '%s'.\n", path, owner.userName.Data);
    ok = false;
  }
  if (ok && owner.groupName.Length > 0 &&
      (!owner.groupFound || fchown(fd, static_cast<uid_t>(-1), owner.gid) != 0)) {
    std::printf("Unable to set '%s' to group '%s'.\n", path, owner.groupName.Data);
    ok = false;
  }
  close(fd);
  if (!ok)
    File::DeleteSafe(path);
  return ok;
}

// The reload file is gone (the service reloaded) or written to (the service answered).
bool ReloadAcknowledged(const char* path) {
  struct stat st;
  return !File::StatSafe(st, path) || st.st_size != 0;
}

// SIGTERM to the supervisor found only while it still is the service's supervisor. A pidfd
// pins the process that was checked, so a number freed and reused in between cannot turn the
// signal on a stranger. Called through syscall(): the header that declares the two calls is
// not usable from C++ in every Debian 12 glibc.
bool SignalSupervisor(const Supervision& found) {
  if (found.pid <= 0)
    return false;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, found.pid, 0));
  if (fd < 0 && errno != ENOSYS)
    return false;
  bool sent = false;
  if (StillRunning(found)) {
    sent = fd >= 0 ? syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0
                   : kill(found.pid, SIGTERM) == 0;
  }
  if (fd >= 0)
    close(fd);
  return sent;
}

// No supervisor runs. A PID file left behind names nobody: it is said and removed, so that it
// can never block a later action; stop then fails, restart and uninstall go on.
StopOutcome ReportNotRunning(const char* path, StopCaller caller) {
  struct stat status;
  if (path[0] == '\0' || !File::StatSafe(status, path)) {
    std::printf("Unable to open '%s' for reading.  Corvane is not running.\n", path);
    return StopOutcome::NotRunning;
  }
  if (!S_ISREG(status.st_mode)) {
    WarnNotRegular(path);
    std::printf("Unable to open '%s' for reading.  Corvane is not running.\n", path);
    return StopOutcome::NotRunning;
  }
  std::printf("Corvane is not running; the PID file '%s' is stale.\n", path);
  File::DeleteSafe(path);
  return caller == StopCaller::Stop ? StopOutcome::Failed : StopOutcome::NotRunning;
}

// The configuration exists but cannot be read: nothing may be removed on its account.
bool ConfigurationUnreadable() {
  Text configPath;
  struct stat status;
  if (!GetServiceConfigPath(configPath) || stat(configPath.Data, &status) != 0)
    return false;
  File file;
  return !file.Open(configPath.Data, O_RDONLY | O_NONBLOCK, File::ShareBoth, 0) && !file.IsOpen();
}

}  // namespace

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

StopOutcome RunStopSteps(StopCaller caller) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false)) {
    if (caller == StopCaller::Stop)
      return StopOutcome::NotRunning;
    if (caller == StopCaller::Uninstall && ConfigurationUnreadable())
      return StopOutcome::Failed;
    path.Clear();
  }
  Supervision found;
  if (!FindSupervisor(path.Data, found))
    return ReportNotRunning(path.Data, caller);
  PrintNow("Stopping service...");
  if (!SignalSupervisor(found)) {
    std::printf("\nError sending SIGTERM to corvane process %d.\n", static_cast<int>(found.pid));
    return StopOutcome::Failed;
  }
  while (StillRunning(found)) {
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
  File::DeleteSafe(path.Data);
  std::printf("Service successfully reloaded.\n");
  return GxApp.ExitCode;
}

int ActionWaitfor(int, char**) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false))
    return 1;
  Supervision found;
  while (!FindSupervisor(path.Data, found))
    SleepMilliseconds(500);
  SleepMilliseconds(2000);
  return GxApp.ExitCode;
}

// Not running: what the PID file left behind says so.
int ReportStatusNotRunning(const char* path) {
  struct stat status;
  if (!File::StatSafe(status, path)) {
    std::printf("Unable to retrieve information for '%s'.\n", path);
    return 1;
  }
  Text first;
  if (!ReadPidFileLines(path, first, nullptr)) {
    std::printf("Unable to open '%s' for reading.\n", path);
    return 1;
  }
  std::printf("Corvane is not running; the PID file '%s' is stale.\n", path);
  return 1;
}

int ActionStatus(int, char**) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false))
    return 1;
  Supervision found;
  if (!FindSupervisor(path.Data, found))
    return ReportStatusNotRunning(path.Data);
  char started[8192] = "";
  tm local;
  if (localtime_r(&found.started, &local) != nullptr) {
    strftime(started, sizeof started, "%c", &local);
  }
  std::printf("Corvane is running.\n");
  std::printf("Service was started %s.\n", started);
  std::printf("Corvane PID:  %d\n", static_cast<int>(found.pid));
  if (found.fromLock)
    std::printf("Service PID:  %d\n", static_cast<int>(found.child));
  else
    std::printf("Service PID:  %s\n", found.childLine.Data);
  return GxApp.ExitCode;
}
