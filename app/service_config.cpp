// The per-service configuration file: one "key=value" line per setting, written whole by install,
// extended by addaction, read one key at a time by everyone else.
#include "app/service_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "app/actions.h"
#include "app/command_line.h"
#include "app/output_options.h"
#include "app/ready_options.h"
#include "app/restart_options.h"
#include "app/settings.h"
#include "app/signal_options.h"
#include "support/convert_int.h"
#include "support/errno_retry.h"
#include "support/utf8_appinfo.h"

namespace {

using Lintara::Text;
using Lintara::UTF8::File;

constexpr const char* kAppName = "corvane";

// Fills path with the storage directory; false when it is not known.
bool GetStorageDir(Text& path) {
  std::size_t size = Text::Capacity;
  if (!Lintara::UTF8::AppInfo::GetSystemAppStorageDir(path.Data, size, kAppName))
    return false;
  path.AdoptLength(size);
  return true;
}

// The keys install writes, in the order it writes them; the output keys only when their option
// was given, so that a configuration written without them reads exactly as before.
enum InstallKey {
  kNotify,
  kDir,
  kCmd,
  kPid,
  kLog,
  kWait,
  kNixUser,
  kNixGroup,
  kOutput,
  kOutputSize,
  kOutputKeep,
  kOutputTime,
  kMinUptime,
  kMaxDelay,
  kStartLimit,
  kStopSignal,
  kReloadSignal,
  kEnv,
  kEnvFile,
  kInheritEnv,
  kReady,
  kReadyTimeout,
  kInstallKeyCount
};
constexpr const char* kInstallKeyNames[kInstallKeyCount] = {
    "notify",     "dir",         "cmd",         "pid",          "log",           "wait",
    "nix_user",   "nix_group",   "output",      "output_size",  "output_keep",   "output_time",
    "min_uptime", "max_delay",   "start_limit", "stop_signal",  "reload_signal", "env",
    "env_file",   "inherit_env", "ready",       "ready_timeout"};
// A key added to the list above without its name would be written as a null name.
static_assert(sizeof kInstallKeyNames / sizeof kInstallKeyNames[0] == kInstallKeyCount &&
                  kInstallKeyNames[kInstallKeyCount - 1] != nullptr,
              "every install key has its name");

// What install records, gathered once from GxApp and argv.
struct InstallInput {
  const char* notifyFile;
  char* const* command;
  int commandCount;
  const char* configPath;
};

const char* OrEmpty(const char* text) {
  return text == nullptr ? "" : text;
}

bool IsWritten(InstallKey key) {
  switch (key) {
    case kOutput:
      return GxOutput.Output != nullptr;
    case kOutputSize:
      return GxOutput.OutputSize != nullptr;
    case kOutputKeep:
      return GxOutput.OutputKeep != nullptr;
    case kOutputTime:
      return GxOutput.OutputTime;
    case kMinUptime:
      return GxRestart.MinUptime != nullptr;
    case kMaxDelay:
      return GxRestart.MaxDelay != nullptr;
    case kStartLimit:
      return GxRestart.StartLimit != nullptr;
    case kStopSignal:
      return GxSignals.StopSignal != nullptr;
    case kReloadSignal:
      return GxSignals.ReloadSignal != nullptr;
    case kEnv:
      return GxEnvironment.PairCount > 0;
    case kEnvFile:
      return GxEnvironment.EnvFile != nullptr;
    case kInheritEnv:
      return GxEnvironment.InheritEnv;
    case kReady:
      return GxReady.Ready != nullptr;
    case kReadyTimeout:
      return GxReady.ReadyTimeout != nullptr;
    default:
      return true;
  }
}

// A count stored the way the supervisor reads it back ("007" as 7); the empty text, meaning the
// default, and a text the checks will refuse stay as given.
const char* StoredCount(const char* text, std::uint64_t value, bool parsed, Text& scratch) {
  if (!parsed || text[0] == '\0')
    return text;
  Lintara::Convert::Int::ToString(scratch.Data, Text::Capacity, value, '\0', 10);
  return scratch.Data;
}

const char* StoredRestartValue(const char* given, std::uint32_t fallback, Text& scratch) {
  const char* text = OrEmpty(given);
  std::uint32_t value = 0;
  const bool parsed = ParseRestartValue(text, fallback, value);
  return StoredCount(text, value, parsed, scratch);
}

// The value of every key but "cmd"; scratch holds the text of the computed ones.
const char* InstallValue(InstallKey key, const InstallInput& input, Text& scratch) {
  switch (key) {
    case kNotify:
      return input.notifyFile;
    case kDir:
      return OrEmpty(GxApp.StartDir);
    case kPid:
      ChoosePidFile(input.configPath, scratch);
      return scratch.Data;
    case kLog:
      return OrEmpty(GxApp.LogFile);
    case kWait:
      // The default (wait without limit) is stored as an empty value.
      if (GxApp.WaitMS == INFINITE)
        return "";
      Lintara::Convert::Int::ToString(scratch.Data, Text::Capacity, GxApp.WaitMS, '\0', 10);
      return scratch.Data;
    case kNixUser:
      return OrEmpty(GxApp.NixUser);
    case kNixGroup:
      return OrEmpty(GxApp.NixGroup);
    case kOutput:
      return OrEmpty(GxOutput.Output);
    case kOutputSize: {
      const char* text = OrEmpty(GxOutput.OutputSize);
      std::uint64_t size = 0;
      // Parsed before the call: its arguments are evaluated in no set order.
      const bool parsed = ParseOutputSize(text, size);
      return StoredCount(text, size, parsed, scratch);
    }
    case kOutputKeep: {
      const char* text = OrEmpty(GxOutput.OutputKeep);
      unsigned keep = 0;
      const bool parsed = ParseOutputKeep(text, keep);
      return StoredCount(text, keep, parsed, scratch);
    }
    case kOutputTime:
      return "1";
    case kMinUptime:
      return StoredRestartValue(GxRestart.MinUptime, kDefaultMinUptimeMS, scratch);
    case kMaxDelay:
      return StoredRestartValue(GxRestart.MaxDelay, kDefaultMaxDelayMS, scratch);
    case kStartLimit:
      return StoredRestartValue(GxRestart.StartLimit, kDefaultStartLimit, scratch);
    case kStopSignal:
      return StoredSignalName(GxSignals.StopSignal);
    case kReloadSignal:
      return StoredSignalName(GxSignals.ReloadSignal);
    case kEnvFile:
      return GxEnvironment.EnvFile;
    case kInheritEnv:
      return "1";
    case kReady:
      return StoredReadyValue(GxReady.Ready, scratch.Data, Text::Capacity);
    case kReadyTimeout:
      return StoredRestartValue(GxReady.ReadyTimeout, kDefaultReadyTimeoutMS, scratch);
    case kEnv:
    case kCmd:
    case kInstallKeyCount:
      break;
  }
  return "";
}

// Builds one install line; lineBreak reports a value the line-based file could not hold and the
// result whether the line fitted.
bool BuildInstallLine(InstallKey key, const InstallInput& input, Text& line, bool& lineBreak) {
  line.SetText(kInstallKeyNames[key]);
  line.AppendChar('=');
  if (key == kCmd) {
    lineBreak = AnyHasLineBreak(input.command, input.commandCount);
    return AppendStoredCommandLine(line, input.command, input.commandCount);
  }
  if (key == kEnv) {
    char* const* pairs = const_cast<char* const*>(GxEnvironment.Pairs);
    lineBreak = AnyHasLineBreak(pairs, GxEnvironment.PairCount);
    return AppendStoredCommandLine(line, pairs, GxEnvironment.PairCount);
  }
  Text scratch;
  const char* value = InstallValue(key, input, scratch);
  lineBreak = HasLineBreak(value);
  return AppendWhole(line, value);
}

// Refuses, before anything is written, a value that would not survive being stored.
bool CheckInstallLines(const InstallInput& input) {
  for (int key = 0; key < kInstallKeyCount; ++key) {
    if (!IsWritten(static_cast<InstallKey>(key)))
      continue;
    Text line;
    bool lineBreak = false;
    const bool fits = BuildInstallLine(static_cast<InstallKey>(key), input, line, lineBreak);
    Text what;
    what.SetText("value of '");
    what.AppendText(kInstallKeyNames[key]);
    what.AppendChar('\'');
    if (!CheckStorableLine(what.Data, lineBreak, fits))
      return false;
  }
  return true;
}

// A file that could not be written whole (a full disk) is removed: a service must not be
// reported installed with lines missing from its configuration.
bool WriteInstallLines(const InstallInput& input) {
  File file;
  // Opened, locked, and only then cut: never truncated by the open itself.
  bool written = file.OpenSafe(input.configPath, O_WRONLY | O_CREAT | O_TRUNC, File::ShareBoth,
                               0644, Lintara::UTF8::Creator());
  for (int key = 0; written && key < kInstallKeyCount; ++key) {
    if (!IsWritten(static_cast<InstallKey>(key)))
      continue;
    Text line;
    bool lineBreak = false;
    BuildInstallLine(static_cast<InstallKey>(key), input, line, lineBreak);
    written = WriteServiceInfoLine(file, line);
  }
  const bool opened = file.IsOpen();
  file.Close();
  if (written)
    return true;
  if (opened)
    File::Delete(input.configPath);
  std::printf("Unable to create '%s'.\n", input.configPath);
  return false;
}

// Finds the storage directory and the configuration path (kept in configPath, also on failure)
// and fills input, refusing a value the file cannot hold; false after printing why.
bool CheckedInstallInput(int argc, char** argv, Text& storageDir, Text& configPath,
                         InstallInput& input) {
  if (!GetStorageDir(storageDir)) {
    std::printf("Unable to retrieve system application storage directory location.\n");
    return false;
  }
  configPath.SetText(storageDir.Data);
  configPath.AppendText(GxApp.ServiceName);
  const int n = GxApp.NextArg;
  input = {argv[n], argv + n + 1, argc - n - 1, configPath.Data};
  return CheckInstallLines(input);
}

// True when line holds key (any letter case) followed at once by "=".
bool LineHasKey(const char* line, const char* key, std::size_t keyLength) {
  return SameIgnoringCase(line, key, keyLength) && line[keyLength] == '=';
}

}  // namespace

bool HasLineBreak(const char* text) {
  return std::strpbrk(text, "\r\n") != nullptr;
}

bool AppendWhole(Text& line, const char* text) {
  const bool fits = std::strlen(text) <= Text::Capacity - 1 - line.Length;
  line.AppendText(text);
  return fits;
}

bool AnyHasLineBreak(char* const* texts, int count) {
  for (int i = 0; i < count; ++i) {
    if (HasLineBreak(texts[i]))
      return true;
  }
  return false;
}

bool GetServiceConfigPath(Text& path) {
  if (!GetStorageDir(path))
    return false;
  path.AppendText(GxApp.ServiceName);
  return true;
}

void PrintBadStoredValue(const char* key, const char* value, const char* wanted) {
  Text path;
  if (!GetServiceConfigPath(path))
    path.SetText("the configuration");
  std::printf("Error:  The value '%s' of '%s' in '%s' is not %s.\n", value, key, path.Data, wanted);
}

bool OpenServiceInfoFile(File& file, int openFlags, Text& path) {
  if (!GetServiceConfigPath(path)) {
    std::printf("Error:  Unable to retrieve system application storage directory location.\n");
    return false;
  }
  // Anyone who can read the file can lock it: a lock that another process holds must not make
  // root's actions fail, so only a failed open counts. The only writers are root's own install
  // and addaction, which do not run at the same time as the actions they set up.
  if (!file.Open(path.Data, openFlags | O_NONBLOCK, File::ShareBoth, 0666) && !file.IsOpen()) {
    std::printf("Error:  Unable to open '%s'.\n", path.Data);
    return false;
  }
  return true;
}

bool GetServiceInfoStr(const char* key, Text& value, bool quiet) {
  File file;
  Text path;
  if (!OpenServiceInfoFile(file, O_RDONLY, path))
    return false;
  const std::size_t keyLength = std::strlen(key);
  while (file.GetCurrentPos() < file.GetMaxPos()) {
    const std::size_t before = file.GetCurrentPos();
    char* line = file.LineInput(1024);
    if (line == nullptr)
      break;
    if (LineHasKey(line, key, keyLength)) {
      value.SetText(line + keyLength + 1);
      delete[] line;
      file.Close();
      return true;
    }
    delete[] line;
    // A failed read (a directory, a disk error) returns an empty line without moving: without
    // this the scan would never reach the end.
    if (file.GetCurrentPos() == before)
      break;
  }
  if (!quiet)
    std::printf("Warning:  Unable to find '%s' in '%s'.\n", key, path.Data);
  file.Close();
  return false;
}

bool EnterStartDirectory() {
  Text dir;
  if (!GetServiceInfoStr("dir", dir, false))
    return false;
  if (dir.Length > 0 && Lintara::RetryAfterSignal(-1, chdir, dir.Data) != 0) {
    std::printf("Unable to change directory to '%s'.\n", dir.Data);
    return false;
  }
  return true;
}

bool CheckStorableLine(const char* what, bool lineBreak, bool fits) {
  if (lineBreak) {
    std::printf(
        "Error:  The %s holds a line feed or carriage return, which the configuration "
        "file cannot store.\n",
        what);
    return false;
  }
  if (!fits) {
    std::printf("Error:  The %s makes a configuration line longer than %zu bytes.\n", what,
                Text::Capacity - 1);
    return false;
  }
  return true;
}

bool WriteServiceInfoLine(File& file, const Text& line) {
  std::size_t written = 0;
  return file.Write(line.Data, line.Length, written) && file.Write("\n", 1, written);
}

bool IsValidServiceName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0 && std::strchr(name, '/') == nullptr &&
         std::strchr(name, '\\') == nullptr;
}

bool InServiceNameAlphabet(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == ':' || c == '-';
}

bool IsInstallableServiceName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '-' || std::strlen(name) > kMaxServiceName)
    return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (!InServiceNameAlphabet(static_cast<unsigned char>(*p)))
      return false;
  }
  return IsValidServiceName(name);
}

bool GetServiceStorageDir(Text& path) {
  return GetStorageDir(path);
}

bool CheckServiceName() {
  if (IsValidServiceName(GxApp.ServiceName))
    return true;
  std::printf(
      "Error:  '%s' is not a usable service name: it must not be empty, '.' or '..', "
      "nor contain '/' or '\\'.\n",
      GxApp.ServiceName);
  return false;
}

void ChoosePidFile(const char* configPath, Text& pidFile) {
  if (GxApp.PidFile != nullptr) {
    pidFile.SetText(GxApp.PidFile);
    return;
  }
  for (const char* runDir : {"/run/", "/var/run/"}) {
    if (Lintara::UTF8::File::Exists(runDir)) {
      pidFile.SetText(runDir);
      pidFile.AppendText(GxApp.ServiceName);
      pidFile.AppendText(".pid");
      return;
    }
  }
  pidFile.SetText(configPath);
  pidFile.AppendText(".pid");
}

bool CheckServiceConfigValues(int argc, char** argv) {
  Text storageDir;
  Text configPath;
  InstallInput input;
  return CheckedInstallInput(argc, argv, storageDir, configPath, input);
}

bool WriteServiceConfig(int argc, char** argv, Text& configPath) {
  Text storageDir;
  InstallInput input;
  if (!CheckedInstallInput(argc, argv, storageDir, configPath, input))
    return false;
  // Whether the directory was made shows up as whether the file can be created in it.
  Lintara::UTF8::Dir::Mkdir(storageDir.Data, 0775, true);
  return WriteInstallLines(input);
}

int ActionConfigfile(int, char**) {
  File file;
  Text path;
  if (!OpenServiceInfoFile(file, O_RDONLY, path))
    return 1;
  std::printf("%s\n", path.Data);
  file.Close();
  return GxApp.ExitCode;
}
