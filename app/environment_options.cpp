// The environment options and keys: their syntax, and the settings a run takes from them.
#include "app/environment_options.h"

#include <cstdio>
#include <cstring>

#include "app/command_line.h"
#include "app/service_config.h"
#include "app/settings.h"
#include "support/static_mixed_var.h"

namespace {

using Lintara::Text;

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNamePart(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}

// The pairs copied into one block of their total length, the vector pointing into it.
void KeepPairs(EnvironmentSettings& settings, const char* const* pairs, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i)
    total += std::strlen(pairs[i]) + 1;
  settings.text.reset(new char[total + 1]);
  settings.pairs.reset(new char*[count + 1]);
  char* next = settings.text.get();
  for (int i = 0; i < count; ++i) {
    const std::size_t size = std::strlen(pairs[i]) + 1;
    std::memcpy(next, pairs[i], size);
    settings.pairs[i] = next;
    next += size;
  }
  settings.pairs[count] = nullptr;
  settings.pairCount = count;
}

bool IsPair(const char* text) {
  const char* equals = std::strchr(text, '=');
  return equals != nullptr && IsEnvironmentName(text, static_cast<std::size_t>(equals - text));
}

void KeepText(std::unique_ptr<char[]>& kept, const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  kept.reset(new char[size]);
  std::memcpy(kept.get(), text, size);
}

// The key env: a stored command line of NAME=VALUE words.
bool GatherStoredPairs(EnvironmentSettings& settings, Text& value) {
  Text original;
  original.SetText(value.Data);
  std::unique_ptr<char*[]> words(ExtractArgs(value));
  if (words == nullptr) {
    PrintBadStoredValue("env", original.Data, "a list of NAME=VALUE");
    return false;
  }
  int count = 0;
  for (; words[count] != nullptr; ++count) {
    if (!IsPair(words[count])) {
      PrintBadStoredValue("env", original.Data, "a list of NAME=VALUE");
      return false;
    }
  }
  KeepPairs(settings, words.get(), count);
  return true;
}

}  // namespace

bool IsEnvironmentName(const char* text, std::size_t length) {
  if (length == 0 || !IsNameStart(text[0]))
    return false;
  for (std::size_t i = 1; i < length; ++i) {
    if (!IsNamePart(text[i]))
      return false;
  }
  return true;
}

bool CheckEnvironmentOptions() {
  if (GxEnvironment.PairCount > kMaxEnvOptions) {
    std::printf("Error:  More than %d -env= options were given.\n", kMaxEnvOptions);
    return false;
  }
  for (int i = 0; i < GxEnvironment.PairCount; ++i) {
    if (!IsPair(GxEnvironment.Pairs[i])) {
      std::printf(
          "Error:  '-env=%s' is not NAME=VALUE with a NAME of letters, digits and '_' that does "
          "not begin with a digit.\n",
          GxEnvironment.Pairs[i]);
      return false;
    }
  }
  if (GxEnvironment.EnvFile != nullptr && GxEnvironment.EnvFile[0] == '\0') {
    std::printf("Error:  '-envfile=' names no file.\n");
    return false;
  }
  return true;
}

bool GatherEnvironmentSettings(EnvironmentSettings& settings, bool installed) {
  if (!CheckEnvironmentOptions())
    return false;
  Text value;
  if (installed && GetServiceInfoStr("env", value, true) && value.Length != 0) {
    if (!GatherStoredPairs(settings, value))
      return false;
  } else {
    KeepPairs(settings, GxEnvironment.Pairs, GxEnvironment.PairCount);
  }
  value.Clear();
  if (installed && GetServiceInfoStr("env_file", value, true) && value.Length != 0)
    KeepText(settings.envFile, value.Data);
  else if (GxEnvironment.EnvFile != nullptr)
    KeepText(settings.envFile, GxEnvironment.EnvFile);
  value.Clear();
  if (installed && GetServiceInfoStr("inherit_env", value, true) && value.Length != 0) {
    if (std::strcmp(value.Data, "1") != 0 && std::strcmp(value.Data, "0") != 0) {
      PrintBadStoredValue("inherit_env", value.Data, "1 or 0");
      return false;
    }
    settings.inheritEnv = value.Data[0] == '1';
  } else {
    settings.inheritEnv = GxEnvironment.InheritEnv;
  }
  return true;
}
