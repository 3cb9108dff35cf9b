// start, stop, restart, reload, waitfor and status: the short-lived actions that reach a
// supervisor only through its PID file, the notify files and SIGTERM.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/accounts.h"
#include "app/actions.h"
#include "app/control/service_view.h"
#include "app/process.h"
#include "app/ready_options.h"
#include "app/service_config.h"
#include "app/service_lock.h"
#include "app/settings.h"
#include "app/start_report.h"
#include "app/state_record.h"
#include "app/stop_steps.h"
#include "app/supervisor_probe.h"
#include "app/systemd_unit.h"
#include "support/convert_int.h"
#include "support/errno_retry.h"
#include "support/safe_path.h"
#include "support/static_mixed_var.h"
#include "support/utf8_file_dir.h"

namespace {

using Lintara::Text;

constexpr long kStartTickMS = 20;
// How often waitfor looks whether a service that says when it is ready has said it.
constexpr long kWaitforTickMS = 50;
// How long start waits for a new supervisor to be up: as long as its start-up can take.
constexpr long kStartWaitMS = kStartMarginMS;
constexpr long kStartWaitTicks = kStartWaitMS / kStartTickMS;
// When start gives up all the same: how long what it launched has to end after SIGTERM.
constexpr long kEndLaunchedTicks = 3000 / kStartTickMS;
// How long a supervisor that has started the service may take to write its PID file.
constexpr long kPidFileWaitTicks = 5000 / kStartTickMS;
using Lintara::UTF8::Creator;
using Lintara::UTF8::File;
using Lintara::UTF8::SafePath;

// The PID file names pid on its first line.
bool PidFileNames(const char* path, pid_t pid) {
  Text first;
  return ReadPidFileLines(path, first, nullptr) && ParsePidLine(first.Data) == pid;
}

// The launched supervisor has ended (and is collected now), or is no child of this process.
bool LaunchedEnded(int& status) {
  return WaitForChild(-1, &status, WNOHANG) != 0;
}

// Start has given up on a supervisor that is not up: it is ended rather than left to bring the
// service up behind start's back, beside whatever a second start would launch. The supervisor
// and its own helpers are in the process group the detaching child made; its number cannot be
// anyone else's while the supervisor is not collected, which is checked before each signal.
void EndLaunched(pid_t group) {
  // Nothing of ours to end (systemd launched it): never a kill of a group number of 0 or less,
  // which would address our own group or every process.
  if (group <= 0)
    return;
  int status = 0;
  if (LaunchedEnded(status))
    return;
  kill(-group, SIGTERM);
  for (long tick = 0; tick < kEndLaunchedTicks; ++tick) {
    SleepMilliseconds(kStartTickMS);
    if (LaunchedEnded(status))
      return;
  }
  kill(-group, SIGKILL);
  WaitForChild(-1, &status, 0);
}

// Start reports what happened: success only once a supervisor holds the service's lock and its
// PID file names it, failure as soon as the new supervisor ends, and a time-out once its
// start-up has taken longer than it can, which ends it. A supervisor that has started the
// service but whose PID file does not name it within a few seconds is a time-out too, and is
// left running: it supervises the service. group is the process group start launched, or 0 when
// systemd launched the supervisor and nothing is ours to end.
int AwaitSupervisor(const char* pidPath, pid_t group = 0) {
  LockRecord record;
  // Neither a lock nor a PID file to look at: nothing more can be known.
  if (pidPath[0] == '\0' && ProbeServiceLock(GxApp.ServiceName, record) == LockState::Unknown) {
    std::printf("Service successfully started.\n");
    return 0;
  }
  long serviceStarted = -1;  // the tick at which the supervisor was first seen with a child
  for (long tick = 0;; ++tick) {
    Supervision found;
    const bool up = FindSupervisor(pidPath, found) && found.pid > 0;
    if (up && found.child > 0 && serviceStarted < 0)
      serviceStarted = tick;
    if (up && (pidPath[0] == '\0' || PidFileNames(pidPath, found.pid))) {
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
    if (serviceStarted >= 0 && tick - serviceStarted >= kPidFileWaitTicks) {
      std::printf("Service start timed out.\n");
      return 1;
    }
    if (tick == kStartWaitTicks) {
      EndLaunched(group);
      std::printf("Service start timed out.\n");
      return 1;
    }
    SleepMilliseconds(kStartTickMS);
  }
}

// How long start goes on waiting for a fact after the last one: the start-up margin, or, once
// the child runs, until the ready deadline the supervisor publishes plus the margin; -1 without
// limit. now is in ms since the epoch.
long StartWaitLeft(bool started, std::int64_t startupEnds, std::int64_t now) {
  if (!started)
    return startupEnds > now ? static_cast<long>(startupEnds - now) : 0;
  StateRecord record;
  if (!ReadStateRecord(GxApp.ServiceName, record) || !record.readiness || record.readyByMS == 0)
    return -1;
  const std::int64_t ends = record.readyByMS + kStartMarginMS;
  return ends > now ? static_cast<long>(std::min<std::int64_t>(ends - now, 60000)) : 0;
}

std::int64_t NowMS() {
  timespec wall = {};
  clock_gettime(CLOCK_REALTIME, &wall);
  return static_cast<std::int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
}

// What the fact means for the caller: the line start prints and its exit code.
int ReportStartFact(const StartReport& report) {
  switch (report.fact) {
    case StartFact::Up:
    case StartFact::Ready:
      std::printf("Service successfully started.\n");
      return 0;
    case StartFact::Ended:
      GxApp.ExitCode = report.value;
      std::printf("Process exited with exit code %d.\n", report.value);
      return 1;
    case StartFact::Late:
      std::printf("The service did not become ready within %d ms; it is started again.\n",
                  report.value);
      return 1;
    case StartFact::Closed:
      std::printf(
          "The service closed its readiness descriptor without a line feed; it is started "
          "again.\n");
      return 1;
    case StartFact::None:
    case StartFact::Started:
      break;
  }
  return 1;
}

// A supervisor other than the one start launched runs the service (two starts raced, and the
// other won the lock): start has done its part once that one's PID file names it.
bool AnotherSupervisorIsUp(const char* pidPath) {
  for (long tick = 0; tick < kPidFileWaitTicks; ++tick) {
    Supervision found;
    if (!FindSupervisor(pidPath, found) || found.pid <= 0)
      return false;
    if (pidPath[0] == '\0' || PidFileNames(pidPath, found.pid))
      return true;
    SleepMilliseconds(kStartTickMS);
  }
  return false;
}

// The supervisor ended without a last word (a start-up error, a second supervisor that lost
// the lock): its exit status says how, once it is collected, unless another one runs the
// service.
int ReportSupervisorEnd(const char* pidPath) {
  int status = 0;
  bool collected = false;
  for (long tick = 0; tick < kEndLaunchedTicks && !collected; ++tick) {
    collected = WaitForChild(-1, &status, WNOHANG) > 0;
    if (!collected)
      SleepMilliseconds(kStartTickMS);
  }
  if (AnotherSupervisorIsUp(pidPath)) {
    std::printf("Service successfully started.\n");
    return 0;
  }
  if (!collected) {
    std::printf("Service start timed out.\n");
    return 1;
  }
  const int code = ExitCodeOf(status, 0);
  GxApp.ExitCode = code;
  std::printf("Process exited with exit code %d.\n", code);
  return 1;
}

// Start is told by the supervisor it launched, over the pipe whose read end is fd: it returns
// within moments of the fact, without looking for the supervisor again and again. Without a
// fact in time the supervisor is ended as AwaitSupervisor ends it before it is up; after the
// child has started, it is left running.
int AwaitStartReport(int fd, const char* pidPath, pid_t group) {
  const std::int64_t startupEnds = NowMS() + kStartWaitMS;
  bool started = false;
  char text[256];
  std::size_t length = 0;
  for (;;) {
    const long left = StartWaitLeft(started, startupEnds, NowMS());
    pollfd watch = {fd, POLLIN, 0};
    const int ready = Lintara::RetryAfterSignal(-1, poll, &watch, 1, static_cast<int>(left));
    if (ready == 0 && StartWaitLeft(started, startupEnds, NowMS()) != 0)
      continue;  // the deadline moved on
    if (ready == 0) {
      if (!started)
        EndLaunched(group);
      std::printf("Service start timed out.\n");
      return 1;
    }
    const ssize_t got =
        Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, fd,
                                  static_cast<void*>(text + length), sizeof text - length);
    if (got <= 0)
      return ReportSupervisorEnd(pidPath);
    length += static_cast<std::size_t>(got);
    StartReport report;
    if (ParseStartReport(text, length, report)) {
      if (IsFinalStartFact(report.fact))
        return ReportStartFact(report);
      started = true;
    }
    // Only the unread part of a line is kept.
    const char* lastBreak = static_cast<const char*>(memrchr(text, '\n', length));
    if (lastBreak != nullptr) {
      const std::size_t used = static_cast<std::size_t>(lastBreak + 1 - text);
      std::memmove(text, text + used, length - used);
      length -= used;
    }
    if (length == sizeof text)
      length = 0;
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
[[noreturn]] void DetachSupervisor(const char* argv0, int report) {
  // The caller's descriptors (a package script's pipe, a root-only file it had open) must not
  // live on in the supervisor and its service. Closed here, before the supervisor is forked, so
  // that they are gone once start returns and a reader of such a pipe sees its end. The report's
  // pipe alone is handed down, under its number in the environment.
  CloseInheritedDescriptorsExcept(report);
  if (report >= 0) {
    char number[24];
    std::snprintf(number, sizeof number, "%d", report);
    if (fcntl(report, F_SETFD, 0) != 0 || setenv(kStartReportVariable, number, 1) != 0)
      close(report);
  }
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

// The exit code a failed start job leaves to report: the child's last end, where this run's
// supervisor recorded one, else that of the unit's own start command; false for neither.
bool FailedStartCode(time_t begun, int& code) {
  StateRecord record;
  if (ReadStateRecord(GxApp.ServiceName, record) && record.exitKnown && !record.exitBySignal &&
      record.exitAt >= begun) {
    code = record.exitValue;
    return true;
  }
  return UnitStartCommandCode(GxApp.ServiceName, code) && code != 0;
}

// The start job: systemd runs the unit's own start, which starts the supervisor in the unit.
int StartThroughUnit(const char* pidPath) {
  PrintNow("Starting service...\n");
  const time_t begun = std::time(nullptr);
  if (RunUnitJob(UnitJob::Start, GxApp.ServiceName) == 0)
    return AwaitSupervisor(pidPath);
  PrintUnitFailure(GxApp.ServiceName);
  int code = 0;
  if (FailedStartCode(begun, code)) {
    GxApp.ExitCode = code;
    std::printf("Process exited with exit code %d.\n", code);
  }
  return 1;
}

int StartSteps(const char* argv0, bool throughUnit, bool unitActive) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false))
    return 1;
  Supervision found;
  const bool running = FindSupervisor(path.Data, found);
  if (running && found.pid <= 0) {
    Text reason;
    DescribeUnknownSupervisor(found, reason);
    std::printf("Service is already running, but its supervisor's process ID is unknown: %s.\n",
                reason.Data);
    return 0;
  }
  if (running) {
    if (throughUnit && !unitActive)
      PrintActingDirectly();
    std::printf("Service is already running via corvane process %d.\n",
                static_cast<int>(found.pid));
    return 0;
  }
  if (throughUnit)
    return StartThroughUnit(path.Data);
  PrintNow("Starting service...\n");
  // The supervisor is orphaned when the detaching child ends; as a subreaper this process
  // inherits it, so that its end can be seen while start waits for it to be up.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // The new supervisor tells what became of its child over this pipe; without one, start looks
  // for it as it always did.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0)
    report[0] = report[1] = -1;
  const pid_t child = fork();
  if (child < 0) {
    std::printf("An error occurred while attempting to fork() the process to start the service.\n");
    return 1;
  }
  if (child == 0)
    DetachSupervisor(argv0, report[1]);
  if (report[1] >= 0)
    close(report[1]);
  int status = 0;
  int result = 0;
  if (WaitForChild(child, &status, 0) == child)
    result = ExitCodeOf(status, 0);
  GxApp.ExitCode = result;
  if (result != 0) {
    std::printf("Process exited with exit code %d.\n", result);
    return result;
  }
  if (report[0] >= 0) {
    const int code = AwaitStartReport(report[0], path.Data, child);
    close(report[0]);
    return code;
  }
  return AwaitSupervisor(path.Data, child);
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

// The reload file as the file system names it: the supervisor records its outcome under the
// same inode and modification time, so one request's answer is never taken for another's.
struct ReloadMark {
  std::uint64_t inode = 0;
  std::int64_t mtimeNs = 0;
};

// The reload request, made so that nothing the service's user planted at the path or in its
// directories is followed; its mode and owner are set on the descriptor, and mark names it.
// Prints the failing step's line and removes the file on failure.
bool CreateReloadFile(const char* path, ReloadMark& mark) {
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
  struct stat status;
  if (ok && fstat(fd, &status) == 0) {
    mark.inode = static_cast<std::uint64_t>(status.st_ino);
    mark.mtimeNs =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  }
  close(fd);
  if (!ok)
    File::DeleteSafe(path);
  return ok;
}

// How a reload went, as far as reload can tell.
enum class ReloadAnswer {
  Reloaded,      // the supervisor says so, or the service answered in the file itself
  Restarted,     // not answered in time: the service was ended and started again
  Ended,         // the service ended instead, and was started again
  NotRestarted,  // one of those two, and the service has not come back
  Stopped,       // a stop came first, or the supervisor is gone
};

// Between two looks at the record and the file: often at first, since a supervisor woken by
// SIGHUP answers a reload signal within milliseconds, then every 100 ms. A dot is printed for
// each second.
constexpr long kFirstLooksMS = 100;
constexpr long kQuickLookMS = 5;
constexpr long kLookMS = 100;
constexpr long kDotMS = 1000;
// A reload file that is gone without an outcome recorded for it was taken by the service before
// the supervisor saw it: what the supervisor would have said comes within one of its passes.
constexpr long kUnseenGoneMS = 3000;

// The record's outcome for the request mark names; null while there is none (or it is pending).
const char* RecordedOutcome(const StateRecord& record, const ReloadMark& mark) {
  if (record.reloadInode != mark.inode || record.reloadMtimeNs != mark.mtimeNs ||
      std::strcmp(record.reloadOutcome, "pending") == 0)
    return nullptr;
  return record.reloadOutcome;
}

// The pace of reload's looks; waited: the milliseconds so far.
struct ReloadPace {
  long waited = 0;
  // A second is over since the last call: time for a dot and a look at the supervisor.
  bool SecondOver() const { return waited % kDotMS == 0; }
  void Next() {
    const long step = waited < kFirstLooksMS ? kQuickLookMS : kLookMS;
    SleepMilliseconds(step);
    waited += step;
    if (SecondOver())
      PrintNow(".");
  }
};

// After a restart was decided: until the supervisor has started the service again (its count of
// starts passes starts), or it has given up or ended.
ReloadAnswer AwaitRestart(const Supervision& found, std::uint32_t starts, ReloadAnswer answer,
                          ReloadPace& pace) {
  for (;; pace.Next()) {
    StateRecord record;
    if (!ReadStateRecord(GxApp.ServiceName, record) || !StillRunning(found) ||
        std::strcmp(record.state, "given-up") == 0)
      return ReloadAnswer::NotRestarted;
    if (record.starts > starts)
      return answer;
  }
}

// Waits for the answer to the request mark names: what the supervisor records for it, read
// there rather than guessed from the file's going. Without a record to read (a supervisor that
// keeps none) the file's going or its being written to is the answer, as it always was.
ReloadAnswer AwaitReload(const char* path, const ReloadMark& mark, const Supervision& found) {
  ReloadPace pace;
  long goneSince = -1;
  // A file that is gone without an outcome while the service was started again was cleared by
  // that start, never answered.
  StateRecord atRequest;
  const bool recordedAtRequest = ReadStateRecord(GxApp.ServiceName, atRequest);
  for (;; pace.Next()) {
    StateRecord record;
    const bool recorded = ReadStateRecord(GxApp.ServiceName, record);
    if (const char* outcome = recorded ? RecordedOutcome(record, mark) : nullptr) {
      if (std::strcmp(outcome, "reloaded") == 0)
        return ReloadAnswer::Reloaded;
      if (std::strcmp(outcome, "restarted") == 0)
        return AwaitRestart(found, record.starts, ReloadAnswer::Restarted, pace);
      if (std::strcmp(outcome, "ended") == 0)
        return AwaitRestart(found, record.starts, ReloadAnswer::Ended, pace);
      return ReloadAnswer::Stopped;
    }
    struct stat status;
    const bool exists = File::StatSafe(status, path);
    // The service answered in the file: that is its own word.
    if (exists && status.st_size != 0)
      return ReloadAnswer::Reloaded;
    if (!exists && recorded && recordedAtRequest && record.starts != atRequest.starts)
      return ReloadAnswer::Restarted;
    if (!exists && goneSince < 0)
      goneSince = pace.waited;
    if (!exists && (!recorded || pace.waited - goneSince > kUnseenGoneMS))
      return ReloadAnswer::Reloaded;
    if (pace.SecondOver() && !StillRunning(found))
      return ReloadAnswer::Stopped;
  }
}

int ReportReload(ReloadAnswer answer) {
  switch (answer) {
    case ReloadAnswer::Reloaded:
      std::printf("Service successfully reloaded.\n");
      return GxApp.ExitCode;
    case ReloadAnswer::Restarted:
      std::printf("The service did not reload within the wait; it was restarted.\n");
      break;
    case ReloadAnswer::Ended:
      std::printf("The service ended instead of reloading; it was restarted.\n");
      break;
    case ReloadAnswer::NotRestarted:
      std::printf("The service did not reload, and it is not running now.\n");
      break;
    case ReloadAnswer::Stopped:
      std::printf("The service stopped before it reloaded.\n");
      break;
  }
  return 1;
}

}  // namespace

int ActionStart(int, char** argv) {
  UnitStatus unit;
  const bool throughUnit = RouteAction(GxApp.ServiceName, unit) == UnitRoute::Systemd;
  return StartSteps(argv[0], throughUnit, unit.active);
}

namespace {

// The unit's own stop after its supervisor died (systemd runs it then too): there is nothing
// left to stop, and a failure would only mark the unit failed.
bool SupervisorAlreadyGone() {
  Text path;
  if (!GetServiceInfoStr("pid", path, true))
    path.Clear();
  Supervision found;
  return !FindSupervisor(path.Data, found);
}

}  // namespace

int ActionStop(int, char**) {
  UnitStatus unit;
  if (RouteAction(GxApp.ServiceName, unit) == UnitRoute::UnitItself && SupervisorAlreadyGone()) {
    std::printf("Corvane is not running; nothing to stop.\n");
    return 0;
  }
  return StopThroughRoute(StopCaller::Stop) == StopOutcome::Stopped ? GxApp.ExitCode : 1;
}

namespace {

// The restart job, for a unit that runs: systemd stops the supervisor and starts a new one.
int RestartThroughUnit(const char* pidPath) {
  PrintNow("Stopping service...");
  if (RunUnitJob(UnitJob::Restart, GxApp.ServiceName) != 0) {
    std::printf("\n");
    PrintUnitFailure(GxApp.ServiceName);
    return 1;
  }
  std::printf("\n");
  std::printf("Service successfully stopped.\n");
  PrintNow("Starting service...\n");
  return AwaitSupervisor(pidPath);
}

}  // namespace

int ActionRestart(int, char** argv) {
  UnitStatus unit;
  const bool throughUnit = RouteAction(GxApp.ServiceName, unit) == UnitRoute::Systemd;
  if (throughUnit && unit.active) {
    Text path;
    if (!GetServiceInfoStr("pid", path, false))
      return 1;
    return RestartThroughUnit(path.Data);
  }
  // A unit that is not active: what runs outside it is stopped directly, and the service then
  // starts in the unit.
  if (StopThroughRoute(StopCaller::Restart) == StopOutcome::Failed)
    return 1;
  return StartSteps(argv[0], throughUnit, false);
}

namespace {

// A reload needs a supervisor with a child: with none the request would wait for ever, and one
// that is pausing before it starts the child again would hand the request to the new child as
// its first. False after printing why.
bool FindReloadableSupervisor(Supervision& found) {
  Text pidPath;
  ServiceView view;
  view.name = GxApp.ServiceName;
  if (!GetServiceInfoStr("pid", pidPath, true))
    pidPath.Clear();
  view.running = FindSupervisor(pidPath.Data, view.found);
  if (!view.running) {
    std::printf("The service is not running.\n");
    return false;
  }
  ReadServiceRecord(view);
  unsigned seconds = 0;
  if (BacksOff(view, seconds)) {
    std::printf("The service is not running; it restarts in %u s.\n", seconds);
    return false;
  }
  found = view.found;
  return true;
}

}  // namespace

namespace {

// The reload job: systemd runs the unit's own reload, which asks the service.
int ReloadThroughUnit() {
  PrintNow("Service reloading...");
  const int job = RunUnitJob(UnitJob::Reload, GxApp.ServiceName);
  std::printf("\n");
  if (job != 0) {
    PrintUnitFailure(GxApp.ServiceName);
    return 1;
  }
  std::printf("Service successfully reloaded.\n");
  return GxApp.ExitCode;
}

}  // namespace

namespace {

bool SupervisorRuns() {
  return !SupervisorAlreadyGone();
}

}  // namespace

int ActionReload(int, char**) {
  Text path;
  if (!GetServiceInfoStr("notify", path, false))
    return 1;
  Supervision found;
  if (!FindReloadableSupervisor(found))
    return 1;
  UnitStatus unit;
  if (RouteAction(GxApp.ServiceName, unit) == UnitRoute::Systemd) {
    if (unit.active)
      return ReloadThroughUnit();
    if (SupervisorRuns())
      PrintActingDirectly();
  }
  path.AppendText(".reload");
  ReloadMark mark;
  if (!CreateReloadFile(path.Data, mark))
    return 1;
  // Woken, the supervisor looks at once rather than at its next pass.
  if (found.pid > 0)
    kill(found.pid, SIGHUP);
  PrintNow("Service reloading...");
  const ReloadAnswer answer = AwaitReload(path.Data, mark, found);
  std::printf("\n");
  File::DeleteSafe(path.Data);
  return ReportReload(answer);
}

int ActionWaitfor(int, char**) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false))
    return 1;
  // A service that says when it is ready is waited for until it has; the record is everyone's
  // to read, so a service of another account can wait for this one. One that does not say it
  // is taken as ready a moment after its supervisor is seen.
  for (;;) {
    Supervision found;
    while (!FindSupervisor(path.Data, found))
      SleepMilliseconds(500);
    StateRecord record;
    if (!ReadStateRecord(GxApp.ServiceName, record) || !record.readiness) {
      SleepMilliseconds(2000);
      return GxApp.ExitCode;
    }
    if (record.ready)
      return GxApp.ExitCode;
    SleepMilliseconds(kWaitforTickMS);
  }
}

namespace {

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

}  // namespace

namespace {

// The configuration's paths, as status -json and list give them.
void ReadConfiguredPaths(ServiceView& view) {
  GetServiceInfoStr("pid", view.pidPath, true);
  GetServiceInfoStr("log", view.logPath, true);
  GetServiceInfoStr("output", view.outputPath, true);
}

}  // namespace

namespace {

// status -json: one object; a service that does not run is no error, but has a code of its own
// (3, as an LSB status action gives it).
int PrintStatusJson(ServiceView& view) {
  ReadConfiguredPaths(view);
  PrintServiceJson(view, std::time(nullptr));
  std::printf("\n");
  return view.running ? GxApp.ExitCode : 3;
}

}  // namespace

int ActionStatus(int, char**) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false))
    return 1;
  ServiceView view;
  view.name = GxApp.ServiceName;
  view.running = FindSupervisor(path.Data, view.found);
  ReadServiceRecord(view);
  if (GxJson)
    return PrintStatusJson(view);
  const Supervision& found = view.found;
  if (!view.running) {
    const int code = ReportStatusNotRunning(path.Data);
    PrintStateLines(view, std::time(nullptr));
    return code;
  }
  if (found.pid <= 0) {
    Text reason;
    DescribeUnknownSupervisor(found, reason);
    std::printf("Corvane is running, but its process ID is unknown: %s.\n", reason.Data);
    return GxApp.ExitCode;
  }
  char started[8192] = "";
  tm local;
  if (localtime_r(&found.started, &local) != nullptr) {
    strftime(started, sizeof started, "%c", &local);
  }
  std::printf("Corvane is running.\n");
  std::printf("Service was started %s.\n", started);
  std::printf("Corvane PID:  %d\n", static_cast<int>(found.pid));
  if (found.fromLock && found.child > 0)
    std::printf("Service PID:  %d\n", static_cast<int>(found.child));
  else if (found.fromLock)
    std::printf("Service PID:  \n");
  else
    std::printf("Service PID:  %s\n", found.childLine.Data);
  PrintStateLines(view, std::time(nullptr));
  return GxApp.ExitCode;
}
