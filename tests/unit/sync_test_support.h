// Helpers shared by the event and semaphore tests: per-process object names that are removed
// again, and running a check in a forked child.
#ifndef CORVANE_TESTS_UNIT_SYNC_TEST_SUPPORT_H
#define CORVANE_TESTS_UNIT_SYNC_TEST_SUPPORT_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/sync_util.h"

namespace corvane_test {

/// A named block's caller name unique to this test process, and its shared-memory object,
/// which is removed when the test ends (also when it fails).
class NamedObject {
 public:
  NamedObject(const char* tag, const char* prefix, size_t size)
      : Name("corvane-test-" + std::to_string(getpid()) + "-" + tag) {
    char object[255];
    Lintara::Sync::Util::GetUnixNamedMemName(object, prefix, Name.c_str(), size);
    Object = object;
    shm_unlink(Object.c_str());
  }
  ~NamedObject() { shm_unlink(Object.c_str()); }
  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  /// True while the shared-memory object exists.
  bool Exists() const {
    const int fd = shm_open(Object.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd == -1) {
      return false;
    }
    close(fd);
    return true;
  }

  std::string Name;
  std::string Object;
};

/// The shared-memory object of a named event.
struct EventObject : NamedObject {
  explicit EventObject(const char* tag)
      : NamedObject(tag, "/Sync_Event", Lintara::Sync::Util::GetUnixEventSize()) {}
};

/// Runs body in a forked child while the parent runs whileRunning, then returns the child's exit
/// status (-1 if it did not exit normally).
template <typename Body, typename Parent>
int RunInChild(const Body& body, const Parent& whileRunning) {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(body());
  }
  if (pid == -1) {
    return -1;
  }
  whileRunning();
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Runs body in a forked child and returns its exit status.
template <typename Body>
int RunInChild(const Body& body) {
  return RunInChild(body, [] {});
}

/// A pipe through which a child tells its parent that it has got to a point.
class ReadyPipe {
 public:
  ReadyPipe() {
    if (pipe2(Fds, O_CLOEXEC) != 0) {
      Fds[0] = Fds[1] = -1;
    }
  }
  ~ReadyPipe() {
    close(Fds[0]);
    close(Fds[1]);
  }
  ReadyPipe(const ReadyPipe&) = delete;
  ReadyPipe& operator=(const ReadyPipe&) = delete;
  /// Child side: reports the point reached.
  bool Tell() { return write(Fds[1], "r", 1) == 1; }
  /// Parent side: waits for the child's report; false if the child ended without one.
  bool Await() {
    close(Fds[1]);
    Fds[1] = -1;
    char byte;
    return read(Fds[0], &byte, 1) == 1;
  }

 private:
  int Fds[2];
};

/// Milliseconds since start on the monotonic clock.
inline long ElapsedMs(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

}  // namespace corvane_test

#endif
