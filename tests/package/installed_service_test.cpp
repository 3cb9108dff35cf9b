// A service managed end to end by the packaged program alone: the package is installed with
// dpkg into a sandbox, and only /usr/sbin/corvane (with its templates from /usr/share/corvane/)
// installs, starts, stops and uninstalls a small shell service there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/harness.h"
#include "tests/package/package_harness.h"

namespace corvane_test {
namespace {

const std::string kInstalled = "/usr/sbin/corvane";

// The service: says it runs, and exits soon after the stop file appears.
constexpr const char* kService =
    "#!/bin/sh\n"
    "notify=$1\n"
    "echo $$ > \"$notify.running\"\n"
    "while [ ! -e \"$notify.stop\" ]; do sleep 0.1; done\n"
    "echo stopped > \"$notify.stopped\"\n";

// Polls for a file written by a process of the sandbox; false after `seconds`.
bool WaitForFile(const std::string& path, double seconds) {
  for (int i = 0; i < static_cast<int>(seconds * 20); ++i) {
    if (PathExists(path))
      return true;
    usleep(50 * 1000);
  }
  return PathExists(path);
}

TEST(InstalledProgram, InstallsStartsStopsAndUninstallsAService) {
  TempDir dir;
  const std::string deb = BuildPackage(dir);
  ASSERT_FALSE(deb.empty());
  const std::string name = "pkgtest-" + std::to_string(getpid());

  struct Case {
    const char* machine;
    bool hideSystemd;
    std::string entry;         // the unit or init script install writes
    std::string registration;  // what the real init tool made of it
  } cases[] = {
      {"systemd", false, "/lib/systemd/system/" + name + ".service",
       "/etc/systemd/system/multi-user.target.wants/" + name + ".service"},
      {"SysV init", true, "/etc/init.d/" + name, "/etc/rc2.d/S01" + name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    Sandbox::Options options;
    options.hideSystemd = c.hideSystemd;
    Sandbox box(options);
    ASSERT_TRUE(box.ready());
    const RunResult installed = InstallPackage(box, deb);
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

    const std::string work = dir / c.machine;
    ASSERT_EQ(RunCommand({"mkdir", "-p", work}).exitCode, 0);
    WriteFile(work + "/service.sh", kService, 0755);
    const std::string notify = work + "/notify";

    RunResult r = box.Run({kInstalled, "-wait=5000", "install", name, notify, "/bin/sh",
                           work + "/service.sh", notify});
    EXPECT_EQ(r.out, "Service successfully installed.\n");
    ASSERT_EQ(r.exitCode, 0);
    // The entry came from the installed template and names the installed program.
    const std::string entry = ReadFile(box.Root() + c.entry);
    EXPECT_NE(entry.find(kInstalled), std::string::npos) << entry;
    EXPECT_EQ(entry.find('@'), std::string::npos) << "placeholder left:\n" << entry;
    EXPECT_TRUE(PathExists(box.Root() + c.registration));
    EXPECT_TRUE(PathExists(box.Root() + "/var/lib/corvane/" + name));

    r = box.Run({kInstalled, "start", name});
    EXPECT_EQ(r.out, "Starting service...\nService successfully started.\n");
    ASSERT_EQ(r.exitCode, 0);
    const std::string pidFile = box.Root() + "/run/" + name + ".pid";
    ASSERT_TRUE(WaitForFile(notify + ".running", 20));
    ASSERT_TRUE(WaitForFile(pidFile, 20));
    const std::vector<std::string> pids = Lines(ReadFile(pidFile));
    ASSERT_EQ(pids.size(), 2u);
    // The supervisor that start launched is the installed program (the sandbox's own /proc).
    EXPECT_EQ(ReadFile(box.Root() + "/proc/" + pids[0] + "/cmdline"),
              kInstalled + std::string("\0run\0", 5) + name + std::string(1, '\0'));
    r = box.Run({kInstalled, "status", name});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Corvane is running.\n");
    EXPECT_EQ(r.exitCode, 0);

    r = box.Run({kInstalled, "stop", name});
    EXPECT_EQ(r.out.rfind("Stopping service...", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nService successfully stopped.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(PathExists(notify + ".stopped")) << "the service saw its stop file";
    EXPECT_FALSE(PathExists(pidFile));

    r = box.Run({kInstalled, "uninstall", name});
    EXPECT_EQ(r.out, "Unable to open '/run/" + name +
                         ".pid' for reading.  Corvane is not running.\n"
                         "Service successfully uninstalled.\n");
    EXPECT_EQ(r.exitCode, 0);
    for (const std::string& path : {c.entry, c.registration, "/var/lib/corvane/" + name}) {
      EXPECT_FALSE(PathExists(box.Root() + path)) << path;
    }
  }
}

}  // namespace
}  // namespace corvane_test
