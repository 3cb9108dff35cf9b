// The signal options and keys: their syntax, and the settings a run takes from them.
#include "app/signal_options.h"

#include <cstdio>

#include "app/service_config.h"
#include "app/settings.h"
#include "app/signal_names.h"
#include "support/static_mixed_var.h"

namespace {

using Lintara::Text;

// Ties an option to its stored key and to the fields it is read from and written to; the member
// pointers let one loop handle every row of kValues alike.
struct SignalValue {
  const char* option;  // as the command line writes it, with its '='
  const char* key;
  const char* GxSignalSettings::*given;
  int SignalSettings::*field;
};

const SignalValue kValues[] = {
    {"-stopsignal=", "stop_signal", &GxSignalSettings::StopSignal, &SignalSettings::stopSignal},
    {"-reloadsignal=", "reload_signal", &GxSignalSettings::ReloadSignal,
     &SignalSettings::reloadSignal},
};

constexpr const char* kWanted =
    "one of HUP, INT, QUIT, TERM, USR1, USR2, WINCH, RTMIN+1 to RTMIN+30, or 35 to 64";

}  // namespace

// An option not given (null) passes, but one given empty is refused, since RequestSignalFromName
// answers 0 for it.
bool CheckSignalOptions() {
  for (const SignalValue& v : kValues) {
    const char* text = GxSignals.*v.given;
    if (text != nullptr && RequestSignalFromName(text) == 0) {
      std::printf("Error:  '%s%s' is not %s.\n", v.option, text, kWanted);
      return false;
    }
  }
  return true;
}

// Goes through the number to reach one spelling: "sigterm" becomes 15, then "TERM". "15" comes
// back unchanged, because the signals below 35 are accepted by name only.
const char* StoredSignalName(const char* given) {
  const int sig = RequestSignalFromName(given);
  const char* name = sig != 0 ? SignalName(sig) : nullptr;
  return name != nullptr ? name : given;
}

bool GatherSignalSettings(SignalSettings& settings, bool installed) {
  if (!CheckSignalOptions())
    return false;
  for (const SignalValue& v : kValues) {
    Text value;
    // A stored value wins over the option, and an empty one counts as absent. With neither, the
    // field keeps what the caller put there.
    if (installed && GetServiceInfoStr(v.key, value, true) && value.Length != 0) {
      settings.*v.field = RequestSignalFromName(value.Data);
      if (settings.*v.field == 0) {
        PrintBadStoredValue(v.key, value.Data, kWanted);
        return false;
      }
    } else if (GxSignals.*v.given != nullptr) {
      // This cannot give 0: CheckSignalOptions has already refused such an option.
      settings.*v.field = RequestSignalFromName(GxSignals.*v.given);
    }
  }
  return true;
}
