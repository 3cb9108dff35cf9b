// The supervision loop's transitions as one table: from where the loop stands, what is wanted of
// the service and what one pass observed, to where it goes and what it does. No system calls: the
// loop of supervisor_loop.h observes and carries the actions out.
#ifndef CORVANE_APP_RUN_SUPERVISOR_CORE_H
#define CORVANE_APP_RUN_SUPERVISOR_CORE_H

#include <cstdint>
#include <initializer_list>

#include "app/stop_timing.h"

namespace supervision {

constexpr unsigned kSliceMS = 2000;  ///< Between checks, and the longest step of a countdown.
constexpr unsigned kTermGraceMS = kStopTermGraceMS;  ///< For the child between SIGTERM and SIGKILL.
constexpr unsigned kPauseMS = kStopPauseMS;  ///< After an end of the child, before any back-off.
constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;  ///< A wait time or timeout without limit.

/// What the loop is doing.
enum class Stage : unsigned char {
  Starting,        ///< No child: start one.
  Readying,        ///< The child runs and has not said it is ready; the ready timeout counts down.
  Running,         ///< The child runs and nothing is asked of it.
  Leaving,         ///< The stop file asks the child to leave; the wait time counts down.
  Reloading,       ///< The reload file asks the child to reload; the wait time counts down.
  ForceTerminate,  ///< The child did not do as asked: SIGTERM now.
  Terminating,     ///< SIGTERM sent: the grace for the child to end.
  Killing,         ///< SIGKILL now.
  Exited,          ///< The child's end is logged (or its fork failed): the pause before a restart.
  Finished,        ///< The run is over; its exit status is the last child's.
  GivenUp,         ///< The child ended quickly too often in a row: the run ends with status 3.
  Aborted,         ///< A stop asked for twice: the service ends with the supervisor.
};

/// What is wanted of the service, kept apart from what it is doing.
enum class Want : unsigned char {
  Run,     ///< Keep it running: a child that ends is started again.
  Reload,  ///< The child is to reload its configuration and run on.
  Stop,    ///< End the run once the child is gone; never taken back.
};

/// What the loop does for a transition, in the order the row lists them.
enum class Action : unsigned char {
  None,            ///< Nothing (a row that needs no refusal names this).
  LogStart,        ///< Logs "Starting process:" and the command.
  ClearRunFiles,   ///< Removes the PID file and both notify files.
  StartChild,      ///< Forks and runs the service's program; refused when fork fails.
  RecordChild,     ///< Names the new child in the PID file and the service lock.
  CreateStopFile,  ///< Refused when the stop file cannot be made.
  SendTerm,        ///< SIGTERM to the child (its group when it leads one); can be refused.
  SendKill,        ///< SIGKILL to the child (its group when it leads one); can be refused.
  LogForced,       ///< Logs "Process force terminated."
  LogForceFailed,  ///< Logs "Process force termination initiation failed."
  LogForkFailed,   ///< Logs that fork failed.
  LogExit,         ///< Logs "Process terminated with exit code N."
  TermLeftovers,   ///< SIGTERM to what the child left behind.
  KillLeftovers,   ///< SIGKILL to whatever of it is still there, before the next start.
  EndLeftovers,    ///< Ends all that is left of the service, at the end of the run.
  EndRun,          ///< Removes the run's files and logs "Corvane stopped."
  EndNow,          ///< Ends the service, then the supervisor by the repeated signal.
  GiveUp,          ///< Ends what is left, removes the run's files, logs "Gave up after N ...".
  SendStopSignal,  ///< The stop signal to the child process alone; refused when it cannot be sent.
  SendReloadSignal,  ///< The reload signal to the child process alone; refused the same way.
  TakeReload,        ///< Notes which reload file asks: the one its outcome is recorded for.
  RemoveReloadFile,  ///< Removes the reload file, once its outcome is recorded.
  ReloadDone,        ///< Records that the child reloaded.
  ReloadRestarted,   ///< Records that the child did not reload in time and is started again.
  ReloadEnded,       ///< Records that the child ended instead of reloading.
  ReloadStopped,     ///< Records that a stop came before the child reloaded.
  BecameReady,       ///< Records that the child is ready, and tells the start that waits.
  LogNotReady,       ///< Logs that the child did not become ready in time, and tells start.
  LogReadyClosed,    ///< Logs that the readiness descriptor closed without a line feed.
  ExtendReadyWait,   ///< Records the ready wait the child asked for as the new deadline.
};

static_assert(static_cast<unsigned>(Action::ExtendReadyWait) < 32, "a refusal is one bit of 32");

/// The bit of an action in Observation::refused.
constexpr unsigned Refusal(Action action) {
  return 1u << static_cast<unsigned>(action);
}

/// What one pass of the loop saw.
struct Observation {
  bool childExited = false;  ///< The child ended and was reaped.
  int childStatus = 0;       ///< Its wait status, when childExited.
  bool stopRequest = false;  ///< A stop signal came.
  bool stopFile = false;     ///< NotifyFile.stop exists (looked at in Running and Reloading).
  bool reloadFile = false;   ///< NotifyFile.reload exists (looked at when there is no stop file).
  bool quickEnd = false;     ///< With childExited: it ended before its minimum uptime.
  bool ready = false;        ///< The child said it is ready (READY=1, or a line feed).
  bool readyClosed = false;  ///< Its readiness descriptor closed before a line feed.
  /// The child said READY=1 after RELOADING=1 while a reload was under way.
  bool notifyReloaded = false;
  /// The child has said RELOADING=1 since it started: it tells when a reload is done.
  bool reloadsByNotify = false;
  std::uint32_t extendMS = 0;  ///< The ready wait it asked for from now on; 0: none.
  int repeatedStop = 0;        ///< The stop signal that came twice in a row, or 0.
  unsigned refused = 0;        ///< Refusal() bits of the actions the loop could not carry out.
  /// How long the pass waited, on the clock: the whole wait unless news ended it earlier.
  std::uint32_t waitedMS = 0;

  /// Nothing was seen: no end, no signal, no notify file, no refusal.
  bool Quiet() const {
    return !childExited && !stopRequest && !stopFile && !reloadFile && repeatedStop == 0 &&
           refused == 0 && !ready && !readyClosed && !notifyReloaded && extendMS == 0;
  }
};

/// Where the loop stands.
struct State {
  Stage stage = Stage::Starting;
  std::uint32_t waitLeft = 0;   ///< Milliseconds still granted while Leaving, Reloading or
                                ///< Terminating, or of the pause while Exited.
  int exitCode = 0;             ///< The run's exit status so far, set at each end of the child.
  std::uint32_t quickEnds = 0;  ///< Quick ends of the child (and failed forks) in a row.
  std::uint32_t pauseMS = 0;    ///< The pause the last end earned.
};

/// The configured bounds the table reads.
struct Limits {
  std::uint32_t waitTime = 0xFFFFFFFFu;  ///< For the child to do as the notify files ask.
  std::uint32_t maxDelayMS = 60000;      ///< The longest pause the back-off reaches.
  std::uint32_t startLimit = 0;          ///< Quick ends in a row that end the run; 0: none do.
  int stopSignal = 0;      ///< Sent to the child with the stop file; 0: the stop file alone asks.
  int reloadSignal = 0;    ///< Sent to the child instead of a wait for its answer; 0: none.
  bool readiness = false;  ///< The child says when it is ready: it starts in Readying.
  bool notifyReadiness = false;  ///< It says so by the notify protocol, reloads included.
  std::uint32_t readyTimeout = 0xFFFFFFFFu;  ///< For it to become ready; 0xFFFFFFFF: no limit.
  /// How long after its start the child may be given to become ready, extensions included.
  std::uint32_t readyExtendCap = 0xFFFFFFFFu;
};

/// The pause before the next start after quickEnds quick ends in a row: 1 s, doubled for each
/// quick end after the first, up to maxDelayMS (never below 1 s).
std::uint32_t PauseAfter(std::uint32_t quickEnds, std::uint32_t maxDelayMS);

/// The actions of one transition, in order.
struct Actions {
  static constexpr int kMax = 5;
  constexpr Actions() = default;
  constexpr Actions(std::initializer_list<Action> actions) {
    for (Action action : actions)
      list[count++] = action;
  }
  const Action* begin() const { return list; }
  const Action* end() const { return list + count; }

  Action list[kMax] = {};
  int count = 0;
};

struct Transition {
  State state;
  Want want = Want::Run;
  Actions actions;
};

/// The transition from (state, want) on what a pass saw, within limits. A stop request is never
/// lost: whatever row applies, Stop is wanted after it.
Transition Step(const State& state, Want want, const Observation& seen, const Limits& limits);
/// The same with waitTime as the configured wait in milliseconds and the default back-off.
Transition Step(const State& state, Want want, const Observation& seen, std::uint32_t waitTime);

/// How the loop waits before it observes again.
enum class WaitKind : unsigned char {
  None,   ///< Not at all: step on at once.
  Watch,  ///< Up to ms on the clock, ended early by the child's end, a stop, SIGHUP or a
          ///< repeated stop; other wake-ups neither end it nor stretch it.
};
struct Wait {
  WaitKind kind;
  unsigned ms;
};
Wait WaitBefore(const State& state);

/// True in the stages whose rows read the notify files.
bool LooksAtNotifyFiles(Stage stage);
/// True in the stages where a quiet pass keeps the stage, the want and the countdown and does
/// nothing, whatever is wanted: the loop watches on without a step. Read off the table.
bool SteadyWhenQuiet(Stage stage);
/// True once the run is over.
bool IsOver(Stage stage);

}  // namespace supervision

#endif
