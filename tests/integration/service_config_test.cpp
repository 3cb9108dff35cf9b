// configfile, addaction, custom actions and the service-name refusal, against the real program in
// the sandbox, with configuration files written by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

// Runs the program in a sandbox against hand-written configuration files and compares its exact
// output, its exit status and what is left in the files. The tests reach those files from the host
// through box.Root(), while the program sees them under /var/lib/corvane. Program runs go through
// Corvane(), which also expects an empty standard error, so the error texts compared here are
// those on standard output. Each test gets a fresh fixture and sandbox, but files last from one
// loop round to the next within a test.
const std::string kConfigDir = "/var/lib/corvane/";

std::string Usage() {
  std::string text = ReadFile(SourceDir() + "/tests/golden/usage.txt");
  const std::string placeholder = "@PROGRAM@";
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + Program().size()))
    text.replace(at, placeholder.size(), Program());
  return text;
}

// A sandbox with a hand-written configuration file for the service "web".
class ConfigSandbox : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // sandbox that is not ready.
    ASSERT_TRUE(box.ready());
    mkdir((box.Root() + kConfigDir).c_str(), 0775);
  }

  std::string ConfigPath(const std::string& name = "web") const {
    return box.Root() + kConfigDir + name;
  }
  void WriteConfig(const std::string& content, const std::string& name = "web") const {
    WriteFile(ConfigPath(name), content);
  }
  std::string ReadConfig() const { return ReadFile(ConfigPath()); }

  // args is a copy, so a caller can reuse its own vector for another run without finding the
  // program's path in it. The check on standard error is an EXPECT because ASSERT macros cannot be
  // used in a function that returns a value.
  RunResult Corvane(std::vector<std::string> args, const RunOptions& options = {}) const {
    args.insert(args.begin(), Program());
    RunResult r = box.Run(args, options);
    EXPECT_EQ(r.err, "");
    return r;
  }

  Sandbox box;
  // Reachable under the same path from the host and from inside the sandbox: tests write files
  // here and then name them in sandboxed commands.
  TempDir tmp;
};

// The final line feed matters: tests append action lines directly to this text, and the expected
// results do the same.
const std::string kInstalled =
    "notify=/tmp/web.notify\ndir=\ncmd='/bin/sleep' '600'\npid=/run/web.pid\nlog=\nwait=\n"
    "nix_user=\nnix_group=\n";

TEST_F(ConfigSandbox, ConfigfilePrintsThePathOfAnInstalledServiceOnly) {
  WriteConfig(kInstalled);
  RunResult r = Corvane({"configfile", "web"});
  EXPECT_EQ(r.out, "/var/lib/corvane/web\n");
  EXPECT_EQ(r.exitCode, 0);

  // Covers three things at once: a built-in action is found in any letter case, surplus arguments
  // are ignored, and a missing configuration file gives an error and status 1.
  r = Corvane({"ConfigFile", "never-installed", "extra", "args"});
  EXPECT_EQ(r.out, "Error:  Unable to open '/var/lib/corvane/never-installed'.\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(ConfigSandbox, AddactionAppendsTwoLinesOnceWhateverTheLetterCase) {
  WriteConfig(kInstalled);
  RunResult r = Corvane({"addaction", "web", "configtest", "Checks the configuration", "/bin/sh",
                         "-c", "echo \"it's $0\"; exit 3", "my arg"});
  EXPECT_EQ(r.out, "Successfully registered the custom action.\n");
  EXPECT_EQ(r.exitCode, 0);
  // A single quote inside an argument is stored by closing the quotes, adding an escaped quote and
  // opening them again, so it's becomes 'it'\''s'.
  const std::string registered =
      kInstalled +
      "action_configtest='/bin/sh' '-c' 'echo \"it'\\''s $0\"; exit 3' 'my arg'\n"
      "actiondesc_configtest=Checks the configuration\n";
  EXPECT_EQ(ReadConfig(), registered);

  // The name differs from the registered one in letter case only and still counts as a duplicate,
  // though the message repeats it as typed.
  r = Corvane({"addaction", "web", "ConfigTest", "other", "/bin/true"});
  EXPECT_EQ(r.out, "Action 'action_ConfigTest' already exists in corvane configuration.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ReadConfig(), registered);

  // Any letter case runs it; its arguments come back whole, the inner quote included, and the
  // arguments after the service name are not passed on.
  r = Corvane({"CONFIGTEST", "web", "ignored", "too"});
  EXPECT_EQ(r.out, "it's my arg\n");
  EXPECT_EQ(r.exitCode, 3);
}

TEST_F(ConfigSandbox, AddactionStartsOnANewLineAfterAHandEditedEnd) {
  // The last line lacks its line feed; gluing onto it would change nix_group and lose the action.
  const std::string unterminated = kInstalled.substr(0, kInstalled.size() - 1);
  WriteConfig(unterminated);
  const RunResult r = Corvane({"addaction", "web", "t", "d", "/bin/true"});
  EXPECT_EQ(r.out, "Successfully registered the custom action.\n");
  // The expected text starts with the whole of kInstalled, so exactly one line feed is added
  // before the new action, with no blank line.
  EXPECT_EQ(ReadConfig(), kInstalled + "action_t='/bin/true'\nactiondesc_t=d\n");
  EXPECT_EQ(Corvane({"t", "web"}).exitCode, 0);
}

TEST_F(ConfigSandbox, AddactionForAServiceThatIsNotInstalled) {
  const RunResult r = Corvane({"addaction", "ghost", "t", "d", "/bin/true"});
  EXPECT_EQ(r.out,
            "Error:  Unable to open '/var/lib/corvane/ghost'.\n"
            "Error:  Unable to open '/var/lib/corvane/ghost'.\n");
  EXPECT_EQ(r.exitCode, 1);
  // A refused addaction must not create the file, or configfile would afterwards report the
  // service as installed.
  EXPECT_FALSE(PathExists(ConfigPath("ghost")));
}

TEST_F(ConfigSandbox, CustomActionsPassOnTheirOutcome) {
  const std::string sub = tmp / "sub";
  mkdir(sub.c_str(), 0755);
  // One service holds an action for each outcome. In the shell, $$ is its own PID, so that action
  // kills itself, and $# counts the arguments it received. The value of action_empty is blanks
  // only, which yields no command at all.
  WriteConfig(kInstalled + "action_three='/bin/sh' '-c' 'exit 3'\n" +
              "action_killed='/bin/sh' '-c' 'kill -KILL $$'\n" +
              "action_args='/bin/sh' '-c' 'echo \"$#\"'\n" + "action_where='/bin/sh' '-c' 'pwd'\n" +
              "action_missing='" + tmp.path() + "/no-such-program'\n" + "action_empty= \t \n" +
              "action_relative='true'\n");
  // These services vary the dir line: an existing directory, a missing one, and no dir line at
  // all, which is an error, unlike the empty dir of "web".
  WriteConfig(std::string("notify=/n\ndir=") + sub + "\naction_where='/bin/pwd'\n", "indir");
  WriteConfig(std::string("notify=/n\ndir=") + tmp.path() + "/gone\naction_where='/bin/pwd'\n",
              "baddir");
  WriteConfig("notify=/n\naction_where='/bin/pwd'\n", "nodir");
  RunOptions inTmp;
  // Gives the caller a known directory, so that the "where" action of "web" has a definite path to
  // print.
  inTmp.cwd = tmp.path();

  struct Case {
    std::vector<std::string> args;
    std::string out;
    int exitCode;
  } cases[] = {
      {{"three", "web"}, "", 3},
      {{"killed", "web"}, "", 0},  // ended by a signal: reported as success
      {{"args", "web", "a", "b"}, "0\n", 0},
      {{"where", "web"}, tmp.path() + "\n", 0},  // an empty dir: the caller's directory
      {{"where", "indir"}, sub + "\n", 0},
      {{"where", "baddir"}, "Unable to change directory to '" + tmp.path() + "/gone'.\n", 1},
      {{"where", "nodir"}, "Warning:  Unable to find 'dir' in '/var/lib/corvane/nodir'.\n", 1},
      {{"missing", "web"},
       "An error occurred while attempting to start the process '" + tmp.path() +
           "/no-such-program'.\n",
       1},
      {{"relative", "web"},  // no search of PATH
       "An error occurred while attempting to start the process 'true'.\n",
       1},
      {{"empty", "web"},
       "An error occurred while attempting to extract the arguments to run the custom action "
       "'empty'.\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = Corvane(c.args, inTmp);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

// A word that is no action says so, and whether the service it names exists, before the usage.
TEST_F(ConfigSandbox, UnknownActionsSayWhatTheyAreAndPrintTheUsage) {
  WriteConfig(kInstalled);
  struct Case {
    std::vector<std::string> args;
    std::string before;
  } cases[] = {
      {{"nosuch", "web"}, "Error:  'nosuch' is neither an action nor a custom action of 'web'.\n"},
      {{"-foo", "web"}, "Error:  '-foo' is neither an action nor a custom action of 'web'.\n"},
      {{"nosuch", "ghost"},
       "Error:  'nosuch' is not an action, and no service 'ghost' is installed.\n"},
      {{"strat", "ghost"},
       "Error:  'strat' is not an action, and no service 'ghost' is installed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = Corvane(c.args);
    EXPECT_EQ(r.out, c.before + "\n" + Usage());
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST_F(ConfigSandbox, BuiltInNamesWinOverCustomActions) {
  WriteConfig(kInstalled);
  const std::string marker = tmp / "ran";
  // Registering a built-in name succeeds, in any letter case; it is the later call that must pick
  // the built-in action. If a custom action did run, its echo would create the marker file.
  for (const char* name : {"start", "ConfigFile"}) {
    SCOPED_TRACE(name);
    const RunResult r =
        Corvane({"addaction", "web", name, "never runs", "/bin/sh", "-c", "echo > " + marker});
    EXPECT_EQ(r.out, "Successfully registered the custom action.\n");
    EXPECT_EQ(r.exitCode, 0);
  }
  EXPECT_EQ(Corvane({"configfile", "web"}).out, "/var/lib/corvane/web\n");
  // The result is not compared, since only the marker tells whether the custom action ran.
  Corvane({"start", "web"});
  EXPECT_FALSE(PathExists(marker));
}

TEST_F(ConfigSandbox, AddactionOnAFullDiskFailsAndSaysSo) {
  // A configuration file that fills the one page of its tmpfs exactly: any append needs a page
  // more. The padding is a line no action asks for.
  std::string config = kInstalled + std::string("padding=");
  // kInstalled is 100 bytes and "padding=" 8, so 3987 fill bytes and a line feed make 4096. The
  // text before the padding must stay below 4096 bytes, or the unsigned subtraction wraps around.
  config += std::string(4095 - config.size(), 'x') + "\n";
  ASSERT_EQ(config.size(), 4096u);
  WriteFile(tmp.path() + "/web", config);
  // The file is copied in after the mount because the mount hides what the directory held before.
  // The negated append proves that the disk really is full, so a failure of addaction below cannot
  // have passed for another reason. The mount must outlast this command, as the next one depends
  // on it.
  const RunResult mounted = box.Run(
      {"sh", "-c",
       "mount -t tmpfs -o size=4k tmpfs /var/lib/corvane && cp '" + tmp.path() +
           "/web' /var/lib/corvane/web && ! sh -c 'echo x >> /var/lib/corvane/web' 2>/dev/null"});
  ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
  const RunResult r = Corvane({"addaction", "web", "configtest", "Test it.", "/bin/true"});
  EXPECT_EQ(r.out, "Error:  Unable to write to '/var/lib/corvane/web'.\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(ConfigSandbox, AddactionRefusesWhatTheFileCannotHold) {
  WriteConfig(kInstalled);
  const std::string breaks =
      "holds a line feed or carriage return, which the configuration "
      "file cannot store.\n";
  // The limit applies to the whole line, not to the argument: 8180 bytes alone would fit in 8191.
  // As a description they follow "actiondesc_t=", 13 bytes, which makes 8193; as a command
  // argument, the key, the shell's path and the quotes bring the line to 8201.
  struct Case {
    std::vector<std::string> args;  // after "addaction web"
    std::string out;
  } cases[] = {
      {{"t\nx", "d", "/bin/true"}, "Error:  The custom action's name " + breaks},
      {{"t", "d", "/bin/sh", "-c", "a\rb"}, "Error:  The custom action's command " + breaks},
      {{"t", "line\nbreak", "/bin/true"}, "Error:  The custom action's description " + breaks},
      {{"t", "d", "/bin/sh", std::string(8180, 'x')},
       "Error:  The custom action's command makes a configuration line longer than 8191 bytes.\n"},
      // Read back, "a=b" would answer a lookup of "a" with a mangled command.
      {{"a=b", "d", "/bin/true"}, "Error:  The custom action's name must not hold '='.\n"},
      {{"t", std::string(8180, 'x'), "/bin/true"},
       "Error:  The custom action's description makes a configuration line longer than 8191 "
       "bytes.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = {"addaction", "web"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Corvane(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 1);
    // Because every refusal leaves the file untouched, the single WriteConfig at the top serves
    // all cases. If one case does write, later ones fail here too, so the first failure is the one
    // to look at.
    EXPECT_EQ(ReadConfig(), kInstalled);
    // The refusal comes first, so a service that is not installed gets only that message.
    args[1] = "ghost";
    r = Corvane(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST_F(ConfigSandbox, InstallRefusesWhatTheFileCannotHoldBeforeWritingAnything) {
  const std::string breaks =
      "holds a line feed or carriage return, which the configuration file cannot store.\n";
  // Messages name the key in the configuration file, not the option: -nixuser is reported as
  // nix_user. A break at the very end of a value is refused like one in the middle.
  struct Case {
    std::vector<std::string> args;  // options, then what follows "install web"
    std::string out;
  } cases[] = {
      {{"install", "web", "/tmp/n\n", "/bin/sleep"}, "Error:  The value of 'notify' " + breaks},
      {{"install", "web", "/tmp/n", "/bin/sh", "-c", "a\rb"},
       "Error:  The value of 'cmd' " + breaks},
      {{"-dir=/srv\n", "install", "web", "/tmp/n", "/bin/sleep"},
       "Error:  The value of 'dir' " + breaks},
      {{"-log=\r", "install", "web", "/tmp/n", "/bin/sleep"},
       "Error:  The value of 'log' " + breaks},
      {{"-nixuser=a\nb", "install", "web", "/tmp/n", "/bin/sleep"},
       "Error:  The value of 'nix_user' " + breaks},
      {{"-nixgroup=\n", "install", "web", "/tmp/n", "/bin/sleep"},
       "Error:  The value of 'nix_group' " + breaks},
      {{"install", "web", "/tmp/n", "/bin/sleep", std::string(8180, '1')},
       "Error:  The value of 'cmd' makes a configuration line longer than 8191 bytes.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // The refusal must hold both for a reinstall over an existing file and for a first install.
    // Each round sets up its own state, so nothing carries over from the round before.
    for (bool installed : {true, false}) {
      SCOPED_TRACE(installed);
      if (installed) {
        WriteConfig(kInstalled);
      } else {
        std::remove(ConfigPath().c_str());
      }
      const RunResult r = Corvane(c.args);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.exitCode, 1);
      // A refused install neither removes an existing configuration file nor creates a new one.
      EXPECT_EQ(PathExists(ConfigPath()), installed);
      if (installed) {
        EXPECT_EQ(ReadConfig(), kInstalled);
      }
      // Neither the systemd unit nor the init script may appear, as a service registered without
      // its configuration would be left half installed.
      EXPECT_FALSE(PathExists(box.Root() + "/lib/systemd/system/web.service"));
      EXPECT_FALSE(PathExists(box.Root() + "/etc/init.d/web"));
    }
  }
}

TEST_F(ConfigSandbox, EveryActionRefusesANameThatIsNotOneFileName) {
  // A file the bad names would reach if they were used: none of them may be read.
  WriteFile(box.Root() + "/var/lib/x", "action_t='/bin/true'\n");
  // The last entry is not a built-in action and is registered nowhere. It must get the same
  // refusal, which shows that the service name is checked before a custom action is looked up.
  const char* const actions[] = {"configfile", "install", "uninstall", "start",
                                 "stop",       "restart", "reload",    "waitfor",
                                 "status",     "run",     "addaction", "mycustom"};
  // From /var/lib/corvane/, the name ../x leads to /var/lib/x. The backslash is refused as well,
  // although Linux allows it in a file name.
  for (const char* name : {"", ".", "..", "../x", "a/b", "/", "..\\x", "a\\b"}) {
    for (const char* action : actions) {
      SCOPED_TRACE(std::string(action) + " '" + name + "'");
      // All actions get the same trailing words, enough for install and addaction to have a full
      // argument list, so that the name is the only thing left to refuse.
      const RunResult r = Corvane({action, name, "/tmp/notify", "desc", "/bin/true"});
      EXPECT_EQ(r.out, "Error:  '" + std::string(name) +
                           "' is not a usable service name: it must not be empty, '.' or '..', "
                           "nor contain '/' or '\\'.\n");
      EXPECT_EQ(r.exitCode, 1);
    }
  }
}

}  // namespace
}  // namespace corvane_test
