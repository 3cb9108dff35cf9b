// The sandbox, scratch directory and configuration file that the control action tests share.
#ifndef CORVANE_TESTS_INTEGRATION_CONTROL_FIXTURE_H
#define CORVANE_TESTS_INTEGRATION_CONTROL_FIXTURE_H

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
namespace control_fixture {

inline constexpr const char* kService = "ctl";

inline double Now() {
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

inline std::string Quoted(const std::string& text) {
  return "'" + text + "'";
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

  // A stand-in supervisor of `service` that writes its PID file (pidFile unless `path` is
  // given) and, on SIGTERM, takes stopDelayMs to go.
  pid_t StartFakeSupervisor(const std::string& service, int stopDelayMs = 0,
                            std::string path = "") const {
    if (path.empty())
      path = pidFile;
    std::filesystem::remove(path);
    Spawn({Fixture("corvane_fake"), "run", service, path, std::to_string(stopDelayMs)});
    if (WaitUntil([&] { return !ReadFile(path).empty(); }) < 0)
      return -1;
    return static_cast<pid_t>(std::atoi(ReadFile(path).c_str()));
  }

  // reload asks a running supervisor: a stand-in, its PID file where both sides see it (the
  // configuration's pid key is pointed there). `stop` ends it.
  pid_t StartStandIn() {
    config["pid"] = dir / "standin.pid";
    WriteConfig();
    return StartFakeSupervisor(kService, 0, config["pid"]);
  }

  // A process of the sandbox that has not ended (a zombie counts as ended).
  bool Alive(pid_t pid) const {
    const std::string stat = ReadFile(box.Root() + "/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  }

  // Watches pid until it has ended; the time just before the last look that found it alive
  // (so it surely lived after that moment), or -1 when it outlives `seconds`.
  double LastSeenAlive(pid_t pid, double seconds = 60) const {
    const double deadline = Now() + seconds;
    double seen = -1;
    for (;;) {
      const double before = Now();
      if (!Alive(pid))
        return seen;
      if (before > deadline)
        return -1;
      seen = before;
      usleep(1000);
    }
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
inline std::pair<pid_t, pid_t> PidFileIds(const std::string& path) {
  const std::vector<std::string> lines = Lines(ReadFile(path));
  if (lines.size() != 2)
    return {-1, -1};
  return {static_cast<pid_t>(std::atoi(lines[0].c_str())),
          static_cast<pid_t>(std::atoi(lines[1].c_str()))};
}

}  // namespace control_fixture
}  // namespace corvane_test

#endif
