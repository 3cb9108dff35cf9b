// start, stop and uninstall on a machine that systemd runs, with a stand-in systemctl: which
// callers go through the unit's job and which act directly, and uninstall's systemctl calls.
// The stand-in runs the unit's own Exec lines as systemd does: with the unit's invocation id,
// in a cgroup named after the unit (a cgroup of the name=systemd hierarchy, which has no
// controllers, made for the test and removed after it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/control_fixture.h"
#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

using control_fixture::Quoted;
using control_fixture::WaitUntil;

constexpr const char* kInvocation = "5f0c7c1e0d9a4cfb9d3c2a1b00112233";
constexpr const char* kCalls = "/run/fake-systemctl.calls";
constexpr const char* kActive = "/run/fake-systemctl.active";

// The first component of an absolute path: "work" for /work/tree/program.
std::string TopDirectory(const std::string& path) {
  return path.substr(1, path.find('/', 1) - 1);
}

class SystemdRoute : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box.ready());
    umask(022);
    cgroupRoot = "/sys/fs/cgroup/systemd/corvane-test-" + std::to_string(getpid());
    unitCgroup = cgroupRoot + "/system.slice/web.service";
    if (box.Run({"mkdir", "-p", unitCgroup}).exitCode != 0)
      GTEST_SKIP() << "no name=systemd cgroup hierarchy to make the unit's cgroup in";
    box.Run({"mkdir", "-p", "/run/systemd/system"});
    WriteFile(box.Root() + kActive, "inactive\n");
    WriteFile(box.Root() + "/usr/local/sbin/systemctl", FakeSystemctl(), 0755);
    const RunResult r = Corvane({"-wait=1000", "install", "web", dir / "web.notify",
                                 Fixture("cooperative_service"), dir / "web.notify"});
    ASSERT_EQ(r.out, "Service successfully installed.\n");
    WriteFile(box.Root() + kCalls, "");
  }

  void TearDown() override {
    if (cgroupRoot.empty())
      return;
    // Whatever still runs in the unit's cgroup is the test's: it ends before the cgroup goes.
    box.Run({"sh", "-c", "for p in $(cat " + unitCgroup + "/cgroup.procs); do kill -9 $p; done"});
    WaitUntil([&] { return ReadFile(unitCgroup + "/cgroup.procs").empty(); }, 5);
    rmdir(unitCgroup.c_str());
    rmdir((cgroupRoot + "/system.slice").c_str());
    rmdir(cgroupRoot.c_str());
  }

  // Answers show from the unit's state; start, stop and reload run the unit's Exec line as
  // systemd would; every call but show is recorded.
  std::string FakeSystemctl() const {
    const std::string asUnit =
        "echo $$ > " + unitCgroup +
        "/cgroup.procs; FAKE_SYSTEMCTL=1 INVOCATION_ID=" + std::string(kInvocation) + " " +
        Quoted(Program());
    return "#!/bin/sh\n"
           "[ \"$1\" = show ] || echo \"$*\" >> " +
           std::string(kCalls) +
           "\n"
           // A job that calls systemctl again would wait for itself: said and refused.
           "[ \"$1\" = show ] || [ -z \"$FAKE_SYSTEMCTL\" ] || { echo recursion >> " +
           kCalls +
           "; exit 1; }\n"
           "case \"$1\" in\n"
           "show) printf 'LoadState=loaded\\nActiveState=%s\\nInvocationID=%s\\n"
           "FragmentPath=/lib/systemd/system/web.service\\nResult=success\\n' \"$(cat " +
           kActive + ")\" " + kInvocation +
           " ;;\n"
           "start) " +
           asUnit + " start web >/dev/null || exit 1; echo active > " + kActive +
           " ;;\n"
           "stop) " +
           asUnit + " stop web >/dev/null || exit 1; echo inactive > " + kActive +
           " ;;\n"
           "esac\n"
           "exit 0\n";
  }

  RunResult Corvane(std::vector<std::string> args, RunOptions options = {}) const {
    args.insert(args.begin(), Program());
    options.timeoutSeconds = 30;
    return box.Run(args, options);
  }

  std::vector<std::string> Calls() const { return Lines(ReadFile(box.Root() + kCalls)); }

  // The supervisor's pid from the PID file install chose.
  pid_t Supervisor() const {
    return control_fixture::PidFileIds(box.Root() + "/run/web.pid").first;
  }

  std::string CgroupOf(pid_t pid) const {
    for (const std::string& line :
         Lines(ReadFile(box.Root() + "/proc/" + std::to_string(pid) + "/cgroup"))) {
      if (line.find(":name=systemd:") != std::string::npos)
        return line.substr(line.find(":name=systemd:") + 14);
    }
    return "";
  }

  Sandbox box;
  TempDir dir;
  std::string cgroupRoot;
  std::string unitCgroup;
};

// An administrator's shell (no invocation id), and a caller that has the unit's invocation id
// but is not in its cgroup, both go through the unit: the supervisor runs in the unit's cgroup,
// and stop leaves the unit inactive.
TEST_F(SystemdRoute, CallersOutsideTheUnitGoThroughItsJobs) {
  struct Case {
    const char* why;
    std::vector<std::string> env;
  } cases[] = {
      {"a login shell", {}},
      {"the unit's invocation id, another cgroup", {std::string("INVOCATION_ID=") + kInvocation}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WriteFile(box.Root() + kCalls, "");
    RunOptions options;
    options.env = c.env;
    RunResult r = Corvane({"start", "web"}, options);
    EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
    EXPECT_EQ(r.exitCode, 0);
    const pid_t supervisor = Supervisor();
    ASSERT_GT(supervisor, 0);
    EXPECT_NE(CgroupOf(supervisor).find("/system.slice/web.service"), std::string::npos);
    r = Corvane({"stop", "web"}, options);
    EXPECT_EQ(r.out, "Stopping service...\nService successfully stopped.\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"start web.service", "stop web.service"}));
    EXPECT_EQ(ReadFile(box.Root() + kActive), "inactive\n");
  }
}

// The unit's own ExecStart and ExecStop (its invocation id, its cgroup) act directly: a call of
// systemctl from there would wait for the job it runs in.
TEST_F(SystemdRoute, TheUnitsOwnExecLinesActDirectly) {
  const std::string asUnit = "echo $$ > " + unitCgroup +
                             "/cgroup.procs; exec env INVOCATION_ID=" + kInvocation + " " +
                             Quoted(Program()) + " ";
  RunResult r = box.Run({"sh", "-c", asUnit + "start web"});
  EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
  EXPECT_GT(Supervisor(), 0);
  WriteFile(box.Root() + kActive, "active\n");
  r = box.Run({"sh", "-c", asUnit + "stop web"});
  EXPECT_EQ(r.out.rfind("Stopping service...", 0), 0u) << r.out;
  EXPECT_EQ(r.exitCode, 0);
  // Run again once the supervisor is gone, as systemd runs ExecStop after a supervisor died:
  // nothing to do, and no failure.
  r = box.Run({"sh", "-c", asUnit + "stop web"});
  EXPECT_EQ(r.out, "Corvane is not running; nothing to stop.\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

// Where systemd does not run the machine (no /run/systemd/system: an image build) or this is a
// chroot (systemctl ignores every request there and says it worked), start acts directly.
TEST_F(SystemdRoute, OfflineAndChrootActDirectly) {
  struct Case {
    const char* why;
    std::string command;
  } cases[] = {
      {"systemd not running",
       "rmdir /run/systemd/system; exec " + Quoted(Program()) + " start web"},
      // A root of its own that sees the same files.
      {"a chroot",
       "mkdir -p " + Quoted(dir / "chroot") + " && cd " + Quoted(dir / "chroot") +
           " && mount -t tmpfs none . && for d in usr etc var run proc tmp sys dev " +
           TopDirectory(Program()) +
           "; do mkdir $d; "
           "mount --rbind /$d $d; done && ln -s usr/bin bin && ln -s usr/lib lib && ln -s "
           "usr/lib64 lib64 && ln -s usr/sbin sbin && exec chroot . " +
           Quoted(Program()) + " start web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    box.Run({"mkdir", "-p", "/run/systemd/system"});
    RunOptions quick;
    quick.timeoutSeconds = 30;
    const RunResult r = box.Run({"sh", "-c", c.command}, quick);
    EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n") << r.err;
    EXPECT_EQ(Calls(), std::vector<std::string>{});
    EXPECT_EQ(CgroupOf(Supervisor()).find("web.service"), std::string::npos);
    box.Run({"mkdir", "-p", "/run/systemd/system"});
    box.Run({"sh", "-c", "rmdir /run/systemd/system; exec " + Quoted(Program()) + " stop web"});
  }
}

// uninstall of a running service: stopped through its unit, disabled, the unit removed, systemd
// told, and its failure record cleared; nothing is left failed.
TEST_F(SystemdRoute, UninstallStopsDisablesRemovesReloadsAndResets) {
  ASSERT_EQ(Corvane({"start", "web"}).exitCode, 0);
  WriteFile(box.Root() + kCalls, "");
  const RunResult r = Corvane({"uninstall", "web"});
  EXPECT_EQ(r.out,
            "Stopping service...\nService successfully stopped.\nService successfully "
            "uninstalled.\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop web.service", "disable web.service",
                                               "daemon-reload", "reset-failed web.service"}));
  EXPECT_FALSE(PathExists(box.Root() + "/lib/systemd/system/web.service"));
}

}  // namespace
}  // namespace corvane_test
