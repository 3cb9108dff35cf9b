// What install refuses before it writes anything, and what install and uninstall leave alone,
// against the real program in the sandbox: each refusal with its one line, exit code 1, no file
// written and no init tool run.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

using Calls = std::vector<std::vector<std::string>>;

const char* const kInstalled = "Service successfully installed.\n";
const char* const kTools[] = {"systemctl", "update-rc.d", "chkconfig"};

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// install's advice to newcomers is checked on its own (ServiceEnvironment); here it is left out.
RunResult Corvane(const Sandbox& box, std::vector<std::string> args,
                  const RunOptions& options = {}) {
  args.insert(args.begin(), Program());
  RunResult r = box.Run(args, options);
  r.out = WithoutInstallAdvice(r.out);
  return r;
}

// Stand-ins for every init tool that succeed, so that a refusal is the only way not to run one.
void AddToolStubs(Sandbox& box) {
  for (const char* tool : kTools)
    box.AddStub(tool, 0);
}

void ExpectNoToolRan(const Sandbox& box) {
  for (const char* tool : kTools)
    EXPECT_EQ(box.StubCalls(tool), Calls{}) << tool;
}

// Nothing of a service named web: no storage directory (install makes it just before the
// configuration), no unit, script or cron entry.
void ExpectNothingWritten(const Sandbox& box) {
  for (const char* path : {"/var/lib/corvane", "/lib/systemd/system/web.service", "/etc/init.d/web",
                           "/etc/cron.d/web"}) {
    EXPECT_FALSE(PathExists(box.Root() + path)) << path;
  }
}

// The value of key in the service's configuration; "<none>" when the line is missing.
std::string ConfigValue(const Sandbox& box, const std::string& name, const std::string& key) {
  for (const std::string& line : Lines(ReadFile(box.Root() + "/var/lib/corvane/" + name))) {
    if (line.compare(0, key.size() + 1, key + "=") == 0)
      return line.substr(key.size() + 1);
  }
  return "<none>";
}

// A scratch directory for the checks' own files: a start directory with a service program in
// it, a script only root may run, a directory whose name the file layer refuses. Root's alone
// on its whole way, as install wants the programs it is given.
class InstallChecks : public testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    ASSERT_EQ(RunCommand({"mkdir", "-p", work / "sub/bin",
                          work / "donn\xC3\xA9"
                                 "es"})
                  .exitCode,
              0);
    WriteFile(work / "sub/bin/svc", "#!/bin/sh\nexec sleep 1000\n", 0755);
    WriteFile(work / "private.sh", "#!/bin/sh\n", 0700);
  }

  TempDir work{TempDir::Where::RootOnly};
};

TEST_F(InstallChecks, EachBadArgumentIsRefusedBeforeAnythingIsWritten) {
  const std::string rule =
      ", which not every init system can register: use letters, digits and _ . : - only.\n";
  const std::string unusable =
      "' is not a path corvane can use: it must be printable ASCII without \" * < > ? | or \\.\n";
  const std::string n = "/run/corvane-notify";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string cwd = "";  // below work; empty: work itself
  } cases[] = {
      // -wait= must read as the number it looks like.
      {{"-wait=5s", "install", "web", n, "/bin/sleep"},
       "Error:  '-wait=5s' is not a number of milliseconds.\n"},
      {{"-wait=5000ms", "install", "web", n, "/bin/sleep"},
       "Error:  '-wait=5000ms' is not a number of milliseconds.\n"},
      {{"-wait= 5", "install", "web", n, "/bin/sleep"},
       "Error:  '-wait= 5' is not a number of milliseconds.\n"},
      {{"-wait=0x10", "install", "web", n, "/bin/sleep"},
       "Error:  '-wait=0x10' is not a number of milliseconds.\n"},
      {{"-wait=-2", "install", "web", n, "/bin/sleep"},
       "Error:  '-wait=-2' is not a number of milliseconds.\n"},
      {{"-wait=4294967296", "install", "web", n, "/bin/sleep"},
       "Error:  '-wait=4294967296' is not a number of milliseconds.\n"},
      // Names update-rc.d would take without making a link, or systemctl would not take.
      {{"install", "my web", n, "/bin/sleep"},
       "Error:  The service name 'my web' holds ' '" + rule},
      {{"install", "web*", n, "/bin/sleep"}, "Error:  The service name 'web*' holds '*'" + rule},
      {{"install", std::string(248, 'w'), n, "/bin/sleep"},
       "Error:  The service name '" + std::string(248, 'w') +
           "' is longer than 247 bytes, which not every init system can register.\n"},
      // Options after the action are not options.
      {{"install", "-wait=5000", "web", n, "/bin/sleep"},
       "Error:  The service name '-wait=5000' begins with '-', which the init system's tools "
       "would take for an option; options go before the action.\n"},
      {{"install", "web", "-wait=5000", n, "/bin/sleep"},
       "Error:  The NotifyFile '-wait=5000' begins with '-', as an option does; options go before "
       "the action.\n"},
      {{"-nixuser=nosuchuser", "install", "web", n, "/bin/sleep"},
       "Error:  Unknown user 'nosuchuser' specified.\n"},
      {{"-nixgroup=nosuchgroup", "install", "web", n, "/bin/sleep"},
       "Error:  Unknown group 'nosuchgroup' specified.\n"},
      {{"-dir=/nonexistent", "install", "web", n, "/bin/sleep"},
       "Error:  The start directory '/nonexistent' is not an existing directory.\n"},
      {{"-dir=/etc/passwd", "install", "web", n, "/bin/sleep"},
       "Error:  The start directory '/etc/passwd' is not an existing directory.\n"},
      {{"-dir=./missing/", "install", "web", n, "/bin/sleep"},
       "Error:  The start directory '" + (work / "missing") + "' is not an existing directory.\n"},
      {{"install", "web", n, "/usr/bin/doesnotexist"},
       "Error:  The executable '/usr/bin/doesnotexist' does not exist.\n"},
      {{"install", "web", n, "doesnotexist"},
       "Error:  'doesnotexist' was not found in any directory of PATH.\n"},
      // A relative executable is looked for where the supervisor will run.
      {{"install", "web", n, "bin/svc"},
       "Error:  The executable '" + (work / "bin/svc") + "' does not exist.\n"},
      {{"-dir=/tmp", "install", "web", n, "./sub/bin/svc"},
       "Error:  The executable '/tmp/sub/bin/svc' does not exist.\n"},
      {{"install", "web", n, "/etc"}, "Error:  The executable '/etc' is not a regular file.\n"},
      {{"install", "web", n, "/etc/passwd"},
       "Error:  The executable '/etc/passwd' is not executable.\n"},
      // Root could run it; the service's user cannot.
      {{"-nixuser=nobody", "install", "web", n, work / "private.sh"},
       "Error:  The executable '" + (work / "private.sh") +
           "' cannot be run by the user 'nobody'.\n"},
      // Paths the supervisor's file layer would later refuse or read otherwise.
      {{"install", "web",
        "/srv/donn\xC3\xA9"
        "es/n",
        "/bin/sleep"},
       "Error:  The NotifyFile '/srv/donn\xC3\xA9"
       "es/n" +
           unusable},
      {{"install", "web", "n", "/bin/sleep"},
       "Error:  The NotifyFile '" +
           (work / "donn\xC3\xA9"
                   "es/n") +
           unusable,
       "donn\xC3\xA9"
       "es"},
      {{"-log=/var/log/a|b.log", "install", "web", n, "/bin/sleep"},
       "Error:  The log file '/var/log/a|b.log" + unusable},
      {{"-pid=/run/a\\b.pid", "install", "web", n, "/bin/sleep"},
       "Error:  The PID file '/run/a\\b.pid" + unusable},
      {{"-dir=/tmp/a?b", "install", "web", n, "/bin/sleep"},
       "Error:  The start directory '/tmp/a?b" + unusable},
      {{"-output=/var/log/a|b.out", "install", "web", n, "/bin/sleep"},
       "Error:  The output file '/var/log/a|b.out" + unusable},
      // Counts as the logger reads them: a unit or a sign would give another number.
      {{"-output=/tmp/o", "-outputsize=10M", "install", "web", n, "/bin/sleep"},
       "Error:  '-outputsize=10M' is not a number of bytes.\n"},
      {{"-outputsize=-1", "install", "web", n, "/bin/sleep"},
       "Error:  '-outputsize=-1' is not a number of bytes.\n"},
      {{"-outputkeep=1001", "install", "web", n, "/bin/sleep"},
       "Error:  '-outputkeep=1001' is not a count of files from 0 to 1000.\n"},
  };
  for (bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "systemd machine" : "SysV machine");
    Sandbox box(Sandbox::Options{!systemd});
    ASSERT_TRUE(box.ready());
    AddToolStubs(box);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      RunOptions options;
      options.cwd = c.cwd.empty() ? work.path() : work / c.cwd;
      const RunResult r = Corvane(box, c.args, options);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.exitCode, 1);
      ExpectNothingWritten(box);
      ExpectNoToolRan(box);
    }
  }
}

TEST_F(InstallChecks, RunRefusesAWaitThatIsNotANumberAndOtherActionsDoNotLook) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  RunOptions options;
  options.cwd = work.path();
  RunResult r =
      Corvane(box, {"-debug", "-wait=5s", "run", "demo", work / "n", "/bin/true"}, options);
  EXPECT_EQ(r.out, "Error:  '-wait=5s' is not a number of milliseconds.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(PathExists(work / "n.stop"));
  // status of a service that is not installed says only that.
  r = Corvane(box, {"-wait=5s", "status", "web"}, options);
  EXPECT_EQ(r.out.find("-wait="), std::string::npos) << r.out;
}

TEST_F(InstallChecks, ValuesAreStoredTheWayTheSupervisorAndTheActionsUseThem) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> positional;  // NotifyFile, ExecutableToRun and its arguments
    std::vector<std::pair<std::string, std::string>> stored;
  } cases[] = {
      {"relative paths against -dir=, itself against the current directory",
       {"-dir=./sub/", "-log=log/x.log", "-pid=run/x.pid"},
       {"./ctl/n", "bin/svc", "a b"},
       {{"dir", work / "sub"},
        {"notify", work / "sub/ctl/n"},
        {"log", work / "sub/log/x.log"},
        {"pid", work / "sub/run/x.pid"},
        {"cmd", "'" + (work / "sub/bin/svc") + "' 'a b'"}}},
      {"relative paths against the current directory without -dir=",
       {"-log=x.log"},
       {"n", "sub/bin/svc"},
       {{"dir", ""},
        {"notify", work / "n"},
        {"log", work / "x.log"},
        {"cmd", "'" + (work / "sub/bin/svc") + "'"}}},
      {"a bare name is the file found on PATH",
       {},
       {"/run/n", "sleep", "5"},
       {{"cmd", "'/usr/bin/sleep' '5'"}}},
      {"a user who may run it",
       {"-nixuser=nobody", "-nixgroup=nogroup"},
       {"/run/n", "/bin/sleep"},
       {{"nix_user", "nobody"}, {"nix_group", "nogroup"}}},
      {"-wait= given empty", {"-wait="}, {"/run/n", "/bin/sleep"}, {{"wait", "0"}}},
      {"-wait=-1, no limit", {"-wait=-1"}, {"/run/n", "/bin/sleep"}, {{"wait", ""}}},
      {"-wait= with a sign", {"-wait=+42"}, {"/run/n", "/bin/sleep"}, {{"wait", "42"}}},
      {"-wait= with leading zeros", {"-wait=007"}, {"/run/n", "/bin/sleep"}, {{"wait", "7"}}},
      {"-wait= at its largest", {"-wait=4294967295"}, {"/run/n", "/bin/sleep"}, {{"wait", ""}}},
      // The output keys are written only when given, so other configurations read as before.
      {"no output options",
       {},
       {"/run/n", "/bin/sleep"},
       {{"output", "<none>"}, {"output_size", "<none>"}, {"output_keep", "<none>"}}},
      {"a relative output file against -dir=, counts as the logger reads them",
       {"-dir=sub", "-output=out/web.out", "-outputsize=0065536", "-outputkeep=0"},
       {"/run/n", "/bin/sleep"},
       {{"output", work / "sub/out/web.out"}, {"output_size", "65536"}, {"output_keep", "0"}}},
      {"output options given empty: no output file, default counts",
       {"-output=", "-outputsize=", "-outputkeep="},
       {"/run/n", "/bin/sleep"},
       {{"output", ""}, {"output_size", ""}, {"output_keep", ""}}},
      {"-pid= given empty: no PID file", {"-pid="}, {"/run/n", "/bin/sleep"}, {{"pid", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"install", "web"});
    args.insert(args.end(), c.positional.begin(), c.positional.end());
    RunOptions options;
    options.cwd = work.path();
    const RunResult r = Corvane(box, args, options);
    EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
    EXPECT_EQ(r.exitCode, 0);
    for (const auto& [key, value] : c.stored)
      EXPECT_EQ(ConfigValue(box, "web", key), value) << key;
  }
  // The last install had an empty -pid=: systemd reads the empty PIDFile= as none.
  const std::string unit = ReadFile(box.Root() + "/lib/systemd/system/web.service");
  EXPECT_NE(unit.find("\nPIDFile=\n"), std::string::npos) << unit;
  const RunResult verify =
      box.Run({"systemd-analyze", "verify", "/lib/systemd/system/web.service"});
  EXPECT_EQ(verify.out + verify.err, "");
  EXPECT_EQ(verify.exitCode, 0);
}

TEST_F(InstallChecks, JournalOutputNeedsTheJournalsStreamSocket) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  AddToolStubs(box);
  const std::vector<std::string> install = {"-output=journal", "install", "web", "/run/n",
                                            "/bin/sleep"};
  // No journal, or something else in the socket's place: every line would be lost.
  for (const char* setUp : {"rm -rf /run/systemd/journal",
                            "mkdir -p /run/systemd/journal && touch /run/systemd/journal/stdout"}) {
    SCOPED_TRACE(setUp);
    ASSERT_EQ(box.Run({"sh", "-c", setUp}).exitCode, 0);
    const RunResult r = Corvane(box, install);
    EXPECT_EQ(r.out,
              "Error:  -output=journal needs the systemd journal, and this machine has no "
              "'/run/systemd/journal/stdout'.\n");
    EXPECT_EQ(r.exitCode, 1);
    ExpectNothingWritten(box);
  }
  ASSERT_EQ(box.Run({"sh", "-c",
                     "rm -f /run/systemd/journal/stdout && python3 -c \"import socket; "
                     "socket.socket(socket.AF_UNIX).bind('/run/systemd/journal/stdout')\""})
                .exitCode,
            0);
  const RunResult r = Corvane(box, install);
  EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
  EXPECT_EQ(ConfigValue(box, "web", "output"), "journal");
}

// A notify, log or output path in a directory that every user can write (sticky or not) is
// installed, with a warning for each: there another user can make the requests or the files
// before root does.
TEST_F(InstallChecks, PathsInADirectoryEveryoneCanWriteAreWarnedAbout) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  AddToolStubs(box);
  ASSERT_EQ(
      box.Run({"sh", "-c",
               "mkdir -p /run/open /run/sticky /run/group /run/own && chmod 0777 /run/open && "
               "chmod 1777 /run/sticky && chmod 0775 /run/group"})
          .exitCode,
      0);
  const auto warning = [](const char* what, const std::string& path, const std::string& dir) {
    return "Warning:  The " + std::string(what) + " '" + path +
           "' is in a directory that every user can write ('" + dir +
           "'): another user can create or replace the files corvane expects there.\n";
  };
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"the notify file in a sticky directory",
       {"install", "web", "/run/sticky/n", "/bin/sleep"},
       warning("NotifyFile", "/run/sticky/n", "/run/sticky") + kInstalled},
      {"the log in an open one, the output file in a sticky one",
       {"-log=/run/open/log", "-output=/run/sticky/out", "install", "web", "/run/own/n",
        "/bin/sleep"},
       warning("log file", "/run/open/log", "/run/open") +
           warning("output file", "/run/sticky/out", "/run/sticky") + kInstalled},
      {"a directory only a group can write, and the PID file, which is not for requests",
       {"-log=/run/group/log", "-pid=/run/open/pid", "install", "web", "/run/own/n", "/bin/sleep"},
       kInstalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RunResult r = Corvane(box, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 0);
  }
}

// A copy of the program named corvane, with both templates beside it, in dir.
void PlaceProgram(const std::string& dir) {
  ASSERT_EQ(RunCommand({"cp", Program(), dir + "/corvane"}).exitCode, 0);
  for (const char* name : {"corvane_nix.systemd", "corvane_nix.sysvinit"})
    WriteFile(dir + "/" + name, ReadFile(SourceDir() + "/data/" + name));
}

TEST_F(InstallChecks, ProgramOrTemplateAnotherUserCouldReplaceIsRefused) {
  const std::string others = "' can be changed by a user other than root.\n";
  struct Case {
    const char* what;
    bool systemd;
    std::vector<std::vector<std::string>> setUp;  // commands run on the host, in work
    std::string out;                              // empty: installed
  } cases[] = {
      {"program in a directory its group may write",
       true,
       {{"mkdir", "-m", "0775", "p"}},
       "Error:  The program '" + (work / "p/corvane") + "' cannot be trusted: '" + (work / "p") +
           others},
      {"program of another user",
       false,
       {{"mkdir", "p"}, {"chown", "nobody", "p/corvane"}},
       "Error:  The program '" + (work / "p/corvane") + "' cannot be trusted: '" +
           (work / "p/corvane") + others},
      {"program others may write",
       false,
       {{"mkdir", "p"}, {"chmod", "0757", "p/corvane"}},
       "Error:  The program '" + (work / "p/corvane") + "' cannot be trusted: '" +
           (work / "p/corvane") + others},
      {"template its group may write",
       true,
       {{"mkdir", "p"}, {"chmod", "0664", "p/corvane_nix.systemd"}},
       "Error:  The template '" + (work / "p/corvane_nix.systemd") + "' cannot be trusted: '" +
           (work / "p/corvane_nix.systemd") + others},
      // A systemd machine whose systemctl fails writes an init script too.
      {"init script template of another user on a systemd machine",
       true,
       {{"mkdir", "p"}, {"chown", "nobody", "p/corvane_nix.sysvinit"}},
       "Error:  The template '" + (work / "p/corvane_nix.sysvinit") + "' cannot be trusted: '" +
           (work / "p/corvane_nix.sysvinit") + others},
      // Only an entry's owner may rename or remove it there, but once a clean-up has removed
      // it anyone may create the name that the unit runs as root.
      {"root's program in a sticky directory anyone may write",
       true,
       {{"mkdir", "-m", "1777", "p"}},
       "Error:  The program '" + (work / "p/corvane") + "' cannot be trusted: '" + (work / "p") +
           others},
      {"root's program in root's directory in a sticky one",
       false,
       {{"sh", "-c", "mkdir -m 1777 s && mkdir s/p && ln -s s/p p"}},
       "Error:  The program '" + (work / "s/p/corvane") + "' cannot be trusted: '" + (work / "s") +
           others},
      {"root's program in root's directories", false, {{"mkdir", "p"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(Sandbox::Options{!c.systemd});
    ASSERT_TRUE(box.ready());
    AddToolStubs(box);
    RunOptions here;
    here.cwd = work.path();
    // The program is placed after the directory exists and before its owner or mode changes.
    ASSERT_EQ(RunCommand(c.setUp[0], here).exitCode, 0);
    PlaceProgram(work / "p");
    for (std::size_t i = 1; i < c.setUp.size(); ++i)
      ASSERT_EQ(RunCommand(c.setUp[i], here).exitCode, 0);
    const RunResult r = box.Run({work / "p/corvane", "install", "web", "/run/n", "/bin/sleep"});
    if (c.out.empty()) {
      EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
      EXPECT_EQ(r.exitCode, 0);
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.exitCode, 1);
      ExpectNothingWritten(box);
      ExpectNoToolRan(box);
    }
    ASSERT_EQ(RunCommand({"rm", "-rf", work / "p"}).exitCode, 0);
  }
}

// A copy of the program directly in /tmp, removed at the end.
class FileInTmp {
 public:
  explicit FileInTmp(const std::string& source) {
    char pattern[] = "/tmp/corvane-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0)
      close(fd);
    path_ = pattern;
    if (fd < 0 || RunCommand({"cp", source, path_}).exitCode != 0 || chmod(pattern, 0755) != 0)
      path_.clear();
  }
  ~FileInTmp() {
    if (!path_.empty())
      unlink(path_.c_str());
  }
  FileInTmp(const FileInTmp&) = delete;
  FileInTmp& operator=(const FileInTmp&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Its path goes into a unit that root runs at boot, and /tmp is cleaned: once the program is
// gone, anyone could create a file of its name, or a template beside it.
TEST_F(InstallChecks, ProgramInTmpIsRefused) {
  const FileInTmp program(Program());
  ASSERT_FALSE(program.path().empty());
  for (bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "systemd machine" : "SysV machine");
    Sandbox box(Sandbox::Options{!systemd});
    ASSERT_TRUE(box.ready());
    AddToolStubs(box);
    const RunResult r = box.Run({program.path(), "install", "web", "/run/n", "/bin/sleep"});
    EXPECT_EQ(r.out, "Error:  The program '" + program.path() +
                         "' cannot be trusted: '/tmp' can be changed by a user other than root.\n");
    EXPECT_EQ(r.exitCode, 1);
    ExpectNothingWritten(box);
    ExpectNoToolRan(box);
  }
}

// The supervisor runs the service's program as root, or as -nixuser=, for as long as it is
// installed: no one else may be able to replace it; the service's own user may.
TEST_F(InstallChecks, ServiceProgramAnotherUserCouldReplaceIsRefused) {
  const FileInTmp inTmp(work / "sub/bin/svc");
  ASSERT_FALSE(inTmp.path().empty());
  ASSERT_EQ(RunCommand({"chown", "nobody", inTmp.path()}).exitCode, 0);
  const std::string others = "' can be changed by a user other than root.\n";
  const std::string othersThanNobody = "' can be changed by a user other than root and 'nobody'.\n";
  struct Case {
    const char* what;
    std::string user;   // -nixuser=; empty: root
    std::string setUp;  // a shell command run on the host, in work
    std::string program;
    std::string out;  // empty: installed
  } cases[] = {
      {"root's service, program in /tmp", "", "", inTmp.path(),
       "Error:  The executable '" + inTmp.path() + "' cannot be trusted: '/tmp" + others},
      {"root's service, root's program in a sticky directory anyone may write", "",
       "mkdir -m 1777 s && cp sub/bin/svc s/", work / "s/svc",
       "Error:  The executable '" + (work / "s/svc") + "' cannot be trusted: '" + (work / "s") +
           others},
      {"root's service, program in another user's directory", "",
       "mkdir u && cp sub/bin/svc u/ && chown -R nobody u", work / "u/svc",
       "Error:  The executable '" + (work / "u/svc") + "' cannot be trusted: '" + (work / "u") +
           others},
      {"root's service, root's link to a program its group may write", "",
       "cp sub/bin/svc g && chmod 0775 g && ln -s g l", work / "l",
       "Error:  The executable '" + (work / "l") + "' cannot be trusted: '" + (work / "g") +
           others},
      {"the user's service, program in the user's own directory", "nobody",
       "mkdir u && cp sub/bin/svc u/ && chown -R nobody u", work / "u/svc", ""},
      {"the user's service, the user's directory its group may write", "nobody",
       "mkdir -m 0775 u && cp sub/bin/svc u/ && chown -R nobody u", work / "u/svc",
       "Error:  The executable '" + (work / "u/svc") + "' cannot be trusted: '" + (work / "u") +
           othersThanNobody},
      {"the user's service, a third user's program in the user's directory", "nobody",
       "mkdir u && cp sub/bin/svc u/ && chown nobody u && chown 65533 u/svc", work / "u/svc",
       "Error:  The executable '" + (work / "u/svc") + "' cannot be trusted: '" + (work / "u/svc") +
           othersThanNobody},
      {"the user's service, the user's program in /tmp", "nobody", "", inTmp.path(),
       "Error:  The executable '" + inTmp.path() + "' cannot be trusted: '/tmp" + othersThanNobody},
  };
  RunOptions here;
  here.cwd = work.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    ASSERT_TRUE(box.ready());
    AddToolStubs(box);
    if (!c.setUp.empty()) {
      ASSERT_EQ(RunCommand({"sh", "-c", c.setUp}, here).exitCode, 0);
    }
    std::vector<std::string> args = {"install", "web", "/run/n", c.program};
    if (!c.user.empty())
      args.insert(args.begin(), "-nixuser=" + c.user);
    const RunResult r = Corvane(box, args);
    if (c.out.empty()) {
      EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(ConfigValue(box, "web", "cmd"), "'" + c.program + "'");
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.exitCode, 1);
      ExpectNothingWritten(box);
      ExpectNoToolRan(box);
    }
    ASSERT_EQ(RunCommand({"rm", "-rf", work / "s", work / "u", work / "g", work / "l"}).exitCode,
              0);
  }
}

TEST_F(InstallChecks, AnotherPackagesFilesAreNeitherReplacedNorRemoved) {
  const std::string unit = "[Service]\nExecStart=/usr/sbin/webd\n";
  struct Case {
    const char* what;
    bool systemd;
    std::string path;
    std::string content;
    std::string linkTo = "";  // the path is a link to this file, which holds the content
  } cases[] = {
      {"unit", true, "/lib/systemd/system/web.service", unit},
      {"unit that shadows ours", true, "/etc/systemd/system/web.service", unit},
      {"run-time unit that shadows ours", true, "/run/systemd/system/web.service", unit},
      {"unit that is a link", true, "/lib/systemd/system/web.service", unit,
       "/lib/systemd/system/webd.service"},
      // Ours, but for another service: the marker names the service.
      {"unit corvane wrote for web2", true, "/lib/systemd/system/web.service",
       "# systemd unit written by corvane install for the service web2.\n"},
      {"init script the fallback would write", true, "/etc/init.d/web", "#!/bin/sh\n"},
      {"init script", false, "/etc/init.d/web", "#!/bin/sh\n"},
      {"cron entry", false, "/etc/cron.d/web", "0 4 * * * root /usr/sbin/webd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(Sandbox::Options{!c.systemd});
    ASSERT_TRUE(box.ready());
    AddToolStubs(box);
    ASSERT_EQ(
        RunCommand({"mkdir", "-p", box.Root() + c.path.substr(0, c.path.rfind('/'))}).exitCode, 0);
    const std::string file = box.Root() + (c.linkTo.empty() ? c.path : c.linkTo);
    WriteFile(file, c.content, 0755);
    if (!c.linkTo.empty()) {
      ASSERT_EQ(symlink(c.linkTo.c_str(), (box.Root() + c.path).c_str()), 0);
    }

    RunResult r = Corvane(box, {"install", "web", "/run/n", "/bin/sleep"});
    EXPECT_EQ(r.out, "Error:  '" + c.path + "' already exists and was not written by corvane.\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane"));
    r = Corvane(box, {"uninstall", "web"});
    EXPECT_EQ(r.out, "Error:  'web' is not installed.\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(ReadFile(file), c.content);
    EXPECT_TRUE(PathExists(box.Root() + c.path));
    ExpectNoToolRan(box);
  }
}

TEST_F(InstallChecks, FilesWrittenBeforeTheMarkerAreOursWhileTheServiceIsConfigured) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  AddToolStubs(box);
  const std::string unit = box.Root() + "/lib/systemd/system/web.service";
  ASSERT_EQ(Corvane(box, {"install", "web", "/run/n", "/bin/sleep"}).out, kInstalled);
  // The unit as an earlier install wrote it: the same, without the marker line.
  std::string earlier = ReadFile(unit);
  ASSERT_EQ(earlier.compare(0, 2, "# "), 0);
  earlier = earlier.substr(earlier.find('\n') + 1);
  ASSERT_NE(earlier.find(RealPath(Program())), std::string::npos);
  WriteFile(unit, earlier);
  RunResult r = Corvane(box, {"install", "web", "/run/n", "/bin/true"});
  EXPECT_EQ(WithoutInstallAdvice(r.out), kInstalled);
  EXPECT_EQ(ConfigValue(box, "web", "cmd"), "'/bin/true'");

  // Without the configuration nothing says whose the unit is.
  WriteFile(unit, earlier);
  ASSERT_EQ(unlink((box.Root() + "/var/lib/corvane/web").c_str()), 0);
  r = Corvane(box, {"install", "web", "/run/n", "/bin/true"});
  EXPECT_EQ(r.out,
            "Error:  '/lib/systemd/system/web.service' already exists and was not written by "
            "corvane.\n");
  EXPECT_EQ(ReadFile(unit), earlier);
}

TEST_F(InstallChecks, UninstallLeavesAUnitThatShadowsOursAndDoesNotDisableIt) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  ASSERT_EQ(Corvane(box, {"install", "web", "/run/n", "/bin/sleep"}).out, kInstalled);
  // Another package's unit of the same name appears where systemctl looks first.
  const std::string foreign = box.Root() + "/etc/systemd/system/web.service";
  WriteFile(foreign, "[Service]\nExecStart=/usr/sbin/webd\n");
  AddToolStubs(box);
  const RunResult r = Corvane(box, {"uninstall", "web"});
  EXPECT_EQ(r.out,
            "Unable to open '/run/web.pid' for reading.  Corvane is not running.\n"
            "Warning:  '/etc/systemd/system/web.service' was not written by corvane; it is left "
            "in place and not disabled.\n"
            "Service successfully uninstalled.\n");
  EXPECT_EQ(r.exitCode, 0);
  ExpectNoToolRan(box);
  EXPECT_TRUE(PathExists(foreign));
  EXPECT_FALSE(PathExists(box.Root() + "/lib/systemd/system/web.service"));
  EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/web"));
}

}  // namespace
}  // namespace corvane_test
