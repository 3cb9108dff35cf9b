// The service lock: where it lives, how the supervisor takes it over from a stranger, and how
// the control actions look at it without disturbing it.
#include "app/service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

bool IsRootProcess(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld", pid);
  struct stat status;
  // A holder that has gone or is hidden from us gives no reason to distrust the lock.
  return ::stat(path, &status) != 0 || status.st_uid == 0;
}

// True when a process that is not root's holds a lock on the file and no root process does:
// possible only for a lock file that was once readable by others (older versions made it 0644),
// which a stranger may still have open. /proc/locks names every holder; it is matched by inode
// alone, since on overlayfs and btrfs the device it names is not the one fstat reports. A root
// holder of the same inode number wins, so that another file's lock can never make a running
// supervisor's lock look like a stranger's.
bool HeldByStranger(int fd) {
  struct stat file;
  if (::fstat(fd, &file) != 0)
    return false;
  FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr)
    return false;
  bool stranger = false;
  bool root = false;
  char line[256];
  while (std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16];
    long pid = 0;
    unsigned long long inode = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:56789 0 EOF"; waiters ("1: -> FLOCK ...") hold
    // nothing and do not match.
    if (std::sscanf(line, "%*d: %15s %*s %*s %ld %*x:%*x:%llu", kind, &pid, &inode) != 3 ||
        std::strcmp(kind, "FLOCK") != 0 || inode != file.st_ino) {
      continue;
    }
    if (pid > 0 && !IsRootProcess(pid))
      stranger = true;
    else
      root = true;
  }
  std::fclose(locks);
  return stranger && !root;
}

// The PID file format's two numbers; 0 for a line that holds no positive number.
void ParseRecord(const char* text, LockRecord& record) {
  long values[2] = {0, 0};
  const char* at = text;
  for (long& value : values) {
    char* end = nullptr;
    const long parsed = std::strtol(at, &end, 10);
    if (end == at || (*end != '\n' && *end != '\0'))
      return;
    value = parsed > 0 ? parsed : 0;
    at = *end == '\n' ? end + 1 : end;
  }
  record.supervisor = static_cast<pid_t>(values[0]);
  record.child = static_cast<pid_t>(values[1]);
}

void ReadRecord(int fd, LockRecord& record) {
  char text[64];
  const ssize_t n =
      RetryAfterSignal(static_cast<ssize_t>(-1), ::pread, fd, static_cast<void*>(text),
                       sizeof text - 1, static_cast<off_t>(0));
  if (n <= 0)
    return;
  text[n] = '\0';
  ParseRecord(text, record);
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
    if (RetryAfterSignal(-1, ::flock, fd, LOCK_SH | LOCK_NB) == 0) {
      state = LockState::Free;
    } else if (errno == EWOULDBLOCK) {
      state = HeldByStranger(fd) ? LockState::Free : LockState::Held;
      if (state == LockState::Held)
        ReadRecord(fd, record);
    }
  }
  // Closing releases a shared lock taken for the look.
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
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    // Held exclusively while it is removed, so no supervisor can be holding it.
    gone =
        RetryAfterSignal(-1, ::flock, fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dir, name, 0) == 0;
    ::close(fd);
  }
  ::close(dir);
  return gone;
}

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

ServiceLock::~ServiceLock() {
  if (fd_ >= 0)
    ::close(fd_);
}

ServiceLock::Outcome ServiceLock::Take(const char* serviceName) {
  // A plain mkdir: /run always exists, and the file layer's Mkdir first asks for the current
  // directory, which fails when the supervisor was started from a directory since removed.
  ::mkdir(kLockDir, 0755);
  const int dir = OpenRunDirectory();
  if (dir < 0)
    return Outcome::Unavailable;
  char name[256];
  RunFileName(serviceName, kLockSuffix, name);
  Outcome outcome = Outcome::Unavailable;
  bool replaced = false;
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    if (fd_ < 0) {
      fd_ =
          RetryAfterSignal(-1, ::openat, dir, name,
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
      struct stat status;
      if (fd_ < 0 || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))
        break;
      // Root's alone from now on, whoever made it and however it was left.
      if ((status.st_uid != 0 || status.st_gid != 0) && ::fchown(fd_, 0, 0) != 0)
        break;
      if ((status.st_mode & 07777) != 0600 && ::fchmod(fd_, 0600) != 0)
        break;
    }
    if (RetryAfterSignal(-1, ::flock, fd_, LOCK_EX | LOCK_NB) == 0) {
      outcome = Outcome::Held;
      break;
    }
    outcome = Outcome::Busy;
    if (errno != EWOULDBLOCK)
      break;
    // A stranger's lock on an old, readable lock file: a new file of root's replaces it, and
    // the stranger is left holding a name nobody looks at.
    if (!replaced && HeldByStranger(fd_)) {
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

void ServiceLock::Record(pid_t supervisor, pid_t child) {
  if (fd_ < 0)
    return;
  char text[48];
  std::size_t length = 0;
  for (const pid_t pid : {supervisor, child}) {
    Lintara::Convert::Int::ToString(text + length, sizeof text - length, pid, '\0', 10);
    length += std::strlen(text + length);
    text[length++] = '\n';
  }
  // Written over the old record, then cut: a reader never finds the file empty.
  if (RetryAfterSignal(static_cast<ssize_t>(-1), ::pwrite, fd_, static_cast<const void*>(text),
                       length, static_cast<off_t>(0)) == static_cast<ssize_t>(length)) {
    RetryAfterSignal(-1, ::ftruncate, fd_, static_cast<off_t>(length));
  }
}
