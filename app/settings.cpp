// The command line's settings: the option table, parsed with the action and name into GxApp.
#include "app/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/convert_int.h"

GxAppSettings GxApp = {INFINITE, nullptr, nullptr, nullptr, nullptr,
                       nullptr,  nullptr, nullptr, 0,       0};
bool GxDebug = false;
GxOutputSettings GxOutput = {nullptr, nullptr, nullptr, false};
GxRestartSettings GxRestart = {nullptr, nullptr, nullptr};
GxSignalSettings GxSignals = {nullptr, nullptr};
GxReadySettings GxReady = {nullptr, nullptr};
GxEnvironmentSettings GxEnvironment = {};
bool GxJson = false;

namespace {

// The text after the last "-wait=", or null: install and run check it once the action is known.
const char* gWaitText = nullptr;

enum class OptionMatch { Whole, Prefix };
enum class OptionEffect {
  Debug,
  PidFile,
  LogFile,
  Wait,
  StartDir,
  NixUser,
  NixGroup,
  Output,
  OutputSize,
  OutputKeep,
  OutputTime,
  MinUptime,
  MaxDelay,
  StartLimit,
  StopSignal,
  ReloadSignal,
  Ready,
  ReadyTimeout,
  Env,
  EnvFile,
  InheritEnv,
  Json,
  Help,
  WinFlag
};

struct Option {
  const char* text;
  OptionMatch match;
  OptionEffect effect;
};

// Tried in this order for each argument; the first row that matches applies.
constexpr Option kOptions[] = {
    {"-debug", OptionMatch::Whole, OptionEffect::Debug},
    {"-pid=", OptionMatch::Prefix, OptionEffect::PidFile},
    {"-log=", OptionMatch::Prefix, OptionEffect::LogFile},
    {"-wait=", OptionMatch::Prefix, OptionEffect::Wait},
    {"-dir=", OptionMatch::Prefix, OptionEffect::StartDir},
    {"-nixuser=", OptionMatch::Prefix, OptionEffect::NixUser},
    {"-nixgroup=", OptionMatch::Prefix, OptionEffect::NixGroup},
    {"-output=", OptionMatch::Prefix, OptionEffect::Output},
    {"-outputsize=", OptionMatch::Prefix, OptionEffect::OutputSize},
    {"-outputkeep=", OptionMatch::Prefix, OptionEffect::OutputKeep},
    {"-outputtime", OptionMatch::Whole, OptionEffect::OutputTime},
    {"-minuptime=", OptionMatch::Prefix, OptionEffect::MinUptime},
    {"-maxdelay=", OptionMatch::Prefix, OptionEffect::MaxDelay},
    {"-startlimit=", OptionMatch::Prefix, OptionEffect::StartLimit},
    {"-stopsignal=", OptionMatch::Prefix, OptionEffect::StopSignal},
    {"-reloadsignal=", OptionMatch::Prefix, OptionEffect::ReloadSignal},
    {"-ready=", OptionMatch::Prefix, OptionEffect::Ready},
    {"-readytimeout=", OptionMatch::Prefix, OptionEffect::ReadyTimeout},
    {"-env=", OptionMatch::Prefix, OptionEffect::Env},
    {"-envfile=", OptionMatch::Prefix, OptionEffect::EnvFile},
    {"-inheritenv", OptionMatch::Whole, OptionEffect::InheritEnv},
    {"-json", OptionMatch::Whole, OptionEffect::Json},
    {"-?", OptionMatch::Whole, OptionEffect::Help},
    {"-winflag=", OptionMatch::Prefix, OptionEffect::WinFlag},
};

const Option* FindOption(const char* arg) {
  for (const Option& option : kOptions) {
    const bool matches = option.match == OptionMatch::Whole
                             ? SameIgnoringCase(arg, option.text)
                             : SameIgnoringCase(arg, option.text, std::strlen(option.text));
    if (matches)
      return &option;
  }
  return nullptr;
}

// strtoll(text, nullptr, 10), then cut to the low 32 bits, so that both word sizes agree for
// values of 2^31 ms and more (a long has only 32 bits in the 32-bit build): a value beyond 64
// signed bits is the nearer end of their range.
std::uint32_t ParseWaitMS(const char* text) {
  constexpr Lintara::Convert::NumberForm kDecimal = {true, true, false};
  const Lintara::Convert::ParsedNumber number = Lintara::Convert::Int::FromString(text, kDecimal);
  constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;
  std::uint64_t value = 0;
  if (number.Negative)
    value = 0 - std::min(number.Magnitude, kSignedLimit);
  else
    value = std::min(number.Magnitude, kSignedLimit - 1);
  return static_cast<std::uint32_t>(value);
}

// Returns false when the option ends everything (-?).
bool ApplyOption(const Option& option, const char* arg) {
  const char* value = arg + std::strlen(option.text);
  switch (option.effect) {
    case OptionEffect::Debug:
      GxDebug = true;
      break;
    case OptionEffect::PidFile:
      GxApp.PidFile = value;
      break;
    case OptionEffect::LogFile:
      GxApp.LogFile = value;
      break;
    case OptionEffect::Wait:
      GxApp.WaitMS = ParseWaitMS(value);
      gWaitText = value;
      break;
    case OptionEffect::StartDir:
      GxApp.StartDir = value;
      break;
    case OptionEffect::NixUser:
      GxApp.NixUser = value;
      break;
    case OptionEffect::NixGroup:
      GxApp.NixGroup = value;
      break;
    case OptionEffect::Output:
      GxOutput.Output = value;
      break;
    case OptionEffect::OutputSize:
      GxOutput.OutputSize = value;
      break;
    case OptionEffect::OutputKeep:
      GxOutput.OutputKeep = value;
      break;
    case OptionEffect::OutputTime:
      GxOutput.OutputTime = true;
      break;
    case OptionEffect::MinUptime:
      GxRestart.MinUptime = value;
      break;
    case OptionEffect::MaxDelay:
      GxRestart.MaxDelay = value;
      break;
    case OptionEffect::StartLimit:
      GxRestart.StartLimit = value;
      break;
    case OptionEffect::StopSignal:
      GxSignals.StopSignal = value;
      break;
    case OptionEffect::ReloadSignal:
      GxSignals.ReloadSignal = value;
      break;
    case OptionEffect::Ready:
      GxReady.Ready = value;
      break;
    case OptionEffect::ReadyTimeout:
      GxReady.ReadyTimeout = value;
      break;
    case OptionEffect::Env:
      // One too many is counted, so that install can refuse the command line.
      if (GxEnvironment.PairCount < kMaxEnvOptions)
        GxEnvironment.Pairs[GxEnvironment.PairCount++] = value;
      else
        GxEnvironment.PairCount = kMaxEnvOptions + 1;
      break;
    case OptionEffect::EnvFile:
      GxEnvironment.EnvFile = value;
      break;
    case OptionEffect::InheritEnv:
      GxEnvironment.InheritEnv = true;
      break;
    case OptionEffect::Json:
      GxJson = true;
      break;
    case OptionEffect::Help:
      return false;
    case OptionEffect::WinFlag:
      break;
  }
  return true;
}

}  // namespace

// Folds only ASCII letters, whatever the locale. With limit 5, "-PID=x" equals "-pid="; a shorter
// "-pi" differs at its terminating NUL, so the loop never reads past the end of either string.
bool SameIgnoringCase(const char* a, const char* b, std::size_t limit) {
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < limit; ++i) {
    const char c = fold(a[i]);
    if (c != fold(b[i]))
      return false;
    if (c == '\0')
      return true;
  }
  return true;
}

const char* WaitOptionText() {
  return gWaitText;
}

bool IsWholeWaitValue(const char* text) {
  if (*text == '\0')
    return true;
  constexpr Lintara::Convert::NumberForm kSigned = {false, true, false};
  const Lintara::Convert::ParsedNumber number = Lintara::Convert::Int::FromString(text, kSigned);
  if (!number.Digits || *number.End != '\0' || number.Magnitude > INFINITE)
    return false;
  return !number.Negative || number.Magnitude <= 1;
}

bool ProcessArgs(int argc, char** argv) {
  gWaitText = nullptr;
  GxOutput = {nullptr, nullptr, nullptr, false};
  GxRestart = {nullptr, nullptr, nullptr};
  GxSignals = {nullptr, nullptr};
  GxEnvironment = {};
  GxJson = false;
  if (argc <= 1) {
    DumpSyntax(argv[0]);
    return false;
  }
  int i = 1;
  for (; i < argc; ++i) {
    const Option* option = FindOption(argv[i]);
    if (option == nullptr)
      break;
    if (!ApplyOption(*option, argv[i])) {
      DumpSyntax(argv[0]);
      return false;
    }
  }
  // list names no service: alone after the options it lists them all; with a name after it, it
  // is that service's custom action of the name, if it has one.
  if (i + 1 == argc && SameIgnoringCase(argv[i], "list")) {
    GxApp.Action = argv[i];
    GxApp.ServiceName = nullptr;
    GxApp.NextArg = argc;
    return true;
  }
  if (i + 1 >= argc) {
    // A lone word, as before list existed: the usage text alone.
    if (argc == 2) {
      DumpSyntax(argv[0]);
      return false;
    }
    std::printf("Error:  'action' or 'service-name' not specified.\n\n");
    DumpSyntax(argv[0]);
    return false;
  }
  GxApp.Action = argv[i];
  GxApp.ServiceName = argv[i + 1];
  GxApp.NextArg = i + 2;
  return true;
}
