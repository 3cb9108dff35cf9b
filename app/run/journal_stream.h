// The systemd journal's stream protocol: a socket whose every line becomes a journal entry.
#ifndef CORVANE_APP_RUN_JOURNAL_STREAM_H
#define CORVANE_APP_RUN_JOURNAL_STREAM_H

/// Connects a close-on-exec stream socket to socketPath and sends the stream header: entries
/// under identifier (SYSLOG_IDENTIFIER), for unit (empty: none), priority info, no level
/// prefixes, nothing forwarded to syslog, kmsg or the console. Returns the descriptor, write
/// only, or -1 with errno (EINVAL for a header value that holds a line break).
int OpenJournalStream(const char* socketPath, const char* identifier, const char* unit);

#endif
