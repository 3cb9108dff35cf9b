// A service's whole life under the real supervisor: start, waitfor, status, reload, restart and
// stop, and the start paths that end in a running supervisor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/integration/control_fixture.h"

namespace corvane_test {
namespace {

using namespace control_fixture;

// "Service reloading...", a dot a second while the service works, then the success line.
bool Reloaded(const std::string& out) {
  // The whole output has to match, so stray text before or after it fails. The pattern takes three
  // literal dots and then zero or more, so a reload answered within the first second passes with
  // no extra dot.
  return std::regex_match(
      out, std::regex("Service reloading\\.\\.\\.\\.*\nService successfully reloaded\\.\n"));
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
  // The supervisor runs in "/", as the init system and daemon(3) leave a daemon, its child in
  // the configured directory.
  EXPECT_EQ(
      std::filesystem::read_symlink(box.Root() + "/proc/" + std::to_string(supervisor) + "/cwd"),
      "/");
  EXPECT_EQ(std::filesystem::read_symlink(box.Root() + "/proc/" + std::to_string(child) + "/cwd"),
            dir.path());

  r = Corvane("status");
  const std::regex status(
      "Corvane is running\\.\nService was started [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\\.\nCorvane PID:  " +
      std::to_string(supervisor) + "\nService PID:  " + std::to_string(child) +
      "\nState:  running\nUptime:  [0-9]+ s\nRestarts:  0\nLast exit:  none\n");
  EXPECT_TRUE(std::regex_match(r.out, status)) << r.out;
  EXPECT_EQ(r.exitCode, 0);

  r = Corvane("start");
  EXPECT_EQ(r.out,
            "Service is already running via corvane process " + std::to_string(supervisor) + ".\n");
  EXPECT_EQ(r.exitCode, 0);

  r = Corvane("reload");
  EXPECT_TRUE(Reloaded(r.out)) << r.out;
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
  EXPECT_TRUE(Reloaded(r.out)) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(notify + ".log"), "reload\nreload\n");
  EXPECT_FALSE(PathExists(notify + ".reload"));

  double lastAlive = -1;
  std::thread watcher([&] { lastAlive = LastSeenAlive(supervisor2); });
  r = Corvane("stop");
  const double ended = Now();
  watcher.join();
  EXPECT_TRUE(std::regex_match(r.out, stopped)) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_GT(lastAlive, 0);
  EXPECT_GE(ended - lastAlive, 1.0);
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

// A missing PID file makes a plain stop exit with 1, but restart prints the same line, goes on to
// start and exits with 0.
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
  // The id belongs to a live process, so start has to tell a supervisor of this service from any
  // other process instead of testing liveness alone.
  WriteFile(pidFile, std::to_string(sleeper) + "\n");
  const RunResult r = Corvane("start");
  EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Corvane("waitfor").exitCode, 0);
  EXPECT_NE(PidFileIds(pidFile).first, sleeper);
  EXPECT_TRUE(Alive(sleeper));
}

}  // namespace
}  // namespace corvane_test

namespace corvane_test {
namespace {

using namespace control_fixture;

// The administrator gives up on a stop that waits without limit (a service that ignores its
// stop file) and runs stop again: the second request ends the service with its supervisor, so
// nothing is left running unsupervised and the next actions find nothing stale. Only the
// administrator's signals count for that: the ends of the supervisor's own children between the
// two stops (the helper that makes the stop file in a directory of the service's user, the
// service's orphans) leave the second one a repeated one.
TEST_F(Control, AStopAskedForAgainEndsTheServiceToo) {
  chmod(dir.path().c_str(), 0755);
  const std::string own = dir / "own";
  std::filesystem::create_directory(own);
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  struct Case {
    const char* name;
    std::string notify;
    std::string cmd;
    const char* user;
  } cases[] = {
      {"a service that sleeps", dir / "notify", Quoted("/bin/sleep") + " " + Quoted("100000"), ""},
      {"orphans ending between the two stops, the notify directory the service's", own + "/notify",
       Quoted(Fixture("leaving_service.sh")) + " " + Quoted(own + "/notify") + " " +
           Quoted(own + "/report") + " churn",
       "nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config["notify"] = c.notify;
    config["cmd"] = c.cmd;
    config["nix_user"] = c.user;
    config["wait"] = "";
    WriteConfig();
    ASSERT_EQ(Corvane("start").exitCode, 0);
    ASSERT_GT(WaitUntil([&] { return PidFileIds(pidFile).second > 0; }), 0);
    const auto [supervisor, child] = PidFileIds(pidFile);

    const RunResult interrupted = Corvane("stop", 3);
    EXPECT_TRUE(interrupted.timedOut);
    EXPECT_TRUE(Alive(child));
    EXPECT_TRUE(PathExists(c.notify + ".stop"));

    const RunResult again = Corvane("stop", 30);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_NE(again.out.find("Service successfully stopped.\n"), std::string::npos) << again.out;
    EXPECT_FALSE(Alive(supervisor));
    EXPECT_FALSE(Alive(child));
    EXPECT_FALSE(PathExists(pidFile));
    EXPECT_FALSE(PathExists(c.notify + ".stop"));
    EXPECT_NE(ReadFile(dir / "log").find("Service ended by a repeated stop request."),
              std::string::npos);
    const RunResult status = Corvane("status");
    EXPECT_EQ(status.out, "Unable to retrieve information for '" + pidFile + "'.\n");
    std::filesystem::remove(dir / "log");
  }
}

}  // namespace
}  // namespace corvane_test

namespace corvane_test {
namespace {

using namespace control_fixture;

// start says "successfully started" only for a supervisor that is up, and reports one that
// ends at once with its exit code, without waiting long for it.
TEST_F(Control, StartReportsWhatTheSupervisorDid) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::string wantEnd;  // how the output ends
  } const cases[] = {
      {"unknown user",
       {{"nix_user", "no-such-user-x"}},
       "Unknown user 'no-such-user-x' specified in configuration.\n"
       "Process exited with exit code 1.\n"},
      {"no command",
       {{"cmd", ""}},
       "An error occurred while attempting to extract the arguments to run the service.\n"
       "Process exited with exit code 1.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& [key, value] : c.changes)
      config[key] = value;
    WriteConfig();
    const double before = Now();
    const RunResult r = Corvane("start");
    EXPECT_LT(Now() - before, 5.0);
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_GE(r.out.size(), c.wantEnd.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.wantEnd.size()), c.wantEnd) << r.out;
    EXPECT_FALSE(PathExists(pidFile));
  }
  SetUp();
  const RunResult r = Corvane("start");
  EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
  EXPECT_EQ(r.exitCode, 0);
  // Up means up: the PID file names the supervisor the moment start returns.
  const auto [supervisor, child] = PidFileIds(pidFile);
  EXPECT_GT(supervisor, 0);
  EXPECT_TRUE(Alive(supervisor));
  EXPECT_EQ(Corvane("stop").exitCode, 0);
}

}  // namespace
}  // namespace corvane_test
