// The management log: one line per supervisor event, local time, a tab and the message.
#ifndef CORVANE_APP_RUN_MANAGEMENT_LOG_H
#define CORVANE_APP_RUN_MANAGEMENT_LOG_H

#include "support/utf8_file_dir.h"

/// Opens the log for appending (0644) through the safe-path rules, created by creator where the
/// directory is not root's alone; failure leaves it closed. The path is kept, and creator's user
/// name must outlive the log: WriteLog finds the log again at its path when it was moved away.
void OpenManagementLog(Lintara::UTF8::File& file, const char* path,
                       const Lintara::UTF8::Creator& creator = Lintara::UTF8::Creator());

/// Echoes message in -debug mode when console is set, then appends "STAMP\tmessage\n" to the
/// file at the log's path: a log opened by OpenManagementLog in this process is opened again
/// first when the path no longer names the open file (moved, deleted or replaced).
void WriteLog(Lintara::UTF8::File& file, const char* message, bool console);

#endif
