// The supervisor's one wait point: a wait that runs out, and one that a signal cuts short, which
// leaves what it did not wait for the caller to go on with.
#include "app/run/signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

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

}  // namespace
