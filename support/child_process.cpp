// Closing what a forked child must not hold, and the bounded wait for a short-lived helper.
#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "support/convert_int.h"
#include "support/errno_retry.h"

namespace Lintara {
namespace ChildProcess {

namespace {

// More than any child keeps (the standard streams, a log, a pipe, a socket, a directory).
constexpr std::size_t kMaxKept = 16;
// Killed helpers that have not ended yet; one more than this is left to the process's own
// reaping (a supervisor collects every child it has).
constexpr std::size_t kMaxKilled = 8;
// How long a killed helper is given to end before it is left for later.
constexpr std::uint64_t kKilledGraceNs = 100u * 1000u * 1000u;
// waitid's selector for a pidfd, which older headers do not name.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

// Pidfds of helpers killed and not yet collected; -1 for a free slot.
int gKilled[kMaxKilled] = {-1, -1, -1, -1, -1, -1, -1, -1};

// Calls act(fd) for each descriptor /proc/self/fd lists; false when the list cannot be read.
// Raw directory reads into a small stack buffer: this runs in forked children, where nothing
// should allocate.
template <typename Act>
bool ForEachListedDescriptor(Act act) {
  const int dir = RetryAfterSignal(-1, open, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return false;
  alignas(dirent64) char buffer[1024];
  bool listed = false;
  for (;;) {
    const ssize_t size = getdents64(dir, buffer, sizeof buffer);
    if (size <= 0) {
      // A list that could not be read from its start is no list at all.
      listed = listed || size == 0;
      break;
    }
    listed = true;
    for (ssize_t at = 0; at < size;) {
      const dirent64* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const Convert::ParsedNumber number = Convert::Int::FromString(entry->d_name, {});
      const int fd = static_cast<int>(number.Magnitude);
      // "." and "..", and the descriptor of the list itself, are no business of the caller.
      // The list goes by descriptor number, so one closed while it is read moves no other.
      if (number.Digits && *number.End == '\0' && number.Magnitude <= INT_MAX && fd != dir)
        act(fd);
    }
  }
  close(dir);
  return listed;
}

// Without close_range and without /proc: every number up to the descriptor limit.
int DescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > (1u << 20))
    return 1 << 20;
  return static_cast<int>(limit.rlim_cur);
}

void SetCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool Listed(const int* sorted, std::size_t count, int fd) {
  for (std::size_t i = 0; i < count; ++i) {
    if (sorted[i] == fd)
      return true;
  }
  return false;
}

int PidfdOf(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

enum class Collected { Yes, Running, NotOurs };

// Collects pid if it has ended (status set).
Collected CollectIfEnded(pid_t pid, int& status) {
  const pid_t got = RetryAfterSignal(static_cast<pid_t>(-1), waitpid, pid, &status, WNOHANG);
  return got == pid ? Collected::Yes : got == 0 ? Collected::Running : Collected::NotOurs;
}

// Waits until the helper has ended or deadline passes, without collecting it: its pidfd turns
// readable at its end. Without pidfds, short naps between looks.
void AwaitEnd(pid_t pid, int pidfd, std::uint64_t deadline) {
  if (pidfd >= 0) {
    WaitReadable(pidfd, deadline);
    return;
  }
  for (;;) {
    siginfo_t info = {};
    if (RetryAfterSignal(-1, waitid, P_PID, static_cast<id_t>(pid), &info,
                         WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0 || NowNanoseconds() >= deadline) {
      return;
    }
    const timespec nap = {0, 1000 * 1000};
    nanosleep(&nap, nullptr);
  }
}

// Keeps the pidfd of a killed helper that has not ended, for a later call to collect.
void KeepKilled(int pidfd) {
  for (int& slot : gKilled) {
    if (slot < 0) {
      slot = pidfd;
      return;
    }
  }
  close(pidfd);
}

}  // namespace

std::size_t GapsBetween(int* keep, std::size_t count, unsigned (*ranges)[2]) {
  for (std::size_t i = 1; i < count; ++i) {
    const int value = keep[i];
    std::size_t j = i;
    for (; j > 0 && keep[j - 1] > value; --j)
      keep[j] = keep[j - 1];
    keep[j] = value;
  }
  std::size_t gaps = 0;
  unsigned next = 0;  // the lowest number not yet accounted for
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned fd = static_cast<unsigned>(keep[i]);
    if (fd < next)
      continue;  // listed twice
    if (fd > next) {
      ranges[gaps][0] = next;
      ranges[gaps][1] = fd - 1;
      ++gaps;
    }
    next = fd + 1;
  }
  ranges[gaps][0] = next;
  ranges[gaps][1] = ~0u;
  return gaps + 1;
}

void CloseDescriptorsExcept(const int* keep, std::size_t count) {
  int sorted[kMaxKept];
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count && kept < kMaxKept; ++i) {
    if (keep[i] >= 0)
      sorted[kept++] = keep[i];
  }
  unsigned ranges[kMaxKept + 1][2];
  const std::size_t gaps = GapsBetween(sorted, kept, ranges);
  bool closed = true;
  for (std::size_t i = 0; i < gaps && closed; ++i)
    closed = close_range(ranges[i][0], ranges[i][1], 0) == 0;
  if (closed)
    return;
  if (ForEachListedDescriptor([&](int fd) {
        if (!Listed(sorted, kept, fd))
          close(fd);
      })) {
    return;
  }
  const int limit = DescriptorLimit();
  for (int fd = 0; fd < limit; ++fd) {
    if (!Listed(sorted, kept, fd))
      close(fd);
  }
}

void MarkCloseOnExecFrom(int first) {
  if (close_range(static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0)
    return;
  if (ForEachListedDescriptor([first](int fd) {
        if (fd >= first)
          SetCloseOnExec(fd);
      })) {
    return;
  }
  const int limit = DescriptorLimit();
  for (int fd = first; fd < limit; ++fd)
    SetCloseOnExec(fd);
}

std::uint64_t NowNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

bool WaitReadable(int fd, std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t now = NowNanoseconds();
    if (now >= deadline)
      return false;
    // Rounded up, so that a wait never ends just before its deadline and spins.
    const std::uint64_t ms = (deadline - now + 999999u) / 1000000u;
    pollfd entry = {fd, POLLIN, 0};
    const int ready = poll(&entry, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return false;
  }
}

bool EndHelper(pid_t helper, std::uint64_t deadline, int& status) {
  CollectKilledHelpers();
  status = 0;
  Collected collected = CollectIfEnded(helper, status);
  if (collected != Collected::Running)
    return collected == Collected::Yes;
  const int pidfd = PidfdOf(helper);
  AwaitEnd(helper, pidfd, deadline);
  collected = CollectIfEnded(helper, status);
  bool ended = collected == Collected::Yes;
  if (collected == Collected::Running) {
    // Not collected, so the number is still this helper's.
    kill(helper, SIGKILL);
    AwaitEnd(helper, pidfd, NowNanoseconds() + kKilledGraceNs);
    if (CollectIfEnded(helper, status) == Collected::Running && pidfd >= 0) {
      KeepKilled(pidfd);
      return false;
    }
    ended = false;
  }
  if (pidfd >= 0)
    close(pidfd);
  return ended;
}

void CollectKilledHelpers() {
  for (int& slot : gKilled) {
    if (slot < 0)
      continue;
    // By its pidfd: its number may have been collected by someone else and given to another.
    siginfo_t info = {};
    const int got =
        RetryAfterSignal(-1, waitid, kByPidfd, static_cast<id_t>(slot), &info, WEXITED | WNOHANG);
    if (got != 0 || info.si_pid != 0) {
      close(slot);
      slot = -1;
    }
  }
}

}  // namespace ChildProcess
}  // namespace Lintara
