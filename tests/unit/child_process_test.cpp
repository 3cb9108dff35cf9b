// What a forked child keeps of its parent's descriptors, and the bounded wait for a helper:
// kept sets with gaps, each way of finding the descriptors, and helpers that do not end.
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/unit/failing_calls.h"

namespace {

using Lintara::ChildProcess::CloseDescriptorsExcept;
using Lintara::ChildProcess::EndHelper;
using Lintara::ChildProcess::GapsBetween;
using Lintara::ChildProcess::NowNanoseconds;

std::string Ranges(std::vector<int> keep) {
  unsigned ranges[8][2];
  const std::size_t count = GapsBetween(keep.data(), keep.size(), ranges);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += (i == 0 ? "" : " ") + std::to_string(ranges[i][0]) + "-" +
            (ranges[i][1] == ~0u ? std::string("end") : std::to_string(ranges[i][1]));
  }
  return text;
}

TEST(GapsBetween, AreTheRangesCloseRangeIsGiven) {
  struct Case {
    std::vector<int> keep;
    const char* want;
    const char* why;
  } const cases[] = {
      {{}, "0-end", "nothing kept: everything goes, the standard streams too"},
      {{0, 1, 2}, "3-end", "the standard streams alone"},
      {{7, 3}, "0-2 4-6 8-end", "unsorted, with a gap between the two"},
      {{4, 4, 5}, "0-3 6-end", "listed twice, next to each other"},
      {{0, 2}, "1-1 3-end", "a gap of one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Ranges(c.keep), c.want);
  }
}

// Each way of finding the descriptors closes everything not kept, on both sides of a kept one,
// the standard streams included, and nothing kept.
TEST(CloseDescriptorsExcept, KeepsOnlyTheListedOnesWhicheverWayTheyAreFound) {
  struct Case {
    const char* name;
    std::vector<long> withoutCall;
    std::vector<long> withoutFile;
  } const cases[] = {
      {"close_range", {}, {}},
      {"kernel without close_range: the /proc/self/fd list", {SYS_close_range}, {}},
      {"no close_range and no /proc: every number up to the limit",
       {SYS_close_range},
       {SYS_open, SYS_openat}},
  };
  const int opened[] = {5, 40, 100, 255};
  const int keep[] = {1, 40, -1, 255};  // -1: no descriptor, ignored
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit limit = {256, 256};
      const int null = ::open("/dev/null", O_RDONLY);
      if (null < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(10);
      for (int fd : opened) {
        if (dup2(null, fd) != fd)
          _exit(11);
      }
      if (!FailSystemCalls(c.withoutCall, c.withoutFile))
        _exit(12);
      CloseDescriptorsExcept(keep, sizeof keep / sizeof keep[0]);
      for (int fd : {0, 2, 3, 5, 100}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
          _exit(20);
      }
      for (int fd : {1, 40, 255}) {
        if (fcntl(fd, F_GETFD) < 0)
          _exit(21);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 20: one left open, 21: a kept one closed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A helper that ends in time is collected with its status; one that does not (it sleeps, or it
// was stopped, as a user allowed to signal it would stop it) is killed at the deadline, and the
// wait lasts about that long, not longer.
TEST(EndHelper, CollectsInTimeOrKillsAtTheDeadline) {
  struct Case {
    const char* how;
    bool ends;
  } const cases[] = {
      {"exits at once with 7", true},
      {"sleeps", false},
      {"stops itself", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.ends)
        _exit(7);
      if (std::string(c.how) == "stops itself")
        raise(SIGSTOP);
      pause();
      _exit(0);
    }
    const std::uint64_t start = NowNanoseconds();
    const std::uint64_t deadline = start + 300ull * 1000 * 1000;
    int status = -1;
    EXPECT_EQ(EndHelper(pid, deadline, status), c.ends);
    const std::uint64_t took = NowNanoseconds() - start;
    if (c.ends) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    } else {
      EXPECT_GE(took, 300ull * 1000 * 1000);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    // Collected either way: nothing of it is left to wait for.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
