// What install checks before it writes anything: the service name it will register, the values
// it will store, and whether anyone but root could replace a file it trusts.
#ifndef CORVANE_APP_INSTALL_INSTALL_CHECKS_H
#define CORVANE_APP_INSTALL_INSTALL_CHECKS_H

#include <sys/stat.h>
#include <sys/types.h>

#include "support/static_mixed_var.h"

/// The absolute forms of the paths install stores; they must outlive the install.
struct InstallPaths {
  Lintara::StaticMixedVar<char[8192]> startDir;
  Lintara::StaticMixedVar<char[8192]> notifyFile;
  Lintara::StaticMixedVar<char[8192]> logFile;
  Lintara::StaticMixedVar<char[8192]> pidFile;
  Lintara::StaticMixedVar<char[8192]> outputFile;
  Lintara::StaticMixedVar<char[8192]> executable;
  Lintara::StaticMixedVar<char[8192]> envFile;
};

/// True when name is one every init tool registers as given: letters, digits and _ . : - only,
/// not beginning with '-', at most 247 bytes. Otherwise prints why and returns false.
bool CheckInstallServiceName(const char* name);

/// Checks install's NotifyFile, options and ExecutableToRun (argv[GxApp.NextArg] on); prints
/// one "Error:  ..." line and returns false at the first refusal. On success GxApp.StartDir,
/// LogFile and PidFile, a GxOutput.Output file, GxEnvironment.EnvFile and the NotifyFile and
/// ExecutableToRun entries of argv point into paths, each absolute (a bare executable name replaced
/// by the file found on PATH).
bool CheckInstallArguments(int argc, char** argv, InstallPaths& paths);

enum class PathTrust {
  Trusted,      ///< Only root (or the one other owner allowed) can change the file or its way.
  Missing,      ///< The file (or a directory on the way) does not exist.
  Replaceable,  ///< Someone else could: culprit names the first such entry.
};

/// Walks the absolute path from "/" one entry at a time, following symbolic links as the kernel
/// does: every entry passed must be owned by root (or by alsoOwner when it is not 0) and be
/// writable by its owner alone. A sticky directory is no exception: a name it holds that is
/// removed (a clean-up of /tmp) is free for anyone to create again.
PathTrust CheckRootTrust(const char* path, Lintara::StaticMixedVar<char[8192]>& culprit,
                         uid_t alsoOwner = 0);

/// True when a file of this status can be changed by nobody but root (or alsoOwner when not 0).
bool OwnerAloneWrites(const struct stat& st, uid_t alsoOwner = 0);

#endif
