#include "app/install/install_checks.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

using Text = Lintara::StaticMixedVar<char[8192]>;

const char* TrustName(PathTrust trust) {
  switch (trust) {
    case PathTrust::Trusted:
      return "Trusted";
    case PathTrust::Missing:
      return "Missing";
    case PathTrust::Replaceable:
      return "Replaceable";
  }
  return "?";
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// A fresh directory of root's under /tmp (itself sticky and root's), for layouts of files,
// directories and links with chosen owners and modes.
class RootTrustTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to give files to another user";
    char pattern[] = "/tmp/corvane_trust_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir_.empty())
      nftw(dir_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // Each case lays its files out in a directory of its own.
  void NextCase() {
    base_ = dir_ + "/" + std::to_string(++cases_);
    ASSERT_EQ(mkdir(base_.c_str(), 0755), 0);
  }

  std::string At(const std::string& name) const { return base_ + "/" + name; }

  void File(const std::string& name, mode_t mode = 0644, uid_t owner = 0) const {
    std::FILE* file = std::fopen(At(name).c_str(), "w");
    ASSERT_NE(file, nullptr) << name;
    std::fclose(file);
    ASSERT_EQ(chmod(At(name).c_str(), mode), 0);
    ASSERT_EQ(chown(At(name).c_str(), owner, 0), 0);
  }
  void Dir(const std::string& name, mode_t mode = 0755, uid_t owner = 0) const {
    ASSERT_EQ(mkdir(At(name).c_str(), 0700), 0) << name;
    ASSERT_EQ(chmod(At(name).c_str(), mode), 0);
    ASSERT_EQ(chown(At(name).c_str(), owner, 0), 0);
  }
  void Link(const std::string& name, const std::string& target) const {
    ASSERT_EQ(symlink(target.c_str(), At(name).c_str()), 0) << name;
  }

  std::string dir_;
  std::string base_;
  int cases_ = 0;
};

constexpr uid_t kNobody = 65534;

TEST_F(RootTrustTest, ReplaceableWhereverSomeoneElseCouldChangeAnEntryOnTheWay) {
  struct Case {
    const char* what;
    std::function<void(const RootTrustTest&)> layout;
    std::string path;  // below the test directory
    PathTrust want;
    std::string culprit;  // below the test directory; empty: not checked
  } cases[] = {
      {"root's file in root's directories", [](const RootTrustTest& t) { t.File("f"); }, "f",
       PathTrust::Trusted, ""},
      {"file writable by its group", [](const RootTrustTest& t) { t.File("f", 0664); }, "f",
       PathTrust::Replaceable, "f"},
      {"file writable by others", [](const RootTrustTest& t) { t.File("f", 0646); }, "f",
       PathTrust::Replaceable, "f"},
      {"file of another user, even read-only",
       [](const RootTrustTest& t) { t.File("f", 0444, kNobody); }, "f", PathTrust::Replaceable,
       "f"},
      {"directory writable by its group",
       [](const RootTrustTest& t) {
         t.Dir("d", 0775);
         t.File("d/f");
       },
       "d/f", PathTrust::Replaceable, "d"},
      {"directory of another user",
       [](const RootTrustTest& t) {
         t.Dir("d", 0755, kNobody);
         t.File("d/f");
       },
       "d/f", PathTrust::Replaceable, "d"},
      // Only an entry's owner may rename or remove it in a sticky directory.
      {"root's entry in a sticky directory anyone may write",
       [](const RootTrustTest& t) {
         t.Dir("d", 01777);
         t.File("d/f");
       },
       "d/f", PathTrust::Trusted, ""},
      {"another's directory in a sticky one",
       [](const RootTrustTest& t) {
         t.Dir("d", 01777);
         t.Dir("d/e", 0755, kNobody);
         t.File("d/e/f");
       },
       "d/e/f", PathTrust::Replaceable, "d/e"},
      {"root's link to root's file",
       [](const RootTrustTest& t) {
         t.File("f");
         t.Link("l", "f");
       },
       "l", PathTrust::Trusted, ""},
      {"root's link into a directory its group may write",
       [](const RootTrustTest& t) {
         t.Dir("g", 0775);
         t.File("g/f");
         t.Link("l", "g/f");
       },
       "l", PathTrust::Replaceable, "g"},
      {"absolute link through a relative one, with .. parts",
       [](const RootTrustTest& t) {
         t.Dir("a");
         t.Dir("b");
         t.File("b/f");
         t.Link("a/up", "..");
         t.Link("a/l", t.At("a/up/b/./f"));
       },
       "a/l", PathTrust::Trusted, ""},
      {"link whose target's directory is writable after a ..",
       [](const RootTrustTest& t) {
         t.Dir("a");
         t.Dir("w", 0757);
         t.File("w/f");
         t.Link("a/l", "../w/f");
       },
       "a/l", PathTrust::Replaceable, "w"},
      {"links in a loop",
       [](const RootTrustTest& t) {
         t.Link("l1", "l2");
         t.Link("l2", "l1");
       },
       "l1", PathTrust::Replaceable, ""},
      {"missing file", [](const RootTrustTest&) {}, "f", PathTrust::Missing, ""},
      {"missing directory", [](const RootTrustTest&) {}, "d/f", PathTrust::Missing, ""},
      {"missing file in a writable directory", [](const RootTrustTest& t) { t.Dir("d", 0777); },
       "d/f", PathTrust::Replaceable, "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NextCase();
    c.layout(*this);
    Text culprit;
    const PathTrust trust = CheckRootTrust(At(c.path).c_str(), culprit);
    EXPECT_STREQ(TrustName(trust), TrustName(c.want));
    if (!c.culprit.empty()) {
      EXPECT_EQ(culprit.Data, At(c.culprit));
    }
  }
}

std::string Refusal(const char* name) {
  testing::internal::CaptureStdout();
  const bool ok = CheckInstallServiceName(name);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ok, out.empty()) << out;
  return out;
}

TEST(CheckInstallServiceName, AcceptsOnlyNamesEveryInitToolRegistersAsGiven) {
  const std::string rule =
      ", which not every init system can register: use letters, digits "
      "and _ . : - only.\n";
  struct Case {
    std::string name;
    std::string out;  // empty: accepted
  } cases[] = {
      {"web", ""},
      {"Web-2_x.y:z", ""},
      {"web-", ""},
      {std::string(247, 'a'), ""},  // NAME.service is 255 bytes
      {std::string(248, 'a'),
       "Error:  The service name '" + std::string(248, 'a') +
           "' is longer than 247 bytes, which not every init system can register.\n"},
      {"my web", "Error:  The service name 'my web' holds ' '" + rule},
      // update-rc.d's glob, the shell and systemd's escapes.
      {"a*b", "Error:  The service name 'a*b' holds '*'" + rule},
      {"a[1]", "Error:  The service name 'a[1]' holds '['" + rule},
      {"it's", "Error:  The service name 'it's' holds '''" + rule},
      {"a\\x2d", "Error:  The service name 'a\\x2d' holds '\\'" + rule},
      {"$HOME", "Error:  The service name '$HOME' holds '$'" + rule},
      {"a@b", "Error:  The service name 'a@b' holds '@'" + rule},
      // Bytes that print badly are named by value, the name left out.
      {"a\tb", "Error:  The service name holds the byte 0x09" + rule},
      {"donn\xC3\xA9"
       "es",
       "Error:  The service name holds the byte 0xC3" + rule},
      {"-web",
       "Error:  The service name '-web' begins with '-', which the init system's tools would take "
       "for an option; options go before the action.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(c.name.c_str()), c.out);
  }
}

}  // namespace
