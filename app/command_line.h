// Stored command lines: an argument vector kept as one line of the configuration file, and the
// split that turns such a line back into the vector execv takes.
#ifndef CORVANE_APP_COMMAND_LINE_H
#define CORVANE_APP_COMMAND_LINE_H

#include "support/static_mixed_var.h"

/// Splits line in place into its arguments; a new[] array of pointers into line.Data ending in
/// null, which the caller releases with delete[]. Null when the text holds no argument.
char** ExtractArgs(Lintara::StaticMixedVar<char[8192]>& line);

/// Appends args[0] to args[count - 1] as a stored command line; false when it was cut off.
bool AppendStoredCommandLine(Lintara::StaticMixedVar<char[8192]>& line, char* const* args,
                             int count);

#endif
