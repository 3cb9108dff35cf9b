// The output options and keys: their syntax, their defaults, and the settings a run takes from
// them.
#include "app/output_options.h"

#include <cstdio>
#include <cstring>

#include "app/service_config.h"
#include "app/settings.h"
#include "support/convert_int.h"
#include "support/static_mixed_var.h"

namespace {

using Lintara::Text;

// Digits only: a sign, a blank or a unit ("10M") would be read as some other number by a
// lenient parser, and the value stored is the value used.
bool ParseDigits(const char* text, std::uint64_t limit, std::uint64_t& value) {
  const Lintara::Convert::ParsedNumber number = Lintara::Convert::Int::FromString(text, {});
  value = number.Magnitude;
  return *number.End == '\0' && !number.Overflow && value <= limit;
}

void KeepText(std::unique_ptr<char[]>& kept, const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  kept.reset(new char[size]);
  std::memcpy(kept.get(), text, size);
}

void SetTarget(OutputSettings& settings, const char* target) {
  settings.file.reset();
  if (target[0] == '\0') {
    settings.kind = OutputKind::None;
  } else if (IsJournalOutput(target)) {
    settings.kind = OutputKind::Journal;
  } else {
    settings.kind = OutputKind::File;
    KeepText(settings.file, target);
  }
}

constexpr const char* kBytes = "a number of bytes";
constexpr const char* kCount = "a count of files from 0 to 1000";

// The installed run: key when present, else the option, else the default.
bool GatherInstalled(OutputSettings& settings) {
  Text value;
  if (GetServiceInfoStr("output", value, true)) {
    SetTarget(settings, value.Data);
  } else if (GxOutput.Output != nullptr) {
    SetTarget(settings, GxOutput.Output);
  }
  value.Clear();
  if (GetServiceInfoStr("output_size", value, true)) {
    if (!ParseOutputSize(value.Data, settings.size)) {
      PrintBadStoredValue("output_size", value.Data, kBytes);
      return false;
    }
  } else if (GxOutput.OutputSize != nullptr) {
    ParseOutputSize(GxOutput.OutputSize, settings.size);
  }
  value.Clear();
  if (GetServiceInfoStr("output_keep", value, true)) {
    if (!ParseOutputKeep(value.Data, settings.keep)) {
      PrintBadStoredValue("output_keep", value.Data, kCount);
      return false;
    }
  } else if (GxOutput.OutputKeep != nullptr) {
    ParseOutputKeep(GxOutput.OutputKeep, settings.keep);
  }
  value.Clear();
  if (GetServiceInfoStr("output_time", value, true))
    settings.stamped = value.Length == 1 && value.Data[0] == '1';
  else
    settings.stamped = GxOutput.OutputTime;
  return true;
}

// The journal takes the lines as the service's, and an installed service's as its unit's,
// which is what install generates on a machine that has a journal.
void NameForJournal(OutputSettings& settings, bool installed) {
  settings.identifier = GxApp.ServiceName;
  if (!installed)
    return;
  Text unit;
  unit.SetText(GxApp.ServiceName);
  unit.AppendText(".service");
  KeepText(settings.unit, unit.Data);
}

}  // namespace

bool IsJournalOutput(const char* text) {
  return std::strcmp(text, "journal") == 0;
}

bool ParseOutputSize(const char* text, std::uint64_t& size) {
  std::uint64_t value = 0;
  if (!ParseDigits(text, UINT64_MAX, value))
    return false;
  size = text[0] == '\0' ? kDefaultOutputSize : value;
  return true;
}

bool ParseOutputKeep(const char* text, unsigned& keep) {
  std::uint64_t value = 0;
  if (!ParseDigits(text, kMaxOutputKeep, value))
    return false;
  keep = text[0] == '\0' ? kDefaultOutputKeep : static_cast<unsigned>(value);
  return true;
}

bool CheckOutputOptions() {
  std::uint64_t size = 0;
  if (GxOutput.OutputSize != nullptr && !ParseOutputSize(GxOutput.OutputSize, size)) {
    std::printf("Error:  '-outputsize=%s' is not %s.\n", GxOutput.OutputSize, kBytes);
    return false;
  }
  unsigned keep = 0;
  if (GxOutput.OutputKeep != nullptr && !ParseOutputKeep(GxOutput.OutputKeep, keep)) {
    std::printf("Error:  '-outputkeep=%s' is not %s.\n", GxOutput.OutputKeep, kCount);
    return false;
  }
  return true;
}

bool GatherOutputSettings(OutputSettings& settings, bool installed) {
  if (!CheckOutputOptions())
    return false;
  NameForJournal(settings, installed);
  if (installed)
    return GatherInstalled(settings);
  if (GxOutput.Output != nullptr)
    SetTarget(settings, GxOutput.Output);
  if (GxOutput.OutputSize != nullptr)
    ParseOutputSize(GxOutput.OutputSize, settings.size);
  if (GxOutput.OutputKeep != nullptr)
    ParseOutputKeep(GxOutput.OutputKeep, settings.keep);
  settings.stamped = GxOutput.OutputTime;
  return true;
}
