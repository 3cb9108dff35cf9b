// The supervision loop's transition table, row by row: where each observation leads from each
// stage, what is wanted afterwards, and what is done.
#include "app/run/supervisor_core.h"

#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace supervision {
namespace {

// Differs from the countdowns the rows start with, such as 1000 or 4000, so a row that ends with
// kWait left shows that a fresh countdown was set and not the old one kept.
constexpr std::uint32_t kWait = 7000;

// An observation, fact by fact.
struct Seen {
  // Starts as a default Observation, a pass in which nothing happened. Each setter writes only its
  // own fields and returns the same object, so facts chain in any order; Exit and KilledBy are the
  // exception, since they share two fields and the later one counts.
  Observation o;
  Seen& Exit(int code) {
    o.childExited = true;
    // Builds the status as waitpid would report a normal exit, with the code in the second byte: 3
    // becomes 768, from which WEXITSTATUS reads 3. An exit with 0 gives a status of 0, so only
    // childExited tells it from no exit at all.
    o.childStatus = code << 8;
    return *this;
  }
  Seen& KilledBy(int sig) {
    o.childExited = true;
    // In a wait status the low bits hold the signal that ended the process and the exit code's
    // byte stays 0, so the bare number stands for a child killed by sig.
    o.childStatus = sig;
    return *this;
  }
  Seen& Stop() {
    // A stop request is kept in the want even when another fact picks the stage: together with
    // Exit(3) in Running, the stage becomes Exited and the want Stop, so the child is not started
    // again after the pause.
    o.stopRequest = true;
    return *this;
  }
  Seen& StopFile() {
    // A stop file without a stop request gives the child its time to leave but keeps the want at
    // Run, so a new child follows. With a request in the same pass the request decides: the want
    // becomes Stop and CreateStopFile is still asked for.
    o.stopFile = true;
    return *this;
  }
  Seen& ReloadFile() {
    // In Reloading it is the absence of this fact that counts: a reload file that is gone means
    // the child has acknowledged, and the step returns to Running. A row that is to stay in
    // Reloading, or to run out of time there, must therefore set it.
    o.reloadFile = true;
    return *this;
  }
  Seen& Repeated(int sig) {
    // Holds the signal's number, not a flag. It outranks the other facts: with Exit(2) in the same
    // pass the stage still becomes Aborted and the exit code is not taken from the child.
    o.repeatedStop = sig;
    return *this;
  }
  Seen& Refused(Action action) {
    // Adds a bit and keeps those already set, so one row can refuse two actions, as the one where
    // neither the stop file nor the stop signal works. The actions expected after a refusal leave
    // out the refused one and whatever would have come before it.
    o.refused |= Refusal(action);
    return *this;
  }
  Seen& Waited(std::uint32_t ms) {
    // This is the time the pass really took, which comes off the countdown: 4000 left and 300
    // waited leaves 3700. Reaching 0 is what counts as time up, so 1500 less 1499 still leaves one
    // more pass of 1 ms.
    o.waitedMS = ms;
    return *this;
  }
  Seen& Quick() {
    // Marks the child's end as one that came too soon after its start. It raises the count of
    // quick ends, and the pause before the next start grows with it: from 1 to 2 ends, the pause
    // is 2 * kPauseMS.
    o.quickEnd = true;
    return *this;
  }
  Seen& Ready() {
    // Loses to a child's end or a stop request seen in the same pass; only without those does
    // Readying lead to Running.
    o.ready = true;
    return *this;
  }
  Seen& ReadyClosed() {
    // Fails the start at once, without using up the time left: with 1200 ms to go the stage is
    // ForceTerminate and the 1200 stays as it was.
    o.readyClosed = true;
    return *this;
  }
  Seen& Extend(std::uint32_t ms) {
    // The time asked for replaces what is left and is not added to it: 1200 left and 9000 asked
    // for gives 9000. Limits::readyExtendCap bounds it.
    o.extendMS = ms;
    return *this;
  }
  Seen& NotifyReloaded() {
    // The child's own word that a reload is done. It ends the reload even though the reload file
    // is still there, and the step then asks for the file to be removed.
    o.notifyReloaded = true;
    return *this;
  }
  Seen& ReloadsByNotify() {
    // Decides what follows a reload signal. With it the loop goes to Reloading and waits for the
    // child's word; without it the reload counts as done as soon as the signal is sent, and the
    // stage stays Running.
    o.reloadsByNotify = true;
    return *this;
  }
  // Implicit on purpose of use: a chain can fill an Observation field of a row directly. It
  // returns a copy, since the temporary Seen is gone once the row is built.
  operator Observation() const { return o; }
};

// Turns an action into text so that a failed comparison prints readable names.
const char* Name(Action action) {
  // The enumerator's value is the index, so the strings must stand in the order in which Action
  // declares its values. An action inserted there needs its name at the same place here, or the
  // names after it shift by one.
  static const char* const kNames[] = {
      "None",           "LogStart",         "ClearRunFiles", "StartChild",      "RecordChild",
      "CreateStopFile", "SendTerm",         "SendKill",      "LogForced",       "LogForceFailed",
      "LogForkFailed",  "LogExit",          "TermLeftovers", "KillLeftovers",   "EndLeftovers",
      "EndRun",         "EndNow",           "GiveUp",        "SendStopSignal",  "SendReloadSignal",
      "TakeReload",     "RemoveReloadFile", "ReloadDone",    "ReloadRestarted", "ReloadEnded",
      "ReloadStopped",  "BecameReady",      "LogNotReady",   "LogReadyClosed",  "ExtendReadyWait"};
  return kNames[static_cast<int>(action)];
}

// Keeps the order of the actions, and the tests compare the whole list, so an extra, missing or
// misplaced action fails a row.
std::vector<std::string> Names(const Actions& actions) {
  std::vector<std::string> names;
  for (Action action : actions)
    names.push_back(Name(action));
  return names;
}

using A = Action;
using S = Stage;
using W = Want;

// What a step asks for when it sees the child's end with nothing else to tell: the exit is logged
// before the processes left over are told to end. Rows with more to do, such as the end of a
// forced child or of a reload, spell out their longer lists.
const std::vector<std::string> kOnExit = {"LogExit", "TermLeftovers"};

// Each row is one call of Step from a state built afresh, so rows do not depend on each other or
// on their order. Where a row sets several facts, it fixes which one wins: a repeated stop beats
// the child's end, the child's end beats a stop request, and a stop request beats a stop file.
TEST(SupervisorStep, EveryRowOfTheTable) {
  struct Case {
    const char* name;
    Stage stage;
    // The want is passed beside the state and decides what follows the child's end: from Exited
    // with no pause left, Stop leads to Finished and Run to Starting.
    Want want;
    // The countdown before the step. Its meaning depends on the stage: the time the child has to
    // leave or reload, the grace after SIGTERM, or the pause before a restart.
    std::uint32_t waitLeft;
    Observation seen;
    Stage to;
    Want wantAfter;
    // A stage that counts sets its own value on entry, such as kWait for Leaving or kPauseMS for
    // Exited. A countdown that runs out ends at 0, but one dropped early keeps its value: a
    // refused stop file in Leaving goes to ForceTerminate with the 1000 still there.
    std::uint32_t waitLeftAfter;
    int exitCodeAfter;  // the state's exit code is 5 before each step
    // The names in the order the step asks for them. An empty list is a claim too: the step must
    // ask for nothing.
    std::vector<std::string> actions;
  } cases[] = {
      // A stop asked for twice ends everything, wherever the loop stands.
      {"repeated stop while running",
       S::Running,
       W::Run,
       0,
       Seen().Repeated(SIGTERM).Exit(2),
       S::Aborted,
       W::Run,
       0,
       5,
       {"EndNow"}},
      {"repeated stop in the grace",
       S::Terminating,
       W::Stop,
       0,
       Seen().Repeated(SIGINT),
       S::Aborted,
       W::Stop,
       0,
       5,
       {"EndNow"}},

      {"start",
       S::Starting,
       W::Run,
       0,
       Seen(),
       S::Running,
       W::Run,
       0,
       5,
       {"LogStart", "ClearRunFiles", "StartChild", "RecordChild"}},
      // fork failed: tried again after the back-off's pause.
      {"start refused",
       S::Starting,
       W::Run,
       0,
       Seen().Refused(A::StartChild),
       S::Exited,
       W::Run,
       kPauseMS,
       5,
       {"LogForkFailed"}},

      {"running, child exits 3", S::Running, W::Run, 0, Seen().Exit(3).Stop(), S::Exited, W::Stop,
       kPauseMS, 3, kOnExit},
      // Killed by a signal it did not handle: no exit status to report.
      {"running, child killed", S::Running, W::Run, 0, Seen().KilledBy(SIGSEGV), S::Exited, W::Run,
       kPauseMS, 0, kOnExit},
      {"running, stop request",
       S::Running,
       W::Run,
       0,
       Seen().Stop().StopFile(),
       S::Leaving,
       W::Stop,
       kWait,
       5,
       {"CreateStopFile"}},
      {"running, stop request, no stop file can be made",
       S::Running,
       W::Run,
       0,
       Seen().Stop().Refused(A::CreateStopFile),
       S::ForceTerminate,
       W::Stop,
       0,
       5,
       {}},
      {"running, a stop file someone else made",
       S::Running,
       W::Run,
       0,
       Seen().StopFile().ReloadFile(),
       S::Leaving,
       W::Run,
       kWait,
       5,
       {}},
      {"running, nothing new", S::Running, W::Run, 0, Seen(), S::Running, W::Run, 0, 5, {}},
      {"running, reload file",
       S::Running,
       W::Run,
       0,
       Seen().ReloadFile(),
       S::Reloading,
       W::Reload,
       kWait,
       5,
       {"TakeReload"}},

      {"stop asked, child exits", S::Leaving, W::Stop, 4000, Seen().Exit(0), S::Exited, W::Stop,
       kPauseMS, 0, kOnExit},
      // Already asked: a further request changes nothing, and the countdown goes on by what the
      // pass waited on the clock, however early the request ended it.
      {"stop asked, stop asked again",
       S::Leaving,
       W::Stop,
       4000,
       Seen().Stop().Waited(300),
       S::Leaving,
       W::Stop,
       3700,
       5,
       {}},
      {"stop asked, one slice",
       S::Leaving,
       W::Stop,
       4000,
       Seen().Waited(kSliceMS),
       S::Leaving,
       W::Stop,
       2000,
       5,
       {}},
      // A SIGHUP ends the pass early: only the time it took is spent.
      {"stop asked, a pass cut short",
       S::Leaving,
       W::Stop,
       4000,
       Seen().Waited(120),
       S::Leaving,
       W::Stop,
       3880,
       5,
       {}},
      {"stop asked, the last slice",
       S::Leaving,
       W::Stop,
       2000,
       Seen().Waited(kSliceMS),
       S::ForceTerminate,
       W::Stop,
       0,
       5,
       {}},
      {"stop asked, a short last slice",
       S::Leaving,
       W::Stop,
       1500,
       Seen().Waited(1500),
       S::ForceTerminate,
       W::Stop,
       0,
       5,
       {}},
      {"stop asked, the last slice cut short",
       S::Leaving,
       W::Stop,
       1500,
       Seen().Waited(1499),
       S::Leaving,
       W::Stop,
       1,
       5,
       {}},
      {"stop asked with a wait of 0",
       S::Leaving,
       W::Stop,
       0,
       Seen(),
       S::ForceTerminate,
       W::Stop,
       0,
       5,
       {}},
      {"foreign stop file, child exits", S::Leaving, W::Run, 4000, Seen().Exit(4), S::Exited,
       W::Run, kPauseMS, 4, kOnExit},
      // Our own request replaces the other party's: a fresh countdown, and the run ends after.
      {"foreign stop file, stop request",
       S::Leaving,
       W::Run,
       1000,
       Seen().Stop(),
       S::Leaving,
       W::Stop,
       kWait,
       5,
       {"CreateStopFile"}},
      {"foreign stop file, stop request, no stop file",
       S::Leaving,
       W::Run,
       1000,
       Seen().Stop().Refused(A::CreateStopFile),
       S::ForceTerminate,
       W::Stop,
       1000,
       5,
       {}},
      {"foreign stop file, one slice",
       S::Leaving,
       W::Run,
       4000,
       Seen().Waited(kSliceMS),
       S::Leaving,
       W::Run,
       2000,
       5,
       {}},
      {"foreign stop file, time up",
       S::Leaving,
       W::Run,
       2000,
       Seen().Waited(kSliceMS),
       S::ForceTerminate,
       W::Run,
       0,
       5,
       {}},

      // A reload ends with the child: its end restarts it.
      {"reloading, child exits",
       S::Reloading,
       W::Reload,
       4000,
       Seen().Exit(1),
       S::Exited,
       W::Run,
       kPauseMS,
       1,
       {"LogExit", "TermLeftovers", "ReloadEnded"}},
      {"reloading, stop request",
       S::Reloading,
       W::Reload,
       4000,
       Seen().Stop(),
       S::Leaving,
       W::Stop,
       kWait,
       5,
       {"ReloadStopped", "CreateStopFile"}},
      {"reloading, stop request, no stop file",
       S::Reloading,
       W::Reload,
       4000,
       Seen().Stop().Refused(A::CreateStopFile),
       S::ForceTerminate,
       W::Stop,
       4000,
       5,
       {}},
      {"reloading, a stop file appears",
       S::Reloading,
       W::Reload,
       4000,
       Seen().StopFile(),
       S::Leaving,
       W::Run,
       kWait,
       5,
       {"ReloadRestarted"}},
      {"reloading, acknowledged",
       S::Reloading,
       W::Reload,
       4000,
       Seen(),
       S::Running,
       W::Run,
       4000,
       5,
       {"ReloadDone"}},
      {"reloading, one slice",
       S::Reloading,
       W::Reload,
       4000,
       Seen().ReloadFile().Waited(kSliceMS),
       S::Reloading,
       W::Reload,
       2000,
       5,
       {}},
      {"reloading, time up",
       S::Reloading,
       W::Reload,
       2000,
       Seen().ReloadFile().Waited(kSliceMS),
       S::Leaving,
       W::Run,
       kWait,
       5,
       {"ReloadRestarted", "CreateStopFile"}},
      {"reloading, time up, no stop file",
       S::Reloading,
       W::Reload,
       2000,
       Seen().ReloadFile().Waited(kSliceMS).Refused(A::CreateStopFile),
       S::ForceTerminate,
       W::Run,
       0,
       5,
       {}},

      {"force",
       S::ForceTerminate,
       W::Run,
       0,
       Seen(),
       S::Terminating,
       W::Run,
       kTermGraceMS,
       5,
       {"SendTerm"}},
      {"force, SIGTERM refused",
       S::ForceTerminate,
       W::Run,
       0,
       Seen().Refused(A::SendTerm),
       S::Killing,
       W::Run,
       0,
       5,
       {}},
      {"grace, child exits",
       S::Terminating,
       W::Stop,
       kTermGraceMS,
       Seen().KilledBy(SIGTERM).Waited(40),
       S::Exited,
       W::Stop,
       kPauseMS,
       0,
       {"LogForced", "LogExit", "TermLeftovers"}},
      {"grace over",
       S::Terminating,
       W::Run,
       kTermGraceMS,
       Seen().Waited(kTermGraceMS),
       S::Killing,
       W::Run,
       0,
       5,
       {}},
      // A wake-up that ends the pass early leaves the rest of the grace for the next one.
      {"grace, a stop request",
       S::Terminating,
       W::Run,
       kTermGraceMS,
       Seen().Stop().Waited(400),
       S::Terminating,
       W::Stop,
       2600,
       5,
       {}},
      {"grace, the rest of it over",
       S::Terminating,
       W::Stop,
       2600,
       Seen().Waited(2600),
       S::Killing,
       W::Stop,
       0,
       5,
       {}},
      {"kill",
       S::Killing,
       W::Stop,
       0,
       Seen(),
       S::Exited,
       W::Stop,
       kPauseMS,
       1,
       {"SendKill", "LogForced", "LogExit", "TermLeftovers"}},
      // The exit code keeps its last value.
      {"kill refused",
       S::Killing,
       W::Stop,
       0,
       Seen().Refused(A::SendKill),
       S::Finished,
       W::Stop,
       0,
       5,
       {"LogForceFailed", "EndLeftovers", "EndRun"}},

      // A requested stop ends the run with 0, whatever the child's code was.
      {"pause over, stop wanted",
       S::Exited,
       W::Stop,
       0,
       Seen(),
       S::Finished,
       W::Stop,
       0,
       0,
       {"EndLeftovers", "EndRun"}},
      {"pause over, stop asked during it",
       S::Exited,
       W::Run,
       0,
       Seen().Stop(),
       S::Finished,
       W::Stop,
       0,
       0,
       {"EndLeftovers", "EndRun"}},
      {"pause over, restart",
       S::Exited,
       W::Run,
       0,
       Seen(),
       S::Starting,
       W::Run,
       0,
       5,
       {"KillLeftovers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    state.stage = c.stage;
    state.waitLeft = c.waitLeft;
    // No row has a child exit with 5, so a 5 afterwards means the step left the code alone. A
    // child killed by a signal gives 0, a forced SIGKILL gives 1, and a finished stop sets 0.
    state.exitCode = 5;
    // A bare wait time in the place of the limits means that no stop or reload signal is
    // configured and no readiness is awaited: a start leads straight to Running.
    const Transition next = Step(state, c.want, c.seen, kWait);
    EXPECT_EQ(next.state.stage, c.to);
    EXPECT_EQ(next.want, c.wantAfter);
    EXPECT_EQ(next.state.waitLeft, c.waitLeftAfter);
    EXPECT_EQ(next.state.exitCode, c.exitCodeAfter);
    EXPECT_EQ(Names(next.actions), c.actions);
  }
}

// With a stop or reload signal configured: the child is asked by signal as well as by file, a
// stop file that cannot be made is no reason for force, and only a signal that cannot be sent
// is. Without one, the same observations take the rows above.
TEST(SupervisorStep, StopAndReloadSignals) {
  // Has no column for the exit code, because no row here sees a child end.
  struct Case {
    const char* name;
    Stage stage;
    Want want;
    std::uint32_t waitLeft;
    Observation seen;
    Stage to;
    Want wantAfter;
    std::uint32_t waitLeftAfter;
    // The order matters here: the stop file is asked for before the stop signal, so that a child
    // woken by the signal can already find the file.
    std::vector<std::string> actions;
  } cases[] = {
      {"stop request",
       S::Running,
       W::Run,
       0,
       Seen().Stop(),
       S::Leaving,
       W::Stop,
       kWait,
       {"CreateStopFile", "SendStopSignal"}},
      // The wait runs as if the file had been made.
      {"stop request, no stop file",
       S::Running,
       W::Run,
       0,
       Seen().Stop().Refused(A::CreateStopFile),
       S::Leaving,
       W::Stop,
       kWait,
       {"SendStopSignal"}},
      {"stop request, no signal sent",
       S::Running,
       W::Run,
       0,
       Seen().Stop().Refused(A::CreateStopFile).Refused(A::SendStopSignal),
       S::ForceTerminate,
       W::Stop,
       0,
       {}},
      {"stop request while another's stop file is obeyed",
       S::Leaving,
       W::Run,
       3000,
       Seen().Stop(),
       S::Leaving,
       W::Stop,
       kWait,
       {"CreateStopFile", "SendStopSignal"}},
      {"stop request while reloading",
       S::Reloading,
       W::Reload,
       3000,
       Seen().Stop(),
       S::Leaving,
       W::Stop,
       kWait,
       {"ReloadStopped", "CreateStopFile", "SendStopSignal"}},
      {"reload not answered in time",
       S::Reloading,
       W::Reload,
       2000,
       Seen().ReloadFile().Waited(kSliceMS),
       S::Leaving,
       W::Run,
       kWait,
       {"ReloadRestarted", "CreateStopFile", "SendStopSignal"}},
      {"reload not answered, no stop file",
       S::Reloading,
       W::Reload,
       2000,
       Seen().ReloadFile().Waited(kSliceMS).Refused(A::CreateStopFile),
       S::Leaving,
       W::Run,
       kWait,
       {"SendStopSignal"}},
      // Someone else's stop file is no request of the supervisor's: no signal.
      {"another's stop file",
       S::Running,
       W::Run,
       0,
       Seen().StopFile(),
       S::Leaving,
       W::Run,
       kWait,
       {}},
      // The reload signal answers the file at once: the stage stays, the file goes.
      {"reload file",
       S::Running,
       W::Run,
       0,
       Seen().ReloadFile(),
       S::Running,
       W::Run,
       0,
       {"TakeReload", "SendReloadSignal", "ReloadDone", "RemoveReloadFile"}},
      {"reload file, no signal sent",
       S::Running,
       W::Run,
       0,
       Seen().ReloadFile().Refused(A::SendReloadSignal),
       S::Running,
       W::Run,
       0,
       {"ReloadEnded", "RemoveReloadFile"}},
      {"a stop file beats the reload file",
       S::Running,
       W::Run,
       0,
       Seen().StopFile().ReloadFile(),
       S::Leaving,
       W::Run,
       kWait,
       {}},
  };
  // Only the wait and the two signals are set; the readiness fields keep their defaults and are
  // tried in the Readiness test.
  Limits limits;
  limits.waitTime = kWait;
  // With a stop signal set, a refused stop file alone no longer leads to ForceTerminate: the
  // signal is still sent and the child gets its full kWait. Only when both are refused is force
  // used.
  limits.stopSignal = SIGTERM;
  // With a reload signal set, Running answers a reload file within one step, so the file must be
  // removed there; left in place, it would be seen as a new request on the next pass.
  limits.reloadSignal = SIGHUP;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    state.stage = c.stage;
    state.waitLeft = c.waitLeft;
    const Transition next = Step(state, c.want, c.seen, limits);
    EXPECT_EQ(next.state.stage, c.to);
    EXPECT_EQ(next.want, c.wantAfter);
    EXPECT_EQ(next.state.waitLeft, c.waitLeftAfter);
    EXPECT_EQ(Names(next.actions), c.actions);
  }
  // A quiet pass is as quiet with the signals as without.
  for (Stage stage : {S::Running, S::Leaving, S::Reloading, S::Terminating}) {
    State state;
    state.stage = stage;
    // Well above the 300 ms waited below, so no countdown runs out and only the configured signals
    // could make the two results differ.
    state.waitLeft = 4000;
    // The two results are compared with each other, by stage and actions, and not with a fixed
    // expectation; what a quiet pass does in each stage is left to the other tests.
    const Transition with = Step(state, W::Run, Seen().Waited(300), limits);
    const Transition without = Step(state, W::Run, Seen().Waited(300), kWait);
    EXPECT_EQ(with.state.stage, without.state.stage);
    EXPECT_EQ(Names(with.actions), Names(without.actions));
  }
}

// A child that says when it is ready starts in Readying: ready, it runs; not in time, or with
// its descriptor shut first, it failed to start (a quick end) and is forced; a stop or its end
// there is met as while it runs.
TEST(SupervisorStep, Readiness) {
  // Differs from kWait and from the countdowns in the rows, so the start row shows that Readying
  // takes its time from readyTimeout and not from waitTime.
  constexpr std::uint32_t kReady = 3000;
  struct Case {
    const char* name;
    Stage stage;
    std::uint32_t waitLeft;
    Observation seen;
    Stage to;
    std::uint32_t waitLeftAfter;
    // A start that fails counts as a quick end when the failure is seen, on the way to
    // ForceTerminate, and not only when the child has ended. Becoming ready does not clear the
    // count: the row that reaches Running still has 1.
    std::uint32_t quickEndsAfter;  // 1 before each step
    std::vector<std::string> actions;
  } cases[] = {
      {"start",
       S::Starting,
       0,
       Seen(),
       S::Readying,
       kReady,
       1,
       {"LogStart", "ClearRunFiles", "StartChild", "RecordChild"}},
      {"ready",
       S::Readying,
       1200,
       Seen().Ready().Waited(200),
       S::Running,
       1200,
       1,
       {"BecameReady"}},
      {"not yet", S::Readying, 1200, Seen().Waited(200), S::Readying, 1000, 1, {}},
      {"not in time",
       S::Readying,
       1200,
       Seen().Waited(1200),
       S::ForceTerminate,
       0,
       2,
       {"LogNotReady"}},
      {"its descriptor shut first",
       S::Readying,
       1200,
       Seen().ReadyClosed(),
       S::ForceTerminate,
       1200,
       2,
       {"LogReadyClosed"}},
      {"its end beats its readiness", S::Readying, 1200, Seen().Exit(4).Quick().Ready(), S::Exited,
       2 * kPauseMS, 2, kOnExit},
      {"a stop beats its readiness",
       S::Readying,
       1200,
       Seen().Stop().Ready(),
       S::Leaving,
       kWait,
       1,
       {"CreateStopFile", "SendStopSignal"}},
      {"more time asked for",
       S::Readying,
       1200,
       Seen().Extend(9000),
       S::Readying,
       9000,
       1,
       {"ExtendReadyWait"}},
      {"more time than the cap",
       S::Readying,
       1200,
       Seen().Extend(90000),
       S::Readying,
       20000,
       1,
       {"ExtendReadyWait"}},
      {"a reload waits for readiness",
       S::Readying,
       1200,
       Seen().ReloadFile().Waited(100),
       S::Readying,
       1100,
       1,
       {}},
      // A child that told of a reload before tells when this one is done.
      {"reload signal, told before",
       S::Running,
       0,
       Seen().ReloadFile().ReloadsByNotify(),
       S::Reloading,
       kWait,
       1,
       {"TakeReload", "SendReloadSignal"}},
      {"reload signal, never told",
       S::Running,
       0,
       Seen().ReloadFile(),
       S::Running,
       0,
       1,
       {"TakeReload", "SendReloadSignal", "ReloadDone", "RemoveReloadFile"}},
      {"RELOADING=1 then READY=1",
       S::Reloading,
       5000,
       Seen().ReloadFile().NotifyReloaded(),
       S::Running,
       5000,
       1,
       {"ReloadDone", "RemoveReloadFile"}},
      {"a reload that is not told of in time",
       S::Reloading,
       300,
       Seen().ReloadFile().Waited(300),
       S::Leaving,
       kWait,
       1,
       {"ReloadRestarted", "CreateStopFile", "SendStopSignal"}},
  };
  Limits limits;
  limits.waitTime = kWait;
  limits.stopSignal = SIGTERM;
  limits.reloadSignal = SIGHUP;
  // This is what sends a start to Readying instead of Running.
  limits.readiness = true;
  limits.notifyReadiness = true;
  limits.readyTimeout = kReady;
  // Bounds what a child can ask for: 9000 is taken as it is, while 90000 is cut to 20000.
  limits.readyExtendCap = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    state.stage = c.stage;
    state.waitLeft = c.waitLeft;
    // Starting from 1 and not 0 shows both that a failure adds to the count and that other steps
    // keep it, and it makes the pause after the next quick end differ from the plain kPauseMS.
    state.quickEnds = 1;
    // The want is Run in every row, and what the step makes of it is not compared here.
    const Transition next = Step(state, W::Run, c.seen, limits);
    EXPECT_EQ(next.state.stage, c.to);
    EXPECT_EQ(next.state.waitLeft, c.waitLeftAfter);
    EXPECT_EQ(next.state.quickEnds, c.quickEndsAfter);
    EXPECT_EQ(Names(next.actions), c.actions);
  }
  // Without a limit the ready wait is never used up, and asks for no extension.
  limits.readyTimeout = kNoLimit;
  State state;
  state.stage = S::Readying;
  // A mark for an endless wait and not an amount of time: after a pass of kSliceMS it must still
  // be exactly kNoLimit, or the wait would slowly count down like the others.
  state.waitLeft = kNoLimit;
  Transition next = Step(state, W::Run, Seen().Waited(kSliceMS), limits);
  EXPECT_EQ(next.state.stage, S::Readying);
  EXPECT_EQ(next.state.waitLeft, kNoLimit);
  // Taking 5000 here would turn an endless wait into a short one, so the request must change
  // nothing and ask for no ExtendReadyWait.
  next = Step(state, W::Run, Seen().Extend(5000), limits);
  EXPECT_EQ(next.state.waitLeft, kNoLimit);
  EXPECT_TRUE(next.actions.count == 0);
  // Readiness news is news.
  for (const Observation& news :
       {Seen().Ready().o, Seen().ReadyClosed().o, Seen().Extend(1).o, Seen().NotifyReloaded().o})
    EXPECT_FALSE(news.Quiet());
}

TEST(SupervisorStep, RunThatIsOverGoesNowhere) {
  for (Stage stage : {S::Finished, S::GivenUp, S::Aborted}) {
    SCOPED_TRACE(static_cast<int>(stage));
    State state;
    state.stage = stage;
    // A child's end, a stop request and the want Stop would each move a running stage; here they
    // must neither change the stage nor ask for an action.
    const Transition next = Step(state, W::Stop, Seen().Exit(3).Stop(), kWait);
    EXPECT_EQ(next.state.stage, stage);
    EXPECT_EQ(next.actions.count, 0);
    EXPECT_TRUE(IsOver(stage));
  }
}

// The loop skips the step after a quiet pass in a steady stage: that must be exactly where the
// step would keep the stage, the want, the countdown and the exit code and do nothing.
TEST(SupervisorStep, SteadyStagesAreThoseAQuietPassLeavesAsTheyAre) {
  // Visits the stages by number, which needs them to be numbered without gaps and Aborted to be
  // the last; a stage declared after it would not be tried.
  for (unsigned s = 0; s <= static_cast<unsigned>(S::Aborted); ++s) {
    const Stage stage = static_cast<Stage>(s);
    SCOPED_TRACE(s);
    // Stages that are over do not change either, but SteadyWhenQuiet must be false for them, so
    // they start as not kept.
    bool keeps = !IsOver(stage);
    for (Want want : {W::Run, W::Reload, W::Stop}) {
      // Covers no time left, less than a slice, exactly one, just over one and the largest value.
      for (std::uint32_t waitLeft : {0u, 700u, kSliceMS, kSliceMS + 1, 4294967295u}) {
        // Some pairs have the pass last longer than the countdown, such as 2000 waited with 700
        // left.
        for (std::uint32_t waited : {0u, 300u, kSliceMS}) {
          State state;
          state.stage = stage;
          state.waitLeft = waitLeft;
          state.exitCode = 5;
          const Transition next = Step(state, want, Seen().Waited(waited), kWait);
          // One combination that changes anything is enough to make the stage not steady, and it
          // stays so for the rest of the loops. A single try could mislead: a countdown stage
          // looks unchanged when no time was waited, but 300 waited out of 700 shows it counting.
          keeps = keeps && next.state.stage == stage && next.want == want &&
                  next.state.waitLeft == waitLeft && next.state.exitCode == 5 &&
                  next.actions.count == 0;
        }
      }
    }
    // Checked both ways: a stage wrongly called steady would have its countdown or its next move
    // skipped, and one wrongly left out would be stepped for nothing.
    EXPECT_EQ(SteadyWhenQuiet(stage), keeps);
  }
  // The stage a supervisor idles in.
  EXPECT_TRUE(SteadyWhenQuiet(S::Running));

  // Time waited is no news.
  EXPECT_TRUE(Observation().Quiet());
  // A pass that sleeps its whole slice always has time waited. If that counted as news, no pass in
  // Running would be quiet and the shortcut would never apply.
  EXPECT_TRUE(Seen().Waited(kSliceMS).o.Quiet());
  // One fact at a time, so that each alone must break the quiet. Exit(0) has a status of 0 and
  // must count by its childExited flag.
  for (const Observation& news :
       {Seen().Exit(0).o, Seen().Stop().o, Seen().StopFile().o, Seen().ReloadFile().o,
        Seen().Repeated(SIGTERM).o, Seen().Refused(A::CreateStopFile).o}) {
    EXPECT_FALSE(news.Quiet());
  }
}

// The wait is worked out from the state alone, before there is anything to observe. Stages that
// act at once do not wait; the others wait in pieces short enough to notice news, and never longer
// than their countdown.
TEST(SupervisorStep, EachStageWaitsItsOwnWay) {
  struct Case {
    Stage stage;
    std::uint32_t waitLeft;
    WaitKind kind;
    // For Leaving, Reloading and Exited this is the smaller of the countdown and kSliceMS: 60000
    // left gives one slice, 1500 left gives 1500. Running has no countdown and takes a full slice
    // with 0 left, and Terminating waits out its whole grace in one go.
    unsigned ms;
    // True for Running and Reloading, the stages in which a stop or reload file can change the
    // course. In Leaving the child is already on its way out, so the files are not looked at.
    bool looksAtFiles;
  } cases[] = {
      {S::Starting, 0, WaitKind::None, 0, false},
      {S::Running, 0, WaitKind::Watch, kSliceMS, true},
      {S::Leaving, 4294967295u, WaitKind::Watch, kSliceMS, false},
      {S::Leaving, 700, WaitKind::Watch, 700, false},
      // A countdown's last slice is only what is left of it.
      {S::Reloading, 1500, WaitKind::Watch, 1500, true},
      {S::ForceTerminate, 0, WaitKind::None, 0, false},
      {S::Terminating, kTermGraceMS, WaitKind::Watch, kTermGraceMS, false},
      {S::Terminating, 900, WaitKind::Watch, 900, false},
      {S::Killing, 0, WaitKind::None, 0, false},
      // The pause is watched, a slice at a time.
      {S::Exited, 60000, WaitKind::Watch, kSliceMS, false},
      {S::Exited, 1000, WaitKind::Watch, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stage));
    State state;
    state.stage = c.stage;
    state.waitLeft = c.waitLeft;
    const Wait wait = WaitBefore(state);
    EXPECT_EQ(wait.kind, c.kind);
    EXPECT_EQ(wait.ms, c.ms);
    EXPECT_EQ(LooksAtNotifyFiles(c.stage), c.looksAtFiles);
    // The counterpart of the test for runs that are over: a stage that still waits or acts must
    // not end the loop.
    EXPECT_FALSE(IsOver(c.stage));
  }
}

}  // namespace
}  // namespace supervision
