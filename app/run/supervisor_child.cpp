// The service's child process: fork and exec, the signals it gets, its reaping, and the search
// of /proc for what the service leaves behind.
#include "app/run/supervisor_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "app/caught_signals.h"
#include "app/process.h"
#include "app/run/management_log.h"
#include "app/run/signals.h"
#include "app/stop_timing.h"
#include "support/child_process.h"
#include "support/convert_int.h"
#include "support/errno_retry.h"
#include "support/idle_path.h"
#include "support/static_mixed_var.h"

namespace {

// Moves fd to number, open across exec: dup2 leaves a copy at the same number close-on-exec,
// so that one has the flag cleared instead.
void GiveDescriptor(int fd, int number) {
  if (fd == number) {
    fcntl(fd, F_SETFD, 0);
    return;
  }
  Lintara::RetryAfterSignal(-1, dup2, fd, number);
}

// How long the end of a run waits for the output logger to write what is left.
constexpr unsigned kOutputDrainMS = kStopOutputDrainMS;

struct ProcessEntry {
  pid_t pid;
  bool live;  // false for one that has ended and waits to be reaped
  pid_t parent;
  pid_t group;
};

// The decimal number text starts with, up to stop; -1 when there is none or it is no process id.
long ParseNumber(const char* text, char stop) {
  const Lintara::Convert::ParsedNumber number = Lintara::Convert::Int::FromString(text, {});
  return number.Digits && *number.End == stop && number.Magnitude <= 0x7FFFFFFF
             ? static_cast<long>(number.Magnitude)
             : -1;
}

// path = NAME followed by entry; false when it does not fit.
bool EntryPath(char (&path)[32], const char* name, const char* entry) {
  const std::size_t length = std::strlen(name);
  const std::size_t entryLength = std::strlen(entry);
  if (length + entryLength + 1 > sizeof path)
    return false;
  std::memcpy(path, name, length);
  std::memcpy(path + length, entry, entryLength + 1);
  return true;
}

// Whether /proc/NAME/task lists a thread other than the first: a process whose first thread has
// ended shows 'Z' while the others run on, and is as alive as any. Looked at only for a 'Z'.
bool HasOtherThreads(int proc, const char* name) {
  char path[32];
  if (!EntryPath(path, name, "/task"))
    return false;
  const int tasks =
      Lintara::RetryAfterSignal(-1, openat, proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0)
    return false;
  alignas(dirent64) char buffer[512];
  bool others = false;
  while (!others) {
    const ssize_t size = getdents64(tasks, buffer, sizeof buffer);
    if (size <= 0)
      break;
    for (ssize_t at = 0; at < size && !others;) {
      const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      others = entry->d_name[0] >= '0' && entry->d_name[0] <= '9' &&
               std::strcmp(entry->d_name, name) != 0;
    }
  }
  close(tasks);
  return others;
}

// Fills process from /proc/NAME/stat: "PID (COMM) STATE PPID PGRP ...".
bool ReadProcessStat(int proc, const char* name, ProcessEntry& process) {
  char text[256];
  const char* fields = ReadProcessStatFields(proc, name, text, sizeof text);
  if (fields == nullptr || fields[1] != ' ')
    return false;
  const char state = fields[0];
  const char* field = fields + 2;
  const long parent = ParseNumber(field, ' ');
  const char* next = std::strchr(field, ' ');
  const long group = next != nullptr ? ParseNumber(next + 1, ' ') : -1;
  if (parent < 0 || group < 0)
    return false;
  process.parent = static_cast<pid_t>(parent);
  process.group = static_cast<pid_t>(group);
  process.live = state != 'Z' || HasOtherThreads(proc, name);
  return true;
}

// Calls visit(entry) for every process /proc lists. Raw directory reads into stack buffers: the
// loop runs this at the end of the child, and nothing there allocates.
template <typename Visit>
void ForEachProcess(Visit visit) {
  const int proc = Lintara::RetryAfterSignal(-1, open, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0)
    return;
  alignas(dirent64) char buffer[2048];
  for (;;) {
    const ssize_t size = getdents64(proc, buffer, sizeof buffer);
    if (size <= 0)
      break;
    for (ssize_t at = 0; at < size;) {
      const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const long pid = ParseNumber(entry->d_name, '\0');
      ProcessEntry process;
      if (pid > 0 && ReadProcessStat(proc, entry->d_name, process)) {
        process.pid = static_cast<pid_t>(pid);
        visit(process);
      }
    }
  }
  close(proc);
}

// Calls visit(entry) for each child of this process, as the kernel lists them under its one
// thread: a single file, where walking all of /proc would cost three system calls per process
// of the machine. False when there is no such list (a kernel built without it).
template <typename Visit>
bool ForEachOwnChild(pid_t self, Visit visit) {
  char path[64] = "/proc/self/task/";
  char number[24];
  Lintara::Convert::Int::ToString(number, sizeof number, self, '\0', 10);
  std::strcat(path, number);
  std::strcat(path, "/children");
  const int fd = Lintara::RetryAfterSignal(-1, open, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const int proc = Lintara::RetryAfterSignal(-1, open, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // "PID PID ... ": a number may be cut between two reads.
  char name[16];
  std::size_t length = 0;
  const auto endOfNumber = [&] {
    ProcessEntry process;
    if (length != 0 && proc >= 0) {
      name[length] = '\0';
      const long pid = ParseNumber(name, '\0');
      if (pid > 0 && ReadProcessStat(proc, name, process)) {
        process.pid = static_cast<pid_t>(pid);
        visit(process);
      }
    }
    length = 0;
  };
  char buffer[512];
  char* const into = buffer;
  for (;;) {
    const ssize_t size =
        Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, fd, into, sizeof buffer);
    if (size <= 0)
      break;
    for (ssize_t at = 0; at < size; ++at) {
      if (buffer[at] >= '0' && buffer[at] <= '9' && length + 1 < sizeof name)
        name[length++] = buffer[at];
      else
        endOfNumber();
    }
  }
  endOfNumber();
  if (proc >= 0)
    close(proc);
  close(fd);
  return true;
}

// A supervisor that dies (kill -9, a crash) must not leave its service running unsupervised:
// the kernel sends the child SIGTERM then. Set after the account switch, which clears it, and
// checked against a supervisor that died before it was set. It reaches this child only, and is
// cleared again by exec of a set-user-ID program; the next supervisor ends the rest of the group.
bool AskForParentDeathSignal(pid_t supervisor) {
  if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0)
    return true;
  return getppid() == supervisor;
}

}  // namespace

bool BecomeChildSubreaper() {
  return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

void LogCommand(Lintara::UTF8::File& log, const char* prefix, char* const* argv, bool console) {
  // Quotes inside an argument stay as they are: the line is for people, not to be split again.
  Lintara::Text line;
  line.SetText(prefix);
  for (char* const* arg = argv; *arg != nullptr; ++arg) {
    if (arg != argv)
      line.AppendChar(' ');
    line.AppendChar('\'');
    line.AppendText(*arg);
    line.AppendChar('\'');
  }
  WriteLog(log, line.Data, console);
}

bool ServiceChild::Start() {
  output_.Start(log_);
  // Made here, as root and before the fork: the environment file may be root's alone.
  envp_ = launch_.environment != nullptr ? launch_.environment->Build(log_) : nullptr;
  // Anything still buffered would otherwise be written twice, once by the child.
  FlushPendingOutput();
  const int readyWrite = launch_.ready != nullptr ? launch_.ready->BeginStart() : -1;
  const pid_t self = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    RunChild(self, readyWrite);
  if (launch_.ready != nullptr)
    launch_.ready->EndStart();
  if (pid < 0)
    return false;
  // Made on both sides, so that the group exists before either goes on, whichever runs first. A
  // child that makes a session of its own makes its group with it; a setpgid of ours first
  // would make its setsid fail.
  if (launch_.ownGroup && !launch_.leavesTerminal)
    setpgid(pid, pid);
  pid_ = pid;
  group_ = launch_.ownGroup ? pid : 0;
  accounted_ = false;
  exited_ = false;
  // Out of the terminal's session the child no longer hears Ctrl+C there: it is passed on.
  if (launch_.leavesTerminal)
    ForwardInterruptTo(pid);
  return true;
}

void ServiceChild::RunChild(pid_t supervisor, int readyWrite) {
  // Before anything else, above all before it becomes the service's user: the standard streams,
  // the management log or the journal's socket (for its own last words) and the output pipe are
  // all it uses. Nothing else of the supervisor's, its lock above all, may live on in it.
  const int keep[] = {STDIN_FILENO,
                      STDOUT_FILENO,
                      STDERR_FILENO,
                      log_.Descriptor(),
                      ManagementJournalSocket(),
                      output_.ChildDescriptor(),
                      readyWrite};
  Lintara::ChildProcess::CloseDescriptorsExcept(keep, sizeof keep / sizeof keep[0]);
  RestoreSignalsForChild();
  // A service that runs as another account must not share the administrator's terminal: as
  // its controlling terminal it would let the service push keystrokes into root's shell
  // (TIOCSTI), a readable stream would let it read what root types, and even a write-only one
  // lets it change the terminal's modes or stop its output. It gets no descriptor of it at all:
  // its output goes through a pipe, which the supervisor relays, from here on.
  if (launch_.leavesTerminal) {
    if (setsid() < 0 || !RedirectStandardStreamsToNull()) {
      WriteLog(log_, "Unable to detach the process from the terminal.", true);
      EndChildProcess(1);
    }
    const int null = output_.AttachChild();
    if (null >= 0)
      close(null);
  } else if (launch_.ownGroup) {
    setpgid(0, 0);
  }
  if (launch_.startDir != nullptr && chdir(launch_.startDir) != 0) {
    WriteLog(log_, "Unable to change directories.", true);
  }
  if (launch_.umask >= 0)
    umask(static_cast<mode_t>(launch_.umask));
  output_.PrepareChild(log_);
  if (DropPrivileges() && AskForParentDeathSignal(supervisor)) {
    // Only now: nothing opened since start-up may reach the service.
    MarkDescriptorsCloseOnExec();
    const int console = output_.AttachChild();
    // The readiness descriptor last, at its number, whatever stood there, and alone of all
    // left open across the exec.
    if (readyWrite >= 0)
      GiveDescriptor(readyWrite, launch_.ready->ChildDescriptor());
    if (envp_ != nullptr)
      execve(launch_.argv[0], launch_.argv, envp_);
    else
      execv(launch_.argv[0], launch_.argv);
    output_.RestoreChild(console);
    LogCommand(log_,
               "An error occurred while attempting to start the process.  Command = ", launch_.argv,
               true);
  }
  EndChildProcess(1);
}

// Supplementary groups, then the group, then the user: in the other order the later calls
// would no longer be permitted. A failure ends the child rather than run the service as root.
bool ServiceChild::DropPrivileges() {
  const gid_t gid = launch_.gid;
  if (launch_.uid == 0 && gid == 0)
    return true;
  const int groups = launch_.groupCount > 0
                         ? setgroups(static_cast<std::size_t>(launch_.groupCount), launch_.groups)
                         : setgroups(1, &gid);
  if (groups != 0 || (gid != 0 && setgid(gid) != 0)) {
    WriteLog(log_, "Unable to setgid().", true);
    return false;
  }
  if (launch_.uid != 0 && setuid(launch_.uid) != 0) {
    WriteLog(log_, "Unable to setuid().", true);
    return false;
  }
  return true;
}

// The child's group while it leads one, else the child alone, and only while it is not reaped:
// after that its number may be a stranger's. Never a number of 0 or below, which would address
// the supervisor's own group or every process. A child that makes its own session has no group
// until it has done so: until then it alone gets the signal.
bool ServiceChild::Signal(int sig) {
  if (pid_ <= 0)
    return false;
  if (group_ == pid_ && kill(-group_, sig) == 0)
    return true;
  return kill(pid_, sig) == 0;
}

bool ServiceChild::Terminate() {
  return Signal(SIGTERM);
}

// The child alone, never its group: a stop or reload signal asks the program, and what it
// started is its own to pass the request on to. Only while it is not reaped.
bool ServiceChild::SendSignal(int sig) {
  return pid_ > 0 && kill(pid_, sig) == 0;
}

bool ServiceChild::Kill() {
  if (!Signal(SIGKILL))
    return false;
  accounted_ = true;
  // Killed, it hears nothing any more.
  ForwardInterruptTo(0);
  Reap();
  return true;
}

void ServiceChild::Reap() {
  for (;;) {
    int status = 0;
    const pid_t pid = WaitForChild(-1, &status, WNOHANG);
    if (pid <= 0)
      return;
    // The output logger is collected by its own id, which now finds it gone and says so.
    if (pid == output_.LoggerPid())
      output_.ReapLogger(log_);
    // Anything else is a leftover reparented to us, or a killed child of an earlier start.
    if (pid == pid_)
      Ended(status);
  }
}

void ServiceChild::ReapChild() {
  int status = 0;
  if (pid_ > 0 && WaitForChild(pid_, &status, WNOHANG) == pid_)
    Ended(status);
}

void ServiceChild::Ended(int status) {
  pid_ = 0;
  // Reaped, its number is free for a stranger, who must not get a Ctrl+C meant for it.
  ForwardInterruptTo(0);
  if (!accounted_) {
    exited_ = true;
    status_ = status;
  }
}

LINTARA_IDLE_PATH bool ServiceChild::TakeExit(int& status) {
  if (!exited_)
    return false;
  exited_ = false;
  status = status_;
  return true;
}

// What is left of the service: processes reparented to the supervisor (as the subreaper it gets
// whatever the service orphans, a daemon that forked twice included), and the members of the
// last child's group. Processes of our own are signalled one by one: unreaped, their numbers are
// still theirs. The group is signalled only while an unreaped process of ours is in it: only
// then is its number certainly not another's. Its other members are looked for in all of /proc,
// which is done only then: when the child ends and leaves nothing, one file is read.
int ServiceChild::SignalLeftovers(int sig) {
  const pid_t self = getpid();
  int count = 0;
  bool groupHeld = group_ > 0 && pid_ == group_;
  const pid_t logger = output_.LoggerPid();
  // The child is ended by Terminate and Kill, never counted as its own leftover; the output
  // logger ends when the last writer has closed its pipe.
  const auto leftover = [&](const ProcessEntry& process) {
    return process.pid != pid_ && process.pid != logger;
  };
  const auto countOurs = [&](const ProcessEntry& process) {
    if (!leftover(process))
      return;
    if (group_ > 0 && process.group == group_)
      groupHeld = true;
    if (process.live)
      ++count;
  };
  const auto signalOurs = [&](const ProcessEntry& process) {
    if (leftover(process) && process.live)
      kill(process.pid, sig);
  };
  int inGroupOnly = 0;
  const auto groupMember = [&](const ProcessEntry& process) {
    if (process.pid != pid_ && process.pid != self && process.parent != self &&
        process.group == group_ && process.live)
      ++inGroupOnly;
  };
  // Everything is counted before anything is signalled: a leftover that ends at once hands its
  // own children to us, and one looked for after that would be counted neither as ours nor as
  // the group's.
  const bool listed = ForEachOwnChild(self, countOurs);
  if (!listed) {
    ForEachProcess([&](const ProcessEntry& process) {
      if (process.parent == self)
        countOurs(process);
      else if (group_ > 0)
        groupMember(process);
    });
  } else if (groupHeld) {
    ForEachProcess(groupMember);
  }
  if (sig != 0) {
    if (!listed || !ForEachOwnChild(self, signalOurs)) {
      ForEachProcess([&](const ProcessEntry& process) {
        if (process.parent == self)
          signalOurs(process);
      });
    }
  }
  if (inGroupOnly > 0 && groupHeld && kill(-group_, sig) == 0)
    count += inGroupOnly;
  if (sig == SIGKILL)
    Reap();
  return count;
}

// The logger's pipe may still be held by processes the service left behind; they have been
// ended by now, so the logger sees the end of its input at once.
void ServiceChild::EndOutput() {
  output_.Finish(log_, kOutputDrainMS);
}
