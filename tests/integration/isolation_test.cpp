// What a service gets from whoever started it, in the sandbox: none of the caller's
// descriptors, through start or in console mode, and, when it runs as another account in
// console mode, no way into the administrator's terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/control_fixture.h"

namespace corvane_test {
namespace {

using namespace control_fixture;

// The value of the first "KEY VALUE" line of a probe's report; "<none>" without one.
std::string Value(const std::string& report, const std::string& key) {
  for (const std::string& line : Lines(ReadFile(report))) {
    if (line.compare(0, key.size() + 1, key + " ") == 0)
      return line.substr(key.size() + 1);
  }
  return "<none>";
}

int CountLines(const std::string& report, const std::string& wanted) {
  int count = 0;
  for (const std::string& line : Lines(ReadFile(report)))
    count += line == wanted;
  return count;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;)
    words.push_back(word);
  return words;
}

// The open descriptors of a process of the sandbox and where each leads.
std::map<int, std::string> Descriptors(const Sandbox& box, pid_t pid) {
  std::map<int, std::string> targets;
  const std::string dir = box.Root() + "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    char target[4096] = {};
    if (readlink(entry.path().c_str(), target, sizeof target - 1) >= 0)
      targets[std::atoi(entry.path().filename().c_str())] = target;
  }
  return targets;
}

// A service run by the probe fixture, a root-only secret file, and the files a caller's
// descriptors lead to.
class Isolation : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    if (HasFatalFailure())
      return;
    // The service may run as nobody and writes its report here.
    chmod(dir.path().c_str(), 0777);
    report = dir / "report";
    const std::string vault = dir / "vault";
    mkdir(vault.c_str(), 0700);
    secret = vault + "/secret";
    WriteFile(secret, "root only\n", 0600);
  }

  // Fails the test for every descriptor of pid that leads to something its caller held.
  void ExpectNothingOfTheCaller(pid_t pid, const std::string& who,
                                const std::vector<std::string>& held) const {
    for (const auto& [fd, target] : Descriptors(box, pid)) {
      for (const std::string& path : held) {
        EXPECT_EQ(target.find(path), std::string::npos)
            << who << " holds the caller's " << path << " on " << fd;
      }
    }
  }

  std::string report;
  std::string secret;
};

TEST_F(Isolation, StartHandsNoneOfItsCallersDescriptorsOn) {
  config["cmd"] = Quoted(Fixture("isolation_probe")) + " " + Quoted(notify) + " " + Quoted(report);
  config["nix_user"] = "nobody";
  WriteConfig();
  // The caller holds a root-only file on 7 and the write end of a pipe on 9, the way a package
  // script run under debconf does; the pipe's reader waits for the end of the pipe.
  const std::string returned = dir / "returned";
  const std::string ended = dir / "ended";
  const std::string script = "exec 7<" + Quoted(secret) + "\n{ " + Quoted(Program()) + " start " +
                             kService + " 9>&1 >" + Quoted(dir / "start.out") +
                             " 2>&1; date +%s.%N >" + Quoted(returned) +
                             "; } | { timeout 20 cat >/dev/null; echo $? >" +
                             Quoted(dir / "cat.rc") + "; date +%s.%N >" + Quoted(ended) + "; }\n";
  const RunResult r = box.Run({"sh", "-c", script});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(dir / "start.out"), "Starting service...\nService successfully started.\n");
  // 124: the reader was still waiting when timeout ended it.
  EXPECT_EQ(ReadFile(dir / "cat.rc"), "0\n");
  EXPECT_LT(std::atof(ReadFile(ended).c_str()) - std::atof(ReadFile(returned).c_str()), 5.0);

  ASSERT_GT(WaitUntil([&] { return CountLines(report, "ready") == 1; }), 0);
  const auto [supervisor, service] = PidFileIds(pidFile);
  ASSERT_GT(supervisor, 0);
  EXPECT_EQ(Value(report, "start"), std::to_string(service));
  // Both still run: the pipe's end came from the descriptors, not from their own end.
  EXPECT_TRUE(Alive(supervisor));
  EXPECT_TRUE(Alive(service));
  ExpectNothingOfTheCaller(supervisor, "the supervisor", {secret, "pipe:"});
  ExpectNothingOfTheCaller(service, "the service", {secret, "pipe:"});
  EXPECT_EQ(Value(report, "fds"), "0 1 2");
  std::vector<int> serviceFds;
  for (const auto& [fd, target] : Descriptors(box, service))
    serviceFds.push_back(fd);
  EXPECT_EQ(serviceFds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Corvane("stop").exitCode, 0);
}

TEST_F(Isolation, ConsoleServiceAsAnotherAccountStaysOutOfTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool ownSession;  // the child leaves the terminal's session
    bool nobody;      // runs as nobody, and tries to push input into the terminal
  } cases[] = {
      {"as nobody", {"-nixuser=nobody"}, true, true},
      {"as root in another group", {"-nixgroup=nogroup"}, true, false},
      // No account of its own: the child stays in the terminal's foreground group as before.
      {"as the supervisor's account", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(report);
    std::filesystem::remove(pidFile);
    const std::string control = dir / ("keys-" + std::to_string(&c - cases));
    std::filesystem::create_directory(control);
    // The administrator's shell has a root-only file open on 7 and a file of its own on 9.
    const std::string held = dir / "held";
    std::string command = "exec 7<" + Quoted(secret) + " 9>>" + Quoted(held) + "; exec python3 " +
                          Quoted(Fixture("pty_console.py")) + " " + Quoted(control) + " " +
                          Quoted(Program()) + " -debug -pid=" + Quoted(pidFile) +
                          " -log=" + Quoted(dir / "log");
    for (const std::string& option : c.options)
      command += " " + option;
    command += " run iso " + Quoted(notify) + " " + Quoted(Fixture("isolation_probe")) + " " +
               Quoted(notify) + " " + Quoted(report) + (c.nobody ? " tiocsti" : "");
    RunResult terminal;
    {
      std::thread admin([&] {
        RunOptions options;
        options.timeoutSeconds = 90;
        terminal = box.Run({"sh", "-c", command}, options);
      });
      // At the end of this block, however the checks in it end: Ctrl+C, and the terminal's
      // end waited for.
      struct Interrupt {
        std::thread& admin;
        std::string control;
        ~Interrupt() {
          WriteFile(control + "/interrupt", "");
          admin.join();
        }
      } interrupt{admin, control};

      ASSERT_GT(WaitUntil([&] { return CountLines(report, "ready") == 1; }), 0);
      ASSERT_GT(WaitUntil([&] { return PidFileIds(pidFile).first > 0; }), 0);
      const pid_t supervisor = PidFileIds(pidFile).first;
      const pid_t service = std::atoi(Value(report, "start").c_str());
      EXPECT_EQ(Value(report, "fds"), "0 1 2");
      ExpectNothingOfTheCaller(supervisor, "the supervisor", {secret, held});

      const std::vector<std::string> session = Words(Value(report, "session"));
      ASSERT_EQ(session.size(), 3u);
      const std::string leader = std::to_string(c.ownSession ? service : supervisor);
      EXPECT_EQ(session[0], leader);  // session
      EXPECT_EQ(session[1], leader);  // process group
      EXPECT_EQ(session[2] == "0", c.ownSession) << "controlling terminal " << session[2];
      if (c.ownSession) {
        // No descriptor of the terminal at all: its output goes through the supervisor's relay.
        EXPECT_EQ(Value(report, "stdin"), "/dev/null");
        EXPECT_EQ(Value(report, "mode-1"), "wronly");
        EXPECT_EQ(Value(report, "mode-2"), "wronly");
        EXPECT_EQ(Value(report, "out-1"), "pipe");
        EXPECT_EQ(Value(report, "out-2"), "pipe");
        EXPECT_EQ(Value(report, "devtty"), "ENXIO");
      } else {
        EXPECT_EQ(Value(report, "stdin").compare(0, 9, "/dev/pts/"), 0) << Value(report, "stdin");
        EXPECT_EQ(Value(report, "devtty"), "ok");
      }
      if (c.nobody) {
        for (const char* key :
             {"open-tty-read", "tiocsti-0", "tiocsti-1", "tiocsti-2", "tiocsti-tty", "tcflow-0",
              "tcflow-1", "tcflow-2", "tcsetattr-0", "tcsetattr-1", "tcsetattr-2"}) {
          EXPECT_NE(Value(report, key), "ok") << key;
        }
        EXPECT_NE(Value(report, "tiocsti-tty"), "<none>");
      }

      // Root types a line: only a child that shares the terminal as before may read it.
      WriteFile(control + "/type", "");
      if (c.ownSession) {
        usleep(300000);
      } else {
        EXPECT_GT(WaitUntil([&] { return CountLines(report, "read 0 typed-by-root") == 1; }), 0);
      }
    }

    std::string shown;
    for (char ch : terminal.out) {
      if (ch != '\r')
        shown += ch;
    }
    EXPECT_EQ(Lines(shown).empty() ? "" : Lines(shown).back(), "exit 0") << shown;
    for (const char* line : {"probe on stdout\n", "probe on stderr\n",
                             "Attempting clean shutdown.  Please wait.\n", "Corvane stopped.\n"}) {
      EXPECT_NE(shown.find(line), std::string::npos) << line << "in:\n" << shown;
    }
    if (c.ownSession) {
      for (const std::string& line : Lines(ReadFile(report)))
        EXPECT_NE(line.compare(0, 5, "read "), 0) << line;
    }
    // Ctrl+C reached the service once: passed on by the supervisor, or straight from the
    // terminal, never both. It left through the stop file.
    EXPECT_EQ(CountLines(report, "sigint"), 1);
    EXPECT_EQ(CountLines(report, "stop"), 1);
  }
}

// The open-file flags of descriptor fd of a process of the sandbox; -1 when unknown.
long DescriptorFlags(const Sandbox& box, pid_t pid, int fd) {
  const std::string info =
      ReadFile(box.Root() + "/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  for (const std::string& line : Lines(info)) {
    if (line.rfind("flags:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 8);
  }
  return -1;
}

// Console mode, the service as nobody: a terminal whose output is stopped (Ctrl+S, or tcflow
// by anyone who holds it) holds up none of the supervisor's own lines for long, so a stop still
// ends; and the description the administrator's shell shares never becomes non-blocking.
TEST_F(Isolation, ConsoleSupervisorDoesNotWaitForAStoppedTerminal) {
  const std::string control = dir / "keys";
  std::filesystem::create_directory(control);
  const std::string command =
      "exec python3 " + Quoted(Fixture("pty_console.py")) + " " + Quoted(control) + " " +
      Quoted(Program()) + " -debug -pid=" + Quoted(pidFile) + " -log=" + Quoted(dir / "log") +
      " -nixuser=nobody run iso " + Quoted(notify) + " " + Quoted(Fixture("isolation_probe")) +
      " " + Quoted(notify) + " " + Quoted(report);
  RunResult terminal;
  std::thread admin([&] {
    RunOptions options;
    options.timeoutSeconds = 90;
    terminal = box.Run({"sh", "-c", command}, options);
  });
  struct Join {
    std::thread& admin;
    std::string control;
    ~Join() {
      WriteFile(control + "/interrupt", "");
      admin.join();
    }
  } join{admin, control};

  ASSERT_GT(WaitUntil([&] { return CountLines(report, "ready") == 1; }), 0);
  ASSERT_GT(WaitUntil([&] { return PidFileIds(pidFile).first > 0; }), 0);
  const pid_t supervisor = PidFileIds(pidFile).first;
  constexpr long kNonBlocking = 04000;
  EXPECT_EQ(DescriptorFlags(box, supervisor, 0) & kNonBlocking, 0);
  EXPECT_NE(DescriptorFlags(box, supervisor, 1) & kNonBlocking, 0);

  const std::string stopOutput =
      "import os, sys, termios\n"
      "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NOCTTY)\n"
      "termios.tcflow(fd, termios.TCOOFF)\n";
  const RunResult stopped = box.Run({"sh", "-c",
                                     "python3 -c " + Quoted(stopOutput) + " \"$(readlink /proc/" +
                                         std::to_string(supervisor) + "/fd/0)\""});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
  // A stop request: the notice, the exit line and the last line all meet the stopped terminal.
  const double asked = Now();
  box.Run({"kill", "-INT", std::to_string(supervisor)});
  const double ended = WaitUntil([&] { return !Alive(supervisor); }, 30);
  ASSERT_GT(ended, 0) << "the supervisor waits for the stopped terminal";
  EXPECT_LT(ended - asked, 10.0);
  EXPECT_EQ(CountLines(report, "stop"), 1);
  const std::vector<std::string> log = Lines(ReadFile(dir / "log"));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("\tCorvane stopped."), std::string::npos) << log.back();
}

}  // namespace
}  // namespace corvane_test
