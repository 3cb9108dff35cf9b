// The real program under faults, in the sandbox: a supervisor killed outright, children that
// ignore SIGTERM, leave a grandchild behind on every start or crash at once for a minute, a signal
// storm, a full disk under the log, broken configuration and PID files, many start/stop cycles,
// many services at once, and starts that race each other.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/integration/control_fixture.h"
#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

using control_fixture::Now;
using control_fixture::PidFileIds;
using control_fixture::Quoted;
using control_fixture::WaitUntil;

std::string Stored(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& arg : command)
    text += (text.empty() ? "" : " ") + Quoted(arg);
  return text;
}

int CountLines(const std::string& text, const std::string& part) {
  int count = 0;
  for (const std::string& line : Lines(text))
    count += line.find(part) != std::string::npos;
  return count;
}

// One sandbox and scratch directory; services configured by hand the way install writes them.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(box.ready()); }

  std::string Notify(const std::string& name) const { return dir / (name + ".notify"); }
  std::string PidFile(const std::string& name) const { return dir / (name + ".pid"); }
  std::string LogFile(const std::string& name) const { return dir / (name + ".log"); }
  std::string Report(const std::string& name) const { return dir / (name + ".report"); }
  static std::string ConfigPath(const std::string& name) { return "/var/lib/corvane/" + name; }

  void WriteConfig(const std::string& name, const std::string& text) const {
    box.Run({"mkdir", "-p", "/var/lib/corvane"});
    WriteFile(box.Root() + ConfigPath(name), text);
  }

  // The configuration install writes; log empty means none.
  std::string ConfigText(const std::string& name, const std::vector<std::string>& command,
                         const std::string& wait = "1000", const std::string& log = "") const {
    return "notify=" + Notify(name) + "\ndir=" + dir.path() + "\ncmd=" + Stored(command) +
           "\npid=" + PidFile(name) + "\nlog=" + (log.empty() ? LogFile(name) : log) +
           "\nwait=" + wait + "\nnix_user=\nnix_group=\n";
  }

  void Configure(const std::string& name, const std::vector<std::string>& command,
                 const std::string& wait = "1000", const std::string& log = "") const {
    WriteConfig(name, ConfigText(name, command, wait, log));
  }

  std::vector<std::string> Cooperative(const std::string& name) const {
    return {Fixture("cooperative_service"), Notify(name)};
  }

  RunResult Corvane(const std::string& action, const std::string& name, double timeout = 60) const {
    RunOptions options;
    options.timeoutSeconds = timeout;
    return box.Run({Program(), action, name}, options);
  }

  // Starts the service and waits for its PID file; the supervisor and child ids.
  std::pair<pid_t, pid_t> Start(const std::string& name) const {
    const RunResult r = Corvane("start", name);
    EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
    EXPECT_EQ(r.exitCode, 0);
    // start returns once the supervisor is detached, so the PID file may still be a stale one
    // for a moment: wait until it names a running supervisor of this service.
    WaitUntil([&] {
      const std::pair<pid_t, pid_t> ids = PidFileIds(PidFile(name));
      const std::vector<pid_t> supervisors = Supervisors(name);
      return ids.second > 0 &&
             std::find(supervisors.begin(), supervisors.end(), ids.first) != supervisors.end();
    });
    return PidFileIds(PidFile(name));
  }

  void Stop(const std::string& name) const {
    const RunResult r = Corvane("stop", name);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.rfind("Stopping service...", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nService successfully stopped.\n"), std::string::npos) << r.out;
  }

  std::string Proc(pid_t pid, const std::string& entry) const {
    return box.Root() + "/proc/" + std::to_string(pid) + "/" + entry;
  }

  // 'Z' for a zombie, 0 when the process is gone.
  char State(pid_t pid) const {
    const std::string stat = ReadFile(Proc(pid, "stat"));
    const std::string::size_type end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
  }
  // A 'Z' with threads of its own still running (its first thread has ended) is alive too.
  bool Alive(pid_t pid) const {
    const char state = State(pid);
    return state != 0 && (state != 'Z' || OtherThreads(pid));
  }
  bool OtherThreads(pid_t pid) const {
    DIR* d = opendir(Proc(pid, "task").c_str());
    if (d == nullptr)
      return false;
    bool others = false;
    while (const dirent* entry = readdir(d))
      others = others || (entry->d_name[0] != '.' && std::atoi(entry->d_name) != pid);
    closedir(d);
    return others;
  }
  // A counter of /proc/PID/status, or -1.
  long StatusValue(pid_t pid, const std::string& key) const {
    for (const std::string& line : Lines(ReadFile(Proc(pid, "status")))) {
      if (line.rfind(key + ":", 0) == 0)
        return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
  }
  // The process group of pid; 0 when it is gone.
  pid_t GroupOf(pid_t pid) const {
    const std::string stat = ReadFile(Proc(pid, "stat"));
    const std::string::size_type end = stat.rfind(')');
    if (end == std::string::npos)
      return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string state;
    pid_t parent = 0, group = 0;
    fields >> state >> parent >> group;
    return group;
  }

  // The pids a fixture reported for word, in order.
  std::vector<pid_t> Reported(const std::string& report, const std::string& word) const {
    std::vector<pid_t> pids;
    for (const std::string& line : Lines(ReadFile(report))) {
      if (line.rfind(word + " ", 0) == 0)
        pids.push_back(static_cast<pid_t>(std::atoi(line.c_str() + word.size() + 1)));
    }
    return pids;
  }

  // A service that leaves processes behind: leaving_service.sh with KIND and NAPS.
  std::vector<std::string> Leaving(const std::string& name, const std::string& kind,
                                   const std::string& naps = "") const {
    std::vector<std::string> command = {Fixture("leaving_service.sh"), Notify(name), Report(name),
                                        kind};
    if (!naps.empty())
      command.push_back(naps);
    return command;
  }

  std::vector<pid_t> Children(pid_t pid) const {
    std::vector<pid_t> children;
    const std::string text = ReadFile(Proc(pid, "task/" + std::to_string(pid) + "/children"));
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find(' ', at);
      const std::string word = text.substr(at, end - at);
      if (!word.empty())
        children.push_back(static_cast<pid_t>(std::atoi(word.c_str())));
      if (end == std::string::npos)
        break;
      at = end + 1;
    }
    return children;
  }

  int DescriptorCount(pid_t pid) const {
    int count = 0;
    if (DIR* d = opendir(Proc(pid, "fd").c_str())) {
      while (const dirent* entry = readdir(d))
        count += entry->d_name[0] != '.';
      closedir(d);
    }
    return count;
  }

  long VmRssKb(pid_t pid) const { return StatusValue(pid, "VmRSS"); }

  // Every process of the sandbox but its first; the ones that are gone already are left out.
  std::vector<pid_t> SandboxProcesses() const {
    std::vector<pid_t> pids;
    if (DIR* d = opendir((box.Root() + "/proc").c_str())) {
      while (const dirent* entry = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 1 && Alive(pid))
          pids.push_back(pid);
      }
      closedir(d);
    }
    return pids;
  }

  // The supervisors of the service: processes whose arguments are PROGRAM run NAME.
  std::vector<pid_t> Supervisors(const std::string& name) const {
    std::vector<pid_t> found;
    for (pid_t pid : SandboxProcesses()) {
      const std::string cmdline = ReadFile(Proc(pid, "cmdline"));
      std::vector<std::string> args;
      for (std::size_t at = 0; at < cmdline.size();) {
        const std::size_t end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end - at));
        if (end == std::string::npos)
          break;
        at = end + 1;
      }
      if (args.size() == 3 && args[0].find("corvane") != std::string::npos && args[1] == "run" &&
          args[2] == name)
        found.push_back(pid);
    }
    return found;
  }

  // Waits until nothing but the sandbox's first process is left; what is left, if anything.
  std::string Leftovers(double seconds = 10) const {
    if (WaitUntil([&] { return SandboxProcesses().empty(); }, seconds) > 0)
      return "";
    std::string left;
    for (pid_t pid : SandboxProcesses()) {
      std::string cmdline = ReadFile(Proc(pid, "cmdline"));
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      left += std::to_string(pid) + " " + State(pid) + " " + cmdline + "\n";
    }
    return left;
  }

  Sandbox box;
  TempDir dir;
};

// kill -9 of a supervisor: the kernel ends its child at once; the worker the child started is
// still in the child's group, and the next supervisor ends it before it starts the service.
TEST_F(Faults, KilledSupervisorTakesItsChildAlongAndTheNextStartEndsTheRest) {
  Configure("killed", Leaving("killed", "worker"));
  const auto [supervisor, child] = Start("killed");
  ASSERT_GT(child, 0);
  ASSERT_GT(WaitUntil([&] { return !Reported(Report("killed"), "worker").empty(); }), 0);
  const pid_t worker = Reported(Report("killed"), "worker")[0];
  box.Run({"kill", "-KILL", std::to_string(supervisor)});
  ASSERT_GT(WaitUntil([&] { return State(supervisor) == 0; }), 0);
  EXPECT_GT(WaitUntil([&] { return !Alive(child); }, 2), 0);

  // No supervisor holds the service's lock: the PID file is stale, said so and removed, and
  // nothing is signalled.
  const std::string stale =
      "Corvane is not running; the PID file '" + PidFile("killed") + "' is stale.\n";
  RunResult r = Corvane("status", "killed");
  EXPECT_EQ(r.out.rfind(stale, 0), 0u) << r.out;
  EXPECT_EQ(r.exitCode, 1);
  r = Corvane("stop", "killed");
  EXPECT_EQ(r.out, stale);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(PathExists(PidFile("killed")));

  // The number in the PID file now names a stranger: stop must leave it alone.
  const pid_t stranger =
      std::atoi(box.Run({"sh", "-c", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!"}).out.c_str());
  ASSERT_GT(stranger, 0);
  WriteFile(PidFile("killed"), std::to_string(stranger) + "\n" + std::to_string(child) + "\n");
  r = Corvane("stop", "killed");
  EXPECT_EQ(r.out, stale);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Alive(stranger));
  EXPECT_TRUE(Alive(worker));

  const auto [second, secondChild] = Start("killed");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, supervisor);
  EXPECT_TRUE(Alive(secondChild));
  EXPECT_FALSE(Alive(worker));
  EXPECT_TRUE(Alive(stranger));
  // The worker, and a nap of the dead child's loop that may not have ended yet.
  EXPECT_EQ(
      CountLines(ReadFile(LogFile("killed")), " left by an earlier supervisor of the service."), 1)
      << ReadFile(LogFile("killed"));
  Stop("killed");
  box.Run({"kill", "-KILL", std::to_string(stranger)});
  EXPECT_EQ(Leftovers(), "");
}

// A console supervisor ended by a signal it does not catch (SIGTERM, SIGKILL) takes its child
// along, whether the child shares its group or leads one of its own as another account.
TEST_F(Faults, ConsoleSupervisorEndedBySignalLeavesNoService) {
  chmod(dir.path().c_str(), 0777);
  for (const char* sig : {"KILL", "TERM"}) {
    for (const char* option : {"-log=", "-nixuser=nobody"}) {
      const std::string name = std::string("console-") + sig + (option[1] == 'n' ? "-nobody" : "");
      SCOPED_TRACE(name);
      const std::string command =
          Quoted(Program()) + " -debug -wait=1000 " + option + " -pid=" + Quoted(PidFile(name)) +
          " -log=" + Quoted(LogFile(name)) + " run " + name + " " + Quoted(Notify(name)) + " " +
          Quoted(Fixture("cooperative_service")) + " " + Quoted(Notify(name));
      const RunResult started =
          box.Run({"sh", "-c", command + " </dev/null >/dev/null 2>&1 & echo $!"});
      const pid_t supervisor = std::atoi(started.out.c_str());
      ASSERT_GT(supervisor, 0) << started.out << started.err;
      ASSERT_GT(WaitUntil([&] { return PidFileIds(PidFile(name)).second > 0; }), 0);
      const pid_t child = PidFileIds(PidFile(name)).second;
      EXPECT_TRUE(Alive(child));
      box.Run({"kill", std::string("-") + sig, std::to_string(supervisor)});
      EXPECT_GT(WaitUntil([&] { return !Alive(supervisor) && !Alive(child); }, 2), 0);
    }
  }
  EXPECT_EQ(Leftovers(), "");
}

// Samples the supervisor while its child misbehaves: its descriptors must not grow and no
// child of it may stay a zombie; returns the descriptor counts and VmRSS before and after.
struct Sample {
  int fdsBefore = 0, fdsAfter = 0;
  long rssBefore = 0, rssAfter = 0;
  int lingeringZombies = 0;
};

class MisbehavingChild : public Faults {
 protected:
  // The supervisor opens its PID file for a moment at every start: the steady count is the
  // lowest of a few readings.
  int SteadyDescriptorCount(pid_t pid) const {
    int lowest = DescriptorCount(pid);
    for (int i = 0; i < 10; ++i) {
      usleep(30000);
      lowest = std::min(lowest, DescriptorCount(pid));
    }
    return lowest;
  }

  Sample Watch(pid_t supervisor, double seconds) const {
    Sample sample;
    sample.fdsBefore = SteadyDescriptorCount(supervisor);
    sample.rssBefore = VmRssKb(supervisor);
    // A child is a zombie only until the loop next wakes (SIGCHLD wakes it at once); one that
    // stays so for three seconds has been forgotten.
    std::map<pid_t, double> zombieSince;
    const double end = Now() + seconds;
    while (Now() < end) {
      std::set<pid_t> zombies;
      for (pid_t pid : Children(supervisor)) {
        if (State(pid) == 'Z')
          zombies.insert(pid);
      }
      for (auto it = zombieSince.begin(); it != zombieSince.end();) {
        it = zombies.count(it->first) ? std::next(it) : zombieSince.erase(it);
      }
      for (pid_t pid : zombies) {
        auto [it, added] = zombieSince.emplace(pid, Now());
        if (!added && Now() - it->second > 3) {
          ++sample.lingeringZombies;
          zombieSince.erase(it);
        }
      }
      usleep(100000);
    }
    sample.fdsAfter = SteadyDescriptorCount(supervisor);
    sample.rssAfter = VmRssKb(supervisor);
    return sample;
  }

  static void Print(const char* what, const Sample& s) {
    std::printf("%s: supervisor descriptors %d -> %d, VmRSS %ld kB -> %ld kB\n", what, s.fdsBefore,
                s.fdsAfter, s.rssBefore, s.rssAfter);
  }
};

TEST_F(MisbehavingChild, CrashLoopForAMinute) {
  // The fixed pause of one second (-maxdelay=1000): the loop at its fastest.
  WriteConfig("crash", ConfigText("crash", {Fixture("exit_service"), "3", "0", Report("crash")}) +
                           "max_delay=1000\n");
  const pid_t supervisor = Start("crash").first;
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(WaitUntil([&] { return CountLines(ReadFile(Report("crash")), "start") >= 2; }), 0);
  const Sample sample = Watch(supervisor, 60);
  Print("crash loop, 60 s", sample);
  RecordProperty("fds_before", sample.fdsBefore);
  RecordProperty("fds_after", sample.fdsAfter);
  RecordProperty("vmrss_kb_before", static_cast<int>(sample.rssBefore));
  RecordProperty("vmrss_kb_after", static_cast<int>(sample.rssAfter));
  EXPECT_LE(sample.fdsAfter, sample.fdsBefore);
  EXPECT_EQ(sample.lingeringZombies, 0);
  Stop("crash");

  const std::string log = ReadFile(LogFile("crash"));
  const int starts = CountLines(log, "\tStarting process:  ");
  std::printf("crash loop: %d restarts logged\n", starts);
  // One second between restarts, by design: about sixty in a minute, never hundreds.
  EXPECT_GE(starts, 20);
  EXPECT_LE(starts, 75);
  EXPECT_EQ(CountLines(log, "\tProcess terminated with exit code 3."), starts);
  EXPECT_EQ(CountLines(ReadFile(Report("crash")), "start"), starts);
  EXPECT_EQ(Leftovers(), "");
}

// The grandchild of every start would live a minute: it is the service's, reparented to the
// supervisor when its parent exits, and ended before the next start. (It used to be left to
// init, one more on every restart.)
TEST_F(MisbehavingChild, GrandchildIsEndedBeforeEveryRestart) {
  Configure("forker", {Fixture("forking_service"), Report("forker"), "60000"});
  const pid_t supervisor = Start("forker").first;
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(WaitUntil([&] { return CountLines(ReadFile(Report("forker")), "start") >= 2; }), 0);
  const Sample sample = Watch(supervisor, 10);
  Print("grandchild on every start, 10 s", sample);
  EXPECT_LE(sample.fdsAfter, sample.fdsBefore);
  EXPECT_EQ(sample.lingeringZombies, 0);
  // At most the newest grandchild is still there, the one whose parent has only just exited.
  int alive = 0;
  for (const std::string& line : Lines(ReadFile(Report("forker")))) {
    if (line.rfind("grandchild ", 0) == 0)
      alive += Alive(std::atoi(line.c_str() + 11));
  }
  EXPECT_LE(alive, 1);
  Stop("forker");
  const std::string log = ReadFile(LogFile("forker"));
  const int exits = CountLines(log, "\tProcess terminated with exit code 0.");
  EXPECT_EQ(exits, CountLines(log, "\tStarting process:  "));
  // The grandchild is there when its parent's exit is seen: one leftover at every end.
  EXPECT_EQ(CountLines(log, "\tEnded 1 leftover process of the service."), exits);
  EXPECT_EQ(Leftovers(), "");
}

// A crash loop of a service that leaves a worker deaf to SIGTERM on every start: each worker is
// killed as the pause before the next start ends, so none outlives its start.
TEST_F(MisbehavingChild, CrashLoopLeavesNoWorkerBehind) {
  WriteConfig("crashworker", ConfigText("crashworker", Leaving("crashworker", "stubborn", "0")) +
                                 "max_delay=1000\n");
  const pid_t supervisor = Start("crashworker").first;
  ASSERT_GT(supervisor, 0);
  std::size_t checked = 0;  // workers seen gone once the next start had reported
  for (const double end = Now() + 8; Now() < end; usleep(20000)) {
    const std::vector<pid_t> workers = Reported(Report("crashworker"), "worker");
    const std::size_t starts = Reported(Report("crashworker"), "start").size();
    for (; checked + 1 < starts && checked < workers.size(); ++checked) {
      const pid_t worker = workers[checked];
      EXPECT_GT(WaitUntil([&] { return !Alive(worker); }, 0.5), 0) << "worker " << worker;
    }
  }
  EXPECT_GE(checked, 4u);
  Stop("crashworker");
  const std::string log = ReadFile(LogFile("crashworker"));
  EXPECT_GE(CountLines(log, "\tProcess terminated with exit code 3."), 5);
  // Every end leaves its worker, the last one too, which may be the stop's (code 0) when the
  // stop came before that start had looked for the stop file.
  EXPECT_EQ(CountLines(log, "\tEnded 1 leftover process of the service."),
            CountLines(log, "\tProcess terminated with exit code "));
  EXPECT_EQ(Leftovers(), "");
}

// The output logger is a child of the supervisor as well: it is never taken for a leftover of
// the service, and outlives every restart.
TEST_F(MisbehavingChild, OutputLoggerIsNoLeftoverOfTheService) {
  WriteConfig("logged", ConfigText("logged", Leaving("logged", "stubborn", "4")) +
                            "output=" + (dir / "logged.out") + "\n");
  const pid_t supervisor = Start("logged").first;
  ASSERT_GT(supervisor, 0);
  const auto logger = [&] {
    for (pid_t pid : Children(supervisor)) {
      if (ReadFile(Proc(pid, "comm")) == "corvane-output\n")
        return pid;
    }
    return static_cast<pid_t>(0);
  };
  const pid_t first = logger();
  ASSERT_GT(first, 0);
  ASSERT_GT(WaitUntil([&] { return Reported(Report("logged"), "start").size() >= 4; }), 0);
  EXPECT_EQ(logger(), first);
  Stop("logged");
  const std::string log = ReadFile(LogFile("logged"));
  // Every end left one worker, the stop's included.
  EXPECT_GE(CountLines(log, "\tProcess terminated with exit code 3."), 3);
  const int exits = CountLines(log, "\tProcess terminated with exit code ");
  EXPECT_EQ(CountLines(log, "\tEnded 1 leftover process of the service."), exits) << log;
  EXPECT_EQ(CountLines(log, "output logger"), 0) << log;
  EXPECT_EQ(Leftovers(), "");
}

// Orphans of the service end every 50 ms, each a SIGCHLD for the supervisor: not one may pass for
// the child's end, cost a slice of the countdown or cut the grace after SIGTERM short.
TEST_F(MisbehavingChild, OrphansEndingAroundTheChildChangeNoTiming) {
  Configure("churn", Leaving("churn", "churn"), "2000");
  const auto [supervisor, child] = Start("churn");
  ASSERT_GT(child, 0);
  // Orphans are reparented to the supervisor and reaped there.
  ASSERT_GT(WaitUntil([&] { return Children(supervisor).size() > 1; }), 0);
  const double before = Now();
  Stop("churn");
  // The wait of 2 s, then the grace of 3 s after SIGTERM, which the service ignores.
  EXPECT_GE(Now() - before, 5.0);
  const std::string log = ReadFile(LogFile("churn"));
  EXPECT_EQ(CountLines(log, "\tStarting process:  "), 1);
  EXPECT_EQ(CountLines(log, "\tProcess force terminated."), 1);
  EXPECT_EQ(CountLines(log, "\tProcess terminated with exit code 1."), 1);
  EXPECT_EQ(Leftovers(), "");
}

// A leftover of the service that is stopped and continued hundreds of times a second: no
// child has ended, so the supervisor is not woken at all, and the stop that follows takes the
// wait and the grace it takes anyway.
TEST_F(MisbehavingChild, LeftoversStoppedAndContinuedWakeNothing) {
  Configure("stopcont", Leaving("stopcont", "stopcont+deaf"), "2000");
  const pid_t supervisor = Start("stopcont").first;
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(WaitUntil([&] { return !Reported(Report("stopcont"), "daemon").empty(); }), 0);
  const pid_t daemon = Reported(Report("stopcont"), "daemon")[0];
  ASSERT_GT(WaitUntil([&] {
              const std::vector<pid_t> children = Children(supervisor);
              return std::find(children.begin(), children.end(), daemon) != children.end();
            }),
            0);
  usleep(300000);
  const long before = StatusValue(supervisor, "voluntary_ctxt_switches");
  usleep(3000000);
  const long woken = StatusValue(supervisor, "voluntary_ctxt_switches") - before;
  std::printf("supervisor woken %ld times in 3 s of stops and continues of its child\n", woken);
  RecordProperty("wakeups_in_3s", static_cast<int>(woken));
  // Idle, it wakes once in two seconds; every stop and every continue would wake it otherwise.
  EXPECT_LT(woken, 10);
  const double before_stop = Now();
  Stop("stopcont");
  const double took = Now() - before_stop;
  // The wait (2 s), then the grace after SIGTERM (3 s), which the service ignores.
  EXPECT_GE(took, 5.0);
  EXPECT_LT(took, 15.0);
  const std::string log = ReadFile(LogFile("stopcont"));
  EXPECT_EQ(CountLines(log, "\tProcess force terminated."), 1) << log;
  EXPECT_EQ(CountLines(log, "\tProcess terminated with exit code 1."), 1) << log;
  EXPECT_FALSE(Alive(daemon));
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(MisbehavingChild, ChildIgnoringSigtermIsKilledAndReaped) {
  Configure("stubborn", {Fixture("stubborn_service"), Report("stubborn")});
  const auto [supervisor, child] = Start("stubborn");
  ASSERT_GT(child, 0);
  ASSERT_GT(WaitUntil([&] { return CountLines(ReadFile(Report("stubborn")), "start") == 1; }), 0);
  const int fds = DescriptorCount(supervisor);
  const double before = Now();
  Stop("stubborn");
  // The wait (1 s) and the grace period after SIGTERM (3 s) come first.
  EXPECT_GE(Now() - before, 4.0);
  EXPECT_FALSE(Alive(child));
  EXPECT_GT(fds, 0);
  const std::string log = ReadFile(LogFile("stubborn"));
  EXPECT_EQ(CountLines(log, "\tProcess force terminated."), 1);
  EXPECT_EQ(CountLines(log, "\tCorvane stopped."), 1);
  EXPECT_EQ(Leftovers(), "");
}

// Whatever the service started is the service's: a background worker in its process group, one
// deaf to SIGTERM, one that is not even the supervisor's once its parent has left (a worker's
// own child), a daemon that forked twice into a session of its own (reparented to the
// supervisor once its parent left), and a worker whose first thread has ended while another
// runs on (shown as a zombie). After stop, and after uninstall, none of it is left.
TEST_F(Faults, StopAndUninstallEndEveryProcessOfTheService) {
  struct Case {
    const char* kind;
    const char* word;    // what the fixture reports it started
    const char* action;  // how the service ends
    int left;            // the processes it leaves when its child ends
  } cases[] = {
      {"worker", "worker", "stop", 1},      {"stubborn", "worker", "stop", 1},
      {"tree", "worker", "stop", 2},        {"daemon", "daemon", "stop", 1},
      {"threads", "worker", "stop", 1},     {"worker", "worker", "uninstall", 1},
      {"daemon", "daemon", "uninstall", 1}, {"threads", "worker", "uninstall", 1},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.kind) + "-" + c.action;
    SCOPED_TRACE(name);
    const std::string kind = std::string(c.kind) == "threads" ? "threads:" + Fixture("lone_thread")
                                                              : std::string(c.kind);
    std::vector<std::string> install = {Program(),
                                        "-pid=" + PidFile(name),
                                        "-log=" + LogFile(name),
                                        "-wait=1000",
                                        "install",
                                        name,
                                        Notify(name)};
    for (const std::string& arg : Leaving(name, kind))
      install.push_back(arg);
    RunResult r = box.Run(install);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const auto [supervisor, child] = Start(name);
    ASSERT_GT(child, 0);
    ASSERT_GT(WaitUntil([&] { return !Reported(Report(name), c.word).empty(); }), 0);
    const pid_t left = Reported(Report(name), c.word)[0];
    EXPECT_TRUE(Alive(left));
    if (std::string(c.kind) == "threads") {
      // Its first thread gone: a zombie to a look at its state alone.
      ASSERT_GT(WaitUntil([&] { return State(left) == 'Z'; }), 0);
      EXPECT_TRUE(Alive(left));
    }
    // An installed service leads a process group of its own.
    EXPECT_EQ(GroupOf(child), child);
    r = Corvane(c.action, name);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Service successfully stopped.\n"), std::string::npos) << r.out;
    EXPECT_FALSE(Alive(left));
    const std::string ended =
        c.left == 1 ? "\tEnded 1 leftover process of the service."
                    : "\tEnded " + std::to_string(c.left) + " leftover processes of the service.";
    EXPECT_EQ(CountLines(ReadFile(LogFile(name)), ended), 1) << ReadFile(LogFile(name));
    EXPECT_EQ(Leftovers(), "");
  }
}

// A daemon of the service, deaf to SIGTERM, whose own child runs in a session of its own: that
// child is handed to the supervisor only once the daemon has died, so a sweep that looked once
// would miss it. It is ended too, before every restart, at the end of the run and after a
// repeated stop.
TEST_F(Faults, LeftoversHandedOverLateAreEndedOnEveryPath) {
  {
    SCOPED_TRACE("before every restart, and at the end");
    // The fixed pause of one second: a restart every second or so.
    WriteConfig("late",
                ConfigText("late", Leaving("late", "daemontree", "4")) + "max_delay=1000\n");
    ASSERT_GT(Start("late").first, 0);
    std::size_t checked = 0;  // workers seen gone once the next start had reported
    for (const double end = Now() + 6; Now() < end; usleep(20000)) {
      const std::vector<pid_t> workers = Reported(Report("late"), "worker");
      const std::size_t starts = Reported(Report("late"), "start").size();
      for (; checked + 1 < starts && checked < workers.size(); ++checked) {
        const pid_t worker = workers[checked];
        EXPECT_GT(WaitUntil([&] { return !Alive(worker); }, 0.5), 0) << "worker " << worker;
      }
    }
    EXPECT_GE(checked, 3u);
    Stop("late");
    for (const char* word : {"worker", "daemon"}) {
      for (pid_t pid : Reported(Report("late"), word))
        EXPECT_FALSE(Alive(pid)) << word << " " << pid;
    }
    EXPECT_EQ(Leftovers(), "");
  }
  {
    SCOPED_TRACE("after a repeated stop");
    // Deaf to its stop file, with no limit on the wait: the administrator runs stop again.
    Configure("lateagain", Leaving("lateagain", "daemontree+deaf"), "");
    ASSERT_GT(Start("lateagain").second, 0);
    ASSERT_GT(WaitUntil([&] { return !Reported(Report("lateagain"), "daemon").empty(); }), 0);
    const pid_t worker = Reported(Report("lateagain"), "worker")[0];
    const pid_t daemon = Reported(Report("lateagain"), "daemon")[0];
    EXPECT_TRUE(Corvane("stop", "lateagain", 3).timedOut);
    EXPECT_TRUE(Alive(worker));
    const RunResult again = Corvane("stop", "lateagain");
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_NE(ReadFile(LogFile("lateagain")).find("Service ended by a repeated stop request."),
              std::string::npos);
    EXPECT_FALSE(Alive(daemon));
    EXPECT_FALSE(Alive(worker));
    EXPECT_EQ(Leftovers(), "");
  }
}

// Console mode: the stop (SIGINT to the supervisor) ends the service's worker too, whether the
// child shares the supervisor's process group (no account of its own) or leads one (another
// account, in a session of its own).
TEST_F(Faults, ConsoleRunEndsTheServiceWorkerToo) {
  struct Case {
    const char* option;
    bool ownGroup;
  } cases[] = {{"-log=", false}, {"-nixuser=nobody", true}};
  chmod(dir.path().c_str(), 0777);
  for (const Case& c : cases) {
    const std::string name = std::string("console") + (c.ownGroup ? "-nobody" : "");
    SCOPED_TRACE(name);
    std::string command = Quoted(Program()) + " -debug -wait=1000 " + c.option +
                          " -pid=" + Quoted(PidFile(name)) + " -log=" + Quoted(LogFile(name)) +
                          " run " + name + " " + Quoted(Notify(name));
    for (const std::string& arg : Leaving(name, "worker"))
      command += " " + Quoted(arg);
    const RunResult started =
        box.Run({"sh", "-c",
                 command + " </dev/null >" + Quoted(dir / (name + ".out")) + " 2>&1 & echo $!"});
    const pid_t supervisor = std::atoi(started.out.c_str());
    ASSERT_GT(supervisor, 0) << started.out << started.err;
    ASSERT_GT(WaitUntil([&] {
                return !Reported(Report(name), "worker").empty() &&
                       !Reported(Report(name), "start").empty();
              }),
              0);
    const pid_t child = Reported(Report(name), "start")[0];
    const pid_t worker = Reported(Report(name), "worker")[0];
    EXPECT_EQ(GroupOf(child) == child, c.ownGroup);
    EXPECT_EQ(GroupOf(child) == GroupOf(supervisor), !c.ownGroup);
    EXPECT_TRUE(Alive(worker));
    box.Run({"kill", "-INT", std::to_string(supervisor)});
    ASSERT_GT(WaitUntil([&] { return !Alive(supervisor); }), 0);
    EXPECT_FALSE(Alive(worker));
    const std::string out = ReadFile(dir / (name + ".out"));
    EXPECT_NE(out.find("Attempting clean shutdown.  Please wait.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Ended 1 leftover process of the service.\nCorvane stopped.\n"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Faults, SignalStormThenStopCompletes) {
  Configure("storm", Cooperative("storm"));
  const pid_t supervisor = Start("storm").first;
  ASSERT_GT(supervisor, 0);
  const std::string pid = std::to_string(supervisor);
  // bash's own kill: 10,000 signals without 10,000 processes.
  RunOptions options;
  options.timeoutSeconds = 120;
  const RunResult storm = box.Run({"bash", "-c",
                                   "for ((i = 0; i < 5000; ++i)); do kill -HUP " + pid +
                                       " && kill -CHLD " + pid + " || exit 1; done"},
                                  options);
  EXPECT_EQ(storm.exitCode, 0) << storm.err;
  EXPECT_TRUE(Alive(supervisor));
  Stop("storm");
  const std::string log = ReadFile(LogFile("storm"));
  // SIGCHLD without a child exit restarts nothing.
  EXPECT_EQ(CountLines(log, "\tStarting process:  "), 1);
  EXPECT_EQ(CountLines(log, "\tProcess terminated with exit code 0."), 1);
  EXPECT_EQ(Lines(log).back().substr(20), "Corvane stopped.");
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Faults, FullDiskUnderTheLogDoesNotStopSupervision) {
  // A tmpfs of one page, filled before the supervisor opens its log there.
  const RunResult mounted =
      box.Run({"sh", "-c",
               "mkdir -p /run/full && mount -t tmpfs -o size=4k tmpfs /run/full && "
               "{ dd if=/dev/zero of=/run/full/fill bs=1k count=64 2>/dev/null; true; } && "
               "! sh -c 'echo x >> /run/full/fill' 2>/dev/null"});
  ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
  Configure("full", {Fixture("exit_service"), "0", "100", Report("full")}, "1000", "/run/full/log");
  Start("full");
  // Restarts go on although not one log line can be written.
  EXPECT_GT(WaitUntil([&] { return CountLines(ReadFile(Report("full")), "start") >= 4; }, 30), 0);
  Stop("full");
  EXPECT_EQ(box.Run({"cat", "/run/full/log"}).out, "");
  EXPECT_FALSE(PathExists(PidFile("full")));
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Faults, PidFileThatCannotBeWrittenIsLoggedAndNotLeftEmpty) {
  // The PID file on a full one-page tmpfs: it can be created but not written. A console run
  // with -wait=0 is stopped with SIGINT once its log tells what became of the PID file.
  const std::string script =
      "mkdir -p /run/fullpid && mount -t tmpfs -o size=4k tmpfs /run/fullpid && "
      "{ dd if=/dev/zero of=/run/fullpid/fill bs=1k count=64 2>/dev/null; true; }\n"
      "'" +
      Program() + "' -debug -wait=0 -pid=/run/fullpid/x.pid -log='" + LogFile("x") + "' run x '" +
      Notify("x") +
      "' /bin/sleep 100 >/dev/null &\n"
      "supervisor=$!\n"
      "for i in $(seq 100); do grep -q 'PID file' '" +
      LogFile("x") +
      "' && break; sleep 0.1; done\n"
      "test -e /run/fullpid/x.pid && echo 'PID file left'\n"
      "kill -INT $supervisor; wait $supervisor\n";
  const RunResult r = box.Run({"sh", "-c", script});
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = Lines(ReadFile(LogFile("x")));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[2].find("\tUnable to create PID file."), std::string::npos) << lines[2];
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Faults, BrokenConfigurationFilesAreReportedAndLeftAlone) {
  const std::string cut = "notify=" + Notify("cut") + "\ndir=\ncmd='/bin/true'\npi";
  struct Case {
    const char* name;
    std::string config;  // empty: a directory stands where the file should be
    const char* key;     // the key every action misses
  } cases[] = {
      {"cut", cut, "pid"},     // truncated in the middle of a key
      {"dironly", "", "pid"},  // unreadable: read() fails on a directory
      {"nolinefeed", "notify=/x\ndir=\ncmd=", "pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = box.Root() + ConfigPath(c.name);
    if (c.config.empty()) {
      box.Run({"mkdir", "-p", ConfigPath(c.name)});
    } else {
      WriteConfig(c.name, c.config);
    }
    for (const char* action : {"start", "stop", "status"}) {
      SCOPED_TRACE(action);
      const RunResult r = Corvane(action, c.name);
      EXPECT_EQ(r.out, std::string("Warning:  Unable to find '") + c.key + "' in '" +
                           ConfigPath(c.name) + "'.\n");
      EXPECT_EQ(r.exitCode, 1);
      if (!c.config.empty()) {
        EXPECT_EQ(ReadFile(path), c.config);
      }
    }
  }
  EXPECT_EQ(Leftovers(1), "");
}

TEST_F(Faults, PidFilesWithGarbageAreNeverSignalled) {
  Configure("garbage", Cooperative("garbage"));
  // A stand-in for everything a stray signal could hit; kill(-1) would end it too.
  const pid_t canary =
      std::atoi(box.Run({"sh", "-c", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!"}).out.c_str());
  ASSERT_GT(canary, 0);
  struct Case {
    const char* content;
    int shown;  // the number stop names
  } cases[] = {
      {"hello\n", 0},       {"-1\n-1\n", -1}, {"-5\n", -5}, {"0\n0\n", 0},
      {"99999999999\n", 0}, {"", 0},          {" 1\n", 1},  // the sandbox's init: alive, but no
                                                            // supervisor of this service
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(PidFile("garbage"), c.content);
    const std::string stale =
        "Corvane is not running; the PID file '" + PidFile("garbage") + "' is stale.\n";
    RunResult r = Corvane("status", "garbage");
    EXPECT_EQ(r.out, stale);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(ReadFile(PidFile("garbage")), c.content);
    r = Corvane("stop", "garbage");
    EXPECT_EQ(r.out, stale);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(PathExists(PidFile("garbage")));
    EXPECT_TRUE(Alive(canary));
    EXPECT_TRUE(box.ready());
  }
  // A garbage PID file is stale: start runs the service.
  WriteFile(PidFile("garbage"), "-1\n");
  const auto ids = Start("garbage");
  EXPECT_GT(ids.second, 0);
  Stop("garbage");
  box.Run({"kill", "-KILL", std::to_string(canary)});
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Faults, HundredThousandByteLinesAreCutNotOverrun) {
  const std::string huge(100000, 'x');
  // A foreign line of 100,000 bytes before every key: the reader skips it whole.
  WriteConfig("longskip", "junk=" + huge + "\n" + ConfigText("longskip", Cooperative("longskip")));
  const auto ids = Start("longskip");
  EXPECT_GT(ids.second, 0);
  Stop("longskip");

  // A 100,000-byte value is cut to the buffer: the path named is its first 8191 bytes.
  WriteConfig("longpid", "notify=/tmp/n\ndir=\ncmd='/bin/true'\npid=/" + huge + "\n");
  const RunResult r = Corvane("status", "longpid");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Unable to retrieve information for '/" + huge.substr(0, 8190) + "'.\n");
  // A command of 100,000 bytes: the supervisor splits what fits and keeps trying to start it.
  WriteConfig("longcmd", ConfigText("longcmd", {"/" + huge}));
  const RunResult start = Corvane("start", "longcmd");
  EXPECT_EQ(start.signal, 0);
  EXPECT_EQ(start.exitCode, 0);
  ASSERT_GT(WaitUntil([&] { return PidFileIds(PidFile("longcmd")).first > 0; }), 0);
  Stop("longcmd");
  EXPECT_EQ(Leftovers(), "");
}

// Starts and stops one service `cycles` times; every cycle must succeed and leave nothing.
class CycleFaults : public Faults {
 public:
  void RunCycles(int cycles) {
    Configure("cycle", Cooperative("cycle"));
    int succeeded = 0;
    for (int i = 0; i < cycles; ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i));
      const auto [supervisor, child] = Start("cycle");
      ASSERT_GT(child, 0);
      ASSERT_TRUE(Alive(supervisor));
      Stop("cycle");
      ASSERT_FALSE(Alive(child));
      ASSERT_FALSE(PathExists(PidFile("cycle")));
      ASSERT_FALSE(PathExists(Notify("cycle") + ".stop"));
      ASSERT_EQ(Leftovers(), "");
      ++succeeded;
    }
    std::printf("start/stop cycles held: %d of %d\n", succeeded, cycles);
    RecordProperty("cycles", succeeded);
  }
};

TEST_F(CycleFaults, TwentyStartStopCycles) {
  RunCycles(20);
}

// About an hour for 1,000 cycles: its own ctest label (soak), and it runs only when asked for
// with CORVANE_SOAK_CYCLES, so that no ordinary ctest run spends its time limit on it.
TEST_F(CycleFaults, SoakThousandStartStopCycles) {
  const char* cycles = std::getenv("CORVANE_SOAK_CYCLES");
  if (cycles == nullptr)
    GTEST_SKIP() << "set CORVANE_SOAK_CYCLES (for example 1000) to run the soak";
  RunCycles(std::atoi(cycles));
}

TEST_F(Faults, HundredServicesAtOnce) {
  constexpr int kServices = 100;
  std::vector<std::string> names;
  for (int i = 0; i < kServices; ++i) {
    names.push_back("many" + std::to_string(i));
    Configure(names.back(), Cooperative(names.back()));
  }
  std::vector<std::pair<pid_t, pid_t>> ids;
  for (const std::string& name : names)
    ids.push_back(Start(name));
  std::set<pid_t> all;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(Alive(ids[i].first));
    EXPECT_TRUE(Alive(ids[i].second));
    EXPECT_EQ(Supervisors(names[i]).size(), 1u);
    all.insert(ids[i].first);
    all.insert(ids[i].second);
  }
  EXPECT_EQ(all.size(), 2u * kServices);
  EXPECT_EQ(SandboxProcesses().size(), 2u * kServices);

  // Stopped in parallel: each stop takes two to three seconds by design.
  std::atomic<int> stopped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kServices; i += 10) {
        const RunResult r = Corvane("stop", names[i]);
        if (r.exitCode == 0 && r.out.find("Service successfully stopped.") != std::string::npos)
          ++stopped;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(stopped.load(), kServices);
  EXPECT_EQ(Leftovers(), "");
  for (const std::string& name : names) {
    EXPECT_FALSE(PathExists(PidFile(name))) << name;
    EXPECT_FALSE(PathExists(Notify(name) + ".stop")) << name;
  }
}

// The lock directory is made without asking for the current directory: a supervisor started
// from a directory that has since been removed still keeps a second one out.
TEST_F(Faults, SupervisorStartedInARemovedDirectoryStillHoldsTheServiceLock) {
  Configure("nocwd", Cooperative("nocwd"));
  const std::string gone = dir / "gone";
  const RunResult started =
      box.Run({"sh", "-c",
               "mkdir " + gone + " && cd " + gone + " && rmdir " + gone + " && (" + Program() +
                   " run nocwd </dev/null >/dev/null 2>&1 &)"});
  ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
  ASSERT_GT(WaitUntil([&] { return PidFileIds(PidFile("nocwd")).second > 0; }), 0);
  const RunResult second = Corvane("run", "nocwd");
  EXPECT_EQ(second.exitCode, 1) << second.out;
  EXPECT_EQ(CountLines(ReadFile(LogFile("nocwd")), "this second supervisor ends"), 1);
  EXPECT_EQ(Supervisors("nocwd").size(), 1u);
  Stop("nocwd");
  EXPECT_EQ(Leftovers(), "");
}

TEST_F(Faults, RacingStartsLeaveOneSupervisorAndOneChild) {
  Configure("race", Cooperative("race"));
  // Both at the same moment, then one right after the other (while the first supervisor is
  // still starting up and has not written its PID file).
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool together = round % 2 == 0;
    std::atomic<bool> go{false};
    RunResult results[2];
    std::vector<std::thread> starters;
    for (int i = 0; i < 2; ++i) {
      starters.emplace_back([&, i] {
        while (together && !go.load()) {
        }
        results[i] = Corvane("start", "race");
      });
      if (!together)
        starters.back().join();
    }
    go = true;
    for (std::thread& starter : starters) {
      if (starter.joinable())
        starter.join();
    }
    for (const RunResult& r : results)
      EXPECT_EQ(r.exitCode, 0) << r.out;
    ASSERT_GT(WaitUntil([&] { return PidFileIds(PidFile("race")).second > 0; }), 0);
    // Long enough for a second supervisor to have started its own child.
    usleep(1500000);
    const std::vector<pid_t> supervisors = Supervisors("race");
    ASSERT_EQ(supervisors.size(), 1u);
    EXPECT_EQ(Children(supervisors[0]).size(), 1u);
    EXPECT_EQ(SandboxProcesses().size(), 2u);
    EXPECT_EQ(PidFileIds(PidFile("race")).first, supervisors[0]);
    Stop("race");
    ASSERT_EQ(Leftovers(), "");
  }
  const std::string log = ReadFile(LogFile("race"));
  std::printf("racing starts: %d second supervisors refused\n",
              CountLines(log, "this second supervisor ends"));
  // The refused supervisor's line can interleave with the winner's (each line is four appends),
  // so the message is looked for anywhere in a line.
  EXPECT_EQ(CountLines(log, "Corvane started."), 6);
}

}  // namespace
}  // namespace corvane_test
