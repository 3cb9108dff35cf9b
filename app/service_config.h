// The per-service configuration file /var/lib/corvane/NAME: where it lives, how install writes
// it, how single values are read back, and which service names may name one.
#ifndef CORVANE_APP_SERVICE_CONFIG_H
#define CORVANE_APP_SERVICE_CONFIG_H

#include <cstddef>

#include "support/static_mixed_var.h"
#include "support/utf8_file_dir.h"

/// Builds the service's configuration path (storage directory and GxApp.ServiceName) into path;
/// false when the storage directory is not known.
bool GetServiceConfigPath(Lintara::StaticMixedVar<char[8192]>& path);

/// Prints "Error:  The value 'VALUE' of 'KEY' in 'PATH' is not WANTED.": a value read from the
/// configuration file that install would not have stored.
void PrintBadStoredValue(const char* key, const char* value, const char* wanted);

/// Builds the service's configuration path into path (a fresh buffer) and opens file on it
/// with openFlags, never creating it; prints its own error and returns false on failure.
bool OpenServiceInfoFile(Lintara::UTF8::File& file, int openFlags,
                         Lintara::StaticMixedVar<char[8192]>& path);

/// Stores the value of the first line whose key matches (any letter case) in value; false,
/// with value untouched, when the file cannot be read or holds no such key (warned unless quiet).
bool GetServiceInfoStr(const char* key, Lintara::StaticMixedVar<char[8192]>& value, bool quiet);

/// Changes into the service's start directory (the dir key; empty: stays where it is); prints
/// the failure and returns false when the key is missing or the directory cannot be entered.
bool EnterStartDirectory();

/// Prints why a configuration line cannot be stored (what, named in the message, holds a line
/// break; or the line does not fit 8191 bytes) and returns false; true when it can be stored.
bool CheckStorableLine(const char* what, bool lineBreak, bool fits);

/// True when text holds a line feed or a carriage return, which no configuration line can hold.
bool HasLineBreak(const char* text);
/// True when any of the count texts holds a line break.
bool AnyHasLineBreak(char* const* texts, int count);
/// Appends text to a configuration line; false when it did not fit whole (the rest is cut off).
bool AppendWhole(Lintara::StaticMixedVar<char[8192]>& line, const char* text);

/// Writes the line's text and then a line feed; false when either write failed.
bool WriteServiceInfoLine(Lintara::UTF8::File& file,
                          const Lintara::StaticMixedVar<char[8192]>& line);

/// True when name can be a single file name: not empty, not "." or "..", no '/', and no '\'
/// (the file layer reads it as '/', so "..\x" would leave the directory).
bool IsValidServiceName(const char* name);

/// NAME.service must fit NAME_MAX (255 bytes).
constexpr std::size_t kMaxServiceName = 247;

/// The alphabet of systemd unit names without their escapes: letters, digits and _ . : -.
bool InServiceNameAlphabet(unsigned char c);

/// True when install would accept name: in the alphabet, not beginning with '-', not longer
/// than kMaxServiceName.
bool IsInstallableServiceName(const char* name);

/// The storage directory of the configuration files (/var/lib/corvane), into path; false when
/// it is not known.
bool GetServiceStorageDir(Lintara::StaticMixedVar<char[8192]>& path);

/// Prints the refusal and returns false when GxApp.ServiceName is not a valid service name; the
/// entry point calls it for every action, before the action reads or writes any file.
bool CheckServiceName();

/// The PID file install records: -pid= as given (even empty), else NAME.pid under /run/, else
/// under /var/run/, else configPath + ".pid".
void ChoosePidFile(const char* configPath, Lintara::StaticMixedVar<char[8192]>& pidFile);

/// Refuses, with its message, a value the configuration file could not hold (a line break, a
/// line over 8191 bytes); writes nothing.
bool CheckServiceConfigValues(int argc, char** argv);

/// Install's configuration step: finds the storage directory, refuses a value the file cannot
/// hold, creates the directory and writes the file from GxApp and argv (NotifyFile at
/// argv[NextArg], the command after it). configPath gets the file's path once known, also on
/// failure. Prints its own message and returns false on failure; a refusal changes nothing.
bool WriteServiceConfig(int argc, char** argv, Lintara::StaticMixedVar<char[8192]>& configPath);

#endif
