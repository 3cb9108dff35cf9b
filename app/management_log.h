// The management log: one line per supervisor event, local time, a tab and the message.
#ifndef CORVANE_APP_MANAGEMENT_LOG_H
#define CORVANE_APP_MANAGEMENT_LOG_H

#include "support/utf8_file_dir.h"

/// Opens the log at path for appending, created 0644 if missing, never through a symbolic
/// link; a failure leaves file closed and is not reported.
void OpenManagementLog(Lintara::UTF8::File& file, const char* path);

/// Echoes message to standard output when console is set in -debug mode, then appends
/// "YYYY-MM-DD HH:MM:SS\tmessage\n" to file while it is open.
void WriteLog(Lintara::UTF8::File& file, const char* message, bool console);

#endif
