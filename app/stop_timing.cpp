// The stop time an init system should allow a supervisor.
#include "app/stop_timing.h"

#include "app/settings.h"

namespace {

constexpr std::uint64_t kSpareMS = 5000;

}  // namespace

std::uint64_t StopTimeoutSeconds(std::uint32_t waitMS) {
  if (waitMS == INFINITE)
    return 0;
  const std::uint64_t total = std::uint64_t{waitMS} + kStopWorstCaseMS + kSpareMS;
  return (total + 999) / 1000;
}
