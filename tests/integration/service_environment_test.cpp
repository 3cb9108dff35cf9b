// The environment and directory a service starts with under the real supervisor: the same
// however the supervisor was started, the account's own names, the configured pairs and file,
// and inheritance only when asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/control_fixture.h"

namespace corvane_test {
namespace {

using namespace control_fixture;

// What an administrator's shell holds, and what a unit started by systemd would have passed on.
const std::vector<std::string> kCallersEnvironment = {"FOO=bar",
                                                      "HOME=/root",
                                                      "SSH_AUTH_SOCK=/tmp/ssh-agent",
                                                      "LANG=xx_XX.UTF-8",
                                                      "JOURNAL_STREAM=8:12345",
                                                      "INVOCATION_ID=0123456789abcdef",
                                                      "LISTEN_FDS=1"};

class ServiceEnvironment : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    if (HasFatalFailure())
      return;
    // The fixture runs as daemon and reports into a directory it may write.
    reports = dir / "reports";
    std::filesystem::create_directory(reports);
    std::filesystem::permissions(reports, std::filesystem::perms::all);
    config["cmd"] = Quoted(Fixture("signal_service")) + " " + Quoted(reports);
    config["nix_user"] = "daemon";
    config["stop_signal"] = "TERM";
    config["wait"] = "";
  }

  // Starts the service from an environment holding env, and the entries its child saw.
  std::vector<std::string> StartedFrom(const std::vector<std::string>& env) {
    WriteConfig();
    std::filesystem::remove(reports + "/env");
    RunOptions options;
    options.env = env;
    const RunResult r = box.Run({Program(), "start", kService}, options);
    EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
    EXPECT_GT(WaitUntil([&] { return PathExists(reports + "/env"); }, 10), 0);
    return Lines(ReadFile(reports + "/env"));
  }

  void Stop() { EXPECT_EQ(Corvane("stop", 30).exitCode, 0); }

  static bool Has(const std::vector<std::string>& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  }
  static bool Named(const std::vector<std::string>& env, const std::string& name) {
    return std::any_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  }

  std::string reports;
};

// Started by hand from a shell full of the administrator's settings, or from nothing (as an
// init system starts it), the service sees the same: the fixed search path, the account's own
// names, and none of the caller's; it works in its directory with the umask of a boot.
TEST_F(ServiceEnvironment, TheSameHoweverItWasStarted) {
  const std::vector<std::string> byHand = StartedFrom(kCallersEnvironment);
  EXPECT_EQ(ReadFile(reports + "/cwd"), dir.path() + "\n");
  EXPECT_EQ(ReadFile(reports + "/umask"), "0022\n");
  Stop();
  const std::vector<std::string> fromNothing = StartedFrom({});
  Stop();
  EXPECT_EQ(byHand, fromNothing);
  EXPECT_TRUE(Has(byHand, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
  EXPECT_TRUE(Has(byHand, "HOME=/usr/sbin"));  // daemon's, as Debian's base passwd has it
  EXPECT_TRUE(Has(byHand, "USER=daemon"));
  EXPECT_TRUE(Has(byHand, "LOGNAME=daemon"));
  EXPECT_TRUE(Has(byHand, "SHELL=/usr/sbin/nologin"));
  for (const char* name :
       {"FOO", "SSH_AUTH_SOCK", "JOURNAL_STREAM", "INVOCATION_ID", "LISTEN_FDS"}) {
    EXPECT_FALSE(Named(byHand, name)) << name;
  }
  EXPECT_FALSE(Has(byHand, "LANG=xx_XX.UTF-8"));
}

// In a terminal (-debug run) the service inherits the terminal's environment, but never the
// variables that name descriptors it does not have; run as another account it gets that
// account's own names.
TEST_F(ServiceEnvironment, ConsoleModeInheritsWithTheAccountsNames) {
  RunOptions options;
  options.env = kCallersEnvironment;
  options.timeoutSeconds = 30;
  // A command the shell runs in the background ignores SIGINT unless it is given back.
  const std::string run = "env --default-signal=INT " + Quoted(Program()) +
                          " -debug -nixuser=daemon run " + kService + " " + Quoted(notify) + " " +
                          Quoted(Fixture("signal_service")) + " " + Quoted(reports);
  const RunResult r = box.Run(
      {"sh", "-c",
       run + " & pid=$!; i=0; while [ ! -e " + Quoted(reports + "/env") +
           " ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; kill -INT $pid; wait $pid"},
      options);
  const std::vector<std::string> env = Lines(ReadFile(reports + "/env"));
  ASSERT_FALSE(env.empty()) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;  // stopped by its Ctrl+C, not by the time limit
  EXPECT_TRUE(Has(env, "FOO=bar"));
  EXPECT_TRUE(Has(env, "SSH_AUTH_SOCK=/tmp/ssh-agent"));
  EXPECT_TRUE(Has(env, "HOME=/usr/sbin"));
  EXPECT_TRUE(Has(env, "USER=daemon"));
  EXPECT_TRUE(Has(env, "LOGNAME=daemon"));
  for (const char* name : {"JOURNAL_STREAM", "INVOCATION_ID", "LISTEN_FDS", "NOTIFY_SOCKET"})
    EXPECT_FALSE(Named(env, name)) << name;
}

// The machine's locale is the one a service started at boot gets.
TEST_F(ServiceEnvironment, TheMachinesLocale) {
  WriteFile(box.Root() + "/etc/default/locale",
            "# set by the installer\nLANG=\"de_DE.UTF-8\"\n"
            "LC_TIME=en_GB.UTF-8\nNOT_A_LOCALE=1\n");
  const std::vector<std::string> env = StartedFrom(kCallersEnvironment);
  Stop();
  EXPECT_TRUE(Has(env, "LANG=de_DE.UTF-8"));
  EXPECT_TRUE(Has(env, "LC_TIME=en_GB.UTF-8"));
  EXPECT_FALSE(Named(env, "NOT_A_LOCALE"));
}

// The configured pairs and a root-only file the service's own user could not read: the file
// after the fixed entries, the pairs after the file; quotes, comments and a bad line, which is
// logged by its number.
TEST_F(ServiceEnvironment, PairsAndTheEnvironmentFile) {
  const std::string file = dir / "secrets.env";
  WriteFile(file,
            "# the service's secrets\nTOKEN='s3cr3t value'\nSHARED=file\n"
            "HOME=/from/file\nbroken line\nQUOTED=\"a # b\"\n",
            0600);
  config["env_file"] = file;
  config["env"] = "'SHARED=pair' 'SPACED=x y' 'HOME=/srv/app'";
  const std::vector<std::string> env = StartedFrom(kCallersEnvironment);
  Stop();
  EXPECT_TRUE(Has(env, "TOKEN=s3cr3t value"));
  EXPECT_TRUE(Has(env, "QUOTED=a # b"));
  EXPECT_TRUE(Has(env, "SHARED=pair"));
  EXPECT_TRUE(Has(env, "SPACED=x y"));
  EXPECT_TRUE(Has(env, "HOME=/srv/app"));
  EXPECT_TRUE(Has(env, "USER=daemon"));
  const std::string log = ReadFile(dir / "log");
  EXPECT_NE(
      log.find("Line 5 of the environment file '" + file + "' is not NAME=VALUE; it is skipped."),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("broken"), std::string::npos);
}

// -inheritenv keeps the caller's environment, all but the variables of descriptors the child
// does not have.
TEST_F(ServiceEnvironment, InheritanceWhenAskedFor) {
  config["inherit_env"] = "1";
  const std::vector<std::string> env = StartedFrom(kCallersEnvironment);
  Stop();
  EXPECT_TRUE(Has(env, "FOO=bar"));
  EXPECT_TRUE(Has(env, "HOME=/root"));
  for (const char* name : {"JOURNAL_STREAM", "INVOCATION_ID", "LISTEN_FDS"})
    EXPECT_FALSE(Named(env, name)) << name;
}

// install stores the options as keys only when they are given, and refuses what the file or the
// supervisor could not use.
TEST_F(ServiceEnvironment, InstallChecksAndStoresTheOptions) {
  struct Case {
    std::vector<std::string> options;
    std::string want;
  } refused[] = {
      {{"-env=1A=x"},
       "Error:  '-env=1A=x' is not NAME=VALUE with a NAME of letters, digits and '_' that does "
       "not begin with a digit.\n"},
      {{"-env=NOVALUE"},
       "Error:  '-env=NOVALUE' is not NAME=VALUE with a NAME of letters, digits and '_' that "
       "does not begin with a digit.\n"},
      {{"-env=A=line\nbreak"},
       "Error:  The value of 'env' holds a line feed or carriage return, which the configuration "
       "file cannot store.\n"},
      {{"-env=A=" + std::string(8200, 'x')},
       "Error:  The value of 'env' makes a configuration line longer than 8191 bytes.\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.options[0].substr(0, 20));
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"install", "envsvc", notify, Fixture("signal_service")});
    const RunResult r = box.Run(argv);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(PathExists(box.Root() + "/var/lib/corvane/envsvc"));
  }
}

// What is given is stored in the form the supervisor reads back (the signals by name, the file
// made absolute); what is not given is not stored at all.
TEST_F(ServiceEnvironment, InstallStoresOnlyWhatIsGiven) {
  const std::string exe = Fixture("signal_service");
  RunOptions inDir;
  inDir.cwd = dir.path();
  RunResult r =
      box.Run({Program(), "-stopsignal=sigterm", "-reloadsignal=35", "-env=A=1", "-env=B=x y",
               "-envfile=secrets.env", "-inheritenv", "install", "envsvc", notify, exe},
              inDir);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string stored = ReadFile(box.Root() + "/var/lib/corvane/envsvc");
  for (const std::string& line :
       {std::string("stop_signal=TERM"), std::string("reload_signal=RTMIN+1"),
        std::string("env='A=1' 'B=x y'"), "env_file=" + dir.path() + "/secrets.env",
        std::string("inherit_env=1")}) {
    EXPECT_NE(stored.find("\n" + line + "\n"), std::string::npos) << line << "\n" << stored;
  }
  r = box.Run({Program(), "install", "plainsvc", notify, exe});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string plain = ReadFile(box.Root() + "/var/lib/corvane/plainsvc");
  for (const char* key : {"stop_signal=", "reload_signal=", "env=", "env_file=", "inherit_env="})
    EXPECT_EQ(plain.find(std::string("\n") + key), std::string::npos) << key;
}

// What a newcomer is told at install: how the service will be asked to stop when nothing bounds
// it, a notify directory that is missing (which makes a stop force the service at once), and a
// running supervisor that keeps its old settings. Each only where it is true.
TEST_F(ServiceEnvironment, InstallAdvisesANewcomer) {
  const std::string exe = Fixture("signal_service");
  const std::string missing = dir / "missing/notify";
  const std::string noteStop = "Note:  The service will be asked to stop only through '" + missing +
                               ".stop', with no time limit: for a program that does not look for "
                               "that file, give -stopsignal=TERM, and -wait= to bound the wait.\n";
  const std::string warnDir = "Warning:  The directory of the notify file '" + missing +
                              "' does not exist; until it does, a stop ends the service by force "
                              "at once.\n";
  const std::string installed = "Service successfully installed.\n";
  struct Case {
    std::vector<std::string> options;
    std::string want;
  } cases[] = {
      {{}, warnDir + noteStop + installed},
      {{"-wait=5000"}, warnDir + installed},
      {{"-stopsignal=TERM"}, installed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"install", "advsvc", missing, exe});
    const RunResult r = box.Run(argv);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.exitCode, 0);
  }
  // Reinstalled while its supervisor runs.
  const std::string pid = dir / "adv.pid";
  RunResult r =
      box.Run({Program(), "-pid=" + pid, "-stopsignal=TERM", "install", "advsvc", notify, exe});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  ASSERT_GT(StartFakeSupervisor("advsvc", 0, pid), 0);
  r = box.Run({Program(), "-pid=" + pid, "-stopsignal=TERM", "install", "advsvc", notify, exe});
  EXPECT_EQ(r.out,
            "Note:  The service is running; its supervisor keeps the old settings until 'corvane "
            "restart advsvc'.\n" +
                installed);
}

// The supervisor says the same of a missing notify directory at each start of the child, where
// the stop would force it.
TEST_F(ServiceEnvironment, TheSupervisorWarnsOfAMissingNotifyDirectory) {
  config.erase("stop_signal");
  config["wait"] = "5000";
  config["notify"] = dir / "missing/notify";
  StartedFrom({});
  Stop();
  const std::string log = ReadFile(dir / "log");
  EXPECT_NE(log.find("Warning:  The directory of the notify file '" + dir.path() +
                     "/missing/notify' does not exist; until it does, a stop ends the service by "
                     "force at once."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Process force terminated."), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane_test
