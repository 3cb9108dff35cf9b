// The supervisor's signals: the two events the handlers request, the handlers, and the one
// point of the loop where blocked signals are let in. Handled signals stay blocked everywhere
// else, so a handler can never interrupt code that holds an event's mutex.
#ifndef CORVANE_APP_RUN_SIGNALS_H
#define CORVANE_APP_RUN_SIGNALS_H

#include <sys/types.h>

#include <csignal>
#include <cstdint>

#include "support/sync_event.h"

/// Set when a clean shutdown was requested; polled by the supervision loop.
extern Lintara::Sync::Event GxStopEvent;
/// Set by every handled signal; the loop's timed waits end on it.
extern Lintara::Sync::Event GxWakeupEvent;
/// The last stop signal or SIGHUP the handlers saw; -1 before the first. SIGCHLD never counts.
extern volatile std::sig_atomic_t GxLastSignal;

/// SIGINT, SIGTERM, SIGQUIT: a clean-shutdown request; the same signal twice in a row kills.
void CtrlHandler(int sig);
/// SIGHUP, SIGCHLD: a request to re-check now; SIGHUP also ends a run of the same stop signal.
void WakeupHandler(int sig);

/// From now on CtrlHandler passes each SIGINT on to process group `group` (0: to none), for a
/// child in a session of its own that no longer hears the terminal's Ctrl+C.
void ForwardInterruptTo(pid_t group);

/// Waits up to ms for GxWakeupEvent with the caught signals let in; true when it was set.
bool WaitForWakeup(unsigned ms);
/// The same until Lintara::Sync::MonotonicNanoseconds() reaches deadline.
bool WaitForWakeupUntil(std::uint64_t deadline);
/// The same for at most nsLeft nanoseconds, leaving in nsLeft what was not waited: the kernel
/// keeps the time, so an idle wait reads no clock.
bool WaitForWakeupFor(std::uint64_t& nsLeft);
/// The same, ended early too by input on a descriptor WatchDescriptor named.
bool WaitForWakeupOrInputFor(std::uint64_t& nsLeft);
/// How many descriptors those waits can watch, each in a slot of its own.
constexpr int kWatchedDescriptors = 2;
/// Watches fd for input in slot (a negative fd: none). A descriptor must stop being watched
/// before it is closed.
void WatchDescriptor(int slot, int fd);
/// True, and cleared, when input ended a wait since the last call.
bool TakeReadable();
/// Lets in the caught signals that are pending, without waiting.
void LetPendingSignalsIn();
/// Polls GxStopEvent without letting signals in, for the moment right after WaitForWakeup,
/// which let in everything pending until then; a signal that comes later ends the next wait at
/// once. Saves the idle loop a system call per pass.
bool StopRequestedDuringWait();
/// The stop signal that came twice in a row since the last call, or 0; cleared.
int TakeRepeatedStopSignal();
/// Ends the process the way sig's default action ends one that does not catch it.
[[noreturn]] void EndBySignal(int sig);
/// True, and cleared, when a SIGCHLD came in since the last call: only then can a child have
/// ended, so the idle loop need not ask waitpid on every pass.
bool TakeChildSignal();
/// True, and cleared, when a SIGHUP came in since the last call.
bool TakeHangupSignal();
/// Pauses for the full ms on the clock, letting signals in and recording them as event firings.
void PauseTakingSignals(unsigned ms);

#endif
