// The run action: its settings, gathered once from the command line and the configuration, and
// the real child, signals and files that the supervision loop is bound to.
#include "app/run/supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/accounts.h"
#include "app/actions.h"
#include "app/caught_signals.h"
#include "app/command_line.h"
#include "app/environment_options.h"
#include "app/output_options.h"
#include "app/process.h"
#include "app/ready_options.h"
#include "app/restart_options.h"
#include "app/run/child_environment.h"
#include "app/run/console.h"
#include "app/run/management_log.h"
#include "app/run/orphaned_group.h"
#include "app/run/output_relay.h"
#include "app/run/ready_channel.h"
#include "app/run/signals.h"
#include "app/run/supervisor_child.h"
#include "app/run/supervisor_loop.h"
#include "app/service_config.h"
#include "app/service_lock.h"
#include "app/settings.h"
#include "app/signal_options.h"
#include "app/start_report.h"
#include "app/state_record.h"
#include "app/stop_timing.h"
#include "support/convert_int.h"
#include "support/environment_appinfo.h"
#include "support/errno_retry.h"
#include "support/idle_path.h"
#include "support/safe_path.h"
#include "support/static_mixed_var.h"
#include "support/utf8_file_dir.h"

using Lintara::StaticMixedVar;
using Lintara::UTF8::Creator;
using Lintara::UTF8::File;
using Lintara::UTF8::SafePath;

// strtoull(text, nullptr, 0) in the C locale, cut to its low 32 bits: a value too large is the
// largest, a negative one is taken modulo 2^64, the same in both word sizes.
std::uint32_t ParseWaitValue(const char* text) {
  constexpr Lintara::Convert::NumberForm kC = {true, true, true};
  const Lintara::Convert::ParsedNumber number = Lintara::Convert::Int::FromString(text, kC);
  const std::uint64_t value = number.Overflow   ? number.Magnitude
                              : number.Negative ? 0 - number.Magnitude
                                                : number.Magnitude;
  return static_cast<std::uint32_t>(value);
}

namespace {

using Lintara::Text;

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
  const char* DataOrNull() const { return text_ != nullptr ? text_.get() : nullptr; }
  bool Empty() const { return Data()[0] == '\0'; }

 private:
  std::unique_ptr<char[]> text_;
};

// The entries the child's environment gets after what it inherits (if anything), fixed for the
// run: the search path, the locale, the account.
class FixedEntries {
 public:
  void Add(const char* name, const char* value) {
    if (count_ == kMax)
      return;
    const std::size_t nameLength = std::strlen(name);
    const std::size_t size = nameLength + 1 + std::strlen(value) + 1;
    texts_[count_].reset(new char[size]);
    std::snprintf(texts_[count_].get(), size, "%s=%s", name, value);
    entries_[count_] = texts_[count_].get();
    ++count_;
  }
  char* const* Entries() const { return entries_; }

 private:
  static constexpr int kMax = 40;
  std::unique_ptr<char[]> texts_[kMax];
  char* entries_[kMax + 1] = {};
  int count_ = 0;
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
  LINTARA_IDLE_PATH bool Exists() const { return usable_ && SafePath::Exists(name_.get()); }

 private:
  std::unique_ptr<char[]> name_;
  bool usable_ = false;
};

// Everything the run keeps from start-up to its end, read once from the command line and the
// configuration: nothing below ActionRun looks at GxApp.
struct RunSettings {
  bool installed = false;
  const char* serviceName = nullptr;
  std::uint32_t waitMS = INFINITE;
  WatchedFile stopFile;
  WatchedFile reloadFile;
  KeptText pidFile;                    // empty: no PID file
  KeptText logFile;                    // empty: no log
  KeptText startDir;                   // unset: the child starts where the supervisor is
  std::unique_ptr<char[]> arguments;   // installed mode: the command's arguments, one after another
  std::unique_ptr<char*[]> argv;       // into arguments, or into the process's own argv
  StaticMixedVar<char[256]> userName;  // empty: no user configured
  uid_t uid = 0;                       // 0: no switch
  gid_t gid = 0;                       // 0: no switch
  std::unique_ptr<gid_t[]> groups;     // with a user: what initgroups would set, gid first
  int groupCount = 0;                  // 0: gid alone
  bool leavesTerminal = false;         // console mode, another account: the child leaves the tty
  OutputSettings output;               // the child's standard output and error
  RestartSettings restart;             // the back-off and the start limit
  SignalSettings signals;              // the stop and reload signals, where there are any
  ReadySettings ready;                 // how the service says it is ready, if it does
  int startReport = -1;                // the pipe to the start that launched this run; -1: none
  EnvironmentSettings environment;     // the configured pairs and file, and inheritance
  KeptText home;                       // the account's home directory and shell, where known
  KeptText shell;
  FixedEntries fixedEntries;  // what the child's environment is given after inheritance
  KeptText pathNotes[3];      // relative paths made absolute, said once the log is open

  // Who creates the run's files in directories that root alone does not control.
  Creator FileCreator() const {
    Creator creator;
    creator.uid = uid;
    creator.gid = gid;
    creator.groups = groups.get();
    creator.groupCount = groupCount;
    return creator;
  }
  // The same for the files root writes into (the log, the PID file, the output): one found in
  // such a directory must be root's or the service user's, never a stranger's who made it there
  // to receive root's writes.
  Creator WrittenFileCreator() const {
    Creator creator = FileCreator();
    creator.ownersOnly = true;
    return creator;
  }

  // An installed service, and one that runs as another account, gets a process group of its
  // own, so that a stop reaches everything it started; a plain console run keeps the terminal's
  // group, where Ctrl+C reaches the supervisor and the service alike.
  ChildLaunch Launch() const {
    ChildLaunch launch;
    launch.argv = argv.get();
    launch.startDir = startDir.DataOrNull();
    launch.uid = uid;
    launch.gid = gid;
    launch.groups = groups.get();
    launch.groupCount = groupCount;
    launch.leavesTerminal = leavesTerminal;
    launch.ownGroup = installed || leavesTerminal;
    // As at boot: what the shell that ran start had set is no business of the service's.
    launch.umask = installed ? 022 : -1;
    return launch;
  }

  EnvironmentPlan Environment() const {
    EnvironmentPlan plan;
    plan.inherit = !installed || environment.inheritEnv;
    plan.fixed = fixedEntries.Entries();
    plan.envFile = environment.envFile.get();
    plan.pairs = environment.pairs.get();
    return plan;
  }
};

// The loop's clock and waits: the one ppoll point of app/run/signals.
class LiveSignals : public supervision::Signals {
 public:
  std::uint64_t Now() override { return Lintara::Sync::MonotonicNanoseconds(); }
  bool WaitUntil(std::uint64_t deadline) override { return WaitForWakeupUntil(deadline); }
  LINTARA_IDLE_PATH bool WaitFor(std::uint64_t& nsLeft) override {
    return WaitForWakeupOrInputFor(nsLeft);
  }
  void Pause(unsigned ms) override {
    PauseTakingSignals(ms);
    LetPendingSignalsIn();
  }
  void Nap(unsigned ms) override {
    const timespec pause = {static_cast<time_t>(ms / 1000),
                            static_cast<long>(ms % 1000) * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  LINTARA_IDLE_PATH bool TakeStopRequest() override { return StopRequestedDuringWait(); }
  LINTARA_IDLE_PATH bool TakeChildSignal() override { return ::TakeChildSignal(); }
  LINTARA_IDLE_PATH bool TakeHangup() override { return TakeHangupSignal(); }
  LINTARA_IDLE_PATH int TakeRepeatedStop() override { return TakeRepeatedStopSignal(); }
  LINTARA_IDLE_PATH bool TakeReadable() override { return ::TakeReadable(); }
  void EndBySignal(int sig) override { ::EndBySignal(sig); }
};

// The run's files, opened, created and removed through the safe-path walk: the service may own
// their directories, and nothing it plants there (a link, a swapped parent directory, a FIFO)
// may make root write, remove or wait for a file elsewhere.
class LiveFiles : public supervision::RunFiles {
 public:
  LiveFiles(const RunSettings& settings, File& log, ServiceLock& lock, bool recordsState)
      : settings_(settings),
        log_(log),
        lock_(lock),
        recordsState_(recordsState),
        startReport_(settings.startReport) {}
  ~LiveFiles() override {
    if (startReport_ >= 0)
      close(startReport_);
  }
  LiveFiles(const LiveFiles&) = delete;
  LiveFiles& operator=(const LiveFiles&) = delete;
  LINTARA_IDLE_PATH bool StopFileExists() override {
    return IsRequest(settings_.stopFile, stopRefusalLogged_);
  }
  LINTARA_IDLE_PATH bool ReloadFileExists() override {
    return IsRequest(settings_.reloadFile, reloadRefusalLogged_);
  }
  bool CreateStopFile() override;
  void ClearRunFiles() override {
    ClearPidAndStopFiles();
    File::DeleteSafe(settings_.reloadFile.Data());
  }
  void ClearPidAndStopFiles() override {
    if (!settings_.pidFile.Empty())
      File::DeleteSafe(settings_.pidFile.Data());
    File::DeleteSafe(settings_.stopFile.Data());
  }
  void RecordChild(pid_t child) override {
    recordedChild_ = child;
    recordPending_ = true;
    WriteLockRecord();
    WritePidFile(child);
    // Every file of the run has been tried once: what failed has been said.
    EndStartupReport();
  }
  void Log(const char* message, bool console) override {
    WriteLog(log_, message, console);
    WriteLockRecord();
  }
  void LogStart() override {
    LogCommand(log_, "Starting process:  ", settings_.argv.get(), false);
    WarnOfMissingNotifyDirectory();
  }
  void PublishState(const supervision::Published& published) override;
  void TellStart(StartFact fact, int code) override;
  void MarkReloadFile(supervision::ReloadMark& mark) override;
  void RemoveReloadFile() override { File::DeleteSafe(settings_.reloadFile.Data()); }
  void RemoveState() override {
    if (recordsState_)
      RemoveStateRecord(settings_.serviceName);
  }

 private:
  void WritePidFile(pid_t child);
  void WriteLockRecord();
  void WarnOfMissingNotifyDirectory();
  // Nothing there: a quiet pass. What comes there later is judged (and said) afresh.
  LINTARA_IDLE_PATH bool IsRequest(const WatchedFile& file, bool& refusalLogged) {
    if (!file.Exists()) {
      refusalLogged = false;
      return false;
    }
    return IsHonouredRequest(file.Data(), refusalLogged);
  }
  bool IsHonouredRequest(const char* path, bool& refusalLogged);

  const RunSettings& settings_;
  File& log_;
  ServiceLock& lock_;
  // Only the supervisor that holds the lock writes the record: a second one, or a console run,
  // must not write over the record of the one that runs.
  const bool recordsState_;
  // The last write failed and was logged: the next failures in a row say nothing.
  bool stateFailureLogged_ = false;
  pid_t recordedChild_ = 0;
  bool recordPending_ = false;  // the lock's record does not name the current child yet
  bool recordFailureLogged_ = false;
  bool stopRefusalLogged_ = false;
  bool reloadRefusalLogged_ = false;
  int startReport_;  // told once the child is up, ready or ended, then closed; -1: none
};

const char* StateName(const supervision::Published& published) {
  using supervision::Stage;
  const supervision::Want want = published.want;
  switch (published.stage) {
    case Stage::Starting:
    case Stage::Readying:
      return "starting";
    case Stage::Running:
      return published.stopping ? "stopping" : "running";
    case Stage::Reloading:
      return "reloading";
    case Stage::Exited:
      return want == supervision::Want::Stop ? "stopping" : "backing-off";
    case Stage::GivenUp:
      return "given-up";
    case Stage::Leaving:
    case Stage::ForceTerminate:
    case Stage::Terminating:
    case Stage::Killing:
    case Stage::Finished:
    case Stage::Aborted:
      break;
  }
  return "stopping";
}

const char* ReloadOutcomeName(supervision::ReloadOutcome outcome) {
  using supervision::ReloadOutcome;
  switch (outcome) {
    case ReloadOutcome::Pending:
      break;
    case ReloadOutcome::Reloaded:
      return "reloaded";
    case ReloadOutcome::Restarted:
      return "restarted";
    case ReloadOutcome::Ended:
      return "ended";
    case ReloadOutcome::Stopped:
      return "stopped";
  }
  return "pending";
}

// The reload file as reload made it: the same inode and modification time it finds in the
// record name the same request. One that is gone names none.
void LiveFiles::MarkReloadFile(supervision::ReloadMark& mark) {
  struct stat status;
  mark = supervision::ReloadMark();
  if (!SafePath::Stat(settings_.reloadFile.Data(), status))
    return;
  mark.inode = static_cast<std::uint64_t>(status.st_ino);
  mark.mtimeNs =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// A time on the loop's monotonic clock as the wall clock had it, in milliseconds.
std::int64_t WallClockMS(std::uint64_t monotonicNs) {
  timespec wall = {};
  clock_gettime(CLOCK_REALTIME, &wall);
  const std::int64_t nowMS = static_cast<std::int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
  // Signed: the time may lie ahead (the end of a pause) as well as behind.
  const std::int64_t now = static_cast<std::int64_t>(Lintara::Sync::MonotonicNanoseconds());
  const std::int64_t aheadMS = (static_cast<std::int64_t>(monotonicNs) - now) / 1000000;
  return nowMS + aheadMS;
}

void LiveFiles::PublishState(const supervision::Published& published) {
  if (!recordsState_)
    return;
  StateRecord record;
  std::snprintf(record.state, sizeof record.state, "%s", StateName(published));
  record.child = published.child;
  if (published.childStartedNs != 0)
    record.started = WallClockMS(published.childStartedNs) / 1000;
  record.starts = published.starts;
  record.quickEnds = published.quickEnds;
  record.pauseMS = published.pauseMS;
  if (published.pauseMS != 0)
    record.pauseEndsMS = WallClockMS(published.pauseEndsNs);
  record.exitKnown = published.lastEnd.known;
  record.exitBySignal = published.lastEnd.bySignal;
  record.exitValue = published.lastEnd.value;
  if (published.lastEnd.known)
    record.exitAt = WallClockMS(published.lastEnd.atNs) / 1000;
  record.reloadInode = published.reload.inode;
  record.reloadMtimeNs = published.reload.mtimeNs;
  std::snprintf(record.reloadOutcome, sizeof record.reloadOutcome, "%s",
                ReloadOutcomeName(published.reload.outcome));
  record.readiness = settings_.ready.protocol != ReadyProtocol::None;
  record.ready = published.ready;
  if (published.readyByNs != 0)
    record.readyByMS = WallClockMS(published.readyByNs);
  std::snprintf(record.statusText, sizeof record.statusText, "%s", published.status);
  // A record that could not be written is written again at the next transition.
  if (WriteStateRecord(settings_.serviceName, record)) {
    stateFailureLogged_ = false;
  } else if (!stateFailureLogged_) {
    Log("Unable to write the state record under '/run/corvane'.", false);
    stateFailureLogged_ = true;
  }
}

// A start that waits is told each fact once; after the last one the pipe is closed, and a start
// that went away meanwhile (its pipe broken) costs nothing but the write.
void LiveFiles::TellStart(StartFact fact, int code) {
  if (startReport_ < 0)
    return;
  const StartReport report = {fact, code};
  char line[64];
  const std::size_t length = FormatStartReport(report, line, sizeof line);
  if (length > 0) {
    const ssize_t written = Lintara::RetryAfterSignal(static_cast<ssize_t>(-1), write, startReport_,
                                                      static_cast<const void*>(line), length);
    (void)written;
  }
  if (IsFinalStartFact(report.fact)) {
    close(startReport_);
    startReport_ = -1;
  }
}

// What stands at a notify path is a request only when it can be one: a directory (which
// nothing removes as a file, so it would ask again at every pass after each start) is removed
// when empty and otherwise ignored, and an entry of another user than root or the service's
// (a stranger's in a directory everyone can write) is ignored. Each is said once for as long as
// it stands.
bool LiveFiles::IsHonouredRequest(const char* path, bool& refusalLogged) {
  struct stat status;
  if (!SafePath::Stat(path, status))
    return false;
  const char* why = nullptr;
  if (S_ISDIR(status.st_mode)) {
    char leaf[Lintara::UTF8::kLeafSize];
    bool trusted = false;
    const int dir = SafePath::OpenParent(path, leaf, trusted);
    const bool removed = dir >= 0 && unlinkat(dir, leaf, AT_REMOVEDIR) == 0;
    if (dir >= 0)
      close(dir);
    if (removed)
      return false;
    why = "' is a directory that is not empty; it is ignored.";
  } else if (status.st_uid != 0 && status.st_uid != settings_.uid) {
    why = "' belongs to neither root nor the service's user; it is ignored.";
  } else {
    return true;
  }
  if (!refusalLogged) {
    refusalLogged = true;
    Text line;
    line.SetText("'");
    line.AppendText(path);
    line.AppendText(why);
    WriteLog(log_, line.Data, true);
  }
  return false;
}

// Without a stop signal a stop file that cannot be made forces the child at once: said at each
// start of the child while its directory is missing (it may be made later, under /run at boot).
void LiveFiles::WarnOfMissingNotifyDirectory() {
  if (settings_.signals.stopSignal != 0)
    return;
  Text directory;
  directory.SetText(settings_.stopFile.Data());
  char* slash = std::strrchr(directory.Data, '/');
  if (slash == nullptr)
    return;
  *(slash == directory.Data ? slash + 1 : slash) = '\0';
  struct stat status;
  if (::stat(directory.Data, &status) == 0 && S_ISDIR(status.st_mode))
    return;
  Text notify;
  notify.SetText(settings_.stopFile.Data());
  notify.Data[notify.Length - std::strlen(".stop")] = '\0';
  Text line;
  line.SetText("Warning:  The directory of the notify file '");
  line.AppendText(notify.Data);
  line.AppendText("' does not exist; until it does, a stop ends the service by force at once.");
  WriteLog(log_, line.Data, true);
}

// The control actions take the child's pid from the lock's record. One that could not be
// written (a full /run) is said once and tried again at each later transition that logs.
void LiveFiles::WriteLockRecord() {
  if (!recordPending_)
    return;
  recordPending_ =
      !lock_.Record(Lintara::Environment::AppInfo::GetCurrentProcessID(), recordedChild_);
  if (recordPending_ && !recordFailureLogged_) {
    recordFailureLogged_ = true;
    WriteLog(log_,
             "Unable to write the service lock's record; it is tried again at the next change.",
             true);
  }
  if (!recordPending_)
    recordFailureLogged_ = false;
}

// Something other than a regular file at the stop file's path (a FIFO would block the child's
// own open, a link is never followed) is replaced by one.
bool LiveFiles::CreateStopFile() {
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

void LiveFiles::WritePidFile(pid_t child) {
  if (settings_.pidFile.Empty())
    return;
  File file;
  if (!file.OpenSafe(settings_.pidFile.Data(), O_WRONLY | O_CREAT, File::ShareBoth, 0644,
                     settings_.WrittenFileCreator())) {
    ReportFileProblem(log_, "Unable to create PID file.", false);
    return;
  }
  char number[24];
  StaticMixedVar<char[64]> lines;
  Lintara::Convert::Int::ToString(number, sizeof number,
                                  Lintara::Environment::AppInfo::GetCurrentProcessID(), '\0', 10);
  lines.SetText(number);
  lines.AppendChar('\n');
  Lintara::Convert::Int::ToString(number, sizeof number, child, '\0', 10);
  lines.AppendText(number);
  lines.AppendChar('\n');
  std::size_t written = 0;
  // Written over what is there, then cut to length: never truncated before the new text.
  if (!file.Write(lines.Data, lines.Length, written) || !file.Truncate()) {
    // An empty or cut PID file names no supervisor, or the wrong process: better none at all.
    file.Close();
    File::DeleteSafe(settings_.pidFile.Data());
    ReportFileProblem(log_, "Unable to create PID file.", false);
  }
}

// Two starts at the same moment both find no PID file (it is written only once the child is
// forked), so the PID file alone cannot keep a second supervisor out; the lock can, and it is
// what the control actions believe. Where no lock that only root controls can be had,
// supervision goes on without it.
bool TakeServiceLock(ServiceLock& lock, File& log, const char* serviceName, bool& held) {
  held = false;
  switch (lock.Take(serviceName)) {
    case ServiceLock::Outcome::Held:
      held = true;
      return true;
    case ServiceLock::Outcome::Busy:
      WriteLog(log, "Corvane is already supervising this service; this second supervisor ends.",
               true);
      return false;
    case ServiceLock::Outcome::Unavailable:
      WriteLog(log, "Unable to take the service lock under '/run/corvane'; supervising without it.",
               true);
      return true;
  }
  return true;
}

// Opened before the standard streams go to /dev/null, so that a log that cannot be had is said
// where the run was started. An installed service without a log of its own logs to the journal
// where there is one, so that a service that fails is never silent; -log=journal asks for the
// journal in console mode too.
void OpenRunLog(File& log, const RunSettings& settings) {
  const char* path = settings.logFile.Data();
  if (IsJournalOutput(path) || (settings.installed && path[0] == '\0')) {
    if (JournalSocketExists())
      OpenManagementJournal(settings.serviceName);
    return;
  }
  OpenManagementLog(log, path, settings.WrittenFileCreator());
  if (!settings.logFile.Empty() && !log.IsOpen())
    std::printf("Unable to open the management log '%s'.\n", path);
}

// A supervisor that died (kill -9) left its record behind, naming its last child: whatever of
// that child's group still runs as the service's account is ended before a new child starts, so
// that it cannot hold what the new one needs (a port, a lock). The child itself got SIGTERM from
// the kernel when its supervisor died; what it started may not have.
void EndWhatAnEarlierRunLeft(const RunSettings& settings, File& log) {
  StateRecord record;
  if (!ReadStateRecord(settings.serviceName, record) || record.child <= 0)
    return;
  OrphanFilter filter;
  filter.group = record.child;
  filter.uid = settings.uid;
  filter.startedAt = record.started;
  const int ended = EndOrphanedGroup(filter, kStopTermGraceMS);
  if (ended <= 0)
    return;
  char count[24];
  Lintara::Convert::Int::ToString(count, sizeof count, ended, '\0', 10);
  Text line;
  line.SetText("Ended ");
  line.AppendText(count);
  line.AppendText(ended == 1 ? " process left by an earlier supervisor of the service."
                             : " processes left by an earlier supervisor of the service.");
  WriteLog(log, line.Data, true);
}

int Supervise(const RunSettings& settings, File& log) {
  // A console run whose service leaves the terminal: the supervisor's own lines must not wait
  // for ever on a terminal that takes nothing, and the service's output reaches it through the
  // relay alone.
  const int console = settings.leavesTerminal ? GuardConsoleWrites() : -1;
  ServiceLock lock;  // held while an installed service is supervised
  bool held = false;
  if (settings.installed && !TakeServiceLock(lock, log, settings.serviceName, held))
    return 1;
  WriteLog(log, "Corvane started.", true);
  if (held)
    EndWhatAnEarlierRunLeft(settings, log);
  // Whatever the service orphans (a worker left running, a daemon that forked twice) is
  // reparented to us rather than to init, so a stop can find it and end it. Without it only the
  // child's group is found.
  BecomeChildSubreaper();
  ReadyChannel ready(settings.ready, log);
  if (!ready.Open(settings.serviceName, settings.uid, settings.gid))
    return 1;
  EnvironmentPlan plan = settings.Environment();
  plan.last = ready.EnvironmentEntry();
  ChildEnvironment environment(plan);
  ChildLaunch launch = settings.Launch();
  launch.environment = &environment;
  launch.ready = &ready;
  const Creator creator = settings.WrittenFileCreator();
  ServiceOutput output(settings.output, creator);
  if (console >= 0)
    output.RelayTo(console);
  ServiceChild child(launch, output, log);
  LiveSignals signals;
  LiveFiles files(settings, log, lock, held);
  supervision::RunLimits limits;
  limits.table.waitTime = settings.waitMS;
  limits.table.maxDelayMS = settings.restart.maxDelayMS;
  limits.table.startLimit = settings.restart.startLimit;
  limits.minUptimeMS = settings.restart.minUptimeMS;
  limits.table.stopSignal = settings.signals.stopSignal;
  limits.table.reloadSignal = settings.signals.reloadSignal;
  limits.table.readiness = settings.ready.protocol != ReadyProtocol::None;
  limits.table.notifyReadiness = settings.ready.protocol == ReadyProtocol::Notify;
  if (settings.ready.timeoutMS != 0)
    limits.table.readyTimeout = settings.ready.timeoutMS;
  limits.table.readyExtendCap = ReadyBoundMS(settings.ready, settings.waitMS);
  supervision::Loop loop(child, signals, files, limits, &ready);
  const int code = loop.Run();
  ready.Close();
  return code;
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
  settings.home.Keep(found.home);
  settings.shell.Keep(found.shell);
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

// A stored path that is relative (a configuration written before install made its paths
// absolute) is taken once against where the supervisor was started, which it is about to leave
// for "/"; which one it became is said in the log.
void MakeAbsolute(RunSettings& settings, const char* key, Text& value) {
  if (value.Length == 0 || value.Data[0] == '/' || IsJournalOutput(value.Data))
    return;
  Text absolute;
  if (getcwd(absolute.Data, Text::Capacity) == nullptr)
    return;
  absolute.AdoptLength(std::strlen(absolute.Data) + 1);
  if (absolute.Length > 1)
    absolute.AppendChar('/');
  absolute.AppendText(value.Data);
  Text note;
  note.SetText("The relative path '");
  note.AppendText(value.Data);
  note.AppendText("' of '");
  note.AppendText(key);
  note.AppendText("' is taken as '");
  note.AppendText(absolute.Data);
  note.AppendText("'.");
  for (KeptText& kept : settings.pathNotes) {
    if (kept.Empty()) {
      kept.Keep(note.Data);
      break;
    }
  }
  value.SetText(absolute.Data);
}

bool GatherInstalledSettings(RunSettings& settings) {
  Text value;
  if (!GetServiceInfoStr("notify", value, false))
    return false;
  MakeAbsolute(settings, "notify", value);
  SetNotifyPaths(settings, value.Data);
  if (GetServiceInfoStr("pid", value, false)) {
    MakeAbsolute(settings, "pid", value);
    settings.pidFile.Keep(value.Data);
  }
  if (GetServiceInfoStr("log", value, false)) {
    MakeAbsolute(settings, "log", value);
    settings.logFile.Keep(value.Data);
  }
  value.Clear();
  // The child starts in the service's directory; the supervisor itself in "/".
  if (GetServiceInfoStr("dir", value, true) && value.Length != 0)
    settings.startDir.Keep(value.Data);
  value.Clear();
  // The -wait= option, or its default, where the configuration gives no wait time.
  if (GetServiceInfoStr("wait", value, true) && value.Length != 0)
    settings.waitMS = ParseWaitValue(value.Data);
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
  if (GetServiceInfoStr("nix_group", value, true) && value.Length != 0 &&
      !LookUpGroup(settings, value.Data, true)) {
    return false;
  }
  return GatherOutputSettings(settings.output, true) &&
         GatherRestartSettings(settings.restart, true) &&
         GatherSignalSettings(settings.signals, true) &&
         GatherReadySettings(settings.ready, true) &&
         GatherEnvironmentSettings(settings.environment, true);
}

// The entry point has made sure that NotifyFile and ExecutableToRun follow the service name.
bool GatherConsoleSettings(RunSettings& settings, const GxAppSettings& app, int argc, char** argv) {
  const int first = app.NextArg;
  SetNotifyPaths(settings, argv[first]);
  if (app.PidFile != nullptr)
    settings.pidFile.Keep(app.PidFile);
  if (app.LogFile != nullptr) {
    settings.logFile.Keep(app.LogFile);
  } else {
    Text value;
    if (GetServiceInfoStr("log", value, false))
      settings.logFile.Keep(value.Data);
  }
  if (app.NixUser != nullptr && !LookUpUser(settings, app.NixUser, false))
    return false;
  if (app.NixGroup != nullptr && !LookUpGroup(settings, app.NixGroup, false))
    return false;
  settings.leavesTerminal = app.NixUser != nullptr || app.NixGroup != nullptr;
  if (!GatherOutputSettings(settings.output, false) ||
      !GatherRestartSettings(settings.restart, false) ||
      !GatherSignalSettings(settings.signals, false) ||
      !GatherReadySettings(settings.ready, false) ||
      !GatherEnvironmentSettings(settings.environment, false))
    return false;
  const int count = argc - (first + 1);
  settings.argv.reset(new char*[count + 1]);
  std::copy(argv + first + 1, argv + argc, settings.argv.get());
  settings.argv[count] = nullptr;
  return true;
}

// LANG and the LC_* values the machine sets for its services, as its init system reads them.
void AddLocale(FixedEntries& entries) {
  for (const char* path : {"/etc/locale.conf", "/etc/default/locale"}) {
    std::unique_ptr<char[]> text;
    std::size_t length = 0;
    if (!LoadEnvironmentFile(path, text, length))
      continue;
    for (char* line = std::strtok(text.get(), "\n"); line != nullptr;
         line = std::strtok(nullptr, "\n")) {
      if (ParseEnvironmentLine(line) != EnvironmentLine::Entry)
        continue;
      char* equals = std::strchr(line, '=');
      *equals = '\0';
      if (std::strcmp(line, "LANG") == 0 || std::strncmp(line, "LC_", 3) == 0)
        entries.Add(line, equals + 1);
    }
    return;
  }
}

// The account's names for itself; root's when the service has no account of its own.
void AddAccount(RunSettings& settings) {
  const char* user = settings.userName.Length != 0 ? settings.userName.Data : "root";
  if (settings.userName.Length == 0) {
    AccountIds root;
    if (FindUserAccount("root", root)) {
      settings.home.Keep(root.home);
      settings.shell.Keep(root.shell);
    }
  }
  FixedEntries& entries = settings.fixedEntries;
  entries.Add("HOME", !settings.home.Empty()          ? settings.home.Data()
                      : settings.userName.Length == 0 ? "/root"
                                                      : "/");
  entries.Add("USER", user);
  entries.Add("LOGNAME", user);
  entries.Add("SHELL", !settings.shell.Empty() ? settings.shell.Data() : "/bin/sh");
}

// What the child starts with beside what it inherits: an installed service's child the same
// however it was started (by the init system at boot, by hand from a shell), a console run's
// the terminal's with the account's own names when it runs as another account.
void GatherFixedEntries(RunSettings& settings) {
  if (settings.installed && !settings.environment.inheritEnv) {
    settings.fixedEntries.Add("PATH",
                              "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    AddLocale(settings.fixedEntries);
    AddAccount(settings);
  } else if (!settings.installed && settings.userName.Length != 0) {
    AddAccount(settings);
  }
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
  const int startReport = GxDebug ? -1 : TakeStartReport();
  CloseInheritedDescriptorsExcept(startReport);
  GxStopEvent.Create(nullptr, false, false);
  GxWakeupEvent.Create(nullptr, false, false);
  // The command line's settings, read here once and passed down.
  const GxAppSettings app = GxApp;
  RunSettings settings;
  settings.installed = !GxDebug;
  settings.startReport = startReport;
  settings.serviceName = app.ServiceName;
  settings.waitMS = app.WaitMS;
  if (app.StartDir != nullptr)
    settings.startDir.Keep(app.StartDir);
  if (!(settings.installed ? GatherInstalledSettings(settings)
                           : GatherConsoleSettings(settings, app, argc, argv)) ||
      !LookUpGroups(settings)) {
    return 1;
  }
  GatherFixedEntries(settings);
  // As the init system and daemon(3) do: a directory the supervisor stays in could never be
  // unmounted, and the child starts in its own.
  if (settings.installed && Lintara::RetryAfterSignal(-1, chdir, "/") != 0) {
    std::printf("Unable to change directory to '/'.\n");
    return 1;
  }
  CatchStopSignals(settings.installed);
  File log;
  OpenRunLog(log, settings);
  for (const KeptText& note : settings.pathNotes) {
    if (!note.Empty())
      WriteLog(log, note.Data(), true);
  }
  if (settings.installed) {
    KeepStartupReport();
    RedirectStandardStreams();
  }
  CatchWakeupSignals();
  return Supervise(settings, log);
}
