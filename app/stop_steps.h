// The stop steps that stop, restart and uninstall open with.
#ifndef CORVANE_APP_STOP_STEPS_H
#define CORVANE_APP_STOP_STEPS_H

/// Which action runs the stop steps: stop ends quietly without a pid value, the others go on.
enum class StopCaller { Stop, Restart, Uninstall };

/// How the stop steps ended; each has printed its own lines.
enum class StopOutcome {
  Stopped,     ///< The supervisor was sent SIGTERM and is gone (plus one second).
  NotRunning,  ///< No pid value or no PID file: nothing was signalled; the caller decides.
  Failed,      ///< No live supervisor to signal, or SIGTERM failed: the caller ends with 1.
};

/// Reads the PID file named by the service's pid value and stops the supervisor it names.
StopOutcome RunStopSteps(StopCaller caller);

#endif
