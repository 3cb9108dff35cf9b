// The service's own environment as configured: the values of -env=, -envfile= and -inheritenv
// (or of the keys env, env_file and inherit_env that install stores them as), read and checked
// once.
#ifndef CORVANE_APP_ENVIRONMENT_OPTIONS_H
#define CORVANE_APP_ENVIRONMENT_OPTIONS_H

#include <cstddef>
#include <memory>

/// The environment settings of one run.
struct EnvironmentSettings {
  std::unique_ptr<char[]> text;    ///< the pairs, one after another, each NUL-terminated
  std::unique_ptr<char*[]> pairs;  ///< "NAME=VALUE" each, into text; null-terminated
  int pairCount = 0;
  std::unique_ptr<char[]> envFile;  ///< null: none
  bool inheritEnv = false;          ///< the child inherits the supervisor's environment
};

/// True when text[0..length) is a variable name: [A-Za-z_][A-Za-z0-9_]*.
bool IsEnvironmentName(const char* text, std::size_t length);

/// Prints one "Error:  ..." line and returns false when an -env= value is no NAME=VALUE or
/// there are more of them than a command line may give; install and run check this first.
bool CheckEnvironmentOptions();

/// Fills settings for a run: in installed mode from the keys env, env_file and inherit_env (an
/// option fills in for a key that is absent), in console mode from the options alone. Prints
/// why and returns false for a value that cannot be used.
bool GatherEnvironmentSettings(EnvironmentSettings& settings, bool installed);

#endif
