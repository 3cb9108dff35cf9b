#include "app/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

GxAppSettings GxApp = {INFINITE, nullptr, nullptr, nullptr, nullptr,
                       nullptr,  nullptr, nullptr, 0,       0};
bool GxDebug = false;
GxOutputSettings GxOutput = {nullptr, nullptr, nullptr};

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

// Read as at least 64 bits and then cut to the low 32, so that both word sizes agree for
// values of 2^31 ms and more (a long has only 32 bits in the 32-bit build).
std::uint32_t ParseWaitMS(const char* text) {
  return static_cast<std::uint32_t>(std::strtoll(text, nullptr, 10));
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
    case OptionEffect::Help:
      return false;
    case OptionEffect::WinFlag:
      break;
  }
  return true;
}

}  // namespace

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
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+')
    ++text;
  if (*text == '\0')
    return false;
  std::uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(*text - '0');
    if (value > INFINITE)
      return false;
  }
  return !negative || value <= 1;
}

bool ProcessArgs(int argc, char** argv) {
  gWaitText = nullptr;
  GxOutput = {nullptr, nullptr, nullptr};
  if (argc <= 2) {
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
  if (i + 1 >= argc) {
    std::printf("Error:  'action' or 'service-name' not specified.\n\n");
    DumpSyntax(argv[0]);
    return false;
  }
  GxApp.Action = argv[i];
  GxApp.ServiceName = argv[i + 1];
  GxApp.NextArg = i + 2;
  return true;
}
