// install and uninstall against the real program, each case in its own sandbox: the real
// systemctl and update-rc.d where they work offline, recording stubs where a tool must fail or
// does not exist here (chkconfig).
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// Expected after the cron warning when update-rc.d fails; a working update-rc.d or systemctl
// leaves it out.
const char* const kNote =
    "Note:  Corvane prefers Linux Standard Base (LSB) compliance, which includes an "
    "'update-rc.d' script for registering system services even if you use an alternative to "
    "SysV init (e.g. systemd).  If you don't want to see this message in the future, install a "
    "functional 'update-rc.d' script for your OS.\n\n";

std::string CronWarning(const std::string& path) {
  return "Warning:  '" + path +
         "' has been created on your non-conformant system.  If you don't have a 'cron' package "
         "installed with @reboot support, or your cron does not process /etc/cron.d at boot, then "
         "the system service will likely not start and have to be started manually.\n\n";
}

// These tests do not start the service, so a successful uninstall prints this line first and still
// goes on to remove everything.
std::string NotRunning(const std::string& pidFile) {
  return "Unable to open '" + pidFile + "' for reading.  Corvane is not running.\n";
}

const char* const kInstalled = "Service successfully installed.\n";
const char* const kUninstalled = "Service successfully uninstalled.\n";

// Generated files name the program by its resolved path, so the expected text has to resolve
// symbolic links as well. A path that cannot be resolved is returned as it was given.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// cannot loop: "aa" with "a" replaced by "aa" becomes "aaaa" after two rounds. The searched text
// must not be empty, since an empty one is found at every position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::string::size_type at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Without a -wait= option the placeholder becomes a comment line instead of a directive, so
// systemd's own default stays in force.
const char* const kDefaultStopTimeout =
    "# TimeoutStopSec= is systemd's default: the wait has no limit.";
const char* const kDefaultStartTimeout =
    "# TimeoutStartSec= is systemd's default: the wait has no limit.";

// What install writes from a shipped template.
std::string Filled(const std::string& templateName, const std::string& name,
                   const std::string& program, const std::string& pidFile,
                   const std::string& stopTimeout = kDefaultStopTimeout,
                   const std::string& startTimeout = kDefaultStartTimeout) {
  // The order of the replacements matters, because each one also searches the text put in by those
  // before it. A program path that contains @SERVICEPIDFILE@ would therefore be changed by the PID
  // file step. A placeholder the template does not hold is skipped without notice.
  std::string text = ReadFile(SourceDir() + "/data/" + templateName);
  text = ReplaceAll(text, "@STARTTIMEOUT@", startTimeout);
  text = ReplaceAll(text, "@SERVICENAME@", name);
  text = ReplaceAll(text, "@CORVANE@", program);
  text = ReplaceAll(text, "@SERVICEPIDFILE@", pidFile);
  return ReplaceAll(text, "@STOPTIMEOUT@", stopTimeout);
}

std::string Unit(const std::string& name, const std::string& pidFile,
                 const std::string& stopTimeout = kDefaultStopTimeout,
                 const std::string& startTimeout = kDefaultStartTimeout) {
  return Filled("corvane_nix.systemd", name, RealPath(Program()), pidFile, stopTimeout,
                startTimeout);
}

std::string Script(const std::string& name, const std::string& pidFile) {
  return Filled("corvane_nix.sysvinit", name, RealPath(Program()), pidFile);
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
// missing file gives -1, which equals no mode, so a comparison with 0644 fails instead of passing
// by chance.
int Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// install's advice to newcomers is checked on its own (ServiceEnvironment); here it is left out.
RunResult Corvane(const Sandbox& box, std::vector<std::string> args,
                  const RunOptions& options = {}) {
  args.insert(args.begin(), Program());
  RunResult r = box.Run(args, options);
  r.out = WithoutInstallAdvice(r.out);
  return r;
}

// Options go in front of the action, where corvane expects them. Without a -pid= option the tests
// count on the PID file "/run/<name>.pid", and the notify path also contains the name.
RunResult Install(const Sandbox& box, const std::string& name,
                  const std::vector<std::string>& options = {}, const RunOptions& run = {}) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"install", name, "/run/corvane-notify-" + name, "/bin/sleep", "1000"});
  return Corvane(box, args, run);
}

// Every file of the SysV links for name, as update-rc.d makes them from the script's header.
std::vector<std::string> RcLinks(const Sandbox& box, const std::string& name) {
  // The result keeps the order of this list, and kAllRcLinks has the same order, so a plain vector
  // comparison is enough. For "web" the third path is /etc/rc2.d/S01web. The K links stop the
  // service in runlevels 0, 1 and 6, the S links start it in 2 to 5.
  std::vector<std::string> found;
  for (const char* link : {"rc0.d/K01", "rc1.d/K01", "rc2.d/S01", "rc3.d/S01", "rc4.d/S01",
                           "rc5.d/S01", "rc6.d/K01"}) {
    if (PathExists(box.Root() + "/etc/" + link + name))
      found.push_back(link);
  }
  return found;
}

const std::vector<std::string> kAllRcLinks = {"rc0.d/K01", "rc1.d/K01", "rc2.d/S01", "rc3.d/S01",
                                              "rc4.d/S01", "rc5.d/S01", "rc6.d/K01"};

// The calls corvane made itself: update-rc.d runs "systemctl --root=/ ..." on its own.
Calls OwnSystemctlCalls(const Sandbox& box) {
  // A call is dropped when its first argument begins with "--", so {"enable", "web.service"} stays
  // and {"--root=/", ...} goes. A call without arguments is kept too, so that it shows up as a
  // difference and is not hidden.
  Calls own;
  for (const auto& call : box.StubCalls("systemctl")) {
    if (call.empty() || call[0].compare(0, 2, "--") != 0)
      own.push_back(call);
  }
  return own;
}

class InstallTest : public testing::Test {
 protected:
  // The expected modes 0644 and 0755 hold only under a known umask, so the one inherited from the
  // caller is replaced.
  void SetUp() override { umask(022); }
};

// A bounded wait gives the unit a stop time of the wait, the supervisor's bound and 5 s, and a
// start time (which systemd applies to the reload too) of the longer of the wait and the ready
// timeout, start's own 35 s and 10 s; systemd takes every form without a word.
TEST_F(InstallTest, UnitStartAndStopTimesFollowTheWaitAndTheReadyTimeout) {
  // The expected times follow from the options. With -wait=120000 the stop time is 120 + 13 + 5 =
  // 138 s and the start time 120 + 35 + 10 = 165 s. With -ready=notify alone the ready timeout is
  // 90 s, so the start time is 90 + 45 = 135 s. With a ready timeout of 1 s and a wait of 5 s the
  // wait counts: 5 + 45 = 50 s. A ready timeout of 0 means no limit and gives infinity.
  struct Case {
    const char* why;
    std::vector<std::string> options;
    std::string line;
    std::string startLine;
  } cases[] = {
      {"no wait given: systemd's default", {}, kDefaultStopTimeout, kDefaultStartTimeout},
      {"the long cooperative stop", {"-wait=120000"}, "TimeoutStopSec=138s",
       "TimeoutStartSec=165s"},
      {"no wait at all", {"-wait=0"}, "TimeoutStopSec=18s", "TimeoutStartSec=45s"},
      {"readiness, the default timeout", {"-ready=notify"}, kDefaultStopTimeout,
       "TimeoutStartSec=135s"},
      {"readiness, a wait longer than its timeout",
       {"-ready=fd:3", "-readytimeout=1000", "-wait=5000"}, "TimeoutStopSec=23s",
       "TimeoutStartSec=50s"},
      {"readiness without limit, and no wait", {"-ready=notify", "-readytimeout=0"},
       kDefaultStopTimeout, "TimeoutStartSec=infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox box;
    ASSERT_TRUE(box.ready());
    // The stub succeeds, so install ends with the unit and does not fall back to the other tools.
    box.AddStub("systemctl", 0);
    const RunResult r = Install(box, "web", c.options);
    EXPECT_EQ(r.out, kInstalled);
    EXPECT_EQ(ReadFile(box.Root() + "/lib/systemd/system/web.service"),
              Unit("web", "/run/web.pid", c.line, c.startLine));
    // systemd-analyze reports directives it cannot parse as text, so both streams have to be
    // empty.
    const RunResult verify =
        box.Run({"systemd-analyze", "verify", "/lib/systemd/system/web.service"});
    EXPECT_EQ(verify.out + verify.err, "");
  }
}

TEST_F(InstallTest, SystemdMachineEnablesTheUnitWithTheRealSystemctl) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  // These two stubs are there to record calls: with a working systemctl neither tool may run,
  // neither at install nor at uninstall, which the last two checks of this test confirm.
  box.AddStub("update-rc.d", 0);
  box.AddStub("chkconfig", 0);
  const std::string unit = box.Root() + "/lib/systemd/system/web.service";
  // This link is made by the real systemctl enable from the unit's [Install] section. Its presence
  // shows that the unit was enabled and not merely written.
  const std::string wants = box.Root() + "/etc/systemd/system/multi-user.target.wants/web.service";

  RunResult r = Install(box, "web");
  EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(unit), Unit("web", "/run/web.pid"));
  EXPECT_EQ(Mode(unit), 0644);
  EXPECT_TRUE(PathExists(wants));
  EXPECT_FALSE(PathExists(box.Root() + "/etc/init.d/web"));
  EXPECT_EQ(Mode(box.Root() + "/var/lib/corvane/web"), 0644);

  const RunResult verify =
      box.Run({"systemd-analyze", "verify", "/lib/systemd/system/web.service"});
  EXPECT_EQ(verify.out + verify.err, "");
  EXPECT_EQ(verify.exitCode, 0);

  // Again, with another command: both files are replaced and systemctl runs again.
  r = Corvane(box, {"install", "web", "/run/other-notify", "/bin/true"});
  EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
  EXPECT_NE(ReadFile(box.Root() + "/var/lib/corvane/web").find("cmd='/bin/true'\n"),
            std::string::npos);

  // A cron entry is only a fallback's: with systemctl working it is left alone.
  const std::string cron = box.Root() + "/etc/cron.d/web";
  // The entry has exactly the text install itself writes for a service named web. It therefore
  // survives because uninstall does not look for a cron entry here, not because its content is
  // foreign.
  WriteFile(cron, "@reboot root '/etc/init.d/web' start >/dev/null 2>&1\n");
  r = Corvane(box, {"uninstall", "web"});
  EXPECT_EQ(r.out, NotRunning("/run/web.pid") + kUninstalled);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(PathExists(unit));
  EXPECT_FALSE(PathExists(wants));
  EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/web"));
  EXPECT_TRUE(PathExists(cron));
  EXPECT_EQ(box.StubCalls("update-rc.d"), Calls{});
  EXPECT_EQ(box.StubCalls("chkconfig"), Calls{});
}

TEST_F(InstallTest, NameEndingInAnotherUnitTypeStillNamesTheServiceUnit) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  WriteFile(box.Root() + "/lib/systemd/system/other.socket",
            "[Socket]\nListenStream=/run/other.sock\n\n[Install]\nWantedBy=sockets.target\n");
  // The socket is really enabled first, so that a disable aimed at the wrong unit would show as a
  // lost link. systemctl takes "other.socket" as a complete unit name; for this service it has to
  // be given "other.socket.service".
  ASSERT_EQ(box.Run({"systemctl", "enable", "other.socket"}).exitCode, 0);
  const std::string socketLink =
      box.Root() + "/etc/systemd/system/sockets.target.wants/other.socket";
  ASSERT_TRUE(PathExists(socketLink));

  RunResult r = Install(box, "other.socket");
  EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
  EXPECT_TRUE(
      PathExists(box.Root() + "/etc/systemd/system/multi-user.target.wants/other.socket.service"));
  r = Corvane(box, {"uninstall", "other.socket"});
  EXPECT_EQ(r.out, NotRunning("/run/other.socket.pid") + kUninstalled);
  EXPECT_FALSE(PathExists(box.Root() + "/lib/systemd/system/other.socket.service"));
  EXPECT_FALSE(
      PathExists(box.Root() + "/etc/systemd/system/multi-user.target.wants/other.socket.service"));
  // The socket unit of that name is another package's.
  EXPECT_TRUE(PathExists(socketLink));
  EXPECT_TRUE(PathExists(box.Root() + "/lib/systemd/system/other.socket"));
}

TEST_F(InstallTest, FailingSystemctlFallsBackToUpdateRcDWithAnInitScript) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  // Only systemctl is replaced here. update-rc.d is the sandbox's real one, so the links checked
  // below are made from the generated script's own LSB header.
  box.AddStub("systemctl", 1);
  const std::string script = box.Root() + "/etc/init.d/web";

  RunResult r = Install(box, "web");
  EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(OwnSystemctlCalls(box), (Calls{{"enable", "web.service"}}));
  // The unit stays although enabling it failed; the init script is written in addition to it, not
  // in its place.
  EXPECT_EQ(ReadFile(box.Root() + "/lib/systemd/system/web.service"), Unit("web", "/run/web.pid"));
  EXPECT_EQ(ReadFile(script), Script("web", "/run/web.pid"));
  EXPECT_EQ(Mode(script), 0755);
  EXPECT_EQ(RcLinks(box, "web"), kAllRcLinks);

  // systemctl disable succeeds for any unit, so the script is what shows the fallback was used.
  box.AddStub("systemctl", 0);
  r = Corvane(box, {"uninstall", "web"});
  EXPECT_EQ(r.out, NotRunning("/run/web.pid") + kUninstalled);
  EXPECT_EQ(r.exitCode, 0);
  // Replacing the stub does not clear its record, so the enable call from the install is still in
  // front of the disable call.
  EXPECT_EQ(OwnSystemctlCalls(box), (Calls{{"enable", "web.service"}, {"disable", "web.service"}}));
  EXPECT_EQ(RcLinks(box, "web"), std::vector<std::string>{});
  EXPECT_FALSE(PathExists(script));
  EXPECT_FALSE(PathExists(box.Root() + "/lib/systemd/system/web.service"));
  EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/web"));
}

TEST_F(InstallTest, UninstallLeavesAnotherPackagesInitScriptOfTheSameName) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  // The service is installed with the real systemctl before the other script exists, so
  // /etc/init.d/web is free at that time and install writes no script of its own.
  ASSERT_EQ(Install(box, "web").exitCode, 0);
  // Another package's script with an LSB header and its links: systemctl disable would hand such
  // a script to update-rc.d on its own and turn its start links into stop links.
  const std::string script = box.Root() + "/etc/init.d/web";
  const std::string foreign =
      "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: web\n# Default-Start: 2 3 4 5\n"
      "# Default-Stop: 0 1 6\n### END INIT INFO\n# shipped by another package\n";
  WriteFile(script, foreign, 0755);
  // The absolute path runs the real tool and gives the foreign script its links. The stub is added
  // afterwards, so its record can contain nothing but calls made during the uninstall.
  ASSERT_EQ(box.Run({"/usr/sbin/update-rc.d", "web", "defaults"}).exitCode, 0);
  ASSERT_EQ(RcLinks(box, "web"), kAllRcLinks);
  box.AddStub("update-rc.d", 0);
  box.AddStub("chkconfig", 0);

  const RunResult r = Corvane(box, {"uninstall", "web"});
  EXPECT_EQ(r.out, NotRunning("/run/web.pid") +
                       "Warning:  '/etc/init.d/web' was not written by corvane; it is left in "
                       "place and not disabled.\n" +
                       kUninstalled);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(ReadFile(script), foreign);
  // Start links turned into stop links would have other names, such as K01 in rc2.d, and would be
  // missing from this list.
  EXPECT_EQ(RcLinks(box, "web"), kAllRcLinks);
  EXPECT_EQ(box.StubCalls("update-rc.d"), Calls{});
  EXPECT_EQ(box.StubCalls("chkconfig"), Calls{});
  EXPECT_FALSE(PathExists(box.Root() + "/lib/systemd/system/web.service"));
  EXPECT_FALSE(PathExists(box.Root() + "/etc/systemd/system/multi-user.target.wants/web.service"));
  EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/web"));
}

TEST_F(InstallTest, SysVMachineWritesAnInitScriptAndNeverRunsSystemctl) {
  // The option selects a machine without systemd. The systemctl stub below would succeed if it
  // were called, so an empty record shows that corvane did not even try it.
  Sandbox box(Sandbox::Options{true});
  ASSERT_TRUE(box.ready());
  box.AddStub("systemctl", 0);
  const std::string script = box.Root() + "/etc/init.d/web";

  RunResult r = Install(box, "web");
  EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(OwnSystemctlCalls(box), Calls{});
  EXPECT_EQ(ReadFile(script), Script("web", "/run/web.pid"));
  EXPECT_EQ(Mode(script), 0755);
  EXPECT_EQ(RcLinks(box, "web"), kAllRcLinks);
  // Not even the directory for units may be created on such a machine.
  EXPECT_FALSE(PathExists(box.Root() + "/lib/systemd/system"));

  // A relative -pid= path is made absolute against the current directory, where stop and
  // status would otherwise look for it.
  TempDir cwd;
  // install runs in a directory of its own, and the script must name "rel.pid" below that
  // directory. An init script is started from some other directory at boot, where a relative path
  // would point elsewhere.
  RunOptions inCwd;
  inCwd.cwd = cwd.path();
  r = Install(box, "rel", {"-pid=rel.pid"}, inCwd);
  EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
  EXPECT_EQ(ReadFile(box.Root() + "/etc/init.d/rel"), Script("rel", cwd / "rel.pid"));

  r = Corvane(box, {"uninstall", "web"});
  EXPECT_EQ(r.out, NotRunning("/run/web.pid") + kUninstalled);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(OwnSystemctlCalls(box), Calls{});
  EXPECT_EQ(RcLinks(box, "web"), std::vector<std::string>{});
  EXPECT_FALSE(PathExists(script));
  EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/web"));
  // Removing one service must not touch the files of another that was installed beside it.
  EXPECT_TRUE(PathExists(box.Root() + "/etc/init.d/rel"));
}

TEST_F(InstallTest, NoWorkingToolLeavesACronEntryNamedForCron) {
  for (bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "systemd machine" : "SysV machine");
    Sandbox box(Sandbox::Options{!systemd});
    ASSERT_TRUE(box.ready());
    // With all three tools failing, install goes through its whole chain and ends at the cron
    // entry on both kinds of machine.
    for (const char* tool : {"systemctl", "update-rc.d", "chkconfig"})
      box.AddStub(tool, 1);
    // The dot is written as its hexadecimal code 2E behind an underscore, because Debian's cron
    // skips files in /etc/cron.d whose names contain a dot.
    const std::string cron = "/etc/cron.d/a_2Eb";

    RunResult r = Install(box, "a.b");
    // The fallback counts as a success: the warning and the note are printed first, then the usual
    // message, and the exit code is 0.
    EXPECT_EQ(r.out, CronWarning(cron) + kNote + kInstalled);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(ReadFile(box.Root() + cron),
              "@reboot root '/etc/init.d/a.b' start >/dev/null 2>&1\n");
    EXPECT_EQ(Mode(box.Root() + cron), 0644);
    // The entry names a script that exists, on either kind of machine.
    EXPECT_EQ(ReadFile(box.Root() + "/etc/init.d/a.b"), Script("a.b", "/run/a.b.pid"));
    EXPECT_EQ(OwnSystemctlCalls(box), (systemd ? Calls{{"enable", "a.b.service"}} : Calls{}));
    // Each tool gets the unchanged name "a.b"; the encoding applies to the cron file's name and to
    // nothing else.
    EXPECT_EQ(box.StubCalls("update-rc.d"), (Calls{{"a.b", "defaults"}}));
    EXPECT_EQ(box.StubCalls("chkconfig"), (Calls{{"a.b", "on"}}));

    r = Corvane(box, {"uninstall", "a.b"});
    EXPECT_EQ(r.out, NotRunning("/run/a.b.pid") + kUninstalled);
    EXPECT_EQ(r.exitCode, 0);
    // A failing tool does not stop the uninstall: both are asked to undo their part, and the files
    // are removed all the same.
    EXPECT_EQ(box.StubCalls("update-rc.d"), (Calls{{"a.b", "defaults"}, {"a.b", "remove"}}));
    EXPECT_EQ(box.StubCalls("chkconfig"), (Calls{{"a.b", "on"}, {"a.b", "off"}}));
    EXPECT_FALSE(PathExists(box.Root() + cron));
    EXPECT_FALSE(PathExists(box.Root() + "/etc/init.d/a.b"));
    EXPECT_FALSE(PathExists(box.Root() + "/lib/systemd/system/a.b.service"));
    EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/a.b"));
  }
}

TEST_F(InstallTest, CronEntryOfAnotherPackageWithTheSameFileNameStays) {
  Sandbox box(Sandbox::Options{true});
  ASSERT_TRUE(box.ready());
  for (const char* tool : {"update-rc.d", "chkconfig"})
    box.AddStub(tool, 1);
  // The entry lacks install's own text, which is how it can be told apart. The name has no
  // character that would be encoded, so the service's cron file would have this very path.
  const std::string foreign = "0 4 * * * root /usr/bin/true\n";
  WriteFile(box.Root() + "/etc/cron.d/popularity-contest", foreign);
  // The cron entry is install's last resort, so it refuses before it could come to that.
  RunResult r = Install(box, "popularity-contest");
  EXPECT_EQ(r.out,
            "Error:  '/etc/cron.d/popularity-contest' already exists and was not written by "
            "corvane.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/popularity-contest"));
  EXPECT_FALSE(PathExists(box.Root() + "/etc/init.d/popularity-contest"));
  // The refused install has left no configuration, so uninstall treats the name as unknown and
  // leaves the foreign file as it was.
  r = Corvane(box, {"uninstall", "popularity-contest"});
  EXPECT_EQ(r.out, "Error:  'popularity-contest' is not installed.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ReadFile(box.Root() + "/etc/cron.d/popularity-contest"), foreign);
  EXPECT_EQ(box.StubCalls("update-rc.d"), Calls{});
  EXPECT_EQ(box.StubCalls("chkconfig"), Calls{});
}

TEST_F(InstallTest, TemplateBesideTheProgramWinsOverTheSharedOne) {
  for (bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "systemd machine" : "SysV machine");
    const std::string templateName = systemd ? "corvane_nix.systemd" : "corvane_nix.sysvinit";
    const std::string generated = systemd ? "/lib/systemd/system/web.service" : "/etc/init.d/web";
    // The program's directory holds a placeholder, to show that text one replacement puts in is
    // searched by the next.
    TempDir top(TempDir::Where::RootOnly);
    const std::string dir = top / "@SERVICEPIDFILE@";
    ASSERT_EQ(RunCommand({"mkdir", dir}).exitCode, 0);
    // The program is copied so that the directory beside it belongs to this test and can start
    // without a template.
    const std::string program = dir + "/corvane";
    ASSERT_EQ(RunCommand({"cp", Program(), program}).exitCode, 0);
    Sandbox box(Sandbox::Options{!systemd});
    ASSERT_TRUE(box.ready());
    box.AddStub("systemctl", 0);
    box.AddStub("update-rc.d", 0);
    const std::vector<std::string> install = {program, "install", "web", "/run/n", "/bin/true"};

    RunResult r = box.Run(install);
    // With no template in either place, the message names the shared path, and nothing has been
    // written yet, not even the configuration.
    EXPECT_EQ(r.out, "Failed to load the base platform service file '/usr/share/corvane/" +
                         templateName + "'.\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/web"));
    EXPECT_FALSE(PathExists(box.Root() + generated));

    // Every occurrence is replaced, and text a replacement put in is searched by the next one.
    ASSERT_EQ(RunCommand({"mkdir", "-p", box.Root() + "/usr/share/corvane"}).exitCode, 0);
    // The name occurs twice to show that replacing does not end at the first match. The program's
    // path stands between, with its directory called @SERVICEPIDFILE@.
    WriteFile(box.Root() + "/usr/share/corvane/" + templateName,
              "@SERVICENAME@|@CORVANE@|@SERVICEPIDFILE@|@SERVICENAME@\n");
    r = box.Run({program, "install", "many", "/run/n", "/bin/true"});
    EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
    const std::string generatedAt =
        systemd ? "/lib/systemd/system/many.service" : "/etc/init.d/many";
    // The PID file step also changes the program's path, which was put in before it:
    // "<top>/@SERVICEPIDFILE@/corvane" ends up as "<top>//run/many.pid/corvane", double slash
    // included.
    EXPECT_EQ(ReadFile(box.Root() + generatedAt),
              "many|" + ReplaceAll(program, "@SERVICEPIDFILE@", "/run/many.pid") +
                  "|/run/many.pid|many\n");

    // The marker is what tells the file written here as install's own when it is replaced.
    const std::string plain =
        "beside the program, no placeholders: written by corvane install for the service web.\n";
    // The shared template from the previous step is still there, so finding this text in the
    // generated file proves which of the two is preferred.
    WriteFile(dir + "/" + templateName, plain);
    r = box.Run(install);
    EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
    EXPECT_EQ(ReadFile(box.Root() + generated), plain);

    // This part needs a systemd machine: there the init script is the second choice, and its
    // template is looked up in addition to the unit's. On a SysV machine it is the one template in
    // use.
    if (systemd) {
      // With systemctl failing the init script is needed too, and its template is missing:
      // what was written stays, as when the cron entry cannot be created.
      box.AddStub("systemctl", 1);
      r = box.Run(install);
      EXPECT_EQ(r.out,
                "Failed to load the base platform service file "
                "'/usr/share/corvane/corvane_nix.sysvinit'.\n");
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(PathExists(box.Root() + "/var/lib/corvane/web"));
      EXPECT_TRUE(PathExists(box.Root() + generated));
      EXPECT_FALSE(PathExists(box.Root() + "/etc/init.d/web"));
      // The failure comes before update-rc.d is reached, and no earlier install in this sandbox
      // needed it either.
      EXPECT_EQ(box.StubCalls("update-rc.d"), Calls{});
    }
  }
}

// The init script's template is needed only after systemctl has failed, long after install
// checked it: a systemctl that puts another template in its place at that moment (beside the
// program, where install looks first) changes nothing that is written.
TEST_F(InstallTest, TemplateReadIsTheOneCheckedWhateverIsPlantedLater) {
  // The planted text carries install's marker, so it could pass for a file of install's own. Its
  // presence in /etc/init.d would show that the template was read again after the check.
  const std::string planted =
      "#!/bin/sh\n# planted: written by corvane install for the service web.\n";
  struct Case {
    const char* what;
    bool besideAtCheck;  // templates beside the program (else shared) when install checks them
  } cases[] = {
      {"a file renamed over the template beside the program", true},
      {"a template beside the program where there was none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir(TempDir::Where::RootOnly);
    const std::string program = dir / "corvane";
    ASSERT_EQ(RunCommand({"cp", Program(), program}).exitCode, 0);
    Sandbox box;
    ASSERT_TRUE(box.ready());
    const std::string templateDir =
        c.besideAtCheck ? dir.path() : box.Root() + "/usr/share/corvane";
    ASSERT_EQ(RunCommand({"mkdir", "-p", templateDir}).exitCode, 0);
    // Both templates are needed: the unit is written first, and the init script follows once
    // systemctl has failed.
    for (const char* name : {"corvane_nix.systemd", "corvane_nix.sysvinit"})
      WriteFile(templateDir + "/" + name, ReadFile(SourceDir() + "/data/" + name));
    // The file is prepared in the directory where it will be planted, so mv is a plain rename
    // there and the new template appears in one step.
    WriteFile(dir / "planted", planted, 0755);
    // First on PATH; /usr is the sandbox's own.
    WriteFile(box.Root() + "/usr/local/sbin/systemctl",
              "#!/bin/sh\nmv '" + (dir / "planted") + "' '" + (dir / "corvane_nix.sysvinit") +
                  "'\nexit 1\n",
              0755);
    box.AddStub("update-rc.d", 0);

    const RunResult r = box.Run({program, "install", "web", "/run/n", "/bin/true"});
    EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
    EXPECT_EQ(r.exitCode, 0);
    // If the exchange had not taken place, the comparison below would hold without proving
    // anything, so this check is fatal.
    ASSERT_EQ(ReadFile(dir / "corvane_nix.sysvinit"), planted) << "systemctl did not run";
    EXPECT_EQ(ReadFile(box.Root() + "/etc/init.d/web"),
              Filled("corvane_nix.sysvinit", "web", RealPath(program), "/run/web.pid"));
    EXPECT_EQ(box.StubCalls("update-rc.d"), (Calls{{"web", "defaults"}}));
  }
}

// Each case runs in a new sandbox with one obstacle or one bad argument. An empty expected output
// means that some message must appear but its wording is not compared. Steps before the cron entry
// take back the configuration when they fail; a failure at the cron entry leaves the configuration
// and the script in place.
TEST_F(InstallTest, FailuresLeaveOnlyWhatTheyMayLeave) {
  struct Case {
    const char* what;
    bool systemd;
    std::function<void(Sandbox&)> setUp;
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> present;  // files that must exist afterwards
    std::vector<std::string> absent;
  } cases[] = {
      {"empty name",
       true,
       nullptr,
       {"install", "", "/run/n", "/bin/true"},
       "",
       {},
       {"/var/lib/corvane"}},
      {"dot", true, nullptr, {"install", ".", "/run/n", "/bin/true"}, "", {}, {"/var/lib/corvane"}},
      {"dot dot",
       false,
       nullptr,
       {"install", "..", "/run/n", "/bin/true"},
       "",
       {},
       {"/var/lib/corvane"}},
      {"slash",
       true,
       nullptr,
       {"install", "a/b", "/run/n", "/bin/true"},
       "",
       {},
       {"/var/lib/corvane"}},
      {"configuration file",
       true,
       [](Sandbox& box) {
         // A directory at the place of the file makes creating it fail whatever rights the test
         // runs with. The cases below use the same means for the unit, the script and the cron
         // entry.
         RunCommand({"mkdir", "-p", box.Root() + "/var/lib/corvane/web"});
       },
       {"install", "web", "/run/n", "/bin/true"},
       "Unable to create '/var/lib/corvane/web'.\n",
       {},
       {"/lib/systemd/system/web.service"}},
      {"unit",
       true,
       [](Sandbox& box) {
         // The parent directory is already there on a systemd sandbox, so mkdir needs no -p,
         // unlike in the other cases.
         RunCommand({"mkdir", box.Root() + "/lib/systemd/system/web.service"});
       },
       {"install", "web", "/run/n", "/bin/true"},
       "Unable to create '/lib/systemd/system/web.service'.\n",
       {},
       {"/var/lib/corvane/web"}},
      {"init script",
       false,
       [](Sandbox& box) {
         RunCommand({"mkdir", "-p", box.Root() + "/etc/init.d/web"});
       },
       {"install", "web", "/run/n", "/bin/true"},
       "Unable to create '/etc/init.d/web'.\n",
       {},
       {"/var/lib/corvane/web"}},
      {"cron entry",
       false,
       [](Sandbox& box) {
         // Both tools have to fail, or install would be finished before it comes to the cron
         // entry.
         box.AddStub("update-rc.d", 1);
         box.AddStub("chkconfig", 1);
         RunCommand({"mkdir", "-p", box.Root() + "/etc/cron.d/web"});
       },
       {"install", "web", "/run/n", "/bin/true"},
       "Unable to create '/etc/cron.d/web'.\n",
       {"/var/lib/corvane/web", "/etc/init.d/web"},
       {}},
      {"PID file a unit cannot name",
       true,
       nullptr,
       {"-pid=/run/./web.pid", "install", "web", "/run/n", "/bin/true"},
       "Error:  The PID file path '/run/./web.pid' cannot be written into a systemd unit: it must "
       "be "
       "absolute, without '.' or '..' parts, a blank at its end, '%' or '\\'.\n",
       {},
       {"/var/lib/corvane/web", "/lib/systemd/system/web.service"}},
      {"name with a backslash, read as '/' in file names",
       false,
       nullptr,
       {"-pid=/run/x.pid", "install", "..\\x", "/run/n", "/bin/true"},
       "Error:  '..\\x' is not a usable service name: it must not be empty, '.' or '..', nor "
       "contain '/' or '\\'.\n",
       {},
       {"/var/lib/x", "/etc/x", "/var/lib/corvane/..\\x"}},
      {"name taken for an option",
       false,
       nullptr,
       {"install", "-web", "/run/n", "/bin/true"},
       "Error:  The service name '-web' begins with '-', which the init system's tools would "
       "take for an option; options go before the action.\n",
       {},
       {"/var/lib/corvane/-web", "/etc/init.d/-web"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(Sandbox::Options{!c.systemd});
    ASSERT_TRUE(box.ready());
    box.AddStub("systemctl", 0);
    // A case that needs no preparation has nullptr here, which makes an empty std::function;
    // calling that would throw.
    if (c.setUp)
      c.setUp(box);
    const RunResult r = Corvane(box, c.args);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    // This holds for every case, and it is the one check of the text where no exact message is
    // given.
    EXPECT_NE(r.out, "");
    EXPECT_EQ(r.exitCode, 1);
    for (const std::string& path : c.present) {
      EXPECT_TRUE(PathExists(box.Root() + path)) << path;
    }
    for (const std::string& path : c.absent) {
      EXPECT_FALSE(PathExists(box.Root() + path)) << path;
    }
    // systemctl would have succeeded, so an empty record shows that every one of these failures
    // comes before the unit is enabled.
    EXPECT_EQ(OwnSystemctlCalls(box), Calls{});
  }
}

// Mounts a tmpfs of one page at dir inside the sandbox and fills it: new files can still be
// created there, but nothing can be written into them.
void MountFullDisk(const Sandbox& box, const std::string& dir) {
  // dd tries to write 64 KiB into 4 KiB and is bound to fail, which the "true" after it hides. The
  // negated echo then proves the state: the command succeeds only if not even two more bytes can
  // be appended.
  const RunResult mounted = box.Run({"sh", "-c",
                                     "mkdir -p '" + dir + "' && mount -t tmpfs -o size=4k tmpfs '" +
                                         dir + "' && " + "{ dd if=/dev/zero of='" + dir +
                                         "/fill' bs=1k count=64 2>/dev/null; true; } && " +
                                         "! sh -c \"echo x >> '" + dir + "/fill'\" 2>/dev/null"});
  ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
}

// The full disk is mounted inside the sandbox, so its files are looked up by a command run there
// and not through box.Root().
bool ExistsInside(const Sandbox& box, const std::string& path) {
  return box.Run({"test", "-e", path}).exitCode == 0;
}

TEST_F(InstallTest, AFileThatCannotBeWrittenWholeFailsTheInstall) {
  // Here creating the file succeeds and writing it fails, unlike in the test above, so install has
  // to notice the write error and remove what it has begun.
  struct Case {
    const char* what;
    bool systemd;
    const char* fullDir;
    const char* failing;              // the file that could not be written
    std::vector<std::string> absent;  // outside the full disk, seen from the test
  } cases[] = {
      {"configuration file",
       true,
       "/var/lib/corvane",
       "/var/lib/corvane/web",
       {"/lib/systemd/system/web.service"}},
      {"unit",
       true,
       "/lib/systemd/system",
       "/lib/systemd/system/web.service",
       {"/var/lib/corvane/web"}},
      {"init script", false, "/etc/init.d", "/etc/init.d/web", {"/var/lib/corvane/web"}},
      {"cron entry", false, "/etc/cron.d", "/etc/cron.d/web", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(Sandbox::Options{!c.systemd});
    ASSERT_TRUE(box.ready());
    box.AddStub("systemctl", 0);
    // With systemctl working, the systemd cases end at their own file. The failing tools matter
    // for the cron case, which is reached only after both have refused.
    box.AddStub("update-rc.d", 1);
    box.AddStub("chkconfig", 1);
    // The disk must be full before install runs; the directory is created by the same command
    // where it does not exist yet.
    MountFullDisk(box, c.fullDir);
    const RunResult r = Install(box, "web");
    // Only the first line is compared, since more output may follow it. Without a newline find
    // gives npos, npos + 1 wraps to 0, and the empty string that results fails the comparison.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              std::string("Unable to create '") + c.failing + "'.\n");
    EXPECT_EQ(r.out.find(kInstalled), std::string::npos);
    EXPECT_EQ(r.exitCode, 1);
    // An empty or half-written file must not stay behind, because a later start or boot could read
    // it.
    EXPECT_FALSE(ExistsInside(box, c.failing));
    for (const std::string& path : c.absent) {
      EXPECT_FALSE(PathExists(box.Root() + path)) << path;
    }
  }
}

// Files of the same name are not enough to make a service installed. uninstall has to answer
// before it reads the PID file, calls a tool or deletes anything, even though every tool would
// succeed here.
TEST_F(InstallTest, UninstallOfANameNeverInstalledTouchesNothing) {
  for (bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "systemd machine" : "SysV machine");
    Sandbox box(Sandbox::Options{!systemd});
    ASSERT_TRUE(box.ready());
    for (const char* tool : {"systemctl", "update-rc.d", "chkconfig"})
      box.AddStub(tool, 0);
    // Another package's unit and script of the same name, and the PID file it would have.
    const std::string unit = box.Root() + "/lib/systemd/system/ghost.service";
    const std::string script = box.Root() + "/etc/init.d/ghost";
    if (systemd)
      WriteFile(unit, "[Service]\nExecStart=/bin/true\n");
    WriteFile(script, "#!/bin/sh\n", 0755);
    WriteFile(box.Root() + "/run/ghost.pid", "1\n");
    const RunResult r = Corvane(box, {"uninstall", "ghost"});
    EXPECT_EQ(r.out, "Error:  'ghost' is not installed.\n");
    EXPECT_EQ(r.exitCode, 1);
    for (const char* tool : {"systemctl", "update-rc.d", "chkconfig"})
      EXPECT_EQ(box.StubCalls(tool), Calls{}) << tool;
    // The unit was written on the systemd sandbox only, so the expected answer is the flag itself:
    // still there on one, still absent on the other.
    EXPECT_EQ(PathExists(unit), systemd);
    EXPECT_TRUE(PathExists(script));
    EXPECT_TRUE(PathExists(box.Root() + "/run/ghost.pid"));
  }
}

// The install runs with full rights and the uninstall as nobody. The tools are stubs that succeed
// for any user, so deleting the generated file is the first step that can fail.
TEST_F(InstallTest, UninstallWithoutWriteRightsStopsAtTheGeneratedFile) {
  for (bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "systemd machine" : "SysV machine");
    Sandbox box(Sandbox::Options{!systemd});
    ASSERT_TRUE(box.ready());
    box.AddStub("systemctl", 0);
    box.AddStub("update-rc.d", 0);
    ASSERT_EQ(Install(box, "web").exitCode, 0);
    const std::string generated = systemd ? "/lib/systemd/system/web.service" : "/etc/init.d/web";
    // box.Run is used directly because Corvane would put the program in front of setpriv.
    const RunResult r = box.Run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 Program(), "uninstall", "web"});
    EXPECT_EQ(r.out, NotRunning("/run/web.pid") + "Unable to delete '" + generated +
                         "'.  Are you root?\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(PathExists(box.Root() + generated));
    // The configuration must outlast the failed attempt, so that the service is still known when
    // uninstall is run again with enough rights.
    EXPECT_TRUE(PathExists(box.Root() + "/var/lib/corvane/web"));
  }
}

// Names and PID file paths that would run code or change a directive if any of them were ever
// parsed: each must reach every tool as one unchanged argument and leave valid files, or be
// refused before anything is written. install refuses every one of the names; a service of such
// a name installed before that rule must still be removable.
struct HostileCase {
  std::string name;
  std::string pidOption;  // empty: the default PID file path
};

// If a shell ever expanded this, a file named pwned would appear in its current directory; the
// checks look for it in the working directory and in the sandbox's root.
const std::string kPwned = "$(touch pwned)";
// The name "web" has a meaning in CheckHostileValues: it marks a case whose PID file path is
// hostile instead of its name. Of the two such cases, the first is accepted on both kinds of
// machine and is the one that runs the full install; the last has a '%' and a backslash and is
// refused on both.
const std::vector<HostileCase> kHostileCases = {
    {"a b", ""},
    {"it's", ""},
    {kPwned, ""},
    {"`touch pwned`", ""},
    {"a;touch pwned", ""},
    {"$HOME", ""},
    {"50%", ""},
    {"all 'of' them " + kPwned + " `touch pwned`; $HOME %n", ""},
    {"web", "/tmp/a b;" + kPwned + "`touch pwned`'$HOME.pid"},
    {"web", "/tmp/50%n;" + kPwned + ".pid\\"},
};

// Letters, digits and '-' stay, and every other byte becomes '_' with two hexadecimal digits, so
// "a.b" gives "a_2Eb". The underscore is encoded too, as "_5F", so two different names cannot end
// in the same file name.
std::string CronName(const std::string& name) {
  std::string file;
  // The bytes are taken as unsigned: isalnum is undefined for negative values, and a sign-extended
  // byte would print more than two digits and not fit the buffer.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-') {
      file += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "_%02X", c);
      file += hex;
    }
  }
  return file;
}

// A PID file path install refuses: the file layer reads a '\' as '/', and a systemd unit
// cannot hold a '%' exactly.
bool PidFileRefused(const std::string& pidFile, bool systemd) {
  return pidFile.find('\\') != std::string::npos ||
         (systemd && pidFile.find('%') != std::string::npos);
}

// What install wrote for a service of this name before its name rule: the configuration and
// the init script.
void WriteEarlierInstall(const Sandbox& box, const std::string& name, const std::string& pidFile) {
  // The files are written directly because install would refuse the name. No unit is written, so
  // on a systemd machine uninstall also has to cope with one that does not exist.
  RunCommand({"mkdir", "-p", box.Root() + "/var/lib/corvane"});
  WriteFile(box.Root() + "/var/lib/corvane/" + name,
            "notify=/tmp/n\ndir=\ncmd='/bin/sleep' '1000'\npid=" + pidFile +
                "\nlog=\nwait=\nnix_user=\nnix_group=\n");
  WriteFile(box.Root() + "/etc/init.d/" + name, Script(name, pidFile), 0755);
}

// shellcheck and sh -n on a generated script; empty when both are silent.
std::string ShellFindings(const std::string& path) {
  // shellcheck reports from the level of warnings upwards, and sh -n parses the script without
  // running it. A nonzero exit is added to the text, so a tool that fails silently is not taken
  // for a good result.
  const RunResult check = RunCommand({"shellcheck", "-s", "sh", "-S", "warning", path});
  const RunResult parse = RunCommand({"sh", "-n", path});
  std::string findings = check.out + check.err + parse.out + parse.err;
  if (check.exitCode != 0 || parse.exitCode != 0)
    findings += "(nonzero exit)";
  return findings;
}

// Runs a copy of the generated script whose program is a recording stub, for every action.
void CheckScriptPassesValuesUnchanged(const Sandbox& box, const std::string& script,
                                      const std::string& name) {
  TempDir dir;
  const std::string program = RealPath(Program());
  // The newlines on both sides tie the match to the one line that holds the program's path, so the
  // same path elsewhere in the script stays as it is.
  const std::string line = "\n=" + program + "\n";
  const std::string text = ReadFile(script);
  // This is fatal because without the exchange the copy would run the real program in the steps
  // below.
  ASSERT_NE(text.find(line), std::string::npos);
  const std::string copy = dir / "script";
  WriteFile(copy, ReplaceAll(text, line, "\n=" + (dir / "recorder") + "\n"), 0755);
  // The recorder gives the same exit code to every call within a step. stop, reload and
  // force-reload ask for the status first and go on only if it is 0. The exit codes follow the LSB
  // rules: 7 for a reload of a stopped service, 3 for the status of a stopped service, and 3 for
  // an unknown action.
  struct Step {
    const char* action;
    int programStatus;  // 0: status reports a running supervisor
    Calls calls;
    int exitCode;
  } steps[] = {
      {"start", 0, {{"start", name}}, 0},
      {"stop", 0, {{"status", name}, {"stop", name}}, 0},
      {"stop", 1, {{"status", name}}, 0},  // stopping a stopped service succeeds
      {"restart", 0, {{"restart", name}}, 0},
      {"reload", 0, {{"status", name}, {"reload", name}}, 0},
      {"force-reload", 1, {{"status", name}}, 7},
      {"status", 0, {{"status", name}, {"status", name}}, 0},
      {"status", 1, {{"status", name}}, 3},
      {"bogus", 0, {}, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.action) + " with status " + std::to_string(step.programStatus));
    const std::string calls = box.StubScript("recorder", step.programStatus);
    WriteFile(dir / "recorder", calls, 0755);
    RunOptions options;
    options.cwd = dir.path();
    // The record grows over all steps, so the calls already there are counted first and cut off
    // afterwards. After "start" it holds one call; "stop" adds two, and only these two are
    // compared.
    const size_t before = box.StubCalls("recorder").size();
    const RunResult r = box.Run({"sh", copy, step.action}, options);
    EXPECT_EQ(r.exitCode, step.exitCode) << r.out << r.err;
    const Calls all = box.StubCalls("recorder");
    EXPECT_EQ(Calls(all.begin() + static_cast<long>(before), all.end()), step.calls);
  }
  // All steps ran in this directory, so one look at the end covers every action.
  EXPECT_FALSE(PathExists(dir / "pwned"));
}

// There are two ways through the loop. A refused value must leave no trace; if it was the name, an
// earlier install is then imitated and uninstalled. An accepted value goes through install, the
// checks of the generated files and uninstall.
void CheckHostileValues(bool systemd) {
  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.name + (c.pidOption.empty() ? "" : " with -pid=" + c.pidOption));
    Sandbox box(Sandbox::Options{!systemd});
    ASSERT_TRUE(box.ready());
    // Failing tools lead install through every fallback, so a single run hands the value to each
    // tool and writes each kind of file.
    for (const char* tool : {"systemctl", "update-rc.d", "chkconfig"})
      box.AddStub(tool, 1);
    TempDir cwd;
    RunOptions options;
    options.cwd = cwd.path();
    // This is the path corvane is expected to use and to print, with the name in it unquoted and
    // unchanged.
    const std::string pidFile = c.pidOption.empty() ? "/run/" + c.name + ".pid" : c.pidOption;
    std::vector<std::string> pidArgs;
    if (!c.pidOption.empty())
      pidArgs.push_back("-pid=" + c.pidOption);

    RunResult r = Install(box, c.name, pidArgs, options);
    EXPECT_FALSE(PathExists(cwd / "pwned"));
    EXPECT_FALSE(PathExists(box.Root() + "/pwned"));
    const std::string script = box.Root() + "/etc/init.d/" + c.name;
    if (c.name != "web" || PidFileRefused(pidFile, systemd)) {
      // The name is judged before the path. "50%" on a systemd machine shows it: its default path
      // "/run/50%.pid" could not be written into a unit either, yet the message has to be the one
      // about the name.
      const std::string refusal =
          c.name != "web" ? "Error:  The service name " : "Error:  The PID file ";
      EXPECT_EQ(r.out.compare(0, refusal.size(), refusal), 0) << r.out;
      EXPECT_EQ(r.exitCode, 1);
      // The directory itself must be missing, so the refusal comes before the first write.
      EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane"));
      EXPECT_FALSE(PathExists(box.Root() + "/lib/systemd/system/" + c.name + ".service"));
      EXPECT_FALSE(PathExists(script));
      for (const char* tool : {"systemctl", "update-rc.d", "chkconfig"})
        EXPECT_EQ(box.StubCalls(tool), Calls{}) << tool;
      // Here the name is usable and only its path was refused, so there is no earlier install to
      // imitate.
      if (c.name == "web")
        continue;
      WriteEarlierInstall(box, c.name, pidFile);
      r = Corvane(box, {"uninstall", c.name}, options);
      EXPECT_EQ(r.out, NotRunning(pidFile) + kUninstalled);
      EXPECT_EQ(r.exitCode, 0);
      // The refused install made no calls, so the record holds those of the uninstall alone.
      // update-rc.d is a stub here and does not call systemctl itself, so the calls need no
      // filtering.
      EXPECT_EQ(box.StubCalls("systemctl"),
                (systemd ? Calls{{"disable", c.name + ".service"}} : Calls{}));
      EXPECT_EQ(box.StubCalls("update-rc.d"), (Calls{{c.name, "remove"}}));
      EXPECT_EQ(box.StubCalls("chkconfig"), (Calls{{c.name, "off"}}));
      EXPECT_FALSE(PathExists(script));
      EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/" + c.name));
      EXPECT_FALSE(PathExists(cwd / "pwned"));
      EXPECT_FALSE(PathExists(box.Root() + "/pwned"));
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // Only the end is compared, because the warnings about the cron fallback come before the
    // success message.
    EXPECT_EQ(r.out.substr(r.out.size() - std::string(kInstalled).size()), kInstalled);
    EXPECT_EQ(box.StubCalls("systemctl"),
              (systemd ? Calls{{"enable", c.name + ".service"}} : Calls{}));
    EXPECT_EQ(box.StubCalls("update-rc.d"), (Calls{{c.name, "defaults"}}));
    EXPECT_EQ(box.StubCalls("chkconfig"), (Calls{{c.name, "on"}}));

    const std::string cron = box.Root() + "/etc/cron.d/" + CronName(c.name);
    EXPECT_EQ(ReadFile(script), Script(c.name, pidFile));
    EXPECT_TRUE(PathExists(cron)) << cron;
    EXPECT_EQ(ShellFindings(script), "");
    // The script has passed the static checks; now it is run, to see that quoting also holds when
    // the shell expands its variables.
    CheckScriptPassesValuesUnchanged(box, script, c.name);
    if (systemd) {
      // systemd only loads units with valid names: verify the same text under one.
      TempDir dir;
      WriteFile(dir / "hostile.service",
                ReadFile(box.Root() + "/lib/systemd/system/" + c.name + ".service"));
      const RunResult verify = box.Run({"systemd-analyze", "verify", dir / "hostile.service"});
      EXPECT_EQ(verify.out + verify.err, "");
      EXPECT_EQ(verify.exitCode, 0);
    }

    r = Corvane(box, {"uninstall", c.name}, options);
    EXPECT_EQ(r.out, NotRunning(pidFile) + kUninstalled);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(box.StubCalls("update-rc.d"), (Calls{{c.name, "defaults"}, {c.name, "remove"}}));
    EXPECT_FALSE(PathExists(script));
    EXPECT_FALSE(PathExists(cron));
    EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/" + c.name));
    EXPECT_FALSE(PathExists(cwd / "pwned"));
    EXPECT_FALSE(PathExists(box.Root() + "/pwned"));
  }
}

// On these machines a '%' in the PID file path is refused, the unit's text is verified, and
// systemctl has to receive the name with ".service" added as a single argument.
TEST_F(InstallTest, HostileValuesStayDataOnSystemdMachines) {
  CheckHostileValues(true);
}

// Here systemctl must not be called at all, and the init script and the cron entry are the only
// generated files that carry the values.
TEST_F(InstallTest, HostileValuesStayDataOnSysVMachines) {
  CheckHostileValues(false);
}

}  // namespace
}  // namespace corvane_test
