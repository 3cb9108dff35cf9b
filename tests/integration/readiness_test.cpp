// Services that say when they are ready, under the real supervisor: start, waitfor, reload and
// status wait for or show what the service said, by the notify socket or by a descriptor, and
// what a careless or hostile sender does changes nothing it should not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/control_fixture.h"

namespace corvane_test {
namespace {

using namespace control_fixture;

constexpr const char* kStarted = "Starting service...\nService successfully started.\n";

class Readiness : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    if (HasFatalFailure())
      return;
    config["stop_signal"] = "TERM";
    config["wait"] = "5000";
  }

  // The fixture in mode, reporting into the scratch directory.
  void Configure(const std::string& ready, const std::vector<std::string>& mode) {
    config["ready"] = ready;
    std::string cmd = Quoted(Fixture("ready_service")) + " " + Quoted(dir / "report");
    for (const std::string& arg : mode)
      cmd += " " + Quoted(arg);
    config["cmd"] = cmd;
    WriteConfig();
  }

  std::vector<std::string> Words(const std::string& word) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines(ReadFile(dir / "report")))
      if (line.rfind(word + " ", 0) == 0)
        found.push_back(line);
    return found;
  }

  std::string Log() const { return ReadFile(dir / "log"); }

  void Stop() { EXPECT_EQ(Corvane("stop", 30).exitCode, 0); }
};

// start returns once the service is ready, not once it runs: no sooner than the fixture's own
// delay, with the ready line written; status and waitfor agree.
TEST_F(Readiness, StartReturnsOnceTheServiceIsReady) {
  struct Case {
    const char* why;
    const char* ready;
    std::vector<std::string> mode;
    bool statusText;
  } cases[] = {
      {"the notify socket", "notify", {"notify", "800"}, true},
      {"a descriptor", "fd:3", {"fd:3", "800"}, false},
      {"a descriptor of a high number", "fd:200", {"fd:200", "800"}, false},
      {"READY=1 twice", "notify", {"twice", "800"}, false},
      {"a grandchild that says it and exits", "notify", {"grandchild", "800"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Configure(c.ready, c.mode);
    const double begun = Now();
    const RunResult r = Corvane("start", 30);
    const double took = Now() - begun;
    EXPECT_EQ(r.out, kStarted);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_GE(took, 0.8);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(Words("ready").size(), 1u) << ReadFile(dir / "report");
    const RunResult status = Corvane("status");
    EXPECT_NE(status.out.find("\nService is ready.\n"), std::string::npos) << status.out;
    if (c.statusText) {
      EXPECT_NE(status.out.find("\nStatus:  Serving\n"), std::string::npos) << status.out;
    }
    const double waited = Now();
    EXPECT_EQ(Corvane("waitfor", 10).exitCode, 0);
    EXPECT_LT(Now() - waited, 1.5);  // ready already: no fixed pause
    Stop();
    std::filesystem::remove(dir / "report");
  }
}

// A child that is not ready in time, or that ends or shuts its descriptor first, failed to start:
// start says which and fails, and the supervisor starts it again after its pause.
TEST_F(Readiness, AStartThatDoesNotBecomeReadyFails) {
  struct Case {
    const char* why;
    const char* ready;
    std::vector<std::string> mode;
    std::string out;
    std::string logLine;
    bool restarted;
  } cases[] = {
      {"never ready",
       "notify",
       {"never"},
       "The service did not become ready within 1000 ms; it is started again.\n",
       "Process did not become ready within 1000 ms.",
       true},
      {"ended first",
       "notify",
       {"exit", "100", "7"},
       "Process exited with exit code 7.\n",
       "Process terminated with exit code 7.",
       true},
      {"closed its descriptor",
       "fd:3",
       {"fdclose:3", "100"},
       "The service closed its readiness descriptor without a line feed; it is started again.\n",
       "The process closed its readiness descriptor without a line feed.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    config["ready_timeout"] = "1000";
    Configure(c.ready, c.mode);
    const RunResult r = Corvane("start", 30);
    EXPECT_EQ(r.out, "Starting service...\n" + c.out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_GT(WaitUntil([&] { return Words("start").size() >= 2; }, 10), 0)
        << ReadFile(dir / "report");
    EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
    const RunResult status = Corvane("status");
    EXPECT_NE(status.out.find("Service is not ready yet.\n"), std::string::npos) << status.out;
    Stop();
    std::filesystem::remove(dir / "report");
    std::filesystem::remove(dir / "log");
  }
}

// What a careless sender sends (a datagram too large, junk, a descriptor) is dropped, the
// descriptor closed at once, and the READY=1 after it still counts; a status text is shown with
// its control bytes escaped.
TEST_F(Readiness, WhatASenderGetsWrongChangesNothing) {
  struct Case {
    const char* why;
    std::vector<std::string> mode;
  } cases[] = {
      {"a 64 KiB datagram", {"big"}},
      {"garbage", {"garbage", "200"}},
      {"a descriptor", {"descriptor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Configure("notify", c.mode);
    EXPECT_EQ(Corvane("start", 30).out, kStarted);
    const auto [supervisor, child] = PidFileIds(pidFile);
    ASSERT_GT(supervisor, 0);
    const RunResult fds =
        box.Run({"sh", "-c", "ls -l /proc/" + std::to_string(supervisor) + "/fd"});
    EXPECT_EQ(fds.out.find("report.passed"), std::string::npos) << fds.out;
    Stop();
    std::filesystem::remove(dir / "report");
  }
  Configure("notify", {"status", "red \x1b[31m\x7f end"});
  EXPECT_EQ(Corvane("start", 30).out, kStarted);
  const RunResult status = Corvane("status");
  EXPECT_NE(status.out.find("\nStatus:  red \\x1B[31m\\x7F end\n"), std::string::npos)
      << status.out;
  Stop();
}

// Another account than the service's cannot make it ready: the kernel refuses it the socket, or
// the supervisor drops what it sends.
TEST_F(Readiness, AStrangerCannotSayTheServiceIsReady) {
  config["ready_timeout"] = "0";
  config["nix_user"] = "nobody";
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  Configure("notify", {"never"});
  const RunResult start = box.Run(
      {"sh", "-c", "exec " + Program() + " start " + kService + " </dev/null >/dev/null 2>&1 &"});
  ASSERT_EQ(start.exitCode, 0);
  std::string socket;
  ASSERT_GT(WaitUntil(
                [&] {
                  std::error_code error;
                  for (const auto& entry : std::filesystem::directory_iterator(
                           box.Root() + "/run/corvane/notify", error))
                    socket = "/run/corvane/notify/" + entry.path().filename().string();
                  return !socket.empty();
                },
                10),
            0);
  struct stat st;
  ASSERT_EQ(stat((box.Root() + socket).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  struct stat directory;
  ASSERT_EQ(stat((box.Root() + "/run/corvane/notify").c_str(), &directory), 0);
  EXPECT_EQ(directory.st_mode & 07777, 0755u);
  EXPECT_EQ(directory.st_uid, 0u);
  // 65533 is in no group of the socket's: refused by the file's mode.
  const RunResult stranger =
      box.Run({Fixture("ready_service"), dir / "stranger", "stranger", "65533", socket});
  EXPECT_NE(ReadFile(dir / "stranger").find("refused"), std::string::npos)
      << ReadFile(dir / "stranger");
  // nobody itself may: the service's account is the service.
  EXPECT_EQ(Corvane("status").out.find("Service is ready."), std::string::npos);
  Stop();
}

// A socket that a killed supervisor left is replaced; anything else at its name is refused,
// and the supervisor does not start the service without the socket it would never hear on.
TEST_F(Readiness, TheSocketsNameIsTakenOnlyFromASocket) {
  Configure("notify", {"notify", "100"});
  EXPECT_EQ(Corvane("start", 30).out, kStarted);
  const auto [supervisor, child] = PidFileIds(pidFile);
  std::string socket;
  for (const auto& entry : std::filesystem::directory_iterator(box.Root() + "/run/corvane/notify"))
    socket = entry.path().string();
  ASSERT_FALSE(socket.empty());
  box.Run({"kill", "-KILL", std::to_string(supervisor)});
  EXPECT_GT(WaitUntil([&] { return !Alive(supervisor) && !Alive(child); }, 10), 0);
  ASSERT_TRUE(std::filesystem::is_socket(socket));  // left behind
  EXPECT_EQ(Corvane("start", 30).out, kStarted);
  Stop();
  EXPECT_FALSE(std::filesystem::exists(socket));  // removed at the end of the run
  WriteFile(socket, "not a socket\n");
  const RunResult r = Corvane("start", 30);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(ReadFile(socket), "not a socket\n");
  EXPECT_NE(Log().find("Unable to make the readiness socket"), std::string::npos) << Log();
  EXPECT_TRUE(Words("start").size() == 2u) << ReadFile(dir / "report");
}

// With a reload signal, the first reload is done once the signal is delivered; once the child
// has said RELOADING=1, a reload is done only when it says READY=1 after it.
TEST_F(Readiness, ReloadWaitsForReadyOnceTheServiceToldOfAReload) {
  config["reload_signal"] = "HUP";
  Configure("notify", {"notify", "100", "700"});
  EXPECT_EQ(Corvane("start", 30).out, kStarted);
  EXPECT_EQ(Corvane("reload", 30).out, "Service reloading...\nService successfully reloaded.\n");
  ASSERT_GT(WaitUntil([&] { return Words("reload").size() == 1; }, 5), 0);
  const double begun = Now();
  const RunResult again = Corvane("reload", 30);
  EXPECT_TRUE(std::regex_match(again.out, std::regex("Service reloading\\.\\.*\nService "
                                                     "successfully reloaded\\.\n")))
      << again.out;
  EXPECT_GE(Now() - begun, 0.7);  // the fixture's own reload time
  EXPECT_EQ(Words("reload").size(), 2u);
  Stop();
}

// waitfor, asked while the service is still on its way, returns only once it is ready.
TEST_F(Readiness, WaitforWaitsUntilTheServiceIsReady) {
  Configure("notify", {"notify", "1500"});
  ASSERT_EQ(box.Run({"sh", "-c", Program() + " start " + kService + " >/dev/null 2>&1 &"}).exitCode,
            0);
  ASSERT_GT(WaitUntil([&] { return !Words("start").empty(); }, 10), 0);
  const RunResult r = Corvane("waitfor", 30);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Words("ready").size(), 1u);  // said before waitfor returned
  Stop();
}

// A child that said STOPPING=1 before it ended meant to end: that is no quick end, whatever
// its uptime.
TEST_F(Readiness, AnAnnouncedEndIsNoQuickEnd) {
  Configure("notify", {"stopping", "100", "200"});
  EXPECT_EQ(Corvane("start", 30).out, kStarted);
  ASSERT_GT(WaitUntil([&] { return Words("start").size() >= 2; }, 10), 0);
  const RunResult status = Corvane("status");
  EXPECT_NE(status.out.find("Restarts:  1\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("quick in a row"), std::string::npos) << status.out;
  Stop();
}

// EXTEND_TIMEOUT_USEC gives a slow start the time it asks for, within the longest a start may
// take (the longer of the ready timeout and the wait: what the unit's start time covers).
TEST_F(Readiness, AServiceMayAskForMoreTime) {
  config["ready_timeout"] = "1000";
  Configure("notify", {"extend", "2000", "4000000"});  // the wait of 5000 ms bounds it
  const RunResult r = Corvane("start", 30);
  EXPECT_EQ(r.out, kStarted) << Log();
  EXPECT_EQ(Words("start").size(), 1u);
  Stop();
  std::filesystem::remove(dir / "report");
  config["wait"] = "";  // the ready timeout alone bounds it: 4 s are not granted
  Configure("notify", {"extend", "2000", "4000000"});
  const RunResult capped = Corvane("start", 30);
  EXPECT_EQ(capped.out,
            "Starting service...\nThe service did not become ready within 1000 ms; it "
            "is started again.\n")
      << Log();
  Stop();
}

}  // namespace
}  // namespace corvane_test
