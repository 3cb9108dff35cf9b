// The settings filled from the command line, read by every action.
#ifndef CORVANE_APP_SETTINGS_H
#define CORVANE_APP_SETTINGS_H

#include <cstddef>
#include <cstdint>

#include "support/sync_util.h"

/// The wait time meaning "no limit", the same value as the events' own.
using Lintara::Sync::INFINITE;

/// The command-line settings. Text fields point into argv (options: just after the '=');
/// null means the option was not given, an empty text that it was given empty.
struct GxAppSettings {
  std::uint32_t WaitMS;
  const char* PidFile;
  const char* LogFile;
  const char* StartDir;
  const char* NixUser;
  const char* NixGroup;
  const char* ServiceName;
  const char* Action;
  std::int32_t ExitCode;  ///< Exit code of an action that ends without an error of its own.
  std::int32_t NextArg;   ///< argv index of the first argument after service-name.
};

extern GxAppSettings GxApp;

/// The options for the service's own output, as given (just after the '='); null when absent.
/// Kept beside GxApp rather than in it, whose fields are fixed.
struct GxOutputSettings {
  const char* Output;      ///< -output=: a file, or "journal"
  const char* OutputSize;  ///< -outputsize=: bytes at which the file is rotated
  const char* OutputKeep;  ///< -outputkeep=: rotated files kept
  bool OutputTime;         ///< -outputtime: each line of the file begins with its local time
};

extern GxOutputSettings GxOutput;

/// The options for restarts after the child ends, as given (just after the '='); null when
/// absent.
struct GxRestartSettings {
  const char* MinUptime;   ///< -minuptime=: ms a child must stay up for its end not to be quick
  const char* MaxDelay;    ///< -maxdelay=: ms the pause before a restart grows to at most
  const char* StartLimit;  ///< -startlimit=: quick ends in a row after which the run gives up
};

extern GxRestartSettings GxRestart;

/// The signals the supervisor asks the child with, as given (just after the '='); null when
/// absent.
struct GxSignalSettings {
  const char* StopSignal;    ///< -stopsignal=: sent to the child when it is asked to stop
  const char* ReloadSignal;  ///< -reloadsignal=: sent to the child when it is asked to reload
};

extern GxSignalSettings GxSignals;

/// How the service says it is ready, as given (just after the '='); null when absent.
struct GxReadySettings {
  const char* Ready;         ///< -ready=: notify, or fd:N
  const char* ReadyTimeout;  ///< -readytimeout=: ms the child has to become ready
};

extern GxReadySettings GxReady;

/// The most -env= options one command line may give.
constexpr int kMaxEnvOptions = 256;

/// The child's environment as given: -env= pairs in their order, -envfile=, -inheritenv.
struct GxEnvironmentSettings {
  const char* Pairs[kMaxEnvOptions];  ///< each just after "-env="
  int PairCount;                      ///< how many were given; more than kMaxEnvOptions: too many
  const char* EnvFile;                ///< -envfile=; null when absent
  bool InheritEnv;                    ///< -inheritenv: the child inherits the supervisor's
};

extern GxEnvironmentSettings GxEnvironment;
/// -json: status and list print one JSON value instead of their lines.
extern bool GxJson;
/// Console mode: -debug run in a terminal, log lines echoed.
extern bool GxDebug;

/// Parses the leading options, the action and the service name into GxApp and GxDebug.
/// Prints the usage text (with an error line where one applies) and returns false when the
/// command line cannot be used. An action that takes no service name (list) leaves
/// GxApp.ServiceName null when none follows it.
bool ProcessArgs(int argc, char** argv);

/// The text after the last "-wait=" ProcessArgs applied, or null when there was none.
const char* WaitOptionText();
/// True when text is a whole number of milliseconds: an optional sign and decimal digits with
/// nothing after them, from 0 to 4294967295, or -1 (no limit); also the empty text (0).
bool IsWholeWaitValue(const char* text);

/// strncasecmp(a, b, limit) == 0 in the C locale the program runs in: ASCII letters match in
/// either case. Written out so the resident supervisor never maps libc's case tables.
bool SameIgnoringCase(const char* a, const char* b, std::size_t limit = SIZE_MAX);

/// Prints the whole usage text, programName filling the syntax line.
void DumpSyntax(char* programName);
/// Prints the service-name advice, the actions and the options common to every platform.
void DumpGenericSyntax();

#endif
