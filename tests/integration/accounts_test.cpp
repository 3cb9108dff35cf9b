// An account that only a second NSS source holds (extrausers, which the sandbox's nsswitch.conf
// names and the host's does not): install accepts it and checks the program with its groups,
// the supervisor runs the service as it, and reload hands it the request file. The program's
// own C library reads only /etc/passwd and /etc/group; every answer here comes from getent.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/integration/control_fixture.h"

namespace corvane_test {
namespace {

using namespace control_fixture;

// The user's own group, the service's group, and a third one that reaches the program only
// through the group list.
constexpr uid_t kUid = 4711;
constexpr gid_t kOwnGid = 4711;
constexpr gid_t kServiceGid = 4712;
constexpr gid_t kProgramGid = 4713;

class SecondSourceAccounts : public Control {
 protected:
  void SetUp() override {
    Control::SetUp();
    ASSERT_EQ(getpwnam("corvext"), nullptr) << "the host itself must not know the account";
    std::string conf;
    for (const std::string& line : Lines(ReadFile(box.Root() + "/etc/nsswitch.conf"))) {
      if (line.compare(0, 7, "passwd:") == 0 || line.compare(0, 6, "group:") == 0)
        conf += line.substr(0, line.find(':') + 1) + " files extrausers\n";
      else
        conf += line + "\n";
    }
    WriteFile(box.Root() + "/etc/nsswitch.conf", conf);
    std::filesystem::create_directories(box.Root() + "/var/lib/extrausers");
    WriteFile(box.Root() + "/var/lib/extrausers/passwd",
              "corvext:x:4711:4711::/nonexistent:/usr/sbin/nologin\n");
    WriteFile(box.Root() + "/var/lib/extrausers/group",
              "corvext:x:4711:\ncorvextsvc:x:4712:\ncorvextrun:x:4713:corvext\n");
    const RunResult known = box.Run({"getent", "passwd", "corvext"});
    ASSERT_EQ(known.exitCode, 0) << "libnss-extrausers is missing (scripts/install-deps.sh)";
    config["nix_user"] = "corvext";
    config["nix_group"] = "corvextsvc";
    WriteConfig();
    // The service's user writes its notify files here.
    ASSERT_EQ(chown(dir.path().c_str(), 4711, 4711), 0);
  }
};

TEST_F(SecondSourceAccounts, ServiceRunsAsTheAccountWithItsGroups) {
  RunResult r = Corvane("start");
  ASSERT_EQ(r.out, "Starting service...\nService successfully started.\n");
  ASSERT_EQ(Corvane("waitfor").exitCode, 0);
  const pid_t child = PidFileIds(pidFile).second;
  ASSERT_GT(child, 0);
  const std::string status = ReadFile(box.Root() + "/proc/" + std::to_string(child) + "/status");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(status, match, std::regex("Uid:\t(\\d+)\t")));
  EXPECT_EQ(match[1], std::to_string(kUid));
  ASSERT_TRUE(std::regex_search(status, match, std::regex("Gid:\t(\\d+)\t")));
  EXPECT_EQ(match[1], std::to_string(kServiceGid));
  // The configured group in place of the user's own, and the one that lists the user.
  ASSERT_TRUE(std::regex_search(status, match, std::regex("Groups:\t([^\n]*)")));
  EXPECT_EQ(std::regex_replace(std::string(match[1]), std::regex(" +$"), ""),
            std::to_string(kServiceGid) + " " + std::to_string(kProgramGid));
  r = Corvane("stop");
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST_F(SecondSourceAccounts, ReloadGivesTheRequestToTheAccount) {
  ASSERT_GT(StartFakeSupervisor(kService), 0);
  // Plays the service: acknowledges the request once it is complete, which its mode says (it is
  // set after reload has opened what the account created).
  struct stat made = {};
  std::thread service([&] {
    const std::string reload = notify + ".reload";
    WaitUntil(
        [&] {
          return lstat(reload.c_str(), &made) == 0 && (made.st_mode & 07777) == 0664 &&
                 made.st_uid == kUid && made.st_gid == kServiceGid;
        },
        10);
    unlink(reload.c_str());
  });
  const RunResult r = Corvane("reload");
  service.join();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(made.st_uid, kUid);
  EXPECT_EQ(made.st_gid, kServiceGid);
}

TEST_F(SecondSourceAccounts, InstallChecksTheProgramWithTheAccountsGroups) {
  for (const char* tool : {"systemctl", "update-rc.d", "chkconfig"})
    box.AddStub(tool, 0);
  // Runnable through the group that lists the user, and through nothing else. Not in the
  // notify directory, which the user may write: install would not trust it.
  const TempDir bin(TempDir::Where::RootOnly);
  const std::string program = bin / "svc.sh";
  WriteFile(program, "#!/bin/sh\nexec sleep 1000\n", 0750);
  ASSERT_EQ(chown(program.c_str(), 0, kProgramGid), 0);
  const std::string stored = box.Root() + "/var/lib/corvane/acct";
  for (const char* group : {"corvextsvc", "corvext"}) {
    SCOPED_TRACE(group);
    const RunResult r = box.Run({Program(), "-nixuser=corvext", std::string("-nixgroup=") + group,
                                 "install", "acct", notify, program});
    EXPECT_EQ(WithoutInstallAdvice(r.out), "Service successfully installed.\n");
    EXPECT_EQ(r.exitCode, 0);
    const std::string text = ReadFile(stored);
    EXPECT_NE(text.find("\nnix_user=corvext\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\nnix_group=") + group + "\n"), std::string::npos) << text;
    EXPECT_EQ(box.Run({Program(), "uninstall", "acct"}).exitCode, 0);
  }
  // Without that group the same program is refused for the same user.
  ASSERT_EQ(chown(program.c_str(), 0, kOwnGid + 100), 0);
  const RunResult r = box.Run({Program(), "-nixuser=corvext", "install", "acct", notify, program});
  EXPECT_EQ(r.out,
            "Error:  The executable '" + program + "' cannot be run by the user 'corvext'.\n");
  EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
}  // namespace corvane_test
