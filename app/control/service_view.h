// What status and list tell of a service: whether its supervisor runs, and what the supervisor's
// state record says it is doing, as lines for people or as one JSON object.
#ifndef CORVANE_APP_CONTROL_SERVICE_VIEW_H
#define CORVANE_APP_CONTROL_SERVICE_VIEW_H

#include <ctime>

#include "app/state_record.h"
#include "app/supervisor_probe.h"
#include "support/static_mixed_var.h"

/// One service as status and list see it.
struct ServiceView {
  const char* name = "";
  bool running = false;    ///< a supervisor of the service runs
  Supervision found;       ///< which, when running
  bool hasRecord = false;  ///< record holds what the running (or given-up) supervisor wrote
  StateRecord record;
  Lintara::Text pidPath;
  Lintara::Text logPath;
  Lintara::Text outputPath;
};

/// Reads the service's record into view, when it belongs to what runs now: the running
/// supervisor's, or one that gave up and left it. view.running and view.found are set first.
void ReadServiceRecord(ServiceView& view);

/// True when the running supervisor is pausing before the next start; seconds: how long is left
/// of the pause, rounded up.
bool BacksOff(const ServiceView& view, unsigned& seconds);

/// text with every byte below 0x20 and 0x7F shown as \xHH, into out (cut to fit).
void ShowStatusText(const char* text, char* out, std::size_t capacity);

/// The lines status prints after its own: state, uptime, restarts, last exit.
void PrintStateLines(const ServiceView& view, std::time_t now);

/// The service as one JSON object, without a line end.
void PrintServiceJson(const ServiceView& view, std::time_t now);

/// The state's name for people and scripts: the record's, or "stopped" when nothing runs.
const char* ViewStateName(const ServiceView& view);

/// seconds as "3 s", "4 min 5 s", "2 h 3 min", "1 d 2 h".
void FormatDuration(std::int64_t seconds, char* out, std::size_t capacity);

#endif
