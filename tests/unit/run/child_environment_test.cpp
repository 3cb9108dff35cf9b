// The child's environment: an environment file's lines one by one, the list that keeps one value
// a name, and whole environments made from inheritance, fixed entries, a real file and the pairs.
#include "app/run/child_environment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ChildEnvironment, ReadsEachLineOfTheFile) {
  struct Case {
    const char* line;
    EnvironmentLine want;
    const char* entry;  // what the line holds afterwards, for an entry
  } cases[] = {
      {"A=1", EnvironmentLine::Entry, "A=1"},
      {"_x9=", EnvironmentLine::Entry, "_x9="},
      {"B=x y  z ", EnvironmentLine::Entry, "B=x y  z "},  // taken as it stands
      {"C=\"quoted # not a comment\"", EnvironmentLine::Entry, "C=quoted # not a comment"},
      {"D='it''s'", EnvironmentLine::Entry, "D=it''s"},  // literally, no escapes
      {"E=\"\"", EnvironmentLine::Entry, "E="},
      {"F=a\"b\"", EnvironmentLine::Entry, "F=a\"b\""},  // quotes inside stay
      {"G=1\r", EnvironmentLine::Entry, "G=1"},          // a CR LF line end
      {"H=$HOME", EnvironmentLine::Entry, "H=$HOME"},    // nothing is expanded
      {"", EnvironmentLine::Skip, nullptr},
      {"   \t", EnvironmentLine::Skip, nullptr},
      {"# A=1", EnvironmentLine::Skip, nullptr},
      {"  #comment", EnvironmentLine::Skip, nullptr},
      {"NOEQUALS", EnvironmentLine::Bad, nullptr},
      {"=1", EnvironmentLine::Bad, nullptr},          // no name
      {"1A=1", EnvironmentLine::Bad, nullptr},        // begins with a digit
      {"A-B=1", EnvironmentLine::Bad, nullptr},       // not a name's letter
      {"export A=1", EnvironmentLine::Bad, nullptr},  // a shell's, not ours
      {" A=1", EnvironmentLine::Bad, nullptr},        // a blank before the name
      {"A=\"open", EnvironmentLine::Bad, nullptr},    // a quote never closed
      {"A='", EnvironmentLine::Bad, nullptr},
      {"A=\"mixed'", EnvironmentLine::Bad, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    EXPECT_EQ(ParseEnvironmentLine(line.data()), c.want);
    if (c.entry != nullptr) {
      EXPECT_STREQ(line.c_str(), c.entry);
    }
  }
}

TEST(ChildEnvironment, AListKeepsOneValueAName) {
  char a1[] = "A=1", b[] = "B=2", a2[] = "A=3", ab[] = "AB=4", a[] = "A";
  EnvironmentList list(3);
  EXPECT_TRUE(list.Set(a1));
  EXPECT_TRUE(list.Set(b));
  EXPECT_TRUE(list.Set(a2));  // replaced where it stood
  EXPECT_TRUE(list.Set(ab));  // another name, though it begins the same
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_STREQ(list.Entries()[0], "A=3");
  EXPECT_STREQ(list.Entries()[2], "AB=4");
  char c[] = "C=5";
  EXPECT_FALSE(list.Set(c));  // full
  list.Remove(a);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_STREQ(list.Entries()[0], "B=2");
  EXPECT_EQ(list.Entries()[2], nullptr);
}

TEST(ChildEnvironment, DescriptorVariablesAreKnown) {
  for (const char* entry :
       {"JOURNAL_STREAM=8:123", "NOTIFY_SOCKET=/run/systemd/notify", "INVOCATION_ID=abc",
        "LISTEN_FDS=1", "LISTEN_PID=1", "LISTEN_FDNAMES=x"}) {
    EXPECT_TRUE(IsDescriptorVariable(entry)) << entry;
  }
  for (const char* entry : {"JOURNAL=1", "NOTIFY=1", "LISTENER=1", "PATH=/bin"})
    EXPECT_FALSE(IsDescriptorVariable(entry)) << entry;
}

class EnvironmentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-env-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/env";
    logPath_ = dir_ + "/log";
  }
  void TearDown() override {
    unlink(path_.c_str());
    unlink((dir_ + "/other").c_str());
    unlink(logPath_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& text) {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  static std::vector<std::string> Entries(char* const* entries) {
    std::vector<std::string> all;
    for (; *entries != nullptr; ++entries)
      all.push_back(*entries);
    return all;
  }
  std::string Log() const {
    std::string text;
    const int fd = open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t got = 0;
    while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    if (fd >= 0)
      close(fd);
    return text;
  }
  std::string dir_;
  std::string path_;
  std::string logPath_;
};

// The fixed entries, then the file, then the pairs: a later value replaces an earlier one; a bad
// line is skipped and said by its number alone, once for each version of the file.
TEST_F(EnvironmentFile, LaterValuesWinAndBadLinesAreSaidOnce) {
  Write("# settings\nFROM_FILE=1\nSHARED=file\n\nsecret-looking line\nQUOTED='a b'\n");
  char path[] = "PATH=/bin", shared[] = "SHARED=fixed", home[] = "HOME=/root";
  char* fixed[] = {path, shared, home, nullptr};
  char pairShared[] = "SHARED=pair", pairHome[] = "HOME=/srv";
  char* pairs[] = {pairShared, pairHome, nullptr};
  EnvironmentPlan plan;
  plan.fixed = fixed;
  plan.envFile = path_.c_str();
  plan.pairs = pairs;
  ChildEnvironment environment(plan);
  Lintara::UTF8::File log;
  ASSERT_TRUE(log.Open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                       Lintara::UTF8::File::ShareBoth, 0600));
  EXPECT_EQ(Entries(environment.Build(log)),
            (std::vector<std::string>{"PATH=/bin", "SHARED=pair", "HOME=/srv", "FROM_FILE=1",
                                      "QUOTED=a b"}));
  const std::string said =
      "Line 5 of the environment file '" + path_ + "' is not NAME=VALUE; it is skipped.";
  EXPECT_NE(Log().find(said), std::string::npos) << Log();
  EXPECT_EQ(Log().find("secret"), std::string::npos);
  // The same file again: read again, said no more.
  const std::size_t before = Log().size();
  EXPECT_EQ(Entries(environment.Build(log)).size(), 5u);
  EXPECT_EQ(Log().size(), before);
  // An edit applies at the next start, and is judged afresh.
  Write("FROM_FILE=2\n=bad\n");
  EXPECT_EQ(Entries(environment.Build(log)),
            (std::vector<std::string>{"PATH=/bin", "SHARED=pair", "HOME=/srv", "FROM_FILE=2"}));
  EXPECT_NE(Log().find("Line 2 of the environment file"), std::string::npos);
}

// What cannot be read is said, and the child starts without it; what is inherited loses the
// variables of descriptors it does not have.
TEST_F(EnvironmentFile, UnreadableFilesAndInheritance) {
  setenv("CORVANE_TEST_INHERITED", "yes", 1);
  setenv("JOURNAL_STREAM", "8:1", 1);
  setenv("INVOCATION_ID", "abc", 1);
  EnvironmentPlan plan;
  plan.inherit = true;
  plan.envFile = path_.c_str();
  ChildEnvironment environment(plan);
  Lintara::UTF8::File log;
  ASSERT_TRUE(log.Open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                       Lintara::UTF8::File::ShareBoth, 0600));
  struct Case {
    const char* why;
    std::string content;  // empty: no file at all
    bool link;
    std::string said;
  } cases[] = {
      {"missing", "", false, "Unable to read the environment file '" + path_ + "'; the"},
      {"too large", std::string(kEnvironmentFileBytes + 1, '#'), false, "larger than 64 KiB"},
      {"two names", "A=1\n", true, "more than one name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    unlink(path_.c_str());
    unlink((dir_ + "/other").c_str());
    if (!c.content.empty())
      Write(c.content);
    if (c.link) {
      ASSERT_EQ(link(path_.c_str(), (dir_ + "/other").c_str()), 0);
    }
    const std::vector<std::string> entries = Entries(environment.Build(log));
    EXPECT_NE(Log().find(c.said), std::string::npos) << Log();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "CORVANE_TEST_INHERITED=yes"),
              entries.end());
    for (const std::string& entry : entries) {
      EXPECT_NE(entry.rfind("JOURNAL_STREAM=", 0), 0u);
      EXPECT_NE(entry.rfind("INVOCATION_ID=", 0), 0u);
    }
  }
  unsetenv("CORVANE_TEST_INHERITED");
  unsetenv("JOURNAL_STREAM");
  unsetenv("INVOCATION_ID");
}

}  // namespace
