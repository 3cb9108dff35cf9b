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
};

enum class SetWant : unsigned char { Same, Run, Reload, Stop };
enum class Count : unsigned char {
  Same,
  Full,    // a new countdown from the whole wait time
  Grace,   // a new countdown from the grace after SIGTERM
  Waited,  // what the pass waited, on the clock, is spent
};
enum class Code : unsigned char {
  Same,
  FromStatus,  // the child's exit status, 0 when a signal ended it
  Killed,      // 1: ended by the supervisor's SIGKILL
};

constexpr Stage kAnyStage = static_cast<Stage>(0xFF);

struct Row {
  Stage from;
  When when;
  Action refused;  // the row applies only once the loop could not do this; None: no such need
  Stage to;
  SetWant want;
  Count count;
  Code code;
  Actions actions;
};

using A = Action;
using S = Stage;
using If = When;
using Set = SetWant;
constexpr Actions kOnExit = {A::LogExit, A::TermLeftovers};
constexpr Actions kOnForcedExit = {A::LogForced, A::LogExit, A::TermLeftovers};
constexpr Actions kOnKill = {A::SendKill, A::LogForced, A::LogExit, A::TermLeftovers};
constexpr Actions kAtEnd = {A::EndLeftovers, A::EndRun};
constexpr Actions kStart = {A::LogStart, A::ClearRunFiles, A::StartChild, A::RecordChild};
constexpr Actions kForceFailed = {A::LogForceFailed, A::EndLeftovers, A::EndRun};

// Every transition of the loop. For each stage the first row whose condition holds applies, so
// the order within a stage is the order in which a pass looks at things. A row that needs a
// refusal comes right before the row whose action was refused: when an action cannot be carried
// out the loop drops the rest of the transition and steps again with that refusal seen.
// clang-format off
constexpr Row kRows[] = {
//  from               when              refused            to                 want         countdown      exit code         actions
  {kAnyStage,         If::RepeatedStop, A::None,           S::Aborted,        Set::Same,   Count::Same,   Code::Same,       {A::EndNow}},

  {S::Starting,       If::Always,       A::StartChild,     S::Failed,         Set::Same,   Count::Same,   Code::Same,       {A::LogForkFailed}},
  {S::Starting,       If::Always,       A::None,           S::Running,        Set::Run,    Count::Same,   Code::Same,       kStart},

  {S::Running,        If::ChildExited,  A::None,           S::Exited,         Set::Same,   Count::Same,   Code::FromStatus, kOnExit},
  {S::Running,        If::StopRequest,  A::CreateStopFile, S::ForceTerminate, Set::Stop,   Count::Same,   Code::Same,       {}},
  {S::Running,        If::StopRequest,  A::None,           S::Leaving,        Set::Stop,   Count::Full,   Code::Same,       {A::CreateStopFile}},
  {S::Running,        If::StopFile,     A::None,           S::Leaving,        Set::Same,   Count::Full,   Code::Same,       {}},
  {S::Running,        If::NoReloadFile, A::None,           S::Running,        Set::Same,   Count::Same,   Code::Same,       {}},
  {S::Running,        If::Always,       A::None,           S::Reloading,      Set::Reload, Count::Full,   Code::Same,       {}},

  // Wanting Stop, the supervisor asked the child to leave; wanting Run, someone else did (or a
  // reload took too long) and the child is started again once it has left.
  {S::Leaving,        If::ChildExited,  A::None,           S::Exited,         Set::Same,   Count::Same,   Code::FromStatus, kOnExit},
  {S::Leaving,        If::StopRequest,  A::CreateStopFile, S::ForceTerminate, Set::Stop,   Count::Same,   Code::Same,       {}},
  {S::Leaving,        If::StopRequest,  A::None,           S::Leaving,        Set::Stop,   Count::Full,   Code::Same,       {A::CreateStopFile}},
  {S::Leaving,        If::WaitUsedUp,   A::None,           S::ForceTerminate, Set::Same,   Count::Waited, Code::Same,       {}},
  {S::Leaving,        If::Always,       A::None,           S::Leaving,        Set::Same,   Count::Waited, Code::Same,       {}},

  {S::Reloading,      If::ChildExited,  A::None,           S::Exited,         Set::Run,    Count::Same,   Code::FromStatus, kOnExit},
  {S::Reloading,      If::StopRequest,  A::CreateStopFile, S::ForceTerminate, Set::Stop,   Count::Same,   Code::Same,       {}},
  {S::Reloading,      If::StopRequest,  A::None,           S::Leaving,        Set::Stop,   Count::Full,   Code::Same,       {A::CreateStopFile}},
  {S::Reloading,      If::StopFile,     A::None,           S::Leaving,        Set::Run,    Count::Full,   Code::Same,       {}},
  {S::Reloading,      If::NoReloadFile, A::None,           S::Running,        Set::Run,    Count::Same,   Code::Same,       {}},
  // Not acknowledged in time: the child is asked to leave, and started again afterwards.
  {S::Reloading,      If::WaitUsedUp,   A::CreateStopFile, S::ForceTerminate, Set::Run,    Count::Waited, Code::Same,       {}},
  {S::Reloading,      If::WaitUsedUp,   A::None,           S::Leaving,        Set::Run,    Count::Full,   Code::Same,       {A::CreateStopFile}},
  {S::Reloading,      If::Always,       A::None,           S::Reloading,      Set::Same,   Count::Waited, Code::Same,       {}},

  {S::ForceTerminate, If::Always,       A::SendTerm,       S::Killing,        Set::Same,   Count::Same,   Code::Same,       {}},
  {S::ForceTerminate, If::Always,       A::None,           S::Terminating,    Set::Same,   Count::Grace,  Code::Same,       {A::SendTerm}},

  // The grace is counted down like the wait time: a SIGHUP or a stop request that ends a pass
  // early does not cut it short.
  {S::Terminating,    If::ChildExited,  A::None,           S::Exited,         Set::Same,   Count::Same,   Code::FromStatus, kOnForcedExit},
  {S::Terminating,    If::WaitUsedUp,   A::None,           S::Killing,        Set::Same,   Count::Waited, Code::Same,       {}},
  {S::Terminating,    If::Always,       A::None,           S::Terminating,    Set::Same,   Count::Waited, Code::Same,       {}},

  // The killed child's status is not waited for: one stuck in the kernel must not hold up the
  // loop. It is reaped whenever it is gone.
  {S::Killing,        If::Always,       A::SendKill,       S::Finished,       Set::Same,   Count::Same,   Code::Same,       kForceFailed},
  {S::Killing,        If::Always,       A::None,           S::Exited,         Set::Same,   Count::Same,   Code::Killed,     kOnKill},

  {S::Exited,         If::StopWanted,   A::None,           S::Finished,       Set::Stop,   Count::Same,   Code::Same,       kAtEnd},
  {S::Exited,         If::Always,       A::None,           S::Starting,       Set::Same,   Count::Same,   Code::Same,       {A::KillLeftovers}},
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
        continue;
      case When::Always:
      case When::NoReloadFile:
        return row.to == stage && row.want == SetWant::Same && row.count == Count::Same &&
               row.code == Code::Same && row.actions.count == 0;
      case When::WaitUsedUp:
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

bool Holds(When when, const State& state, Want want, const Observation& seen) {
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
  }
  return false;
}

Transition Apply(const Row& row, const State& state, Want want, const Observation& seen,
                 std::uint32_t waitTime) {
  Transition next;
  next.state = state;
  next.state.stage = row.to;
  switch (row.count) {
    case Count::Same:
      break;
    case Count::Full:
      next.state.waitLeft = waitTime;
      break;
    case Count::Grace:
      next.state.waitLeft = kTermGraceMS;
      break;
    case Count::Waited:
      next.state.waitLeft -= std::min(state.waitLeft, seen.waitedMS);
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
  }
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
  next.actions = row.actions;
  return next;
}

}  // namespace

Transition Step(const State& state, Want want, const Observation& seen, std::uint32_t waitTime) {
  for (const Row& row : kRows) {
    if ((row.from == state.stage || row.from == kAnyStage) && Holds(row.when, state, want, seen) &&
        (row.refused == Action::None || (seen.refused & Refusal(row.refused)) != 0)) {
      return Apply(row, state, want, seen, waitTime);
    }
  }
  // A run that is over goes nowhere.
  Transition same;
  same.state = state;
  same.want = want;
  return same;
}

LINTARA_IDLE_PATH Wait WaitBefore(const State& state) {
  switch (state.stage) {
    case Stage::Running:
      return {WaitKind::Watch, kSliceMS};
    case Stage::Leaving:
    case Stage::Reloading:
      return {WaitKind::Watch, SliceOf(state.waitLeft)};
    case Stage::Terminating:
      return {WaitKind::Watch, state.waitLeft};
    case Stage::Exited:
      return {WaitKind::Pause, kPauseMS};
    default:
      return {WaitKind::None, 0};
  }
}

LINTARA_IDLE_PATH bool LooksAtNotifyFiles(Stage stage) {
  return stage == Stage::Running || stage == Stage::Reloading;
}

LINTARA_IDLE_PATH bool SteadyWhenQuiet(Stage stage) {
  return (kSteadyStages & (1u << static_cast<unsigned>(stage))) != 0;
}

bool IsOver(Stage stage) {
  return stage == Stage::Finished || stage == Stage::Failed || stage == Stage::Aborted;
}

}  // namespace supervision
