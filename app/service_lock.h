// The service lock, the truth about whether a service's supervisor runs: a file under
// /run/corvane that only root can open, held with an exclusive POSIX record lock by the
// supervisor for its whole run, and holding the supervisor's pid and its child's in the PID
// file's format. A record lock is never inherited by a fork, so nothing the supervisor starts
// (the service, the output logger, a helper) can hold it, and the kernel names its holder.
#ifndef CORVANE_APP_SERVICE_LOCK_H
#define CORVANE_APP_SERVICE_LOCK_H

#include <sys/types.h>
#include <time.h>

#include <cstddef>

/// The most of a record (the lock's, the PID file's) that is read: the two numbers take far
/// less, and a file someone made huge costs no more than this.
constexpr std::size_t kRecordReadLimit = 256;

/// What a look at the lock found.
enum class LockState {
  Held,     ///< A supervisor holds it.
  Free,     ///< No supervisor holds it.
  Unknown,  ///< It cannot tell: no lock file, a caller that is not root, a directory not root's.
};

/// What a held lock records; 0 where it records nothing usable.
struct LockRecord {
  /// The holder as the kernel names it; 0 when it is hidden in another PID namespace, or when
  /// only a supervisor of an older version holds the file (with flock, which names nobody).
  pid_t holder = 0;
  bool olderVersion = false;  ///< Held with flock alone, as supervisors before this one do.
  pid_t supervisor = 0;       ///< What the file records: the pid the supervisor wrote ...
  pid_t child = 0;            ///< ... and its current child.
  time_t written = 0;         ///< When the current child was recorded.
};

/// /run/corvane as a descriptor, only when it is a real directory that only root can change;
/// -1 otherwise.
int OpenRunDirectory();

/// The name of one of serviceName's files in that directory: the name and suffix, or for a long
/// name its start and the digest of the whole, within NAME_MAX.
void RunFileName(const char* serviceName, const char* suffix, char (&name)[256]);

/// Looks at the lock of serviceName without blocking and without keeping it.
LockState ProbeServiceLock(const char* serviceName, LockRecord& record);

/// Removes the lock file of serviceName when no supervisor holds it; true when none is left.
bool RemoveFreeServiceLock(const char* serviceName);

/// The lock file's path for serviceName, for messages.
void ServiceLockPath(const char* serviceName, char* path, std::size_t size);

/// The PID file format's two numbers at text; 0 for a line that holds no positive number.
void ParseLockRecord(const char* text, LockRecord& record);

/// The supervisor's hold on its lock, released by the kernel however the process ends. The
/// process keeps one descriptor of the file and never opens it again: closing any descriptor
/// of the file would release the lock.
class ServiceLock {
 public:
  enum class Outcome {
    Held,        ///< This process supervises the service.
    Busy,        ///< Another supervisor (a root process) holds it.
    Unavailable  ///< No lock can be had that only root controls; supervise without one.
  };
  ServiceLock() = default;
  ~ServiceLock();
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

  /// Creates or takes over the lock file and takes the lock, waiting a moment for a control
  /// action that is only looking at it.
  Outcome Take(const char* serviceName);
  /// Writes the two pids into the held lock file; true when there is none to write or it was
  /// written whole.
  bool Record(pid_t supervisor, pid_t child);

 private:
  int fd_ = -1;
};

#endif
