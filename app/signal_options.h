// The signals the supervisor asks the child with: the values of -stopsignal= and -reloadsignal=
// (or of the keys install stores them as), read and checked once.
#ifndef CORVANE_APP_SIGNAL_OPTIONS_H
#define CORVANE_APP_SIGNAL_OPTIONS_H

/// The signal settings of one run; 0: the notify file alone asks.
struct SignalSettings {
  int stopSignal = 0;
  int reloadSignal = 0;
};

/// Prints one "Error:  ..." line and returns false when -stopsignal= or -reloadsignal= names no
/// signal a service may be asked with; install and run check this before they act.
bool CheckSignalOptions();

/// The name install stores for the value of the option (given "sigterm" or "15"... "TERM",
/// given "35" "RTMIN+1"); the value itself when it names none (the check refuses it).
const char* StoredSignalName(const char* given);

/// Fills settings for a run: in installed mode from the keys stop_signal and reload_signal (an
/// option fills in for a key that is absent), in console mode from the options alone. Prints why
/// and returns false for a value that cannot be used.
bool GatherSignalSettings(SignalSettings& settings, bool installed);

#endif
