// Event and semaphore blocks in private or named shared memory, and the clocks their waits use.
#include "support/sync_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "support/environment_appinfo.h"
#include "support/errno_retry.h"

namespace Lintara {
namespace Sync {

int ClockGetTimeRealtime(timespec* result) {
  return clock_gettime(CLOCK_REALTIME, result);
}

std::uint64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

namespace {

// The blocks are laid out after the platform's own mutex and condition sizes, so the same
// source gives 96-byte event blocks on x86-64 and 80-byte ones on 32-bit x86.
struct EventBlock {
  pthread_mutex_t Mutex;
  bool Manual;
  bool Signaled;
  char Padding[2];
  std::int32_t Waiting;
  pthread_cond_t Condition;
};

struct SemaphoreBlock {
  pthread_mutex_t Mutex;
  std::uint32_t Count;
  std::uint32_t MaxCount;
  pthread_cond_t Condition;
};

static_assert(offsetof(EventBlock, Manual) == sizeof(pthread_mutex_t), "event layout");
static_assert(offsetof(EventBlock, Waiting) == sizeof(pthread_mutex_t) + 4, "event layout");
static_assert(offsetof(EventBlock, Condition) == sizeof(pthread_mutex_t) + 8, "event layout");
static_assert(sizeof(EventBlock) == sizeof(pthread_mutex_t) + 8 + sizeof(pthread_cond_t),
              "event layout");
static_assert(offsetof(SemaphoreBlock, Condition) == sizeof(pthread_mutex_t) + 8,
              "semaphore layout");
static_assert(sizeof(SemaphoreBlock) == sizeof(pthread_mutex_t) + 8 + sizeof(pthread_cond_t),
              "semaphore layout");

// Named block header: ready flag at 0, header mutex at 4, reference count after the mutex.
// The mutex sits at offset 4 on every target so that the header size, and with it the object
// name, depends only on the mutex size.
constexpr size_t kHeaderMutexOffset = 4;
constexpr size_t kHeaderCountOffset = kHeaderMutexOffset + sizeof(pthread_mutex_t);
constexpr size_t kHeaderSize = kHeaderCountOffset + 4;

// An opener gives a creator this long to finish the header; a creator that died on the way
// would otherwise keep every later opener waiting forever.
constexpr unsigned kReadyPollMicroseconds = 2000;
constexpr unsigned kReadyWaitMilliseconds = 5000;

volatile char* ReadyFlag(char* mem) {
  return mem;
}
pthread_mutex_t* HeaderMutex(char* mem) {
  return reinterpret_cast<pthread_mutex_t*>(mem + kHeaderMutexOffset);
}
std::int32_t* HeaderCount(char* mem) {
  return reinterpret_cast<std::int32_t*>(mem + kHeaderCountOffset);
}

char MapMixedByte(unsigned char b) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
  return kDigits[b % 64];
}

// Feeds every character after the first into positions 1..253 in turn, mixing it into what is
// already there; a short input therefore comes out unchanged, a long one folded to 254.
void FoldName(char (&result)[255], const char* const (&parts)[3]) {
  std::memset(result, 0, sizeof(result));
  size_t pos = 0;
  unsigned wraps = 0;
  for (const char* part : parts) {
    for (const char* c = part; *c != '\0'; ++c) {
      const unsigned char x = static_cast<unsigned char>(*c);
      if (pos == 0) {
        result[0] = static_cast<char>(x);
        pos = 1;
        continue;
      }
      const unsigned mixed = static_cast<unsigned char>(result[pos]) * 37u + x;
      result[pos] = static_cast<char>(mixed % 256u);
      if (++pos == 254) {
        pos = 1;
        ++wraps;
      }
    }
  }
  const size_t mixedEnd = wraps >= 2 ? 254 : (wraps == 1 ? pos : 1);
  for (size_t i = 1; i < mixedEnd; ++i) {
    result[i] = MapMixedByte(static_cast<unsigned char>(result[i]));
  }
  for (size_t i = 1; result[i] != '\0'; ++i) {
    if (result[i] == '/' || result[i] == '\\') {
      result[i] = '_';
    }
  }
}

void LockHeaderAfterCreation(char* mem) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(HeaderMutex(mem), &attr);
  pthread_mutexattr_destroy(&attr);
  pthread_mutex_lock(HeaderMutex(mem));
  *HeaderCount(mem) = 1;
  __atomic_store_n(ReadyFlag(mem), 1, __ATOMIC_RELEASE);
}

// Sizes the object and maps it in full; null on failure, errno set.
char* SizeAndMap(int fd, size_t total) {
  if (RetryAfterSignal(-1, ftruncate, fd, static_cast<off_t>(total)) == -1) {
    return nullptr;
  }
  void* mem = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return mem == MAP_FAILED ? nullptr : static_cast<char*>(mem);
}

bool DeadlineAfter(unsigned wait, timespec& deadline) {
  if (ClockGetTimeRealtime(&deadline) != 0) {
    return false;
  }
  deadline.tv_sec += wait / 1000;
  deadline.tv_nsec += static_cast<long>(wait % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return true;
}

// Waits for the creator's ready flag, then takes the header mutex; false (ETIMEDOUT) when the
// creator does not get there in time.
bool LockHeaderAsOpener(char* mem) {
  const std::uint64_t giveUp = MonotonicNanoseconds() + kReadyWaitMilliseconds * 1000000ull;
  while (__atomic_load_n(ReadyFlag(mem), __ATOMIC_ACQUIRE) == 0) {
    if (MonotonicNanoseconds() >= giveUp) {
      errno = ETIMEDOUT;
      return false;
    }
    usleep(kReadyPollMicroseconds);
  }
  timespec deadline;
  if (!DeadlineAfter(kReadyWaitMilliseconds, deadline)) {
    return false;
  }
  const int rc = pthread_mutex_timedlock(HeaderMutex(mem), &deadline);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return true;
}

// The object exists already: attach to it, or take over a block that every user has left.
int AttachNamedMem(int fd, char*& resultmem, size_t total) {
  char* mem = SizeAndMap(fd, total);
  if (mem == nullptr) {
    return -1;
  }
  if (!LockHeaderAsOpener(mem)) {
    const int saved = errno;
    munmap(mem, total);
    errno = saved;
    return -1;
  }
  resultmem = mem;
  std::int32_t& count = *HeaderCount(mem);
  if (count > 0) {
    ++count;
    pthread_mutex_unlock(HeaderMutex(mem));
    return 1;
  }
  std::memset(mem + kHeaderSize, 0, total - kHeaderSize);
  count = 1;
  return 0;
}

int OpenNamedMem(const char* objectName, char*& resultmem, size_t total) {
  int fd = shm_open(objectName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd != -1) {
    // Exactly 0666 whatever the umask, without touching the process-wide mask.
    fchmod(fd, 0666);
    char* mem = SizeAndMap(fd, total);
    if (mem == nullptr) {
      // A half-made object would keep every later opener waiting for its ready flag.
      const int saved = errno;
      shm_unlink(objectName);
      close(fd);
      errno = saved;
      return -1;
    }
    close(fd);
    LockHeaderAfterCreation(mem);
    resultmem = mem;
    return 0;
  }
  if (errno != EEXIST) {
    return -1;
  }
  fd = shm_open(objectName, O_RDWR | O_CLOEXEC, 0666);
  if (fd == -1) {
    return -1;
  }
  const int result = AttachNamedMem(fd, resultmem, total);
  const int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

// The mutex and condition variable of an event or semaphore block, process-shared when asked.
void InitMutexAndCondition(pthread_mutex_t* mutex, pthread_cond_t* condition, bool shared) {
  pthread_mutexattr_t mutexAttr;
  pthread_condattr_t condAttr;
  pthread_mutexattr_init(&mutexAttr);
  pthread_condattr_init(&condAttr);
  if (shared) {
    pthread_mutexattr_setpshared(&mutexAttr, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setpshared(&condAttr, PTHREAD_PROCESS_SHARED);
  }
  pthread_mutex_init(mutex, &mutexAttr);
  pthread_cond_init(condition, &condAttr);
  pthread_condattr_destroy(&condAttr);
  pthread_mutexattr_destroy(&mutexAttr);
}

// Locks for an operation: without blocking for a zero timeout, else blocking.
bool LockFor(pthread_mutex_t* mutex, unsigned wait) {
  return (wait == 0 ? pthread_mutex_trylock(mutex) : pthread_mutex_lock(mutex)) == 0;
}

// One wait on the condition: without limit, or until the deadline. Returns the pthread code.
int WaitOnce(pthread_cond_t* cond, pthread_mutex_t* mutex, unsigned wait,
             const timespec& deadline) {
  return wait == INFINITE ? pthread_cond_wait(cond, mutex)
                          : pthread_cond_timedwait(cond, mutex, &deadline);
}

}  // namespace

unsigned long Util::GetCurrentThreadID() {
  return static_cast<unsigned long>(Environment::AppInfo::GetCurrentThreadID());
}

std::uint64_t Util::GetUnixMicrosecondTime() {
  return Environment::AppInfo::GetUnixMicrosecondTime();
}

size_t Util::GetUnixSystemAlignmentSize() {
  return 4;
}

size_t Util::AlignUnixSize(size_t size) {
  const size_t align = GetUnixSystemAlignmentSize();
  return (size + align - 1) / align * align;
}

void Util::GetUnixNamedMemName(char (&result)[255], const char* prefix, const char* name,
                               size_t size) {
  // The whole size: cut to 32 bits, blocks of different sizes would share one name.
  char sizeText[48];
  std::snprintf(sizeText, sizeof(sizeText), "-%zu-%zu-", GetUnixSystemAlignmentSize(),
                kHeaderSize + AlignUnixSize(size));
  const char* const parts[3] = {prefix, sizeText, name};
  FoldName(result, parts);
}

int Util::InitUnixNamedMem(char*& resultmem, size_t& startpos, const char* prefix, const char* name,
                           size_t size) {
  resultmem = nullptr;
  // Beyond this, aligning and adding the header would wrap to a block smaller than the object.
  if (size > SIZE_MAX - kHeaderSize - GetUnixSystemAlignmentSize()) {
    errno = EOVERFLOW;
    return -1;
  }
  if (name == nullptr) {
    startpos = 0;
    resultmem = new char[AlignUnixSize(size)];
    return 0;
  }
  startpos = kHeaderSize;
  char objectName[255];
  GetUnixNamedMemName(objectName, prefix, name, size);
  return OpenNamedMem(objectName, resultmem, kHeaderSize + AlignUnixSize(size));
}

void Util::UnixNamedMemReady(char* mem) {
  pthread_mutex_unlock(HeaderMutex(mem));
}

void Util::UnmapUnixNamedMem(char* mem, size_t size) {
  pthread_mutex_lock(HeaderMutex(mem));
  std::int32_t& count = *HeaderCount(mem);
  if (count > 0) {
    --count;
  }
  pthread_mutex_unlock(HeaderMutex(mem));
  munmap(mem, kHeaderSize + AlignUnixSize(size));
}

size_t Util::GetUnixEventSize() {
  return sizeof(EventBlock);
}

void Util::GetUnixEvent(UnixEventWrapper& wrapper, char* mem) {
  EventBlock* block = reinterpret_cast<EventBlock*>(mem);
  wrapper.Mutex = &block->Mutex;
  wrapper.Manual = &block->Manual;
  wrapper.Signaled = &block->Signaled;
  wrapper.Waiting = &block->Waiting;
  wrapper.Condition = &block->Condition;
}

void Util::InitUnixEvent(UnixEventWrapper& wrapper, bool shared, bool manual, bool prefire) {
  InitMutexAndCondition(wrapper.Mutex, wrapper.Condition, shared);
  *wrapper.Manual = manual;
  *wrapper.Signaled = prefire;
  *wrapper.Waiting = 0;
}

bool Util::WaitForUnixEvent(UnixEventWrapper& wrapper, unsigned wait) {
  if (!LockFor(wrapper.Mutex, wait)) {
    return false;
  }
  if (*wrapper.Signaled) {
    if (*wrapper.Manual) {
      pthread_mutex_unlock(wrapper.Mutex);
      return true;
    }
    if (*wrapper.Waiting == 0) {
      *wrapper.Signaled = false;
      pthread_mutex_unlock(wrapper.Mutex);
      return true;
    }
    // The signal belongs to a waiter that is already blocked; wait for the next one.
  }
  timespec deadline = {};
  if (wait == 0 || (wait != INFINITE && !DeadlineAfter(wait, deadline))) {
    pthread_mutex_unlock(wrapper.Mutex);
    return false;
  }
  ++*wrapper.Waiting;
  // At least one wait: a signal already pending here was meant for an earlier waiter.
  do {
    if (WaitOnce(wrapper.Condition, wrapper.Mutex, wait, deadline) != 0) {
      --*wrapper.Waiting;
      pthread_mutex_unlock(wrapper.Mutex);
      return false;
    }
  } while (!*wrapper.Signaled);
  --*wrapper.Waiting;
  if (!*wrapper.Manual) {
    *wrapper.Signaled = false;
  }
  pthread_mutex_unlock(wrapper.Mutex);
  return true;
}

bool Util::FireUnixEvent(UnixEventWrapper& wrapper) {
  if (pthread_mutex_lock(wrapper.Mutex) != 0) {
    return false;
  }
  *wrapper.Signaled = true;
  if (*wrapper.Manual) {
    pthread_cond_broadcast(wrapper.Condition);
  } else {
    pthread_cond_signal(wrapper.Condition);
  }
  pthread_mutex_unlock(wrapper.Mutex);
  return true;
}

bool Util::ResetUnixEvent(UnixEventWrapper& wrapper) {
  if (!*wrapper.Manual) {
    return false;
  }
  if (pthread_mutex_lock(wrapper.Mutex) != 0) {
    return false;
  }
  *wrapper.Signaled = false;
  pthread_mutex_unlock(wrapper.Mutex);
  return true;
}

void Util::FreeUnixEvent(UnixEventWrapper& wrapper) {
  pthread_mutex_destroy(wrapper.Mutex);
  pthread_cond_destroy(wrapper.Condition);
}

size_t Util::GetUnixSemaphoreSize() {
  return sizeof(SemaphoreBlock);
}

void Util::GetUnixSemaphore(UnixSemaphoreWrapper& wrapper, char* mem) {
  SemaphoreBlock* block = reinterpret_cast<SemaphoreBlock*>(mem);
  wrapper.Mutex = &block->Mutex;
  wrapper.Count = &block->Count;
  wrapper.MaxCount = &block->MaxCount;
  wrapper.Condition = &block->Condition;
}

void Util::InitUnixSemaphore(UnixSemaphoreWrapper& wrapper, bool shared, unsigned start,
                             unsigned max) {
  InitMutexAndCondition(wrapper.Mutex, wrapper.Condition, shared);
  *wrapper.Count = start < max ? start : max;
  *wrapper.MaxCount = max;
}

bool Util::WaitForUnixSemaphore(UnixSemaphoreWrapper& wrapper, unsigned wait) {
  if (!LockFor(wrapper.Mutex, wait)) {
    return false;
  }
  if (*wrapper.Count == 0) {
    timespec deadline = {};
    if (wait == 0 || (wait != INFINITE && !DeadlineAfter(wait, deadline))) {
      pthread_mutex_unlock(wrapper.Mutex);
      return false;
    }
    do {
      if (WaitOnce(wrapper.Condition, wrapper.Mutex, wait, deadline) != 0) {
        pthread_mutex_unlock(wrapper.Mutex);
        return false;
      }
    } while (*wrapper.Count == 0);
  }
  --*wrapper.Count;
  pthread_mutex_unlock(wrapper.Mutex);
  return true;
}

bool Util::ReleaseUnixSemaphore(UnixSemaphoreWrapper& wrapper, unsigned* prevcount) {
  if (pthread_mutex_lock(wrapper.Mutex) != 0) {
    return false;
  }
  if (prevcount != nullptr) {
    *prevcount = *wrapper.Count;
  }
  if (*wrapper.Count < *wrapper.MaxCount) {
    ++*wrapper.Count;
  }
  pthread_cond_signal(wrapper.Condition);
  pthread_mutex_unlock(wrapper.Mutex);
  return true;
}

void Util::FreeUnixSemaphore(UnixSemaphoreWrapper& wrapper) {
  pthread_mutex_destroy(wrapper.Mutex);
  pthread_cond_destroy(wrapper.Condition);
}

}  // namespace Sync
}  // namespace Lintara
