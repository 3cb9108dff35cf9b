/*
 * Exercises events within one thread, between threads and between processes, both unnamed and
 * backed by a named shared memory object. Named cases take their name from an EventObject, run a
 * second user through RunInChild, and probe with AttachResult whether the object still has a user.
 * They pin down that the first creator's settings hold while somebody is attached, that the object
 * outlives its last user but its state does not, and that an opener times out on a block never
 * marked ready.
 */
#include "support/sync_event.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/unit/sync_test_support.h"

namespace {

using corvane_test::ElapsedMs;
using corvane_test::EventObject;
using corvane_test::RunInChild;
using Lintara::Sync::Event;
using Lintara::Sync::INFINITE;
using Lintara::Sync::Util;
using Clock = std::chrono::steady_clock;

// Attaches to an existing named event the way a second process does: result 1, nothing reset.
int AttachResult(const std::string& name) {
  char* mem = nullptr;
  size_t start = 0;
  const int result =
      Util::InitUnixNamedMem(mem, start, "/Sync_Event", name.c_str(), Util::GetUnixEventSize());
  // Result 0 means no user was left and this call has to set the block up. It must be marked
  // ready, or the next opener would wait for it until the timeout.
  if (result == 0) {
    Util::UnixNamedMemReady(mem);
  }
  // A negative result is a failure and leaves no mapping to release. Otherwise the probe detaches
  // at once, so that it doesn't count as a user in later checks.
  if (result >= 0) {
    Util::UnmapUnixNamedMem(mem, Util::GetUnixEventSize());
  }
  return result;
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
  // The second fire left nothing behind, so this wait has to run its full 50 ms; one millisecond
  // is allowed for rounding.
  EXPECT_GE(ElapsedMs(start), 49);
}

TEST(SyncEvent, ManualResetWithPrefireStaysSignalledUntilReset) {
  Event e;
  ASSERT_TRUE(e.Create(nullptr, true, true));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(e.Wait(0));
  }
  // Returns at once because the event is still signalled; a lost signal would hang the test here.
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
  // Gives the waiter time to block first. The result doesn't depend on it, since a fire with
  // nobody waiting is kept for the next wait.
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
    // The timeout is finite so that a waiter left asleep shows up as a count below 4 instead of a
    // hang.
    t = std::thread([&] { woke += e.Wait(10000) ? 1 : 0; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(e.Fire());
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_EQ(woke, 4);
}

TEST(SyncEvent, NamedEventLivesInItsSharedMemoryObject) {
  const std::string folded(400, 'L');  // the object name is folded to 254 characters
  for (const std::string& tag : {std::string("object"), folded}) {
    SCOPED_TRACE(tag.size());
    EventObject object(tag.c_str());
    {
      Event e;
      ASSERT_TRUE(e.Create(object.Name.c_str(), false, false));
      EXPECT_TRUE(object.Exists());
      EXPECT_EQ(AttachResult(object.Name), 1);
    }
    EXPECT_TRUE(object.Exists()) << "releasing a named event never removes its object";
  }
}

TEST(SyncEvent, SecondProcessAttachesAndKeepsTheFirstCreatorsSettings) {
  EventObject object("attach");
  Event first;
  ASSERT_TRUE(first.Create(object.Name.c_str(), true, false));
  // The child asks for the opposite settings, automatic and prefired, and must get the manual,
  // unsignalled event instead. Its exit code names the step that failed.
  const int status = RunInChild([&] {
    if (AttachResult(object.Name) != 1) {
      return 10;
    }
    Event second;
    if (!second.Create(object.Name.c_str(), false, true)) {
      return 11;
    }
    if (second.Wait(0)) {
      return 12;  // prefire of the second creator must not count
    }
    if (!second.Reset()) {
      return 13;  // the event is the first creator's manual-reset one
    }
    return second.Fire() ? 0 : 14;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(first.Wait(0)) << "the child's Fire reached this process";
  // A second wait succeeds only if the first didn't consume the signal.
  EXPECT_TRUE(first.Wait(0)) << "manual reset";
}

TEST(SyncEvent, FireWakesAWaiterInAnotherProcess) {
  EventObject object("wake");
  Event e;
  ASSERT_TRUE(e.Create(object.Name.c_str(), false, false));
  corvane_test::ReadyPipe ready;
  const int status = RunInChild(
      [&] {
        Event child;
        // Tell comes after Create, so the parent can't fire before the child is attached.
        if (!child.Create(object.Name.c_str(), false, false) || !ready.Tell()) {
          return 10;
        }
        return child.Wait(20000) ? 0 : 11;
      },
      [&] {
        if (ready.Await()) {
          // Lets the child get from Tell into Wait, so that the fire most likely meets a sleeping
          // process.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          e.Fire();
        }
      });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(e.Wait(0)) << "the child consumed the signal";
}

TEST(SyncEvent, EventThatEveryUserReleasedIsMadeAfresh) {
  EventObject object("stale");
  {
    // Leaving this scope releases the only user. The object stays behind, signalled and
    // manual-reset, for the next Create to find.
    Event old;
    ASSERT_TRUE(old.Create(object.Name.c_str(), true, true));
  }
  Event fresh;
  ASSERT_TRUE(fresh.Create(object.Name.c_str(), false, false));
  EXPECT_FALSE(fresh.Wait(0)) << "not the old prefired state";
  EXPECT_FALSE(fresh.Reset()) << "automatic reset, as this creator asked";
}

TEST(SyncEvent, CreatingAgainReleasesTheNamedEvent) {
  EventObject firstObject("first");
  EventObject secondObject("second");
  Event e;
  ASSERT_TRUE(e.Create(firstObject.Name.c_str(), false, false));
  ASSERT_TRUE(e.Create(secondObject.Name.c_str(), true, true));
  // The probe returns 0 only when nobody is attached, so Create must have let go of the first
  // object when it took the second.
  EXPECT_EQ(AttachResult(firstObject.Name), 0) << "the first event has no user left";
  EXPECT_EQ(AttachResult(secondObject.Name), 1);
  EXPECT_TRUE(e.Wait(0));
  // An unnamed event replaces a named one in the same way and releases its object.
  ASSERT_TRUE(e.Create(nullptr, false, false));
  EXPECT_EQ(AttachResult(secondObject.Name), 0);
}

TEST(SyncEvent, FailedCreationRemovesTheHalfMadeObject) {
  EventObject object("failed");
  const int status = RunInChild([&] {
    // The object cannot be given its size, so the creator gives up on it.
    signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, going past the file size limit fails with EFBIG instead of killing the
    // process. The limit is set in the child so that the test runner keeps its own.
    rlimit limit;
    limit.rlim_cur = 0;
    limit.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 10;
    }
    Event e;
    if (e.Create(object.Name.c_str(), false, false)) {
      return 11;
    }
    // The cause has to survive the clean-up that removes the object.
    if (errno != EFBIG) {
      return 12;
    }
    return e.Wait(0) || e.Fire() || e.Reset() ? 13 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(object.Exists());
  Event e;
  const auto start = Clock::now();
  EXPECT_TRUE(e.Create(object.Name.c_str(), false, false));
  // An object left behind unready would hold this Create up for about five seconds, as in the next
  // test, so 4000 ms tells the two apart.
  EXPECT_LT(ElapsedMs(start), 4000) << "no wait for a creator that gave up";
}

TEST(SyncEvent, OpenerGivesUpOnACreatorThatNeverFinished) {
  EventObject object("unfinished");
  // What a creator leaves behind when it dies before its block is ready.
  const int fd = shm_open(object.Object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_NE(fd, -1);
  // Closing the descriptor doesn't remove the object: it stays, with size zero and never marked
  // ready.
  close(fd);
  Event e;
  const auto start = Clock::now();
  EXPECT_FALSE(e.Create(object.Name.c_str(), false, false));
  EXPECT_EQ(errno, ETIMEDOUT);
  const long elapsed = ElapsedMs(start);
  // The opener has to wait nearly five seconds before it gives up; the upper bound is wide to
  // allow for a busy machine.
  EXPECT_GE(elapsed, 4900);
  EXPECT_LT(elapsed, 60000);
  EXPECT_FALSE(e.Fire()) << "not created";
  EXPECT_TRUE(object.Exists()) << "a slow creator may still own it";
}

}  // namespace
