// The supervision loop on a fake clock, with a fake child and fake files: whole runs as timed
// traces of what the loop did, so that its pacing shows (slices, countdowns, the grace, the
// pause) as well as its order.
#include "app/run/supervisor_loop.h"

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace supervision {
namespace {

constexpr std::uint64_t kNs = 1000000;  // per millisecond

// How the fake child and what it leaves behind behave. Times in ms; -1: never.
struct Behaviour {
  long exitAfter = -1;             // ends by itself this long after each start...
  int exitStatus = 0;              // ...with this wait status
  long leaveOnStopFile = 10;       // ends with status 0 this long after its stop file appears
  long ackReload = -1;             // deletes the reload file this long after it appears
  long endOnTerm = 10;             // ends by SIGTERM this long after it
  int startsBeforeForkFails = -1;  // after this many starts, forks fail...
  int forkFailures = 1 << 30;      // ...this many times in a row, then work again
  bool stopFileRefused = false;
  bool killRefused = false;
  int leftoversPerEnd = 0;   // processes each child leaves behind
  int leftoversAtStart = 0;  // processes each child starts that are leftovers from the start on
  int handedOver = 0;        // per child: processes handed over once the leftovers are ended
  bool leftoversIgnoreTerm = false;
  bool leftoversRespawn = false;  // killed ones are replaced at once
  long reapCostMs = 0;            // what collecting every ended child takes (many children)
  long endOnStopSignal = -1;      // ends with status 0 this long after the stop signal
  bool signalRefused = false;     // no signal reaches the child
};

enum class Event {
  StopSignal,       // SIGINT or SIGTERM to the supervisor
  Hangup,           // SIGHUP
  OtherEnds,        // SIGCHLD for a process that is not the child
  RepeatedStop,     // the same stop signal again
  ForeignStopFile,  // someone else makes the stop file
  ReloadFile,       // the reload action makes the reload file
};

struct Scheduled {
  long at;
  Event event;
};

int ExitStatus(int code) {
  return code << 8;
}

class FakeWorld : public Child, public Signals, public RunFiles {
 public:
  explicit FakeWorld(const Behaviour& behaviour) : b_(behaviour) {}

  void Schedule(const Scheduled& s) {
    Add(static_cast<std::uint64_t>(s.at) * kNs, Kind::Outer, s.event, 0, 0);
  }
  const std::vector<std::string>& Trace() const { return trace_; }
  int ClockReads() const { return clockReads_; }
  int ReapLoops() const { return reapLoops_; }

  // Child
  bool Start() override {
    if (starts_ == b_.startsBeforeForkFails && failedForks_ < b_.forkFailures) {
      ++failedForks_;
      return false;
    }
    ++starts_;
    pid_ = 100 + starts_;
    ended_ = false;
    accounted_ = false;
    leftovers_ += b_.leftoversAtStart;
    handedOver_ = b_.handedOver;
    if (b_.exitAfter >= 0)
      Add(now_ + b_.exitAfter * kNs, Kind::ChildEnds, Event::OtherEnds, pid_, b_.exitStatus);
    return true;
  }
  pid_t Pid() const override { return pid_; }
  bool Terminate() override {
    if (pid_ == 0)
      return false;
    Note("SIGTERM");
    if (b_.endOnTerm >= 0)
      Add(now_ + b_.endOnTerm * kNs, Kind::ChildEnds, Event::OtherEnds, pid_, SIGTERM);
    return true;
  }
  bool SendSignal(int sig) override {
    if (pid_ == 0 || b_.signalRefused)
      return false;
    Note("signal " + std::to_string(sig) + " to the child");
    if (sig == SIGTERM && b_.endOnStopSignal >= 0)
      Add(now_ + b_.endOnStopSignal * kNs, Kind::ChildEnds, Event::OtherEnds, pid_, 0);
    return true;
  }
  bool Kill() override {
    if (pid_ == 0 || b_.killRefused)
      return false;
    Note("SIGKILL");
    accounted_ = true;
    // Dead a moment later: the loop does not wait for it.
    Add(now_ + kNs, Kind::ChildEnds, Event::OtherEnds, pid_, SIGKILL);
    Reap();
    return true;
  }
  void Reap() override {
    ++reapLoops_;
    now_ += static_cast<std::uint64_t>(b_.reapCostMs) * kNs;
    ReapChild();
  }
  void ReapChild() override {
    if (!ended_ || pid_ == 0)
      return;
    pid_ = 0;
    if (!accounted_)
      exitPending_ = true;
  }
  bool TakeExit(int& status) override {
    if (!exitPending_)
      return false;
    exitPending_ = false;
    status = endStatus_;
    return true;
  }
  int SignalLeftovers(int sig) override {
    const int found = leftovers_;
    if (found > 0 && sig != 0)
      Note(std::string(sig == SIGTERM ? "SIGTERM" : "SIGKILL") + " to " + std::to_string(found) +
           " leftovers");
    if ((sig == SIGTERM && !b_.leftoversIgnoreTerm) || (sig == SIGKILL && !b_.leftoversRespawn)) {
      // Their own children are the supervisor's only now: the next look finds them.
      leftovers_ = found > 0 ? handedOver_ : 0;
      if (found > 0)
        handedOver_ = 0;
    }
    return found;
  }
  void EndOutput() override {}

  // Signals
  std::uint64_t Now() override {
    ++clockReads_;
    return now_;
  }
  bool WaitUntil(std::uint64_t deadline) override {
    if (fired_) {
      fired_ = false;
      return true;
    }
    if (RunEventsUntil(deadline, true)) {
      fired_ = false;
      return true;
    }
    now_ = deadline > now_ ? deadline : now_;
    return false;
  }
  bool WaitFor(std::uint64_t& nsLeft) override {
    const std::uint64_t deadline = now_ + nsLeft;
    const bool woken = WaitUntil(deadline);
    nsLeft = deadline > now_ ? deadline - now_ : 0;
    return woken;
  }
  void Pause(unsigned ms) override {
    const std::uint64_t end = now_ + ms * kNs;
    RunEventsUntil(end, false);
    now_ = end;
  }
  void Nap(unsigned ms) override { Pause(ms); }
  bool TakeStopRequest() override { return Take(stop_); }
  bool TakeChildSignal() override { return Take(childSignal_); }
  bool TakeHangup() override { return Take(hangup_); }
  int TakeRepeatedStop() override {
    const int sig = repeated_;
    repeated_ = 0;
    return sig;
  }
  void EndBySignal(int sig) override { Note("ended by signal " + std::to_string(sig)); }

  // RunFiles
  bool StopFileExists() override { return stopFile_; }
  bool ReloadFileExists() override { return reloadFile_; }
  bool CreateStopFile() override {
    if (b_.stopFileRefused)
      return false;
    Note("stop file");
    StopFileAppears();
    return true;
  }
  void ClearRunFiles() override {
    stopFile_ = false;
    reloadFile_ = false;
  }
  void ClearPidAndStopFiles() override { stopFile_ = false; }
  void RecordChild(pid_t child) override { EXPECT_EQ(child, pid_); }
  void Log(const char* message, bool) override { Note(message); }
  void LogStart() override { Note("Starting process"); }
  void MarkReloadFile(ReloadMark& mark) override {
    mark = ReloadMark();
    mark.inode = reloadFile_ ? ++reloads_ : 0;
  }
  void RemoveReloadFile() override {
    Note("reload file removed");
    reloadFile_ = false;
  }
  // Each new outcome of a reload, as whoever asked reads it in the record.
  void PublishState(const Published& published) override {
    static const char* const kNames[] = {"pending", "reloaded", "restarted", "ended", "stopped"};
    const std::string outcome = std::to_string(published.reload.inode) + " " +
                                kNames[static_cast<unsigned>(published.reload.outcome)];
    if (published.reload.inode != 0 && outcome != lastOutcome_)
      Note("reload " + outcome);
    lastOutcome_ = outcome;
  }

 private:
  enum class Kind { Outer, ChildEnds, ChildLeaves, ReloadGone };
  struct Pending {
    std::uint64_t at;
    Kind kind;
    Event event;
    pid_t pid;
    int status;
  };

  void Add(std::uint64_t at, Kind kind, Event event, pid_t pid, int status) {
    pending_.push_back({at, kind, event, pid, status});
  }
  static bool Take(bool& flag) {
    const bool was = flag;
    flag = false;
    return was;
  }
  void Note(const std::string& what) { trace_.push_back(std::to_string(now_ / kNs) + " " + what); }
  void StopFileAppears() {
    stopFile_ = true;
    if (pid_ != 0 && !ended_ && b_.leaveOnStopFile >= 0)
      Add(now_ + b_.leaveOnStopFile * kNs, Kind::ChildEnds, Event::OtherEnds, pid_, 0);
  }

  // Runs the pending events up to deadline in time order; with stopAtSignal, only up to the
  // first that sends the supervisor a signal, the clock then at its time. True when a signal came.
  bool RunEventsUntil(std::uint64_t deadline, bool stopAtSignal) {
    for (;;) {
      std::size_t next = pending_.size();
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].at <= deadline &&
            (next == pending_.size() || pending_[i].at < pending_[next].at))
          next = i;
      }
      if (next == pending_.size())
        return false;
      const Pending p = pending_[next];
      pending_.erase(pending_.begin() + static_cast<long>(next));
      if (p.at > now_)
        now_ = p.at;
      if (Happen(p)) {
        fired_ = true;
        if (stopAtSignal)
          return true;
      }
    }
  }

  // True when it sends the supervisor a signal.
  bool Happen(const Pending& p) {
    switch (p.kind) {
      case Kind::ChildEnds:
        if (p.pid != pid_ || ended_)
          return false;
        ended_ = true;
        endStatus_ = p.status;
        leftovers_ += b_.leftoversPerEnd;
        childSignal_ = true;
        return true;
      case Kind::ReloadGone:
        reloadFile_ = false;
        return false;
      case Kind::ChildLeaves:
        return false;
      case Kind::Outer:
        break;
    }
    switch (p.event) {
      case Event::StopSignal:
        stop_ = true;
        return true;
      case Event::Hangup:
        hangup_ = true;
        return true;
      case Event::OtherEnds:
        childSignal_ = true;
        return true;
      case Event::RepeatedStop:
        repeated_ = SIGTERM;
        return true;
      case Event::ForeignStopFile:
        StopFileAppears();
        return false;
      case Event::ReloadFile:
        reloadFile_ = true;
        if (b_.ackReload >= 0)
          Add(now_ + b_.ackReload * kNs, Kind::ReloadGone, Event::OtherEnds, 0, 0);
        return false;
    }
    return false;
  }

  const Behaviour b_;
  std::uint64_t now_ = 0;
  std::vector<Pending> pending_;
  std::vector<std::string> trace_;
  bool fired_ = false;  // a signal came that no wait has seen yet
  bool stop_ = false, childSignal_ = false, hangup_ = false;
  int repeated_ = 0;
  int starts_ = 0;
  int failedForks_ = 0;
  pid_t pid_ = 0;
  bool ended_ = false, accounted_ = false, exitPending_ = false;
  int endStatus_ = 0;
  int leftovers_ = 0;
  int handedOver_ = 0;
  int clockReads_ = 0;
  int reapLoops_ = 0;
  bool stopFile_ = false, reloadFile_ = false;
  std::uint64_t reloads_ = 0;
  std::string lastOutcome_;
};

std::vector<Scheduled> Every(long from, long to, long step, Event event) {
  std::vector<Scheduled> events;
  for (long at = from; at <= to; at += step)
    events.push_back({at, event});
  return events;
}

std::vector<Scheduled> Plus(std::vector<Scheduled> a, const std::vector<Scheduled>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Outcome {
  std::vector<std::string> trace;
  int exitCode;
  int clockReads;
  int reapLoops;
};

Outcome Supervise(const Behaviour& behaviour, const std::vector<Scheduled>& events,
                  const RunLimits& limits) {
  FakeWorld world(behaviour);
  for (const Scheduled& s : events)
    world.Schedule(s);
  Loop loop(world, world, world, limits);
  const int code = loop.Run();
  return {world.Trace(), code, world.ClockReads(), world.ReapLoops()};
}

Outcome Supervise(const Behaviour& behaviour, const std::vector<Scheduled>& events,
                  std::uint32_t waitTime) {
  RunLimits limits;
  limits.table.waitTime = waitTime;
  return Supervise(behaviour, events, limits);
}

TEST(SupervisorLoop, WholeRunsOnAFakeClock) {
  Behaviour exits3;
  exits3.exitAfter = 500;
  exits3.exitStatus = ExitStatus(3);
  Behaviour ignoresStopFile;
  ignoresStopFile.leaveOnStopFile = -1;
  Behaviour ignoresAll = ignoresStopFile;
  ignoresAll.endOnTerm = -1;
  Behaviour noAck;
  Behaviour acks;
  acks.ackReload = 1500;
  Behaviour slowToLeave;
  slowToLeave.leaveOnStopFile = 2000;
  Behaviour forkFailsTwice;
  forkFailsTwice.startsBeforeForkFails = 0;
  forkFailsTwice.forkFailures = 2;
  Behaviour noStopFile;
  noStopFile.stopFileRefused = true;
  Behaviour unkillable = ignoresAll;
  unkillable.killRefused = true;

  struct Case {
    const char* name;
    Behaviour behaviour;
    std::vector<Scheduled> events;
    std::uint32_t waitTime;
    std::vector<std::string> trace;
    int exitCode;
  } cases[] = {
      // The stop signal cuts the running slice short; the child's end cuts the countdown short.
      {"stop request, the child leaves in time",
       Behaviour(),
       {{5000, Event::StopSignal}},
       5000,
       {"0 Starting process", "5000 stop file", "5010 Process terminated with exit code 0.",
        "6010 Corvane stopped."},
       0},
      {"the child ends by itself and is started again after the pause",
       exits3,
       {{1800, Event::StopSignal}},
       5000,
       {"0 Starting process", "500 Process terminated with exit code 3.", "1500 Starting process",
        "1800 stop file", "1810 Process terminated with exit code 0.", "2810 Corvane stopped."},
       0},
      // The pause is watched: the stop ends it at once.
      // The run ends as asked: its status is 0, the child's code stays in the log.
      {"a stop during the pause ends the run",
       exits3,
       {{700, Event::StopSignal}},
       5000,
       {"0 Starting process", "500 Process terminated with exit code 3.", "700 Corvane stopped."},
       0},
      {"ignores the stop file: SIGTERM when the wait is used up",
       ignoresStopFile,
       {{1000, Event::StopSignal}},
       6000,
       {"0 Starting process", "1000 stop file", "7000 SIGTERM", "7010 Process force terminated.",
        "7010 Process terminated by signal 15 (TERM).", "8010 Corvane stopped."},
       0},
      // An early wake-up costs only the time it took: the countdown is kept on the clock.
      {"repeated SIGHUP leaves the countdown as it was",
       ignoresStopFile,
       {{1000, Event::StopSignal},
        {1100, Event::Hangup},
        {1200, Event::Hangup},
        {1300, Event::Hangup},
        {4100, Event::Hangup}},
       6000,
       {"0 Starting process", "1000 stop file", "7000 SIGTERM", "7010 Process force terminated.",
        "7010 Process terminated by signal 15 (TERM).", "8010 Corvane stopped."},
       0},
      // Nor do they cut the grace after SIGTERM short, and neither does another stop signal.
      {"SIGHUP and a second stop signal in the grace",
       ignoresAll,
       {{1000, Event::StopSignal}, {2000, Event::Hangup}, {2500, Event::StopSignal}},
       0,
       {"0 Starting process", "1000 stop file", "1000 SIGTERM", "4000 SIGKILL",
        "4000 Process force terminated.", "4000 Process terminated with exit code 1.",
        "5000 Corvane stopped."},
       0},
      // Leftovers ending all the time: neither the countdown nor the grace notices.
      {"SIGCHLD of other processes costs no slice and ends no grace",
       ignoresAll,
       Plus({{1000, Event::StopSignal}}, Every(1050, 12000, 100, Event::OtherEnds)),
       4000,
       {"0 Starting process", "1000 stop file", "5000 SIGTERM", "8000 SIGKILL",
        "8000 Process force terminated.", "8000 Process terminated with exit code 1.",
        "9000 Corvane stopped."},
       0},
      {"wait 0, SIGTERM ignored: SIGKILL after the grace",
       ignoresAll,
       {{1000, Event::StopSignal}},
       0,
       {"0 Starting process", "1000 stop file", "1000 SIGTERM", "4000 SIGKILL",
        "4000 Process force terminated.", "4000 Process terminated with exit code 1.",
        "5000 Corvane stopped."},
       0},
      // Counted down like any other value: about 49.7 days of nominal slices.
      {"the default wait of 4294967295 ms",
       ignoresStopFile,
       {{1000, Event::StopSignal}},
       4294967295u,
       {"0 Starting process", "1000 stop file", "4294968295 SIGTERM",
        "4294968305 Process force terminated.",
        "4294968305 Process terminated by signal 15 (TERM).", "4294969305 Corvane stopped."},
       0},
      // Seen on the next pass; the wait used up two slices later, then the child is asked to
      // leave and started again.
      {"a reload not acknowledged",
       noAck,
       {{1000, Event::ReloadFile}, {8000, Event::StopSignal}},
       3000,
       {"0 Starting process", "2000 reload 1 pending", "5000 reload 1 restarted", "5000 stop file",
        "5010 Process terminated with exit code 0.", "6010 Starting process", "8000 stop file",
        "8010 Process terminated with exit code 0.", "9010 Corvane stopped."},
       0},
      // Nothing is logged; the record alone tells the reload action.
      {"a reload acknowledged logs nothing",
       acks,
       {{1000, Event::ReloadFile}, {6000, Event::StopSignal}},
       3000,
       {"0 Starting process", "2000 reload 1 pending", "4000 reload 1 reloaded", "6000 stop file",
        "6010 Process terminated with exit code 0.", "7010 Corvane stopped."},
       0},
      // The run goes on: the child leaves and is started again.
      {"a third party's stop file",
       slowToLeave,
       {{1000, Event::ForeignStopFile}, {5000, Event::StopSignal}},
       10000,
       {"0 Starting process", "3000 Process terminated with exit code 0.", "4000 Starting process",
        "5000 stop file", "7000 Process terminated with exit code 0.", "8000 Corvane stopped."},
       0},
      {"a third party's stop file that the child ignores",
       ignoresStopFile,
       {{1000, Event::ForeignStopFile}, {5000, Event::StopSignal}},
       1000,
       {"0 Starting process", "3000 SIGTERM", "3010 Process force terminated.",
        "3010 Process terminated by signal 15 (TERM).", "4010 Starting process", "5000 stop file",
        "6000 SIGTERM", "6010 Process force terminated.",
        "6010 Process terminated by signal 15 (TERM).", "7010 Corvane stopped."},
       0},
      // Retried after the back-off's pause, said once.
      {"fork fails for a while",
       forkFailsTwice,
       {{5000, Event::StopSignal}},
       5000,
       {"0 Starting process",
        "0 An error occurred while attempting to fork() the process to start the service.",
        "1000 Starting process", "3000 Starting process", "5000 stop file",
        "5010 Process terminated with exit code 0.", "6010 Corvane stopped."},
       0},
      {"no stop file can be made: forced at once",
       noStopFile,
       {{1000, Event::StopSignal}},
       5000,
       {"0 Starting process", "1000 SIGTERM", "1010 Process force terminated.",
        "1010 Process terminated by signal 15 (TERM).", "2010 Corvane stopped."},
       0},
      {"SIGKILL cannot be sent",
       unkillable,
       {{1000, Event::StopSignal}},
       0,
       {"0 Starting process", "1000 stop file", "1000 SIGTERM",
        "4000 Process force termination initiation failed.", "4000 Corvane stopped."},
       0},
      {"a repeated stop ends the service with the supervisor",
       ignoresAll,
       {{1000, Event::StopSignal}, {1500, Event::RepeatedStop}},
       10000,
       {"0 Starting process", "1000 stop file", "1500 SIGKILL",
        "1510 Service ended by a repeated stop request.", "1510 ended by signal 15"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Supervise(c.behaviour, c.events, c.waitTime);
    EXPECT_EQ(run.trace, c.trace);
    EXPECT_EQ(run.exitCode, c.exitCode);
  }
}

// A program that never looks at the notify files, asked by signals: a stop reaches it at once and
// the unlimited wait never runs out; a reload is answered in the pass that sees the file (a
// SIGHUP to the supervisor makes that pass at once), the file removed only after the outcome is
// recorded.
TEST(SupervisorLoop, StopAndReloadBySignal) {
  Behaviour deaf;
  deaf.leaveOnStopFile = -1;
  deaf.endOnStopSignal = 20;
  Behaviour noStopFile = deaf;
  noStopFile.stopFileRefused = true;
  Behaviour unreachable = deaf;
  unreachable.signalRefused = true;
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::vector<Scheduled> events;
    std::vector<std::string> trace;
  } cases[] = {
      {"stop",
       deaf,
       {{1000, Event::StopSignal}},
       {"0 Starting process", "1000 stop file", "1000 signal 15 to the child",
        "1020 Process terminated with exit code 0.", "2020 Corvane stopped."}},
      {"stop without a stop file",
       noStopFile,
       {{1000, Event::StopSignal}},
       {"0 Starting process", "1000 signal 15 to the child",
        "1020 Process terminated with exit code 0.", "2020 Corvane stopped."}},
      {"stop, the signal cannot be sent",
       unreachable,
       {{1000, Event::StopSignal}},
       {"0 Starting process", "1000 stop file", "1000 SIGTERM", "1010 Process force terminated.",
        "1010 Process terminated by signal 15 (TERM).", "2010 Corvane stopped."}},
      {"reload, woken at once",
       deaf,
       {{1000, Event::ReloadFile}, {1000, Event::Hangup}, {5000, Event::StopSignal}},
       {"0 Starting process", "1000 signal 1 to the child", "1000 reload 1 reloaded",
        "1000 reload file removed", "5000 stop file", "5000 signal 15 to the child",
        "5020 Process terminated with exit code 0.", "6020 Corvane stopped."}},
      {"reload at the next pass, then again",
       deaf,
       {{1000, Event::ReloadFile}, {3000, Event::ReloadFile}, {5000, Event::StopSignal}},
       {"0 Starting process", "2000 signal 1 to the child", "2000 reload 1 reloaded",
        "2000 reload file removed", "4000 signal 1 to the child", "4000 reload 2 reloaded",
        "4000 reload file removed", "5000 stop file", "5000 signal 15 to the child",
        "5020 Process terminated with exit code 0.", "6020 Corvane stopped."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLimits limits;
    limits.table.stopSignal = SIGTERM;
    limits.table.reloadSignal = SIGHUP;
    const Outcome run = Supervise(c.behaviour, c.events, limits);
    EXPECT_EQ(run.trace, c.trace);
    EXPECT_EQ(run.exitCode, 0);
  }
}

// A child that keeps ending soon after its start: each quick end in a row doubles the pause, up
// to the ceiling; a run of the minimum uptime starts the count again; the start limit ends the
// run with status 3.
TEST(SupervisorLoop, QuickEndsBackOffAndGiveUp) {
  Behaviour exitsAtOnce;
  exitsAtOnce.exitAfter = 500;
  exitsAtOnce.exitStatus = ExitStatus(2);
  Behaviour killedAtOnce;
  killedAtOnce.exitAfter = 500;
  killedAtOnce.exitStatus = SIGKILL;
  const std::string exit2 = " Process terminated with exit code 2.";

  struct Case {
    const char* name;
    Behaviour behaviour;
    std::vector<Scheduled> events;
    std::uint32_t minUptime, maxDelay, startLimit;
    std::vector<std::string> trace;
    int exitCode;
  } cases[] = {
      {"pauses of 1, 2, 4 and 8 s; a stop during the last ends it at once",
       exitsAtOnce,
       {{16000, Event::StopSignal}},
       10000,
       60000,
       0,
       {"0 Starting process", "500" + exit2, "1500 Starting process", "2000" + exit2,
        "4000 Starting process", "4500" + exit2, "8500 Starting process", "9000" + exit2,
        "16000 Corvane stopped."},
       0},
      {"the ceiling holds the pause",
       exitsAtOnce,
       {{9000, Event::StopSignal}},
       10000,
       2500,
       0,
       {"0 Starting process", "500" + exit2, "1500 Starting process", "2000" + exit2,
        "4000 Starting process", "4500" + exit2, "7000 Starting process", "7500" + exit2,
        "9000 Corvane stopped."},
       0},
      // -maxdelay=1000: the fixed pause of one second.
      {"a ceiling of 1 s is the fixed pause",
       exitsAtOnce,
       {{4000, Event::StopSignal}},
       10000,
       1000,
       0,
       {"0 Starting process", "500" + exit2, "1500 Starting process", "2000" + exit2,
        "3000 Starting process", "3500" + exit2, "4000 Corvane stopped."},
       0},
      // Up for the minimum uptime: not a quick end, the pause stays 1 s.
      {"runs of the minimum uptime do not back off",
       exitsAtOnce,
       {{4000, Event::StopSignal}},
       400,
       60000,
       2,
       {"0 Starting process", "500" + exit2, "1500 Starting process", "2000" + exit2,
        "3000 Starting process", "3500" + exit2, "4000 Corvane stopped."},
       0},
      {"the start limit gives up",
       exitsAtOnce,
       {},
       10000,
       60000,
       3,
       {"0 Starting process", "500" + exit2, "1500 Starting process", "2000" + exit2,
        "4000 Starting process", "4500" + exit2, "4500 Gave up after 3 quick restarts."},
       3},
      // The log names the signal; the run's status stays what it was (0 for a signal).
      {"a child killed by a signal",
       killedAtOnce,
       {{1000, Event::StopSignal}},
       10000,
       60000,
       0,
       {"0 Starting process", "500 Process terminated by signal 9 (KILL).",
        "1000 Corvane stopped."},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLimits limits;
    limits.table.waitTime = 5000;
    limits.minUptimeMS = c.minUptime;
    limits.table.maxDelayMS = c.maxDelay;
    limits.table.startLimit = c.startLimit;
    const Outcome run = Supervise(c.behaviour, c.events, limits);
    EXPECT_EQ(run.trace, c.trace);
    EXPECT_EQ(run.exitCode, c.exitCode);
  }
}

TEST(SupervisorLoop, LeftoversAreEndedWithoutChangingThePacing) {
  Behaviour two;
  two.exitAfter = 500;
  two.leftoversPerEnd = 2;
  two.leftoversIgnoreTerm = true;
  Behaviour stubborn;
  stubborn.leftoversPerEnd = 1;
  stubborn.leftoversIgnoreTerm = true;
  Behaviour respawning = stubborn;
  respawning.leftoversRespawn = true;
  Behaviour polite;
  polite.leftoversPerEnd = 3;
  Behaviour handsOver = two;
  handsOver.leftoversPerEnd = 1;
  handsOver.handedOver = 1;
  Behaviour abortedWithLeftovers;
  abortedWithLeftovers.leaveOnStopFile = -1;
  abortedWithLeftovers.endOnTerm = -1;
  abortedWithLeftovers.leftoversAtStart = 1;
  abortedWithLeftovers.handedOver = 1;

  struct Case {
    const char* name;
    Behaviour behaviour;
    std::vector<Scheduled> events;
    std::vector<std::string> trace;
  } cases[] = {
      // SIGTERM as the exit is logged, SIGKILL as the pause ends: the restart is not delayed.
      // After the SIGKILL, one more look (a nap later) finds nothing.
      {"before a restart",
       two,
       {{1700, Event::StopSignal}},
       {"0 Starting process", "500 Process terminated with exit code 0.",
        "500 SIGTERM to 2 leftovers", "1500 SIGKILL to 2 leftovers",
        "1510 Ended 2 leftover processes of the service.", "1510 Starting process",
        "1700 stop file", "1710 Process terminated with exit code 0.",
        "1710 SIGTERM to 2 leftovers", "2710 SIGTERM to 2 leftovers", "5710 SIGKILL to 2 leftovers",
        "5810 Ended 2 leftover processes of the service.", "5810 Corvane stopped."}},
      // Gone at the first SIGTERM: nothing waits at the end.
      {"leftovers that leave when asked",
       polite,
       {{1000, Event::StopSignal}},
       {"0 Starting process", "1000 stop file", "1010 Process terminated with exit code 0.",
        "1010 SIGTERM to 3 leftovers", "2010 Ended 3 leftover processes of the service.",
        "2010 Corvane stopped."}},
      // At the end of the run: SIGKILL after the grace.
      {"a leftover that ignores SIGTERM",
       stubborn,
       {{1000, Event::StopSignal}},
       {"0 Starting process", "1000 stop file", "1010 Process terminated with exit code 0.",
        "1010 SIGTERM to 1 leftovers", "2010 SIGTERM to 1 leftovers", "5010 SIGKILL to 1 leftovers",
        "5110 Ended 1 leftover process of the service.", "5110 Corvane stopped."}},
      // A leftover's child is handed to the supervisor only once the leftover is gone: each
      // sweep looks again after its signal and ends that one too, before the restart and at
      // the end of the run.
      {"a leftover's child handed over late",
       handsOver,
       {{1700, Event::StopSignal}},
       {"0 Starting process", "500 Process terminated with exit code 0.",
        "500 SIGTERM to 1 leftovers", "1500 SIGKILL to 1 leftovers", "1510 SIGKILL to 1 leftovers",
        "1520 Ended 1 leftover process of the service.", "1520 Starting process", "1700 stop file",
        "1710 Process terminated with exit code 0.", "1710 SIGTERM to 1 leftovers",
        "2710 SIGTERM to 1 leftovers", "5710 SIGKILL to 1 leftovers", "5810 SIGKILL to 1 leftovers",
        "5910 Ended 1 leftover process of the service.", "5910 Corvane stopped."}},
      // After a repeated stop as well, while the killed child is waited for.
      {"a repeated stop, with a leftover's child handed over late",
       abortedWithLeftovers,
       {{1000, Event::StopSignal}, {1500, Event::RepeatedStop}},
       {"0 Starting process", "1000 stop file", "1500 SIGKILL", "1500 SIGKILL to 1 leftovers",
        "1510 SIGKILL to 1 leftovers", "1520 Service ended by a repeated stop request.",
        "1520 ended by signal 15"}},
      // Replaced as fast as they are killed: the end of the run gives up after 5 s.
      {"leftovers that keep coming back", respawning, {{1000, Event::StopSignal}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Supervise(c.behaviour, c.events, 5000);
    if (!c.trace.empty()) {
      EXPECT_EQ(run.trace, c.trace);
      continue;
    }
    ASSERT_FALSE(run.trace.empty());
    EXPECT_EQ(run.trace.back(), "7010 Corvane stopped.");
    EXPECT_EQ(run.trace[run.trace.size() - 2], "7010 Ended 1 leftover process of the service.");
  }
}

// A storm of SIGCHLD from other processes while each collection of them is slow (a supervisor
// with thousands of children): the countdown and the grace still end on the clock, each pass
// collects them once, and the drift is at most one collection per pass.
TEST(SupervisorLoop, AStormOfWakeUpsStretchesNoWait) {
  Behaviour ignoresAll;
  ignoresAll.leaveOnStopFile = -1;
  ignoresAll.endOnTerm = -1;
  ignoresAll.reapCostMs = 5;
  const Outcome run = Supervise(
      ignoresAll, Plus({{1000, Event::StopSignal}}, Every(1001, 12000, 2, Event::OtherEnds)), 4000);
  EXPECT_EQ(run.trace, (std::vector<std::string>{
                           "0 Starting process", "1000 stop file", "5010 SIGTERM", "8015 SIGKILL",
                           "8020 Process force terminated.",
                           "8020 Process terminated with exit code 1.", "9025 Corvane stopped."}));
  // Over 5000 wake-ups; one collection per pass, and one for the kill and the pause.
  EXPECT_LE(run.reapLoops, 6);
}

// The clock is read only once a wait has been woken early: however long a service idles, its
// passes add no reads.
TEST(SupervisorLoop, AnIdlePassReadsNoClock) {
  const Outcome shortRun = Supervise(Behaviour(), {{10000, Event::StopSignal}}, 5000);
  const Outcome longRun = Supervise(Behaviour(), {{1000000, Event::StopSignal}}, 5000);
  EXPECT_EQ(longRun.trace.back(), "1001010 Corvane stopped.");
  EXPECT_EQ(longRun.clockReads, shortRun.clockReads);
  // Only events read it: the stop, and the child's start and end, which the back-off and the
  // state record time.
  EXPECT_LE(shortRun.clockReads, 6);
}

}  // namespace
}  // namespace supervision
