/*
 * Checks the process- and thread-level building blocks of events and semaphores: object names,
 * shared blocks, waits, fires and releases. Block tests follow one order: obtain memory, point a
 * wrapper at it, initialise it through the wrapper, and for named memory call UnixNamedMemReady
 * before another user opens it. Private fixtures keep the block inside the test object, while
 * named tests go through shared memory whose object NamedObject removes. Blocking behaviour is
 * provoked with helper threads or a forked child, and the tests wait for a visible state before
 * they act, with short sleeps only where nothing can be observed.
 */
#include "support/sync_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "tests/unit/sync_test_support.h"

namespace {

using corvane_test::ElapsedMs;
using corvane_test::NamedObject;
using corvane_test::RunInChild;
using Lintara::Sync::INFINITE;
using Lintara::Sync::Util;
using Clock = std::chrono::steady_clock;

constexpr bool kWide = sizeof(void*) == 8;
// Header size of a named block and the size text of an event's object name, per word size.
constexpr size_t kHeaderSize = kWide ? 48 : 32;
// The first number is the alignment and the second the whole object: event block plus header, so
// 96 + 48 = 144 on 64-bit and 80 + 32 = 112 on 32-bit. If either part changes size, this text must
// change with it.
const std::string kEventSizeText = kWide ? "-4-144-" : "-4-112-";

std::string EventObjectName(const std::string& name) {
  char result[255];
  Util::GetUnixNamedMemName(result, "/Sync_Event", name.c_str(), Util::GetUnixEventSize());
  return result;
}

// The 64 characters a folded position may hold. The hand-computed values in the wrap test fit the
// order digits, capitals, small letters: 47 is 'l', 174 modulo 64 is 46 or 'k', and 24 is 'O'.
bool IsMappedChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-';
}

// Holds a mutex on another thread until released, so that a caller finds it busy.
class MutexHolder {
 public:
  // Returns only once the thread owns the mutex, so a test that has built a holder knows the mutex
  // is busy. The same thread locks and unlocks because a pthread mutex must be released by its
  // owner.
  explicit MutexHolder(pthread_mutex_t* mutex) : Mutex(mutex) {
    std::promise<void> locked;
    Thread = std::thread([this, &locked] {
      pthread_mutex_lock(Mutex);
      locked.set_value();
      Release.get_future().wait();
      pthread_mutex_unlock(Mutex);
    });
    locked.get_future().wait();
  }
  ~MutexHolder() { Unlock(); }
  void Unlock() {
    // The joinable check makes a second call harmless, for instance an explicit Unlock followed by
    // the destructor; setting the promise twice would throw.
    if (Thread.joinable()) {
      Release.set_value();
      Thread.join();
    }
  }

 private:
  pthread_mutex_t* Mutex;
  std::promise<void> Release;
  std::thread Thread;
};

// An event in private memory, as an unnamed event object keeps it.
struct PrivateEvent {
  // GetUnixEvent must come first: it makes the pointers in W refer to Block, and InitUnixEvent
  // then works through them. Since W points into this object, the fixture must stay where it was
  // built.
  PrivateEvent(bool manual, bool prefire) {
    Util::GetUnixEvent(W, Block);
    Util::InitUnixEvent(W, false, manual, prefire);
  }
  ~PrivateEvent() { Util::FreeUnixEvent(W); }
  // Takes the event's mutex because waiting threads change the counter under way. Tests that read
  // *W.Waiting directly do so when no other thread is using the event.
  std::int32_t Waiting() {
    pthread_mutex_lock(W.Mutex);
    const std::int32_t n = *W.Waiting;
    pthread_mutex_unlock(W.Mutex);
    return n;
  }
  alignas(16) char Block[128];
  Util::UnixEventWrapper W;
};

struct PrivateSemaphore {
  PrivateSemaphore(unsigned start, unsigned max) {
    Util::GetUnixSemaphore(W, Block);
    Util::InitUnixSemaphore(W, false, start, max);
  }
  ~PrivateSemaphore() { Util::FreeUnixSemaphore(W); }
  alignas(16) char Block[128];
  Util::UnixSemaphoreWrapper W;
};

template <typename Predicate>
bool WaitUntil(const Predicate& done) {
  // Polls about once a millisecond for at least five seconds, so a slow machine does not fail the
  // test. The check after the loop covers a condition that came true during the last sleep.
  for (int i = 0; i < 5000; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// These sizes are part of the object name, so a change in layout also changes which shared object
// a given name leads to.
TEST(SyncUtil, BlockSizesFollowThePlatformMutex) {
  EXPECT_EQ(Util::GetUnixEventSize(), kWide ? 96u : 80u);
  EXPECT_EQ(Util::GetUnixSemaphoreSize(), kWide ? 96u : 80u);
  EXPECT_EQ(Util::GetUnixSystemAlignmentSize(), 4u);
}

TEST(SyncUtil, AlignUnixSizeRoundsUpToFour) {
  struct Case {
    size_t in;
    size_t want;
  } cases[] = {{0, 0}, {1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 12}, {96, 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Util::AlignUnixSize(c.in), c.want);
  }
}

TEST(SyncUtil, ShortNamesAreUsedAsTheyAreWithSlashesReplaced) {
  const std::string exact(236, 'n');  // prefix and size text add 18: exactly 254 characters
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"MyEvent", "/Sync_Event" + kEventSizeText + "MyEvent"},
      {"a/b\\c", "/Sync_Event" + kEventSizeText + "a_b_c"},
      {"", "/Sync_Event" + kEventSizeText},
      {exact.substr(1) + "/", "/Sync_Event" + kEventSizeText + exact.substr(1) + "_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventObjectName(c.name), c.want);
  }
  EXPECT_EQ(EventObjectName(exact).size(), 254u);
}

// Name and prefix give 246 + 18 = 264 characters, ten more than fit. The excess starts again at
// position 1, not 0, because the leading '/' must survive.
TEST(SyncUtil, NameAfterOneWrapMixesOnlyTheRewrittenPositions) {
  // 264 characters in all: positions 1 to 10 receive a second character, 11 to 253 keep theirs.
  std::string name(236, 'x');
  name[100] = '/';
  name += "0123456789";
  const std::string plain = "/Sync_Event" + kEventSizeText + name;
  const std::string folded = EventObjectName(name);
  ASSERT_EQ(folded.size(), 254u);
  EXPECT_EQ(folded[0], '/');
  // ('S' * 37 + '0') % 256 = 47 -> 'l'; ('y' * 37 + '1') % 256 = 174 -> 'k';
  // ('n' * 37 + '2') % 256 = 24 -> 'O'.
  EXPECT_EQ(folded.substr(1, 3), "lkO");
  for (size_t i = 4; i <= 10; ++i) {
    EXPECT_TRUE(IsMappedChar(folded[i])) << i;
  }
  std::string tail = plain.substr(11, 243);
  // The slash at name[100] sits at 18 + 100 = 118 in the full text and at 107 in the tail, which
  // starts at 11. It becomes '_' although its position is not folded.
  tail[18 + 100 - 11] = '_';
  EXPECT_EQ(folded.substr(11), tail);
}

TEST(SyncUtil, LongNamesFoldIntoExactly254Characters) {
  std::string name(1000, 'q');
  const std::string folded = EventObjectName(name);
  ASSERT_EQ(folded.size(), 254u);
  EXPECT_EQ(folded[0], '/');
  for (size_t i = 1; i < folded.size(); ++i) {
    EXPECT_TRUE(IsMappedChar(folded[i])) << i;
  }
  name[500] = 'r';
  EXPECT_NE(EventObjectName(name), folded) << "every character takes part in the fold";
}

TEST(SyncUtil, ClockAndThreadHelpers) {
  timespec now;
  ASSERT_EQ(Lintara::Sync::ClockGetTimeRealtime(&now), 0);
  const std::uint64_t micros = Util::GetUnixMicrosecondTime();
  const std::uint64_t fromClock = static_cast<std::uint64_t>(now.tv_sec) * 1000000u;
  // fromClock drops the fraction of a second and the two clock reads are separate, so the bounds
  // are loose: one second below and sixty above.
  EXPECT_GE(micros + 1000000u, fromClock);
  EXPECT_LT(micros, fromClock + 60000000u);

  const unsigned long self = Util::GetCurrentThreadID();
  EXPECT_EQ(Util::GetCurrentThreadID(), self);
  unsigned long other = self;
  std::thread([&] { other = Util::GetCurrentThreadID(); }).join();
  EXPECT_NE(other, self);
}

TEST(SyncUtil, UnnamedMemoryIsPrivate) {
  // The odd starting values prove that both outputs are written. An unnamed block has no header,
  // hence start 0, and is released with delete[] rather than unmapped.
  char* mem = reinterpret_cast<char*>(1);
  size_t start = 99;
  ASSERT_EQ(Util::InitUnixNamedMem(mem, start, "/Sync_Event", nullptr, 10), 0);
  EXPECT_NE(mem, nullptr);
  EXPECT_EQ(start, 0u);
  delete[] mem;
}

TEST(SyncUtil, SizesThatWouldWrapAreRefused) {
  // Aligned and with the header added, these would wrap to a block far smaller than asked for.
  for (const size_t size : {SIZE_MAX, SIZE_MAX - 3, SIZE_MAX - kHeaderSize}) {
    SCOPED_TRACE(size);
    // Removes what a wrapped size would have created.
    NamedObject object("wrap", "/Sync_Test", size);
    for (const char* name : {static_cast<const char*>(nullptr), object.Name.c_str()}) {
      char* mem = reinterpret_cast<char*>(1);
      size_t start = 0;
      errno = 0;
      EXPECT_EQ(Util::InitUnixNamedMem(mem, start, "/Sync_Test", name, size), -1);
      EXPECT_EQ(mem, nullptr);
      EXPECT_EQ(errno, EOVERFLOW);
      if (mem != nullptr && name == nullptr)
        delete[] mem;
    }
  }
}

// A name built from only the low 32 bits would show 48 for both sizes, and two users with very
// different blocks would meet in one object. The full sum for the large one is 4294967344.
TEST(SyncUtil, NamesOfBlocksOfDifferentSizesDiffer) {
  if (!kWide)
    GTEST_SKIP() << "a 32-bit size_t holds no size that differs in the upper bits";
  const size_t big = static_cast<size_t>(std::uint64_t(1) << 32);
  char small[255], large[255];
  Util::GetUnixNamedMemName(small, "/Sync_Test", "x", 0);
  Util::GetUnixNamedMemName(large, "/Sync_Test", "x", big);
  EXPECT_STREQ(small, "/Sync_Test-4-48-x");
  EXPECT_STRNE(small, large);
  EXPECT_EQ(std::string(large), "/Sync_Test-4-" + std::to_string(big + 48) + "-x");
}

TEST(SyncUtil, NamedBlockIsSharedCountedAndReinitialisedWhenStale) {
  NamedObject object("protocol", "/Sync_Test", 10);
  // Under this mask a plain create with 0666 would end up as 0600 and lock out other users. The
  // mask is put back before the first assertion, so a failure cannot leave it set for later tests.
  const mode_t oldMask = umask(077);
  char* first = nullptr;
  size_t start = 0;
  const int created = Util::InitUnixNamedMem(first, start, "/Sync_Test", object.Name.c_str(), 10);
  umask(oldMask);
  ASSERT_EQ(created, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(start, kHeaderSize);
  struct stat info;
  ASSERT_EQ(stat(("/dev/shm" + object.Object).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u) << "whatever the umask";
  // The requested 10 bytes are rounded up to 12, so on 64-bit the object holds 48 + 12 = 60 bytes.
  EXPECT_EQ(info.st_size, static_cast<off_t>(kHeaderSize + 12));
  std::memset(first + start, 0xAB, 12);
  Util::UnixNamedMemReady(first);

  char* second = nullptr;
  // The result 1 means an existing block was joined and must not be initialised again; 0, as for
  // the first and third call, means the caller has to fill it and then call UnixNamedMemReady.
  ASSERT_EQ(Util::InitUnixNamedMem(second, start, "/Sync_Test", object.Name.c_str(), 10), 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(static_cast<unsigned char>(second[start + 11]), 0xABu) << "one block, two mappings";
  Util::UnmapUnixNamedMem(first, 10);
  Util::UnmapUnixNamedMem(second, 10);
  EXPECT_TRUE(object.Exists()) << "the object outlives its users";

  char* third = nullptr;
  ASSERT_EQ(Util::InitUnixNamedMem(third, start, "/Sync_Test", object.Name.c_str(), 10), 0)
      << "a block nobody maps any more is stale";
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(third[start + i], 0) << i;
  }
  Util::UnixNamedMemReady(third);
  Util::UnmapUnixNamedMem(third, 10);
}

TEST(SyncUtil, ZeroTimeoutFailsWhileAnotherThreadHoldsTheMutex) {
  // Event and semaphore both start out available, so the busy mutex is the one thing that can make
  // the zero-timeout waits fail. Leaving the inner scope frees both mutexes, and the same waits
  // then succeed.
  PrivateEvent event(false, true);
  PrivateSemaphore semaphore(1, 1);
  {
    MutexHolder holdEvent(event.W.Mutex);
    MutexHolder holdSemaphore(semaphore.W.Mutex);
    EXPECT_FALSE(Util::WaitForUnixEvent(event.W, 0)) << "even though the event is signalled";
    EXPECT_FALSE(Util::WaitForUnixSemaphore(semaphore.W, 0)) << "even though a unit is free";
  }
  EXPECT_TRUE(Util::WaitForUnixEvent(event.W, 0));
  EXPECT_TRUE(Util::WaitForUnixSemaphore(semaphore.W, 0));
}

// The blocked waiter is imitated by setting the fields by hand, which needs no lock since the test
// has a single thread. With one waiter counted, the signal stays reserved until the count is back
// at 0.
TEST(SyncUtil, LateCallerDoesNotOvertakeABlockedWaiter) {
  // A signal that arrives while a waiter is blocked is that waiter's, even before it runs.
  PrivateEvent event(false, false);
  *event.W.Signaled = true;
  *event.W.Waiting = 1;
  EXPECT_FALSE(Util::WaitForUnixEvent(event.W, 0));
  const auto start = Clock::now();
  EXPECT_FALSE(Util::WaitForUnixEvent(event.W, 30));
  EXPECT_GE(ElapsedMs(start), 29);
  EXPECT_EQ(*event.W.Waiting, 1) << "a timed-out wait gives its place back";
  EXPECT_TRUE(*event.W.Signaled);
  *event.W.Waiting = 0;
  EXPECT_TRUE(Util::WaitForUnixEvent(event.W, 0));
  EXPECT_FALSE(*event.W.Signaled);
}

TEST(SyncUtil, EachAutoResetFireReleasesOneWaiter) {
  PrivateEvent event(false, false);
  std::atomic<int> woke{0};
  std::thread waiters[3];
  for (auto& t : waiters) {
    t = std::thread([&] { woke += Util::WaitForUnixEvent(event.W, 20000) ? 1 : 0; });
  }
  // All three threads must be blocked before the first fire, otherwise one that arrives late could
  // change who receives which signal.
  ASSERT_TRUE(WaitUntil([&] { return event.Waiting() == 3; }));
  for (int fired = 1; fired <= 3; ++fired) {
    SCOPED_TRACE(fired);
    EXPECT_TRUE(Util::FireUnixEvent(event.W));
    EXPECT_TRUE(WaitUntil([&] { return woke == fired; }));
    // Gives a second, wrongly released waiter time to show itself before the count is compared
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woke, fired);
    EXPECT_FALSE(Util::WaitForUnixEvent(event.W, 0)) << "the woken waiter consumed the signal";
  }
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_EQ(*event.W.Waiting, 0);
}

TEST(SyncUtil, ResetOnlyClearsManualEvents) {
  PrivateEvent manual(true, true);
  PrivateEvent automatic(false, true);
  EXPECT_TRUE(Util::ResetUnixEvent(manual.W));
  EXPECT_FALSE(Util::WaitForUnixEvent(manual.W, 0));
  EXPECT_FALSE(Util::ResetUnixEvent(automatic.W));
  EXPECT_TRUE(Util::WaitForUnixEvent(automatic.W, 0)) << "a refused reset leaves the event alone";
}

// A start above the maximum is cut down, as 5 of 3 gives 3. Taking exactly that many units and
// failing on the next shows that the count is what waits obey.
TEST(SyncUtil, SemaphoreStartsAtMostAtItsMaximum) {
  struct Case {
    unsigned start, max, want;
  } cases[] = {{5, 3, 3}, {3, 3, 3}, {2, 5, 2}, {0, 4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " of " << c.max);
    PrivateSemaphore semaphore(c.start, c.max);
    EXPECT_EQ(*semaphore.W.Count, c.want);
    EXPECT_EQ(*semaphore.W.MaxCount, c.max);
    for (unsigned i = 0; i < c.want; ++i) {
      EXPECT_TRUE(Util::WaitForUnixSemaphore(semaphore.W, 0)) << i;
    }
    EXPECT_FALSE(Util::WaitForUnixSemaphore(semaphore.W, 0));
  }
}

// Releasing a full semaphore still returns true: the third step reports 2 as the previous count
// and leaves it at 2. The pointer for the previous count may be null.
TEST(SyncUtil, SemaphoreReleaseClampsAtTheMaximum) {
  PrivateSemaphore semaphore(0, 2);
  struct Case {
    unsigned wantPrevious, wantCount;
  } steps[] = {{0, 1}, {1, 2}, {2, 2}, {2, 2}};
  for (const auto& step : steps) {
    unsigned previous = 99;
    EXPECT_TRUE(Util::ReleaseUnixSemaphore(semaphore.W, &previous));
    EXPECT_EQ(previous, step.wantPrevious);
    EXPECT_EQ(*semaphore.W.Count, step.wantCount);
  }
  EXPECT_TRUE(Util::ReleaseUnixSemaphore(semaphore.W, nullptr));
  EXPECT_EQ(*semaphore.W.Count, 2u);
}

TEST(SyncUtil, SemaphoreWaitsTimeOutOrAreWokenByARelease) {
  PrivateSemaphore semaphore(0, 1);
  const auto start = Clock::now();
  EXPECT_FALSE(Util::WaitForUnixSemaphore(semaphore.W, 60));
  const long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 59);
  EXPECT_LT(elapsed, 10000);

  for (unsigned wait : {INFINITE, 20000u}) {
    SCOPED_TRACE(wait);
    std::atomic<bool> took{false};
    std::thread waiter([&] { took = Util::WaitForUnixSemaphore(semaphore.W, wait); });
    // Gives the waiter time to block. Should it be slower, the released unit stays in the count
    // and the wait still succeeds, so the timing cannot fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Util::ReleaseUnixSemaphore(semaphore.W, nullptr));
    waiter.join();
    EXPECT_TRUE(took);
    EXPECT_EQ(*semaphore.W.Count, 0u);
  }
}

TEST(SyncUtil, NamedSemaphoreWorksBetweenProcesses) {
  const size_t size = Util::GetUnixSemaphoreSize();
  NamedObject object("semaphore", "/Sync_Semaphore", size);
  char* mem = nullptr;
  size_t start = 0;
  ASSERT_EQ(Util::InitUnixNamedMem(mem, start, "/Sync_Semaphore", object.Name.c_str(), size), 0);
  Util::UnixSemaphoreWrapper w;
  Util::GetUnixSemaphore(w, mem + start);
  Util::InitUnixSemaphore(w, true, 0, 1);
  Util::UnixNamedMemReady(mem);

  // Created before the fork so that both processes inherit it. The exit codes tell the failures
  // apart: 10 for not joining the block, 11 for the pipe, 12 for a wait that timed out.
  corvane_test::ReadyPipe ready;
  const int status = RunInChild(
      [&] {
        char* child = nullptr;
        size_t childStart = 0;
        if (Util::InitUnixNamedMem(child, childStart, "/Sync_Semaphore", object.Name.c_str(),
                                   size) != 1) {
          return 10;
        }
        Util::UnixSemaphoreWrapper cw;
        Util::GetUnixSemaphore(cw, child + childStart);
        if (!ready.Tell()) {
          return 11;
        }
        const bool took = Util::WaitForUnixSemaphore(cw, 20000);
        Util::UnmapUnixNamedMem(child, size);
        return took ? 0 : 12;
      },
      [&] {
        // If the child ends early its end of the pipe closes, Await returns false and nothing is
        // released, so the parent does not hang. The pause lets the child block first.
        if (ready.Await()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          Util::ReleaseUnixSemaphore(w, nullptr);
        }
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(*w.Count, 0u) << "the child took the released unit";
  Util::UnmapUnixNamedMem(mem, size);
}

}  // namespace
