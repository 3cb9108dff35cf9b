// The supervisor's own lines on the administrator's terminal in console mode, written so that a
// terminal that takes nothing (stopped with Ctrl+S or tcflow) can delay them only for a moment.
#ifndef CORVANE_APP_RUN_CONSOLE_H
#define CORVANE_APP_RUN_CONSOLE_H

/// When standard output is a terminal, makes it a description of that terminal of the
/// supervisor's own, opened non-blocking, while the one it shares with the caller's shell stays
/// as it was. Returns a close-on-exec copy of the caller's standard output, where the service's
/// relayed output goes, or -1.
int GuardConsoleWrites();

/// Prints message and a line feed on standard output and flushes them. Once the writes are
/// guarded, a terminal that takes nothing for a second loses the line, and the lines after it
/// at once, until it takes one again.
void PrintConsoleLine(const char* message);

#endif
