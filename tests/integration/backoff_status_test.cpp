// A service that keeps ending: the pause before each restart grows and the supervisor can give
// up; status, status -json and list say what the supervisor is doing.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/control_fixture.h"

namespace corvane_test {
namespace {

using namespace control_fixture;

std::size_t CountOf(const std::string& text, const std::string& wanted) {
  std::size_t count = 0;
  for (std::size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1))
    ++count;
  return count;
}

// Checks a JSON text with python3's json module: script reads the parsed value as `v` and exits
// 0 when every assertion holds; prints what failed otherwise.
RunResult CheckJson(const std::string& json, const std::string& script) {
  RunOptions options;
  options.input = json;
  return RunCommand({"python3", "-c",
                     "import json, sys\n"
                     "v = json.loads(sys.stdin.read())\n" +
                         script},
                    options);
}

class Backoff : public Control {
 protected:
  void ExitingAtOnce(const std::string& how) {
    config["cmd"] = Quoted(Fixture("exit_service")) + " " + how + " 0 " + Quoted(dir / "report");
    config["wait"] = "1000";
  }
  // The moments at which the service's starts were seen, polled until count of them or seconds.
  std::vector<double> StartTimes(std::size_t count, double seconds) const {
    std::vector<double> times;
    const double end = Now() + seconds;
    while (times.size() < count && Now() < end) {
      const std::size_t seen = Lines(ReadFile(dir / "report")).size();
      while (times.size() < seen)
        times.push_back(Now());
      usleep(5000);
    }
    return times;
  }
  RunResult CorvaneWith(const std::vector<std::string>& args, double timeout = 60) const {
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeoutSeconds = timeout;
    return box.Run(argv, options);
  }
};

// 1, 2 and 4 s between starts; status and status -json tell of the back-off; a stop in the
// middle of the 8 s pause returns at once; reload is refused while nothing runs.
TEST_F(Backoff, PausesGrowAndAStopCutsThemShort) {
  ExitingAtOnce("2");
  WriteConfig();
  ASSERT_EQ(Corvane("start").exitCode, 0);
  const std::vector<double> starts = StartTimes(4, 20);
  ASSERT_EQ(starts.size(), 4u);
  const double expected[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GT(starts[i + 1] - starts[i], expected[i] - 0.3) << i;
    EXPECT_LT(starts[i + 1] - starts[i], expected[i] + 0.7) << i;
  }
  // The fourth child has ended too: the supervisor pauses for 8 s.
  ASSERT_GT(WaitUntil([&] {
              return Corvane("status").out.find("State:  backing-off") != std::string::npos;
            }),
            0);
  RunResult r = Corvane("status");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Corvane is running.\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nState:  backing-off, restarts in [1-8] s\n")))
      << r.out;
  EXPECT_NE(r.out.find("\nRestarts:  3 (4 quick in a row)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nLast exit:  exit code 2, "), std::string::npos) << r.out;

  r = CorvaneWith({"-json", "status", kService});
  EXPECT_EQ(r.exitCode, 0);
  RunResult check = CheckJson(
      r.out,
      "assert v['name'] == 'ctl' and v['running'] is True and v['state'] == 'backing-off', v\n"
      "assert isinstance(v['supervisor_pid'], int) and v['supervisor_pid'] > 0, v\n"
      "assert v['service_pid'] is None and v['uptime_s'] is None and v['started'] is None, v\n"
      "assert v['starts'] == 4 and v['quick_ends'] == 4 and v['pause_ms'] == 8000, v\n"
      "assert v['last_exit']['code'] == 2 and 'signal' not in v['last_exit'], v\n"
      "import datetime\n"
      "assert datetime.datetime.fromisoformat(v['last_exit']['at']).tzinfo is not None, v\n"
      "assert v['ready'] is None and v['status_text'] is None, v\n"
      "assert v['paths'] == {'pid': '" +
          pidFile + "', 'log': '" + (dir / "log") + "', 'output': ''}, v\n");
  EXPECT_EQ(check.exitCode, 0) << r.out << check.out << check.err;

  r = Corvane("reload");
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("The service is not running; it restarts in [1-8] s\\.\n")))
      << r.out;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(PathExists(notify + ".reload"));

  const double before = Now();
  r = Corvane("stop");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_LT(Now() - before, 4.0);
  EXPECT_EQ(Lines(ReadFile(dir / "report")).size(), 4u);
  const std::string log = ReadFile(dir / "log");
  EXPECT_NE(log.find("\tCorvane stopped.\n"), std::string::npos) << log;
  // A stopped service leaves no record behind, and -json says so with its own exit code.
  EXPECT_FALSE(PathExists(box.Root() + "/run/corvane/ctl.state"));
  r = CorvaneWith({"-json", "status", kService});
  EXPECT_EQ(r.exitCode, 3);
  check = CheckJson(r.out,
                    "assert v['running'] is False and v['state'] == 'stopped', v\n"
                    "assert v['supervisor_pid'] is None and v['last_exit'] is None, v\n");
  EXPECT_EQ(check.exitCode, 0) << r.out << check.out << check.err;
}

// After start_limit quick ends in a row the supervisor ends with status 3 and says why; its
// record stays for status to show.
TEST_F(Backoff, GivesUpAfterTheStartLimit) {
  ExitingAtOnce("-9");
  config["start_limit"] = "3";
  WriteConfig();
  const double before = Now();
  const RunResult run = Corvane("run", 30);
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_GT(Now() - before, 2.5);  // pauses of 1 and 2 s
  EXPECT_EQ(Lines(ReadFile(dir / "report")).size(), 3u);
  const std::string log = ReadFile(dir / "log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8) << log;
  EXPECT_NE(log.find("\tProcess terminated by signal 9 (KILL).\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tGave up after 3 quick restarts.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Corvane stopped."), std::string::npos) << log;
  EXPECT_FALSE(PathExists(pidFile));

  RunResult r = Corvane("status");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "Unable to retrieve information for '" + pidFile +
                "'.\nState:  given-up after 3 quick restarts\nRestarts:  2 (3 quick in a row)\n" +
                r.out.substr(r.out.find("Last exit:")))
      << r.out;
  EXPECT_NE(r.out.find("Last exit:  signal 9 (KILL), "), std::string::npos) << r.out;
  r = CorvaneWith({"-json", "status", kService});
  EXPECT_EQ(r.exitCode, 3);
  const RunResult check = CheckJson(r.out,
                                    "assert v['running'] is False and v['state'] == 'given-up', v\n"
                                    "assert v['quick_ends'] == 3 and v['starts'] == 3, v\n"
                                    "assert v['last_exit']['signal'] == 9, v\n");
  EXPECT_EQ(check.exitCode, 0) << r.out << check.out << check.err;
  // A new start begins again from nothing.
  config["cmd"] = Quoted(Fixture("cooperative_service")) + " " + Quoted(notify);
  WriteConfig();
  ASSERT_EQ(Corvane("start").exitCode, 0);
  r = Corvane("status");
  EXPECT_NE(r.out.find("\nState:  running\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nRestarts:  0\n"), std::string::npos) << r.out;
  EXPECT_EQ(Corvane("stop").exitCode, 0);
}

// A machine out of processes: the console supervisor, run by a user whose one other process
// holds the last slot RLIMIT_NPROC gives it, cannot fork its child; it says so once, retries
// after each pause, and runs the service as soon as a slot is free, with nobody acting on it.
// A uid of its own, which no other test's processes count against.
TEST_F(Backoff, ForkRefusedForAWhileThenTheServiceRuns) {
  TempDir shared;
  chmod(shared.path().c_str(), 0777);
  const std::string log = shared / "log";
  const std::string report = shared / "report";
  const std::vector<std::string> asUser = {"setpriv", "--reuid=64999", "--regid=64999",
                                           "--clear-groups"};
  std::vector<std::string> holder = asUser;
  holder.insert(holder.end(), {"sleep", "60"});
  Spawn(holder);
  pid_t sleeper = 0;
  ASSERT_GT(WaitUntil([&] {
              sleeper = std::atoi(box.Run({"pgrep", "-u", "64999", "sleep"}).out.c_str());
              return sleeper > 0;
            }),
            0);
  std::vector<std::string> run = asUser;
  run.insert(run.end(), {"prlimit", "--nproc=2", Program(), "-debug", "-log=" + log,
                         "-maxdelay=1000", "-wait=0", "run", "forky", shared / "notify",
                         Fixture("exit_service"), "0", "60000", report});
  Spawn(run);
  pid_t supervisor = 0;
  ASSERT_GT(WaitUntil([&] {
              supervisor =
                  std::atoi(box.Run({"pgrep", "-o", "-u", "64999", "-f", "run forky"}).out.c_str());
              return supervisor > 0;
            }),
            0);
  ASSERT_GT(WaitUntil([&] { return ReadFile(log).find("fork()") != std::string::npos; }, 10), 0)
      << ReadFile(log);
  usleep(3500000);  // three more tries
  EXPECT_EQ(ReadFile(report), "");
  box.Run({"kill", "-KILL", std::to_string(sleeper)});
  EXPECT_GT(WaitUntil([&] { return ReadFile(report).rfind("start ", 0) == 0; }, 5), 0)
      << ReadFile(log) << box.Run({"ps", "-o", "pid,ppid,stat,comm", "-u", "64999"}).out << sleeper;
  box.Run({"kill", "-INT", std::to_string(supervisor)});
  EXPECT_GT(WaitUntil([&] { return ReadFile(log).find("Corvane stopped.") != std::string::npos; }),
            0);
  const std::string text = ReadFile(log);
  EXPECT_EQ(CountOf(text, "An error occurred while attempting to fork()"), 1u) << text;
  EXPECT_GE(CountOf(text, "Starting process:"), 4u) << text;
}

// One line per installed service, a configuration that cannot be read among them; the same as
// JSON, with names that need escaping.
TEST_F(Backoff, ListShowsEveryServiceAndTheOneThatCannotBeRead) {
  WriteConfig();  // ctl: stopped
  const std::string storage = box.Root() + "/var/lib/corvane/";
  WriteFile(storage + "alpha", ReadFile(storage + "ctl"), 0644);
  WriteFile(storage + "secret", ReadFile(storage + "ctl"), 0600);
  WriteFile(storage + "notes.txt", "just a note\n", 0644);  // no notify= and cmd=: no service
  chmod((storage + "ctl").c_str(), 0644);
  ASSERT_EQ(Corvane("start").exitCode, 0);

  RunResult r = CorvaneWith({"list"});
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex("NAME +STATE +PID +UPTIME +RESTARTS +LAST EXIT")))
      << r.out;
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("alpha +stopped +- +- +- +-"))) << r.out;
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("ctl +running +[0-9]+ +[0-9]+ s +0 +-")))
      << r.out;
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("secret +stopped +- +- +- +-"))) << r.out;
  // The columns line up.
  EXPECT_EQ(lines[0].find("STATE"), lines[2].find("running"));

  // Someone who may not read one of them: it is listed with its error.
  r = box.Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Program(), "list"});
  lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_match(
      lines[3],
      std::regex("secret +error: the configuration cannot be read \\(Permission denied\\)")))
      << r.out;

  r = CorvaneWith({"-json", "list"});
  EXPECT_EQ(r.exitCode, 0);
  const RunResult check = CheckJson(
      r.out,
      "assert [s['name'] for s in v] == ['alpha', 'ctl', 'secret'], v\n"
      "assert v[1]['running'] is True and v[1]['state'] == 'running', v\n"
      "assert v[1]['service_pid'] > 0 and v[1]['uptime_s'] >= 0 and v[1]['starts'] == 1, v\n"
      "assert v[0]['running'] is False and v[0]['state'] == 'stopped', v\n");
  EXPECT_EQ(check.exitCode, 0) << r.out << check.out << check.err;
  EXPECT_EQ(Corvane("stop").exitCode, 0);

  // -json belongs to status and list alone; list with a name is that service's custom action.
  r = CorvaneWith({"-json", "start", kService});
  EXPECT_EQ(r.out, "Error:  The -json option is for the status and list actions only.\n");
  EXPECT_EQ(r.exitCode, 1);
  r = CorvaneWith({"addaction", kService, "list", "lists", "/bin/true"});
  EXPECT_EQ(r.out, "Error:  'list' is an action of corvane's own; choose another name.\n");
  EXPECT_EQ(r.exitCode, 1);
}

// Without -log=, an installed service that keeps failing is not silent: where the journal's
// socket exists, every management line goes there, filed under the service's unit.
TEST_F(Backoff, WithoutALogTheLinesGoToTheJournal) {
  ExitingAtOnce("4");
  config["log"] = "";
  WriteConfig();
  const std::string received = dir / "journal";
  std::filesystem::create_directories(box.Root() + "/run/systemd/journal");
  Spawn({"python3", "-c",
         "import socket, sys\n"
         "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
         "s.bind(\"/run/systemd/journal/socket\")\n"
         "out = open(sys.argv[1], \"ab\", buffering=0)\n"
         "while True:\n"
         "    out.write(s.recv(65536) + b\"--\\n\")\n",
         received});
  ASSERT_GT(WaitUntil([&] { return PathExists(box.Root() + "/run/systemd/journal/socket"); }), 0);
  ASSERT_EQ(Corvane("start").exitCode, 0);
  ASSERT_GT(WaitUntil([&] {
              return ReadFile(received).find("MESSAGE=Process terminated with exit code 4.") !=
                     std::string::npos;
            }),
            0)
      << ReadFile(received);
  EXPECT_EQ(Corvane("stop").exitCode, 0);
  const std::string entries = ReadFile(received);
  const std::string first = entries.substr(0, entries.find("--\n"));
  EXPECT_EQ(first,
            "PRIORITY=6\nSYSLOG_IDENTIFIER=corvane\nCORVANE_SERVICE=ctl\n"
            "OBJECT_SYSTEMD_UNIT=ctl.service\nMESSAGE=Corvane started.\n");
  EXPECT_NE(entries.find("MESSAGE=Starting process:  "), std::string::npos) << entries;
  EXPECT_NE(entries.find("MESSAGE=Corvane stopped.\n"), std::string::npos) << entries;
  EXPECT_FALSE(PathExists(dir / "log"));
}

// What the configuration holds is printed as it is: quotes, backslashes, control bytes and
// invalid UTF-8 in its paths still give valid JSON, each such byte as U+FFFD.
TEST_F(Backoff, JsonHoldsAnyPath) {
  config["log"] = "/tmp/q\"uote\\back\tbell\a";
  config["output"] = "/tmp/bad\xff\xc3utf8";
  WriteConfig();
  const RunResult r = CorvaneWith({"-json", "status", kService});
  EXPECT_EQ(r.exitCode, 3);
  const RunResult check =
      CheckJson(r.out,
                "assert v['paths']['log'] == '/tmp/q\"uote\\\\back\\tbell\\x07', v\n"
                "assert v['paths']['output'] == '/tmp/bad\\ufffd\\ufffdutf8', v\n");
  EXPECT_EQ(check.exitCode, 0) << r.out << check.err;
}

}  // namespace
}  // namespace corvane_test
