// The process helpers: descriptors, the terminal, waiting and exit codes, tools, /proc/PID/cmdline.
#include "app/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#ifndef __GLIBC__
#endif

#include "app/caught_signals.h"
#include "support/child_process.h"
#include "support/errno_retry.h"
#include "support/utf8_appinfo.h"

namespace {

// A terminal on fd becomes the same terminal opened write-only, and without O_NOCTTY the open
// would make it the controlling terminal again: the program can still print there, but can
// neither read what is typed nor push input with TIOCSTI. Where the terminal cannot be opened
// again the stream goes to /dev/null rather than stay readable.
bool ReopenTerminalWriteOnly(int fd) {
  if (!isatty(fd))
    return true;
  char name[256];
  int replacement = -1;
  if (ttyname_r(fd, name, sizeof name) == 0)
    replacement = Lintara::RetryAfterSignal(-1, open, name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (replacement < 0)
    replacement = Lintara::RetryAfterSignal(-1, open, "/dev/null", O_WRONLY | O_CLOEXEC);
  if (replacement < 0)
    return false;
  const bool moved = Lintara::RetryAfterSignal(-1, dup2, replacement, fd) == fd;
  close(replacement);
  return moved;
}

}  // namespace

void CloseInheritedDescriptors() {
  CloseInheritedDescriptorsExcept(-1);
}

void CloseInheritedDescriptorsExcept(int keep) {
  const int streams[] = {0, 1, 2, keep};
  Lintara::ChildProcess::CloseDescriptorsExcept(streams, 4);
}

void MarkDescriptorsCloseOnExec() {
  Lintara::ChildProcess::MarkCloseOnExecFrom(3);
}

bool LeaveControllingTerminal() {
  // A fresh child is never a process group leader, so only a system gone wrong refuses this.
  if (setsid() < 0)
    return false;
  const int null = Lintara::RetryAfterSignal(-1, open, "/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0)
    return false;
  bool input = true;
  if (null == 0) {
    // Standard input was closed and /dev/null took its number: keep it across execv.
    input = fcntl(0, F_SETFD, 0) == 0;
  } else {
    input = Lintara::RetryAfterSignal(-1, dup2, null, 0) == 0;
    close(null);
  }
  return input && ReopenTerminalWriteOnly(1) && ReopenTerminalWriteOnly(2);
}

pid_t WaitForChild(pid_t pid, int* status, int options) {
  return Lintara::RetryAfterSignal(static_cast<pid_t>(-1), waitpid, pid, status, options);
}

int ExitCodeOf(int status, int whenSignalled) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : whenSignalled;
}

bool RedirectStandardStreamsToNull() {
  const int null = Lintara::RetryAfterSignal(-1, open, "/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0)
    return false;
  for (int fd = 0; fd <= 2; ++fd) {
    // With one of the streams closed, /dev/null opens on that number: dup2 onto itself would
    // leave it close-on-exec, and a program started later would find the stream closed.
    if (fd == null)
      fcntl(fd, F_SETFD, 0);
    else
      Lintara::RetryAfterSignal(-1, dup2, null, fd);
  }
  // A number of 0 to 2 means the descriptor is itself one of the streams now, so only a spare one
  // is closed.
  if (null > 2)
    close(null);
  return true;
}

void SleepMilliseconds(long milliseconds) {
  timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void PrintNow(const char* text) {
  std::printf("%s", text);
  std::fflush(stdout);
}

void FlushPendingOutput() {
  if (__fpending(stdout) != 0)
    std::fflush(stdout);
}

int RunTool(const char* const argv[]) {
  const pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    // The tool needs nothing of ours but the standard streams, which go to /dev/null next.
    CloseInheritedDescriptors();
    RedirectStandardStreamsToNull();
    // The mask and dispositions this process started with, not ours: what a caller of ours had
    // blocked or ignored stays so for the tool, as a shell would leave it.
    RestoreSignalsForChild();
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  int status = 0;
  if (WaitForChild(pid, &status, 0) != pid)
    return -1;
  return ExitCodeOf(status, -1);
}

int RunToolReading(const char* const argv[], char* out, unsigned long capacity) {
  if (capacity == 0)
    return -1;
  out[0] = '\0';
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  if (pid == 0) {
    RedirectStandardStreamsToNull();
    if (Lintara::RetryAfterSignal(-1, dup2, pipeFds[1], 1) != 1)
      _exit(127);
    MarkDescriptorsCloseOnExec();
    RestoreSignalsForChild();
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(pipeFds[1]);
  unsigned long length = 0;
  for (;;) {
    char drop[512];
    const bool room = length + 1 < capacity;
    char* const into = room ? out + length : drop;
    const std::size_t size = room ? capacity - 1 - length : sizeof drop;
    const ssize_t n =
        Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, pipeFds[0], into, size);
    if (n <= 0)
      break;
    if (room)
      length += static_cast<unsigned long>(n);
  }
  out[length] = '\0';
  close(pipeFds[0]);
  int status = 0;
  if (WaitForChild(pid, &status, 0) != pid)
    return -1;
  return ExitCodeOf(status, -1);
}

void EndChildProcess(int code) {
  std::fflush(stdout);
  _exit(code);
}

bool GetOwnExecutable(Lintara::StaticMixedVar<char[8192]>& path, const char* fallback) {
  std::size_t size = path.Capacity;
  if (!Lintara::UTF8::AppInfo::GetExecutableFilename(path.Data, size, fallback))
    return false;
  path.AdoptLength(size);
  return true;
}

long ReadProcessCommandLine(pid_t pid, char* buffer, unsigned long capacity) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/cmdline", static_cast<long>(pid));
  const int fd = Lintara::RetryAfterSignal(-1, open, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  unsigned long total = 0;
  // A read may return less than asked for, so it repeats until end of file or a full buffer. No
  // NUL is added, and a return value equal to capacity can mean the command line was cut.
  while (total < capacity) {
    const ssize_t n = Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, fd, buffer + total,
                                                capacity - total);
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0)
      break;
    total += static_cast<unsigned long>(n);
  }
  close(fd);
  return static_cast<long>(total);
}

const char* ReadProcessStatFields(int proc, const char* name, char* text, unsigned long capacity) {
  char path[64];
  if (std::snprintf(path, sizeof path, "%s/stat", name) >= static_cast<int>(sizeof path))
    return nullptr;
  const int fd = Lintara::RetryAfterSignal(-1, openat, proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  const ssize_t size =
      Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, fd, text, capacity - 1);
  close(fd);
  if (size <= 0)
    return nullptr;
  text[size] = '\0';
  const char* paren = std::strrchr(text, ')');
  if (paren == nullptr || paren[1] != ' ' || paren[2] == '\0')
    return nullptr;
  return paren + 2;
}
