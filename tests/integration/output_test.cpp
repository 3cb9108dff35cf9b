// What becomes of the service's standard output and error, against the real program in the
// sandbox: the rotated file the logger process writes, the journal stream, the management log
// that follows its path, and what a killed supervisor or logger leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool WaitUntil(const std::function<bool()>& done, double timeoutSeconds = 30) {
  const double deadline = Now() + timeoutSeconds;
  while (!done()) {
    if (Now() > deadline)
      return false;
    usleep(5000);
  }
  return true;
}

std::string Quoted(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& arg : command)
    line += (line.empty() ? "'" : " '") + arg + "'";
  return line;
}

std::vector<std::string> LogMessages(const std::string& path) {
  static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\t(.*)$");
  std::vector<std::string> messages;
  for (const std::string& line : Lines(ReadFile(path))) {
    std::smatch match;
    messages.push_back(std::regex_match(line, match, stamp) ? std::string(match[1])
                                                            : "<no time stamp> " + line);
  }
  return messages;
}

int CountOf(const std::vector<std::string>& lines, const std::string& wanted) {
  int count = 0;
  for (const std::string& line : lines)
    count += line == wanted;
  return count;
}

std::string Number(long n) {
  std::string text = std::to_string(n);
  return std::string(text.size() < 7 ? 7 - text.size() : 0, '0') + text;
}

std::string Tick(long n) {
  return "tick " + Number(n);
}

const char* const kOutputLost =
    "The output logger ended; the process's output is lost until the process is started again.";

// One sandbox and one scratch directory (seen on both sides) per test; services run installed,
// from a configuration file written by the test, started in the background as `corvane run`.
class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box.ready());
    ASSERT_EQ(box.Run({"mkdir", "-p", "/var/lib/corvane"}).exitCode, 0);
  }

  std::string Path(const std::string& name) const { return dir / name; }
  std::string Notify() const { return Path("notify"); }
  std::string Report() const { return Path("report"); }
  std::string LogFile() const { return Path("log"); }
  std::string PidFile() const { return Path("pid"); }

  // extra comes first: the first line of a key is the one read.
  void Configure(const std::string& name, const std::vector<std::string>& command,
                 const std::string& extra) {
    WriteFile(box.Root() + "/var/lib/corvane/" + name,
              extra + "notify=" + Notify() + "\ndir=\ncmd=" + Quoted(command) + "\npid=" +
                  PidFile() + "\nlog=" + LogFile() + "\nwait=5000\nnix_user=\nnix_group=\n");
  }

  // The supervisor's PID (in the sandbox) once its PID file is written; 0 if it never is.
  pid_t Start(const std::string& name) {
    const RunResult started =
        box.Run({"sh", "-c",
                 "ulimit -c 0; (" + Program() + " run " + name + " >" + Path("out") +
                     " 2>&1; echo $? >" + Path("rc") + ") </dev/null >/dev/null 2>&1 & echo $!"});
    EXPECT_EQ(started.exitCode, 0) << started.out << started.err;
    if (!WaitUntil([&] { return PidLines().size() == 2; }))
      return 0;
    return static_cast<pid_t>(std::atoi(PidLines()[0].c_str()));
  }

  std::vector<std::string> PidLines() const { return Lines(ReadFile(PidFile())); }
  pid_t ServicePid() const {
    const std::vector<std::string> lines = PidLines();
    return lines.size() == 2 ? static_cast<pid_t>(std::atoi(lines[1].c_str())) : 0;
  }

  // Stops the supervisor as `stop` would and returns its exit status ("" if it did not end).
  std::string Stop(pid_t supervisor) {
    box.Run({"kill", "-TERM", std::to_string(supervisor)});
    WaitUntil([&] { return !ReadFile(Path("rc")).empty(); });
    return ReadFile(Path("rc"));
  }

  void Kill(pid_t pid, const char* sig = "-KILL") const {
    box.Run({"kill", sig, std::to_string(pid)});
  }

  bool Alive(pid_t pid) const {
    const std::string stat = ReadFile(box.Root() + "/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
  }

  // The supervisor's logger: its child that is not the service. 0 when there is none.
  pid_t Logger(pid_t supervisor) const {
    const std::string id = std::to_string(supervisor);
    const std::string children = ReadFile(box.Root() + "/proc/" + id + "/task/" + id + "/children");
    const pid_t service = ServicePid();
    for (const std::string& child : Lines(std::regex_replace(children, std::regex(" "), "\n"))) {
      const pid_t pid = static_cast<pid_t>(std::atoi(child.c_str()));
      if (pid > 0 && pid != service)
        return pid;
    }
    return 0;
  }

  int Reported(const std::string& word) const {
    int count = 0;
    for (const std::string& line : Lines(ReadFile(Report())))
      count += line.compare(0, word.size() + 1, word + " ") == 0;
    return count;
  }

  Sandbox box;
  TempDir dir;
};

// Every line of the burst fixture as it printed it: the stream, the number, the padding.
testing::AssertionResult BurstLine(const std::string& line, long& number) {
  static const std::regex shape("^(out|err) (\\d{7}) (\\.*)$");
  std::smatch match;
  if (!std::regex_match(line, match, shape))
    return testing::AssertionFailure() << "not a whole line: '" << line.substr(0, 80) << "'";
  number = std::atol(std::string(match[2]).c_str());
  const bool even = number % 2 == 0;
  if ((match[1] == "out") != even || match[3].length() != number % 37)
    return testing::AssertionFailure() << "line " << number << " is not as printed: " << line;
  return testing::AssertionSuccess();
}

TEST_F(Output, FullSpeedOutputToBothStreamsRotatesWithoutLosingOrCuttingALine) {
  constexpr long kCount = 20000;
  constexpr std::size_t kSize = 8192;
  constexpr std::size_t kLongestLine = 4 + 7 + 1 + 36 + 1;
  struct Case {
    const char* name;
    unsigned keep;
    bool keepsAll;  // enough rotated files for the whole burst
  } cases[] = {
      {"every line kept", 200, true},
      {"only the newest files kept", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path(std::string("burst-") + std::to_string(c.keep));
    Configure("burst",
              {Fixture("output_service"), "burst", std::to_string(kCount), Notify(), Report()},
              "output=" + out + "\noutput_size=" + std::to_string(kSize) +
                  "\noutput_keep=" + std::to_string(c.keep) + "\n");
    std::remove(Report().c_str());
    std::remove(Path("rc").c_str());
    const pid_t supervisor = Start("burst");
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(WaitUntil([&] { return Reported("done") == 1; }, 60));
    // Whatever is still in the pipe is written before the supervisor ends.
    EXPECT_EQ(Stop(supervisor), "0\n");
    EXPECT_FALSE(PathExists(out + "." + std::to_string(c.keep + 1)))
        << "more rotated files than kept";
    std::vector<std::string> files;
    for (unsigned n = c.keep; n >= 1; --n) {
      if (PathExists(out + "." + std::to_string(n)))
        files.push_back(out + "." + std::to_string(n));
    }
    files.push_back(out);
    if (!c.keepsAll) {
      EXPECT_EQ(files.size(), c.keep + 1);
    }
    long expected = -1;
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      const std::string text = ReadFile(file);
      EXPECT_LE(text.size(), kSize + kLongestLine);
      ASSERT_FALSE(text.empty());
      ASSERT_EQ(text.back(), '\n');
      for (const std::string& line : Lines(text)) {
        long number = -1;
        ASSERT_TRUE(BurstLine(line, number));
        // In order, each number once: the oldest file kept may begin anywhere.
        if (expected >= 0) {
          ASSERT_EQ(number, expected);
        } else if (c.keepsAll) {
          ASSERT_EQ(number, 0);
        }
        expected = number + 1;
      }
    }
    EXPECT_EQ(expected, kCount);
  }
}

TEST_F(Output, ReasonACrashingServicePrintsIsKeptWithTheFileOwnedAsItsDirectoryIs) {
  const std::string reason = "fatal: cannot read /srv/web/web.conf: Permission denied";
  struct Case {
    const char* name;
    const char* user;
    uid_t owner;
  } cases[] = {
      // A directory only root controls: root creates the file itself.
      {"root's directory", "", 0},
      // A directory the service's user controls: the file is created by that user, as the PID
      // file is, and stays root's to write through the safe-path walk.
      {"the service user's directory", "nobody", 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = Path(std::string("crash-") + (c.user[0] ? c.user : "root"));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(chown(sub.c_str(), c.owner, c.owner), 0);
    const std::string out = sub + "/out";
    Configure("crash", {Fixture("output_service"), "crash", reason},
              "output=" + out + "\n" + (c.user[0] ? std::string("nix_user=") + c.user + "\n" : ""));
    std::remove(Path("rc").c_str());
    std::remove(LogFile().c_str());
    const pid_t supervisor = Start("crash");
    ASSERT_GT(supervisor, 0);
    // Restarted once a second, the reason each time.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(Lines(ReadFile(out)), reason) >= 2; }));
    EXPECT_EQ(Stop(supervisor), "0\n");
    for (const std::string& line : Lines(ReadFile(out)))
      EXPECT_EQ(line, reason);
    EXPECT_GE(CountOf(LogMessages(LogFile()), "Process terminated by signal 11 (SEGV)."), 2);
    struct stat status;
    ASSERT_EQ(lstat(out.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, c.owner);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
  }
}

TEST_F(Output, ConsoleRunWithAnOutputFileShowsOnlyCorvanesOwnMessages) {
  // A relative -output= is found from where the supervisor runs.
  const RunResult started =
      box.Run({"sh", "-c",
               Program() + " -debug -log=log -output=console.out run demo '" + Notify() + "' '" +
                   Fixture("output_service") + "' burst 1000 '" + Notify() + "' '" + Report() +
                   "' >terminal 2>&1 </dev/null & echo $!"},
              [&] {
                RunOptions options;
                options.cwd = dir.path();
                return options;
              }());
  ASSERT_EQ(started.exitCode, 0);
  const pid_t supervisor = static_cast<pid_t>(std::atoi(started.out.c_str()));
  ASSERT_TRUE(WaitUntil([&] { return Reported("done") == 1; }));
  Kill(supervisor, "-INT");
  ASSERT_TRUE(WaitUntil([&] { return !Alive(supervisor); }));
  EXPECT_EQ(ReadFile(Path("terminal")),
            "Corvane started.\n"
            "Attempting clean shutdown.  Please wait.\n"
            "Process terminated with exit code 0.\n"
            "Corvane stopped.\n");
  const std::vector<std::string> lines = Lines(ReadFile(Path("console.out")));
  ASSERT_EQ(lines.size(), 1000u);
  for (long i = 0; i < 1000; ++i) {
    long number = -1;
    ASSERT_TRUE(BurstLine(lines[static_cast<std::size_t>(i)], number));
    EXPECT_EQ(number, i);
  }
}

TEST_F(Output, ManagementLogFollowsItsPathWhenMovedAway) {
  struct Case {
    const char* name;
    const char* move;  // run in the sandbox with $L the log's path
  } cases[] = {
      {"moved away", "mv \"$L\" \"$L.1\""},
      // logrotate's default: moved, then an empty file created in its place.
      {"moved and created anew", "mv \"$L\" \"$L.1\" && touch \"$L\""},
      {"deleted", "rm \"$L\""},
  };
  const std::vector<std::string> command = {Fixture("output_service"), "tick", Notify(), Report()};
  const std::string starting = "Starting process:  " + Quoted(command);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* stale : {"rc", "report", "log", "log.1"})
      std::remove(Path(stale).c_str());
    Configure("logged", command, "");
    const pid_t supervisor = Start("logged");
    ASSERT_GT(supervisor, 0);
    ASSERT_TRUE(WaitUntil([&] { return Reported("start") == 1; }));
    RunOptions options;
    options.env = {"L=" + LogFile()};
    ASSERT_EQ(box.Run({"sh", "-c", c.move}, options).exitCode, 0);
    // Events after the move: the service ends, is logged and started again.
    Kill(ServicePid());
    ASSERT_TRUE(WaitUntil([&] { return Reported("start") == 2; }));
    EXPECT_EQ(Stop(supervisor), "0\n");
    EXPECT_EQ(
        LogMessages(LogFile()),
        (std::vector<std::string>{"Process terminated by signal 9 (KILL).", starting,
                                  "Process terminated with exit code 0.", "Corvane stopped."}));
    if (std::string(c.move).compare(0, 2, "mv") == 0) {
      EXPECT_EQ(LogMessages(LogFile() + ".1"),
                (std::vector<std::string>{"Corvane started.", starting}));
    }
  }
}

TEST_F(Output, KilledSupervisorLeavesTheLoggerDrainingUntilTheServiceEnds) {
  const std::string out = Path("orphan.out");
  Configure("orphan", {Fixture("output_service"), "tick", Notify(), Report(), "orphan"},
            "output=" + out + "\n");
  const pid_t supervisor = Start("orphan");
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find(Tick(2)) != std::string::npos; }));
  const pid_t service = ServicePid();
  const pid_t logger = Logger(supervisor);
  ASSERT_GT(logger, 0);
  Kill(supervisor);
  ASSERT_TRUE(WaitUntil([&] { return !Alive(supervisor); }));
  // The service goes on printing into a pipe that is still read: no SIGPIPE.
  const std::size_t lines = Lines(ReadFile(out)).size();
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(out)).size() >= lines + 5; }));
  EXPECT_TRUE(Alive(service));
  EXPECT_TRUE(Alive(logger));
  EXPECT_EQ(Reported("sigpipe"), 0);
  // The logger holds nothing of the supervisor's: the service's lock went with it.
  EXPECT_EQ(box.Run({"flock", "-n", "/run/corvane/orphan.lock", "true"}).exitCode, 0);
  // With the last writer gone, the logger writes what is left and ends.
  Kill(service);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(logger); }));
  const std::vector<std::string> written = Lines(ReadFile(out));
  for (std::size_t i = 0; i < written.size(); ++i)
    ASSERT_EQ(written[i], Tick(static_cast<long>(i)));
}

TEST_F(Output, KilledLoggerMeansSigpipeForTheServiceAndANewLoggerAtItsNextStart) {
  const std::string out = Path("pipe.out");
  Configure("pipe", {Fixture("output_service"), "tick", Notify(), Report()},
            "output=" + out + "\n");
  const pid_t supervisor = Start("pipe");
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find(Tick(2)) != std::string::npos; }));
  const pid_t logger = Logger(supervisor);
  ASSERT_GT(logger, 0);
  Kill(logger);
  // Nothing reads the pipe any more: the next write fails and the service dies of SIGPIPE.
  ASSERT_TRUE(WaitUntil([&] { return Reported("sigpipe") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Reported("start") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Lines(ReadFile(out)), Tick(2)) == 2; }));
  const pid_t second = Logger(supervisor);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, logger);
  EXPECT_FALSE(Alive(logger)) << "the killed logger was collected";
  EXPECT_EQ(Stop(supervisor), "0\n");
  const std::vector<std::string> log = LogMessages(LogFile());
  // The logger is collected by its own id before the service's end is looked for.
  const auto lost = std::find(log.begin(), log.end(), kOutputLost);
  ASSERT_NE(lost, log.end());
  EXPECT_LT(
      lost - log.begin(),
      std::find(log.begin(), log.end(), "Process terminated by signal 13 (PIPE).") - log.begin());
  EXPECT_EQ(std::count(log.begin(), log.end(), "Process terminated with exit code 0."), 1);
  EXPECT_EQ(log.back(), "Corvane stopped.");
}

// The supervisor never writes the file itself: a disk that stalls the logger can hold up the
// end of a run only by the bounded wait for the logger's last lines.
TEST_F(Output, StalledLoggerHoldsUpAStopOnlyByTheDrainWait) {
  const std::string out = Path("stalled.out");
  Configure("stalled", {Fixture("output_service"), "tick", Notify(), Report()},
            "output=" + out + "\n");
  const pid_t supervisor = Start("stalled");
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find(Tick(2)) != std::string::npos; }));
  const pid_t logger = Logger(supervisor);
  ASSERT_GT(logger, 0);
  Kill(logger, "-STOP");
  usleep(200 * 1000);  // ticks pile up in the pipe
  const double asked = Now();
  EXPECT_EQ(Stop(supervisor), "0\n");
  const double took = Now() - asked;
  EXPECT_GE(took, 3.0) << "the end of the run waits for the logger";
  EXPECT_LT(took, 20.0);
  EXPECT_EQ(Reported("stop"), 1);
  EXPECT_EQ(LogMessages(LogFile()).back(), "Corvane stopped.");
  EXPECT_EQ(CountOf(LogMessages(LogFile()),
                    "The output logger is still writing; it ends on its own once it is done."),
            1);
  // Let go, the logger writes every line the service printed and ends.
  Kill(logger, "-CONT");
  ASSERT_TRUE(WaitUntil([&] { return !Alive(logger); }));
  const std::vector<std::string> lines = Lines(ReadFile(out));
  ASSERT_GT(lines.size(), 10u);
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i], Tick(static_cast<long>(i)));
}

TEST_F(Output, FullDiskDropsLinesAndSaysHowManyOnceThereIsRoomAgain) {
  const RunResult full =
      box.Run({"sh", "-c",
               "mkdir -p /run/outdisk && mount -t tmpfs -o size=16k tmpfs /run/outdisk && "
               "{ dd if=/dev/zero of=/run/outdisk/filler bs=4096 2>/dev/null; true; } && "
               "! sh -c 'echo x > /run/outdisk/probe' 2>/dev/null"});
  ASSERT_EQ(full.exitCode, 0) << full.err;
  Configure("full", {Fixture("output_service"), "tick", Notify(), Report()},
            "output=/run/outdisk/out\n");
  const pid_t supervisor = Start("full");
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(WaitUntil([&] { return Reported("start") == 1; }));
  usleep(500 * 1000);  // some ticks go nowhere
  ASSERT_EQ(box.Run({"rm", "/run/outdisk/filler"}).exitCode, 0);
  const std::string out = box.Root() + "/run/outdisk/out";
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(out)).size() >= 4; }));
  EXPECT_EQ(Stop(supervisor), "0\n");
  const std::vector<std::string> lines = Lines(ReadFile(out));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      lines[0], match,
      std::regex("corvane: (\\d+) lines of output dropped: the output file could not be "
                 "written\\.")))
      << lines[0];
  // The ticks the disk had no room for, exactly: the first written one follows them.
  const long dropped = std::atol(std::string(match[1]).c_str());
  EXPECT_GT(dropped, 0);
  for (std::size_t i = 1; i < lines.size(); ++i)
    ASSERT_EQ(lines[i], Tick(dropped + static_cast<long>(i) - 1));
}

// A stand-in for journald's stream socket that keeps what each connection sent in a file of its
// own (journal.0, journal.1, ...).
const char* const kFakeJournal = R"(
import os, socket, sys, threading
path, keep = sys.argv[1], sys.argv[2]
os.makedirs(os.path.dirname(path), exist_ok=True)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(8)
def take(connection, n):
    with open("%s/journal.%d" % (keep, n), "wb", buffering=0) as f:
        while True:
            data = connection.recv(65536)
            if not data:
                break
            f.write(data)
n = 0
while True:
    connection, _ = server.accept()
    threading.Thread(target=take, args=(connection, n), daemon=True).start()
    n += 1
)";

TEST_F(Output, JournalOutputIsTheStreamSocketWithTheServiceNameAsIdentifier) {
  WriteFile(Path("journal.py"), kFakeJournal);
  ASSERT_EQ(box.Run({"sh", "-c",
                     "rm -rf /run/systemd/journal; python3 '" + Path("journal.py") +
                         "' /run/systemd/journal/stdout '" + dir.path() +
                         "' </dev/null >/dev/null 2>&1 &"})
                .exitCode,
            0);
  ASSERT_TRUE(WaitUntil([&] { return PathExists(box.Root() + "/run/systemd/journal/stdout"); }));
  Configure("jrnl", {Fixture("output_service"), "tick", Notify(), Report()}, "output=journal\n");
  const pid_t supervisor = Start("jrnl");
  ASSERT_GT(supervisor, 0);
  const std::string stream = Path("journal.0");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(stream).find(Tick(2)) != std::string::npos; }));
  // No relay: the service itself holds the socket, and the supervisor has no logger.
  EXPECT_EQ(Logger(supervisor), 0);
  const std::string link = box.Root() + "/proc/" + std::to_string(ServicePid()) + "/fd/1";
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).compare(0, 7, "socket:"), 0) << target;
  EXPECT_EQ(Stop(supervisor), "0\n");
  // Identifier, unit, priority info, no level prefix, nothing forwarded; then the lines.
  const std::string header = "jrnl\njrnl.service\n6\n0\n0\n0\n0\n";
  const std::string first = Tick(0) + "\n" + Tick(1) + "\n";
  EXPECT_EQ(ReadFile(stream).substr(0, header.size() + first.size()), header + first);

  // Without the socket the service still runs, with nowhere new for its output.
  ASSERT_EQ(box.Run({"rm", "-f", "/run/systemd/journal/stdout"}).exitCode, 0);
  for (const char* stale : {"rc", "report", "log"})
    std::remove(Path(stale).c_str());
  const pid_t again = Start("jrnl");
  ASSERT_GT(again, 0);
  ASSERT_TRUE(WaitUntil([&] { return Reported("start") == 1; }));
  EXPECT_EQ(Stop(again), "0\n");
  EXPECT_EQ(CountOf(LogMessages(LogFile()),
                    "Unable to connect the process's output to the systemd journal."),
            1);
}

}  // namespace
}  // namespace corvane_test
