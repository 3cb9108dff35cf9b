// How the supervisor restarts a child that ended: the values of -minuptime=, -maxdelay= and
// -startlimit= (or of the keys install stores them as), read and checked once.
#ifndef CORVANE_APP_RESTART_OPTIONS_H
#define CORVANE_APP_RESTART_OPTIONS_H

#include <cstdint>

/// A child that ends sooner than this after its start ended quickly.
constexpr std::uint32_t kDefaultMinUptimeMS = 10000;
/// The longest pause between restarts when none is given.
constexpr std::uint32_t kDefaultMaxDelayMS = 60000;
/// Quick ends in a row after which the run gives up; 0: never.
constexpr std::uint32_t kDefaultStartLimit = 0;
/// The supervisor's exit status when it gave up on a service that kept ending quickly.
constexpr int kGaveUpExitStatus = 3;

/// The restart settings of one run.
struct RestartSettings {
  std::uint32_t minUptimeMS = kDefaultMinUptimeMS;
  std::uint32_t maxDelayMS = kDefaultMaxDelayMS;
  std::uint32_t startLimit = kDefaultStartLimit;
};

/// Reads a number for one of the options: decimal digits only, at most 4294967295; the empty
/// text is the default. False for anything else.
bool ParseRestartValue(const char* text, std::uint32_t fallback, std::uint32_t& value);

/// Prints one "Error:  ..." line and returns false when an option was given with a value the
/// parser refuses; install and run check this before they act.
bool CheckRestartOptions();

/// Fills settings for a run: in installed mode from the keys min_uptime, max_delay and
/// start_limit (an option fills in for a key that is absent), in console mode from the options
/// alone. Prints why and returns false for a value that cannot be used.
bool GatherRestartSettings(RestartSettings& settings, bool installed);

#endif
