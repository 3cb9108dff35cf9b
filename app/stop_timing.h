// How long a supervisor may take to end once its wait for the child is over: the bounds the
// supervisor works within, and the stop time install gives the init system from them.
#ifndef CORVANE_APP_STOP_TIMING_H
#define CORVANE_APP_STOP_TIMING_H

#include <cstdint>

/// For the child between SIGTERM and SIGKILL.
constexpr unsigned kStopTermGraceMS = 3000;
/// After an end of the child, before any back-off.
constexpr unsigned kStopPauseMS = 1000;
/// At the end of a run, for ending what the service left behind.
constexpr unsigned kStopLeftoversMS = 5000;
/// At the end of a run, for the output logger to write what is left.
constexpr unsigned kStopOutputDrainMS = 3000;
/// What the stop action waits after the supervisor is gone.
constexpr unsigned kStopTrailMS = 1000;

/// The longest a stop takes beyond the wait: the grace, the pause, the leftovers, the output
/// and the stop action's own trail, one after another.
constexpr unsigned kStopWorstCaseMS =
    kStopTermGraceMS + kStopPauseMS + kStopLeftoversMS + kStopOutputDrainMS + kStopTrailMS;

/// The seconds an init system should allow a stop with waitMS as the service's wait: the wait,
/// the worst case beyond it, and 5 s to spare, rounded up; 0 when the wait has no limit (the
/// init system's own default applies then).
std::uint64_t StopTimeoutSeconds(std::uint32_t waitMS);

#endif
