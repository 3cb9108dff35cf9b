// The management log: one line per supervisor event, local time, a tab and the message.
#ifndef CORVANE_APP_MANAGEMENT_LOG_H
#define CORVANE_APP_MANAGEMENT_LOG_H

#include "support/utf8_file_dir.h"

/// Opens the log for appending (0644, never through a symbolic link); failure leaves it closed.
void OpenManagementLog(Lintara::UTF8::File& file, const char* path);

/// Echoes message in -debug mode when console is set, then appends "STAMP\tmessage\n" if open.
void WriteLog(Lintara::UTF8::File& file, const char* message, bool console);

#endif
