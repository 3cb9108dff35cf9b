// The supervision loop: one observation per pass, one step of the transition table, its actions
// carried out. It reaches the world only through the three interfaces below, which the run binds
// to the real child, signals and files, and the unit tests to fakes on a fake clock.
#ifndef CORVANE_APP_RUN_SUPERVISOR_LOOP_H
#define CORVANE_APP_RUN_SUPERVISOR_LOOP_H

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "app/run/supervisor_core.h"
#include "app/start_report.h"

namespace supervision {

struct SweepPlan;

/// The service's child and whatever it leaves behind; the only code that forks, signals and
/// reaps.
class Child {
 public:
  virtual ~Child() = default;
  /// Forks and runs the service's program; false when fork fails.
  virtual bool Start() = 0;
  /// The current child until it is reaped, then 0.
  virtual pid_t Pid() const = 0;
  /// SIGTERM to the child, to its group when it leads one; false when none could be sent.
  virtual bool Terminate() = 0;
  /// sig to the child process alone, never its group; false when none could be sent.
  virtual bool SendSignal(int sig) = 0;
  /// SIGKILL the same way, then reaps what has ended; the child's end is accounted for, so its
  /// reaping later reports nothing. False when no signal could be sent.
  virtual bool Kill() = 0;
  /// Collects every ended child process; the child's own end is kept for TakeExit.
  virtual void Reap() = 0;
  /// Collects the child alone, if it has ended: a look whose cost does not grow with the number
  /// of other children.
  virtual void ReapChild() = 0;
  /// The child's end since the last call, once: true and its wait status.
  virtual bool TakeExit(int& status) = 0;
  /// Sends sig (0: none, only count) to what the service left: the processes reparented to the
  /// supervisor and the rest of the child's group, a thread group whose first thread has ended
  /// while others run included. How many there are; reaps after a SIGKILL.
  virtual int SignalLeftovers(int sig) = 0;
  /// At the end of the run: lets what the service wrote reach its destination, for a moment.
  virtual void EndOutput() = 0;
};

/// The clock, the waits, and the signals the handlers recorded.
class Signals {
 public:
  virtual ~Signals() = default;
  /// Now on a monotonic clock, in nanoseconds.
  virtual std::uint64_t Now() = 0;
  /// Waits until Now() reaches deadline with signals let in; true when one woke it earlier.
  virtual bool WaitUntil(std::uint64_t deadline) = 0;
  /// The same for at most nsLeft nanoseconds, leaving in nsLeft what was not waited.
  virtual bool WaitFor(std::uint64_t& nsLeft) = 0;
  /// Waits the full ms on the clock with signals let in and recorded, then lets in any still
  /// pending.
  virtual void Pause(unsigned ms) = 0;
  /// Sleeps ms with signals kept out.
  virtual void Nap(unsigned ms) = 0;
  /// Each true (and cleared) when its signal came since the last call.
  virtual bool TakeStopRequest() = 0;
  virtual bool TakeChildSignal() = 0;
  virtual bool TakeHangup() = 0;
  /// The stop signal that came twice in a row, or 0; cleared.
  virtual int TakeRepeatedStop() = 0;
  /// True, and cleared, when a wait ended because the service's readiness channel had
  /// something to read.
  virtual bool TakeReadable() { return false; }
  /// Ends the process the way sig ends one that does not catch it (returns only in tests).
  virtual void EndBySignal(int sig) = 0;
};

/// What the service said of itself through its readiness protocol since the last look.
struct ServiceNews {
  bool ready = false;                ///< READY=1, or a line feed on its descriptor
  bool reloading = false;            ///< RELOADING=1
  bool readyAfterReloading = false;  ///< READY=1 after RELOADING=1, within this look
  bool stopping = false;             ///< STOPPING=1
  bool readyClosed = false;          ///< its descriptor closed before a line feed
  bool statusChanged = false;        ///< STATUS=; status holds the last text
  const char* status = "";           ///< valid until the next look
  bool extend = false;               ///< EXTEND_TIMEOUT_USEC=; extendMS the wait from now
  std::uint32_t extendMS = 0;
  unsigned foreign = 0;  ///< messages of other senders than the service, dropped
};

/// The channel the service says it is ready on: the notify socket, or its descriptor.
class Notices {
 public:
  virtual ~Notices() = default;
  /// Reads what came, without blocking, once; what it said goes into news.
  virtual void Take(pid_t child, ServiceNews& news) = 0;
};

/// How a child ended, as the record tells it.
struct EndOfChild {
  bool known = false;  ///< false: no child has ended yet
  bool bySignal = false;
  int value = 0;           ///< the exit code, or the signal
  std::uint64_t atNs = 0;  ///< on the loop's clock
};

/// How a reload that was asked for went.
enum class ReloadOutcome : unsigned char {
  Pending,    ///< asked, and not answered yet
  Reloaded,   ///< the child took the file away, or the reload signal reached it
  Restarted,  ///< not answered in time: the child is asked to leave and started again
  Ended,      ///< the child ended instead
  Stopped,    ///< a stop came first
};

/// The reload file that asked, as the file system named it when the supervisor saw it, so that
/// one request's outcome is never taken for another's.
struct ReloadMark {
  std::uint64_t inode = 0;  ///< 0: no reload has been asked for in this run
  std::int64_t mtimeNs = 0;
  ReloadOutcome outcome = ReloadOutcome::Pending;
};

/// What the supervisor is doing: the stage and its counts, the current child, the last end.
struct Published {
  Stage stage = Stage::Starting;
  Want want = Want::Run;
  pid_t child = 0;
  std::uint64_t childStartedNs = 0;  ///< on the loop's clock; 0: no child yet
  std::uint32_t starts = 0;
  std::uint32_t quickEnds = 0;
  std::uint32_t pauseMS = 0;
  std::uint64_t pauseEndsNs = 0;  ///< on the loop's clock, while backing off
  EndOfChild lastEnd;
  ReloadMark reload;
  bool ready = false;           ///< the current child said it is ready
  bool stopping = false;        ///< it said it is stopping
  std::uint64_t readyByNs = 0;  ///< on the loop's clock, while Readying with a limit; else 0
  const char* status = "";      ///< what it last said of itself (STATUS=)
};

/// The run's files: the notify files, the PID file (and the service lock), the management log.
class RunFiles {
 public:
  virtual ~RunFiles() = default;
  virtual bool StopFileExists() = 0;
  virtual bool ReloadFileExists() = 0;
  /// False when no stop file can be made.
  virtual bool CreateStopFile() = 0;
  /// Removes the PID file and both notify files.
  virtual void ClearRunFiles() = 0;
  /// Removes the PID file and the stop file.
  virtual void ClearPidAndStopFiles() = 0;
  /// Writes child into the PID file and the service lock.
  virtual void RecordChild(pid_t child) = 0;
  /// A management log line, echoed to the console in -debug mode when console is set.
  virtual void Log(const char* message, bool console) = 0;
  /// Logs "Starting process:" and the command.
  virtual void LogStart() = 0;
  /// Which reload file stands there now: its inode and time in mark; none when it is gone.
  virtual void MarkReloadFile(ReloadMark& mark) { (void)mark; }
  /// Removes the reload file.
  virtual void RemoveReloadFile() {}
  /// Writes what the supervisor is doing where status and list read it; after each transition
  /// that changes it, never on a quiet pass.
  virtual void PublishState(const Published& published) { (void)published; }
  /// Removes that record at the end of a run that was asked to end.
  virtual void RemoveState() {}
  /// Tells the start that waits for this run, if any, what became of the child.
  virtual void TellStart(StartFact fact, int code) {
    (void)fact;
    (void)code;
  }
};

/// The bounds of one run: the table's, and the uptime below which an end counts as quick.
struct RunLimits {
  Limits table;
  std::uint32_t minUptimeMS = 10000;
};

class Loop {
 public:
  Loop(Child& child, Signals& signals, RunFiles& files, const RunLimits& limits,
       Notices* notices = nullptr)
      : child_(child), signals_(signals), files_(files), limits_(limits), notices_(notices) {}
  /// With waitTime as the wait, the default back-off.
  Loop(Child& child, Signals& signals, RunFiles& files, std::uint32_t waitTime)
      : Loop(child, signals, files, WithWait(waitTime)) {}
  /// Supervises until the run ends; its exit status.
  int Run();

 private:
  Observation ObserveNews(const State& state);
  Observation Observe(const State& state);
  bool Do(Action action, const Transition& next, const Observation& seen);
  void LogExit(const Transition& next, const Observation& seen);
  void LogGaveUp(std::uint32_t quickEnds);
  void Publish(const Transition& next);
  void RecordReload(ReloadOutcome outcome, const Transition& next);
  void EndLeftovers(const SweepPlan& plan);
  int Sweep(const SweepPlan& plan, bool untilChildGone);
  void LogLeftovers();
  void EndOnRepeatedStop(int sig);
  bool TakeNotices(const State& state, Observation& seen);
  void ExtendReadyWait(const Transition& next);
  std::uint32_t ExtensionWithinBound(std::uint32_t askedMS);
  void PublishStatus();
  void LogNotReady();

  static RunLimits WithWait(std::uint32_t waitTime) {
    RunLimits limits;
    limits.table.waitTime = waitTime;
    return limits;
  }

  Child& child_;
  Signals& signals_;
  RunFiles& files_;
  const RunLimits limits_;
  Notices* const notices_;
  Published published_;
  std::unique_ptr<char[]> status_;       // what published_.status points to
  bool reloadsByNotify_ = false;         // the child has said RELOADING=1 since it started
  bool reloadingNow_ = false;            // it has said RELOADING=1 during the reload under way
  bool statusPending_ = false;           // a status text is not in the record yet
  std::uint64_t statusPublishedNs_ = 0;  // when a status text was last written alone
  // The last fork failed and said so: the next failures in a row say nothing.
  bool forkFailureLogged_ = false;
  // Leftovers found since the child's last end, by the first look that found any.
  int leftovers_ = 0;
  // The record was written during this transition's actions: it need not be written again.
  bool publishedNow_ = false;
};

}  // namespace supervision

#endif
