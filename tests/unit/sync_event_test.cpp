#include "support/sync_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Lintara::Sync::Event;
using Lintara::Sync::INFINITE;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(SyncEvent, NeverCreatedRefusesEverything) {
  Event e;
  EXPECT_FALSE(e.Wait(0));
  EXPECT_FALSE(e.Wait(10));
  EXPECT_FALSE(e.Fire());
  EXPECT_FALSE(e.Reset());
}

TEST(SyncEvent, AutoResetIsConsumedByOneWait) {
  Event e;
  ASSERT_TRUE(e.Create(nullptr, false, false));
  EXPECT_FALSE(e.Wait(0));
  EXPECT_TRUE(e.Fire());
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  EXPECT_FALSE(e.Reset()) << "only manual-reset events can be reset";

  // Two fires before anybody waits collapse into one signal.
  EXPECT_TRUE(e.Fire());
  EXPECT_TRUE(e.Fire());
  EXPECT_TRUE(e.Wait(50));
  const auto start = Clock::now();
  EXPECT_FALSE(e.Wait(50));
  EXPECT_GE(ElapsedMs(start), 49);
}

TEST(SyncEvent, ManualResetWithPrefireStaysSignalledUntilReset) {
  Event e;
  ASSERT_TRUE(e.Create(nullptr, true, true));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(e.Wait(0));
  }
  EXPECT_TRUE(e.Wait(INFINITE));
  EXPECT_TRUE(e.Reset());
  EXPECT_FALSE(e.Wait(0));
  EXPECT_TRUE(e.Fire());
  EXPECT_TRUE(e.Wait(10));
  EXPECT_TRUE(e.Wait(0));
}

TEST(SyncEvent, TimedWaitTimesOutAfterItsTimeout) {
  Event e;
  ASSERT_TRUE(e.Create(nullptr, false, false));
  const auto start = Clock::now();
  EXPECT_FALSE(e.Wait(120));
  const long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 119);
  EXPECT_LT(elapsed, 10000);
}

TEST(SyncEvent, CreatingAgainReplacesTheEvent) {
  Event e;
  ASSERT_TRUE(e.Create(nullptr, true, true));
  ASSERT_TRUE(e.Create(nullptr, false, false));
  EXPECT_FALSE(e.Wait(0)) << "the new event starts unsignalled";
  EXPECT_FALSE(e.Reset()) << "the new event resets automatically";
}

TEST(SyncEvent, FireWakesAWaitingThread) {
  Event e;
  ASSERT_TRUE(e.Create(nullptr, false, false));
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = e.Wait(INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(e.Fire());
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(e.Wait(0)) << "the waiter consumed the signal";
}

TEST(SyncEvent, ManualFireReleasesEveryWaiter) {
  Event e;
  ASSERT_TRUE(e.Create(nullptr, true, false));
  std::atomic<int> woke{0};
  std::thread waiters[4];
  for (auto& t : waiters) {
    t = std::thread([&] { woke += e.Wait(10000) ? 1 : 0; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(e.Fire());
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_EQ(woke, 4);
}

}  // namespace
