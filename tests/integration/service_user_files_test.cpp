// The files the supervisor and reload make where others may write (the stop, PID, log and
// output files), against the service's user and other users in the sandbox: no process made
// for them may be frozen by the service's user, a directory of root's that a group may write
// gets them from the supervisor itself, and a file found there that is a stranger's, or has a
// second name, takes none of root's writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/control_fixture.h"
#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

using namespace control_fixture;

constexpr uid_t kNobody = 65534;
constexpr uid_t kStranger = 4242;
constexpr gid_t kLogGroup = 4243;  // a group the service's user is not in, as syslog is

class ServiceUserFiles : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    if (HasFatalFailure())
      return;
    app = "/var/opt/app";
    ASSERT_TRUE(MakeDir(app, kNobody, kNobody, 0755));
    config["dir"] = app;
    config["nix_user"] = "nobody";
  }

  // The sandbox's path as the test reaches it (no absolute links on the way).
  std::string Host(const std::string& path) const { return box.Root() + path; }

  bool MakeDir(const std::string& path, uid_t owner, gid_t group, mode_t mode) const {
    const std::string host = Host(path);
    std::filesystem::create_directories(host);
    return chown(host.c_str(), owner, group) == 0 && chmod(host.c_str(), mode) == 0;
  }

  // The supervisor and child the PID file names once both run; {-1, -1} when that never comes.
  std::pair<pid_t, pid_t> WaitForService() const {
    std::pair<pid_t, pid_t> ids{-1, -1};
    const bool found =
        WaitUntil([&] {
          ids = PidFileIds(Host(pidFile));
          return ids.first > 0 && ids.second > 0 && Alive(ids.first) && Alive(ids.second);
        }) > 0;
    return found ? ids : std::pair<pid_t, pid_t>{-1, -1};
  }

  // What a file is, to tell whether root touched it: mode, owner, inode, time of change and
  // content, or "absent".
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

  uid_t Owner(const std::string& path) const {
    struct stat st;
    return lstat(Host(path).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  void ExpectStopped() const {
    const RunResult r = Corvane("stop", 30);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("Stopping service\\.\\.\\.\\.*\nService successfully stopped\\.\n$")))
        << r.out;
    EXPECT_EQ(r.exitCode, 0);
  }

  std::string app;
};

// The service freezes every process it may signal the moment it appears, as a service watching
// the PID counter would. Whoever makes its files (root itself in the user's own directory, a
// helper in a stranger's directory the user may write) is not among them: start, restart and
// stop all end in their normal time, and the service never stopped anything of root's.
TEST_F(ServiceUserFiles, ServiceFreezingEveryNewProcessOfItsUserHoldsUpNoAction) {
  struct Case {
    const char* where;
    uid_t owner;
    gid_t group;
    mode_t mode;
  } const cases[] = {
      {"the user's own directory", kNobody, kNobody, 0755},
      {"a stranger's directory the user's group may write", kStranger, kNobody, 0770},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string files = app + "/files" + std::to_string(round++);
    ASSERT_TRUE(MakeDir(files, c.owner, c.group, c.mode));
    notify = files + "/notify";
    pidFile = files + "/svc.pid";
    const std::string report = files + "/report";
    config["notify"] = notify;
    config["pid"] = pidFile;
    config["log"] = files + "/log";
    config["cmd"] =
        Quoted(Fixture("freezing_service")) + " " + Quoted(notify) + " " + Quoted(report);
    WriteConfig();

    // Each takes a second or two; a frozen supervisor would hold them for ever.
    RunResult r = Corvane("start", 30);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
    ASSERT_GT(WaitForService().second, 0);
    // The PID file and the log were made for the user, in both places.
    EXPECT_EQ(Owner(pidFile), kNobody);
    EXPECT_EQ(Owner(files + "/log"), kNobody);

    // restart makes the stop file while the old service watches, and the PID file while the
    // new one does.
    r = Corvane("restart", 30);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Service successfully stopped\\.\n"
                                                    "(.*\n)*Service successfully started\\.\n$")))
        << r.out;
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_GT(WaitForService().second, 0);
    ExpectStopped();
    EXPECT_EQ(ReadFile(Host(report)), "");
  }
}

// Ubuntu's /var/log is root:syslog 0775: a directory of root's that a group the service's user
// is not in may write. The supervisor makes the PID file, the log and the output file there
// itself, so start sees its PID file and no line is lost.
TEST_F(ServiceUserFiles, RootsGroupWritableDirectoryGetsTheFilesFromTheSupervisor) {
  const std::string logs = "/var/opt/logs";
  ASSERT_TRUE(MakeDir(logs, 0, kLogGroup, 0775));
  notify = app + "/notify";
  pidFile = logs + "/svc.pid";
  config["notify"] = notify;
  config["pid"] = pidFile;
  config["log"] = logs + "/log";
  config["output"] = logs + "/out";
  config["cmd"] = Quoted(Fixture("cooperative_service")) + " " + Quoted(notify);
  WriteConfig();

  const RunResult r = Corvane("start", 60);
  EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
  EXPECT_EQ(r.exitCode, 0);
  const std::pair<pid_t, pid_t> ids = WaitForService();
  ASSERT_GT(ids.first, 0);
  for (const std::string name : {"/svc.pid", "/log", "/out"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Owner(logs + name), 0u);
  }
  EXPECT_NE(ReadFile(Host(logs + "/log")).find("\tCorvane started.\n"), std::string::npos);
  ExpectStopped();
}

// A log or output file already in such a directory is used only when it is root's or the
// service user's and has one name; else it is left as it is, and start says so, since there is
// no log to say it in.
TEST_F(ServiceUserFiles, FoundLogAndOutputFilesAreUsedOnlyWhenTheirOwnersMayHaveThem) {
  const std::string logs = "/var/opt/logs";
  const std::string keep = "/var/opt/keep";  // root's alone, holding a file of root's
  ASSERT_TRUE(MakeDir(logs, 0, kLogGroup, 0775));
  ASSERT_TRUE(MakeDir(keep, 0, 0, 0700));
  const std::string log = logs + "/log";
  const std::string out = logs + "/out";
  notify = app + "/notify";
  pidFile = app + "/svc.pid";
  config["notify"] = notify;
  config["pid"] = pidFile;
  config["log"] = log;
  config["output"] = out;
  config["cmd"] = Quoted(Fixture("cooperative_service")) + " " + Quoted(notify);
  WriteConfig();
  const std::string refused = "Starting service...\nUnable to open the management log '" + log +
                              "'.\nUnable to open the output file '" + out +
                              "'; the process's output is dropped until it can be.\n"
                              "Service successfully started.\n";
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;
    bool used;
  } const cases[] = {
      {"a stranger's",
       [&](const std::string& path) {
         return chown(Host(path).c_str(), kStranger, kStranger) == 0;
       },
       false},
      {"the service user's",
       [&](const std::string& path) { return chown(Host(path).c_str(), kNobody, kNobody) == 0; },
       true},
      {"root's", [](const std::string&) { return true; }, true},
      {"a second name of a file of root's",
       [&](const std::string& path) {
         const std::string target = keep + "/" + std::filesystem::path(path).filename().string();
         WriteFile(Host(target), "root's own\n", 0600);
         std::filesystem::remove(Host(path));
         return link(Host(target).c_str(), Host(path).c_str()) == 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& path : {log, out}) {
      WriteFile(Host(path), "there before\n");
      ASSERT_TRUE(c.make(path)) << path;
    }
    const std::string logBefore = Facts(log);
    const std::string outBefore = Facts(out);

    const RunResult r = Corvane("start", 60);
    EXPECT_EQ(r.out, c.used ? "Starting service...\nService successfully started.\n" : refused);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_GT(WaitForService().second, 0);
    ExpectStopped();
    if (c.used) {
      EXPECT_EQ(ReadFile(Host(log)).rfind("there before\n", 0), 0u);
      EXPECT_NE(ReadFile(Host(log)).find("\tCorvane stopped.\n"), std::string::npos);
    } else {
      EXPECT_EQ(Facts(log), logBefore);
      EXPECT_EQ(Facts(out), outBefore);
    }
    std::filesystem::remove(Host(log));
    std::filesystem::remove(Host(out));
  }
}

}  // namespace
}  // namespace corvane_test
