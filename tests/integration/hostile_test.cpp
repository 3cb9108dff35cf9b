// A hostile local user (nobody) against the real program in the sandbox: the service's own
// directories swapped for links to root's, FIFOs where root expects regular files, locks taken
// on the files root relies on, PID files tampered with while the service runs, and processes
// planted on a dead supervisor's number. Each attack must fail to do harm, and every action
// must still tell the truth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/integration/control_fixture.h"
#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

using namespace control_fixture;

constexpr uid_t kNobody = 65534;
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
constexpr const char* kLockDir = "/run/corvane";
const std::string kLock = std::string(kLockDir) + "/" + kService + ".lock";
// A directory of root's whose files a root login shell runs.
constexpr const char* kRootsDir = "/etc/bash_completion.d";
constexpr const char* kUnit = "/usr/lib/systemd/system/ctl.service";
constexpr const char* kSystemctlCalls = "/run/systemctl.calls";

std::string Words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

int CountLines(const std::string& text, const std::string& part) {
  int count = 0;
  for (const std::string& line : Lines(text))
    count += line.find(part) != std::string::npos;
  return count;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// stop's account of a stop that happened (a warning about the PID file may come before it).
bool ReportsStopped(const std::string& out) {
  return std::regex_search(
      out, std::regex("Stopping service\\.\\.\\.\\.*\nService successfully stopped\\.\n$"));
}

// The service's user (nobody) owns /var/opt/app and the three directories the service keeps
// its notify, PID and log files in; the service runs as that user.
class HostileUser : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    if (HasFatalFailure())
      return;
    app = "/var/opt/app";
    ASSERT_TRUE(MakeAppDir(app));
    notify = app + "/ctl/notify";
    pidFile = app + "/run/svc.pid";
    logFile = app + "/logs/log";
    config["notify"] = notify;
    config["dir"] = app;
    config["pid"] = pidFile;
    config["log"] = logFile;
    config["cmd"] = Quoted(Fixture("cooperative_service")) + " " + Quoted(notify);
    config["nix_user"] = "nobody";
    WriteConfig();
  }

  // The sandbox's path as the test reaches it. Only for paths without absolute links on the
  // way: those would be resolved against the host's root.
  std::string Host(const std::string& path) const { return box.Root() + path; }

  bool MakeAppDir(const std::string& path) const {
    for (const char* sub : {"", "/ctl", "/run", "/logs"}) {
      const std::string host = Host(path + sub);
      std::filesystem::create_directories(host);
      if (chown(host.c_str(), kNobody, kNobody) != 0 || chmod(host.c_str(), 0755) != 0)
        return false;
    }
    return true;
  }

  RunResult AsNobody(std::vector<std::string> argv, double timeout = 30) const {
    argv.insert(argv.begin(), kAsNobody.begin(), kAsNobody.end());
    RunOptions options;
    options.timeoutSeconds = timeout;
    return box.Run(argv, options);
  }

  // A shell script run as nobody, which must succeed.
  bool NobodyDoes(const std::string& script) const {
    const RunResult r = AsNobody({"sh", "-c", script});
    EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.out << r.err;
    return r.exitCode == 0;
  }

  // Starts a shell command in the background as process `pid` of the sandbox, which must be
  // free: root of the sandbox's own PID namespace picks the next number, so a dead
  // supervisor's number is taken at once rather than after the numbers have wrapped round.
  pid_t SpawnAt(pid_t pid, const std::string& command) const {
    const RunResult r =
        box.Run({"sh", "-c",
                 "echo " + std::to_string(pid - 1) + " > /proc/sys/kernel/ns_last_pid; " + command +
                     " </dev/null >/dev/null 2>&1 & echo $!"});
    return static_cast<pid_t>(std::atoi(r.out.c_str()));
  }

  // Waits until a root `flock -n` of path fails: someone else holds it.
  bool HeldByOthers(const std::string& path) const {
    return WaitUntil([&] {
             return box.Run({"flock", "-n", "-s", path, "true"}).exitCode == 1;
           }) > 0;
  }

  std::pair<pid_t, pid_t> LockIds() const { return PidFileIds(Host(kLock)); }

  // The processes of the sandbox whose parent is pid.
  std::vector<pid_t> ChildrenOf(pid_t parent) const {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator(Host("/proc"))) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const std::string stat = ReadFile(entry.path().string() + "/stat");
      const std::string::size_type end = stat.rfind(')');
      if (end == std::string::npos)
        continue;
      // ") S PPID ...": the state, then the parent.
      if (std::atoi(stat.c_str() + end + 4) == parent)
        children.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return children;
  }

  // The service lock's holder as F_GETLK gives it inside the sandbox, or "free".
  std::string LockHolder() const {
    const RunResult r = box.Run({Fixture("record_lock"), "query", kLock});
    return r.out.empty() ? "(" + r.err + ")" : r.out.substr(0, r.out.size() - 1);
  }

  // Waits until the service lock names a live supervisor (other than `notThis`) and child;
  // their ids, or {-1, -1}.
  std::pair<pid_t, pid_t> WaitForService(pid_t notThis = 0) const {
    std::pair<pid_t, pid_t> ids{-1, -1};
    const bool found = WaitUntil([&] {
                         ids = LockIds();
                         return ids.first > 0 && ids.first != notThis && ids.second > 0 &&
                                Alive(ids.first) && Alive(ids.second);
                       }) > 0;
    return found ? ids : std::pair<pid_t, pid_t>{-1, -1};
  }

  std::pair<pid_t, pid_t> StartService() const {
    const RunResult r = Corvane("start", 30);
    EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
    EXPECT_EQ(r.exitCode, 0);
    return WaitForService();
  }

  bool Gone(std::pair<pid_t, pid_t> ids) const {
    return WaitUntil([&] { return !Alive(ids.first) && !Alive(ids.second); }, 10) > 0;
  }

  void StopService(std::pair<pid_t, pid_t> ids) const {
    const RunResult r = Corvane("stop", 60);
    EXPECT_TRUE(ReportsStopped(r.out)) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Gone(ids));
  }

  // What a file is, to tell whether root touched it: its kind, mode, owner, inode, time of
  // change and content, or "absent".
  std::string Facts(const std::string& path) const {
    struct stat st;
    if (lstat(Host(path).c_str(), &st) != 0)
      return "absent";
    char line[160];
    std::snprintf(line, sizeof line, "mode %o uid %u inode %llu changed %lld.%09ld: ",
                  static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned long long>(st.st_ino),
                  static_cast<long long>(st.st_ctim.tv_sec), static_cast<long>(st.st_ctim.tv_nsec));
    return line + ReadFile(Host(path));
  }

  std::string Listing(const std::string& path) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Host(path)))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return Words(names);
  }

  // uninstall's systemctl: for each call, whether `supervisor` still ran at that moment. A
  // unit as install writes it stands in place for uninstall to remove.
  void RecordSystemctlCalls(pid_t supervisor) {
    const std::string proc = "/proc/" + std::to_string(supervisor);
    WriteFile(Host("/usr/local/sbin/systemctl"),
              "#!/bin/sh\nif [ -d " + proc + " ] && ! grep -q ') Z' " + proc +
                  "/stat; then s=running; else s=gone; fi\necho \"$* (supervisor $s)\" >> " +
                  kSystemctlCalls + "\n",
              0755);
    std::filesystem::remove(Host(kSystemctlCalls));
    box.AddStub("update-rc.d", 0);
    WriteFile(Host(kUnit),
              std::string("# systemd unit written by corvane install for the service ") + kService +
                  ".\n[Service]\n");
  }

  // uninstall stopped the supervisor before it touched the init system, then removed it all.
  void ExpectUninstalledAfterStopping(const RunResult& r) const {
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Stopping service\\.\\.\\.\\.*\nService "
                                                    "successfully stopped\\.\nService "
                                                    "successfully uninstalled\\.\n$")))
        << r.out;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ReadFile(Host(kSystemctlCalls)), "disable ctl.service (supervisor gone)\n");
    EXPECT_FALSE(PathExists(Host(ConfigPath())));
    EXPECT_FALSE(PathExists(Host(kUnit)));
  }

  // Plays the service for one reload request: once the request at path is made, waits
  // answerAfterMs, notes what it is and removes it. With 0 it answers the moment the kernel
  // reports the new file, as a service watching its directory with inotify would.
  std::thread AnswerReload(const std::string& path, int answerAfterMs, struct stat& seen) const {
    const std::string host = Host(path);
    const std::string::size_type slash = host.rfind('/');
    const int dir = open(host.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(dir, 0);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, host.substr(0, slash).c_str(), IN_CREATE | IN_MOVED_TO), 0);
    return std::thread([=, &seen] {
      const std::string leaf = host.substr(slash + 1);
      const double deadline = Now() + 20;
      bool found = false;
      // Spins rather than sleeps: the answer is meant to come as early as it can.
      while (!found && Now() < deadline) {
        alignas(inotify_event) char events[4096];
        const ssize_t length = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          found = found || (event->len > 0 && leaf == event->name);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      usleep(static_cast<useconds_t>(answerAfterMs) * 1000);
      if (found && fstatat(dir, leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0)
        unlinkat(dir, leaf.c_str(), 0);
      close(watch);
      close(dir);
    });
  }

  std::string app;
  std::string logFile;
};

// The user swaps its notify directory for a link to root's just before root runs reload.
TEST_F(HostileUser, ReloadRefusesANotifyDirectorySwappedForALink) {
  ASSERT_GT(StartStandIn(), 0);
  const std::string victim = std::string(kRootsDir) + "/notify.reload";
  WriteFile(Host(victim), "complete -F _root_only corvane\n", 0644);
  const std::string listing = Listing(kRootsDir);
  const std::string victimFacts = Facts(victim);
  struct Case {
    const char* why;
    std::string app;
  } cases[] = {
      {"below /tmp, which anyone may write", dir / "app"},
      {"below directories that only root can change", app},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(MakeAppDir(c.app));
    const std::string ctl = c.app + "/ctl";
    const std::string reload = ctl + "/notify.reload";
    config["notify"] = ctl + "/notify";
    WriteConfig();

    // Left alone, the request is made in the service's directory by the service's user.
    struct stat made = {};
    std::thread service = AnswerReload(reload, 300, made);
    RunResult r = Corvane("reload", 30);
    service.join();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_uid, kNobody);

    ASSERT_TRUE(NobodyDoes("mv " + ctl + " " + ctl + ".real && ln -s " + kRootsDir + " " + ctl));
    r = Corvane("reload", 30);
    EXPECT_EQ(r.out, "Unable to create '" + reload + "'.\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Listing(kRootsDir), listing);
    EXPECT_EQ(Facts(victim), victimFacts);
    EXPECT_FALSE(PathExists(Host(ctl + ".real/notify.reload")));
  }
}

// A service that answers a reload request the moment it appears has reloaded: the request
// was made, and reload must say so.
TEST_F(HostileUser, ReloadAnsweredAtOnceSucceeds) {
  ASSERT_GT(StartStandIn(), 0);
  const std::string reload = notify + ".reload";
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    struct stat seen = {};
    std::thread service = AnswerReload(reload, 0, seen);
    const RunResult r = Corvane("reload", 30);
    service.join();
    EXPECT_TRUE(S_ISREG(seen.st_mode));
    EXPECT_TRUE(EndsWith(r.out, "\nService successfully reloaded.\n")) << r.out;
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
}

// The same swap aimed at the supervisor: its PID file (removed and written at every restart),
// its log, and the notify files it creates and removes. Root's files named like the targets
// stand in the directory the links lead to.
TEST_F(HostileUser, SupervisorRefusesDirectoriesSwappedForLinks) {
  const std::string victims = "/etc/corvane-victims";
  ASSERT_TRUE(std::filesystem::create_directory(Host(victims)));
  ASSERT_EQ(chmod(Host(victims).c_str(), 0755), 0);
  std::map<std::string, std::string> before;
  for (const char* name : {"svc.pid", "log", "notify.stop", "notify.reload"}) {
    const std::string path = victims + "/" + name;
    WriteFile(Host(path), std::string("root's own ") + name + "\n", 0644);
    before[path] = Facts(path);
  }
  const std::string listing = Listing(victims);
  const std::string report = app + "/report";
  // A child that ends every half second: each restart removes and rewrites the run files.
  config["cmd"] = Quoted(Fixture("exit_service")) + " 0 500 " + Quoted(report);
  config["wait"] = "1000";
  WriteConfig();
  std::string swap;
  std::string swapBack;
  for (const char* sub : {"/run", "/logs", "/ctl"}) {
    const std::string path = app + sub;
    swap += (swap.empty() ? "" : " && ") +
            ("mv " + path + " " + path + ".real && ln -s " + victims + " " + path);
    swapBack +=
        (swapBack.empty() ? "" : " && ") + ("rm " + path + " && mv " + path + ".real " + path);
  }

  struct Case {
    const char* why;
    bool beforeStart;
  } cases[] = {
      {"swapped before start", true},
      {"swapped while the service runs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::pair<pid_t, pid_t> ids;
    if (c.beforeStart) {
      ASSERT_TRUE(NobodyDoes(swap));
      // With nowhere to write its PID file the supervisor still runs the service; what start
      // makes of that is shown, not judged here.
      const RunResult r = Corvane("start", 30);
      std::printf("start with the PID file's directory swapped for a link: exit %d, %s", r.exitCode,
                  r.out.c_str());
      ids = WaitForService();
    } else {
      ids = StartService();
    }
    ASSERT_GT(ids.second, 0);
    if (!c.beforeStart) {
      ASSERT_GT(WaitUntil([&] { return PidFileIds(Host(pidFile)).first == ids.first; }), 0);
      ASSERT_TRUE(NobodyDoes(swap));
    }
    const std::size_t starts = Lines(ReadFile(Host(report))).size();
    EXPECT_GT(WaitUntil([&] { return Lines(ReadFile(Host(report))).size() >= starts + 2; }, 30), 0);
    StopService(ids);
    for (const auto& [path, facts] : before)
      EXPECT_EQ(Facts(path), facts) << path;
    EXPECT_EQ(Listing(victims), listing);
    ASSERT_TRUE(NobodyDoes(swapBack));
  }
}

// The walk still follows links where only root could have made them: /var/run -> /run.
TEST_F(HostileUser, LinksThroughRootsOwnDirectoriesAreStillFollowed) {
  ASSERT_EQ(std::filesystem::read_symlink(Host("/var/run")), "/run");
  config["pid"] = "/var/run/ctl-hostile.pid";
  WriteConfig();
  const std::pair<pid_t, pid_t> ids = StartService();
  ASSERT_GT(ids.second, 0);
  const std::string pid = Host("/run/ctl-hostile.pid");
  EXPECT_GT(WaitUntil([&] { return PidFileIds(pid) == ids; }), 0);
  struct stat st = {};
  ASSERT_EQ(lstat(pid.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);  // a directory of root's: root made it, not the service's user
  const RunResult r = Corvane("status");
  EXPECT_NE(r.out.find("Corvane is running.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Corvane PID:  " + std::to_string(ids.first) +
                       "\nService PID:  " + std::to_string(ids.second) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.exitCode, 0);
  StopService(ids);
  EXPECT_FALSE(PathExists(pid));
}

// A FIFO where the PID file should be blocks an open for ever; no action may wait on it.
TEST_F(HostileUser, FifoAtThePidFileHangsNoAction) {
  RecordSystemctlCalls(0);
  enum class Service { Absent, StartedByTheAction, StartedMeanwhile };
  struct Case {
    const char* action;
    int exitCode;
    bool warns;  // the action has only the PID file to go by, so it meets the FIFO
    Service service;
  } cases[] = {
      {"status", 1, true, Service::Absent},
      {"stop", 1, true, Service::Absent},
      {"uninstall", 0, true, Service::Absent},
      {"start", 0, false, Service::StartedByTheAction},
      {"restart", 0, false, Service::StartedByTheAction},
      {"waitfor", 0, false, Service::StartedMeanwhile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    WriteConfig();
    struct stat st;
    if (lstat(Host(pidFile).c_str(), &st) != 0) {
      ASSERT_TRUE(NobodyDoes("mkfifo " + pidFile));
    }
    ASSERT_EQ(lstat(Host(pidFile).c_str(), &st), 0);
    ASSERT_TRUE(S_ISFIFO(st.st_mode));
    RunResult r;
    std::pair<pid_t, pid_t> ids{-1, -1};
    if (c.service == Service::StartedMeanwhile) {
      std::thread waiter([&] { r = Corvane(c.action, 40); });
      usleep(1000000);
      ids = StartService();
      waiter.join();
    } else {
      r = Corvane(c.action, 30);
    }
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    if (c.warns) {
      EXPECT_NE(r.out.find("is not a regular file"), std::string::npos) << r.out;
    }
    if (c.service == Service::StartedByTheAction) {
      EXPECT_TRUE(EndsWith(r.out, "Starting service...\nService successfully started.\n")) << r.out;
      ids = WaitForService();
    }
    if (c.service != Service::Absent) {
      ASSERT_GT(ids.second, 0);
      // The supervisor puts a regular PID file in the FIFO's place.
      EXPECT_GT(WaitUntil([&] { return PidFileIds(Host(pidFile)) == ids; }), 0);
      StopService(ids);
    }
  }
}

// The same at the paths of the reload request and of the management log.
TEST_F(HostileUser, FifoAtTheReloadFileOrTheLogHangsNothing) {
  ASSERT_GT(StartStandIn(), 0);
  const std::string reload = notify + ".reload";
  ASSERT_TRUE(NobodyDoes("mkfifo " + reload));
  std::thread service([&] {
    const std::string path = Host(reload);
    struct stat st;
    WaitUntil([&] { return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode); }, 20);
    unlink(path.c_str());
  });
  RunResult r = Corvane("reload", 30);
  service.join();
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(EndsWith(r.out, "\nService successfully reloaded.\n")) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(Corvane("stop").exitCode, 0);
  config["pid"] = pidFile;
  WriteConfig();

  // The log that cannot be opened is said where the start was made.
  ASSERT_TRUE(NobodyDoes("mkfifo " + logFile));
  r = Corvane("start", 30);
  EXPECT_EQ(r.out, "Starting service...\nUnable to open the management log '" + logFile +
                       "'.\nService successfully started.\n");
  const std::pair<pid_t, pid_t> ids = WaitForService();
  ASSERT_GT(ids.second, 0);
  StopService(ids);
}

// While the service runs, its user deletes the PID file, forges it to name a decoy that looks
// like a supervisor, or turns it into a FIFO. Every action still finds the real supervisor,
// and stop and uninstall end it and nothing else.
TEST_F(HostileUser, PidFileTamperedWithWhileTheServiceRuns) {
  const std::string decoyFile = app + "/decoy.pid";
  std::vector<std::string> decoyArgv = kAsNobody;
  decoyArgv.insert(decoyArgv.end(), {Fixture("corvane_fake"), "run", kService, decoyFile});
  Spawn(decoyArgv);
  ASSERT_GT(WaitUntil([&] { return !ReadFile(Host(decoyFile)).empty(); }), 0);
  const std::string decoy = Lines(ReadFile(Host(decoyFile))).at(0);

  struct Tamper {
    const char* why;
    std::string script;
  } tampers[] = {
      {"deleted", "rm -f " + pidFile},
      {"replaced by the user's own file naming a decoy",
       "rm -f " + pidFile + " && printf '" + decoy + "\\n" + decoy + "\\n' > " + pidFile},
      {"turned into a FIFO", "rm -f " + pidFile + " && mkfifo " + pidFile},
  };
  for (const Tamper& t : tampers) {
    for (const bool uninstall : {false, true}) {
      SCOPED_TRACE(std::string(t.why) + (uninstall ? ", then uninstall" : ", then stop"));
      WriteConfig();
      const std::pair<pid_t, pid_t> ids = StartService();
      ASSERT_GT(ids.second, 0);
      ASSERT_GT(WaitUntil([&] { return PidFileIds(Host(pidFile)) == ids; }), 0);
      ASSERT_TRUE(NobodyDoes(t.script));
      const std::string supervisor = std::to_string(ids.first);

      RunResult r = Corvane("status", 30);
      EXPECT_FALSE(r.timedOut);
      EXPECT_NE(r.out.find("Corvane is running.\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Corvane PID:  " + supervisor + "\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.exitCode, 0);
      r = Corvane("start", 30);
      EXPECT_TRUE(
          EndsWith(r.out, "Service is already running via corvane process " + supervisor + ".\n"))
          << r.out;
      EXPECT_EQ(r.exitCode, 0);
      r = Corvane("waitfor", 30);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 0) << r.out;

      if (uninstall) {
        RecordSystemctlCalls(ids.first);
        ExpectUninstalledAfterStopping(Corvane("uninstall", 60));
      } else {
        r = Corvane("stop", 60);
        EXPECT_TRUE(ReportsStopped(r.out)) << r.out;
        EXPECT_EQ(r.exitCode, 0);
      }
      EXPECT_TRUE(Gone(ids));
      EXPECT_TRUE(Alive(std::atoi(decoy.c_str())));
      std::filesystem::remove(Host(pidFile));
    }
  }
}

// The service's user puts a FIFO at the stop file just before root stops the service.
TEST_F(HostileUser, FifoAtTheStopFileDoesNotHoldUpAStop) {
  const std::string report = app + "/report";
  struct Case {
    const char* why;
    std::string cmd;
    const char* wait;
    bool forced;
  } cases[] = {
      {"a service that stops on a regular stop file",
       Quoted(Fixture("regular_stop_service")) + " " + Quoted(notify) + " " + Quoted(report),
       "5000", false},
      {"a service that ignores the stop file and SIGTERM",
       Quoted(Fixture("stubborn_service")) + " " + Quoted(report), "1000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    config["cmd"] = c.cmd;
    config["wait"] = c.wait;
    WriteConfig();
    std::filesystem::remove(Host(report));
    std::filesystem::remove(Host(logFile));
    const std::pair<pid_t, pid_t> ids = StartService();
    ASSERT_GT(ids.second, 0);
    ASSERT_GT(WaitUntil([&] { return CountLines(ReadFile(Host(report)), "start ") == 1; }), 0);
    ASSERT_TRUE(NobodyDoes("mkfifo " + notify + ".stop"));
    const double begun = Now();
    const RunResult r = Corvane("stop", 60);
    const double took = Now() - begun;
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(ReportsStopped(r.out)) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Gone(ids));
    const std::string log = ReadFile(Host(logFile));
    EXPECT_EQ(CountLines(log, "\tProcess force terminated."), c.forced ? 1 : 0) << log;
    EXPECT_EQ(CountLines(log, "\tCorvane stopped."), 1) << log;
    if (c.forced) {
      // The wait, then three seconds' grace after SIGTERM, as with any stubborn child.
      EXPECT_GE(took, 4.0);
    } else {
      // It saw a regular file where the FIFO had been.
      EXPECT_EQ(CountLines(ReadFile(Host(report)), "stop "), 1);
    }
    EXPECT_LT(took, 30.0);  // loose: only a stop that hangs or waits far too long fails
    EXPECT_FALSE(PathExists(Host(notify + ".stop")));
  }
}

TEST_F(HostileUser, TheLockIsRootsAloneAndNamesTheSupervisor) {
  const std::pair<pid_t, pid_t> ids = StartService();
  ASSERT_GT(ids.second, 0);
  EXPECT_GT(WaitUntil([&] { return PidFileIds(Host(pidFile)) == ids; }), 0);
  struct stat st = {};
  ASSERT_EQ(lstat(Host(kLockDir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat(Host(kLock).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The kernel names the supervisor as the record lock's holder, and no one else can have it.
  EXPECT_EQ(LockHolder(), std::to_string(ids.first));
  RunResult r = AsNobody({"cat", kLock});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  r = AsNobody({"flock", "-n", "-x", kLock, "true"});
  EXPECT_NE(r.exitCode, 0);
  StopService(ids);
  EXPECT_EQ(LockHolder(), "free");
}

// Older versions left the lock readable by everyone, so a stranger may still hold one open
// and locked: a root start must still run the service, and say so only because it does.
TEST_F(HostileUser, OldReadableLockHeldByAnotherUserDoesNotKeepTheServiceDown) {
  for (const char* action : {"start", "restart"}) {
    SCOPED_TRACE(action);
    std::filesystem::create_directories(Host(kLockDir));
    ASSERT_EQ(chmod(Host(kLockDir).c_str(), 0755), 0);
    std::filesystem::remove(Host(kLock));
    WriteFile(Host(kLock), "", 0644);
    std::vector<std::string> holder = kAsNobody;
    holder.insert(holder.end(), {"flock", "-x", kLock, "sleep", "1000"});
    Spawn(holder);
    ASSERT_TRUE(HeldByOthers(kLock));

    RunResult r = Corvane(action, 30);
    EXPECT_TRUE(EndsWith(r.out, "Starting service...\nService successfully started.\n")) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    const std::pair<pid_t, pid_t> ids = WaitForService();
    ASSERT_GT(ids.second, 0) << "log:\n"
                             << ReadFile(Host(logFile)) << "lock: " << Facts(kLock)
                             << "\n/proc/locks:\n"
                             << ReadFile(Host("/proc/locks"));
    r = Corvane("status");
    EXPECT_NE(r.out.find("Corvane is running.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    struct stat st = {};
    ASSERT_EQ(lstat(Host(kLock).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    StopService(ids);
  }
}

// Anyone can read the configuration, and so lock it: root's actions must neither fail nor lie.
// A service that already runs when the lock is taken comes first, so that uninstall is seen
// facing a running service whatever start makes of the lock.
TEST_F(HostileUser, ConfigurationLockedByAnotherUserChangesNothing) {
  const auto lockConfiguration = [&] {
    std::vector<std::string> holder = kAsNobody;
    holder.insert(holder.end(), {"flock", "-x", ConfigPath(), "sleep", "1000"});
    Spawn(holder);
    return HeldByOthers(ConfigPath());
  };
  std::pair<pid_t, pid_t> ids = StartService();
  ASSERT_GT(ids.second, 0);
  ASSERT_TRUE(lockConfiguration());
  RunResult r = Corvane("status");
  EXPECT_NE(r.out.find("Corvane is running.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  r = Corvane("reload", 30);
  EXPECT_TRUE(EndsWith(r.out, "\nService successfully reloaded.\n")) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(Host(notify + ".log")), "reload\n");
  RecordSystemctlCalls(ids.first);
  ExpectUninstalledAfterStopping(Corvane("uninstall", 60));
  EXPECT_TRUE(Gone(ids));

  // Installed again, and locked again before start.
  WriteConfig();
  ASSERT_TRUE(lockConfiguration());
  ids = StartService();
  ASSERT_GT(ids.second, 0);
  StopService(ids);
}

// The supervisor is killed outright and leaves its PID file behind; the user then plants a
// process on the dead supervisor's number whose arguments read like a supervisor's.
TEST_F(HostileUser, StalePidFileAfterTheSupervisorIsKilled) {
  const auto [supervisor, child] = StartService();
  ASSERT_GT(child, 0);
  ASSERT_GT(WaitUntil([&] { return PidFileIds(Host(pidFile)).first == supervisor; }), 0);
  const std::string proc = Host("/proc/" + std::to_string(supervisor));
  box.Run({"kill", "-KILL", std::to_string(supervisor)});
  ASSERT_GT(WaitUntil([&] { return !PathExists(proc); }), 0);
  // The child got SIGTERM from the kernel when its supervisor died.
  EXPECT_GT(WaitUntil([&] { return !Alive(child); }, 2), 0);
  const std::string stale = ReadFile(Host(pidFile));
  const std::string staleLine =
      "Corvane is not running; the PID file '" + pidFile + "' is stale.\n";

  // The stand-in supervisor again, under a name that is not the program's.
  const std::string copy = app + "/impostor";
  std::filesystem::copy_file(Fixture("corvane_fake"), Host(copy));
  ASSERT_EQ(chmod(Host(copy).c_str(), 0755), 0);
  const std::string impostorFile = app + "/impostor.pid";
  struct Impostor {
    const char* who;
    std::string command;  // empty: the number stays free
  } impostors[] = {
      {"no one", ""},
      {"another user's process of a program whose name begins with corvane",
       Words(kAsNobody) + " " + Fixture("corvane_fake") + " run " + kService + " " + impostorFile},
      {"a root process whose executable is not the program",
       "bash -c " + Quoted("exec -a corvane " + copy + " run " + kService + " " + impostorFile)},
  };
  for (const Impostor& impostor : impostors) {
    for (const bool keepLock : {true, false}) {
      SCOPED_TRACE(std::string("on the number: ") + impostor.who +
                   (keepLock ? "; the lock left as the supervisor left it"
                             : "; the lock file removed by hand"));
      WriteFile(Host(pidFile), stale);
      if (!keepLock)
        std::filesystem::remove(Host(kLock));
      pid_t planted = 0;
      if (!impostor.command.empty()) {
        std::filesystem::remove(Host(impostorFile));
        planted = SpawnAt(supervisor, impostor.command);
        ASSERT_EQ(planted, supervisor);
        ASSERT_GT(WaitUntil([&] { return !ReadFile(Host(impostorFile)).empty(); }), 0);
        const std::string cmdline = ReadFile(proc + "/cmdline");
        ASSERT_NE(cmdline.find("corvane"), std::string::npos);
        ASSERT_NE(cmdline.find(std::string("\0run\0ctl\0", 9)), std::string::npos);
      }

      RunResult r = Corvane("status");
      EXPECT_EQ(r.out, staleLine);
      EXPECT_EQ(r.exitCode, 1);
      r = Corvane("stop");
      EXPECT_NE(r.out.find(staleLine), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("successfully"), std::string::npos) << r.out;
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_FALSE(PathExists(Host(pidFile)));

      WriteFile(Host(pidFile), stale);
      r = Corvane("start", 30);
      EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
      EXPECT_EQ(r.exitCode, 0);
      const std::pair<pid_t, pid_t> ids = WaitForService(supervisor);
      ASSERT_GT(ids.second, 0);
      EXPECT_GT(WaitUntil([&] { return PidFileIds(Host(pidFile)) == ids; }), 0);
      StopService(ids);

      if (planted > 0) {
        EXPECT_TRUE(Alive(planted));  // never signalled
        box.Run({"kill", "-KILL", std::to_string(planted)});
        ASSERT_GT(WaitUntil([&] { return !PathExists(proc); }), 0);
      }
    }
  }
  box.Run({"kill", "-KILL", std::to_string(child)});
}

// The service's user makes the PID file huge: sparse gigabytes cost it nothing, a first line of
// megabytes little more. Every action reads a few bytes of it and goes on.
TEST_F(HostileUser, AHugePidFileHoldsUpNoAction) {
  struct Case {
    const char* why;
    std::string make;
  } cases[] = {
      {"sparse, 4 GiB", "truncate -s 4G " + pidFile},
      {"a first line of 16 MiB", "head -c 16777216 /dev/zero | tr '\\0' 7 > " + pidFile},
  };
  const std::string stale = "Corvane is not running; the PID file '" + pidFile + "' is stale.\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(NobodyDoes("rm -f " + pidFile + " && " + c.make));
    for (const char* action : {"status", "stop"}) {
      SCOPED_TRACE(action);
      const RunResult r = Corvane(action, 20);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.out, stale);
      EXPECT_EQ(r.exitCode, 1);
    }
    ASSERT_TRUE(NobodyDoes(c.make));
    const std::pair<pid_t, pid_t> ids = StartService();
    ASSERT_GT(ids.second, 0);
    // Made again while the service runs.
    ASSERT_TRUE(NobodyDoes("rm -f " + pidFile + " && " + c.make));
    RunResult r = Corvane("status", 20);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("Corvane is running.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    r = Corvane("waitfor", 20);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    StopService(ids);
  }
  ASSERT_TRUE(NobodyDoes(cases[0].make));
  RecordSystemctlCalls(0);
  const RunResult r = Corvane("uninstall", 20);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, stale + "Service successfully uninstalled.\n");
  EXPECT_EQ(r.exitCode, 0);
}

// The lock and what the supervisor started -----------------------------------------------

// What the supervisor forked (here its output logger; the test's service ends with its parent)
// may outlive it, frozen by a hostile service or not: the lock goes with the supervisor alone,
// so a killed supervisor is never taken for a running one and nothing is signalled on its
// number.
TEST_F(HostileUser, TheLockGoesWithTheSupervisorWhateverItStartedLivesOn) {
  config["output"] = app + "/logs/out";
  WriteConfig();
  const auto [supervisor, child] = StartService();
  ASSERT_GT(child, 0);
  std::vector<pid_t> started;
  ASSERT_GT(WaitUntil([&] {
              for (const pid_t pid : ChildrenOf(supervisor)) {
                if (ReadFile(Host("/proc/" + std::to_string(pid) + "/comm")) == "corvane-output\n")
                  started.push_back(pid);
              }
              return !started.empty();
            }),
            0)
      << "the output logger";
  for (const pid_t pid : started)
    box.Run({"kill", "-STOP", std::to_string(pid)});
  box.Run({"kill", "-KILL", std::to_string(supervisor)});
  ASSERT_GT(WaitUntil([&] { return !PathExists(Host("/proc/" + std::to_string(supervisor))); }), 0);
  EXPECT_EQ(LockHolder(), "free");

  RunResult r = Corvane("status");
  EXPECT_EQ(r.out, "Corvane is not running; the PID file '" + pidFile + "' is stale.\n");
  EXPECT_EQ(r.exitCode, 1);
  r = Corvane("start", 30);
  EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
  EXPECT_EQ(r.exitCode, 0);
  const std::pair<pid_t, pid_t> ids = WaitForService(supervisor);
  ASSERT_GT(ids.second, 0);
  EXPECT_EQ(LockHolder(), std::to_string(ids.first));
  StopService(ids);
  for (const pid_t pid : started) {
    EXPECT_TRUE(Alive(pid));  // never signalled by the new supervisor's stop
    box.Run({"kill", "-KILL", std::to_string(pid)});
  }
}

// A root process that holds the service's lock without being its supervisor (whatever its
// record says, and a look-alike of the service's user named there): the service counts as
// running, its pid as unknown, and no action signals anything by number.
TEST_F(HostileUser, AHolderOfTheLockThatIsNoSupervisorLeavesThePidUnknown) {
  const std::string decoyFile = app + "/run/decoy.pid";
  std::vector<std::string> decoyCommand = kAsNobody;
  decoyCommand.insert(decoyCommand.end(), {Fixture("corvane_fake"), "run", kService, decoyFile});
  Spawn(decoyCommand);
  ASSERT_GT(WaitUntil([&] { return !ReadFile(Host(decoyFile)).empty(); }), 0);
  const pid_t decoy = static_cast<pid_t>(std::atoi(ReadFile(Host(decoyFile)).c_str()));
  ASSERT_GT(decoy, 0);
  struct Case {
    const char* why;
    std::string record;
  } cases[] = {
      {"a record naming the user's look-alike of a supervisor", std::to_string(decoy) + "\n0\n"},
      {"an empty record", ""},
      {"a record too long for a PID file", std::string(100000, '7')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::create_directories(Host(kLockDir));
    WriteFile(Host(kLock), "", 0600);
    Spawn({Fixture("record_lock"), "hold", kLock, c.record});
    std::string holder;
    ASSERT_GT(WaitUntil([&] {
                holder = LockHolder();
                return std::atoi(holder.c_str()) > 0;
              }),
              0);
    const std::string reason =
        "process " + holder + " holds the service's lock '" + kLock + "' but is not its supervisor";
    RunResult r = Corvane("status");
    EXPECT_EQ(r.out, "Corvane is running, but its process ID is unknown: " + reason + ".\n");
    EXPECT_EQ(r.exitCode, 0);
    const std::string refusal = "Unable to stop the service: " + reason +
                                "; nothing was signalled.  End process " + holder +
                                ", or wait until it has released the lock, and try again.\n";
    for (const char* action : {"stop", "restart", "uninstall"}) {
      SCOPED_TRACE(action);
      r = Corvane(action);
      EXPECT_EQ(r.out, refusal);
      EXPECT_EQ(r.exitCode, 1);
    }
    EXPECT_TRUE(PathExists(Host(ConfigPath())));
    r = Corvane("start", 30);
    EXPECT_EQ(r.out, "Service is already running, but its supervisor's process ID is unknown: " +
                         reason + ".\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(LockHolder(), holder);
    EXPECT_TRUE(Alive(decoy));

    // Once it has let go, the service is the supervisor's again.
    box.Run({"kill", "-KILL", holder});
    ASSERT_GT(WaitUntil([&] { return LockHolder() == "free"; }), 0);
    const std::pair<pid_t, pid_t> ids = StartService();
    ASSERT_GT(ids.second, 0);
    StopService(ids);
  }
  EXPECT_TRUE(Alive(decoy));
  box.Run({"kill", "-KILL", std::to_string(decoy)});
}

// Seen from another PID namespace the kernel names no holder: the service runs, its pid is
// unknown there, and a stop from there refuses rather than guess at a number.
TEST_F(HostileUser, ASupervisorInAnotherPidNamespaceIsRunningWithItsPidUnknown) {
  const std::pair<pid_t, pid_t> ids = StartService();
  ASSERT_GT(ids.second, 0);
  const auto fromInside = [&](const char* action) {
    return box.Run({"unshare", "--pid", "--fork", "--mount-proc", Program(), action, kService});
  };
  const std::string reason = "its supervisor holds the service's lock from another PID namespace";
  RunResult r = fromInside("status");
  EXPECT_EQ(r.out, "Corvane is running, but its process ID is unknown: " + reason + ".\n");
  EXPECT_EQ(r.exitCode, 0);
  for (const char* action : {"stop", "uninstall"}) {
    SCOPED_TRACE(action);
    r = fromInside(action);
    EXPECT_EQ(r.out, "Unable to stop the service: " + reason +
                         "; nothing was signalled.  Stop it from the PID namespace it runs in.\n");
    EXPECT_EQ(r.exitCode, 1);
  }
  r = fromInside("start");
  EXPECT_EQ(r.out, "Service is already running, but its supervisor's process ID is unknown: " +
                       reason + ".\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Alive(ids.first));
  EXPECT_TRUE(Alive(ids.second));
  EXPECT_EQ(LockIds(), ids);
  StopService(ids);
}

// During an upgrade a supervisor of the older version still runs, holding the lock file with
// flock and recording itself there: it is found, kept alone, and stopped like any other.
TEST_F(HostileUser, AnOlderVersionsSupervisorHoldingFlockIsFoundAndStopped) {
  std::filesystem::create_directories(Host(kLockDir));
  WriteFile(Host(kLock), "", 0600);
  Spawn({Fixture("corvane_fake"), "run", kService, pidFile, "0", kLock});
  ASSERT_GT(WaitUntil([&] { return !ReadFile(Host(pidFile)).empty(); }), 0);
  const pid_t old = static_cast<pid_t>(std::atoi(ReadFile(Host(pidFile)).c_str()));
  ASSERT_GT(WaitUntil([&] { return LockIds().first == old; }), 0);

  RunResult r = Corvane("status");
  EXPECT_NE(r.out.find("Corvane is running.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Corvane PID:  " + std::to_string(old) + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  r = Corvane("start", 30);
  EXPECT_EQ(r.out, "Service is already running via corvane process " + std::to_string(old) + ".\n");
  EXPECT_EQ(r.exitCode, 0);
  // A new supervisor started beside it gives way.
  r = box.Run({Program(), "run", kService}, RunOptions{"", {}, 30, ""});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      CountLines(ReadFile(Host(logFile)),
                 "\tCorvane is already supervising this service; this second supervisor ends."),
      1);
  EXPECT_EQ(LockHolder(), "free");
  EXPECT_EQ(LockIds().first, old);
  r = Corvane("stop", 60);
  EXPECT_TRUE(ReportsStopped(r.out)) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(Alive(old));
}

// A full /run: the supervisor cannot write its record. It still holds the lock, which is what
// the actions believe; it says so once in its log and writes the record at the next change.
TEST_F(HostileUser, ALockRecordThatCannotBeWrittenIsSaidAndWrittenLater) {
  config["output"] = app + "/logs/out";
  WriteConfig();
  ASSERT_EQ(
      box.Run({"sh", "-c",
               std::string("mkdir -p ") + kLockDir + " && mount -t tmpfs -o size=4k,mode=0755 " +
                   "full " + kLockDir + " && { dd if=/dev/zero of=" + kLockDir +
                   "/filler bs=4096 count=2 2>/dev/null; true; }"})
          .exitCode,
      0);
  RunResult r = Corvane("start", 30);
  EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
  EXPECT_EQ(r.exitCode, 0);
  const pid_t supervisor = static_cast<pid_t>(std::atoi(LockHolder().c_str()));
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(WaitUntil([&] { return PidFileIds(Host(pidFile)).first == supervisor; }), 0);
  const pid_t child = PidFileIds(Host(pidFile)).second;
  EXPECT_EQ(ReadFile(Host(kLock)), "");
  r = Corvane("status");
  EXPECT_NE(r.out.find("Corvane PID:  " + std::to_string(supervisor) +
                       "\nService PID:  " + std::to_string(child) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.exitCode, 0);
  const std::string unwritten = "\tUnable to write the service lock's record";
  EXPECT_EQ(CountLines(ReadFile(Host(logFile)), unwritten), 1);

  // Room again: the child's end and restart are changes, and the record follows.
  box.Run({"rm", std::string(kLockDir) + "/filler"});
  box.Run({"kill", "-KILL", std::to_string(child)});
  std::pair<pid_t, pid_t> ids;
  ASSERT_GT(WaitUntil([&] {
              ids = LockIds();
              return ids.first == supervisor && ids.second > 0 && ids.second != child &&
                     Alive(ids.second);
            }),
            0)
      << ReadFile(Host(logFile));
  StopService(ids);
  EXPECT_EQ(CountLines(ReadFile(Host(logFile)), unwritten), 1);
}

// Notify entries and slow account sources ------------------------------------------------

// In a notify directory everyone can write, a stranger makes NotifyFile.stop or .reload before
// the service or root does. A directory there, or an entry of neither root nor the service's
// user, is no request: nothing is restarted for it, once or in a loop, and each is said once.
TEST_F(HostileUser, AStrangersNotifyEntriesRestartNothing) {
  const std::string shared = "/var/opt/shared";
  std::filesystem::create_directories(Host(shared));
  ASSERT_EQ(chmod(Host(shared).c_str(), 01777), 0);
  notify = shared + "/notify";
  config["notify"] = notify;
  config["cmd"] = "'/bin/sleep' '1000'";
  config["wait"] = "1000";
  WriteConfig();
  const std::string stop = notify + ".stop";
  const std::string reload = notify + ".reload";
  const std::string notEmpty = "' is a directory that is not empty; it is ignored.";
  const std::string stranger = "' belongs to neither root nor the service's user; it is ignored.";
  struct Case {
    const char* why;
    std::string make;
    std::string entry;
    std::string logged;  // empty: nothing
    bool removed;
  } cases[] = {
      {"an empty directory at the stop file", "mkdir " + stop, stop, "", true},
      {"a directory with a file in it", "mkdir " + stop + " && touch " + stop + "/x", stop,
       "'" + stop + notEmpty, false},
      {"a stranger's stop file", "touch " + stop, stop, "'" + stop + stranger, false},
      {"a stranger's reload file", "touch " + reload, reload, "'" + reload + stranger, false},
      {"a directory at the reload file", "mkdir " + reload + " && touch " + reload + "/x", reload,
       "'" + reload + notEmpty, false},
  };
  const std::pair<pid_t, pid_t> ids = StartService();
  ASSERT_GT(ids.second, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string before = ReadFile(Host(logFile));
    const RunResult made =
        box.Run({"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "sh", "-c", c.make});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Long enough for two looks at the files, the wait and a restart.
    usleep(5000000);
    EXPECT_EQ(LockIds(), ids);
    EXPECT_TRUE(Alive(ids.second));
    const std::string log = ReadFile(Host(logFile)).substr(before.size());
    EXPECT_EQ(CountLines(log, "Starting process:"), 0) << log;
    EXPECT_EQ(CountLines(log, "\t'"), c.logged.empty() ? 0 : 1) << log;
    if (!c.logged.empty()) {
      EXPECT_EQ(CountLines(log, "\t" + c.logged), 1) << log;
    }
    EXPECT_EQ(PathExists(Host(c.entry)), !c.removed);
    box.Run({"rm", "-rf", stop, reload});
    // Seen gone by a look (one each slice), so that the next entry is judged afresh.
    usleep(2500000);
  }
  // The service's own user still may ask: its stop file ends the child, which starts again.
  ASSERT_TRUE(NobodyDoes("touch " + stop));
  std::pair<pid_t, pid_t> again;
  EXPECT_GT(WaitUntil([&] {
              again = LockIds();
              return again.first == ids.first && again.second > 0 && again.second != ids.second &&
                     Alive(again.second);
            }),
            0);
  StopService(again);
}

// An account source that answers slowly, or never: start waits as long as the supervisor's
// lookups can take, and a lookup that never ends is given up by the supervisor, which then ends.
TEST_F(HostileUser, StartOutlastsSlowAccountLookupsAndEndsWhatNeverComesUp) {
  ASSERT_EQ(rename(Host("/usr/bin/getent").c_str(), Host("/usr/bin/getent.real").c_str()), 0);
  const auto slowGetent = [&](const std::string& pause) {
    WriteFile(Host("/usr/bin/getent"),
              "#!/bin/sh\nsleep " + pause + "\nexec /usr/bin/getent.real \"$@\"\n", 0755);
  };
  // The user and its groups, 3 s each: longer than the 5 s start used to wait.
  slowGetent("3");
  double begun = Now();
  RunResult r = Corvane("start", 60);
  EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GT(Now() - begun, 5.0);
  const std::pair<pid_t, pid_t> ids = WaitForService();
  ASSERT_GT(ids.second, 0);
  StopService(ids);

  // A lookup that never answers is killed at its time-out; the supervisor ends on its own.
  slowGetent("1000");
  begun = Now();
  r = Corvane("start", 60);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(EndsWith(r.out, "Process exited with exit code 1.\n")) << r.out;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_LT(Now() - begun, 30.0);  // loose: the lookup's own time-out is 10 s
  EXPECT_NE(LockHolder().find("free"), std::string::npos);
}

// A supervisor that never comes up (here: frozen during its lookups) is ended by start when it
// gives up, so that nothing brings the service up behind its back.
TEST_F(HostileUser, StartEndsASupervisorThatNeverComesUp) {
  ASSERT_EQ(rename(Host("/usr/bin/getent").c_str(), Host("/usr/bin/getent.real").c_str()), 0);
  WriteFile(Host("/usr/bin/getent"), "#!/bin/sh\nsleep 3\nexec /usr/bin/getent.real \"$@\"\n",
            0755);
  RunResult r;
  std::thread start([&] { r = Corvane("start", 90); });
  pid_t supervisor = 0;
  EXPECT_GT(WaitUntil([&] {
              for (const auto& entry : std::filesystem::directory_iterator(Host("/proc"))) {
                const std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
                if (cmdline.find(std::string("\0run\0", 5) + kService) != std::string::npos)
                  supervisor = std::atoi(entry.path().filename().c_str());
              }
              return supervisor > 0;
            }),
            0);
  box.Run({"kill", "-STOP", std::to_string(supervisor)});
  start.join();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "Starting service...\nService start timed out.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(Alive(supervisor));
  // Nothing runs: a later start is the first.
  box.Run({"mv", "/usr/bin/getent.real", "/usr/bin/getent"});
  const std::pair<pid_t, pid_t> ids = StartService();
  ASSERT_GT(ids.second, 0);
  StopService(ids);
}

}  // namespace
}  // namespace corvane_test
