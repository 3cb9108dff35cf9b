// The supervision loop: the observer of signals, the child's end and the notify files, and the
// carrying out of the transition table's actions.
#include "app/run/supervisor_loop.h"

#include <sys/wait.h>

#include <csignal>

#include "app/restart_options.h"
#include "app/signal_names.h"
#include "app/stop_timing.h"
#include "support/convert_int.h"
#include "support/idle_path.h"
#include "support/static_mixed_var.h"

namespace supervision {
namespace {

constexpr std::uint64_t kNsPerMs = 1000000u;
// At the end of a run: how often what is left is looked for again, and for how long in all.
constexpr unsigned kSweepMS = 100;
constexpr unsigned kEndLeftoversMS = kStopLeftoversMS;
// After a repeated stop: how long the killed child is waited for, and in what steps.
constexpr unsigned kAbortReapMS = 3000;
constexpr unsigned kAbortNapMS = 10;

}  // namespace

int Loop::Run() {
  State state;
  Want want = Want::Run;
  Observation seen;
  Publish(Transition());
  while (!IsOver(state.stage)) {
    Transition next = Step(state, want, seen, limits_.table);
    // An action that cannot be carried out drops the rest of its transition: the step is taken
    // again from where the loop stood, with the refusal seen. Each refusal is seen once, so
    // this ends.
    for (;;) {
      Action refused = Action::None;
      for (Action action : next.actions) {
        if (!Do(action, next, seen)) {
          refused = action;
          break;
        }
      }
      if (refused == Action::None || (seen.refused & Refusal(refused)) != 0)
        break;
      seen.refused |= Refusal(refused);
      next = Step(state, want, seen, limits_.table);
    }
    // Only what status shows is worth a write: a countdown's slices are not.
    const bool changed = next.state.stage != state.stage || next.want != want ||
                         next.state.quickEnds != state.quickEnds;
    state = next.state;
    want = next.want;
    if (changed && state.stage != Stage::Finished && state.stage != Stage::Aborted)
      Publish(next);
    if (!IsOver(state.stage))
      seen = ObserveNews(state);
  }
  return state.stage == Stage::GivenUp ? kGaveUpExitStatus : state.exitCode;
}

void Loop::Publish(const Transition& next) {
  Published& p = published_;
  const bool pausing = next.state.stage == Stage::Exited && p.stage != Stage::Exited;
  p.stage = next.state.stage;
  p.want = next.want;
  p.child = child_.Pid();
  p.quickEnds = next.state.quickEnds;
  p.pauseMS = next.state.stage == Stage::Exited ? next.state.pauseMS : 0;
  if (pausing)
    p.pauseEndsNs = signals_.Now() + std::uint64_t{next.state.pauseMS} * kNsPerMs;
  files_.PublishState(p);
}

// Most passes see nothing, and in a steady stage nothing is then to be done: the loop watches on
// without a step, so that an idle pass runs no more than the wait and the looks.
LINTARA_IDLE_PATH Observation Loop::ObserveNews(const State& state) {
  Observation seen = Observe(state);
  while (seen.Quiet() && SteadyWhenQuiet(state.stage))
    seen = Observe(state);
  return seen;
}

LINTARA_IDLE_PATH Observation Loop::Observe(const State& state) {
  Observation seen;
  const Wait wait = WaitBefore(state);
  if (wait.kind == WaitKind::None)
    return seen;
  // Timed by the kernel: a quiet pass reads no clock.
  std::uint64_t left = wait.ms * kNsPerMs;
  for (;;) {
    const bool woken = signals_.WaitFor(left);
    // Reaped after every SIGCHLD, and only then: the idle pass asks nothing of the kernel.
    if (signals_.TakeChildSignal())
      child_.Reap();
    seen.childExited = child_.TakeExit(seen.childStatus);
    // The clock is read only when the child ended: the idle pass reads none.
    if (seen.childExited)
      seen.quickEnd = signals_.Now() - published_.childStartedNs <
                      std::uint64_t{limits_.minUptimeMS} * kNsPerMs;
    seen.stopRequest = signals_.TakeStopRequest();
    seen.repeatedStop = signals_.TakeRepeatedStop();
    const bool hangup = signals_.TakeHangup();
    if (!woken || seen.childExited || seen.stopRequest || seen.repeatedStop != 0 || hangup)
      break;
    // Woken only by the end of some other process (a leftover, a killed child collected late):
    // that is no news for the service, so it neither ends the wait nor costs a slice.
  }
  // The rows read the files only after the child's end and a stop request, and the reload file
  // only without a stop file: what they would not read is not looked at.
  if (LooksAtNotifyFiles(state.stage) && !seen.childExited && !seen.stopRequest) {
    seen.stopFile = files_.StopFileExists();
    seen.reloadFile = !seen.stopFile && files_.ReloadFileExists();
  }
  return seen;
}

bool Loop::Do(Action action, const Transition& next, const Observation& seen) {
  switch (action) {
    case Action::None:
      break;
    case Action::LogStart:
      files_.LogStart();
      break;
    case Action::ClearRunFiles:
      files_.ClearRunFiles();
      break;
    case Action::StartChild:
      if (!child_.Start())
        return false;
      ++published_.starts;
      published_.childStartedNs = signals_.Now();
      forkFailureLogged_ = false;
      break;
    case Action::RecordChild:
      files_.RecordChild(child_.Pid());
      break;
    case Action::CreateStopFile:
      return files_.CreateStopFile();
    case Action::SendTerm:
      return child_.Terminate();
    case Action::SendKill:
      return child_.Kill();
    case Action::LogForced:
      files_.Log("Process force terminated.", true);
      break;
    case Action::LogForceFailed:
      files_.Log("Process force termination initiation failed.", true);
      break;
    case Action::LogForkFailed:
      // Once for each run of failures: a machine out of processes would otherwise get a line
      // for every retry.
      if (!forkFailureLogged_)
        files_.Log("An error occurred while attempting to fork() the process to start the service.",
                   true);
      forkFailureLogged_ = true;
      break;
    case Action::LogExit:
      LogExit(next, seen);
      break;
    case Action::TermLeftovers:
      leftovers_ = child_.SignalLeftovers(SIGTERM);
      break;
    case Action::KillLeftovers: {
      // Whatever ignored the SIGTERM of the child's end, and whatever came after it.
      const int left = child_.SignalLeftovers(SIGKILL);
      if (leftovers_ == 0)
        leftovers_ = left;
      LogLeftovers();
      break;
    }
    case Action::EndLeftovers:
      EndLeftovers();
      break;
    case Action::EndRun:
      child_.EndOutput();
      files_.ClearRunFiles();
      files_.RemoveState();
      files_.Log("Corvane stopped.", true);
      break;
    case Action::GiveUp:
      EndLeftovers();
      child_.EndOutput();
      files_.ClearRunFiles();
      LogGaveUp(next.state.quickEnds);
      break;
    case Action::EndNow:
      EndOnRepeatedStop(seen.repeatedStop);
      break;
  }
  return true;
}

// A child that a signal ended says which; the run's exit status stays as the table sets it.
void Loop::LogExit(const Transition& next, const Observation& seen) {
  EndOfChild& end = published_.lastEnd;
  end.known = true;
  end.atNs = signals_.Now();
  end.bySignal = seen.childExited && WIFSIGNALED(seen.childStatus);
  end.value = end.bySignal ? WTERMSIG(seen.childStatus) : next.state.exitCode;
  char number[24];
  Lintara::Convert::Int::ToString(number, sizeof number, end.value, '\0', 10);
  Lintara::StaticMixedVar<char[80]> line;
  if (end.bySignal) {
    const char* name = SignalName(end.value);
    line.SetText("Process terminated by signal ");
    line.AppendText(number);
    line.AppendText(" (");
    line.AppendText(name != nullptr ? name : "unknown");
    line.AppendText(").");
  } else {
    line.SetText("Process terminated with exit code ");
    line.AppendText(number);
    line.AppendChar('.');
  }
  files_.Log(line.Data, true);
}

void Loop::LogGaveUp(std::uint32_t quickEnds) {
  char count[24];
  Lintara::Convert::Int::ToString(count, sizeof count, quickEnds, '\0', 10);
  Lintara::StaticMixedVar<char[80]> line;
  line.SetText("Gave up after ");
  line.AppendText(count);
  line.AppendText(" quick restarts.");
  files_.Log(line.Data, true);
}

// SIGTERM, SIGKILL after at most the grace, and again at whatever turns up later, until nothing
// is left or the time is up: a leftover that forks faster than it is killed cannot hold up the
// end of the run for ever.
void Loop::EndLeftovers() {
  const std::uint64_t start = signals_.Now();
  const std::uint64_t killAt = start + kTermGraceMS * kNsPerMs;
  const std::uint64_t giveUpAt = start + kEndLeftoversMS * kNsPerMs;
  int left = child_.SignalLeftovers(SIGTERM);
  if (leftovers_ == 0)
    leftovers_ = left;
  while (left > 0) {
    const std::uint64_t now = signals_.Now();
    if (now >= giveUpAt)
      break;
    const std::uint64_t next = now + kSweepMS * kNsPerMs;
    signals_.WaitUntil(next < giveUpAt ? next : giveUpAt);
    if (const int sig = signals_.TakeRepeatedStop())
      EndOnRepeatedStop(sig);
    if (signals_.TakeChildSignal())
      child_.Reap();
    left = child_.SignalLeftovers(signals_.Now() >= killAt ? SIGKILL : 0);
  }
  LogLeftovers();
}

void Loop::LogLeftovers() {
  if (leftovers_ <= 0)
    return;
  char count[24];
  Lintara::Convert::Int::ToString(count, sizeof count, leftovers_, '\0', 10);
  Lintara::StaticMixedVar<char[80]> line;
  line.SetText("Ended ");
  line.AppendText(count);
  line.AppendText(leftovers_ == 1 ? " leftover process of the service."
                                  : " leftover processes of the service.");
  files_.Log(line.Data, true);
  leftovers_ = 0;
}

// A stop that was asked for again (an administrator who interrupted a stop that waited too long
// and ran it again): the service is ended with the supervisor, never left behind unsupervised.
void Loop::EndOnRepeatedStop(int sig) {
  const bool killed = child_.Kill();
  child_.SignalLeftovers(SIGKILL);
  for (unsigned waited = 0; killed && child_.Pid() != 0 && waited < kAbortReapMS;
       waited += kAbortNapMS) {
    signals_.Nap(kAbortNapMS);
    child_.Reap();
  }
  files_.ClearPidAndStopFiles();
  files_.RemoveState();
  files_.Log("Service ended by a repeated stop request.", true);
  signals_.EndBySignal(sig);
}

}  // namespace supervision
