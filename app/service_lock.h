// The service lock, the truth about whether a service's supervisor runs: a file under
// /run/corvane that only root can open, held with an exclusive flock by the supervisor for its
// whole run, and holding the supervisor's pid and its child's in the PID file's format.
#ifndef CORVANE_APP_SERVICE_LOCK_H
#define CORVANE_APP_SERVICE_LOCK_H

#include <sys/types.h>
#include <time.h>

/// What a look at the lock found.
enum class LockState {
  Held,     ///< A supervisor holds it.
  Free,     ///< No supervisor holds it.
  Unknown,  ///< It cannot tell: no lock file, a caller that is not root, a directory not root's.
};

/// What a held lock records; 0 where it records nothing usable.
struct LockRecord {
  pid_t supervisor = 0;
  pid_t child = 0;
  time_t written = 0;  ///< When the current child was recorded.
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

/// The supervisor's hold on its lock, released by the kernel however the process ends.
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
  /// Writes the two pids into the held lock file; nothing when none is held.
  void Record(pid_t supervisor, pid_t child);

 private:
  int fd_ = -1;
};

#endif
