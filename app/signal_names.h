// The names of signals as people write them (KILL, TERM, HUP), for log lines and options.
#ifndef CORVANE_APP_SIGNAL_NAMES_H
#define CORVANE_APP_SIGNAL_NAMES_H

/// The name of sig without its "SIG" prefix ("KILL" for 9, "RTMIN+2" for a real-time one), or
/// null for a number that names no signal.
const char* SignalName(int sig);

/// The signal a name stands for: "TERM", "SIGTERM" or "15", any letter case; 0 when it names
/// none.
int SignalFromName(const char* name);

/// The signal a name stands for among those the supervisor sends a service when asked to
/// (-stopsignal=, -reloadsignal=): HUP, INT, QUIT, TERM, USR1, USR2, WINCH with or without "SIG"
/// in any case, RTMIN+1 to RTMIN+30, or a number from 35 to 64; 0 for anything else.
int RequestSignalFromName(const char* name);

#endif
