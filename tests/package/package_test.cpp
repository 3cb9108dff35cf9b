// The Debian package of this tree (amd64 from the x86-64 tree, i386 from the 32-bit one): built
// with cpack, checked with lintian, installed with dpkg into a sandbox and used from there the
// way an administrator would, with nothing from the build tree.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/integration/harness.h"
#include "tests/package/package_harness.h"

namespace corvane_test {
namespace {

const std::string kVersion = CORVANE_TEST_VERSION;
// How the program links its C library (cmake/link_choice.cmake).
const std::string kLink = CORVANE_TEST_LIBC;
const bool kStaticLink = kLink.find("static") != std::string::npos;
const bool kMuslLink = kLink.compare(0, 4, "musl") == 0;
const std::string kArchitecture = PackageArchitecture();

std::string Field(const std::string& deb, const std::string& name) {
  const RunResult r = RunCommand({"dpkg-deb", "-f", deb, name});
  return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
}

// The names a usage-text section lists: its lines that do not start with a tab. The section
// ends at the heading `next`, or at the end of the text when that is null.
std::vector<std::string> UsageEntries(const std::string& section, const char* next) {
  const std::vector<std::string> lines = Lines(ReadFile(SourceDir() + "/tests/golden/usage.txt"));
  std::vector<std::string> entries;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line == section) {
      inside = true;
    } else if (next != nullptr && line == next) {
      inside = false;
    } else if (inside && !line.empty() && line[0] != '\t') {
      entries.push_back(line);
    }
  }
  return entries;
}

std::string RegexEscape(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(ManualPage, RendersWithoutWarnings) {
  const RunResult r = RunCommand({"groff", "-man", "-ww", "-z", SourceDir() + "/doc/corvane.8"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(ManualPage, DocumentsEveryActionAndOptionOfTheUsageText) {
  // Wide lines, so that no entry is broken; plain text without overstriking.
  const RunResult page = RunCommand(
      {"sh", "-c", "groff -man -Tascii -rLL=250n \"$0\" | col -b", SourceDir() + "/doc/corvane.8"});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  EXPECT_NE(page.out.find("corvane " + kVersion), std::string::npos) << "version in the header";

  std::vector<std::string> entries = UsageEntries("Actions:", "Options:");
  const std::vector<std::string> options = UsageEntries("Options:", nullptr);
  ASSERT_EQ(entries.size(), 12u);
  ASSERT_EQ(options.size(), 22u);
  entries.insert(entries.end(), options.begin(), options.end());
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    // Each one is the tag of its own paragraph.
    EXPECT_TRUE(std::regex_search(page.out, std::regex("\n +" + RegexEscape(entry) + "( |\n)")));
  }
}

TEST(Package, HasTheFieldsAndFilesOfADebianTool) {
  TempDir dir;
  const std::string deb = BuildPackage(dir);
  ASSERT_FALSE(deb.empty());

  struct FieldCase {
    const char* name;
    std::string want;
  } fields[] = {
      {"Package", "corvane"}, {"Version", kVersion},    {"Architecture", kArchitecture},
      {"Section", "admin"},   {"Priority", "optional"},
  };
  for (const FieldCase& c : fields) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Field(deb, c.name), c.want);
  }
  // A program with the shared glibc depends on it; one that links its C library in depends on
  // nothing and names that library, by source package and exact version, in Built-Using.
  if (kStaticLink) {
    EXPECT_EQ(Field(deb, "Depends"), "");
    EXPECT_TRUE(std::regex_match(
        Field(deb, "Built-Using"),
        std::regex(std::string(kMuslLink ? "musl" : "glibc") + R"( \(= [0-9][0-9A-Za-z.+~-]*\))")))
        << Field(deb, "Built-Using");
  } else {
    EXPECT_TRUE(std::regex_match(Field(deb, "Depends"), std::regex(R"(libc6 \(>= 2\.[0-9]+\))")))
        << Field(deb, "Depends");
    EXPECT_EQ(Field(deb, "Built-Using"), "");
  }
  EXPECT_NE(Field(deb, "Maintainer").find('@'), std::string::npos);

  const std::string listing = RunCommand({"dpkg-deb", "-c", deb}).out;
  struct FileCase {
    const char* path;
    const char* mode;
  } files[] = {
      {"./usr/sbin/corvane", "-rwxr-xr-x"},
      {"./usr/share/corvane/corvane_nix.systemd", "-rw-r--r--"},
      {"./usr/share/corvane/corvane_nix.sysvinit", "-rw-r--r--"},
      {"./usr/share/man/man8/corvane.8.gz", "-rw-r--r--"},
      {"./usr/share/bash-completion/completions/corvane", "-rw-r--r--"},
      {"./usr/share/doc/corvane/copyright", "-rw-r--r--"},
      {"./usr/share/doc/corvane/changelog.gz", "-rw-r--r--"},
      {"./usr/share/lintian/overrides/corvane", "-rw-r--r--"},
      {"./usr/share/corvane/", "drwxr-xr-x"},
  };
  for (const FileCase& c : files) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(std::regex_search(
        listing, std::regex("(^|\n)" + RegexEscape(c.mode) + " root/root +[0-9]+ [-0-9]+ [:0-9]+ " +
                            RegexEscape(c.path) + "\n")))
        << listing;
  }

  // The program is this tree's, stripped: the ELF class byte says 1 for 32-bit, 2 for 64-bit.
  ASSERT_EQ(RunCommand({"dpkg-deb", "-x", deb, dir / "root"}).exitCode, 0);
  const std::string program = ReadFile(dir / "root/usr/sbin/corvane");
  ASSERT_GT(program.size(), 4u);
  EXPECT_EQ(program.substr(0, 4),
            "\x7f"
            "ELF");
  EXPECT_EQ(program[4], kWordSize32 ? 1 : 2);
  // What the dependencies promise: a static program has no loader and no library to load.
  const std::string dynamic =
      RunCommand({"readelf", "-l", "-d", dir / "root/usr/sbin/corvane"}).out;
  EXPECT_EQ(dynamic.find("(NEEDED)") == std::string::npos, kStaticLink) << dynamic;
  EXPECT_EQ(dynamic.find("program interpreter") == std::string::npos, kStaticLink) << dynamic;
  EXPECT_EQ(RunCommand({"sh", "-c", "readelf -S \"$0\" | grep -c -e '\\.symtab' -e '\\.debug'",
                        dir / "root/usr/sbin/corvane"})
                .out,
            "0\n");
}

TEST(Package, IsLintianClean) {
  TempDir dir;
  const std::string deb = BuildPackage(dir);
  ASSERT_FALSE(deb.empty());
  // Findings the package explains itself are overridden inside it; anything else fails.
  const RunResult r = RunCommand({"lintian", "--fail-on", "error,warning", deb}, {});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Package, InstallsWithDpkgAndRemovesCleanly) {
  TempDir dir;
  const std::string deb = BuildPackage(dir);
  ASSERT_FALSE(deb.empty());
  Sandbox box;
  ASSERT_TRUE(box.ready());

  const RunResult installed = InstallPackage(box, deb);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  EXPECT_EQ(box.Run({"dpkg-query", "-W", "-f", "${Status}", "corvane"}).out,
            "install ok installed");
  EXPECT_EQ(box.Run({"man", "-w", "corvane"}).out, "/usr/share/man/man8/corvane.8.gz\n");

  // The installed program runs and names itself by the path it was started with.
  const RunResult usage = box.Run({"/usr/sbin/corvane", "-?"});
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_NE(usage.out.find("\n/usr/sbin/corvane [options] action service-name"), std::string::npos)
      << usage.out;
  EXPECT_EQ(box.Run({"corvane", "-?"}).out.find("\ncorvane [options] action"),
            usage.out.find("\n/usr/sbin/corvane"))
      << "found on PATH as corvane";

  const RunResult removed = box.Run({"dpkg", "--purge", "corvane"});
  ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  for (const char* path :
       {"/usr/sbin/corvane", "/usr/share/corvane", "/usr/share/doc/corvane",
        "/usr/share/man/man8/corvane.8.gz", "/usr/share/bash-completion/completions/corvane"}) {
    EXPECT_FALSE(PathExists(box.Root() + path)) << path;
  }
}

TEST(Completion, IsCleanUnderShellcheck) {
  const RunResult r = RunCommand(
      {"shellcheck", "-s", "bash", "-S", "warning", SourceDir() + "/data/completion/corvane"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Runs the installed completion, loaded the way bash-completion loads it, over each line of
// `lines`; returns one line per input: the sorted candidates separated by blanks.
std::vector<std::string> Complete(const Sandbox& box, const std::string& lines) {
  // Words are split as readline splits them: at blanks, and around "=".
  const std::string driver = R"(
source /usr/share/bash-completion/bash_completion
_completion_loader corvane
while IFS= read -r COMP_LINE; do
  COMP_WORDS=()
  for word in $COMP_LINE; do
    if [[ $word == *=* ]]; then
      COMP_WORDS+=("${word%%=*}" "=")
      [[ -n ${word#*=} ]] && COMP_WORDS+=("${word#*=}")
    else
      COMP_WORDS+=("$word")
    fi
  done
  [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _corvane corvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
done
)";
  RunOptions options;
  options.input = lines;
  const RunResult r = box.Run({"bash", "-c", driver}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return Lines(r.out);
}

TEST(Completion, OffersOptionsActionsServicesAndFiles) {
  TempDir dir;
  const std::string deb = BuildPackage(dir);
  ASSERT_FALSE(deb.empty());
  Sandbox box;
  ASSERT_TRUE(box.ready());
  ASSERT_EQ(InstallPackage(box, deb).exitCode, 0);

  // Two installed services (keys in any letter case, as corvane reads them), and a PID file
  // kept in the same directory, which is no service.
  ASSERT_EQ(box.Run({"mkdir", "-p", "/var/lib/corvane"}).exitCode, 0);
  WriteFile(box.Root() + "/var/lib/corvane/web",
            "notify=/srv/web/notify\ndir=\ncmd='/srv/web/server'\n"
            "action_configtest='/srv/web/server' '-t'\nactiondesc_configtest=Check it\n");
  WriteFile(box.Root() + "/var/lib/corvane/db", "NOTIFY=/srv/db/notify\nAction_Vacuum='/x'\n");
  WriteFile(box.Root() + "/var/lib/corvane/db.pid", "12\n13\n");
  WriteFile(dir / "alpha", "");
  WriteFile(dir / "apple", "");
  const std::string a = dir / "a";

  const std::string all =
      "Vacuum addaction configfile configtest install list reload restart run start status stop "
      "uninstall waitfor";
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"corvane ", all},
      {"corvane -",
       "-? -debug -dir= -env= -envfile= -inheritenv -json -log= -maxdelay= -minuptime= "
       "-nixgroup= -nixuser= -output= -outputkeep= -outputsize= -outputtime -pid= -ready= "
       "-readytimeout= -reloadsignal= -startlimit= -stopsignal= -wait="},
      {"corvane -out", "-output= -outputkeep= -outputsize= -outputtime"},
      {"corvane -output=jour", "journal"},
      {"corvane -ready=", "fd: notify"},
      {"corvane -READY=n", "notify"},
      {"corvane -ready=notify st", "start status stop"},  // a readiness option is skipped
      {"corvane -ni", "-nixgroup= -nixuser="},
      {"corvane -DEBUG -wait=5 st", "start status stop"},  // options of any case are skipped
      {"corvane co", "configfile configtest"},
      {"corvane start ", "db web"},
      {"corvane -pid=/x STOP w", "web"},
      {"corvane status web ", ""},  // nothing follows the service name
      {"corvane -pid=" + a, a + "lpha " + a + "pple"},
      {"corvane -nixuser=roo", "root"},
      {"corvane -nixgroup=roo", "root"},
      {"corvane install web " + a, a + "lpha " + a + "pple"},
      {"corvane install web notify " + a, a + "lpha " + a + "pple"},
      {"corvane addaction web con", ""},  // the custom action's name is new
      {"corvane addaction web check Description " + a, a + "lpha " + a + "pple"},
  };
  std::string input;
  for (const Case& c : cases)
    input += c.line + "\n";
  const std::vector<std::string> got = Complete(box, input);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(got[i], cases[i].want);
  }
}

}  // namespace
}  // namespace corvane_test
