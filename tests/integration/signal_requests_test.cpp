// Programs that never look at the notify files, under the real supervisor: stop and reload by
// signal, and the honest answer of reload when the program does not reload.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/control_fixture.h"

namespace corvane_test {
namespace {

using namespace control_fixture;

// The signal fixture, reporting into the scratch directory.
class SignalRequests : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    if (HasFatalFailure())
      return;
    config["cmd"] = Quoted(Fixture("signal_service")) + " " + Quoted(dir.path());
    config["wait"] = "";  // no limit: only a signal can make the fixture go
  }

  std::pair<pid_t, pid_t> StartService() {
    WriteConfig();
    const RunResult r = Corvane("start");
    EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
    if (WaitUntil([&] { return PidFileIds(pidFile).second > 0 && PathExists(dir / "starts"); }) < 0)
      return {-1, -1};
    return PidFileIds(pidFile);
  }

  std::vector<std::string> Reports(const std::string& name) const {
    return Lines(ReadFile(dir / name));
  }
};

// With a stop signal and no limit on the wait, stop is done as soon as its own pacing allows
// (the pause after the child's end, one poll, the extra second), and nothing is left.
TEST_F(SignalRequests, StopBySignalNeedsNoWait) {
  config["stop_signal"] = "TERM";
  const auto [supervisor, child] = StartService();
  ASSERT_GT(child, 0);
  const double begun = Now();
  const RunResult r = Corvane("stop", 30);
  const double took = Now() - begun;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Stopping service\\.\\.\\.\\.*\nService successfully stopped\\.\n")))
      << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 8.0);  // loose: without the signal it never ends
  EXPECT_FALSE(Alive(supervisor));
  EXPECT_FALSE(Alive(child));
  EXPECT_FALSE(PathExists(notify + ".stop"));
  EXPECT_NE(ReadFile(dir / "log").find("Process terminated with exit code 0."), std::string::npos);
}

// A stop file that cannot be made (its directory is missing) forces nothing when a stop signal
// asks as well: the child ends by it, with its own status.
TEST_F(SignalRequests, StopBySignalWithoutAStopFile) {
  config["stop_signal"] = "sigterm";
  config["notify"] = dir / "missing/notify";
  const auto [supervisor, child] = StartService();
  ASSERT_GT(child, 0);
  const RunResult r = Corvane("stop", 30);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_FALSE(Alive(child));
  const std::string log = ReadFile(dir / "log");
  EXPECT_EQ(log.find("Process force terminated."), std::string::npos) << log;
  EXPECT_NE(log.find("Process terminated with exit code 0."), std::string::npos) << log;
}

// With a reload signal the child is signalled (once per reload), keeps its PID, and reload says
// so at once; the reload file is gone.
TEST_F(SignalRequests, ReloadBySignalKeepsTheChild) {
  config["reload_signal"] = "HUP";
  config["stop_signal"] = "TERM";
  const auto [supervisor, child] = StartService();
  ASSERT_GT(child, 0);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const double begun = Now();
    const RunResult r = Corvane("reload", 30);
    EXPECT_EQ(r.out, "Service reloading...\nService successfully reloaded.\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_LT(Now() - begun, 1.5);  // loose: woken by SIGHUP, not at the next pass
    EXPECT_GT(WaitUntil([&] { return Reports("reloads").size() == static_cast<size_t>(round); }, 5),
              0);
    EXPECT_FALSE(PathExists(notify + ".reload"));
  }
  EXPECT_EQ(Reports("reloads"), std::vector<std::string>(2, "reload " + std::to_string(child)));
  EXPECT_EQ(PidFileIds(pidFile).second, child);
  EXPECT_TRUE(Alive(child));
  EXPECT_EQ(Corvane("stop", 30).exitCode, 0);
}

// Without a reload signal, a program that ignores the reload file never reloads: reload says
// what happened instead and fails, and the service runs again under a new child.
TEST_F(SignalRequests, ReloadThatRanOutSaysSo) {
  config["stop_signal"] = "TERM";
  config["wait"] = "1000";
  const auto [supervisor, child] = StartService();
  ASSERT_GT(child, 0);
  const RunResult r = Corvane("reload", 30);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Service reloading\\.\\.\\.\\.*\nThe service did not reload within the "
                        "wait; it was restarted\\.\n")))
      << r.out;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Reports("reloads").empty());
  const pid_t again = PidFileIds(pidFile).second;
  EXPECT_GT(again, 0);
  EXPECT_NE(again, child);
  EXPECT_TRUE(Alive(again));
  EXPECT_GT(WaitUntil([&] { return Reports("starts").size() == 2; }, 5), 0);
  EXPECT_EQ(Corvane("stop", 30).exitCode, 0);
}

// With no supervisor there is no one to answer: reload says so rather than wait for ever, and
// makes no request.
TEST_F(SignalRequests, ReloadWithoutASupervisor) {
  WriteConfig();
  const RunResult r = Corvane("reload", 30);
  EXPECT_EQ(r.out, "The service is not running.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(PathExists(notify + ".reload"));
}

// The signals' values are checked where they are given, and where they are read.
TEST_F(SignalRequests, SignalNamesAreChecked) {
  for (const char* option : {"-stopsignal=KILL", "-reloadsignal=15", "-stopsignal="}) {
    SCOPED_TRACE(option);
    const RunResult r =
        box.Run({Program(), option, "install", kService, notify, Fixture("signal_service")});
    EXPECT_EQ(r.out, "Error:  '" + std::string(option) +
                         "' is not one of HUP, INT, QUIT, TERM, USR1, USR2, WINCH, RTMIN+1 to "
                         "RTMIN+30, or 35 to 64.\n");
    EXPECT_EQ(r.exitCode, 1);
  }
  config["stop_signal"] = "STOP";
  WriteConfig();
  const RunResult r = box.Run({Program(), "run", kService});
  EXPECT_EQ(r.out, "Error:  The value 'STOP' of 'stop_signal' in '" + ConfigPath() +
                       "' is not one of HUP, INT, QUIT, TERM, USR1, USR2, WINCH, RTMIN+1 to "
                       "RTMIN+30, or 35 to 64.\n");
  EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
}  // namespace corvane_test
