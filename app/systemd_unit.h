// The service's systemd unit as the one controller of a systemd machine: whether an action goes
// through systemctl or acts directly, the jobs it runs, and what it says when one fails.
#ifndef CORVANE_APP_SYSTEMD_UNIT_H
#define CORVANE_APP_SYSTEMD_UNIT_H

#include "app/stop_steps.h"
#include "support/static_mixed_var.h"

/// How an action reaches the service.
enum class UnitRoute {
  Direct,      ///< No systemd runs the machine, the unit is not ours or not loaded, not root.
  Systemd,     ///< Through a systemctl job: the caller is not the unit itself.
  UnitItself,  ///< The unit's own ExecStart, ExecStop or ExecReload (or its service): directly.
};

/// The jobs an action may hand to systemd.
enum class UnitJob { Start, Stop, Restart, Reload };

/// What systemd says of the unit.
struct UnitStatus {
  bool loaded = false;
  bool active = false;  ///< active, activating, reloading or deactivating
  Lintara::Text invocationId;
  Lintara::Text fragmentPath;
};

/// systemd runs this machine: /run/systemd/system is a directory and this process is not in a
/// chroot (/proc/1/root is /).
bool SystemdRunsMachine();

/// The route for an action on serviceName, with the unit's status where it was read.
UnitRoute RouteAction(const char* serviceName, UnitStatus& status);

/// Runs systemctl VERB NAME.service and waits for the job; its exit status.
int RunUnitJob(UnitJob job, const char* serviceName);

/// systemctl daemon-reload, systemctl reset-failed NAME.service: after the unit was written or
/// removed, so that systemd's view is right at once. Nothing where systemd does not run.
void ReloadUnitFiles();
void ResetFailedUnit(const char* serviceName);

/// The one-line reason of a failed job, from the unit's Result and ActiveState.
void PrintUnitFailure(const char* serviceName);

/// The exit status of the unit's own start command in its last run, from systemd's record of
/// it; false when it did not exit (a signal ended it) or nothing can be read.
bool UnitStartCommandCode(const char* serviceName, int& code);

/// Said when the unit is inactive but a supervisor runs all the same (started by run, or before
/// an upgrade): the action acts on it directly.
void PrintActingDirectly();

/// The stop steps through the unit where the route says so (its stop job, judged as the direct
/// steps judge), or the direct stop steps.
StopOutcome StopThroughRoute(StopCaller caller);

/// True when the text of /proc/PID/cgroup puts the process in unit or below it: the v1
/// name=systemd line where there is one, else the v2 line.
bool CgroupNamesUnit(const char* cgroupText, const char* unit);

#endif
