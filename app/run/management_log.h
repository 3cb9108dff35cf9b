// The management log: one line per supervisor event, local time, a tab and the message.
#ifndef CORVANE_APP_RUN_MANAGEMENT_LOG_H
#define CORVANE_APP_RUN_MANAGEMENT_LOG_H

#include "support/utf8_file_dir.h"

/// Opens the log for appending (0644) through the safe-path rules, created by creator where the
/// directory is not root's alone; failure leaves it closed. The path is kept, and creator's user
/// name must outlive the log: WriteLog finds the log again at its path when it was moved away.
void OpenManagementLog(Lintara::UTF8::File& file, const char* path,
                       const Lintara::UTF8::Creator& creator = Lintara::UTF8::Creator());

/// The systemd journal's socket for native entries.
constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";

/// True when the journal's socket is there to send entries to.
bool JournalSocketExists();

/// From now on WriteLog sends each line to the journal as an entry of its own instead of to a
/// file: SYSLOG_IDENTIFIER=corvane, CORVANE_SERVICE=serviceName and OBJECT_SYSTEMD_UNIT naming
/// NAME.service, so that journalctl -u NAME shows the lines beside the service's own. False
/// when the socket cannot be reached; the lines are then lost, as for a log that cannot be
/// opened. serviceName must outlive the log.
bool OpenManagementJournal(const char* serviceName);

/// The journal's socket that OpenManagementJournal connected, or -1: a forked child that logs
/// its last words before execv keeps it.
int ManagementJournalSocket();

/// Echoes message in -debug mode when console is set, then appends "STAMP\tmessage\n" to the
/// file at the log's path: a log opened by OpenManagementLog in this process is opened again
/// first when the path no longer names the open file (moved, deleted or replaced).
void WriteLog(Lintara::UTF8::File& file, const char* message, bool console);

/// Keeps a close-on-exec copy of standard output, where the run started (start's output, or
/// the terminal), for ReportFileProblem until EndStartupReport; the streams may then be put on
/// /dev/null.
void KeepStartupReport();
/// Closes that copy: the run's files have been tried once.
void EndStartupReport();
/// A file of the run's that could not be created or opened: logged as WriteLog logs it, and where
/// the log is not open said on standard output in -debug mode, else on the kept copy, so that
/// someone sees it.
void ReportFileProblem(Lintara::UTF8::File& file, const char* message, bool console);

#endif
