// Events and semaphores built from a mutex and a condition variable placed in a block of memory,
// private to one process or named and shared between processes.
#ifndef CORVANE_SUPPORT_SYNC_UTIL_H
#define CORVANE_SUPPORT_SYNC_UTIL_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace Lintara {
namespace Sync {

/// Timeout value that waits without limit (timeouts are milliseconds; 0 only polls).
constexpr unsigned INFINITE = 0xFFFFFFFFu;

/// clock_gettime with CLOCK_REALTIME; returns its result.
int ClockGetTimeRealtime(timespec* result);
/// Now on the monotonic clock, in nanoseconds: the measure of waits that a change of the wall
/// clock must not stretch or cut short.
std::uint64_t MonotonicNanoseconds();

class Util {
 public:
  /// Typed pointers into an event block; owns nothing.
  struct UnixEventWrapper {
    pthread_mutex_t* Mutex = nullptr;
    bool* Manual = nullptr;
    bool* Signaled = nullptr;
    std::int32_t* Waiting = nullptr;
    pthread_cond_t* Condition = nullptr;
  };

  /// Typed pointers into a semaphore block; owns nothing.
  struct UnixSemaphoreWrapper {
    pthread_mutex_t* Mutex = nullptr;
    std::uint32_t* Count = nullptr;
    std::uint32_t* MaxCount = nullptr;
    pthread_cond_t* Condition = nullptr;
  };

  /// pthread_self() as a number.
  static unsigned long GetCurrentThreadID();
  /// Wall-clock time in microseconds since the epoch; 0 if the clock cannot be read.
  static std::uint64_t GetUnixMicrosecondTime();
  /// The alignment that block sizes are rounded to (4).
  static size_t GetUnixSystemAlignmentSize();
  /// size rounded up to a multiple of the alignment size.
  static size_t AlignUnixSize(size_t size);

  /// Memory for size bytes, private or named: -1 failed, 0 new (initialise it), 1 attached.
  // 0 on a named block leaves its header mutex held until UnixNamedMemReady; -1 sets errno.
  static int InitUnixNamedMem(char*& resultmem, size_t& startpos, const char* prefix,
                              const char* name, size_t size);
  /// Lets waiting openers of a named block proceed after its creator initialised the object.
  static void UnixNamedMemReady(char* mem);
  /// Drops this caller's reference to a named block and unmaps it; the object itself stays.
  static void UnmapUnixNamedMem(char* mem, size_t size);
  /// Writes the shared-memory object name of a named block for an object of size bytes.
  static void GetUnixNamedMemName(char (&result)[255], const char* prefix, const char* name,
                                  size_t size);

  /// Size of an event block.
  static size_t GetUnixEventSize();
  /// Points the wrapper at the fields of the event block at mem.
  static void GetUnixEvent(UnixEventWrapper& wrapper, char* mem);
  /// Initialises the event block; shared selects process-shared mutex and condition.
  static void InitUnixEvent(UnixEventWrapper& wrapper, bool shared, bool manual, bool prefire);
  /// Waits up to wait ms for the event; true when it was or became signalled.
  static bool WaitForUnixEvent(UnixEventWrapper& wrapper, unsigned wait);
  /// Signals the event; false only if its mutex cannot be taken.
  static bool FireUnixEvent(UnixEventWrapper& wrapper);
  /// Clears a manual-reset event; false for an automatic-reset one or on a lock error.
  static bool ResetUnixEvent(UnixEventWrapper& wrapper);
  /// Destroys the event's mutex and condition variable.
  static void FreeUnixEvent(UnixEventWrapper& wrapper);

  /// Size of a semaphore block.
  static size_t GetUnixSemaphoreSize();
  /// Points the wrapper at the fields of the semaphore block at mem.
  static void GetUnixSemaphore(UnixSemaphoreWrapper& wrapper, char* mem);
  /// Initialises the semaphore with count min(start, max) and maximum max.
  static void InitUnixSemaphore(UnixSemaphoreWrapper& wrapper, bool shared, unsigned start,
                                unsigned max);
  /// Takes one unit within wait ms; true on success.
  static bool WaitForUnixSemaphore(UnixSemaphoreWrapper& wrapper, unsigned wait);
  /// Returns one unit (count capped at the maximum); prevcount gets the count before.
  static bool ReleaseUnixSemaphore(UnixSemaphoreWrapper& wrapper, unsigned* prevcount);
  /// Destroys the semaphore's mutex and condition variable.
  static void FreeUnixSemaphore(UnixSemaphoreWrapper& wrapper);
};

}  // namespace Sync
}  // namespace Lintara

#endif
