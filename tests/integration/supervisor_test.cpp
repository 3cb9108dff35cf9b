// The run action against small fixture services: console mode on the host (files in a
// temporary directory), installed mode inside the sandbox.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Polls until done() holds; false after timeoutSeconds.
bool WaitUntil(const std::function<bool()>& done, double timeoutSeconds = 20) {
  const double deadline = Now() + timeoutSeconds;
  while (!done()) {
    if (Now() > deadline)
      return false;
    usleep(5000);
  }
  return true;
}

// The messages of a management log, each line checked for its time stamp and tab.
std::vector<std::string> LogMessages(const std::string& path) {
  static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\t(.*)$");
  std::vector<std::string> messages;
  for (const std::string& line : Lines(ReadFile(path))) {
    std::smatch match;
    if (std::regex_match(line, match, stamp)) {
      messages.push_back(match[1]);
    } else {
      messages.push_back("<no time stamp> " + line);
    }
  }
  return messages;
}

int CountOf(const std::vector<std::string>& lines, const std::string& wanted) {
  int count = 0;
  for (const std::string& line : lines)
    count += (line == wanted);
  return count;
}

// The PIDs a fixture reported for word ("start", "stop", "reload").
std::vector<pid_t> Reported(const std::string& report, const std::string& word) {
  std::vector<pid_t> pids;
  for (const std::string& line : Lines(ReadFile(report))) {
    if (line.compare(0, word.size() + 1, word + " ") == 0) {
      pids.push_back(static_cast<pid_t>(std::atoi(line.c_str() + word.size() + 1)));
    }
  }
  return pids;
}

// True while pid exists and is not a zombie.
bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::string::size_type paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

RunOptions Quick(double timeoutSeconds = 10) {
  RunOptions options;
  options.timeoutSeconds = timeoutSeconds;
  return options;
}

bool Gone(pid_t pid) {
  return !PathExists("/proc/" + std::to_string(pid));
}

// A console-mode supervisor running on the host in its own process group, its standard output
// in a file; whatever is left of the group is killed at the end.
class Supervised {
 public:
  Supervised(const std::vector<std::string>& argv, const std::string& outFile,
             const std::vector<std::string>& prefix = {})
      : out_(outFile) {
    std::vector<std::string> command = prefix;
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& arg : command)
      args.push_back(arg.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      // Whatever descriptor the service then holds beyond 0 to 2 came from the supervisor.
      close_range(3, ~0u, 0);
      for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
        signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      setenv("TZ", "UTC", 1);
      // A supervisor ended by SIGQUIT leaves no core file in the test's directory.
      const rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  // Only while the supervisor is unreaped is its group id certainly still its own; the
  // fixtures it started end with it (they ask for SIGKILL when their parent dies).
  ~Supervised() {
    if (pid_ > 0 && !reaped_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const { kill(pid_, sig); }
  std::string Output() const { return ReadFile(out_); }

  // Waits for the supervisor to end; false on timeout.
  bool Finish(double timeoutSeconds = 20) {
    const bool ended = WaitUntil(
        [this] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
          exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
          return true;
        },
        timeoutSeconds);
    reaped_ = ended;
    return ended;
  }
  int exitCode() const { return exitCode_; }
  int endSignal() const { return signal_; }

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = -1;
  int signal_ = 0;
};

// The files of one supervised run in a temporary directory.
struct RunFiles {
  TempDir dir;
  std::string notify = dir / "notify";
  std::string log = dir / "log";
  std::string pid = dir / "pid";
  std::string report = dir / "report";
  std::string out = dir / "out";
  std::string stop() const { return notify + ".stop"; }
  std::string reload() const { return notify + ".reload"; }
};

// corvane -debug -log= -pid= [extra options] run NAME NOTIFY COMMAND...
std::vector<std::string> ConsoleRun(const RunFiles& files, const std::vector<std::string>& options,
                                    const std::vector<std::string>& command) {
  std::vector<std::string> argv = {Program(), "-debug", "-log=" + files.log, "-pid=" + files.pid};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("run");
  argv.push_back("supervisor-test");
  argv.push_back(files.notify);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::string Quoted(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& arg : command)
    line += (line.empty() ? "'" : " '") + arg + "'";
  return line;
}

bool LogHas(const RunFiles& files, const std::string& message, int count = 1) {
  return CountOf(LogMessages(files.log), message) >= count;
}

std::vector<std::string> PidFileLines(const RunFiles& files) {
  return Lines(ReadFile(files.pid));
}

TEST(RunConsole, CooperativeChildStartsAndStopsCleanly) {
  RunFiles files;
  const std::vector<std::string> command = {Fixture("notify_service"), files.notify, files.report};
  Supervised run(ConsoleRun(files, {}, command), files.out);
  ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
  const pid_t child = Reported(files.report, "start")[0];
  ASSERT_TRUE(WaitUntil([&] { return PidFileLines(files).size() == 2; }));
  EXPECT_EQ(PidFileLines(files),
            (std::vector<std::string>{std::to_string(run.pid()), std::to_string(child)}));

  // Neither the log nor anything else of the supervisor reaches the service.
  for (int fd = 3; fd < 64; ++fd) {
    char target[4096] = {};
    const std::string link = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) < 0)
      continue;
    // The fixture's own report file may still be open for a moment after "start" appeared.
    if (files.report == target)
      continue;
    ADD_FAILURE() << "descriptor " << fd << " leaked into the child: " << target;
  }

  run.Signal(SIGINT);
  ASSERT_TRUE(run.Finish());
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(Reported(files.report, "stop"), std::vector<pid_t>{child});
  EXPECT_EQ(LogMessages(files.log),
            (std::vector<std::string>{"Corvane started.", "Starting process:  " + Quoted(command),
                                      "Process terminated with exit code 0.", "Corvane stopped."}));
  // Only the flagged messages reach the console, the handler's notice among them.
  EXPECT_EQ(run.Output(),
            "Corvane started.\n"
            "Attempting clean shutdown.  Please wait.\n"
            "Process terminated with exit code 0.\n"
            "Corvane stopped.\n");
  for (const std::string& path : {files.pid, files.stop(), files.reload()}) {
    EXPECT_FALSE(PathExists(path)) << path;
  }
}

TEST(RunConsole, ChildEndingByItselfIsLoggedAndRestarted) {
  struct Case {
    const char* how;       // exit_service's first argument
    const char* codeLine;  // what the supervisor logs for it
  } cases[] = {
      {"3", "Process terminated with exit code 3."},
      // Killed by a signal it does not handle: the signal is named.
      {"-15", "Process terminated by signal 15 (TERM)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    RunFiles files;
    const std::vector<std::string> command = {Fixture("exit_service"), c.how, "300", files.report};
    Supervised run(ConsoleRun(files, {}, command), files.out);
    ASSERT_TRUE(WaitUntil([&] { return PidFileLines(files).size() == 2; }));
    const std::vector<std::string> first = PidFileLines(files);
    ASSERT_TRUE(WaitUntil([&] { return LogHas(files, c.codeLine); }));
    const double exited = Now();
    ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 2; }));
    // The fixed pause between an exit and the next start.
    EXPECT_GE(Now() - exited, 0.9);
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<std::string> lines = PidFileLines(files);
      return lines.size() == 2 && lines[1] != first[1];
    }));
    const std::vector<std::string> second = PidFileLines(files);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[1], std::to_string(Reported(files.report, "start")[1]));
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Finish());
    const std::vector<std::string> log = LogMessages(files.log);
    EXPECT_EQ(CountOf(log, "Starting process:  " + Quoted(command)), 2);
    EXPECT_EQ(log.back(), "Corvane stopped.");
    EXPECT_EQ(log[log.size() - 2], c.codeLine);
    // A stop that was asked for ends the run with 0; the last child's code is in the log.
    EXPECT_EQ(run.exitCode(), 0);
  }
}

TEST(RunConsole, StopDuringThePauseAfterAnExitEndsTheRun) {
  RunFiles files;
  const std::vector<std::string> command = {Fixture("exit_service"), "5", "100", files.report};
  Supervised run(ConsoleRun(files, {}, command), files.out);
  ASSERT_TRUE(WaitUntil([&] { return LogHas(files, "Process terminated with exit code 5."); }));
  // Blocked while the supervisor pauses; still counted before it would start the child again.
  run.Signal(SIGINT);
  ASSERT_TRUE(run.Finish());
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(Reported(files.report, "start").size(), 1u);
  EXPECT_EQ(LogMessages(files.log),
            (std::vector<std::string>{"Corvane started.", "Starting process:  " + Quoted(command),
                                      "Process terminated with exit code 5.", "Corvane stopped."}));
}

TEST(RunConsole, ChildStartsInTheGivenDirectory) {
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {
      {"existing directory", true},
      // Logged, and the service still runs, in the supervisor's own directory.
      {"missing directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFiles files;
    const std::string dir = files.dir / "start-here";
    if (c.exists)
      mkdir(dir.c_str(), 0755);
    Supervised run(
        ConsoleRun(files, {"-dir=" + dir}, {Fixture("notify_service"), files.notify, files.report}),
        files.out);
    ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
    char cwd[4096] = {};
    const std::string link = "/proc/" + std::to_string(Reported(files.report, "start")[0]) + "/cwd";
    ASSERT_GT(readlink(link.c_str(), cwd, sizeof cwd - 1), 0);
    char own[4096] = {};
    ASSERT_NE(getcwd(own, sizeof own), nullptr);
    EXPECT_EQ(std::string(cwd), c.exists ? dir : std::string(own));
    EXPECT_EQ(LogHas(files, "Unable to change directories."), !c.exists);
    EXPECT_EQ(run.Output().find("Unable to change directories.\n") != std::string::npos, !c.exists);
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Finish());
  }
}

TEST(RunConsole, WithoutLogOptionForAServiceNeverInstalledRunsWithoutALog) {
  RunFiles files;
  const std::string name = "never-installed-" + std::to_string(getpid());
  std::vector<std::string> argv = {
      Program(),   "-debug",     "-pid=" + files.pid,       "run",
      name,        files.notify, Fixture("notify_service"), files.notify,
      files.report};
  Supervised run(argv, files.out);
  ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
  run.Signal(SIGINT);
  ASSERT_TRUE(run.Finish());
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(run.Output(), "Error:  Unable to open '/var/lib/corvane/" + name +
                              "'.\n"
                              "Corvane started.\n"
                              "Attempting clean shutdown.  Please wait.\n"
                              "Process terminated with exit code 0.\n"
                              "Corvane stopped.\n");
}

TEST(RunConsole, StubbornChildIsForceTerminatedOnStop) {
  RunFiles files;
  Supervised run(ConsoleRun(files, {"-wait=0"}, {Fixture("stubborn_service"), files.report}),
                 files.out);
  ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
  const pid_t child = Reported(files.report, "start")[0];
  const double asked = Now();
  run.Signal(SIGINT);
  ASSERT_TRUE(run.Finish());
  // SIGTERM is ignored, so SIGKILL follows the grace period.
  EXPECT_GE(Now() - asked, 2.9);
  EXPECT_EQ(run.exitCode(), 0);
  const std::vector<std::string> log = LogMessages(files.log);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"Process force terminated.",
                                      "Process terminated with exit code 1.", "Corvane stopped."}));
  EXPECT_TRUE(WaitUntil([&] { return Gone(child); }));
}

TEST(RunConsole, ThirdPartyStopFileRestartsTheChildAndReapsTheKilledOne) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool stubborn;
  } cases[] = {
      {"cooperative child leaves by itself", {}, false},
      // Ignores the file and SIGTERM: killed after the grace period, and reaped.
      {"stubborn child is killed", {"-wait=0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFiles files;
    const std::vector<std::string> command =
        c.stubborn
            ? std::vector<std::string>{Fixture("stubborn_service"), files.report}
            : std::vector<std::string>{Fixture("notify_service"), files.notify, files.report};
    Supervised run(ConsoleRun(files, c.options, command), files.out);
    ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
    const pid_t first = Reported(files.report, "start")[0];
    WriteFile(files.stop(), "");
    run.Signal(SIGHUP);  // re-check the notify files now
    ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 2; }));
    EXPECT_FALSE(PathExists(files.stop()));
    // A killed child is collected on a later pass of the loop, not necessarily before the
    // next start: a loaded machine can take longer than the 1 s pause to end it.
    EXPECT_TRUE(WaitUntil([&] { return Gone(first); })) << "the first child is left as a zombie";
    EXPECT_TRUE(Alive(run.pid()));
    EXPECT_EQ(CountOf(LogMessages(files.log), "Process force terminated."), c.stubborn ? 1 : 0);
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Finish(30));
  }
}

TEST(RunConsole, MissingExecutableIsReportedAndRetriedEverySecond) {
  RunFiles files;
  const std::vector<std::string> command = {files.dir / "no-such-program", "an arg"};
  Supervised run(ConsoleRun(files, {}, command), files.out);
  const std::string error =
      "An error occurred while attempting to start the process.  Command = " + Quoted(command);
  const double started = Now();
  ASSERT_TRUE(WaitUntil([&] { return LogHas(files, error, 2); }));
  EXPECT_GE(Now() - started, 0.9);
  run.Signal(SIGINT);
  ASSERT_TRUE(run.Finish());
  const std::vector<std::string> log = LogMessages(files.log);
  const std::vector<std::string> round = {"Starting process:  " + Quoted(command), error,
                                          "Process terminated with exit code 1."};
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 4), round);
  EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.begin() + 7), round);
  EXPECT_NE(run.Output().find(error + "\n"), std::string::npos);
  EXPECT_EQ(run.exitCode(), 0);
}

TEST(RunConsole, ReloadAcknowledgedOrTimedOut) {
  RunFiles acknowledged;
  {
    Supervised run(
        ConsoleRun(acknowledged, {"-wait=500"},
                   {Fixture("notify_service"), acknowledged.notify, acknowledged.report}),
        acknowledged.out);
    ASSERT_TRUE(WaitUntil([&] { return Reported(acknowledged.report, "start").size() == 1; }));
    WriteFile(acknowledged.reload(), "");
    run.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return Reported(acknowledged.report, "reload").size() == 1; }));
    usleep(800000);  // longer than the wait time: an unnoticed reload would have timed out
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Finish());
    // Nothing is logged for a reload that went well, and the child was never replaced.
    EXPECT_EQ(LogMessages(acknowledged.log).size(), 4u);
    EXPECT_EQ(Reported(acknowledged.report, "start").size(), 1u);
  }

  RunFiles ignored;
  {
    const std::vector<std::string> command = {Fixture("notify_service"), ignored.notify,
                                              ignored.report, "no-ack"};
    Supervised run(ConsoleRun(ignored, {"-wait=300"}, command), ignored.out);
    ASSERT_TRUE(WaitUntil([&] { return Reported(ignored.report, "start").size() == 1; }));
    WriteFile(ignored.reload(), "");
    run.Signal(SIGHUP);
    // Not acknowledged in time: asked to stop through the stop file, then started again.
    ASSERT_TRUE(WaitUntil([&] { return Reported(ignored.report, "start").size() == 2; }));
    EXPECT_EQ(Reported(ignored.report, "stop").size(), 1u);
    EXPECT_FALSE(PathExists(ignored.reload()));
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Finish());
    EXPECT_EQ(LogMessages(ignored.log),
              (std::vector<std::string>{
                  "Corvane started.", "Starting process:  " + Quoted(command),
                  "Process terminated with exit code 0.", "Starting process:  " + Quoted(command),
                  "Process terminated with exit code 0.", "Corvane stopped."}));
  }
}

TEST(RunConsole, StopWhileReloadIsPendingEndsTheRun) {
  RunFiles files;
  Supervised run(ConsoleRun(files, {"-wait=60000"},
                            {Fixture("notify_service"), files.notify, files.report, "no-ack"}),
                 files.out);
  ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
  WriteFile(files.reload(), "");
  run.Signal(SIGHUP);
  usleep(200000);
  run.Signal(SIGINT);
  ASSERT_TRUE(run.Finish());
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(Reported(files.report, "start").size(), 1u);
  EXPECT_EQ(LogMessages(files.log).back(), "Corvane stopped.");
  EXPECT_FALSE(PathExists(files.reload()));
}

TEST(RunConsole, RepeatedCtrlCEndsTheRunAtOnceUnlessAnotherSignalCameBetween) {
  RunFiles files;
  Supervised run(ConsoleRun(files, {}, {Fixture("stubborn_service"), files.report}), files.out);
  ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
  const std::string notice = "Attempting clean shutdown.  Please wait.\n";
  auto notices = [&] {
    const std::string out = run.Output();
    int count = 0;
    for (std::string::size_type at = out.find(notice); at != std::string::npos;
         at = out.find(notice, at + 1)) {
      ++count;
    }
    return count;
  };
  run.Signal(SIGINT);
  ASSERT_TRUE(WaitUntil([&] { return notices() == 1; }));
  run.Signal(SIGHUP);
  usleep(100000);
  run.Signal(SIGINT);  // a new first request: the SIGHUP came between
  ASSERT_TRUE(WaitUntil([&] { return notices() == 2; }));
  EXPECT_TRUE(Alive(run.pid()));
  run.Signal(SIGINT);
  ASSERT_TRUE(run.Finish());
  EXPECT_EQ(run.endSignal(), SIGINT);
  EXPECT_EQ(notices(), 2);
  // Not the clean end of a run, but the service went with it: the stubborn child was killed
  // and its files removed, so nothing is left running unsupervised.
  EXPECT_FALSE(Alive(Reported(files.report, "start").at(0)));
  EXPECT_FALSE(PathExists(files.pid));
  EXPECT_FALSE(PathExists(files.stop()));
  EXPECT_TRUE(LogHas(files, "Service ended by a repeated stop request."));
  EXPECT_FALSE(LogHas(files, "Corvane stopped."));
}

TEST(RunConsole, SignalsItDoesNotHandleKeepTheirDefaultAction) {
  for (int sig : {SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    RunFiles files;
    Supervised run(ConsoleRun(files, {}, {Fixture("notify_service"), files.notify, files.report}),
                   files.out);
    ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
    // Neither caught nor blocked in a console run: it ends the supervisor on the spot.
    run.Signal(sig);
    ASSERT_TRUE(run.Finish(5));
    EXPECT_EQ(run.endSignal(), sig);
    EXPECT_EQ(run.Output(), "Corvane started.\n");
  }
}

TEST(RunConsole, PidFileThatCannotBeWrittenIsLoggedOnly) {
  RunFiles files;
  const std::string pid = files.dir / "no-such-dir/pid";
  std::vector<std::string> argv =
      ConsoleRun(files, {}, {Fixture("notify_service"), files.notify, files.report});
  argv[3] = "-pid=" + pid;
  Supervised run(argv, files.out);
  ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
  run.Signal(SIGINT);
  ASSERT_TRUE(run.Finish());
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_TRUE(LogHas(files, "Unable to create PID file."));
  EXPECT_EQ(run.Output().find("Unable to create PID file."), std::string::npos);
  EXPECT_EQ(LogMessages(files.log).back(), "Corvane stopped.");
}

TEST(RunConsole, LinksPlantedForItsFilesAreNotFollowed) {
  RunFiles files;
  const std::string logTarget = files.dir / "log-target";
  const std::string stopTarget = files.dir / "stop-target";
  symlink(logTarget.c_str(), files.log.c_str());
  Supervised run(ConsoleRun(files, {}, {Fixture("notify_service"), files.notify, files.report}),
                 files.out);
  ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
  // What a service could plant beside its reload file to have root create a file for it.
  symlink(stopTarget.c_str(), files.stop().c_str());
  run.Signal(SIGINT);
  ASSERT_TRUE(run.Finish());
  EXPECT_FALSE(PathExists(logTarget));
  EXPECT_FALSE(PathExists(stopTarget));
  // The link is replaced by a real stop file, which the child sees and obeys.
  EXPECT_EQ(run.Output().find("Process force terminated.\n"), std::string::npos) << run.Output();
  EXPECT_EQ(Reported(files.report, "stop").size(), 1u);
  EXPECT_EQ(run.exitCode(), 0);
}

TEST(RunConsole, ServiceRunsWithTheConfiguredAccountOnly) {
  struct Case {
    std::vector<std::string> options;
    const char* uid;
    const char* gid;
    const char* groups;  // the Groups: line of /proc/PID/status
  } cases[] = {
      // A user alone: its primary group, its own supplementary groups, none of root's.
      {{"-nixuser=nobody"}, "65534", "65534", "65534"},
      {{"-nixuser=nobody", "-nixgroup=daemon"}, "65534", "1", "1"},
      // A group alone: exactly that group.
      {{"-nixgroup=daemon"}, "0", "1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    RunFiles files;
    chmod(files.dir.path().c_str(), 0777);
    Supervised run(
        ConsoleRun(files, c.options, {Fixture("notify_service"), files.notify, files.report}),
        files.out);
    ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
    const std::string status =
        ReadFile("/proc/" + std::to_string(Reported(files.report, "start")[0]) + "/status");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(status, match, std::regex("Uid:\t(\\d+)\t")));
    EXPECT_EQ(match[1], c.uid);
    ASSERT_TRUE(std::regex_search(status, match, std::regex("Gid:\t(\\d+)\t")));
    EXPECT_EQ(match[1], c.gid);
    ASSERT_TRUE(std::regex_search(status, match, std::regex("Groups:\t([^\n]*)")));
    EXPECT_EQ(std::regex_replace(std::string(match[1]), std::regex(" +$"), ""), c.groups);
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Finish());
  }
}

TEST(RunConsole, AccountSwitchAsAnUnprivilegedSupervisor) {
  struct Case {
    const char* option;
    bool runs;
  } cases[] = {
      // Cannot become another user: the child ends instead of running with the supervisor's rights.
      {"-nixuser=daemon", false},
      // Ids 0 ask for no switch at all, so nothing can fail.
      {"-nixuser=root", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RunFiles files;
    chmod(files.dir.path().c_str(), 0777);
    Supervised run(
        ConsoleRun(files, {c.option}, {Fixture("notify_service"), files.notify, files.report}),
        files.out, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    if (c.runs) {
      ASSERT_TRUE(WaitUntil([&] { return Reported(files.report, "start").size() == 1; }));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return LogHas(files, "Process terminated with exit code 1."); }));
    }
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Finish());
    EXPECT_EQ(LogHas(files, "Unable to setgid()."), !c.runs);
    EXPECT_EQ(PathExists(files.report), c.runs);
  }
}

TEST(RunConsole, StartUpErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string wantStart;  // the beginning of what is printed
  } cases[] = {
      {"unknown user",
       {Program(), "-debug", "-log=", "-nixuser=no-such-user-x", "run", "t", "/tmp/n", "/bin/true"},
       "Unknown user 'no-such-user-x' specified.\n"},
      {"unknown group",
       {Program(), "-debug", "-log=", "-nixgroup=no-such-group-x", "run", "t", "/tmp/n",
        "/bin/true"},
       "Unknown group 'no-such-group-x' specified.\n"},
      {"no executable",
       {Program(), "-debug", "run", "t", "/tmp/n"},
       "Missing 'NotifyFile' or 'ExecutableToRun'.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = RunCommand(c.argv, Quick());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out.compare(0, c.wantStart.size(), c.wantStart), 0) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

// Installed mode: the configuration file inside the sandbox, the supervisor started there in
// the background as `corvane run NAME`.
class InstalledRun : public ::testing::Test {
 protected:
  void Configure(const std::string& name, const std::string& text) {
    ASSERT_TRUE(box_.ready());
    const std::string dir = box_.Root() + "/var/lib/corvane";
    box_.Run({"mkdir", "-p", "/var/lib/corvane"});
    WriteFile(dir + "/" + name, text);
  }
  std::string Config(const std::string& extra, const std::vector<std::string>& command) const {
    return "notify=" + files_->notify + "\ndir=\ncmd=" + Quoted(command) + "\npid=" + files_->pid +
           "\nlog=" + files_->log + "\n" + extra;
  }
  // Starts the supervisor in the background (no core dumps: its working directory is the
  // real root); its exit status lands in files_->dir/rc.
  pid_t StartInBackground(const std::string& name) {
    const RunResult started = box_.Run(
        {"sh", "-c",
         "ulimit -c 0; (" + Program() + " run " + name + " >" + files_->out + " 2>&1; echo $? >" +
             (files_->dir / "rc") + ") </dev/null >/dev/null 2>&1 & echo $!"});
    EXPECT_EQ(started.exitCode, 0) << started.out << started.err;
    if (!WaitUntil([&] { return PidFileLines(*files_).size() == 2; }))
      return 0;
    return static_cast<pid_t>(std::atoi(PidFileLines(*files_)[0].c_str()));
  }
  std::string ExitStatus() {
    EXPECT_TRUE(WaitUntil([&] { return !ReadFile(files_->dir / "rc").empty(); }, 30));
    return ReadFile(files_->dir / "rc");
  }

  Sandbox box_;
  std::unique_ptr<RunFiles> files_ = std::make_unique<RunFiles>();
};

TEST_F(InstalledRun, RunsFromTheConfigurationWithStreamsOnDevNull) {
  const std::vector<std::string> command = {Fixture("notify_service"), files_->notify,
                                            files_->report};
  Configure("web", Config("wait=\nnix_user=\nnix_group=\n", command));
  const pid_t supervisor = StartInBackground("web");
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(WaitUntil([&] { return Reported(files_->report, "start").size() == 1; }));
  for (const char* fd : {"0", "1", "2"}) {
    const RunResult link =
        box_.Run({"readlink", "/proc/" + std::to_string(supervisor) + "/fd/" + fd});
    EXPECT_EQ(link.out, "/dev/null\n") << "fd " << fd;
  }
  box_.Run({"kill", "-TERM", std::to_string(supervisor)});
  EXPECT_EQ(ExitStatus(), "0\n");
  EXPECT_EQ(LogMessages(files_->log),
            (std::vector<std::string>{"Corvane started.", "Starting process:  " + Quoted(command),
                                      "Process terminated with exit code 0.", "Corvane stopped."}));
  // Nothing was echoed: an installed service has no console.
  EXPECT_EQ(ReadFile(files_->out), "");
}

// The streams move to /dev/null only after the settings are read: a warning printed while
// reading them still reaches whoever started the supervisor, even through a buffered stream.
TEST_F(InstalledRun, WarningFromTheSettingsReachesTheCallerBeforeTheStreamsClose) {
  Configure("warn", "notify=" + files_->notify + "\ncmd=" +
                        Quoted({Fixture("notify_service"), files_->notify, files_->report}) +
                        "\npid=" + files_->pid + "\n");
  const pid_t supervisor = StartInBackground("warn");
  ASSERT_GT(supervisor, 0);
  box_.Run({"kill", "-TERM", std::to_string(supervisor)});
  EXPECT_EQ(ExitStatus(), "0\n");
  EXPECT_EQ(ReadFile(files_->out), "Warning:  Unable to find 'log' in '/var/lib/corvane/warn'.\n");
}

TEST_F(InstalledRun, HexadecimalWaitValueBoundsTheStop) {
  Configure("hex", Config("wait=0x10\n", {Fixture("stubborn_service"), files_->report}));
  const pid_t supervisor = StartInBackground("hex");
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(WaitUntil([&] { return Reported(files_->report, "start").size() == 1; }));
  box_.Run({"kill", "-TERM", std::to_string(supervisor)});
  // 16 ms, then the grace period: read as anything but a number it would wait indefinitely. The
  // stop was asked for, so the run ends with 0; the killed child's 1 is in the log.
  EXPECT_EQ(ExitStatus(), "0\n");
  EXPECT_TRUE(LogHas(*files_, "Process force terminated."));
  EXPECT_TRUE(LogHas(*files_, "Process terminated with exit code 1."));
}

TEST_F(InstalledRun, SignalStormThenStopEndsNormally) {
  Configure("storm", Config("", {Fixture("notify_service"), files_->notify, files_->report}));
  const pid_t supervisor = StartInBackground("storm");
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(WaitUntil([&] { return Reported(files_->report, "start").size() == 1; }));
  const std::string pid = std::to_string(supervisor);
  const RunResult storm =
      box_.Run({"sh", "-c",
                "i=0; while [ $i -lt 3000 ]; do kill -HUP " + pid + "; kill -CHLD " + pid +
                    "; i=$((i+1)); done; kill -TERM " + pid},
               Quick(60));
  EXPECT_EQ(storm.exitCode, 0) << storm.out << storm.err;
  EXPECT_EQ(ExitStatus(), "0\n");
  EXPECT_EQ(LogMessages(files_->log).back(), "Corvane stopped.");
  EXPECT_EQ(Reported(files_->report, "start").size(), 1u);
}

TEST_F(InstalledRun, SameTerminationSignalTwiceInARowEndsAtOnce) {
  struct Case {
    const char* name;
    std::vector<const char*> signals;
    const char* status;  // the shell's $? for the supervisor; empty: still running
  } cases[] = {
      {"term-term", {"TERM", "TERM"}, "143\n"},
      {"quit-quit", {"QUIT", "QUIT"}, "131\n"},
      // Different signals are two clean requests; the stubborn child keeps the run going.
      {"int-term", {"INT", "TERM"}, ""},
      {"term-hup-term", {"TERM", "HUP", "TERM"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_ = std::make_unique<RunFiles>();
    Configure(c.name, Config("", {Fixture("stubborn_service"), files_->report}));
    const pid_t supervisor = StartInBackground(c.name);
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(WaitUntil([&] { return Reported(files_->report, "start").size() == 1; }));
    for (const char* sig : c.signals) {
      box_.Run({"kill", std::string("-") + sig, std::to_string(supervisor)});
      usleep(100000);  // one at a time: pending signals would be merged
    }
    if (c.status[0] != '\0') {
      EXPECT_EQ(ExitStatus(), c.status);
      // The stubborn child is killed first and the run's files removed: a stop that was asked
      // for again leaves nothing running.
      EXPECT_FALSE(box_.Run({"kill", "-0", std::to_string(Reported(files_->report, "start").at(0))})
                       .exitCode == 0);
      EXPECT_FALSE(PathExists(files_->pid));
      EXPECT_FALSE(PathExists(files_->stop()));
      EXPECT_TRUE(LogHas(*files_, "Service ended by a repeated stop request."));
      EXPECT_FALSE(LogHas(*files_, "Corvane stopped."));
    } else {
      usleep(300000);
      EXPECT_EQ(box_.Run({"kill", "-0", std::to_string(supervisor)}).exitCode, 0);
      EXPECT_EQ(ReadFile(files_->dir / "rc"), "");
    }
  }
}

TEST_F(InstalledRun, StartUpErrorsEndWithStatusOne) {
  struct Case {
    const char* name;
    std::string config;
    std::string want;
  } cases[] = {
      {"user", "notify=/tmp/n\ncmd='/bin/true'\nnix_user=no-such-user-x\n",
       "Unknown user 'no-such-user-x' specified in configuration.\n"},
      {"group", "notify=/tmp/n\ncmd='/bin/true'\nnix_group=no-such-group-x\n",
       "Unknown group 'no-such-group-x' specified in configuration.\n"},
      {"nocmd", "notify=/tmp/n\npid=\nlog=\n",
       "Warning:  Unable to find 'cmd' in '/var/lib/corvane/nocmd'.\n"},
      {"blankcmd", "notify=/tmp/n\npid=\nlog=\ncmd= \t \n",
       "An error occurred while attempting to extract the arguments to run the service.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.name, c.config);
    const RunResult result = box_.Run({Program(), "run", c.name}, Quick());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find(c.want), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace corvane_test
