// A service's whole life through the program of this tree, in the sandbox: install, start,
// status, waitfor, reload, restart, stop and uninstall, with every line of output, every exit
// code and the files left behind at each step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

const char* const kUnit = "/lib/systemd/system/life.service";
const char* const kWants = "/etc/systemd/system/multi-user.target.wants/life.service";
const char* const kConfig = "/var/lib/corvane/life";

// kStopped is a regular expression whose last dot may repeat, so further dots printed during the
// stop are accepted: "Stopping service....." matches. kStarted is also compared literally, which
// is why its dots are not escaped; inside a pattern each one simply matches itself.
const std::string kStopped = "Stopping service\\.\\.\\.\\.*\nService successfully stopped\\.\n";
const std::string kStarted = "Starting service...\nService successfully started.\n";

bool Matches(const std::string& text, const std::string& pattern) {
  // regex_match has to consume the whole text, so one extra line of output or a missing final
  // newline is already a mismatch.
  return std::regex_match(text, std::regex(pattern));
}

class InstallLifecycle : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no action is tried in a sandbox that
  // is not ready.
  void SetUp() override {
    umask(022);
    ASSERT_TRUE(box.ready());
    notify = dir / "notify";
    pidFile = dir / "life.pid";
  }

  // install's advice to newcomers is checked on its own (ServiceEnvironment).
  RunResult Corvane(std::vector<std::string> args) {
    args.insert(args.begin(), Program());
    RunResult r = box.Run(args);
    r.out = WithoutInstallAdvice(r.out);
    return r;
  }

  // The notify path is given twice, first to corvane and then as the fixture service's own
  // argument, so that both sides work with the same files. The -pid= option has to stand before
  // the action.
  RunResult Install() {
    return Corvane(
        {"-pid=" + pidFile, "install", "life", notify, Fixture("cooperative_service"), notify});
  }

  // The PID file's two lines once waitfor has seen it.
  std::vector<std::string> WaitForSupervisor() {
    // These expectations are not fatal, so a shorter list can come back; callers assert a size of
    // 2 before they index it.
    const RunResult r = Corvane({"waitfor", "life"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 0);
    const std::vector<std::string> lines = Lines(ReadFile(pidFile));
    EXPECT_EQ(lines.size(), 2u);
    return lines;
  }

  // Signal 0 is not delivered; kill only reports whether the process exists. It runs through the
  // sandbox, where the PID was obtained.
  bool Alive(const std::string& pid) { return box.Run({"kill", "-0", pid}).exitCode == 0; }

  bool Exists(const char* path) { return PathExists(box.Root() + path); }

  Sandbox box;
  TempDir dir;
  std::string notify;
  std::string pidFile;
};

TEST_F(InstallLifecycle, EveryActionFromInstallToUninstall) {
  RunResult r = Install();
  EXPECT_EQ(r.out, "Service successfully installed.\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Exists(kConfig));
  EXPECT_TRUE(Exists(kUnit));
  EXPECT_TRUE(Exists(kWants));
  EXPECT_FALSE(PathExists(pidFile));

  r = Corvane({"start", "life"});
  EXPECT_EQ(r.out, kStarted);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> ids = WaitForSupervisor();
  ASSERT_EQ(ids.size(), 2u);
  // The first line is the supervisor's PID and the second the service's, which the status pattern
  // below confirms by putting them into its two PID lines.
  EXPECT_TRUE(Alive(ids[0]));
  EXPECT_TRUE(Alive(ids[1]));

  r = Corvane({"status", "life"});
  EXPECT_TRUE(Matches(r.out,
                      "Corvane is running\\.\nService was started [A-Z][a-z]{2} [A-Z][a-z]{2} "
                      "[ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\\.\nCorvane PID:  " +
                          ids[0] + "\nService PID:  " + ids[1] +
                          "\nState:  running\nUptime:  [0-9]+ s\nRestarts:  0\nLast exit:  none\n"))
      << r.out;
  EXPECT_EQ(r.exitCode, 0);

  r = Corvane({"reload", "life"});
  EXPECT_TRUE(Matches(r.out, "Service reloading\\.\\.\\.\\.*\nService successfully reloaded\\.\n"))
      << r.out;
  EXPECT_EQ(r.exitCode, 0);
  // The log must hold this one line, so the service has seen exactly one reload by the time the
  // command returns. The request file must be gone by then too.
  EXPECT_EQ(ReadFile(notify + ".log"), "reload\n");
  EXPECT_FALSE(PathExists(notify + ".reload"));

  r = Corvane({"restart", "life"});
  EXPECT_TRUE(Matches(r.out, kStopped + kStarted)) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  // The old PIDs are kept because WaitForSupervisor replaces them: a restart has to bring a new
  // supervisor and leave the old one dead.
  const std::vector<std::string> before = ids;
  ids = WaitForSupervisor();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], before[0]);
  EXPECT_FALSE(Alive(before[0]));

  r = Corvane({"stop", "life"});
  EXPECT_TRUE(Matches(r.out, kStopped)) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(PathExists(pidFile));
  EXPECT_FALSE(Alive(ids[0]));
  EXPECT_FALSE(Alive(ids[1]));

  // Uninstalling a running service stops it first.
  r = Corvane({"start", "life"});
  EXPECT_EQ(r.out, kStarted);
  ids = WaitForSupervisor();
  ASSERT_EQ(ids.size(), 2u);
  r = Corvane({"uninstall", "life"});
  EXPECT_TRUE(Matches(r.out, kStopped + "Service successfully uninstalled\\.\n")) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(Alive(ids[0]));
  EXPECT_FALSE(PathExists(pidFile));
  EXPECT_FALSE(PathExists(notify + ".stop"));
  EXPECT_FALSE(Exists(kConfig));
  EXPECT_FALSE(Exists(kUnit));
  EXPECT_FALSE(Exists(kWants));
}

// No supervisor holds the lock: the PID file is stale, and uninstall removes it and goes on
// without signalling the process it names.
TEST_F(InstallLifecycle, PidFileOfAnUnrelatedProcessIsStaleAndItsProcessLeftAlone) {
  ASSERT_EQ(Install().exitCode, 0);
  // The background sleep has its three streams redirected, so it holds none of the shell's open
  // after the shell has printed the PID and exited.
  const RunResult sleeper =
      box.Run({"sh", "-c", "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!"});
  const std::string pid = Lines(sleeper.out).at(0);
  WriteFile(pidFile, pid + "\n");

  const RunResult r = Corvane({"uninstall", "life"});
  EXPECT_EQ(r.out, "Corvane is not running; the PID file '" + pidFile +
                       "' is stale.\nService successfully uninstalled.\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Alive(pid));
  EXPECT_FALSE(PathExists(pidFile));
  EXPECT_FALSE(Exists(kConfig));
  EXPECT_FALSE(Exists(kUnit));
}

}  // namespace
}  // namespace corvane_test
