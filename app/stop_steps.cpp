// The stop steps that stop, restart and uninstall open with: find the supervisor, send it
// SIGTERM, wait for it to be gone.
#include "app/stop_steps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/process.h"
#include "app/service_config.h"
#include "app/settings.h"
#include "app/stop_timing.h"
#include "app/supervisor_probe.h"
#include "support/static_mixed_var.h"
#include "support/utf8_file_dir.h"

namespace {

using Lintara::Text;
using Lintara::UTF8::File;

// SIGTERM to the supervisor found only while it still is the service's supervisor. A pidfd
// pins the process that was checked, so a number freed and reused in between cannot turn the
// signal on a stranger. Called through syscall(): the header that declares the two calls is
// not usable from C++ in every Debian 12 glibc.
bool SignalSupervisor(const Supervision& found) {
  if (found.pid <= 0)
    return false;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, found.pid, 0));
  if (fd < 0 && errno != ENOSYS)
    return false;
  bool sent = false;
  if (StillRunning(found)) {
    sent = fd >= 0 ? syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0
                   : kill(found.pid, SIGTERM) == 0;
  }
  if (fd >= 0)
    close(fd);
  return sent;
}

// No supervisor runs. A PID file left behind names nobody: it is said and removed, so that it
// can never block a later action; stop then fails, restart and uninstall go on.
StopOutcome ReportNotRunning(const char* path, StopCaller caller) {
  struct stat status;
  if (path[0] == '\0' || !File::StatSafe(status, path)) {
    std::printf("Unable to open '%s' for reading.  Corvane is not running.\n", path);
    return StopOutcome::NotRunning;
  }
  if (!S_ISREG(status.st_mode)) {
    WarnNotRegular(path);
    std::printf("Unable to open '%s' for reading.  Corvane is not running.\n", path);
    return StopOutcome::NotRunning;
  }
  std::printf("Corvane is not running; the PID file '%s' is stale.\n", path);
  File::DeleteSafe(path);
  return caller == StopCaller::Stop ? StopOutcome::Failed : StopOutcome::NotRunning;
}

// The configuration exists but cannot be read: nothing may be removed on its account.
bool ConfigurationUnreadable() {
  Text configPath;
  struct stat status;
  if (!GetServiceConfigPath(configPath) || stat(configPath.Data, &status) != 0)
    return false;
  File file;
  return !file.Open(configPath.Data, O_RDONLY | O_NONBLOCK, File::ShareBoth, 0) && !file.IsOpen();
}

// The lock is held by something that is no supervisor of the service this process can see:
// nothing is signalled by number, and the administrator is told what holds it.
StopOutcome RefuseUnknownSupervisor(const Supervision& found) {
  Text reason;
  DescribeUnknownSupervisor(found, reason);
  if (found.holder > 0) {
    std::printf(
        "Unable to stop the service: %s; nothing was signalled.  End process %d, or wait until it "
        "has released the lock, and try again.\n",
        reason.Data, static_cast<int>(found.holder));
  } else {
    std::printf(
        "Unable to stop the service: %s; nothing was signalled.  Stop it from the PID namespace "
        "it runs in.\n",
        reason.Data);
  }
  return StopOutcome::Failed;
}

}  // namespace

StopOutcome RunStopSteps(StopCaller caller) {
  Text path;
  if (!GetServiceInfoStr("pid", path, false)) {
    if (caller == StopCaller::Stop)
      return StopOutcome::NotRunning;
    if (caller == StopCaller::Uninstall && ConfigurationUnreadable())
      return StopOutcome::Failed;
    path.Clear();
  }
  Supervision found;
  if (!FindSupervisor(path.Data, found))
    return ReportNotRunning(path.Data, caller);
  if (found.pid <= 0)
    return RefuseUnknownSupervisor(found);
  PrintNow("Stopping service...");
  if (!SignalSupervisor(found)) {
    std::printf("\nError sending SIGTERM to corvane process %d.\n", static_cast<int>(found.pid));
    return StopOutcome::Failed;
  }
  while (StillRunning(found)) {
    SleepMilliseconds(1000);
    PrintNow(".");
  }
  SleepMilliseconds(kStopTrailMS);
  std::printf("\n");
  std::printf("Service successfully stopped.\n");
  return StopOutcome::Stopped;
}
