#include "app/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
