// The sandbox itself: writes stay inside, processes end with it, orphans are reaped.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/harness.h"

namespace corvane_test {
namespace {

// Tests the sandbox by running commands in it and comparing the effects with what the host can
// see. Each test builds its own Sandbox and requires ready() before it relies on anything else.
// Files are inspected from outside through Root(), processes and descriptors through /proc and
// init(). Two tests put the sandbox in an inner scope so that its destructor runs before the last
// checks; the marker name and the PID list live outside that scope to survive it.
const std::vector<std::string> kWrittenDirs = {
    "/var/lib/corvane", "/lib/systemd/system", "/etc/systemd/system", "/etc/init.d",
    "/etc/rc2.d",       "/etc/cron.d",         "/usr/share/corvane",  "/run"};

std::string MarkerName() {
  return "corvane-sandbox-marker-" + std::to_string(getpid());
}

// Host PIDs of the processes in the sandbox's PID namespace.
std::vector<pid_t> ProcessesIn(const Sandbox& box) {
  char target[256] = {0};
  const std::string ns = "/proc/" + std::to_string(box.init()) + "/ns/pid";
  if (readlink(ns.c_str(), target, sizeof target - 1) <= 0)
    return {};
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0)
      continue;
    char link[256] = {0};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
    if (readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string(link) == target) {
      pids.push_back(pid);
    }
  }
  closedir(proc);
  return pids;
}

TEST(Sandbox, WritesToSystemDirectoriesStayInside) {
  const std::string marker = MarkerName();
  {
    Sandbox box;
    ASSERT_TRUE(box.ready());
    for (const std::string& dir : kWrittenDirs) {
      SCOPED_TRACE(dir);
      const RunResult r =
          box.Run({"sh", "-c", "mkdir -p \"$0\" && echo inside > \"$0/$1\"", dir, marker});
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(ReadFile(box.Root() + dir + "/" + marker), "inside\n");
      EXPECT_FALSE(PathExists(dir + "/" + marker));
    }
  }
  for (const std::string& dir : kWrittenDirs)
    EXPECT_FALSE(PathExists(dir + "/" + marker)) << dir;
}

TEST(Sandbox, CanHideSystemd) {
  Sandbox::Options options;
  options.hideSystemd = true;
  Sandbox box(options);
  ASSERT_TRUE(box.ready());
  // test exits with 1 for a false condition and with more for an error, so 1 means the directory
  // is absent.
  EXPECT_EQ(box.Run({"test", "-e", "/lib/systemd/system"}).exitCode, 1);
  EXPECT_EQ(box.Run({"test", "-d", "/etc"}).exitCode, 0);
}

TEST(Sandbox, ReapsOrphansAndEndsEveryProcess) {
  std::vector<pid_t> left;
  {
    Sandbox box;
    ASSERT_TRUE(box.ready());
    // An orphan that lives on, and one that ends at once: the namespace's first process reaps it.
    const RunResult r = box.Run({"sh", "-c", "sleep 300 >/dev/null 2>&1 & (exit 0) & exit 0"});
    ASSERT_EQ(r.exitCode, 0);
    // A loaded machine may take a while to end the second orphan: wait for it, loosely.
    for (int i = 0; i < 1000 && (left = ProcessesIn(box)).size() != 2; ++i)
      usleep(10 * 1000);
    EXPECT_EQ(left.size(), 2u);  // the first process and the sleeping orphan
    for (pid_t pid : left) {
      // In stat the state letter follows the command name in parentheses, so ") Z " marks a
      // zombie.
      const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      EXPECT_EQ(stat.find(") Z "), std::string::npos) << stat;
    }
  }
  for (pid_t pid : left) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  }
}

TEST(Sandbox, FirstProcessHoldsOnlyItsStandardStreams) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  std::vector<std::string> held;
  const std::string fds = "/proc/" + std::to_string(box.init()) + "/fd";
  DIR* dir = opendir(fds.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    char target[256] = {0};
    readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (atoi(entry->d_name) > 2)
      held.push_back(std::string(entry->d_name) + " -> " + target);
  }
  closedir(dir);
  EXPECT_EQ(held, std::vector<std::string>{});
}

TEST(Sandbox, StubsRecordTheirArgumentsAndExitStatus) {
  Sandbox box;
  ASSERT_TRUE(box.ready());
  box.AddStub("systemctl", 3);
  // The script prints the stub's status because its own would be that of echo. The space, the
  // empty word and the quote would be lost if arguments were recorded as one plain joined line.
  const RunResult r = box.Run({"sh", "-c", "systemctl enable 'a b' '' \"$0\"; echo $?", "x'y"});
  EXPECT_EQ(r.out, "3\n");
  const std::vector<std::vector<std::string>> want = {{"enable", "a b", "", "x'y"}};
  EXPECT_EQ(box.StubCalls("systemctl"), want);
}

}  // namespace
}  // namespace corvane_test
