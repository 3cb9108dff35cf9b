// install and uninstall: the unit or init script from its template, its registration, cron.
#include "app/install/init_system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "app/actions.h"
#include "app/install/install_checks.h"
#include "app/process.h"
#include "app/ready_options.h"
#include "app/service_config.h"
#include "app/service_lock.h"
#include "app/settings.h"
#include "app/stop_steps.h"
#include "app/stop_timing.h"
#include "app/supervisor_probe.h"
#include "app/systemd_unit.h"
#include "support/convert_int.h"
#include "support/fast_find_replace.h"
#include "support/utf8_appinfo.h"
#include "support/utf8_file_dir.h"

namespace {

using Lintara::Text;
using Lintara::UTF8::AppInfo;
using Lintara::UTF8::Dir;
using Lintara::UTF8::File;

constexpr const char* kUnitDir = "/lib/systemd/system";
constexpr const char* kInitDir = "/etc/init.d/";
constexpr const char* kCronDir = "/etc/cron.d/";
constexpr const char* kSharedTemplateDir = "/usr/share/corvane/";
// systemd reads units from these before the unit directory: a unit there shadows ours.
constexpr const char* kShadowingUnitDirs[] = {"/etc/systemd/system", "/run/systemd/system"};
// Both templates carry it, followed by the service name and ".\n".
constexpr const char* kMarker = "written by corvane install for the service ";

enum class EntryKind { Systemd, SysV };

// A filled template or a loaded file, in a block of its own length.
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool HasControl(const char* text) {
  for (; *text != '\0'; ++text) {
    if (IsControl(static_cast<unsigned char>(*text)))
      return true;
  }
  return false;
}

// Inside ExecStart's double quotes systemd still reads '"' and '\' (quoting), '%' (specifiers)
// and '$' (environment variables), and it refuses an executable whose path holds a '\''.
bool FitsQuotedUnitWord(const char* text) {
  return std::strpbrk(text, "\"'\\%$") == nullptr;
}

// PIDFile= is trimmed, expands '%', joins the next line after a final '\', takes a relative path
// as one below /run/ and ignores a path with "." or ".." parts: only a path that reads back as
// itself names the file the supervisor writes.
bool FitsUnitPath(const char* path) {
  const std::size_t length = std::strlen(path);
  if (length == 0 || path[0] != '/' || std::strpbrk(path, "%\\") != nullptr) {
    return false;
  }
  if (path[length - 1] == ' ' || path[length - 1] == '\t')
    return false;
  for (const char* part = path; part != nullptr; part = std::strchr(part + 1, '/')) {
    const char* next = part + 1;
    const std::size_t size = std::strcspn(next, "/");
    if ((size == 1 && next[0] == '.') || (size == 2 && next[0] == '.' && next[1] == '.')) {
      return false;
    }
  }
  return true;
}

EntryKind DetectKind() {
  struct stat st;
  return File::Stat(st, kUnitDir, false) ? EntryKind::Systemd : EntryKind::SysV;
}

const char* TemplateName(EntryKind kind) {
  return kind == EntryKind::Systemd ? "corvane_nix.systemd" : "corvane_nix.sysvinit";
}

void BuildGeneratedPath(EntryKind kind, const char* name, Text& path) {
  if (kind == EntryKind::Systemd) {
    path.SetText(kUnitDir);
    path.AppendChar('/');
    path.AppendText(name);
    path.AppendText(".service");
  } else {
    path.SetText(kInitDir);
    path.AppendText(name);
  }
}

enum class TemplateState { NoExecutablePath, Unreadable, Loaded };

// A template as install uses it: read whole, at the time of the check, through the descriptor
// whose owner and mode were checked, so that a file put in its place later is never the one read.
struct Template {
  TemplateState state = TemplateState::NoExecutablePath;
  Text path;  // the file tried last, for the message
  Buffer text;
};

// The templates install may need: the kind's own, and on a systemd machine the init script's
// that its fallback writes.
struct Templates {
  Template unit;
  Template script;
  Template& For(EntryKind kind) { return kind == EntryKind::Systemd ? unit : script; }
};

// Reads all of the open file, as long as it was when it was opened.
bool ReadOpenFile(File& file, Buffer& text) {
  const std::size_t size = file.GetMaxPos();
  std::unique_ptr<char[]> data(new char[size]);
  std::size_t total = 0;
  while (total < size) {
    std::size_t n = 0;
    if (!file.Read(data.get() + total, size - total, n) || n == 0)
      return false;
    total += n;
  }
  text.data = std::move(data);
  text.size = size;
  return true;
}

// One line per refusal: what names the file (program or template) that the trust is for.
void ReportUntrusted(const char* what, const char* path, const Text& culprit) {
  std::printf(
      "Error:  The %s '%s' cannot be trusted: '%s' can be changed by a user other than root.\n",
      what, path, culprit.Data);
}

// Tries the template at result.path; true when the search goes on to the next place (there is
// no file there). A refusal is printed and leaves trusted false.
bool TryTemplate(Template& result, bool& trusted) {
  File file;
  Text culprit;
  switch (OpenTemplate(result.path.Data, file, culprit)) {
    case TemplateOpen::Missing:
      result.state = TemplateState::Unreadable;
      return true;
    case TemplateOpen::Untrusted:
      ReportUntrusted("template", result.path.Data, culprit);
      trusted = false;
      return false;
    case TemplateOpen::Unreadable:
      result.state = TemplateState::Unreadable;
      return false;
    case TemplateOpen::Opened:
      break;
  }
  result.state =
      ReadOpenFile(file, result.text) ? TemplateState::Loaded : TemplateState::Unreadable;
  return false;
}

// The template beside the executable wins, the shared one is used when there is none. False
// after printing a refusal; a template that cannot be read is reported when it is needed.
bool LoadTemplate(EntryKind kind, Template& result) {
  std::size_t size = Text::Capacity;
  if (!AppInfo::GetExecutablePath(result.path.Data, size, nullptr)) {
    result.state = TemplateState::NoExecutablePath;
    return true;
  }
  result.path.AdoptLength(size);
  result.path.AppendText(TemplateName(kind));
  bool trusted = true;
  if (!TryTemplate(result, trusted))
    return trusted;
  result.path.SetText(kSharedTemplateDir);
  result.path.AppendText(TemplateName(kind));
  TryTemplate(result, trusted);
  return trusted;
}

// Every occurrence, each pass over the previous pass's output.
void ReplacePlaceholder(Buffer& text, const char* placeholder, const char* value) {
  using Replace = Lintara::FastReplace<char>;
  char* result = nullptr;
  std::size_t resultSize = 0;
  Replace::ReplaceAll(result, resultSize, text.data.get(), text.size, placeholder, Replace::kAll,
                      value, Replace::kAll, Replace::kAll, 1024, 1, true);
  text.data.reset(result);
  text.size = resultSize;
}

enum class FillResult { Filled, NoExecutablePath, NoTemplate, NoExecutableFilename };

// The unit's stop time: with a wait that has no limit, systemd's default rather than none, so
// that one stuck service cannot hold up a shutdown for ever.
void BuildStopTimeoutLine(std::uint32_t waitMS, Text& line) {
  const std::uint64_t seconds = StopTimeoutSeconds(waitMS);
  if (seconds == 0) {
    line.SetText("# TimeoutStopSec= is systemd's default: the wait has no limit.");
    return;
  }
  char number[24];
  Lintara::Convert::Int::ToString(number, sizeof number, seconds, '\0', 10);
  line.SetText("TimeoutStopSec=");
  line.AppendText(number);
  line.AppendChar('s');
}

// The unit's start time: the longest the service's readiness (or a reload within the wait) may
// take, start's own start-up margin, and ten seconds; no limit only where neither the ready
// timeout nor the wait has one.
void BuildStartTimeoutLine(std::uint32_t waitMS, Text& line) {
  // The options were checked before install began: this only reads them.
  ReadySettings ready;
  GatherReadySettings(ready, false);
  const std::uint32_t bound = ReadyBoundMS(ready, waitMS);
  if (bound == kNoReadyBound) {
    line.SetText(ready.protocol == ReadyProtocol::None
                     ? "# TimeoutStartSec= is systemd's default: the wait has no limit."
                     : "TimeoutStartSec=infinity");
    return;
  }
  const std::uint64_t seconds = (std::uint64_t{bound} + kStartMarginMS + 999) / 1000 + 10;
  char number[24];
  Lintara::Convert::Int::ToString(number, sizeof number, seconds, '\0', 10);
  line.SetText("TimeoutStartSec=");
  line.AppendText(number);
  line.AppendChar('s');
}

// What install writes into the generated files, all of it checked before anything is written.
struct EntryValues {
  const char* name;
  const char* program;  // the path that was checked; null: not known
  const char* pidFile;
};

// Fills the loaded template's placeholders in its own text.
FillResult FillTemplate(Template& source, const EntryValues& values) {
  if (source.state == TemplateState::NoExecutablePath)
    return FillResult::NoExecutablePath;
  if (source.state != TemplateState::Loaded)
    return FillResult::NoTemplate;
  Buffer& text = source.text;
  ReplacePlaceholder(text, "@SERVICENAME@", values.name);
  if (values.program == nullptr)
    return FillResult::NoExecutableFilename;
  ReplacePlaceholder(text, "@CORVANE@", values.program);
  ReplacePlaceholder(text, "@SERVICEPIDFILE@", values.pidFile);
  Text startTimeout;
  BuildStartTimeoutLine(GxApp.WaitMS, startTimeout);
  ReplacePlaceholder(text, "@STARTTIMEOUT@", startTimeout.Data);
  Text stopTimeout;
  BuildStopTimeoutLine(GxApp.WaitMS, stopTimeout);
  ReplacePlaceholder(text, "@STOPTIMEOUT@", stopTimeout.Data);
  return FillResult::Filled;
}

// Prints the failure of FillTemplate; true when there was none.
bool ReportFill(FillResult result, const Text& templatePath) {
  switch (result) {
    case FillResult::Filled:
      return true;
    case FillResult::NoExecutablePath:
      std::printf(
          "Unable to retrieve executable path for loading the base platform service file.\n");
      return false;
    case FillResult::NoTemplate:
      std::printf("Failed to load the base platform service file '%s'.\n", templatePath.Data);
      return false;
    case FillResult::NoExecutableFilename:
      std::printf("Unable to retrieve executable filename.\n");
      return false;
  }
  return false;
}

// Creates or truncates the file with mode (the umask applies) and writes all of data. A file
// that could not be written whole (a full disk) is removed rather than left for the init system
// to run.
bool WriteNewFile(const char* path, const char* data, std::size_t size, int mode) {
  File file;
  if (!file.Open(path, O_WRONLY | O_CREAT | O_TRUNC, File::ShareBoth, mode)) {
    if (file.IsOpen()) {
      file.Close();
      File::Delete(path);
    }
    return false;
  }
  std::size_t written = 0;
  const bool whole = file.Write(data, size, written);
  file.Close();
  if (!whole)
    File::Delete(path);
  return whole;
}

// Writes the kind's entry for the service from its template; prints the failure.
bool WriteEntry(EntryKind kind, Template& source, const EntryValues& values) {
  if (!ReportFill(FillTemplate(source, values), source.path))
    return false;
  if (kind == EntryKind::SysV)
    Dir::Mkdir(kInitDir, 0755, true);
  Text path;
  BuildGeneratedPath(kind, values.name, path);
  if (!WriteNewFile(path.Data, source.text.data.get(), source.text.size,
                    kind == EntryKind::Systemd ? 0644 : 0755)) {
    std::printf("Unable to create '%s'.\n", path.Data);
    return false;
  }
  return true;
}

// The tools run without a shell, so the name is one argument whatever it holds.
bool RunRegistration(const char* tool, const char* first, const char* second) {
  const char* const argv[] = {tool, first, second, nullptr};
  return RunTool(argv) == 0;
}

// systemctl takes a name ending in another unit type (".socket", ".timer", ".target") for that
// unit: naming the unit file in full keeps it to the one install writes.
bool RunSystemctl(const char* verb, const char* name) {
  Text unit;
  unit.SetText(name);
  unit.AppendText(".service");
  return RunRegistration("systemctl", verb, unit.Data);
}

// Last resort: returns false after printing the failure.
bool WriteCronEntry(const char* name) {
  Dir::Mkdir(kCronDir, 0755, false);
  Text path;
  BuildCronFilePath(name, path);
  Text line;
  BuildCronLine(name, line);
  if (!WriteNewFile(path.Data, line.Data, line.Length, 0644)) {
    std::printf("Unable to create '%s'.\n", path.Data);
    return false;
  }
  std::printf(
      "Warning:  '%s' has been created on your non-conformant system.  If you don't have a "
      "'cron' package installed with @reboot support, or your cron does not process "
      "/etc/cron.d at boot, then the system service will likely not start and have to be "
      "started manually.\n\n",
      path.Data);
  std::printf(
      "Note:  Corvane prefers Linux Standard Base (LSB) compliance, which includes an "
      "'update-rc.d' script for registering system services even if you use an alternative to "
      "SysV init (e.g. systemd).  If you don't want to see this message in the future, install "
      "a functional 'update-rc.d' script for your OS.\n\n");
  return true;
}

// update-rc.d, chkconfig, then cron; false only when the cron entry could not be written.
bool RegisterSysV(const char* name) {
  if (RunRegistration("update-rc.d", name, "defaults"))
    return true;
  if (RunRegistration("chkconfig", name, "on"))
    return true;
  return WriteCronEntry(name);
}

// A machine can have the unit directory without a working systemctl (a stock SysV-init Debian
// does): the fallbacks then need an init script to register.
bool Register(EntryKind kind, Templates& templates, const EntryValues& values) {
  if (kind == EntryKind::Systemd) {
    if (RunSystemctl("enable", values.name))
      return true;
    if (!WriteEntry(EntryKind::SysV, templates.script, values))
      return false;
  }
  return RegisterSysV(values.name);
}

bool FileHolds(const char* path, const char* data, std::size_t size) {
  char* loaded = nullptr;
  std::size_t loadedSize = 0;
  if (!File::LoadEntireFile(path, loaded, loadedSize))
    return false;
  std::unique_ptr<char[]> owner(loaded);
  return loadedSize == size && (size == 0 || std::memcmp(loaded, data, size) == 0);
}

// The cron entry is removed only when it is the one install writes for this service.
void DeleteCronEntry(const char* name) {
  Text path;
  BuildCronFilePath(name, path);
  Text line;
  BuildCronLine(name, line);
  if (FileHolds(path.Data, line.Data, line.Length))
    File::Delete(path.Data);
}

void DeregisterSysV(const char* name) {
  if (RunRegistration("update-rc.d", name, "remove"))
    return;
  if (RunRegistration("chkconfig", name, "off"))
    return;
  DeleteCronEntry(name);
}

// Who wrote the file at a path install writes or uninstall removes.
enum class Origin {
  Absent,
  Ours,
  Foreign,
  Other,  // not a regular file or link: creating or deleting it fails and says so
};

// What tells a file of ours: the marker line for this service; or, in a file written before
// the templates carried it, this program's path while the service's configuration exists; or,
// for the cron entry, exactly the line install writes.
struct OwnFiles {
  const char* name;
  const char* program;  // null: not known
  bool configured;
};

Origin WhoWrote(const char* path, const OwnFiles& own, const Text* exact = nullptr) {
  struct stat st;
  if (!File::Stat(st, path, true))
    return Origin::Absent;
  // A link would make install write, and uninstall judge, the file it points to.
  if (S_ISLNK(st.st_mode))
    return Origin::Foreign;
  if (!S_ISREG(st.st_mode))
    return Origin::Other;
  char* loaded = nullptr;
  std::size_t size = 0;
  if (!File::LoadEntireFile(path, loaded, size))
    return Origin::Foreign;
  std::unique_ptr<char[]> owner(loaded);
  if (exact != nullptr) {
    return size == exact->Length && std::memcmp(loaded, exact->Data, size) == 0 ? Origin::Ours
                                                                                : Origin::Foreign;
  }
  Text marker;
  marker.SetText(kMarker);
  marker.AppendText(own.name);
  marker.AppendText(".\n");
  if (memmem(loaded, size, marker.Data, marker.Length) != nullptr)
    return Origin::Ours;
  if (own.configured && own.program != nullptr &&
      memmem(loaded, size, own.program, std::strlen(own.program)) != nullptr) {
    return Origin::Ours;
  }
  return Origin::Foreign;
}

bool IsOurs(Origin origin) {
  return origin == Origin::Ours;
}

// The first unit systemd would take for NAME.service that is not ours, in the order it looks;
// false when there is none.
bool FindForeignUnit(const OwnFiles& own, Text& path) {
  for (const char* dir : kShadowingUnitDirs) {
    path.SetText(dir);
    path.AppendChar('/');
    path.AppendText(own.name);
    path.AppendText(".service");
    if (WhoWrote(path.Data, own) == Origin::Foreign)
      return true;
  }
  BuildGeneratedPath(EntryKind::Systemd, own.name, path);
  return WhoWrote(path.Data, own) == Origin::Foreign;
}

Origin CronEntryOrigin(const OwnFiles& own, Text& path) {
  BuildCronFilePath(own.name, path);
  Text line;
  BuildCronLine(own.name, line);
  return WhoWrote(path.Data, own, &line);
}

// Install replaces only its own files: refuses, before anything is written, when a file it may
// write (the unit, the init script the fallbacks need, the cron entry of last resort) or a unit
// that would shadow its own is another's.
bool CheckNothingForeign(EntryKind kind, const OwnFiles& own) {
  Text path;
  bool foreign = kind == EntryKind::Systemd && FindForeignUnit(own, path);
  if (!foreign) {
    BuildGeneratedPath(EntryKind::SysV, own.name, path);
    foreign = WhoWrote(path.Data, own) == Origin::Foreign;
  }
  if (!foreign)
    foreign = CronEntryOrigin(own, path) == Origin::Foreign;
  if (!foreign)
    return true;
  std::printf("Error:  '%s' already exists and was not written by corvane.\n", path.Data);
  return false;
}

// The service's files make root run this program at boot, by the path written into them, from
// text the templates give: no one else may be able to replace either, then or later (a file
// removed from a sticky directory leaves its name to whoever creates it next). The program's
// directory is the templates' first place. Both templates are loaded here, on a systemd machine
// too, whose fallback writes an init script; one that cannot be read is reported when needed.
bool LoadTrustedSources(EntryKind kind, const char* program, Templates& templates) {
  if (program != nullptr) {
    Text culprit;
    if (CheckRootTrust(program, culprit) == PathTrust::Replaceable) {
      ReportUntrusted("program", program, culprit);
      return false;
    }
  }
  if (!LoadTemplate(kind, templates.For(kind)))
    return false;
  return kind == EntryKind::SysV || LoadTemplate(EntryKind::SysV, templates.script);
}

// A unit or init script of that name that is not ours stays, registered as it is.
void ReportLeftInPlace(const char* path) {
  std::printf("Warning:  '%s' was not written by corvane; it is left in place and not disabled.\n",
              path);
}

// A file that does not exist is skipped; one that stays is reported.
bool DeleteGenerated(const char* path) {
  if (!File::Exists(path))
    return true;
  if (File::Delete(path))
    return true;
  std::printf("Unable to delete '%s'.  Are you root?\n", path);
  return false;
}

// The registration tools read a leading '-' as an option.
bool CheckNameForInitSystem(const char* name) {
  if (name[0] != '-')
    return true;
  std::printf(
      "Error:  The service name '%s' begins with '-', which the init system's tools would take "
      "for an option.\n",
      name);
  return false;
}

}  // namespace

TemplateOpen OpenTemplate(const char* path, File& file, Text& culprit) {
  switch (CheckRootTrust(path, culprit)) {
    case PathTrust::Replaceable:
      return TemplateOpen::Untrusted;
    case PathTrust::Missing:
      return TemplateOpen::Missing;
    case PathTrust::Trusted:
      break;
  }
  // O_NONBLOCK: whatever the name holds now, opening it must not wait (a FIFO would).
  if (!file.Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, File::ShareBoth, 0)) {
    const bool missing = errno == ENOENT;
    file.Close();
    return missing ? TemplateOpen::Missing : TemplateOpen::Unreadable;
  }
  struct stat st;
  if (!file.StatOpen(st) || !S_ISREG(st.st_mode))
    return TemplateOpen::Unreadable;
  if (!OwnerAloneWrites(st)) {
    culprit.SetText(path);
    return TemplateOpen::Untrusted;
  }
  return TemplateOpen::Opened;
}

void BuildCronFilePath(const char* serviceName, Text& path) {
  static const char kHex[] = "0123456789ABCDEF";
  path.SetText(kCronDir);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(serviceName); *p != 0; ++p) {
    const unsigned char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      path.AppendChar(static_cast<char>(c));
    } else {
      path.AppendChar('_');
      path.AppendChar(kHex[c >> 4]);
      path.AppendChar(kHex[c & 0x0F]);
    }
  }
}

void BuildCronLine(const char* serviceName, Text& line) {
  // Single quotes keep every byte but the quote itself; a '%' stands outside them as "\%", which
  // the shell reads as '%' whether or not cron has already dropped the backslash.
  line.SetText("@reboot root '");
  line.AppendText(kInitDir);
  for (const char* p = serviceName; *p != '\0'; ++p) {
    if (*p == '\'') {
      line.AppendText("'\\''");
    } else if (*p == '%') {
      line.AppendText("'\\%'");
    } else {
      line.AppendChar(*p);
    }
  }
  line.AppendText("' start >/dev/null 2>&1\n");
}

bool CheckGeneratedValues(const char* serviceName, const char* programPath, const char* pidFilePath,
                          bool forSystemd) {
  // A line break would end the here-document line or the unit line that holds the value; the
  // value itself is not printed then.
  const char* broken = HasControl(serviceName)                             ? "service name"
                       : programPath != nullptr && HasControl(programPath) ? "program's path"
                       : HasControl(pidFilePath)                           ? "PID file path"
                                                                           : nullptr;
  if (broken != nullptr) {
    std::printf("Error:  The %s contains a control character.\n", broken);
    return false;
  }
  if (!CheckNameForInitSystem(serviceName))
    return false;
  if (!forSystemd)
    return true;
  if (programPath != nullptr && !FitsQuotedUnitWord(programPath)) {
    std::printf(
        "Error:  The program's path '%s' cannot be written into a systemd unit: it contains one "
        "of \" ' \\ %% $.\n",
        programPath);
    return false;
  }
  // systemd reads an empty PIDFile= as none, which is what an empty -pid= means.
  if (pidFilePath[0] != '\0' && !FitsUnitPath(pidFilePath)) {
    std::printf(
        "Error:  The PID file path '%s' cannot be written into a systemd unit: it must be "
        "absolute, without '.' or '..' parts, a blank at its end, '%%' or '\\'.\n",
        pidFilePath);
    return false;
  }
  return true;
}

// A supervisor of the service runs now: it goes on with the settings it read at its start.
bool SupervisorRuns() {
  Supervision found;
  Text configPath;
  Text pidPath;
  return GetServiceConfigPath(configPath) && File::Exists(configPath.Data) &&
         GetServiceInfoStr("pid", pidPath, true) && FindSupervisor(pidPath.Data, found);
}

// What a newcomer would otherwise find out only when a stop hangs or forces: how the service
// will be asked to stop, and a running supervisor that keeps its old settings. Said once the
// service is installed.
void PrintInstallNotes(const InstallPaths& paths, bool running) {
  const char* notify = paths.notifyFile.Data;
  const bool bySignal = GxSignals.StopSignal != nullptr;
  Text parent;
  parent.SetText(notify);
  char* slash = std::strrchr(parent.Data, '/');
  if (slash != nullptr) {
    *(slash == parent.Data ? slash + 1 : slash) = '\0';
    struct stat status;
    if (!bySignal && (stat(parent.Data, &status) != 0 || !S_ISDIR(status.st_mode)))
      std::printf(
          "Warning:  The directory of the notify file '%s' does not exist; until it does, a "
          "stop ends the service by force at once.\n",
          notify);
  }
  if (!bySignal && WaitOptionText() == nullptr)
    std::printf(
        "Note:  The service will be asked to stop only through '%s.stop', with no time limit: "
        "for a program that does not look for that file, give -stopsignal=TERM, and -wait= to "
        "bound the wait.\n",
        notify);
  if (running)
    std::printf(
        "Note:  The service is running; its supervisor keeps the old settings until 'corvane "
        "restart %s'.\n",
        GxApp.ServiceName);
}

int ActionInstall(int argc, char** argv) {
  // The entry point has refused -debug, a missing NotifyFile or ExecutableToRun, a name that is
  // not one file name and a -wait= that is not a number.
  const char* name = GxApp.ServiceName;
  // What the file cannot hold is named before anything else is judged.
  if (!CheckServiceConfigValues(argc, argv) || !CheckInstallServiceName(name))
    return 1;
  InstallPaths paths;
  if (!CheckInstallArguments(argc, argv, paths))
    return 1;
  const bool running = SupervisorRuns();
  const EntryKind kind = DetectKind();
  // The entry gets the PID file path by the rule that gives the configuration's pid value.
  Text configPath;
  if (!GetServiceConfigPath(configPath)) {
    std::printf("Unable to retrieve system application storage directory location.\n");
    return 1;
  }
  Text pidFile;
  ChoosePidFile(configPath.Data, pidFile);
  Text program;
  const char* knownProgram = GetOwnExecutable(program, nullptr) ? program.Data : nullptr;
  Templates templates;
  if (!CheckGeneratedValues(name, knownProgram, pidFile.Data, kind == EntryKind::Systemd) ||
      !LoadTrustedSources(kind, knownProgram, templates)) {
    return 1;
  }
  const OwnFiles own = {name, knownProgram, File::Exists(configPath.Data)};
  if (!CheckNothingForeign(kind, own))
    return 1;
  Text writtenPath;
  if (!WriteServiceConfig(argc, argv, writtenPath))
    return 1;
  const EntryValues values = {name, knownProgram, pidFile.Data};
  if (!WriteEntry(kind, templates.For(kind), values)) {
    File::Delete(writtenPath.Data);
    return 1;
  }
  // A running systemd reads the new unit now, so that systemctl status is right at once.
  if (kind == EntryKind::Systemd)
    ReloadUnitFiles();
  if (!Register(kind, templates, values))
    return 1;
  PrintInstallNotes(paths, running);
  std::printf("Service successfully installed.\n");
  return 0;
}

int ActionUninstall(int, char**) {
  const char* name = GxApp.ServiceName;
  if (!CheckNameForInitSystem(name))
    return 1;
  const EntryKind kind = DetectKind();
  Text configPath;
  const bool knowConfig = GetServiceConfigPath(configPath);
  Text program;
  const OwnFiles own = {name, GetOwnExecutable(program, nullptr) ? program.Data : nullptr,
                        knowConfig && File::Exists(configPath.Data)};
  Text unitPath;
  BuildGeneratedPath(EntryKind::Systemd, name, unitPath);
  Text scriptPath;
  BuildGeneratedPath(EntryKind::SysV, name, scriptPath);
  Text cronPath;
  const Origin unit = kind == EntryKind::Systemd ? WhoWrote(unitPath.Data, own) : Origin::Absent;
  const Origin script = WhoWrote(scriptPath.Data, own);
  if (!own.configured && !IsOurs(unit) && !IsOurs(script) &&
      !IsOurs(CronEntryOrigin(own, cronPath))) {
    std::printf("Error:  '%s' is not installed.\n", name);
    return 1;
  }
  // Through the unit where systemd runs it, so that the unit ends inactive, not failed.
  if (StopThroughRoute(StopCaller::Uninstall) == StopOutcome::Failed)
    return 1;
  Text foreignUnit;
  const bool unitForeign = kind == EntryKind::Systemd && FindForeignUnit(own, foreignUnit);
  if (unitForeign)
    ReportLeftInPlace(foreignUnit.Data);
  if (script == Origin::Foreign)
    ReportLeftInPlace(scriptPath.Data);
  bool ownScript = false;
  if (kind == EntryKind::Systemd) {
    bool disabled = false;
    if (!unitForeign) {
      // systemctl would also disable an init script of the same name; another's is not ours
      // to disable.
      if (script == Origin::Foreign)
        setenv("SYSTEMCTL_SKIP_SYSV", "1", 1);
      disabled = RunSystemctl("disable", name);
    }
    // systemctl disable succeeds even for a unit that was never enabled: the init script that
    // install writes when systemctl fails shows that the fallbacks were used.
    ownScript = IsOurs(script);
    if (ownScript || (!disabled && !unitForeign && script != Origin::Foreign))
      DeregisterSysV(name);
  } else if (script != Origin::Foreign) {
    DeregisterSysV(name);
  }
  // A cron entry of ours would start whatever script now has the name.
  if (script == Origin::Foreign)
    DeleteCronEntry(name);
  if (kind == EntryKind::Systemd && unit != Origin::Foreign) {
    if (!DeleteGenerated(unitPath.Data))
      return 1;
    // A running systemd forgets the unit, and a failure it remembers of it.
    ReloadUnitFiles();
    ResetFailedUnit(name);
  }
  if ((kind == EntryKind::SysV || ownScript) && script != Origin::Foreign &&
      !DeleteGenerated(scriptPath.Data)) {
    return 1;
  }
  if (!knowConfig) {
    std::printf("Unable to retrieve system application storage directory location.\n");
    return 1;
  }
  File::Delete(configPath.Data);
  // The supervisor has ended, so its lock is free; a name installed again later starts afresh.
  RemoveFreeServiceLock(name);
  std::printf("Service successfully uninstalled.\n");
  return 0;
}
