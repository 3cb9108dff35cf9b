// The supervisor's console lines: its own non-blocking description of the terminal, and a poll
// with a deadline before each line.
#include "app/run/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/process.h"
#include "support/errno_retry.h"

namespace {

// How long one line may wait for a terminal that takes nothing.
constexpr int kLineWaitMS = 1000;

bool gGuarded = false;
// The last line found the terminal taking nothing: the next ones do not wait for it.
bool gStalled = false;

// The same terminal, opened anew: O_NONBLOCK belongs to the description, so the caller's, which
// the administrator's shell shares, stays blocking.
int OpenOwnDescription(int fd) {
  char name[256];
  struct stat shared;
  if (!isatty(fd) || ttyname_r(fd, name, sizeof name) != 0 || fstat(fd, &shared) != 0)
    return -1;
  const int own =
      Lintara::RetryAfterSignal(-1, open, name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat opened;
  if (own >= 0 &&
      (fstat(own, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != shared.st_rdev)) {
    close(own);
    return -1;
  }
  return own;
}

bool TerminalTakes() {
  pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  const int ready = poll(&out, 1, gStalled ? 0 : kLineWaitMS);
  gStalled = ready <= 0 || (out.revents & POLLOUT) == 0;
  return !gStalled;
}

}  // namespace

int GuardConsoleWrites() {
  const int caller = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (caller < 0)
    return -1;
  const int own = OpenOwnDescription(STDOUT_FILENO);
  if (own < 0)
    return caller;
  FlushPendingOutput();
  gGuarded = Lintara::RetryAfterSignal(-1, dup2, own, STDOUT_FILENO) == STDOUT_FILENO;
  close(own);
  return caller;
}

void PrintConsoleLine(const char* message) {
  if (gGuarded && !TerminalTakes())
    return;
  std::printf("%s\n", message);
  std::fflush(stdout);
  // A line the terminal took only in part is dropped by stdio, which says so once.
  if (gGuarded)
    std::clearerr(stdout);
}
