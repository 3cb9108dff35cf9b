// The supervisor's signals: the two events the handlers request, the handlers, and the one
// point of the loop where blocked signals are let in. Handled signals stay blocked everywhere
// else, so a handler can never interrupt code that holds an event's mutex.
#ifndef CORVANE_APP_SIGNALS_H
#define CORVANE_APP_SIGNALS_H

#include <csignal>

#include "support/sync_event.h"

/// Set when a clean shutdown was requested; polled by the supervision loop.
extern Lintara::Sync::Event GxStopEvent;
/// Set by every handled signal; the loop's timed waits end on it.
extern Lintara::Sync::Event GxWakeupEvent;
/// The last signal either handler saw; -1 before the first.
extern volatile std::sig_atomic_t GxLastSignal;

/// SIGINT, SIGTERM, SIGQUIT: requests a clean shutdown; the same signal twice in a row ends the
/// process by that signal's default action.
void CtrlHandler(int sig);
/// SIGHUP, SIGCHLD: requests an immediate re-check.
void WakeupHandler(int sig);

/// Blocks sig, then installs handler for it (persistent, all signals masked while it runs),
/// keeping the disposition it replaced for the children.
bool CatchSignal(int sig, void (*handler)(int));

/// Lets blocked signals in for up to ms milliseconds (0: only those already pending), ending
/// early when one arrives, and turns what the handlers recorded into event firings.
void TakeSignals(unsigned ms);
/// Waits up to ms for GxWakeupEvent, letting signals in; true when it was set (and consumed).
bool WaitForWakeup(unsigned ms);
/// Takes pending signals, then polls GxStopEvent; true when a stop was requested (consumed).
bool PollStopRequest();
/// Pauses for ms milliseconds in full, taking the signals that arrive meanwhile.
void PauseTakingSignals(unsigned ms);

/// In a child before execv: the caught signals get back the dispositions they had, and the
/// signal mask is the one the supervisor started with.
void RestoreSignalsForChild();

#endif
