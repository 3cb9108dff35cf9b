/*
 * Judges two checks that install makes before it registers a service: whether only root, or one
 * further allowed user, could change what a path leads to, and whether a service name suits the
 * init systems' tools. The trust test builds real files, directories and links in a directory of
 * its own for each row, then compares the verdict and the entry blamed for it. Its fixture skips
 * unless it runs as root on a build tree that is root's alone. The name test needs no files: it
 * captures standard output and compares the whole message, where silence means the name was
 * accepted.
 */
#include "app/install/install_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/unit/install/root_only_dir.h"

namespace {

using Text = Lintara::StaticMixedVar<char[8192]>;

// Lets a failed comparison print a word rather than a number. The switch has no default, so a
// value outside the three falls through to "?".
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

using RootTrustTest = install_test::RootOnlyDir;
using install_test::kNobody;
// A third account, neither root nor the one allowed.
constexpr uid_t kOther = 65533;

// A row without alsoOwner passes 0, which is root again and so admits nobody new. The verdict
// covers each directory and link on the way as well as the file at its end.
TEST_F(RootTrustTest, ReplaceableWhereverSomeoneElseCouldChangeAnEntryOnTheWay) {
  struct Case {
    const char* what;
    std::function<void(const RootTrustTest&)> layout;
    std::string path;  // below the test directory
    PathTrust want;
    std::string culprit;  // below the test directory; empty: not checked
    uid_t alsoOwner = 0;  // the service's user, who may own what is on the way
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
         // The file inside is root's with mode 0644, so only the directory's owner can bring about
         // the verdict.
         t.Dir("d", 0755, kNobody);
         t.File("d/f");
       },
       "d/f", PathTrust::Replaceable, "d"},
      // Only an entry's owner may rename or remove it in a sticky directory, but once it is
      // gone (a clean-up) anyone may create the name again.
      {"root's entry in a sticky directory anyone may write",
       [](const RootTrustTest& t) {
         t.Dir("d", 01777);
         t.File("d/f");
       },
       "d/f", PathTrust::Replaceable, "d"},
      {"root's directory in a sticky one",
       [](const RootTrustTest& t) {
         t.Dir("d", 01777);
         t.Dir("d/e");
         t.File("d/e/f");
       },
       "d/e/f", PathTrust::Replaceable, "d"},
      {"missing file in a sticky directory", [](const RootTrustTest& t) { t.Dir("d", 01777); },
       "d/f", PathTrust::Replaceable, "d"},
      {"another's directory in a sticky one",
       [](const RootTrustTest& t) {
         t.Dir("d", 01777);
         t.Dir("d/e", 0755, kNobody);
         t.File("d/e/f");
       },
       "d/e/f", PathTrust::Replaceable, "d"},  // the sticky one is met first
      {"root's link to root's file",
       [](const RootTrustTest& t) {
         t.File("f");
         t.Link("l", "f");
       },
       "l", PathTrust::Trusted, ""},
      {"root's link into a directory its group may write",
       [](const RootTrustTest& t) {
         // The link and the directory holding it are root's alone. The blame falls on g, which
         // shows that the target's own way is judged too.
         t.Dir("g", 0775);
         t.File("g/f");
         t.Link("l", "g/f");
       },
       "l", PathTrust::Replaceable, "g"},
      {"absolute link through a relative one, with .. parts",
       [](const RootTrustTest& t) {
         // The walk goes from a/l to a/up/b/./f. There a/up leads back to the test directory, so
         // the end is b/f, and everything met belongs to root.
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
         // 0757 gives write permission to others but not to the group. The target ../w/f counts
         // from a, where the link lies, and so reaches w.
         t.Dir("w", 0757);
         t.File("w/f");
         t.Link("a/l", "../w/f");
       },
       "a/l", PathTrust::Replaceable, "w"},
      {"links in a loop",
       [](const RootTrustTest& t) {
         // Neither link ever reaches a file, yet the verdict is Replaceable and not Missing.
         t.Link("l1", "l2");
         t.Link("l2", "l1");
       },
       "l1", PathTrust::Replaceable, ""},
      {"missing file", [](const RootTrustTest&) {}, "f", PathTrust::Missing, ""},
      {"missing directory", [](const RootTrustTest&) {}, "d/f", PathTrust::Missing, ""},
      {"missing file in a writable directory", [](const RootTrustTest& t) { t.Dir("d", 0777); },
       "d/f", PathTrust::Replaceable, "d"},
      // The service's user may own the way to a program that runs as it, and no one else.
      {"the service user's file in the user's directory",
       [](const RootTrustTest& t) {
         // Without the sixth field this directory would be refused, as in the row "directory of
         // another user" above.
         t.Dir("d", 0755, kNobody);
         t.File("d/f", 0755, kNobody);
       },
       "d/f", PathTrust::Trusted, "", kNobody},
      {"the service user's link to root's file",
       [](const RootTrustTest& t) {
         t.Dir("d", 0755, kNobody);
         t.File("f");
         t.Link("d/l", "../f");
       },
       "d/l", PathTrust::Trusted, "", kNobody},
      {"the service user's directory its group may write",
       [](const RootTrustTest& t) {
         // Being the allowed owner does not excuse the group's write permission.
         t.Dir("d", 0775, kNobody);
         t.File("d/f");
       },
       "d/f", PathTrust::Replaceable, "d", kNobody},
      {"a third user's file for the service's user",
       [](const RootTrustTest& t) {
         t.Dir("d", 0755, kNobody);
         // d passes because its owner is the allowed one, so the blame moves on to the file
         // itself.
         t.File("d/f", 0755, kOther);
       },
       "d/f", PathTrust::Replaceable, "d/f", kNobody},
      {"the service user's sticky directory anyone may write",
       [](const RootTrustTest& t) {
         t.Dir("d", 01777, kNobody);
         t.File("d/f", 0755, kNobody);
       },
       "d/f", PathTrust::Replaceable, "d", kNobody},
      {"the service user's link to a third user's file",
       [](const RootTrustTest& t) {
         t.Dir("d", 0755, kNobody);
         // Both o and o/f belong to the third user; the directory is met first and is the one
         // named.
         t.Dir("o", 0755, kOther);
         t.File("o/f", 0755, kOther);
         t.Link("d/l", "../o/f");
       },
       "d/l", PathTrust::Replaceable, "o", kNobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new numbered directory for each row lets the rows reuse names such as d and f; mkdir would
    // fail on a name left by an earlier row.
    NextCase();
    c.layout(*this);
    Text culprit;
    const PathTrust trust = CheckRootTrust(At(c.path).c_str(), culprit, c.alsoOwner);
    EXPECT_STREQ(TrustName(trust), TrustName(c.want));
    if (!c.culprit.empty()) {
      EXPECT_EQ(culprit.Data, At(c.culprit));
    }
  }
}

// Returns what the check printed, and also expects that it returns true exactly when it prints
// nothing. The capture ends before that expectation, so a failure's own message is not swallowed.
std::string Refusal(const char* name) {
  testing::internal::CaptureStdout();
  const bool ok = CheckInstallServiceName(name);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ok, out.empty()) << out;
  return out;
}

TEST(CheckInstallServiceName, AcceptsOnlyNamesEveryInitToolRegistersAsGiven) {
  // The common end of each message about a character that is not allowed. Only the first such
  // character is named: '[' for a[1], and 0xC3 for the two bytes C3 A9.
  const std::string rule =
      ", which not every init system can register: use letters, digits "
      "and _ . : - only.\n";
  // A '-' is refused only at the front, so web- passes and -web does not.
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
