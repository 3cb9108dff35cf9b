// The service's systemd unit: routing an action, systemctl jobs, and their failures.
#include "app/systemd_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/process.h"
#include "app/service_config.h"
#include "app/settings.h"
#include "app/supervisor_probe.h"
#include "support/errno_retry.h"
#include "support/utf8_file_dir.h"

namespace {

using Lintara::Text;
using Lintara::UTF8::File;

constexpr const char* kSystemdRunDir = "/run/systemd/system";
// The line both templates carry, followed by the service name and ".\n".
constexpr const char* kMarker = "written by corvane install for the service ";

const char* const kJobVerbs[] = {"start", "stop", "restart", "reload"};

// systemd's ActiveState values under which the unit runs, or is on its way up or down.
const char* const kActiveStates[] = {"active", "activating", "reloading", "deactivating"};

void UnitName(const char* serviceName, Text& unit) {
  unit.SetText(serviceName);
  unit.AppendText(".service");
}

// systemctl show -p PROPERTIES NAME.service into out; false when it fails.
bool ShowUnit(const char* serviceName, const char* properties, char* out, unsigned long capacity) {
  Text unit;
  UnitName(serviceName, unit);
  const char* const argv[] = {"systemctl", "show", "-p", properties, unit.Data, nullptr};
  return RunToolReading(argv, out, capacity) == 0;
}

// The value of KEY= in systemctl show's lines, into value; false when the key is not there.
bool ShownValue(const char* shown, const char* key, Text& value) {
  const std::size_t keyLength = std::strlen(key);
  for (const char* line = shown; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
    if (length > keyLength && std::strncmp(line, key, keyLength) == 0 && line[keyLength] == '=') {
      value.SetText("");
      for (std::size_t at = keyLength + 1; at < length; ++at)
        value.AppendChar(line[at]);
      return true;
    }
    line += length;
    if (*line == '\n')
      ++line;
  }
  return false;
}

bool IsActiveState(const char* state) {
  for (const char* active : kActiveStates) {
    if (std::strcmp(state, active) == 0)
      return true;
  }
  return false;
}

bool ReadUnitStatus(const char* serviceName, UnitStatus& status) {
  char shown[16384];
  if (!ShowUnit(serviceName, "LoadState,ActiveState,InvocationID,FragmentPath", shown,
                sizeof shown)) {
    return false;
  }
  Text value;
  status.loaded = ShownValue(shown, "LoadState", value) && std::strcmp(value.Data, "loaded") == 0;
  status.active = ShownValue(shown, "ActiveState", value) && IsActiveState(value.Data);
  if (!ShownValue(shown, "InvocationID", status.invocationId))
    status.invocationId.Clear();
  if (!ShownValue(shown, "FragmentPath", status.fragmentPath))
    status.fragmentPath.Clear();
  return true;
}

// The unit file carries the marker line install writes for this service.
bool UnitFileIsOurs(const char* serviceName, const char* path) {
  if (path[0] == '\0')
    return false;
  char* loaded = nullptr;
  std::size_t size = 0;
  if (!File::LoadEntireFile(path, loaded, size))
    return false;
  std::unique_ptr<char[]> owner(loaded);
  Text marker;
  marker.SetText(kMarker);
  marker.AppendText(serviceName);
  marker.AppendText(".\n");
  return memmem(loaded, size, marker.Data, marker.Length) != nullptr;
}

// Reads /proc/self/cgroup (a file whose size says nothing: read to its end); false when it
// cannot be read or does not fit.
bool ReadOwnCgroup(char* out, std::size_t capacity) {
  const int fd = Lintara::RetryAfterSignal(-1, open, "/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::size_t length = 0;
  ssize_t n = 0;
  while (length + 1 < capacity &&
         (n = Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), read, fd, out + length,
                                        capacity - 1 - length)) > 0) {
    length += static_cast<std::size_t>(n);
  }
  close(fd);
  out[length] = '\0';
  return n == 0 && length > 0;
}

// One path of /proc/PID/cgroup names unit, or a cgroup below it. systemd writes a name that
// could be taken for one of the kernel's own files with a leading '_'.
bool PathNamesUnit(const char* path, std::size_t length, const char* unit) {
  const std::size_t unitLength = std::strlen(unit);
  for (std::size_t at = 0; at < length;) {
    while (at < length && path[at] == '/')
      ++at;
    std::size_t end = at;
    while (end < length && path[end] != '/')
      ++end;
    const char* part = path + at;
    std::size_t size = end - at;
    if (size == unitLength + 1 && part[0] == '_') {
      ++part;
      --size;
    }
    if (size == unitLength && std::strncmp(part, unit, unitLength) == 0)
      return true;
    at = end;
  }
  return false;
}

// The caller is the unit's own process: it has the unit's invocation and sits in its cgroup. A
// caller whose cgroup cannot be read counts as the unit: a delegated call from inside the
// unit's own job would wait for itself.
bool CallerIsUnit(const char* serviceName, const UnitStatus& status) {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || invocation[0] == '\0' || status.invocationId.Length == 0 ||
      std::strcmp(invocation, status.invocationId.Data) != 0) {
    return false;
  }
  char cgroup[8192];
  if (!ReadOwnCgroup(cgroup, sizeof cgroup))
    return true;
  Text unit;
  UnitName(serviceName, unit);
  return CgroupNamesUnit(cgroup, unit.Data);
}

bool SameFile(const char* a, const char* b) {
  struct stat first;
  struct stat second;
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void RunSystemctl(const char* verb, const char* unit) {
  const char* const argv[] = {"systemctl", verb, unit, nullptr};
  RunTool(argv);
}

}  // namespace

bool SystemdRunsMachine() {
  struct stat st;
  // In a chroot systemctl ignores every request and says it succeeded.
  return stat(kSystemdRunDir, &st) == 0 && S_ISDIR(st.st_mode) && SameFile("/proc/1/root", "/");
}

UnitRoute RouteAction(const char* serviceName, UnitStatus& status) {
  // One who is not root would meet a password prompt; the unit's own Exec lines are root's.
  if (geteuid() != 0 || !SystemdRunsMachine())
    return UnitRoute::Direct;
  if (!ReadUnitStatus(serviceName, status) || !status.loaded ||
      !UnitFileIsOurs(serviceName, status.fragmentPath.Data)) {
    return UnitRoute::Direct;
  }
  return CallerIsUnit(serviceName, status) ? UnitRoute::UnitItself : UnitRoute::Systemd;
}

int RunUnitJob(UnitJob job, const char* serviceName) {
  Text unit;
  UnitName(serviceName, unit);
  const char* const argv[] = {"systemctl", kJobVerbs[static_cast<int>(job)], unit.Data, nullptr};
  return RunTool(argv);
}

void ReloadUnitFiles() {
  if (!SystemdRunsMachine())
    return;
  const char* const argv[] = {"systemctl", "daemon-reload", nullptr};
  RunTool(argv);
}

void ResetFailedUnit(const char* serviceName) {
  if (!SystemdRunsMachine())
    return;
  Text unit;
  UnitName(serviceName, unit);
  RunSystemctl("reset-failed", unit.Data);
}

void PrintUnitFailure(const char* serviceName) {
  char shown[1024];
  Text result;
  Text state;
  if (!ShowUnit(serviceName, "Result,ActiveState", shown, sizeof shown) ||
      !ShownValue(shown, "Result", result) || !ShownValue(shown, "ActiveState", state)) {
    std::printf("The systemd job for '%s.service' failed.\n", serviceName);
    return;
  }
  std::printf("The systemd job for '%s.service' failed: the unit is %s (result: %s).\n",
              serviceName, state.Data, result.Data);
}

bool UnitStartCommandCode(const char* serviceName, int& code) {
  // "ExecStart={ path=... ; ... ; pid=N ; code=exited ; status=N }"
  char shown[16384];
  if (!ShowUnit(serviceName, "ExecStart", shown, sizeof shown))
    return false;
  const char* exited = std::strstr(shown, " code=exited ; status=");
  if (exited == nullptr)
    return false;
  const char* digits = exited + std::strlen(" code=exited ; status=");
  int value = 0;
  int count = 0;
  for (; *digits >= '0' && *digits <= '9' && count < 4; ++digits, ++count)
    value = value * 10 + (*digits - '0');
  if (count == 0 || value > 255)
    return false;
  code = value;
  return true;
}

void PrintActingDirectly() {
  std::printf(
      "The service's systemd unit is not active, but a corvane supervisor runs the service; "
      "acting on it directly.\n");
}

StopOutcome StopThroughRoute(StopCaller caller) {
  const char* name = GxApp.ServiceName;
  UnitStatus unit;
  if (RouteAction(name, unit) != UnitRoute::Systemd)
    return RunStopSteps(caller);
  Text path;
  if (!GetServiceInfoStr("pid", path, true))
    path.Clear();
  Supervision found;
  const bool running = FindSupervisor(path.Data, found);
  // A unit that is not active has nothing for systemd to stop: the direct steps say what there
  // is, and stop a supervisor that runs outside the unit.
  if (!unit.active) {
    if (running)
      PrintActingDirectly();
    return RunStopSteps(caller);
  }
  PrintNow("Stopping service...");
  const int job = RunUnitJob(UnitJob::Stop, name);
  if (job != 0 || (running && StillRunning(found))) {
    std::printf("\n");
    PrintUnitFailure(name);
    if (running && StillRunning(found))
      std::printf("Error sending SIGTERM to corvane process %d.\n", static_cast<int>(found.pid));
    return StopOutcome::Failed;
  }
  std::printf("\n");
  std::printf("Service successfully stopped.\n");
  return StopOutcome::Stopped;
}

bool CgroupNamesUnit(const char* cgroupText, const char* unit) {
  // "ID:CONTROLLERS:PATH" lines: v1's name=systemd hierarchy is systemd's own where it exists;
  // otherwise the v2 line, "0::PATH".
  const char* v2 = nullptr;
  std::size_t v2Length = 0;
  for (const char* line = cgroupText; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
    const char* first = static_cast<const char*>(std::memchr(line, ':', length));
    const char* second =
        first != nullptr
            ? static_cast<const char*>(std::memchr(first + 1, ':', length - (first + 1 - line)))
            : nullptr;
    if (second != nullptr) {
      const std::size_t controllers = static_cast<std::size_t>(second - first - 1);
      const char* path = second + 1;
      const std::size_t pathLength = length - static_cast<std::size_t>(path - line);
      if (controllers == 12 && std::strncmp(first + 1, "name=systemd", 12) == 0)
        return PathNamesUnit(path, pathLength, unit);
      if (controllers == 0 && first - line == 1 && line[0] == '0') {
        v2 = path;
        v2Length = pathLength;
      }
    }
    line += length;
    if (*line == '\n')
      ++line;
  }
  return v2 != nullptr && PathNamesUnit(v2, v2Length, unit);
}
