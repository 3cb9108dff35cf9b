// The names of signals as people write them (KILL, TERM, HUP), for log lines and options.
#ifndef CORVANE_APP_SIGNAL_NAMES_H
#define CORVANE_APP_SIGNAL_NAMES_H

/// The name of sig without its "SIG" prefix ("KILL" for 9, "RTMIN+2" for a real-time one), or
/// null for a number that names no signal.
const char* SignalName(int sig);

/// The signal a name stands for: "TERM", "SIGTERM" or "15", any letter case; 0 when it names
/// none.
int SignalFromName(const char* name);

#endif
