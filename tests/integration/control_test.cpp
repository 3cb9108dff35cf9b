// start, stop, restart, reload, waitfor and status in the sandbox, against stand-ins for the
// supervisor and the service, with a configuration file written by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/integration/control_fixture.h"

namespace corvane_test {
namespace {

using namespace control_fixture;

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
  const std::string cases[] = {
      std::to_string(gone) + "\n0\n",  // the supervisor died without cleaning up
      std::to_string(sleeper) + "\n",
      std::to_string(other) + "\n0\n",
      "0\n",
      "-1\n",
      "-" + std::to_string(sleeper) + "\n",
      "garbage\n",
  };
  const std::string stale = "Corvane is not running; the PID file '" + pidFile + "' is stale.\n";
  for (const std::string& line : cases) {
    SCOPED_TRACE(line);
    WriteFile(pidFile, line);
    r = Corvane("stop");
    EXPECT_EQ(r.out, stale);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Alive(sleeper));
    EXPECT_TRUE(Alive(other));
    // A stale file is removed, so that it can never block a later action.
    EXPECT_FALSE(PathExists(pidFile));
  }
  // restart says the same and goes on to start the service.
  WriteFile(pidFile, std::to_string(sleeper) + "\n");
  r = Corvane("restart");
  EXPECT_EQ(r.out, stale + "Starting service...\nService successfully started.\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Alive(sleeper));
  ASSERT_GT(WaitUntil([&] { return PidFileIds(pidFile).first > 0; }), 0);
  EXPECT_EQ(Corvane("stop").exitCode, 0);
}

TEST_F(Control, StopWaitsForTheSupervisorThenOneSecondMore) {
  const pid_t supervisor = StartFakeSupervisor(kService, 1500);
  ASSERT_GT(supervisor, 0);
  double lastAlive = -1;
  std::thread watcher([&] { lastAlive = LastSeenAlive(supervisor); });
  const RunResult r = Corvane("stop");
  const double ended = Now();
  watcher.join();
  EXPECT_EQ(r.exitCode, 0);
  const std::regex shape("Stopping service\\.\\.\\.(\\.*)\nService successfully stopped\\.\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
  EXPECT_GE(m[1].length(), 1);  // it still lived after the first second
  // Upper bounds only catch a stop that waits far too long: the machine is shared and noisy.
  EXPECT_LE(m[1].length(), 12);
  ASSERT_GT(lastAlive, 0);
  EXPECT_GE(ended - lastAlive, 1.0);
  EXPECT_LT(ended - lastAlive, 12.0);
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

// Under a hidepid mount another user sees neither the supervisor's command line nor its /proc
// entry: the liveness test is all that is left, and a live supervisor still counts as running.
TEST_F(Control, AnotherUsersSupervisorHiddenByHidepidStillCountsAsRunning) {
  const pid_t supervisor = StartFakeSupervisor(kService);
  ASSERT_GT(supervisor, 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const RunResult hidden = box.Run({"mount", "-o", "remount,hidepid=2", "/proc"});
  ASSERT_EQ(hidden.exitCode, 0) << hidden.err;
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", Program()};
  struct Case {
    const char* action;
    std::string wantStart;
  } cases[] = {
      {"status", "Corvane is running.\n"},
      {"waitfor", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    std::vector<std::string> argv = asNobody;
    argv.insert(argv.end(), {c.action, kService});
    RunOptions options;
    options.timeoutSeconds = 20;
    const RunResult r = box.Run(argv, options);
    EXPECT_EQ(r.out.substr(0, c.wantStart.size()), c.wantStart) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out;
  }
  EXPECT_TRUE(Alive(supervisor));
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
  // A live supervisor's PID file, moved into place at a moment the test knows.
  const pid_t supervisor = StartFakeSupervisor(kService, 0, pidFile + ".new");
  usleep(2700000);
  EXPECT_FALSE(done);
  const double appeared = Now();
  std::filesystem::rename(pidFile + ".new", pidFile);
  waiter.join();
  ASSERT_GT(supervisor, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GE(ended - appeared, 2.0);
  EXPECT_LT(ended - appeared, 12.0);  // loose: a noisy machine may be slow to run it

  // Already started: about two seconds.
  const double begun = Now();
  r = Corvane("waitfor");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GE(Now() - begun, 2.0);
  EXPECT_LT(Now() - begun, 12.0);
}

TEST_F(Control, ReloadWaitsForTheServiceToDeleteOrAnswer) {
  ASSERT_GT(StartFakeSupervisor(kService), 0);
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
    EXPECT_LE(m[1].length(), c.minDots + 10);  // loose: one dot per second on a noisy machine
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ReadFile(notify + ".log"), "reload\n");
    EXPECT_FALSE(PathExists(notify + ".reload"));
    WriteFile(notify + ".stop", "");
    EXPECT_GT(WaitUntil([&] { return !Alive(service); }), 0);
    std::filesystem::remove(notify + ".stop");
  }
}

TEST_F(Control, ReloadFailsCleanlyOnAnUnknownUserOrGroup) {
  ASSERT_GT(StartFakeSupervisor(kService), 0);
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

TEST_F(Control, ReloadReportsAReloadFileItCannotCreate) {
  ASSERT_GT(StartFakeSupervisor(kService), 0);
  std::filesystem::create_directory(dir / "taken.reload");
  struct Case {
    const char* why;
    std::string notify;
  } cases[] = {
      {"a directory stands there", dir / "taken"},
      {"no such directory", dir / "missing/notify"},
      {"a name the file layer refuses", dir / "bad*name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    config["notify"] = c.notify;
    WriteConfig();
    const RunResult r = Corvane("reload");
    EXPECT_EQ(r.out, "Unable to create '" + c.notify + ".reload'.\n");
    EXPECT_EQ(r.exitCode, 1);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.reload"));
  EXPECT_FALSE(PathExists(dir / "bad*name.reload"));
}

// The service's user can write the notify directory; root must not follow what it plants there.
TEST_F(Control, ReloadReplacesALinkPlantedAtTheReloadPath) {
  ASSERT_GT(StartFakeSupervisor(kService), 0);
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
