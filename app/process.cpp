/*
 * Starts external tools and collects their exit status, points the standard streams at /dev/null,
 * and finds this program's path and the command line of a running process. RunTool ties the
 * helpers together: its forked child goes through RedirectStandardStreamsToNull before exec, while
 * the parent blocks in WaitForChild.
 */
#include "app/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/errno_retry.h"
#include "support/utf8_appinfo.h"

pid_t WaitForChild(pid_t pid, int* status, int options) {
  return Lintara::RetryAfterSignal(static_cast<pid_t>(-1), waitpid, pid, status, options);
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

void FlushPendingOutput() {
  // What __fpending reports, read from glibc's stream fields without a call into stdio.
  if (stdout->_IO_write_ptr != stdout->_IO_write_base)
    std::fflush(stdout);
}

int RunTool(const char* const argv[]) {
  const pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    RedirectStandardStreamsToNull();
    // A blocked signal mask survives both fork and exec; without this reset the tool would start
    // with this process's blocked signals.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  int status = 0;
  if (WaitForChild(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
