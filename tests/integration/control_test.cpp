// start, stop, restart, reload, waitfor and status against the real program in the sandbox,
// with a configuration file written by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

constexpr const char* kService = "ctl";

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Polls every 2 ms until ready() holds or `seconds` pass; the time it held, or -1.
template <typename F>
double WaitUntil(F ready, double seconds = 20) {
  const double deadline = Now() + seconds;
  while (Now() < deadline) {
    if (ready())
      return Now();
    usleep(2000);
  }
  return -1;
}

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

int CountOf(const std::string& text, char c) {
  int n = 0;
  for (char x : text)
    n += x == c;
  return n;
}

// One sandbox, a scratch directory for the notify and PID files (seen on both sides), and the
// service's configuration file.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box.ready());
    notify = dir / "notify";
    pidFile = dir / "svc.pid";
    config = {{"notify", notify},
              {"dir", dir.path()},
              {"cmd", Quoted(Fixture("cooperative_service")) + " " + Quoted(notify)},
              {"pid", pidFile},
              {"log", dir / "log"},
              {"wait", "5000"},
              {"nix_user", ""},
              {"nix_group", ""}};
    WriteConfig();
  }

  void WriteConfig() {
    std::filesystem::create_directories(box.Root() + "/var/lib/corvane");
    std::string text;
    for (const auto& [key, value] : config)
      text += key + "=" + value + "\n";
    WriteFile(box.Root() + ConfigPath(), text);
  }

  static std::string ConfigPath() { return std::string("/var/lib/corvane/") + kService; }

  RunResult Corvane(const std::string& action, double timeout = 60) const {
    RunOptions options;
    options.timeoutSeconds = timeout;
    return box.Run({Program(), action, kService}, options);
  }

  // Starts a command in the background inside the sandbox and returns its PID there.
  pid_t Spawn(const std::vector<std::string>& argv) const {
    std::string command;
    for (const std::string& arg : argv)
      command += Quoted(arg) + " ";
    const RunResult r =
        box.Run({"sh", "-c", "( " + command + ") </dev/null >/dev/null 2>&1 & echo $!"});
    return static_cast<pid_t>(std::atoi(r.out.c_str()));
  }

  // A stand-in supervisor of `service` that writes the PID file and, on SIGTERM, takes
  // stopDelayMs to go.
  pid_t StartFakeSupervisor(const std::string& service, int stopDelayMs = 0) const {
    Spawn({Fixture("corvane_fake"), "run", service, pidFile, std::to_string(stopDelayMs)});
    if (WaitUntil([&] { return !ReadFile(pidFile).empty(); }) < 0)
      return -1;
    return static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
  }

  // A process of the sandbox that has not ended (a zombie counts as ended).
  bool Alive(pid_t pid) const {
    const std::string stat = ReadFile(box.Root() + "/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  }

  // A PID of the sandbox that no process holds any more.
  pid_t GonePid() const {
    const RunResult r = box.Run({"sh", "-c", "echo $$"});
    return static_cast<pid_t>(std::atoi(r.out.c_str()));
  }

  std::string NotRunningLine() const {
    return "Unable to open '" + pidFile + "' for reading.  Corvane is not running.\n";
  }
  static std::string SigtermError(pid_t pid) {
    return "Stopping service...\nError sending SIGTERM to corvane process " + std::to_string(pid) +
           ".\n";
  }

  Sandbox box;
  TempDir dir;
  std::string notify;
  std::string pidFile;
  std::map<std::string, std::string> config;
};

// The two ids of a PID file as the supervisor writes it; {-1, -1} for any other content.
std::pair<pid_t, pid_t> PidFileIds(const std::string& path) {
  const std::vector<std::string> lines = Lines(ReadFile(path));
  if (lines.size() != 2)
    return {-1, -1};
  return {static_cast<pid_t>(std::atoi(lines[0].c_str())),
          static_cast<pid_t>(std::atoi(lines[1].c_str()))};
}

TEST_F(Control, LifecycleOfAServiceUnderTheRealSupervisor) {
  const std::regex stopped("Stopping service\\.\\.\\.\\.*\nService successfully stopped\\.\n");
  const std::string started = "Starting service...\nService successfully started.\n";

  RunResult r = Corvane("start");
  EXPECT_EQ(r.out, started);
  EXPECT_EQ(r.exitCode, 0);
  r = Corvane("waitfor");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 0);
  const auto [supervisor, child] = PidFileIds(pidFile);
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Alive(supervisor));
  EXPECT_TRUE(Alive(child));
  EXPECT_EQ(ReadFile(box.Root() + "/proc/" + std::to_string(supervisor) + "/cmdline"),
            Program() + std::string("\0run\0", 5) + kService + std::string("\0", 1));
  // The supervisor runs in the configured directory, in a session it does not lead.
  EXPECT_EQ(
      std::filesystem::read_symlink(box.Root() + "/proc/" + std::to_string(supervisor) + "/cwd"),
      dir.path());

  r = Corvane("status");
  const std::regex status(
      "Corvane is running\\.\nService was started [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\\.\nCorvane PID:  " +
      std::to_string(supervisor) + "\nService PID:  " + std::to_string(child) + "\n");
  EXPECT_TRUE(std::regex_match(r.out, status)) << r.out;
  EXPECT_EQ(r.exitCode, 0);

  r = Corvane("start");
  EXPECT_EQ(r.out,
            "Service is already running via corvane process " + std::to_string(supervisor) + ".\n");
  EXPECT_EQ(r.exitCode, 0);

  r = Corvane("reload");
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Service reloading\\.\\.\\.\\.*\nService successfully reloaded\\.\n")))
      << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(notify + ".log"), "reload\n");
  EXPECT_FALSE(PathExists(notify + ".reload"));
  EXPECT_TRUE(Alive(child));  // a reload is not a restart

  // Restart under a command whose service answers a reload by writing into the file.
  config["cmd"] = Quoted(Fixture("cooperative_service")) + " " + Quoted(notify) + " write";
  WriteConfig();
  r = Corvane("restart");
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Stopping service\\.\\.\\.\\.*\nService "
                                                 "successfully stopped\\.\n" +
                                                 std::string("Starting service\\.\\.\\.\n"
                                                             "Service successfully started\\.\n"))))
      << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(Alive(supervisor));
  EXPECT_FALSE(Alive(child));
  r = Corvane("waitfor");
  EXPECT_EQ(r.exitCode, 0);
  const auto [supervisor2, child2] = PidFileIds(pidFile);
  ASSERT_GT(supervisor2, 0);
  EXPECT_NE(supervisor2, supervisor);
  EXPECT_TRUE(Alive(child2));

  r = Corvane("reload");
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Service reloading\\.\\.\\.\\.*\nService successfully reloaded\\.\n")))
      << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(notify + ".log"), "reload\nreload\n");
  EXPECT_FALSE(PathExists(notify + ".reload"));

  r = Corvane("stop");
  EXPECT_TRUE(std::regex_match(r.out, stopped)) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(Alive(supervisor2));
  EXPECT_FALSE(Alive(child2));
  for (const std::string& left : {pidFile, notify + ".stop", notify + ".reload"}) {
    EXPECT_FALSE(PathExists(left)) << left;
  }

  r = Corvane("status");
  EXPECT_EQ(r.out, "Unable to retrieve information for '" + pidFile + "'.\n");
  EXPECT_EQ(r.exitCode, 1);
  r = Corvane("stop");
  EXPECT_EQ(r.out, NotRunningLine());
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(Control, RestartWithoutAPidFileStartsTheService) {
  RunResult r = Corvane("restart");
  EXPECT_EQ(r.out, NotRunningLine() + "Starting service...\nService successfully started.\n");
  EXPECT_EQ(r.exitCode, 0);
  r = Corvane("waitfor");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GT(PidFileIds(pidFile).first, 0);
}

TEST_F(Control, AStrangerNamedInThePidFileDoesNotBlockStart) {
  const pid_t sleeper = Spawn({"sleep", "60"});
  ASSERT_GT(sleeper, 0);
  WriteFile(pidFile, std::to_string(sleeper) + "\n");
  const RunResult r = Corvane("start");
  EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Corvane("waitfor").exitCode, 0);
  EXPECT_NE(PidFileIds(pidFile).first, sleeper);
  EXPECT_TRUE(Alive(sleeper));
}

TEST_F(Control, StartFailsInTheDetachingChildWithoutAUsableStartDirectory) {
  struct Case {
    const char* why;
    bool keep;
    const char* value;
    std::string want;
  } cases[] = {
      {"no dir key", false, "",
       "Starting service...\nWarning:  Unable to find 'dir' in '" + ConfigPath() +
           "'.\nProcess exited with exit code 1.\n"},
      {"dir names nothing", true, "/nonexistent/corvane-dir",
       "Starting service...\nUnable to change directory to '/nonexistent/corvane-dir'.\n"
       "Process exited with exit code 1.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    config.erase("dir");
    if (c.keep)
      config["dir"] = c.value;
    WriteConfig();
    const RunResult r = Corvane("start");
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(PathExists(pidFile));
  }
}

TEST_F(Control, StartSeesALiveSupervisorOfTheServiceAsRunning) {
  const pid_t supervisor = StartFakeSupervisor(kService);
  ASSERT_GT(supervisor, 0);
  const RunResult r = Corvane("start");
  EXPECT_EQ(r.out,
            "Service is already running via corvane process " + std::to_string(supervisor) + ".\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Alive(supervisor));
}

TEST_F(Control, StopWithoutALiveSupervisorSignalsNothing) {
  // No PID file at all.
  RunResult r = Corvane("stop");
  EXPECT_EQ(r.out, NotRunningLine());
  EXPECT_EQ(r.exitCode, 1);

  // A live process that is not this service's supervisor must survive every line a PID file
  // may hold: a stranger's id, a supervisor of another service, and ids that would address
  // process groups or every process.
  const pid_t sleeper = Spawn({"sleep", "60"});
  ASSERT_GT(sleeper, 0);
  const pid_t other = StartFakeSupervisor("other");
  ASSERT_GT(other, 0);
  const pid_t gone = GonePid();
  struct Case {
    std::string line;
    pid_t reported;
  } cases[] = {
      {std::to_string(gone) + "\n0\n", gone},  // the supervisor died without cleaning up
      {std::to_string(sleeper) + "\n", sleeper},
      {std::to_string(other) + "\n0\n", other},
      {"0\n", 0},
      {"-1\n", -1},
      {"-" + std::to_string(sleeper) + "\n", -sleeper},
      {"garbage\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteFile(pidFile, c.line);
    for (const char* action : {"stop", "restart"}) {
      SCOPED_TRACE(action);
      r = Corvane(action);
      EXPECT_EQ(r.out, SigtermError(c.reported));
      EXPECT_EQ(r.exitCode, 1);
    }
    EXPECT_TRUE(Alive(sleeper));
    EXPECT_TRUE(Alive(other));
    EXPECT_EQ(ReadFile(pidFile), c.line);  // stop leaves a stale file where it is
  }
}

TEST_F(Control, StopWaitsForTheSupervisorThenOneSecondMore) {
  const pid_t supervisor = StartFakeSupervisor(kService, 1500);
  ASSERT_GT(supervisor, 0);
  double gone = -1;
  std::thread watcher([&] { gone = WaitUntil([&] { return !Alive(supervisor); }, 60); });
  const RunResult r = Corvane("stop");
  const double ended = Now();
  watcher.join();
  EXPECT_EQ(r.exitCode, 0);
  const std::regex shape("Stopping service\\.\\.\\.(\\.*)\nService successfully stopped\\.\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
  EXPECT_GE(m[1].length(), 1);  // it still lived after the first second
  EXPECT_LE(m[1].length(), 5);
  ASSERT_GT(gone, 0);
  EXPECT_GE(ended - gone, 1.0);
  EXPECT_LT(ended - gone, 5.0);
  EXPECT_FALSE(PathExists(pidFile));
}

TEST_F(Control, StatusReportsOnlyALiveSupervisorOfTheService) {
  RunResult r = Corvane("status");
  EXPECT_EQ(r.out, "Unable to retrieve information for '" + pidFile + "'.\n");
  EXPECT_EQ(r.exitCode, 1);

  const pid_t sleeper = Spawn({"sleep", "60"});
  for (pid_t stale : {GonePid(), sleeper, static_cast<pid_t>(0)}) {
    SCOPED_TRACE(stale);
    WriteFile(pidFile, std::to_string(stale) + "\n7\n");
    r = Corvane("status");
    EXPECT_EQ(r.out, "Corvane is not running; the PID file '" + pidFile + "' is stale.\n");
    EXPECT_EQ(r.exitCode, 1);
  }

  const pid_t supervisor = StartFakeSupervisor(kService);
  ASSERT_GT(supervisor, 0);
  const std::string id = std::to_string(supervisor);
  struct Case {
    const char* content;  // %s: the supervisor's id
    time_t modified;      // shown in UTC, the sandbox's time zone
    std::string want;
  } cases[] = {
      {"%s\n4711\n", 1773151509,  // 2026-03-10 14:05:09
       "Corvane is running.\nService was started Tue Mar 10 14:05:09 2026.\nCorvane PID:  " + id +
           "\nService PID:  4711\n"},
      // Day of month padded with a blank; a PID file with only the supervisor's line.
      {"%s\n", 1772528400,  // 2026-03-03 09:00:00
       "Corvane is running.\nService was started Tue Mar  3 09:00:00 2026.\nCorvane PID:  " + id +
           "\nService PID:  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string content = c.content;
    content.replace(content.find("%s"), 2, id);
    WriteFile(pidFile, content);
    const timeval times[2] = {{c.modified, 0}, {c.modified, 0}};
    ASSERT_EQ(utimes(pidFile.c_str(), times), 0);
    r = Corvane("status");
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST_F(Control, WaitforWaitsForALiveSupervisorThenTwoSeconds) {
  // A PID file left by a dead supervisor does not count as started.
  WriteFile(pidFile, std::to_string(GonePid()) + "\n0\n");
  std::atomic<bool> done{false};
  RunResult r;
  double ended = 0;
  std::thread waiter([&] {
    r = Corvane("waitfor");
    ended = Now();
    done = true;
  });
  usleep(2700000);
  EXPECT_FALSE(done);
  std::filesystem::remove(pidFile);
  const pid_t supervisor = StartFakeSupervisor(kService);
  const double appeared = Now();
  waiter.join();
  ASSERT_GT(supervisor, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GE(ended - appeared, 2.0);
  EXPECT_LT(ended - appeared, 4.5);

  // Already started: about two seconds.
  const double begun = Now();
  r = Corvane("waitfor");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GE(Now() - begun, 2.0);
  EXPECT_LT(Now() - begun, 4.5);
}

TEST_F(Control, ReloadWaitsForTheServiceToDeleteOrAnswer) {
  struct Case {
    const char* mode;
    int replyDelayMs;
    int minDots;
  } cases[] = {
      {"delete", 0, 0},
      {"write", 0, 0},
      {"delete", 2200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " after " + std::to_string(c.replyDelayMs));
    std::filesystem::remove(notify + ".log");
    const pid_t service =
        Spawn({Fixture("cooperative_service"), notify, c.mode, std::to_string(c.replyDelayMs)});
    ASSERT_GT(service, 0);
    const RunResult r = Corvane("reload");
    const std::regex shape("Service reloading\\.\\.\\.(\\.*)\nService successfully reloaded\\.\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
    EXPECT_GE(m[1].length(), c.minDots);
    EXPECT_LE(m[1].length(), c.minDots + 3);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ReadFile(notify + ".log"), "reload\n");
    EXPECT_FALSE(PathExists(notify + ".reload"));
    WriteFile(notify + ".stop", "");
    EXPECT_GT(WaitUntil([&] { return !Alive(service); }), 0);
    std::filesystem::remove(notify + ".stop");
  }
}

TEST_F(Control, ReloadFailsCleanlyOnAnUnknownUserOrGroup) {
  struct Case {
    const char* key;
    const char* value;
    std::string want;
  } cases[] = {
      {"nix_user", "corvane-no-such-user",
       "Unable to set '" + notify + ".reload' to user 'corvane-no-such-user'.\n"},
      {"nix_group", "corvane-no-such-group",
       "Unable to set '" + notify + ".reload' to group 'corvane-no-such-group'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    config["nix_user"] = "";
    config["nix_group"] = "";
    config[c.key] = c.value;
    WriteConfig();
    const RunResult r = Corvane("reload");
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(PathExists(notify + ".reload"));
  }
}

// The service's user can write the notify directory; root must not follow what it plants there.
TEST_F(Control, ReloadReplacesALinkPlantedAtTheReloadPath) {
  const std::string victim = dir / "victim";
  WriteFile(victim, "keep me\n", 0600);
  ASSERT_EQ(symlink(victim.c_str(), (notify + ".reload").c_str()), 0);
  config["nix_user"] = "daemon";
  config["nix_group"] = "daemon";
  WriteConfig();

  // Plays the service: waits until the request is complete (or 10 s), then acknowledges it.
  struct stat made = {};
  std::thread service([&] {
    const std::string reload = notify + ".reload";
    WaitUntil(
        [&] {
          return lstat(reload.c_str(), &made) == 0 && S_ISREG(made.st_mode) &&
                 (made.st_mode & 07777) == 0664 && made.st_uid == 1 && made.st_gid == 1;
        },
        10);
    unlink(reload.c_str());
  });
  const RunResult r = Corvane("reload");
  service.join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Service successfully reloaded.\n"), std::string::npos) << r.out;
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0664u);
  EXPECT_EQ(made.st_size, 0);
  EXPECT_EQ(made.st_uid, 1u);  // daemon, as in Debian's base passwd and group files
  EXPECT_EQ(made.st_gid, 1u);

  struct stat st = {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFile(victim), "keep me\n");
}

}  // namespace
}  // namespace corvane_test
