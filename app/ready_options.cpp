// The readiness options and keys: their syntax, and the settings a run takes from them.
#include "app/ready_options.h"

#include <cstdio>
#include <cstring>

#include "app/restart_options.h"
#include "app/service_config.h"
#include "app/settings.h"
#include "support/convert_int.h"
#include "support/static_mixed_var.h"

namespace {

using Lintara::Text;

constexpr const char* kReadyWanted = "notify, or fd:N with N from 3 to 255";
constexpr const char* kTimeoutWanted = "a number of milliseconds (0: without limit)";

}  // namespace

// A side without a limit counts as 0, so the larger of the two is the one that has a limit. A
// ready timeout of 90000 with a wait of 120000 gives 120000; with an unlimited wait it gives
// 90000.
std::uint32_t ReadyBoundMS(const ReadySettings& settings, std::uint32_t waitMS) {
  const bool readyBounded = settings.protocol != ReadyProtocol::None && settings.timeoutMS != 0;
  const bool waitBounded = waitMS != 0xFFFFFFFFu;
  if (!readyBounded && !waitBounded)
    return kNoReadyBound;
  const std::uint32_t ready = readyBounded ? settings.timeoutMS : 0;
  const std::uint32_t wait = waitBounded ? waitMS : 0;
  const std::uint32_t bound = ready > wait ? ready : wait;
  // The option parser accepts 4294967295 as a timeout, the same number as kNoReadyBound. It is
  // lowered by one so that a finite bound is not taken for none.
  return bound < kNoReadyBound ? bound : kNoReadyBound - 1;
}

// Writes to settings only on success, and never to timeoutMS; fd is set for the descriptor form
// alone.
bool ParseReadyValue(const char* text, ReadySettings& settings) {
  if (text[0] == '\0') {
    settings.protocol = ReadyProtocol::None;
    return true;
  }
  if (SameIgnoringCase(text, "notify")) {
    settings.protocol = ReadyProtocol::Notify;
    return true;
  }
  if (!SameIgnoringCase(text, "fd:", 3))
    return false;
  std::uint32_t fd = 0;
  // With nothing after the colon, ParseRestartValue would succeed with its fallback of 0. The
  // range is checked before the cast to int, so "fd:2" and "fd:256" are refused while "fd:007"
  // gives 7.
  if (text[3] == '\0' || !ParseRestartValue(text + 3, 0, fd) || fd < kFirstReadyFd ||
      fd > kLastReadyFd)
    return false;
  settings.protocol = ReadyProtocol::Fd;
  settings.fd = static_cast<int>(fd);
  return true;
}

bool CheckReadyOptions() {
  // Parsed into locals that are dropped: only the verdict counts here.
  ReadySettings settings;
  if (GxReady.Ready != nullptr && !ParseReadyValue(GxReady.Ready, settings)) {
    std::printf("Error:  '-ready=%s' is not %s.\n", GxReady.Ready, kReadyWanted);
    return false;
  }
  std::uint32_t timeout = 0;
  if (GxReady.ReadyTimeout != nullptr &&
      !ParseRestartValue(GxReady.ReadyTimeout, kDefaultReadyTimeoutMS, timeout)) {
    std::printf("Error:  '-readytimeout=%s' is not %s.\n", GxReady.ReadyTimeout, kTimeoutWanted);
    return false;
  }
  return true;
}

// The result may be given itself, a literal or scratch, so both buffers must outlive its use. The
// longest text, "fd:255", takes 7 bytes with its NUL.
const char* StoredReadyValue(const char* given, char* scratch, std::size_t capacity) {
  ReadySettings settings;
  if (!ParseReadyValue(given, settings))
    return given;
  switch (settings.protocol) {
    case ReadyProtocol::None:
      return "";
    case ReadyProtocol::Notify:
      return "notify";
    case ReadyProtocol::Fd:
      std::snprintf(scratch, capacity, "fd:%d", settings.fd);
      return scratch;
  }
  return given;
}

bool GatherReadySettings(ReadySettings& settings, bool installed) {
  if (!CheckReadyOptions())
    return false;
  Text value;
  // A key stored empty counts as absent, so the option can still fill in.
  if (installed && GetServiceInfoStr("ready", value, true) && value.Length != 0) {
    if (!ParseReadyValue(value.Data, settings)) {
      PrintBadStoredValue("ready", value.Data, kReadyWanted);
      return false;
    }
  } else if (GxReady.Ready != nullptr) {
    // The result can be ignored: CheckReadyOptions has already accepted this same text.
    ParseReadyValue(GxReady.Ready, settings);
  }
  value.Clear();
  if (installed && GetServiceInfoStr("ready_timeout", value, true) && value.Length != 0) {
    if (!ParseRestartValue(value.Data, kDefaultReadyTimeoutMS, settings.timeoutMS)) {
      PrintBadStoredValue("ready_timeout", value.Data, kTimeoutWanted);
      return false;
    }
  } else if (GxReady.ReadyTimeout != nullptr) {
    // An empty option gives 90000, whereas "0" removes the limit.
    ParseRestartValue(GxReady.ReadyTimeout, kDefaultReadyTimeoutMS, settings.timeoutMS);
  }
  return true;
}
