#include "app/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "tests/unit/failing_calls.h"

namespace {

TEST(RunTool, GivesTheToolsExitStatus) {
  struct Case {
    const char* script;
    int want;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -1},  // killed: no exit status
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const char* const argv[] = {"sh", "-c", c.script, nullptr};
    EXPECT_EQ(RunTool(argv), c.want);
  }
}

// The tool's standard streams are /dev/null even when the caller has one of them closed: the
// descriptor then opened for /dev/null takes that number and must survive the exec.
TEST(RunTool, StandardStreamsAreDevNullEvenWhenTheCallerClosedOne) {
  const char* const argv[] = {
      "sh", "-c",
      "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done",
      nullptr};
  for (int closed = 0; closed <= 2; ++closed) {
    SCOPED_TRACE(closed);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(closed);
      _exit(RunTool(argv) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(WaitForChild(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// The tool gets the signal mask this program was started with, as a shell passes its own on:
// what the caller blocked stays blocked, and nothing else is.
TEST(RunTool, KeepsTheSignalMaskTheProgramStartedWith) {
  // Exits with 1 when SIGUSR2 (bit 11 of the mask) is blocked in the tool.
  const char* const argv[] = {
      "sh", "-c", "m=$(sed -n 's/^SigBlk:\\t//p' /proc/self/status); exit $(( (0x$m >> 11) & 1 ))",
      nullptr};
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sigset_t mask;
      sigemptyset(&mask);
      if (blocked)
        sigaddset(&mask, SIGUSR2);
      sigprocmask(SIG_SETMASK, &mask, nullptr);
      _exit(RunTool(argv));
    }
    int status = 0;
    ASSERT_EQ(WaitForChild(pid, &status, 0), pid);
    EXPECT_EQ(ExitCodeOf(status, -1), blocked ? 1 : 0);
  }
}

}  // namespace

// From here on each listed system call fails with ENOSYS or ENOENT, as on a kernel without
// close_range or a system without /proc.
bool FailSystemCalls(const std::vector<long>& withoutCall, const std::vector<long>& withoutFile) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (const auto& [calls, error] :
       {std::make_pair(&withoutCall, ENOSYS), std::make_pair(&withoutFile, ENOENT)}) {
    for (long nr : *calls) {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
      program.push_back(
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)));
    }
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Each way of finding the descriptors must reach all of them, those beyond a gap included, and
// leave the standard streams alone.
TEST(InheritedDescriptors, AreMarkedThenClosedWhicheverWayTheyAreFound) {
  struct Case {
    const char* name;
    std::vector<long> withoutCall;
    std::vector<long> withoutFile;
  } cases[] = {
      {"close_range", {}, {}},
      {"kernel without close_range: the /proc/self/fd list", {SYS_close_range}, {}},
      {"no close_range and no /proc: every number up to the limit",
       {SYS_close_range},
       {SYS_open, SYS_openat}},
  };
  // Far apart, the last one just under the descriptor limit the child sets.
  const int spread[] = {5, 100, 255};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit limit = {256, 256};
      const int null = open("/dev/null", O_RDONLY);
      if (null < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(10);
      for (int fd : spread) {
        if (dup2(null, fd) != fd)
          _exit(11);
      }
      if (!FailSystemCalls(c.withoutCall, c.withoutFile))
        _exit(12);
      MarkDescriptorsCloseOnExec();
      for (int fd : spread) {
        if (fcntl(fd, F_GETFD) != FD_CLOEXEC)
          _exit(20);
      }
      for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == FD_CLOEXEC)
          _exit(21);
      }
      CloseInheritedDescriptors();
      for (int fd : spread) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
          _exit(30);
      }
      for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0)
          _exit(31);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(WaitForChild(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 2x: marking failed, 3x: closing failed.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
