// The supervision loop's transition table and the step that reads it.
#include "app/run/supervisor_core.h"

#include <algorithm>

#include "app/process.h"
#include "support/idle_path.h"

namespace supervision {
namespace {

// What must hold, beside the stage, for a row to apply.
enum class When : unsigned char {
  Always,
  RepeatedStop,  // the same stop signal came twice in a row
  ChildExited,   // the child ended and was reaped
  StopRequest,   // a stop signal came while no stop is wanted yet
  StopFile,      // the stop file exists
  NoReloadFile,  // the reload file does not exist
  WaitUsedUp,    // what this pass waited uses up the time that was left
  StopWanted,    // a stop is wanted, or a stop signal came now
  QuickLimit,    // the child ended quickly, and that reaches the start limit
  ForkLimit,     // one more failed fork reaches the start limit
  // With a stop signal: the child is asked by the signal too, so a stop file that cannot be
  // made is no reason for force.
  StopRequestBySignal,  // StopRequest, with a stop signal
  WaitUsedUpBySignal,   // WaitUsedUp, with a stop signal
  ReloadBySignal,       // the reload file exists, and a reload signal answers it
  // The reload file exists, a reload signal asks, and the child's RELOADING=1 and READY=1 say
  // when it is done.
  ReloadBySignalAnswered,
  Readiness,       // the child says when it is ready
  Ready,           // it said it is ready
  ReadyClosed,     // its readiness descriptor closed first
  Extended,        // it asked for a longer ready wait
  NotifyReloaded,  // it said RELOADING=1, then READY=1, during the reload
};

enum class SetWant : unsigned char { Same, Run, Reload, Stop };
enum class Count : unsigned char {
  Same,
  Full,         // a new countdown from the whole wait time
  Grace,        // a new countdown from the grace after SIGTERM
  Waited,       // what the pass waited, on the clock, is spent
  Pause,        // the pause that the quick ends in a row (as the row leaves them) earn
  Ready,        // a new countdown from the ready timeout
  ReadyWaited,  // Waited, but a ready wait without limit is never used up
  Extend,       // the ready wait the child asked for, from now
};
// How an end of the child counts for the back-off.
enum class Ends : unsigned char {
  Same,
  Own,     // it ended by itself: a quick end adds one, a longer run starts the count again
  Other,   // it was asked or made to end: only a run of the minimum uptime resets the count
  Failed,  // its fork failed: counted as a quick end
};
enum class Code : unsigned char {
  Same,
  FromStatus,  // the child's exit status, 0 when a signal ended it
  Killed,      // 1: ended by the supervisor's SIGKILL
  Stopped,     // 0: the run ended as it was asked to; the child's own code stays in the log
};

constexpr Stage kAnyStage = static_cast<Stage>(0xFF);

struct Row {
  Stage from;
  When when;
  Action refused;  // the row applies only once the loop could not do this; None: no such need
  Stage to;
  SetWant want;
  Ends ends;
  Count count;
  Code code;
  Actions actions;
};

using A = Action;
using S = Stage;
using If = When;
using Set = SetWant;
using E = Ends;
constexpr Actions kOnExit = {A::LogExit, A::TermLeftovers};
constexpr Actions kOnForcedExit = {A::LogForced, A::LogExit, A::TermLeftovers};
constexpr Actions kOnKill = {A::SendKill, A::LogForced, A::LogExit, A::TermLeftovers};
constexpr Actions kAtEnd = {A::EndLeftovers, A::EndRun};
constexpr Actions kStart = {A::LogStart, A::ClearRunFiles, A::StartChild, A::RecordChild};
constexpr Actions kOnNotReady = {A::LogNotReady};
constexpr Actions kForceFailed = {A::LogForceFailed, A::EndLeftovers, A::EndRun};
constexpr Actions kGiveUpOnExit = {A::LogExit, A::GiveUp};
constexpr Actions kGiveUpOnFork = {A::LogForkFailed, A::GiveUp};
constexpr Actions kAskToStop = {A::CreateStopFile, A::SendStopSignal};

// Every transition of the loop. For each stage the first row whose condition holds applies, so
// the order within a stage is the order in which a pass looks at things. A row that needs a
// refusal comes right before the row whose action was refused: when an action cannot be carried
// out the loop drops the rest of the transition and steps again with that refusal seen.
// clang-format off
constexpr Row kRows[] = {
//  from               when                     refused              to                 want         ends       countdown      exit code         actions
  {kAnyStage,         If::RepeatedStop,        A::None,             S::Aborted,        Set::Same,   E::Same,   Count::Same,   Code::Same,       {A::EndNow}},

  // A fork that fails is retried after the back-off pause, like a child that ended at once.
  {S::Starting,       If::ForkLimit,           A::StartChild,       S::GivenUp,        Set::Same,   E::Failed, Count::Same,   Code::Same,       kGiveUpOnFork},
  {S::Starting,       If::Always,              A::StartChild,       S::Exited,         Set::Same,   E::Failed, Count::Pause,  Code::Same,       {A::LogForkFailed}},
  {S::Starting,       If::Readiness,           A::None,             S::Readying,       Set::Run,    E::Same,   Count::Ready,  Code::Same,       kStart},
  {S::Starting,       If::Always,              A::None,             S::Running,        Set::Run,    E::Same,   Count::Same,   Code::Same,       kStart},

  // Until it says it is ready the child is starting: it is asked to stop as a running one is, a
  // reload waits, and one that is not ready in time (or shuts its readiness descriptor first)
  // has failed to start, and is forced to end and started again.
  {S::Readying,       If::QuickLimit,          A::None,             S::GivenUp,        Set::Same,   E::Own,    Count::Same,   Code::FromStatus, kGiveUpOnExit},
  {S::Readying,       If::ChildExited,         A::None,             S::Exited,         Set::Same,   E::Own,    Count::Pause,  Code::FromStatus, kOnExit},
  {S::Readying,       If::StopRequestBySignal, A::SendStopSignal,   S::ForceTerminate, Set::Stop,   E::Same,   Count::Same,   Code::Same,       {}},
  {S::Readying,       If::StopRequestBySignal, A::CreateStopFile,   S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       {A::SendStopSignal}},
  {S::Readying,       If::StopRequestBySignal, A::None,             S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       kAskToStop},
  {S::Readying,       If::StopRequest,         A::CreateStopFile,   S::ForceTerminate, Set::Stop,   E::Same,   Count::Same,   Code::Same,       {}},
  {S::Readying,       If::StopRequest,         A::None,             S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       {A::CreateStopFile}},
  {S::Readying,       If::StopFile,            A::None,             S::Leaving,        Set::Same,   E::Same,   Count::Full,   Code::Same,       {}},
  {S::Readying,       If::Ready,               A::None,             S::Running,        Set::Same,   E::Same,   Count::Same,   Code::Same,       {A::BecameReady}},
  {S::Readying,       If::ReadyClosed,         A::None,             S::ForceTerminate, Set::Same,   E::Failed, Count::Same,   Code::Same,       {A::LogReadyClosed}},
  {S::Readying,       If::Extended,            A::None,             S::Readying,       Set::Same,   E::Same,   Count::Extend, Code::Same,       {A::ExtendReadyWait}},
  {S::Readying,       If::WaitUsedUp,          A::None,             S::ForceTerminate, Set::Same,   E::Failed, Count::Waited, Code::Same,       kOnNotReady},
  {S::Readying,       If::Always,              A::None,             S::Readying,       Set::Same,   E::Same,   Count::ReadyWaited, Code::Same,  {}},

  // With a stop signal the child is asked twice, by the file and by the signal; only when the
  // signal cannot reach it is it forced.
  {S::Running,        If::QuickLimit,          A::None,             S::GivenUp,        Set::Same,   E::Own,    Count::Same,   Code::FromStatus, kGiveUpOnExit},
  {S::Running,        If::ChildExited,         A::None,             S::Exited,         Set::Same,   E::Own,    Count::Pause,  Code::FromStatus, kOnExit},
  {S::Running,        If::StopRequestBySignal, A::SendStopSignal,   S::ForceTerminate, Set::Stop,   E::Same,   Count::Same,   Code::Same,       {}},
  {S::Running,        If::StopRequestBySignal, A::CreateStopFile,   S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       {A::SendStopSignal}},
  {S::Running,        If::StopRequestBySignal, A::None,             S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       kAskToStop},
  {S::Running,        If::StopRequest,         A::CreateStopFile,   S::ForceTerminate, Set::Stop,   E::Same,   Count::Same,   Code::Same,       {}},
  {S::Running,        If::StopRequest,         A::None,             S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       {A::CreateStopFile}},
  {S::Running,        If::StopFile,            A::None,             S::Leaving,        Set::Same,   E::Same,   Count::Full,   Code::Same,       {}},
  {S::Running,        If::NoReloadFile,        A::None,             S::Running,        Set::Same,   E::Same,   Count::Same,   Code::Same,       {}},
  // A child that has told of a reload before tells when this one is done: the reload waits for
  // its READY=1, the file removed only then.
  {S::Running,        If::ReloadBySignalAnswered, A::SendReloadSignal, S::Running,     Set::Same,   E::Same,   Count::Same,   Code::Same,       {A::ReloadEnded, A::RemoveReloadFile}},
  {S::Running,        If::ReloadBySignalAnswered, A::None,          S::Reloading,      Set::Reload, E::Same,   Count::Full,   Code::Same,       {A::TakeReload, A::SendReloadSignal}},
  // A reload signal is the whole reload: once it is delivered the child has been asked, and the
  // file has done its work.
  {S::Running,        If::ReloadBySignal,      A::SendReloadSignal, S::Running,        Set::Same,   E::Same,   Count::Same,   Code::Same,       {A::ReloadEnded, A::RemoveReloadFile}},
  {S::Running,        If::ReloadBySignal,      A::None,             S::Running,        Set::Same,   E::Same,   Count::Same,   Code::Same,       {A::TakeReload, A::SendReloadSignal, A::ReloadDone, A::RemoveReloadFile}},
  {S::Running,        If::Always,              A::None,             S::Reloading,      Set::Reload, E::Same,   Count::Full,   Code::Same,       {A::TakeReload}},

  // Wanting Stop, the supervisor asked the child to leave; wanting Run, someone else did (or a
  // reload took too long) and the child is started again once it has left.
  {S::Leaving,        If::ChildExited,         A::None,             S::Exited,         Set::Same,   E::Other,  Count::Pause,  Code::FromStatus, kOnExit},
  {S::Leaving,        If::StopRequestBySignal, A::SendStopSignal,   S::ForceTerminate, Set::Stop,   E::Same,   Count::Same,   Code::Same,       {}},
  {S::Leaving,        If::StopRequestBySignal, A::CreateStopFile,   S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       {A::SendStopSignal}},
  {S::Leaving,        If::StopRequestBySignal, A::None,             S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       kAskToStop},
  {S::Leaving,        If::StopRequest,         A::CreateStopFile,   S::ForceTerminate, Set::Stop,   E::Same,   Count::Same,   Code::Same,       {}},
  {S::Leaving,        If::StopRequest,         A::None,             S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       {A::CreateStopFile}},
  {S::Leaving,        If::WaitUsedUp,          A::None,             S::ForceTerminate, Set::Same,   E::Same,   Count::Waited, Code::Same,       {}},
  {S::Leaving,        If::Always,              A::None,             S::Leaving,        Set::Same,   E::Same,   Count::Waited, Code::Same,       {}},

  // A child that ends when asked to reload reloads the only way it can. Every way out of the
  // stage records how the reload went, before any action that may be refused.
  {S::Reloading,      If::ChildExited,         A::None,             S::Exited,         Set::Run,    E::Other,  Count::Pause,  Code::FromStatus, {A::LogExit, A::TermLeftovers, A::ReloadEnded}},
  {S::Reloading,      If::StopRequestBySignal, A::SendStopSignal,   S::ForceTerminate, Set::Stop,   E::Same,   Count::Same,   Code::Same,       {}},
  {S::Reloading,      If::StopRequestBySignal, A::CreateStopFile,   S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       {A::SendStopSignal}},
  {S::Reloading,      If::StopRequestBySignal, A::None,             S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       {A::ReloadStopped, A::CreateStopFile, A::SendStopSignal}},
  {S::Reloading,      If::StopRequest,         A::CreateStopFile,   S::ForceTerminate, Set::Stop,   E::Same,   Count::Same,   Code::Same,       {}},
  {S::Reloading,      If::StopRequest,         A::None,             S::Leaving,        Set::Stop,   E::Same,   Count::Full,   Code::Same,       {A::ReloadStopped, A::CreateStopFile}},
  {S::Reloading,      If::StopFile,            A::None,             S::Leaving,        Set::Run,    E::Same,   Count::Full,   Code::Same,       {A::ReloadRestarted}},
  {S::Reloading,      If::NotifyReloaded,      A::None,             S::Running,        Set::Run,    E::Same,   Count::Same,   Code::Same,       {A::ReloadDone, A::RemoveReloadFile}},
  {S::Reloading,      If::NoReloadFile,        A::None,             S::Running,        Set::Run,    E::Same,   Count::Same,   Code::Same,       {A::ReloadDone}},
  // Not acknowledged in time: the child is asked to leave, and started again afterwards.
  {S::Reloading,      If::WaitUsedUpBySignal,  A::SendStopSignal,   S::ForceTerminate, Set::Run,    E::Same,   Count::Waited, Code::Same,       {}},
  {S::Reloading,      If::WaitUsedUpBySignal,  A::CreateStopFile,   S::Leaving,        Set::Run,    E::Same,   Count::Full,   Code::Same,       {A::SendStopSignal}},
  {S::Reloading,      If::WaitUsedUpBySignal,  A::None,             S::Leaving,        Set::Run,    E::Same,   Count::Full,   Code::Same,       {A::ReloadRestarted, A::CreateStopFile, A::SendStopSignal}},
  {S::Reloading,      If::WaitUsedUp,          A::CreateStopFile,   S::ForceTerminate, Set::Run,    E::Same,   Count::Waited, Code::Same,       {}},
  {S::Reloading,      If::WaitUsedUp,          A::None,             S::Leaving,        Set::Run,    E::Same,   Count::Full,   Code::Same,       {A::ReloadRestarted, A::CreateStopFile}},
  {S::Reloading,      If::Always,              A::None,             S::Reloading,      Set::Same,   E::Same,   Count::Waited, Code::Same,       {}},

  {S::ForceTerminate, If::Always,              A::SendTerm,         S::Killing,        Set::Same,   E::Same,   Count::Same,   Code::Same,       {}},
  {S::ForceTerminate, If::Always,              A::None,             S::Terminating,    Set::Same,   E::Same,   Count::Grace,  Code::Same,       {A::SendTerm}},

  // The grace is counted down like the wait time: a SIGHUP or a stop request that ends a pass
  // early does not cut it short.
  {S::Terminating,    If::ChildExited,         A::None,             S::Exited,         Set::Same,   E::Other,  Count::Pause,  Code::FromStatus, kOnForcedExit},
  {S::Terminating,    If::WaitUsedUp,          A::None,             S::Killing,        Set::Same,   E::Same,   Count::Waited, Code::Same,       {}},
  {S::Terminating,    If::Always,              A::None,             S::Terminating,    Set::Same,   E::Same,   Count::Waited, Code::Same,       {}},

  // The killed child's status is not waited for: one stuck in the kernel must not hold up the
  // loop. It is reaped whenever it is gone. A forced end neither counts nor resets the back-off.
  {S::Killing,        If::Always,              A::SendKill,         S::Finished,       Set::Same,   E::Same,   Count::Same,   Code::Same,       kForceFailed},
  {S::Killing,        If::Always,              A::None,             S::Exited,         Set::Same,   E::Same,   Count::Pause,  Code::Killed,     kOnKill},

  // The pause is watched and measured on the clock: a stop ends the run at once, whatever is
  // left of it. A requested stop is a success whatever code the child ended with, so that the
  // init system that asked for it does not count it as a failure.
  {S::Exited,         If::StopWanted,          A::None,             S::Finished,       Set::Stop,   E::Same,   Count::Same,   Code::Stopped,    kAtEnd},
  {S::Exited,         If::WaitUsedUp,          A::None,             S::Starting,       Set::Same,   E::Same,   Count::Waited, Code::Same,       {A::KillLeftovers}},
  {S::Exited,         If::Always,              A::None,             S::Exited,         Set::Same,   E::Same,   Count::Waited, Code::Same,       {}},
};
// clang-format on

// Whether the row that a quiet pass reaches in stage keeps everything as it is. Rows that need
// news are passed over; one that depends on the countdown or on the want leaves it undecided,
// which counts as no.
constexpr bool QuietRowKeeps(Stage stage) {
  for (const Row& row : kRows) {
    if ((row.from != stage && row.from != kAnyStage) || row.refused != Action::None)
      continue;
    switch (row.when) {
      case When::RepeatedStop:
      case When::ChildExited:
      case When::StopRequest:
      case When::StopFile:
      case When::StopRequestBySignal:
      case When::ReloadBySignal:
      case When::ReloadBySignalAnswered:
      case When::Ready:
      case When::ReadyClosed:
      case When::Extended:
      case When::NotifyReloaded:
        continue;
      case When::Readiness:
        return false;
      case When::Always:
      case When::NoReloadFile:
        return row.to == stage && row.want == SetWant::Same && row.ends == Ends::Same &&
               row.count == Count::Same && row.code == Code::Same && row.actions.count == 0;
      case When::QuickLimit:
      case When::ForkLimit:
        continue;
      case When::WaitUsedUp:
      case When::WaitUsedUpBySignal:
      case When::StopWanted:
        return false;
    }
  }
  return false;
}

constexpr unsigned SteadyStages() {
  unsigned stages = 0;
  for (unsigned stage = 0; stage <= static_cast<unsigned>(Stage::Aborted); ++stage) {
    if (QuietRowKeeps(static_cast<Stage>(stage)))
      stages |= 1u << stage;
  }
  return stages;
}

constexpr unsigned kSteadyStages = SteadyStages();

LINTARA_IDLE_PATH unsigned SliceOf(std::uint32_t waitLeft) {
  return static_cast<unsigned>(std::min<std::uint32_t>(waitLeft, kSliceMS));
}

// The start limit is reached by the next quick end.
bool NextQuickEndGivesUp(const State& state, const Limits& limits) {
  return limits.startLimit != 0 && state.quickEnds + 1 >= limits.startLimit;
}

bool Holds(When when, const State& state, Want want, const Observation& seen,
           const Limits& limits) {
  switch (when) {
    case When::Always:
      return true;
    case When::RepeatedStop:
      return seen.repeatedStop != 0;
    case When::ChildExited:
      return seen.childExited;
    case When::StopRequest:
      return seen.stopRequest && want != Want::Stop;
    case When::StopFile:
      return seen.stopFile;
    case When::NoReloadFile:
      return !seen.reloadFile;
    case When::WaitUsedUp:
      return seen.waitedMS >= state.waitLeft;
    case When::StopWanted:
      return want == Want::Stop || seen.stopRequest;
    case When::QuickLimit:
      return seen.childExited && seen.quickEnd && NextQuickEndGivesUp(state, limits);
    case When::ForkLimit:
      return NextQuickEndGivesUp(state, limits);
    case When::StopRequestBySignal:
      return limits.stopSignal != 0 && seen.stopRequest && want != Want::Stop;
    case When::WaitUsedUpBySignal:
      return limits.stopSignal != 0 && seen.waitedMS >= state.waitLeft;
    case When::ReloadBySignal:
      return limits.reloadSignal != 0 && seen.reloadFile;
    case When::ReloadBySignalAnswered:
      return limits.reloadSignal != 0 && seen.reloadFile && limits.notifyReadiness &&
             seen.reloadsByNotify;
    case When::Readiness:
      return limits.readiness;
    case When::Ready:
      return seen.ready;
    case When::ReadyClosed:
      return seen.readyClosed;
    case When::Extended:
      // A wait without limit needs no extension.
      return seen.extendMS != 0 && limits.readyTimeout != kNoLimit;
    case When::NotifyReloaded:
      return seen.notifyReloaded;
  }
  return false;
}

std::uint32_t CountEnds(Ends ends, std::uint32_t quickEnds, const Observation& seen) {
  switch (ends) {
    case Ends::Same:
      return quickEnds;
    case Ends::Own:
      return seen.quickEnd ? quickEnds + 1 : 0;
    case Ends::Other:
      return seen.quickEnd ? quickEnds : 0;
    case Ends::Failed:
      return quickEnds + 1;
  }
  return quickEnds;
}

Transition Apply(const Row& row, const State& state, Want want, const Observation& seen,
                 const Limits& limits) {
  Transition next;
  next.state = state;
  next.state.stage = row.to;
  next.state.quickEnds = CountEnds(row.ends, state.quickEnds, seen);
  switch (row.want) {
    case SetWant::Same:
      next.want = want;
      break;
    case SetWant::Run:
      next.want = Want::Run;
      break;
    case SetWant::Reload:
      next.want = Want::Reload;
      break;
    case SetWant::Stop:
      next.want = Want::Stop;
      break;
  }
  if (seen.stopRequest)
    next.want = Want::Stop;
  switch (row.count) {
    case Count::Same:
      break;
    case Count::Full:
      next.state.waitLeft = limits.waitTime;
      break;
    case Count::Grace:
      next.state.waitLeft = kTermGraceMS;
      break;
    case Count::Waited:
      next.state.waitLeft -= std::min(state.waitLeft, seen.waitedMS);
      break;
    case Count::ReadyWaited:
      // A ready wait without limit stays one, however long it has lasted.
      if (state.waitLeft != kNoLimit)
        next.state.waitLeft -= std::min(state.waitLeft, seen.waitedMS);
      break;
    case Count::Ready:
      next.state.waitLeft = limits.readyTimeout;
      break;
    case Count::Extend:
      next.state.waitLeft = std::min(seen.extendMS, limits.readyExtendCap);
      break;
    case Count::Pause:
      // The back-off delays restarts only: a run that is to end pauses as it always did.
      next.state.pauseMS =
          next.want == Want::Stop ? kPauseMS : PauseAfter(next.state.quickEnds, limits.maxDelayMS);
      next.state.waitLeft = next.state.pauseMS;
      break;
  }
  switch (row.code) {
    case Code::Same:
      break;
    case Code::FromStatus:
      next.state.exitCode = ExitCodeOf(seen.childStatus, 0);
      break;
    case Code::Killed:
      next.state.exitCode = 1;
      break;
    case Code::Stopped:
      next.state.exitCode = 0;
      break;
  }
  next.actions = row.actions;
  return next;
}

}  // namespace

std::uint32_t PauseAfter(std::uint32_t quickEnds, std::uint32_t maxDelayMS) {
  const std::uint64_t ceiling = std::max<std::uint64_t>(maxDelayMS, kPauseMS);
  const unsigned doublings = quickEnds > 1 ? std::min<std::uint32_t>(quickEnds - 1, 32) : 0;
  const std::uint64_t pause = std::uint64_t{kPauseMS} << doublings;
  return static_cast<std::uint32_t>(std::min(pause, ceiling));
}

Transition Step(const State& state, Want want, const Observation& seen, const Limits& limits) {
  for (const Row& row : kRows) {
    if ((row.from == state.stage || row.from == kAnyStage) &&
        Holds(row.when, state, want, seen, limits) &&
        (row.refused == Action::None || (seen.refused & Refusal(row.refused)) != 0)) {
      return Apply(row, state, want, seen, limits);
    }
  }
  // A run that is over goes nowhere.
  Transition same;
  same.state = state;
  same.want = want;
  return same;
}

Transition Step(const State& state, Want want, const Observation& seen, std::uint32_t waitTime) {
  Limits limits;
  limits.waitTime = waitTime;
  return Step(state, want, seen, limits);
}

LINTARA_IDLE_PATH Wait WaitBefore(const State& state) {
  switch (state.stage) {
    case Stage::Running:
      return {WaitKind::Watch, kSliceMS};
    case Stage::Readying:
    case Stage::Leaving:
    case Stage::Reloading:
      return {WaitKind::Watch, SliceOf(state.waitLeft)};
    case Stage::Terminating:
      return {WaitKind::Watch, state.waitLeft};
    case Stage::Exited:
      return {WaitKind::Watch, SliceOf(state.waitLeft)};
    default:
      return {WaitKind::None, 0};
  }
}

LINTARA_IDLE_PATH bool LooksAtNotifyFiles(Stage stage) {
  return stage == Stage::Running || stage == Stage::Readying || stage == Stage::Reloading;
}

LINTARA_IDLE_PATH bool SteadyWhenQuiet(Stage stage) {
  return (kSteadyStages & (1u << static_cast<unsigned>(stage))) != 0;
}

bool IsOver(Stage stage) {
  return stage == Stage::Finished || stage == Stage::GivenUp || stage == Stage::Aborted;
}

}  // namespace supervision
