// The supervision loop: the observer of signals, the child's end and the notify files, and the
// carrying out of the transition table's actions.
#include "app/run/supervisor_loop.h"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "app/restart_options.h"
#include "app/signal_names.h"
#include "app/stop_timing.h"
#include "support/convert_int.h"
#include "support/idle_path.h"
#include "support/static_mixed_var.h"

namespace supervision {
namespace {

constexpr std::uint64_t kNsPerMs = 1000000u;
// The longest wait between two looks of a sweep that lets signals in (a SIGCHLD ends it
// earlier), and the nap between two looks of one that keeps them out: a killed process is
// gone within it.
constexpr unsigned kSweepMS = 100;
constexpr unsigned kSweepNapMS = 10;
// A new status text alone is written to the record at most this often: a service that sends
// STATUS= without pause must not make root rewrite a file for each message it sends.
constexpr std::uint64_t kStatusRecordNs = 250 * kNsPerMs;

}  // namespace

// How one sweep of what the service left goes.
struct SweepPlan {
  int firstSignal;
  unsigned killAfterMS;  // from then on every look sends SIGKILL; before it, looks only count
  unsigned boundMS;      // how long it goes on looking in all
  bool watching;         // its waits let signals in: a SIGCHLD ends one, a repeated stop is heard
};

namespace {

// Before a restart, for what ignored the SIGTERM of the child's end. Signals are kept out, so
// that a stop asked for meanwhile reaches the loop's next wait, which it ends at once.
constexpr SweepPlan kBeforeRestart = {SIGKILL, 0, 5000, false};
// At the end of the run: SIGTERM, then SIGKILL after the grace.
constexpr SweepPlan kAtEnd = {SIGTERM, kTermGraceMS, kStopLeftoversMS, true};
// After a repeated stop, while the killed child is waited for too.
constexpr SweepPlan kOnAbort = {SIGKILL, 0, 3000, false};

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
    publishedNow_ = false;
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
    // Only what status shows is worth a write: a countdown's steps are not.
    const bool changed = next.state.stage != state.stage || next.want != want ||
                         next.state.quickEnds != state.quickEnds;
    state = next.state;
    want = next.want;
    if (changed && !publishedNow_ && state.stage != Stage::Finished &&
        state.stage != Stage::Aborted)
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
  statusPending_ = false;
  const bool readying = next.state.stage == Stage::Readying;
  if (readying && p.readyByNs == 0 && next.state.waitLeft != kNoLimit)
    p.readyByNs = signals_.Now() + std::uint64_t{next.state.waitLeft} * kNsPerMs;
  if (!readying)
    p.readyByNs = 0;
  files_.PublishState(p);
}

// Written at once, before the reload file may be removed: whoever asked reads the outcome from
// the record, and must find it there once the file is gone.
void Loop::RecordReload(ReloadOutcome outcome, const Transition& next) {
  published_.reload.outcome = outcome;
  Publish(next);
  publishedNow_ = true;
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
  // Timed by the kernel until something wakes it: a quiet pass reads no clock. From the first
  // early wake-up on, the wait is measured on the clock, so that what is done between the
  // wake-ups counts as waited: a storm of them cannot stretch a countdown.
  const std::uint64_t asked = wait.ms * kNsPerMs;
  std::uint64_t left = asked;
  std::uint64_t start = 0;  // set at the first early wake-up
  bool timed = false;
  bool childSignal = false;
  seen.waitedMS = wait.ms;
  for (;;) {
    const bool woken = signals_.WaitFor(left);
    // Only the child is looked for at each SIGCHLD; every other ended process is collected
    // once, after the wait.
    if (signals_.TakeChildSignal()) {
      childSignal = true;
      child_.ReapChild();
    }
    seen.childExited = child_.TakeExit(seen.childStatus);
    seen.stopRequest = signals_.TakeStopRequest();
    seen.repeatedStop = signals_.TakeRepeatedStop();
    const bool hangup = signals_.TakeHangup();
    const bool told = signals_.TakeReadable() && TakeNotices(state, seen);
    // A readiness descriptor shut by the child's own end: the end is what is reported.
    if (seen.readyClosed && !seen.childExited) {
      child_.ReapChild();
      seen.childExited = child_.TakeExit(seen.childStatus);
    }
    if (!woken) {
      // A status text held back by the flood's limit is written once the wait is quiet.
      if (statusPending_)
        PublishStatus();
      break;
    }
    const std::uint64_t now = signals_.Now();
    if (!timed) {
      // Until now the kernel kept the time: what it waited is what was asked less what is left.
      timed = true;
      start = now - (asked - left);
    }
    const std::uint64_t waited = now - start;
    if (waited >= asked)
      break;
    if (seen.childExited || seen.stopRequest || seen.repeatedStop != 0 || hangup || told) {
      seen.waitedMS = static_cast<std::uint32_t>(waited / kNsPerMs);
      break;
    }
    // Woken only by the end of some other process (a leftover, a killed child collected late),
    // or by a message that changes nothing the table reads: that is no news for the loop, so
    // it does not end the wait.
    left = asked - waited;
  }
  if (childSignal) {
    child_.Reap();
    if (!seen.childExited)
      seen.childExited = child_.TakeExit(seen.childStatus);
  }
  // The clock is read only when the child ended: the idle pass reads none.
  // A child that said it is stopping ends as it meant to.
  if (seen.childExited)
    seen.quickEnd = !published_.stopping && signals_.Now() - published_.childStartedNs <
                                                std::uint64_t{limits_.minUptimeMS} * kNsPerMs;
  seen.reloadsByNotify = reloadsByNotify_;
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
      published_.ready = false;
      published_.stopping = false;
      published_.status = "";
      reloadsByNotify_ = false;
      forkFailureLogged_ = false;
      break;
    case Action::RecordChild:
      files_.RecordChild(child_.Pid());
      files_.TellStart(limits_.table.readiness ? StartFact::Started : StartFact::Up, 0);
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
    case Action::KillLeftovers:
      // Whatever ignored the SIGTERM of the child's end, and whatever came after it.
      EndLeftovers(kBeforeRestart);
      break;
    case Action::EndLeftovers:
      EndLeftovers(kAtEnd);
      break;
    case Action::EndRun:
      child_.EndOutput();
      files_.ClearRunFiles();
      files_.RemoveState();
      files_.Log("Corvane stopped.", true);
      break;
    case Action::GiveUp:
      EndLeftovers(kAtEnd);
      child_.EndOutput();
      files_.ClearRunFiles();
      LogGaveUp(next.state.quickEnds);
      break;
    case Action::EndNow:
      EndOnRepeatedStop(seen.repeatedStop);
      break;
    case Action::SendStopSignal:
      return child_.SendSignal(limits_.table.stopSignal);
    case Action::SendReloadSignal:
      return child_.SendSignal(limits_.table.reloadSignal);
    case Action::TakeReload:
      files_.MarkReloadFile(published_.reload);
      published_.reload.outcome = ReloadOutcome::Pending;
      reloadingNow_ = false;
      break;
    case Action::RemoveReloadFile:
      files_.RemoveReloadFile();
      break;
    case Action::ReloadDone:
      RecordReload(ReloadOutcome::Reloaded, next);
      break;
    case Action::ReloadRestarted:
      RecordReload(ReloadOutcome::Restarted, next);
      break;
    case Action::ReloadEnded:
      RecordReload(ReloadOutcome::Ended, next);
      break;
    case Action::ReloadStopped:
      RecordReload(ReloadOutcome::Stopped, next);
      break;
    case Action::BecameReady:
      published_.ready = true;
      files_.TellStart(StartFact::Ready, 0);
      break;
    case Action::LogNotReady:
      LogNotReady();
      files_.TellStart(StartFact::Late, static_cast<int>(limits_.table.readyTimeout));
      break;
    case Action::LogReadyClosed:
      files_.Log("The process closed its readiness descriptor without a line feed.", true);
      files_.TellStart(StartFact::Closed, 0);
      break;
    case Action::ExtendReadyWait:
      ExtendReadyWait(next);
      break;
  }
  return true;
}

// What the service said is taken in: what only status shows is recorded at once, what the
// table reads is seen by this pass. True when the pass has news for the table.
bool Loop::TakeNotices(const State& state, Observation& seen) {
  if (notices_ == nullptr)
    return false;
  ServiceNews news;
  notices_->Take(child_.Pid(), news);
  bool publish = false;
  if (news.statusChanged) {
    const std::size_t size = std::strlen(news.status) + 1;
    status_.reset(new char[size]);
    std::memcpy(status_.get(), news.status, size);
    published_.status = status_.get();
    statusPending_ = true;
    publish = signals_.Now() - statusPublishedNs_ >= kStatusRecordNs;
  }
  if (news.stopping && !published_.stopping) {
    published_.stopping = true;
    publish = true;
  }
  if (news.reloading) {
    reloadsByNotify_ = true;
    if (state.stage == Stage::Reloading)
      reloadingNow_ = true;
  }
  if (publish)
    PublishStatus();
  switch (state.stage) {
    case Stage::Readying:
      seen.ready = seen.ready || news.ready;
      seen.readyClosed = seen.readyClosed || news.readyClosed;
      if (news.extend)
        seen.extendMS = ExtensionWithinBound(news.extendMS);
      break;
    case Stage::Reloading:
      seen.notifyReloaded =
          seen.notifyReloaded || news.readyAfterReloading || (news.ready && reloadingNow_);
      break;
    default:
      break;
  }
  seen.reloadsByNotify = reloadsByNotify_;
  return seen.ready || seen.readyClosed || seen.extendMS != 0 || seen.notifyReloaded;
}

// A ready wait asked for from now on ends no later than the bound from the child's start, which
// the unit's start time covers: a service cannot make systemd give up on a start the supervisor
// still waits for. Never 0, which would ask for nothing.
std::uint32_t Loop::ExtensionWithinBound(std::uint32_t askedMS) {
  const std::uint64_t elapsedMS = (signals_.Now() - published_.childStartedNs) / kNsPerMs;
  const std::uint64_t bound = limits_.table.readyExtendCap;
  const std::uint64_t room = bound > elapsedMS ? bound - elapsedMS : 1;
  const std::uint64_t granted = std::min<std::uint64_t>(askedMS, room);
  return granted > 0 ? static_cast<std::uint32_t>(granted) : 1;
}

void Loop::PublishStatus() {
  files_.PublishState(published_);
  statusPublishedNs_ = signals_.Now();
  statusPending_ = false;
}

// The new deadline is published, so that the start that waits for readiness waits as long.
void Loop::ExtendReadyWait(const Transition& next) {
  published_.readyByNs = signals_.Now() + std::uint64_t{next.state.waitLeft} * kNsPerMs;
  Publish(next);
  publishedNow_ = true;
}

void Loop::LogNotReady() {
  char number[24];
  Lintara::Convert::Int::ToString(number, sizeof number, limits_.table.readyTimeout, '\0', 10);
  Lintara::StaticMixedVar<char[80]> line;
  line.SetText("Process did not become ready within ");
  line.AppendText(number);
  line.AppendText(" ms.");
  files_.Log(line.Data, true);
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
  files_.TellStart(StartFact::Ended, end.bySignal ? 128 + end.value : end.value);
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

void Loop::EndLeftovers(const SweepPlan& plan) {
  const int found = Sweep(plan, false);
  if (leftovers_ == 0)
    leftovers_ = found;
  LogLeftovers();
}

// Signals what the service left, then looks again and again until nothing of it is left (and,
// untilChildGone, the killed child is reaped) or the plan's time is up: a leftover's own
// children are handed to the supervisor only once it has died, and must not outlive it, while
// one that forks faster than it is killed cannot hold the supervisor up for ever. The clock is
// read only when something was found. Returns how many the first look found.
int Loop::Sweep(const SweepPlan& plan, bool untilChildGone) {
  int left = child_.SignalLeftovers(plan.firstSignal);
  const int found = left;
  const auto remains = [&] { return left > 0 || (untilChildGone && child_.Pid() != 0); };
  if (!remains())
    return found;
  const std::uint64_t start = signals_.Now();
  const std::uint64_t killAt = start + plan.killAfterMS * kNsPerMs;
  const std::uint64_t giveUpAt = start + plan.boundMS * kNsPerMs;
  for (std::uint64_t now = start; now < giveUpAt; now = signals_.Now()) {
    if (plan.watching) {
      const std::uint64_t next = now + kSweepMS * kNsPerMs;
      signals_.WaitUntil(next < giveUpAt ? next : giveUpAt);
      if (const int sig = signals_.TakeRepeatedStop())
        EndOnRepeatedStop(sig);
      if (signals_.TakeChildSignal())
        child_.Reap();
    } else {
      signals_.Nap(kSweepNapMS);
      child_.Reap();
    }
    left = child_.SignalLeftovers(signals_.Now() >= killAt ? SIGKILL : 0);
    if (!remains())
      break;
  }
  return found;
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
  Sweep(kOnAbort, killed);
  files_.ClearPidAndStopFiles();
  files_.RemoveState();
  files_.Log("Service ended by a repeated stop request.", true);
  signals_.EndBySignal(sig);
}

}  // namespace supervision
