// The supervisor's one wait point: a wait that runs out, and one that a signal cuts short, which
// leaves what it did not wait for the caller to go on with; and which signals make a stop
// signal a repeated one.
#include "app/run/signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <vector>

#include "app/caught_signals.h"
#include "gtest/gtest.h"
#include "support/sync_util.h"

namespace {

constexpr std::uint64_t kMs = 1000000u;

TEST(SignalWait, RunsOutOrLeavesWhatASignalCutShort) {
  ASSERT_TRUE(GxStopEvent.Create(nullptr, false, false));
  ASSERT_TRUE(GxWakeupEvent.Create(nullptr, false, false));
  ASSERT_TRUE(CatchSignal(SIGHUP, WakeupHandler));

  std::uint64_t left = 50 * kMs;
  const std::uint64_t start = Lintara::Sync::MonotonicNanoseconds();
  EXPECT_FALSE(WaitForWakeupFor(left));
  EXPECT_EQ(left, 0u);
  EXPECT_GE(Lintara::Sync::MonotonicNanoseconds() - start, 50 * kMs);

  const pid_t parent = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    usleep(100 * 1000);
    kill(parent, SIGHUP);
    _exit(0);
  }
  left = 10000 * kMs;
  EXPECT_TRUE(WaitForWakeupFor(left));
  EXPECT_TRUE(TakeHangupSignal());
  // What the kernel left of the wait: most of it, never all of it.
  EXPECT_LT(left, 10000 * kMs - 50 * kMs);
  EXPECT_GT(left, 5000 * kMs);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);

  // A signal that came while none was let in ends the next wait at once.
  kill(parent, SIGHUP);
  left = 10000 * kMs;
  EXPECT_TRUE(WaitForWakeupFor(left));
  EXPECT_TRUE(TakeHangupSignal());
  EXPECT_GT(left, 5000 * kMs);
}

// Only what an administrator sends breaks a run of the same stop signal: SIGHUP does, and the
// end of one of the supervisor's own children (SIGCHLD) never does.
TEST(SignalHandlers, RepeatedStopCountsOnlyTheAdministratorsSignals) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    int repeated;  // what the last signal makes the loop see
  } cases[] = {
      {"SIGTERM twice", {SIGTERM, SIGTERM}, SIGTERM},
      {"a child's end between", {SIGTERM, SIGCHLD, SIGTERM}, SIGTERM},
      {"many children's ends between", {SIGQUIT, SIGCHLD, SIGCHLD, SIGCHLD, SIGQUIT}, SIGQUIT},
      {"SIGHUP between", {SIGTERM, SIGHUP, SIGTERM}, 0},
      {"SIGHUP and a child's end between", {SIGTERM, SIGCHLD, SIGHUP, SIGCHLD, SIGTERM}, 0},
      {"two different stop signals", {SIGINT, SIGTERM}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GxLastSignal = -1;
    for (int sig : c.signals) {
      if (sig == SIGHUP || sig == SIGCHLD)
        WakeupHandler(sig);
      else
        CtrlHandler(sig);
    }
    EXPECT_EQ(TakeRepeatedStopSignal(), c.repeated);
    // Whatever the handlers recorded is taken, for the next case and test.
    TakeChildSignal();
    TakeHangupSignal();
    LetPendingSignalsIn();
    StopRequestedDuringWait();
    std::uint64_t none = 0;
    WaitForWakeupFor(none);
  }
  GxLastSignal = -1;
}

}  // namespace
