// What a new supervisor tells the start that launched it, over a pipe it inherits: one line for
// each fact, the last one final. start returns within moments of the fact instead of looking
// for the supervisor again and again.
#ifndef CORVANE_APP_START_REPORT_H
#define CORVANE_APP_START_REPORT_H

#include <cstddef>

/// The environment variable that names the pipe's write end in the supervisor.
constexpr const char* kStartReportVariable = "CORVANE_START_REPORT";

/// The facts, as their lines begin.
enum class StartFact : unsigned char {
  None,     ///< nothing told (yet)
  Up,       ///< "up": the child runs and the PID file names it; final
  Started,  ///< "started": the child runs; whether it becomes ready follows
  Ready,    ///< "ready": it said it is ready; final
  Ended,    ///< "ended CODE": it ended first; final
  Late,     ///< "late MS": it did not become ready within MS; final
  Closed,   ///< "closed": it closed its readiness descriptor without a line feed; final
};

struct StartReport {
  StartFact fact = StartFact::None;
  int value = 0;  ///< Ended: the exit code (128 + the signal); Late: the timeout in ms
};

/// The line for a fact, with its line feed, into out; its length (0 when it does not fit).
std::size_t FormatStartReport(const StartReport& report, char* out, std::size_t capacity);
/// The last whole line of text that names a fact; false when none does.
bool ParseStartReport(const char* text, std::size_t length, StartReport& report);
/// True for the facts after which nothing more is told.
bool IsFinalStartFact(StartFact fact);

/// In the supervisor, before anything else: the pipe that start handed down, taken out of the
/// environment (so that no child inherits its name) and made close-on-exec; -1 when there is
/// none, or it names no pipe.
int TakeStartReport();

#endif
