// The signals this program catches, and the dispositions and mask it started with, which every
// child it forks gets back before it runs another program.
#ifndef CORVANE_APP_CAUGHT_SIGNALS_H
#define CORVANE_APP_CAUGHT_SIGNALS_H

#include <signal.h>

/// Blocks sig and installs handler for it, persistent, keeping the old disposition for children.
bool CatchSignal(int sig, void (*handler)(int));

/// The mask the process started with, without the caught signals: the only mask under which a
/// caught signal can be delivered.
const sigset_t* CaughtSignalsWaitMask();

/// In a child before execv: the original dispositions of the caught signals and the original mask.
void RestoreSignalsForChild();

#endif
