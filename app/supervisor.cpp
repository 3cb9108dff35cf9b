#include "app/supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/accounts.h"
#include "app/actions.h"
#include "app/command_line.h"
#include "app/management_log.h"
#include "app/process.h"
#include "app/service_config.h"
#include "app/service_lock.h"
#include "app/settings.h"
#include "app/signals.h"
#include "support/convert_int.h"
#include "support/environment_appinfo.h"
#include "support/safe_path.h"
#include "support/static_mixed_var.h"
#include "support/utf8_file_dir.h"

using Lintara::StaticMixedVar;
using Lintara::UTF8::Creator;
using Lintara::UTF8::File;
using Lintara::UTF8::SafePath;

namespace {

// The digit c stands for in bases up to 36; 36 for anything else.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z')
    return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z')
    return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

}  // namespace

// strtoull(text, nullptr, 0) in the C locale, cut to its low 32 bits. Written out because the
// supervisor stays resident for the life of its service and libc's converter would be the only
// user of the code pages it sits on.
std::uint32_t ParseWaitValue(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
    ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+')
    ++text;
  unsigned base = 10;
  if (*text == '0') {
    base = 8;
    // "0x" without a hex digit after it is the number 0 followed by other text.
    if ((text[1] == 'x' || text[1] == 'X') && DigitValue(text[2]) < 16) {
      base = 16;
      text += 2;
    }
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (unsigned digit = DigitValue(*text); digit < base; digit = DigitValue(*++text)) {
    if (value > (UINT64_MAX - digit) / base)
      overflow = true;
    else
      value = value * base + digit;
  }
  if (overflow)
    value = UINT64_MAX;
  else if (negative)
    value = 0 - value;
  return static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
}

namespace {

using Text = StaticMixedVar<char[8192]>;

constexpr unsigned kSliceMS = 2000;
constexpr unsigned kTermGraceMS = 3000;
constexpr unsigned kRestartPauseMS = 1000;

enum class State : unsigned {
  StartProcess = 0,
  Running = 1,
  ForceTerminate = 2,
  ProcessExited = 3,
  StopRequested = 4,
  StopFilePending = 5,
  ReloadPending = 6,
  Finish = 100,
};

// A setting kept from start-up to the end of the run, in a heap block of its own length: held
// in an 8 KiB buffer each for as long as the service runs, the settings would keep stack pages
// resident that a short path never needs.
class KeptText {
 public:
  void Keep(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    text_.reset(new char[size]);
    std::memcpy(text_.get(), text, size);
  }
  const char* Data() const { return text_ != nullptr ? text_.get() : ""; }
  bool Empty() const { return Data()[0] == '\0'; }

 private:
  std::unique_ptr<char[]> text_;
};

// A file the loop looks for on every pass: NotifyFile with a suffix. The file layer's check and
// conversion of its name are done once, when it is kept (the name does not change), so that a
// pass costs one stat and touches nothing else; a name the file layer refuses exists for none
// of its calls.
class WatchedFile {
 public:
  void Keep(const char* notify, const char* suffix) {
    const std::size_t notifyLength = std::strlen(notify);
    const std::size_t size = notifyLength + std::strlen(suffix) + 1;
    name_.reset(new char[size]);
    std::memcpy(name_.get(), notify, notifyLength);
    std::memcpy(name_.get() + notifyLength, suffix, size - notifyLength);
    char platform[8192];
    usable_ = File::GetPlatformFilename(platform, name_.get());
    // The conversion keeps the length: it only writes '\\' as '/'.
    if (usable_)
      std::memcpy(name_.get(), platform, size);
  }
  const char* Data() const { return name_ != nullptr ? name_.get() : ""; }
  // One fstatat, and only of the entry itself: whatever stands there (a link, a FIFO) counts.
  bool Exists() const { return usable_ && SafePath::Exists(name_.get()); }

 private:
  std::unique_ptr<char[]> name_;
  bool usable_ = false;
};

// Everything the run keeps from start-up to its end.
struct RunSettings {
  WatchedFile stopFile;
  WatchedFile reloadFile;
  KeptText pidFile;                    // empty: no PID file
  KeptText logFile;                    // empty: no log
  std::unique_ptr<char[]> arguments;   // installed mode: the command's arguments, one after another
  std::unique_ptr<char*[]> argv;       // into arguments, or into the process's own argv
  StaticMixedVar<char[256]> userName;  // empty: no user configured
  uid_t uid = 0;                       // 0: no switch
  gid_t gid = 0;                       // 0: no switch
  std::unique_ptr<gid_t[]> groups;     // with a user: what initgroups would set, gid first
  int groupCount = 0;                  // 0: gid alone
  bool leavesTerminal = false;         // console mode, another account: the child leaves the tty

  // Who creates the run's files in directories that root alone does not control.
  Creator FileCreator() const {
    Creator creator;
    creator.uid = uid;
    creator.gid = gid;
    creator.groups = groups.get();
    creator.groupCount = groupCount;
    return creator;
  }
};

// Wait-time counters and the child of the supervision loop.
class Supervisor {
 public:
  explicit Supervisor(RunSettings& settings) : settings_(settings) {}
  int Run(bool installed);

 private:
  bool StartProcess();
  [[noreturn]] void RunChild();
  bool DropPrivileges();
  void Running();
  void StopRequested();
  void StopFilePending();
  void ReloadPending();
  void ForceTerminate();
  void ProcessExited();
  int EndOfRun();
  [[noreturn]] void EndOnRepeatedStop(int sig);

  bool TakeServiceLock();
  bool ChildExited(State afterExit);
  bool TakeStopRequest();
  bool CountDown();
  unsigned CountdownSlice() const { return std::min(waitLeft_, kSliceMS); }
  void RecordExit(int status);
  void RememberKilled(pid_t pid);
  void ReapKilled();
  void DeleteRunFiles();
  bool CreateStopFile();
  void WritePidFile();
  void Log(const char* message, bool console) { WriteLog(log_, message, console); }
  void LogCommand(const char* prefix, bool console);

  RunSettings& settings_;
  File log_;
  ServiceLock lock_;  // held while an installed service is supervised
  State state_ = State::StartProcess;
  State afterExit_ = State::StartProcess;
  std::uint32_t waitLeft_ = 0;
  pid_t child_ = 0;
  int childStatus_ = 0;
  // Force-killed children not collected yet (one stuck in uninterruptible sleep must not hold
  // up the loop): reaped without waiting on later passes.
  pid_t killed_[16] = {};
};

int Supervisor::Run(bool installed) {
  OpenManagementLog(log_, settings_.logFile.Data(), settings_.FileCreator());
  if (installed && !TakeServiceLock())
    return 1;
  Log("Corvane started.", true);
  while (state_ != State::Finish) {
    if (const int sig = TakeRepeatedStopSignal())
      EndOnRepeatedStop(sig);
    ReapKilled();
    switch (state_) {
      case State::StartProcess:
        if (!StartProcess())
          return 1;
        break;
      case State::Running:
        Running();
        break;
      case State::ForceTerminate:
        ForceTerminate();
        break;
      case State::ProcessExited:
        ProcessExited();
        break;
      case State::StopRequested:
        StopRequested();
        break;
      case State::StopFilePending:
        StopFilePending();
        break;
      case State::ReloadPending:
        ReloadPending();
        break;
      case State::Finish:
        break;
    }
  }
  return EndOfRun();
}

// Two starts at the same moment both find no PID file (it is written only once the child is
// forked), so the PID file alone cannot keep a second supervisor out; the lock can, and it is
// what the control actions believe. Where no lock that only root controls can be had,
// supervision goes on without it.
bool Supervisor::TakeServiceLock() {
  switch (lock_.Take(GxApp.ServiceName)) {
    case ServiceLock::Outcome::Held:
      return true;
    case ServiceLock::Outcome::Busy:
      Log("Corvane is already supervising this service; this second supervisor ends.", true);
      return false;
    case ServiceLock::Outcome::Unavailable:
      Log("Unable to take the service lock under '/run/corvane'; supervising without it.", true);
      return true;
  }
  return true;
}

bool Supervisor::StartProcess() {
  LogCommand("Starting process:  ", false);
  DeleteRunFiles();
  // Anything still buffered would otherwise be written twice, once by the child.
  FlushPendingOutput();
  const pid_t pid = fork();
  if (pid < 0) {
    Log("An error occurred while attempting to fork() the process to start the service.", true);
    return false;
  }
  if (pid == 0)
    RunChild();
  child_ = pid;
  lock_.Record(Lintara::Environment::AppInfo::GetCurrentProcessID(), child_);
  // Out of the terminal's session the child no longer hears Ctrl+C there: it is passed on.
  if (settings_.leavesTerminal)
    ForwardInterruptTo(pid);
  WritePidFile();
  childStatus_ = 0;
  state_ = State::Running;
  return true;
}

void Supervisor::RunChild() {
  RestoreSignalsForChild();
  // A service that runs as another account must not share the administrator's terminal: as
  // its controlling terminal it would let the service push keystrokes into root's shell
  // (TIOCSTI), and a readable stream would let it read what root types.
  if (settings_.leavesTerminal && !LeaveControllingTerminal()) {
    Log("Unable to detach the process from the terminal.", true);
    EndChildProcess(1);
  }
  if (GxApp.StartDir != nullptr && chdir(GxApp.StartDir) != 0) {
    Log("Unable to change directories.", true);
  }
  if (DropPrivileges()) {
    // Only now: the user lookups of initgroups may have left descriptors of their own open.
    MarkDescriptorsCloseOnExec();
    execv(settings_.argv[0], settings_.argv.get());
    LogCommand("An error occurred while attempting to start the process.  Command = ", true);
  }
  EndChildProcess(1);
}

// Supplementary groups, then the group, then the user: in the other order the later calls
// would no longer be permitted. A failure ends the child rather than run the service as root.
bool Supervisor::DropPrivileges() {
  const gid_t gid = settings_.gid;
  if (settings_.uid == 0 && gid == 0)
    return true;
  const int groups =
      settings_.groupCount > 0
          ? setgroups(static_cast<std::size_t>(settings_.groupCount), settings_.groups.get())
          : setgroups(1, &gid);
  if (groups != 0 || (gid != 0 && setgid(gid) != 0)) {
    Log("Unable to setgid().", true);
    return false;
  }
  if (settings_.uid != 0 && setuid(settings_.uid) != 0) {
    Log("Unable to setuid().", true);
    return false;
  }
  return true;
}

void Supervisor::Running() {
  WaitForWakeup(kSliceMS);
  if (ChildExited(State::StartProcess) || TakeStopRequest())
    return;
  if (settings_.stopFile.Exists()) {
    state_ = State::StopFilePending;
    waitLeft_ = GxApp.WaitMS;
  } else if (settings_.reloadFile.Exists()) {
    state_ = State::ReloadPending;
    waitLeft_ = GxApp.WaitMS;
  }
}

void Supervisor::StopRequested() {
  WaitForWakeup(CountdownSlice());
  if (ChildExited(State::Finish))
    return;
  if (CountDown()) {
    afterExit_ = State::Finish;
    state_ = State::ForceTerminate;
  }
}

void Supervisor::StopFilePending() {
  WaitForWakeup(CountdownSlice());
  if (ChildExited(State::StartProcess) || TakeStopRequest())
    return;
  if (CountDown()) {
    afterExit_ = State::StartProcess;
    state_ = State::ForceTerminate;
  }
}

void Supervisor::ReloadPending() {
  WaitForWakeup(CountdownSlice());
  if (ChildExited(State::StartProcess) || TakeStopRequest())
    return;
  if (settings_.stopFile.Exists()) {
    state_ = State::StopFilePending;
    waitLeft_ = GxApp.WaitMS;
    return;
  }
  if (!settings_.reloadFile.Exists()) {
    state_ = State::Running;
    return;
  }
  if (!CountDown())
    return;
  // The reload took too long: ask the child to stop, and start it again afterwards.
  if (CreateStopFile()) {
    state_ = State::StopFilePending;
    waitLeft_ = GxApp.WaitMS;
  } else {
    afterExit_ = State::StartProcess;
    state_ = State::ForceTerminate;
  }
}

void Supervisor::ForceTerminate() {
  if (kill(child_, SIGTERM) == 0 && WaitForWakeup(kTermGraceMS) &&
      WaitForChild(child_, &childStatus_, WNOHANG) == child_) {
    RecordExit(childStatus_);
    Log("Process force terminated.", true);
    ProcessExited();
    return;
  }
  if (kill(child_, SIGKILL) == 0) {
    GxApp.ExitCode = 1;
    RememberKilled(child_);
    Log("Process force terminated.", true);
    ProcessExited();
    return;
  }
  Log("Process force termination initiation failed.", true);
  state_ = State::Finish;
}

void Supervisor::ProcessExited() {
  // Reaped, its number is free for a stranger; killed, it hears nothing any more.
  ForwardInterruptTo(0);
  char code[24];
  Lintara::Convert::Int::ToString(code, sizeof code, GxApp.ExitCode, '\0', 10);
  StaticMixedVar<char[64]> line;
  line.SetText("Process terminated with exit code ");
  line.AppendText(code);
  line.AppendChar('.');
  Log(line.Data, true);
  PauseTakingSignals(kRestartPauseMS);
  ReapKilled();
  if (PollStopRequest()) {
    afterExit_ = State::Finish;
    state_ = State::Finish;
    return;
  }
  state_ = afterExit_;
}

int Supervisor::EndOfRun() {
  ReapKilled();
  DeleteRunFiles();
  Log("Corvane stopped.", true);
  settings_.argv.reset();
  return GxApp.ExitCode;
}

// A stop that was asked for again (an administrator who interrupted a stop that waited too long
// and ran it again): the service is ended with the supervisor, never left behind unsupervised.
void Supervisor::EndOnRepeatedStop(int sig) {
  // Only a child not reaped yet is still ours to signal; its number may be reused otherwise.
  if (child_ > 0 && WaitForChild(child_, nullptr, WNOHANG) == 0 && kill(child_, SIGKILL) == 0) {
    for (int tick = 0; tick < 300 && WaitForChild(child_, nullptr, WNOHANG) == 0; ++tick) {
      const timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  if (!settings_.pidFile.Empty())
    File::DeleteSafe(settings_.pidFile.Data());
  File::DeleteSafe(settings_.stopFile.Data());
  Log("Service ended by a repeated stop request.", true);
  EndBySignal(sig);
}

bool Supervisor::ChildExited(State afterExit) {
  if (!TakeChildSignal() || WaitForChild(child_, &childStatus_, WNOHANG) != child_)
    return false;
  RecordExit(childStatus_);
  afterExit_ = afterExit;
  state_ = State::ProcessExited;
  return true;
}

bool Supervisor::TakeStopRequest() {
  if (!StopRequestedDuringWait())
    return false;
  if (CreateStopFile()) {
    state_ = State::StopRequested;
    waitLeft_ = GxApp.WaitMS;
  } else {
    afterExit_ = State::Finish;
    state_ = State::ForceTerminate;
  }
  return true;
}

// Each slice costs its full nominal length, even when a signal cut it short.
bool Supervisor::CountDown() {
  waitLeft_ -= std::min(waitLeft_, kSliceMS);
  return waitLeft_ == 0;
}

void Supervisor::RecordExit(int status) {
  GxApp.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

void Supervisor::RememberKilled(pid_t pid) {
  for (pid_t& slot : killed_) {
    if (slot == 0) {
      slot = pid;
      return;
    }
  }
  // All slots taken by unkillable children: the last one is left to init when the run ends.
}

void Supervisor::ReapKilled() {
  for (pid_t& slot : killed_) {
    if (slot != 0 && WaitForChild(slot, nullptr, WNOHANG) != 0)
      slot = 0;
  }
}

// The service may own these directories: nothing it plants there (a link, a swapped parent
// directory) may make root remove a file elsewhere.
void Supervisor::DeleteRunFiles() {
  if (!settings_.pidFile.Empty())
    File::DeleteSafe(settings_.pidFile.Data());
  File::DeleteSafe(settings_.stopFile.Data());
  File::DeleteSafe(settings_.reloadFile.Data());
}

// Something other than a regular file at the stop file's path (a FIFO would block the child's
// own open, a link is never followed) is replaced by one.
bool Supervisor::CreateStopFile() {
  const Creator creator = settings_.FileCreator();
  File file;
  if (file.OpenSafe(settings_.stopFile.Data(), O_WRONLY | O_CREAT, File::ShareBoth, 0666, creator))
    return true;
  if (errno != ENXIO && errno != ELOOP && errno != EISDIR)
    return false;
  return File::DeleteSafe(settings_.stopFile.Data()) &&
         file.OpenSafe(settings_.stopFile.Data(), O_WRONLY | O_CREAT, File::ShareBoth, 0666,
                       creator);
}

void Supervisor::WritePidFile() {
  if (settings_.pidFile.Empty())
    return;
  File file;
  if (!file.OpenSafe(settings_.pidFile.Data(), O_WRONLY | O_CREAT, File::ShareBoth, 0644,
                     settings_.FileCreator())) {
    Log("Unable to create PID file.", false);
    return;
  }
  char number[24];
  StaticMixedVar<char[64]> lines;
  Lintara::Convert::Int::ToString(number, sizeof number,
                                  Lintara::Environment::AppInfo::GetCurrentProcessID(), '\0', 10);
  lines.SetText(number);
  lines.AppendChar('\n');
  Lintara::Convert::Int::ToString(number, sizeof number, child_, '\0', 10);
  lines.AppendText(number);
  lines.AppendChar('\n');
  std::size_t written = 0;
  // Written over what is there, then cut to length: never truncated before the new text.
  if (!file.Write(lines.Data, lines.Length, written) || !file.Truncate()) {
    // An empty or cut PID file names no supervisor, or the wrong process: better none at all.
    file.Close();
    File::DeleteSafe(settings_.pidFile.Data());
    Log("Unable to create PID file.", false);
  }
}

void Supervisor::LogCommand(const char* prefix, bool console) {
  // Quotes inside an argument stay as they are: the line is for people, not to be split again.
  Text line;
  line.SetText(prefix);
  for (char** arg = settings_.argv.get(); *arg != nullptr; ++arg) {
    if (arg != settings_.argv.get())
      line.AppendChar(' ');
    line.AppendChar('\'');
    line.AppendText(*arg);
    line.AppendChar('\'');
  }
  Log(line.Data, console);
}

// Settings gathering ----------------------------------------------------------------------

void SetNotifyPaths(RunSettings& settings, const char* notify) {
  settings.stopFile.Keep(notify, ".stop");
  settings.reloadFile.Keep(notify, ".reload");
}

// Without a group of its own the service runs in the user's primary group, never in ours.
bool LookUpUser(RunSettings& settings, const char* user, bool installed) {
  AccountIds found;
  // Longer than any login name: it cannot be one.
  if (!FindUserAccount(user, found) || std::strlen(user) >= sizeof settings.userName.Data) {
    std::printf(installed ? "Unknown user '%s' specified in configuration.\n"
                          : "Unknown user '%s' specified.\n",
                user);
    return false;
  }
  settings.userName.SetText(user);
  settings.uid = found.uid;
  settings.gid = found.gid;
  return true;
}

bool LookUpGroup(RunSettings& settings, const char* group, bool installed) {
  gid_t found = 0;
  if (!FindGroupId(group, found)) {
    std::printf(installed ? "Unknown group '%s' specified in configuration.\n"
                          : "Unknown group '%s' specified.\n",
                group);
    return false;
  }
  settings.gid = found;
  return true;
}

// The user's groups for the service's group, found once, after the user and the group: the
// children that become the user set them without a lookup of their own.
bool LookUpGroups(RunSettings& settings) {
  if (settings.userName.Length == 0)
    return true;
  gid_t found[kMaxAccountGroups];
  const int count = FindGroupList(settings.userName.Data, settings.gid, found, kMaxAccountGroups);
  if (count < 0) {
    std::printf("Unable to find the groups of user '%s'.\n", settings.userName.Data);
    return false;
  }
  settings.groups.reset(new gid_t[count]);
  std::copy(found, found + count, settings.groups.get());
  settings.groupCount = count;
  return true;
}

// Splits the stored command and moves its arguments out of the reading buffer into one block
// of their total length, the vector execv takes pointing into it. False when it holds none.
bool KeepArguments(RunSettings& settings, Text& command) {
  std::unique_ptr<char*[]> args(ExtractArgs(command));
  if (args == nullptr)
    return false;
  std::size_t total = 0;
  for (char** arg = args.get(); *arg != nullptr; ++arg)
    total += std::strlen(*arg) + 1;
  settings.arguments.reset(new char[total]);
  char* next = settings.arguments.get();
  for (char** arg = args.get(); *arg != nullptr; ++arg) {
    const std::size_t size = std::strlen(*arg) + 1;
    std::memcpy(next, *arg, size);
    *arg = next;
    next += size;
  }
  settings.argv = std::move(args);
  return true;
}

bool GatherInstalledSettings(RunSettings& settings) {
  Text value;
  if (!GetServiceInfoStr("notify", value, false))
    return false;
  SetNotifyPaths(settings, value.Data);
  if (GetServiceInfoStr("pid", value, false))
    settings.pidFile.Keep(value.Data);
  if (GetServiceInfoStr("log", value, false))
    settings.logFile.Keep(value.Data);
  value.Clear();
  if (GetServiceInfoStr("wait", value, true) && value.Length != 0) {
    GxApp.WaitMS = ParseWaitValue(value.Data);
  }
  if (!GetServiceInfoStr("cmd", value, false))
    return false;
  if (!KeepArguments(settings, value)) {
    std::printf(
        "An error occurred while attempting to extract the arguments to run the service.\n");
    return false;
  }
  value.Clear();
  if (GetServiceInfoStr("nix_user", value, true) && value.Length != 0 &&
      !LookUpUser(settings, value.Data, true)) {
    return false;
  }
  value.Clear();
  return !(GetServiceInfoStr("nix_group", value, true) && value.Length != 0 &&
           !LookUpGroup(settings, value.Data, true));
}

// The entry point has made sure that NotifyFile and ExecutableToRun follow the service name.
bool GatherConsoleSettings(RunSettings& settings, int argc, char** argv) {
  const int first = GxApp.NextArg;
  SetNotifyPaths(settings, argv[first]);
  if (GxApp.PidFile != nullptr)
    settings.pidFile.Keep(GxApp.PidFile);
  if (GxApp.LogFile != nullptr) {
    settings.logFile.Keep(GxApp.LogFile);
  } else {
    Text value;
    if (GetServiceInfoStr("log", value, false))
      settings.logFile.Keep(value.Data);
  }
  if (GxApp.NixUser != nullptr && !LookUpUser(settings, GxApp.NixUser, false))
    return false;
  if (GxApp.NixGroup != nullptr && !LookUpGroup(settings, GxApp.NixGroup, false))
    return false;
  settings.leavesTerminal = GxApp.NixUser != nullptr || GxApp.NixGroup != nullptr;
  const int count = argc - (first + 1);
  settings.argv.reset(new char*[count + 1]);
  std::copy(argv + first + 1, argv + argc, settings.argv.get());
  settings.argv[count] = nullptr;
  return true;
}

// A warning printed while the settings were read goes out to the caller's stream first.
void RedirectStandardStreams() {
  FlushPendingOutput();
  if (!RedirectStandardStreamsToNull()) {
    // Nothing can be reported any more; the service runs with what it has.
  }
}

// In console mode only Ctrl+C asks for a stop: the terminal's other signals keep their effect.
void CatchStopSignals(bool installed) {
  CatchSignal(SIGINT, CtrlHandler);
  if (installed) {
    CatchSignal(SIGTERM, CtrlHandler);
    CatchSignal(SIGQUIT, CtrlHandler);
  }
}

void CatchWakeupSignals() {
  CatchSignal(SIGHUP, WakeupHandler);
  CatchSignal(SIGCHLD, WakeupHandler);
}

}  // namespace

int ActionRun(int argc, char** argv) {
  // Before anything else, and before any user lookup above all, whose modules may keep
  // descriptors of their own: a descriptor the caller left open (a package script's pipe, a
  // root-only file) would otherwise live as long as the service, and reach it.
  CloseInheritedDescriptors();
  GxStopEvent.Create(nullptr, false, false);
  GxWakeupEvent.Create(nullptr, false, false);
  const bool installed = !GxDebug;
  RunSettings settings;
  if (!(installed ? GatherInstalledSettings(settings)
                  : GatherConsoleSettings(settings, argc, argv)) ||
      !LookUpGroups(settings)) {
    return 1;
  }
  CatchStopSignals(installed);
  if (installed)
    RedirectStandardStreams();
  CatchWakeupSignals();
  Supervisor supervisor(settings);
  return supervisor.Run(installed);
}
