// status's and list's view of a service: the record's lines and the JSON object.
#include "app/control/service_view.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "app/signal_names.h"
#include "support/json_text.h"

namespace {

// The record is the running supervisor's when it names the child the lock names, or when
// nothing tells otherwise; a record of a supervisor that gave up stands until the next start.
bool RecordBelongs(const ServiceView& view) {
  if (!view.running)
    return std::strcmp(view.record.state, "given-up") == 0;
  return std::strcmp(view.record.state, "given-up") != 0;
}

void FormatWhen(std::int64_t seconds, char* out, std::size_t capacity) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local;
  out[0] = '\0';
  if (localtime_r(&when, &local) != nullptr)
    std::strftime(out, capacity, "%c", &local);
}

// ISO 8601 with the offset, as the JSON object gives times: 2027-01-03T14:05:21+00:00.
void FormatIso(std::int64_t seconds, char* out, std::size_t capacity) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local;
  out[0] = '\0';
  if (localtime_r(&when, &local) == nullptr)
    return;
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &local);  // +0000
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::snprintf(out, capacity, "%s%.3s:%.2s", date, zone, zone + 3);
}

void FormatExit(const StateRecord& record, char* out, std::size_t capacity) {
  if (!record.exitKnown) {
    std::snprintf(out, capacity, "none");
  } else if (record.exitBySignal) {
    const char* name = SignalName(record.exitValue);
    std::snprintf(out, capacity, "signal %d (%s)", record.exitValue,
                  name != nullptr ? name : "unknown");
  } else {
    std::snprintf(out, capacity, "exit code %d", record.exitValue);
  }
}

bool HasChild(const ServiceView& view) {
  return view.hasRecord && view.record.child > 0 && view.record.started > 0 &&
         (std::strcmp(view.record.state, "running") == 0 ||
          std::strcmp(view.record.state, "ready") == 0 ||
          std::strcmp(view.record.state, "reloading") == 0 ||
          std::strcmp(view.record.state, "stopping") == 0);
}

// Seconds until the pause ends, rounded up; 0 when it is over.
std::int64_t PauseLeft(const StateRecord& record) {
  timespec wall = {};
  clock_gettime(CLOCK_REALTIME, &wall);
  const std::int64_t nowMS = static_cast<std::int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
  const std::int64_t left = record.pauseEndsMS - nowMS;
  return left > 0 ? (left + 999) / 1000 : 0;
}

void PrintKey(const char* key, bool first = false) {
  std::printf(first ? "\"%s\":" : ",\"%s\":", key);
}

void PrintText(const char* key, const char* text) {
  PrintKey(key);
  Lintara::Json::PrintString(text);
}

void PrintNumberOrNull(const char* key, bool known, long long value) {
  PrintKey(key);
  if (known)
    std::printf("%lld", value);
  else
    std::printf("null");
}

}  // namespace

bool BacksOff(const ServiceView& view, unsigned& seconds) {
  if (!view.running || !view.hasRecord || std::strcmp(view.record.state, "backing-off") != 0)
    return false;
  seconds = static_cast<unsigned>(PauseLeft(view.record));
  return true;
}

void ReadServiceRecord(ServiceView& view) {
  view.hasRecord = ReadStateRecord(view.name, view.record) && RecordBelongs(view);
  if (!view.hasRecord)
    view.record = StateRecord();
}

const char* ViewStateName(const ServiceView& view) {
  if (view.hasRecord)
    return view.record.state;
  return view.running ? "running" : "stopped";
}

void FormatDuration(std::int64_t seconds, char* out, std::size_t capacity) {
  if (seconds < 0)
    seconds = 0;
  const long long s = seconds;
  if (s < 60)
    std::snprintf(out, capacity, "%lld s", s);
  else if (s < 3600)
    std::snprintf(out, capacity, "%lld min %lld s", s / 60, s % 60);
  else if (s < 86400)
    std::snprintf(out, capacity, "%lld h %lld min", s / 3600, s % 3600 / 60);
  else
    std::snprintf(out, capacity, "%lld d %lld h", s / 86400, s % 86400 / 3600);
}

void ShowStatusText(const char* text, char* out, std::size_t capacity) {
  // The text is the service user's and reaches root's terminal: no byte of it may be a
  // terminal's control.
  std::size_t length = 0;
  for (const char* at = text; *at != '\0' && length + 5 < capacity; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (c < 0x20 || c == 0x7F)
      length +=
          static_cast<std::size_t>(std::snprintf(out + length, capacity - length, "\\x%02X", c));
    else
      out[length++] = static_cast<char>(c);
  }
  out[length] = '\0';
}

void PrintStateLines(const ServiceView& view, std::time_t now) {
  if (!view.hasRecord)
    return;
  const StateRecord& r = view.record;
  if (std::strcmp(r.state, "backing-off") == 0)
    std::printf("State:  backing-off, restarts in %lld s\n", static_cast<long long>(PauseLeft(r)));
  else if (std::strcmp(r.state, "given-up") == 0)
    std::printf("State:  given-up after %" PRIu32 " quick restarts\n", r.quickEnds);
  else
    std::printf("State:  %s\n", r.state);
  if (HasChild(view)) {
    char uptime[64];
    FormatDuration(static_cast<std::int64_t>(now) - r.started, uptime, sizeof uptime);
    std::printf("Uptime:  %s\n", uptime);
  }
  std::printf("Restarts:  %" PRIu32 "", r.starts > 0 ? r.starts - 1 : 0);
  if (r.quickEnds > 0)
    std::printf(" (%" PRIu32 " quick in a row)", r.quickEnds);
  std::printf("\n");
  char exitText[64];
  FormatExit(r, exitText, sizeof exitText);
  if (r.exitKnown) {
    char when[128];
    FormatWhen(r.exitAt, when, sizeof when);
    std::printf("Last exit:  %s, %s\n", exitText, when);
  } else {
    std::printf("Last exit:  %s\n", exitText);
  }
  if (r.readiness)
    std::printf(r.ready ? "Service is ready.\n" : "Service is not ready yet.\n");
  if (r.statusText[0] != '\0') {
    char shown[4 * sizeof r.statusText];
    ShowStatusText(r.statusText, shown, sizeof shown);
    std::printf("Status:  %s\n", shown);
  }
}

void PrintServiceJson(const ServiceView& view, std::time_t now) {
  const StateRecord& r = view.record;
  std::printf("{");
  PrintKey("name", true);
  Lintara::Json::PrintString(view.name);
  PrintKey("running");
  std::printf(view.running ? "true" : "false");
  PrintText("state", ViewStateName(view));
  PrintNumberOrNull("supervisor_pid", view.running && view.found.pid > 0, view.found.pid);
  const bool child = view.running && (HasChild(view) || (!view.hasRecord && view.found.child > 0));
  const long long childPid = view.hasRecord ? r.child : view.found.child;
  PrintNumberOrNull("service_pid", child, childPid);
  const std::int64_t started = view.hasRecord ? r.started : view.found.started;
  PrintKey("started");
  if (child && started > 0) {
    char iso[48];
    FormatIso(started, iso, sizeof iso);
    Lintara::Json::PrintString(iso);
  } else {
    std::printf("null");
  }
  PrintNumberOrNull("uptime_s", child && started > 0,
                    static_cast<long long>(static_cast<std::int64_t>(now) - started));
  PrintNumberOrNull("starts", view.hasRecord, r.starts);
  PrintNumberOrNull("quick_ends", view.hasRecord, r.quickEnds);
  PrintKey("last_exit");
  if (view.hasRecord && r.exitKnown) {
    char iso[48];
    FormatIso(r.exitAt, iso, sizeof iso);
    std::printf("{\"%s\":%d,\"at\":", r.exitBySignal ? "signal" : "code", r.exitValue);
    Lintara::Json::PrintString(iso);
    std::printf("}");
  } else {
    std::printf("null");
  }
  PrintNumberOrNull("pause_ms", view.hasRecord, r.pauseMS);
  // Readiness is known only where the service has a way to say it.
  PrintKey("ready");
  std::printf(!view.hasRecord || !r.readiness ? "null" : r.ready ? "true" : "false");
  PrintKey("status_text");
  if (view.hasRecord && r.statusText[0] != '\0')
    Lintara::Json::PrintString(r.statusText);
  else
    std::printf("null");
  PrintKey("paths");
  std::printf("{");
  PrintKey("pid", true);
  Lintara::Json::PrintString(view.pidPath.Data);
  PrintText("log", view.logPath.Data);
  PrintText("output", view.outputPath.Data);
  std::printf("}}");
}
