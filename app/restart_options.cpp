// The restart options and keys: their syntax, their defaults, and the settings a run takes from
// them.
#include "app/restart_options.h"

#include <cstdio>

#include "app/service_config.h"
#include "app/settings.h"
#include "support/convert_int.h"
#include "support/static_mixed_var.h"

namespace {

using Lintara::Text;

struct RestartValue {
  const char* option;  // as the command line writes it, with its '='
  const char* key;
  const char* GxRestartSettings::*given;
  std::uint32_t RestartSettings::*field;
  std::uint32_t fallback;
  const char* wanted;
};

constexpr const char* kMilliseconds = "a number of milliseconds";

const RestartValue kValues[] = {
    {"-minuptime=", "min_uptime", &GxRestartSettings::MinUptime, &RestartSettings::minUptimeMS,
     kDefaultMinUptimeMS, kMilliseconds},
    {"-maxdelay=", "max_delay", &GxRestartSettings::MaxDelay, &RestartSettings::maxDelayMS,
     kDefaultMaxDelayMS, kMilliseconds},
    {"-startlimit=", "start_limit", &GxRestartSettings::StartLimit, &RestartSettings::startLimit,
     kDefaultStartLimit, "a count"},
};

}  // namespace

bool ParseRestartValue(const char* text, std::uint32_t fallback, std::uint32_t& value) {
  if (text[0] == '\0') {
    value = fallback;
    return true;
  }
  // Digits only: a unit ("10s") or a sign would be read as some other number by a lenient
  // parser, and the value stored is the value used.
  const Lintara::Convert::ParsedNumber number = Lintara::Convert::Int::FromString(text, {});
  if (*number.End != '\0' || number.Overflow || number.Magnitude > UINT32_MAX)
    return false;
  value = static_cast<std::uint32_t>(number.Magnitude);
  return true;
}

bool CheckRestartOptions() {
  for (const RestartValue& v : kValues) {
    const char* text = GxRestart.*v.given;
    std::uint32_t value = 0;
    if (text != nullptr && !ParseRestartValue(text, v.fallback, value)) {
      std::printf("Error:  '%s%s' is not %s.\n", v.option, text, v.wanted);
      return false;
    }
  }
  return true;
}

bool GatherRestartSettings(RestartSettings& settings, bool installed) {
  if (!CheckRestartOptions())
    return false;
  for (const RestartValue& v : kValues) {
    Text value;
    if (installed && GetServiceInfoStr(v.key, value, true)) {
      if (!ParseRestartValue(value.Data, v.fallback, settings.*v.field)) {
        PrintBadStoredValue(v.key, value.Data, v.wanted);
        return false;
      }
    } else if (GxRestart.*v.given != nullptr) {
      ParseRestartValue(GxRestart.*v.given, v.fallback, settings.*v.field);
    }
  }
  return true;
}
