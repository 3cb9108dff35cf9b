// The service lock: where it lives, how the supervisor takes it (over from a stranger, or after
// an older version's supervisor), and how the control actions look at it without disturbing it.
#include "app/service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/supervisor_probe.h"
#include "support/convert_int.h"
#include "support/errno_retry.h"
#include "support/safe_path.h"
#include "support/sha256.h"

namespace {

using Lintara::RetryAfterSignal;
using Lintara::UTF8::SafePath;

constexpr const char* kLockDir = "/run/corvane";
constexpr const char* kLockSuffix = ".lock";
// A name longer than this keeps only its start, followed by the digest of the whole name, so
// that every service still gets a lock of its own within NAME_MAX.
constexpr std::size_t kKeptNameBytes = 180;
// How long the supervisor waits for a control action that holds the lock shared for a look.
constexpr int kTakeAttempts = 100;
constexpr long kTakePauseNs = 10 * 1000 * 1000;

// The record lock the supervisor holds: exclusive, over the whole file. F_SETLK never waits;
// a lock this process already holds is taken again without harm.
bool SetRecordLock(int fd) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return RetryAfterSignal(-1, ::fcntl, fd, F_SETLK, &whole) == 0;
}

// Whether another process holds a record lock on the file: true and its pid as the kernel
// gives it (0 for one that is hidden in another PID namespace).
bool QueryRecordLock(int fd, pid_t& holder) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  holder = 0;
  if (RetryAfterSignal(-1, ::fcntl, fd, F_GETLK, &whole) != 0 || whole.l_type == F_UNLCK)
    return false;
  holder = whole.l_pid > 0 ? whole.l_pid : 0;
  return true;
}

// Supervisors of older versions hold the file with flock, which never shows up in F_GETLK.
// True when one holds it: a shared lock cannot be had beside it.
bool HeldWithFlock(int fd) {
  if (RetryAfterSignal(-1, ::flock, fd, LOCK_SH | LOCK_NB) == 0) {
    RetryAfterSignal(-1, ::flock, fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// The descriptor is still the file at dir/name: a lock on a file that was replaced or removed
// while it was being taken keeps nobody out.
bool IsFileAtName(int dir, const char* name, int fd) {
  struct stat atName;
  struct stat held;
  return ::fstatat(dir, name, &atName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         atName.st_dev == held.st_dev && atName.st_ino == held.st_ino;
}

}  // namespace

void RunFileName(const char* service, const char* suffixText, char (&name)[256]) {
  const std::size_t suffix = std::strlen(suffixText);
  std::size_t length = std::strlen(service);
  if (length + suffix < sizeof name) {
    std::memcpy(name, service, length);
  } else {
    std::memcpy(name, service, kKeptNameBytes);
    name[kKeptNameBytes] = '.';
    char digest[2 * Lintara::Digest::Sha256::kSize + 1];
    Lintara::Digest::Sha256::HexDigest(service, digest);
    std::memcpy(name + kKeptNameBytes + 1, digest, sizeof digest - 1);
    length = kKeptNameBytes + sizeof digest;
  }
  std::memcpy(name + length, suffixText, suffix + 1);
}

int OpenRunDirectory() {
  bool trusted = false;
  const int dir = SafePath::OpenDirectory(kLockDir, trusted);
  if (dir >= 0 && !trusted) {
    ::close(dir);
    errno = EPERM;
    return -1;
  }
  return dir;
}

void ParseLockRecord(const char* text, LockRecord& record) {
  // long long: a 32-bit long would clamp a wider number to the largest pid rather than refuse it.
  long long values[2] = {0, 0};
  const int callerErrno = errno;
  const char* at = text;
  for (long long& value : values) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(at, &end, 10);
    if (end == at || (*end != '\n' && *end != '\0')) {
      errno = callerErrno;
      return;
    }
    value = errno == 0 && parsed > 0 && parsed <= 2147483647 ? parsed : 0;
    at = *end == '\n' ? end + 1 : end;
  }
  errno = callerErrno;
  record.supervisor = static_cast<pid_t>(values[0]);
  record.child = static_cast<pid_t>(values[1]);
}

namespace {

void ReadRecord(int fd, LockRecord& record) {
  char text[kRecordReadLimit];
  const ssize_t n =
      RetryAfterSignal(static_cast<ssize_t>(-1), ::pread, fd, static_cast<void*>(text),
                       sizeof text - 1, static_cast<off_t>(0));
  if (n <= 0)
    return;
  text[n] = '\0';
  ParseLockRecord(text, record);
  struct stat status;
  if (::fstat(fd, &status) == 0)
    record.written = status.st_mtime;
}

bool IsRootsRegularFile(int fd) {
  struct stat status;
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0;
}

}  // namespace

LockState ProbeServiceLock(const char* serviceName, LockRecord& record) {
  record = LockRecord();
  const int dir = OpenRunDirectory();
  if (dir < 0)
    return LockState::Unknown;
  char name[256];
  RunFileName(serviceName, kLockSuffix, name);
  const int fd = RetryAfterSignal(-1, ::openat, dir, name,
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(dir);
  if (fd < 0)
    return LockState::Unknown;
  LockState state = LockState::Unknown;
  if (IsRootsRegularFile(fd)) {
    // The record lock first: while a supervisor of this version runs, that is one call and
    // nothing else is looked at (the flock test would also get in the way of its start).
    if (QueryRecordLock(fd, record.holder)) {
      state = LockState::Held;
    } else if (HeldWithFlock(fd)) {
      state = LockState::Held;
      record.olderVersion = true;
    } else {
      state = LockState::Free;
    }
    if (state == LockState::Held)
      ReadRecord(fd, record);
  }
  // A process holds no record lock of its own here, so closing releases nothing of anyone's.
  ::close(fd);
  return state;
}

bool RemoveFreeServiceLock(const char* serviceName) {
  const int dir = OpenRunDirectory();
  if (dir < 0)
    return errno == ENOENT;
  char name[256];
  RunFileName(serviceName, kLockSuffix, name);
  bool gone = true;
  const int fd = RetryAfterSignal(-1, ::openat, dir, name,
                                  O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    // Held both ways while it is removed, so no supervisor of any version can be holding it; one
    // that opened it just before finds it gone from its name once it has the lock, and starts
    // again with a new file.
    gone = IsRootsRegularFile(fd) && SetRecordLock(fd) &&
           RetryAfterSignal(-1, ::flock, fd, LOCK_EX | LOCK_NB) == 0 &&
           ::unlinkat(dir, name, 0) == 0;
    ::close(fd);
  }
  ::close(dir);
  return gone;
}

void ServiceLockPath(const char* serviceName, char* path, std::size_t size) {
  char name[256];
  RunFileName(serviceName, kLockSuffix, name);
  std::snprintf(path, size, "%s/%s", kLockDir, name);
}

ServiceLock::~ServiceLock() {
  if (fd_ >= 0)
    ::close(fd_);
}

namespace {

// The file's record names a live supervisor of the service other than this process: one of an
// older version, which holds it with flock.
bool RecordsOlderSupervisor(int fd, const char* serviceName) {
  LockRecord record;
  ReadRecord(fd, record);
  return record.supervisor > 0 && record.supervisor != ::getpid() &&
         IsLiveSupervisor(record.supervisor, serviceName);
}

// A lock file of root's alone, made or taken over; -1 when none can be had.
int OpenLockFile(int dir, const char* name) {
  const int fd =
      RetryAfterSignal(-1, ::openat, dir, name,
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  struct stat status;
  bool usable = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  // Root's alone from now on, whoever made it and however it was left.
  if (usable && (status.st_uid != 0 || status.st_gid != 0))
    usable = ::fchown(fd, 0, 0) == 0;
  if (usable && (status.st_mode & 07777) != 0600)
    usable = ::fchmod(fd, 0600) == 0;
  if (!usable && fd >= 0)
    ::close(fd);
  return usable ? fd : -1;
}

}  // namespace

ServiceLock::Outcome ServiceLock::Take(const char* serviceName) {
  // A plain mkdir: /run always exists, and the file layer's Mkdir first asks for the current
  // directory, which fails when the supervisor was started from a directory since removed. Made
  // 0755 whatever the umask of the shell that started it: a service of any account reads its
  // state record and reaches its readiness socket through it.
  if (::mkdir(kLockDir, 0755) == 0)
    ::chmod(kLockDir, 0755);
  const int dir = OpenRunDirectory();
  if (dir < 0)
    return Outcome::Unavailable;
  char name[256];
  RunFileName(serviceName, kLockSuffix, name);
  Outcome outcome = Outcome::Unavailable;
  bool replaced = false;
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    if (fd_ < 0 && (fd_ = OpenLockFile(dir, name)) < 0)
      break;
    if (!SetRecordLock(fd_)) {
      // Another supervisor of this version; anything else is no lock that can be had.
      outcome = errno == EAGAIN || errno == EACCES ? Outcome::Busy : Outcome::Unavailable;
      break;
    }
    if (!IsFileAtName(dir, name, fd_)) {
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    // Taken. An older version's supervisor holds the file with flock alone, and keeps this one
    // out until it has gone; a control action that is looking holds flock only for a moment.
    if (!HeldWithFlock(fd_)) {
      // The last run's record names nobody now: none until this run writes its own.
      RetryAfterSignal(-1, ::ftruncate, fd_, static_cast<off_t>(0));
      outcome = Outcome::Held;
      break;
    }
    outcome = Outcome::Busy;
    // A stranger's flock on an old, readable lock file, or the leftover of a supervisor that
    // has gone: a new file of root's replaces it, and the holder is left with a name nobody
    // looks at.
    if (!replaced && !RecordsOlderSupervisor(fd_, serviceName)) {
      replaced = true;
      ::unlinkat(dir, name, 0);
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    const timespec pause = {0, kTakePauseNs};
    ::nanosleep(&pause, nullptr);
  }
  ::close(dir);
  if (outcome != Outcome::Held && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return outcome;
}

bool ServiceLock::Record(pid_t supervisor, pid_t child) {
  if (fd_ < 0)
    return true;
  // Taken again first: a lock lost all the same (a descriptor of the file closed by mistake)
  // comes back while nobody else has it, and a record is never written over another's.
  if (!SetRecordLock(fd_))
    return false;
  char text[48];
  std::size_t length = 0;
  for (const pid_t pid : {supervisor, child}) {
    Lintara::Convert::Int::ToString(text + length, sizeof text - length, pid, '\0', 10);
    length += std::strlen(text + length);
    text[length++] = '\n';
  }
  // Written over the old record, then cut: a reader never finds the file empty.
  return RetryAfterSignal(static_cast<ssize_t>(-1), ::pwrite, fd_, static_cast<const void*>(text),
                          length, static_cast<off_t>(0)) == static_cast<ssize_t>(length) &&
         RetryAfterSignal(-1, ::ftruncate, fd_, static_cast<off_t>(length)) == 0;
}
