// User and group lookups through getent: the parsers of its answers on fixed texts, and the
// real lookups against the glibc these tests are linked with, whose NSS calls see the same
// sources as getent does.
#include "app/accounts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(Accounts, ParsesOnlyTheEntryOfTheNameAskedFor) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/bash\n", "root", true, 0, 0},
      {"www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n", "www-data", true, 33, 33},
      {"svc:x:4294967294:7::/:\n", "svc", true, 4294967294u, 7},
      {"svc::10:20:::\n", "svc", true, 10, 20},  // an empty password field
      // getent answers a number with the entry of that uid: "0" is not root's name.
      {"root:x:0:0:root:/root:/bin/bash\n", "0", false, 0, 0},
      // Another name that starts like the one asked for.
      {"rooter:x:5:5::/:/bin/sh\n", "root", false, 0, 0},
      {"root:x:0:0:root:/root:/bin/bash\n", "roo", false, 0, 0},
      // Ids that are not numbers, or not ids: (uid_t)-1 is no account's.
      {"svc:x:a:0::/:\n", "svc", false, 0, 0},
      {"svc:x::0::/:\n", "svc", false, 0, 0},
      {"svc:x:-1:0::/:\n", "svc", false, 0, 0},
      {"svc:x:4294967295:0::/:\n", "svc", false, 0, 0},
      {"svc:x:99999999999:0::/:\n", "svc", false, 0, 0},
      {"svc:x:10:2x::/:\n", "svc", false, 0, 0},
      // Cut short before the gid's end, or an empty answer.
      {"svc:x:10:20", "svc", false, 0, 0},
      {"svc:x:10\n", "svc", false, 0, 0},
      {"svc:x\n:10:20:::\n", "svc", false, 0, 0},
      {"", "svc", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AccountIds ids;
    ids.uid = 1234;
    ids.gid = 5678;
    EXPECT_EQ(ParsePasswdEntry(c.text, c.name, ids), c.found);
    EXPECT_EQ(ids.uid, c.found ? c.uid : 1234u) << "untouched unless found";
    EXPECT_EQ(ids.gid, c.found ? c.gid : 5678u);
  }
}

// The service's environment names the account's home and shell: the entry's last two fields.
TEST(Accounts, KeepsTheHomeAndShellOfThePasswdEntry) {
  struct Case {
    const char* text;
    const char* home;
    const char* shell;
  } cases[] = {
      {"www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n", "/var/www", "/usr/sbin/nologin"},
      {"svc::10:20:::\n", "", ""},                // none given
      {"svc:x:10:20:gecos:/srv", "/srv", ""},     // no shell field at all
      {"svc:x:10:20:a:b:c:/bin/sh\n", "b", "c"},  // too many fields: taken in order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AccountIds ids;
    ASSERT_TRUE(ParsePasswdEntry(c.text, c.text[0] == 'w' ? "www-data" : "svc", ids));
    EXPECT_STREQ(ids.home, c.home);
    EXPECT_STREQ(ids.shell, c.shell);
  }
  // A home longer than can be kept is no home rather than a cut one.
  AccountIds ids;
  const std::string entry = "svc:x:1:1::/" + std::string(300, 'h') + ":/bin/sh\n";
  ASSERT_TRUE(ParsePasswdEntry(entry.c_str(), "svc", ids));
  EXPECT_STREQ(ids.home, "");
  EXPECT_STREQ(ids.shell, "/bin/sh");
}

TEST(Accounts, ParsesTheGroupEntryOfTheNameAskedFor) {
  struct Case {
    const char* text;
    const char* name;
    bool found;
    gid_t gid;
  } cases[] = {
      {"sudo:x:27:alice,bob\n", "sudo", true, 27},
      {"users:x:100:\n", "users", true, 100},
      {"root:x:0:\n", "0", false, 0},         // the answer to a gid
      {"sudoers:x:28:\n", "sudo", false, 0},  // another name
      {"sudo:x:2a:\n", "sudo", false, 0},
      {"sudo:x:4294967295:\n", "sudo", false, 0},
      {"sudo:x:27", "sudo", false, 0},  // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gid_t gid = 999;
    EXPECT_EQ(ParseGroupEntry(c.text, c.name, gid), c.found);
    EXPECT_EQ(gid, c.found ? c.gid : 999u);
  }
}

TEST(Accounts, GroupListIsTheGroupThenEachListedOneOnce) {
  struct Case {
    const char* text;
    const char* user;
    int capacity;
    std::vector<gid_t> want;  // empty: refused
  } cases[] = {
      // getent pads the name to 21 columns, then " GID" for each group.
      {"alice                 27 100 1000\n", "alice", 8, {1000, 27, 100}},
      {"nobody               \n", "nobody", 8, {1000}},
      {"nobody", "nobody", 8, {1000}},
      {"averyveryverylongusername 5 6\n", "averyveryverylongusername", 8, {1000, 5, 6}},
      {"alice 27 27 1000 27\n", "alice", 8, {1000, 27}},  // repeats kept once
      {"alice 27 100\n", "alice", 3, {1000, 27, 100}},    // exactly full
      // One more than fits: refused, never cut.
      {"alice 27 100 101\n", "alice", 3, {}},
      // Another user's line, or a name that only starts like it.
      {"bob 27\n", "alice", 8, {}},
      {"alicea 27\n", "alice", 8, {}},
      // Not ids, or more than the one line asked for.
      {"alice 27x\n", "alice", 8, {}},
      {"alice -1\n", "alice", 8, {}},
      {"alice 27\nbob 28\n", "alice", 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gid_t groups[8] = {1000};
    const int count = ParseGroupListEntry(c.text, c.user, groups, 1, c.capacity);
    if (c.want.empty()) {
      EXPECT_EQ(count, -1);
    } else {
      ASSERT_EQ(count, static_cast<int>(c.want.size()));
      EXPECT_EQ(std::vector<gid_t>(groups, groups + count), c.want);
    }
  }
}

// Every account the machine's files hold, looked up through getent, is what glibc's own calls
// give; glibc's getgrouplist is what initgroups sets.
TEST(Accounts, LookupsGiveWhatTheCLibraryGives) {
  std::vector<std::string> users;
  setpwent();
  while (const passwd* entry = getpwent())
    users.push_back(entry->pw_name);
  endpwent();
  ASSERT_FALSE(users.empty());
  for (const std::string& name : users) {
    SCOPED_TRACE(name);
    const passwd* entry = getpwnam(name.c_str());
    ASSERT_NE(entry, nullptr);
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    AccountIds ids;
    ASSERT_TRUE(FindUserAccount(name.c_str(), ids));
    EXPECT_EQ(ids.uid, uid);
    EXPECT_EQ(ids.gid, gid);

    gid_t listed[kMaxAccountGroups];
    const int count = FindGroupList(name.c_str(), gid, listed, kMaxAccountGroups);
    ASSERT_GE(count, 1);
    EXPECT_EQ(listed[0], gid);
    std::vector<gid_t> want(kMaxAccountGroups);
    int wanted = kMaxAccountGroups;
    ASSERT_GE(getgrouplist(name.c_str(), gid, want.data(), &wanted), 0);
    EXPECT_EQ(std::set<gid_t>(listed, listed + count),
              std::set<gid_t>(want.begin(), want.begin() + wanted));
  }

  std::vector<std::string> groups;
  setgrent();
  while (const group* entry = getgrent())
    groups.push_back(entry->gr_name);
  endgrent();
  ASSERT_FALSE(groups.empty());
  for (const std::string& name : groups) {
    SCOPED_TRACE(name);
    const group* entry = getgrnam(name.c_str());
    ASSERT_NE(entry, nullptr);
    const gid_t want = entry->gr_gid;
    gid_t gid = 0;
    ASSERT_TRUE(FindGroupId(name.c_str(), gid));
    EXPECT_EQ(gid, want);
  }
}

TEST(Accounts, NamesNoSourceHoldsAreNotFound) {
  const char* const names[] = {
      "corvane-no-such-user",
      "",        // no name at all
      "0",       // a uid, which getent would look up as one
      "-s",      // an option of getent's, were it not behind "--"
      "--help",  // the same
      "root:x",  // the entries' separator
      "root\n",  // a line break
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    if (getpwnam(name) != nullptr)
      continue;  // this machine does have it
    AccountIds ids;
    EXPECT_FALSE(FindUserAccount(name, ids));
    gid_t gid = 0;
    if (getgrnam(name) == nullptr) {
      EXPECT_FALSE(FindGroupId(name, gid));
    }
    gid_t groups[4];
    if (name[0] == '\0' || std::string(name).find_first_of(":\n") != std::string::npos) {
      EXPECT_EQ(FindGroupList(name, 0, groups, 4), -1);
    }
  }
}

// getent's answer comes through a pipe, which takes the lowest free number: with one of the
// standard streams closed it is that one, and the child's redirection must not lose it.
TEST(Accounts, LookupWorksWithAStandardStreamClosed) {
  for (int closed = 0; closed <= 2; ++closed) {
    SCOPED_TRACE(closed);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(closed);
      AccountIds ids;
      gid_t groups[4];
      _exit(FindUserAccount("root", ids) && ids.uid == 0 && FindGroupList("root", 0, groups, 4) >= 1
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
